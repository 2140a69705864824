// The reference worker's half of a library pass: the checked index goes to the reference library's index hook,
// the recordings it lacks are fetched through presigned URLs and delivered, and what it fails to store is kept
// for the next pass instead of being fetched again.

#include "cloud/CloudSyncWorkerFixture.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudIdentifiers.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

// Three small chunks serve as another account's recordings, and both the scripted cloud and the
// library hooks answer from them. In a pass the worker reads indexText, offers the rows to the
// index hook, leaves out what the held hook knows, asks urlsFor for addresses, fetches the
// messages through rig.get and hands them to the delivery hook. The hooks read plain fields of the
// rig when they are called, so a test steers a later pass by changing a field between passes.
// Placement ids tie the steps together, since rows, URLs and storage replies are matched by
// placementOf.
constexpr const char* project = "prj-alpha";
// Differs from the accountId 1001 in the worker's config, so the listed rows belong to someone
// else.
constexpr const char* contributor = "2002";

struct ReferenceRig
{
    // In the status test a rig built with false reports Off until syncWanted and cloudReady are
    // set. Neither is set here, and the reference passes run all the same.
    WorkerRig rig { false };
    std::vector<engine::Chunk> chunks;
    // Counts deliveries, not stored recordings: a row is added again each time its chunk is
    // offered.
    std::vector<engine::CloudChunkEntry> delivered;
    // Zero means stored. The tests use 2 for a library that cannot store the recording.
    int sinkAnswer = 0;
    bool indexAnswer = true;
    std::set<juce::String> held;
    // Status by placement id; an id that is absent is served with 200.
    std::map<juce::String, int> storageStatus;

    ReferenceRig()
    {
        for (int i = 0; i < 3; ++i)
            chunks.push_back (opusChunk (i * 960, 40 + i));

        engine::CloudConfig config;
        config.apiBase = "https://api.example.test";
        config.legacySessionId = "reference";
        config.bearer = "bearer-one";
        config.projectId = project;
        config.accountId = "1001";
        config.placements = true;
        rig.worker->setConfig (config);
        // Returning false stands for a library that could not save the index, which ends the pass
        // before downloads.
        rig.worker->setReferenceIndexHook ([this] (const juce::String&, const std::vector<engine::CloudChunkEntry>&,
                                                   const engine::CloudSyncWorker::CancelToken&)
                                           { return indexAnswer; });
        // The first hook takes delivery and the second tells whether the library already has a
        // row. Both capture this, so the rig has to stay where it was constructed.
        rig.worker->setReferenceDownloadHooks (
            [this] (engine::Chunk&&, const juce::String&, const engine::CloudChunkEntry& row,
                    const engine::CloudSyncWorker::CancelToken&)
            {
                // Recorded before the answer is given, so refused deliveries show up in the list
                // too.
                delivered.push_back (row);
                return sinkAnswer;
            },
            [this] (const juce::String&, const engine::CloudChunkEntry& row)
            { return held.count (row.placementId) != 0; });

        rig.json = [this] (const ScriptedCall& call)
        {
            if (call.method == "GET" && call.path().startsWith ("/v1/projects/prj-alpha/chunks"))
                return scriptedReply (200, indexText());
            if (call.method == "POST" && call.path() == "/v1/projects/prj-alpha/download-urls")
                return urlsFor (call.json());
            return scriptedReply (404);
        };
        rig.get = [this] (const ScriptedCall& call)
        {
            // urlsFor puts the placement id last in the URL, and it is read back from there.
            const auto id = call.url.fromLastOccurrenceOf ("/", false, false);
            // The count check keeps operator[] from inserting a zero status for an id no test has
            // set.
            const auto status = storageStatus.count (id) != 0 ? storageStatus[id] : 200;
            for (const auto& chunk : chunks)
                if (placementOf (chunk) == id)
                    return status == 200 ? scriptedBytes (200, engine::encodeChunkMessage (chunk))
                                         : scriptedReply (status);
            return scriptedReply (404);
        };
    }

    // The scope text "2002\nepoch-b" repeats the accountId and epochId that indexText writes.
    // Change them together, or the ids stop describing their rows.
    static juce::String placementOf (const engine::Chunk& chunk)
    {
        return engine::chunkIdentityDigest (juce::String (contributor) + "\nepoch-b", chunk.key, chunk.contentHash);
    }

    juce::String indexText() const
    {
        juce::Array<juce::var> rows;
        for (const auto& chunk : chunks)
        {
            auto* row = new juce::DynamicObject();
            row->setProperty ("projectId", project);
            row->setProperty ("placementId", placementOf (chunk));
            row->setProperty ("accountId", contributor);
            row->setProperty ("epochId", "epoch-b");
            row->setProperty ("streamId", 0);
            row->setProperty ("streamType", 0);
            row->setProperty ("tickStart", chunk.key.tickStart);
            row->setProperty ("tickEnd", chunk.key.tickEnd);
            // Sent as hex text because juce::var has no unsigned 64-bit integer to hold the hash.
            row->setProperty ("contentHash", engine::toHex64 (chunk.contentHash));
            row->setProperty ("sizeBytes", 64);
            row->setProperty ("selected", true);
            row->setProperty ("selectionRequired", false);
            row->setProperty ("selectionRevision", 1);
            rows.add (juce::var (row));
        }
        auto* root = new juce::DynamicObject();
        root->setProperty ("placementVersion", 2);
        root->setProperty ("projectId", project);
        root->setProperty ("chunks", rows);
        return juce::JSON::toString (juce::var (root));
    }

    // Answers just the ids in the request, in their order; an id that matches no chunk gets no
    // entry.
    engine::TransportResult urlsFor (const juce::var& request) const
    {
        juce::Array<juce::var> urls;
        for (const auto& id : *request["placementIds"].getArray())
            for (const auto& chunk : chunks)
                if (placementOf (chunk) == id.toString())
                {
                    auto* entry = new juce::DynamicObject();
                    entry->setProperty ("placementId", id);
                    entry->setProperty ("contentHash", engine::toHex64 (chunk.contentHash));
                    entry->setProperty ("accountId", contributor);
                    entry->setProperty ("found", true);
                    entry->setProperty ("getUrl", "https://storage.example.test/" + id.toString());
                    urls.add (juce::var (entry));
                }
        auto* root = new juce::DynamicObject();
        root->setProperty ("urls", urls);
        return scriptedReply (200, juce::JSON::toString (juce::var (root)));
    }

    void pass()
    {
        rig.worker->requestPass();
        rig.pass();
    }
};

// Chunk 0 is held, chunk 2 is gone from storage with a 410, and so chunk 1 alone is delivered.
TEST (CloudSyncWorkerReference, DeliversWhatTheLibraryLacksAndCountsWhatStorageLost)
{
    ReferenceRig reference;
    reference.held.insert (ReferenceRig::placementOf (reference.chunks[0]));
    reference.storageStatus[ReferenceRig::placementOf (reference.chunks[2])] = 410;
    reference.pass();

    ASSERT_EQ (reference.delivered.size(), 1u);
    EXPECT_EQ (reference.delivered[0].placementId, ReferenceRig::placementOf (reference.chunks[1]));
    const auto status = reference.rig.worker->getStatus();
    EXPECT_EQ (status.downloadedChunkCount, 1u);
    EXPECT_EQ (status.unavailablePlacementCount, 1u);
    // A recording that storage has lost is counted as unavailable and is not treated as an error
    // of the pass.
    EXPECT_TRUE (status.lastErrorCode.isEmpty());
    // Two ids rather than three: the held recording is left out before URLs are requested, not
    // after the download.
    EXPECT_EQ (reference.rig.callsTo ("/download-urls")[0].json()["placementIds"].size(), 2);
}

TEST (CloudSyncWorkerReference, AnIndexTheLibraryRefusesIsRetriedAndNothingDownloads)
{
    ReferenceRig reference;
    reference.indexAnswer = false;
    reference.pass();
    EXPECT_TRUE (reference.delivered.empty());
    EXPECT_TRUE (reference.rig.callsTo ("/download-urls").empty());
    EXPECT_EQ (reference.rig.worker->getStatus().lastErrorCode, "placement_index_save_failed");
}

TEST (CloudSyncWorkerReference, RecordingsTheLibraryCannotStoreAreKeptAndTheThirdFailingPassStalls)
{
    ReferenceRig reference;
    reference.sinkAnswer = 2;

    reference.pass();
    EXPECT_EQ (reference.rig.storageCalls ("GET"), 3u);
    EXPECT_EQ (reference.rig.worker->getStatus().lastErrorCode, "placement_save_failed");

    // The kept recordings are delivered again without another download.
    reference.rig.advance (engine::CloudSyncWorker::maxRetryMs);
    reference.pass();
    EXPECT_EQ (reference.rig.storageCalls ("GET"), 3u);
    // Three chunks in each of two passes make six deliveries, while the GET count stays at three.
    EXPECT_EQ (reference.delivered.size(), 6u);
    EXPECT_EQ (reference.rig.worker->getStatus().lastErrorCode, "placement_save_failed");

    reference.rig.advance (engine::CloudSyncWorker::maxRetryMs);
    reference.pass();
    const auto status = reference.rig.worker->getStatus();
    EXPECT_EQ (status.lastErrorCode, "local_storage_failed");
    // The third failure in a row replaces the back-off with a fixed stall, so the time is exact
    // and carries no jitter.
    EXPECT_EQ (status.retryAtMs, reference.rig.nowMs.load() + engine::CloudSyncWorker::localStorageStallMs);

    // Stored at last: the recordings leave the cache and count as downloaded.
    reference.sinkAnswer = 0;
    // This lands exactly on retryAtMs, so a pass at that very moment must already run.
    reference.rig.advance (engine::CloudSyncWorker::localStorageStallMs);
    reference.pass();
    EXPECT_EQ (reference.rig.storageCalls ("GET"), 3u);
    // Each chunk counts once, when it is stored, however often it was delivered before.
    EXPECT_EQ (reference.rig.worker->getStatus().downloadedChunkCount, 3u);
}

} // namespace
} // namespace kestrove::rewrite::testing
