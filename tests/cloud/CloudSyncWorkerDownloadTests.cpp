// The session download pass through a scripted transport: the index, the batches of download URLs, the
// checks every body passes, and how a pass with missing chunks ends.

#include "cloud/CloudSyncWorkerFixture.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::CloudSyncWorker;

// Builds one row of the index in the session form. The hash travels as hex text, the same text
// that ends the storage URLs, which is how the scripted storage finds the chunk again.
juce::var downloadIndexRow (const engine::Chunk& chunk, const juce::String& uploader = "user-a")
{
    // The raw pointer is not leaked: DynamicObject is reference counted and the var returned below
    // takes hold of it.
    auto* row = new juce::DynamicObject();
    row->setProperty ("peerId", (int) chunk.key.peer);
    row->setProperty ("streamId", (int) chunk.key.streamId);
    row->setProperty ("streamType", (int) chunk.key.streamType);
    row->setProperty ("tickStart", chunk.key.tickStart);
    row->setProperty ("tickEnd", chunk.key.tickEnd);
    row->setProperty ("contentHash", engine::toHex64 (chunk.contentHash));
    row->setProperty ("sizeBytes", (int) chunk.payload.getSize() + 33);
    row->setProperty ("uploaderId", uploader);
    return juce::var (row);
}

// An index without epochs and upload times. The overload further down takes Upload entries and
// adds both, so the element type in the braces decides which form a test sends.
engine::TransportResult indexOf (const std::vector<engine::Chunk>& chunks)
{
    juce::Array<juce::var> rows;
    for (const auto& chunk : chunks)
        rows.add (downloadIndexRow (chunk));
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("chunks", rows);
    return scriptedReply (200, juce::JSON::toString (juce::var (reply)));
}

/** An index row as a computer uploaded it: its epoch (empty: the session form, which carries none) and when. */
struct Upload
{
    engine::Chunk chunk;
    juce::String epochId;
    // Decides which of several takes at one key is current; the larger value wins.
    std::int64_t uploadedMs = 0;
};

// Stands for another computer. Rows with this epoch count as a partner's takes, in contrast to
// rows with the epoch of the rig's own configuration.
constexpr const char* otherEpoch = "0a1b2c3d-0000-4000-8000-0000000000ff";

engine::TransportResult indexOf (const std::vector<Upload>& uploads)
{
    juce::Array<juce::var> rows;
    for (const auto& upload : uploads)
    {
        auto row = downloadIndexRow (upload.chunk);
        // An empty epoch leaves the property out altogether instead of sending an empty string.
        // The var refers to the shared object, so setting a property here changes the row that is
        // added below.
        if (upload.epochId.isNotEmpty())
            row.getDynamicObject()->setProperty ("epochId", upload.epochId);
        row.getDynamicObject()->setProperty ("uploadedMs", (juce::int64) upload.uploadedMs);
        rows.add (row);
    }
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("chunks", rows);
    return scriptedReply (200, juce::JSON::toString (juce::var (reply)));
}

/** The same take under another key. */
engine::Chunk placedAt (engine::Chunk chunk, std::int32_t tickStart)
{
    // The length is taken before the start is overwritten. A take at 0 to 15360 placed at 46080
    // ends at 61440. Payload and contentHash stay untouched, which is what lets one stored body
    // serve several keys.
    const auto length = chunk.key.tickEnd - chunk.key.tickStart;
    chunk.key.tickStart = tickStart;
    chunk.key.tickEnd = tickStart + length;
    return chunk;
}

/** The primary peer lane of the processor: downloads land in it under slot 1, and it answers what it holds. */
struct Lane
{
    engine::ChunkStore store;

    // Both hooks hold on to this lane and to the rig, so both must still exist whenever a pass
    // runs.
    void attachTo (WorkerRig& rig)
    {
        rig.worker->setDownloadHooks (
            [this, &rig] (engine::Chunk&& chunk, const juce::String& uploader)
            {
                // The chunk is copied into the list before its peer is rewritten and before it is
                // moved into the store. The tests therefore see it exactly as the worker delivered
                // it. Recording it any later would show the changed key or an emptied chunk.
                rig.downloaded.emplace_back (chunk, uploader);
                chunk.key.peer = 1;
                store.put (std::move (chunk), false);
            },
            [this] (const engine::Chunk::Key& key, std::uint64_t hash)
            {
                // The lookup rewrites the peer just as the filing hook does. Without this a filed
                // take would not be found under the key the index gives, and it would be
                // downloaded again on the next pass.
                auto laneKey = key;
                laneKey.peer = 1;
                std::uint64_t held = 0;
                // The key alone is not enough: a different take at the same key counts as not
                // held, so a newer recording of a range still gets fetched.
                return store.contentHashOf (laneKey, held) && held == hash;
            });
    }

    std::uint64_t hashAt (engine::Chunk::Key key)
    {
        key.peer = 1;
        std::uint64_t hash = 0;
        // Returns 0 when the lane has nothing at the key, so a comparison with a real take's hash
        // fails in that case.
        return store.contentHashOf (key, hash) ? hash : 0;
    }
};

/** The download-urls answer: a found https URL for each requested hash, or what `entryFor` makes of it. */
engine::TransportResult downloadUrlsFor (const ScriptedCall& call,
                                         const std::function<juce::var (const juce::String& hash)>& entryFor = {})
{
    juce::Array<juce::var> urls;
    const auto request = call.json(); // keeps the parsed arrays alive
    // A request without the array gets a reply with an empty list.
    if (const auto* hashes = request["contentHashes"].getArray())
        for (const auto& hash : *hashes)
        {
            // The callback has three ways to answer: a void value asks for the normal found entry,
            // an undefined value leaves the hash out of the reply, and anything else is sent as it
            // is. Without a callback, each hash gets the normal entry.
            auto entry = entryFor ? entryFor (hash.toString()) : juce::var();
            if (entry.isVoid())
            {
                auto* row = new juce::DynamicObject();
                row->setProperty ("contentHash", hash);
                row->setProperty ("found", true);
                row->setProperty ("getUrl", "https://storage.example.test/o/" + hash.toString());
                entry = juce::var (row);
            }
            // Skipping the entry is how a test plays a server that does not answer for a hash it
            // was asked about.
            if (! entry.isUndefined())
                urls.add (entry);
        }
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("urls", urls);
    return scriptedReply (200, juce::JSON::toString (juce::var (reply)));
}

/** Serves the wire message of each chunk at its storage URL. */
WorkerRig::Responder storageOf (const std::vector<engine::Chunk>& chunks)
{
    // The chunks are captured by value, since callers pass a temporary list that is gone by the
    // time the worker fetches.
    return [chunks] (const ScriptedCall& call)
    {
        // The match is on the end of the URL, so one chunk is enough for content listed at several
        // keys. A URL that ends in none of the hashes gets a 404.
        for (const auto& chunk : chunks)
            if (call.url.endsWith (engine::toHex64 (chunk.contentHash)))
                return scriptedBytes (200, engine::encodeChunkMessage (chunk));
        return scriptedReply (404);
    };
}

TEST (CloudSyncWorkerDownload, IndexAnswersEndThePassAsTheyShould)
{
    struct Case
    {
        int status;
        const char* body;
        // Tells whether the request is still pending after the pass, so that a later pass would
        // try again without being asked.
        bool stillRequested;
        juce::String errorCode;
    };
    // A 404 and an empty list both end the request without an error, as there is nothing to fetch.
    // The other answers keep it pending. An error code in the body is reported as it stands, and
    // without one the code is made from the status, as in http_429.
    const Case cases[] = {
        { 404, R"({"error":{"code":"not_found"}})", false, {} },
        { 429, "", true, "http_429" },
        { 403, R"({"error":{"code":"session_forbidden"}})", true, "session_forbidden" },
        { 200, R"({"chunks":[{"tickStart":0}]})", true, "malformed index response" },
        { 200, R"({"chunks":[]})", false, {} },
    };
    for (const auto& c : cases)
    {
        WorkerRig rig;
        // The same answer is given to whatever the worker asks, so a second request would not be
        // hidden by a different reply.
        rig.json = [&c] (const ScriptedCall&) { return scriptedReply (c.status, c.body); };
        rig.worker->requestPass();
        rig.pass();
        EXPECT_EQ (rig.worker->isPassRequested(), c.stillRequested) << c.status << c.body;
        EXPECT_EQ (rig.worker->getStatus().lastErrorCode, c.errorCode) << c.status << c.body;
        const auto index = rig.callsTo ("/chunks");
        // There is exactly one index request even where the pass stays requested, so nothing is
        // retried within the same pass. The assertion also guards the access to index[0].
        ASSERT_EQ (index.size(), 1u);
        EXPECT_EQ (index[0].method, "GET");
        EXPECT_EQ (index[0].url, "https://api.example.test/v1/sessions/amber-birch-cedar-dune/chunks");
        EXPECT_TRUE (index[0].idempotencyKey.isEmpty());
    }
}

TEST (CloudSyncWorkerDownload, MissingChunksAreAskedForInBatchesOfAThousand)
{
    WorkerRig rig;
    rig.worker->cloudReady = false; // only the download pass runs
    std::vector<engine::Chunk> index;
    // The second argument differs for each chunk, so there are 2300 different hashes. Equal
    // contents would be asked for once and the batches would come out smaller.
    for (int i = 0; i < 2300; ++i)
        index.push_back (opusChunk (i * 960, i + 1));
    rig.json = [&index] (const ScriptedCall& call)
    {
        if (call.url.endsWith ("/chunks"))
            return indexOf (index);
        // Each hash is answered as not found, so the worker has no URL to fetch and the test needs
        // no scripted storage.
        return downloadUrlsFor (call,
                                [] (const juce::String& hash)
                                {
                                    auto* row = new juce::DynamicObject();
                                    row->setProperty ("contentHash", hash);
                                    row->setProperty ("found", false);
                                    return juce::var (row);
                                });
    };
    rig.worker->requestPass();
    rig.pass();

    const auto batches = rig.callsTo ("/download-urls");
    // 2300 hashes split into 1000, 1000 and 300: full batches first, then the remainder.
    ASSERT_EQ (batches.size(), 3u);
    EXPECT_EQ (batches[0].json()["contentHashes"].size(), 1000);
    EXPECT_EQ (batches[1].json()["contentHashes"].size(), 1000);
    EXPECT_EQ (batches[2].json()["contentHashes"].size(), 300);
    // What the cloud says it lacks is counted, and the pass may complete.
    EXPECT_EQ (rig.worker->getStatus().unavailablePlacementCount, 2300u);
    EXPECT_FALSE (rig.worker->isPassRequested());
    // With cloudReady switched off, the finished pass ends as off. The same outcome ends as up to
    // date in the test of incomplete passes, which leaves cloudReady alone.
    EXPECT_EQ (rig.worker->getStatus().status, CloudSyncWorker::statusOff);
    // A listed take stays known as a remote placement even though the cloud could not deliver it.
    EXPECT_TRUE (rig.worker->isRemotePlacement (index[1234].key, index[1234].contentHash));
}

TEST (CloudSyncWorkerDownload, OnlyMissingChunksAreFetchedAndEachIsVerified)
{
    WorkerRig rig;
    rig.worker->cloudReady = false; // only the download pass runs
    const auto wanted = opusChunk (0, 1, 2);
    auto midi = opusChunk (960, 2, 3, engine::streamTypeByte (engine::StreamType::midi));
    midi.payload.reset();
    const std::uint8_t event[] = { 0, 0, 3, 0x90, 60, 100 };
    midi.payload.append (event, sizeof (event));
    // The payload was replaced, so the hash must be computed again. With the old one the
    // downloaded body would fail its check and be rejected.
    midi.contentHash = engine::computeChunkContentHash (midi);
    // This take is in the rig's own store, so the pass has to recognise it there; the held hook
    // below knows nothing of it.
    const auto own = rig.capture (1920, 3);
    const auto held = opusChunk (2880, 4);
    // Takes of the file stream type are listed in the index but are not fetched by this pass.
    const auto file = opusChunk (0, 5, 9, engine::streamTypeByte (engine::StreamType::file));
    engine::Chunk::Key silentKey;
    silentKey.tickStart = 3840;
    silentKey.tickEnd = 4800;
    // A silence marker is listed as well, and it too must stay out of the request for URLs.
    const auto silence = engine::makeSilenceMarker (silentKey);
    // The second hook reports a single take as held, by key and hash together. Of the six listed
    // takes, that leaves two to ask for: wanted and midi.
    rig.worker->setDownloadHooks ([&rig] (engine::Chunk&& chunk, const juce::String& uploader)
                                  { rig.downloaded.emplace_back (std::move (chunk), uploader); },
                                  [&held] (const engine::Chunk::Key& key, std::uint64_t hash)
                                  { return key == held.key && hash == held.contentHash; });

    rig.json = [&] (const ScriptedCall& call)
    {
        if (call.url.endsWith ("/chunks"))
            return indexOf ({ wanted, midi, own, held, file, silence });
        // An entry for a hash this batch did not ask for is ignored.
        auto reply = juce::JSON::parse (downloadUrlsFor (call).body);
        // The stray entry uses the hash of the take that is already held, so it is a plausible row
        // that this batch never asked for. Its URL ends in "stray" so that a fetch of it would
        // show among the calls.
        auto* stray = new juce::DynamicObject();
        stray->setProperty ("contentHash", engine::toHex64 (held.contentHash));
        stray->setProperty ("found", true);
        stray->setProperty ("getUrl", "https://storage.example.test/o/stray");
        auto urls = reply["urls"]; // shares the reply's array
        urls.append (juce::var (stray));
        return scriptedReply (200, juce::JSON::toString (reply));
    };
    rig.get = storageOf ({ wanted, midi });
    rig.worker->requestPass();
    rig.pass();

    const auto batches = rig.callsTo ("/download-urls");
    ASSERT_EQ (batches.size(), 1u);
    // The text is compared as a whole, so it fixes the order too: the hashes are asked for in the
    // order of the index.
    EXPECT_EQ (juce::JSON::toString (batches[0].json()["contentHashes"], true),
               "[\"" + engine::toHex64 (wanted.contentHash) + "\", \"" + engine::toHex64 (midi.contentHash) + "\"]");
    ASSERT_EQ (rig.downloaded.size(), 2u);
    // Comparing the encoded messages covers everything a message carries and not just the content
    // hash.
    EXPECT_EQ (engine::encodeChunkMessage (rig.downloaded[0].first), engine::encodeChunkMessage (wanted));
    EXPECT_EQ (rig.downloaded[0].second, "user-a");
    EXPECT_EQ (rig.downloaded[1].first.contentHash, midi.contentHash);
    const auto status = rig.worker->getStatus();
    EXPECT_EQ (status.downloadedChunkCount, 2u);
    EXPECT_TRUE (status.lastErrorCode.isEmpty());
    EXPECT_TRUE (rig.callsTo ("/stray").empty());
    EXPECT_FALSE (rig.worker->isPassRequested());
}

/** A body whose payload was changed after its header hash was written. */
juce::MemoryBlock tamperedBody (const engine::Chunk& chunk)
{
    auto bytes = engine::encodeChunkMessage (chunk);
    // The last byte belongs to the payload, so the head with its hash stays intact and only the
    // check of the content can notice the change.
    static_cast<std::uint8_t*> (bytes.getData())[bytes.getSize() - 1] ^= 0x5a;
    return bytes;
}

TEST (CloudSyncWorkerDownload, APassWithAChunkNotObtainedNeverReadsUpToDate)
{
    const auto first = opusChunk (0, 1);
    const auto second = opusChunk (960, 2);
    const auto secondHash = engine::toHex64 (second.contentHash);
    struct Case
    {
        const char* name;
        // Passed on to downloadUrlsFor for each hash; an empty function leaves the normal answers
        // in place.
        std::function<juce::var (const juce::String&)> entry;
        std::function<engine::TransportResult (const ScriptedCall&)> storage;
        std::uint32_t status;
        juce::String errorCode;
        // Counts takes the cloud definitely lacks, whereas the next field counts bodies that
        // arrived but failed their check.
        std::uint64_t unavailable;
        std::uint64_t rejected;
    };
    // Builds an answer that gives the second hash the chosen URL and leaves the first to the
    // default. The captures are by value because the returned function is called long after this
    // one has ended.
    const auto foundAt = [secondHash] (const juce::String& url)
    {
        return [secondHash, url] (const juce::String& hash)
        {
            if (hash != secondHash)
                return juce::var();
            auto* row = new juce::DynamicObject();
            row->setProperty ("contentHash", hash);
            row->setProperty ("found", true);
            row->setProperty ("getUrl", url);
            return juce::var (row);
        };
    };
    const auto serve = storageOf ({ first, second });
    // Replaces the storage answer for the second chunk and passes other requests on to the normal
    // storage, so the first chunk can always be fetched.
    const auto secondAnswers = [&] (int status, juce::MemoryBlock body)
    {
        return [=] (const ScriptedCall& call)
        {
            if (call.url.endsWith (secondHash))
                return scriptedBytes (status, body);
            return serve (call);
        };
    };
    // What separates the cases is whether the cloud gave a final answer. "Not found" and a 410 are
    // final: the take is counted as unavailable and the pass may read as up to date. A missing
    // answer, an unusable URL or a bad body needs attention, and a 500 is retried. Only the bad
    // body counts as rejected.
    const Case cases[] = {
        { "left unanswered",
          [secondHash] (const juce::String& hash)
          { return hash == secondHash ? juce::var (juce::var::undefined()) : juce::var(); },
          serve, CloudSyncWorker::statusNeedsAttention, "invalid_download_response", 0, 0 },
        { "unsafe get url", foundAt ("http://localhost:9/o/x"), serve, CloudSyncWorker::statusNeedsAttention,
          "invalid_download_response", 0, 0 },
        { "body fails its hash",
          {},
          secondAnswers (200, tamperedBody (second)),
          CloudSyncWorker::statusNeedsAttention,
          "invalid_download_response",
          0,
          1 },
        { "not found",
          [secondHash] (const juce::String& hash)
          {
              if (hash != secondHash)
                  return juce::var();
              auto* row = new juce::DynamicObject();
              row->setProperty ("contentHash", hash);
              row->setProperty ("found", false);
              return juce::var (row);
          },
          serve,
          CloudSyncWorker::statusUpToDate,
          {},
          1,
          0 },
        { "storage gone", {}, secondAnswers (410, {}), CloudSyncWorker::statusUpToDate, {}, 1, 0 },
        { "storage failing", {}, secondAnswers (500, {}), CloudSyncWorker::statusRetrying, "http_500", 0, 0 },
    };
    for (const auto& c : cases)
    {
        WorkerRig rig;
        rig.json = [&] (const ScriptedCall& call) {
            return call.url.endsWith ("/chunks") ? indexOf ({ first, second }) : downloadUrlsFor (call, c.entry);
        };
        rig.get = c.storage;
        rig.worker->requestPass();
        rig.pass();
        const auto status = rig.worker->getStatus();
        EXPECT_EQ (status.status, c.status) << c.name;
        EXPECT_EQ (status.lastErrorCode, c.errorCode) << c.name;
        EXPECT_EQ (status.unavailablePlacementCount, c.unavailable) << c.name;
        EXPECT_EQ (status.rejectedDownloadCount, c.rejected) << c.name;
        // The list is checked before its first element is used. The first chunk must arrive in
        // each case, so one failing chunk does not hold up the others.
        ASSERT_FALSE (rig.downloaded.empty()) << c.name;
        EXPECT_EQ (rig.downloaded[0].first.contentHash, first.contentHash) << "the rest still runs: " << c.name;
    }
}

TEST (CloudSyncWorkerDownload, NothingIsDecidedBeforeTheOwnCacheHasLoaded)
{
    // A restarted instance: the cloud lists takes its cache holds, in the own store (rows of the session form,
    // told apart by content only) or in the partner lane. Until the cache has loaded, both look empty.
    for (const bool ownTakes : { true, false })
    {
        WorkerRig rig;
        rig.worker->cloudReady = false; // only the download pass runs
        Lane lane;
        lane.attachTo (rig);
        std::atomic<bool> loaded { false };
        // While this hook returns false, a requested pass may not decide what is missing, because
        // stores that are still loading look the same as empty ones.
        rig.worker->setCacheReadyHook ([&loaded] { return loaded.load(); });

        std::vector<engine::Chunk> takes { opusChunk (0, 1), opusChunk (960, 2), opusChunk (1920, 3) };
        std::vector<Upload> uploads;
        // Own takes are listed without an epoch, so only their content can show that they are
        // already held. The partner's takes carry the other epoch.
        for (const auto& take : takes)
            uploads.push_back ({ take, ownTakes ? juce::String() : juce::String (otherEpoch), 1 });
        rig.json = [&uploads] (const ScriptedCall& call)
        { return call.url.endsWith ("/chunks") ? indexOf (uploads) : downloadUrlsFor (call); };
        rig.get = storageOf (takes);

        rig.worker->requestPass();
        // Two passes run while the cache is loading, to show that the request survives more than
        // one of them.
        rig.pass();
        rig.pass();
        EXPECT_TRUE (rig.downloaded.empty()) << ownTakes;
        EXPECT_TRUE (rig.worker->isPassRequested()) << "the pass waits for the cache: " << ownTakes;
        EXPECT_EQ (rig.worker->getStatus().status, CloudSyncWorker::statusSyncing) << ownTakes;

        for (auto take : takes)
        {
            // The partner lane files its takes under peer 1, so the restored takes need the same
            // peer to be found by the lane's lookup.
            if (! ownTakes)
                take.key.peer = 1;
            (ownTakes ? rig.store : lane.store).put (std::move (take), false);
        }
        // The flag changes after the stores are filled, the order a finished load promises. The
        // next pass then runs on the request made earlier, without a new call to requestPass.
        loaded = true;
        rig.pass();
        EXPECT_TRUE (rig.downloaded.empty()) << ownTakes;
        EXPECT_TRUE (rig.callsTo ("/download-urls").empty()) << ownTakes;
        EXPECT_FALSE (rig.worker->isPassRequested()) << ownTakes;
        // Own takes must not turn up in the partner lane, so it stays empty for them. In the other
        // round it holds just the three takes put there above.
        EXPECT_EQ (lane.store.getEntryCount(), ownTakes ? 0 : 3) << ownTakes;
    }
}

TEST (CloudSyncWorkerDownload, ASelectedTakeWaitsForACacheThatBeganLoadingWhileTheIndexWasRead)
{
    // A project with placements: its index brings a partner's selected take. The own cache begins loading again
    // (the audio is prepared anew) while the index is read: the take is fetched once the cache has loaded, without
    // anyone asking for it again.
    WorkerRig rig;
    rig.worker->cloudReady = false; // only the download pass runs
    auto config = WorkerRig::sessionConfig();
    // With placements on, the index and the URL reply use another form: rows are matched by
    // placement id and name an account.
    config.placements = true;
    config.projectId = "prj-reload";
    config.accountId = "1001";
    rig.worker->setConfig (config);
    // Starts as loaded, so the pass does get as far as reading the index and is then overtaken by
    // the reload.
    std::atomic<bool> loaded { true };
    rig.worker->setCacheReadyHook ([&loaded] { return loaded.load(); });

    const auto take = opusChunk (960, 7);
    const auto hash = engine::toHex64 (take.contentHash);
    // The id is derived from epoch, key and content hash, and both replies below must carry the
    // same one. The JSON repeats the take's ticks, 960 to 1920, by hand, so a change to the take
    // has to be made there as well.
    const auto placementId = engine::chunkIdentityDigest (otherEpoch, take.key, take.contentHash);
    const auto index = R"({"placementVersion":2,"chunks":[{"placementId":")" + placementId + R"(","contentHash":")" +
                       hash + R"(","streamId":0,"streamType":0,"tickStart":960,"tickEnd":1920,"sizeBytes":64,)" +
                       R"("accountId":"2002","epochId":")" + otherEpoch + R"(","uploadedMs":1,"selected":true,)" +
                       R"("selectionRequired":false,"selectionRevision":1,"uploadAuthority":null}]})";
    const auto urls = R"({"urls":[{"placementId":")" + placementId + R"(","contentHash":")" + hash +
                      R"(","accountId":"2002","found":true,"getUrl":"https://storage.example.test/o/)" + hash +
                      R"("}]})";
    int indexReads = 0;
    rig.json = [&] (const ScriptedCall& call)
    {
        // The query part is cut off before comparing, so an index request is recognised with or
        // without parameters. Any other request gets the URL reply.
        if (! call.path().upToFirstOccurrenceOf ("?", false, false).endsWith ("/chunks"))
            return scriptedReply (200, urls);
        // Only the first reading of the index starts the reload. If a later reading did so too,
        // the flag set further down would be undone and the take would never be fetched.
        if (indexReads++ == 0)
            loaded = false;
        return scriptedReply (200, index);
    };
    rig.get = storageOf ({ take });

    rig.worker->requestPass();
    rig.pass();
    EXPECT_TRUE (rig.downloaded.empty());
    EXPECT_TRUE (rig.worker->isPassRequested()) << "the download waits for the cache";
    EXPECT_EQ (rig.worker->getStatus().status, CloudSyncWorker::statusSyncing);

    loaded = true;
    // No new request is made before this pass. The take arrives because the earlier request was
    // kept.
    rig.pass();
    ASSERT_EQ (rig.downloaded.size(), 1u);
    EXPECT_EQ (rig.downloaded[0].first.contentHash, take.contentHash);
    // In the placement form the uploader passed to the hook is the account id from the row.
    EXPECT_EQ (rig.downloaded[0].second, "2002");
    EXPECT_FALSE (rig.worker->isPassRequested());
}

TEST (CloudSyncWorkerDownload, ThisComputersOwnUploadsNeverComeBackAsAPartnersTake)
{
    // Its cache lost the takes, or it re-recorded one since: what it uploaded itself stays out of the lane.
    WorkerRig rig;
    rig.worker->cloudReady = false; // only the download pass runs
    Lane lane;
    lane.attachTo (rig);
    // The rig's own epoch marks a row as this computer's upload, whatever the own store holds at
    // that key.
    const auto ownEpoch = WorkerRig::sessionConfig().epochId;
    const auto lost = opusChunk (0, 1);
    const auto superseded = opusChunk (960, 2);
    // The own store now holds another take at ticks 960 onwards, so the superseded upload matches
    // the key but not the content. The lost take has nothing in the store at all.
    rig.capture (960, 3);
    const auto partner = opusChunk (1920, 4);
    rig.json = [&] (const ScriptedCall& call)
    {
        return call.url.endsWith ("/chunks")
                   ? indexOf ({ { lost, ownEpoch, 10 }, { superseded, ownEpoch, 20 }, { partner, otherEpoch, 30 } })
                   : downloadUrlsFor (call);
    };
    rig.get = storageOf ({ lost, superseded, partner });
    rig.worker->requestPass();
    rig.pass();

    ASSERT_EQ (rig.downloaded.size(), 1u);
    EXPECT_EQ (rig.downloaded[0].first.contentHash, partner.contentHash);
    EXPECT_EQ (lane.store.getEntryCount(), 1);
    // The own uploads are not merely dropped on arrival: a single fetch shows that they were never
    // requested from storage.
    EXPECT_EQ (rig.storageCalls ("GET"), 1u);
}

TEST (CloudSyncWorkerDownload, TheNewestUploadOfAKeyIsCurrentAndAPassThatFindsNothingNewChangesNothing)
{
    // The other computer re-recorded a range: both takes are listed, the newer first or last.
    for (const bool newerFirst : { true, false })
    {
        WorkerRig rig;
        rig.worker->cloudReady = false; // only the download pass runs
        Lane lane;
        lane.attachTo (rig);
        // Both takes have the same key and differ in content, so they compete for one place in the
        // lane.
        const auto older = opusChunk (0, 1);
        const auto newer = opusChunk (0, 2);
        const auto other = opusChunk (960, 3);
        // The upload times are the same in both lists, 2000 for the newer and 1000 for the older.
        // The result must follow them and not the position in the list.
        const std::vector<Upload> listed = newerFirst ? std::vector<Upload> { { newer, otherEpoch, 2000 },
                                                                              { older, otherEpoch, 1000 },
                                                                              { other, otherEpoch, 1500 } }
                                                      : std::vector<Upload> { { older, otherEpoch, 1000 },
                                                                              { newer, otherEpoch, 2000 },
                                                                              { other, otherEpoch, 1500 } };
        rig.json = [&listed] (const ScriptedCall& call)
        { return call.url.endsWith ("/chunks") ? indexOf (listed) : downloadUrlsFor (call); };
        rig.get = storageOf ({ older, newer, other });

        // The later passes see the same index again. The totals after the loop are those of a
        // single pass, two downloads and one request for URLs, so repeating a pass must not bring
        // the older take back.
        for (int pass = 0; pass < 3; ++pass)
        {
            rig.worker->requestPass();
            rig.pass();
            EXPECT_EQ (lane.hashAt (newer.key), newer.contentHash) << newerFirst << " pass " << pass;
            // The key is spelled out with peer 1 because the lane files under it. A count of 0
            // shows that no take was replaced there, so the older one did not arrive first and get
            // overwritten.
            EXPECT_EQ (lane.store.retainedCount (engine::Chunk::Key { 1, newer.key.tickStart, newer.key.tickEnd,
                                                                      newer.key.streamId, newer.key.streamType }),
                       0)
                << "the older take was never filed: " << newerFirst;
        }
        EXPECT_EQ (rig.downloaded.size(), 2u) << newerFirst;
        EXPECT_EQ (rig.storageCalls ("GET"), 2u) << newerFirst;
        EXPECT_EQ (rig.callsTo ("/download-urls").size(), 1u) << newerFirst;
        EXPECT_EQ (rig.worker->getStatus().status, CloudSyncWorker::statusOff) << newerFirst;
    }
}

TEST (CloudSyncWorkerDownload, OneContentPlacedAtSeveralKeysReachesEveryKey)
{
    // A MIDI pattern repeated in whole blocks: the bytes are fetched once and filed under each key.
    WorkerRig rig;
    rig.worker->cloudReady = false; // only the download pass runs
    Lane lane;
    lane.attachTo (rig);
    auto pattern = opusChunk (0, 1, 3, engine::streamTypeByte (engine::StreamType::midi));
    pattern.payload.reset();
    const std::uint8_t event[] = { 0, 0, 3, 0x90, 60, 100 };
    pattern.payload.append (event, sizeof (event));
    // The pattern is 16 * 960 = 15360 ticks long, so its copies lie at 15360 to 30720 and at 46080
    // to 61440, with a gap between them.
    pattern.key.tickEnd = 16 * 960;
    pattern.contentHash = engine::computeChunkContentHash (pattern);
    const auto repeated = placedAt (pattern, 16 * 960);
    const auto again = placedAt (pattern, 48 * 960);
    rig.json = [&] (const ScriptedCall& call)
    {
        return call.url.endsWith ("/chunks")
                   ? indexOf ({ { pattern, otherEpoch, 1 }, { repeated, otherEpoch, 1 }, { again, otherEpoch, 1 } })
                   : downloadUrlsFor (call);
    };
    // Storage knows the pattern under its first key only. The URL ends in the content hash, so
    // that one body has to serve the other keys as well.
    rig.get = storageOf ({ pattern });
    rig.worker->requestPass();
    rig.pass();

    const auto batches = rig.callsTo ("/download-urls");
    ASSERT_EQ (batches.size(), 1u);
    // Three listed rows share one content, so the request names its hash once and one fetch
    // follows.
    EXPECT_EQ (batches[0].json()["contentHashes"].size(), 1);
    EXPECT_EQ (rig.storageCalls ("GET"), 1u);
    for (const auto& placed : { pattern, repeated, again })
        EXPECT_EQ (lane.hashAt (placed.key), pattern.contentHash) << placed.key.tickStart;
    ASSERT_EQ (rig.downloaded.size(), 3u);
    // Each key gets the whole chunk, the first ones copies and the last the fetched chunk itself.
    const std::vector<engine::Chunk> expected { pattern, repeated, again };
    // Each delivered chunk is compared with the take placed at its own key, in the order of the
    // index.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ (engine::encodeChunkMessage (rig.downloaded[i].first), engine::encodeChunkMessage (expected[i])) << i;
    // The counter counts the takes that were filed and not the fetches, hence three for one body.
    EXPECT_EQ (rig.worker->getStatus().downloadedChunkCount, 3u);

    // A second pass finds each key filled by the first one, so the number of downloads stays at
    // three.
    rig.worker->requestPass();
    rig.pass();
    EXPECT_EQ (rig.downloaded.size(), 3u) << "every key is held now";
}

} // namespace
} // namespace kestrove::rewrite::testing
