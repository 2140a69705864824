/*
 * Paints the pairing popover's shapes straight onto the graphics context it is given: cards,
 * dashed frames, glows, avatars and icons. The functions keep no state and can be called in any
 * order, but they leave their last colour, gradient or font set on the context.
 */
#include "shell/pairing/PairPaint.h"

#include "widgets/Icons.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::shell::pairpaint
{
namespace
{
constexpr float kDash[] = { 6.0f, 4.0f };
constexpr float kAvatarShade = 0.4f;
} // namespace

void card (juce::Graphics& g, juce::Rectangle<float> area, float corner, juce::Colour fill, juce::Colour outline)
{
    widgets::fillRounded (g, area, corner, fill);
    widgets::outlineRounded (g, area, corner, outline);
}

void dashedOutline (juce::Graphics& g, juce::Rectangle<float> area, float corner, juce::Colour colour)
{
    juce::Path shape;
    // A stroke straddles its path, so the path is 1 px smaller than the area: 100 px wide gives a
    // 99 px path, and half a pixel of stroke on each side fills the 100 again.
    shape.addRoundedRectangle (area.getX() + widgets::kOutlineInset, area.getY() + widgets::kOutlineInset,
                               area.getWidth() - 1.0f, area.getHeight() - 1.0f, corner);
    juce::Path dashed;
    // The 2 is the number of entries in kDash and must change with it.
    juce::PathStrokeType (1.0f).createDashedStroke (dashed, shape, kDash, 2);
    g.setColour (colour);
    g.fillPath (dashed);
}

void glow (juce::Graphics& g, juce::Rectangle<float> ellipse, juce::Colour colour, int radius)
{
    juce::Path circle;
    circle.addEllipse (ellipse);
    juce::DropShadow (colour, radius, {}).drawForPath (g, circle);
}

void avatar (juce::Graphics& g, juce::Rectangle<float> circle, juce::Colour colour, int glowRadius, float glowAlpha,
             const juce::String& letter, const juce::Font& font)
{
    // The glow goes first so that the filled circle covers its inner part.
    glow (g, circle, colour.withAlpha (glowAlpha), glowRadius);
    g.setGradientFill (juce::ColourGradient (colour, circle.getTopLeft(),
                                             colour.interpolatedWith (juce::Colours::black, kAvatarShade),
                                             circle.getBottomRight(), false));
    g.fillEllipse (circle);
    g.setColour (juce::Colours::white);
    g.setFont (font);
    g.drawText (letter, circle, juce::Justification::centred, false);
}

void icon (juce::Graphics& g, int iconId, juce::Colour colour, juce::Rectangle<float> area)
{
    // An id that yields no drawable paints nothing.
    if (auto drawable = widgets::makeIconDrawable ((widgets::IconId) iconId, colour))
        drawable->drawWithin (g, area, juce::RectanglePlacement::centred, 1.0f);
}

juce::String initialOf (const juce::String& name)
{
    // The character is a whole Unicode code point, not a byte; an empty name gives an empty
    // string.
    return name.isEmpty() ? juce::String() : juce::String::charToString (name[0]);
}
} // namespace kestrove::rewrite::shell::pairpaint
