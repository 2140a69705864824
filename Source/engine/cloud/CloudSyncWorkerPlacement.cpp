// The project placement upload: the attempt path (upload context, journal admission, one upload attempt per
// placement, then its selection) and the plain path (upload-urls, PUT, commit, then the selections).
//
// Every receipt is journalled before the next exchange, so a crash between any two exchanges leaves the journal
// naming the furthest stage the cloud confirmed; the next pass resumes from there under the same attempt id and
// idempotency key instead of placing the take a second time.

#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudHttpTransport.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudReplyReaders.h"
#include "engine/cloud/CloudRequestBodies.h"
#include "engine/cloud/CloudSyncWorker.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/Environment.h"
#include "engine/foundation/Sha256.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace kestrove::rewrite::engine
{
namespace
{
using namespace CloudUploadAttemptProtocol;
using PlacementRow = CloudSelectionIntents::Row;

// Reason codes for retries, permanent failures and selectionIssue. logRefusedReply also builds its
// rate-limit key from the code it is given, so editing a text here changes how log lines are
// grouped as well as what is reported.
constexpr const char* journalUnavailable = "selection_journal_unavailable";
constexpr const char* attemptUnavailable = "upload_attempt_unavailable";
constexpr const char* storageOriginInvalid = "upload_attempt_storage_origin";
constexpr const char* receiptMismatch = "upload_attempt_receipt_mismatch";
constexpr const char* attemptInvalidated = "upload_attempt_invalidated";
constexpr const char* sourceRefused = "upload_attempt_source_refused";
constexpr const char* indexUnconfirmed = "selection_index_unconfirmed";
constexpr const char* permissionUnavailable = "upload_permission_unavailable";
constexpr const char* permissionNotAcknowledged = "upload_permission_not_acknowledged";
constexpr const char* malformedPlacementUpload = "malformed placement upload response";
constexpr const char* noAccountIdentity = "upload_account_identity_missing";
constexpr const char* unsafeUploadUrl = "unsafe_upload_url";
constexpr const char* incompleteConfirmation = "incomplete_placement_confirmation";
// Carries the same two version numbers that beginBody writes as properties, so both places have to
// change together.
constexpr const char* uploadContextBody = R"({"placementVersion":2,"uploadAttemptVersion":1})";
// Goes into statusFailure with a reason code when the HTTP exchange succeeded but its body was
// malformed or left placements unanswered.
constexpr int statusOk = 200;

// Strips all trailing slashes, so that callers can append a path starting with a slash. A base
// ending in two slashes goes through the loop twice and loses both.
juce::String trimmedBase (const CloudConfig& config)
{
    auto base = config.apiBase;
    while (base.endsWithChar ('/'))
        base = base.dropLastCharacters (1);
    return base;
}

juce::String projectCallUrl (const CloudConfig& config, const juce::String& operation)
{
    return trimmedBase (config) + "/v1/projects/" + config.projectId + "/" + operation;
}

// Passes the configured origin as both arguments, so it has to qualify as a service URL in its own
// right before upload URLs are compared with it. An empty origin is refused first.
bool isValidStorageOrigin (const CloudConfig& config)
{
    const auto& origin = config.uploadAttemptStorageOrigin;
    return origin.isNotEmpty() && isSameOriginServiceUrl (origin, origin);
}

// Returns an empty string when the row has no attempt, its attempt was invalidated or its identity
// does not validate. postAttemptCall treats an empty body as a refusal and sends nothing.
juce::String beginBody (const CloudConfig& config, const PlacementRow& row)
{
    if (! row.attempt.has_value() || row.attempt->stage == stageInvalidated ||
        ! isValidAttemptIdentity (config, makeAttemptIdentity (row)))
        return {};
    // The raw pointer needs no delete: wrapping it in a juce::var further down hands it to JUCE's
    // reference counting.
    auto* chunk = new juce::DynamicObject();
    chunk->setProperty ("placementId", row.id);
    chunk->setProperty ("streamId", (int) row.key.streamId);
    chunk->setProperty ("streamType", (int) row.key.streamType);
    chunk->setProperty ("tickStart", (int) row.key.tickStart);
    chunk->setProperty ("tickEnd", (int) row.key.tickEnd);
    // The hash travels as text because JSON readers that keep numbers as doubles are exact only up
    // to 2^53, and a 64-bit hash can exceed that.
    chunk->setProperty ("contentHash", toHex64 (row.hash));
    chunk->setProperty ("sizeBytes", (juce::int64) row.bytes);
    auto* body = new juce::DynamicObject();
    body->setProperty ("placementVersion", 2);
    body->setProperty ("uploadAttemptVersion", 1);
    body->setProperty ("attemptId", row.attempt->attemptId);
    body->setProperty ("generation", row.attempt->generation);
    body->setProperty ("epochId", config.epochId);
    body->setProperty ("wireSha256", row.sha);
    body->setProperty ("expectedRevision", (juce::int64) row.revision);
    body->setProperty ("chunk", juce::var (chunk));
    return juce::JSON::toString (juce::var (body), true);
}

// Serves the status, resume and commit calls, which name an existing attempt. Without one the
// result is empty and postAttemptCall sends nothing.
juce::String attemptBody (const PlacementRow& row)
{
    return row.attempt.has_value() ? attemptIdentityBody (*row.attempt) : juce::String();
}

/** A reply the cloud gave that does not fit what was asked is never taken as success: it is said once per
    kind (rate-limited) and retried. */
void logRefusedReply (const juce::String& operation, const juce::String& placementId, const juce::String& code)
{
    // The key holds the operation and the code but not the placement, so many placements refused
    // for the same reason share one rate limit. The message shows just the first 12 characters of
    // the id.
    logRateLimited ("cloud-refused-" + operation + "-" + code,
                    "CLOUD-SYNC: refused the " + operation + " reply for placement " + placementId.substring (0, 12) +
                        " (" + code + "); retrying");
}

// The id that was asked for takes precedence over the one the cloud assigned, which counts only
// when the former is empty. The content hash has to agree too, so a URL for other content under
// the same id is not paired with this entry.
bool placementReplyMatches (const PlacementUrl& url, const CloudChunkEntry& entry)
{
    const auto& id = url.requestedPlacementId.isNotEmpty() ? url.requestedPlacementId : url.placementId;
    return entry.placementId == id && entry.contentHash == url.contentHash;
}

/** How much of a take is hashed at a time straight from the store, whose lock is held for one piece. */
constexpr std::size_t hashPieceBytes = 262144;

/** SHA-256, 64 lower-case hex, of the take's wire message, hashed where the store holds it instead of in a copy;
    empty when the store stopped holding that take part way (or hashing failed). */
juce::String storedMessageSha256 (const ChunkStore& store, const TakeStamp& take)
{
    Sha256 sha;
    const auto consume = [&sha] (const void* data, std::size_t size) { sha.update (data, size); };
    // The offset grows by what was actually read, not by the piece size. With full pieces, a
    // message of 600000 bytes is read at offsets 0, 262144 and 524288 (the last giving 75712
    // bytes); the read at 600000 returns 0 and closes the hash.
    for (std::size_t offset = 0;;)
    {
        const auto read = store.readMessagePiece (take, offset, hashPieceBytes, consume);
        // A negative count means the take is gone. The digest so far covers part of a message and
        // must not leave this function, so the result is empty.
        if (read < 0)
            return {};
        if (read == 0)
            return sha.finishHex();
        offset += (std::size_t) read;
    }
}
} // namespace

//==============================================================================================================
// Journal wrappers.

bool CloudSyncWorker::finishJournalRow (const PlacementRow& row, CloudSelectionIntents::State state, std::int64_t nowMs,
                                        std::uint64_t gen)
{
    std::shared_ptr<CloudSelectionIntents> intents;
    {
        // The mutex covers just the generation check and the copy of the handle. The journal work
        // runs unlocked, and the shared pointer keeps the journal alive if the worker replaces its
        // own handle meanwhile.
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen != generation)
            return false;
        intents = journal;
    }
    juce::String error;
    if (intents != nullptr && intents->finish (row, state, error))
        return isGenerationCurrent (gen);
    // A missing journal leaves the error empty, so the general journal code stands in and the
    // retry still has a reason.
    scheduleRetryForCode (error.isNotEmpty() ? error : juce::String (journalUnavailable), nowMs, gen);
    return false;
}

// Replaces the caller's row with the journal's version, so later decisions rest on what was
// recorded and not on what a reply claimed. It returns true only for the same attempt on the same
// take, not invalidated and in the current generation.
bool CloudSyncWorker::reloadJournalRow (const CloudConfig& passConfig, const CloudSelectionIntents& intents,
                                        PlacementRow& row, std::int64_t nowMs, std::uint64_t gen)
{
    if (journalScope (passConfig).isEmpty())
    {
        scheduleRetryForCode ("selection_context_unconfirmed", nowMs, gen);
        return false;
    }
    std::vector<PlacementRow> rows;
    juce::String error;
    if (! intents.load (passConfig, rows, error))
    {
        scheduleRetryForCode (error, nowMs, gen);
        return false;
    }
    if (! isGenerationCurrent (gen))
        return false;
    for (const auto& stored : rows)
    {
        if (stored.id != row.id)
            continue;
        // The id alone is not enough: identity, revision, attempt id and generation must all
        // agree. A difference leaves the loop with the caller's row untouched and ends in the same
        // mismatch retry as a row that is no longer listed.
        if (! stored.attempt.has_value() || ! row.attempt.has_value() || ! stored.sameIdentity (row) ||
            stored.revision != row.revision || stored.attempt->attemptId != row.attempt->attemptId ||
            stored.attempt->generation != row.attempt->generation)
            break;
        // The copy is made before the invalidated test, so the caller sees the invalidated stage
        // even though the result is false.
        row = stored;
        if (row.attempt->stage == stageInvalidated)
        {
            scheduleRetryForCode (attemptInvalidated, nowMs, gen);
            return false;
        }
        return true;
    }
    scheduleRetryForCode (receiptMismatch, nowMs, gen);
    return false;
}

// Tests whether the store still holds the take this row describes, trying the cheapest proof
// first: the verified stamp, then a fetched take with an equal stamp, then a full match against
// the row. On success through the full match, verified is updated for the next call.
bool CloudSyncWorker::holdsRowTake (const PlacementRow& row, std::optional<TakeStamp>& verified, Chunk* copy)
{
    // A take checked against the row's sha earlier in this exchange only has to be the store's current take
    // still: asking that copies no payload, where a copy and a hash of a take of several MiB per exchange would
    // cost more than the exchanges themselves.
    const bool rowTake = verified.has_value() && verified->key == row.key && verified->contentHash == row.hash;
    // This shortcut is skipped when the caller passed a buffer, because a true result then also
    // promises that the buffer holds the take.
    if (rowTake && copy == nullptr && ownStore.stillHolds (*verified))
        return true;
    Chunk held;
    auto& current = copy != nullptr ? *copy : held;
    if (! ownStore.get (row.key, current))
        return false;
    // The payload had to be fetched, but an equal stamp shows it is the take verified earlier, so
    // matchesChunk is not needed again.
    if (rowTake && TakeStamp::of (current) == *verified)
        return true;
    if (! row.matchesChunk (current))
        return false;
    // Set only after the full match, since later calls trust the stamp without looking at the
    // payload.
    verified = TakeStamp::of (current);
    return true;
}

// The gate before and after an exchange. A take that is gone closes the row as abandoned for good,
// while a refusal by the source check leaves the row as it is and schedules a retry.
bool CloudSyncWorker::confirmUploadSource (const PlacementRow& row, std::int64_t nowMs, std::uint64_t gen,
                                           std::optional<TakeStamp>& verified, Chunk* copy)
{
    if (! isGenerationCurrent (gen) || ! isReady())
        return false;
    if (! holdsRowTake (row, verified, copy))
    {
        // The take was re-recorded or removed: this intent no longer describes anything to publish.
        finishJournalRow (row, CloudSelectionIntents::abandoned, nowMs, gen);
        return false;
    }
    ChunkTest sourceCheck;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen != generation)
            return false;
        // Copied under the lock and called outside it: std::mutex is not recursive, so a callback
        // that came back into the worker for the same mutex would deadlock. An unset check counts
        // as consent.
        sourceCheck = uploadSourceCheck;
    }
    if (sourceCheck && ! sourceCheck (row.key, row.hash))
    {
        scheduleRetryForCode (sourceRefused, nowMs, gen);
        return false;
    }
    // Asked again because reading the take and running the callback take time, in which the
    // generation or the readiness may have changed.
    return isGenerationCurrent (gen) && isReady();
}

//==============================================================================================================
// One upload attempt.

bool CloudSyncWorker::publishOriginalAttempt (const CloudConfig& passConfig, PlacementRow& row, std::int64_t nowMs,
                                              std::uint64_t gen)
{
    const juce::ScopeGuard releaseScratch { [this] { releaseUploadScratch(); } };
    return publishAttempt (passConfig, row, nowMs, gen, nullptr);
}

// Carries one journalled row from its current stage to commit, updating row from the journal after
// each accepted reply. True does not by itself prove a commit, because a row found closed after
// the first call also ends in true; uploadPlacementAttempts therefore tests the stage itself.
bool CloudSyncWorker::publishAttempt (const CloudConfig& passConfig, PlacementRow& row, std::int64_t nowMs,
                                      std::uint64_t gen, const TakeStamp* verified)
{
    std::shared_ptr<CloudSelectionIntents> intents;
    CloudHttpTransport::WorkerTransport json;
    CloudHttpTransport::PutTransport put;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // The generation check and the three copies share one lock, so journal and transports
        // belong to the generation this pass was started for. They are then used unlocked for the
        // length of the network calls.
        if (gen != generation)
            return false;
        intents = journal;
        json = jsonTransport;
        put = putTransport;
    }
    if (intents == nullptr || ! json || ! put)
        return false;

    std::optional<TakeStamp> take;
    // A stamp from the caller spares the first source check a copy and a hash. Without one, the
    // first check reads the take in full and fills the stamp in.
    if (verified != nullptr)
        take = *verified;
    // Overwritten by each parsed reply and shared by all calls of this attempt. The PUT further
    // down takes its URL from here, from the latest reply.
    AttemptReceipt latest;
    // Decides which PUT URL may be used: non-empty, at most 8192 characters, and on the configured
    // storage origin by both origin comparisons. The same test goes to the parser and to the
    // journal, so the two cannot disagree about a reply.
    const auto putUrlTest = [&passConfig] (const juce::String& url)
    {
        return url.isNotEmpty() && url.length() <= 8192 && passConfig.uploadAttemptStorageOrigin.length() <= 2048 &&
               urlOrigin (url, false) == urlOrigin (passConfig.uploadAttemptStorageOrigin, true) &&
               isSameOriginServiceUrl (passConfig.uploadAttemptStorageOrigin, url);
    };

    // Returns true when the attempt may go on, and false after invalidating it and scheduling a
    // retry. An expiry of 0 means none was given, and a committed attempt no longer expires.
    const auto expireIfDue = [&]
    {
        if (! row.attempt.has_value() || row.attempt->stage == stageCommitted || row.attempt->expiresMs == 0 ||
            clockNow() < row.attempt->expiresMs)
            return true;
        juce::String error;
        if (! intents->invalidateAttempt (row, error))
            scheduleRetryForCode (error, nowMs, gen);
        else
            scheduleRetryForCode (attemptInvalidated, nowMs, gen);
        return false;
    };

    // One exchange in fixed order: check the take and the expiry, send, parse, journal the
    // receipt, reload the row, then check take and expiry again. False means the caller must stop;
    // true means row shows the stage the journal now holds.
    const auto postAttemptCall = [&] (const juce::String& operation, const juce::String& body)
    {
        if (! confirmUploadSource (row, nowMs, gen, take) || ! expireIfDue() || body.isEmpty())
            return false;
        // The attempt id sits where the plain path passes its batch idempotency key, so repeated
        // calls for this attempt carry the same key.
        const auto reply =
            json ("POST", projectCallUrl (passConfig, operation), passConfig.bearer, row.attempt->attemptId, body);
        // Even a successful reply is dropped here if the generation moved while the call ran. The
        // next status call can ask the cloud for the stage again.
        if (! isGenerationCurrent (gen))
            return false;
        if (isSuccess (reply))
        {
            if (! parseAttemptReply (reply.body, passConfig, makeAttemptIdentity (row), putUrlTest, latest))
            {
                logRefusedReply (operation, row.id, receiptMismatch);
                scheduleRetryForCode (receiptMismatch, nowMs, gen);
                return false;
            }
            juce::String error;
            // The receipt is recorded before anything acts on it. If that fails, the row keeps its
            // earlier stage and the retry starts from there.
            if (! intents->acknowledgeAttempt (passConfig, row, reply.body, putUrlTest, error))
            {
                scheduleRetryForCode (error, nowMs, gen);
                return false;
            }
            // The stage is taken from the reloaded row, and the take is checked again because it
            // may have been re-recorded while the call was out.
            if (! reloadJournalRow (passConfig, *intents, row, nowMs, gen) ||
                ! confirmUploadSource (row, nowMs, gen, take))
                return false;
            return expireIfDue();
        }
        // These three statuses end the attempt. Other failures go to the retry below and leave the
        // attempt id in place for the next try.
        if (reply.status == 404 || reply.status == 409 || reply.status == 410)
        {
            // The cloud no longer knows this attempt: it is never resumed, and never silently replaced.
            juce::String error;
            if (! intents->invalidateAttempt (row, error))
                scheduleRetryForCode (error, nowMs, gen);
            else
                scheduleRetryForCode (attemptInvalidated, nowMs, gen);
            return false;
        }
        scheduleRetryAfter (nowMs, reply, gen);
        return false;
    };

    if (! reloadJournalRow (passConfig, *intents, row, nowMs, gen) || ! confirmUploadSource (row, nowMs, gen, take))
        return false;
    // Comes before the configuration checks, so a row that is already committed can move on to its
    // selection even when upload attempts are switched off or the storage origin is not valid.
    if (row.attempt->stage == stageCommitted)
        return true;
    // A row closed without a commit has nothing left to publish, so no retry is scheduled for it.
    if (row.state != CloudSelectionIntents::open)
        return false;
    if (! passConfig.uploadAttempts)
    {
        scheduleRetryForCode (attemptUnavailable, nowMs, gen);
        return false;
    }
    if (! isValidStorageOrigin (passConfig))
    {
        scheduleRetryForCode (storageOriginInvalid, nowMs, gen);
        return false;
    }
    if (! expireIfDue())
        return false;

    // After a restart the first call for an attempt past its start asks where it stands.
    const bool begun = row.attempt->stage != stageNone;
    if (! postAttemptCall (begun ? "attempt-status" : "attempt-begin",
                           begun ? attemptBody (row) : beginBody (passConfig, row)))
        return false;

    // Holds row by reference, so each use sees the stage left by the latest reload. That is why
    // the same question is asked again after every step below.
    const auto isOpenAt = [&row] (std::int32_t stage)
    { return row.state == CloudSelectionIntents::open && row.attempt->stage == stage; };

    // A reserved attempt still lacks its bytes. The resume call is made even right after a begin,
    // and if its reply moves the row past this stage, the PUT is skipped and the flow goes
    // straight to the commit.
    if (isOpenAt (stageReserved))
    {
        if (! postAttemptCall ("attempt-resume", attemptBody (row)))
            return false;
        if (isOpenAt (stageReserved))
        {
            // Without a URL there is nowhere to send the take. The reload makes sure that the
            // journal still has the row open and reserved immediately before the bytes go out.
            if (latest.putUrl.isEmpty() || ! reloadJournalRow (passConfig, *intents, row, nowMs, gen))
                return false;
            if (isOpenAt (stageReserved))
            {
                if (! confirmUploadSource (row, nowMs, gen, take) || ! expireIfDue())
                    return false;
                // The take's message goes out straight from the store, read piece by piece as it is sent, so no
                // copy of a take of several MiB is made for it; should the take change while it goes out, the
                // PUT ends unsent and is retried. A take that changed since it was checked is checked again the
                // long way and sent from a copy in memory the batch reuses.
                HttpBodyBytes body;
                if (take.has_value() && ownStore.stillHolds (*take))
                {
                    // The reader captures its own copy of the stamp, because it runs inside put,
                    // after this block has ended. Capturing the local by reference would leave it
                    // dangling.
                    const auto stamp = *take;
                    body.size = chunkMessageBytes (stamp);
                    body.read = [this, stamp] (std::size_t offset, void* dest, std::size_t maxBytes)
                    {
                        auto* out = static_cast<char*> (dest);
                        // The output pointer moves on after each copy, so a piece delivered in
                        // several parts still lands in order.
                        const auto copy = [&out] (const void* data, std::size_t size)
                        {
                            std::memcpy (out, data, size);
                            out += size;
                        };
                        return ownStore.readMessagePiece (stamp, offset, maxBytes, copy);
                    };
                }
                else
                {
                    // Passing the scratch take forces a real read from the store, so the encoded
                    // bytes below come from exactly the take that was checked.
                    if (! confirmUploadSource (row, nowMs, gen, take, &uploadTake))
                        return false;
                    // The body refers to this member buffer, which therefore must not change until
                    // put has returned.
                    body.size = encodeChunkMessage (uploadTake, uploadMessage);
                    body.data = uploadMessage.getData();
                }
                const auto stored = put (latest.putUrl, body);
                if (! isGenerationCurrent (gen))
                    return false;
                // A PUT leaves no receipt in the journal. The row stays reserved, so the next pass
                // asks for the status and, if still reserved, resumes and sends the bytes again.
                if (! isSuccess (stored))
                {
                    scheduleRetryAfter (nowMs, stored, gen);
                    return false;
                }
            }
        }
    }

    if (row.state == CloudSelectionIntents::open && row.attempt->stage != stageCommitted)
    {
        // Another look at the journal before the commit, which is skipped if the row was closed or
        // committed in the meantime.
        if (! reloadJournalRow (passConfig, *intents, row, nowMs, gen))
            return false;
        if (row.state == CloudSelectionIntents::open && row.attempt->stage != stageCommitted)
        {
            if (! postAttemptCall ("attempt-commit", attemptBody (row)))
                return false;
            // A reply can fit the attempt and be journalled yet still name an earlier stage. For a
            // commit that is not success, so it is refused and retried.
            if (row.attempt->stage != stageCommitted)
            {
                logRefusedReply ("attempt-commit", row.id, receiptMismatch);
                scheduleRetryForCode (receiptMismatch, nowMs, gen);
                return false;
            }
        }
    }
    return true;
}

//==============================================================================================================
// The batch.

void CloudSyncWorker::uploadPlacements (const CloudConfig& passConfig, std::int64_t nowMs, std::uint64_t gen)
{
    std::vector<CloudChunkEntry> batch;
    std::shared_ptr<CloudSelectionIntents> intents;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen != generation || ! jsonTransport || ! putTransport)
            return;
        for (std::size_t i = 0; i < uploadQueue.size() && i < batchSize; ++i)
            batch.push_back (uploadQueue[i].entry);
        intents = journal;
    }
    if (batch.empty())
        return;

    // The cloud's receipts name the account a take is placed under; without the sign-in's account identity
    // none of them could be checked, so the cloud is not asked to place anything.
    if (passConfig.accountIdentity.isEmpty())
    {
        logRateLimited ("cloud-upload-no-identity",
                        "CLOUD-SYNC: recordings stay on this computer: the sign-in gives no account identity, so the "
                        "cloud's upload receipts could not be checked");
        const std::lock_guard<std::mutex> lock (mutex);
        // A pass that has been overtaken must not overwrite the issue shown for the newer
        // generation.
        if (gen == generation)
            selectionIssue = noAccountIdentity;
        return;
    }

    std::vector<PlacementRow> journalled;
    // The attempt path cannot work without a journal. The plain path may get past this point
    // without one and asks for it itself when placement writes are on.
    if (passConfig.uploadAttempts && intents == nullptr)
    {
        scheduleRetryForCode (journalUnavailable, nowMs, gen);
        return;
    }
    if (intents != nullptr)
    {
        juce::String error;
        if (! intents->load (passConfig, journalled, error))
        {
            scheduleRetryForCode (error.isNotEmpty() ? error : juce::String (journalUnavailable), nowMs, gen);
            return;
        }
        if (! isGenerationCurrent (gen))
            return;
    }

    if (passConfig.uploadAttempts)
    {
        uploadPlacementAttempts (passConfig, nowMs, gen, batch, journalled);
        return;
    }
    // With attempts switched off, one journalled row that has an attempt holds back the whole
    // batch, whatever its stage. Otherwise a take could go through the plain exchange while its
    // attempt is still on record.
    if (std::any_of (journalled.begin(), journalled.end(),
                     [] (const PlacementRow& row) { return row.attempt.has_value(); }))
    {
        scheduleRetryForCode (attemptUnavailable, nowMs, gen);
        return;
    }
    uploadPlacementsPlain (passConfig, nowMs, gen, std::move (batch));
}

// For a queued take that the store no longer holds as queued: drops the entry and asks for a new
// offer, so what is there now can be queued. False means the generation is over and the caller
// must return.
bool CloudSyncWorker::forgetChangedPlacement (const juce::String& placementId, std::uint64_t gen)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (gen != generation)
        return false;
    forgetQueuedPlacement (placementId);
    reofferRequested = true;
    return true;
}

// Both buffers can grow to the size of a whole take, so they are kept for reuse within a batch and
// emptied when it ends.
void CloudSyncWorker::releaseUploadScratch()
{
    uploadTake = {};
    uploadMessage.reset();
}

// Works in two phases: all takes of the batch are checked, hashed and journalled first, then the
// rows are published and selected one by one. The first failure ends the pass, and the rows behind
// it are already in the journal.
void CloudSyncWorker::uploadPlacementAttempts (const CloudConfig& passConfig, std::int64_t nowMs, std::uint64_t gen,
                                               const std::vector<CloudChunkEntry>& batch,
                                               const std::vector<PlacementRow>& journalled)
{
    if (! passConfig.placementWrites)
    {
        scheduleRetryForCode (attemptUnavailable, nowMs, gen);
        return;
    }
    if (! isValidStorageOrigin (passConfig))
    {
        scheduleRetryForCode (storageOriginInvalid, nowMs, gen);
        return;
    }

    std::vector<CloudSelectionIntents::Candidate> candidates;
    for (const auto& entry : batch)
    {
        const bool known = std::any_of (journalled.begin(), journalled.end(),
                                        [&entry] (const PlacementRow& row) { return row.id == entry.placementId; });
        if (known)
        {
            // Already journalled: the recovery pass carries it on from the stage the journal names.
            const std::lock_guard<std::mutex> lock (mutex);
            if (gen != generation)
                return;
            forgetQueuedPlacement (entry.placementId);
            continue;
        }
        // This path does not carry entries with a grant. One of them stops the whole batch, and
        // the queue keeps its entries for the retry.
        if (entry.grantId.isNotEmpty())
        {
            scheduleRetryForCode (sourceRefused, nowMs, gen);
            return;
        }
        std::uint64_t held = 0;
        // A look at the stored hash sorts out changed takes before any network call or full hash
        // is spent on them.
        if (ownStore.contentHashOf (entry.key, held) && held == entry.contentHash)
        {
            CloudSelectionIntents::Candidate candidate;
            candidate.entry = entry;
            candidates.push_back (std::move (candidate));
            continue;
        }
        if (! forgetChangedPlacement (entry.placementId, gen))
            return;
    }
    if (candidates.empty())
        return;

    CloudHttpTransport::WorkerTransport json;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen != generation)
            return;
        // No new rows are admitted until the placement index is confirmed. The pass ends with the
        // issue noted and the remaining entries still queued.
        if (! placementIndexConfirmed)
        {
            selectionIssue = indexUnconfirmed;
            return;
        }
        json = jsonTransport;
    }
    if (! json || ! isGenerationCurrent (gen) || ! isReady())
        return;

    // One context call serves the whole batch. The generation it returns goes into the attempt id
    // of every row planned below.
    const auto context =
        json ("POST", projectCallUrl (passConfig, "upload-context"), passConfig.bearer, {}, uploadContextBody);
    if (! isGenerationCurrent (gen) || ! isReady())
        return;
    if (! isSuccess (context))
    {
        scheduleRetryAfter (nowMs, context, gen);
        return;
    }
    juce::String attemptGeneration;
    if (! parseUploadContextReply (context.body, passConfig, attemptGeneration))
    {
        logRefusedReply ("upload-context", candidates.front().entry.placementId, receiptMismatch);
        scheduleRetryForCode (receiptMismatch, nowMs, gen);
        return;
    }

    // The one hash of each take's wire message in this pass, the admission and the attempt carry it. Each take
    // is hashed where the store holds it, piece by piece; only a payload the store does not hold in memory is
    // read into the one buffer the batch reuses and hashed there. The candidate keeps only its digest and what
    // tells the take apart, not a copy of every take of the batch.
    const juce::ScopeGuard releaseScratch { [this] { releaseUploadScratch(); } };
    std::vector<Progress> planned;
    for (auto it = candidates.begin(); it != candidates.end();)
    {
        TakeStamp take;
        juce::String sha;
        // The order matters: the stamp must be fetched and fit the entry before its message is
        // hashed. An empty digest means the take went away meanwhile, and the fallback below then
        // gets its chance.
        bool held = ownStore.stampOf (it->entry.key, take) && take.contentHash == it->entry.contentHash &&
                    (sha = storedMessageSha256 (ownStore, take)).isNotEmpty();
        if (! held && ownStore.get (it->entry.key, uploadTake) && uploadTake.contentHash == it->entry.contentHash)
        {
            held = true;
            take = TakeStamp::of (uploadTake);
            sha = wireMessageSha256 (uploadTake);
        }
        if (! held)
        {
            // The take changed after the first look, so it leaves the batch without a planned
            // entry. This keeps planned and candidates the same length and in the same order,
            // which the admission receives side by side.
            if (! forgetChangedPlacement (it->entry.placementId, gen))
                return;
            it = candidates.erase (it);
            continue;
        }
        // These fields have to be set before fromCandidate, since the attempt id is made from the
        // row it returns. The chunk gets its key and content hash but no payload.
        it->wireSha256 = sha;
        it->wireBytes = (std::int64_t) chunkMessageBytes (take);
        it->take = take;
        it->chunk.key = take.key;
        it->chunk.contentHash = take.contentHash;
        const auto row = CloudSelectionIntents::fromCandidate (passConfig, *it);
        Progress progress;
        progress.attemptId = makeAttemptId (row, attemptGeneration);
        progress.generation = attemptGeneration;
        planned.push_back (progress);
        ++it;
    }
    if (candidates.empty())
        return;

    // Fetched anew because the context call and the hashing took time in which the journal handle
    // may have changed.
    std::shared_ptr<CloudSelectionIntents> intents = journalHandle();
    if (intents == nullptr)
        return;
    // Writes the rows with their planned attempts before any begin call goes out, so a crash after
    // this point leaves attempt ids that can be resumed. The loop below publishes just the rows
    // this call added.
    auto admission = intents->admitImpl (passConfig, candidates, &planned);
    if (! isGenerationCurrent (gen))
        return;
    if (admission.error.isNotEmpty())
    {
        scheduleRetryForCode (admission.error, nowMs, gen);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen != generation)
            return;
        nextSelectionRecoveryMs = 0;
    }

    for (auto& row : admission.added)
    {
        // The row was made from this very take a moment ago: its wire message need not be hashed again.
        const auto candidate =
            std::find_if (candidates.begin(), candidates.end(),
                          [&row] (const CloudSelectionIntents::Candidate& c) { return c.entry.placementId == row.id; });
        std::optional<TakeStamp> take;
        if (candidate != candidates.end())
            take = candidate->stamp();
        // Points into the local optional, which outlives both calls that use it in this round of
        // the loop.
        const TakeStamp* verified = take.has_value() ? &*take : nullptr;
        if (! publishAttempt (passConfig, row, nowMs, gen, verified) || ! row.attempt.has_value() ||
            row.attempt->stage != stageCommitted)
            return;
        // The selection follows the commit, and a row that is no longer open needs none.
        if (row.state == CloudSelectionIntents::open && ! selectTake (passConfig, row, nowMs, gen, verified))
            return;
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen != generation)
            return;
        // Counted as uploaded only after the selection. If the pass stops earlier, the entry is
        // still queued; the next batch finds its id in the journal and drops it from the queue
        // there.
        confirmedPlacementIds.insert (row.id);
        forgetQueuedPlacement (row.id);
        ++uploadedChunkCount;
    }
    // Reached once all rows went through. The batch was limited to batchSize, so the queue may
    // hold more.
    requestPass();
}

// Places a whole batch with one URL request, a PUT for each take the cloud lacks, and one commit.
// With placement writes on, the takes are journalled first and their selections sent at the end;
// otherwise kept stays empty and both steps fall away.
void CloudSyncWorker::uploadPlacementsPlain (const CloudConfig& passConfig, std::int64_t nowMs, std::uint64_t gen,
                                             std::vector<CloudChunkEntry> batch)
{
    if (std::any_of (batch.begin(), batch.end(),
                     [] (const CloudChunkEntry& entry) { return entry.grantId.isNotEmpty(); }))
    {
        handlePermanentFailure (nowMs, {}, batch, false, gen, permissionUnavailable);
        return;
    }

    // Removes from the local batch only; the worker's queue is cleared separately. The batch must
    // shrink as well, because its size is compared with the number of answers at the end.
    const auto dropEntries = [&batch] (const juce::String& placementId)
    {
        batch.erase (std::remove_if (batch.begin(), batch.end(),
                                     [&placementId] (const CloudChunkEntry& e)
                                     { return e.placementId == placementId; }),
                     batch.end());
    };

    // The takes as read for the admission, which hashed each of them against its row: later checks of this pass
    // compare against them instead of hashing again.
    std::vector<CloudSelectionIntents::Candidate> candidates;
    // Returns a pointer into candidates, so that vector must not change while the pointer is in
    // use. Null means that no admitted take fits the row and the caller has to match it in full.
    const auto admittedTake = [&candidates] (const PlacementRow& row) -> const Chunk*
    {
        for (const auto& candidate : candidates)
            if (candidate.entry.placementId == row.id && candidate.chunk.key == row.key &&
                candidate.chunk.contentHash == row.hash)
                return &candidate.chunk;
        return nullptr;
    };
    // Compares flags, frames and payload as well as the content hash, which stands in for
    // matchesChunk when the take is read a second time.
    const auto isSameTake = [] (const Chunk& a, const Chunk& b)
    {
        return a.key == b.key && a.contentHash == b.contentHash && a.silenceMarker == b.silenceMarker &&
               a.lossless == b.lossless && a.frames == b.frames && a.payload == b.payload;
    };

    std::map<juce::String, PlacementRow> kept;
    if (passConfig.placementWrites)
    {
        // Ids are collected first and dropped afterwards, because erasing from the batch inside
        // the loop over it would invalidate the loop's iterators.
        juce::StringArray missing;
        for (const auto& entry : batch)
        {
            Chunk chunk;
            if (ownStore.get (entry.key, chunk) && chunk.contentHash == entry.contentHash)
                candidates.push_back ({ entry, std::move (chunk) });
            else
                missing.add (entry.placementId);
        }
        for (const auto& id : missing)
            dropEntries (id);
        if (! missing.isEmpty())
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (gen != generation)
                return;
            for (const auto& id : missing)
                forgetQueuedPlacement (id);
            reofferRequested = true;
        }
        if (batch.empty())
            return;

        std::shared_ptr<CloudSelectionIntents> intents;
        bool indexConfirmed = false;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            intents = journal;
            indexConfirmed = placementIndexConfirmed;
        }
        if (intents == nullptr || ! indexConfirmed)
        {
            scheduleRetryForCode (journalUnavailable, nowMs, gen);
            return;
        }
        // The null plan marks the difference from the attempt path: no attempts are handed over
        // with these candidates.
        auto admission = intents->admitImpl (passConfig, candidates, nullptr);
        if (! isGenerationCurrent (gen))
            return;
        if (admission.error.isNotEmpty())
        {
            scheduleRetryForCode (admission.error, nowMs, gen);
            return;
        }
        for (const auto& row : admission.added)
            kept.emplace (row.id, row);
        // A row journalled by an earlier batch that never got its commit is still open: it goes out again (the
        // cloud answers what it already holds as present). Dropping it would strand the take, since the index
        // lists committed placements only and the recovery could never find it.
        std::vector<CloudSelectionIntents::Row> settled;
        for (const auto& row : admission.existing)
        {
            if (row.state == CloudSelectionIntents::open)
                kept.emplace (row.id, row);
            else
                settled.push_back (row);
        }
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (gen != generation)
                return;
            for (const auto& row : settled)
                forgetQueuedPlacement (row.id);
            nextSelectionRecoveryMs = 0;
            // While this is false neither path admits new rows, so the next admission has to wait
            // until the index is confirmed again.
            placementIndexConfirmed = false;
        }
        for (const auto& row : settled)
            dropEntries (row.id);
        if (batch.empty())
            return;

        // A last look before the exchange, since a take may have changed during the admission. The
        // cheap stamp check goes first, and the full read and match happen only if it fails.
        for (auto it = kept.begin(); it != kept.end();)
        {
            Chunk chunk;
            const auto* admitted = admittedTake (it->second);
            if ((admitted != nullptr && ownStore.stillHolds (*admitted)) ||
                (ownStore.get (it->second.key, chunk) && it->second.matchesChunk (chunk)))
            {
                ++it;
                continue;
            }
            if (! finishJournalRow (it->second, CloudSelectionIntents::abandoned, nowMs, gen))
                return;
            // The key is used for the batch and the queue before the erase, which would leave it
            // dangling.
            dropEntries (it->first);
            {
                const std::lock_guard<std::mutex> lock (mutex);
                if (gen != generation)
                    return;
                forgetQueuedPlacement (it->first);
                reofferRequested = true;
            }
            it = kept.erase (it);
        }
    }
    if (batch.empty() || ! isGenerationCurrent (gen))
        return;

    CloudHttpTransport::WorkerTransport json;
    CloudHttpTransport::PutTransport put;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        json = jsonTransport;
        put = putTransport;
    }
    if (! json || ! put)
        return;

    // Project, epoch and the list of ids feed the idempotency key, so a repeat with the same batch
    // passes the same inputs.
    const auto scopeText = passConfig.projectId + "\n" + passConfig.epochId;
    juce::StringArray batchIds;
    for (const auto& entry : batch)
        batchIds.add (entry.placementId);
    const auto reply = json ("POST", cloudScopeUrl (passConfig) + "/upload-urls", passConfig.bearer,
                             batchIdempotencyKey ("upload-urls", scopeText, batchIds),
                             placementUploadUrlsBody (passConfig.epochId, batch));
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
    // Noted before the URLs are parsed, so the quota part of the reply is looked at even if the
    // rest turns out malformed.
    noteStorageQuota (reply.body, gen);
    std::vector<PlacementUrl> urls;
    if (! parsePlacementUrls (reply.body, true, urls))
    {
        scheduleRetryAfter (nowMs, statusFailure (statusOk, malformedPlacementUpload), gen);
        return;
    }

    // Every batch entry should end up in confirmed or missing; the count at the end relies on
    // that. The answered set lets the first reply for an entry win and ignores repeats.
    std::set<juce::String> answered, confirmed, missing;
    juce::StringArray uploaded;
    for (const auto& url : urls)
    {
        const auto entry = std::find_if (batch.begin(), batch.end(),
                                         [&url] (const CloudChunkEntry& e) { return placementReplyMatches (url, e); });
        // A reply that fits no entry is skipped without an error. The entry it should have
        // answered stays uncounted and shows up in the final comparison.
        if (entry == batch.end() || ! answered.insert (entry->placementId).second)
            continue;
        if (! isGenerationCurrent (gen))
            return;
        // Entries with a grant were turned away at the top, so the expected id is empty here and a
        // reply naming a grant stops the batch.
        if (url.grantId != entry->grantId)
        {
            handlePermanentFailure (nowMs, {}, batch, false, gen, permissionNotAcknowledged);
            return;
        }
        // The cloud already holds this take: it needs neither PUT nor commit, but it counts as
        // confirmed and still gets its selection.
        if (url.present)
        {
            confirmed.insert (entry->placementId);
            continue;
        }
        Chunk chunk;
        if (! ownStore.get (entry->key, chunk) || chunk.contentHash != entry->contentHash)
        {
            missing.insert (url.placementId);
            continue;
        }
        // Presigned storage is always reached over https, whatever the API origin allows.
        if (! isSafeServiceUrl (url.url, false))
        {
            handlePermanentFailure (nowMs, statusFailure (0, unsafeUploadUrl), batch, false, gen, unsafeUploadUrl);
            return;
        }
        const auto message = encodeChunkMessage (chunk);
        const auto row = kept.find (entry->placementId);
        const auto* admitted = row != kept.end() ? admittedTake (row->second) : nullptr;
        // Applies only to journalled rows. An identical admitted take settles it by comparison;
        // otherwise the fresh copy has to match the row in full, or the row is abandoned and the
        // pass ends before this PUT.
        if (row != kept.end() && ! (admitted != nullptr && isSameTake (*admitted, chunk)) &&
            ! row->second.matchesChunk (chunk))
        {
            finishJournalRow (row->second, CloudSelectionIntents::abandoned, nowMs, gen);
            return;
        }
        const auto stored = put (url.url, { message.getData(), message.getSize(), {} });
        if (! isGenerationCurrent (gen))
            return;
        if (! isSuccess (stored))
        {
            scheduleRetryAfter (nowMs, stored, gen);
            return;
        }
        uploaded.add (entry->placementId);
    }

    // Skipped when every answered take was already present or has gone from the store, since there
    // is then nothing to commit.
    if (! uploaded.isEmpty())
    {
        // This key covers the ids that were really sent, which may be fewer than those in the URL
        // request.
        const auto commit = json ("POST", cloudScopeUrl (passConfig) + "/commit", passConfig.bearer,
                                  batchIdempotencyKey ("commit", scopeText, uploaded), placementIdsBody (uploaded, {}));
        if (! isGenerationCurrent (gen))
            return;
        juce::StringArray committed;
        if (isSuccess (commit) && parseCommittedPlacementIds (commit.body, committed))
        {
            noteStorageQuota (commit.body, gen);
            // Ids in the reply that this pass did not upload are ignored. An uploaded id missing
            // from it stays unconfirmed and leads to the incomplete retry below.
            for (const auto& id : committed)
                if (uploaded.contains (id))
                    confirmed.insert (id);
        }
        else
        {
            // A success status with an unreadable body leaves the outcome open, so it is retried
            // and not treated as a permanent failure.
            if (isSuccess (commit) || isRetryableStatus (commit.status))
                scheduleRetryAfter (nowMs, commit, gen);
            else
                handlePermanentFailure (nowMs, commit, batch, false, gen, {});
            return;
        }
    }

    // Selections go out before the queue is updated. If one fails, the confirmed entries remain
    // queued and are taken up again by a later batch.
    for (const auto& [id, row] : kept)
        if (confirmed.count (id) != 0 && ! syncTakeSelection (passConfig, row, nowMs, gen))
            return;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen != generation)
            return;
        for (const auto& id : confirmed)
        {
            confirmedPlacementIds.insert (id);
            forgetQueuedPlacement (id);
        }
        for (const auto& id : missing)
            forgetQueuedPlacement (id);
        uploadedChunkCount += confirmed.size();
        if (! missing.empty())
            reofferRequested = true;
    }
    // Each entry must be accounted for. With a batch of 5, 3 confirmed and 1 missing make 4, so a
    // retry is scheduled for the one that got no answer.
    if (confirmed.size() + missing.size() != batch.size())
    {
        scheduleRetryAfter (nowMs, statusFailure (statusOk, incompleteConfirmation), gen);
        return;
    }
    // More may be waiting in the queue, but another pass is requested only after real progress, so
    // a batch of nothing but missing takes does not trigger one here.
    if (! confirmed.empty())
        requestPass();
    const std::lock_guard<std::mutex> lock (mutex);
    // The retry state is cleared only if no selection issue is pending; otherwise a clean upload
    // would wipe out the wait set for that issue.
    if (gen == generation && selectionIssue.isEmpty())
        resetRetryStateLocked();
}

} // namespace kestrove::rewrite::engine
