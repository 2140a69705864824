// Whole instances (tools/sessionpeer) in network namespaces, paired by pasted links over real WebRTC with no
// STUN server: a take reaches the peer, a sixth peer is refused, a killed peer leaves its lane behind, and
// quitting with live links ends in bounds.

#include "support/SessionLab.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int endLineWaitMs = SessionLab::lineWaitMs;
// Descriptors the WebRTC library keeps process-wide once it was first used.
constexpr int libraryDescriptors = 1;

int endIntOf (std::map<juce::String, juce::String>& fields, const juce::String& key)
{
    return fields[key].getIntValue();
}

/** The lab of these tests: their drivers, each expected to start. */
struct DriverLab : SessionLab
{
    explicit DriverLab (const juce::StringArray& hosts) : SessionLab (TAVORINE_SESSIONPEER_EXE, hosts) {}

    LabProcess& start (const juce::String& host, const juce::StringArray& arguments = {})
    {
        auto& driver = SessionLab::start (host, arguments);
        EXPECT_TRUE (started (host)) << "the driver in " << host << " did not start";
        return driver;
    }
};

TEST (SessionPeerEndToEnd, ASoloTakeReachesThePeerByPastedLink)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    DriverLab lab ({ "a", "b" });
    ASSERT_TRUE (lab.ready());
    // The transport stands until the gate is open: a slow start costs the take nothing.
    auto& a = lab.start ("a", { "--noise", "7", "--stop", "0" });
    auto& b = lab.start ("b");

    a.writeLine ("gate solo");
    ASSERT_EQ (a.waitForLine ("gate=", endLineWaitMs), "gate=open");
    a.writeLine ("play 0 8");
    ASSERT_TRUE (SessionLab::pair (a, b));

    // The take is the one-beat chunks A captured before its transport stopped at beat 8 (4 s at 120 bpm):
    // all of them land in B's lane for A.
    const auto taken = SessionLab::takeOf (a, 4);
    ASSERT_GE (taken, 4);
    EXPECT_TRUE (SessionLab::waitForState (
        b, [&] (auto& s) { return endIntOf (s, "chunks1") == taken; }, endLineWaitMs))
        << lab.logOf ("b");
    auto bState = SessionLab::state (b);
    EXPECT_EQ (endIntOf (bState, "connected"), 1);
    EXPECT_EQ (endIntOf (bState, "open1"), 1);
    EXPECT_GT (endIntOf (bState, "received1"), 0);

    // Greeted both ways: each side labels its lane with the other's name.
    EXPECT_EQ (bState["name1"], "a");
    EXPECT_EQ (SessionLab::state (a)["name1"], "b");
    for (const auto* host : { "a", "b" })
        EXPECT_TRUE (lab.logOf (host).contains ("PAIR: peer connected on slot 1 via ")) << host;
    EXPECT_TRUE (lab.logOf ("b").contains ("first CHUNK received from slot 1"));

    for (auto* driver : { &a, &b })
    {
        driver->writeLine ("quit");
        EXPECT_EQ (driver->waitForExit (endLineWaitMs), 0) << outputTail (*driver);
    }
}

TEST (SessionPeerEndToEnd, FiveDriversAreSeatedAndASixthPairingFindsTheSessionFull)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    const juce::StringArray peers { "p1", "p2", "p3", "p4", "p5" };
    juce::StringArray hosts { "a" };
    hosts.addArray (peers);
    DriverLab lab (hosts);
    ASSERT_TRUE (lab.ready());
    auto& a = lab.start ("a");
    for (int i = 0; i < peers.size(); ++i)
    {
        auto& peer = lab.start (peers[i]);
        ASSERT_TRUE (SessionLab::pair (a, peer)) << peers[i];
        EXPECT_TRUE (SessionLab::waitForState (
            a, [&] (auto& s) { return endIntOf (s, "connected") == i + 1; }, endLineWaitMs));
    }
    EXPECT_EQ (SessionLab::state (a)["slots"], "1,2,3,4,5");

    a.writeLine ("link create");
    EXPECT_EQ (a.waitForLine ("hook=", endLineWaitMs), "hook=sessionFull");
    auto after = SessionLab::state (a);
    EXPECT_EQ (endIntOf (after, "connected"), 5);
    EXPECT_FALSE (
        a.seenLines().joinIntoString ("\n").fromLastOccurrenceOf ("linking=1", false, false).contains ("link="))
        << "no link was offered for a sixth peer";
}

TEST (SessionPeerEndToEnd, AKilledPeerLeavesAKeptLaneWithItsChunks)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    DriverLab lab ({ "a", "b" });
    ASSERT_TRUE (lab.ready());
    auto& a = lab.start ("a");
    auto& b = lab.start ("b", { "--noise", "3", "--stop", "0" });
    b.writeLine ("gate solo");
    ASSERT_EQ (b.waitForLine ("gate=", endLineWaitMs), "gate=open");
    b.writeLine ("play 0 4");
    ASSERT_TRUE (SessionLab::pair (a, b));

    const auto taken = SessionLab::takeOf (b, 2);
    ASSERT_GE (taken, 2);
    ASSERT_TRUE (SessionLab::waitForState (
        a, [&] (auto& s) { return endIntOf (s, "chunks1") == taken; }, endLineWaitMs));

    b.signal (SIGKILL);
    ASSERT_NE (b.waitForExit (endLineWaitMs), 0);

    // Without a goodbye the link is declared dead by its keepalive checks (about 47 s).
    std::map<juce::String, juce::String> aState;
    EXPECT_TRUE (SessionLab::waitForState (
        a, [&] (auto& s) { return aState = s, s["lanes"] == "1:offline"; }, endLineWaitMs))
        << lab.logOf ("a");
    EXPECT_EQ (endIntOf (aState, "connected"), 0);
    EXPECT_EQ (endIntOf (aState, "chunks1"), taken);
    EXPECT_TRUE (lab.logOf ("a").contains ("reapFailedPairing slot 1: lane is named/cached - kept offline (D61)"));
}

TEST (SessionPeerEndToEnd, QuitWithFourLiveLinksEndsInBoundsWithNothingLeftRunning)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    const juce::StringArray peers { "p1", "p2", "p3", "p4" };
    juce::StringArray hosts { "a" };
    hosts.addArray (peers);
    DriverLab lab (hosts);
    ASSERT_TRUE (lab.ready());
    auto& a = lab.start ("a", { "--noise", "5" });
    a.writeLine ("gate solo");
    for (int i = 0; i < peers.size(); ++i)
    {
        ASSERT_TRUE (SessionLab::pair (a, lab.start (peers[i]))) << peers[i];
        // A new link offer withdraws one that has not opened yet: each link is up before the next is made.
        ASSERT_TRUE (SessionLab::waitForState (
            a, [&] (auto& s) { return endIntOf (s, "connected") == i + 1; }, endLineWaitMs))
            << lab.logOf ("a");
    }

    const auto begin = juce::Time::getMillisecondCounter();
    a.writeLine ("quit");
    const auto quitLine = a.waitForLine ("quit ", endLineWaitMs);
    // The driver says its quit line once every instance is closed, as a host would see it: what follows is the
    // process's own exit (the leak checker's scan of a sanitizer build among it), timed apart.
    const auto closedMs = juce::Time::getMillisecondCounter() - begin;
    const auto exitCode = a.waitForExit (endLineWaitMs);
    const auto exitedMs = juce::Time::getMillisecondCounter() - begin;
    a.collect (250); // whatever it said last
    EXPECT_EQ (exitCode, 0) << outputTail (a);
    const auto log = lab.logOf ("a");
    const auto teardown = log.fromFirstOccurrenceOf ("teardownEngine ENTER", false, false);
    // The links close one after another, each within its own bounds (a second for the channels' close, a second
    // for the last packets, five for the pipeline's stop), the pools drain within 4000 ms, and the WebRTC library's
    // release waits at most 5000 ms for a pipeline left to stop in the background: a quit is never held longer than
    // those add up to, however starved the machine.
    constexpr juce::uint32 linkBoundMs = 1000 + 1000 + 5000;
    constexpr juce::uint32 poolBoundMs = 4000;
    constexpr juce::uint32 releaseBoundMs = 5000;
    std::printf ("[ timing   ] closed after %u ms, exited after %u ms\n", closedMs, exitedMs);
    EXPECT_LT (closedMs, 4 * linkBoundMs + poolBoundMs + releaseBoundMs) << quitLine << "\n" << teardown;

    auto quit = fieldsOf (quitLine);
    auto baseline = lab.readyFields ("a");
    EXPECT_EQ (quit["ownThreads"], "0") << quitLine;
    // Every link's socket is closed; besides them only the WebRTC library's own wake-up descriptor stays, as the
    // library stays initialised for the life of the process.
    // A pipeline that did not stop within its bound (on a starved machine) is left to stop in the background so
    // that the quit is not held: its sockets and descriptors close after the quit line counted them.
    if (teardown.contains ("webrtc pipeline did not stop within"))
        std::printf ("[ note     ] a link's pipeline was left to stop in the background: descriptors not counted\n");
    else
    {
        EXPECT_LE (endIntOf (quit, "sockets"), endIntOf (baseline, "sockets")) << quitLine;
        EXPECT_LE (endIntOf (quit, "fds"), endIntOf (baseline, "fds") + libraryDescriptors)
            << quitLine << " against " << baseline["fds"] << "\n"
            << teardown;
    }
    for (int slot = 1; slot <= 4; ++slot)
        EXPECT_TRUE (log.contains ("teardownEngine: link " + juce::String (slot) + " reset begin"));
    EXPECT_TRUE (log.contains ("teardownEngine EXIT"));
}

} // namespace
} // namespace kestrove::rewrite::testing
