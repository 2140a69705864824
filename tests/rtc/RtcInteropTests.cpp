#include "rtc/RtcLab.h"
#include "support/WaitUntil.h"

// Our transport (tools/rtcpeer) against an independent WebRTC stack (aiortc, tools/interop/aiortc_peer.py),
// paired by pasted links inside network namespaces the tests create; nothing reaches any other network.

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int interopWaitMs = RtcLab::lineWaitMs;
constexpr int closeRounds = 10;
// On a sound link the remote sees our close within milliseconds; on loaded cores (this test pins each peer to one)
// it has taken seconds. A lost answer never closes it: the first round without a close ends the count.
constexpr int remoteCloseMs = 60000;
constexpr int silenceLimitMs = 30000;
constexpr int silenceMarginMs = 2000; // a few heartbeat ticks past the limit
constexpr int heldUpMs = 5000;        // what the window calls a held-up link

/** Pairs the two peers, ours offering or answering, and waits until both channels are open. */
bool pairAndOpen (LabProcess& ours, LabProcess& theirs, bool weOffer)
{
    const auto links = weOffer ? RtcLab::exchangeLinks (ours, theirs) : RtcLab::exchangeLinks (theirs, ours);
    return links.answer.isNotEmpty() && RtcLab::bothOpen (ours, theirs);
}

bool printed (const LabProcess& peer, const juce::String& line)
{
    return peer.seenLines().contains (line);
}

TEST (RtcInterop, OurCloseReachesTheRemoteEveryTimeAndTheirsReachesUs)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    SKIP_WITHOUT_AIORTC();
    RtcLab lab;
    ASSERT_TRUE (lab.ready());
    auto ours = lab.peerOnOneCpu ("a");
    auto theirs = lab.aiortcPeer ("b");

    // Our close is destroying the transport; the remote's channel closes only once the whole stream reset
    // exchange, our last answer included, has reached it. That answer leaves on a GStreamer thread while
    // the teardown goes on on another: on one CPU they take turns, so stopping too early shows.
    int seen = 0;
    for (int round = 0; round < closeRounds; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        ASSERT_TRUE (pairAndOpen (*ours, *theirs, round % 2 == 0));
        ours->writeLine ("close");
        ASSERT_TRUE (ours->waitForLine ("closed-local", interopWaitMs).isNotEmpty());
        if (theirs->waitForLine ("closed", remoteCloseMs).isEmpty())
            break;
        ++seen;
    }
    EXPECT_EQ (seen, closeRounds);

    ASSERT_TRUE (pairAndOpen (*ours, *theirs, true));
    theirs->writeLine ("close");
    ASSERT_TRUE (theirs->waitForLine ("closed-local", interopWaitMs).isNotEmpty());
    EXPECT_TRUE (ours->waitForLine ("closed", interopWaitMs).isNotEmpty());
    EXPECT_TRUE (theirs->waitForLine ("closed", interopWaitMs).isNotEmpty());
    EXPECT_EQ (statsOf (*ours).at ("failed"), "0");
}

TEST (RtcInterop, MessagesAboveWhatTheRemoteAnnouncesArriveInFramesThatFitIt)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    SKIP_WITHOUT_AIORTC();

    // 65536 is what most stacks announce; a smaller limit shows the frames follow the announcement.
    for (const int announced : { 65536, 16384 })
    {
        SCOPED_TRACE ("the remote announces " + std::to_string (announced));
        RtcLab lab;
        ASSERT_TRUE (lab.ready());
        auto ours = lab.peer ("a");
        auto theirs = lab.aiortcPeer ("b", { "--max-message-size", juce::String (announced) });
        const auto links = RtcLab::exchangeLinks (*ours, *theirs);
        ASSERT_TRUE (links.answer.isNotEmpty());
        ASSERT_TRUE (RtcLab::bothOpen (*ours, *theirs));

        for (const auto* size : { "1", "16384", "16385", "65536", "65537", "200000 1 zero", "262144" })
            sendFrom (*ours, size);
        EXPECT_EQ (waitForMessages (*theirs, 7), hashesOf (*ours, "sent "));
        EXPECT_EQ (statsOf (*theirs).at ("maxFrame").getIntValue(), announced); // filled, never exceeded

        // We announce what our stack delivers whole: they send up to that in one piece, more in fragments.
        EXPECT_TRUE (sdpOfLink (links.offer).contains ("a=max-message-size:65536\r\n"));
        for (const auto* size : { "65536", "66001", "262144" })
            sendFrom (*theirs, size);
        EXPECT_EQ (waitForMessages (*ours, 3), hashesOf (*theirs, "sent "));

        // Above what either end carries: refused here, counted and logged; the link goes on working.
        sendFrom (*ours, "262145");
        sendFrom (*ours, "10");
        const auto received = waitForMessages (*theirs, 8);
        ASSERT_EQ (received.size(), 8);
        EXPECT_TRUE (received[7].startsWith ("size=10 "));

        const auto stats = statsOf (*ours);
        EXPECT_EQ (stats.at ("refused"), "1");
        EXPECT_EQ (stats.at ("bytesSent"), juce::String (1 + 16384 + 16385 + 65536 + 65537 + 200000 + 262144 + 10));
        EXPECT_EQ (stats.at ("bytesReceived"), juce::String (65536 + 66001 + 262144));
        EXPECT_EQ (lab.waitForLog ("a", "PAIR: the data channel refused a message of 262145 bytes"), 1);
    }
}

TEST (RtcInterop, FramesThatCannotBeJoinedAreDroppedAndCounted)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    SKIP_WITHOUT_AIORTC();
    RtcLab lab;
    ASSERT_TRUE (lab.ready());
    auto ours = lab.peer ("a");
    auto theirs = lab.aiortcPeer ("b");
    ASSERT_TRUE (pairAndOpen (*ours, *theirs, false));

    // A partial message cut short by the start of another, a fragment without its start, an unknown kind;
    // then one whole message. Then a message above the 262144 bytes we accept, and one more.
    theirs->writeLine ("send-broken");
    ASSERT_TRUE (theirs->waitForLine ("sent ", interopWaitMs).isNotEmpty());
    sendFrom (*theirs, "262145");
    sendFrom (*theirs, "20");

    auto expected = hashesOf (*theirs, "sent ");
    expected.remove (1);
    EXPECT_EQ (waitForMessages (*ours, 2), expected);

    const auto stats = statsOf (*ours);
    EXPECT_EQ (stats.at ("droppedFragments"), "3");
    EXPECT_EQ (stats.at ("oversize"), "1");
    EXPECT_EQ (stats.at ("bytesReceived"), "70");
}

TEST (RtcInterop, TheSilenceLimitAppliesOnlyToARemoteThatSpeaksTheHeartbeat)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    SKIP_WITHOUT_AIORTC();
    RtcLab lab;
    ASSERT_TRUE (lab.ready());

    // Two links side by side, so that the two waits for the limit overlap: one remote never sends anything,
    // the other sends one heartbeat and a message, then nothing either.
    auto ours = lab.peer ("a");
    auto quiet = lab.aiortcPeer ("b");
    auto oursToo = lab.peer ("a");
    auto beating = lab.aiortcPeer ("b");
    ASSERT_TRUE (pairAndOpen (*ours, *quiet, true));
    ASSERT_TRUE (pairAndOpen (*oursToo, *beating, false));

    beating->writeLine ("heartbeat on");
    beating->writeLine ("heartbeat off");
    sendFrom (*beating, "5");
    ASSERT_EQ (waitForMessages (*oursToo, 1).size(), 1); // the channel is ordered: the heartbeat came first

    // The same goes for telling how long a remote has been unheard: the one that spoke the heartbeat is counted
    // quiet, the one that never did is not (its silence means nothing).
    EXPECT_TRUE (waitUntil ([&] { return statsOf (*oursToo).at ("quiet").getIntValue() >= heldUpMs; },
                            silenceLimitMs + interopWaitMs));
    EXPECT_EQ (statsOf (*ours).at ("quiet"), "0");

    // The quiet remote has been silent the longer of the two by the time the other one is declared failed.
    EXPECT_TRUE (oursToo->waitForLine ("failed", silenceLimitMs + interopWaitMs).isNotEmpty());
    ours->collect (silenceMarginMs);
    EXPECT_FALSE (printed (*ours, "failed"));

    sendFrom (*quiet, "5");
    EXPECT_EQ (waitForMessages (*ours, 1), hashesOf (*quiet, "sent "));
    sendFrom (*ours, "6");
    EXPECT_EQ (waitForMessages (*quiet, 1), hashesOf (*ours, "sent "));
    EXPECT_EQ (statsOf (*ours).at ("open"), "1");
}

} // namespace
} // namespace kestrove::rewrite::testing
