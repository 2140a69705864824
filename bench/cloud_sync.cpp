// The sync worker's two passes against plain requests of the same bytes, measured in the same run over HTTPS to
// the stand-in cloud (wall time; each ratio expected at most 1.3):
//
// - Upload: 2000 settled chunks through engine::CloudSyncWorker (its offer, batches of upload-urls, a PUT of
//   each chunk's wire message, the batch commits), against a PUT of every wire message to URLs fetched before
//   the clock starts plus one commit of the same hashes per 1000 (the cloud's batch limit), through the same
//   transports. Each run uploads to a fresh session so that nothing is already present.
// - Download: a pass fetching 2000 chunks a session lacks (index, download-urls, a GET of each, its checks and
//   the sink), against GETs of the same URLs fetched before the clock starts.
//
// The worker runs its passes on the benchmark's thread on a clock the benchmark moves, so the 45 s settle time
// and the batch wait cost nothing. Runs in a child that trusts only a test CA (root needed; skipped otherwise,
// saying why). Ratios compare the fastest run of each path; path and baseline alternate so that drift hits both.

#include "AlternatingCompare.h"
#include "BenchRuns.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/cloud/CloudHttpTransport.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudSyncWorker.h"
#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace
{
using namespace kestrove::rewrite;
using bench::compare;
using SteadyClock = std::chrono::steady_clock;

const int chunkCount = kestrove::rewrite::bench::workload (2000, 100);
constexpr int packetsPerChunk = 20;
constexpr int packetBytes = 100;
constexpr int cloudBatchLimit = 1000;
const int maxPasses = 4 * chunkCount;
// Each pass is some 2500 HTTPS requests to a Python stand-in: on a loaded machine a run takes far longer than
// the trusted child's default bound.
constexpr int childTimeoutMs = 3600000;
constexpr const char* bearer = "bench-token";
constexpr const char* epochId = "0a1b2c3d-0000-4000-8000-0000000000be";

/** Set in the trusted child once the stand-in runs; else why the benchmarks cannot run. */
juce::String apiOrigin;
juce::String skipReason = "the HTTPS child did not start";

double wallSecondsOf (const std::function<void()>& run)
{
    const auto start = SteadyClock::now();
    run();
    return std::chrono::duration<double> (SteadyClock::now() - start).count();
}

/** An Opus-style chunk of 20 packets (about 2 KiB on the wire), distinct per index. */
engine::Chunk benchChunk (int index)
{
    engine::Chunk chunk;
    chunk.key.peer = 0;
    chunk.key.tickStart = index * 960;
    chunk.key.tickEnd = chunk.key.tickStart + 960;
    juce::Random random (index + 1);
    for (int p = 0; p < packetsPerChunk; ++p)
    {
        const std::uint8_t length[] = { (std::uint8_t) packetBytes, 0 };
        chunk.payload.append (length, sizeof (length));
        for (int b = 0; b < packetBytes; ++b)
        {
            const auto byte = (std::uint8_t) random.nextInt (256);
            chunk.payload.append (&byte, 1);
        }
    }
    chunk.frames = packetsPerChunk;
    chunk.contentHash = engine::computeChunkContentHash (chunk);
    return chunk;
}

struct Transports
{
    engine::CloudHttpTransport::WorkerTransport json =
        engine::CloudHttpTransport::makeWorkerTransport ([] { return false; });
    engine::CloudHttpTransport::PutTransport put = engine::CloudHttpTransport::makePutTransport ([] { return false; });
    engine::CloudHttpTransport::GetTransport get = engine::CloudHttpTransport::makeGetTransport ([] { return false; });
};

engine::CloudConfig sessionConfig (const juce::String& session)
{
    engine::CloudConfig config;
    config.apiBase = apiOrigin;
    config.legacySessionId = session;
    config.bearer = bearer;
    config.epochId = epochId;
    return config;
}

/** A worker on the benchmark's thread, over the product's transports and a clock the caller moves. */
struct BenchWorker
{
    engine::ChunkStore store;
    std::int64_t nowMs = 5000000;
    std::unique_ptr<engine::CloudSyncWorker> worker;

    BenchWorker (const Transports& transports, const juce::String& session)
    {
        worker = std::make_unique<engine::CloudSyncWorker> (
            store, nullptr, [this] { return nowMs; }, [] { return 0.5; });
        worker->setTransports (transports.json, transports.put, transports.get);
        worker->setConfig (sessionConfig (session));
        worker->syncWanted = true;
        worker->cloudReady = true;
    }
};

juce::String freshSession()
{
    static int next = 0;
    return "bench-session-" + juce::String (++next);
}

juce::var hashList (const std::vector<engine::Chunk>& chunks, int start, int end)
{
    juce::Array<juce::var> hashes;
    for (int i = start; i < end; ++i)
        hashes.add (engine::toHex64 (chunks[(size_t) i].contentHash));
    return hashes;
}

/** The upload-urls reply's PUT URLs for the chunks, in their order; empty when the cloud did not give one each. */
std::vector<juce::String> putUrlsFor (const Transports& transports, const juce::String& session,
                                      const std::vector<engine::Chunk>& chunks)
{
    std::vector<juce::String> urls;
    for (int start = 0; start < chunkCount; start += cloudBatchLimit)
    {
        juce::Array<juce::var> rows;
        for (int i = start; i < std::min (chunkCount, start + cloudBatchLimit); ++i)
        {
            const auto& chunk = chunks[(size_t) i];
            auto* row = new juce::DynamicObject();
            row->setProperty ("peerId", 0);
            row->setProperty ("streamId", (int) chunk.key.streamId);
            row->setProperty ("streamType", (int) chunk.key.streamType);
            row->setProperty ("tickStart", chunk.key.tickStart);
            row->setProperty ("tickEnd", chunk.key.tickEnd);
            row->setProperty ("contentHash", engine::toHex64 (chunk.contentHash));
            row->setProperty ("sizeBytes", (int) (chunk.payload.getSize() + engine::ChunkMessage::payloadHeaderBytes));
            rows.add (juce::var (row));
        }
        auto* body = new juce::DynamicObject();
        body->setProperty ("chunks", rows);
        const auto reply = transports.json ("POST", apiOrigin + "/v1/sessions/" + session + "/upload-urls", bearer, {},
                                            juce::JSON::toString (juce::var (body), true));
        const auto parsed = juce::JSON::parse (reply.body);
        const auto* list = parsed["urls"].getArray();
        if (list == nullptr)
            return {};
        for (const auto& row : *list)
            urls.push_back (row["putUrl"].toString());
    }
    return urls.size() == (size_t) chunkCount ? urls : std::vector<juce::String>();
}

/** The download-urls reply's GET URLs for the chunks; empty when the cloud did not give one each. */
std::vector<juce::String> getUrlsFor (const Transports& transports, const juce::String& session,
                                      const std::vector<engine::Chunk>& chunks)
{
    std::vector<juce::String> urls;
    for (int start = 0; start < chunkCount; start += cloudBatchLimit)
    {
        auto* body = new juce::DynamicObject();
        body->setProperty ("contentHashes", hashList (chunks, start, std::min (chunkCount, start + cloudBatchLimit)));
        const auto reply = transports.json ("POST", apiOrigin + "/v1/sessions/" + session + "/download-urls", bearer,
                                            {}, juce::JSON::toString (juce::var (body), true));
        const auto parsed = juce::JSON::parse (reply.body);
        const auto* list = parsed["urls"].getArray();
        if (list == nullptr)
            return {};
        for (const auto& row : *list)
            urls.push_back (row["getUrl"].toString());
    }
    return urls.size() == (size_t) chunkCount ? urls : std::vector<juce::String>();
}

std::vector<engine::Chunk> benchChunks()
{
    std::vector<engine::Chunk> chunks;
    for (int i = 0; i < chunkCount; ++i)
        chunks.push_back (benchChunk (i));
    return chunks;
}

/** A worker holding every chunk in its store, past the pass that first saw them: its next passes upload. */
std::unique_ptr<BenchWorker> settledWorker (const Transports& transports, const std::vector<engine::Chunk>& chunks,
                                            const juce::String& session)
{
    auto rig = std::make_unique<BenchWorker> (transports, session);
    for (auto chunk : chunks)
        rig->store.put (std::move (chunk), false);
    rig->worker->runPass();
    rig->nowMs += engine::CloudSyncWorker::settleDelayMs;
    return rig;
}

/** The worker's passes until every chunk is uploaded; false when that did not happen. */
bool uploadThroughWorker (BenchWorker& rig)
{
    for (int pass = 0; pass < maxPasses && rig.worker->getStatus().uploadedChunkCount < (std::uint64_t) chunkCount;
         ++pass)
    {
        rig.worker->runPass();
        rig.nowMs += engine::CloudSyncWorker::batchWaitMs;
    }
    return rig.worker->getStatus().uploadedChunkCount == (std::uint64_t) chunkCount;
}

void BM_UploadThroughWorker2000 (benchmark::State& state)
{
    if (apiOrigin.isEmpty())
    {
        state.SkipWithError (skipReason.toRawUTF8());
        return;
    }

    const Transports transports;
    const auto chunks = benchChunks();
    std::vector<juce::MemoryBlock> messages;
    for (const auto& chunk : chunks)
        messages.push_back (engine::encodeChunkMessage (chunk));

    bool complete = true;
    compare (
        state,
        [&]
        {
            const auto rig = settledWorker (transports, chunks, freshSession());
            return wallSecondsOf ([&] { complete = complete && uploadThroughWorker (*rig); });
        },
        [&]
        {
            const auto session = freshSession();
            const auto urls = putUrlsFor (transports, session, chunks);
            complete = complete && ! urls.empty();
            return wallSecondsOf (
                [&]
                {
                    for (size_t i = 0; i < urls.size(); ++i)
                        complete = complete &&
                                   transports.put (urls[i], { messages[i].getData(), messages[i].getSize(), {} }).ok;
                    for (int start = 0; start < chunkCount; start += cloudBatchLimit)
                    {
                        auto* body = new juce::DynamicObject();
                        body->setProperty ("contentHashes",
                                           hashList (chunks, start, std::min (chunkCount, start + cloudBatchLimit)));
                        complete = complete && transports
                                                   .json ("POST", apiOrigin + "/v1/sessions/" + session + "/commit",
                                                          bearer, {}, juce::JSON::toString (juce::var (body), true))
                                                   .ok;
                    }
                });
        });

    if (! complete)
        state.SkipWithError ("an upload did not complete");
}

void BM_DownloadPass2000 (benchmark::State& state)
{
    if (apiOrigin.isEmpty())
    {
        state.SkipWithError (skipReason.toRawUTF8());
        return;
    }

    const Transports transports;
    const auto chunks = benchChunks();
    const auto session = freshSession();
    bool complete = uploadThroughWorker (*settledWorker (transports, chunks, session));
    const auto urls = getUrlsFor (transports, session, chunks);
    complete = complete && ! urls.empty();

    compare (
        state,
        [&]
        {
            BenchWorker rig (transports, session);
            engine::ChunkStore received;
            rig.worker->setDownloadHooks ([&received] (engine::Chunk&& chunk, const juce::String&)
                                          { received.put (std::move (chunk), false); },
                                          {});
            rig.worker->requestPass();
            const auto seconds = wallSecondsOf ([&] { rig.worker->runPass(); });
            complete = complete && rig.worker->getStatus().downloadedChunkCount == (std::uint64_t) chunkCount &&
                       rig.worker->getStatus().status == engine::CloudSyncWorker::statusUpToDate;
            return seconds;
        },
        [&]
        {
            return wallSecondsOf (
                [&]
                {
                    for (const auto& url : urls)
                        complete = complete && transports.get (url).ok;
                });
        });

    if (! complete)
        state.SkipWithError ("a download did not complete");
}

BENCHMARK (BM_UploadThroughWorker2000)
    ->Iterations (kestrove::rewrite::bench::runs (3))
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
BENCHMARK (BM_DownloadPass2000)
    ->Iterations (kestrove::rewrite::bench::runs (3))
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
} // namespace

int main (int argc, char** argv)
{
    using namespace kestrove::rewrite::testing;

    if (! TrustedHttps::enterChild())
    {
        juce::StringArray arguments;
        for (int i = 1; i < argc; ++i)
            arguments.add (argv[i]);
        juce::String why;
        const auto code = TrustedHttps::runSelfInChild (arguments, why, childTimeoutMs);
        if (code >= 0)
            return code;
        skipReason = why;
        std::printf ("cloud sync: %s\n", why.toRawUTF8());
    }

    std::unique_ptr<TempDir> data;
    std::unique_ptr<CloudStandIn> standIn;
    if (TrustedHttps::enterChild())
    {
        data = std::make_unique<TempDir> ("tavorine-cloudsync-bench");
        standIn = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, data->path());
        if (standIn->ready())
            apiOrigin = standIn->apiOrigin();
        else
            skipReason = "the stand-in did not start: " + standIn->startupOutput();
    }

    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
