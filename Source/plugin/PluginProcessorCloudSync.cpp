// The session cloud worker's side of the processor: its configuration, its readiness flags, and the hooks it
// calls on its own thread (downloaded chunks, the project it acquired or lost access to).

#include "plugin/PluginProcessor.h"

#include "engine/foundation/DiagnosticsLog.h"

namespace kestrove::rewrite
{

void PluginProcessor::configureCloudSync()
{
    const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);

    engine::CloudConfig config;
    config.epochId = cloudBinding.ensureEpochId();
    config.apiBase = accountCredentials.cloudOrigin();
    config.legacySessionId = getProjectHandle();
    config.bearer = accountCredentials.bearerCredential();
    config.projectId = cloudBinding.binding().boundProjectId;
    config.accountIdentity = accountCredentials.accountIdentity();
    config.uploads = true;
    {
        const std::lock_guard<std::mutex> lock (namesMutex);
        config.title = sessionLabel;
    }
    juce::String accountKey;
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        accountKey = uploadAccountKey;
        config.accountId = cloudState.accountId;
        config.placements = cloudState.placementWrites;
        config.placementWrites = cloudState.placementWrites;
        config.permissionGrants = cloudState.permissionGrantsV1;
        config.uploadAttempts = cloudState.uploadAttemptsV1;
        config.uploadAttemptStorageOrigin = cloudState.uploadAttemptStorageOrigin;
        cloudConfig.apiBase = config.apiBase;
        cloudConfig.bearer = config.bearer;
        cloudConfig.accountIdentity = config.accountIdentity;
        cloudConfig.accountId = config.accountId;
    }

    // New recordings are attributed to the account the uploads go out under; an own chunk is offered only
    // once its record reached that account's ownership file, so a copied folder's recordings stay local.
    const auto folder = projectCache.projectFolder();
    captureInventory.bind (folder, accountKey);
    {
        const std::lock_guard<std::mutex> lock (uploadContextMutex);
        uploadContext = { folder, accountKey, config.projectId, config.epochId, cloudCommandGeneration.load() };
    }
    cloudSync.setUploadHooks (
        [this] (const engine::Chunk::Key& key, std::uint64_t hash) { return captureInventory.isConfirmed (key, hash); },
        [this] { recountUnconfirmed(); }, [this] { return captureInventory.ownershipGeneration(); });

    cloudSync.setConfig (config);
    // The journal lives beside the project's own chunk files: an intent is admitted only once its take is on disk.
    cloudSync.setJournal (folder == juce::File() ? nullptr : std::make_shared<engine::CloudSelectionIntents> (folder));
    configureReferenceSync();
    cloudSync.setProjectHooks ([this] (const juce::String& id) { handleAcquiredCloudProject (id); },
                               [this] (const juce::String& id, int status, const juce::String& code, bool confirmed)
                               { handleCloudProjectAccessDenied (id, status, code, confirmed); });

    // The transports give up as soon as the worker is asked to stop, so teardown never waits on the network.
    const auto cancel = [this] { return cloudSync.threadShouldExit(); };
    cloudSync.setTransports (engine::CloudHttpTransport::makeWorkerTransport (cancel),
                             engine::CloudHttpTransport::makePutTransport (cancel),
                             engine::CloudHttpTransport::makeGetTransport (cancel));

    applyCloudSyncEnabled();
    refreshCloudCaptureConsent();

    cloudSync.setDownloadHooks ([this] (engine::Chunk&& chunk, const juce::String& uploader)
                                { storeDownloadedChunk (std::move (chunk), uploader); },
                                [this] (const engine::Chunk::Key& key, std::uint64_t hash)
                                { return hasDownloadedChunk (key, hash); });
    // Cleared while the project cache's stores are (re)loading: a pass then would see an empty own store and
    // empty lanes, take this computer's own takes for a partner's and fetch again what the lanes hold.
    cloudSync.setCacheReadyHook ([this] { return projectCacheLoaded.load(); });

    {
        const std::lock_guard<std::mutex> runLock (cloudWorkerRunMutex);
        if (! engineStopped.load() && ! cloudSync.isThreadRunning())
            cloudSync.startThread (juce::Thread::Priority::low);
    }
    if (cloudSync.syncWanted.load())
        cloudSync.requestPass();

    // A signed-in account whose project list never arrived (a window that never opened runs no invite timer)
    // asks for it here, once, while no other command is in flight.
    bool askProjects = false;
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        askProjects = ! cloudAccountKnown && ! cloudState.busy && config.bearer.isNotEmpty();
    }
    if (askProjects)
        refreshCloudProjects();
}

void PluginProcessor::followProjectFolderWithCloud()
{
    juce::File configured;
    {
        const std::lock_guard<std::mutex> lock (uploadContextMutex);
        configured = uploadContext.folder;
    }
    // Never configured yet: the first configuration takes the folder attached then.
    if (configured == juce::File() || configured == projectCache.projectFolder())
        return;
    // The account stays the same, so the capture keeps running: a chunk it finishes from here on lies in the
    // moved folder, and its record goes to the ownership file there once the inventory is bound to it.
    configureCloudSync();
}

void PluginProcessor::applyCloudSyncEnabled()
{
    bool listLoaded = false;
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        listLoaded = cloudAccountKnown;
    }
    cloudSync.cloudReady.store (listLoaded);

    if (getSettingsMirror().cloudSyncEnabled)
    {
        if (! cloudSync.syncWanted.exchange (true))
        {
            cloudSync.requestPass();
            return;
        }
    }
    else
    {
        cloudSync.syncWanted.store (false);
    }
    // A wake only: the pass itself notices readiness turning on and then forgets its back-off.
    cloudSync.notify();
}

void PluginProcessor::refreshCloudCaptureConsent()
{
    const bool allowed = captureGateOpen.load() || getCloudProjectId().isNotEmpty();
    cloudSync.cloudCaptureConsent.store (allowed);
    cloudSync.notify();
}

void PluginProcessor::storeDownloadedChunk (engine::Chunk&& chunk, const juce::String&)
{
    // Session audio from the cloud plays in the primary peer lane, whoever uploaded it; never a take this
    // computer holds as its own, which would play twice, once as a partner's.
    const int target = primarySlotId;
    if (target < 1 || target > PeerSlotTable::slotCount)
        return;
    auto ownKey = chunk.key;
    ownKey.peer = 0;
    std::uint64_t ownHash = 0;
    if (ownStore.contentHashOf (ownKey, ownHash) && ownHash == chunk.contentHash)
        return;
    std::shared_ptr<engine::ChunkStore> store;
    {
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        if (auto* peer = peerSlots.slotLocked (target))
            store = peer->store;
    }
    if (store == nullptr)
        return;
    chunk.key.peer = (std::uint32_t) target;
    store->put (std::move (chunk), false);

    // A lane that held nothing when the audio was prepared stays inactive, and an inactive lane never bakes:
    // like a restored offline lane, it plays once it holds chunks. Only the slot that still holds this store.
    peerSlots.withSlot (target,
                        [&store] (engine::PeerSlot& peer)
                        {
                            if (peer.store == store && peer.mainMixer != nullptr)
                                peer.mainMixer->active.store (true);
                        });
}

bool PluginProcessor::hasDownloadedChunk (const engine::Chunk::Key& key, std::uint64_t contentHash)
{
    const int target = primarySlotId;
    if (target < 1 || target > PeerSlotTable::slotCount)
        return false;
    std::shared_ptr<engine::ChunkStore> store;
    {
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        if (auto* peer = peerSlots.slotLocked (target))
            store = peer->store;
    }
    if (store == nullptr)
        return false;
    auto slotKey = key;
    slotKey.peer = (std::uint32_t) target;
    std::uint64_t held = 0;
    return store->contentHashOf (slotKey, held) && held == contentHash;
}

} // namespace kestrove::rewrite
