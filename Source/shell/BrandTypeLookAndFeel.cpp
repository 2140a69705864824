#include "shell/BrandTypeLookAndFeel.h"

#include <TavorineFonts.h>

#include <array>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace kestrove::rewrite::shell
{
namespace
{
// JUCE's FreeType wrapper does not survive data FreeType refuses (it dereferences the missing face), so the data
// is opened once here first and only handed to JUCE when FreeType accepts it.
bool freeTypeCanOpen (const void* data, size_t numBytes)
{
    if (data == nullptr || numBytes == 0)
        return false;

    FT_Library library = nullptr;
    if (FT_Init_FreeType (&library) != 0)
        return false;

    FT_Face face = nullptr;
    const bool opened =
        FT_New_Memory_Face (library, static_cast<const FT_Byte*> (data), (FT_Long)numBytes, 0, &face) == 0;
    if (opened)
        FT_Done_Face (face);
    FT_Done_FreeType (library);
    return opened;
}

juce::Typeface::Ptr loadEmbedded (const char* data, int numBytes)
{
    return makeTypefaceFromMemory (data, (size_t)juce::jmax (0, numBytes));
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
    static juce::Typeface::Ptr load (Face face)
    {
        switch (face)
        {
            case Face::sansRegular:
                return loadEmbedded (TavorineFonts::InterRegular_ttf, TavorineFonts::InterRegular_ttfSize);
            case Face::sansHeavy:
                return loadEmbedded (TavorineFonts::InterSemiBold_ttf, TavorineFonts::InterSemiBold_ttfSize);
            case Face::monoRegular:
                return loadEmbedded (TavorineFonts::DMMonoRegular_ttf, TavorineFonts::DMMonoRegular_ttfSize);
            case Face::monoHeavy:
                return loadEmbedded (TavorineFonts::DMMonoMedium_ttf, TavorineFonts::DMMonoMedium_ttfSize);
        }
        return nullptr;
    }

    juce::CriticalSection lock;
    std::array<juce::Typeface::Ptr, 4> faces;
    std::array<bool, 4> tried {};
};

JUCE_IMPLEMENT_SINGLETON (EmbeddedFaces)
} // namespace

juce::Typeface::Ptr makeTypefaceFromMemory (const void* data, size_t numBytes)
{
    if (!freeTypeCanOpen (data, numBytes))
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
