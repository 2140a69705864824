// Offering settled takes, the session-scope upload and the project adoption or creation, through a scripted
// transport and a test clock.

#include "cloud/CloudSyncWorkerFixture.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::CloudSyncWorker;

/** Captures `count` takes and lets them settle, so the next pass queues them all. */
std::vector<engine::Chunk> settledTakes (WorkerRig& rig, int count)
{
    std::vector<engine::Chunk> takes;
    // The ticks lie 960 apart and the content argument differs, so each take has its own key and
    // its own hash.
    for (int i = 0; i < count; ++i)
        takes.push_back (rig.capture (i * 960, i + 1));
    // The worker has to see the takes before the clock moves, because settling is measured from
    // that sighting.
    rig.pass();
    rig.advance (CloudSyncWorker::settleDelayMs);
    return takes;
}

/** What a batch key is made of: each take's hash with its key, so another placement of the same bytes is another
    request. */
juce::StringArray placementTexts (const std::vector<engine::Chunk>& takes)
{
    // Keeps the order of the takes, so the expected batch key is computed from them in capture
    // order.
    juce::StringArray out;
    for (const auto& take : takes)
        out.add (engine::placementKeyText (take.key, take.contentHash));
    return out;
}

// Follows one take past the settle delay and then replaces its content, which must start the delay
// again.
TEST (CloudSyncWorkerOffer, ATakeIsOfferedFortyFiveSecondsAfterItLastChanged)
{
    WorkerRig rig;
    const auto firstSeen = rig.nowMs.load();
    const auto take = rig.capture (0, 1);
    rig.pass();
    // One second short of the 45 seconds, so the take may not be queued yet.
    rig.advance (44000);
    rig.pass();
    EXPECT_TRUE (rig.worker->queuedHashes().empty());
    // Still counted from the first sighting: a pass that finds the take unchanged does not push
    // the offer back.
    EXPECT_EQ (rig.worker->getNextOfferAtMs(), firstSeen + CloudSyncWorker::settleDelayMs);
    EXPECT_EQ (rig.worker->getStatus().status, CloudSyncWorker::statusSyncing);
    // Reaches exactly 45000 ms, and the take is due at that moment, not one tick later.
    rig.advance (1000);
    rig.pass();
    EXPECT_EQ (rig.worker->queuedHashes(), std::vector<std::uint64_t> { take.contentHash });

    // New content under the same key: the queued version leaves and the new one settles from now.
    const auto changedAt = rig.nowMs.load();
    const auto changed = rig.capture (0, 2);
    rig.pass();
    // The old version leaves in the pass that notices the change, without waiting for the new one
    // to settle, so outdated content is not uploaded in the meantime.
    EXPECT_TRUE (rig.worker->queuedHashes().empty());
    EXPECT_EQ (rig.worker->getNextOfferAtMs(), changedAt + CloudSyncWorker::settleDelayMs);
    rig.advance (CloudSyncWorker::settleDelayMs);
    rig.pass();
    EXPECT_EQ (rig.worker->queuedHashes(), std::vector<std::uint64_t> { changed.contentHash });
}

TEST (CloudSyncWorkerOffer, ATakeConfirmedOnlyAfterAnOfferPassedItOverIsOfferedOnceConfirmed)
{
    // The take reaches the store while its ownership record still waits to be saved: the offer passes it over,
    // and nothing else about the store changes afterwards (the last take of a recording).
    std::atomic<bool> confirmed { false };
    // Stands for the revision of the ownership records. Like the flag above, it is declared before
    // the rig, so the hooks that refer to it stay valid for as long as the worker lives.
    std::atomic<std::uint64_t> ownership { 1 };
    WorkerRig rig;
    // The first hook decides whether a take may be offered, and the last returns the ownership
    // revision; the one between is left empty.
    rig.worker->setUploadHooks ([&confirmed] (const engine::Chunk::Key&, std::uint64_t) { return confirmed.load(); },
                                {}, [&ownership] { return ownership.load(); });
    const auto take = rig.capture (0, 1);
    rig.pass();
    rig.advance (CloudSyncWorker::settleDelayMs);
    rig.pass();
    // The take has settled but the hook still says no, so it is passed over.
    EXPECT_TRUE (rig.worker->queuedHashes().empty());

    confirmed = true;
    // The store has not changed, so this new number is what tells the worker to look at the take
    // again. Without it the confirmed flag would go unnoticed.
    ++ownership;
    rig.pass();
    // The test allows another full settle delay after the change before it expects the take in the
    // queue.
    rig.advance (CloudSyncWorker::settleDelayMs);
    rig.pass();
    EXPECT_EQ (rig.worker->queuedHashes(), std::vector<std::uint64_t> { take.contentHash });
}

TEST (CloudSyncWorkerOffer, SilenceMarkersAndFileStreamsAreNeverQueuedAndTheQueueKeepsSixtyFour)
{
    WorkerRig rig;
    // The marker lies at tick 960000, far behind the last of the 70 takes, which starts at 69 x
    // 960 = 66240, so it replaces none of them.
    engine::Chunk::Key silentKey;
    silentKey.tickStart = 960000;
    silentKey.tickEnd = 960960;
    rig.store.put (engine::makeSilenceMarker (silentKey), false);
    // A chunk of the file stream type, with content value 99, which none of the 70 takes uses.
    rig.capture (0, 99, 1, engine::streamTypeByte (engine::StreamType::file));
    const auto takes = settledTakes (rig, 70);
    rig.pass();

    const auto queued = rig.worker->queuedHashes();
    ASSERT_EQ (queued.size(), CloudSyncWorker::queueLimit);
    // The queue holds 64 of the 70, so takes 0 to 5 are pushed out and index 6 is now the oldest.
    EXPECT_EQ (queued.front(), takes[6].contentHash) << "the six oldest entries leave";
    // Exactly 70 - 64 = 6. Had the marker or the file chunk been queued as well, more entries
    // would have been dropped.
    EXPECT_EQ (rig.worker->getStatus().droppedFromQueueCount, 6u);
    // Dropped takes are not given up: the worker asks for a new offer that can bring them back.
    EXPECT_TRUE (rig.worker->isReofferRequested());
}

// Runs the same clock over a batch one short of full and over a full one.
TEST (CloudSyncWorkerOffer, SevenQueuedWaitSixteenSecondsAndEightGoAtOnce)
{
    for (const int count : { 7, 8 })
    {
        WorkerRig rig;
        rig.json = acceptingCloud;
        settledTakes (rig, count);
        rig.pass();
        EXPECT_EQ (rig.callsTo ("/upload-urls").size(), count == 8 ? 1u : 0u) << count;
        // Stops one millisecond before the wait ends, so the seven must still be held back.
        rig.advance (CloudSyncWorker::batchWaitMs - 1);
        rig.pass();
        EXPECT_EQ (rig.callsTo ("/upload-urls").size(), count == 8 ? 1u : 0u) << count;
        // The wait ends exactly at batchWaitMs, and the smaller batch goes out in that pass.
        rig.advance (1);
        rig.pass();
        // One request for both counts: the seven have just been sent, and the eight are not sent a
        // second time.
        EXPECT_EQ (rig.callsTo ("/upload-urls").size(), 1u) << count;
        EXPECT_EQ (rig.worker->getStatus().uploadedChunkCount, (std::uint64_t) count);
    }
}

TEST (CloudSyncWorkerUpload, ABatchIsPutAndCommittedAndARetryReusesItsKeys)
{
    WorkerRig rig;
    const auto takes = settledTakes (rig, 8);
    int puts = 0;
    rig.json = acceptingCloud;
    // The counter runs on across passes, so only the third PUT fails and the ones of the retry
    // succeed.
    rig.put = [&puts] (const ScriptedCall&) { return scriptedReply (++puts == 3 ? 500 : 200); };
    rig.pass();
    EXPECT_EQ (rig.worker->getStatus().lastErrorCode, "http_500");
    // One failed PUT holds back the commit of the whole batch, including the takes whose bytes
    // were stored.
    EXPECT_TRUE (rig.callsTo ("/commit").empty());

    // One failure has happened, so the shortest back-off is enough to let the retry run.
    rig.advance (CloudSyncWorker::firstRetryMs);
    rig.pass();
    const auto urlCalls = rig.callsTo ("/upload-urls");
    ASSERT_EQ (urlCalls.size(), 2u);
    EXPECT_EQ (urlCalls[0].url, "https://api.example.test/v1/sessions/amber-birch-cedar-dune/upload-urls");
    // A session batch is scoped by the session id and the epoch id, joined by a newline.
    const auto scope = juce::String ("amber-birch-cedar-dune\n") + WorkerRig::sessionConfig().epochId;
    EXPECT_EQ (urlCalls[0].idempotencyKey, engine::batchIdempotencyKey ("upload-urls", scope, placementTexts (takes)));
    // The repeat must carry the same key with the same body, so that the cloud can recognise it as
    // one request and not as a second upload.
    EXPECT_EQ (urlCalls[1].idempotencyKey, urlCalls[0].idempotencyKey);
    EXPECT_EQ (urlCalls[1].body, urlCalls[0].body);
    EXPECT_EQ (urlCalls[0].bearer, "bearer-one");

    const auto commits = rig.callsTo ("/commit");
    ASSERT_EQ (commits.size(), 1u);
    // Scope and takes are those of the upload-urls key; the operation name alone sets the two
    // apart.
    EXPECT_EQ (commits[0].idempotencyKey, engine::batchIdempotencyKey ("commit", scope, placementTexts (takes)));
    // What was PUT is each take's wire message, byte for byte.
    for (const auto& call : rig.calls)
        if (call.method == "PUT")
        {
            // The storage URL ends with the content hash in hex, which leads back from the request
            // to the take.
            const auto take = std::find_if (takes.begin(), takes.end(),
                                            [&call] (const engine::Chunk& t)
                                            { return call.url.endsWith (engine::toHex64 (t.contentHash)); });
            // Ends the test before an unmatched iterator would be dereferenced in the next check.
            ASSERT_NE (take, takes.end());
            EXPECT_EQ (call.bytes, engine::encodeChunkMessage (*take));
        }
    const auto status = rig.worker->getStatus();
    // Eight, although it took two attempts: a take counts when its commit is confirmed.
    EXPECT_EQ (status.uploadedChunkCount, 8u);
    EXPECT_EQ (status.status, CloudSyncWorker::statusUpToDate);
    EXPECT_TRUE (status.lastErrorCode.isEmpty());
}

TEST (CloudSyncWorkerUpload, TheSameBytesAtAnotherKeyArePlacedThereToo)
{
    // A pattern repeated in whole blocks: one take's bytes at several keys, in one batch or in a later one.
    WorkerRig rig;
    rig.json = acceptingCloud;
    const auto first = rig.capture (0, 7);
    const auto second = rig.capture (16 * 960, 7);
    // The rest of the test depends on this: the same content value gives the same hash at ticks 0
    // and 15360.
    ASSERT_EQ (first.contentHash, second.contentHash);
    rig.pass();
    rig.advance (CloudSyncWorker::settleDelayMs);
    rig.pass();
    // Two takes are fewer than the eight of a full batch, so the batch wait has to pass too.
    rig.advance (CloudSyncWorker::batchWaitMs);
    rig.pass();

    const auto urlCalls = rig.callsTo ("/upload-urls");
    ASSERT_EQ (urlCalls.size(), 1u);
    // Placements are listed by key, so both appear here although they share one hash; the bytes
    // and the commit below go by hash and appear once.
    EXPECT_EQ (urlCalls[0].json()["chunks"].size(), 2) << urlCalls[0].body;
    EXPECT_EQ (rig.storageCalls ("PUT"), 1u) << "the bytes are PUT once";
    ASSERT_EQ (rig.callsTo ("/commit").size(), 1u);
    EXPECT_EQ (rig.callsTo ("/commit")[0].json()["contentHashes"].size(), 1);
    // A placement counts as remote by key and hash together, so each of the two keys has to be
    // confirmed.
    EXPECT_TRUE (rig.worker->isRemotePlacement (first.key, first.contentHash));
    EXPECT_TRUE (rig.worker->isRemotePlacement (second.key, second.contentHash));
    EXPECT_EQ (rig.worker->getStatus().status, CloudSyncWorker::statusUpToDate);

    // Recorded later at a third key: the cloud holds the bytes, so the placement is all that is sent, under a
    // batch key of its own (the same key with another body would be refused as a reused one).
    const auto third = rig.capture (32 * 960, 7);
    // Forgets the calls of the first batch, so the counts below belong to the third take alone.
    rig.clearCalls();
    // Passing true makes the reply say that the bytes are already present, which leaves nothing to
    // PUT.
    rig.json = [] (const ScriptedCall& call)
    { return call.url.endsWith ("/upload-urls") ? uploadUrlsFor (call, true) : acceptingCloud (call); };
    rig.pass();
    rig.advance (CloudSyncWorker::settleDelayMs);
    rig.pass();
    rig.advance (CloudSyncWorker::batchWaitMs);
    rig.pass();
    const auto later = rig.callsTo ("/upload-urls");
    ASSERT_EQ (later.size(), 1u);
    const auto placed = later[0].json()["chunks"];
    // The two earlier placements are known to be remote and are not listed again.
    ASSERT_EQ (placed.size(), 1);
    EXPECT_EQ ((int) placed[0]["tickStart"], 32 * 960);
    EXPECT_NE (later[0].idempotencyKey, urlCalls[0].idempotencyKey);
    EXPECT_EQ (rig.storageCalls ("PUT"), 0u);
    EXPECT_TRUE (rig.worker->isRemotePlacement (third.key, third.contentHash));
    EXPECT_EQ (rig.worker->getStatus().status, CloudSyncWorker::statusUpToDate);
}

// Each case sends a full batch of eight to a cloud that answers in its own way, and checks what
// stays queued, what counts as uploaded and whether the failure is retried or needs attention.
TEST (CloudSyncWorkerUpload, RepliesThatConfirmNothingPartlyOrUnsafely)
{
    struct Case
    {
        const char* name;
        std::function<engine::TransportResult (const ScriptedCall&)> cloud;
        // Empty when the batch ends without an error.
        juce::String errorCode;
        std::uint32_t status;
        std::size_t stillQueued;
        // Counts what this worker uploaded, so takes the cloud already had do not add to it.
        std::uint64_t uploaded;
        bool putsSent;
    };
    // Takes an otherwise valid reply and swaps the storage origin in its PUT URLs. The commit is
    // still answered properly, so a worker that wrongly accepted the URL would show up as having
    // uploaded.
    const auto withPutUrl = [] (const juce::String& putUrl)
    {
        // The origin is captured by value, because the returned function is called after the
        // parameter is gone.
        return [putUrl] (const ScriptedCall& call)
        {
            if (! call.url.endsWith ("/upload-urls"))
                return commitFor (call);
            auto reply = uploadUrlsFor (call);
            reply.body = reply.body.replace ("https://storage.example.test", putUrl);
            return reply;
        };
    };
    // A partial commit confirms 3 of 8, so 3 count as uploaded and 5 stay for the retry. An
    // unreadable reply keeps all 8. A refused URL or a 409 is permanent: the batch leaves the
    // queue and the status asks for attention.
    const Case cases[] = {
        { "all already present",
          [] (const ScriptedCall& call) { return uploadUrlsFor (call, true); },
          {},
          CloudSyncWorker::statusUpToDate,
          0,
          0,
          false },
        { "partial commit",
          [] (const ScriptedCall& call)
          { return call.url.endsWith ("/commit") ? commitFor (call, 3) : uploadUrlsFor (call); },
          "incomplete_upload_confirmation", CloudSyncWorker::statusRetrying, 5, 3, true },
        { "http put url on loopback", withPutUrl ("http://localhost:9"), "unsafe_upload_url",
          CloudSyncWorker::statusNeedsAttention, 0, 0, false },
        { "numeric loopback put url", withPutUrl ("https://127.0.0.1"), "unsafe_upload_url",
          CloudSyncWorker::statusNeedsAttention, 0, 0, false },
        { "unreadable upload-urls",
          [] (const ScriptedCall&) { return scriptedReply (200, R"({"urls":[{"putUrl":"x"}]})"); },
          "malformed upload-urls response", CloudSyncWorker::statusRetrying, 8, 0, false },
        { "upload-urls refused", [] (const ScriptedCall&) { return scriptedReply (409); }, "http_409",
          CloudSyncWorker::statusNeedsAttention, 0, 0, false },
    };
    for (const auto& c : cases)
    {
        WorkerRig rig;
        const auto takes = settledTakes (rig, 8);
        // An earlier failure, long over: a confirmed batch clears it.
        rig.worker->scheduleRetryAfter (rig.nowMs - 100000, scriptedReply (503), rig.worker->getGeneration());
        rig.json = c.cloud;
        rig.pass();
        const auto status = rig.worker->getStatus();
        EXPECT_EQ (status.lastErrorCode, c.errorCode) << c.name;
        EXPECT_EQ (status.status, c.status) << c.name;
        EXPECT_EQ (rig.worker->queuedHashes().size(), c.stillQueued) << c.name;
        EXPECT_EQ (status.uploadedChunkCount, c.uploaded) << c.name;
        // Looks for a request to the first take's storage URL, so a rejected URL must not have
        // been contacted at all.
        EXPECT_EQ (rig.callsTo (engine::toHex64 (takes[0].contentHash)).empty(), ! c.putsSent) << c.name;
        if (c.errorCode.isEmpty())
        {
            // With all bytes already in the cloud there is nothing to commit, yet the takes must
            // be known as remote, or they would be offered again.
            EXPECT_TRUE (rig.callsTo ("/commit").empty()) << c.name;
            for (const auto& take : takes)
                EXPECT_TRUE (rig.worker->isRemotePlacement (take.key, take.contentHash)) << c.name;
        }
    }
}

TEST (CloudSyncWorkerProject, AdoptRefusedThenCreatedBindsOnceAndUploadsGoToTheProject)
{
    WorkerRig rig;
    auto config = WorkerRig::sessionConfig();
    // Uploads are wanted but the config names no project, so the worker has to find or create one
    // before it sends anything.
    config.uploads = true;
    rig.worker->setConfig (config);
    settledTakes (rig, 8);
    rig.json = [] (const ScriptedCall& call)
    {
        // A 404 here means there is nothing to adopt, and the worker goes on to create a project
        // in the same pass.
        if (call.path() == "/v1/projects/adopt")
            return scriptedReply (404, R"({"error":{"code":"not_found"}})");
        if (call.path() == "/v1/projects")
            return scriptedReply (201, R"({"projectId":"prj-fresh.1"})");
        return acceptingCloud (call);
    };
    rig.pass();

    const auto adopt = rig.callsTo ("/v1/projects/adopt");
    // One call, although the adopt request went to a longer path under the same prefix: it is not
    // counted here.
    const auto create = rig.callsTo ("/v1/projects");
    ASSERT_EQ (adopt.size(), 1u);
    ASSERT_EQ (create.size(), 1u);
    // An empty title sends the session alone, then an empty object.
    EXPECT_EQ (juce::JSON::toString (adopt[0].json(), true), R"({"sessionId": "amber-birch-cedar-dune"})");
    EXPECT_EQ (juce::JSON::toString (create[0].json(), true), "{}");
    // The key is 32 lower-case hex digits for both requests.
    for (const auto& call : { adopt[0], create[0] })
        EXPECT_TRUE (call.idempotencyKey.containsOnly ("0123456789abcdef") && call.idempotencyKey.length() == 32);
    // Adopting and creating are different requests, so they must not share a key.
    EXPECT_NE (adopt[0].idempotencyKey, create[0].idempotencyKey);
    EXPECT_EQ (rig.created, std::vector<juce::String> { "prj-fresh.1" });
    EXPECT_EQ (rig.worker->getConfig().projectId, "prj-fresh.1");
    // The takes were queued without a project; binding one empties the queue, as a change of
    // project does.
    EXPECT_TRUE (rig.worker->queuedHashes().empty());

    // The clock does not move: the takes have settled already, so these passes can queue and send
    // them again as a full batch.
    rig.pass();
    rig.pass();
    const auto uploads = rig.callsTo ("/upload-urls");
    ASSERT_EQ (uploads.size(), 1u);
    EXPECT_EQ (uploads[0].url, "https://api.example.test/v1/projects/prj-fresh.1/upload-urls");
    // A project upload names the epoch in its body, as the URL holds the project and no session.
    EXPECT_EQ (uploads[0].json()["epochId"].toString(), config.epochId);
    // The later passes use the bound project and do not create another.
    EXPECT_EQ (rig.created.size(), 1u);
    EXPECT_EQ (rig.worker->getStatus().uploadedChunkCount, 8u);
}

// Separates a final refusal, after which uploads go to the session, from failures that are tried
// again and from replies whose project id is not acceptable.
TEST (CloudSyncWorkerProject, RefusalsAndMalformedReplies)
{
    struct Case
    {
        const char* name;
        int adoptStatus;
        juce::String adoptBody;
        int createStatus;
        const char* createBody;
        // True just for the 400 on creation; the 403 and the 503 back off instead.
        bool refused;
        juce::String errorCode;
    };
    // A create status of 0 marks cases that should end at the adopt step. The long id has 4 + 61 =
    // 65 characters, so its length is what is wrong with it, not its prefix or letters.
    const Case cases[] = {
        { "create refused", 404, "", 400, "", true, {} },
        { "create unauthorised backs off", 404, "", 403, "", false, "http_403" },
        { "adopt busy backs off", 503, "", 0, "", false, "http_503" },
        { "adopt id without prefix", 200, R"({"projectId":"abc-1"})", 0, "", false, "malformed adopt response" },
        { "adopt id of 65 characters", 200, R"({"projectId":"prj-)" + juce::String::repeatedString ("a", 61) + "\"}", 0,
          "", false, "malformed adopt response" },
        { "create id in upper case", 404, "", 201, R"({"projectId":"PRJ-abc"})", false, "malformed create response" },
        { "create id as a number", 404, "", 201, R"({"projectId":5})", false, "malformed create response" },
    };
    for (const auto& c : cases)
    {
        WorkerRig rig;
        auto config = WorkerRig::sessionConfig();
        config.uploads = true;
        // A title that is not empty is sent along with the adopt request, which is checked for the
        // refused case.
        config.title = "Night session";
        rig.worker->setConfig (config);
        settledTakes (rig, 8);
        rig.json = [&c] (const ScriptedCall& call)
        {
            if (call.path() == "/v1/projects/adopt")
                return scriptedReply (c.adoptStatus, c.adoptBody);
            if (call.path() == "/v1/projects")
                return scriptedReply (c.createStatus, c.createBody);
            return acceptingCloud (call);
        };
        rig.pass();
        EXPECT_EQ (rig.worker->isProjectCreationRefused(), c.refused) << c.name;
        EXPECT_EQ (rig.worker->getStatus().lastErrorCode, c.errorCode) << c.name;
        // No case may report a project as created, and the config must stay without an id, even
        // where the reply looked like a success.
        EXPECT_TRUE (rig.created.empty()) << c.name;
        EXPECT_TRUE (rig.worker->getConfig().projectId.isEmpty()) << c.name;
        if (c.refused)
        {
            EXPECT_EQ (rig.worker->getStatus().retryAtMs, 0) << "no back-off after a refusal";
            EXPECT_EQ (rig.callsTo ("/v1/projects/adopt")[0].json()["title"].toString(), "Night session");
            // The refusal is remembered, so this pass sends the waiting takes to the session
            // instead of trying to create a project again.
            rig.pass();
            const auto uploads = rig.callsTo ("/upload-urls");
            ASSERT_EQ (uploads.size(), 1u) << c.name;
            EXPECT_EQ (uploads[0].url, "https://api.example.test/v1/sessions/amber-birch-cedar-dune/upload-urls");
            EXPECT_EQ (rig.callsTo ("/v1/projects").size(), 1u) << "no second creation attempt";
        }
    }
}

} // namespace
} // namespace kestrove::rewrite::testing
