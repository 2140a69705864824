/*
 * Loads glyphs on demand for one merged typeface. JUCE asks for a character the first time it is
 * needed, and the search goes from the own face through the fallbacks in order to the drawn
 * symbols, ending at the own face's missing glyph. The constructor measures the own face once, and
 * those two measures size everything borrowed later.
 */
#include "widgets/FallbackTypeface.h"

#include "widgets/SymbolGlyphs.h"

namespace kestrove::rewrite::widgets
{
namespace
{
juce::Rectangle<float> glyphBounds (juce::Typeface& typeface, juce::juce_wchar character)
{
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    typeface.getGlyphPositions (juce::String::charToString (character), glyphs, offsets);
    juce::Path outline;
    if (glyphs.isEmpty() || ! typeface.getOutlineForGlyph (glyphs.getFirst(), outline))
        return {};
    return outline.getBounds();
}
} // namespace

// Measured from the outline of the H, so it is the drawn height and not a value from the font's
// tables.
float capHeightOf (juce::Typeface& typeface)
{
    return glyphBounds (typeface, 'H').getHeight();
}

float strokeOf (juce::Typeface& typeface)
{
    return glyphBounds (typeface, '-').getHeight();
}

FallbackTypeface::FallbackTypeface (Source ownFace, std::vector<Source> fallbackFaces)
    : own (std::move (ownFace)), fallbacks (std::move (fallbackFaces))
{
    jassert (own.typeface != nullptr);
    setCharacteristics (own.typeface->getName(), own.typeface->getStyle(), own.typeface->getAscent(), L' ');
    // Both measures must be in place before the first glyph loads, since scaling and symbols read
    // them.
    capHeight = capHeightOf (*own.typeface);
    stroke = strokeOf (*own.typeface);
}

bool FallbackTypeface::loadGlyphIfPossible (juce::juce_wchar character)
{
    if (own.hasCharacter (character))
    {
        copyGlyph (*own.typeface, character, 1.0f);
        return true;
    }

    for (const auto& fallback : fallbacks)
    {
        if (! fallback.hasCharacter (character))
            continue;
        const float theirs = capHeightOf (*fallback.typeface);
        // Own capitals of 0.7 beside fallback capitals of 0.5 give a scale of 1.4. If either
        // height is zero the glyph keeps its own size.
        copyGlyph (*fallback.typeface, character, theirs > 0.0f && capHeight > 0.0f ? capHeight / theirs : 1.0f);
        return true;
    }

    if (auto symbol = drawnSymbol (character, capHeight, stroke))
    {
        addGlyph (character, symbol->outline, symbol->advance);
        return true;
    }

    // The own face's missing glyph, as the face alone would draw it.
    copyGlyph (*own.typeface, character, 1.0f);
    return true;
}

void FallbackTypeface::copyGlyph (juce::Typeface& from, juce::juce_wchar character, float scale)
{
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    from.getGlyphPositions (juce::String::charToString (character), glyphs, offsets);
    juce::Path outline;
    if (! glyphs.isEmpty())
        from.getOutlineForGlyph (glyphs.getFirst(), outline);
    outline.applyTransform (juce::AffineTransform::scale (scale));
    // For a single character, offsets holds its start and its end, so entry 1 is the advance. It
    // is scaled like the outline to keep the spacing in proportion.
    addGlyph (character, outline, offsets[1] * scale);
}
} // namespace kestrove::rewrite::widgets
