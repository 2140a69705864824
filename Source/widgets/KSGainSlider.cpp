/*
 * Draws a gain bar with a round knob over a level meter and turns a press or drag into a new gain.
 * Gains and levels pushed in through the setters are clamped and repaint only on a change, without
 * a callback. Mouse input goes through dragTo, which stores the gain, repaints and then reports
 * it. Painting does nothing until applyTokens has supplied a theme.
 */
#include "widgets/KSGainSlider.h"

#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::widgets
{
namespace
{
constexpr float kMeterOpacity = 0.45f;
constexpr float kMeterFloor = 0.001f;
constexpr float kKnobShadowAlpha = 0.4f;
constexpr float kKnobOutline = 1.5f;

// NaN and both infinities become 0, so positive infinity gives 0 rather than 1.
float clampUnit (float v)
{
    return std::isfinite (v) ? juce::jlimit (0.0f, 1.0f, v) : 0.0f;
}
} // namespace

void KSGainSlider::setFillColour (juce::Colour newColour)
{
    colour = newColour;
    repaint ();
}

void KSGainSlider::setValue (float newValue)
{
    // The editor pushes every lane's gain on each refresh: an unchanged value draws nothing.
    const auto clamped = clampUnit (newValue);
    if (clamped == value)
        return;
    value = clamped;
    repaint ();
}

void KSGainSlider::setLevel (float newLevel)
{
    const auto clamped = clampUnit (newLevel);
    if (clamped == level)
        return;
    level = clamped;
    repaint ();
}

void KSGainSlider::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    repaint ();
}

void KSGainSlider::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;

    const auto& t = *themeTokens;
    const auto fill = colour.isTransparent () ? t.accent : colour;
    const float w = (float)getWidth ();
    const float h = (float)getHeight ();
    // At height 24 the track is 7 px thick; at height 10, h - 8 gives 2 and the lower limit makes
    // it 4.
    const float th = juce::jlimit (4.0f, 7.0f, h - 8.0f);
    const float corner = th / 2.0f;
    const float ty = (h - th) / 2.0f;
    const juce::Rectangle<float> track (0.0f, ty, w, th);

    {
        juce::Graphics::ScopedSaveState clipped (g);
        juce::Path trackShape;
        trackShape.addRoundedRectangle (track, corner);
        g.setColour (t.surface0);
        g.fillPath (trackShape);
        // The clip gives the plain rectangles below the track's rounded ends. It ends with this
        // block because the knob reaches beyond the track.
        g.reduceClipRegion (trackShape);

        if (level > kMeterFloor)
        {
            // The gradient spans the full width, not the lit part, so a colour belongs to a
            // position: a level of 0.5 shows no warning colour.
            juce::ColourGradient meter (fill, 0.0f, 0.0f, t.danger, w, 0.0f, false);
            meter.addColour (0.7, fill);
            meter.addColour (0.88, t.warning);
            g.setGradientFill (meter);
            g.setOpacity (kMeterOpacity);
            g.fillRect (juce::Rectangle<float> (0.0f, ty, juce::jmax (1.0f, w * level), th));
            g.setOpacity (1.0f);
        }

        g.setColour (fill);
        // Drawn after the meter, so with an opaque fill, gain 0.7 and level 0.9, the meter shows
        // only from 0.7 to 0.9 of the width.
        g.fillRect (juce::Rectangle<float> (0.0f, ty, juce::jmax (0.0f, w * value), th));
    }

    outlineRounded (g, track, corner, t.surface4);

    const float r = juce::jlimit (4.5f, 7.0f, 0.4f * h);
    // Keeps the whole knob inside: at width 100 and radius 7 the centre runs from 7 to 93. The
    // inner jmax stops the upper limit falling below r on a very narrow slider.
    const float cx = juce::jlimit (r, juce::jmax (r, w - r), value * w);
    const float cy = h / 2.0f;
    juce::Path knob;
    knob.addEllipse (cx - r, cy - r, 2.0f * r, 2.0f * r);
    juce::DropShadow (juce::Colours::black.withAlpha (kKnobShadowAlpha), 2, { 0, 1 }).drawForPath (g, knob);
    g.setColour (juce::Colours::white);
    g.fillPath (knob);
    g.setColour (fill);
    g.drawEllipse (juce::Rectangle<float> (cx - r, cy - r, 2.0f * r, 2.0f * r).reduced (kOutlineInset), kKnobOutline);
}

void KSGainSlider::dragTo (float x)
{
    // A drag can leave the component, so x = -20 gives 0. The jmax avoids dividing by a zero
    // width.
    value = clampUnit (x / juce::jmax (1.0f, (float)getWidth ()));
    repaint ();
    invokeIfSet (onChange, value);
}

void KSGainSlider::mouseDown (const juce::MouseEvent& e)
{
    dragTo (e.position.x);
}

void KSGainSlider::mouseDrag (const juce::MouseEvent& e)
{
    dragTo (e.position.x);
}
} // namespace kestrove::rewrite::widgets
