#pragma once

#include "editor/window/ShellSources.h"
#include "engine/chunks/Chunk.h"
#include "engine/timeline/TempoMap.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace kestrove::rewrite
{
class PeerSlotTable;
class PluginProcessor;
struct PeerDigestBook;
} // namespace kestrove::rewrite

namespace kestrove::rewrite::engine
{
// One run of changed chunks of one peer; beats are ticks / 960.
struct DigestEntry
{
    std::int32_t slot = 0;
    double startBeat = 0.0;
    double endBeat = 0.0;
    std::int32_t count = 0;
};
} // namespace kestrove::rewrite::engine

namespace kestrove::rewrite::editor
{
// The one-line cloud sync status of the window and the settings dialog, from a copy of the worker's status and
// the wall-clock time.
juce::String cloudSyncStatusText (const shell::shellsnap::CloudSyncStatus& status, std::int64_t nowMs);

struct LaneTempoComparison
{
    bool mismatch = false;
    std::int64_t firstTick = 0;
    double recordedBpm = 120.0;
    double sessionBpm = 120.0;
    std::int32_t mismatchRuns = 0;
};

constexpr double kTempoMismatchBpm = 0.001;

// Compares a lane's recorded tempo map with the session's over the lane's recorded tick ranges. Both point
// lists are in ascending tick order. Pure; the caller holds the session tempo mutex.
LaneTempoComparison compareLaneTempo (const std::vector<TickSpan>& recordedRanges,
                                      const std::vector<TempoPoint>& recordedPoints,
                                      const std::vector<TempoPoint>& sessionPoints);

// The runs of chunks of peer slots 1..5 that the user has not seen yet (file streams left out), in slot then
// key order. Holds the digest book's mutex for the whole call.
std::vector<engine::DigestEntry> collectDigestEntries (PeerDigestBook& book, PeerSlotTable& slots);

// Marks the given chunks of the slot as seen with their current content, for keys that already have a mark
// (keys without one are not added). Nothing for a slot outside 1..5 or an empty list.
void markDigestChunksSeen (PeerDigestBook& book, PeerSlotTable& slots, int slot,
                           const std::vector<engine::Chunk::Key>& keys);

constexpr float kDefaultLaneGain = 0.8f;

// The mixer fields of one peer lane (one per peer slot).
struct PeerLaneMix
{
    std::int32_t slot = 0;
    float gain = kDefaultLaneGain;
    bool muted = false;
    bool soloed = false;
};

// The mixer fields of one stream lane.
struct StreamLaneMix
{
    std::int32_t slot = 0;
    std::uint16_t streamId = 0;
    std::uint8_t streamType = 0;
    bool imported = false; // own streams: the stream is locally monitored
    bool enabled = false;
    bool muted = false;
    float gain = kDefaultLaneGain;
};

// Fills the mixer fields of the lanes from the peer slots' mixers and the own imported lanes.
void readLaneMixerState (PluginProcessor& processor, std::vector<PeerLaneMix>& peerLanes,
                         std::vector<StreamLaneMix>& streamLanes);

constexpr const char* kContinueSongLabel = "Continue this song";
constexpr const char* kBackToLanesLabel = "Back to your lanes";
constexpr const char* kWorkSoloLabel = "Work solo";

// The start screen's third button: continuing the cloud project this DAW project is bound to comes first, then
// going back to the lanes of named peers, else working alone.
juce::String startSoloLabel (bool projectBound, int namedPeerCount);

// The peer slots 1..5 that hold a display name, connected or not.
int countNamedPeers (PluginProcessor& processor);
} // namespace kestrove::rewrite::editor
