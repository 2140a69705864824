// The processor's session cloud worker against the stand-in cloud: its configuration from the signed-in
// account, its transports, the primary peer lane its downloads land in, the snapshot figures and teardown.

#include "plugin/ProcessorTestSupport.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudRequestBodies.h"
#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
constexpr const char* syncBearer = "tok-sync-ann";
const auto never = [] { return false; };

/** Puts one chunk into the session scope of `handle` as another member of the session would. */
void uploadAsPartner (CloudStandIn& standIn, const juce::String& handle, const engine::Chunk& chunk)
{
    const auto worker = engine::CloudHttpTransport::makeWorkerTransport (never);
    const auto put = engine::CloudHttpTransport::makePutTransport (never);
    engine::CloudConfig config;
    config.apiBase = standIn.apiOrigin();
    config.legacySessionId = handle;
    const auto scope = engine::cloudScopeUrl (config);
    const auto bytes = engine::encodeChunkMessage (chunk);
    engine::CloudChunkEntry entry;
    entry.key = chunk.key;
    entry.contentHash = chunk.contentHash;
    entry.sizeBytes = (std::int64_t) bytes.getSize();
    entry.uploaderId = "bob";
    const auto urls = worker ("POST", scope + "/upload-urls", "tok-bob", {}, engine::sessionUploadUrlsBody ({ entry }));
    ASSERT_TRUE (urls.ok) << urls.body;
    const auto putUrl = juce::JSON::parse (urls.body)["urls"][0]["putUrl"].toString();
    ASSERT_TRUE (put (putUrl, { bytes.getData(), bytes.getSize(), {} }).ok);
    ASSERT_TRUE (
        worker ("POST", scope + "/commit", "tok-bob", {}, engine::contentHashesBody ({ chunk.contentHash })).ok);
}

TEST (ProcessorCloudSync, ASessionChunkFromTheCloudPlaysInThePrimaryPeerLane)
{
    TAVORINE_HTTPS_TEST();
    const LogWatch log;
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    auto processor = std::make_unique<PluginProcessor> (false);
    auto& worker = processor->getCloudSyncWorker();
    EXPECT_EQ (processor->getCloudSnapshot()->syncStatus, engine::CloudSyncWorker::statusNotSetUp);

    // A partner's chunk, uploaded with its own peer number, is in the session scope before this computer asks.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (testDataFile ("chunks/opus_chunk.bin").loadFileAsData (bytes));
    engine::Chunk chunk;
    ASSERT_TRUE (engine::decodeChunkMessage (bytes.getData(), bytes.getSize(), chunk));
    chunk.key.peer = 4;
    uploadAsPartner (standIn, processor->getProjectHandle(), chunk);

    processor->getAccountCredentials().setCloudOrigin (standIn.apiOrigin());
    processor->getAccountCredentials().setAccount ({ syncBearer, "ann", true });
    // The answer's handler marks the account known, then reconfigures the worker.
    ASSERT_TRUE (waitUntil ([&] { return worker.cloudReady.load(); }, 30000));
    EXPECT_TRUE (worker.syncWanted.load());
    EXPECT_FALSE (worker.isReady()) << "neither in a session nor bound to a project";
    EXPECT_EQ (worker.getConfig().bearer, syncBearer);
    EXPECT_EQ (worker.getConfig().legacySessionId, processor->getProjectHandle());
    EXPECT_EQ (worker.getConfig().epochId.length(), 36);

    const auto slot = processor->getPrimaryPeerSlot();
    ASSERT_GE (slot, 1);
    auto expected = chunk;
    expected.key.peer = (std::uint32_t) slot;
    ASSERT_TRUE (waitUntil (
        [&]
        {
            bool held = false;
            processor->getPeerSlots().withStore (slot,
                                                 [&] (engine::ChunkStore& store)
                                                 {
                                                     std::uint64_t hash = 0;
                                                     held = store.contentHashOf (expected.key, hash) &&
                                                            hash == chunk.contentHash;
                                                 });
            return held;
        },
        30000));
    engine::Chunk stored;
    processor->getPeerSlots().withStore (slot, [&] (engine::ChunkStore& store) { store.get (expected.key, stored); });
    EXPECT_EQ (engine::encodeChunkMessage (stored), engine::encodeChunkMessage (expected));
    // The lane was empty when it was made, so nothing had switched its mixer on: the download does.
    const auto laneActive = [&]
    {
        bool active = false;
        processor->getPeerSlots().withSlot (slot, [&] (engine::PeerSlot& peer)
                                            { active = peer.mainMixer != nullptr && peer.mainMixer->active.load(); });
        return active;
    };
    EXPECT_TRUE (waitUntil (laneActive, 10000)) << "a downloaded take must play";

    ASSERT_TRUE (waitUntil ([&] { return processor->getCloudSnapshot()->syncStatus == 1; }, 30000));
    const auto snapshot = processor->getCloudSnapshot();
    EXPECT_EQ (snapshot->downloadedChunks, 1u);
    EXPECT_TRUE (snapshot->syncErrorCode.isEmpty());

    // The capture gate gives consent; teardown stops the worker in its place.
    processor->openCaptureGate ("test");
    EXPECT_TRUE (worker.isReady());
    processor.reset();
    const auto lines = log.lines();
    const auto at = [&lines] (const juce::String& text)
    {
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].contains (text))
                return i;
        return -1;
    };
    EXPECT_LT (at ("teardown: cloudSync.stop begin"), at ("teardown: workers stopped"));
    EXPECT_FALSE (log.contains ("SHUTDOWN: worker 'CloudSyncWorker'"));
}

TEST (ProcessorCloudSync, ARestoredHostStateMovesTheWorkerToItsProject)
{
    TAVORINE_HTTPS_TEST();
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    PluginProcessor processor (false);
    auto& worker = processor.getCloudSyncWorker();
    processor.getAccountCredentials().setCloudOrigin (standIn.apiOrigin());
    processor.getAccountCredentials().setAccount ({ syncBearer, "ann", true });
    ASSERT_TRUE (waitUntil ([&] { return worker.cloudReady.load(); }, 30000));
    ASSERT_TRUE (worker.getConfig().projectId.isEmpty());

    // The host hands back a state saved while the song was bound to a cloud project (on another computer, or
    // before a crash): from then on the worker syncs that project, without waiting for another sign-in.
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    auto root = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    ASSERT_NE (root, nullptr);
    root->setAttribute ("cloudProjectId", "prj-restored");
    blob.reset();
    juce::AudioProcessor::copyXmlToBinary (*root, blob);
    processor.setStateInformation (blob.getData(), (int) blob.getSize());

    EXPECT_EQ (processor.getCloudProjectId(), "prj-restored");
    EXPECT_EQ (worker.getConfig().projectId, "prj-restored");
    EXPECT_TRUE (worker.isReady()) << "a bound project consents to sync";
}

/** A small Opus-style take of one packet whose bytes follow from `seed`. */
engine::Chunk takeAt (std::uint32_t peer, int index, int seed)
{
    engine::Chunk chunk;
    chunk.key.peer = peer;
    chunk.key.tickStart = index * 960;
    chunk.key.tickEnd = chunk.key.tickStart + 960;
    const std::uint8_t packet[] = { 4, 0, (std::uint8_t) seed, (std::uint8_t) (seed >> 8), 7, 9 };
    chunk.payload.append (packet, sizeof (packet));
    chunk.frames = 1;
    chunk.contentHash = engine::computeChunkContentHash (chunk);
    return chunk;
}

/** Lists the takes in a scope the way a computer without device epochs does (the session form), one batch. */
void uploadToScope (const juce::String& scopeUrl, const std::vector<engine::Chunk>& takes)
{
    const auto worker = engine::CloudHttpTransport::makeWorkerTransport (never);
    const auto put = engine::CloudHttpTransport::makePutTransport (never);
    std::vector<engine::CloudChunkEntry> entries;
    std::vector<std::uint64_t> hashes;
    for (const auto& take : takes)
    {
        engine::CloudChunkEntry entry;
        entry.key = take.key;
        entry.key.peer = 0;
        entry.contentHash = take.contentHash;
        entry.sizeBytes = (std::int64_t) take.payload.getSize() + 33;
        entries.push_back (entry);
        hashes.push_back (take.contentHash);
    }
    const auto urls =
        worker ("POST", scopeUrl + "/upload-urls", syncBearer, {}, engine::sessionUploadUrlsBody (entries));
    ASSERT_TRUE (urls.ok) << urls.body;
    const auto reply = juce::JSON::parse (urls.body);
    for (int i = 0; i < (int) takes.size(); ++i)
    {
        auto take = takes[(std::size_t) i];
        take.key.peer = 0;
        const auto bytes = engine::encodeChunkMessage (take);
        ASSERT_TRUE (put (reply["urls"][i]["putUrl"].toString(), { bytes.getData(), bytes.getSize(), {} }).ok);
    }
    ASSERT_TRUE (worker ("POST", scopeUrl + "/commit", syncBearer, {}, engine::contentHashesBody (hashes)).ok);
}

TEST (ProcessorCloudSync, ARestoredCacheIsLoadedBeforeTheDownloadPassDecidesAnything)
{
    TAVORINE_HTTPS_TEST();
    TempDir data;
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    const auto accountId = standIn.account (syncBearer);
    // An account without the placement protocol: the bound project syncs through the session worker's own path.
    standIn.command (juce::JSON::parse (R"({"cmd":"capabilities","accountId":)" + juce::String (accountId) +
                                        R"(,"capabilities":{}})"));
    const auto projectId = standIn
                               .command (juce::JSON::parse (R"({"cmd":"project","accountId":)" +
                                                            juce::String (accountId) + "}"))["projectId"]
                               .toString();
    ASSERT_TRUE (projectId.isNotEmpty());

    // A first run captured its own takes and received a partner's: both sit in the project cache, and both are
    // in the bound project's cloud scope.
    constexpr int count = 150;
    std::vector<engine::Chunk> own, partner;
    juce::MemoryBlock blob;
    {
        PluginProcessor first (false);
        ASSERT_TRUE (waitUntil ([&] { return first.isProjectCacheLoaded(); }, 30000));
        const auto slot = (std::uint32_t) first.getPrimaryPeerSlot();
        ASSERT_GE (slot, 1u);
        for (int i = 0; i < count; ++i)
        {
            own.push_back (takeAt (0, i, i));
            partner.push_back (takeAt (slot, i, 1000 + i));
            first.getOwnStore().put (engine::Chunk (own.back()), false);
            first.getPeerSlots().withStore ((int) slot, [&] (engine::ChunkStore& store)
                                            { store.put (engine::Chunk (partner.back()), false); });
        }
        first.getStateInformation (blob);
    }
    engine::CloudConfig scope;
    scope.apiBase = standIn.apiOrigin();
    scope.projectId = projectId;
    uploadToScope (engine::cloudScopeUrl (scope), own);
    uploadToScope (engine::cloudScopeUrl (scope), partner);

    // The instance starts again, signed in, and the host restores the state bound to that project: the worker
    // moves to the project at once, while the cache is still loading.
    PluginProcessor processor (false);
    auto& worker = processor.getCloudSyncWorker();
    processor.getAccountCredentials().setCloudOrigin (standIn.apiOrigin());
    processor.getAccountCredentials().setAccount ({ syncBearer, "ann", true });
    ASSERT_TRUE (waitUntil ([&] { return worker.cloudReady.load(); }, 30000));
    auto root = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    ASSERT_NE (root, nullptr);
    root->setAttribute ("cloudProjectId", projectId);
    blob.reset();
    juce::AudioProcessor::copyXmlToBinary (*root, blob);
    standIn.clearLog();
    processor.setStateInformation (blob.getData(), (int) blob.getSize());
    ASSERT_EQ (worker.getConfig().projectId, projectId);

    const auto indexRead = [&]
    {
        for (const auto& request : standIn.requests())
            if (request.path() == "/v1/projects/" + projectId + "/chunks")
                return true;
        return false;
    };
    ASSERT_TRUE (waitUntil ([&] { return indexRead() && ! worker.isPassRequested(); }, 60000))
        << "index read " << indexRead() << ", cache loaded " << processor.isProjectCacheLoaded() << ", status "
        << worker.getStatus().status << " " << worker.getStatus().lastErrorCode << " downloaded "
        << worker.getStatus().downloadedChunkCount << " rejected " << worker.getStatus().rejectedDownloadCount
        << " unavailable " << worker.getStatus().unavailablePlacementCount << " own "
        << processor.getOwnStore().getEntryCount() << " slot " << processor.getPrimaryPeerSlot();
    EXPECT_TRUE (processor.isProjectCacheLoaded());

    // Nothing was fetched: the own takes stay the computer's own, the partner's were already in its lane.
    int storageGets = 0;
    for (const auto& request : standIn.requests())
        storageGets += request.server == "storage" && request.method == "GET" ? 1 : 0;
    EXPECT_EQ (storageGets, 0);
    EXPECT_EQ (worker.getStatus().downloadedChunkCount, 0u);
    const auto slot = processor.getPrimaryPeerSlot();
    processor.getPeerSlots().withStore (
        slot,
        [&] (engine::ChunkStore& store)
        {
            EXPECT_EQ (store.getEntryCount(), count);
            for (const auto& take : own)
            {
                auto key = take.key;
                key.peer = (std::uint32_t) slot;
                std::uint64_t hash = 0;
                EXPECT_FALSE (store.contentHashOf (key, hash) && hash == take.contentHash)
                    << "an own take filed as the partner's at " << key.tickStart;
            }
        });
    EXPECT_EQ (processor.getOwnStore().getEntryCount(), count);
}

} // namespace
