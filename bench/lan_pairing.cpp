// Pairing on the local network against pairing by pasted link, for two whole instances (tools/sessionpeer),
// each in a network namespace routed onto the lab's bridge so that beacons reach the other:
//
// - the path: A dials B from its LAN browse list ("lan connect 1"); B's user accepts as soon as the prompt
//   appears ("lan accept ID");
// - the baseline: A creates a connection link, B pastes it and A pastes B's reply, each as soon as the text
//   is printed.
//
// Both are timed from A's first command to "channel open" on both sides (the peerConnected hook of each
// driver). Every sample starts two fresh drivers in fresh namespaces with LAN pairing on, and waits until A
// lists B, so both pairings start from the same state; discovery itself is outside the measured time. One
// unmeasured sample of each kind runs first.
//
// Ratio = LAN / pasted link, expected at most 1.2. Ratios compare the fastest run of each path; path and
// baseline alternate so that drift hits both. Needs root (network namespaces); skipped otherwise.

#include "AlternatingCompare.h"
#include "BenchRuns.h"

#include "support/SessionLab.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

using namespace kestrove::rewrite::testing;

namespace
{
constexpr int lineWaitMs = SessionLab::lineWaitMs;
constexpr int discoveryWaitMs = 15000;
constexpr int listLookMs = 100;

double wallSeconds()
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** Two fresh drivers with LAN pairing on, A seeing B in its browse list. */
struct Pair
{
    SessionLab lab { TAVORINE_SESSIONPEER_EXE, { "a", "b" } };
    LabProcess* a = nullptr;
    LabProcess* b = nullptr;

    bool start()
    {
        if (! lab.ready() || ! lab.network().addDefaultRoute ("a") || ! lab.network().addDefaultRoute ("b"))
            return false;
        juce::StringPairArray environment;
        environment.set ("TAVORINE_LAN", "on");
        a = &lab.start ("a", {}, environment);
        b = &lab.start ("b", {}, environment);
        return lab.started ("a") && lab.started ("b") && seesPeer();
    }

    bool seesPeer()
    {
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) discoveryWaitMs;
        while (juce::Time::getMillisecondCounter() < until)
        {
            a->writeLine ("lan list");
            if (a->waitForLine ("lan peers=", lineWaitMs) == "lan peers=1")
                return true;
            a->collect (listLookMs);
        }
        return false;
    }

    bool bothOpen()
    {
        return a->waitForLine ("hook=peerConnected", lineWaitMs).isNotEmpty() &&
               b->waitForLine ("hook=peerConnected", lineWaitMs).isNotEmpty();
    }

    /** Seconds from the dial to the channel open on both sides; negative when it did not open. */
    double viaLan()
    {
        const auto start = wallSeconds();
        a->writeLine ("lan connect 1");
        const auto prompt = b->waitForLine ("hook=lanPairRequest", lineWaitMs);
        if (prompt.isEmpty())
            return -1.0;
        b->writeLine ("lan accept " + fieldsOf (prompt)["id"]);
        const bool open = bothOpen();
        const auto took = wallSeconds() - start;
        return open ? took : -1.0;
    }

    /** Seconds from the link's creation to the channel open on both sides; negative when it did not open. */
    double viaPastedLink()
    {
        const auto start = wallSeconds();
        a->writeLine ("link create");
        const auto link = a->waitForLine ("link=", lineWaitMs).fromFirstOccurrenceOf ("link=", false, false);
        if (link.isEmpty())
            return -1.0;
        b->writeLine ("link paste " + link);
        const auto reply = b->waitForLine ("reply=", lineWaitMs).fromFirstOccurrenceOf ("reply=", false, false);
        if (reply.isEmpty())
            return -1.0;
        a->writeLine ("link paste " + reply);
        const bool open = a->waitForLine ("answer=", lineWaitMs) == "answer=accepted" && bothOpen();
        const auto took = wallSeconds() - start;
        return open ? took : -1.0;
    }

    ~Pair()
    {
        for (auto* driver : { a, b })
            if (driver != nullptr)
            {
                driver->writeLine ("quit");
                driver->waitForExit (lineWaitMs);
            }
    }
};

/** One pairing by `how` between two fresh drivers; negative when it failed. */
double sample (double (Pair::*how)())
{
    Pair pair;
    return pair.start() ? (pair.*how)() : -1.0;
}

void BM_LanConnectToChannelOpenAgainstPastedLink (benchmark::State& state)
{
    if (const auto why = NetNamespaces::unavailableReason(); why.isNotEmpty())
    {
        state.SkipWithError (why.toRawUTF8());
        return;
    }
    // One unmeasured pairing of each kind first: the first drivers of a run pay for cold caches.
    bool allOpened = sample (&Pair::viaLan) >= 0.0 && sample (&Pair::viaPastedLink) >= 0.0;
    double lanTotal = 0.0, linkTotal = 0.0;
    kestrove::rewrite::bench::compare (
        state,
        [&]
        {
            const auto took = sample (&Pair::viaLan);
            allOpened = allOpened && took >= 0.0;
            lanTotal += took;
            return took;
        },
        [&]
        {
            const auto took = sample (&Pair::viaPastedLink);
            allOpened = allOpened && took >= 0.0;
            linkTotal += took;
            return took;
        });
    if (! allOpened)
    {
        state.SkipWithError ("a pairing did not open its channel");
        return;
    }
    state.counters["lan_mean_ms"] = 1000.0 * lanTotal / (double) state.iterations();
    state.counters["link_mean_ms"] = 1000.0 * linkTotal / (double) state.iterations();
    state.counters["limit"] = 1.2;
}

BENCHMARK (BM_LanConnectToChannelOpenAgainstPastedLink)
    ->Iterations (kestrove::rewrite::bench::runs (8))
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
} // namespace
