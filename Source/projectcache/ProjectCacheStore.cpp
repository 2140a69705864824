/*
 * Loads a project's takes from disk into the own chunk store and the peer slots' stores, and pairs
 * each with a disk store that writes new takes. attachDiskStores builds one job per store and
 * gives them to a single attach thread; attachPeerStore runs the same attachSequence on its
 * caller's thread. Two sets under attachMutex keep both from working on one store at once, while
 * peerDisksMutex guards only the table of peer disk stores. Repointing or detaching everything
 * joins the attach thread first. Trash jobs measure in the background and hand their result back
 * through the message-thread hook.
 */
#include "projectcache/ProjectCacheStore.h"

#include "engine/capture/SilenceGate.h"
#include "engine/chunks/ChunkFile.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/SettingsKeys.h"
#include "projectcache/CacheRoot.h"

#include <algorithm>

namespace kestrove::rewrite
{

namespace
{

// Upper end of the clamp on the laneCrossfadeMs hook: 35 becomes 20, and a negative value becomes
// 0.
constexpr float maxLaneCrossfadeMs = 20.0f;
// Stands in when the hostSampleRate hook is unset or returns zero or less, so a restored mixer is
// never prepared with an unusable rate.
constexpr double fallbackSampleRate = 48000.0;

// Slots count from 1. Restoring, attaching and reattaching must build the same name, or a lane's
// takes are not found again.
juce::String peerFolderName (int slot)
{
    return cache_layout::peerFolderPrefix + juce::String (slot);
}

ProjectCacheStore::TrashStats measureTrash (const juce::File& trash)
{
    ProjectCacheStore::TrashStats stats;

    if (!trash.isDirectory ())
        return stats;

    stats.trashedTakes = countChunkFiles (trash, stats.trashBytes);
    stats.hasTrashedTakes = stats.trashedTakes > 0;
    const auto modifiedMs = trash.getLastModificationTime ().toMilliseconds ();
    // The integer division cuts to whole seconds: 1712345678 becomes 1712345000. A time of zero or
    // below is reported as 0.
    stats.trashModifiedMs = modifiedMs > 0 ? modifiedMs / 1000 * 1000 : 0;
    return stats;
}

/** Runs an attach step that must not let an exception leave the thread. */
template<typename Step>
void guarded (const char* what, Step&& step)
{
    // An exception that left a thread function would end the process. As it is swallowed here, the
    // code after a guarded step still runs, so endStoreAttach releases the store even when loading
    // threw.
    try
    {
        step ();
    }
    catch (const std::exception& e)
    {
        engine::logToDiagnostics (juce::String ("CACHE: ") + what + " threw: " + e.what () +
                                  " (suppressed to avoid std::terminate)");
    }
    catch (...)
    {
        engine::logToDiagnostics (juce::String ("CACHE: ") + what + " threw (suppressed to avoid std::terminate)");
    }
}

} // namespace

// ownStoreRef has a deleter that does nothing: attach jobs can hold the own store like a peer
// store, but the reference does not keep it alive. The caller's store must therefore outlive this
// object, and so must the slot table.
ProjectCacheStore::ProjectCacheStore (engine::ChunkStore& own, CaptureStatus* counterRecord,
                                      std::function<engine::SettingsFile&()> settingsProvider, PeerSlotTable& slotTable)
    : ownStore (own), ownStoreRef (&own, [] (engine::ChunkStore*) {}), counters (counterRecord),
      settings (std::move (settingsProvider)), peerSlots (slotTable)
{
    // The own takes are the ones the cloud journal checks on disk before an upload: what this store wrote or read
    // and verified is recorded, so that check does not read a take of several MiB back again.
    ownDisk.setRecordsVerifiedTakes (true);
}

ProjectCacheStore::~ProjectCacheStore ()
{
    pruneTimer.stopTimer ();
    // A trash result posted earlier but run after this point finds the flag cleared or the weak
    // reference expired, and then leaves the members alone.
    lifetime->alive = false;
    // Cancelled before the join below, so the destructor need not sit through a whole sweep.
    cancelSweep ();

    if (sweepThread.joinable ())
        sweepThread.join ();

    // Attach jobs hold raw pointers to the disk stores, so the pass must end before any of those
    // is destroyed.
    waitForAttachPass ();
    sweepCancellation.reset ();

    // Each stops its writer once its queue is on disk.
    for (int index = PeerSlotTable::slotCount - 1; index >= 0; --index)
        peerDisks[(std::size_t)index].reset ();

    ownDisk.stop ();
}

std::int64_t ProjectCacheStore::now () const
{
    return wallClockMs ? wallClockMs () : juce::Time::currentTimeMillis ();
}

engine::SettingsFile& ProjectCacheStore::settingsFile () const
{
    return settings ();
}

// Without the hook the job has already run when this returns, so a caller must not hold a lock
// that the job takes.
void ProjectCacheStore::post (Job job)
{
    if (postToMessageThread)
        postToMessageThread (std::move (job));
    else
        job ();
}

// Creates the slot's disk store on first use. The slot must already be within 1 to slotCount, as
// slot 3 maps straight to element 2. The reference stays valid until the slot's disk store is
// released or this object is destroyed.
engine::ChunkDiskStore& ProjectCacheStore::peerDiskFor (int slot)
{
    const std::lock_guard<std::mutex> lock (peerDisksMutex);
    auto& disk = peerDisks[(std::size_t)slot - 1];

    if (disk == nullptr)
        disk = std::make_unique<engine::ChunkDiskStore> ();

    disk->setCounterRecord (counters);
    return *disk;
}

// Unlike peerDiskFor this creates nothing: a slot without a disk store gives null, as does a
// number out of range. The lock covers the lookup only, not the later use of the pointer.
engine::ChunkDiskStore* ProjectCacheStore::getPeerDiskStore (int slot)
{
    if (slot < 1 || slot > PeerSlotTable::slotCount)
        return nullptr;

    const std::lock_guard<std::mutex> lock (peerDisksMutex);
    return peerDisks[(std::size_t)slot - 1].get ();
}

void ProjectCacheStore::releasePeerDiskStore (int slot)
{
    if (slot < 1 || slot > PeerSlotTable::slotCount)
        return;

    std::unique_ptr<engine::ChunkDiskStore> disk;
    {
        const std::lock_guard<std::mutex> lock (peerDisksMutex);
        // From here on getPeerDiskStore returns null for the slot, and a later attach builds a new
        // disk store. The old one is destroyed when this function returns.
        disk = std::move (peerDisks[(std::size_t)slot - 1]);
    }
    // Stopped (its writer joined) outside the table's lock.
    if (disk != nullptr)
        disk->stop ();
}

//==============================================================================================================
// Attaching.

void ProjectCacheStore::waitForAttachPass ()
{
    // Not joinable before the first pass or after an earlier join, so repeated calls return at
    // once. The attach thread must not call this, as it cannot join itself.
    if (attachThread.joinable ())
        attachThread.join ();
}

// Claims a store, blocking while another thread has it. With waitForPass it also waits until the
// running pass has finished with the store. The pass itself must give false: its own stores are in
// storesInPass until it ends them, so it would wait for itself forever.
void ProjectCacheStore::beginStoreAttach (engine::ChunkStore* store, bool waitForPass)
{
    std::unique_lock<std::mutex> lock (attachMutex);
    attachChanged.wait (
        lock, [&] { return storesAttaching.count (store) == 0 && (!waitForPass || storesInPass.count (store) == 0); });
    // Inserted under the same lock that checked the condition, so two waiting threads cannot both
    // claim the store.
    storesAttaching.insert (store);
}

// Releases the claim. Only the pass sets leavesPass, which lets an attachPeerStore waiting for the
// whole pass over this store go on.
void ProjectCacheStore::endStoreAttach (engine::ChunkStore* store, bool leavesPass)
{
    {
        const std::lock_guard<std::mutex> lock (attachMutex);
        storesAttaching.erase (store);

        if (leavesPass)
            storesInPass.erase (store);
    }

    // Waiters may want different stores, so all are woken and each checks its own condition again.
    attachChanged.notify_all ();
}

// Creates a slot for each peer folder that holds chunk files, so a peer's recorded lane exists
// without the peer being connected. The lane is not made active here: runAttachPass does that once
// chunks are loaded.
void ProjectCacheStore::restoreOfflinePeerLanes (const juce::File& folder)
{
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
    {
        const auto peerFolder = folder.getChildFile (peerFolderName (slot));

        if (!peerFolder.isDirectory () || countMatchingFiles (peerFolder, "*.kschunk") == 0)
            continue;

        // The empty call only asks whether the slot exists. The answer is needed below, after
        // ensureSlot may have created it.
        const bool existed = peerSlots.withSlot (slot, [] (engine::PeerSlot&) {});

        if (!existed && peerSlots.ensureSlot (slot) == 0)
            continue;

        // Under the table's mutex: the slot cannot be freed while its mixer is set up.
        peerSlots.withSlot (slot,
                            [&] (engine::PeerSlot& peer)
                            {
                                if (configurePeerSlot)
                                    configurePeerSlot (peer);

                                // A slot that was there before keeps its mixer as it is; only a
                                // newly created lane is prepared and started.
                                if (existed || peer.mainMixer == nullptr)
                                    return;

                                auto& mixer = *peer.mainMixer;
                                const auto rate = hostSampleRate ? hostSampleRate () : 0.0;
                                mixer.crossfadeMs = juce::jlimit (0.0f, maxLaneCrossfadeMs,
                                                                  laneCrossfadeMs ? laneCrossfadeMs () : 0.0f);
                                mixer.prepare ((std::uint32_t)slot, 0,
                                               engine::streamTypeByte (engine::StreamType::audio),
                                               rate > 0.0 ? rate : fallbackSampleRate);

                                if (!mixer.isThreadRunning ())
                                    mixer.startThread ();

                                mixer.setFrozen (freezeEnabled && freezeEnabled ());
                            });
    }
}

void ProjectCacheStore::attachDiskStores ()
{
    // A new thread must not be assigned over one that is still joinable, which would terminate the
    // process, and the last pass may still be using the disk stores.
    waitForAttachPass ();

    if (attachedFlag != nullptr)
        *attachedFlag = false;
    if (streamIdsReadyFlag != nullptr)
        *streamIdsReadyFlag = false;

    const auto folder = projectFolder ();
    // Must come before the snapshot below, so that the lanes restored here get an attach job too.
    restoreOfflinePeerLanes (folder);

    // Moving to another root: whatever the stores hold that did not arrive there is written again.
    const auto root = cacheRoot ();
    // On the first attach lastCacheRoot is empty, which does not count as a move. A change of
    // project under the same root does not either.
    const bool rootChanged = lastCacheRoot != juce::File () && lastCacheRoot != root;
    const auto previousFolder =
        rootChanged ? lastCacheRoot.getChildFile (projectCacheId ? projectCacheId () : juce::String ()) : juce::File ();

    std::vector<AttachJob> jobs;
    ownDisk.setCounterRecord (counters);
    // The own store is first in the pass. Its slot of -1 makes runAttachPass skip the peer
    // counters and the lane activation.
    jobs.push_back ({ ownStoreRef, &ownDisk, folder.getChildFile (cache_layout::ownFolderName), -1,
                      rootChanged ? previousFolder.getChildFile (cache_layout::ownFolderName) : juce::File () });

    for (const auto& slot : peerSlots.snapshot ())
    {
        if (slot.store == nullptr)
            continue;

        const auto name = peerFolderName (slot.slotId);
        jobs.push_back ({ slot.store, &peerDiskFor (slot.slotId), folder.getChildFile (name), slot.slotId,
                          rootChanged ? previousFolder.getChildFile (name) : juce::File () });
    }

    // Asked once on the calling thread, so every store in the pass is treated alike.
    const bool prune = pruneToMarkersOnAttach && pruneToMarkersOnAttach ();

    {
        // Registered before the thread starts: an attachPeerStore called right after this waits
        // for the pass even if its store's turn has not come.
        const std::lock_guard<std::mutex> lock (attachMutex);

        for (const auto& job : jobs)
            storesInPass.insert (job.store.get ());
    }

    // Set before the thread exists. Set afterwards, it could overwrite the false that a very short
    // pass has already stored.
    attachPassRunning = true;
    attachThread =
        std::thread ([this, jobs = std::move (jobs), prune] () mutable { runAttachPass (std::move (jobs), prune); });

    // What was learned about the old root's marker says nothing about the new root.
    if (rootChanged)
    {
        probe->markerLost = false;
        probe->slowReprobe = false;
    }

    // Updated only now, since rootChanged and previousFolder were worked out from the old value.
    lastCacheRoot = root;
    requestCacheRootProbe (true, true);

    // The pass may still be loading when this hook runs; attachedFlag tells when it has ended.
    if (onProjectFolderAttached)
        onProjectFolderAttached (projectFolder ());
}

void ProjectCacheStore::runAttachPass (std::vector<AttachJob> jobs, bool prune)
{
    for (auto& job : jobs)
    {
        auto& store = *job.store;
        beginStoreAttach (&store, false);

        guarded ("attach pass",
                 [&]
                 {
                     attachSequence (job.store, *job.disk, job.folder, job.slot, prune);

                     // Set only when the root changed. It runs after the sequence, when the disk
                     // store already points at the new folder and its writer is running.
                     if (job.previousFolder != juce::File ())
                         rewriteMissingFiles (store, *job.disk, job.folder, job.previousFolder);
                 });

        // Also reached when the step threw; otherwise a thread waiting for this store would never
        // wake.
        endStoreAttach (&store, true);

        if (job.slot < 1)
            continue;

        const auto loaded = store.getEntryCount ();

        if (counters != nullptr)
            counters->peerSlotLoadedCounts[(std::size_t)job.slot - 1] = loaded;

        // A restored offline lane plays once it holds chunks. The slot may have been freed and its number
        // reused meanwhile: only the slot that still holds this store is touched.
        if (loaded > 0)
            peerSlots.withSlot (job.slot,
                                [&] (engine::PeerSlot& peer)
                                {
                                    if (peer.store == job.store && peer.mainMixer != nullptr)
                                        peer.mainMixer->active = true;
                                });
    }

    // Set after the last job, whether or not a guarded step threw: the flags mark the end of the
    // pass.
    if (attachedFlag != nullptr)
        *attachedFlag = true;
    if (streamIdsReadyFlag != nullptr)
        *streamIdsReadyFlag = true;

    attachPassRunning = false;
}

// Swaps a store over to a folder: detach, stop, load, repoint, start, attach, in that order. The
// caller must have claimed the store with beginStoreAttach.
void ProjectCacheStore::attachSequence (const std::shared_ptr<engine::ChunkStore>& storeRef,
                                        engine::ChunkDiskStore& disk, const juce::File& folder, int slot, bool prune)
{
    auto& store = *storeRef;
    // With no backend the store cannot hand takes to a disk store that is stopped or still points
    // at the old folder.
    store.setBackend (nullptr);
    // Stopping writes what is still queued, so those takes land in the old folder before the root
    // changes.
    disk.stop ();
    // The disk store's root is still the folder the store's takes were written to before.
    engine::ChunkDiskStore::loadInto (folder, store, slot, disk.getRoot(), disk.recordsVerifiedTakes());
    disk.setRoot (folder);

    // The writer outlives a peer slot's store when the slot is freed: it reaches the store only while it lives.
    const std::weak_ptr<engine::ChunkStore> target = storeRef;
    // Installed while the writer is stopped, so no finished write goes unreported. The content
    // hash goes along with the key to say which take was written.
    disk.setOnTakePersisted (
        [target] (const engine::Chunk::Key& key, std::uint64_t contentHash)
        {
            if (const auto live = target.lock ())
                live->markPersisted (key, contentHash);
        });

    // Started before it becomes the backend, so the first take handed over finds a running writer.
    disk.start ();
    store.setBackend (&disk);

    // The own store's -1 becomes 0, where a plain cast would give 4294967295; peer slot 3 stays 3.
    // Pruning comes before the retry below, so pruned takes are not offered for writing.
    if (prune)
        engine::SilenceGate::pruneStoreToMarkers (store, (std::uint32_t)std::max (slot, 0));

    // Takes that arrived while the backend was null were handed to no writer, so those not yet
    // marked persisted are offered again.
    disk.retryNotPersisted (store);
    store.dropPersistedFilePayloads ();
}

void ProjectCacheStore::attachOneStore (const std::shared_ptr<engine::ChunkStore>& store, engine::ChunkDiskStore& disk,
                                        const juce::File& folder, int slot, bool prune)
{
    // Waits only for another attach of this store, not for a pass that still has it ahead;
    // attachPeerStore is the variant that does.
    beginStoreAttach (store.get (), false);
    guarded ("store attach", [&] { attachSequence (store, disk, folder, slot, prune); });
    endStoreAttach (store.get (), false);
}

void ProjectCacheStore::attachPeerStore (int slot)
{
    if (slot < 1 || slot > PeerSlotTable::slotCount)
        return;

    // The shared reference keeps the store alive through the attach even if the slot is freed
    // meanwhile.
    const auto store = peerSlots.storeOf (slot);

    if (store == nullptr)
        return;

    auto& disk = peerDiskFor (slot);

    // A pass that holds this store attaches it first; the two never work on it together.
    beginStoreAttach (store.get (), true);
    guarded ("peer store attach",
             [&]
             {
                 attachSequence (store, disk, projectFolder ().getChildFile (peerFolderName (slot)), slot,
                                 pruneToMarkersOnAttach && pruneToMarkersOnAttach ());
             });
    // By now the store is in no pass, since beginStoreAttach waited for that, so there is nothing
    // to leave.
    endStoreAttach (store.get (), false);

    if (counters != nullptr)
        counters->peerSlotLoadedCounts[(std::size_t)slot - 1] = store->getEntryCount ();
}

// After a move to another root, compares the store's keys with the files in the new folder. Takes
// still in memory are written from there; file parts whose payload was dropped are read back from
// the previous folder.
void ProjectCacheStore::rewriteMissingFiles (engine::ChunkStore& store, engine::ChunkDiskStore& disk,
                                             const juce::File& folder, const juce::File& previousFolder)
{
    std::vector<engine::Chunk::Key> missing;
    std::vector<engine::Chunk> droppedParts;

    for (const auto& key : store.allKeys ())
    {
        // File index 0 is the current take and 1 the older one. The older file is only required
        // when the store retains a version for the key.
        const bool currentThere = folder.getChildFile (engine::chunkTakeFileName (key, 0)).existsAsFile ();
        const bool olderThere =
            store.retainedCount (key) == 0 || folder.getChildFile (engine::chunkTakeFileName (key, 1)).existsAsFile ();

        if (currentThere && olderThere)
            continue;

        std::vector<engine::Chunk> takes;

        if (!store.getWithVersions (key, takes) || takes.empty ())
            continue;

        // A file part whose payload lives only on disk: its bytes are in the folder it was written to before.
        if (!currentThere && key.streamType == engine::streamTypeByte (engine::StreamType::file) &&
            takes.front ().payload.getSize () == 0)
            droppedParts.push_back (std::move (takes.front ()));
        else
            missing.push_back (key);
    }

    // Handles every key whose bytes are in memory. The dropped parts need the old files and follow
    // one by one.
    store.persistKeysTo (disk, missing);
    int leftBehind = 0;

    for (const auto& part : droppedParts)
    {
        engine::Chunk previous;

        // The hash check keeps a different take under the same file name from replacing the
        // current one. An unreadable or differing file counts as left behind.
        if (engine::readChunkFile (previousFolder.getChildFile (engine::chunkTakeFileName (part.key, 0)), previous) &&
            previous.contentHash == part.contentHash)
            store.put (std::move (previous), false); // attaches the payload again and writes it
        else
            ++leftBehind;
    }

    // With 5 missing keys, 3 dropped parts and 1 of those left behind, the log reports 5 + 3 - 1 =
    // 7 chunks written again.
    if (!missing.empty () || !droppedParts.empty ())
        engine::logToDiagnostics (
            "CACHE: " + juce::String ((int)(missing.size () + droppedParts.size ()) - leftBehind) +
            " chunk(s) missing under " + engine::abbreviatePathForLog (folder.getFullPathName ()) +
            " written again from memory" +
            (leftBehind > 0 ? ", " + juce::String (leftBehind) + " left in " +
                                  engine::abbreviatePathForLog (previousFolder.getFullPathName ())
                            : juce::String ()));

    if (leftBehind > 0)
        reportLeftBehind (previousFolder);
}

// Skips loading, so it suits stores whose content is still in memory after a detach. The running
// pass is joined first because it changes the same roots and backends.
void ProjectCacheStore::reattachDiskStores ()
{
    waitForAttachPass ();
    const auto folder = projectFolder ();

    ownDisk.setRoot (folder.getChildFile (cache_layout::ownFolderName));
    ownDisk.start ();
    ownStore.setBackend (&ownDisk);

    for (const auto& slot : peerSlots.snapshot ())
    {
        auto* disk = getPeerDiskStore (slot.slotId);

        // A slot without a disk store has not been attached yet, so it takes the full sequence,
        // which creates the disk store and loads the folder.
        if (disk == nullptr)
        {
            attachPeerStore (slot.slotId);
            continue;
        }

        disk->setRoot (folder.getChildFile (peerFolderName (slot.slotId)));
        disk->start ();

        if (slot.store != nullptr)
            slot.store->setBackend (disk);
    }
}

// Clears the backends before stopping the writers, so no store hands a take to a stopped one. With
// flushFirst the queues drain while the stores are still attached; a take that arrives after that
// wait is still written by stop.
void ProjectCacheStore::detachAll (bool flushFirst)
{
    waitForAttachPass ();

    if (flushFirst)
        ownDisk.waitForIdle ();

    ownStore.setBackend (nullptr);
    ownDisk.stop ();

    // Pointers are gathered under the lock and used after it, so waiting for slow writes does not
    // block other users of the table.
    std::vector<engine::ChunkDiskStore*> disks;

    {
        const std::lock_guard<std::mutex> lock (peerDisksMutex);

        for (const auto& disk : peerDisks)
            if (disk != nullptr)
                disks.push_back (disk.get ());
    }

    if (flushFirst)
        for (auto* disk : disks)
            disk->waitForIdle ();

    for (const auto& slot : peerSlots.snapshot ())
        if (slot.store != nullptr)
            slot.store->setBackend (nullptr);

    for (auto* disk : disks)
        disk->stop ();
}

void ProjectCacheStore::flushAndDetachDiskStores ()
{
    detachAll (true);
}

void ProjectCacheStore::detachDiskStores ()
{
    detachAll (false);
}

//==============================================================================================================
// Trash.

void ProjectCacheStore::refreshTrashStats ()
{
    // Makes a trash job's older measure void: a job requested at generation 4 finds 5 when it
    // finishes and leaves trashStats alone.
    ++trashStatsGeneration;
    trashStats = measureTrash (projectFolder ().getChildFile (cache_layout::trashFolderName));
}

ProjectCacheStore::TrashStats ProjectCacheStore::getTrashStats () const
{
    return trashStats;
}

void ProjectCacheStore::runCacheTrashJob (bool emptyFirst, std::function<void (bool deleteFailed)> done)
{
    // The exchange tests and claims in one step, so only one job runs at a time.
    if (trashJobRunning->exchange (true))
    {
        // False here means only that no deletion failed, not that the trash was emptied.
        if (done)
            done (false);

        return;
    }

    // The path, flags, hook and generation are copied now, so the background part reads no member
    // of this object, which may be gone by then.
    const auto trash = projectFolder ().getChildFile (cache_layout::trashFolderName);
    const std::weak_ptr<Lifetime> alive = lifetime;
    const auto running = trashJobRunning;
    const auto emptying = trashEmptying;
    const auto postHook = postToMessageThread;
    const auto generation = trashStatsGeneration;

    // Set before the job is handed over, so isEmptyingTrash answers true from the moment of the
    // request.
    if (emptyFirst)
        *emptying = true;

    Job job = [this, alive, running, emptying, postHook, trash, emptyFirst, generation, done = std::move (done)]
    {
        // A file or folder that cannot go (read-only, or a mount point) leaves the trash behind: the caller must
        // not call it emptied.
        const bool deleteFailed = emptyFirst && ! trash.deleteRecursively (false);

        // Measured after the deletion, so whatever could not be removed shows up in the
        // statistics.
        const auto stats = measureTrash (trash);
        // Touches the store only if it still lives, but clears the shared flags and calls done in
        // either case. The flags are cleared first, so done may request another job at once.
        Job finish = [this, alive, running, emptying, stats, deleteFailed, generation, done]
        {
            const auto life = alive.lock ();

            // A reset or an undo measured the trash after this job did: its measure stands.
            if (life != nullptr && life->alive && trashStatsGeneration == generation)
                trashStats = stats;

            *emptying = false;
            *running = false;

            if (done)
                done (deleteFailed);
        };

        // Without the hook the result is applied on whichever thread ran the job.
        if (postHook)
            postHook (std::move (finish));
        else
            finish ();
    };

    // The owner sets the runner before the first job; without one the job runs here rather than never.
    if (runInBackground)
        runInBackground (std::move (job));
    else
        job ();
}

} // namespace kestrove::rewrite
