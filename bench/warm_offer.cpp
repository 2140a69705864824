// From the Invite click to the share code shown, for a whole instance (tools/sessionpeer) in a network
// namespace with coturn in a second one, relay credentials from the stand-in cloud over HTTPS and codes from the
// stand-in broker:
//
// - the invite publishes the warm relay-first offer its start-up gathered ahead of the click (the path), against
// - the invite of an instance that let its warm offer go, which gathers relay-first after the click (the
//   baseline).
//
// The relay sits behind a delay line of 120 ms round trip, as a relay service does across the internet; on the
// lab's bridge alone its allocation would answer almost at once, far sooner than any relay a user reaches.
//
// Ratio = warm / cold, expected at most 0.25. Ratios compare the fastest run of each path; path and baseline
// alternate so that drift hits both. The warm offer is rebuilt between runs, outside the measured time. Needs
// root (network namespaces); skipped otherwise.

#include "AlternatingCompare.h"
#include "BenchRuns.h"

#include "support/BrokerStandIn.h"
#include "support/CloudStandIn.h"
#include "support/NetNamespace.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"
#include "support/TurnRelay.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

using namespace kestrove::rewrite::testing;

namespace
{
constexpr int lineWaitMs = labWaitMs;
constexpr int stateLookMs = 50;
constexpr int relayRoundTripMs = 120;
constexpr const char* host = "alpha";
constexpr const char* bearer = "tok-warm-offer-bench";

juce::String skipReason;

double wallSeconds()
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** The relay, the stand-ins and the two instances, made once for the run. */
struct Lab
{
    TempDir folder { "tavorine-warm-bench" };
    NetNamespaces namespaces { { host, "t" } };
    std::unique_ptr<TurnRelay> relay;
    std::unique_ptr<CloudStandIn> cloud;
    std::unique_ptr<BrokerStandIn> broker;
    std::unique_ptr<LabProcess> warm, cold;

    /** Empty when everything came up, else what did not. */
    juce::String start()
    {
        if (! namespaces.ready())
            return "the network namespaces were not made";
        relay = std::make_unique<TurnRelay> (namespaces, "t", folder / "relay", relayRoundTripMs);
        if (! relay->ready())
            return "coturn did not come up";
        cloud = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, folder / "cloud", namespaces, host);
        if (! cloud->ready())
            return "the stand-in cloud did not start: " + cloud->startupOutput();
        cloud->account (bearer);
        cloud->turnReply ("{\"iceServers\":[{\"urls\":\"turn:" + relay->address() + ":" +
                          juce::String (relay->clientPort()) + "?transport=udp\",\"username\":\"" + TurnRelay::user +
                          "\",\"credential\":\"" + TurnRelay::password + "\"}]}");
        broker = std::make_unique<BrokerStandIn> (folder / "broker.sqlite");
        const auto brokerOrigin = broker->ready() ? broker->startIn (namespaces, host) : juce::String();
        if (brokerOrigin.isEmpty())
            return "the stand-in broker did not start";
        warm = instance ("warm", brokerOrigin);
        cold = instance ("cold", brokerOrigin);
        if (warm == nullptr || cold == nullptr)
            return "a session driver did not start";
        cold->writeLine ("release-warm");
        if (cold->waitForLine ("released=", lineWaitMs).isEmpty())
            return "the cold instance kept its warm offer";
        // Each fetched its relay credentials at start-up; a first invite of each leaves nothing else to warm up.
        if (! prewarm() || invite (*warm) < 0.0 || invite (*cold) < 0.0)
            return "a first invite did not show its code";
        return {};
    }

    std::unique_ptr<LabProcess> instance (const juce::String& name, const juce::String& brokerOrigin)
    {
        const auto settings = folder / name;
        settings.createDirectory();
        juce::StringPairArray environment;
        environment.set ("TAVORINE_SETTINGS_DIR", settings.getFullPathName());
        environment.set ("TAVORINE_CLOUD_API_BASE", cloud->apiOrigin());
        environment.set ("TAVORINE_ACCOUNT_BEARER", bearer);
        environment.set ("TAVORINE_BROKER_BASE", brokerOrigin);
        auto driver = namespaces.start (host, { TAVORINE_SESSIONPEER_EXE, "--name", name }, environment);
        if (driver == nullptr || driver->waitForLine ("ready", lineWaitMs).isEmpty())
            return nullptr;
        return driver;
    }

    /** Has the warm instance gather its offer and waits until it is ready (bounded). */
    bool prewarm()
    {
        warm->writeLine ("prewarm");
        if (warm->waitForLine ("prewarming=", lineWaitMs).isEmpty())
            return false;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) lineWaitMs;
        while (juce::Time::getMillisecondCounter() < deadline)
        {
            warm->writeLine ("state");
            if (warm->waitForLine ("state ", lineWaitMs).contains (" warm=1 "))
                return true;
            warm->collect (stateLookMs);
        }
        return false;
    }

    /** Seconds from the invite to its code, then withdraws it; negative when no code came. */
    static double invite (LabProcess& driver)
    {
        const auto start = wallSeconds();
        driver.writeLine ("invite");
        const bool shown = driver.waitForLine ("code=", lineWaitMs).isNotEmpty();
        const auto took = wallSeconds() - start;
        driver.writeLine ("withdraw");
        const bool withdrawn = driver.waitForLine ("withdrawn=", lineWaitMs).isNotEmpty();
        return shown && withdrawn ? took : -1.0;
    }
};

std::unique_ptr<Lab> lab;

void BM_InviteToCodeWarmAgainstColdGather (benchmark::State& state)
{
    if (lab == nullptr)
    {
        state.SkipWithError (skipReason.toRawUTF8());
        return;
    }
    bool allShown = true;
    kestrove::rewrite::bench::compare (
        state,
        [&]
        {
            allShown = allShown && lab->prewarm();
            const auto took = Lab::invite (*lab->warm);
            allShown = allShown && took >= 0.0;
            return took;
        },
        [&]
        {
            const auto took = Lab::invite (*lab->cold);
            allShown = allShown && took >= 0.0;
            return took;
        });
    if (! allShown)
        state.SkipWithError ("an invite did not show its code");
}

BENCHMARK (BM_InviteToCodeWarmAgainstColdGather)
    ->Iterations (kestrove::rewrite::bench::runs (10))
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
} // namespace

int main (int argc, char** argv)
{
    if (! TrustedHttps::enterChild())
    {
        juce::StringArray arguments;
        for (int i = 1; i < argc; ++i)
            arguments.add (argv[i]);
        juce::String why;
        const auto code = TrustedHttps::runSelfInChild (arguments, why);
        if (code >= 0)
            return code;
        std::printf ("warm offer: %s\n", why.toRawUTF8());
        skipReason = why;
    }
    else if (const auto why = NetNamespaces::unavailableReason(); why.isNotEmpty())
    {
        skipReason = why;
    }
    else
    {
        lab = std::make_unique<Lab>();
        skipReason = lab->start();
        if (skipReason.isNotEmpty())
            lab.reset();
    }

    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    lab.reset();
    return 0;
}
