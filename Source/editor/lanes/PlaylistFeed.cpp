// The session body fed from the pass's snapshot: the playlist's lane set when the lane facts change, and on the
// 40 ms refresh while the body shows its waveform peaks, clip edits, kept takes, deleted-range counts, timeline
// offsets, the chunks still asked of peers, timeline length and playhead. Message thread only; each processor read
// takes its owner's lock alone and releases it before the playlist is touched.

#include "editor/PluginEditor.h"
#include "editor/window/EditorReaders.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/playback/LaneQueries.h"
#include "plugin/PluginProcessor.h"

#include <cmath>
#include <map>

namespace kestrove::rewrite
{
namespace
{
constexpr float kMinTimelineBeats = 16.0f;
constexpr float kMaxTimelineBeats = 1024.0f;
constexpr float kBeatsPerBar = 4.0f;

// The timeline that holds everything played so far: whole bars, 16..1024 beats.
float timelineFor (float furthestBeat)
{
    const float t = furthestBeat > 0.0f ? kBeatsPerBar * std::ceil (furthestBeat / kBeatsPerBar) : kMinTimelineBeats;
    return juce::jlimit (kMinTimelineBeats, kMaxTimelineBeats, t);
}

// Each peer input's mixer fields and each stream's, read from the processor.
void readMixerFields (PluginProcessor& processor, std::vector<editor::LaneInput>& inputs,
                      std::vector<editor::LaneStream>& streams)
{
    std::vector<editor::PeerLaneMix> peers;
    for (const auto& input : inputs)
        peers.push_back ({ (std::int32_t) input.slot });
    std::vector<editor::StreamLaneMix> mixes;
    for (const auto& stream : streams)
    {
        editor::StreamLaneMix mix;
        mix.slot = (std::int32_t) stream.slot;
        mix.streamId = stream.streamId;
        mix.streamType = (std::uint8_t) stream.streamType;
        mix.imported = stream.imported;
        mixes.push_back (mix);
    }
    editor::readLaneMixerState (processor, peers, mixes);
    for (std::size_t i = 0; i < inputs.size(); ++i)
    {
        inputs[i].gain = peers[i].gain;
        inputs[i].muted = peers[i].muted;
        inputs[i].soloed = peers[i].soloed;
    }
    for (std::size_t i = 0; i < streams.size(); ++i)
    {
        streams[i].enabled = mixes[i].enabled;
        streams[i].muted = mixes[i].muted;
        streams[i].gain = mixes[i].gain;
    }
}
} // namespace

juce::Array<shell::playlist::LaneSpec> PluginEditor::buildPlaylistLanes (const editor::LaneFacts& facts,
                                                                         const juce::String& roleLabel)
{
    auto inputs = facts.inputs;
    auto streams = facts.streams;
    readMixerFields (processor, inputs, streams);
    juce::Array<shell::playlist::LaneSpec> lanes;
    editor::buildLaneLabels (lanes, facts, inputs, processor.isSelfMuted(), processor.isSelfSoloed(), roleLabel,
                             processor.getSelfDryGain(), facts.ownCaptureMode, facts.ownColour);
    editor::appendStreamLanes (lanes, streams);
    return lanes;
}

void PluginEditor::applyPlaylistLanes (const juce::String& roleLabel)
{
    const auto lanes = buildPlaylistLanes (laneFacts, roleLabel);
    juce::Array<shell::playlist::LaneSpec> shown;
    for (const auto& lane : lanes)
    {
        const int key = lane.streamId == 0 ? lane.slot
                                           : editor::streamLaneKey ((std::uint32_t) lane.slot, lane.streamId,
                                                                    (std::uint32_t) lane.kind);
        if (laneFacts.hideUntilAudio.count (key) == 0)
            shown.add (lane);
    }

    juce::String line;
    line << "peers=" << (int) laneFacts.peers.size() << " inputs=" << (int) laneFacts.inputs.size()
         << " streams=" << (int) laneFacts.streams.size() << " stack=" << lanes.size() << " filtered=" << shown.size()
         << " names=0:" << laneFacts.ownName << ",";
    for (const auto& p : laneFacts.peers)
        line << (int) p.slot << ":" << p.name << ",";
    if (line != lastLanePassLine)
    {
        engine::logToDiagnostics ("LANES: pass " + line);
        lastLanePassLine = line;
    }
    activeBody.playlist.setLanes (shown);
}

void PluginEditor::applyPlaylistData (const shell::shellsnap::SessionShellSnapshot& snapshot,
                                      const shell::shellsnap::SessionShellDiff& diff, juce::uint32 nowMs)
{
    auto& playlist = activeBody.playlist;
    // What the cached audio is doing (peaks still being read, ...) words the playlist's empty state.
    if (diff.coverageStatusChanged || playheadDirty)
        playlist.setCacheLoadState (snapshot.coverageStatus);
    if (peaksRefreshPending || diff.peaksChanged)
    {
        peaksRefreshPending = false;
        pushPlaylistPeaks();
    }
    if (editsRefreshPending || diff.clipEditsChanged)
    {
        editsRefreshPending = false;
        playlist.setChunkIndex (processor.getClipEditState().snapshot());
    }
    if (storedKeysRefreshPending || diff.peaksChanged || diff.clipEditsChanged)
    {
        pushPlaylistStoredKeys (storedKeysRefreshPending);
        storedKeysRefreshPending = false;
        playlist.refreshClipToolbar();
    }
    if (diff.previewChanged)
        playlist.refreshClipToolbar();
    if (outstandingGate.fire (nowMs))
        pushOutstandingRanges();
    pushTimelineAndPlayhead (snapshot, diff.transportChanged);
}

void PluginEditor::pushPlaylistPeaks()
{
    auto& cache = processor.getPeakCache();
    auto& playlist = activeBody.playlist;
    for (int key = 0; key <= PeerSlotTable::slotCount; ++key)
        playlist.setLanePeaks (key, cache.peaksOf (key));
    for (const auto& row : sources->streamDirectory())
    {
        const auto key = editor::streamLaneKey ((std::uint32_t) row.slot, row.streamId, (std::uint32_t) row.streamType);
        playlist.storeLanePeaks (key, cache.peaksOf (key));
    }
}

void PluginEditor::pushPlaylistStoredKeys (bool force)
{
    auto& playlist = activeBody.playlist;
    auto& edits = processor.getClipEditState();
    const auto editsRevision = edits.getEditsRevision();
    for (int slot = 0; slot <= PeerSlotTable::slotCount; ++slot)
    {
        auto store = slot == 0 ? std::shared_ptr<engine::ChunkStore> (&processor.getOwnStore(), [] (auto*) {})
                               : processor.getPeerSlots().storeOf (slot);
        // The offset is set apart from the store (a restored project, the lane popover): always pushed, cheap.
        playlist.setSlotTimelineOffset ((std::uint32_t) slot, slot == 0 ? 0.0 : processor.getPeerOffset (slot));
        const StoredKeysStamp stamp { store.get(), store != nullptr ? store->getGeneration() : 0, editsRevision };
        auto& seen = storedKeysSeen[(std::size_t) slot];
        if (! force && stamp == seen)
            continue;
        seen = stamp;
        auto kept = std::make_shared<shell::playlist::PinnedKeys>();
        if (store != nullptr)
            store->pinnedKeysOfPeer ((std::uint32_t) slot, *kept);
        playlist.setSlotStoredKeys ((std::uint32_t) slot, std::move (kept));
        const int deleted =
            slot == 0 ? countSilenceMarkerChunks (processor.getOwnStore(), 0, 0) : edits.countEditsFor (slot, 0, 0);
        playlist.setLaneSilenceCount (slot, deleted);
    }
    for (const auto& row : sources->streamDirectory())
    {
        const auto type = (std::uint8_t) row.streamType;
        const auto key = editor::streamLaneKey ((std::uint32_t) row.slot, row.streamId, (std::uint32_t) row.streamType);
        playlist.setLaneSilenceCount (key, row.slot == 0
                                               ? countSilenceMarkerChunks (processor.getOwnStore(), row.streamId, type)
                                               : edits.countEditsFor (row.slot, row.streamId, type));
    }
}

void PluginEditor::pushOutstandingRanges()
{
    auto& playlist = activeBody.playlist;
    const auto directory = sources->streamDirectory();
    std::vector<ConnectivityService::OutstandingRow> rows;
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
    {
        // Every lane of the slot starts the pass empty, its main lane too: a lane whose requests were all
        // answered (or dropped with the link) loses its "receiving" ranges.
        std::map<int, shell::PlaylistView::BeatRanges> ranges;
        ranges[slot];
        for (const auto& row : directory)
            if (row.slot == slot)
                ranges[editor::streamLaneKey ((std::uint32_t) slot, row.streamId, (std::uint32_t) row.streamType)];
        processor.getConnectivity().getOutstandingByStream ((unsigned) slot, rows);
        for (const auto& row : rows)
        {
            auto& list = ranges[editor::streamLaneKey ((std::uint32_t) slot, row.streamId, row.streamType)];
            list.insert (list.end(), row.spans.begin(), row.spans.end());
        }
        for (const auto& [key, list] : ranges)
            playlist.setLaneReceivingRanges (key, list);
    }
}

bool PluginEditor::growTimelineTo (float beat)
{
    // A beat that is not a number gives the shortest timeline, which never shrinks the one shown.
    const float t = timelineFor (beat);
    if (! (t > timelineBeats))
        return false;
    timelineBeats = t;
    activeBody.playlist.setTimelineLength (t);
    return true;
}

void PluginEditor::pushTimelineAndPlayhead (const shell::shellsnap::SessionShellSnapshot& snapshot,
                                            bool transportChanged)
{
    // A position that is not a number (a host that reports garbage) neither grows the timeline nor moves the line.
    const float position = std::isfinite (snapshot.hostPlayPosition) ? snapshot.hostPlayPosition : 0.0f;
    if (snapshot.hostPlaying && position > maxPlayheadBeats)
        maxPlayheadBeats = position;
    const bool grown = growTimelineTo (maxPlayheadBeats);
    if (! (grown || transportChanged || playheadDirty))
        return;
    playheadDirty = false;
    activeBody.playlist.setPlayhead (snapshot.hostPlaying, position);
}
} // namespace kestrove::rewrite
