// Capture to playable at the peer: two session drivers (tools/sessionpeer) in network namespaces, paired by
// pasted link, play together at 120 bpm in one-beat chunks (Opus or FLAC); A plays noise. For each of 64 live
// chunks the time from A processing the chunk's last sample to B's lane mixer first publishing a window baked with
// it (both printed by the drivers on one steady clock).
//
// Each path is one benchmark per codec:
// - lan: the lab's bridge alone, set against the limit one chunk length plus half the round-trip time the link
//   measured in the same run, and against the target p50 at most 150 ms and p95 at most 250 ms after the chunk's
//   end (where the figure starts);
// - the wide-area paths, on which both instances' packets cross tools/netdelay's path line on a router of the lab
//   (PathLine): 100 ms round trip with 10 ms of jitter and 1 % loss; 250 ms with 2 % loss; relay only (the direct
//   path blocked, both reaching coturn with credentials from the stand-in cloud over HTTPS) at 100 ms; 100 ms
//   with the link gone for 10 s in the middle of the take. Each is set against the target p50 at most 150 ms and
//   p95 at most 400 ms plus the path's one-way delay (one_way_ms), over the chunks captured outside the outage.
//   The outage reports how many chunks were captured while the link was gone (missed) and how long after the
//   link came back the last of them was stored at B (recovery_ms).
//
// Join by code at 100 ms RTT: from the joiner entering the share code to its link connected, the host admitting
// the held join as soon as it is asked (a person takes longer), set against 5 s plus four round trips. Each driver
// reaches the stand-in broker on its own namespace's loopback: the broker's own distance is not part of the path.
//
// The same clock stamps every stage between the two ends (see sessionpeer's ChunkTimes), and each stage's share is
// reported as <stage>_p50_ms and <stage>_p95_ms: encode (the encoder pass that cut the chunk), offer (until A's
// sender offered it), offer_net, request (B asking for it), request_net, serve (A sending it), chunk_net, store,
// wake (until B's mixer woke for the bake that took it), bake, hold (until B's audio thread held the window). A
// chunk A sends before it was asked for (a live take's new chunk, pushed ahead of its offer) has no request stages,
// and each stage counts from the latest earlier stage the chunk had already passed. Chunks
// that arrived only after B had played past them are never held: counted as unheld and left out of the figures.
// Needs root (network namespaces); skipped otherwise, and the relay path also without the HTTPS trust.

#include "BenchRuns.h"
#include "support/BrokerStandIn.h"
#include "support/CloudStandIn.h"
#include "support/PathLine.h"
#include "support/SessionLab.h"
#include "support/TrustedHttps.h"
#include "support/TurnRelay.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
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
constexpr double lanTargetP50Ms = 150.0;
constexpr double lanTargetP95Ms = 250.0;
constexpr double pathTargetP50Ms = 150.0;
constexpr double pathTargetP95Ms = 400.0;
constexpr const char* bearer = "tok-session-paths";
/** The outage starts this many beats into the live chunks (a smoke run's take is too short to hold it). */
constexpr int dropAfterBeats = 8;

struct PathCase
{
    const char* name;
    /** End to end, A to B and back; 0 for the bridge alone. */
    int roundTripMs;
    int jitterMs;
    double lossPercent;
    /** The direct path is blocked: the two meet through coturn only. */
    bool relayOnly;
    /** The link is gone this long in the middle of the take. */
    int dropMs;

    bool wideArea() const { return roundTripMs > 0; }
    /** A relayed packet crosses the router twice (client to relay, relay to client). */
    int crossingMs() const { return relayOnly ? roundTripMs / 4 : roundTripMs / 2; }
    int oneWayMs() const { return roundTripMs / 2; }
};

constexpr PathCase pathCases[] = {
    { "lan", 0, 0, 0.0, false, 0 },
    { "rtt100", 100, 0, 0.0, false, 0 },
    { "rtt100_jitter10_loss1", 100, 10, 1.0, false, 0 },
    { "rtt250_loss2", 250, 0, 2.0, false, 0 },
    { "relay_rtt100", 100, 0, 0.0, true, 0 },
    { "rtt100_drop10s", 100, 0, 0.0, false, 10000 },
};

/** Why the HTTPS trust the relay path needs is missing here; empty when it is in place. */
juce::String httpsUnavailable;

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

using Stamps = std::map<int, double>;

/** "K:US,K:US" as chunk -> microseconds. */
Stamps stampsOf (const juce::String& field)
{
    Stamps stamps;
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

double steadyMicros()
{
    return (double) std::chrono::duration_cast<std::chrono::microseconds> (
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/** The namespaces, the path, the relay and the stand-in clouds of one session, and the drivers' environments. */
struct PathLab
{
    explicit PathLab (const PathCase& c) : path (c)
    {
        juce::StringArray hosts { "a", "b" };
        if (c.wideArea())
            hosts.add ("r");
        if (c.relayOnly)
            hosts.add ("t");
        lab = std::make_unique<SessionLab> (TAVORINE_SESSIONPEER_EXE, hosts);
    }

    /** Empty when everything came up, else what did not. */
    juce::String start()
    {
        if (! lab->ready())
            return "the network namespaces were not made";
        if (! path.wideArea())
            return {};
        PathLine::Shape shape;
        shape.oneWayMs = path.crossingMs();
        shape.jitterMs = path.jitterMs;
        shape.lossPercent = path.lossPercent;
        juce::StringArray routed { "a", "b" };
        if (path.relayOnly)
        {
            routed.add ("t");
            shape.blocked.add ("a,b");
        }
        line = std::make_unique<PathLine> (lab->network(), "r", routed, shape);
        if (! line->ready())
            return "the path line did not start";
        if (! path.relayOnly)
            return {};

        if (httpsUnavailable.isNotEmpty())
            return httpsUnavailable;
        relay = std::make_unique<TurnRelay> (lab->network(), "t", folder / "relay");
        if (! relay->ready())
            return "coturn did not come up";
        for (const auto* host : { "a", "b" })
        {
            auto& cloud = clouds[host];
            cloud = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted,
                                                    folder / (juce::String ("cloud-") + host), lab->network(), host);
            if (! cloud->ready())
                return "the stand-in cloud did not start: " + cloud->startupOutput();
            cloud->account (bearer);
            cloud->turnReply ("{\"iceServers\":[{\"urls\":\"turn:" + relay->address() + ":" +
                              juce::String (TurnRelay::port) + "?transport=udp\",\"username\":\"" + TurnRelay::user +
                              "\",\"credential\":\"" + TurnRelay::password + "\"}]}");
            environments[host].set ("TAVORINE_CLOUD_API_BASE", cloud->apiOrigin());
            environments[host].set ("TAVORINE_ACCOUNT_BEARER", bearer);
        }
        return {};
    }

    const PathCase& path;
    TempDir folder { "tavorine-session-paths" };
    std::unique_ptr<SessionLab> lab;
    std::unique_ptr<PathLine> line;
    std::unique_ptr<TurnRelay> relay;
    std::map<juce::String, std::unique_ptr<CloudStandIn>> clouds;
    std::unique_ptr<BrokerStandIn> broker;
    std::map<juce::String, juce::StringPairArray> environments;

    /** A stand-in broker for both drivers; empty when it came up, else why not. */
    juce::String startBroker()
    {
        broker = std::make_unique<BrokerStandIn> (folder / "broker.sqlite");
        if (! broker->ready())
            return "the stand-in broker did not start";
        for (const auto* host : { "a", "b" })
        {
            const auto origin = broker->startIn (lab->network(), host);
            if (origin.isEmpty())
                return "the stand-in broker did not start in the namespace";
            environments[host].set ("TAVORINE_BROKER_BASE", origin);
        }
        return {};
    }
};

/** Waits until A's transport has played past the beat (bounded). */
bool waitForBeat (LabProcess& a, double beat)
{
    return SessionLab::waitForState (
        a, [beat] (auto& s) { return s["beat"].getDoubleValue() >= beat; }, SessionLab::lineWaitMs);
}

void measureSession (benchmark::State& state, const PathCase& path, const char* codec)
{
    PathLab pathLab (path);
    if (const auto why = pathLab.start(); why.isNotEmpty())
    {
        state.SkipWithError (why.toRawUTF8());
        return;
    }
    auto& lab = *pathLab.lab;
    const juce::StringArray common {
        "--bpm", juce::String (bpm), "--chunk-beats", "1", "--stop", "0", "--codec", codec
    };
    auto argumentsA = common;
    argumentsA.addArray ({ "--noise", "5" });
    auto& a = lab.start ("a", argumentsA, pathLab.environments["a"]);
    auto& b = lab.start ("b", common, pathLab.environments["b"]);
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

    double downUs = 0.0, upUs = 0.0;
    if (path.dropMs > 0)
    {
        if (! waitForBeat (a, warmUpChunks + dropAfterBeats) || ! pathLab.line->down())
        {
            state.SkipWithError ("the link did not go down");
            return;
        }
        downUs = steadyMicros();
        while (steadyMicros() < downUs + path.dropMs * 1000.0)
            a.collect (100);
        if (! pathLab.line->up())
        {
            state.SkipWithError ("the link did not come back");
            return;
        }
        upUs = steadyMicros();
    }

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
    const auto stored = stampsOf (timesOf["b"]["stored"]);
    auto bState = SessionLab::state (b);
    const auto rttMs = bState["rtt1"].getDoubleValue();
    for (auto* driver : { &a, &b })
    {
        driver->writeLine ("quit");
        driver->waitForExit (SessionLab::lineWaitMs);
    }

    // The chunks the outage held up: captured while the link was gone, or on their way when it went.
    int missed = 0;
    double lastMissedStoredUs = upUs;
    std::vector<int> counted;
    for (int k = warmUpChunks; k < warmUpChunks + liveChunks; ++k)
    {
        if (captured.count (k) == 0)
            continue;
        const bool heldUp = path.dropMs > 0 && captured.at (k) >= downUs - chunkMs * 1000.0 && captured.at (k) < upUs;
        if (heldUp)
        {
            ++missed;
            if (stored.count (k) != 0)
                lastMissedStoredUs = std::max (lastMissedStoredUs, stored.at (k));
            continue;
        }
        if (path.dropMs > 0 && stored.count (k) != 0 && stored.at (k) <= lastMissedStoredUs)
            continue; // behind the held-up ones in the channel's order
        counted.push_back (k);
    }

    std::vector<double> latenciesMs;
    int unheld = 0;
    for (const auto k : counted)
    {
        if (held.count (k) != 0)
            latenciesMs.push_back ((held.at (k) - captured.at (k)) / 1000.0);
        else
            ++unheld;
    }
    if (latenciesMs.size() < counted.size() / 2 || latenciesMs.empty() || bState["rtt1"].isEmpty())
    {
        state.SkipWithError ("too few live chunks were stamped on both sides, or no round trip was measured");
        return;
    }

    const auto p50 = percentile (latenciesMs, 0.5);
    const auto p95 = percentile (latenciesMs, 0.95);
    state.SetIterationTime (p50 / 1000.0);
    state.counters["p50_ms"] = p50;
    state.counters["p95_ms"] = p95;
    state.counters["rtt_ms"] = rttMs;
    state.counters["unheld"] = unheld;
    if (path.wideArea())
    {
        const auto oneWay = (double) path.oneWayMs();
        state.counters["one_way_ms"] = oneWay;
        state.counters["p50_vs_target"] = p50 / (pathTargetP50Ms + oneWay);
        state.counters["p95_vs_target"] = p95 / (pathTargetP95Ms + oneWay);
    }
    else
    {
        const auto limitMs = chunkMs + rttMs / 2.0;
        state.counters["limit_ms"] = limitMs;
        state.counters["p50_vs_limit"] = p50 / limitMs;
        state.counters["p95_vs_limit"] = p95 / limitMs;
        state.counters["p50_vs_target"] = p50 / lanTargetP50Ms;
        state.counters["p95_vs_target"] = p95 / lanTargetP95Ms;
    }
    if (path.dropMs > 0)
    {
        state.counters["missed"] = missed;
        state.counters["recovery_ms"] = (lastMissedStoredUs - upUs) / 1000.0;
    }

    // A stage's share: from the latest stamp, among the stages before it, that the chunk passed before this one
    // (a pushed chunk has no request stages, and its offer follows the chunk itself) to its own.
    std::vector<Stamps> ends;
    for (const auto& stage : stageEnds)
        ends.push_back (stampsOf (timesOf[stage.side][stage.field]));
    for (std::size_t s = 0; s < std::size (stageEnds); ++s)
    {
        std::vector<double> stageMs;
        for (const auto k : counted)
        {
            if (ends[s].count (k) == 0)
                continue;
            double start = captured.count (k) != 0 ? captured.at (k) : 0.0;
            for (std::size_t before = 0; before < s; ++before)
                if (ends[before].count (k) != 0 && ends[before].at (k) <= ends[s].at (k))
                    start = std::max (start, ends[before].at (k));
            stageMs.push_back ((ends[s].at (k) - start) / 1000.0);
        }
        if (! stageMs.empty())
        {
            state.counters[std::string (stageEnds[s].name) + "_p50_ms"] = percentile (stageMs, 0.5);
            state.counters[std::string (stageEnds[s].name) + "_p95_ms"] = percentile (stageMs, 0.95);
        }
    }
}

void BM_CaptureToPlayableAtThePeer (benchmark::State& state, const PathCase* path, const char* codec)
{
    if (const auto why = NetNamespaces::unavailableReason(); why.isNotEmpty())
    {
        state.SkipWithError (why.toRawUTF8());
        return;
    }
    for (auto _ : state)
        measureSession (state, *path, codec);
}

void BM_JoinByCodeOverAPath (benchmark::State& state, const PathCase* path)
{
    if (const auto why = NetNamespaces::unavailableReason(); why.isNotEmpty())
    {
        state.SkipWithError (why.toRawUTF8());
        return;
    }
    for (auto _ : state)
    {
        PathLab pathLab (*path);
        auto why = pathLab.start();
        if (why.isEmpty())
            why = pathLab.startBroker();
        if (why.isNotEmpty())
        {
            state.SkipWithError (why.toRawUTF8());
            return;
        }
        auto& lab = *pathLab.lab;
        auto& host = lab.start ("a", {}, pathLab.environments["a"]);
        auto& joiner = lab.start ("b", {}, pathLab.environments["b"]);
        host.writeLine ("invite");
        const auto code = host.waitForLine ("code=", SessionLab::lineWaitMs)
                              .fromFirstOccurrenceOf ("code=", false, false)
                              .upToFirstOccurrenceOf (" ", false, false);
        if (! lab.started ("a") || ! lab.started ("b") || code.isEmpty())
        {
            state.SkipWithError ("the host showed no code");
            return;
        }

        const auto enteredUs = steadyMicros();
        joiner.writeLine ("join " + code);
        const bool asked = host.waitForLine ("hook=joinApprovalNeeded", SessionLab::lineWaitMs).isNotEmpty();
        const auto askedUs = steadyMicros();
        host.writeLine ("admit");
        const bool connected = asked && joiner.waitForLine ("hook=peerConnected", SessionLab::lineWaitMs).isNotEmpty();
        const auto connectedUs = steadyMicros();
        const auto rttMs = (double) path->roundTripMs;
        for (auto* driver : { &host, &joiner })
        {
            driver->writeLine ("quit");
            driver->waitForExit (SessionLab::lineWaitMs);
        }
        if (! connected)
        {
            state.SkipWithError ("the joiner did not connect");
            return;
        }

        const auto joinMs = (connectedUs - enteredUs) / 1000.0;
        const auto targetMs = 5000.0 + 4.0 * rttMs;
        state.SetIterationTime (joinMs / 1000.0);
        state.counters["join_ms"] = joinMs;
        state.counters["asked_ms"] = (askedUs - enteredUs) / 1000.0;
        state.counters["admitted_to_connected_ms"] = (connectedUs - askedUs) / 1000.0;
        state.counters["target_ms"] = targetMs;
        state.counters["join_vs_target"] = joinMs / targetMs;
    }
}

void registerPaths()
{
    for (const auto& path : pathCases)
        for (const auto* codec : { "opus", "flac" })
        {
            // A smoke run proves the bridge and one wide-area path still run to their end.
            const bool smoke = std::string (path.name) == "lan" ? std::string (codec) == "opus"
                                                                : std::string (path.name) == "rtt100_jitter10_loss1" &&
                                                                      std::string (codec) == "flac";
            if (kestrove::rewrite::bench::onceOnly() && ! smoke)
                continue;
            benchmark::RegisterBenchmark (
                (std::string ("BM_CaptureToPlayableAtThePeer/") + path.name + "/" + codec).c_str(),
                BM_CaptureToPlayableAtThePeer, &path, codec)
                ->Iterations (kestrove::rewrite::bench::runs (1))
                ->UseManualTime()
                ->Unit (benchmark::kMillisecond);
        }
    for (const auto& path : pathCases)
        if (std::string (path.name) == "rtt100")
            benchmark::RegisterBenchmark ("BM_JoinByCodeOverAPath/rtt100", BM_JoinByCodeOverAPath, &path)
                ->Iterations (kestrove::rewrite::bench::runs (1))
                ->UseManualTime()
                ->Unit (benchmark::kMillisecond);
}
} // namespace

int main (int argc, char** argv)
{
    // The relay path's drivers fetch their relay credentials over HTTPS: the whole run goes on in the child that
    // trusts the stand-in's certificate. Without that trust only the relay path is skipped.
    if (! TrustedHttps::enterChild())
    {
        juce::StringArray arguments;
        for (int i = 1; i < argc; ++i)
            arguments.add (argv[i]);
        juce::String why;
        const auto code = TrustedHttps::runSelfInChild (arguments, why, 3600000);
        if (code >= 0)
            return code;
        std::printf ("session latency: %s\n", why.toRawUTF8());
        httpsUnavailable = why;
    }
    registerPaths();
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
