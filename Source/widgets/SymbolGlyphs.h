#pragma once

#include <juce_graphics/juce_graphics.h>

#include <optional>

namespace kestrove::rewrite::widgets
{
// A symbol the UI writes in its texts that none of the embedded faces carries, drawn as an outline so that it
// never renders as a missing-glyph box: the small disclosure triangles (U+25B8, U+25BE), the cross (U+2715) and
// the pencil (U+270E).
struct SymbolGlyph
{
    juce::Path outline; // in glyph units: baseline at y = 0, up is negative y
    float advance = 0.0f;
};

// The drawn symbol for `character`, sized to a face whose capitals are `capHeight` tall and whose strokes are
// `stroke` thick (both in glyph units); nothing for a character not drawn here.
std::optional<SymbolGlyph> drawnSymbol (juce::juce_wchar character, float capHeight, float stroke);
} // namespace kestrove::rewrite::widgets
