#pragma once

#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace kestrove::rewrite::widgets
{
/** A drop shadow whose blurred mask is kept between paints.

    juce::DropShadow::drawForPath blurs the shape's mask again on every paint, two box-blur passes per pixel of
    radius over the whole shaded area: for a dialog card with a large radius that is hundreds of millions of
    operations. A card repaints whenever anything inside it or below it does (a caret, a meter, the pass), so a
    window with a card open spent most of its drawing time blurring the same mask. This keeps the mask and blurs
    again only when the shape, the radius or the offset changes; a new colour only recolours it. The mask is
    blurred whole, never clipped to the area being repainted. A large radius is blurred on a mask of a half or a
    quarter of the size and scaled up: a card that changes its height with its content costs a few milliseconds
    to shade again rather than a quarter of a second. */
class CachedDropShadow
{
public:
    /** Draws `shadow` for `path` where juce::DropShadow::drawForPath would. */
    void draw (juce::Graphics& g, const juce::DropShadow& shadow, const juce::Path& path);

    /** How many masks this has blurred since it was made. */
    int blurCount() const noexcept { return blurs; }

private:
    juce::Path shape;
    int radius = 0;
    juce::Point<int> offset;
    // The blurred mask, one level per pixel of the shaded area (row by row, `size` to a row), and the shadow
    // drawn from it in the colour last asked for.
    std::vector<juce::uint8> levels;
    int size = 0;
    juce::Point<int> origin;
    juce::Image picture;
    juce::Colour pictureColour;
    bool valid = false;
    int blurs = 0;
};
} // namespace kestrove::rewrite::widgets
