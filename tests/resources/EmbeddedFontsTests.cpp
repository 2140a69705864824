// The four font faces compiled into the program load through JUCE with the family and style they claim.

#include "TavorineFonts.h"

#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>

namespace
{
struct EmbeddedFace
{
    const char* data;
    int size;
    const char* family;
    const char* style;
};

TEST (EmbeddedFonts, EachFaceLoadsWithItsFamilyAndStyle)
{
    const EmbeddedFace faces[] = {
        { TavorineFonts::InterRegular_ttf, TavorineFonts::InterRegular_ttfSize, "Inter", "Regular" },
        { TavorineFonts::InterSemiBold_ttf, TavorineFonts::InterSemiBold_ttfSize, "Inter", "SemiBold" },
        { TavorineFonts::DMMonoRegular_ttf, TavorineFonts::DMMonoRegular_ttfSize, "DM Mono", "Regular" },
        { TavorineFonts::DMMonoMedium_ttf, TavorineFonts::DMMonoMedium_ttfSize, "DM Mono", "Medium" },
    };

    for (const auto& face : faces)
    {
        const auto typeface = juce::Typeface::createSystemTypefaceFor (face.data, (size_t) face.size);
        ASSERT_NE (typeface, nullptr) << face.family << " " << face.style;
        EXPECT_EQ (typeface->getName(), face.family);
        EXPECT_EQ (typeface->getStyle(), face.style);

        // A face that parsed but has no outlines would draw nothing.
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        typeface->getGlyphPositions ("A", glyphs, offsets);
        ASSERT_EQ (glyphs.size(), 1);
        juce::Path outline;
        typeface->getOutlineForGlyph (glyphs[0], outline);
        EXPECT_FALSE (outline.isEmpty()) << face.family << " " << face.style;
    }
}
} // namespace
