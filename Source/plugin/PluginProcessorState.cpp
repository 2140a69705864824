// The host state and the instance's identity: the operations through which the project state codec saves and
// restores the instance, the identity steps behind them, and the recent-sessions row. All of them run on the
// thread that saves or restores (usually the message thread); each takes only its owner's lock.

#include "plugin/PluginProcessor.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "hoststate/RecentSessionRecord.h"
#include "reference/ReferenceLaneControls.h"

#include <cmath>

namespace kestrove::rewrite
{

namespace
{
constexpr int stateMaxLabelChars = 64;

bool isSlotIndex (std::int32_t slot)
{
    return slot >= 1 && slot <= PeerSlotTable::slotCount;
}
} // namespace

//==============================================================================================================
// Host state entry points.

void PluginProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    stateCodec.save (destData);
}

void PluginProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    stateCodec.restore (data, sizeInBytes);
}

//==============================================================================================================
// What a save reads.

ProjectStateCodec::Snapshot PluginProcessor::captureState()
{
    ProjectStateCodec::Snapshot snapshot;
    {
        const std::lock_guard<std::mutex> lock (namesMutex);
        snapshot.displayName = localDisplayName;
        snapshot.sessionLabel = sessionLabel;
    }
    snapshot.projectCacheId = getProjectCacheId();
    snapshot.cloudReferenceChoices = referenceChoicesJson();
    cloudBinding.fillSnapshot (snapshot);

    {
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
            if (auto* peer = peerSlots.slotLocked (slot); peer != nullptr && peer->displayName.isNotEmpty())
                snapshot.peers.push_back ({ slot, peer->displayName, 0 });
    }
    // Read after the table lock is gone: the service takes its lane lock before the table's, never after.
    for (auto& peer : snapshot.peers)
        peer.lastSeen = connectivity.getLastSeenMs ((unsigned) peer.slot);

    snapshot.instanceRole = instanceRole.load();
    snapshot.hubCaptureMaster = hubCaptureMaster.load();
    snapshot.sendContributeEnabled = sendContributeEnabled.load();
    snapshot.hubAcceptSpokeCaptures = hubLink.hubAcceptSpokeCaptures.load();
    snapshot.chunkBeats = getChunkBeats();
    {
        const std::lock_guard<std::mutex> lock (hubLink.stateMutex);
        const auto& link = hubLink.linkFields;
        snapshot.recvPeerSlot = link.recvPeerSlot;
        snapshot.recvStreamId = link.recvStreamId;
        snapshot.recvStreamType = link.recvStreamType;
        snapshot.sendStreamName = link.sendStreamName;
        snapshot.hubProjectId = link.hubProjectId;
    }
    snapshot.recvPresent = snapshot.recvPeerSlot >= 0;
    snapshot.sendStreamIsMidi = ! isMidiInstance() && sendStreamType.load() == 1;
    snapshot.sendStreamId = hubLink.sendStreamId.load();
    snapshot.hubNextSendStreamId = hubLink.leases.nextSendStreamId.load();
    {
        const std::lock_guard<std::mutex> lock (hubLink.blockedMutex);
        snapshot.spokeStreamCapturePaused.assign (hubLink.blockedStreams.begin(), hubLink.blockedStreams.end());
    }
    for (const auto& offset : peerOffsetBeats)
        snapshot.peerOffsets.push_back (offset.load());

    snapshot.importedReferenceControls = reference_controls::toJson (importedLanes);
    snapshot.selfDryGain = selfDryGain.load();
    snapshot.dawFingerprint = formatDawFingerprint (currentDawFingerprint());
    return snapshot;
}

juce::String PluginProcessor::getCloudDeviceTag()
{
    auto& store = engine::settingsFile();
    auto tag = store.getString (engine::settings_keys::cloudDeviceTag, {});

    if (tag.isEmpty())
    {
        tag = juce::Uuid().toDashedString();
        store.setValue (engine::settings_keys::cloudDeviceTag, tag);
        store.save();
    }

    return tag;
}

void PluginProcessor::noteStateSaved (bool fromLiveState)
{
    if (fromLiveState)
        identityCommitted.store (true);

    recordRecentSession();
}

//==============================================================================================================
// What a restore applies.

juce::String PluginProcessor::getProjectCacheId()
{
    const std::lock_guard<std::mutex> lock (cacheIdMutex);
    return projectCacheId;
}

juce::String PluginProcessor::getLinkSendStreamName()
{
    const std::lock_guard<std::mutex> lock (hubLink.stateMutex);
    return hubLink.linkFields.sendStreamName;
}

juce::String PluginProcessor::getLinkHubProjectId()
{
    const std::lock_guard<std::mutex> lock (hubLink.stateMutex);
    return hubLink.linkFields.hubProjectId;
}

bool PluginProcessor::claimProjectCacheId (const juce::String& id)
{
    // Checked and moved in one step under the registry's lock: two instances never both take one id.
    return hubLink.setHubIdentity (id);
}

void PluginProcessor::restoreDisplayName (const juce::String& name)
{
    const auto trimmed = name.trim();
    const std::lock_guard<std::mutex> lock (namesMutex);

    // A generic name ("guest", "host user", ...) says nothing about the user; an account name always wins. Nor
    // does the stand-in a project saved while no name was set: it would hide the name the user chose since.
    const bool standIn = trimmed.equalsIgnoreCase (engine::defaultDisplayName);
    if (accountDisplayName.isEmpty() && trimmed.isNotEmpty() && ! standIn &&
        engine::normaliseDisplayName (trimmed) == trimmed)
        localDisplayName = trimmed;
}

void PluginProcessor::adoptProjectCacheIdentity (const juce::String& cacheId, const juce::String& handle)
{
    identity.adoptProjectCacheIdentity (cacheId, handle);
}

void PluginProcessor::applyCloudBinding (const juce::String& projectId, const juce::String& epochId,
                                         const juce::String& epochDevice, bool adopted)
{
    const auto notSynced = getCloudProjectsNotSyncedHere();
    cloudBinding.applyRestoredBinding (projectId, epochId, epochDevice, adopted, getCloudDeviceTag(),
                                       [&notSynced] (const juce::String& id) { return notSynced.contains (id); });

    // The restored binding and epoch come with the state's project handle. The worker was configured for the
    // instance's values before them; left so, it would keep syncing the old session, or create a project of its
    // own instead of syncing the bound one. Before the account is known, the project list's answer configures
    // it with the restored values anyway.
    bool accountKnown = false;
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        accountKnown = cloudAccountKnown;
    }
    if (accountKnown)
        configureCloudSync();
}

void PluginProcessor::applyImportedReferenceControls (const juce::String&, const juce::String& json)
{
    reference_controls::apply (importedLanes, json);
}

void PluginProcessor::setCloudReferenceChoices (const juce::String& choices)
{
    cloudBinding.setReferenceChoices (choices);
}

void PluginProcessor::applyCloudReferenceState (const juce::String& project, bool personal, bool open,
                                                const juce::String& captureOwner, bool openPresent)
{
    cloudBinding.applyReferenceState (project, personal, open, captureOwner, openPresent);
    referenceGeneration.fetch_add (1);
    configureReferenceSync();
    // Signed out there is nothing to ask; the sign-in sentence would stand for every restored project.
    if (accountCredentials.bearerCredential().isNotEmpty() && accountCredentials.cloudOrigin().isNotEmpty())
        refreshCloudProjects();
}

void PluginProcessor::setSessionLabel (const juce::String& label)
{
    const std::lock_guard<std::mutex> lock (namesMutex);
    sessionLabel = label.substring (0, stateMaxLabelChars).trim();
}

std::vector<engine::RecentSessionEntry> PluginProcessor::copyRecentSessions()
{
    const std::lock_guard<std::mutex> lock (recentSessions.mutex);
    return recentSessions.rows;
}

void PluginProcessor::forgetRecentSession (const juce::String& sessionId)
{
    if (sessionId.isEmpty())
        return;
    RecentSessionList::PendingChange change;
    change.entry.sessionId = sessionId;
    change.remove = true;
    const std::lock_guard<std::mutex> lock (recentSessions.mutex);
    recentSessions.put (change);
    recentSessions.save (sessionId);
}

juce::String PluginProcessor::getSessionLabel() const
{
    const std::lock_guard<std::mutex> lock (namesMutex);
    return sessionLabel;
}

void PluginProcessor::restoreKeptLane (std::int32_t slot, const juce::String& name, std::int64_t lastSeen)
{
    if (isSlotIndex (slot))
        connectivity.restoreKeptLane ((unsigned) slot, name, lastSeen);
}

void PluginProcessor::applyRestoredLinkState (const ProjectStateCodec::LinkState& link)
{
    bool sourceChanged = false;
    {
        const std::lock_guard<std::mutex> lock (hubLink.stateMutex);
        auto& fields = hubLink.linkFields;

        if (link.recvPresent)
        {
            sourceChanged = fields.recvPeerSlot != link.recvPeerSlot || fields.recvStreamId != link.recvStreamId ||
                            fields.recvStreamType != link.recvStreamType;
            fields.recvPeerSlot = link.recvPeerSlot;
            fields.recvStreamId = link.recvStreamId;
            fields.recvStreamType = link.recvStreamType;
        }

        fields.sendStreamName = link.sendStreamName;
        // Until it is reached, the named Hub may simply not be restored yet.
        if (fields.hubProjectId != link.hubProjectId || link.hubProjectId.isEmpty())
            fields.awaitingChosenHub = link.hubProjectId.isNotEmpty();
        fields.hubProjectId = link.hubProjectId;
    }

    // As for a source picked in the window; the restore's link pass mirrors the new source.
    if (sourceChanged)
        hubLink.restartReceiveMirror();
}

void PluginProcessor::raiseNextSendStreamId (std::uint32_t streamId)
{
    auto& next = hubLink.leases.nextSendStreamId;
    auto current = next.load();
    while (streamId > current && ! next.compare_exchange_weak (current, streamId))
    {
    }
}

void PluginProcessor::setSpokeStreamCapturePaused (const std::set<std::uint16_t>& streamIds)
{
    const std::lock_guard<std::mutex> lock (hubLink.blockedMutex);
    hubLink.blockedStreams = streamIds;
}

void PluginProcessor::setPeerOffset (std::int32_t index, double beats)
{
    if (index < 0 || index >= PeerSlotTable::slotCount)
        return;

    peerOffsetBeats[(std::size_t) index].store (beats);
    const auto applied = std::isfinite (beats) ? juce::jlimit (-maxLaneOffsetBeats, maxLaneOffsetBeats, beats) : 0.0;

    std::vector<engine::PlaybackMixer*> mixers;
    {
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        if (auto* peer = peerSlots.slotLocked (index + 1))
            mixers = mixersOfSlot (*peer);
    }
    for (auto* mixer : mixers)
        mixer->offsetBeats.store (applied);
}

double PluginProcessor::getPeerOffset (int slot) const
{
    return isSlotIndex (slot) ? peerOffsetBeats[(std::size_t) slot - 1].load() : 0.0;
}

void PluginProcessor::refreshHubLink()
{
    // An instance that never registered (one built without a message thread) stays out of the registry.
    if (! hubLink.isRegistered())
        return;
    hubLink.refreshHubRegistration (getProjectCacheId());
    hubLink.serviceTrackLink();
    hubLink.wakeTrackLink();
}

//==============================================================================================================
// Identity.

juce::String PluginProcessor::getProjectHandle()
{
    const std::lock_guard<std::mutex> lock (projectHandleMutex);
    return projectHandle;
}

void PluginProcessor::storeProjectHandle (const juce::String& handle)
{
    const std::lock_guard<std::mutex> lock (projectHandleMutex);
    projectHandle = handle;
}

void PluginProcessor::setProjectHandle (const juce::String& handle)
{
    identity.setProjectHandle (handle);
}

bool PluginProcessor::forkDuplicatedHubIdentityIfNeeded()
{
    return identity.forkDuplicatedHubIdentityIfNeeded();
}

PendingIdentityReclaim PluginProcessor::pendingIdentityReclaim()
{
    return identity.pendingIdentityReclaim();
}

int PluginProcessor::reclaimSavedIdentity()
{
    return identity.reclaimSavedIdentity();
}

void PluginProcessor::keepAsSeparateCopy()
{
    if (stateCodec.getPendingIdentity().pending)
        stateCodec.clearPendingRestore();
    markStateRestored();
}

bool PluginProcessor::applySessionIdentity (const engine::RecentSessionEntry& row)
{
    return identity.applySessionIdentity (row);
}

void PluginProcessor::tryIdentityReclaim()
{
    const auto reclaim = identity.pendingIdentityReclaim();

    if (reclaim.pending && reclaim.free && identity.reclaimSavedIdentity() == reclaim_outcome::restored)
        engine::logToDiagnostics ("PROC[" + instanceLogTag() + "] identity reclaimed automatically: " +
                                  reclaim.savedId + " came free, taking its lanes and cache back");
}

void PluginProcessor::storeProjectCacheId (const juce::String& cacheId)
{
    {
        const std::lock_guard<std::mutex> lock (cacheIdMutex);
        projectCacheId = cacheId;
    }
    {
        const std::lock_guard<std::mutex> lock (hubLink.stateMutex);
        hubLink.linkFields.ownIdentity = cacheId;
    }
    if (hubLink.isRegistered())
        hubLink.refreshHubRegistration (cacheId);
}

bool PluginProcessor::isIdHeldByAnotherInstance (const juce::String& cacheId)
{
    return hubLink.isIdentityHeldByAnother (cacheId);
}

bool PluginProcessor::isIdUsedByAnotherHub (const juce::String& cacheId)
{
    return hubLink.isIdentityHeldByAnother (cacheId, true);
}

std::set<std::uint16_t> PluginProcessor::endFreshStreamIds()
{
    // What tracks contributed under those ids is theirs to contribute again under their new ones; left in the
    // store, it would join (or replace) the adopted project's own streams of the same ids.
    auto handedOut = hubLink.leases.startNewStore();
    ownStore.forgetOwnStreams (handedOut);
    return handedOut;
}

void PluginProcessor::setLinkHubProjectId (const juce::String& cacheId, bool clearChosenHub)
{
    // The cache id is this instance's own identity in the link; the chosen Hub is another instance's.
    if (clearChosenHub)
    {
        hubLink.resetForFork (cacheId);
        return;
    }
    const std::lock_guard<std::mutex> lock (hubLink.stateMutex);
    hubLink.linkFields.ownIdentity = cacheId;
}

void PluginProcessor::resetSessionForFork()
{
    for (const auto& slot : peerSlots.snapshot())
        if (slot.store != nullptr)
            slot.store->clear();

    {
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
        {
            auto* peer = peerSlots.slotLocked (slot);
            if (peer == nullptr)
                continue;
            if (slot == primarySlotId)
            {
                for (auto* mixer : mixersOfSlot (*peer))
                    mixer->active.store (false);
                peer->displayName.clear();
                peer->helloName.clear();
                peerSlots.markVacatedLocked (slot);
            }
            else
            {
                peerSlots.freeSlotLocked (slot);
            }
        }
    }
    clearPeerSoloMute ((std::uint32_t) primarySlotId);
    // The lanes' shared files go with them: whoever is seated on a slot next numbers their files from 1 again,
    // and an old row would take their first offer for a known one.
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
        attachmentLedger.forgetPeerOffers ((std::uint32_t) slot);

    ownStore.clear();
    {
        const std::lock_guard<std::mutex> lock (sessionAuthority.mutex);
        sessionAuthority.resetLocked();
    }
    {
        const std::lock_guard<std::mutex> lock (sessionTempo.mutex);
        for (auto& [slot, entry] : sessionTempo.TempoPeers)
            entry.points.clear();
        sessionTempo.tempoMap.clear();
        sessionTempo.currentTempoMap.clear();
        sessionTempo.tempoAuthority = 0;
        sessionTempo.tempoAuthPeer = 0;
        sessionTempo.tempoAuthName.clear();
        sessionTempo.tempoEpoch = 0;
        sessionTempo.tempoEpochMine = false;
        sessionTempo.tempoWarn = true;
        sessionTempo.highestEpochSeen = 0;
        sessionTempo.epochOwnerSlot = 0;
    }
    connectivity.clearLastSeen();
    connectedPeers.store (0);
}

void PluginProcessor::setPeerTempoMap (std::int32_t slot, const std::vector<TempoPoint>& points)
{
    const std::lock_guard<std::mutex> lock (sessionTempo.mutex);
    sessionTempo.TempoPeers[(std::uint32_t) slot].points = points;
}

void PluginProcessor::recordRecentSession()
{
    RecentSessionFacts facts;
    facts.handle = getProjectHandle();
    facts.label = getSessionLabel();
    facts.cacheId = getProjectCacheId();
    facts.nowMs = juce::Time::currentTimeMillis();
    facts.cachedBytes = ownStore.getBytesInMemory();

    {
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
            if (auto* peer = peerSlots.slotLocked (slot))
            {
                if (peer->displayName.isNotEmpty())
                    facts.peerNames.add (peer->displayName);
                if (peer->store != nullptr)
                    facts.cachedBytes += peer->store->getBytesInMemory();
            }
    }

    rewrite::recordRecentSession (recentSessions, facts);
}

} // namespace kestrove::rewrite
