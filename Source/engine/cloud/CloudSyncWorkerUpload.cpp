// Offering the own chunks once they stopped changing, and the session-scope upload: upload-urls, a PUT of each
// chunk's wire message, then one commit for the batch.

#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudJsonValues.h"
#include "engine/cloud/CloudRequestBodies.h"
#include "engine/cloud/CloudSyncWorker.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/Environment.h"

#include <algorithm>
#include <set>

namespace kestrove::rewrite::engine
{
namespace
{
constexpr const char* malformedUploadUrls = "malformed upload-urls response";
constexpr const char* incompleteConfirmation = "incomplete_upload_confirmation";
constexpr const char* unsafeUploadUrl = "unsafe_upload_url";
constexpr int statusOk = 200;

/** The scope text of the batch keys: the project (else the session), then the epoch. */
juce::String batchScope (const CloudConfig& config)
{
    // The project wins when both are set. Project "p" with epoch "e" gives "p\ne", and a session
    // "s" without an epoch gives "s\n".
    return (config.projectId.isNotEmpty() ? config.projectId : config.legacySessionId) + "\n" + config.epochId;
}

/** One reply row of upload-urls. */
struct UploadUrlRow
{
    std::uint64_t contentHash = 0;
    bool alreadyPresent = false;
    juce::String putUrl;
};

// Rows are collected in a local list and handed over only when the whole reply has passed, so one
// bad row rejects the reply and leaves the caller's rows as they were.
bool readUploadUrls (const juce::String& text, std::vector<UploadUrlRow>& rows)
{
    juce::var reply;
    if (! parseJsonObject (text, CloudSyncWorker::maxReplyBytes, CloudSyncWorker::maxReplyDepth, reply))
        return false;
    const auto* urls = reply["urls"].getArray();
    if (urls == nullptr)
        return false;
    std::vector<UploadUrlRow> out;
    for (const auto& element : *urls)
    {
        if (! element.isObject() || ! element.hasProperty ("contentHash"))
            return false;
        UploadUrlRow row;
        row.contentHash = parseHex64 (element["contentHash"].toString());
        // Only a real JSON true counts as present. A text "true" or a number reads as false, and
        // the row must then carry a putUrl.
        row.alreadyPresent = element["alreadyPresent"].isBool() && (bool) element["alreadyPresent"];
        if (! row.alreadyPresent)
        {
            if (! element.hasProperty ("putUrl"))
                return false;
            row.putUrl = element["putUrl"].toString();
        }
        out.push_back (row);
    }
    rows = std::move (out);
    return true;
}

/** The "committed" list: every element a non-empty text. */
bool readCommitted (const juce::String& text, std::set<std::uint64_t>& committed)
{
    juce::var reply;
    if (! parseJsonObject (text, CloudSyncWorker::maxReplyBytes, CloudSyncWorker::maxReplyDepth, reply))
        return false;
    const auto* list = reply["committed"].getArray();
    if (list == nullptr)
        return false;
    // The whole list is checked before the first insert, so a rejected reply adds nothing to
    // committed.
    for (const auto& element : *list)
        if (! element.isString() || element.toString().isEmpty())
            return false;
    for (const auto& element : *list)
        committed.insert (parseHex64 (element.toString()));
    return true;
}

// Each text names the key as well as the hash, so the same bytes at two keys give two texts in the
// idempotency key.
juce::StringArray placementTexts (const std::vector<CloudChunkEntry>& entries)
{
    juce::StringArray texts;
    for (const auto& entry : entries)
        texts.add (placementKeyText (entry.key, entry.contentHash));
    return texts;
}

// Key and hash must both match: a match on the hash alone would let one placement answer for
// another that shares its bytes.
bool holdsPlacement (const std::vector<CloudChunkEntry>& entries, const CloudChunkEntry& wanted)
{
    return std::any_of (entries.begin(), entries.end(),
                        [&wanted] (const CloudChunkEntry& entry)
                        { return entry.key == wanted.key && entry.contentHash == wanted.contentHash; });
}
} // namespace

// Walks the own store's listing, remembers per key since when its present hash has been seen, and
// queues a version once it has stayed unchanged for settleDelayMs. Versions still settling lower
// nextOfferAtMs to the earliest time one of them falls due; 0 means that none is waiting.
void CloudSyncWorker::offerNewChunks (std::int64_t nowMs)
{
    std::vector<ChunkStore::IndexEntry> own;
    // Listed before the mutex is taken, so the rows can be out of date by the time they are used;
    // the size lookup further down asks for key and hash together for that reason.
    ownStore.keysOfPeer (0, own);

    const std::lock_guard<std::mutex> lock (mutex);
    nextOfferAtMs = 0;
    const bool placementMode = isPlacementMode (config);
    // Built afresh from the listing, so a key that has left the store, or that the checks at the
    // top of the loop skip, loses its settling time and starts again when it returns.
    std::map<Chunk::Key, Settling> newSettleMap;

    for (const auto& row : own)
    {
        if (row.contentHash == silenceMarkerHash || row.key.streamType == streamTypeByte (StreamType::file))
            continue;
        if (uploadSourceCheck && ! uploadSourceCheck (row.key, row.contentHash))
            continue;

        // The clock belongs to the hash and not to the key: hash A first seen at 1000 and still
        // there at 4000 keeps 1000, while a hash B found at 4000 starts at 4000.
        auto firstSeenMs = nowMs;
        const auto old = settleMap.find (row.key);
        if (old != settleMap.end() && old->second.contentHash == row.contentHash)
            firstSeenMs = old->second.firstSeenMs;
        newSettleMap[row.key] = { row.contentHash, firstSeenMs };

        // The older version of a key that changed must not reach the cloud after the newer one.
        if (old != settleMap.end() && old->second.contentHash != row.contentHash)
        {
            removeQueuedLocked ({ row.key, old->second.contentHash });
            if (placementMode)
                forgetQueuedPlacement (chunkIdentityDigest (config.epochId, row.key, old->second.contentHash));
        }

        // Handled per placement: the same bytes at another key are another take the other side must get.
        const Placement placement { row.key, row.contentHash };
        const auto placementId =
            placementMode ? chunkIdentityDigest (config.epochId, row.key, row.contentHash) : juce::String();
        if (placementMode)
        {
            // The id includes the epoch, so a placement confirmed in one epoch does not hide the
            // same take in another.
            if (confirmedPlacementIds.count (placementId) != 0 || queuedPlacementIds.count (placementId) != 0)
                continue;
            // A placement starts at or after the song's start: a pre-roll take cannot be placed, and queued it
            // would fail every batch it rides in and hold back the takes behind it.
            if (row.key.tickStart < 0)
            {
                if (! preRollWarningLogged)
                {
                    preRollWarningLogged = true;
                    logToDiagnostics ("CLOUD: a chunk before the song's start (tick " +
                                      juce::String (row.key.tickStart) + ") cannot be placed and is not offered");
                }
                continue;
            }
        }
        else if (remotePlacements.count (placement) != 0 || offeredPlacements.count (placement) != 0)
        {
            continue;
        }

        // A version is ready at the due time itself: with due at 1500, a pass at 1499 skips it and
        // sets nextOfferAtMs to 1500 at the latest, and a pass at 1500 goes on to queue it.
        const auto due = firstSeenMs + settleDelayMs;
        if (nowMs < due)
        {
            if (nextOfferAtMs == 0 || nextOfferAtMs > due)
                nextOfferAtMs = due;
            continue;
        }

        // Sized from the index: a copy of every payload here would be thrown away at once, and most of a long
        // backlog is dropped again by the queue limit below. A take that changed since the listing waits for
        // the next offer.
        std::size_t payloadBytes = 0;
        if (! ownStore.payloadSizeOf (row.key, row.contentHash, payloadBytes))
            continue;
        // Counts the header with the payload, because the wire floor and the entry's sizeBytes are
        // both about the message that is sent.
        const auto wireBytes = (std::int64_t) (payloadBytes + ChunkMessage::payloadHeaderBytes);
        if (placementMode && wireBytes < wireFloorBytes)
        {
            if (! floorWarningLogged)
            {
                floorWarningLogged = true;
                logToDiagnostics ("CLOUD: a " + juce::String (wireBytes) + "-byte chunk is under the " +
                                  juce::String (wireFloorBytes) + "-byte wire floor and is not offered");
            }
            continue;
        }

        QueuedUpload queued;
        queued.entry.key = row.key;
        queued.entry.contentHash = row.contentHash;
        queued.entry.sizeBytes = wireBytes;
        queued.entry.epochId = config.epochId;
        queued.entry.placementId = placementId;
        if (placementMode)
        {
            // A key with no known selection revision is queued with revision 0.
            const auto known = knownSelectionRevisions.find (row.key);
            queued.entry.selectionRevision = known == knownSelectionRevisions.end() ? 0 : known->second;
            queuedPlacementIds.insert (placementId);
        }
        queued.queuedAtMs = nowMs;
        uploadQueue.push_back (std::move (queued));
        offeredPlacements.insert (placement);
    }
    // Replaced only after the loop, which compares every row with the hashes and times of the
    // previous pass.
    settleMap = std::move (newSettleMap);

    // The oldest entries go first: three over the limit drops the three at the front. Their marks
    // in both sets are erased with them, as a mark left behind would make later offers skip a take
    // that is no longer queued, and reofferRequested records that another offer is wanted.
    while (uploadQueue.size() > queueLimit)
    {
        offeredPlacements.erase ({ uploadQueue.front().entry.key, uploadQueue.front().entry.contentHash });
        queuedPlacementIds.erase (uploadQueue.front().entry.placementId);
        uploadQueue.pop_front();
        ++droppedFromQueueCount;
        reofferRequested = true;
    }
    pendingCount = (std::uint32_t) uploadQueue.size();
}

// Sends one batch from the front of the queue. Entries are copied and not popped, so an early
// return leaves them queued for a later pass. The generation is checked again after each network
// call, and a pass that is no longer current returns without touching the queue or the retry
// state.
void CloudSyncWorker::uploadSessionBatch (const CloudConfig& passConfig, std::int64_t nowMs, std::uint64_t gen)
{
    // Recordings journalled with upload attempts go only through the attempt protocol: uploading them here
    // would place a second copy beside the one the attempt reserved.
    if (const auto intents = journalHandle())
    {
        bool anyAttempt = false;
        juce::String error;
        bool ok = false;
        // With an account and a project only the journal rows loaded for this configuration are
        // searched; otherwise the journal is asked as a whole.
        if (passConfig.accountId.isNotEmpty() && passConfig.projectId.isNotEmpty())
        {
            std::vector<CloudSelectionIntents::Row> rows;
            ok = intents->load (passConfig, rows, error);
            for (const auto& row : rows)
                anyAttempt = anyAttempt || row.attempt.has_value();
        }
        else
        {
            ok = intents->containsAttempts (anyAttempt, error);
        }
        // A journal that cannot be read holds the upload back, since it is then unknown whether an
        // attempt has reserved one of these recordings.
        if (! ok)
        {
            scheduleRetryForCode (error, nowMs, gen);
            return;
        }
        if (! isGenerationCurrent (gen))
            return;
        // A single row with an attempt holds back the whole batch, not only its own recording.
        if (anyAttempt)
        {
            scheduleRetryForCode ("upload_attempt_unavailable", nowMs, gen);
            return;
        }
    }
    if (! isGenerationCurrent (gen))
        return;

    std::vector<CloudChunkEntry> batch;
    CloudHttpTransport::WorkerTransport json;
    CloudHttpTransport::PutTransport put;
    {
        // The transports are copied along with the entries, so the requests below run without
        // holding the mutex.
        const std::lock_guard<std::mutex> lock (mutex);
        for (std::size_t i = 0; i < uploadQueue.size() && i < batchSize; ++i)
            batch.push_back (uploadQueue[i].entry);
        json = jsonTransport;
        put = putTransport;
    }
    if (batch.empty() || ! put || ! json)
        return;

    const auto body =
        passConfig.projectId.isEmpty() ? sessionUploadUrlsBody (batch) : chunkListBody (passConfig.epochId, batch);
    const auto scopeUrl = cloudScopeUrl (passConfig);
    // The operation name keeps this key apart from that of the commit, which may cover the same
    // scope and placements.
    const auto key = batchIdempotencyKey ("upload-urls", batchScope (passConfig), placementTexts (batch));
    const auto reply = json ("POST", scopeUrl + "/upload-urls", passConfig.bearer, key, body);
    if (! isGenerationCurrent (gen))
        return;

    if (! isSuccess (reply))
    {
        if (isRetryableStatus (reply.status))
            scheduleRetryAfter (nowMs, reply, gen);
        else
            handlePermanentFailure (nowMs, reply, batch, false, gen, {});
        return;
    }

    std::vector<UploadUrlRow> rows;
    // A success status with an unreadable body is retried and not treated as permanent, so the
    // batch stays queued.
    if (! readUploadUrls (reply.body, rows))
    {
        scheduleRetryAfter (nowMs, statusFailure (reply.status, malformedUploadUrls), gen);
        return;
    }
    noteStorageQuota (reply.body, gen);

    // A reply row answers for a content hash, and a batch may place the same bytes at several keys: the row
    // settles every entry of the batch with its hash, and the bytes are PUT once.
    std::vector<CloudChunkEntry> confirmed, uploaded, changed, unsafe;
    std::set<std::uint64_t> answered;
    for (const auto& row : rows)
    {
        if (! isGenerationCurrent (gen))
            return;
        // The first row for a hash decides; a repeated one is ignored, so the same bytes are not
        // PUT or counted twice.
        if (! answered.insert (row.contentHash).second)
            continue;
        std::vector<CloudChunkEntry> placed;
        for (const auto& entry : batch)
            if (entry.contentHash == row.contentHash)
                placed.push_back (entry);
        // A hash that the batch did not ask about is skipped.
        if (placed.empty())
            continue;
        if (row.alreadyPresent)
        {
            confirmed.insert (confirmed.end(), placed.begin(), placed.end());
            continue;
        }

        std::vector<CloudChunkEntry> current;
        Chunk chunk;
        for (const auto& entry : placed)
        {
            // The store is read again because a take can change between queueing and upload. If
            // K1, K2 and K3 were queued with one hash and K2 has changed since, K2 goes to
            // changed, K1 and K3 stay current, and one PUT of K1's chunk serves both.
            Chunk held;
            if (! ownStore.get (entry.key, held) || held.contentHash != entry.contentHash)
            {
                changed.push_back (entry);
                continue;
            }
            if (current.empty())
                chunk = std::move (held);
            current.push_back (entry);
        }
        if (current.empty())
            continue;
        // Presigned storage is always reached over https, whatever the API origin allows.
        if (! isSafeServiceUrl (row.putUrl, false))
        {
            // One refused URL does not end the batch: the other rows are still uploaded and
            // committed, and the refusal is reported after that.
            unsafe.insert (unsafe.end(), current.begin(), current.end());
            continue;
        }
        const auto message = encodeChunkMessage (chunk);
        const auto putResult = put (row.putUrl, { message.getData(), message.getSize(), {} });
        if (! isGenerationCurrent (gen))
            return;
        if (! isSuccess (putResult))
        {
            // Entries the service already held are settled even though this PUT failed. Those PUT
            // earlier in the loop are not, because no commit has named them yet; the 0 says that
            // this pass committed nothing itself.
            markChunksCommitted (confirmed, 0, gen);
            if (! changed.empty())
                dropAndReofferChunks (changed, gen);
            scheduleRetryAfter (nowMs, putResult, gen);
            return;
        }
        uploaded.insert (uploaded.end(), current.begin(), current.end());
    }

    bool stop = false;
    // Adds the newly committed entries to confirmed, which the completeness check below relies on.
    // A true stop means that the retry or failure is already handled, or that the generation is
    // out of date.
    commitUploaded (passConfig, nowMs, gen, json, batch, confirmed, uploaded, changed, stop);
    if (stop)
        return;

    if (! unsafe.empty())
    {
        // The status is 0 because no request was made to the refused URL, so there is no HTTP
        // reply to report.
        handlePermanentFailure (nowMs, statusFailure (0, unsafeUploadUrl), unsafe, false, gen, unsafeUploadUrl);
        return;
    }

    // Catches what the service left unanswered: a hash without a row in the upload-urls reply, or
    // one that was PUT but is absent from the "committed" list. With three entries, two confirmed
    // and one missing, the pass ends in a retry.
    for (const auto& entry : batch)
        if (! holdsPlacement (confirmed, entry) && ! holdsPlacement (changed, entry))
        {
            scheduleRetryAfter (nowMs, statusFailure (statusOk, incompleteConfirmation), gen);
            return;
        }

    // Reached only when each entry is confirmed or changed. The generation is compared under the
    // lock, so it cannot move on between the check and the reset.
    const std::lock_guard<std::mutex> lock (mutex);
    if (gen == generation)
        resetRetryStateLocked();
}

// Commits what was PUT and settles the confirmed and changed entries on every path except an
// outdated generation. The caller must return when stop is set.
void CloudSyncWorker::commitUploaded (const CloudConfig& passConfig, std::int64_t nowMs, std::uint64_t gen,
                                      const CloudHttpTransport::WorkerTransport& json,
                                      const std::vector<CloudChunkEntry>& batch,
                                      std::vector<CloudChunkEntry>& confirmed,
                                      const std::vector<CloudChunkEntry>& uploaded,
                                      const std::vector<CloudChunkEntry>& changed, bool& stop)
{
    const auto settleChanged = [&]
    {
        if (! changed.empty())
            dropAndReofferChunks (changed, gen);
    };
    // With nothing PUT there is nothing to commit, so no request is made and the entries already
    // present are settled directly.
    if (uploaded.empty())
    {
        markChunksCommitted (confirmed, 0, gen);
        settleChanged();
        return;
    }

    // The body names contents, so each hash is listed once, while the idempotency key names
    // placements: K1 and K3 with one hash give one hash in the body and two texts in the key.
    std::vector<std::uint64_t> hashes;
    for (const auto& entry : uploaded)
        if (std::find (hashes.begin(), hashes.end(), entry.contentHash) == hashes.end())
            hashes.push_back (entry.contentHash);
    const auto key = batchIdempotencyKey ("commit", batchScope (passConfig), placementTexts (uploaded));
    const auto reply =
        json ("POST", cloudScopeUrl (passConfig) + "/commit", passConfig.bearer, key, contentHashesBody (hashes));
    if (! isGenerationCurrent (gen))
    {
        stop = true;
        return;
    }

    std::set<std::uint64_t> committed;
    if (isSuccess (reply) && readCommitted (reply.body, committed))
    {
        noteStorageQuota (reply.body, gen);
        std::uint64_t count = 0;
        // One committed hash confirms each uploaded placement that carries it, and count is of
        // placements: K1 and K3 sharing a hash add 2. Hashes that were not uploaded in this pass
        // are ignored.
        for (const auto& entry : uploaded)
            if (committed.count (entry.contentHash) != 0 && ! holdsPlacement (confirmed, entry))
            {
                confirmed.push_back (entry);
                ++count;
            }
        markChunksCommitted (confirmed, count, gen);
        settleChanged();
        return;
    }

    markChunksCommitted (confirmed, 0, gen);
    settleChanged();
    stop = true;
    // A success status gets here only when its "committed" list could not be read; the outcome is
    // then unknown, so it is retried like a temporary failure.
    if (isSuccess (reply) || isRetryableStatus (reply.status))
        scheduleRetryAfter (nowMs, reply, gen);
    else
        handlePermanentFailure (nowMs, reply, batch, false, gen, {});
}

} // namespace kestrove::rewrite::engine
