#pragma once

#include <juce_graphics/juce_graphics.h>

namespace kestrove::rewrite::widgets
{
/** A drop shadow whose blurred mask is kept between paints.

    juce::DropShadow::drawForPath blurs the shape's mask again on every paint, two box-blur passes per pixel of
    radius over the whole shaded area: for a dialog card with a large radius that is hundreds of millions of
    operations. A card repaints whenever anything inside it or below it does (a caret, a meter, the pass), so a
    window with a card open spent most of its drawing time blurring the same mask. This keeps the mask and blurs
    again only when the shape, the radius or the offset changes; the colour is applied at each draw, as the
    original does. The mask is blurred whole, never clipped to the area being repainted. */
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
    juce::Image mask;
    juce::Point<int> origin;
    bool valid = false;
    int blurs = 0;
};
} // namespace kestrove::rewrite::widgets
