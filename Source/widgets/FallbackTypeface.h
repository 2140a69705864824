#pragma once

#include <juce_graphics/juce_graphics.h>

#include <functional>
#include <vector>

namespace kestrove::rewrite::widgets
{
// A typeface that takes each character from the first source that has it: its own face, then the fallback faces
// in order (scaled to the own face's capitals), then the drawn symbols (widgets/SymbolGlyphs.h). A character none
// of them has keeps the own face's missing glyph, as it had without the chain. A glyph is copied once, on its
// first use; where the own face has the character, text measures and renders exactly as with that face alone.
class FallbackTypeface : public juce::CustomTypeface
{
public:
    struct Source
    {
        juce::Typeface::Ptr typeface;
        std::function<bool (juce::juce_wchar)> hasCharacter; // whether the face really carries the character
    };

    FallbackTypeface (Source own, std::vector<Source> fallbacks);

protected:
    bool loadGlyphIfPossible (juce::juce_wchar character) override;

private:
    void copyGlyph (juce::Typeface& from, juce::juce_wchar character, float scale);

    Source own;
    std::vector<Source> fallbacks;
    float capHeight = 0.0f, stroke = 0.0f;
};

// The height of the face's capitals ("H") and the thickness of its strokes (the hyphen's height), in the face's
// glyph units; zero for a face without those glyphs.
float capHeightOf (juce::Typeface& typeface);
float strokeOf (juce::Typeface& typeface);
} // namespace kestrove::rewrite::widgets
