/*
 * Stateless colour, text-measuring and drawing helpers that give widgets the same disabled ink,
 * hover tint and outline placement.
 */
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::widgets
{
namespace
{
constexpr float kLightenKeep = 0.9090909f;

// Shrinks the distance to white to 10/11, so the result stays within 0..255: 0 gives 255 - 231.8 =
// 23.2, cut to 23, and 255 stays 255.
juce::uint8 lightenChannel (juce::uint8 c)
{
    return (juce::uint8) (255.0f - (float)(255 - c) * kLightenKeep);
}
} // namespace

juce::Colour inked (juce::Colour colour, bool enabled)
{
    // Scales the alpha the colour already has: 0.8 becomes 0.36 when disabled.
    return enabled ? colour : colour.withMultipliedAlpha (kDisabledAlpha);
}

juce::Colour lightened (juce::Colour colour)
{
    return juce::Colour (lightenChannel (colour.getRed ()), lightenChannel (colour.getGreen ()),
                         lightenChannel (colour.getBlue ()), colour.getAlpha ());
}

juce::Colour withRaisedAlpha (juce::Colour colour, float amount)
{
    return colour.withAlpha (juce::jmin (1.0f, colour.getFloatAlpha () + amount));
}

juce::Rectangle<float> textBounds (const juce::Font& font, const juce::String& text)
{
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText (font, text, 0.0f, 0.0f);
    // -1 takes in the whole line, and true counts whitespace, so trailing spaces widen the box.
    return glyphs.getBoundingBox (0, -1, true);
}

int textWidthCeil (const juce::Font& font, const juce::String& text)
{
    return (int)std::ceil (textBounds (font, text).getWidth ());
}

void fillRounded (juce::Graphics& g, juce::Rectangle<float> area, float corner, juce::Colour colour)
{
    if (colour.isTransparent () || area.isEmpty ())
        return;
    g.setColour (colour);
    g.fillRoundedRectangle (area, corner);
}

void outlineRounded (juce::Graphics& g, juce::Rectangle<float> area, float corner, juce::Colour colour, float thickness)
{
    if (colour.isTransparent ())
        return;
    // A 1 px stroke straddles its path: on an area from 0 to 10 the path runs from 0.5 to 9.5 and
    // the ink fills 0 to 10. An area 1 px wide or less insets to nothing and is skipped.
    const auto inset = area.reduced (kOutlineInset);
    if (inset.isEmpty ())
        return;
    g.setColour (colour);
    g.drawRoundedRectangle (inset, corner, thickness);
}

void updateCursorForEnablement (juce::Component& component)
{
    component.setMouseCursor (component.isEnabled () ? juce::MouseCursor::PointingHandCursor
                                                     : juce::MouseCursor::ParentCursor);
}
} // namespace kestrove::rewrite::widgets
