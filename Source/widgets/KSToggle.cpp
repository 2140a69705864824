/*
 * Paints a two-state switch and moves its knob on a timer. The logical state changes at once on a
 * click, while a separate knob position from 0 to 1 catches up over several ticks, starting from
 * wherever it was. Changes from code skip the animation and put the knob straight at its end. The
 * track colour and knob offset follow the knob position, the label colour follows the state.
 */
#include "widgets/KSToggle.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::widgets
{
namespace
{
constexpr int kTrackWidth = 30;
constexpr int kTrackHeight = 18;
constexpr float kTrackCorner = 9.0f;
constexpr float kKnobDiameter = 14.0f;
// At the far end the knob spans 14 to 28 of the 30 px track (12 + 2 + 14), which leaves the same 2
// px inset as on the left.
constexpr float kKnobTravel = 12.0f;
constexpr float kKnobInset = 2.0f;
constexpr int kToggleLabelX = 40;
constexpr int kLabelHeight = 18;
constexpr int kLabelBlockWithSub = 35;
constexpr int kSubLabelGap = 20;
constexpr int kSubLabelMinHeight = 15;
constexpr float kSubLabelFontHeight = 11.0f * kUiFontScale;
constexpr float kShadowAlpha = 0.4f;
} // namespace

KSToggle::KSToggle ()
{
    updateCursorForEnablement (*this);
}

KSToggle::~KSToggle ()
{
    stopTimer ();
}

void KSToggle::snapKnob ()
{
    // The timer stops first, as a later tick would overwrite the snapped position with one from
    // the interrupted animation.
    stopTimer ();
    knob = on ? 1.0f : 0.0f;
    repaint ();
}

void KSToggle::setOn (bool shouldBeOn)
{
    // Returning here also leaves a running animation alone when the state it is heading for is set
    // again.
    if (on == shouldBeOn)
        return;
    on = shouldBeOn;
    snapKnob ();
}

void KSToggle::setLabel (const juce::String& newLabel)
{
    label = newLabel;
    repaint ();
}

void KSToggle::setSubLabel (const juce::String& newSubLabel)
{
    subLabel = newSubLabel;
    repaint ();
}

void KSToggle::setReduceMotion (bool shouldReduce)
{
    reduceMotion = shouldReduce;
    // A running timer means the knob is still on its way; at rest it is already at its end and
    // needs no repaint.
    if (reduceMotion && isTimerRunning ())
        snapKnob ();
}

void KSToggle::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    repaint ();
}

void KSToggle::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;

    const auto& t = *themeTokens;
    const bool enabled = isEnabled ();
    const int y = (getHeight () - kTrackHeight) / 2;

    const juce::Rectangle<float> track (0.0f, (float)y, (float)kTrackWidth, (float)kTrackHeight);
    g.setColour (inked (t.surface4.interpolatedWith (t.accent, knob), enabled));
    g.fillRoundedRectangle (track, kTrackCorner);

    const juce::Rectangle<float> knobArea (kKnobTravel * knob + kKnobInset, (float)y + kKnobInset, kKnobDiameter,
                                           kKnobDiameter);
    juce::Path knobPath;
    knobPath.addEllipse (knobArea);
    juce::DropShadow (inked (juce::Colours::black.withAlpha (kShadowAlpha), enabled), 2, { 0, 1 })
        .drawForPath (g, knobPath);
    g.setColour (inked (juce::Colours::white, enabled));
    g.fillPath (knobPath);

    const bool hasSub = subLabel.isNotEmpty ();
    // Centres the text block, 35 px high with a second line and 18 px without. At height 45 with
    // both lines the label starts at 5 and the second line at 25, with 20 px left for it.
    const int top = juce::jmax (0, (getHeight () - (hasSub ? kLabelBlockWithSub : kLabelHeight)) / 2);
    const int textW = getWidth () - kToggleLabelX;
    if (textW <= 0)
        return;

    if (label.isNotEmpty ())
    {
        g.setColour (inked (on ? t.textStrong : t.textMuted, enabled));
        g.setFont (regularFont13());
        g.drawText (label, kToggleLabelX, top, textW, kLabelHeight, juce::Justification::centredLeft, true);
    }

    if (hasSub)
    {
        g.setColour (inked (t.textFaint, enabled));
        g.setFont (fontWithStyle ("Regular", kSubLabelFontHeight));
        g.drawFittedText (subLabel, kToggleLabelX, top + kSubLabelGap, textW,
                          juce::jmax (kSubLabelMinHeight, getHeight () - top - kSubLabelGap),
                          juce::Justification::topLeft, 2);
    }
}

void KSToggle::mouseDown (const juce::MouseEvent&)
{
    if (!isEnabled ())
        return;

    on = !on;
    if (reduceMotion)
    {
        snapKnob ();
    }
    else
    {
        // Starting from the current knob position lets a click in mid-animation turn the knob
        // round without a jump, with the full duration ahead of it again.
        animationStart = knob;
        elapsedSeconds = 0.0;
        startTimer (kTimerIntervalMs);
    }
    // Called last, once the new state is stored, though the knob may still be moving.
    invokeIfSet (onChange, on);
}

void KSToggle::timerCallback ()
{
    // A fixed step per tick rather than the measured time: a late timer stretches the animation instead of
    // making it jump.
    elapsedSeconds += kTickSeconds;
    const float target = on ? 1.0f : 0.0f;

    if (elapsedSeconds < kAnimationSeconds)
    {
        // Cubic ease-out: fast at first, slowing towards the target. After three ticks 0.05 s of
        // 0.15 s have passed, remaining is 2/3 and eased is 1 - 8/27, so a knob going from 0 to 1
        // stands at about 0.70.
        const auto remaining = 1.0 - elapsedSeconds / kAnimationSeconds;
        const auto eased = 1.0 - remaining * remaining * remaining;
        knob = animationStart + (float)eased * (target - animationStart);
    }
    else
    {
        // Assigns the exact end value, so no rounding from the easing remains at rest.
        knob = target;
        stopTimer ();
    }
    repaint ();
}

void KSToggle::enablementChanged ()
{
    updateCursorForEnablement (*this);
    repaint ();
}

// Reaches just the toggles in the tree at the time of the call; one added later keeps its own flag
// until this runs again.
void applyReduceMotion (juce::Component& root, bool reduce)
{
    if (auto* toggle = dynamic_cast<KSToggle*> (&root))
    {
        toggle->setReduceMotion (reduce);
        return;
    }

    for (int i = 0; i < root.getNumChildComponents (); ++i)
        applyReduceMotion (*root.getChildComponent (i), reduce);
}
} // namespace kestrove::rewrite::widgets
