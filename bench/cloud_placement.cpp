// Cloud projects by placement, each path against a plain baseline measured in the same run:
//
// - Upload (ratio expected at most 1.3): a batch of 8 takes of 3 MiB each placed through engine::CloudSyncWorker
//   over HTTPS to the stand-in cloud (upload context, journal admission, per take attempt-begin, attempt-resume,
//   the PUT, attempt-commit and the selection, each receipt journalled), against a PUT of the same 8 wire messages
//   with libcurl directly to presigned URLs fetched before the clock starts, sent as the worker sends them (same
//   headers, no 100-continue wait): the ratio is the cost of the placement protocol over the bytes themselves.
//   The takes reach the cache folder as the project cache writes them (a disk store recording its takes).
//   Runs in a child that trusts only a test CA (root needed; skipped otherwise, saying why).
// - Index (ratio expected at most 2): the worker reading a placement index of 20000 rows in 10 pages (checks,
//   ambiguity, the lane ranges, the index update) from a transport that hands out the pages, against
//   juce::JSON::parse of the same page texts.
//
// The worker runs on the benchmark's thread on a clock the benchmark moves. Ratios compare the fastest run of
// each path; path and baseline alternate so that drift hits both.

#include "AlternatingCompare.h"
#include "BenchRuns.h"
#include "ThreadClock.h"

#include "engine/chunks/ChunkDiskStore.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/cloud/CloudHttpTransport.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudSelectionIntents.h"
#include "engine/cloud/CloudSyncWorker.h"
#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace
{
using namespace kestrove::rewrite;
using bench::compare;
using SteadyClock = std::chrono::steady_clock;

constexpr int batchTakes = 8;
const int takeBytes = bench::workload (3 * 1024 * 1024, 64 * 1024);
const int indexRows = bench::workload (20000, 2000);
constexpr int pageRows = 2000;
constexpr const char* bearer = "bench-token";
constexpr const char* epochId = "0a1b2c3d-0000-4000-8000-0000000000bf";
constexpr const char* accountIdentity = "bench@example.test";

juce::String apiOrigin, storageOrigin, accountId;
testing::CloudStandIn* standIn = nullptr;
juce::String skipReason = "the HTTPS child did not start";

double wallSecondsOf (const std::function<void()>& run)
{
    const auto start = SteadyClock::now();
    run();
    return std::chrono::duration<double> (SteadyClock::now() - start).count();
}

engine::CloudConfig placementConfig (const juce::String& projectId)
{
    engine::CloudConfig config;
    config.apiBase = apiOrigin.isNotEmpty() ? apiOrigin : juce::String ("https://api.example.test");
    config.legacySessionId = "bench-session";
    config.bearer = bearer;
    config.projectId = projectId;
    config.epochId = epochId;
    config.accountId = accountId.isNotEmpty() ? accountId : juce::String ("1001");
    config.accountIdentity = accountIdentity;
    config.placements = config.placementWrites = config.uploadAttempts = config.uploads = true;
    config.uploadAttemptStorageOrigin = storageOrigin;
    return config;
}

/** A lossless take of random bytes after the FLAC marker at bar `index`, distinct per seed. */
engine::Chunk benchTake (int index, int seed)
{
    engine::Chunk chunk;
    chunk.key.tickStart = index * 3840;
    chunk.key.tickEnd = chunk.key.tickStart + 3840;
    chunk.lossless = true;
    chunk.frames = 4;
    juce::Random random (seed);
    chunk.payload.setSize ((size_t) takeBytes);
    auto* bytes = static_cast<std::uint8_t*> (chunk.payload.getData());
    for (int i = 0; i < takeBytes; ++i)
        bytes[i] = (std::uint8_t) random.nextInt (256);
    // A lossless payload is a FLAC stream: it begins with the stream marker.
    std::memcpy (bytes, "fLaC", 4);
    chunk.contentHash = engine::computeChunkContentHash (chunk);
    return chunk;
}

juce::String newProject()
{
    auto* command = new juce::DynamicObject();
    command->setProperty ("cmd", "project");
    command->setProperty ("accountId", accountId.getLargeIntValue());
    return standIn->command (juce::var (command))["projectId"].toString();
}

/** A recorder holding the 8 takes in its store and its cache folder, bound to a fresh project. The takes reach
    the folder as the project cache writes own takes, through a disk store that records what it wrote. */
struct Recorder
{
    testing::TempDir folder { "tavorine-placement-bench" };
    engine::ChunkStore store;
    std::int64_t nowMs = 5000000;
    engine::CloudSyncWorker worker { store, nullptr, [this] { return nowMs; }, [] { return 0.5; } };

    explicit Recorder (const std::vector<engine::Chunk>& takes)
    {
        const auto never = [] { return false; };
        worker.setTransports (engine::CloudHttpTransport::makeWorkerTransport (never),
                              engine::CloudHttpTransport::makePutTransport (never),
                              engine::CloudHttpTransport::makeGetTransport (never));
        worker.setConfig (placementConfig (newProject()));
        worker.setJournal (std::make_shared<engine::CloudSelectionIntents> (folder.path()));
        worker.syncWanted = true;
        worker.cloudReady = true;
        engine::ChunkDiskStore disk;
        disk.setRoot (folder.path().getChildFile (engine::ownChunkFilePath (takes.front().key)).getParentDirectory());
        disk.setRecordsVerifiedTakes (true);
        disk.start();
        store.setBackend (&disk);
        for (const auto& take : takes)
        {
            auto copy = take;
            store.put (std::move (copy), false);
        }
        disk.waitForIdle();
        store.setBackend (nullptr);
    }

    /** Passes until the batch is placed and selected; true when it was. */
    bool place (std::size_t takes)
    {
        for (int pass = 0; pass < 40 && worker.getStatus().uploadedChunkCount < takes; ++pass)
        {
            worker.runPass();
            nowMs += engine::CloudSyncWorker::settleDelayMs;
        }
        const auto status = worker.getStatus();
        if (status.uploadedChunkCount != takes)
            std::fprintf (stderr, "cloud placement: the worker stopped at %s / %s\n", status.lastErrorCode.toRawUTF8(),
                          status.selectionIssue.toRawUTF8());
        return status.uploadedChunkCount == takes;
    }
};

size_t ignoreBody (char*, size_t size, size_t count, void*)
{
    return size * count;
}

/** The PUT the worker's transport sends, without the rest: the same body and, like it, no "Expect: 100-continue"
    (libcurl's default for a body this large), whose wait for the stand-in's interim reply would otherwise make
    the baseline about three times slower than the same bytes sent by the worker. */
bool plainCurlPut (const juce::String& url, const juce::MemoryBlock& body)
{
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append (nullptr, "Content-Type: application/octet-stream");
    headers = curl_slist_append (headers, "Expect:");
    curl_easy_setopt (curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt (curl, CURLOPT_URL, url.toRawUTF8());
    curl_easy_setopt (curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt (curl, CURLOPT_POSTFIELDS, body.getData());
    curl_easy_setopt (curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) body.getSize());
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, ignoreBody);
    curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);
    const auto code = curl_easy_perform (curl);
    long status = 0;
    curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup (curl);
    curl_slist_free_all (headers);
    return code == CURLE_OK && status >= 200 && status < 300;
}

/** Presigned PUT URLs for the wire messages, from a plain upload-urls exchange of a fresh project. */
std::vector<juce::String> presignedPutUrls (const std::vector<engine::Chunk>& takes)
{
    const auto config = placementConfig (newProject());
    juce::Array<juce::var> chunks;
    for (const auto& take : takes)
    {
        auto* row = new juce::DynamicObject();
        row->setProperty ("streamId", 0);
        row->setProperty ("streamType", 0);
        row->setProperty ("tickStart", take.key.tickStart);
        row->setProperty ("tickEnd", take.key.tickEnd);
        row->setProperty ("contentHash", engine::toHex64 (take.contentHash));
        row->setProperty ("sizeBytes", (juce::int64) engine::encodeChunkMessage (take).getSize());
        row->setProperty ("placementId", engine::chunkIdentityDigest (epochId, take.key, take.contentHash));
        chunks.add (juce::var (row));
    }
    auto* body = new juce::DynamicObject();
    body->setProperty ("epochId", epochId);
    body->setProperty ("chunks", chunks);
    body->setProperty ("placementVersion", 2);
    const auto json = engine::CloudHttpTransport::makeWorkerTransport ([] { return false; });
    const auto reply = json ("POST", engine::cloudScopeUrl (config) + "/upload-urls", bearer, {},
                             juce::JSON::toString (juce::var (body)));
    std::vector<juce::String> urls;
    const auto parsed = juce::JSON::parse (reply.body);
    if (const auto* rows = parsed["urls"].getArray())
        for (const auto& row : *rows)
            urls.push_back (row["putUrl"].toString());
    return urls;
}

void BM_PlaceBatchOf8 (benchmark::State& state)
{
    if (standIn == nullptr)
    {
        state.SkipWithError (skipReason.toRawUTF8());
        return;
    }
    static int round = 0;
    double pathCpu = 1.0e30, baselineCpu = 1.0e30;
    compare (
        state,
        [&]
        {
            std::vector<engine::Chunk> takes;
            ++round;
            for (int i = 0; i < batchTakes; ++i)
                takes.push_back (benchTake (i, round * 100 + i));
            Recorder recorder (takes);
            bool ok = false;
            const auto cpuStart = bench::processSeconds();
            const auto seconds = wallSecondsOf ([&] { ok = recorder.place (takes.size()); });
            pathCpu = std::min (pathCpu, bench::processSeconds() - cpuStart);
            if (! ok)
                state.SkipWithError ("the worker did not place the batch");
            return seconds;
        },
        [&]
        {
            std::vector<engine::Chunk> takes;
            ++round;
            std::vector<juce::MemoryBlock> messages;
            for (int i = 0; i < batchTakes; ++i)
            {
                takes.push_back (benchTake (i, round * 100 + i));
                messages.push_back (engine::encodeChunkMessage (takes.back()));
            }
            const auto urls = presignedPutUrls (takes);
            if (urls.size() != messages.size())
                state.SkipWithError ("the stand-in gave no PUT URLs");
            const auto cpuStart = bench::processSeconds();
            const auto seconds = wallSecondsOf (
                [&]
                {
                    for (size_t i = 0; i < urls.size(); ++i)
                        if (! plainCurlPut (urls[i], messages[i]))
                            state.SkipWithError ("a plain PUT failed");
                });
            baselineCpu = std::min (baselineCpu, bench::processSeconds() - cpuStart);
            return seconds;
        });
    const double mebibytesPerTake = takeBytes / (1024.0 * 1024.0);
    state.counters["takeCpuMs"] = 1000.0 * pathCpu / batchTakes;
    state.counters["overheadCpuMsPerMiB"] = 1000.0 * (pathCpu - baselineCpu) / batchTakes / mebibytesPerTake;
}

/** 20000 rows of this account and device in pages of 2000, as the cloud lists them. */
std::vector<juce::String> indexPages()
{
    std::vector<juce::String> pages;
    for (int start = 0; start < indexRows; start += pageRows)
    {
        // Built in a stream: appending to one text row by row copies it over and over, which made the setup of
        // this benchmark take longer than its runs.
        juce::MemoryOutputStream text;
        text << R"({"placementVersion":2,"projectId":"prj-bench","chunks":[)";
        for (int i = start; i < std::min (indexRows, start + pageRows); ++i)
        {
            engine::Chunk::Key key;
            key.tickStart = i * 960;
            key.tickEnd = key.tickStart + 960;
            const auto hash = (std::uint64_t) (i + 1) * 0x9E3779B97F4A7C15ULL;
            text << (i > start ? "," : "") << R"({"placementId":")" << engine::chunkIdentityDigest (epochId, key, hash)
                 << R"(","contentHash":")" << engine::toHex64 (hash) << R"(","streamId":0,"streamType":0,"tickStart":)"
                 << key.tickStart << R"(,"tickEnd":)" << key.tickEnd
                 << R"(,"sizeBytes":2048,"accountId":"1001","epochId":")" << epochId
                 << R"(","uploadedMs":1700000000000,"projectId":"prj-bench","selected":true,)"
                 << R"("selectionRequired":false,"selectionRevision":1,"uploadAuthority":null})";
        }
        text << "]";
        if (start + pageRows < indexRows)
            text << R"(,"nextCursor":")" << (start + pageRows) << "\"";
        text << "}";
        pages.push_back (text.toUTF8());
    }
    return pages;
}

void BM_ReadPlacementIndex20000 (benchmark::State& state)
{
    const auto pages = indexPages();
    auto config = placementConfig ("prj-bench");
    config.apiBase = "https://api.example.test";
    compare (
        state,
        [&]
        {
            engine::ChunkStore store;
            engine::CloudSyncWorker worker (
                store, nullptr, [] { return (std::int64_t) 5000000; }, [] { return 0.5; });
            size_t next = 0;
            worker.setTransports (
                [&] (const juce::String&, const juce::String&, const juce::String&, const juce::String&,
                     const juce::String&)
                {
                    engine::TransportResult reply;
                    reply.status = 200;
                    reply.ok = true;
                    reply.body = pages[std::min (next++, pages.size() - 1)];
                    return reply;
                },
                {}, {});
            worker.setConfig (config);
            const auto seconds =
                wallSecondsOf ([&] { worker.fetchLibraryIndex (config, 5000000, worker.getGeneration()); });
            if (! worker.isPlacementIndexConfirmed())
                state.SkipWithError ("the index was not confirmed");
            return seconds;
        },
        [&]
        {
            return wallSecondsOf (
                [&]
                {
                    for (const auto& page : pages)
                        benchmark::DoNotOptimize (juce::JSON::parse (page));
                });
        });
}

BENCHMARK (BM_PlaceBatchOf8)->Iterations (bench::runs (6))->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ReadPlacementIndex20000)->Iterations (bench::runs (10))->UseManualTime()->Unit (benchmark::kMillisecond);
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
        const auto code = TrustedHttps::runSelfInChild (arguments, why);
        if (code >= 0)
            return code;
        // Without the trusted child only the index reader is measured here.
        skipReason = why;
        std::printf ("cloud placement: %s\n", why.toRawUTF8());
    }

    std::unique_ptr<TempDir> data;
    std::unique_ptr<CloudStandIn> server;
    if (TrustedHttps::enterChild())
    {
        data = std::make_unique<TempDir> ("tavorine-placement-bench");
        server = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, data->path());
        if (server->ready())
        {
            standIn = server.get();
            apiOrigin = server->apiOrigin();
            storageOrigin = server->storageOrigin();
            accountId = juce::String (server->account (bearer));
        }
        else
        {
            skipReason = "the stand-in did not start: " + server->startupOutput();
        }
    }

    curl_global_init (CURL_GLOBAL_DEFAULT);
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
