// Pairing on the local network between whole instances (tools/sessionpeer), each in a network namespace of this
// test with a default route on its own eth0, so beacons (multicast and broadcast) stay on the lab's bridge.

#include "connectivity/LanLab.h"
#include "engine/rtc/LanPeerRegistry.h"
#include "support/CloudStandIn.h"
#include "support/SessionLab.h"
#include "support/TrustedHttps.h"
#include "support/TurnRelay.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int lanLineWaitMs = SessionLab::lineWaitMs;

constexpr const char* nftProgram = "/usr/sbin/nft";
constexpr const char* relayRetryLine = "never connected - retrying once through the cloud's relays";

/** How often the text occurs in the log. */
int occurrences (const juce::String& log, const juce::String& text)
{
    int count = 0;
    for (int at = log.indexOf (text); at >= 0; at = log.indexOf (at + text.length(), text))
        ++count;
    return count;
}

/** Runs nft with the arguments inside the host's namespace; its output, and "exit=" with its exit code last. */
juce::String nftIn (const NetNamespaces& network, const juce::String& host, const juce::StringArray& arguments)
{
    juce::StringArray command { nftProgram };
    command.addArray (arguments);
    auto nft = network.start (host, command);
    nft->collect (2000);
    const auto exitCode = nft->waitForExit (lanLineWaitMs);
    return nft->seenLines().joinIntoString ("\n") + "\nexit=" + juce::String (exitCode);
}

/** Drops every unicast UDP datagram between the host and the peer, both ways, inside the host's namespace, with
    a counter on each drop. TCP (the LAN signalling), the beacons (to broadcast and multicast addresses) and
    UDP to and from every other address (the relay's) still pass. What nft said. */
juce::String dropUdpBetween (const NetNamespaces& network, const juce::String& host, const juce::String& peer,
                     const juce::File& folder)
{
    const auto own = network.addressOf (host);
    const auto other = network.addressOf (peer);
    const auto rules = folder.getChildFile ("drop-" + host + ".nft");
    rules.replaceWithText ("table inet lanlab {\n"
                           "  chain output { type filter hook output priority 0; policy accept;\n"
                           "    ip saddr " + own + " ip daddr " + other + " meta l4proto udp counter drop; }\n"
                           "  chain input { type filter hook input priority 0; policy accept;\n"
                           "    ip saddr " + other + " ip daddr " + own + " meta l4proto udp counter drop; }\n"
                           "}\n",
                           false, false, "\n");
    return nftIn (network, host, { "-f", rules.getFullPathName() });
}

/** How many datagrams the host's rules dropped on their way out to the peer. */
juce::int64 udpDroppedOut (const NetNamespaces& network, const juce::String& host)
{
    const auto listed = nftIn (network, host, { "list", "chain", "inet", "lanlab", "output" });
    const auto counter = listed.fromFirstOccurrenceOf ("counter packets ", false, false);
    return counter.isEmpty() ? -1 : counter.getLargeIntValue();
}

TEST (SessionPeerLan, TwoDriversFindEachOtherPairOnConsentAndATakeReachesThePeer)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    LanLab lab ({ "a", "b" });
    ASSERT_TRUE (lab.ready() && lab.routed);
    auto& a = lab.start ("a", { "--noise", "7", "--stop", "0" });
    auto& b = lab.start ("b");

    ASSERT_TRUE (LanLab::waitForPeers (a, 1, lanLineWaitMs)) << lab.logOf ("a");
    const auto listed = a.seenLines().joinIntoString ("\n");
    EXPECT_TRUE (listed.contains ("lanpeer n=1 name=b address=" + lab.network().addressOf ("b") + " port="));
    EXPECT_TRUE (lab.logOf ("a").contains ("LAN-DISCOVERY: new peer '"));

    a.writeLine ("gate solo");
    ASSERT_EQ (a.waitForLine ("gate=", lanLineWaitMs), "gate=open");
    a.writeLine ("play 0 8");
    a.writeLine ("lan connect 1");
    ASSERT_EQ (a.waitForLine ("lanConnect=", lanLineWaitMs), "lanConnect=b");

    const auto prompt = b.waitForLine ("hook=lanPairRequest", lanLineWaitMs);
    ASSERT_TRUE (prompt.isNotEmpty()) << lab.logOf ("b");
    auto fields = fieldsOf (prompt);
    EXPECT_EQ (fields["name"], "a");
    EXPECT_TRUE (prompt.endsWith ("text=a wants to connect"));
    b.writeLine ("lan accept " + fields["id"]);
    ASSERT_EQ (b.waitForLine ("lanAccept=", lanLineWaitMs), "lanAccept=1");

    const auto taken = SessionLab::takeOf (a, 4);
    ASSERT_GE (taken, 4);
    EXPECT_TRUE (SessionLab::waitForState (
        b, [&] (auto& s) { return intOf (s, "chunks1") == taken; }, lanLineWaitMs))
        << lab.logOf ("b");
    auto bState = SessionLab::state (b);
    EXPECT_EQ (intOf (bState, "connected"), 1);
    EXPECT_EQ (bState["name1"], "a");
    EXPECT_EQ (SessionLab::state (a)["name1"], "b");

    EXPECT_TRUE (lab.logOf ("a").contains ("LAN dial -> 'b' introducing ourselves as 'a'"));
    EXPECT_TRUE (lab.logOf ("a").contains ("bringUpLanSlotTransport slot 1 (isOfferer=1, pairedVia=Lan)"));
    EXPECT_TRUE (lab.logOf ("b").contains ("LAN pair request from 'a' (consent pending)"));
    EXPECT_TRUE (lab.logOf ("b").contains ("LAN pair accepted: 'a' -> slot 1"));
    for (const auto* host : { "a", "b" })
        EXPECT_TRUE (lab.logOf (host).contains ("PAIR: peer connected on slot 1 via ")) << host;

    for (auto* driver : { &a, &b })
    {
        driver->writeLine ("quit");
        EXPECT_EQ (driver->waitForExit (lanLineWaitMs), 0) << outputTail (*driver);
    }
}

TEST (SessionPeerLan, ADeclinedConnectIsReportedOnceAndLanOffClosesEverySocket)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    LanLab lab ({ "a", "b" });
    ASSERT_TRUE (lab.ready() && lab.routed);
    auto& a = lab.start ("a");
    auto& b = lab.start ("b");
    ASSERT_TRUE (LanLab::waitForPeers (a, 1, lanLineWaitMs));

    a.writeLine ("lan connect 1");
    const auto prompt = b.waitForLine ("hook=lanPairRequest", lanLineWaitMs);
    ASSERT_TRUE (prompt.isNotEmpty());
    b.writeLine ("lan decline " + fieldsOf (prompt)["id"]);
    EXPECT_EQ (a.waitForLine ("hook=lanPair", lanLineWaitMs), "hook=lanPairDeclined name=b text=b declined");
    // The pairing's end is cleaned up after every report it made; a state answer comes after those lines.
    EXPECT_TRUE (waitUntil ([&] { return lab.logOf ("a").contains ("teardownSlot 1 ENTER"); }, lanLineWaitMs));
    SessionLab::state (a);
    EXPECT_FALSE (a.seenLines().joinIntoString ("\n").contains ("hook=lanPairTimedOut")) << "one report";

    b.writeLine ("lan on");
    const auto on = fieldsOf (b.waitForLine ("lan=on", lanLineWaitMs));
    const auto listenerPort = on.at ("port").getIntValue();
    ASSERT_GT (listenerPort, 0);

    // The beacon socket (UDP 45917) and the listener, as b's namespace lists them.
    const auto hexPort = [] (int port)
    { return ":" + juce::String::toHexString (port).toUpperCase().paddedLeft ('0', 4); };
    const auto beaconSocket = hexPort (45917);
    const auto listening = hexPort (listenerPort) + " 00000000:0000 0A";
    EXPECT_TRUE (lab.readInNamespace ("b", "/proc/net/udp").joinIntoString ("\n").contains (beaconSocket));
    EXPECT_TRUE (lab.readInNamespace ("b", "/proc/net/tcp").joinIntoString ("\n").contains (listening));

    b.writeLine ("lan off");
    EXPECT_EQ (b.waitForLine ("lan=off", lanLineWaitMs), "lan=off port=0 discovery=0");
    const auto udp = lab.readInNamespace ("b", "/proc/net/udp").joinIntoString ("\n");
    const auto tcp = lab.readInNamespace ("b", "/proc/net/tcp").joinIntoString ("\n");
    ASSERT_TRUE (udp.contains ("local_address") && tcp.contains ("local_address")) << "the tables were read";
    EXPECT_FALSE (udp.contains (beaconSocket)) << udp;
    EXPECT_FALSE (tcp.contains (listening)) << tcp;

    for (auto* driver : { &a, &b })
    {
        driver->writeLine ("quit");
        EXPECT_EQ (driver->waitForExit (lanLineWaitMs), 0) << outputTail (*driver);
    }
}
TEST (SessionPeerLan, QuittingDuringAPendingConsentEndsInBoundsOnBothSides)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    LanLab lab ({ "a", "b" });
    ASSERT_TRUE (lab.ready() && lab.routed);
    auto& a = lab.start ("a");
    auto& b = lab.start ("b");
    ASSERT_TRUE (LanLab::waitForPeers (a, 1, lanLineWaitMs));
    a.writeLine ("lan connect 1");
    ASSERT_TRUE (b.waitForLine ("hook=lanPairRequest", lanLineWaitMs).isNotEmpty());

    // a waits for the answer on its seated pairing, b for its user's consent: both quit now.
    for (const auto* host : { "b", "a" })
    {
        auto& driver = lab[host];
        const auto begin = juce::Time::getMillisecondCounter();
        driver.writeLine ("quit");
        const auto quitLine = driver.waitForLine ("quit ", lanLineWaitMs);
        EXPECT_EQ (driver.waitForExit (lanLineWaitMs), 0) << host << "\n"
                                                          << outputTail (driver) << "\n"
                                                          << lab.logOf (host).getLastCharacters (12000);
        // a's link closes within its bounds (a second for the channels, a second for the last packets, five for
        // the pipeline's stop), the pools drain within four, and the WebRTC library's release waits at most five
        // for a pipeline left to stop in the background.
        EXPECT_LT (juce::Time::getMillisecondCounter() - begin, 1000u + 1000u + 5000u + 4000u + 5000u)
            << host << ": " << quitLine << "\n"
            << lab.logOf (host);

        auto quit = fieldsOf (quitLine);
        auto ready = lab.readyFields (host);
        EXPECT_EQ (quit["ownThreads"], "0") << quitLine;
        // The ready line counted the listener's and the beacons' sockets; at the end none of LAN's is left, only
        // the WebRTC library's own wake-up descriptor may stay for the life of the process.
        EXPECT_LE (intOf (quit, "fds"), intOf (ready, "fds") + 1) << quitLine << " against " << ready["fds"];
        EXPECT_TRUE (lab.logOf (host).contains ("teardownEngine EXIT")) << host;
    }
}
TEST (SessionPeerLan, ThreeDriversListEachOtherAndAKilledOneIsForgottenAfterItsLastBeacon)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    LanLab lab ({ "a", "b", "c" });
    ASSERT_TRUE (lab.ready() && lab.routed);
    for (const auto* host : { "a", "b", "c" })
        lab.start (host);
    for (const auto* host : { "a", "b", "c" })
        EXPECT_TRUE (LanLab::waitForPeers (lab[host], 2, lanLineWaitMs)) << host << "\n" << lab.logOf (host);
    // Each is logged once, under the name its first beacon carried (the driver renames itself after start-up). The
    // line is written just after the peer is listed, so the log is read once it holds both.
    const auto newPeerLines = [&] (const juce::String& host)
    {
        const auto address = "' " + lab.network().addressOf (host) + ":";
        int lines = 0;
        for (const auto& line : juce::StringArray::fromLines (lab.logOf ("a")))
            lines += line.contains ("LAN-DISCOVERY: new peer '") && line.contains (address) ? 1 : 0;
        return lines;
    };
    EXPECT_TRUE (waitUntil ([&] { return newPeerLines ("b") > 0 && newPeerLines ("c") > 0; }, lanLineWaitMs));
    for (const auto* host : { "b", "c" })
        EXPECT_EQ (newPeerLines (host), 1) << host << "\n" << lab.logOf ("a");

    // c is forgotten 10000 ms after the last beacon a heard from it, not before: the list says when that was, on
    // the wall clock this test reads too. (Timed from the kill instead, a starved c whose last beacon went out late
    // would look forgotten early.)
    auto& a = lab["a"];
    const auto cAddress = lab.network().addressOf ("c");
    juce::int64 lastHeard = 0, goneAt = 0;
    const auto listC = [&]
    {
        const auto from = a.seenLines().size();
        a.writeLine ("lan list");
        if (a.waitForLine ("lan peers=", lanLineWaitMs).isEmpty())
            return false;
        const auto readAt = juce::Time::currentTimeMillis();
        for (int i = from; i < a.seenLines().size(); ++i)
            if (a.seenLines()[i].startsWith ("lanpeer ") && fieldsOf (a.seenLines()[i])["address"] == cAddress)
            {
                lastHeard = std::max (lastHeard, fieldsOf (a.seenLines()[i])["seen"].getLargeIntValue());
                return true;
            }
        goneAt = readAt;
        return true;
    };
    ASSERT_TRUE (listC() && goneAt == 0 && lastHeard > 0);
    lab["c"].signal (SIGKILL);
    ASSERT_NE (lab["c"].waitForExit (lanLineWaitMs), 0);
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) (3 * lanLineWaitMs);
    while (goneAt == 0 && juce::Time::getMillisecondCounter() < until)
    {
        ASSERT_TRUE (listC());
        a.collect (100);
    }
    ASSERT_NE (goneAt, 0) << "c is still listed\n" << lab.logOf ("a");
    EXPECT_GE (goneAt - lastHeard, engine::LanPeerRegistry::defaultTtlMs);
    a.writeLine ("lan list");
    a.waitForLine ("lan peers=", lanLineWaitMs);
    EXPECT_TRUE (a.seenLines()[a.seenLines().size() - 2].contains ("name=b"));
}

TEST (SessionPeerLan, ADialWhoseDirectPathIsBlockedGetsOneRelayRetryThatConnectsThroughTheRelay)
{
    TAVORINE_HTTPS_TEST();
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    if (! juce::File (nftProgram).existsAsFile())
        GTEST_SKIP() << "skipped: no " << nftProgram << " (scripts/setup installs nftables)";

    constexpr const char* bearer = "tok-lan-relay";
    TempDir folder ("tavorine-lanrelay");
    LanLab lab ({ "a", "b", "t" });
    ASSERT_TRUE (lab.ready() && lab.routed);
    TurnRelay relay (lab.network(), "t", folder / "relay");
    ASSERT_TRUE (relay.ready());

    // Each driver asks the stand-in cloud on its own namespace's loopback. Both refuse relay credentials at
    // first, so the first dial and its answer gather direct candidates only; b's keeps refusing.
    CloudStandIn cloudA (TrustedHttps::material().trusted, folder / "cloud-a", lab.network(), "a");
    CloudStandIn cloudB (TrustedHttps::material().trusted, folder / "cloud-b", lab.network(), "b");
    std::map<juce::String, juce::StringPairArray> environments;
    for (auto [host, cloud] : { std::pair { "a", &cloudA }, std::pair { "b", &cloudB } })
    {
        ASSERT_TRUE (cloud->ready()) << cloud->startupOutput();
        cloud->account (bearer);
        cloud->turnReply ("{\"iceServers\":[{\"urls\":\"turn:" + relay.address() + ":" +
                          juce::String (TurnRelay::port) + "?transport=udp\",\"username\":\"" + TurnRelay::user +
                          "\",\"credential\":\"" + TurnRelay::password + "\"}]}");
        cloud->knob (R"({"path": "/v1/turn", "status": 503})");
        environments[host].set ("TAVORINE_CLOUD_API_BASE", cloud->apiOrigin());
        environments[host].set ("TAVORINE_ACCOUNT_BEARER", bearer);
    }

    auto& a = lab.start ("a", { "--noise", "7", "--stop", "0" }, environments["a"]);
    auto& b = lab.start ("b", {}, environments["b"]);
    ASSERT_TRUE (LanLab::waitForPeers (a, 1, lanLineWaitMs)) << lab.logOf ("a");
    for (auto [host, peer] : { std::pair { "a", "b" }, std::pair { "b", "a" } })
    {
        const auto nft = dropUdpBetween (lab.network(), host, peer, folder.path());
        ASSERT_TRUE (nft.endsWith ("\nexit=0")) << nft;
    }

    a.writeLine ("gate solo");
    ASSERT_EQ (a.waitForLine ("gate=", lanLineWaitMs), "gate=open");
    a.writeLine ("play 0 8");
    a.writeLine ("lan connect 1");
    ASSERT_EQ (a.waitForLine ("lanConnect=", lanLineWaitMs), "lanConnect=b");
    auto prompt = b.waitForLine ("hook=lanPairRequest", lanLineWaitMs);
    ASSERT_TRUE (prompt.isNotEmpty()) << lab.logOf ("b");
    // a took its ICE servers before it dialled b's listener: from here on a's cloud hands out the relay.
    cloudA.clearKnobs();
    b.writeLine ("lan accept " + fieldsOf (prompt)["id"]);
    ASSERT_EQ (b.waitForLine ("lanAccept=", lanLineWaitMs), "lanAccept=1");

    // The direct attempt fails and its pairing ends on the connect budget (15 s after the answer or the seat).
    const auto logA = [&] { return lab.logOf ("a"); };
    ASSERT_TRUE (waitUntil ([&] { return logA().contains (relayRetryLine); }, 40000)) << logA();
    auto log = logA();
    const auto retriedAt = log.indexOf (relayRetryLine);
    const auto beforeRetry = log.substring (0, retriedAt);
    const auto beforeDial = log.substring (0, log.indexOf ("LAN dial -> 'b'"));
    EXPECT_TRUE (beforeDial.contains ("PAIR: proceeding WITHOUT a relay - releasing 1 parked attempt(s)")) << log;
    // The direct link never connected and went down: its ICE failed, or (on loaded cores, where the checks
    // outlast the budget) the pairing ended first on the connect budget of either side and took it down.
    EXPECT_TRUE (beforeRetry.contains ("handlePeerDisconnected 1") || beforeRetry.contains ("teardownSlot 1 ENTER"))
        << log;
    EXPECT_FALSE (beforeRetry.contains ("PAIR: peer connected")) << log;

    // The retry dials b again, which asks its user again; this time a offers relay candidates too.
    const auto acceptAgain = [&]
    {
        const auto asked = b.waitForLine ("hook=lanPairRequest", lanLineWaitMs);
        EXPECT_EQ (fieldsOf (asked)["name"], "a") << lab.logOf ("b");
        b.writeLine ("lan accept " + fieldsOf (asked)["id"]);
        return asked.isNotEmpty() && b.waitForLine ("lanAccept=", lanLineWaitMs) == "lanAccept=1";
    };
    ASSERT_TRUE (acceptAgain()) << lab.logOf ("b");

    // The product retries through the relays once per dial. On cores loaded enough, a negotiation step of that
    // retry can outlast its bound too, and the retry ends unconnected: a user then picks b from the nearby list
    // again, whose dial now offers the relay's candidates at once (and, should it fail, retries once more). So
    // does the test, a few times.
    constexpr int dials = 3;
    int dialled = 1;
    const auto count = [&] (const char* text) { return occurrences (logA(), text); };
    const char* endedLine = "teardownSlot 1 links.reset() done";
    for (;;)
    {
        const auto endedBefore = count (endedLine);
        const auto retriesBefore = count (relayRetryLine);
        ASSERT_TRUE (waitUntil (
            [&] { return logA().contains ("PAIR: peer connected on slot 1 via ") || count (endedLine) > endedBefore; },
            lanLineWaitMs))
            << logA();
        if (logA().contains ("PAIR: peer connected on slot 1 via "))
            break;
        // The link went down unconnected; the product starts its retry (if any) in the same step.
        if (waitUntil ([&] { return count (relayRetryLine) > retriesBefore; }, 5000))
        {
            ASSERT_TRUE (acceptAgain()) << lab.logOf ("b");
            continue;
        }
        ASSERT_LT (dialled, dials) << "no dial connected in " << dials << ":\n" << logA();
        std::printf ("[ retried  ] the relay retry ended unconnected on loaded cores; b is picked again\n");
        ++dialled;
        a.writeLine ("lan connect 1");
        ASSERT_EQ (a.waitForLine ("lanConnect=", lanLineWaitMs), "lanConnect=b");
        ASSERT_TRUE (acceptAgain()) << lab.logOf ("b");
    }
    log = logA();
    EXPECT_TRUE (log.contains ("PAIR: peer connected on slot 1 via RELAY")) << log;
    EXPECT_GT (udpDroppedOut (lab.network(), "a"), 0) << "the direct pairs were tried and dropped";

    // The take made while the links were failing reaches b over the relay.
    const auto taken = SessionLab::takeOf (a, 4);
    ASSERT_GE (taken, 4);
    const auto bLog = lab.logOf ("b");
    const auto seatAt = bLog.lastIndexOf ("LAN pair accepted: 'a' -> slot ");
    ASSERT_GE (seatAt, 0) << bLog;
    const auto bSlot = juce::String (bLog.substring (seatAt).fromFirstOccurrenceOf ("-> slot ", false, false)
                                         .getIntValue());
    EXPECT_TRUE (SessionLab::waitForState (
        b, [&] (auto& s) { return intOf (s, "chunks" + bSlot) == taken; }, lanLineWaitMs))
        << lab.logOf ("b");
    auto bState = SessionLab::state (b);
    EXPECT_EQ (intOf (bState, "open" + bSlot), 1);

    // At most one retry per seated dial, however long the lab goes on.
    EXPECT_GE (occurrences (logA(), relayRetryLine), 1);
    EXPECT_LE (occurrences (logA(), relayRetryLine), dialled);
    for (auto& request : cloudA.requests())
        if (request.path() == "/v1/turn")
        {
            EXPECT_EQ (request.header ("Authorization"), juce::String ("Bearer ") + bearer);
        }

    for (auto* driver : { &a, &b })
    {
        driver->writeLine ("quit");
        EXPECT_EQ (driver->waitForExit (lanLineWaitMs), 0) << outputTail (*driver);
    }
}
} // namespace
} // namespace kestrove::rewrite::testing
