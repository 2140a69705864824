// Round trip and sustained throughput between two processes in their own network namespaces, through the
// full transport (engine::RtcTransport over the WebRTC adapter) and, as the baseline measured in the same
// run, through the adapter used directly the way the evaluated prototype used webrtcbin. The prototype's
// own figures (REPORT: 43.5-48.4 MB/s with 64 KiB messages, RTT p50 0.62-0.66 ms for 32 bytes) are reported
// alongside. The chunk exchange (sender, gossip and serving pump of a session over the same transport) is
// measured against the transport's own 64 KiB throughput of the same run. Needs root (network namespaces);
// skipped otherwise.

#include "BenchRuns.h"
#include "support/NetNamespace.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

using namespace kestrove::rewrite::testing;

namespace
{
constexpr int lineWaitMs = labWaitMs;
const double throughputSeconds = kestrove::rewrite::bench::workload (5, 1);
const int pings = kestrove::rewrite::bench::workload (1000, 100);
constexpr double prototypeMBps = 43.5;      // the lower end of the prototype's 64 KiB figure
constexpr double prototypeRttP50Us = 640.0; // the middle of the prototype's 32-byte p50
const int exchangedChunks =
    kestrove::rewrite::bench::workload (8000, 500); // enough that the start (offers, first requests) weighs little
constexpr int chunkWaitMs = 300000;

std::map<juce::String, double> fieldsOf (const juce::String& line)
{
    std::map<juce::String, double> fields;
    for (const auto& word : juce::StringArray::fromTokens (line, " ", ""))
        if (word.containsChar ('='))
            fields[word.upToFirstOccurrenceOf ("=", false, false)] =
                word.fromFirstOccurrenceOf ("=", false, false).getDoubleValue();
    return fields;
}

/** Two connected peers of one layer: "a" drives, "b" echoes and counts. */
struct PeerPair
{
    std::unique_ptr<LabProcess> a, b;

    bool start (const NetNamespaces& lab, bool adapterOnly)
    {
        juce::StringArray command { TAVORINE_RTCPEER_EXE };
        if (adapterOnly)
            command.add ("--adapter");
        a = lab.start ("a", command);
        b = lab.start ("b", command);
        return a->waitForLine ("ready", lineWaitMs).isNotEmpty() && b->waitForLine ("ready", lineWaitMs).isNotEmpty();
    }

    bool connect (const NetNamespaces& lab, bool adapterOnly) { return start (lab, adapterOnly) && pair(); }

    bool pair()
    {
        a->writeLine ("offer");
        const auto offer = a->waitForLine ("link ", lineWaitMs);
        b->writeLine ("answer " + offer.fromFirstOccurrenceOf ("link ", false, false));
        const auto answer = b->waitForLine ("link ", lineWaitMs);
        a->writeLine ("accept " + answer.fromFirstOccurrenceOf ("link ", false, false));
        if (a->waitForLine ("accepted ", lineWaitMs) != "accepted 1")
            return false;
        b->writeLine ("echo on");
        return opened();
    }

    bool opened()
    {
        return a->waitForLine ("open", lineWaitMs).isNotEmpty() && b->waitForLine ("open", lineWaitMs).isNotEmpty();
    }

    std::map<juce::String, double> run (const juce::String& command, const juce::String& answerPrefix, int timeoutMs)
    {
        a->writeLine (command);
        return fieldsOf (a->waitForLine (answerPrefix, timeoutMs));
    }
};

/** The lab and both layers' pairs, made once for every benchmark of the run. */
struct Bench
{
    std::unique_ptr<NetNamespaces> lab;
    PeerPair transport, adapter;
    juce::String error;

    Bench()
    {
        error = NetNamespaces::unavailableReason();
        if (error.isNotEmpty())
            return;
        lab = std::make_unique<NetNamespaces> (juce::StringArray { "a", "b" });
        if (! lab->ready())
            error = "network namespaces could not be made";
        else if (! transport.connect (*lab, false) || ! adapter.connect (*lab, true))
            error = "the peers did not connect";
    }

    static Bench& get()
    {
        static Bench bench;
        return bench;
    }
};

void reportThroughput (benchmark::State& state, int messageBytes)
{
    auto& bench = Bench::get();
    if (bench.error.isNotEmpty())
    {
        state.SkipWithError (bench.error.toRawUTF8());
        return;
    }

    const auto command = "throughput " + juce::String (throughputSeconds) + " " + juce::String (messageBytes);
    for (auto _ : state)
    {
        const auto baseline = bench.adapter.run (command, "throughput ", lineWaitMs);
        const auto full = bench.transport.run (command, "throughput ", lineWaitMs);
        if (baseline.count ("MBps") == 0 || full.count ("MBps") == 0)
        {
            state.SkipWithError ("a throughput run failed");
            return;
        }
        state.SetIterationTime (full.at ("ms") / 1000.0);
        state.counters["transport_MBps"] = full.at ("MBps");
        state.counters["adapter_MBps"] = baseline.at ("MBps");
        state.counters["transport_vs_adapter"] = full.at ("MBps") / baseline.at ("MBps");
        state.counters["transport_vs_prototype"] = full.at ("MBps") / prototypeMBps;
        state.counters["writable_calls"] = full.at ("writable");
    }
}

void BM_RoundTrip32Bytes (benchmark::State& state)
{
    auto& bench = Bench::get();
    if (bench.error.isNotEmpty())
    {
        state.SkipWithError (bench.error.toRawUTF8());
        return;
    }

    const auto command = "ping " + juce::String (pings) + " 32";
    for (auto _ : state)
    {
        const auto baseline = bench.adapter.run (command, "rtt ", lineWaitMs);
        const auto full = bench.transport.run (command, "rtt ", lineWaitMs);
        if (baseline.count ("p50us") == 0 || full.count ("p50us") == 0)
        {
            state.SkipWithError ("a round-trip run failed");
            return;
        }
        state.SetIterationTime (full.at ("meanus") * pings / 1e6);
        state.counters["transport_p50_us"] = full.at ("p50us");
        state.counters["transport_p99_us"] = full.at ("p99us");
        state.counters["adapter_p50_us"] = baseline.at ("p50us");
        state.counters["adapter_p99_us"] = baseline.at ("p99us");
        state.counters["transport_vs_adapter_p50"] = full.at ("p50us") / baseline.at ("p50us");
        state.counters["transport_vs_prototype_p50"] = full.at ("p50us") / prototypeRttP50Us;
    }
}

/** "a" holds a session-like mix of chunks (real Opus, FLAC, some sent in parts, MIDI), "b" none: the time
    from the channel opening until b holds all of them, against streaming 64 KiB messages on the transport
    pair of the same run. */
void BM_ChunkExchangeOneWay (benchmark::State& state)
{
    auto& bench = Bench::get();
    if (bench.error.isNotEmpty())
    {
        state.SkipWithError (bench.error.toRawUTF8());
        return;
    }

    for (auto _ : state)
    {
        const auto baseline = bench.transport.run ("throughput " + juce::String (throughputSeconds) + " 65536",
                                                   "throughput ", lineWaitMs);
        PeerPair exchange;
        if (baseline.count ("MBps") == 0 || ! exchange.start (*bench.lab, false))
        {
            state.SkipWithError ("the baseline or the exchange peers failed");
            return;
        }
        exchange.a->writeLine ("chunks " + juce::String (exchangedChunks) + " 7");
        exchange.b->writeLine ("chunks 0 8");
        const auto held = fieldsOf (exchange.a->waitForLine ("chunks ", chunkWaitMs));
        const bool filled = held.count ("bytes") != 0 && exchange.b->waitForLine ("chunks ", chunkWaitMs).isNotEmpty();
        if (! filled || ! exchange.pair())
        {
            state.SkipWithError ("the exchange peers did not connect");
            return;
        }
        exchange.b->writeLine ("expect " + juce::String (exchangedChunks));
        const auto converged = fieldsOf (exchange.b->waitForLine ("converged ", chunkWaitMs));
        if (converged.count ("ms") == 0 || converged.at ("ms") <= 0)
        {
            state.SkipWithError ("the exchange did not converge");
            return;
        }

        const auto seconds = converged.at ("ms") / 1000.0;
        const auto exchangeMBps = held.at ("bytes") / seconds / 1e6;
        state.SetIterationTime (seconds);
        state.counters["chunks_per_s"] = exchangedChunks / seconds;
        state.counters["exchange_MBps"] = exchangeMBps;
        state.counters["transport_MBps"] = baseline.at ("MBps");
        state.counters["exchange_vs_transport"] = exchangeMBps / baseline.at ("MBps");
        exchange.b->writeLine ("exchange");
        const auto counters = fieldsOf (exchange.b->waitForLine ("exchange ", lineWaitMs));
        for (const auto* name : { "floodDrops", "resyncsSent", "storeUnchanged" })
            if (counters.count (name) != 0)
                state.counters[name] = counters.at (name);
        exchange.a->writeLine ("quit");
        exchange.b->writeLine ("quit");
        exchange.a->waitForExit (lineWaitMs);
        exchange.b->waitForExit (lineWaitMs);
    }
}

void BM_Throughput64KiBMessages (benchmark::State& state)
{
    reportThroughput (state, 65536);
}

void BM_Throughput256KiBMessages (benchmark::State& state)
{
    reportThroughput (state, 262144);
}
} // namespace

BENCHMARK (BM_RoundTrip32Bytes)
    ->Iterations (kestrove::rewrite::bench::runs (1))
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Throughput64KiBMessages)
    ->Iterations (kestrove::rewrite::bench::runs (1))
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Throughput256KiBMessages)
    ->Iterations (kestrove::rewrite::bench::runs (1))
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ChunkExchangeOneWay)
    ->Iterations (kestrove::rewrite::bench::runs (1))
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
