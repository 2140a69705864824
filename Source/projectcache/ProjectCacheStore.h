#pragma once

#include "engine/chunks/ChunkDiskStore.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/playback/PeerSlotTable.h"
#include "engine/timeline/CaptureStatus.h"
#include "projectcache/OrphanCacheSweep.h"
#include "projectcache/ProjectFolderCopy.h"

#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kestrove::rewrite
{

/** An instance's on-disk project cache: the disk stores of its own chunk store ("self") and of each peer slot
    ("peer-N") inside the project folder under the cache root; attaching, re-pointing, flushing and detaching
    them; restoring offline peer lanes found on disk; the trash statistics; the cache root's health probe; the
    orphan prune timer; and the orphan sweep of the root.

    It reaches its owner only through the hooks below, which the owner fills after construction. Public
    operations run on the message thread unless stated. Loading happens on one attach thread at a time; every
    operation that touches the disk stores waits for it first. */
class ProjectCacheStore
{
public:
    using Job = std::function<void ()>;
    using OrphanSweepOptions = cache_gc::Options;

    /** Results of a probe of the cache root. */
    enum CacheRootState : std::int32_t
    {
        ok = 0,
        unavailable = 1,
        notWritable = 2,
        markerMissing = 3
    };

    struct TrashStats
    {
        bool hasTrashedTakes = false;
        /** Current takes. */
        std::int32_t trashedTakes = 0;
        /** Bytes of all take files. */
        std::int64_t trashBytes = 0;
        /** Whole seconds times 1000; 0 when unreadable. */
        std::int64_t trashModifiedMs = 0;
    };

    /** The housekeeping clock: every 30 s on the message thread. */
    class OrphanPruneTimer : public juce::Timer
    {
    public:
        explicit OrphanPruneTimer (ProjectCacheStore& store) : owner (store) {}
        void timerCallback () override;

    private:
        ProjectCacheStore& owner;
    };

    static constexpr int pruneTimerPeriodMs = 30000;
    static constexpr std::int64_t unforcedProbeSpacingMs = 4999;
    static constexpr std::int64_t slowReprobeSpacingMs = 599999;
    static constexpr std::int64_t orphanStreamGraceMs = 89999;
    static constexpr int maxOrphanKeysPerTick = 64;
    static constexpr std::int64_t initialCacheBudgetBytes = 2147483648LL;

    //==========================================================================================================
    // Hooks (empty until the owner sets them; an empty hook is skipped or its stated default used).

    std::function<juce::String ()> projectCacheId;
    std::function<bool ()> pruneToMarkersOnAttach;
    /** Runs the call on the message thread; unset, it runs at once on the current thread. */
    std::function<void (Job)> postToMessageThread;
    /** Runs a job on a background thread; the trash job and the root probe need it. */
    std::function<void (Job)> runInBackground;
    std::function<juce::String (int)> peerHelloName;
    std::function<juce::String (int)> peerDisplayName;
    std::function<bool (int)> clearPeerSoloMute;
    std::function<void ()> onCacheRootChanged;
    std::function<void ()> reclaimIdentityTick;
    std::function<void ()> settingsTick;
    std::function<bool ()> orphanPruneAllowed;
    std::function<std::map<int, std::set<std::uint16_t>> ()> keptFileStreams;
    /** Called with the peer slot table's mutex held: it must not call back into the table. */
    std::function<void (engine::PeerSlot&)> configurePeerSlot;
    std::function<double ()> hostSampleRate;
    std::function<float ()> laneCrossfadeMs;
    std::function<bool ()> freezeEnabled;
    std::function<void (const juce::File&)> onProjectFolderAttached;
    /** The name a user knows a project of the cache by (its session's), for the refusal of a cache move; empty
        when there is none. */
    std::function<juce::String (const juce::String& projectCacheId)> projectName;

    /** Set false when an attach pass starts and true once every store is loaded. */
    std::atomic<bool>* attachedFlag = nullptr;
    /** The hub link's readiness to hand out stream ids: cleared and set with attachedFlag, so that a Hub never
        hands out an id its disk stores already use. */
    std::atomic<bool>* streamIdsReadyFlag = nullptr;
    /** Called on the message thread after the cache root's state changed or a root follow left work behind. */
    std::function<void ()> onCacheHealthChanged;

    /** Wall-clock milliseconds; tests replace it to drive the probe spacing and the orphan prune. */
    std::function<std::int64_t ()> wallClockMs;

    /** The owner's cache budget, kept here for the owner and the editor. */
    std::atomic<std::int64_t> cacheBudgetBytes { initialCacheBudgetBytes };
    std::atomic<std::int32_t> appliedCacheMaxMb { -1 };

    ProjectCacheStore (engine::ChunkStore& ownStore, CaptureStatus* counters,
                       std::function<engine::SettingsFile&()> settings, PeerSlotTable& peerSlots);
    /** Stops the timer, cancels and joins the sweep and the attach pass, then stops every disk store after its
        queue is written. The owner detaches the chunk stores before. */
    ~ProjectCacheStore ();

    ProjectCacheStore (const ProjectCacheStore&) = delete;
    ProjectCacheStore& operator= (const ProjectCacheStore&) = delete;

    //==========================================================================================================
    // Cache root and project folders.

    juce::File cacheRoot () const;
    /** The legacy root while "cacheFolder" is empty, else the empty file. */
    juce::File legacyCacheRoot () const;
    juce::File projectFolder () const;
    /** Forgets a stored root that names the retired default layout and no longer exists. */
    void healRetiredCacheFolder ();
    /** Moves the cache to another root (the default one for the empty file), every project or none. False with
        a problem text for a refused path, and for a target that cannot take every project (notMoved of them,
        named in the text): the cache then stays where it was, whole. False without a text when the folder
        cannot be created or written. */
    bool changeCacheFolder (const juce::File& wanted, int& notMoved, juce::String& problem);
    /** At start, before the stores attach: a move of the cache that a killed process left unfinished is
        finished, so that every project folder is whole under the root in use. */
    void finishInterruptedCacheMove ();

    //==========================================================================================================
    // Attaching and detaching the disk stores.

    /** Restores offline peer lanes found on disk and loads every store on the attach thread. */
    void attachDiskStores ();
    /** Runs the attach sequence for one store on the calling thread. The store's lifetime is held by the shared
        reference (the own store's reference never owns it). */
    void attachOneStore (const std::shared_ptr<engine::ChunkStore>& store, engine::ChunkDiskStore& disk,
                         const juce::File& folder, int slot, bool prune);
    /** Loads and attaches one peer slot's store on the calling thread (any thread), after an attach pass that
        holds the same store has finished with it. */
    void attachPeerStore (int slot);
    /** Points the disk stores at the current folders and attaches them again without loading. */
    void reattachDiskStores ();
    /** Waits for every queued write to reach the old folder, then detaches and stops every disk store. */
    void flushAndDetachDiskStores ();
    /** Detaches and stops every disk store (stop still writes what is queued). */
    void detachDiskStores ();
    /** Waits for a running attach pass to end. */
    void waitForAttachPass ();

    //==========================================================================================================
    // Trash.

    void refreshTrashStats ();
    /** Empties (when asked) and measures the trash on the background runner; done runs on the message thread,
        after the trash statistics took the new measure (unless refreshTrashStats measured it since the request),
        and is told whether an emptying left anything behind.
        A request while a job runs does not queue: its done runs at once, with false. */
    void runCacheTrashJob (bool emptyFirst, std::function<void (bool deleteFailed)> done);
    TrashStats getTrashStats () const;
    /** An emptying job was accepted and has not finished: it deletes whatever the trash holds when it runs. */
    bool isEmptyingTrash() const noexcept { return trashEmptying->load(); }

    //==========================================================================================================
    // Orphan sweep.

    void startOrphanCacheSweep (const juce::StringArray& keep, cache_gc::TailTask tailTask,
                                const OrphanSweepOptions* options);

    //==========================================================================================================
    // Root probe.

    void requestCacheRootProbe (bool force, bool writeProbe);
    CacheRootState getCacheRootState () const noexcept { return (CacheRootState)probe->state.load (); }
    /** The editor takes this (exchange with false) and announces the unavailable cache once. */
    bool takeHealthAnnouncement () noexcept { return probe->healthAnnouncePending.exchange (false); }
    bool isMarkerLost () const noexcept { return probe->markerLost.load (); }
    bool isSlowReprobe () const noexcept { return probe->slowReprobe.load (); }
    bool isProbeInFlight () const noexcept { return probe->inFlight.load (); }

    //==========================================================================================================
    // Orphan prune timer and root following.

    OrphanPruneTimer& getPruneTimer () noexcept { return pruneTimer; }
    void pruneOrphanFileStreams (engine::ChunkStore& store, const std::set<std::uint16_t>& keep,
                                 std::map<std::uint16_t, std::int64_t>& firstSeen, std::int64_t nowMs);
    /** Moves this instance's stores to a root another instance chose. True when they moved. */
    bool followCacheRoot ();

    /** After the last move to another root: chunks that could be neither copied nor written again under it and
        stay only in the old place. Empty when nothing is left behind. */
    juce::String rootFollowProblem () const;

    /** Disk stores, for diagnostics and tests. The peer disk store of a slot is null until first needed. */
    engine::ChunkDiskStore& getOwnDiskStore () noexcept { return ownDisk; }
    engine::ChunkDiskStore* getPeerDiskStore (int slot);
    /** Stops the slot's disk store and destroys it (a lane the user removed); nothing when it has none. */
    void releasePeerDiskStore (int slot);

private:
    /** State the background probe job shares with the store; the job keeps it alive. */
    struct ProbeState
    {
        std::atomic<std::int32_t> state { ok };
        std::atomic<std::int64_t> lastProbeMs { 0 };
        std::atomic<bool> inFlight { false };
        std::atomic<std::int32_t> sequence { 0 };
        std::atomic<bool> markerLost { false };
        std::atomic<bool> slowReprobe { false };
        std::atomic<std::int64_t> lastWriteProbeMs { 0 };
        std::atomic<bool> healthAnnouncePending { false };
    };

    /** What a posted call may check before it touches the store: cleared by the destructor, which runs on the
        message thread like the posted calls. */
    struct Lifetime
    {
        std::atomic<bool> alive { true };
    };

    struct AttachJob
    {
        std::shared_ptr<engine::ChunkStore> store;
        engine::ChunkDiskStore* disk = nullptr;
        juce::File folder;
        int slot = -1;
        /** The root the stores were attached under before, when this pass moves them to another one. */
        juce::File previousFolder;
    };

    std::int64_t now () const;
    engine::SettingsFile& settingsFile () const;
    void post (Job job);
    engine::ChunkDiskStore& peerDiskFor (int slot);
    void restoreOfflinePeerLanes (const juce::File& folder);
    void runAttachPass (std::vector<AttachJob> jobs, bool prune);
    void attachSequence (const std::shared_ptr<engine::ChunkStore>& store, engine::ChunkDiskStore& disk,
                         const juce::File& folder, int slot, bool prune);
    void beginStoreAttach (engine::ChunkStore* store, bool waitForPass);
    void endStoreAttach (engine::ChunkStore* store, bool leavesPass);
    void rewriteMissingFiles (engine::ChunkStore& store, engine::ChunkDiskStore& disk, const juce::File& folder,
                              const juce::File& previousFolder);
    void reportLeftBehind (const juce::File& previousFolder);
    void detachAll (bool flushFirst);
    void afterProbeChange (bool recovered);
    void retryNotPersistedEverywhere ();
    void onPruneTimer ();
    void cancelSweep ();
    /** Moves the project folders and the marker of the old root (and of the legacy root beside the default one)
        into the target; returns how many stayed behind. */
    int moveCacheEntries (const juce::File& oldRoot, const juce::File& target);

    /** One project folder (or the root's marker file) to move. */
    struct CacheMove
    {
        juce::File source;
        juce::File destination;
    };
    /** The entries a move of the root takes; the names of project folders the target already holds. */
    std::vector<CacheMove> planCacheMove (const juce::File& oldRoot, const juce::File& target,
                                          juce::StringArray& present) const;
    /** Moves every entry, or none: false with the names of those that could not move, everything back. */
    bool carryOutCacheMove (const std::vector<CacheMove>& moves, juce::StringArray& stuck);
    juce::String moveRefusal (const juce::StringArray& entries, const juce::String& why) const;

    engine::ChunkStore& ownStore;
    /** A non-owning reference to the own store, so take-persisted hooks can hold every store the same way. */
    const std::shared_ptr<engine::ChunkStore> ownStoreRef;
    CaptureStatus* const counters;
    const std::function<engine::SettingsFile&()> settings;
    PeerSlotTable& peerSlots;

    engine::ChunkDiskStore ownDisk;
    std::mutex peerDisksMutex;
    std::array<std::unique_ptr<engine::ChunkDiskStore>, PeerSlotTable::slotCount> peerDisks;

    std::shared_ptr<std::atomic<bool>> trashJobRunning = std::make_shared<std::atomic<bool>> (false);
    std::shared_ptr<std::atomic<bool>> trashEmptying = std::make_shared<std::atomic<bool>> (false);
    TrashStats trashStats;
    /** Moves with every measure taken on the message thread; message thread only. */
    std::uint64_t trashStatsGeneration = 0;

    juce::File lastCacheRoot;
    const std::shared_ptr<ProbeState> probe = std::make_shared<ProbeState> ();
    const std::shared_ptr<Lifetime> lifetime = std::make_shared<Lifetime> ();

    std::array<std::map<std::uint16_t, std::int64_t>, 1 + PeerSlotTable::slotCount> orphanFirstSeen;
    OrphanPruneTimer pruneTimer { *this };

    std::thread sweepThread;
    std::shared_ptr<cache_gc::Cancellation> sweepCancellation;

    std::thread attachThread;
    std::atomic<bool> attachPassRunning { false };
    /** Stores the running pass still has to attach, and stores being attached right now. */
    std::mutex attachMutex;
    std::condition_variable attachChanged;
    std::set<engine::ChunkStore*> storesInPass;
    std::set<engine::ChunkStore*> storesAttaching;

    mutable std::mutex followMutex;
    juce::String followProblem;
};

} // namespace kestrove::rewrite
