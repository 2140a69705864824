// Take selection: sending one journalled intent to the cloud, and the recovery pass that settles the intents a
// crash, a lost reply or a choice made elsewhere left open, against a freshly read placement index.
//
// A row is closed only on proof: a reply naming this placement at the expected revision + 1, or an index showing
// it selected at its range's highest revision. A bad or contradicting reply never moves a selection; it keeps
// the row open and retries.

#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudJsonValues.h"
#include "engine/cloud/CloudSyncWorker.h"
#include "engine/foundation/DiagnosticsLog.h"

namespace kestrove::rewrite::engine
{
namespace
{
using SelectionRow = CloudSelectionIntents::Row;

// Recovery takes a rotating batch of open journal rows, carries unfinished upload attempts
// forward, and compares each row with a copy of the placement index. Only a row standing exactly
// at its range's highest revision leads to a request. Sending reads the journal again first and
// checks the local take both before the request and after the reply. A true result lets the caller
// go on and does not mean the selection was confirmed; false stops the current work.
constexpr const char* journalUnavailable = "selection_journal_unavailable";
constexpr const char* intentConflict = "selection_intent_conflict";
constexpr const char* attemptPending = "upload_attempt_pending";
constexpr const char* recoveryPending = "selection_recovery_pending";
constexpr const char* remoteChoicePreserved = "selection_remote_choice_preserved";
constexpr const char* targetUnresolved = "selection_target_unresolved";
constexpr const char* identityMismatch = "selection_index_identity_mismatch";
constexpr const char* indexAmbiguous = "selection_index_ambiguous";
constexpr int statusConflict = 409;

juce::String selectionBody (const SelectionRow& row)
{
    auto* body = new juce::DynamicObject();
    body->setProperty ("placementVersion", 2);
    body->setProperty ("placementId", row.id);
    // The revision this choice was made on top of. The confirming reply must carry the one after
    // it.
    body->setProperty ("expectedRevision", (juce::int64) row.revision);
    return juce::JSON::toString (juce::var (body), true);
}

/** The reply confirms exactly this placement at the next revision. */
bool confirmsSelection (const TransportResult& reply, const SelectionRow& row)
{
    if (reply.status < 200 || reply.status > 299)
        return false;
    juce::var object;
    if (! parseJsonObject (reply.body, CloudSyncWorker::maxSmallReplyBytes, CloudSyncWorker::maxReplyDepth, object))
        return false;
    const auto& revision = object["selectionRevision"];
    // Types are tested before values, since juce::var would convert text such as "5" to a number.
    // For a row at revision 4 only the integer 5 together with the same placement id is a
    // confirmation.
    return object["placementId"].isString() && object["placementId"].toString() == row.id && isJsonInteger (revision) &&
           (juce::int64) revision == row.revision + 1;
}

bool sameRange (const Chunk::Key& a, const Chunk::Key& b)
{
    return a == b;
}

/** The issue the journal's rows call for, and how many are open. */
juce::String issueOf (const std::vector<SelectionRow>& rows, std::int32_t& openCount)
{
    bool anySuperseded = false, anyAttemptOpen = false;
    openCount = 0;
    for (const auto& row : rows)
    {
        // Superseded rows are looked at before the open filter, which would otherwise skip them.
        // They decide the issue only when no row is open.
        anySuperseded = anySuperseded || row.state == CloudSelectionIntents::superseded;
        if (row.state != CloudSelectionIntents::open)
            continue;
        ++openCount;
        // An attempt counts as pending until its stage is committed. One superseded row beside one
        // open, uncommitted row gives the attempt issue and a count of one.
        anyAttemptOpen = anyAttemptOpen ||
                         (row.attempt.has_value() && row.attempt->stage != CloudUploadAttemptProtocol::stageCommitted);
    }
    if (openCount == 0)
        return anySuperseded ? remoteChoicePreserved : "";
    return anyAttemptOpen ? attemptPending : recoveryPending;
}
} // namespace

bool CloudSyncWorker::syncTakeSelection (const CloudConfig& passConfig, const SelectionRow& row, std::int64_t nowMs,
                                         std::uint64_t gen)
{
    // No stamp is passed, so selectTake has to establish the take itself. Recovery has already
    // done this and hands its stamp over.
    return selectTake (passConfig, row, nowMs, gen, nullptr);
}

bool CloudSyncWorker::selectTake (const CloudConfig& passConfig, const SelectionRow& row, std::int64_t nowMs,
                                  std::uint64_t gen, const TakeStamp* verified)
{
    std::optional<TakeStamp> take;
    if (verified != nullptr)
        take = *verified;
    // Both checks use the same stamp variable, so the one after the reply is tied to the take
    // examined before the request.
    const auto chunkStillMatches = [&] { return holdsRowTake (row, take); };
    // When the take is no longer held, the row is closed as abandoned and nothing is sent.
    if (! chunkStillMatches())
        return finishJournalRow (row, CloudSelectionIntents::abandoned, nowMs, gen);

    CloudHttpTransport::WorkerTransport json;
    std::shared_ptr<CloudSelectionIntents> intents;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // A row written for another scope must not be sent with this configuration. It is left as
        // it is, without a retry.
        if (gen != generation || journalScope (passConfig) != row.scope)
            return false;
        json = jsonTransport;
        intents = journal;
    }
    // Without the journal a confirmation could not be recorded, so the request waits.
    if (intents == nullptr)
    {
        scheduleRetryForCode (journalUnavailable, nowMs, gen);
        return false;
    }
    std::vector<SelectionRow> rows;
    juce::String error;
    if (! intents->load (passConfig, rows, error))
    {
        scheduleRetryForCode (error.isNotEmpty() ? error : juce::String (journalUnavailable), nowMs, gen);
        return false;
    }
    // The caller's row is a copy that may have aged. Content hash and revision must still agree
    // with the stored row; otherwise a different intent now stands under this id and nothing is
    // sent.
    const auto stored =
        std::find_if (rows.begin(), rows.end(), [&row] (const SelectionRow& r) { return r.id == row.id; });
    if (stored == rows.end() || stored->sha != row.sha || stored->revision != row.revision)
    {
        scheduleRetryForCode (intentConflict, nowMs, gen);
        return false;
    }
    // Already settled, so there is nothing left to send and the caller can go on.
    if (stored->state != CloudSelectionIntents::open)
        return true;
    if (stored->attempt.has_value())
    {
        // The cloud can select a placement only after its upload is committed. Until then the row
        // stays open and the retry comes back to it.
        if (stored->attempt->stage != CloudUploadAttemptProtocol::stageCommitted)
        {
            scheduleRetryForCode (attemptPending, nowMs, gen);
            return false;
        }
        if (! isReady())
            return false;
    }
    if (! json || ! isGenerationCurrent (gen))
        return false;

    auto base = passConfig.apiBase;
    while (base.endsWithChar ('/'))
        base = base.dropLastCharacters (1);
    // The key is derived from scope, placement and revision, with nothing random in it, so
    // resending after a lost reply repeats the same key. The other revision of a later choice
    // gives different input.
    const auto key = batchIdempotencyKey ("selection", row.scope, { row.id, juce::String (row.revision) });
    const auto reply = json ("POST", base + "/v1/projects/" + passConfig.projectId + "/selection", passConfig.bearer,
                             key, selectionBody (row));
    if (! isGenerationCurrent (gen))
        return false;
    // The request may have taken long enough for the take to change. The row is then abandoned
    // whatever the reply says, even if it confirms the selection.
    if (! chunkStillMatches())
        return finishJournalRow (row, CloudSelectionIntents::abandoned, nowMs, gen);

    if (reply.status == statusConflict)
    {
        // Someone else chose meanwhile: the next index decides, without a back-off.
        requestPass();
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen == generation)
            selectionIssue = recoveryPending;
        // The row stays open, but true lets recovery continue with its remaining rows.
        return true;
    }
    if (confirmsSelection (reply, row))
    {
        // The journal is written first, and the known revision moves only when that succeeded.
        const bool finished = finishJournalRow (row, CloudSelectionIntents::confirmed, nowMs, gen);
        if (finished)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (gen == generation)
            {
                auto& known = knownSelectionRevisions[row.key];
                // The known revision never moves back: confirming a row at revision 4 raises a
                // known 3 to 5 but leaves a known 7 alone.
                known = std::max (known, row.revision + 1);
            }
        }
        return finished;
    }
    // A success status that names another placement or revision is logged, then handled like any
    // other unconfirmed reply: the row stays open, a new index is requested and a retry is
    // scheduled.
    if (reply.status >= 200 && reply.status <= 299)
        logRateLimited ("cloud-refused-selection", "CLOUD-SYNC: refused the selection reply for placement " +
                                                       row.id.substring (0, 12) +
                                                       " (it confirms another choice); retrying");
    requestPass();
    scheduleRetryForCode (recoveryPending, nowMs, gen);
    return false;
}

bool CloudSyncWorker::restoreSelectionIntents (const CloudConfig& passConfig, std::int64_t nowMs, std::uint64_t gen)
{
    // Having nothing to recover, or not being due yet, counts as success, so it does not hold up
    // the caller. False means the generation changed or a step failed.
    if (! passConfig.placementWrites || ! isPlacementMode (passConfig))
        return true;

    std::shared_ptr<CloudSelectionIntents> intents;
    std::unordered_map<juce::String, CloudChunkEntry, PlacementIdHash> index;
    std::set<Chunk::Key> ambiguous;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen != generation)
            return false;
        if (nowMs < nextSelectionRecoveryMs)
            return true;
        intents = journal;
        // The index is copied so that the loop can make requests without holding the mutex. It
        // therefore does not show anything committed during this run.
        index = placementIndex;
        ambiguous = ambiguousSelectionKeys;
    }
    if (intents == nullptr)
        return true;

    std::vector<SelectionRow> rows;
    juce::String error;
    if (! intents->load (passConfig, rows, error))
    {
        scheduleRetryForCode (error, nowMs, gen);
        return false;
    }
    if (! isGenerationCurrent (gen))
        return false;

    std::vector<SelectionRow> openRows;
    for (const auto& row : rows)
        if (row.state == CloudSelectionIntents::open)
            openRows.push_back (row);
    std::int32_t openCount = 0;
    // Judged over all rows, not just the open ones, because superseded rows matter once nothing is
    // open.
    const auto issue = issueOf (rows, openCount);

    std::size_t start = 0, count = 0;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen != generation)
            return false;
        pendingSelectionCount = openCount;
        selectionIssue = issue;
        if (openRows.empty())
        {
            nextSelectionRecoveryMs = nowMs + idleSelectionRecoveryMs;
            selectionRecoveryCursor = 0;
        }
        else
        {
            // The remainder keeps the start valid when the list has shrunk since the last run.
            // With five open rows and a batch of two, the starts are 0, 2, 4 and then 1, so rows
            // at the end get their turn too.
            start = (std::size_t) (selectionRecoveryCursor % openRows.size());
            nextSelectionRecoveryMs = nowMs + selectionRecoveryIntervalMs;
            count = std::min (selectionRecoveryBatch, openRows.size());
            selectionRecoveryCursor = start + count;
        }
    }

    for (std::size_t i = 0; i < count; ++i)
    {
        // A working copy, because publishing an attempt can change the row's stage and state, and
        // the checks below read the changed values.
        auto row = openRows[(start + i) % openRows.size()];
        std::optional<TakeStamp> take;
        if (! holdsRowTake (row, take))
        {
            if (! finishJournalRow (row, CloudSelectionIntents::abandoned, nowMs, gen))
                return false;
            continue;
        }
        if (row.attempt.has_value())
        {
            const auto stage = row.attempt->stage;
            // The scratch is released on every way out of this block, early returns included, and
            // before a selection request further down.
            const juce::ScopeGuard releaseScratch { [this] { releaseUploadScratch(); } };
            if (! publishAttempt (passConfig, row, nowMs, gen, &*take))
                return false;
            // Only the step to committed counts as an upload. An attempt that was already
            // committed when loaded is not counted again.
            if (stage != CloudUploadAttemptProtocol::stageCommitted &&
                row.attempt->stage == CloudUploadAttemptProtocol::stageCommitted)
            {
                // Committed by the recovery, not by the batch that began it: it counts as uploaded all the same.
                const std::lock_guard<std::mutex> lock (mutex);
                if (gen != generation)
                    return false;
                confirmedPlacementIds.insert (row.id);
                forgetQueuedPlacement (row.id);
                ++uploadedChunkCount;
            }
            // Publishing may have settled the row as well, and a closed row needs no comparison
            // with the index.
            if (row.state != CloudSelectionIntents::open)
                continue;
            if (stage != CloudUploadAttemptProtocol::stageCommitted)
            {
                // Freshly committed: the next index shows the placement this selection names.
                requestPass();
                continue;
            }
        }

        const auto found = index.find (row.id);
        if (found == index.end())
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (gen != generation)
                return false;
            selectionIssue = targetUnresolved;
            // Without an attempt nothing else carries this take on: a batch that was journalled but never
            // committed stays queued (or is offered again), so the take is uploaded rather than left waiting for
            // a refresh.
            if (row.attempt.has_value())
                forgetQueuedPlacement (row.id);
            else if (queuedPlacementIds.count (row.id) == 0)
                reofferRequested = true;
            continue;
        }
        const auto& entry = found->second;
        // The same id with another range or content is not the recorded take. The row is neither
        // confirmed nor superseded, and the batch stops until the retry.
        if (entry.key != row.key || entry.contentHash != row.hash)
        {
            scheduleRetryForCode (identityMismatch, nowMs, gen);
            return false;
        }
        // While the index cannot say which take of the range is selected, no revision comparison
        // would prove anything, so a fresh index is requested first.
        if (ambiguous.count (row.key) != 0 || entry.selectionRequired)
        {
            requestPass();
            scheduleRetryForCode (indexAmbiguous, nowMs, gen);
            return false;
        }
        // The highest revision is sought over all takes of the range, since a rival take may have
        // been selected later than this one.
        auto highest = entry.selectionRevision;
        for (const auto& [id, other] : index)
            if (sameRange (other.key, row.key))
                highest = std::max (highest, other.selectionRevision);

        // Suppose the highest revision is 5. A take selected at 5 is confirmed. Otherwise a row at
        // 4 has been overtaken and is superseded, a row at 6 is ahead of this index and waits for
        // the next one, and a row at 5 is sent, to be confirmed at 6.
        bool ok = true;
        if (entry.selected && entry.selectionRevision == highest)
            ok = finishJournalRow (row, CloudSelectionIntents::confirmed, nowMs, gen);
        else if (row.revision < highest)
            ok = finishJournalRow (row, CloudSelectionIntents::superseded, nowMs, gen);
        else if (row.revision > highest)
            requestPass();
        else
            ok = selectTake (passConfig, row, nowMs, gen, &*take);
        if (! ok)
            return false;
    }

    // What this batch settled shows at once: the sentence must not say a selection is pending once it is not.
    if (count > 0)
    {
        std::vector<SelectionRow> after;
        juce::String reloadError;
        // A failed reload is not an error for the pass; the status set earlier simply stays.
        if (intents->load (passConfig, after, reloadError))
        {
            const auto settled = issueOf (after, openCount);
            const std::lock_guard<std::mutex> lock (mutex);
            // Only the two general pending issues are replaced. A more specific one set in the
            // loop, such as an unresolved target, stays visible.
            if (gen == generation && (selectionIssue == recoveryPending || selectionIssue == attemptPending))
            {
                selectionIssue = settled;
                pendingSelectionCount = openCount;
            }
        }
    }
    return true;
}

} // namespace kestrove::rewrite::engine
