#include "shell/BrandTypeLookAndFeel.h"

#include "widgets/FallbackTypeface.h"

#include <TavorineFonts.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace kestrove::rewrite::shell
{
namespace
{
// The characters a face carries, as FreeType reads its character map; nothing when FreeType cannot open the
// data. JUCE's FreeType wrapper does not survive data FreeType refuses (it dereferences the missing face), so the
// data is opened here first and only handed to JUCE when FreeType accepts it; and JUCE draws a character the
// face lacks as the face's missing glyph, so the map is what tells the two apart.
std::optional<std::vector<juce::juce_wchar>> characterMapOf (const void* data, size_t numBytes)
{
    if (data == nullptr || numBytes == 0)
        return std::nullopt;

    FT_Library library = nullptr;
    if (FT_Init_FreeType (&library) != 0)
        return std::nullopt;

    FT_Face face = nullptr;
    std::optional<std::vector<juce::juce_wchar>> characters;
    if (FT_New_Memory_Face (library, static_cast<const FT_Byte*> (data), (FT_Long)numBytes, 0, &face) == 0)
    {
        characters.emplace ();
        FT_UInt glyph = 0;
        for (auto c = FT_Get_First_Char (face, &glyph); glyph != 0; c = FT_Get_Next_Char (face, c, &glyph))
            characters->push_back ((juce::juce_wchar)c);
        std::sort (characters->begin (), characters->end ());
        FT_Done_Face (face);
    }
    FT_Done_FreeType (library);
    return characters;
}

widgets::FallbackTypeface::Source embeddedSource (const char* data, int numBytes)
{
    const auto size = (size_t)juce::jmax (0, numBytes);
    auto characters = characterMapOf (data, size);
    if (!characters)
        return {};
    auto map = std::make_shared<const std::vector<juce::juce_wchar>> (std::move (*characters));
    return { juce::Typeface::createSystemTypefaceFor (data, size),
             [map] (juce::juce_wchar c) { return std::binary_search (map->begin (), map->end (), c); } };
}

// The four faces, each created on its first request. They are released when JUCE shuts down (the plug-in
// module's exit) rather than by a static destructor, which would run after JUCE's leak counters for the glyph
// caches are gone and report the faces' glyphs as leaked.
class EmbeddedFaces : private juce::DeletedAtShutdown
{
public:
    using Face = BrandTypeLookAndFeel::Face;

    ~EmbeddedFaces () override { clearSingletonInstance (); }

    juce::Typeface::Ptr get (Face face)
    {
        const juce::ScopedLock sl (lock);
        const auto index = (size_t)face;
        if (!tried[index])
        {
            tried[index] = true;
            faces[index] = load (face);
        }
        return faces[index];
    }

    JUCE_DECLARE_SINGLETON (EmbeddedFaces, false)

private:
    // Each face draws the symbols it lacks from the sans face of its weight (the monospaced ones) or as drawn
    // outlines, never as its missing glyph.
    juce::Typeface::Ptr load (Face face)
    {
        const auto own = source (face);
        if (own.typeface == nullptr)
            return nullptr;

        std::vector<widgets::FallbackTypeface::Source> fallbacks;
        if (face == Face::monoRegular || face == Face::monoHeavy)
        {
            const auto sans = source (face == Face::monoRegular ? Face::sansRegular : Face::sansHeavy);
            if (sans.typeface != nullptr)
                fallbacks.push_back (sans);
        }
        return new widgets::FallbackTypeface (own, std::move (fallbacks));
    }

    // The face as FreeType reads it, without fallbacks (opened once).
    widgets::FallbackTypeface::Source source (Face face)
    {
        const auto index = (size_t)face;
        if (!sourceTried[index])
        {
            sourceTried[index] = true;
            sources[index] = openSource (face);
        }
        return sources[index];
    }

    static widgets::FallbackTypeface::Source openSource (Face face)
    {
        switch (face)
        {
            case Face::sansRegular:
                return embeddedSource (TavorineFonts::InterRegular_ttf, TavorineFonts::InterRegular_ttfSize);
            case Face::sansHeavy:
                return embeddedSource (TavorineFonts::InterSemiBold_ttf, TavorineFonts::InterSemiBold_ttfSize);
            case Face::monoRegular:
                return embeddedSource (TavorineFonts::DMMonoRegular_ttf, TavorineFonts::DMMonoRegular_ttfSize);
            case Face::monoHeavy:
                return embeddedSource (TavorineFonts::DMMonoMedium_ttf, TavorineFonts::DMMonoMedium_ttfSize);
        }
        return {};
    }

    juce::CriticalSection lock;
    std::array<juce::Typeface::Ptr, 4> faces;
    std::array<bool, 4> tried {};
    std::array<widgets::FallbackTypeface::Source, 4> sources;
    std::array<bool, 4> sourceTried {};
};

JUCE_IMPLEMENT_SINGLETON (EmbeddedFaces)
} // namespace

juce::Typeface::Ptr makeTypefaceFromMemory (const void* data, size_t numBytes)
{
    if (!characterMapOf (data, numBytes))
        return nullptr;
    return juce::Typeface::createSystemTypefaceFor (data, numBytes);
}

bool BrandTypeLookAndFeel::isHeavyStyle (const juce::String& style)
{
    if (style.contains ("Bold") || style.contains ("Medium") || style.contains ("SemiBold"))
        return true;

    for (const auto& word : juce::StringArray::fromTokens (style, " \t-_", ""))
        if (word.equalsIgnoreCase ("bold"))
            return true;

    return false;
}

juce::Typeface::Ptr BrandTypeLookAndFeel::embeddedTypeface (Face face)
{
    return EmbeddedFaces::getInstance ()->get (face);
}

juce::Typeface::Ptr BrandTypeLookAndFeel::getTypefaceForFont (const juce::Font& font)
{
    const auto name = font.getTypefaceName ();
    const bool mono = name == juce::Font::getDefaultMonospacedFontName ();
    const bool sans = name.isEmpty () || name == juce::Font::getDefaultSansSerifFontName ();

    if (!mono && !sans)
        return juce::LookAndFeel_V4::getTypefaceForFont (font);

    const bool heavy = isHeavyStyle (font.getTypefaceStyle ());
    const auto face =
        mono ? (heavy ? Face::monoHeavy : Face::monoRegular) : (heavy ? Face::sansHeavy : Face::sansRegular);

    // JUCE 7 needs a typeface for every font, so a face that failed to load falls back to JUCE's own matching.
    if (auto typeface = embeddedTypeface (face))
        return typeface;
    return juce::LookAndFeel_V4::getTypefaceForFont (font);
}

BrandTypeLookAndFeel& BrandTypeLookAndFeel::instance ()
{
    static BrandTypeLookAndFeel lookAndFeel;
    return lookAndFeel;
}

void BrandTypeLookAndFeel::installAsDefault ()
{
    juce::LookAndFeel::setDefaultLookAndFeel (&instance ());
}
} // namespace kestrove::rewrite::shell
