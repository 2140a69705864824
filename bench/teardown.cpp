// An instance's teardown with every network request it can have in flight, against an idle teardown in the same
// run.
//
// In flight: the start-up update check, the account requests, the relay-credential fetch and the broker redeem of
// a join, and the final usage report made at teardown. Two kinds of stalled service on loopback:
//   - StalledTls: the cloud origin accepts every connection and never answers the TLS handshake; the broker
//     trickles its replies (16 bytes every 50 ms).
//   - Trickled: the cloud origin trickles the manifest over plain http (no account: a credential never goes over
//     plain http), the broker trickles too.
// Idle: an instance with no service configured, built and destroyed the same way. Each iteration builds one of
// each, waits until the requests are out, and times only the destruction (wall time, on the message thread).
// Counters: idle_ms and inflight_ms (medians), extra_ms = their difference (the target is at most 500),
// connections = the stalled connections the cloud origin held at teardown in the last iteration.

#include "BenchRuns.h"

#include "plugin/PluginProcessor.h"
#include "plugin/ProcessorTestSupport.h"
#include "support/StalledServers.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{
using namespace kestrove::rewrite;

constexpr int inFlightWaitMs = 20000;
constexpr const char* joinCode = "quiet-azure-otter";

double milliseconds (const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

/** A scratch settings folder, no LAN listener or beacon, and no service configured. The settings folder is read
    once per process: one sandbox serves both benchmarks and goes after the stores that write into it. */
struct Sandbox
{
    Sandbox()
    {
        folder.createDirectory();
        ::setenv ("TAVORINE_SETTINGS_DIR", folder.getFullPathName().toRawUTF8(), 1);
        ::setenv ("TAVORINE_LAN", "off", 1);
        for (const char* name : { "TAVORINE_CLOUD_API_BASE", "TAVORINE_BROKER_BASE", "TAVORINE_USAGE_METRICS",
                                  "TAVORINE_USAGE_SALT", "TAVORINE_ACCOUNT_BEARER", "TAVORINE_ACCOUNT_IDENTITY",
                                  "KESTROVE_CLOUD_API_BASE", "KESTROVE_BROKER_BASE" })
            ::unsetenv (name);
    }
    ~Sandbox() { folder.deleteRecursively(); }

    juce::File folder = juce::File::createTempFile ("tavorine-bench-teardown");
};

void enterSandbox()
{
    static const Sandbox sandbox;
}

/** The environment of an instance whose services stall; removed again before the idle instance is built. */
struct StalledEnvironment
{
    StalledEnvironment (const juce::String& cloudOrigin, bool signedIn)
    {
        ::setenv ("TAVORINE_CLOUD_API_BASE", cloudOrigin.toRawUTF8(), 1);
        if (! signedIn)
            return;
        ::setenv ("TAVORINE_USAGE_METRICS", "1", 1);
        ::setenv ("TAVORINE_USAGE_SALT", "0123456789abcdef", 1);
        ::setenv ("TAVORINE_ACCOUNT_BEARER", "tok-bench", 1);
        ::setenv ("TAVORINE_ACCOUNT_IDENTITY", "bench", 1);
    }
    ~StalledEnvironment()
    {
        for (const char* name : { "TAVORINE_CLOUD_API_BASE", "TAVORINE_USAGE_METRICS", "TAVORINE_USAGE_SALT",
                                  "TAVORINE_ACCOUNT_BEARER", "TAVORINE_ACCOUNT_IDENTITY" })
            ::unsetenv (name);
    }
};

double idleTeardownMs()
{
    auto processor = std::make_unique<PluginProcessor> (false);
    testing::pumpMessages();
    return milliseconds ([&] { processor.reset(); });
}

/** Builds an instance against the stalled services, puts a join on the broker and lets every request go out;
    false when they did not all go out in time. */
std::unique_ptr<PluginProcessor> stalledInstance (const juce::String& cloudOrigin, bool signedIn,
                                                  testing::TricklingHttpServer& broker,
                                                  const std::function<bool()>& cloudRequestsOut)
{
    engine::settingsFile().setValue ("updateLastCheckMs", "0");
    const StalledEnvironment environment (cloudOrigin, signedIn);
    auto processor = std::make_unique<PluginProcessor> (false);

    // The window the final report closes saw traffic, so the report is made.
    processor->getUsageReporter().getSeams().takeTrafficDeltas = []
    {
        TrafficDeltas deltas;
        deltas.direct = { 1000, 2000, 1 };
        return deltas;
    };
    // Set after start-up, so that no warm offer gathers on this computer's interfaces.
    const auto redeemsBefore = broker.tricklingCount();
    processor->getConnectivity().setBrokerBase (broker.baseUrl());
    processor->getConnectivity().brokerJoinWithCode (joinCode, 0);

    const bool out = testing::waitUntil (
        [&]
        {
            testing::pumpMessages();
            return cloudRequestsOut() && broker.tricklingCount() > redeemsBefore;
        },
        inFlightWaitMs);
    return out ? std::move (processor) : nullptr;
}

void report (benchmark::State& state, const std::vector<double>& idle, const std::vector<double>& inFlight,
             int connections)
{
    state.counters["idle_ms"] = median (idle);
    state.counters["inflight_ms"] = median (inFlight);
    state.counters["extra_ms"] = median (inFlight) - median (idle);
    state.counters["connections"] = connections;
}

void BM_TeardownStalledTls (benchmark::State& state)
{
    enterSandbox();
    const juce::ScopedJuceInitialiser_GUI gui;
    testing::TricklingHttpServer broker;
    if (! broker.start())
        return state.SkipWithError ("the trickling broker did not start");

    std::vector<double> idle, inFlight;
    int connections = 0;
    for (auto _ : state)
    {
        idle.push_back (idleTeardownMs());

        testing::SilentListener cloud;
        // The update check and the account's projects are in their handshakes.
        auto processor =
            stalledInstance (cloud.httpsOrigin(), true, broker, [&] { return cloud.acceptedCount() >= 2; });
        if (processor == nullptr)
            return state.SkipWithError ("the requests did not all go out");
        const auto elapsed = milliseconds ([&] { processor.reset(); });
        inFlight.push_back (elapsed);
        state.SetIterationTime (elapsed / 1000.0);
        connections = cloud.acceptedCount();
    }
    report (state, idle, inFlight, connections);
}
BENCHMARK (BM_TeardownStalledTls)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (bench::runs (10));

void BM_TeardownTrickled (benchmark::State& state)
{
    enterSandbox();
    const juce::ScopedJuceInitialiser_GUI gui;
    testing::TricklingHttpServer broker;
    if (! broker.start())
        return state.SkipWithError ("the trickling broker did not start");

    std::vector<double> idle, inFlight;
    for (auto _ : state)
    {
        idle.push_back (idleTeardownMs());

        testing::TricklingHttpServer cloud;
        if (! cloud.start())
            return state.SkipWithError ("the trickling cloud did not start");
        // The update check reads its trickling manifest.
        auto processor = stalledInstance (cloud.baseUrl(), false, broker, [&] { return cloud.tricklingCount() >= 1; });
        if (processor == nullptr)
            return state.SkipWithError ("the requests did not all go out");
        const auto elapsed = milliseconds ([&] { processor.reset(); });
        inFlight.push_back (elapsed);
        state.SetIterationTime (elapsed / 1000.0);
    }
    report (state, idle, inFlight, 0);
}
BENCHMARK (BM_TeardownTrickled)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (bench::runs (10));
} // namespace
