// The worker's pass loop, configuration, status and retry state. The sub-passes live beside it.

#include "engine/cloud/CloudSyncWorker.h"

#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudJsonValues.h"
#include "engine/cloud/CloudReplyReaders.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/WorkerStop.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>

namespace kestrove::rewrite::engine
{
namespace
{
constexpr const char* workerThreadName = "Kestrove CloudSync";
constexpr const char* stopName = "CloudSyncWorker";
constexpr const char* quotaWarningCode = "storage_quota_warning";
constexpr int failedRetryDoublingLimit = 7;
constexpr std::size_t opusLengthBytes = 2;
constexpr const char* uploadAttemptUnavailable = "upload_attempt_unavailable";
constexpr const char* workerIndexUnconfirmed = "selection_index_unconfirmed";

std::int64_t workerWallClockMs()
{
    return juce::Time::currentTimeMillis();
}

bool isProjectUnavailableCode (const juce::String& code)
{
    return code == "project_forbidden" || code == "project_tombstoned" || code == "not_found" || code == "http_403";
}

/** Fields whose change makes everything learnt under the old configuration meaningless. */
bool identityDiffers (const CloudConfig& a, const CloudConfig& b)
{
    return a.apiBase != b.apiBase || a.legacySessionId != b.legacySessionId || a.projectId != b.projectId ||
           a.accountIdentity != b.accountIdentity || a.accountId != b.accountId ||
           a.uploadAttemptStorageOrigin != b.uploadAttemptStorageOrigin || a.placements != b.placements ||
           a.permissionGrants != b.permissionGrants || a.uploadAttempts != b.uploadAttempts ||
           a.libraryMode != b.libraryMode || ((a.placements || b.placements) && a.epochId != b.epochId);
}

/** Signed out, the worker has no credential to send and does nothing. */
bool isUsable (const CloudConfig& config, bool hasJsonTransport)
{
    return config.apiBase.isNotEmpty() && config.bearer.isNotEmpty() &&
           (config.legacySessionId.isNotEmpty() || config.projectId.isNotEmpty() || config.libraryMode) &&
           hasJsonTransport;
}
} // namespace

//==============================================================================================================
// Shared helpers.

juce::String batchIdempotencyKey (const juce::String& op, const juce::String& scope, juce::StringArray hashTexts)
{
    std::sort (hashTexts.begin(), hashTexts.end(),
               [] (const juce::String& a, const juce::String& b) { return a.compare (b) < 0; });
    auto text = op + "\n" + scope;
    for (const auto& hash : hashTexts)
        text << "\n" << hash;
    return juce::SHA256 (text.toUTF8()).toHexString();
}

juce::String placementKeyText (const Chunk::Key& key, std::uint64_t contentHash)
{
    return toHex64 (contentHash) + " " + juce::String (key.peer) + " " + juce::String (key.streamId) + " " +
           juce::String (key.streamType) + " " + juce::String (key.tickStart) + " " + juce::String (key.tickEnd);
}

juce::String cloudSelectionIssueText (const juce::String& code)
{
    struct Row
    {
        const char* code;
        const char* text;
    };
    static constexpr Row rows[] = {
        { "selection_remote_choice_preserved", "Cloud take changed elsewhere; both recordings are available." },
        { "selection_target_unresolved", "An interrupted upload could not be confirmed. The local recording is "
                                         "preserved; refresh to check again." },
        { "selection_recovery_pending", "Recording uploaded; restoring its cloud take selection." },
        { "upload_attempt_pending", "Restoring the original recording upload and cloud take selection." },
        { "upload_attempt_unavailable", "Cloud upload recovery is unavailable. Recordings remain local; refresh "
                                        "after the service is ready." },
        { "upload_attempt_storage_origin", "Cloud upload recovery is unavailable. Recordings remain local; refresh "
                                           "after the service is ready." },
        { "upload_attempt_invalidated", "The original upload expired or was invalidated. The recording remains "
                                        "local; automatic retry cannot create a replacement." },
        { "upload_attempt_source_refused",
          "This recording is not currently eligible for this upload. Its local copy is preserved." },
        { "selection_index_ambiguous",
          "Cloud take information is inconsistent. Refresh before restoring its selection." },
        { "selection_index_identity_mismatch",
          "Cloud take information is inconsistent. Refresh before restoring its selection." },
        { "selection_index_unconfirmed", "Cloud take information is incomplete. Refresh before uploading." },
        { "selection_source_not_durable", "Waiting for the local recording to finish saving before uploading." },
        { "upload_account_identity_missing",
          "Recordings stay on this computer: this sign-in gives no account identity to upload them under." },
    };
    if (code.isEmpty())
        return {};
    for (const auto& row : rows)
        if (code == row.code)
            return row.text;
    return "Cannot save or read upload recovery state. Recordings remain local; fix storage and retry.";
}

std::uint64_t computeChunkContentHash (const Chunk& chunk)
{
    const auto* bytes = static_cast<const std::uint8_t*> (chunk.payload.getData());
    const auto size = chunk.payload.getSize();
    if (chunk.key.streamType == streamTypeByte (StreamType::midi) || chunk.lossless)
        return fnv1a64 (bytes, size);

    auto hash = contentHashBasis;
    std::size_t position = 0;
    while (position + opusLengthBytes <= size)
    {
        const auto length = (std::size_t) bytes[position] | ((std::size_t) bytes[position + 1] << 8);
        if (position + opusLengthBytes + length > size)
            break;
        hash = fnv1a64 (bytes + position + opusLengthBytes, length, hash);
        position += opusLengthBytes + length;
    }
    return hash;
}

//==============================================================================================================
// Construction and configuration.

CloudSyncWorker::CloudSyncWorker (ChunkStore& store, const SyncControl* control, Clock clockSource,
                                  RandomSource randomSource)
    : juce::Thread (workerThreadName), ownStore (store), syncControl (control),
      random (randomSource ? std::move (randomSource)
                           : RandomSource ([generator = std::make_shared<juce::Random> (workerWallClockMs())]
                                           { return generator->nextDouble(); })),
      clock (clockSource ? std::move (clockSource) : Clock (workerWallClockMs))
{
}

CloudSyncWorker::~CloudSyncWorker()
{
    stopWorkerThreadLong (*this, stopName);
}

void CloudSyncWorker::setConfig (CloudConfig newConfig)
{
    bool reset = false;
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        reset = identityDiffers (config, newConfig);
        const bool bearerChanged = config.bearer != newConfig.bearer;
        if (bearerChanged || config.epochId != newConfig.epochId)
            invalidateLocked();
        wake = reset || (bearerChanged && newConfig.bearer.isNotEmpty());
        config = std::move (newConfig);
        if (reset)
            resetStateLocked();
    }
    if (wake)
        kickAndWake();
}

void CloudSyncWorker::setCredentials (const juce::String& bearer, const juce::String& accountIdentity)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (bearer == config.bearer && (accountIdentity.isEmpty() || accountIdentity == config.accountIdentity))
            return;
        invalidateLocked();
        if (accountIdentity.isNotEmpty() && accountIdentity != config.accountIdentity)
        {
            config.accountIdentity = accountIdentity;
            resetStateLocked();
        }
        config.bearer = bearer;
    }
    if (bearer.isNotEmpty())
        kickAndWake();
}

void CloudSyncWorker::setTransports (CloudHttpTransport::WorkerTransport json, CloudHttpTransport::PutTransport put,
                                     CloudHttpTransport::GetTransport get)
{
    const std::lock_guard<std::mutex> lock (mutex);
    jsonTransport = std::move (json);
    putTransport = std::move (put);
    getTransport = std::move (get);
}

void CloudSyncWorker::setDownloadHooks (ChunkSink sink, ChunkTest held)
{
    const std::lock_guard<std::mutex> lock (mutex);
    onSessionChunkDownloaded = std::move (sink);
    hasSessionChunk = std::move (held);
}

void CloudSyncWorker::setProjectHooks (ProjectCreated created, ProjectUnavailable unavailable)
{
    const std::lock_guard<std::mutex> lock (mutex);
    onProjectCreated = std::move (created);
    onProjectUnavailable = std::move (unavailable);
}

void CloudSyncWorker::setUploadHooks (ChunkTest sourceCheck, std::function<void()> passStart,
                                      Generation sourceGeneration)
{
    const std::lock_guard<std::mutex> lock (mutex);
    uploadSourceCheck = std::move (sourceCheck);
    onPassStart = std::move (passStart);
    uploadSourceGeneration = std::move (sourceGeneration);
}

void CloudSyncWorker::setCacheReadyHook (ReadyTest ready)
{
    const std::lock_guard<std::mutex> lock (mutex);
    isCacheReady = std::move (ready);
}

void CloudSyncWorker::setJournal (std::shared_ptr<CloudSelectionIntents> newJournal)
{
    bool reset = false;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        const auto folderOf = [] (const std::shared_ptr<CloudSelectionIntents>& j)
        { return j == nullptr ? juce::String() : j->getFolder().getFullPathName(); };
        reset = folderOf (journal) != folderOf (newJournal);
        journal = std::move (newJournal);
        if (reset)
            resetStateLocked();
    }
    if (reset)
        kickAndWake();
}

std::shared_ptr<CloudSelectionIntents> CloudSyncWorker::journalHandle()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return journal;
}

void CloudSyncWorker::setClock (Clock newClock)
{
    const std::lock_guard<std::mutex> lock (mutex);
    clock = newClock ? std::move (newClock) : Clock (workerWallClockMs);
}

std::int64_t CloudSyncWorker::clockNow() const
{
    Clock now;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        now = clock;
    }
    return now();
}

bool CloudSyncWorker::isCacheReadyNow()
{
    ReadyTest ready;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        ready = isCacheReady;
    }
    return ! ready || ready();
}

void CloudSyncWorker::requestPass()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        ++passRequestCount;
        passRequested = true;
    }
    kickAndWake();
}

void CloudSyncWorker::kickAndWake()
{
    kick.store (true);
    notify();
}

bool CloudSyncWorker::isReady() const noexcept
{
    return syncWanted.load() && syncConsent.load() && cloudCaptureConsent.load() && cloudReady.load() &&
           (syncControl == nullptr || (*syncControl)[1].load() == 0);
}

bool CloudSyncWorker::isGenerationCurrent (std::uint64_t gen)
{
    if (threadShouldExit())
        return false;
    const std::lock_guard<std::mutex> lock (mutex);
    return gen == generation;
}

//==============================================================================================================
// State kept under the mutex.

void CloudSyncWorker::invalidateLocked()
{
    ++generation;
}

void CloudSyncWorker::resetStateLocked()
{
    invalidateLocked();
    remotePlacements.clear();
    uploadQueue.clear();
    offeredPlacements.clear();
    selectionIssue.clear();
    projectCreationRefused = false;
    downloadsGaveUp.store (false);
    pendingCount = 0;
    uploadedChunkCount = 0;
    downloadedChunkCount = 0;
    unavailablePlacementCount = 0;
    droppedFromQueueCount = 0;
    rejectedDownloadCount = 0;
    queuedPlacementIds.clear();
    confirmedPlacementIds.clear();
    placementIndex.clear();
    ambiguousSelectionKeys.clear();
    knownSelectionRevisions.clear();
    placementIndexConfirmed = false;
    nextSelectionRecoveryMs = 0;
    lastUnreadableRowCount = 0;
    pendingSelectionCount = 0;
    libraryChunkCache.clear();
    libraryChunkCacheBytes = 0;
    resetRetryStateLocked();
}

void CloudSyncWorker::resetRetryStateLocked()
{
    permanentFailure = false;
    consecutiveFailures = 0;
    nextRetryAtMs = 0;
    retryAtMs = 0;
    lastPermanentFailureKey.clear();
    lastErrorCode.clear();
    uploadReofferBudget = reofferBudget;
    downloadReofferBudget = reofferBudget;
}

void CloudSyncWorker::removeQueuedLocked (const Placement& placement)
{
    offeredPlacements.erase (placement);
    const auto found =
        std::find_if (uploadQueue.begin(), uploadQueue.end(),
                      [&placement] (const QueuedUpload& q)
                      { return q.entry.key == placement.first && q.entry.contentHash == placement.second; });
    if (found != uploadQueue.end())
        uploadQueue.erase (found);
}

void CloudSyncWorker::forgetQueuedPlacement (const juce::String& placementId)
{
    queuedPlacementIds.erase (placementId);
    for (auto it = uploadQueue.begin(); it != uploadQueue.end();)
    {
        if (it->entry.placementId == placementId)
        {
            offeredPlacements.erase ({ it->entry.key, it->entry.contentHash });
            it = uploadQueue.erase (it);
        }
        else
        {
            ++it;
        }
    }
    pendingCount = (std::uint32_t) uploadQueue.size();
}

void CloudSyncWorker::refreshStatusLocked (std::int64_t nowMs)
{
    pendingCount = (std::uint32_t) uploadQueue.size();
    if (nowMs < nextRetryAtMs && ! permanentFailure)
        status = statusRetrying;
    else if (permanentFailure)
        status = statusNeedsAttention;
    else if (uploadQueue.empty() && ! passRequested && ! isReady())
        status = statusOff;
    else if (uploadQueue.empty() && ! passRequested && nextOfferAtMs == 0)
        status = statusUpToDate;
    else
        status = statusSyncing;
}

//==============================================================================================================
// Retry state.

void CloudSyncWorker::scheduleRetryAfter (std::int64_t nowMs, const TransportResult& result, std::uint64_t gen)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (gen != generation)
        return;
    const auto failures = ++consecutiveFailures;
    const auto draw = random();
    auto delay = maxRetryMs;
    if (failures <= 1)
        delay = firstRetryMs;
    else if (failures < failedRetryDoublingLimit)
        delay = std::min (maxRetryMs, firstRetryMs << (failures - 1));
    const auto jitter = draw > 1.0 ? 1.25 : 0.75 + 0.5 * draw;
    nextRetryAtMs = retryAtMs = nowMs + (std::int64_t) ((double) delay * jitter);
    lastErrorCode = result.error.isNotEmpty() ? result.error : "http_" + juce::String (result.status);
}

void CloudSyncWorker::scheduleRetryForCode (const juce::String& code, std::int64_t nowMs, std::uint64_t gen)
{
    TransportResult result;
    result.error = code;
    scheduleRetryAfter (nowMs, result, gen);
    const std::lock_guard<std::mutex> lock (mutex);
    if (gen == generation)
        selectionIssue = code;
}

void CloudSyncWorker::handlePermanentFailure (std::int64_t nowMs, const TransportResult& result,
                                              const std::vector<CloudChunkEntry>& batch, bool downloadPath,
                                              std::uint64_t gen, const juce::String& givenCode)
{
    auto code = givenCode;
    if (code.isEmpty())
    {
        juce::String message;
        if (! parseCloudErrorBody (result.body, code, message) || code.isEmpty())
            code = "http_" + juce::String (result.status);
    }

    juce::String logLine;
    juce::String unavailableProject;
    ProjectUnavailable unavailableHook;
    bool reoffer = false;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen != generation)
            return;
        for (const auto& entry : batch)
            removeQueuedLocked ({ entry.key, entry.contentHash });
        consecutiveFailures = 0;
        nextRetryAtMs = retryAtMs = nowMs + permanentPauseMs;
        lastErrorCode = code;
        permanentFailure = true;

        const auto key = juce::String (result.status) + "/" + code + (downloadPath ? "/down" : "/up");
        if (key != lastPermanentFailureKey)
        {
            lastPermanentFailureKey = key;
            const auto scope =
                config.projectId.isNotEmpty() ? "project " + config.projectId : "session " + config.legacySessionId;
            logLine = "CLOUD-SYNC: permanent failure http=" + juce::String (result.status) + " code=" + code +
                      " on the " + (downloadPath ? "download" : "upload") + " path for " + scope + "; " +
                      juce::String ((int) batch.size()) + " chunk(s) dropped and re-offered";
        }
        if (config.projectId.isNotEmpty() && isProjectUnavailableCode (code))
        {
            unavailableProject = config.projectId;
            unavailableHook = onProjectUnavailable;
        }
        if (! downloadPath)
        {
            if (! batch.empty() && uploadReofferBudget > 0)
            {
                --uploadReofferBudget;
                reoffer = true;
            }
        }
        else if (downloadReofferBudget > 0)
        {
            --downloadReofferBudget;
        }
        else if (passRequestCount == passRequestSnapshot)
        {
            passRequested = false;
            downloadsGaveUp.store (true);
        }
        if (reoffer)
            reofferRequested = true;
    }
    if (logLine.isNotEmpty())
        logToDiagnostics (logLine);
    if (unavailableHook)
        unavailableHook (unavailableProject, result.status, code, syncConsent.load());
}

void CloudSyncWorker::noteStorageQuota (const juce::String& replyText, std::uint64_t gen)
{
    juce::var reply;
    if (! parseJsonObject (replyText, maxSmallReplyBytes, maxReplyDepth, reply))
        return;
    const auto storage = reply["storage"];
    auto used = storage.isObject() ? readJsonInt64Property (storage, "usedBytes") : -1;
    auto cap = storage.isObject() ? readJsonInt64Property (storage, "capBytes") : -1;
    const auto warn = reply["warn"];
    const bool warned = warn.isObject() && warn["code"].toString() == quotaWarningCode;
    if (warned)
    {
        if (used < 0)
            used = readJsonInt64Property (warn, "usedBytes");
        if (cap < 0)
            cap = readJsonInt64Property (warn, "capBytes");
    }
    if (! warned && used < 0 && cap < 0)
        return;

    const std::lock_guard<std::mutex> lock (mutex);
    if (gen != generation)
        return;
    if (used >= 0)
        storageUsedBytes = used;
    if (cap >= 0)
        storageCapBytes = cap;
    bool warning = warned;
    if (! warned && storageUsedBytes >= 0 && storageCapBytes > 0)
        warning = 4 * storageCapBytes <= 5 * storageUsedBytes;
    storageWarning = warning;
}

void CloudSyncWorker::completePass (std::uint64_t gen)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (gen == generation && passRequestCount == passRequestSnapshot)
        passRequested = false;
}

void CloudSyncWorker::completePassAndResetRetry (std::uint64_t gen)
{
    completePass (gen);
    const std::lock_guard<std::mutex> lock (mutex);
    if (gen == generation)
        resetRetryStateLocked();
}

void CloudSyncWorker::markChunksCommitted (const std::vector<CloudChunkEntry>& entries, std::uint64_t uploadedCount,
                                           std::uint64_t gen)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (gen != generation)
        return;
    for (const auto& entry : entries)
    {
        remotePlacements.insert ({ entry.key, entry.contentHash });
        removeQueuedLocked ({ entry.key, entry.contentHash });
    }
    uploadedChunkCount += uploadedCount;
    pendingCount = (std::uint32_t) uploadQueue.size();
}

void CloudSyncWorker::dropAndReofferChunks (const std::vector<CloudChunkEntry>& entries, std::uint64_t gen)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (gen != generation)
        return;
    for (const auto& entry : entries)
        removeQueuedLocked ({ entry.key, entry.contentHash });
    reofferRequested = true;
}

//==============================================================================================================
// The pass loop.

void CloudSyncWorker::run()
{
    while (! threadShouldExit())
    {
        try
        {
            runPass();
        }
        catch (const std::exception& e)
        {
            logToDiagnostics (juce::String ("CLOUD-SYNC: pass failed: ") + e.what() +
                              " (suppressed to avoid std::terminate)");
        }
        catch (...)
        {
            logToDiagnostics ("CLOUD-SYNC: pass failed (suppressed to avoid std::terminate)");
        }
        if (threadShouldExit())
            break;
        wait (passIntervalMs);
    }
}

bool CloudSyncWorker::isBatchDue (std::int64_t nowMs)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (uploadQueue.empty())
        return false;
    return uploadQueue.size() >= batchSize || nowMs - uploadQueue.front().queuedAtMs >= batchWaitMs;
}

bool CloudSyncWorker::prepareSelections (const CloudConfig& passConfig, std::int64_t nowMs, std::uint64_t gen)
{
    if (! passConfig.placementWrites || ! isPlacementMode (passConfig))
        return true;
    bool indexWanted = false;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        indexWanted = journal != nullptr && ! placementIndexConfirmed;
    }
    if (indexWanted)
    {
        fetchLibraryIndex (passConfig, nowMs, gen);
        if (! isGenerationCurrent (gen))
            return false;
        bool confirmed = false;
        bool retryScheduled = false;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            confirmed = placementIndexConfirmed;
            // A read that failed has scheduled its own retry; an error text left from an earlier failure does not
            // tell that, and taken for one it would have the index read again on every pass.
            retryScheduled = nowMs < nextRetryAtMs;
            if (! confirmed)
                selectionIssue = workerIndexUnconfirmed;
        }
        if (! confirmed)
        {
            // An index that could not be read whole is a failure to show and retry, never "Up to date".
            if (! retryScheduled)
                scheduleRetryForCode (workerIndexUnconfirmed, nowMs, gen);
            return false;
        }
    }
    return restoreSelectionIntents (passConfig, nowMs, gen);
}

void CloudSyncWorker::runPass()
{
    const auto nowMs = clockNow();

    std::function<void()> passStart;
    Generation sourceGenerationOf;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        passStart = onPassStart;
        sourceGenerationOf = uploadSourceGeneration;
    }
    if (passStart)
        passStart();

    CloudConfig passConfig;
    bool hasJson = false;
    std::uint64_t gen = 0;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        passConfig = config;
        hasJson = static_cast<bool> (jsonTransport);
        gen = generation;
    }

    const bool ready = isReady();
    if (ready && ! wasReady.load())
        kick.store (true);
    wasReady.store (ready);

    if (! isUsable (passConfig, hasJson))
    {
        const std::lock_guard<std::mutex> lock (mutex);
        status = statusNotSetUp;
        return;
    }

    if (kick.exchange (false))
    {
        const std::lock_guard<std::mutex> lock (mutex);
        lastOfferedStoreGeneration = -1;
        reofferRequested = true;
        if (downloadsGaveUp.exchange (false))
            passRequested = true;
        resetRetryStateLocked();
        // A kick asks for a fresh look: the next admission waits for a placement index read after it.
        if (passConfig.placementWrites && journal != nullptr)
            placementIndexConfirmed = false;
    }

    bool downloadWanted = false;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        downloadWanted = passRequested;
        if (nowMs < nextRetryAtMs)
        {
            refreshStatusLocked (nowMs);
            return;
        }
    }

    // Until the own cache has loaded, the own store and the lanes look empty: a download now would take this
    // computer's own takes for a partner's and fetch again what the lanes already hold, and an offer would
    // start settling from a partial store. The pass request stays for the first pass after the load.
    if (! isCacheReadyNow())
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen == generation)
            refreshStatusLocked (nowMs);
        return;
    }

    if (downloadWanted)
    {
        downloadMissingChunks (passConfig, nowMs, gen);
        if (! isGenerationCurrent (gen))
            return;
    }

    if (ready && ! prepareSelections (passConfig, nowMs, gen))
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen == generation)
            refreshStatusLocked (nowMs);
        return;
    }

    if (ready)
    {
        const auto storeGeneration = (std::int64_t) ownStore.getGeneration();
        // A take captured while the pass ran can be in the store before its ownership record is confirmed: the
        // offer skips it then, and only a confirmation arriving later may let it through. Read before the offer,
        // so that one arriving during it brings the next pass back.
        const auto sourceGeneration = sourceGenerationOf ? sourceGenerationOf() : 0;
        bool offer = false;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            offer = (nextOfferAtMs != 0 && nowMs >= nextOfferAtMs) || storeGeneration != lastOfferedStoreGeneration ||
                    sourceGeneration != lastOfferedSourceGeneration || (reofferRequested && uploadQueue.empty());
            if (offer)
            {
                reofferRequested = false;
                lastOfferedStoreGeneration = storeGeneration;
                lastOfferedSourceGeneration = sourceGeneration;
            }
        }
        if (offer)
            offerNewChunks (nowMs);

        bool backingOff = false;
        bool creationRefused = false;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            backingOff = nowMs < nextRetryAtMs;
            creationRefused = projectCreationRefused;
        }
        if (! backingOff && isBatchDue (nowMs))
        {
            const bool projectSessionForm =
                passConfig.uploads && passConfig.projectId.isNotEmpty() && ! passConfig.placements;
            if (passConfig.uploads && passConfig.projectId.isEmpty() && ! creationRefused)
                ensureCloudProject (passConfig, nowMs, gen);
            else if (! projectSessionForm && isPlacementMode (passConfig))
                uploadPlacements (passConfig, nowMs, gen);
            else if (passConfig.uploadAttempts)
                scheduleRetryForCode (uploadAttemptUnavailable, nowMs, gen);
            else
                uploadSessionBatch (passConfig, nowMs, gen);
        }
    }

    const std::lock_guard<std::mutex> lock (mutex);
    if (gen == generation)
        refreshStatusLocked (nowMs);
}

//==============================================================================================================
// Readouts.

CloudSyncWorker::Status CloudSyncWorker::getStatus() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    Status out;
    out.status = status;
    out.pendingCount = pendingCount;
    out.retryAtMs = retryAtMs;
    out.lastErrorCode = lastErrorCode;
    out.uploadedChunkCount = uploadedChunkCount;
    out.downloadedChunkCount = downloadedChunkCount;
    out.unavailablePlacementCount = unavailablePlacementCount;
    out.droppedFromQueueCount = droppedFromQueueCount;
    out.rejectedDownloadCount = rejectedDownloadCount;
    out.storageUsedBytes = storageUsedBytes;
    out.storageCapBytes = storageCapBytes;
    out.storageWarning = storageWarning;
    out.selectionIssue = selectionIssue;
    out.lastUnreadableRowCount = lastUnreadableRowCount;
    out.pendingSelectionCount = pendingSelectionCount;
    return out;
}

CloudConfig CloudSyncWorker::getConfig() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return config;
}

std::vector<std::uint64_t> CloudSyncWorker::queuedHashes() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    std::vector<std::uint64_t> out;
    for (const auto& queued : uploadQueue)
        out.push_back (queued.entry.contentHash);
    return out;
}

bool CloudSyncWorker::isPassRequested() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return passRequested;
}

std::int64_t CloudSyncWorker::getNextOfferAtMs() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return nextOfferAtMs;
}

bool CloudSyncWorker::isReofferRequested() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return reofferRequested;
}

bool CloudSyncWorker::isProjectCreationRefused() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return projectCreationRefused;
}

bool CloudSyncWorker::isRemotePlacement (const Chunk::Key& key, std::uint64_t contentHash) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return remotePlacements.count ({ key, contentHash }) != 0;
}

std::uint64_t CloudSyncWorker::getGeneration() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return generation;
}

bool CloudSyncWorker::isPlacementIndexConfirmed() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return placementIndexConfirmed;
}

std::int64_t CloudSyncWorker::knownSelectionRevision (const Chunk::Key& key) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto found = knownSelectionRevisions.find (key);
    return found == knownSelectionRevisions.end() ? 0 : found->second;
}

bool CloudSyncWorker::isPlacementConfirmed (const juce::String& placementId) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return confirmedPlacementIds.count (placementId) != 0;
}

bool isPlacementMode (const CloudConfig& config)
{
    return config.placements && (config.projectId.isNotEmpty() || config.libraryMode);
}

} // namespace kestrove::rewrite::engine
