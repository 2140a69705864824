/*
 * Runs a new window's splash as a small state machine polled with a millisecond counter: the cover
 * pulses, the root is revealed once, then the cover fades until the sequence is done. The
 * first-paint note can only postpone a reveal that was scheduled before it. Each pass returns what
 * the window has to do now, so one-time actions appear in a single step.
 */
#include "editor/window/SplashSequence.h"

#include "editor/window/PassGate.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::editor
{
void SplashSequence::noteFirstPaint (std::uint32_t paintedAtMs) noexcept
{
    if (revealed || revealAt == 0)
        return;
    const auto wanted = paintedAtMs + kSplashRevealDelayMs;
    // Only ever moves the reveal later: with a reveal at 1000, a first paint at 700 moves it to
    // 1250, one at 400 changes nothing. A wrapped result of 0 becomes 1 because 0 means
    // unscheduled.
    if ((std::int32_t) (wanted - revealAt) > 0)
        revealAt = wanted == 0 ? 1 : wanted;
}

SplashSequence::Step SplashSequence::advance (std::uint32_t now) noexcept
{
    Step step;
    if (isDone())
    {
        step.gone = gone;
        step.alpha = alpha;
        return step;
    }
    if (! started)
    {
        started = true;
        shownAt = now;
        failsafeArmedAt = now;
    }
    if (! fadeStarted)
    {
        const double t = elapsedMs (now, shownAt) / 1000.0;
        // Swings from 0.55 to 1.0 and gives 0.775 at t = 0, equal to kSplashPulseStart, so the
        // first pass makes no jump.
        const double wave = std::sin (2.0 * 3.141592653589793 * t / kSplashPulsePeriodSeconds) * 0.5 + 0.5;
        pulse = (float) (wave * 0.45 + 0.55);
    }

    if (! revealed)
    {
        // A reveal time counts as reached once the counter is at or past it (a signed difference, so a reveal
        // scheduled just before the counter wraps is still reached after the wrap).
        const bool reached = revealAt != 0 && (std::int32_t) (now - revealAt) >= 0;
        if (! reached && elapsedMs (now, failsafeArmedAt) > kSplashFailsafeMs - 1)
        {
            step.failsafeFired = true;
            revealAt = now;
        }
        if (reached || step.failsafeFired)
        {
            revealed = true;
            step.revealRoot = true;
            if (! fadeStarted && ! gone)
            {
                fadeStarted = true;
                fadeStart = now;
            }
        }
    }

    if (fadeStarted && ! gone)
    {
        // The pass that starts the fade gets 1.0 here; 110 ms later 1 - 0.11 / 0.22 gives 0.5.
        alpha = (float) std::min (1.0, 1.0 - (elapsedMs (now, fadeStart) / 1000.0) / kSplashFadeSeconds);
        if (alpha <= 0.0f)
        {
            alpha = 0.0f;
            gone = true;
        }
    }
    step.pulse = pulse;
    step.alpha = alpha;
    step.gone = gone;
    return step;
}
} // namespace kestrove::rewrite::editor
