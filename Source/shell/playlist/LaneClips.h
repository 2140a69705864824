#pragma once

#include "engine/chunks/ClipEdits.h"
#include "engine/playback/WaveformPeakCache.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace kestrove::rewrite::shell::playlist
{
using LanePeaks = engine::WaveformPeakCache::LanePeaks;
using PinnedKeys = std::set<engine::Chunk::Key>;

// One clip of a lane: a run of keys of one peak-data group that share one clip offset.
struct ClipSegment
{
    std::int32_t groupIndex = 0;
    std::uint64_t firstKey = 0; // half-open range of key indexes within the group
    std::uint64_t endKey = 0;
    std::int32_t startTick = 0; // tick start of the first key
    std::int32_t endTick = 0;   // tick end of the last key
    std::int32_t offsetTicks = 0;

    bool operator== (const ClipSegment& other) const noexcept;
};

// The keys of group `groupIndex`, or null when the peak data has no such group.
const std::vector<engine::Chunk::Key>* groupKeys (const LanePeaks* peaks, std::int64_t groupIndex) noexcept;

// Splits every non-empty group into clips wherever the clip offset changes from one key to the next (a key
// without an entry counts as offset 0); time gaps never split a clip and keys never join across groups.
// Replaces the contents of `out` (its capacity is reused).
void buildClipSegments (const LanePeaks* peaks, const engine::ClipEdits* offsets, std::vector<ClipSegment>& out);

// One flag per segment: 1 when any of its keys is pinned. Replaces the contents of `out`. Like segmentHolding it
// expects the segments as buildClipSegments emits them and keys in timeline order within each group.
void buildPinnedFlags (const LanePeaks* peaks, const std::vector<ClipSegment>& segments, const PinnedKeys* pinned,
                       std::vector<std::uint8_t>& out);

// Index of the first segment holding `key`, or -1.
int segmentHolding (const LanePeaks* peaks, const std::vector<ClipSegment>& segments, const engine::Chunk::Key& key);
} // namespace kestrove::rewrite::shell::playlist
