// Typography: the embedded faces answer for the default sans and monospaced fonts, the font functions' sizes,
// and real families passing through untouched.

#include "shell/BrandTypeLookAndFeel.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <TavorineFonts.h>
#include <gtest/gtest.h>

using namespace kestrove::rewrite;

namespace
{
// Asks the look-and-feel directly, so the tests see its own answer and not one that came through
// JUCE's font lookup.
juce::Typeface::Ptr resolve (const juce::String& name, const juce::String& style)
{
    return shell::BrandTypeLookAndFeel::instance ().getTypefaceForFont (juce::Font (name, style, 14.0f));
}

TEST (Typography, DefaultFacesResolveToTheEmbeddedFaces)
{
    const auto sans = juce::Font::getDefaultSansSerifFontName ();
    const auto mono = juce::Font::getDefaultMonospacedFontName ();
    const struct
    {
        // The odd styles pin down the matching. "bold" and "Extra BOLD" count as a separate word
        // in any case, and "Boldly" counts through its capitalised "Bold", but "boldface" does
        // neither and stays Regular. Medium maps to SemiBold for the sans face, while the
        // monospaced face has a Medium that also serves Bold. Italic falls back to Regular, and an
        // empty name is treated as the default sans.
        juce::String name, style;
        const char* family;
        const char* faceStyle;
    } cases[] = {
        { sans, "Bold", "Inter", "SemiBold" },       { sans, "SemiBold", "Inter", "SemiBold" },
        { sans, "Medium", "Inter", "SemiBold" },     { sans, "bold", "Inter", "SemiBold" },
        { sans, "Extra BOLD", "Inter", "SemiBold" }, { sans, "Regular", "Inter", "Regular" },
        { sans, "Italic", "Inter", "Regular" },      { sans, "Boldly", "Inter", "SemiBold" },
        { sans, "boldface", "Inter", "Regular" },    { "", "Regular", "Inter", "Regular" },
        { mono, "Regular", "DM Mono", "Regular" },   { mono, "Bold", "DM Mono", "Medium" },
        { mono, "Medium", "DM Mono", "Medium" },
    };
    for (const auto& c : cases)
    {
        const auto typeface = resolve (c.name, c.style);
        // Stops here on null because the next checks dereference the typeface.
        ASSERT_NE (typeface, nullptr) << c.name << " / " << c.style;
        EXPECT_EQ (typeface->getName (), c.family) << c.name << " / " << c.style;
        EXPECT_EQ (typeface->getStyle (), c.faceStyle) << c.name << " / " << c.style;
    }

    // The same answer reaches fonts built anywhere, through JUCE's typeface lookup.
    EXPECT_EQ (widgets::boldFont14().getTypefacePtr()->getName(), "Inter");
    // The font itself still asks for "Bold"; SemiBold appears only on the typeface it resolves to.
    EXPECT_EQ (widgets::boldFont14().getTypefacePtr()->getStyle(), "SemiBold");
    EXPECT_EQ (widgets::monoFont (12.0f).getTypefacePtr()->getName(), "DM Mono");
}

TEST (Typography, RealInstalledFamilyIsNotReplaced)
{
    // The family depends on the machine, so its absence skips the test rather than failing it.
    if (!juce::Font::findAllTypefaceNames ().contains ("DejaVu Sans"))
        GTEST_SKIP () << "DejaVu Sans is not installed (fonts-dejavu-core)";

    const auto typeface = resolve ("DejaVu Sans", "Book");
    ASSERT_NE (typeface, nullptr);
    EXPECT_EQ (typeface->getName (), "DejaVu Sans");

    // And the embedded face really is used for the default font: text measures as Inter, not as the
    // system's sans fallback.
    const juce::String sample ("Hamburgefonstiv 0123");
    // Fetched by face instead of by name, which gives a reference that does not depend on the name
    // lookup being tested.
    const auto inter = shell::BrandTypeLookAndFeel::embeddedTypeface (shell::BrandTypeLookAndFeel::Face::sansRegular);
    ASSERT_NE (inter, nullptr);
    // All three widths use the same text and the same height of 14.56, which is what regularFont13
    // produces, so a difference can come only from the face.
    const float viaDefault = widgets::textBounds (widgets::regularFont13(), sample).getWidth();
    const float viaInter = widgets::textBounds (juce::Font (inter).withHeight (14.56f), sample).getWidth ();
    const float viaDejaVu = widgets::textBounds (juce::Font ("DejaVu Sans", "Book", 14.56f), sample).getWidth ();
    EXPECT_NEAR (viaDefault, viaInter, 0.01f);
    // Keeps the comparison above meaningful: if both families measured alike, a match with Inter
    // would not rule out the fallback.
    EXPECT_GT (std::abs (viaDejaVu - viaInter), 1.0f);
}

TEST (Typography, FontFunctionsHeightsStylesAndKerning)
{
    const struct
    {
        const char* name;
        juce::Font font;
        const char* style;
        // The numbered fonts are 1.12 times their nominal size, so 12 becomes 13.44 and 20 becomes
        // 22.4. badgeFont11 and fontWithStyle are not scaled. Kerning is a fraction of the font
        // height: 0.12 at 11.2 adds about 1.3 px per character.
        float height, kerning;
    } cases[] = {
        { "regularFont12", widgets::regularFont12(), "Regular", 13.44f, 0.0f },
        { "regularFont13", widgets::regularFont13(), "Regular", 14.56f, 0.0f },
        { "boldFont12", widgets::boldFont12(), "Bold", 13.44f, 0.0f },
        { "boldFont13", widgets::boldFont13(), "Bold", 14.56f, 0.0f },
        { "boldFont14", widgets::boldFont14(), "Bold", 15.68f, 0.0f },
        { "boldFont20", widgets::boldFont20(), "Bold", 22.4f, 0.0f },
        { "boldCapsFont10Tight", widgets::boldCapsFont10Tight(), "Bold", 11.2f, 0.08f },
        { "boldCapsFont10", widgets::boldCapsFont10(), "Bold", 11.2f, 0.12f },
        { "badgeFont11", widgets::badgeFont11(), "Bold", 11.0f, 0.16f },
        { "fontWithStyle", widgets::fontWithStyle ("Medium", 9.5f), "Medium", 9.5f, 0.0f },
        { "fontWithStyle empty", widgets::fontWithStyle ("", 9.5f), "Regular", 9.5f, 0.0f },
    };
    for (const auto& c : cases)
    {
        EXPECT_NEAR (c.font.getHeight (), c.height, 1.0e-4f) << c.name;
        EXPECT_NEAR (c.font.getExtraKerningFactor (), c.kerning, 1.0e-6f) << c.name;
        // These are the requested style and the default family name, not the resolved face.
        // Keeping the default name is what lets the look-and-feel substitute the embedded typeface
        // later; an empty style becomes Regular.
        EXPECT_EQ (c.font.getTypefaceStyle (), c.style) << c.name;
        EXPECT_EQ (c.font.getTypefaceName (), juce::Font::getDefaultSansSerifFontName ()) << c.name;
    }
    EXPECT_EQ (widgets::monoFont (13.44f).getTypefaceName(), juce::Font::getDefaultMonospacedFontName());
}

TEST (Typography, StyleAndNameChangesLeaveOptionsWithATypefaceAlone)
{
    const auto inter = shell::BrandTypeLookAndFeel::embeddedTypeface (shell::BrandTypeLookAndFeel::Face::sansRegular);
    // A typeface already fixes family and style, so the two helpers must return such options
    // unchanged.
    const auto withFace = widgets::FontOptions ({}, "Regular", 12.0f).withTypeface (inter);

    const auto restyled = widgets::withFontStyle (withFace, "Bold");
    const auto renamed = widgets::withFontName (withFace, juce::Font::getDefaultMonospacedFontName());
    // One loop serves both results because each must still equal the input in name, style and
    // typeface.
    for (const auto* options : { &restyled, &renamed })
    {
        EXPECT_EQ (options->getStyle (), "Regular");
        EXPECT_TRUE (options->getName ().isEmpty ());
        EXPECT_EQ (options->getTypeface (), inter);
        EXPECT_EQ (options->toFont ().getTypefacePtr ()->getName (), "Inter");
    }

    // The counterpart without a typeface: here the same helpers do take effect, and the changed
    // name leads to the embedded monospaced face while the style stays Regular.
    const auto plain = widgets::FontOptions ({}, "Regular", 13.44f);
    EXPECT_EQ (widgets::withFontStyle (plain, "Bold").getStyle(), "Bold");
    const auto monoChip = widgets::withFontName (plain, juce::Font::getDefaultMonospacedFontName()).toFont();
    EXPECT_EQ (monoChip.getTypefacePtr ()->getName (), "DM Mono");
    EXPECT_EQ (monoChip.getTypefacePtr ()->getStyle (), "Regular");
}

TEST (Typography, TypefaceFromMemoryRefusesDataFreeTypeCannotOpen)
{
    const char garbage[] = "this is not a font file at all, just some bytes";
    // The length includes the terminating zero, which makes no difference to data that is no font.
    EXPECT_EQ (shell::makeTypefaceFromMemory (garbage, sizeof (garbage)), nullptr);
    EXPECT_EQ (shell::makeTypefaceFromMemory (nullptr, 0), nullptr);

    // A truncated font is refused too rather than half-opened.
    EXPECT_EQ (shell::makeTypefaceFromMemory (TavorineFonts::DMMonoRegular_ttf, 64), nullptr);

    // Only bytes and a length go in, so the family and style checked below have to come from the
    // font data. This valid case also shows that the refusals above are not simply a function that
    // returns null for everything.
    const auto face =
        shell::makeTypefaceFromMemory (TavorineFonts::DMMonoMedium_ttf, (size_t)TavorineFonts::DMMonoMedium_ttfSize);
    ASSERT_NE (face, nullptr);
    EXPECT_EQ (face->getName (), "DM Mono");
    EXPECT_EQ (face->getStyle (), "Medium");
}
} // namespace
