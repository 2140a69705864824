// The cloud transport and the chunk-index reader against their plain baselines, measured in the same run:
//
// - A 64 MiB GET of one stand-in storage URL over HTTPS through engine::CloudHttpTransport, against libcurl
//   called directly on the same URL with a growing buffer (wall time; ratio = transport / libcurl, expected at
//   most 1.2). Runs in a child that trusts only a test CA (root needed; skipped otherwise, saying why).
// - parseCloudChunkIndex of a 2000-row index against juce::JSON::parse of the same text (thread CPU time;
//   ratio = reader / parse, expected at most 2).
//
// Ratios compare the fastest run of each path; path and baseline alternate so that drift hits both.

#include "AlternatingCompare.h"
#include "BenchRuns.h"
#include "ThreadClock.h"

#include "engine/cloud/CloudHttpTransport.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudReplyReaders.h"
#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace
{
using namespace kestrove::rewrite;
using bench::compare;
using bench::threadSeconds;
using Clock = std::chrono::steady_clock;

const juce::int64 getBytes = kestrove::rewrite::bench::workload (67108864, 8388608);
constexpr int indexRows = 2000;

/** Set in the trusted child once the stand-in serves the object; else why the GET benchmarks cannot run. */
juce::String getUrl;
juce::String skipReason = "the HTTPS child did not start";

double wallSecondsOf (const std::function<void()>& run)
{
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double> (Clock::now() - start).count();
}

size_t appendTo (char* data, size_t size, size_t count, void* target)
{
    auto& body = *static_cast<std::vector<char>*> (target);
    body.insert (body.end(), data, data + size * count);
    return size * count;
}

/** The same GET with libcurl directly: the system's trust store, no redirects, the body in a growing buffer. */
size_t plainCurlGet (const juce::String& url)
{
    std::vector<char> body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt (curl, CURLOPT_URL, url.toRawUTF8());
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt (curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);
    const auto code = curl_easy_perform (curl);
    curl_easy_cleanup (curl);
    return code == CURLE_OK ? body.size() : 0;
}

void BM_Get64MiB (benchmark::State& state)
{
    if (getUrl.isEmpty())
    {
        state.SkipWithError (skipReason.toRawUTF8());
        return;
    }

    const auto get = engine::CloudHttpTransport::makeGetTransport ([] { return false; });
    bool complete = true;
    compare (
        state,
        [&]
        {
            return wallSecondsOf (
                [&]
                {
                    const auto result = get (getUrl);
                    complete = complete && result.ok && (juce::int64) result.bodyBytes.getSize() == getBytes;
                });
        },
        [&]
        { return wallSecondsOf ([&] { complete = complete && (juce::int64) plainCurlGet (getUrl) == getBytes; }); });

    if (! complete)
        state.SkipWithError ("a GET did not return the whole object");
    state.SetBytesProcessed ((int64_t) state.iterations() * getBytes);
}

/** An index of placement rows with every field the reader looks at. Written through a stream: a juce::String
    grows by exactly what each append needs, so building a megabyte of text by appends copies it over and over
    (minutes in a sanitizer build on a loaded machine). */
juce::String indexText()
{
    juce::MemoryOutputStream text;
    text << "{\"chunks\":[";
    for (int i = 0; i < indexRows; ++i)
    {
        engine::Chunk::Key key;
        key.tickStart = i * 1920;
        key.tickEnd = key.tickStart + 1920;
        key.streamId = (std::uint16_t) (i % 4);
        const auto hash = (std::uint64_t) (0x9e3779b97f4a7c15ull * (std::uint64_t) (i + 1));
        if (i > 0)
            text << ",";
        text << "{\"peerId\":0,\"streamId\":" << (int) key.streamId
             << ",\"streamType\":0,\"tickStart\":" << key.tickStart << ",\"tickEnd\":" << key.tickEnd
             << ",\"contentHash\":\"" << engine::toHex64 (hash) << "\",\"sizeBytes\":" << (40000 + i)
             << ",\"uploadedMs\":1765000000000,\"expiresMs\":0,"
             << "\"uploaderId\":\"\",\"accountId\":\"1001\",\"epochId\":\"ep-1\",\"placementId\":\""
             << engine::chunkIdentityDigest ("ep-1", key, hash) << "\",\"projectId\":\"prj-bench\","
             << "\"legacySessionId\":\"\",\"selected\":true,\"selectionRequired\":false,\"selectionRevision\":1,"
             << "\"uploadAuthority\":null}";
    }
    text << "]}";
    return text.toString();
}

void BM_ParseChunkIndex2000Rows (benchmark::State& state)
{
    const auto text = indexText();
    bool read = true;
    compare (
        state,
        [&]
        {
            const auto start = threadSeconds();
            std::vector<engine::CloudChunkEntry> rows;
            std::int64_t bad = 0;
            read = read && engine::parseCloudChunkIndex (text, rows, false, bad) && rows.size() == indexRows;
            return threadSeconds() - start;
        },
        [&]
        {
            const auto start = threadSeconds();
            const auto parsed = juce::JSON::parse (text);
            benchmark::DoNotOptimize (parsed);
            return threadSeconds() - start;
        });

    if (! read)
        state.SkipWithError ("the index was not read");
}

BENCHMARK (BM_Get64MiB)
    ->Iterations (kestrove::rewrite::bench::runs (8))
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ParseChunkIndex2000Rows)
    ->Iterations (kestrove::rewrite::bench::runs (50))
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
        const auto code = TrustedHttps::runSelfInChild (arguments, why);
        if (code >= 0)
            return code;
        // Without the trusted child only the reader is measured here.
        skipReason = why;
        std::printf ("cloud transport: %s\n", why.toRawUTF8());
    }

    std::unique_ptr<TempDir> data;
    std::unique_ptr<CloudStandIn> standIn;
    if (TrustedHttps::enterChild())
    {
        data = std::make_unique<TempDir> ("tavorine-cloud-bench");
        standIn = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, data->path());
        if (standIn->ready())
            getUrl = standIn->blob ("bench-64mib", getBytes);
        else
            skipReason = "the stand-in did not start: " + standIn->startupOutput();
    }

    curl_global_init (CURL_GLOBAL_DEFAULT);
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
