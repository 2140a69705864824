#pragma once

#include "tokens/TokenHolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrove::rewrite::shell
{
// A thin themed scroll bar that comes fully forward while the pointer is on it, holds for 80 ticks after it
// leaves and then eases back to a faint 0.35.
class SlimScrollBar : public juce::ScrollBar, public tokens::TokenHolder
{
public:
    static constexpr float kRestingAlpha = 0.35f;
    static constexpr int kHoldTicks = 80;
    static constexpr int kFadeIntervalMs = 16;
    static constexpr float kApproach = 0.18f;

    class SlimLnf : public juce::LookAndFeel_V4
    {
    public:
        void drawScrollbar (juce::Graphics& g, juce::ScrollBar& bar, int x, int y, int width, int height,
                            bool isScrollbarVertical, int thumbStartPosition, int thumbSize, bool isMouseOver,
                            bool isMouseDown) override;

        const tokens::Tokens* themeTokens = nullptr;
    };

    explicit SlimScrollBar (bool isVertical);
    ~SlimScrollBar () override;

    // Brings the bar forward and (re)starts the hold: what the pointer entering or leaving does.
    void wake ();

    void setReduceMotion (bool shouldReduce);
    bool getReduceMotion () const noexcept { return reduceMotion; }

    float getCurrentAlpha () const noexcept { return currentAlpha; }
    float getTargetAlpha () const noexcept { return targetAlpha; }
    bool isFading () const noexcept { return fadeTimer.isTimerRunning (); }

    // One step of the fade; the timer calls it every 16 ms.
    void fadeTick ();

    void applyTokens (const tokens::Tokens* newTokens) override;
    void mouseEnter (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;

private:
    struct FadeTimer : public juce::Timer
    {
        explicit FadeTimer (SlimScrollBar& owner) : bar (owner) {}
        void timerCallback () override { bar.fadeTick (); }
        SlimScrollBar& bar;
    };

    SlimLnf lnf;
    FadeTimer fadeTimer { *this };
    float currentAlpha = kRestingAlpha;
    float targetAlpha = kRestingAlpha;
    int holdTicks = 0;
    bool hovered = false;
    bool reduceMotion = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SlimScrollBar)
};
} // namespace kestrove::rewrite::shell
