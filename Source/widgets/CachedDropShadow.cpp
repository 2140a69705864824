#include "widgets/CachedDropShadow.h"

namespace kestrove::rewrite::widgets
{
void CachedDropShadow::draw (juce::Graphics& g, const juce::DropShadow& shadow, const juce::Path& path)
{
    if (shadow.radius <= 0)
        return;
    if (! valid || shadow.radius != radius || shadow.offset != offset || path != shape)
    {
        shape = path;
        radius = shadow.radius;
        offset = shadow.offset;
        valid = true;
        mask = {};
        const auto area = (path.getBounds().getSmallestIntegerContainer() + offset).expanded (radius + 1);
        // The same lower bound as the original: below it there is no shadow to draw.
        if (area.getWidth() <= 2 || area.getHeight() <= 2)
            return;
        origin = area.getPosition();
        juce::Image image (juce::Image::SingleChannel, area.getWidth(), area.getHeight(), true,
                           juce::SoftwareImageType());
        {
            // The original renders into an image of exactly this area when nothing clips it; drawn in white onto
            // an empty single-channel image, its blurred mask becomes this image's values.
            juce::Path local (path);
            local.applyTransform (juce::AffineTransform::translation ((float) -origin.x, (float) -origin.y));
            juce::Graphics maskGraphics (image);
            juce::DropShadow (juce::Colours::white, radius, offset).drawForPath (maskGraphics, local);
        }
        mask = image;
        ++blurs;
    }
    if (! mask.isValid())
        return;
    g.setColour (shadow.colour);
    g.drawImageAt (mask, origin.x, origin.y, true);
}
} // namespace kestrove::rewrite::widgets
