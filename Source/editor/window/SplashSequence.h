#pragma once

#include <cstdint>

namespace kestrove::rewrite::editor
{
constexpr std::uint32_t kSplashRevealDelayMs = 550;
constexpr std::uint32_t kSplashFailsafeMs = 4000;
constexpr double kSplashFadeSeconds = 0.22;
constexpr double kSplashPulsePeriodSeconds = 1.4;
constexpr float kSplashPulseStart = 0.775f;

// The splash of a new window: the cover stays until the scheduled reveal (or, when none was scheduled or it
// never comes, until the failsafe 4000 ms after the first pass), then fades out over 0.22 s.
class SplashSequence
{
public:
    // What one pass has to do to the window.
    struct Step
    {
        bool failsafeFired = false; // log the failsafe line before revealing
        bool revealRoot = false;    // show the root and log the reveal line
        bool gone = false;          // the cover finished fading: hide it
        float pulse = kSplashPulseStart;
        float alpha = 1.0f;
    };

    // revealAtMs: millisecond counter of the scheduled reveal, 0 when none was scheduled.
    void schedule (std::uint32_t revealAtMs) noexcept { revealAt = revealAtMs; }

    // The cover was first drawn at `paintedAtMs`: a scheduled reveal is moved so that the cover stays on screen
    // for the full delay after that, when the first frame came late. Nothing once revealed or when no reveal was
    // scheduled (the failsafe stays in charge then).
    void noteFirstPaint (std::uint32_t paintedAtMs) noexcept;

    // One pass at `now`; nothing once the splash is done.
    Step advance (std::uint32_t now) noexcept;

    bool isDone() const noexcept { return revealed && gone; }
    bool isRevealed() const noexcept { return revealed; }
    bool isGone() const noexcept { return gone; }
    float getAlpha() const noexcept { return alpha; }

private:
    std::uint32_t revealAt = 0;
    std::uint32_t shownAt = 0;
    std::uint32_t failsafeArmedAt = 0;
    std::uint32_t fadeStart = 0;
    bool started = false;
    bool fadeStarted = false;
    bool revealed = false;
    bool gone = false;
    float pulse = kSplashPulseStart;
    float alpha = 1.0f;
};
} // namespace kestrove::rewrite::editor
