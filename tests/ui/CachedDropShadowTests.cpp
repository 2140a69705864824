// A card's drop shadow drawn from its kept mask: JUCE's own shadow to a few levels of 255 (a large radius is
// blurred at a reduced size), blurred again only when the shape, the radius or the offset changes.

#include "widgets/CachedDropShadow.h"

#include <gtest/gtest.h>

#include <cstdlib>

using kestrove::rewrite::widgets::CachedDropShadow;

namespace
{
const juce::Colour kBackground (0xff202428);

juce::Image canvas()
{
    juce::Image image (juce::Image::ARGB, 320, 240, false, juce::SoftwareImageType());
    image.clear (image.getBounds(), kBackground);
    return image;
}

juce::Path card (float x, float y, float w, float h)
{
    juce::Path path;
    path.addRoundedRectangle (x, y, w, h, 12.0f);
    return path;
}

// The largest difference of any channel of any pixel of `area` between the two images.
int largestDifference (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int largest = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
            for (const int d : { p.getRed() - q.getRed(), p.getGreen() - q.getGreen(), p.getBlue() - q.getBlue(),
                                 p.getAlpha() - q.getAlpha() })
                largest = std::max (largest, std::abs (d));
        }
    return largest;
}
} // namespace

TEST (CachedDropShadow, DrawsJucesShadowWhateverTheRepaintedArea)
{
    struct Case
    {
        const char* name;
        juce::Path path;
        juce::DropShadow shadow;
        juce::Rectangle<int> clip;
        int tolerance;
    };
    const Case cases[] = {
        { "large card, whole window",
          card (60.5f, 50.0f, 200.0f, 120.0f),
          juce::DropShadow (juce::Colours::black.withAlpha (0.6f), 40, { 0, 20 }),
          { 0, 0, 320, 240 },
          2 },
        // The dialogs' radius on a small card: the largest difference is where the shadow is darkest, under the
        // card's corners.
        { "a dialog's radius",
          card (100.0f, 60.0f, 120.0f, 60.0f),
          juce::DropShadow (juce::Colours::black.withAlpha (0.65f), 80, { 0, 40 }),
          { 0, 0, 320, 240 },
          5 },
        { "a medium radius, at half the size",
          card (120.0f, 90.0f, 50.0f, 40.0f),
          juce::DropShadow (juce::Colours::black.withAlpha (0.8f), 20, { 0, 4 }),
          { 0, 0, 320, 240 },
          2 },
        // A small radius is blurred at full size, as the original blurs it: only the colour's rounding differs.
        { "glow around a dot",
          card (150.0f, 110.0f, 7.0f, 7.0f),
          juce::DropShadow (juce::Colours::orange.withAlpha (0.8f), 10, {}),
          { 0, 0, 320, 240 },
          2 },
        // A caret or a meter inside the card repaints a small area: the shadow there is the whole shadow's,
        // not one blurred from the clipped area alone.
        { "small area inside the shadow",
          card (60.0f, 50.0f, 200.0f, 120.0f),
          juce::DropShadow (juce::Colours::black.withAlpha (0.6f), 40, { 0, 20 }),
          { 30, 150, 40, 30 },
          2 },
        { "shape partly outside",
          card (-40.0f, -30.0f, 200.0f, 120.0f),
          juce::DropShadow (juce::Colours::black, 30, { 5, 10 }),
          { 0, 0, 320, 240 },
          2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto expected = canvas();
        {
            juce::Graphics g (expected);
            c.shadow.drawForPath (g, c.path);
        }
        // The first draw blurs the mask; the second draws from the kept one.
        auto drawn = canvas();
        CachedDropShadow cached;
        {
            juce::Graphics g (drawn);
            g.reduceClipRegion (c.clip);
            cached.draw (g, c.shadow, c.path);
        }
        auto once = canvas();
        {
            juce::Graphics g (once);
            g.reduceClipRegion (c.clip);
            cached.draw (g, c.shadow, c.path);
        }
        const auto difference = largestDifference (expected, once, c.clip);
        EXPECT_LE (difference, c.tolerance);
        EXPECT_EQ (cached.blurCount(), 1);
        // Nothing outside the repainted area is touched.
        juce::RectangleList<int> outside (drawn.getBounds());
        outside.subtract (c.clip);
        for (const auto& r : outside)
            EXPECT_EQ (largestDifference (canvas(), drawn, r), 0);
    }
}

TEST (CachedDropShadow, BlursAgainOnlyWhenTheShapeRadiusOrOffsetChanges)
{
    auto image = canvas();
    juce::Graphics g (image);
    CachedDropShadow cached;
    const juce::DropShadow shadow (juce::Colours::black.withAlpha (0.5f), 20, { 0, 8 });
    const auto path = card (40.0f, 40.0f, 120.0f, 80.0f);

    cached.draw (g, shadow, path);
    cached.draw (g, shadow, path);
    EXPECT_EQ (cached.blurCount(), 1);

    // A new colour (a theme change) is applied at the draw.
    cached.draw (g, juce::DropShadow (juce::Colours::red, 20, { 0, 8 }), path);
    EXPECT_EQ (cached.blurCount(), 1);

    cached.draw (g, shadow, card (40.0f, 40.0f, 140.0f, 80.0f));
    EXPECT_EQ (cached.blurCount(), 2);
    cached.draw (g, juce::DropShadow (juce::Colours::black, 30, { 0, 8 }), card (40.0f, 40.0f, 140.0f, 80.0f));
    EXPECT_EQ (cached.blurCount(), 3);
    cached.draw (g, juce::DropShadow (juce::Colours::black, 30, { 0, 12 }), card (40.0f, 40.0f, 140.0f, 80.0f));
    EXPECT_EQ (cached.blurCount(), 4);
}
