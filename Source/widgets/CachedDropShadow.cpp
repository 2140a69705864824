#include "widgets/CachedDropShadow.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kestrove::rewrite::widgets
{
namespace
{
// One pass of the three-tap box filter along a row or a column (every `step` bytes), edges weighted as the
// original's filter weights them.
void boxPass (juce::uint8* data, int count, int step)
{
    if (count < 3)
        return;
    juce::uint32 last = data[0];
    data[0] = (juce::uint8) ((data[0] + data[step] + 1) / 3);
    auto* p = data + step;
    for (int i = 1; i < count - 1; ++i, p += step)
    {
        const juce::uint32 current = p[0];
        p[0] = (juce::uint8) ((last + current + p[step] + 1) / 3);
        last = current;
    }
    p[0] = (juce::uint8) ((last + p[0] + 1) / 3);
}

void blur (juce::Image& image, int passes)
{
    const juce::Image::BitmapData bits (image, juce::Image::BitmapData::readWrite);
    for (int y = 0; y < bits.height; ++y)
        for (int i = 0; i < passes; ++i)
            boxPass (bits.getLinePointer (y), bits.width, bits.pixelStride);
    for (int x = 0; x < bits.width; ++x)
        for (int i = 0; i < passes; ++i)
            boxPass (bits.getPixelPointer (x, 0), bits.height, bits.lineStride);
}

// A shadow of radius r spreads the shape by 2r passes of the three-tap filter (a variance of 4r/3 pixels
// squared). Drawn at 1/scale of the size, the same spread takes 2r/scale^2 passes over 1/scale^2 of the pixels.
// The spread of a large radius is far wider than the detail lost by drawing it smaller: the shading differs
// from the full-size blur by a few levels of 255 at most, where it is darkest.
int scaleFor (int radius)
{
    return radius >= 32 ? 4 : (radius >= 12 ? 2 : 1);
}

// The mask's level at (x, y) of the full-size area, interpolated between the pixels of a mask 1/scale the size.
float levelAt (const juce::Image::BitmapData& small, int scale, int x, int y)
{
    const float sx = ((float) x + 0.5f) / (float) scale - 0.5f, sy = ((float) y + 0.5f) / (float) scale - 0.5f;
    const int x0 = (int) std::floor (sx), y0 = (int) std::floor (sy);
    const float fx = sx - (float) x0, fy = sy - (float) y0;
    const auto at = [&small] (int px, int py) -> float
    {
        if (px < 0 || py < 0 || px >= small.width || py >= small.height)
            return 0.0f;
        return (float) *small.getPixelPointer (px, py);
    };
    return (at (x0, y0) * (1.0f - fx) + at (x0 + 1, y0) * fx) * (1.0f - fy) +
           (at (x0, y0 + 1) * (1.0f - fx) + at (x0 + 1, y0 + 1) * fx) * fy;
}
} // namespace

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
        levels.clear();
        picture = {};
        const auto area = (path.getBounds().getSmallestIntegerContainer() + offset).expanded (radius + 1);
        // The same lower bound as the original: below it there is no shadow to draw.
        if (area.getWidth() <= 2 || area.getHeight() <= 2)
            return;
        origin = area.getPosition();
        size = area.getWidth();
        const int scale = scaleFor (radius);
        const int width = std::max (3, (area.getWidth() + scale - 1) / scale);
        const int height = std::max (3, (area.getHeight() + scale - 1) / scale);
        juce::Image small (juce::Image::SingleChannel, width, height, true, juce::SoftwareImageType());
        {
            juce::Graphics maskGraphics (small);
            maskGraphics.setColour (juce::Colours::white);
            maskGraphics.fillPath (
                path, juce::AffineTransform::translation ((float) (offset.x - origin.x), (float) (offset.y - origin.y))
                          .scaled (1.0f / (float) scale));
        }
        blur (small, std::max (1, (int) std::lround (2.0 * radius / (scale * scale))));
        levels.resize ((size_t) area.getWidth() * (size_t) area.getHeight());
        const juce::Image::BitmapData bits (small, juce::Image::BitmapData::readOnly);
        for (int y = 0; y < area.getHeight(); ++y)
            for (int x = 0; x < area.getWidth(); ++x)
                levels[(size_t) y * (size_t) size + (size_t) x] =
                    scale == 1 ? *bits.getPixelPointer (x, y)
                               : (juce::uint8) juce::jlimit (0, 255, (int) std::lround (levelAt (bits, scale, x, y)));
        ++blurs;
    }
    if (levels.empty())
        return;
    if (! picture.isValid() || shadow.colour != pictureColour)
    {
        // The shadow in its colour, premultiplied: drawn as a plain image, which every renderer blends cheaply
        // (an image used as an alpha mask is turned into an edge table on each paint by the software renderer).
        const int height = (int) (levels.size() / (size_t) size);
        picture = juce::Image (juce::Image::ARGB, size, height, false, juce::SoftwareImageType());
        std::array<juce::PixelARGB, 256> shades;
        for (size_t level = 0; level < shades.size(); ++level)
            shades[level] = shadow.colour.withMultipliedAlpha ((float) level / 255.0f).getPixelARGB();
        const juce::Image::BitmapData bits (picture, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < size; ++x)
                reinterpret_cast<juce::PixelARGB*> (bits.getPixelPointer (x, y))
                    ->set (shades[levels[(size_t) y * (size_t) size + (size_t) x]]);
        pictureColour = shadow.colour;
    }
    g.drawImageAt (picture, origin.x, origin.y);
}
} // namespace kestrove::rewrite::widgets
