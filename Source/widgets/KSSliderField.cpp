/*
 * Draws a track with a knob and a text box, and turns horizontal mouse positions into a value
 * between two limits. Painting and dragging both take the track as the width less kTrackReserve,
 * so the knob follows the pointer. The value is stored unrounded; only the box text is rounded.
 */
#include "widgets/KSSliderField.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::widgets
{
namespace
{
constexpr float kTrackThickness = 4.0f;
constexpr float kFieldTrackCorner = 2.0f;
constexpr float kKnobOuter = 18.0f;
constexpr float kKnobInner = 14.0f;
// This and kValueBoxWidth must add up to kTrackReserve (14 + 80 = 94) for the box to end at the
// right edge.
constexpr int kBoxGap = 14;
constexpr float kBoxCorner = 5.0f;
constexpr float kMinSpan = 1.0e-4f;
} // namespace

void KSSliderField::setRange (float newMinimum, float newMaximum)
{
    minimum = newMinimum;
    // A reversed range collapses onto its minimum: (10, 5) becomes 10 to 10.
    maximum = juce::jmax (newMinimum, newMaximum);
    value = juce::jlimit (minimum, maximum, value);
    repaint ();
}

void KSSliderField::setValue (float newValue)
{
    // Infinities and NaN become the minimum; NaN would pass through the clamp's comparisons
    // unchanged.
    value = std::isfinite (newValue) ? juce::jlimit (minimum, maximum, newValue) : minimum;
    repaint ();
}

void KSSliderField::setUnit (const juce::String& newUnit)
{
    unit = newUnit;
    repaint ();
}

void KSSliderField::setZeroText (const juce::String& newZeroText)
{
    zeroText = newZeroText;
    repaint ();
}

juce::String KSSliderField::valueText () const
{
    const int rounded = juce::roundToInt (value);
    if (rounded == 0 && zeroText.isNotEmpty ())
        return zeroText;
    return unit.isEmpty () ? juce::String (rounded) : juce::String (rounded) + " " + unit;
}

void KSSliderField::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    repaint ();
}

void KSSliderField::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;

    const auto& t = *themeTokens;
    const float trackW = (float)juce::jmax (0, getWidth () - kTrackReserve);
    // The floor on the span avoids 0 / 0 when both limits are equal; the knob then sits at the
    // left end.
    const float fraction = (value - minimum) / juce::jmax (kMinSpan, maximum - minimum);
    const float midY = (float)getHeight () / 2.0f;
    const float trackY = midY - kTrackThickness / 2.0f;

    fillRounded (g, { 0.0f, trackY, trackW, kTrackThickness }, kFieldTrackCorner, t.surface4);
    fillRounded (g, { 0.0f, trackY, trackW * fraction, kTrackThickness }, kFieldTrackCorner, t.accent);

    const float knobX = trackW * fraction;
    g.setColour (t.accent);
    g.fillEllipse (knobX - kKnobOuter / 2.0f, midY - kKnobOuter / 2.0f, kKnobOuter, kKnobOuter);
    g.setColour (juce::Colours::white);
    g.fillEllipse (knobX - kKnobInner / 2.0f, midY - kKnobInner / 2.0f, kKnobInner, kKnobInner);

    const juce::Rectangle<float> box (trackW + (float)kBoxGap, 0.0f, (float)kValueBoxWidth, (float)getHeight ());
    fillRounded (g, box, kBoxCorner, t.surface1);
    outlineRounded (g, box, kBoxCorner, t.surface4);

    g.setColour (t.textStrong);
    g.setFont (regularFont12());
    g.drawText (valueText (), box, juce::Justification::centred, true);
}

void KSSliderField::dragTo (float x)
{
    const auto span = (float)(getWidth () - kTrackReserve);
    // At least 1, so a component without room for a track causes no division by zero. At width 294
    // with limits 0 to 100, x = 50 gives 50 / 200 and a value of 25.
    const auto d = span < 1.0f ? 1.0f : span;
    const auto fraction = juce::jlimit (0.0f, 1.0f, x / d);
    value = minimum + (maximum - minimum) * fraction;
    repaint ();
    invokeIfSet (onChange, value);
}

void KSSliderField::mouseDown (const juce::MouseEvent& e)
{
    dragTo (e.position.x);
}

void KSSliderField::mouseDrag (const juce::MouseEvent& e)
{
    dragTo (e.position.x);
}

void KSSliderField::mouseUp (const juce::MouseEvent&)
{
    // Reports the value left by the last press or drag; the release position is not read.
    invokeIfSet (onCommit, value);
}
} // namespace kestrove::rewrite::widgets
