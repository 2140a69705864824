#pragma once

#include "tokens/TokenHolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace kestrove::rewrite::widgets
{
// One lane's coverage of the session timeline: a bar per cell (tall where covered), flashes where new audio
// arrived (each fading out over 0.5 s) and an optional playhead. The owner starts the tape's timer; a flash added
// while it is stopped starts it again, so that no flash is left standing.
class KSCoverageFlashTape : public juce::Component, public tokens::TokenHolder, public juce::Timer
{
public:
    struct Flash
    {
        int cell = 0;
        float ageSeconds = 0.0f;
    };

    static constexpr float kFlashLifeSeconds = 0.5f;
    static constexpr int kTickMs = 50;

    // Seconds on the clock the timer ticks with; tests replace it.
    using Clock = double (*) ();
    static double hiResSeconds ();

    KSCoverageFlashTape () = default;
    ~KSCoverageFlashTape () override;

    void setCells (std::vector<bool> newCells);
    const std::vector<bool>& getCells () const noexcept { return cells; }

    // One level 0..1 per cell; cells without a level draw at 0.6.
    void setLevels (std::vector<float> newLevels);

    void setFlashes (std::vector<Flash> newFlashes);
    // Appends a new flash; a stopped timer starts again, its first step measured from now.
    void addFlash (int cell);
    const std::vector<Flash>& getFlashes () const noexcept { return flashes; }

    // Fully transparent (the initial value) paints in the accent.
    void setTapeColour (juce::Colour newColour);

    void setPlayhead (float fractionOfWidth);
    void setShowPlayhead (bool show);
    void setPlayheadStyle (int newStyle);
    void setDimmed (bool isDimmed);
    void setWave (bool on, float phase, float amount);

    // Set while reduced motion is on or playback is paused: no glow, and an idle tick stops the timer.
    void setMotionOff (bool off);
    bool isMotionOff () const noexcept { return motionOff; }

    // The cell a press at x hits and its centre, as onCellClick receives them.
    struct CellHit
    {
        int cell;
        juce::Point<int> centre;
    };
    CellHit cellAt (float x) const;

    // The width of one cell (cells are 1 px apart).
    float cellWidth () const;

    // Flash strength 0..1 of a cell: 1 for a new flash, 0 once it is 0.5 s old.
    float flashStrength (int cell) const;

    // One timer step at `nowSeconds` (the timer passes the hi-res millisecond counter in seconds).
    void tick (double nowSeconds);

    void setClock (Clock newClock) noexcept { clock = newClock != nullptr ? newClock : &hiResSeconds; }

    std::function<void (int, juce::Point<int>)> onCellClick;

    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void timerCallback () override;

private:
    void paintPlayhead (juce::Graphics& g, juce::Colour tape);

    std::vector<bool> cells;
    std::vector<float> levels;
    std::vector<Flash> flashes;
    juce::Colour colour { juce::Colours::transparentBlack };
    float playhead = 0.0f;
    bool showPlayhead = false;
    int playheadStyle = 0;
    bool dimmed = false;
    bool waveOn = false;
    float wavePhase = 0.0f;
    float waveAmount = 0.0f;
    bool motionOff = false;
    double lastTickSeconds = -1.0;
    Clock clock = &hiResSeconds;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KSCoverageFlashTape)
};
} // namespace kestrove::rewrite::widgets
