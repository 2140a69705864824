/*
 * Gathers one session snapshot per call from the processor, the shell sources and the friends
 * service. Identity and role come first, then peers, streams and session flags, and last the
 * transport group and the friends signature. The order matters where a step reads fields filled
 * before it: the peer rows need the slot count, and the capturing flag needs the role and the
 * gate. While the active body is hidden, the transport group is carried over from the previous
 * snapshot, which spares the scan of stores and peak cache.
 */
#include "editor/window/ShellSnapshotBuilder.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "plugin/PluginProcessor.h"

#include <cmath>

namespace kestrove::rewrite::shell::shellsnap
{
namespace
{
constexpr std::int32_t kSlotCount = 5;
constexpr std::int32_t kMaxConnectedBeforeFull = 4;

// Whether the codec of each stream type can decode at all, asked once per process (opening a codec is not free
// and its answer does not change while the process lives).
bool streamCodecReady (std::uint8_t streamType)
{
    static const bool audioReady = []
    {
        engine::AudioChunkPayload probe;
        return probe.codecReady();
    }();
    // Only audio depends on the probe; every other stream type counts as ready.
    return streamType != engine::streamTypeByte (engine::StreamType::audio) || audioReady;
}

// An entry counts when it is not of the file type, is not the silence marker, can be decoded and
// covers a range of its own: one whose start equals its end is left out.
bool qualifiesForCoverage (const engine::ChunkStore::IndexEntry& entry)
{
    const auto& key = entry.key;
    return key.streamType != engine::streamTypeByte (engine::StreamType::file) &&
           entry.contentHash != engine::silenceMarkerHash && streamCodecReady (key.streamType) &&
           key.tickStart / 960.0 < key.tickEnd / 960.0;
}

bool storeHasPlayable (const engine::ChunkStore& store, std::uint32_t peer)
{
    std::vector<engine::ChunkStore::IndexEntry> entries;
    store.keysOfPeer (peer, entries);
    // Stops at the first entry that qualifies; a peer without entries gives false.
    for (const auto& e : entries)
        if (qualifiesForCoverage (e))
            return true;
    return false;
}

bool mainMixerEnabled (PluginProcessor& processor, int slot)
{
    // The flag is read while the table's mutex keeps the slot alive: a slot freed right after the copy could be
    // deleted by the next render-list publication, so no mixer pointer outlives the lock.
    bool enabled = false;
    processor.getPeerSlots().withSlot (slot, [&] (engine::PeerSlot& s)
                                       { enabled = s.mainMixer != nullptr && s.mainMixer->active.load(); });
    return enabled;
}

// Adds a row for every slot, so slot n sits at index n - 1. A slot without a name keeps only its
// number and the defaults, which is why readers test the name first; it gets no progress entry
// either.
void fillPeers (PluginProcessor& processor, ShellSources& sources, SessionShellSnapshot& s)
{
    for (int slot = 1; slot <= s.slotCount; ++slot)
    {
        ShellPeer row;
        row.slot = slot;
        row.name = processor.getPeerDisplayName ((std::uint32_t) slot);
        if (row.name.isNotEmpty())
        {
            row.connected = sources.isPeerLinkConnected (slot);
            row.mixerEnabled = mainMixerEnabled (processor, slot);
            // A row carries either the quiet time of a live link or the last-seen time and
            // reconnect flag of a lost one; the other fields keep their defaults.
            if (row.connected)
                row.quietMs = sources.linkQuietMs (slot);
            else
            {
                row.lastSeenMs = sources.lastSeenMs (slot);
                const int lane = sources.laneState (slot);
                row.reconnectable = lane == 1 || lane == 3;
            }
            const double position = sources.peerPlayPosition (slot);
            // A position that is infinite or not a number is published as 0, so it never reaches
            // the snapshot.
            s.peerProgress.add (
                { slot, sources.peerChunkCount (slot), std::isfinite (position) ? (float) position : 0.0f });
        }
        s.peers.add (row);
    }
}

bool ownStreamMonitored (PluginProcessor& processor, std::uint16_t streamId)
{
    auto& lanes = processor.getImportedReferenceLanes();
    const std::lock_guard<std::mutex> lock (lanes.mutex);
    // Bounded by both lists, because a lane counts as monitored only when a mixer exists at the
    // same index.
    for (size_t i = 0; i < lanes.lanes.size() && i < lanes.mixers.size(); ++i)
        if (lanes.lanes[i].streamId == streamId && lanes.mixers[i] != nullptr)
            return true;
    return false;
}

void fillStreams (PluginProcessor& processor, ShellSources& sources, SessionShellSnapshot& s)
{
    for (const auto& row : sources.streamDirectory())
    {
        if (row.streamId == 0)
            continue;
        ShellStream stream;
        stream.slot = row.slot;
        stream.streamId = row.streamId;
        stream.streamType = row.streamType;
        stream.name = row.name;
        // Slot 0 holds the own streams, which get the monitored and accepted flags. Slots 1 to 5
        // are peers and get the audible flag; a row with any other slot keeps the defaults for all
        // three.
        if (row.slot == 0)
        {
            stream.monitored = ownStreamMonitored (processor, row.streamId);
            stream.accepted = ! sources.isSpokeStreamRefused (row.streamId);
        }
        else if (row.slot >= 1 && row.slot <= kSlotCount)
        {
            // The store is used only inside the callback; when that does not run, the flag keeps
            // its default.
            processor.getPeerSlots().withStore (row.slot,
                                                [&] (engine::ChunkStore& store)
                                                {
                                                    stream.hasAudibleChunks =
                                                        store.streamHoldsSound ((std::uint32_t) row.slot, row.streamId,
                                                                                (std::uint8_t) row.streamType);
                                                });
        }
        s.streams.add (stream);
    }
}

// A closed gate outranks both role flags. Reads only the snapshot, so role, gate and flags must be
// filled in before the call.
bool isCapturing (const SessionShellSnapshot& s)
{
    if (! s.captureGateOpen)
        return false;
    if (s.role == PluginProcessor::roleHub)
        return s.hubCaptureMaster;
    if (s.role == PluginProcessor::roleTrackSend)
        return s.sendContributeEnabled;
    return false;
}

// Covers the same seven fields that the visible branch of buildShellSnapshot fills. A field added
// there but not here would drop to its default whenever the body is hidden.
void copyTransportGroup (const SessionShellSnapshot& from, SessionShellSnapshot& to)
{
    to.hostPlayPosition = from.hostPlayPosition;
    to.hostPlaying = from.hostPlaying;
    to.capturing = from.capturing;
    to.coverageStatus = from.coverageStatus;
    to.peaksRevision = from.peaksRevision;
    to.clipEditsRevision = from.clipEditsRevision;
    to.previewActive = from.previewActive;
}
} // namespace

// Gives 0 when no store holds anything playable, 3 when a lane's peaks are incomplete, 1 when a
// lane has no peaks yet, and 2 otherwise. The own store is asked first, and the peers' stores only
// if it has nothing.
std::int32_t computeCoverageStatus (PluginProcessor& processor)
{
    bool playable = storeHasPlayable (processor.getOwnStore(), 0);
    if (! playable)
    {
        // Store references are copied under the table's mutex and visited after it is released.
        for (const auto& slot : processor.getPeerSlots().snapshot())
            if (slot.store != nullptr && storeHasPlayable (*slot.store, (std::uint32_t) slot.slotId))
            {
                playable = true;
                break;
            }
    }
    if (! playable)
        return 0;

    auto& cache = processor.getPeakCache();
    bool missing = false;
    for (const auto laneKey : cache.laneKeys())
    {
        const auto peaks = cache.peaksOf (laneKey);
        // Incomplete peaks decide at once, whatever was found before: one lane without peaks
        // followed by an incomplete one gives 3, while one without peaks and one complete give 1.
        if (peaks != nullptr && ! peaks->complete)
            return 3;
        missing = missing || peaks == nullptr;
    }
    return missing ? 1 : 2;
}

// Condenses the friends state into one text, so two states can be told apart by comparing strings.
juce::String friendsSignature (const FriendsService& friends)
{
    // A principal that is no longer current yields this fixed text, and none of the held friends
    // data enters the signature.
    if (! friends.isPrincipalCurrent())
        return "principal-changed";
    const auto snapshot = friends.snapshot();
    juce::String listing;
    for (const auto& invite : snapshot.incomingInvites)
        listing << invite.inviteId << "~" << invite.contact.id << "~" << invite.contact.displayName << "~"
                << invite.contact.disambiguator << ";";
    listing << "/";
    for (const auto& invite : snapshot.outgoingInvites)
        listing << invite.inviteId << "~" << invite.contact.id << "~" << invite.contact.displayName << "~"
                << invite.pairingCode << ";";
    juce::StringArray parts;
    parts.add (friends.isSignedIn() ? "1" : "0");
    parts.add (juce::String::toHexString ((juce::int64) (snapshot.rosterDigest >> 1)));
    parts.add (juce::String ((int) snapshot.incomingInvites.size()));
    parts.add (juce::String ((int) snapshot.outgoingInvites.size()));
    // The invites enter as one hash, which keeps the signature short however many there are, yet a
    // changed name or code still shows.
    parts.add (juce::String ((juce::int64) listing.hashCode64()));
    parts.add (snapshot.pendingInviteFriendId);
    parts.add (snapshot.selfId);
    parts.add (juce::String (snapshot.rosterFetches));
    parts.add (snapshot.rosterError);
    return parts.joinIntoString ("|");
}

SessionShellSnapshot buildShellSnapshot (PluginProcessor& processor, ShellSources& sources, bool activeBodyVisible,
                                         const SessionShellSnapshot& previous)
{
    SessionShellSnapshot s;
    s.displayName = processor.getDisplayName();
    s.selfColorIndex = selfColourFor (processor.getSettingsMirror().selfColorIndex, s.displayName);
    s.role = processor.getInstanceRole();
    s.roleLabel = roleLabelFor (s.role);
    s.hubCaptureMaster = processor.isHubCaptureMaster();
    s.sendContributeEnabled = processor.isSendContributeEnabled();
    s.hubAcceptSpokeCaptures = sources.hubAcceptsSpokeCaptures();
    // Must be set before fillPeers, whose loop runs up to it.
    s.slotCount = kSlotCount;
    s.chunkBeats = processor.getChunkBeats();

    fillPeers (processor, sources, s);

    s.connectedPeers = processor.getConnectedPeerCount();
    s.captureGateOpen = processor.isCaptureGateOpen();
    s.streamDirectoryRevision = sources.streamDirectoryRevision();
    fillStreams (processor, sources, s);

    {
        auto& authority = processor.getSessionAuthority();
        // The authority's mutex is held for this block alone and released before the sources are
        // asked again.
        const std::lock_guard<std::mutex> lock (authority.mutex);
        s.joinedSession = authority.authoritySlot != 0;
    }
    s.hasFreeSeat = sources.hasFreeSeat();
    // Four connected peers are not yet full; the fifth makes it so.
    s.sessionFull = s.connectedPeers > kMaxConnectedBeforeFull;
    // The loop condition tests the flag too, so the first slot with a pairing under way ends the
    // search.
    for (int slot = 1; slot <= kSlotCount && ! s.pairingInFlight; ++slot)
        s.pairingInFlight = sources.isPairingInFlight (slot);

    if (! activeBodyVisible)
        copyTransportGroup (previous, s);
    else
    {
        const auto transport = readHostSnapshot (processor.getCaptureStatus());
        s.hostPlayPosition = (float) transport.ppqPosition;
        s.hostPlaying = transport.isPlaying;
        // Works from the role and gate already stored above, so the flag agrees with the rest of
        // this snapshot even if the processor has changed since.
        s.capturing = isCapturing (s);
        s.coverageStatus = computeCoverageStatus (processor);
        s.peaksRevision = processor.getPeakCache().publishCount.load();
        s.clipEditsRevision = processor.getClipEditState().getEditsRevision();
        s.previewActive = processor.getPreviewPlayer().isPlaying();
    }
    s.friendsSignature = friendsSignature (processor.getFriends());
    return s;
}
} // namespace kestrove::rewrite::shell::shellsnap
