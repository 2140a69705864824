#include "plugin/PluginProcessor.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "hub/HubPeerSessionBinding.h"
#include "hub/TempoAuthority.h"

namespace kestrove::rewrite
{

void PluginProcessor::installHubLinkHooks()
{
    auto& hooks = hubLink.hooks;
    hooks.instanceRole = [this] { return instanceRole.load(); };
    hooks.mayAnnounce = [this] (engine::RemoteSessionAuthority::Channel channel)
    {
        if (instanceRole.load() != roleHub)
            return false;
        const std::lock_guard<std::mutex> lock (sessionAuthority.mutex);
        if (sessionAuthority.authoritySlot == 0 &&
            sessionAuthority.pendingIntent != engine::RemoteSessionAuthority::Intent::join)
            return true;
        // Joined to a remote authority: repeat only what was taken from it.
        if (! sessionAuthority.authorityConnected)
            return false;
        return channel == engine::RemoteSessionAuthority::Channel::tempo ? sessionAuthority.tempoApplied
                                                                         : sessionAuthority.configApplied;
    };
    hooks.holdsOwnAuthority = [this]
    {
        const std::lock_guard<std::mutex> lock (sessionAuthority.mutex);
        return sessionAuthority.authoritySlot == 0 &&
               sessionAuthority.pendingIntent != engine::RemoteSessionAuthority::Intent::join;
    };
    hooks.applyPeerTempoPolicy =
        [this] (std::uint32_t slot, std::uint64_t generation, const engine::TempoPolicy& policy)
    { return tempo_authority::applyPeerTempoPolicy (sessionAuthority, sessionTempo, slot, generation, policy); };
    hooks.inSession = [this] { return captureGateOpen.load(); };
    hooks.openCaptureGate = [this] (const char* reason) { openCaptureGate (reason); };
    hooks.closeCaptureGate = [this] (const char* reason) { closeCaptureGate (reason); };
    hooks.contributingEnabled = [this] { return sendContributeEnabled.load(); };
    hooks.contributedStreamType = [this] { return sendStreamType.load(); };
    hooks.receivePlaybackBlocked = [this] { return engineStopped.load(); };
    hooks.displayName = [this] { return getDisplayName(); };
    hooks.peerName = [this] (std::uint32_t slot) { return getPeerDisplayName (slot); };
    // Called from sibling instances' link threads while the message thread may replace the handle.
    hooks.sessionHandle = [this] { return getProjectHandle(); };
    hooks.sessionConfiguration = [this]
    {
        const std::lock_guard<std::mutex> lock (sessionConfigMutex);
        return std::make_pair (sessionConfigRevision, sessionChunkBeats);
    };
    hooks.sessionCodecLossless = [this] { return sessionLossless.load(); };
    hooks.tearingDown = [this] { return engineStopped.load() || connectivity.isShuttingDown(); };
    hooks.sendToPeers = [this] (const juce::MemoryBlock& message) { connectivity.broadcastToPeers (message); };
    hooks.surfacePeerStream = [this] (std::uint32_t slot, int streamId, int streamType, bool audible)
    {
        autoSurfacePeerStream (slot, (std::uint32_t) std::max (0, streamId), (std::uint32_t) std::max (0, streamType),
                               audible);
    };
    hooks.postToMessageThread = [this] (std::function<void()> job) { deliverMessageThreadEvent (std::move (job)); };
    hooks.editsGeneration = [this] { return (std::int64_t) clipEditState.getEditsRevision(); };
    hooks.dropHiddenChunks = [this] (std::vector<engine::Chunk>& chunks) { clipEditState.dropHiddenChunks (chunks); };

    // Greets new peers with the directory, tempo authority and session configuration, and takes theirs.
    bindHubLinkToPeerSession (connectivity.peerSessionHooks, hubLink);

    setHubReceiveLane (&hubLink.receiveMixer, &hubLink.receiveMidi);
    projectCache.streamIdsReadyFlag = &hubLink.leases.idsReady;
}

void PluginProcessor::setInstanceRole (std::int32_t role)
{
    instanceRole.store (role);
    // An instance that never registered (built without a message thread) has no link to change.
    if (! hubLink.isRegistered())
        return;
    // Only a Hub's entry carries its endpoint: tracks stop finding a former Hub at once.
    hubLink.refreshHubRegistration (getProjectCacheId());
    hubLink.applyPlaybackRole();
    hubLink.serviceTrackLink();
    hubLink.wakeTrackLink();
}

bool PluginProcessor::requestRoleChange (std::int32_t role)
{
    if (role < roleHub || role > roleTrackReceive)
        return false;
    const auto current = instanceRole.load();
    if (role == current)
        return true;
    if (role == roleHub)
    {
        if (midiCaptureEdition)
            return false;
        // Two Hubs under one identity would share one cache and one session code.
        forkDuplicatedHubIdentityIfNeeded();
    }
    else if (current == roleHub && ! canLeaveHubRole())
    {
        return false;
    }
    setInstanceRole (role);
    engine::logToDiagnostics ("ROLE: PROC[" + instanceLogTag() + "] role " + juce::String (current) + " -> " +
                              juce::String (role));
    return true;
}

void PluginProcessor::startHubLink()
{
    // The first instance of the project in this process is its Hub; a later one links its track to it. The
    // MIDI edition always sits on a track.
    instanceRole.store (hubLink.chooseInitialHub (getProjectCacheId(), ! midiCaptureEdition));
    hubLink.applyPlaybackRole();
    hubLink.serviceTrackLink();
}

} // namespace kestrove::rewrite
