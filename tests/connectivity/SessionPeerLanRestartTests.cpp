// Pairing on the local network when one side goes away: a kept lane re-dialled after its person's driver
// restarted, and a driver that quits while its dial still waits inside the TCP connect. Drivers run in network
// namespaces of this test, routed onto the lab's bridge, so beacons never reach the host's interfaces.

#include "connectivity/ConnectivityService.h"
#include "connectivity/LanLab.h"
#include "support/SessionLab.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int restartLineWaitMs = SessionLab::lineWaitMs;

TEST (SessionPeerLanRestart, AKeptLaneRedialsItsPeerAfterTheirDriverRestartsAndComesBackOnTheSameSlot)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    LanLab lab ({ "a", "b" });
    ASSERT_TRUE (lab.ready() && lab.routed);
    auto& a = lab.start ("a");
    lab.start ("b");

    const auto anyPort = [] (int port) { return port > 0; };
    const auto firstPort = LanLab::waitForListed (a, "b", anyPort, restartLineWaitMs);
    ASSERT_GT (firstPort, 0) << lab.logOf ("a");
    ASSERT_TRUE (LanLab::dialUntilConnected (a, lab["b"], 1, "b",
                                             [] (auto& s) { return intOf (s, "connected") == 1 && s["name1"] == "b"; }))
        << lab.logOf ("a") << "\n--- b ---\n"
        << lab.logOf ("b") << "\n--- a said ---\n"
        << a.seenLines().joinIntoString ("\n");

    // b leaves; a keeps b's lane, offline.
    lab["b"].writeLine ("quit");
    ASSERT_EQ (lab["b"].waitForExit (restartLineWaitMs), 0) << outputTail (lab["b"]);
    ASSERT_TRUE (SessionLab::waitForState (
        a, [] (auto& s) { return intOf (s, "connected") == 0 && s["lanes"] == "1:offline"; }, restartLineWaitMs))
        << lab.logOf ("a");

    // b comes back from the same folder: its listener has a new port, its beacon says which.
    auto& b = lab.start ("b");
    const auto newPort = LanLab::waitForListed (
        a, "b", [&] (int port) { return port > 0 && port != firstPort; }, restartLineWaitMs);
    ASSERT_GT (newPort, 0) << "b's new beacon was heard";

    // On a starved machine the redial's pairing can run out of its connect budget, as a first dial can (see
    // LanLab::dialUntilConnected): the lane stays, offline, and the reconnect is pressed again, at most three
    // times. Only a pairing that lasted its whole budget counts as that: a link torn down sooner, by an older
    // session of the same peer for instance, is the fault this test is here for.
    int reconnectFrom = 0;
    bool reconnected = false;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        reconnectFrom = a.seenLines().size();
        const auto startedMs = juce::Time::getMillisecondCounter();
        a.writeLine ("reconnect 1");
        ASSERT_EQ (a.waitForLine ("reconnect=", restartLineWaitMs), "reconnect=1");
        ASSERT_TRUE (LanLab::acceptNextRequest (b)) << lab.logOf ("a");
        bool timedOut = false;
        ASSERT_TRUE (SessionLab::waitForState (
            a,
            [&] (auto& s)
            {
                timedOut = a.saidSince (reconnectFrom, "hook=lanPairTimedOut");
                return timedOut || (intOf (s, "connected") == 1 && s["slots"] == "1" && s["name1"] == "b");
            },
            restartLineWaitMs))
            << lab.logOf ("a");
        reconnected = ! timedOut;
        if (reconnected)
            break;
        const auto lastedMs = (int) (juce::Time::getMillisecondCounter() - startedMs);
        ASSERT_GE (lastedMs, ConnectivityService::lanConnectBudgetMs)
            << "the redial was reported timed out sooner than its budget\n"
            << lab.logOf ("a");
        ASSERT_TRUE (SessionLab::waitForState (
            a, [] (auto& s) { return intOf (s, "connected") == 0 && s["lanes"] == "1:offline"; }, restartLineWaitMs))
            << lab.logOf ("a");
        std::printf ("[ retried  ] the redial ran out of its connect budget after %d ms\n", lastedMs);
    }
    EXPECT_TRUE (reconnected) << lab.logOf ("a");
    EXPECT_TRUE (lab.logOf ("a").contains ("reconnect: 'b' now listens on " + lab.network().addressOf ("b") + ":" +
                                           juce::String (newPort)));
    auto sinceReconnect = a.seenLines();
    sinceReconnect.removeRange (0, reconnectFrom);
    EXPECT_FALSE (sinceReconnect.joinIntoString ("\n").contains ("hook=lanPairTimedOut"));

    for (auto* driver : { &a, &b })
    {
        driver->writeLine ("quit");
        EXPECT_EQ (driver->waitForExit (restartLineWaitMs), 0) << outputTail (*driver);
    }
}

TEST (SessionPeerLanRestart, QuittingWhileADialWaitsInItsConnectEndsInBoundsAndLeavesNothingBehind)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    if (! juce::File ("/usr/sbin/nft").existsAsFile())
        GTEST_SKIP() << "skipped: nft (nftables) is not installed; scripts/setup installs it";
    LanLab lab ({ "a", "b" });
    ASSERT_TRUE (lab.ready() && lab.routed);
    auto& a = lab.start ("a");
    auto& b = lab.start ("b");
    const auto port = LanLab::waitForListed (
        a, "b", [] (int p) { return p > 0; }, restartLineWaitMs);
    ASSERT_GT (port, 0);

    // b's namespace drops every handshake to its listener: a's connect gets no answer at all.
    ASSERT_TRUE (lab.runInNamespace (
        "b", { "/usr/sbin/nft", "add table inet lab; add chain inet lab input { type filter hook input priority 0; }; "
                                "add rule inet lab input tcp dport " +
                                    juce::String (port) + " drop" }));
    a.writeLine ("lan connect 1");
    ASSERT_EQ (a.waitForLine ("lanConnect=", restartLineWaitMs), "lanConnect=b");
    const auto synSent = ":" + juce::String::toHexString (port).toUpperCase().paddedLeft ('0', 4) + " 02";
    ASSERT_TRUE (
        waitUntil ([&] { return lab.readInNamespace ("a", "/proc/net/tcp").joinIntoString ("\n").contains (synSent); },
                   restartLineWaitMs))
        << "a's dial waits in its connect";

    const auto begin = juce::Time::getMillisecondCounter();
    a.writeLine ("quit");
    const auto quitLine = a.waitForLine ("quit ", restartLineWaitMs);
    EXPECT_EQ (a.waitForExit (restartLineWaitMs), 0) << outputTail (a);
    EXPECT_LT (juce::Time::getMillisecondCounter() - begin, 10000u) << quitLine;

    auto quit = fieldsOf (quitLine);
    auto ready = lab.readyFields ("a");
    EXPECT_EQ (quit["ownThreads"], "0") << quitLine;
    // As in every quit: the WebRTC library's own wake-up descriptor may stay for the life of the process.
    EXPECT_LE (intOf (quit, "fds"), intOf (ready, "fds") + 1) << quitLine << " against " << ready["fds"];
    EXPECT_TRUE (lab.logOf ("a").contains ("teardownEngine EXIT"));
    EXPECT_FALSE (a.seenLines().joinIntoString ("\n").contains ("hook=lanPair")) << "a quit, nobody is told of it";
    EXPECT_EQ (SessionLab::state (b)["connected"], "0");

    b.writeLine ("quit");
    EXPECT_EQ (b.waitForExit (restartLineWaitMs), 0) << outputTail (b);
}
} // namespace
} // namespace kestrove::rewrite::testing
