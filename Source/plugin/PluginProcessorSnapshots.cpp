// The copies the editor reads instead of the processor's members: the cloud snapshot, the cache usage rows and
// whether a peer's stream holds audio. Message thread; each takes its locks one at a time.

#include "plugin/PluginProcessor.h"

#include "cloud/CloudErrors.h"

#include <algorithm>
#include <limits>

namespace kestrove::rewrite
{

namespace
{

/** ORs a mixer's playback warnings into the snapshot. */
void addPlaybackWarnings (CloudSnapshot& snapshot, const engine::PlaybackMixer& mixer)
{
    snapshot.loading = snapshot.loading || mixer.windowMiss.load();
    snapshot.blockExceedsWindow = snapshot.blockExceedsWindow || mixer.blockTooLarge.load();
    snapshot.loopBoundaryNotReady = snapshot.loopBoundaryNotReady || mixer.loopPendingThisBlock.load();
}

// The total is the sum of the three types shown in the row, so it always agrees with them; bytes
// of another stream type would not be counted.
void fillUsage (PluginProcessor::CacheUsageRow& row, const engine::ChunkStore& store)
{
    row.entryCount = store.getEntryCount();
    const auto bytes = store.bytesByStreamType();
    row.audioBytes = bytes[engine::streamTypeByte (engine::StreamType::audio)];
    row.midiBytes = bytes[engine::streamTypeByte (engine::StreamType::midi)];
    row.fileBytes = bytes[engine::streamTypeByte (engine::StreamType::file)];
    row.totalBytes = row.audioBytes + row.midiBytes + row.fileBytes;
}

} // namespace

// Builds a fresh snapshot on each call: a copy of the cloud state first, then playback warnings,
// sync figures, the reference binding and the reference library's part. The texts come last
// because they are composed from all of these. The result is shared as const, so a reader can keep
// it while later calls build their own.
std::shared_ptr<const CloudSnapshot> PluginProcessor::getCloudSnapshot()
{
    // The cloud fields come from the state record as the last answers left them.
    std::shared_ptr<CloudSnapshot> snapshot;
    // These locals carry what is read under the cloud state lock to the text step at the end,
    // which runs without that lock.
    juce::String cloudStatus;
    bool accountKnown = false;
    juce::String noticeText;
    juce::String libraryMessage;
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        snapshot = std::make_shared<CloudSnapshot> (cloudState);
        accountKnown = cloudAccountKnown;
        noticeText = cloudNoticeText;
        libraryMessage = libraryStatusText;
        for (auto& project : snapshot->projects)
        {
            // The general flag blocks rejoining for every project; otherwise only the ids
            // withdrawn one by one are blocked.
            project.rejoinUnavailable = rejoinUnavailable || rejoinWithdrawnIds.contains (project.projectId);
            project.syncedHere = ! cloudProjectsNotSyncedHere.contains (project.projectId);
        }
    }
    // The runner's sentence takes its place among the other status sources.
    std::swap (cloudStatus, snapshot->statusText);

    addPlaybackWarnings (*snapshot, ownLaneMixer);
    if (const auto* hubMixer = hubReceiveMixer.load())
        addPlaybackWarnings (*snapshot, *hubMixer);
    {
        // The table stays locked while its mixers are read, because slots are freed under this
        // mutex. Inactive mixers are passed over, so a warning left behind by an idle lane does
        // not show.
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
            if (auto* peer = peerSlots.slotLocked (slot))
                for (const auto* mixer : mixersOfSlot (*peer))
                    if (mixer->active.load())
                        addPlaybackWarnings (*snapshot, *mixer);
    }

    // One copy of the status feeds all the sync fields, so they describe the same moment.
    const auto sync = cloudSync.getStatus();
    snapshot->syncStatus = sync.status;
    snapshot->syncPendingChunks = sync.pendingCount;
    snapshot->syncRetryAtMs = sync.retryAtMs;
    snapshot->syncErrorCode = sync.lastErrorCode;
    snapshot->syncIssueCode = sync.selectionIssue;
    snapshot->uploadedChunks = sync.uploadedChunkCount;
    snapshot->downloadedChunks = sync.downloadedChunkCount;
    snapshot->unavailableChunks = sync.unavailablePlacementCount;
    snapshot->rejectedDownloads = sync.rejectedDownloadCount;
    snapshot->droppedFromQueue = sync.droppedFromQueueCount;
    // Figures the cloud has not reported yet stay unknown (-1), never a real-looking 0.
    snapshot->storageUsedBytes = std::max<std::int64_t> (-1, sync.storageUsedBytes);
    // Any negative figure is shown as unknown: -5 becomes -1, while a reported 0 stays 0.
    snapshot->storageCapBytes = std::max<std::int64_t> (-1, sync.storageCapBytes);
    snapshot->storageWarning = sync.storageWarning;

    const auto view = cloudBinding.referenceView();
    snapshot->stateGeneration = referenceGeneration.load();
    snapshot->referenceOpen = view.open;
    snapshot->referencePersonal = view.personal;
    // A personal reference belongs to no project, so its id is left empty whatever the view
    // carries.
    snapshot->referenceProjectId = view.personal ? juce::String() : view.project;
    // Read once and used again for the texts below, so the restricted flag and the sentences rest
    // on the same value.
    const auto ownershipFlags = captureInventory.ownershipFlags();
    snapshot->ownershipKnown = captureInventory.isOwnershipKnown();
    snapshot->sourceRestricted = (ownershipFlags & capture_inventory_flags::sourceRestricted) != 0;
    snapshot->unconfirmedRecordings = unconfirmedRecordingCount.load();

    // The reference library is only try-locked: while the worker holds it, the last part stands in.
    const auto reference =
        readReferencePart (referenceLibrary.getMutex(), [this] { return buildReferencePart(); }, lastReferencePart);
    // The swap above left this text empty and moved the cloud's sentence to cloudStatus, so
    // nothing is lost here; that sentence returns through the text sources.
    snapshot->statusText = reference->statusText;
    snapshot->referenceLanes = reference->referenceLanes;
    // Needs the account id and members copied from the cloud state as well as the lanes just
    // assigned, so it cannot move further up.
    labelReferenceLanes (snapshot->referenceLanes, snapshot->accountId, snapshot->members);
    snapshot->referenceBytes = reference->referenceBytes;
    snapshot->libraryCounters = reference->libraryCounters;
    // Joined with OR, not assigned: the own, Hub and peer mixers may already have raised these
    // warnings.
    snapshot->loading = snapshot->loading || reference->loading;
    snapshot->blockExceedsWindow = snapshot->blockExceedsWindow || reference->blockExceedsWindow;
    snapshot->loopBoundaryNotReady = snapshot->loopBoundaryNotReady || reference->loopBoundaryNotReady;

    SnapshotTextSources sources;
    // The reference worker's trouble: the recordings it could not fetch, or could not find in cloud storage.
    const auto referenceWorker = referenceSync.getStatus();
    sources.referenceWorkerState = (int) referenceWorker.status;
    // The error code is turned into a sentence only while the worker needs attention, so a code
    // left from an earlier failure is not shown.
    if (referenceWorker.status == engine::CloudSyncWorker::statusNeedsAttention)
        sources.referenceWorkerErrorText = cloudErrorMessage (referenceWorker.lastErrorCode, 0);
    // The count is limited before it is narrowed: 3000000000 becomes 2147483647 instead of turning
    // negative.
    sources.referenceMissingRecordings = (std::int32_t) std::min<std::uint64_t> (
        referenceWorker.unavailablePlacementCount, (std::uint64_t) std::numeric_limits<std::int32_t>::max());
    sources.cloudErrorText = cloudStatus;
    sources.cloudLibraryMessage = libraryMessage;
    sources.libraryServiceStatus = libraryJobs.getStatusText();
    // A worker that is off contributes no selection issue, even if its status still carries one.
    if (sync.status > engine::CloudSyncWorker::statusOff)
        sources.mainWorkerIssueText = engine::cloudSelectionIssueText (sync.selectionIssue);
    sources.projectListLoaded = accountKnown;
    sources.cloudNoticeText = noticeText;
    sources.inventoryFlags = ownershipFlags;
    composeSnapshotTexts (*snapshot, sources);
    // The inventory's message is the last resort, used only when composing left no status text.
    if (snapshot->statusText.isEmpty())
        snapshot->statusText = captureInventory.message();
    return snapshot;
}

// Hands out one row for the own store first, then one for each peer slot that has a store, in slot
// order. An empty visitor ends the call before any store is read.
void PluginProcessor::visitCacheUsage (const std::function<void (const CacheUsageRow&)>& visitor)
{
    if (! visitor)
        return;

    CacheUsageRow own;
    own.live = true;
    fillUsage (own, ownStore);
    visitor (own);

    // The rows are gathered under the table's mutex and handed out after it, so the visitor may call back.
    std::vector<CacheUsageRow> peers;
    {
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        // A slot can be seated without a store; such a slot gets no row. A peer that is no longer
        // live still gets one, marked by its live flag.
        for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
            if (auto* peer = peerSlots.slotLocked (slot); peer != nullptr && peer->store != nullptr)
            {
                CacheUsageRow row;
                row.slot = slot;
                row.live = peer->live.load();
                fillUsage (row, *peer->store);
                peers.push_back (row);
            }
    }
    for (auto& row : peers)
    {
        // The name is looked up after the table lock is released, so it may be newer than the
        // figures in the same row.
        row.name = getPeerDisplayName ((std::uint32_t) row.slot);
        visitor (row);
    }
}

// Asks a peer's store whether a stream holds sound. The answer is for the stream type passed in,
// not for audio alone.
bool PluginProcessor::peerStoreHoldsAudio (std::uint32_t peer, std::uint16_t streamId, engine::StreamType streamType)
{
    // Checked before the cast to int, which could turn a very large id into a negative slot.
    if (peer < 1 || peer > (std::uint32_t) PeerSlotTable::slotCount)
        return false;

    // Stays false unless the callback runs and finds sound.
    bool holds = false;
    peerSlots.withStore ((int) peer, [&] (engine::ChunkStore& store)
                         { holds = store.streamHoldsSound (peer, streamId, engine::streamTypeByte (streamType)); });
    return holds;
}

} // namespace kestrove::rewrite
