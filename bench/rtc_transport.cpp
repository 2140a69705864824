// Round trip and sustained throughput between two processes in their own network namespaces, through the
// full transport (engine::RtcTransport over the WebRTC adapter) and, as the baseline measured in the same
// run, through the adapter used directly the way the evaluated prototype used webrtcbin. The prototype's
// own figures (REPORT: 43.5-48.4 MB/s with 64 KiB messages, RTT p50 0.62-0.66 ms for 32 bytes) are reported
// alongside. Needs root (network namespaces); skipped otherwise.

#include "support/NetNamespace.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

using namespace kestrove::rewrite::testing;

namespace
{
constexpr int lineWaitMs = 30000;
constexpr double throughputSeconds = 5.0;
constexpr int pings = 1000;
constexpr double prototypeMBps = 43.5;      // the lower end of the prototype's 64 KiB figure
constexpr double prototypeRttP50Us = 640.0; // the middle of the prototype's 32-byte p50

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

    bool connect (const NetNamespaces& lab, bool adapterOnly)
    {
        juce::StringArray command { TAVORINE_RTCPEER_EXE };
        if (adapterOnly)
            command.add ("--adapter");
        a = lab.start ("a", command);
        b = lab.start ("b", command);
        if (a->waitForLine ("ready", lineWaitMs).isEmpty() || b->waitForLine ("ready", lineWaitMs).isEmpty())
            return false;

        a->writeLine ("offer");
        const auto offer = a->waitForLine ("link ", lineWaitMs);
        b->writeLine ("answer " + offer.fromFirstOccurrenceOf ("link ", false, false));
        const auto answer = b->waitForLine ("link ", lineWaitMs);
        a->writeLine ("accept " + answer.fromFirstOccurrenceOf ("link ", false, false));
        if (a->waitForLine ("accepted ", lineWaitMs) != "accepted 1")
            return false;
        b->writeLine ("echo on");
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
        if (!lab->ready())
            error = "network namespaces could not be made";
        else if (!transport.connect (*lab, false) || !adapter.connect (*lab, true))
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

void BM_Throughput64KiBMessages (benchmark::State& state)
{
    reportThroughput (state, 65536);
}

void BM_Throughput256KiBMessages (benchmark::State& state)
{
    reportThroughput (state, 262144);
}
} // namespace

BENCHMARK (BM_RoundTrip32Bytes)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Throughput64KiBMessages)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Throughput256KiBMessages)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
