// The coverage block: cell counts and placeholders, the own lane following the play position, received ranges
// with their flashes and update rate, the peer lane list (in place or rebuilt), the layout, texts, the compact
// sync grid, cell picks and bad input.

#include "shell/RegionTestSupport.h"
#include "shell/coverage/CoverageBlock.h"
#include "shell/coverage/CoveragePlaceholders.h"
#include "support/WaitUntil.h"

#include <cmath>
#include <limits>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

juce::Array<shell::CoverageLane> peers (int n, float fraction = 0.25f)
{
    juce::Array<shell::CoverageLane> rows;
    for (int i = 0; i < n; ++i)
        rows.add ({ "Peer" + juce::String (i + 1), i, fraction, false });
    return rows;
}

juce::Array<juce::Range<float>> beatRange (float start, float end)
{
    juce::Array<juce::Range<float>> out;
    out.add (juce::Range<float> (start, end));
    return out;
}

int coveredCells (const juce::Array<bool>& cells)
{
    int n = 0;
    for (const bool c : cells)
        n += c ? 1 : 0;
    return n;
}

std::vector<int> coveredIndexes (const juce::Array<bool>& cells)
{
    std::vector<int> out;
    for (int i = 0; i < cells.size(); ++i)
        if (cells[i])
            out.push_back (i);
    return out;
}

TEST (CoveragePlaceholders, MasksRoundHalvesToEvenAndPeaksFollowTheCurve)
{
    struct Case
    {
        int count;
        float fraction;
        int covered;
        int size;
    };
    for (const auto& c :
         { Case { 27, 0.5f, 14, 27 }, Case { 25, 0.5f, 12, 25 }, Case { 10, -0.2f, 0, 10 }, Case { 10, 1.7f, 10, 10 },
           Case { 0, 0.5f, 0, 0 }, Case { -3, 0.5f, 0, 0 }, Case { 8, kNaN, 0, 8 }, Case { 8, kInf, 0, 8 } })
    {
        const auto mask = shell::makeCoverageMask (c.count, c.fraction);
        EXPECT_EQ (mask.size(), c.size) << c.count << " " << c.fraction;
        EXPECT_EQ (coveredCells (mask), c.covered) << c.count << " " << c.fraction;
        for (int i = 0; i < c.covered; ++i)
            EXPECT_TRUE (mask[i]); // the covered cells are the first ones
    }
    const auto peaks = shell::makePlaceholderPeaks (4, 0.0f);
    ASSERT_EQ (peaks.size(), 4);
    const float expected[] = { 0.4f, 0.6202f, 0.7593f, 0.7725f };
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR (peaks[i], expected[i], 1.0e-3f);
    EXPECT_TRUE (shell::makePlaceholderPeaks (0, 1.0f).isEmpty());
}

TEST (CoverageBlock, CellCountFollowsTheTimelineWithinItsLimits)
{
    struct Case
    {
        float beats;
        float stored;
        int cells;
    };
    for (const auto& c : { Case { 16.0f, 16.0f, 27 }, Case { 20.0f, 20.0f, 34 }, Case { 0.5f, 1.0f, 24 },
                           Case { 300.0f, 300.0f, 480 }, Case { -5.0f, 1.0f, 24 } })
    {
        shell::CoverageBlock block;
        block.setTimelineBeats (c.beats);
        EXPECT_EQ (block.getTimelineBeats(), c.stored) << c.beats;
        EXPECT_EQ (block.getOwnLane().cells.size(), c.cells) << c.beats;
        EXPECT_EQ (block.getOwnLane().peaks.size(), c.cells) << c.beats;
    }
    // A length that is not a number keeps what the block had.
    shell::CoverageBlock block;
    block.setTimelineBeats (20.0f);
    block.setTimelineBeats (kNaN);
    block.setTimelineBeats (kInf);
    EXPECT_EQ (block.getTimelineBeats(), 20.0f);
    EXPECT_EQ (block.getOwnLane().cells.size(), 34);
}

TEST (CoverageBlock, OwnLaneSweepsForwardWithThePlayPositionAndWraps)
{
    shell::CoverageBlock block;
    ASSERT_EQ (block.getOwnLane().cells.size(), 27);
    block.setPlayhead (true, 8.0f); // 13.5 cells round to 14
    EXPECT_EQ (coveredIndexes (block.getOwnLane().cells),
               (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 }));
    EXPECT_TRUE (block.isOwnLive());
    block.setPlayhead (true, 2.0f); // never uncovers
    EXPECT_EQ (coveredCells (block.getOwnLane().cells), 14);
    EXPECT_FLOAT_EQ (block.getOwnLane().playhead, 0.125f);
    EXPECT_EQ (block.getOwnLane().coveredCount, 14);
    block.setPlayhead (false, 20.0f);
    EXPECT_FLOAT_EQ (block.getOwnLane().playhead, 0.25f);
    EXPECT_FLOAT_EQ (block.getTape (0)->getCells().size(), 27u);

    // Positions that are not numbers count as the start; nothing is covered by them.
    for (const float bad : { kNaN, kInf, -kInf, -4.0f })
    {
        block.setPlayhead (true, bad);
        EXPECT_FLOAT_EQ (block.getOwnLane().playhead, 0.0f) << bad;
        EXPECT_EQ (coveredCells (block.getOwnLane().cells), 14) << bad;
    }
}

TEST (CoverageBlock, ReceivedRangesCoverCellsFlashTheNewOnesAndCountUpdates)
{
    shell::CoverageBlock block;
    block.setSize (500, 300);
    block.setCoverageLanes (peers (1, 0.0f));
    ASSERT_TRUE (block.areLanesLive());
    ASSERT_EQ (block.getNumTapes(), 2);

    block.setLaneCells (0, beatRange (0.0f, 4.0f)); // cell 6 spans 3.56..4.15
    const auto& lane = block.getLanes()[0];
    EXPECT_EQ (coveredIndexes (lane.cells), (std::vector<int> { 0, 1, 2, 3, 4, 5, 6 }));
    EXPECT_EQ (lane.coveredCount, 1);
    EXPECT_EQ (block.getTape (1)->getFlashes().size(), 7u);
    EXPECT_EQ (block.getRecentUpdates(), 7);

    // The same range again is no news: no flash, no update.
    block.setLaneCells (0, beatRange (0.0f, 4.0f));
    EXPECT_EQ (block.getTape (1)->getFlashes().size(), 7u);

    // The rate falls back once 250 ms passed without updates (checked 300 ms after the last one).
    EXPECT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return block.getRecentUpdates() == 0;
        },
        30000));

    // Cells that no range covers any more become uncovered; out-of-range lanes are ignored.
    block.setLaneCells (0, beatRange (8.0f, 9.0f));
    EXPECT_EQ (coveredIndexes (block.getLanes()[0].cells), (std::vector<int> { 13, 14, 15 }));
    block.setLaneCells (1, beatRange (0.0f, 16.0f));
    block.setLaneCells (-1, beatRange (0.0f, 16.0f));
    EXPECT_EQ (coveredCells (block.getLanes()[0].cells), 3);
}

TEST (CoverageBlock, FlashesOfArrivingChunksFadeAlsoWhenTheTapesAreStill)
{
    // Reduced motion and the compact view make the tapes still: an idle still tape stops its timer, and a chunk
    // arriving later must start it again so that its flash fades.
    shell::CoverageBlock block;
    block.setSize (500, 300);
    block.setCoverageLanes (peers (1, 0.0f));
    block.setReduceMotion (true);
    auto* tape = block.getTape (1);
    ASSERT_NE (tape, nullptr);
    EXPECT_FALSE (tape->isTimerRunning());
    block.setLaneCells (0, beatRange (0.0f, 1.0f));
    EXPECT_TRUE (tape->isTimerRunning());
    ASSERT_FALSE (tape->getFlashes().empty());
    EXPECT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return tape->getFlashes().empty();
        },
        30000));
    EXPECT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return ! tape->isTimerRunning();
        },
        30000));
}

TEST (CoverageBlock, LaneListUpdatesInPlaceOrRebuildsAndEmptyListsCapture)
{
    shell::CoverageBlock block;
    block.setSize (500, 300);
    block.applyTokens (&t);
    block.setCoverageLanes (peers (2, 0.25f));
    EXPECT_EQ (block.getStatusText(), juce::String::fromUTF8 (shell::CoverageBlock::kWorkingAloneText));
    block.setWorkingAlone (false);
    EXPECT_EQ (block.getStatusText(), juce::String::fromUTF8 (shell::CoverageBlock::kStreamingText));
    // Held by a safe pointer: a rebuilt tape may be allocated where the one it replaced was, so only the old
    // tape's deletion tells a rebuild from an update.
    juce::Component::SafePointer<widgets::KSCoverageFlashTape> tape1 (block.getTape (1));
    EXPECT_EQ (block.getLanes()[0].coveredCount, 7); // round (27 x 0.25) = 6.75 -> 7

    // Only fractions and dim flags: the same tapes, updated.
    auto rows = peers (2, 0.5f);
    rows.getReference (1).offline = true;
    block.setCoverageLanes (rows);
    EXPECT_EQ (block.getTape (1), tape1.getComponent());
    EXPECT_EQ (coveredCells (block.getLanes()[0].cells), 14);
    EXPECT_TRUE (block.getLanes()[1].dim);

    // A colour change rebuilds every lane and tape.
    rows.getReference (1).colour = 7;
    block.setCoverageLanes (rows);
    EXPECT_EQ (tape1.getComponent(), nullptr);
    EXPECT_NE (block.getTape (1), nullptr);
    EXPECT_EQ (block.getLanes()[1].colourIndex, 7);

    // The first empty list captures once; the next one changes nothing.
    block.setCoverageLanes ({});
    EXPECT_TRUE (block.isCapturing());
    EXPECT_EQ (block.getNumTapes(), 1);
    EXPECT_TRUE (block.getLanes().isEmpty());
    EXPECT_EQ (block.getStatusText(), juce::String::fromUTF8 (shell::CoverageBlock::kCapturingText));
    juce::Component::SafePointer<widgets::KSCoverageFlashTape> own (block.getTape (0));
    block.setCoverageLanes ({});
    EXPECT_EQ (block.getTape (0), own.getComponent());
}

TEST (CoverageBlock, TapesAndRulerLayOutUnderTheHeaderAndTheSummaryReadsTheTimeline)
{
    shell::CoverageBlock block;
    block.setSize (500, 300);
    block.setCoverageLanes (peers (2));
    ASSERT_EQ (block.getNumTapes(), 3);
    EXPECT_EQ (block.getTape (0)->getBounds(), juce::Rectangle<int> (90, 104, 288, 22));
    EXPECT_EQ (block.getTape (1)->getBounds(), juce::Rectangle<int> (90, 134, 288, 22));
    EXPECT_EQ (block.getTape (2)->getBounds(), juce::Rectangle<int> (90, 164, 288, 22));
    EXPECT_EQ (block.getRuler().getBounds(), juce::Rectangle<int> (90, 194, 288, 22));

    const auto arrow = juce::String::fromUTF8 (" \xe2\x86\x92 ");
    const auto dot = juce::String::fromUTF8 (" \xc2\xb7 ");
    struct Case
    {
        float beats;
        const char* text;
    };
    for (const auto& c : { Case { 16.0f, "16 beats" }, Case { 9.5f, "9.5 beats" }, Case { 130.0f, "130 beats" } })
    {
        block.setTimelineBeats (c.beats);
        const auto seconds = (int) (0.5f * c.beats);
        EXPECT_EQ (block.summaryText(), "0" + arrow + c.text + dot + juce::String (seconds / 60) + ":" +
                                            juce::String (seconds % 60).paddedLeft ('0', 2));
    }
    block.setTimelineBeats (130.0f);
    EXPECT_TRUE (block.summaryText().endsWith ("1:05"));

    shell::CoverageBlock::Lane lane;
    lane.coveredCount = 12;
    lane.coveredBeats = 7.0f;
    EXPECT_EQ (shell::CoverageBlock::statisticsText (lane), "12" + dot + "7.0b");
}

TEST (CoverageBlock, PaintsNothingWithoutTokensAndTheCompactViewHidesTapes)
{
    shell::CoverageBlock block;
    block.setSize (500, 300);
    block.setCoverageLanes (peers (2));
    EXPECT_TRUE (isFullyTransparent (snapshot (block)));

    block.applyTokens (&t);
    const auto tapes = snapshotOver (block, juce::Colours::black);
    EXPECT_TRUE (anyPixelNear (tapes, { 0, 0, 500, 300 }, t.surface2, 4));

    block.setCompact (true);
    for (int i = 0; i < block.getNumTapes(); ++i)
        EXPECT_FALSE (block.getTape (i)->isVisible());
    EXPECT_FALSE (block.getRuler().isVisible());
    for (int i = 0; i < block.getNumTapes(); ++i)
        EXPECT_TRUE (block.getTape (i)->isMotionOff());
    // The grid's header in accentStrong sits where the tapes were.
    const auto grid = snapshotOver (block, juce::Colours::black);
    EXPECT_TRUE (anyPixelNear (grid, { 16, 62, 200, 26 }, t.accentStrong, 40));
    // The first peer's covered columns are blocks in its lane colour, right of the names (row 2 of 26 px rows).
    EXPECT_TRUE (anyPixelNear (grid, { 110, 62 + 2 * 26, 300, 26 }, t.lane0, 4));
    EXPECT_FALSE (anyPixelNear (grid, { 110, 62 + 1 * 26, 300, 26 }, t.lane0, 4));
    block.setCompact (false);
    EXPECT_TRUE (block.getTape (1)->isVisible());
}

TEST (SyncGrid, ColumnsMapToCellsAndThePercentCountsDataRows)
{
    juce::Array<bool> half, quarter;
    for (int i = 0; i < 8; ++i)
    {
        half.add (i < 4);
        quarter.add (i < 2);
    }
    const auto grid = shell::buildSyncGrid ({ { "A", 0, half, 0.0f, false, false },
                                              { "B", 1, quarter, 0.0f, true, false },
                                              { "C", 2, {}, 0.0f, false, true } },
                                            8);
    EXPECT_EQ (grid.percent, 38);
    EXPECT_EQ (grid.header, "SYNC 38%");
    ASSERT_EQ (grid.rows.size(), 3u);
    EXPECT_EQ (grid.rows[0].playheadColumn, 0);
    EXPECT_EQ (grid.rows[0].glyphs[0].kind, (std::uint32_t) shell::SyncGrid::playhead);
    EXPECT_EQ (grid.rows[1].playheadColumn, -1); // dim: no playhead
    for (const auto& g : grid.rows[2].glyphs)
        EXPECT_EQ (g.codePoint, (std::uint32_t) shell::SyncGrid::kMiddleDot);

    // 27 cells in 9 columns: three cells per column; 5 cells in 9: columns repeat their cell's state.
    juce::Array<bool> wide, narrow;
    for (int i = 0; i < 27; ++i)
        wide.add (i == 4);
    for (int i = 0; i < 5; ++i)
        narrow.add (i == 1);
    const auto w = shell::buildSyncGrid ({ { "W", 0, wide, 0.99f, true, false } }, 9);
    ASSERT_EQ (w.columns, 9);
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ (w.rows[0].glyphs[(size_t) k].kind, k == 1 ? 1u : 0u) << k;
    const auto n = shell::buildSyncGrid ({ { "N", 0, narrow, 0.0f, true, false } }, 9);
    ASSERT_EQ (n.columns, 5); // no more columns than cells
    EXPECT_EQ (n.rows[0].glyphs[1].kind, 1u);
    EXPECT_EQ (shell::buildSyncGrid ({}, 40).columns, 1);

    // A playhead that is not a number sits at the start.
    const auto bad = shell::buildSyncGrid ({ { "X", 0, wide, kNaN, false, false } }, 9);
    EXPECT_EQ (bad.rows[0].playheadColumn, 0);
}

TEST (CoverageBlock, CompactSourcesFollowTheLaneSpecs)
{
    shell::CoverageBlock block;
    block.setCoverageLanes (peers (2, 0.5f));
    juce::Array<shell::playlist::LaneSpec> specs;
    shell::playlist::LaneSpec own, peer, stream;
    own.label = "Me";
    peer.slot = 1;
    peer.label = "Peer one";
    peer.offline = true;
    stream.slot = 1;
    stream.streamId = 3;
    stream.label = "Keys";
    specs.add (own, peer, stream);
    block.setLaneSpecs (specs);
    const auto sources = block.compactSources();
    ASSERT_EQ (sources.size(), 3u);
    EXPECT_EQ (sources[1].cells, block.getLanes()[0].cells);
    EXPECT_TRUE (sources[1].dim); // offline
    EXPECT_TRUE (sources[2].placeholder);
    EXPECT_FALSE (sources[0].placeholder);
}

TEST (CoverageBlock, ACellPickCarriesTheCellTheLaneAndItsBeats)
{
    shell::CoverageBlock block;
    block.setSize (500, 300);
    block.setCoverageLanes (peers (1));
    std::vector<CellInspectHit> hits;
    block.onCellInspect = [&] (const CellInspectHit& h) { hits.push_back (h); };
    auto* tape = block.getTape (1);
    tape->mouseDown (mouseAt (*tape, 25.0f, 5.0f));
    ASSERT_EQ (hits.size(), 1u);
    const auto& hit = hits[0];
    const auto cell = tape->cellAt (25.0f);
    EXPECT_EQ (hit.point, cell.centre + tape->getPosition());
    EXPECT_EQ (hit.chunkNumber, cell.cell + 1);
    EXPECT_EQ (hit.laneLabel, "Peer1");
    EXPECT_FLOAT_EQ (hit.startBeat, (float) cell.cell * 16.0f / 27.0f);
    EXPECT_FLOAT_EQ (hit.endBeat, (float) (cell.cell + 1) * 16.0f / 27.0f);
    EXPECT_EQ (hit.slot, 0);
    EXPECT_FALSE (hit.fromClip);
    EXPECT_EQ (hit.key, engine::Chunk::Key {});

    block.onCellInspect = nullptr;
    tape->mouseDown (mouseAt (*tape, 25.0f, 5.0f));
    EXPECT_EQ (hits.size(), 1u);
}

TEST (CoverageBlock, FivePeersOfTenThousandChunksAndBadRangesAreTakenInStride)
{
    shell::CoverageBlock block;
    block.setSize (800, 400);
    block.applyTokens (&t);
    block.setTimelineBeats (1024.0f);
    block.setCoverageLanes (peers (5, 0.0f));
    for (int lane = 0; lane < 5; ++lane)
    {
        juce::Array<juce::Range<float>> ranges;
        for (int i = 0; i < 10000; ++i)
            ranges.add ({ (float) i * 0.1f, (float) i * 0.1f + (i % 3 == 0 ? 0.0f : 0.1f) });
        block.setLaneCells (lane, ranges);
        EXPECT_EQ (block.getLanes()[lane].coveredCount, 10000);
    }
    // Zero-length ranges hold no audio and cover nothing; ranges that are not numbers cover nothing either.
    juce::Array<juce::Range<float>> bad;
    bad.add (juce::Range<float> (4.0f, 4.0f));
    bad.add (juce::Range<float> (kNaN, kNaN));
    bad.add (juce::Range<float> (kNaN, 8.0f));
    block.setLaneCells (0, bad);
    EXPECT_EQ (coveredCells (block.getLanes()[0].cells), 0);
    // Far-out and endless ranges are limited to the timeline.
    struct Far
    {
        float start, end;
        int covered;
    };
    const int n = block.getLanes()[0].cells.size();
    for (const auto& f : { Far { 0.0f, kInf, n }, Far { -kInf, kInf, n }, Far { 1.0e30f, 2.0e30f, 0 },
                           Far { -2.0e30f, -1.0e30f, 0 }, Far { -kInf, 1.0e-3f, 1 } })
    {
        block.setLaneCells (1, beatRange (f.start, f.end));
        EXPECT_EQ (coveredCells (block.getLanes()[1].cells), f.covered) << f.start << ".." << f.end;
    }
    block.setLanePlayhead (1, kNaN);
    EXPECT_FLOAT_EQ (block.getLanes()[1].playhead, 0.0f);
    block.setLanePlayhead (9, 0.5f);
    // Painting the tape view and the compact view of all of it completes.
    EXPECT_FALSE (isFullyTransparent (snapshot (block)));
    block.setCompact (true);
    EXPECT_FALSE (isFullyTransparent (snapshot (block)));
}
} // namespace
