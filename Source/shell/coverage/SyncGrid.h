#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace kestrove::rewrite::shell
{
// The compact coverage view: one line of block characters per lane and a "SYNC n%" header, rebuilt on every
// paint of the coverage block in compact mode.
struct SyncGrid
{
    enum GlyphKind : std::uint32_t
    {
        uncovered = 0,
        covered = 1,
        playhead = 2,
        placeholder = 3
    };

    // The characters the grid stands for. The embedded faces carry none of the first three, so the block paints
    // them as shapes, one per column, rather than as text.
    static constexpr std::uint32_t kLightShade = 0x2591;
    static constexpr std::uint32_t kFullBlock = 0x2588;
    static constexpr std::uint32_t kHeavyVertical = 0x2503;
    static constexpr std::uint32_t kMiddleDot = 0x00B7;

    struct Glyph
    {
        std::uint32_t codePoint = kLightShade;
        std::uint32_t kind = uncovered;
    };

    struct Row
    {
        juce::String name;
        std::int32_t colourIndex = -1;
        bool dim = false;
        bool placeholder = false;
        float coverage = 0.0f;
        std::int32_t playheadColumn = -1;
        std::vector<Glyph> glyphs;
    };

    struct Source
    {
        juce::String name;
        std::int32_t colourIndex = -1;
        juce::Array<bool> cells;
        float playhead = 0.0f;
        bool dim = false;
        bool placeholder = false;
    };

    juce::String header;
    std::int32_t percent = 0;
    std::int32_t columns = 1;
    std::vector<Row> rows;
};

// The grid of `sources` in at most `maxColumns` columns (at least 1). Placeholder rows are all middle dots and
// do not count towards the percentage.
SyncGrid buildSyncGrid (const std::vector<SyncGrid::Source>& sources, int maxColumns);
} // namespace kestrove::rewrite::shell
