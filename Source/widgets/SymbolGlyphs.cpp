#include "widgets/SymbolGlyphs.h"

#include <iterator>

namespace kestrove::rewrite::widgets
{
namespace
{
constexpr juce::juce_wchar kSmallRightTriangle = 0x25B8;
constexpr juce::juce_wchar kSmallDownTriangle = 0x25BE;
constexpr juce::juce_wchar kCross = 0x2715;
constexpr juce::juce_wchar kPencil = 0x270E;

// Space on either side of a symbol, as a share of the capital height.
constexpr float kSideBearing = 0.1f;

// The disclosure triangles share one advance, so that a label does not move when its triangle turns.
SymbolGlyph triangle (bool pointsDown, float capHeight)
{
    const float longSide = 0.6f * capHeight;
    const float shortSide = 0.52f * capHeight;
    const float advance = longSide + 2.0f * kSideBearing * capHeight;
    const float centreX = advance * 0.5f;
    const float centreY = -0.5f * capHeight;

    SymbolGlyph glyph;
    glyph.advance = advance;
    if (pointsDown)
        glyph.outline.addTriangle (centreX - longSide * 0.5f, centreY - shortSide * 0.5f, centreX + longSide * 0.5f,
                                   centreY - shortSide * 0.5f, centreX, centreY + shortSide * 0.5f);
    else
        glyph.outline.addTriangle (centreX - shortSide * 0.5f, centreY - longSide * 0.5f, centreX + shortSide * 0.5f,
                                   centreY, centreX - shortSide * 0.5f, centreY + longSide * 0.5f);
    return glyph;
}

// Two bars crossing at right angles, as one outline: overlapping sub-paths could cancel out where they cross.
SymbolGlyph cross (float capHeight, float stroke)
{
    const float reach = 0.33f * capHeight; // from the centre to a bar's end, along each axis
    const float halfThickness = juce::jmax (0.55f * stroke, 0.04f * capHeight);
    const float k = halfThickness / juce::MathConstants<float>::sqrt2;
    const float advance = 2.0f * reach + 2.0f * k + 2.0f * kSideBearing * capHeight;
    const float cx = advance * 0.5f;
    const float cy = -0.5f * capHeight;
    const float a = reach;

    const juce::Point<float> corners[] = {
        { a - k, -a - k },   { a + k, -a + k },  { 2.0f * k, 0.0f }, { a + k, a - k },
        { a - k, a + k },    { 0.0f, 2.0f * k }, { -a + k, a + k },  { -a - k, a - k },
        { -2.0f * k, 0.0f }, { -a - k, -a + k }, { -a + k, -a - k }, { 0.0f, -2.0f * k },
    };
    SymbolGlyph glyph;
    glyph.advance = advance;
    glyph.outline.startNewSubPath (cx + corners[0].x, cy + corners[0].y);
    for (std::size_t i = 1; i < std::size (corners); ++i)
        glyph.outline.lineTo (cx + corners[i].x, cy + corners[i].y);
    glyph.outline.closeSubPath();
    return glyph;
}

// A pencil lying from the upper right down to its point at the lower left: the point and the body as one
// outline, the cap beyond a narrow gap as another.
SymbolGlyph pencil (float capHeight)
{
    const juce::Point<float> along (1.0f / juce::MathConstants<float>::sqrt2,
                                    -1.0f / juce::MathConstants<float>::sqrt2);
    const juce::Point<float> across (-along.y, along.x);
    const float halfWidth = 0.15f;
    const float pointLength = 0.3f, bodyLength = 0.7f, gap = 0.08f, capLength = 0.16f;
    const juce::Point<float> tip;
    const auto at = [&] (float distance, float side) { return tip + along * distance + across * (side * halfWidth); };

    juce::Path shape;
    shape.startNewSubPath (tip);
    shape.lineTo (at (pointLength, 1.0f));
    shape.lineTo (at (pointLength + bodyLength, 1.0f));
    shape.lineTo (at (pointLength + bodyLength, -1.0f));
    shape.lineTo (at (pointLength, -1.0f));
    shape.closeSubPath();
    const float capStart = pointLength + bodyLength + gap;
    shape.startNewSubPath (at (capStart, 1.0f));
    shape.lineTo (at (capStart + capLength, 1.0f));
    shape.lineTo (at (capStart + capLength, -1.0f));
    shape.lineTo (at (capStart, -1.0f));
    shape.closeSubPath();

    // Scaled to a little under the capital height, its point just below the baseline.
    const auto bounds = shape.getBounds();
    const float scale = 0.95f * capHeight / bounds.getHeight();
    const float side = kSideBearing * capHeight;
    shape.applyTransform (juce::AffineTransform::translation (-bounds.getX(), -bounds.getBottom())
                              .scaled (scale)
                              .translated (side, 0.05f * capHeight));

    SymbolGlyph glyph;
    glyph.outline = shape;
    glyph.advance = bounds.getWidth() * scale + 2.0f * side;
    return glyph;
}
} // namespace

std::optional<SymbolGlyph> drawnSymbol (juce::juce_wchar character, float capHeight, float stroke)
{
    if (! (capHeight > 0.0f))
        return std::nullopt;

    switch (character)
    {
        case kSmallRightTriangle:
            return triangle (false, capHeight);
        case kSmallDownTriangle:
            return triangle (true, capHeight);
        case kCross:
            return cross (capHeight, stroke);
        case kPencil:
            return pencil (capHeight);
        default:
            return std::nullopt;
    }
}
} // namespace kestrove::rewrite::widgets
