/*
 * Turns lanes of covered and uncovered cells into rows of equal column count, plus an average
 * percentage. buildSyncGrid() fixes the column count first, since dataRow() and placeholderRow()
 * both size their glyphs by it, and dataRow() also divides by it.
 */
#include "shell/coverage/SyncGrid.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
SyncGrid::Row placeholderRow (SyncGrid::Row row, int columns)
{
    row.glyphs.assign ((size_t) columns, { SyncGrid::kMiddleDot, SyncGrid::placeholder });
    return row;
}

bool anyCovered (const juce::Array<bool>& cells, int from, int to)
{
    for (int i = from; i < to; ++i)
        if (cells[i])
            return true;
    return false;
}

SyncGrid::Row dataRow (SyncGrid::Row row, const SyncGrid::Source& source, int columns)
{
    const int c = source.cells.size();
    int covered = 0;
    for (const bool cell : source.cells)
        covered += cell ? 1 : 0;
    // Counted from the cells, not the columns, so neither a narrow grid nor the playhead glyph
    // changes the percentage.
    row.coverage = c > 0 ? (float) covered / (float) c : 0.0f;
    const float playhead = std::isfinite (source.playhead) ? juce::jlimit (0.0f, 1.0f, source.playhead) : 0.0f;
    // A playhead of 1.0 would land one past the end and is held in the last column.
    row.playheadColumn = source.dim ? -1 : juce::jlimit (0, columns - 1, (int) ((float) columns * playhead));

    row.glyphs.reserve ((size_t) columns);
    for (int k = 0; k < columns; ++k)
    {
        bool hit = false;
        if (c > 0)
        {
            // Column k covers the cells from k * c / columns up to the next column's start, and
            // always at least one. With 10 cells in 4 columns the ranges are 0-2, 2-5, 5-7 and
            // 7-10, ends excluded. The double keeps the product from overflowing.
            const int from = (int) std::floor ((double) k * c / columns);
            const int to = juce::jmin (c, juce::jmax (from + 1, (int) std::floor ((double) (k + 1) * c / columns)));
            hit = anyCovered (source.cells, juce::jmin (from, c), to);
        }
        row.glyphs.push_back (hit ? SyncGrid::Glyph { SyncGrid::kFullBlock, SyncGrid::covered }
                                  : SyncGrid::Glyph { SyncGrid::kLightShade, SyncGrid::uncovered });
    }
    if (row.playheadColumn >= 0)
        row.glyphs[(size_t) row.playheadColumn] = { SyncGrid::kHeavyVertical, SyncGrid::playhead };
    return row;
}
} // namespace

SyncGrid buildSyncGrid (const std::vector<SyncGrid::Source>& sources, int maxColumns)
{
    SyncGrid grid;
    int largest = 0;
    for (const auto& s : sources)
        largest = juce::jmax (largest, s.cells.size());
    grid.columns = sources.empty() ? 1 : juce::jmax (1, juce::jmin (maxColumns, juce::jmax (1, largest)));

    double sum = 0.0;
    int counted = 0;
    for (const auto& s : sources)
    {
        SyncGrid::Row row;
        row.name = s.name;
        row.colourIndex = s.colourIndex;
        row.dim = s.dim;
        row.placeholder = s.placeholder;
        if (s.placeholder)
        {
            grid.rows.push_back (placeholderRow (std::move (row), grid.columns));
            continue;
        }
        grid.rows.push_back (dataRow (std::move (row), s, grid.columns));
        sum += grid.rows.back().coverage;
        ++counted;
    }
    // Each data row weighs the same whatever its cell count: coverages of 1.0 and 0.25 give 63.
    grid.percent = counted > 0 ? (int) std::round (sum / counted * 100.0) : 0;
    grid.header = "SYNC " + juce::String (grid.percent) + "%";
    return grid;
}
} // namespace kestrove::rewrite::shell
