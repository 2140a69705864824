// Capture to playable at the peer: two session drivers (tools/sessionpeer) in network namespaces, paired by
// pasted link, play together at 120 bpm in one-beat Opus chunks; A plays noise. For each of 64 live chunks the
// time from A processing the chunk's last sample to B's lane mixer first publishing a window baked with it
// (both printed by the drivers on one steady clock). Its p50 and p95 are set against the limit one chunk
// length plus half the round-trip time the link measured in the same run, and against the target: p50 at
// most 150 ms and p95 at most 250 ms after the chunk's end (where the figure starts).
//
// The same clock stamps every stage between the two ends (see sessionpeer's ChunkTimes), and each stage's
// share is reported as <stage>_p50_ms and <stage>_p95_ms: encode (the encoder pass that cut the chunk), offer
// (until A's sender offered it), offer_net, request (B asking for it), request_net, serve (A sending it),
// chunk_net, store, wake (until B's mixer woke for the bake that took it), bake, hold (until B's audio thread
// held the window). Needs root (network namespaces); skipped otherwise.

#include "BenchRuns.h"
#include "support/SessionLab.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using namespace kestrove::rewrite::testing;

namespace
{
constexpr double bpm = 120.0;
constexpr double chunkMs = 60000.0 / bpm;
constexpr int warmUpChunks = 4;
const int liveChunks = kestrove::rewrite::bench::workload (64, 8);
// The first chunks pay for the session's start (offers, the first bakes); a few more beats let the last ones
// settle before the transports stop.
const int playedBeats = warmUpChunks + liveChunks + 4;
constexpr int settleMs = 120000;
constexpr double targetP50Ms = 150.0;
constexpr double targetP95Ms = 250.0;

/** One stage of the way: its name in the counters, and the driver ("a" or "b") and field that stamp its end.
    It starts where the stage before it ended; the first starts at A's "captured". */
struct StageEnd
{
    const char* name;
    const char* side;
    const char* field;
};

constexpr StageEnd stageEnds[] = {
    { "encode", "a", "cut" },
    { "offer", "a", "offered" },
    { "offer_net", "b", "offerReceived" },
    { "request", "b", "requested" },
    { "request_net", "a", "requestReceived" },
    { "serve", "a", "sent" },
    { "chunk_net", "b", "received" },
    { "store", "b", "stored" },
    { "wake", "b", "woken" },
    { "bake", "b", "baked" },
    { "hold", "b", "held1" },
};

/** "K:US,K:US" as chunk -> microseconds. */
std::map<int, double> stampsOf (const juce::String& field)
{
    std::map<int, double> stamps;
    for (const auto& entry : juce::StringArray::fromTokens (field, ",", ""))
        stamps[entry.upToFirstOccurrenceOf (":", false, false).getIntValue()] =
            entry.fromFirstOccurrenceOf (":", false, false).getDoubleValue();
    return stamps;
}

double percentile (std::vector<double> values, double p)
{
    std::sort (values.begin(), values.end());
    const auto at = (std::size_t) std::min ((double) values.size() - 1.0, p * (double) (values.size() - 1) + 0.5);
    return values[at];
}

void BM_CaptureToPlayableAtThePeer (benchmark::State& state)
{
    if (const auto why = NetNamespaces::unavailableReason(); why.isNotEmpty())
    {
        state.SkipWithError (why.toRawUTF8());
        return;
    }

    for (auto _ : state)
    {
        SessionLab lab (TAVORINE_SESSIONPEER_EXE, { "a", "b" });
        const juce::StringArray common { "--bpm", juce::String (bpm), "--chunk-beats", "1", "--stop", "0" };
        auto argumentsA = common;
        argumentsA.addArray ({ "--noise", "5" });
        auto& a = lab.start ("a", argumentsA);
        auto& b = lab.start ("b", common);
        if (! lab.started ("a") || ! lab.started ("b") || ! SessionLab::pair (a, b) ||
            ! SessionLab::waitForState (
                b, [] (auto& s) { return s["connected"] == "1"; }, SessionLab::lineWaitMs))
        {
            state.SkipWithError ("the drivers did not pair");
            return;
        }

        // B plays along, as a collaborator does: its lane's window follows its own transport.
        for (auto* driver : { &a, &b })
            driver->writeLine ("play 0 " + juce::String (playedBeats));
        const auto taken = SessionLab::takeOf (a, playedBeats - 1);
        if (taken == 0 || ! SessionLab::waitForState (
                              b, [&] (auto& s) { return s["chunks1"].getIntValue() == taken; }, settleMs))
        {
            state.SkipWithError ("the take did not reach the peer");
            return;
        }

        a.writeLine ("times");
        b.writeLine ("times");
        std::map<juce::String, std::map<juce::String, juce::String>> timesOf;
        timesOf["a"] = fieldsOf (a.waitForLine ("times ", SessionLab::lineWaitMs));
        timesOf["b"] = fieldsOf (b.waitForLine ("times ", SessionLab::lineWaitMs));
        const auto captured = stampsOf (timesOf["a"]["captured"]);
        const auto held = stampsOf (timesOf["b"]["held1"]);
        auto bState = SessionLab::state (b);
        const auto rttMs = bState["rtt1"].getDoubleValue();

        std::vector<double> latenciesMs;
        for (int k = warmUpChunks; k < warmUpChunks + liveChunks; ++k)
            if (captured.count (k) != 0 && held.count (k) != 0)
                latenciesMs.push_back ((held.at (k) - captured.at (k)) / 1000.0);
        for (auto* driver : { &a, &b })
        {
            driver->writeLine ("quit");
            driver->waitForExit (SessionLab::lineWaitMs);
        }
        if ((int) latenciesMs.size() != liveChunks || bState["rtt1"].isEmpty())
        {
            state.SkipWithError ("not every live chunk was stamped on both sides, or no round trip was measured");
            return;
        }

        const auto p50 = percentile (latenciesMs, 0.5);
        const auto p95 = percentile (latenciesMs, 0.95);
        const auto limitMs = chunkMs + rttMs / 2.0;
        state.SetIterationTime (p50 / 1000.0);
        state.counters["p50_ms"] = p50;
        state.counters["p95_ms"] = p95;
        state.counters["rtt_ms"] = rttMs;
        state.counters["limit_ms"] = limitMs;
        state.counters["p50_vs_limit"] = p50 / limitMs;
        state.counters["p95_vs_limit"] = p95 / limitMs;
        state.counters["p50_vs_target"] = p50 / targetP50Ms;
        state.counters["p95_vs_target"] = p95 / targetP95Ms;

        auto start = captured;
        for (const auto& stage : stageEnds)
        {
            const auto end = stampsOf (timesOf[stage.side][stage.field]);
            std::vector<double> stageMs;
            for (int k = warmUpChunks; k < warmUpChunks + liveChunks; ++k)
                if (start.count (k) != 0 && end.count (k) != 0)
                    stageMs.push_back ((end.at (k) - start.at (k)) / 1000.0);
            if (! stageMs.empty())
            {
                state.counters[std::string (stage.name) + "_p50_ms"] = percentile (stageMs, 0.5);
                state.counters[std::string (stage.name) + "_p95_ms"] = percentile (stageMs, 0.95);
            }
            start = end;
        }
    }
}
} // namespace

BENCHMARK (BM_CaptureToPlayableAtThePeer)
    ->Iterations (kestrove::rewrite::bench::runs (1))
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
