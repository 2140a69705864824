// The session sync worker through a scripted transport, a test clock and a fixed jitter draw: back-off, status,
// permanent failures, reconfiguration, storage figures and pass requests.

#include "cloud/CloudSyncWorkerFixture.h"
#include "support/LogWatch.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::CloudSyncWorker;
using engine::TransportResult;

// These tests feed results straight into the worker through scheduleRetryAfter,
// handlePermanentFailure and noteStorageQuota, or let rig.pass run it against scripted replies,
// and then read getStatus. Results carry the generation of the configuration they belong to, and
// one from an earlier generation is ignored. Time is moved by rig.advance, so waits can be checked
// to the millisecond. Failures add up inside a worker, which is why the table tests build a new
// rig for each case.
TEST (CloudSyncWorker, BackOffDoublesToSixtySecondsWithItsJitter)
{
    struct Case
    {
        int failures;
        double draw;
        std::int64_t waitMs;
    };
    // 1000 x 2^(n-1) capped at 60000 from the 7th failure, times 0.75 + 0.5 x draw.
    const Case cases[] = { { 1, 0.5, 1000 },  { 2, 0.5, 2000 },  { 3, 0.5, 4000 },   { 4, 0.5, 8000 },
                           { 5, 0.5, 16000 }, { 6, 0.5, 32000 }, { 7, 0.5, 60000 },  { 8, 0.5, 60000 },
                           { 1, 0.0, 750 },   { 7, 0.0, 45000 }, { 1, 0.999, 1249 }, { 9, 0.999, 74970 } };
    // The jitter comes after the cap, so a wait may exceed it. Draw 0.999 gives the factor 1.2495:
    // 60000 becomes 74970, and 1000 becomes 1249.5, of which 1249 remains.
    for (const auto& c : cases)
    {
        WorkerRig rig;
        rig.draw = c.draw;
        // All failures are reported at the same moment, so it is their number and not the elapsed
        // time that lengthens the wait.
        for (int i = 0; i < c.failures; ++i)
            rig.worker->scheduleRetryAfter (rig.nowMs, scriptedReply (503), rig.worker->getGeneration());
        EXPECT_EQ (rig.worker->getStatus().retryAtMs - rig.nowMs, c.waitMs)
            << c.failures << " failures, draw " << c.draw;
        EXPECT_EQ (rig.worker->getStatus().lastErrorCode, "http_503");
    }

    WorkerRig rig;
    // With neither an error code nor an HTTP reply, the code falls back to status 0.
    rig.worker->scheduleRetryForCode ({}, rig.nowMs, rig.worker->getGeneration());
    EXPECT_EQ (rig.worker->getStatus().lastErrorCode, "http_0");
    // A result of a configuration that is gone changes nothing.
    WorkerRig stale;
    stale.worker->scheduleRetryAfter (stale.nowMs, scriptedReply (503), stale.worker->getGeneration() - 1);
    // Zero means that no retry is scheduled.
    EXPECT_EQ (stale.worker->getStatus().retryAtMs, 0);
}

TEST (CloudSyncWorker, StatusFollowsItsPrecedence)
{
    // Not set up: no origin.
    {
        WorkerRig rig;
        auto config = WorkerRig::sessionConfig();
        config.apiBase.clear();
        rig.worker->setConfig (config);
        rig.pass();
        EXPECT_EQ (rig.worker->getStatus().status, CloudSyncWorker::statusNotSetUp);
    }
    // Off while not ready, Up to date once ready, Syncing while a take settles.
    WorkerRig rig (false);
    // With false the rig starts without the two flags set below, and the worker stays Off.
    rig.pass();
    EXPECT_EQ (rig.worker->getStatus().status, CloudSyncWorker::statusOff);
    rig.worker->syncWanted = true;
    rig.worker->cloudReady = true;
    rig.pass();
    EXPECT_EQ (rig.worker->getStatus().status, CloudSyncWorker::statusUpToDate);
    // The new take is still settling, so nothing is queued yet, but the worker already counts as
    // busy.
    rig.capture (0, 1);
    rig.pass();
    EXPECT_EQ (rig.worker->getStatus().status, CloudSyncWorker::statusSyncing);

    // A transient failure shows Retrying; a permanent one wins over it and stays after a later transient one.
    rig.worker->scheduleRetryAfter (rig.nowMs, scriptedReply (503), rig.worker->getGeneration());
    rig.pass();
    EXPECT_EQ (rig.worker->getStatus().status, CloudSyncWorker::statusRetrying);
    // No chunks are passed along, since just the effect on the status matters here.
    rig.worker->handlePermanentFailure (rig.nowMs, scriptedReply (403), {}, false, rig.worker->getGeneration(), {});
    rig.pass();
    EXPECT_EQ (rig.worker->getStatus().status, CloudSyncWorker::statusNeedsAttention);
    rig.worker->scheduleRetryAfter (rig.nowMs, scriptedReply (503), rig.worker->getGeneration());
    rig.pass();
    EXPECT_EQ (rig.worker->getStatus().status, CloudSyncWorker::statusNeedsAttention);
    // The error code follows the latest failure while the status still shows the permanent one, so
    // the two can come from different failures.
    EXPECT_EQ (rig.worker->getStatus().lastErrorCode, "http_503");
}

TEST (CloudSyncWorker, IssueCodesReadAsTheirSentences)
{
    EXPECT_EQ (engine::cloudSelectionIssueText ("upload_attempt_storage_origin"),
               "Cloud upload recovery is unavailable. Recordings remain local; refresh after the service is ready.");
    // An unknown code gets the general storage sentence instead of an empty text, so a new code
    // still shows something.
    EXPECT_EQ (engine::cloudSelectionIssueText ("no_such_code"),
               "Cannot save or read upload recovery state. Recordings remain local; fix storage and retry.");
    // No issue must give no text; the empty code does not fall through to the general sentence.
    EXPECT_TRUE (engine::cloudSelectionIssueText ({}).isEmpty());
}

TEST (CloudSyncWorker, PermanentFailuresLogOncePerKeyAndSpendTheirBudget)
{
    LogWatch log;
    WorkerRig rig;
    auto config = WorkerRig::sessionConfig();
    config.projectId = "prj-budget";
    rig.worker->setConfig (config);
    std::vector<juce::String> unavailable;
    // The second hook hears of projects the cloud turns away; each call is kept as one line of id,
    // status and code.
    rig.worker->setProjectHooks ({}, [&] (const juce::String& id, int status, const juce::String& code, bool)
                                 { unavailable.push_back (id + " " + juce::String (status) + " " + code); });

    engine::CloudChunkEntry entry;
    entry.contentHash = 7;
    const auto forbidden = scriptedReply (403, R"({"error":{"code":"project_forbidden"}})");
    // Reports one permanent failure and tells whether it led to a re-offer. The pass beforehand
    // matters: without it a flag left by the previous failure would make the answer true.
    const auto reoffersAfter = [&] (const TransportResult& result)
    {
        // A pass after the pause consumes any earlier re-offer request.
        rig.advance (CloudSyncWorker::permanentPauseMs);
        rig.pass();
        rig.worker->handlePermanentFailure (rig.nowMs, result, { entry }, false, rig.worker->getGeneration(), {});
        return rig.worker->isReofferRequested();
    };
    // The budget is three re-offers and is shared between codes: two go to the 403 and one to the
    // first 400.
    EXPECT_TRUE (reoffersAfter (forbidden));
    EXPECT_TRUE (reoffersAfter (forbidden));
    EXPECT_TRUE (reoffersAfter (scriptedReply (400)));
    EXPECT_FALSE (reoffersAfter (scriptedReply (400))) << "the fourth permanent failure re-offers nothing";

    // This failure happened twice but is logged once.
    EXPECT_EQ (log.countOccurrences ("CLOUD-SYNC: permanent failure http=403 code=project_forbidden on the upload "
                                     "path for project prj-budget; 1 chunk(s) dropped and re-offered"),
               1);
    // A reply without an error body gets its code from the status, and its two failures share one
    // log line as well.
    EXPECT_EQ (log.countOccurrences ("CLOUD-SYNC: permanent failure http=400 code=http_400"), 1);
    // Four failures but two calls, which fits the two 403 replies: the hook is told again even
    // where the log stays quiet.
    ASSERT_EQ (unavailable.size(), 2u);
    EXPECT_EQ (unavailable[0], "prj-budget 403 project_forbidden");

    // A kick gives the budget back.
    rig.worker->requestPass();
    rig.pass();
    EXPECT_TRUE (reoffersAfter (scriptedReply (400)));
}

TEST (CloudSyncWorker, BearerChangeKeepsTheQueueButDropsInFlightResultsAndProjectChangeEmptiesIt)
{
    WorkerRig rig;
    // Eight takes make a full batch, so it goes out as soon as they have settled.
    for (int i = 0; i < 8; ++i)
        rig.capture (i * 960, i + 1);
    rig.pass();
    rig.advance (CloudSyncWorker::settleDelayMs);

    // The credential is refreshed while upload-urls is on the wire: its answer must be ignored.
    rig.json = [&rig] (const ScriptedCall& call)
    {
        // Runs inside the request, so the credentials have changed by the time the worker sees the
        // accepting reply.
        rig.worker->setCredentials ("bearer-two", {});
        return acceptingCloud (call);
    };
    rig.pass();
    EXPECT_EQ (rig.callsTo ("/upload-urls").size(), 1u);
    EXPECT_TRUE (rig.callsTo ("/commit").empty());
    // The eight takes stay queued and can be sent under the new bearer.
    EXPECT_EQ (rig.worker->queuedHashes().size(), 8u);
    EXPECT_EQ (rig.worker->getStatus().retryAtMs, 0) << "a dropped result schedules no retry";
    EXPECT_EQ (rig.worker->getConfig().bearer, "bearer-two");

    // Starting from the worker's own config leaves the project id as the sole change.
    auto config = rig.worker->getConfig();
    config.projectId = "prj-other";
    rig.worker->setConfig (config);
    // The queue is emptied by setConfig itself, before another pass runs, so takes queued for one
    // project do not reach the other.
    EXPECT_TRUE (rig.worker->queuedHashes().empty());
}

TEST (CloudSyncWorker, StorageWarningAtEightyPercentOrWhenTheCloudWarns)
{
    struct Case
    {
        const char* reply;
        bool warning;
        // Minus one stands for a reply that gave no figure.
        std::int64_t used;
    };
    // Of a cap of 100, 80 used is exactly four fifths and warns, while 79 does not. A warn object
    // is enough by itself, even without a cap.
    const Case cases[] = {
        { R"({"storage":{"usedBytes":80,"capBytes":100}})", true, 80 },
        { R"({"storage":{"usedBytes":79,"capBytes":100}})", false, 79 },
        { R"({"warn":{"code":"storage_quota_warning","usedBytes":5}})", true, 5 },
        { R"({"urls":[]})", false, -1 },
    };
    for (const auto& c : cases)
    {
        WorkerRig rig;
        rig.worker->noteStorageQuota (c.reply, rig.worker->getGeneration());
        EXPECT_EQ (rig.worker->getStatus().storageWarning, c.warning) << c.reply;
        EXPECT_EQ (rig.worker->getStatus().storageUsedBytes, c.used) << c.reply;
    }
}

TEST (CloudSyncWorker, ARequestDuringADownloadPassKeepsItRequested)
{
    WorkerRig rig;
    bool askAgain = true;
    rig.json = [&] (const ScriptedCall& call)
    {
        // The request arrives while the pass it might be confused with is still running.
        if (askAgain && call.url.endsWith ("/chunks"))
            rig.worker->requestPass();
        return scriptedReply (404, R"({"error":{"code":"not_found"}})");
    };
    rig.worker->requestPass();
    rig.pass();
    // A worker that cleared the flag at the end of a pass would lose this request.
    EXPECT_TRUE (rig.worker->isPassRequested());
    askAgain = false;
    rig.pass();
    // Nothing asked again this time, so the second pass uses the request up.
    EXPECT_FALSE (rig.worker->isPassRequested());
    // Two listings show that the kept request led to a real second download pass.
    EXPECT_EQ (rig.callsTo ("/chunks").size(), 2u);
}

} // namespace
} // namespace kestrove::rewrite::testing
