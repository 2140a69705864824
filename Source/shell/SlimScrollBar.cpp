/*
 * Draws a rounded thumb and track and fades the whole bar through its component alpha. Pointer
 * events call wake, which refills the hold and starts the timer; each fadeTick then picks a
 * target, moves the alpha toward it and stops the timer once the bar is back at rest.
 */
#include "shell/SlimScrollBar.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
const juce::Colour kFallbackThumb (0xff2c353d);
const juce::Colour kFallbackTrack (0xff20272e);
constexpr float kIdleInsetShare = 0.32f;
constexpr float kActiveInset = 1.0f;
constexpr float kSnapDistance = 0.01f;
} // namespace

void SlimScrollBar::SlimLnf::drawScrollbar (juce::Graphics& g, juce::ScrollBar&, int x, int y, int width, int height,
                                            bool isScrollbarVertical, int thumbStartPosition, int thumbSize,
                                            bool isMouseOver, bool isMouseDown)
{
    if (width < 1 || height < 1 || thumbSize < 1)
        return;

    const bool active = isMouseOver || isMouseDown;
    const auto thumbColour =
        themeTokens == nullptr ? kFallbackThumb : (active ? themeTokens->textDim : themeTokens->surface5);
    const auto trackColour = themeTokens == nullptr ? kFallbackTrack : themeTokens->surface4;

    const float thickness = (float)(isScrollbarVertical ? width : height);
    // With a thickness of 10, the idle bar is inset by 3.2 and drawn 3.6 wide, while the active
    // one is inset by 1 and drawn 8 wide.
    const float inset = active ? kActiveInset : kIdleInsetShare * thickness;
    const float across = juce::jmax (0.0f, thickness - 2.0f * inset);
    // Limited by the thumb's length too, so a very short thumb does not get a radius above half
    // its size.
    const float corner = juce::jmin ((float)thumbSize, across) / 2.0f;

    juce::Rectangle<float> track, thumb;
    if (isScrollbarVertical)
    {
        track = { (float)x + inset, (float)y, across, (float)height };
        thumb = { (float)x + inset, (float)thumbStartPosition, across, (float)thumbSize };
    }
    else
    {
        track = { (float)x, (float)y + inset, (float)width, across };
        thumb = { (float)thumbStartPosition, (float)y + inset, (float)thumbSize, across };
    }

    g.setColour (trackColour.withAlpha (active ? 0.4f : 0.22f));
    g.fillRoundedRectangle (track, corner);
    g.setColour (thumbColour.withAlpha (active ? 0.98f : 0.8f));
    g.fillRoundedRectangle (thumb, corner);
}

SlimScrollBar::SlimScrollBar (bool isVertical) : juce::ScrollBar (isVertical)
{
    setLookAndFeel (&lnf);
    setAlpha (kRestingAlpha);
}

SlimScrollBar::~SlimScrollBar ()
{
    fadeTimer.stopTimer ();
    // The look-and-feel is a member and dies before the ScrollBar base, which must not keep
    // pointing to it.
    setLookAndFeel (nullptr);
}

void SlimScrollBar::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    // drawScrollbar sees only the look-and-feel's own pointer, so both copies must change
    // together.
    lnf.themeTokens = newTokens;
    repaint ();
}

void SlimScrollBar::wake ()
{
    holdTicks = kHoldTicks;
    // Reduced motion jumps to full alpha without starting the timer.
    if (reduceMotion)
    {
        currentAlpha = targetAlpha = 1.0f;
        setAlpha (1.0f);
        return;
    }
    if (!fadeTimer.isTimerRunning ())
        fadeTimer.startTimer (kFadeIntervalMs);
}

void SlimScrollBar::setReduceMotion (bool shouldReduce)
{
    reduceMotion = shouldReduce;
}

void SlimScrollBar::mouseEnter (const juce::MouseEvent& e)
{
    juce::ScrollBar::mouseEnter (e);
    hovered = true;
    wake ();
}

void SlimScrollBar::mouseExit (const juce::MouseEvent& e)
{
    juce::ScrollBar::mouseExit (e);
    hovered = false;
    wake ();
}

void SlimScrollBar::fadeTick ()
{
    if (hovered)
    {
        targetAlpha = 1.0f;
    }
    else if (holdTicks > 0)
    {
        // The hold runs down only while the pointer is away: 80 ticks of 16 ms, about 1.3 seconds.
        --holdTicks;
        targetAlpha = 1.0f;
    }
    else
    {
        targetAlpha = kRestingAlpha;
    }

    // Covers 18% of the remaining distance per tick: from 1.0 toward 0.35 the first step gives
    // 0.883.
    currentAlpha += (targetAlpha - currentAlpha) * kApproach;
    // The easing alone only creeps closer to the target. Snapping makes the values equal, which
    // the exact comparison below needs to stop the timer.
    if (std::abs (targetAlpha - currentAlpha) < kSnapDistance)
        currentAlpha = targetAlpha;
    setAlpha (currentAlpha);

    if (!hovered && currentAlpha == kRestingAlpha && targetAlpha == kRestingAlpha)
        fadeTimer.stopTimer ();
}
} // namespace kestrove::rewrite::shell
