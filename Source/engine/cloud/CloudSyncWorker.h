#pragma once

#include "engine/chunks/ChunkStore.h"
#include "engine/cloud/CloudHttpTransport.h"
#include "engine/cloud/CloudRecords.h"
#include "engine/cloud/CloudSelectionIntents.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestrove::rewrite::engine
{

/** Hashing for placement ids and the listing's other text keys: the UTF-8 bytes at once, where
    juce::String::hashCode64 decodes character by character (a listing of 20000 rows hashes each id several
    times on every pass). */
struct PlacementIdHash
{
    std::size_t operator() (const juce::String& text) const noexcept
    {
        const auto utf8 = text.getCharPointer();
        return std::hash<std::string_view>() (std::string_view (utf8.getAddress(), utf8.sizeInBytes() - 1));
    }
};

/** The thread that keeps one instance's recordings in step with the cloud: it offers the own chunks once they
    stopped changing, uploads them in batches to the session or the bound project, creates or adopts that
    project, and downloads the session's chunks this computer lacks. One pass every 250 ms or at once when
    kicked; every exchange runs without the mutex, and every result is applied only while the generation it
    began under is still current, so a reconfiguration drops whatever was in flight.

    Lock order: offerNewChunks holds the worker mutex while it reads ownStore and calls uploadSourceCheck, so
    code holding the store's mutex or the capture-ownership lock must never call into the worker. */
class CloudSyncWorker final : public juce::Thread
{
public:
    /** Status words, shown through the processor's cloud snapshot. */
    static constexpr std::uint32_t statusNotSetUp = 0;
    static constexpr std::uint32_t statusOff = 1;
    static constexpr std::uint32_t statusUpToDate = 2;
    static constexpr std::uint32_t statusSyncing = 3;
    static constexpr std::uint32_t statusRetrying = 4;
    static constexpr std::uint32_t statusNeedsAttention = 5;

    static constexpr int passIntervalMs = 250;
    static constexpr std::int64_t settleDelayMs = 45000;
    static constexpr std::size_t queueLimit = 64;
    static constexpr std::size_t batchSize = 8;
    static constexpr std::int64_t batchWaitMs = 16000;
    static constexpr std::int64_t firstRetryMs = 1000;
    static constexpr std::int64_t maxRetryMs = 60000;
    static constexpr std::int64_t permanentPauseMs = 60000;
    static constexpr std::int32_t reofferBudget = 3;
    static constexpr std::size_t downloadBatchSize = 1000;
    static constexpr int maxReplyBytes = 8388608;
    static constexpr int maxSmallReplyBytes = 262144;
    static constexpr int maxReplyDepth = 16;
    /** In placement mode a wire message shorter than this is no chunk the cloud can place. */
    static constexpr std::int64_t wireFloorBytes = 36;
    static constexpr std::int64_t selectionRecoveryIntervalMs = 1000;
    static constexpr std::int64_t idleSelectionRecoveryMs = 60000;
    static constexpr std::size_t selectionRecoveryBatch = 8;
    static constexpr int indexPageLimit = 2000;
    static constexpr int maxIndexPages = 2500;
    static constexpr int maxCursorLength = 512;

    /** The clock (wall-clock milliseconds) and the jitter source (a uniform draw in [0, 1)). */
    using Clock = std::function<std::int64_t()>;
    using RandomSource = std::function<double()>;

    using ChunkSink = std::function<void (Chunk&&, const juce::String& uploaderId)>;
    using ChunkTest = std::function<bool (const Chunk::Key&, std::uint64_t contentHash)>;
    using Generation = std::function<std::uint64_t()>;
    using ReadyTest = std::function<bool()>;
    /** One take at one place on the timeline: the same bytes at two keys are two placements. */
    using Placement = std::pair<Chunk::Key, std::uint64_t>;
    using ProjectCreated = std::function<void (const juce::String& projectId)>;
    using ProjectUnavailable =
        std::function<void (const juce::String& projectId, int httpStatus, const juce::String& code, bool syncConsent)>;

    /** A token that holds true while the deliveries made with it are still wanted. */
    using CancelToken = std::shared_ptr<std::atomic<bool>>;
    /** The reference worker's hooks: a downloaded recording with its row (0 stored, 1 not wanted, 2 not stored),
        whether a row need not be downloaded, and a checked index page (false: not taken). */
    using ReferenceSink =
        std::function<int (Chunk&&, const juce::String& projectId, const CloudChunkEntry&, const CancelToken&)>;
    using ReferenceTest = std::function<bool (const juce::String& projectId, const CloudChunkEntry&)>;
    using ReferenceIndexHook =
        std::function<bool (const juce::String& projectId, const std::vector<CloudChunkEntry>&, const CancelToken&)>;

    static constexpr std::size_t libraryCacheLimit = 32;
    static constexpr std::int64_t libraryCacheBytesLimit = 8388608;
    static constexpr std::int64_t localStorageStallMs = 60000;

    /** The processor's two-byte flag pair; its second byte pauses sync while set. */
    using SyncControl = std::array<std::atomic<std::uint8_t>, 2>;

    /** What the editor reads, copied under the mutex. */
    struct Status
    {
        std::uint32_t status = statusNotSetUp;
        std::uint32_t pendingCount = 0;
        std::int64_t retryAtMs = 0;
        juce::String lastErrorCode;
        std::uint64_t uploadedChunkCount = 0;
        std::uint64_t downloadedChunkCount = 0;
        std::uint64_t unavailablePlacementCount = 0;
        std::uint64_t droppedFromQueueCount = 0;
        std::uint64_t rejectedDownloadCount = 0;
        std::int64_t storageUsedBytes = -1;
        std::int64_t storageCapBytes = -1;
        bool storageWarning = false;
        juce::String selectionIssue;
        std::int32_t lastUnreadableRowCount = 0;
        std::int32_t pendingSelectionCount = 0;
    };

    /** The clock and the random source default to the wall clock and a clock-seeded juce::Random. */
    CloudSyncWorker (ChunkStore& ownStore, const SyncControl* syncControl, Clock clock = {}, RandomSource random = {});
    /** Stops the thread (long stop, "CloudSyncWorker"); queued uploads are dropped. */
    ~CloudSyncWorker() override;

    /** Swaps the configuration in; an identity change resets everything learnt under the old one, a bearer or
        epoch change drops in-flight results. */
    void setConfig (CloudConfig newConfig);
    /** A credential refresh keeps the queue; another account identity resets. */
    void setCredentials (const juce::String& bearer, const juce::String& accountIdentity);
    void setTransports (CloudHttpTransport::WorkerTransport json, CloudHttpTransport::PutTransport put,
                        CloudHttpTransport::GetTransport get);
    void setDownloadHooks (ChunkSink onSessionChunkDownloaded, ChunkTest hasSessionChunk);
    void setProjectHooks (ProjectCreated onProjectCreated, ProjectUnavailable onProjectUnavailable);
    /** The capture-ownership test, the pass-start hook and the number that moves whenever that test may answer
        otherwise; any may be empty. A take the test refused is looked at again once the number moved. */
    void setUploadHooks (ChunkTest uploadSourceCheck, std::function<void()> onPassStart,
                         Generation uploadSourceGeneration = {});
    /** Whether the instance's own cache has loaded. While it answers false no pass syncs anything: what is
        missing, what is this computer's own and what is already held can only be told from a loaded cache. */
    void setCacheReadyHook (ReadyTest isCacheReady);
    /** Reference worker only: the recording sink and skip test (downloads), and the index hook. */
    void setReferenceDownloadHooks (ReferenceSink onDownloaded, ReferenceTest hasChunk);
    void setReferenceIndexHook (ReferenceIndexHook onIndexLoaded);
    /** Makes every delivery made with the current token unwanted and starts a new one. */
    void renewCancelToken();
    /** The selection journal of the project folder; null without one. A different folder resets what was learnt
        under the old one. */
    void setJournal (std::shared_ptr<CloudSelectionIntents> journal);
    /** Replaces the clock; any thread. A driver that runs a whole instance faster than the wall clock (so that a
        test need not sit out the settle and batch times) sets it before anything is recorded: the times the
        worker has taken so far are read against the new clock. */
    void setClock (Clock newClock);

    /** Asks for a download pass, forgets the back-off and wakes the thread. Any thread. */
    void requestPass();
    /** Wakes the thread after one of the readiness flags changed. */
    void kickAndWake();

    bool isReady() const noexcept;
    bool isGenerationCurrent (std::uint64_t gen);

    /** One pass of the loop at the clock's current time; the thread runs it every 250 ms. Tests drive it
        directly instead of starting the thread. */
    void runPass();

    Status getStatus() const;
    CloudConfig getConfig() const;
    /** Content hashes waiting in the upload queue, oldest first. */
    std::vector<std::uint64_t> queuedHashes() const;
    bool isPassRequested() const;
    std::int64_t getNextOfferAtMs() const;
    bool isReofferRequested() const;
    bool isProjectCreationRefused() const;
    /** The cloud is known to hold this take at this key. */
    bool isRemotePlacement (const Chunk::Key& key, std::uint64_t contentHash) const;
    /** The generation results are applied under now. */
    std::uint64_t getGeneration() const;
    /** The last placement index of this account and device epoch was read whole. */
    bool isPlacementIndexConfirmed() const;
    /** The highest selection revision known for a range; 0 when none is. */
    std::int64_t knownSelectionRevision (const Chunk::Key& key) const;
    bool isPlacementConfirmed (const juce::String& placementId) const;

    // Readiness flags the processor writes without the mutex, each followed by kickAndWake.
    std::atomic<bool> syncWanted { false };
    std::atomic<bool> syncConsent { true };
    std::atomic<bool> cloudCaptureConsent { true };
    /** The account's capabilities are known (the project list loaded): nothing uploads before that. */
    std::atomic<bool> cloudReady { false };

    // The back-off and failure steps the sub-passes share; exposed for tests driving them with a result.
    void scheduleRetryAfter (std::int64_t nowMs, const TransportResult& result, std::uint64_t gen);
    void scheduleRetryForCode (const juce::String& code, std::int64_t nowMs, std::uint64_t gen);
    void handlePermanentFailure (std::int64_t nowMs, const TransportResult& result,
                                 const std::vector<CloudChunkEntry>& batch, bool downloadPath, std::uint64_t gen,
                                 const juce::String& code);
    void noteStorageQuota (const juce::String& replyText, std::uint64_t gen);

    // The placement protocol's steps (CloudSyncWorkerPlacement.cpp, CloudSyncWorkerSelection.cpp,
    // CloudSyncWorkerIndex.cpp); exposed for tests driving them one by one.
    void uploadPlacements (const CloudConfig& config, std::int64_t nowMs, std::uint64_t gen);
    bool publishOriginalAttempt (const CloudConfig& config, CloudSelectionIntents::Row& row, std::int64_t nowMs,
                                 std::uint64_t gen);
    bool syncTakeSelection (const CloudConfig& config, const CloudSelectionIntents::Row& row, std::int64_t nowMs,
                            std::uint64_t gen);
    bool restoreSelectionIntents (const CloudConfig& config, std::int64_t nowMs, std::uint64_t gen);
    void fetchLibraryIndex (const CloudConfig& config, std::int64_t nowMs, std::uint64_t gen);

private:
    struct QueuedUpload
    {
        CloudChunkEntry entry;
        std::int64_t queuedAtMs = 0;
    };

    struct Settling
    {
        std::uint64_t contentHash = 0;
        std::int64_t firstSeenMs = 0;
    };

    void run() override;

    // Under the mutex.
    void invalidateLocked();
    void resetStateLocked();
    void resetRetryStateLocked();
    void refreshStatusLocked (std::int64_t nowMs);
    void removeQueuedLocked (const Placement& placement);
    /** Drops a placement id from queuedPlacementIds and every queue entry carrying it. */
    void forgetQueuedPlacement (const juce::String& placementId);

    void completePass (std::uint64_t gen);
    void completePassAndResetRetry (std::uint64_t gen);
    void markChunksCommitted (const std::vector<CloudChunkEntry>& entries, std::uint64_t uploadedCount,
                              std::uint64_t gen);
    void dropAndReofferChunks (const std::vector<CloudChunkEntry>& entries, std::uint64_t gen);
    bool isBatchDue (std::int64_t nowMs);
    /** False while the cache-ready hook is installed and answers false. */
    bool isCacheReadyNow();
    /** The placement index and the selection recovery a placement-mode pass runs before it offers; false ends
        the pass. */
    bool prepareSelections (const CloudConfig& config, std::int64_t nowMs, std::uint64_t gen);

    // Sub-passes (CloudSyncWorkerUpload.cpp, CloudSyncWorkerProject.cpp, CloudSyncWorkerDownload.cpp).
    void offerNewChunks (std::int64_t nowMs);
    void uploadSessionBatch (const CloudConfig& config, std::int64_t nowMs, std::uint64_t gen);
    void commitUploaded (const CloudConfig& config, std::int64_t nowMs, std::uint64_t gen,
                         const CloudHttpTransport::WorkerTransport& json, const std::vector<CloudChunkEntry>& batch,
                         std::vector<CloudChunkEntry>& confirmed, const std::vector<CloudChunkEntry>& uploaded,
                         const std::vector<CloudChunkEntry>& changed, bool& stop);
    void ensureCloudProject (const CloudConfig& config, std::int64_t nowMs, std::uint64_t gen);
    void adoptProjectId (const juce::String& projectId, std::uint64_t gen);
    void downloadMissingChunks (const CloudConfig& config, std::int64_t nowMs, std::uint64_t gen);
    bool downloadBatch (const CloudConfig& config, std::int64_t nowMs, std::uint64_t gen,
                        const std::vector<std::uint64_t>& hashes,
                        const std::map<std::uint64_t, std::vector<CloudChunkEntry>>& placementsByHash,
                        bool& invalidReply);
    bool acceptDownloadedChunk (const TransportResult& result, std::uint64_t contentHash, Chunk& chunk) const;

    // The placement path's helpers.
    bool finishJournalRow (const CloudSelectionIntents::Row& row, CloudSelectionIntents::State state,
                           std::int64_t nowMs, std::uint64_t gen);
    bool reloadJournalRow (const CloudConfig& config, const CloudSelectionIntents& journal,
                           CloudSelectionIntents::Row& row, std::int64_t nowMs, std::uint64_t gen);
    /** The row's take is still the own store's and may be published (the upload source check); a take no
        longer there abandons the row. `verified` and `copy` as for holdsRowTake. */
    bool confirmUploadSource (const CloudSelectionIntents::Row& row, std::int64_t nowMs, std::uint64_t gen,
                              std::optional<TakeStamp>& verified, Chunk* copy = nullptr);
    /** The own store's current take of the row's key is the row's take. A take already checked against the row
        in this exchange (`verified`) is only asked after, nothing copied or hashed: a take changed since has
        another content hash, kind or size. Otherwise the store's take is hashed against the row and, when it
        matches, named in `verified`. `copy`, when given, receives the take with its payload (for a PUT). */
    bool holdsRowTake (const CloudSelectionIntents::Row& row, std::optional<TakeStamp>& verified,
                       Chunk* copy = nullptr);
    bool publishAttempt (const CloudConfig& config, CloudSelectionIntents::Row& row, std::int64_t nowMs,
                         std::uint64_t gen, const TakeStamp* verified);
    bool selectTake (const CloudConfig& config, const CloudSelectionIntents::Row& row, std::int64_t nowMs,
                     std::uint64_t gen, const TakeStamp* verified);
    /** A queued take that changed or left the store since it was queued: off the queue, and offered again.
        False when the generation is stale. */
    bool forgetChangedPlacement (const juce::String& placementId, std::uint64_t gen);
    void releaseUploadScratch();
    void uploadPlacementAttempts (const CloudConfig& config, std::int64_t nowMs, std::uint64_t gen,
                                  const std::vector<CloudChunkEntry>& batch,
                                  const std::vector<CloudSelectionIntents::Row>& journalled);
    void uploadPlacementsPlain (const CloudConfig& config, std::int64_t nowMs, std::uint64_t gen,
                                std::vector<CloudChunkEntry> batch);
    /** The selected placements of other devices this computer lacks, fetched through the placement form of
        download-urls and handed to the session sink. */
    void downloadSelectedPlacements (const CloudConfig& config, std::int64_t nowMs, std::uint64_t gen,
                                     const std::vector<CloudChunkEntry>& rows);
    std::shared_ptr<CloudSelectionIntents> journalHandle();
    /** The reference worker's second half of a library pass: the recordings the library lacks, fetched through
        presigned URLs in batches, checked and handed to the reference sink (CloudSyncWorkerReference.cpp). */
    void downloadLibraryRecordings (const CloudConfig& config, std::int64_t nowMs, std::uint64_t gen,
                                    const std::vector<CloudChunkEntry>& rows, const CancelToken& token);
    bool isCallCurrent (std::uint64_t gen, const CancelToken& token);
    /** The index rows this computer should hold in its partner lane, in index order: neither its own uploads,
        nor silence markers or file streams, and per key only the newest upload. */
    std::vector<CloudChunkEntry> currentForeignRows (const CloudConfig& config,
                                                     const std::vector<CloudChunkEntry>& rows);

    ChunkStore& ownStore;
    const SyncControl* const syncControl;
    const RandomSource random;

    /** The clock's time; the clock may be replaced while the worker runs, so it is read under the mutex. */
    std::int64_t clockNow() const;

    mutable std::mutex mutex;
    Clock clock;
    CloudConfig config;
    CloudHttpTransport::WorkerTransport jsonTransport;
    CloudHttpTransport::PutTransport putTransport;
    CloudHttpTransport::GetTransport getTransport;
    ChunkSink onSessionChunkDownloaded;
    ChunkTest hasSessionChunk;
    std::function<void()> onPassStart;
    ChunkTest uploadSourceCheck;
    Generation uploadSourceGeneration;
    ReadyTest isCacheReady;
    ProjectCreated onProjectCreated;
    ProjectUnavailable onProjectUnavailable;
    ReferenceSink onReferenceChunkDownloaded;
    ReferenceTest hasReferenceChunk;
    ReferenceIndexHook onReferenceIndexLoaded;
    CancelToken cancelToken = std::make_shared<std::atomic<bool>> (true);
    /** Recordings the reference library failed to store, by attribution key, kept for the next pass. */
    std::map<juce::String, Chunk> libraryChunkCache;
    std::int64_t libraryChunkCacheBytes = 0;
    std::atomic<int> libraryFailureCount { 0 };
    juce::String lastPermanentFailureKey;
    bool projectCreationRefused = false;
    std::deque<QueuedUpload> uploadQueue;
    // Kept per placement, not per content: a pattern repeated at several keys is placed at every one of them,
    // and the cloud stores its bytes once.
    std::set<Placement> offeredPlacements;
    std::set<Placement> remotePlacements;
    std::uint32_t status = statusNotSetUp;
    std::uint32_t pendingCount = 0;
    std::int64_t retryAtMs = 0;
    juce::String lastErrorCode;
    std::uint64_t uploadedChunkCount = 0;
    std::uint64_t downloadedChunkCount = 0;
    std::uint64_t unavailablePlacementCount = 0;
    std::uint64_t droppedFromQueueCount = 0;
    std::uint64_t rejectedDownloadCount = 0;
    std::int64_t storageUsedBytes = -1;
    std::int64_t storageCapBytes = -1;
    bool storageWarning = false;
    juce::String selectionIssue;
    std::uint64_t passRequestCount = 0;
    std::uint64_t passRequestSnapshot = 0;
    std::uint64_t generation = 0;
    std::int32_t consecutiveFailures = 0;
    std::int64_t nextRetryAtMs = 0;
    bool permanentFailure = false;
    std::int32_t uploadReofferBudget = reofferBudget;
    std::int32_t downloadReofferBudget = reofferBudget;
    bool passRequested = false;
    std::atomic<bool> kick { false };
    std::atomic<bool> wasReady { false };
    std::atomic<bool> downloadsGaveUp { false };
    std::map<Chunk::Key, Settling> settleMap;
    std::int64_t nextOfferAtMs = 0;
    std::int64_t lastOfferedStoreGeneration = -1;
    std::uint64_t lastOfferedSourceGeneration = 0;
    bool reofferRequested = false;

    // The placement protocol's state; emptied by a reset.
    std::shared_ptr<CloudSelectionIntents> journal;
    std::set<juce::String> queuedPlacementIds;
    std::unordered_set<juce::String, PlacementIdHash> confirmedPlacementIds;
    std::unordered_map<juce::String, CloudChunkEntry, PlacementIdHash> placementIndex;
    std::set<Chunk::Key> ambiguousSelectionKeys;
    std::map<Chunk::Key, std::int64_t> knownSelectionRevisions;
    bool placementIndexConfirmed = false;
    std::int64_t nextSelectionRecoveryMs = 0;
    std::uint64_t selectionRecoveryCursor = 0;
    std::int32_t pendingSelectionCount = 0;
    std::int32_t lastUnreadableRowCount = 0;
    bool floorWarningLogged = false;
    bool preRollWarningLogged = false;

    // The take and the wire message a placement upload is working on (worker thread only): one copy of a take
    // of several MiB at a time, in memory already touched, rather than a fresh one per step. Released after
    // each batch.
    Chunk uploadTake;
    juce::MemoryBlock uploadMessage;
};

/** SHA-256 (64 lower-case hex) of op, "\n", scope and "\n" + hash for each of the sorted hash texts: a retried
    batch with the same content carries the same key. */
juce::String batchIdempotencyKey (const juce::String& op, const juce::String& scope, juce::StringArray hashTexts);

/** The text a batch key is made of for one placement: its content hash as 16 lower-case hex digits, then its key
    fields. Two batches placing the same bytes at other keys are different requests and carry different keys. */
juce::String placementKeyText (const Chunk::Key& key, std::uint64_t contentHash);

/** The configuration uses placements and names a project or the personal library. */
bool isPlacementMode (const CloudConfig& config);

/** The user's sentence for a selection or upload-attempt issue code; empty for an empty code. */
juce::String cloudSelectionIssueText (const juce::String& code);

/** FNV-1a 64 over the whole payload of a MIDI or lossless chunk, over the packet bytes (not their u16 length
    fields) of an Opus payload; hashing stops at a packet that would run past the end. */
std::uint64_t computeChunkContentHash (const Chunk& chunk);

} // namespace kestrove::rewrite::engine
