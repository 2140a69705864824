// The session body's extras in the window: where the coverage block, the digest panel and the per-peer popover
// sit until the session body holds them, and the coverage block's feed from the session snapshot and the peer
// slots' stores. Message thread only.

#include "editor/PluginEditor.h"

#include "engine/chunks/ChunkStore.h"
#include "plugin/PluginProcessor.h"

#include <cmath>

namespace kestrove::rewrite
{
namespace
{
constexpr float kMinTimelineBeats = 16.0f;
constexpr float kMaxTimelineBeats = 1024.0f;
constexpr float kPhaseStep = 0.0001f;
constexpr double kCoverageTicksPerBeat = 960.0;

// The timeline the block and the playlist show: the furthest play position in whole bars, 16..1024 beats.
float timelineFor (float furthest)
{
    float t = furthest > 0.0f ? 4.0f * std::ceil (furthest / 4.0f) : kMinTimelineBeats;
    return juce::jlimit (kMinTimelineBeats, kMaxTimelineBeats, t);
}

float finiteOr (float value, float fallback)
{
    return std::isfinite (value) ? value : fallback;
}

// The beat ranges a peer slot's store holds (file streams left out), shifted by the slot's timeline offset.
juce::Array<juce::Range<float>> receivedRanges (PluginProcessor& processor, int slot)
{
    juce::Array<juce::Range<float>> ranges;
    const auto store = processor.getPeerSlots().storeOf (slot);
    if (store == nullptr)
        return ranges;
    std::vector<engine::ChunkStore::IndexEntry> entries;
    store->keysOfPeer ((std::uint32_t) slot, entries);
    const double offset = processor.getPeerOffset (slot);
    const double shift = std::isfinite (offset) ? offset : 0.0;
    ranges.ensureStorageAllocated ((int) entries.size());
    for (const auto& e : entries)
    {
        if (e.key.streamType == engine::streamTypeByte (engine::StreamType::file))
            continue;
        const auto start = (float) (e.key.tickStart / kCoverageTicksPerBeat + shift);
        const auto end = (float) (e.key.tickEnd / kCoverageTicksPerBeat + shift);
        ranges.add ({ start, juce::jmax (start, end) });
    }
    return ranges;
}
} // namespace

void PluginEditor::wireSessionBodyExtras()
{
    root.addChildComponent (coverageBlock);
    // The processor's switch is read once: a window keeps the body it opened with.
    coverageBlock.setCompact (processor.isCoverageViewOn());
    root.addChildComponent (digestPanel);
    root.addChildComponent (peerSyncPopover);

    digestPanel.onDismiss = [this] { markDigestSeen(); };
    // A row brings its range up in the playlist and flashes the peer's main lane (its key is the slot); the
    // panel stays as it is. Takes made while this user was away may lie past the timeline this instance has
    // played so far: it grows to hold them first, or the playlist could not scroll there.
    digestPanel.onLineClicked = [this] (const shell::digest::DigestLine& line)
    {
        growTimelineTo (line.endBeat);
        activeBody.playlist.revealLaneRange (line.slot, line.startBeat, line.endBeat);
    };
    footer.onUpdatesClick = [this] { reopenDigest(); };

    peerSyncPopover.onReconnect = [this] (int slot) { reconnectLane (slot); };
    peerSyncPopover.onSendToggled = [this] (int slot, bool on)
    { processor.getConnectivity().setSendAllowed ((unsigned) slot, on); };
    peerSyncPopover.onReceiveToggled = [this] (int slot, bool on)
    { processor.getConnectivity().setReceiveAllowed ((unsigned) slot, on); };
    peerSyncPopover.onOffsetChanged = [this] (int slot, double beats) { processor.setPeerOffset (slot - 1, beats); };
    peerSyncPopover.onEndWithPeer = [this] (int slot) { endWithPeer ((unsigned) slot); };
    peerSyncPopover.onResync = [this] (int slot) { resyncPeer ((unsigned) slot); };
    peerSyncPopover.onRemoveLane = [this] (int slot) { askToRemovePeerLane ((unsigned) slot); };
    peerSyncPopover.onCreateProcessedCopy = [this] (int slot) { openDerivedTakeGuide (slot); };
    peerSyncPopover.onDismissed = [this] { repaint(); };
    // A peer lane's header in the playlist opens that peer's card; the body hands its anchor in its own space.
    activeBody.onOpenPeerPopover = [this] (int slot, juce::Rectangle<int> anchor)
    { openPeerPopover (slot, root.getLocalArea (&activeBody, anchor)); };
}

void PluginEditor::placeSessionBodyExtras()
{
    // The coverage view takes the session body's place while the switch is on; the digest hangs 12 in from the
    // body's right edge and 36 below its top; the popover covers the content and draws its card inside.
    const auto body = layout.activeBody;
    coverageBlock.setBounds (body);
    coverageBlock.setVisible (coverageBlock.isCompact() && (bodyMode == 1 || bodyMode == 2));
    if (digestPanel.isVisible() && ! juce::Desktop::getInstance().getAnimator().isAnimating (&digestPanel))
        digestPanel.setBounds (body.getRight() - editor::kDigestWidth - editor::kDigestRightInset,
                               body.getY() + editor::kDigestTopInset, editor::kDigestWidth,
                               shell::DigestPanel::heightFor ((int) digestPanel.lines.size()));
    peerSyncPopover.setBounds (layout.peerSyncPopover);
}

void PluginEditor::applySessionBodyExtrasReduceMotion (bool reduce)
{
    coverageBlock.setReduceMotion (reduce);
    digestReduceMotion = reduce;
}

void PluginEditor::refreshCoverage (const shell::shellsnap::SessionShellSnapshot& snapshot,
                                    const shell::shellsnap::SessionShellDiff& diff, bool refreshDue)
{
    const auto own = laneFacts.ownName.trim();
    coverageBlock.setOwnLane (own.isNotEmpty() ? own : juce::String ("You"), laneFacts.ownColour);
    coverageBlock.setWorkingAlone (sessionFacts.workingAlone);
    pushCoverageLanes (snapshot);
    pushCoverageCells (refreshDue);
    pushCoveragePlayheads (snapshot, diff);
    const bool show = coverageBlock.isCompact() && (bodyMode == 1 || bodyMode == 2);
    if (show != coverageBlock.isVisible())
        placeSessionBodyExtras();
}

void PluginEditor::pushCoverageLanes (const shell::shellsnap::SessionShellSnapshot& snapshot)
{
    // Without peers the block captures the own master alone; that is also where a new window starts.
    const bool settled = coverageHadLanes || coverageBlock.isCapturing();
    if (settled && laneFacts.signature == coverageLaneSignature && coverageHadLanes == ! laneFacts.peers.empty())
        return;
    coverageLaneSignature = laneFacts.signature;
    coverageHadLanes = ! laneFacts.peers.empty();
    // A new lane set recomputes every peer's received cells.
    coverageChunkCounts.fill (-1);
    coveragePhases.fill (-1.0f);

    const float chunkBeats = finiteOr ((float) snapshot.chunkBeats, 0.0f);
    juce::Array<shell::CoverageLane> rows;
    for (const auto& p : laneFacts.peers)
    {
        const float covered = (float) p.chunkCount * chunkBeats / juce::jmax (kMinTimelineBeats, coverageTimelineBeats);
        rows.add ({ p.name, p.colour, juce::jlimit (0.0f, 1.0f, finiteOr (covered, 0.0f)), p.offline });
    }
    coverageBlock.setCoverageLanes (rows);
}

void PluginEditor::pushCoverageCells (bool refreshDue)
{
    if (laneFacts.peers.empty() || ! refreshDue)
        return;
    for (size_t i = 0; i < laneFacts.peers.size(); ++i)
    {
        const auto& p = laneFacts.peers[i];
        if (p.slot > 5 || coverageChunkCounts[p.slot] == (std::int64_t) p.chunkCount)
            continue;
        coverageChunkCounts[p.slot] = (std::int64_t) p.chunkCount;
        coverageBlock.setLaneCells ((int) i, receivedRanges (processor, (int) p.slot));
    }
}

void PluginEditor::pushCoveragePlayheads (const shell::shellsnap::SessionShellSnapshot& snapshot,
                                          const shell::shellsnap::SessionShellDiff& diff)
{
    // A position that is not a number never moves the timeline or the playhead.
    const bool finite = std::isfinite (snapshot.hostPlayPosition);
    if (finite && snapshot.hostPlaying && snapshot.hostPlayPosition > maxPlayheadBeats)
        maxPlayheadBeats = snapshot.hostPlayPosition;
    const float t = timelineFor (maxPlayheadBeats);
    const bool grew = t > coverageTimelineBeats;
    if (grew)
    {
        coverageTimelineBeats = t;
        coverageBlock.setTimelineBeats (t);
    }
    if (finite && (grew || diff.transportChanged))
        coverageBlock.setPlayhead (snapshot.capturing, snapshot.hostPlayPosition);

    for (size_t i = 0; i < laneFacts.peers.size(); ++i)
    {
        const auto& p = laneFacts.peers[i];
        if (! p.connected || p.slot > 5)
            continue;
        const float position = finiteOr (p.playPosition, 0.0f);
        const float phase = std::fmod (juce::jmax (0.0f, position), coverageTimelineBeats) / coverageTimelineBeats;
        if (std::abs (phase - coveragePhases[p.slot]) <= kPhaseStep)
            continue;
        coveragePhases[p.slot] = phase;
        coverageBlock.setLanePlayhead ((int) i, phase);
    }
}
} // namespace kestrove::rewrite
