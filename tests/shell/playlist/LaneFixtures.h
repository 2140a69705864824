/*
 * Builds lane test data from beats instead of ticks and drives a single lane with it. Keys made by
 * beatKeys or chunkKey go into peaksOf as groups and into offsetsOf as entries, and addLevels adds
 * waveform bins where a test draws them. LaneRig::load hands peaks and offsets to the lane and
 * rebuilds its clips, so segments and clip centres are valid only after a load.
 */
#pragma once

#include "shell/ShellTestSupport.h"
#include "shell/playlist/PlaylistLane.h"

#include <memory>
#include <vector>

namespace kestrove::rewrite::testing
{
using Key = engine::Chunk::Key;
using LanePeaks = shell::playlist::LanePeaks;
constexpr int kTpb = shell::PlaylistLane::kTicksPerBeat;

// Beats may be fractional and are rounded to the nearest tick. Keys match only when every field
// agrees, so changing the stream or type gives a different key at the same ticks.
inline Key chunkKey (std::uint32_t peer, double startBeat, double endBeat, std::uint16_t stream = 0,
                     std::uint8_t type = 0)
{
    Key k;
    k.peer = peer;
    k.tickStart = (std::int32_t) std::llround (startBeat * kTpb);
    k.tickEnd = (std::int32_t) std::llround (endBeat * kTpb);
    k.streamId = stream;
    k.streamType = type;
    return k;
}

// Consecutive one-beat keys of one peer starting at `firstBeat`.
inline std::vector<Key> beatKeys (std::uint32_t peer, int count, double firstBeat = 0.0)
{
    std::vector<Key> keys;
    for (int i = 0; i < count; ++i)
        keys.push_back (chunkKey (peer, firstBeat + i, firstBeat + i + 1));
    return keys;
}

// Turns each group into one run, in the order given, so a clip's group index is also the index
// into the argument.
inline std::shared_ptr<LanePeaks> peaksOf (std::vector<std::vector<Key>> groups,
                                           std::vector<std::pair<double, double>> silenceBeats = {})
{
    auto peaks = std::make_shared<LanePeaks>();
    for (auto& g : groups)
    {
        engine::WaveformPeakCache::Run run;
        // An empty group still adds a run, without keys, which keeps the indexes of later groups
        // unchanged.
        if (! g.empty())
        {
            run.startTick = g.front().tickStart;
            run.endTick = g.back().tickEnd;
        }
        // Moved only after the ends were read, since the move takes the keys out of g.
        run.keys = std::move (g);
        peaks->runs.push_back (std::move (run));
    }
    for (auto [a, b] : silenceBeats)
    {
        // A silence has a start and an end but no keys.
        engine::WaveformPeakCache::Run run;
        run.startTick = (std::int32_t) std::llround (a * kTpb);
        run.endTick = (std::int32_t) std::llround (b * kTpb);
        peaks->silences.push_back (run);
    }
    return peaks;
}

// Four zoom levels (2, 4, 8, 16 peaks per beat) over `beats` beats from beat 0, every bin at `amplitude`;
// with `midiBand` > 0 also note bands with only that band (1..8) lit.
inline void addLevels (LanePeaks& peaks, int beats, float amplitude, int midiBand = 0)
{
    // Each level covers the same beats with its own number of bins: 40 beats give 80, 160, 320 and
    // 640.
    for (int ppb : { 2, 4, 8, 16 })
    {
        engine::WaveformPeakCache::Level level;
        level.peaksPerBeat = ppb;
        level.maxs.assign ((std::size_t) (beats * ppb), amplitude);
        level.mins.assign ((std::size_t) (beats * ppb), -amplitude);
        if (midiBand > 0)
        {
            level.notes.assign ((std::size_t) (beats * ppb * 8), 0.0f);
            // Notes hold eight values per bin in a row, and bands count from 1. Band 5 of bin 3 is
            // index 3 * 8 + 4 = 28.
            for (std::size_t b = 0; b < (std::size_t) (beats * ppb); ++b)
                level.notes[b * 8 + (std::size_t) (midiBand - 1)] = 1.0f;
        }
        peaks.levels.push_back (std::move (level));
    }
}

inline std::shared_ptr<engine::ClipEdits> offsetsOf (std::vector<std::pair<Key, std::int32_t>> entries)
{
    auto edits = std::make_shared<engine::ClipEdits>();
    // If a key is listed twice, the later value wins. An empty list gives a snapshot without
    // entries, not a null pointer.
    for (auto& [k, v] : entries)
        edits->offsets[k] = v;
    return edits;
}

// A lane of the given size over a shared view state, with tokens, peak data and offsets, clips built.
struct LaneRig
{
    // Declared before the lane, which points to it, so that it is destroyed after the lane.
    shell::playlist::ViewState view;
    shell::PlaylistLane lane;

    explicit LaneRig (int width = 800, int height = 96, int headerWidth = 248)
    {
        view.zoomIndex = 3; // 16 px per beat
        lane.viewState = &view;
        lane.headerWidth = headerWidth;
        lane.setSize (width, height);
    }

    // Leaving out the edits sets a null snapshot, which also drops the offsets of an earlier load.
    void load (std::shared_ptr<LanePeaks> peaks, std::shared_ptr<engine::ClipEdits> edits = {})
    {
        lane.lanePeaks = std::move (peaks);
        lane.clipOffsets = std::move (edits);
        lane.rebuildSegments();
    }

    // Centre of segment i, in lane coordinates.
    juce::Point<float> clipCentre (int i) const
    {
        return lane.clipBoundsFor (lane.getSegments()[(std::size_t) i], i == lane.getSelectedIndex()).getCentre();
    }
};
} // namespace kestrove::rewrite::testing
