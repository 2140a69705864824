// Two sync workers over the product's HTTPS transports against the stand-in cloud: one records and uploads
// (creating the project on the way), the other is bound to that project and downloads the takes byte for byte.

#include "cloud/CloudSyncWorkerFixture.h"
#include "engine/cloud/CloudHttpTransport.h"
#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::CloudSyncWorker;
using TrustedHttps::material;

constexpr const char* httpsBearer = "ann-token";
// Each computer records under its own device epoch; it is how an index row tells whose upload it is.
constexpr const char* recorderEpoch = "0a1b2c3d-0000-4000-8000-000000000002";
constexpr const char* listenerEpoch = "0a1b2c3d-0000-4000-8000-000000000003";

/** A worker over the product's transports, on a clock the test moves. */
struct HttpsWorker
{
    // The worker is constructed from this store, and its clock reads nowMs, so both are declared
    // ahead of it and outlive it.
    engine::ChunkStore store;
    /** The primary peer lane downloads land in. */
    engine::ChunkStore lane;
    std::atomic<std::int64_t> nowMs { 5000000 };
    // The clock lambda holds this object's address, so the struct must stay where it was built.
    // The other function returns a constant, so anything derived from it repeats exactly; the
    // restart test compares the retry delay for equality.
    CloudSyncWorker worker { store, nullptr, [this] { return nowMs.load(); }, [] { return 0.5; } };
    // Chunks in order of delivery, with the peer they arrived with. No lock guards the list, so
    // read it only while no pass is running.
    std::vector<engine::Chunk> downloaded;

    HttpsWorker (const juce::String& apiBase, const juce::String& projectId,
                 const juce::String& epochId = recorderEpoch)
    {
        const auto never = [] { return false; };
        worker.setTransports (engine::CloudHttpTransport::makeWorkerTransport (never),
                              engine::CloudHttpTransport::makePutTransport (never),
                              engine::CloudHttpTransport::makeGetTransport (never));
        worker.setDownloadHooks (
            [this] (engine::Chunk&& chunk, const juce::String&)
            {
                // The copy has to come first: the next two lines rewrite the peer and move the
                // chunk into the lane.
                downloaded.push_back (chunk);
                chunk.key.peer = 1;
                lane.put (std::move (chunk), false);
            },
            [this] (const engine::Chunk::Key& key, std::uint64_t hash)
            {
                // The lookup uses peer 1 because the download hook stored the chunk there. An
                // equal key is not enough: a re-recorded take keeps its key but has a new hash, so
                // this answers false and the new content is fetched.
                auto laneKey = key;
                laneKey.peer = 1;
                std::uint64_t held = 0;
                return lane.contentHashOf (laneKey, held) && held == hash;
            });
        engine::CloudConfig config;
        config.apiBase = apiBase;
        config.legacySessionId = "amber-brook-cedar-dune";
        config.bearer = httpsBearer;
        config.projectId = projectId;
        config.epochId = epochId;
        config.uploads = true;
        worker.setConfig (config);
        worker.syncWanted = true;
        worker.cloudReady = true;
    }

    /** Runs passes, moving the clock by `stepMs` after each, until the condition holds (at most `passes`). */
    bool passUntil (const std::function<bool()>& condition, std::int64_t stepMs, int passes = 40)
    {
        // The condition is tested before each pass, so one that already holds runs no pass at all.
        // The test on return also counts a condition met by the last permitted pass. A step of 0
        // leaves the clock still.
        for (int i = 0; i < passes && ! condition(); ++i)
        {
            worker.runPass();
            nowMs += stepMs;
        }
        return condition();
    }
};

// The order matters to callers: takes[0] is the Opus chunk that gets re-recorded and takes[2] the
// MIDI pattern that gets repeated.
std::vector<engine::Chunk> goldenTakes()
{
    std::vector<engine::Chunk> takes;
    for (const auto* name : { "opus_chunk.bin", "lossless_chunk.bin", "midi_chunk.bin" })
    {
        juce::MemoryBlock bytes;
        EXPECT_TRUE (testDataFile (juce::String ("chunks/") + name).loadFileAsData (bytes)) << name;
        engine::Chunk chunk;
        EXPECT_TRUE (engine::decodeChunkMessage (bytes.getData(), bytes.getSize(), chunk)) << name;
        chunk.key.peer = 0;
        EXPECT_EQ (engine::computeChunkContentHash (chunk), chunk.contentHash) << name;
        takes.push_back (std::move (chunk));
    }
    return takes;
}

TEST (CloudSyncWorkerHttps, TakesReachTheCreatedProjectAndComeBackByteForByte)
{
    TAVORINE_HTTPS_TEST();
    TempDir data ("tavorine-cloudsync");
    CloudStandIn standIn (material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();

    // The empty project id makes this worker obtain a project itself before it uploads.
    HttpsWorker recorder (standIn.apiOrigin(), {});
    const auto takes = goldenTakes();
    for (auto take : takes)
        recorder.store.put (std::move (take), false);

    // The first PUT fails once: the retried batch goes out again under the same keys.
    standIn.knob (R"({"server":"storage","method":"PUT","status":500,"times":1})");
    // Steps of batchWaitMs carry the clock past the settling, batching and retry delays within the
    // 40 passes allowed.
    ASSERT_TRUE (recorder.passUntil ([&] { return recorder.worker.getStatus().uploadedChunkCount == takes.size(); },
                                     CloudSyncWorker::batchWaitMs));
    // The configuration was set with an empty id, so a value here was put there by the worker once
    // the project had been created.
    const auto projectId = recorder.worker.getConfig().projectId;
    EXPECT_TRUE (projectId.startsWith ("prj-")) << projectId;

    juce::StringArray uploadKeys, commitKeys, projectPosts;
    for (const auto& request : standIn.requests())
    {
        if (request.path().endsWith ("/upload-urls"))
        {
            uploadKeys.add (request.header ("Idempotency-Key"));
            EXPECT_EQ (request.path(), "/v1/projects/" + projectId + "/upload-urls");
        }
        if (request.path().endsWith ("/commit"))
            commitKeys.add (request.header ("Idempotency-Key"));
        if (request.path() == "/v1/projects/adopt" || request.path() == "/v1/projects")
            projectPosts.add (request.path());
    }
    // The comparison is ordered: adoption is tried first, then plain creation. One entry of each
    // also shows that the retry after the failed PUT did not make a second project.
    EXPECT_EQ (projectPosts, juce::StringArray ({ "/v1/projects/adopt", "/v1/projects" }));
    // One request came before the failed PUT and one with the retry, and the equal keys mark them
    // as the same batch. The commit appears once because the failed attempt never got that far.
    // The size is asserted because both entries are indexed next.
    ASSERT_EQ (uploadKeys.size(), 2);
    EXPECT_EQ (uploadKeys[0], uploadKeys[1]);
    EXPECT_EQ (commitKeys.size(), 1);
    // passUntil stops as soon as the count is reached, so one more pass runs before the status is
    // read.
    recorder.worker.runPass();
    EXPECT_EQ (recorder.worker.getStatus().status, CloudSyncWorker::statusUpToDate);

    // Another computer bound to the project gets every take back, verified, and asks for none twice.
    HttpsWorker listener (standIn.apiOrigin(), projectId, listenerEpoch);
    listener.worker.requestPass();
    ASSERT_TRUE (listener.passUntil ([&] { return listener.downloaded.size() == takes.size(); }, 0, 5));
    for (const auto& take : takes)
    {
        // Matched by hash because the order of arrival is not part of the contract. The encodings
        // can be compared directly, since the list keeps the chunk as it was before the lane's
        // peer was set.
        const auto got = std::find_if (listener.downloaded.begin(), listener.downloaded.end(),
                                       [&take] (const engine::Chunk& c) { return c.contentHash == take.contentHash; });
        ASSERT_NE (got, listener.downloaded.end());
        EXPECT_EQ (engine::encodeChunkMessage (*got), engine::encodeChunkMessage (take));
    }
    EXPECT_FALSE (listener.worker.isPassRequested());
    EXPECT_EQ (listener.worker.getStatus().downloadedChunkCount, takes.size());
}

// The last colon is used because the first belongs to the scheme. An origin ending in ":8443"
// gives 8443, and one without a port gives 0.
int portOf (const juce::String& origin)
{
    return origin.fromLastOccurrenceOf (":", false, false).getIntValue();
}

TEST (CloudSyncWorkerHttps, AStandInRestartMidUploadIsRetriedUntilEveryTakeIsCommitted)
{
    TAVORINE_HTTPS_TEST();
    TempDir data ("tavorine-cloudsync");
    auto standIn = std::make_unique<CloudStandIn> (material().trusted, data.path());
    ASSERT_TRUE (standIn->ready()) << standIn->startupOutput();
    const auto apiOrigin = standIn->apiOrigin();
    const auto storagePort = portOf (standIn->storageOrigin());

    // A session-scope upload (creation refused up front) whose first PUT the stand-in holds.
    HttpsWorker recorder (apiOrigin, {});
    auto config = recorder.worker.getConfig();
    config.uploads = false;
    recorder.worker.setConfig (config);
    const auto takes = goldenTakes();
    for (auto take : takes)
        recorder.store.put (std::move (take), false);
    // Stepped by hand rather than with passUntil: the first two passes get the takes settled and
    // queued, and the third, which sends them, must start only after the hold is in place and on
    // another thread.
    recorder.worker.runPass();
    recorder.nowMs += CloudSyncWorker::settleDelayMs;
    recorder.worker.runPass();
    recorder.nowMs += CloudSyncWorker::batchWaitMs;
    standIn->knob (R"({"server":"storage","method":"PUT","hold":true})");

    std::thread pass ([&] { recorder.worker.runPass(); });
    // The result is kept and asserted after the join. A failed assertion here would return with
    // the thread still joinable, which terminates the whole process.
    const bool held = waitUntil ([&] { return standIn->held() > 0; }, 30000);
    standIn.reset();
    pass.join();
    ASSERT_TRUE (held);
    const auto status = recorder.worker.getStatus();
    EXPECT_EQ (status.status, CloudSyncWorker::statusRetrying);
    // The clock did not move during the failed pass, so the difference is exactly the first retry
    // delay.
    EXPECT_EQ (status.retryAtMs - recorder.nowMs, CloudSyncWorker::firstRetryMs);
    EXPECT_EQ (status.uploadedChunkCount, 0u);

    // The same folder on the same ports: the retried batch carries its keys again and completes.
    standIn = std::make_unique<CloudStandIn> (material().trusted, data.path(), portOf (apiOrigin), storagePort);
    ASSERT_TRUE (standIn->ready()) << standIn->startupOutput();
    ASSERT_EQ (standIn->apiOrigin(), apiOrigin);
    // A pass runs before the clock moves, so the first one comes before the retry time and the
    // second meets it.
    ASSERT_TRUE (recorder.passUntil ([&] { return recorder.worker.getStatus().uploadedChunkCount == takes.size(); },
                                     CloudSyncWorker::firstRetryMs, 10));
    EXPECT_EQ (recorder.worker.getStatus().status, CloudSyncWorker::statusUpToDate);
    int puts = 0;
    for (const auto& request : standIn->requests())
        puts += request.method == "PUT" ? 1 : 0;
    EXPECT_EQ (puts, (int) takes.size());
}

/** The take under another key. */
engine::Chunk movedTo (engine::Chunk chunk, std::int32_t tickStart)
{
    // The length is taken before tickStart is overwritten. A chunk at 0 to 960 moved to 15360 ends
    // at 16320. The content hash is left alone, so the result is another placement of the same
    // content.
    const auto length = chunk.key.tickEnd - chunk.key.tickStart;
    chunk.key.tickStart = tickStart;
    chunk.key.tickEnd = tickStart + length;
    return chunk;
}

TEST (CloudSyncWorkerHttps, ARepeatedPatternAndARerecordingReachTheOtherComputerAsRecorded)
{
    TAVORINE_HTTPS_TEST();
    TempDir data ("tavorine-cloudsync");
    CloudStandIn standIn (material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();

    // A records its takes and the MIDI pattern once more a block later: every placement is committed, the
    // pattern's bytes are sent once.
    HttpsWorker recorder (standIn.apiOrigin(), {});
    auto takes = goldenTakes();
    takes.push_back (movedTo (takes[2], takes[2].key.tickStart + 16 * 960));
    for (auto take : takes)
        recorder.store.put (std::move (take), false);
    // The count is cumulative and is needed beside the status: after the re-recording the status
    // may still read up to date from the earlier upload, and only a count of 5 shows that the new
    // take went out.
    const auto uploaded = [&] (std::size_t count)
    {
        return recorder.passUntil (
            [&]
            {
                return recorder.worker.getStatus().status == CloudSyncWorker::statusUpToDate &&
                       recorder.worker.getStatus().uploadedChunkCount >= count;
            },
            CloudSyncWorker::batchWaitMs);
    };
    ASSERT_TRUE (uploaded (takes.size()));
    const auto projectId = recorder.worker.getConfig().projectId;

    HttpsWorker listener (standIn.apiOrigin(), projectId, listenerEpoch);
    // Without the request the condition would hold at once and no pass would run.
    const auto listen = [&]
    {
        listener.worker.requestPass();
        return listener.passUntil ([&] { return ! listener.worker.isPassRequested(); }, 0, 5);
    };
    // The entry count catches leftovers: a re-recorded take must replace the old one in the lane,
    // not join it. A failed assertion leaves only this lambda, and the test goes on.
    const auto laneHolds = [&] (const std::vector<engine::Chunk>& current)
    {
        for (const auto& take : current)
        {
            auto key = take.key;
            key.peer = 1;
            engine::Chunk held;
            ASSERT_TRUE (listener.lane.get (key, held)) << key.tickStart;
            held.key.peer = 0;
            EXPECT_EQ (engine::encodeChunkMessage (held), engine::encodeChunkMessage (take)) << key.tickStart;
        }
        EXPECT_EQ (listener.lane.getEntryCount(), (int) current.size());
    };
    ASSERT_TRUE (listen());
    laneHolds (takes);

    // A re-records the first take. The other computer plays the new one, and passes that find nothing new
    // fetch nothing and swap nothing.
    recorder.nowMs += 1000;
    auto rerecorded = takes[0];
    auto* bytes = static_cast<std::uint8_t*> (rerecorded.payload.getData());
    // XOR with a non-zero value always changes the byte, while key and length stay the same. The
    // hash must be recomputed afterwards, or the listener would take the new content for the one
    // it already holds.
    bytes[rerecorded.payload.getSize() - 1] ^= 0x5a;
    rerecorded.contentHash = engine::computeChunkContentHash (rerecorded);
    ASSERT_NE (rerecorded.contentHash, takes[0].contentHash);
    recorder.store.put (engine::Chunk (rerecorded), false);
    ASSERT_TRUE (uploaded (takes.size() + 1));
    takes[0] = rerecorded;

    // Its own uploads never come back to A.
    recorder.worker.requestPass();
    recorder.worker.runPass();
    EXPECT_EQ (recorder.lane.getEntryCount(), 0);
    EXPECT_EQ (recorder.worker.getStatus().downloadedChunkCount, 0u);

    // The first round fetches the new take. The other two should fetch nothing, which the GET and
    // download counts below confirm.
    for (int pass = 0; pass < 3; ++pass)
    {
        ASSERT_TRUE (listen());
        laneHolds (takes);
    }
    std::set<juce::String> gets;
    int getCount = 0;
    for (const auto& request : standIn.requests())
        if (request.server == "storage" && request.method == "GET")
        {
            gets.insert (request.path());
            ++getCount;
        }
    EXPECT_EQ (getCount, 4) << "three contents, then the re-recorded one";
    EXPECT_EQ (gets.size(), 4u);
    // Five placements from four GETs: the repeated pattern counts twice here, though its bytes
    // were fetched once.
    EXPECT_EQ (listener.worker.getStatus().downloadedChunkCount, takes.size() + 1) << "each placement once";
}

} // namespace
} // namespace kestrove::rewrite::testing
