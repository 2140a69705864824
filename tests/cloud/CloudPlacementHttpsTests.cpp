// Cloud projects by placement against the stand-in cloud over the product's HTTPS transports: a take recorded
// on one computer goes into the bound project through an upload attempt, becomes the selected take of its range
// and reaches the other computer; a recorder killed between any two exchanges finishes the same take once on
// restart; receipts and index replies that disagree are refused and retried, never taken as success.

#include "cloud/PlacementFixture.h"
#include "engine/cloud/CloudHttpTransport.h"
#include "support/CloudStandIn.h"
#include "support/LogWatch.h"
#include "support/NetNamespace.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <csignal>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::CloudSelectionIntents;
using engine::CloudSyncWorker;
using TrustedHttps::material;

// Both computers use the same account and project in a test and differ only in this epoch. The
// recorder process uses the recorder's value on every start, so a restarted recorder builds the
// same configuration as the killed one.
constexpr const char* recorderEpoch = "0a1b2c3d-0000-4000-8000-0000000000a1";
constexpr const char* listenerEpoch = "0a1b2c3d-0000-4000-8000-0000000000b2";
// Carries five fields joined by "|" to the recorder process: API origin, storage origin, project
// id, account id and folder path. The writing and reading sides must keep that order.
constexpr const char* recorderVariable = "TAVORINE_PLACEMENT_RECORDER";
// Test time that passes after each pass; nothing sleeps for it. Sixty passes, the default limit of
// passUntil, cover 300000 ms.
constexpr std::int64_t passStepMs = 5000;

/** Rewrites a reply of the JSON transport before the worker sees it (once per rule that matches). */
using ReplyTamper = std::function<void (const juce::String& url, engine::TransportResult& reply)>;

/** One computer: its own store and project folder, the primary lane its downloads land in, a worker on a clock
    the test moves and the selection journal of its folder. */
struct PlacementComputer
{
    // The members up to nowMs come before worker because its initializer uses store and its clock
    // reads nowMs; being declared first, they are also destroyed after it.
    juce::File folder;
    engine::ChunkStore store;
    engine::ChunkStore lane;
    // Atomic because the clock callback can read it from another thread: the hang case runs its
    // pass on a thread of its own.
    std::atomic<std::int64_t> nowMs { 5000000 };
    // The clock is nowMs, so back-off times move only when a test moves them. The last callback
    // returns a constant, which keeps whatever the worker derives from it the same from run to
    // run.
    CloudSyncWorker worker { store, nullptr, [this] { return nowMs.load(); }, [] { return 0.5; } };
    std::shared_ptr<CloudSelectionIntents> journal;
    // Grows by one for every delivery, even of a chunk that came before, so comparing its size
    // with the number of takes also notices a take delivered twice.
    std::vector<engine::Chunk> downloaded;
    std::mutex tamperMutex;
    ReplyTamper tamper;

    PlacementComputer (const juce::File& projectFolder, const engine::CloudConfig& config) : folder (projectFolder)
    {
        const auto never = [] { return false; };
        auto json = engine::CloudHttpTransport::makeWorkerTransport (never);
        worker.setTransports (
            [this, json] (const juce::String& method, const juce::String& url, const juce::String& bearer,
                          const juce::String& key, const juce::String& body)
            {
                // The real exchange is finished before the lock is taken. The cloud has therefore
                // already acted on a request whose reply is then altered, and setTamper never
                // waits for the network.
                auto reply = json (method, url, bearer, key, body);
                const std::lock_guard<std::mutex> lock (tamperMutex);
                // The rule runs with tamperMutex held, so it must not call setTamper on the same
                // computer: the mutex is not recursive and the call would deadlock.
                if (tamper)
                    tamper (url, reply);
                return reply;
            },
            engine::CloudHttpTransport::makePutTransport (never), engine::CloudHttpTransport::makeGetTransport (never));
        worker.setDownloadHooks (
            [this] (engine::Chunk&& chunk, const juce::String&)
            {
                // The copy keeps the key as it was delivered; only the chunk moved into the lane
                // is filed under peer 1. The copy has to come first because put takes the chunk by
                // move.
                downloaded.push_back (chunk);
                chunk.key.peer = 1;
                lane.put (std::move (chunk), false);
            },
            [this] (const engine::Chunk::Key& key, std::uint64_t hash)
            {
                // Tells the worker whether the lane already holds this content. The key needs the
                // same change to peer 1 as in the delivery hook, or the lookup would miss chunks
                // that were stored there.
                auto laneKey = key;
                laneKey.peer = 1;
                std::uint64_t held = 0;
                return lane.contentHashOf (laneKey, held) && held == hash;
            });
        worker.setConfig (config);
        // The journal belongs to the folder, not to this object. A second computer built on the
        // same folder carries on from the rows the first one left, which the crash test depends
        // on.
        journal = std::make_shared<CloudSelectionIntents> (folder);
        worker.setJournal (journal);
        // Raised only once transports, hooks, configuration and journal are all in place.
        worker.syncWanted = true;
        worker.cloudReady = true;
    }

    void setTamper (ReplyTamper t)
    {
        const std::lock_guard<std::mutex> lock (tamperMutex);
        tamper = std::move (t);
    }

    /** A take as the cache holds it: in the own store and on disk. */
    void record (const engine::Chunk& take)
    {
        // The file is what a separate recorder process reads its takes from; the store is what the
        // worker in this process was given. put takes its chunk by move, hence the copy of the
        // const take.
        EXPECT_TRUE (writeOwnChunkFile (folder, take));
        auto copy = take;
        store.put (std::move (copy), false);
    }

    /** Every journal row of this configuration, confirmed with a committed attempt. */
    bool allSelected (std::size_t expected, bool throughAttempts = true)
    {
        std::vector<CloudSelectionIntents::Row> rows;
        juce::String error;
        // A journal that cannot be loaded counts as not selected, and so does one with too many
        // rows: with 3 takes expected, a fourth row for the pre-roll take would fail here.
        if (! journal->load (worker.getConfig(), rows, error) || rows.size() != expected)
            return false;
        return std::all_of (rows.begin(), rows.end(),
                            [throughAttempts] (const CloudSelectionIntents::Row& row)
                            {
                                // The plain form must leave no attempt in the row, so a confirmed
                                // row that does carry one fails this branch instead of passing by
                                // accident.
                                if (! throughAttempts)
                                    return row.state == CloudSelectionIntents::confirmed && ! row.attempt.has_value();
                                return row.state == CloudSelectionIntents::confirmed && row.attempt.has_value() &&
                                       row.attempt->stage == engine::CloudUploadAttemptProtocol::stageCommitted;
                            });
    }

    // Checks the condition before each pass, so none runs when it already holds, and once more
    // after the last, so a final pass that fulfils it still counts. The condition is evaluated
    // repeatedly and must not change what it tests. With passes at 10, the clock moves by at most
    // 50000 ms.
    bool passUntil (const std::function<bool()>& condition, int passes = 60)
    {
        for (int i = 0; i < passes && ! condition(); ++i)
        {
            // The clock moves only after the pass, so a condition that turns true is seen one step
            // later than the time at which the pass ran.
            worker.runPass();
            nowMs += passStepMs;
        }
        return condition();
    }
};

std::vector<engine::Chunk> goldenTakes()
{
    std::vector<engine::Chunk> takes;
    // The order matters: tests pick single takes by index, 0 for the opus chunk and 1 for the
    // lossless one.
    for (const auto* name : { "opus_chunk.bin", "lossless_chunk.bin", "midi_chunk.bin" })
    {
        juce::MemoryBlock bytes;
        EXPECT_TRUE (testDataFile (juce::String ("chunks/") + name).loadFileAsData (bytes)) << name;
        engine::Chunk chunk;
        EXPECT_TRUE (engine::decodeChunkMessage (bytes.getData(), bytes.getSize(), chunk)) << name;
        // Peer 0 marks the take as the computer's own; the receiving side files the same take
        // under peer 1.
        chunk.key.peer = 0;
        // Placements start at or after the song's start: the take recorded in the pre-roll moves to bar 9.
        if (chunk.key.tickStart < 0)
        {
            // The end must move first, because its shift is worked out from the old start. A take
            // from -1920 to 0 gets the end 0 + 30720 + 1920 = 32640 and then the start 30720, so
            // its length stays 1920.
            chunk.key.tickEnd += 30720 - chunk.key.tickStart;
            chunk.key.tickStart = 30720;
        }
        takes.push_back (std::move (chunk));
    }
    return takes;
}

/** A take of the pre-roll, before the song's start: never placed, and never in the way of the others. */
engine::Chunk preRollTake()
{
    auto chunk = opusChunk (-1920, 11);
    return chunk;
}

/** A stand-in with one account and one project of it. */
struct Cloud
{
    TempDir data { "tavorine-placement" };
    CloudStandIn standIn { material().trusted, data.path() };
    juce::String accountId;

    Cloud()
    {
        if (standIn.ready())
            accountId = juce::String (standIn.account ("ann-token"));
    }

    /** What the worker and the stand-in saw, for a failure's message. */
    juce::String trace (const CloudSyncWorker& worker)
    {
        const auto status = worker.getStatus();
        juce::String text;
        text << "status " << (int) status.status << " error '" << status.lastErrorCode << "' issue '"
             << status.selectionIssue << "' pending " << (int) status.pendingCount << "\n";
        for (const auto& request : standIn.requests())
            text << request.method << " " << request.path() << "\n";
        return text;
    }

    juce::String newProject()
    {
        // The juce::var built around the object below takes a counted reference and frees it;
        // nothing here deletes it.
        auto* command = new juce::DynamicObject();
        command->setProperty ("cmd", "project");
        command->setProperty ("accountId", accountId.getLargeIntValue());
        return standIn.command (juce::var (command))["projectId"].toString();
    }

    engine::CloudConfig config (const juce::String& projectId, const juce::String& epoch)
    {
        return placementConfig (standIn.apiOrigin(), projectId, epoch, accountId, standIn.storageOrigin());
    }

    /** The project's placement and attempt rows as the stand-in holds them. */
    std::pair<std::vector<juce::var>, std::vector<juce::var>> rows (const juce::String& projectId)
    {
        auto* command = new juce::DynamicObject();
        command->setProperty ("cmd", "rows");
        const auto answer = standIn.command (juce::var (command));
        std::vector<juce::var> placements, attempts;
        if (const auto* list = answer["placements"].getArray())
            for (const auto& row : *list)
                if (row["projectId"].toString() == projectId)
                    placements.push_back (row);
        if (const auto* list = answer["attempts"].getArray())
            for (const auto& row : *list)
                if (row["projectId"].toString() == projectId)
                    attempts.push_back (row);
        return { placements, attempts };
    }

    /** Each take is placed exactly once, committed and selected at revision 1, and no attempt is left open. */
    void expectPlacedOnceAndSelected (const juce::String& projectId, std::size_t takes, const juce::String& label,
                                      bool throughAttempts = true)
    {
        const auto [placements, attempts] = rows (projectId);
        EXPECT_EQ (placements.size(), takes) << label;
        for (const auto& row : placements)
        {
            EXPECT_EQ ((int) row["committed"], 1) << label;
            EXPECT_EQ ((int) row["selected"], 1) << label;
            EXPECT_EQ ((int) row["selectionRevision"], 1) << label;
        }
        // Without attempts the list must be empty, not merely unchecked. With them, one row per
        // take shows that retries and restarts opened no second attempt.
        EXPECT_EQ (attempts.size(), throughAttempts ? takes : 0u) << label;
        for (const auto& row : attempts)
            EXPECT_EQ (row["state"].toString(), "committed") << label;
    }
};

TEST (CloudPlacementHttps, ATakeIsPlacedSelectedAndReachesTheOtherComputer)
{
    TAVORINE_HTTPS_TEST();
    Cloud cloud;
    ASSERT_TRUE (cloud.standIn.ready()) << cloud.standIn.startupOutput();
    const auto projectId = cloud.newProject();
    ASSERT_TRUE (projectId.startsWith ("prj-"));

    TempDir recorderFolder ("tavorine-placement-a");
    PlacementComputer recorder (recorderFolder.path(), cloud.config (projectId, recorderEpoch));
    const auto takes = goldenTakes();
    for (const auto& take : takes)
        recorder.record (take);
    // Recorded as a fourth take while every count below stays at takes.size(), which is 3. This
    // shows that the pre-roll take is neither placed nor left pending in a way that blocks "Up to
    // date".
    recorder.record (preRollTake());

    // The first begin fails: while it backs off the status says so, never "Up to date".
    cloud.standIn.knob (R"({"server":"api","path":"*/attempt-begin","status":500,"times":1})");
    // The loop is written out instead of using passUntil because the status has to be read after
    // the pass but before the clock moves; a step of 5000 ms could already end the back-off.
    bool sawSyncing = false, sawRetrying = false;
    for (int i = 0; i < 80 && ! recorder.allSelected (takes.size()); ++i)
    {
        recorder.worker.runPass();
        const auto status = recorder.worker.getStatus();
        // A retry time still ahead of the test clock means the worker is backing off, and only
        // then is the retrying status required.
        if (status.retryAtMs > recorder.nowMs)
        {
            EXPECT_EQ (status.status, CloudSyncWorker::statusRetrying);
            sawRetrying = true;
        }
        if (status.status == CloudSyncWorker::statusSyncing && status.pendingCount == takes.size())
            sawSyncing = true;
        // Asked again because the pass just run may have selected the last take, after which "Up
        // to date" is allowed.
        if (! recorder.allSelected (takes.size()))
        {
            EXPECT_NE (status.status, CloudSyncWorker::statusUpToDate) << "pass " << i;
        }
        recorder.nowMs += passStepMs;
    }
    ASSERT_TRUE (recorder.allSelected (takes.size())) << cloud.trace (recorder.worker);
    // The checks inside the loop are conditional and would pass unnoticed if their states never
    // came up. These two flags prove that they did.
    EXPECT_TRUE (sawSyncing);
    EXPECT_TRUE (sawRetrying);
    ASSERT_TRUE (
        recorder.passUntil ([&] { return recorder.worker.getStatus().status == CloudSyncWorker::statusUpToDate; }, 10));
    const auto status = recorder.worker.getStatus();
    EXPECT_EQ (status.uploadedChunkCount, takes.size());
    EXPECT_TRUE (status.selectionIssue.isEmpty()) << status.selectionIssue;
    cloud.expectPlacedOnceAndSelected (projectId, takes.size(), "recorder");

    // Every call of one attempt carried the attempt's id as its key; the upload context carried none.
    std::map<juce::String, juce::StringArray> keysByAttempt;
    // Groups the key header of every attempt call by the attempt id in its body. Keys are added
    // even when empty, so a call without the header fails the comparison further down.
    for (const auto& request : cloud.standIn.requests())
    {
        if (request.path().endsWith ("/upload-context"))
        {
            EXPECT_EQ (request.headerCount ("Idempotency-Key"), 0);
            EXPECT_EQ (request.body.toString(), R"({"placementVersion":2,"uploadAttemptVersion":1})");
        }
        if (request.path().contains ("/attempt-"))
        {
            const auto body = juce::JSON::parse (request.body.toString());
            keysByAttempt[body["attemptId"].toString()].add (request.header ("Idempotency-Key"));
        }
    }
    // As many ids as takes: a begin that appears twice in the log, such as the one answered with
    // 500, must have kept its id.
    EXPECT_EQ (keysByAttempt.size(), takes.size());
    for (const auto& [attemptId, keys] : keysByAttempt)
        for (const auto& key : keys)
            EXPECT_EQ (key, attemptId);

    // The other computer reads the placement index and gets each selected take, byte for byte.
    TempDir listenerFolder ("tavorine-placement-b");
    PlacementComputer listener (listenerFolder.path(), cloud.config (projectId, listenerEpoch));
    listener.worker.requestPass();
    ASSERT_TRUE (listener.passUntil ([&] { return listener.downloaded.size() == takes.size(); }, 10));
    for (const auto& take : takes)
    {
        auto laneKey = take.key;
        laneKey.peer = 1;
        engine::Chunk held;
        ASSERT_TRUE (listener.lane.get (laneKey, held));
        // Both sides are compared in encoded form, with the expected take also set to peer 1, so a
        // difference in the key's peer cannot be mistaken for damaged content.
        EXPECT_EQ (engine::encodeChunkMessage (held), engine::encodeChunkMessage (
                                                          [&]
                                                          {
                                                              auto placed = take;
                                                              placed.key.peer = 1;
                                                              return placed;
                                                          }()));
    }
    ASSERT_TRUE (
        listener.passUntil ([&] { return listener.worker.getStatus().status == CloudSyncWorker::statusUpToDate; }, 5));
    EXPECT_EQ (listener.worker.getStatus().downloadedChunkCount, takes.size());
    // Its own journal holds nothing: it uploaded nothing.
    EXPECT_FALSE (listenerFolder.path().getChildFile (CloudSelectionIntents::fileName).exists());
}

TEST (CloudPlacementHttps, WithoutAttemptsThePlainFormPlacesAndSelects)
{
    TAVORINE_HTTPS_TEST();
    Cloud cloud;
    ASSERT_TRUE (cloud.standIn.ready()) << cloud.standIn.startupOutput();
    const auto projectId = cloud.newProject();
    auto config = cloud.config (projectId, recorderEpoch);
    // Turns off the attempt calls for this configuration only; the rows are then expected to be
    // confirmed without an attempt, hence the false passed to the checks below.
    config.uploadAttempts = false;
    TempDir folder ("tavorine-placement-plain");
    PlacementComputer recorder (folder.path(), config);
    const auto takes = goldenTakes();
    for (const auto& take : takes)
        recorder.record (take);

    // The first commit confirms only one placement: the rest stay queued and go again.
    cloud.standIn.knob (R"({"server":"api","path":"*/commit","partialCommit":1,"times":1})");
    ASSERT_TRUE (recorder.passUntil ([&] { return recorder.allSelected (takes.size(), false); }))
        << cloud.trace (recorder.worker);
    cloud.expectPlacedOnceAndSelected (projectId, takes.size(), "plain", false);
    // Counts requests to either kind of attempt path. The correct end state alone would not show
    // that the worker had left them out.
    int contexts = 0;
    for (const auto& request : cloud.standIn.requests())
        contexts += request.path().endsWith ("/upload-context") || request.path().contains ("/attempt-") ? 1 : 0;
    EXPECT_EQ (contexts, 0);
}

/** The recorder as a process of its own: the takes of its folder, passes until they are all selected. */
TEST (CloudPlacementHttps, DISABLED_RecorderProcess)
{
    // The DISABLED_ prefix keeps this out of normal runs. The crash test starts it by name with
    // --gtest_also_run_disabled_tests.
    ASSERT_TRUE (TrustedHttps::enterChild());
    const auto spec =
        juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable (recorderVariable, {}), "|", "");
    ASSERT_EQ (spec.size(), 5);
    // The argument order differs from that of the fields: the storage origin is second in the
    // variable but goes last here.
    auto config = placementConfig (spec[0], spec[2], recorderEpoch, spec[3], spec[1]);
    const juce::File folder (spec[4]);
    PlacementComputer recorder (folder, config);
    const auto files = folder.getChildFile ("self").findChildFiles (juce::File::findFiles, false, "*.kschunk");
    for (const auto& file : files)
    {
        engine::Chunk chunk;
        ASSERT_TRUE (engine::readChunkFile (file, chunk));
        // Only the store is refilled by hand. Unfinished work comes from the journal, which the
        // constructor above opened in the same folder.
        recorder.store.put (std::move (chunk), false);
    }
    ASSERT_TRUE (recorder.passUntil ([&] { return recorder.allSelected ((std::size_t) files.size()); }, 400));
    std::printf ("PLACED\n");
    // Output to a pipe is normally block-buffered, so without the flush the parent could wait for
    // this line until the process ends.
    std::fflush (stdout);
}

TEST (CloudPlacementHttps, ARecorderKilledBetweenAnyTwoExchangesPlacesItsTakeOnce)
{
    TAVORINE_HTTPS_TEST();
    Cloud cloud;
    ASSERT_TRUE (cloud.standIn.ready()) << cloud.standIn.startupOutput();
    // The running test binary starts itself again as the recorder, so both processes share the
    // same code.
    const auto self = juce::File ("/proc/self/exe").getLinkedTarget();
    const auto take = goldenTakes()[1];

    struct CrashPoint
    {
        const char* name;
        /** The request held while the recorder is killed: the exchange after the crash point. */
        const char* heldPath;
        /** The restarted recorder's first attempt call; empty when it needs none. */
        const char* firstCallAfterRestart;
    };
    // Each point holds the request that follows it, so the kill lands after the previous exchange
    // was answered and before this one is. For "after the PUT" the held request is attempt-commit.
    // By then the upload is done, and the restarted recorder is expected to ask for attempt-status
    // first.
    const CrashPoint points[] = {
        { "after the journal write", "*/attempt-begin", "attempt-begin" },
        { "after attempt-begin", "*/attempt-resume", "attempt-status" },
        { "after the PUT", "*/attempt-commit", "attempt-status" },
        { "after attempt-commit and before the selection", "*/selection", "" },
    };
    for (const auto& point : points)
    {
        // A new project and folder for each point, so that no journal row or placement of an
        // earlier kill can help or disturb the next.
        const auto projectId = cloud.newProject();
        TempDir folder ("tavorine-placement-crash");
        ASSERT_TRUE (writeOwnChunkFile (folder.path(), take));
        juce::StringPairArray environment;
        environment.set (recorderVariable, cloud.standIn.apiOrigin() + "|" + cloud.standIn.storageOrigin() + "|" +
                                               projectId + "|" + cloud.accountId + "|" +
                                               folder.path().getFullPathName());
        const juce::StringArray arguments { self.getFullPathName(), "--gtest_also_run_disabled_tests",
                                            "--gtest_filter=CloudPlacementHttps.DISABLED_RecorderProcess" };

        cloud.standIn.knob (juce::String (R"({"server":"api","path":")") + point.heldPath + R"(","hold":true})");
        {
            LabProcess first (arguments, environment);
            ASSERT_TRUE (first.started());
            // A held request proves that the recorder has reached the crash point, so the kill
            // needs no guess about timing.
            ASSERT_TRUE (waitUntil ([&] { return cloud.standIn.held() > 0; }, 120000)) << point.name;
            // SIGKILL cannot be caught, so no destructor or exit handler gets to tidy up the
            // journal; the restart sees only what had already been written.
            first.signal (SIGKILL);
            first.waitForExit (30000);
        }
        // The exchange the recorder never saw the answer to reaches the cloud after all.
        cloud.standIn.release();
        cloud.standIn.clearKnobs();
        // The released request must be through before the log is cleared and the second recorder
        // starts. Otherwise it could show up among the second one's requests.
        ASSERT_TRUE (waitUntil ([&] { return cloud.standIn.held() == 0; }, 30000));
        cloud.standIn.clearLog();

        LabProcess second (arguments, environment);
        ASSERT_TRUE (second.started());
        EXPECT_TRUE (second.waitForLine ("PLACED", 180000).isNotEmpty()) << point.name << ":\n"
                                                                         << second.seenLines().joinIntoString ("\n");
        EXPECT_EQ (second.waitForExit (30000), 0) << point.name;
        cloud.expectPlacedOnceAndSelected (projectId, 1, point.name);
        juce::String firstCall;
        for (const auto& request : cloud.standIn.requests())
            if (firstCall.isEmpty() && request.path().contains ("/attempt-"))
                firstCall = request.path().fromLastOccurrenceOf ("/", false, false);
        // For the last point both sides are empty: the commit had already been answered, so only
        // the selection was left and no attempt call may follow.
        EXPECT_EQ (firstCall, point.firstCallAfterRestart) << point.name;
    }
}

/** Replaces one member of the first 2xx reply to a path ending as given. */
ReplyTamper tamperOnce (const juce::String& pathEnd, const juce::String& member, const juce::var& value,
                        std::shared_ptr<int> count)
{
    // Captures by value, but count is a shared pointer, so the test sees when the rule has fired
    // even though the computer holds its own copy.
    return [=] (const juce::String& url, engine::TransportResult& reply)
    {
        // The query is cut off before the comparison, so ".../attempt-begin?x=1" matches
        // "/attempt-begin". Failed replies pass untouched and do not use up the rule.
        if (*count > 0 || ! url.upToFirstOccurrenceOf ("?", false, false).endsWith (pathEnd) || ! reply.ok)
            return;
        auto parsed = juce::JSON::parse (reply.body);
        // A body that is not a JSON object leaves the count at 0, so the rule stays armed for the
        // next matching reply.
        if (auto* object = parsed.getDynamicObject())
        {
            ++*count;
            object->setProperty (member, value);
            reply.body = juce::JSON::toString (parsed, true);
            // The reply carries its body both as text and as bytes. Both are replaced so that the
            // worker sees the same change whichever it reads.
            reply.bodyBytes.replaceAll (reply.body.toRawUTF8(), reply.body.getNumBytesAsUTF8());
        }
    };
}

TEST (CloudPlacementHttps, ReceiptsAndRepliesThatDisagreeAreRefusedAndRetried)
{
    TAVORINE_HTTPS_TEST();
    Cloud cloud;
    ASSERT_TRUE (cloud.standIn.ready()) << cloud.standIn.startupOutput();
    const auto otherHex = juce::String::repeatedString ("9", 64);
    LogWatch log;

    struct Case
    {
        const char* name;
        const char* pathEnd;
        const char* member;
        juce::var value;
        const char* code;
    };
    const Case cases[] = {
        { "another attempt", "/attempt-begin", "attemptId", otherHex, "upload_attempt_receipt_mismatch" },
        { "another placement", "/attempt-begin", "placementId", otherHex, "upload_attempt_receipt_mismatch" },
        { "another project", "/attempt-begin", "projectId", "prj-elsewhere", "upload_attempt_receipt_mismatch" },
        { "a putUrl outside the storage origin", "/attempt-resume", "putUrl", "https://localhost:1/o/x",
          "upload_attempt_receipt_mismatch" },
        { "a commit answer that disagrees", "/attempt-commit", "state", "sealed", "upload_attempt_receipt_mismatch" },
        { "a context of another account", "/upload-context", "accountId", 4242, "upload_attempt_receipt_mismatch" },
        { "a selection two revisions on", "/selection", "selectionRevision", 2, "selection_recovery_pending" },
    };
    for (const auto& c : cases)
    {
        const auto projectId = cloud.newProject();
        TempDir folder ("tavorine-placement-tamper");
        PlacementComputer recorder (folder.path(), cloud.config (projectId, recorderEpoch));
        const auto take = goldenTakes()[0];
        recorder.record (take);
        auto count = std::make_shared<int> (0);
        recorder.setTamper (tamperOnce (c.pathEnd, c.member, c.value, count));

        // passUntil checks after every pass, so it stops right after the one whose reply was
        // altered, and the status read next still shows the refusal and not a later retry.
        ASSERT_TRUE (recorder.passUntil ([&] { return *count > 0; })) << c.name;
        const auto refused = recorder.worker.getStatus();
        EXPECT_EQ (refused.status, CloudSyncWorker::statusRetrying) << c.name;
        EXPECT_EQ (refused.lastErrorCode, c.code) << c.name;
        EXPECT_FALSE (recorder.allSelected (1)) << c.name;

        ASSERT_TRUE (recorder.passUntil ([&] { return recorder.allSelected (1); })) << c.name;
        // The cloud had carried out the request whose reply was refused. Ending with one placement
        // and one attempt shows that the retry continued that work and did not begin it anew.
        cloud.expectPlacedOnceAndSelected (projectId, 1, c.name);
    }
    // One log watch spans all cases, so this is checked once per operation at the end; the three
    // attempt-begin cases share a single entry.
    for (const auto* operation : { "attempt-begin", "attempt-resume", "attempt-commit", "upload-context", "selection" })
        EXPECT_TRUE (log.contains (juce::String ("CLOUD-SYNC: refused the ") + operation + " reply")) << operation;
}

TEST (CloudPlacementHttps, BadIndexRepliesMoveNoSelectionAndLoseNoTake)
{
    TAVORINE_HTTPS_TEST();
    Cloud cloud;
    ASSERT_TRUE (cloud.standIn.ready()) << cloud.standIn.startupOutput();

    const auto row = [] (const juce::String& placementId, int streamId)
    {
        return R"({"placementId":")" + placementId + R"(","contentHash":"00000000000000aa","streamId":)" +
               juce::String (streamId) +
               R"(,"streamType":0,"tickStart":0,"tickEnd":960,"sizeBytes":41,"accountId":"1001","epochId":"e",)" +
               R"("uploadedMs":1,"selected":true,"selectionRequired":false,"selectionRevision":7,"uploadAuthority":null})";
    };
    const auto page = [] (const juce::StringArray& rows)
    { return R"({"placementVersion":2,"chunks":[)" + rows.joinIntoString (",") + "]}"; };
    juce::StringArray many;
    // The index in hex, padded to 64 digits, makes every id different: 255 becomes 62 zeros
    // followed by "ff". The reply is thus not also a case of duplicate placements.
    for (int i = 0; i < 100000; ++i)
        many.add (row (juce::String::toHexString (i).paddedLeft ('0', 64), 1));
    const auto id = juce::String::repeatedString ("1", 64);

    struct Case
    {
        const char* name;
        juce::String knob;
    };
    const auto bodyKnob = [] (const juce::String& body)
    {
        // The page is itself JSON but has to travel as a string inside the knob's JSON. Writing it
        // out through a juce::var holding a string adds the quotes and escapes.
        return R"({"server":"api","method":"GET","path":"*/chunks","status":200,"times":2,"body":)" +
               juce::JSON::toString (juce::var (body)) + "}";
    };
    const Case cases[] = {
        { "100000 rows", bodyKnob (page (many)) },
        { "an out-of-range stream", bodyKnob (page ({ row (id, 70000) })) },
        { "a duplicate placement", bodyKnob (page ({ row (id, 1), row (id, 1) })) },
        { "409", R"({"server":"api","method":"GET","path":"*/chunks","status":409,"times":2})" },
        { "410", R"({"server":"api","method":"GET","path":"*/chunks","status":410,"times":2})" },
        { "500", R"({"server":"api","method":"GET","path":"*/chunks","status":500,"times":2})" },
        { "a reply cut short", R"({"server":"api","method":"GET","path":"*/chunks","cutShort":20,"times":2})" },
        { "a hang", R"({"server":"api","method":"GET","path":"*/chunks","hold":true,"times":1})" },
    };
    for (const auto& c : cases)
    {
        const auto projectId = cloud.newProject();
        TempDir folder ("tavorine-placement-index");
        PlacementComputer recorder (folder.path(), cloud.config (projectId, recorderEpoch));
        const auto takes = goldenTakes();
        recorder.record (takes[0]);
        // The first take is finished while the index still reads well, so the case can show
        // afterwards that a bad index did not move its selection.
        ASSERT_TRUE (recorder.passUntil ([&] { return recorder.allSelected (1); })) << c.name;

        // A second take of another range, then an index the worker cannot trust.
        recorder.record (takes[1]);
        cloud.standIn.knob (c.knob);
        recorder.worker.requestPass();
        if (juce::String (c.name) == "a hang")
        {
            // The pass blocks inside the held request, so it needs its own thread while this one
            // waits for the hold and then releases it. The join has to come before the checks
            // below, which read the worker again.
            std::thread pass ([&] { recorder.worker.runPass(); });
            EXPECT_TRUE (waitUntil ([&] { return cloud.standIn.held() > 0; }, 60000));
            cloud.standIn.release();
            pass.join();
        }
        else
        {
            recorder.worker.runPass();
            const auto status = recorder.worker.getStatus();
            EXPECT_TRUE (status.status == CloudSyncWorker::statusRetrying ||
                         status.status == CloudSyncWorker::statusNeedsAttention)
                << c.name << ": " << (int) status.status;
        }
        // Either half may be true alone. Both together would mean that the worker had accepted the
        // index and finished the second take in this one pass.
        EXPECT_FALSE (recorder.worker.isPlacementIndexConfirmed() && recorder.allSelected (2)) << c.name;
        // A knob set for two replies may have been used only once by now; what is left would spoil
        // the recovery below.
        cloud.standIn.clearKnobs();

        // Once the index reads well both takes end placed once and selected; the first never moved.
        recorder.nowMs += CloudSyncWorker::permanentPauseMs;
        recorder.worker.requestPass();
        ASSERT_TRUE (recorder.passUntil ([&] { return recorder.allSelected (2); }, 80)) << c.name;
        cloud.expectPlacedOnceAndSelected (projectId, 2, c.name);
    }
}
} // namespace
} // namespace kestrove::rewrite::testing
