// The reference worker's downloads: after a library or placement index was read and checked, the recordings the
// reference library does not hold are fetched through presigned URLs in batches, checked strictly and handed to
// the library. Recordings the library failed to store are kept (bounded) for the next pass instead of being
// downloaded again, and repeated storage failures stall the worker instead of hammering the cloud.

#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudJsonValues.h"
#include "engine/cloud/CloudReplyReaders.h"
#include "engine/cloud/CloudRequestBodies.h"
#include "engine/cloud/CloudSyncWorker.h"
#include "engine/cloud/LibraryRowOrder.h"
#include "engine/foundation/Environment.h"

#include <algorithm>
#include <optional>

namespace kestrove::rewrite::engine
{
namespace
{
// Rows the library already holds are dropped, the rest are sorted and cut into batches of one
// scope and account, and each batch is exchanged for URLs whose contents are verified before the
// sink gets them. Most problems are only noted while later batches go on. At the end one outcome
// is chosen: storage failure first, then a retryable reply, then an invalid one, then success.
// Network and sink calls run without the mutex, so the generation and cancel token are checked
// again after them.
constexpr const char* invalidDownload = "invalid_placement_download_response";
constexpr const char* saveFailed = "placement_save_failed";
constexpr const char* storageFailed = "local_storage_failed";
// A longer "urls" array makes the whole reply invalid before a single entry is read.
constexpr int maxUrlEntries = 1000;
constexpr int statusNotFound = 404;
constexpr int statusGone = 410;
constexpr int referenceStatusOk = 200;

juce::String attributionKeyOf (const CloudChunkEntry& row)
{
    // The line breaks keep neighbouring ids apart: "ab" with "c" and "a" with "bc" give different
    // keys. Scope and account are part of the key, so a cached recording is reused only for the
    // same attribution.
    return row.projectId + "\n" + row.legacySessionId + "\n" + row.accountId + "\n" + row.placementId;
}

/** The download-urls body of one batch: its placement ids, and in library mode the batch's scope. */
juce::String batchBody (const std::vector<CloudChunkEntry>& batch, bool libraryMode)
{
    juce::StringArray ids;
    for (const auto& row : batch)
        ids.add (row.placementId);
    // The shared builder returns text, so it is parsed again to let library mode add the scope.
    // The batch must not be empty, and its first row can supply the account because a batch never
    // mixes accounts.
    auto body = juce::JSON::parse (placementIdsBody (ids, batch.front().accountId));
    if (libraryMode)
    {
        if (auto* object = body.getDynamicObject())
        {
            // A project id takes precedence over the legacy session id. Outside library mode
            // neither is added, since the request URL then carries the scope.
            if (batch.front().projectId.isNotEmpty())
                object->setProperty ("projectId", batch.front().projectId);
            else
                object->setProperty ("legacySessionId", batch.front().legacySessionId);
        }
    }
    return juce::JSON::toString (body, true);
}

/** The jobs of a placement-form reply; false when the reply is invalid as a whole. */
bool readPlacementJobs (const juce::String& text, const std::vector<CloudChunkEntry>& batch,
                        std::vector<PlacementUrl>& jobs)
{
    juce::var root;
    if (! parseJsonObject (text, CloudSyncWorker::maxReplyBytes, CloudSyncWorker::maxReplyDepth, root))
        return false;
    // A missing or non-array "urls" gives a null pointer and is refused. An empty array passes
    // here with no jobs; the caller then finds fewer handled ids than rows and marks the reply
    // invalid.
    const auto* urls = root["urls"].getArray();
    if (urls == nullptr || urls->size() > maxUrlEntries)
        return false;

    for (const auto& entry : *urls)
    {
        // A missing "found" reads as a void value, which is not a bool, so the entry is refused
        // instead of being taken for an unavailable placement.
        const auto found = entry["found"];
        if (! entry.isObject() || ! found.isBool())
            return false;
        if (! (bool) found)
        {
            const auto id = entry["placementId"].toString();
            const auto row = std::find_if (batch.begin(), batch.end(),
                                           [&id] (const CloudChunkEntry& r) { return r.placementId == id; });
            if (row == batch.end())
                return false;
            if (entry.hasProperty ("accountId") && entry["accountId"].toString() != row->accountId)
                return false;
            if (entry.hasProperty ("contentHash"))
            {
                // Sixteen hex digits of four bits make the full 64-bit hash. Length and alphabet
                // are tested first, so shortened or malformed text never reaches the comparison.
                const auto hash = entry["contentHash"].toString();
                if (hash.length() != 16 || ! hash.containsOnly ("0123456789abcdefABCDEF") ||
                    parseHex64 (hash) != row->contentHash)
                    return false;
            }
            // The job is filled from the requested row, not from the reply, so it passes the
            // caller's match on placement, hash and account even when the entry left out the
            // optional fields.
            PlacementUrl job;
            job.placementId = row->placementId;
            job.accountId = row->accountId;
            job.contentHash = row->contentHash;
            job.present = false;
            jobs.push_back (job);
            continue;
        }
        // Each found entry goes alone through the shared parser, wrapped in its own "urls" array,
        // because the not-found entries beside it are handled above. Jobs read before a bad entry
        // stay in the list, and the caller still works through them.
        juce::Array<juce::var> one { entry };
        auto* wrapper = new juce::DynamicObject();
        wrapper->setProperty ("urls", one);
        std::vector<PlacementUrl> decoded;
        if (! parsePlacementUrls (juce::JSON::toString (juce::var (wrapper), true), false, decoded))
            return false;
        jobs.insert (jobs.end(), decoded.begin(), decoded.end());
    }
    return true;
}
} // namespace

void CloudSyncWorker::setReferenceDownloadHooks (ReferenceSink onDownloaded, ReferenceTest hasChunk)
{
    // The worker copies both hooks under this mutex at the start of a download, so a run already
    // under way keeps the pair it began with.
    const std::lock_guard<std::mutex> lock (mutex);
    onReferenceChunkDownloaded = std::move (onDownloaded);
    hasReferenceChunk = std::move (hasChunk);
}

void CloudSyncWorker::setReferenceIndexHook (ReferenceIndexHook onIndexLoaded)
{
    const std::lock_guard<std::mutex> lock (mutex);
    onReferenceIndexLoaded = std::move (onIndexLoaded);
}

void CloudSyncWorker::renewCancelToken()
{
    const std::lock_guard<std::mutex> lock (mutex);
    // True means "go on". The old token is cleared before it is replaced, so a download still
    // holding it sees the cancellation, while later work starts with a fresh token that this
    // cancellation cannot touch.
    cancelToken->store (false);
    cancelToken = std::make_shared<std::atomic<bool>> (true);
}

bool CloudSyncWorker::isCallCurrent (std::uint64_t gen, const CancelToken& token)
{
    // A null token means the call has no cancellation of its own, and only the generation decides.
    return (token == nullptr || token->load()) && isGenerationCurrent (gen);
}

void CloudSyncWorker::downloadLibraryRecordings (const CloudConfig& passConfig, std::int64_t nowMs, std::uint64_t gen,
                                                 const std::vector<CloudChunkEntry>& rows, const CancelToken& token)
{
    CloudHttpTransport::WorkerTransport json;
    CloudHttpTransport::GetTransport get;
    ReferenceSink sink;
    ReferenceTest held;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        json = jsonTransport;
        get = getTransport;
        sink = onReferenceChunkDownloaded;
        held = hasReferenceChunk;
    }
    // Only the placement form reaches recordings by placement; the reference library is opened only for scopes
    // that offer it.
    if (! json || ! get || ! sink || ! isPlacementMode (passConfig))
    {
        // A missing hook or an unsuitable scope ends the pass as completed, not as a failure to be
        // retried.
        completePass (gen);
        return;
    }

    std::vector<CloudChunkEntry> candidates;
    for (const auto& row : rows)
    {
        if (! isCallCurrent (gen, token))
            return;
        // Without a test hook every row counts as missing and becomes a candidate.
        if (! held || ! held (passConfig.projectId, row))
            candidates.push_back (row);
    }
    // Batches are cut only from neighbouring rows, so this order decides how many requests are
    // needed. Rows that compare equal keep their index order.
    std::stable_sort (candidates.begin(), candidates.end(), libraryRowLess);

    std::optional<TransportResult> retryable;
    bool invalid = false;
    bool storageFailure = false;

    // The inner loop advances the position. Rows of one group with accounts A, A, B give a batch
    // of two and then a batch of one, if the size limit allows two.
    for (std::size_t first = 0; first < candidates.size();)
    {
        std::vector<CloudChunkEntry> batch;
        const auto group = libraryRowKey (candidates[first]);
        const auto account = candidates[first].accountId;
        while (first < candidates.size() && batch.size() < downloadBatchSize &&
               libraryRowKey (candidates[first]) == group && candidates[first].accountId == account)
            batch.push_back (candidates[first++]);

        if (! isCallCurrent (gen, token))
            return;
        const auto url = passConfig.libraryMode
                             ? passConfig.apiBase.trimCharactersAtEnd ("/") + "/v1/library/download-urls"
                             : cloudScopeUrl (passConfig) + "/download-urls";
        const auto reply = json ("POST", url, passConfig.bearer, {}, batchBody (batch, passConfig.libraryMode));
        if (! isCallCurrent (gen, token))
            return;
        if (! isSuccess (reply))
        {
            if (isRetryableStatus (reply.status))
            {
                // Only this batch is skipped. The latest retryable reply is kept and sets the
                // retry once the other batches are done.
                retryable = reply;
                continue;
            }
            // A permanent refusal ends the pass at once, and later batches are not asked for.
            handlePermanentFailure (nowMs, reply, {}, true, gen, {});
            return;
        }

        std::vector<PlacementUrl> jobs;
        if (! readPlacementJobs (reply.body, batch, jobs))
            invalid = true;

        // Ids the reply has answered. The set exposes both an id answered twice and, after the
        // loop, a row not answered at all.
        std::set<juce::String> handled;
        for (const auto& job : jobs)
        {
            const auto row = std::find_if (batch.begin(), batch.end(),
                                           [&job] (const CloudChunkEntry& r) {
                                               return r.placementId == job.placementId &&
                                                      r.contentHash == job.contentHash && r.accountId == job.accountId;
                                           });
            // An entry matching no row is refused before its id is inserted, so it cannot stand in
            // for a real answer. A second entry for the same placement fails the insert.
            if (row == batch.end() || ! handled.insert (job.placementId).second)
            {
                invalid = true;
                continue;
            }
            if (! job.present)
            {
                const std::lock_guard<std::mutex> lock (mutex);
                if (gen == generation)
                    ++unavailablePlacementCount;
                continue;
            }
            // This test comes before the cache lookup, so a cached recording also needs an
            // acceptable URL in the current reply.
            if (! isSafeServiceUrl (job.url, false))
            {
                invalid = true;
                continue;
            }
            if (! isCallCurrent (gen, token))
                return;

            const auto key = attributionKeyOf (*row);
            Chunk chunk;
            bool fromCache = false;
            {
                const std::lock_guard<std::mutex> lock (mutex);
                if (const auto cached = libraryChunkCache.find (key); cached != libraryChunkCache.end())
                {
                    // The cached recording is copied and its entry stays until the sink has
                    // answered, so another storage failure does not lose it.
                    chunk = cached->second;
                    fromCache = true;
                }
            }
            if (! fromCache)
            {
                const auto body = get (job.url);
                if (! isCallCurrent (gen, token))
                    return;
                if (body.status == statusNotFound || body.status == statusGone)
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    if (gen == generation)
                        ++unavailablePlacementCount;
                    continue;
                }
                if (! isSuccess (body))
                {
                    // Any other failed fetch, a 403 included, leads to a retry, and the next pass
                    // asks for fresh URLs instead of reusing this one.
                    retryable = body;
                    continue;
                }
                // The content must match the requested hash, and its stream type must match the
                // index row.
                if (! acceptDownloadedChunk (body, job.contentHash, chunk) ||
                    chunk.key.streamType != row->key.streamType)
                {
                    invalid = true;
                    const std::lock_guard<std::mutex> lock (mutex);
                    if (gen == generation)
                        ++rejectedDownloadCount;
                    continue;
                }
            }

            if (! isCallCurrent (gen, token))
                return;
            const auto payloadBytes = (std::int64_t) chunk.payload.getSize();
            // The sink receives a copy, because the original may have to go into the cache. The
            // size is taken beforehand, while the payload is still in place.
            auto delivered = chunk;
            const int answer = sink (std::move (delivered), passConfig.projectId, *row, token);
            if (! isCallCurrent (gen, token))
                return;
            const std::lock_guard<std::mutex> lock (mutex);
            if (gen != generation)
                return;
            // Answer 2 means the library could not store the recording and 0 that it counts as
            // downloaded. Other answers count as neither, but still release a cached copy.
            if (answer == 2)
            {
                storageFailure = true;
                // Both the entry count and the byte total are bounded. A recording that does not
                // fit is dropped and downloaded again later; one that came from the cache is not
                // added a second time.
                if (! fromCache && libraryChunkCache.size() < libraryCacheLimit &&
                    libraryChunkCacheBytes + payloadBytes <= libraryCacheBytesLimit)
                {
                    libraryChunkCache.emplace (key, std::move (chunk));
                    libraryChunkCacheBytes += payloadBytes;
                }
                continue;
            }
            if (fromCache)
            {
                libraryChunkCache.erase (key);
                libraryChunkCacheBytes = std::max<std::int64_t> (0, libraryChunkCacheBytes - payloadBytes);
            }
            if (answer == 0)
            {
                ++downloadedChunkCount;
                // One stored recording clears the failure streak. A pass that stores some and
                // fails on others therefore ends with a count of one, not with a stall.
                libraryFailureCount.store (0);
            }
        }
        if (handled.size() != batch.size())
            invalid = true;
    }

    if (! isCallCurrent (gen, token))
        return;
    if (storageFailure)
    {
        // The old value is returned, so the first two failing passes see 0 and 1 and retry
        // normally, while the third sees 2 and stalls. The count is not cleared here, so a further
        // failure stalls again at once.
        if (libraryFailureCount.fetch_add (1) >= 2)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (gen != generation)
                return;
            consecutiveFailures = 0;
            nextRetryAtMs = retryAtMs = nowMs + localStorageStallMs;
            lastErrorCode = storageFailed;
            permanentFailure = true;
            // Equal counts mean no further pass was requested since the snapshot. If one was, the
            // request stays set and is not swallowed by the stall.
            if (passRequestCount == passRequestSnapshot)
            {
                passRequested = false;
                downloadsGaveUp.store (true);
            }
            return;
        }
        scheduleRetryForCode (saveFailed, nowMs, gen);
        return;
    }
    // Tested before the invalid flag, so a pass that met both problems is retried instead of being
    // reported as a permanent failure.
    if (retryable.has_value())
    {
        scheduleRetryAfter (nowMs, *retryable, gen);
        return;
    }
    if (invalid)
    {
        // The exchange itself succeeded, so the failure is built with status 200 and the error
        // code says what was wrong.
        handlePermanentFailure (nowMs, statusFailure (referenceStatusOk, invalidDownload), {}, true, gen,
                                invalidDownload);
        return;
    }
    // Unavailable placements do not prevent this: they were answered and counted, and asking again
    // at once is not needed.
    completePassAndResetRetry (gen);
}

} // namespace kestrove::rewrite::engine
