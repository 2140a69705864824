/*
 * Drives a transport's handlers, queue and counters directly, with no second peer. Messages, state
 * changes and candidates are handed in by calling the handler a live connection would reach, and
 * the effect is read back from the transport's counters and callbacks. Helper functions are
 * checked on plain input and output. The last two tests work on counts shared by the whole
 * process: the first of them starts from an instance count of 0, so nothing may still hold an
 * instance when it runs.
 */
#include "support/LogWatch.h"
#include "support/WaitUntil.h"

#include "engine/rtc/GstPeerConnection.h"
#include "engine/rtc/GstRtcCore.h"
#include "engine/rtc/RtcTransport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <future>

// These tests build transports but never negotiate, so nothing is gathered and nothing goes on any network.

namespace kestrove::rewrite::engine
{
namespace
{
IceConfig offline()
{
    IceConfig ice;
    ice.stunUrls.clear();
    return ice;
}

juce::MemoryBlock block (std::size_t size, char fill)
{
    juce::MemoryBlock m (size);
    m.fillWith ((juce::uint8)fill);
    return m;
}

// Reads each thread's name from its comm entry under /proc. The kernel keeps at most 15 characters
// of a name, so a longer prefix would match nothing; "Kestrove RTC" has 12. A thread that ends
// during the walk fails to read and is left out.
int threadsNamed (const std::string& prefix)
{
    int n = 0;
    if (DIR* dir = opendir ("/proc/self/task"))
    {
        while (auto* entry = readdir (dir))
        {
            std::ifstream comm (std::string ("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (std::getline (comm, name) && name.rfind (prefix, 0) == 0)
                ++n;
        }
        closedir (dir);
    }
    return n;
}

TEST (RtcTransport, SplitsRelayEntriesAtTheLastColonAndSkipsUnusableOnes)
{
    struct Case
    {
        std::string hostPort, host, port; // empty host: skipped
    };
    const Case cases[] = {
        { "relay.test:3478", "relay.test", "3478" },
        { "relay.test:03478", "relay.test", "03478" }, // the port text as written
        { "::1:3478", "::1", "3478" },
        { "[2001:db8::1]:3478", "[2001:db8::1]", "3478" },
        { "relay.test:0", "", "" },
        { "relay.test:000", "", "" },
        { ":3478", "", "" },
        { "relay.test:", "", "" },
        { "relay.test", "", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.hostPort);
        const auto server = turnServerFromEntry ({ c.hostPort, "u", "c", IceConfig::TurnTransport::tcp });
        ASSERT_EQ (server.has_value(), !c.host.empty());
        // For a skipped entry the assertion above passes with no server, so the fields may be read
        // only when there is one.
        if (server)
        {
            EXPECT_EQ (server->host, c.host);
            EXPECT_EQ (server->port, c.port);
            EXPECT_EQ (server->transport, IceConfig::TurnTransport::tcp);
        }
    }

    // Unusable entries alone still make a transport; so does a relay-only one.
    IceConfig ice = offline();
    // The first entry has no port and the second no host, so neither gives a usable relay.
    ice.turnServers = { { "relay.test", "u", "c" }, { ":1", "u", "c" } };
    ice.relayOnly = true;
    EXPECT_NO_THROW (RtcTransport (true, ice));
}

TEST (RtcTransport, RefusesAStunServerTheStackCannotUse)
{
    IceConfig ice = offline();
    // An https URL names no STUN server; the constructor must throw rather than return a transport
    // that lacks it.
    ice.stunUrls = { "https://stun.example.com" };
    EXPECT_THROW (RtcTransport (true, ice), std::invalid_argument);
}

TEST (RtcTransport, BoundsThePreOpenQueueKeepingTheNewestMessage)
{
    {
        RtcTransport t (true, offline());
        for (int i = 0; i < 5; ++i)
            t.send (block (1048576, (char)('a' + i)));
        // Five blocks of 1048576 bytes overrun the bound by one, so one message is dropped and
        // 4194304 bytes stay queued. With no channel open, bufferedAmount() reports this queue,
        // and nothing counts as sent.
        EXPECT_EQ (t.droppedPending.load(), 1u);
        EXPECT_EQ (t.pendingBytes.load(), 4u * 1048576);
        EXPECT_EQ (t.bufferedAmount(), 4u * 1048576);
        EXPECT_EQ (t.bytesSent.load(), 0u);
    }
    {
        RtcTransport t (true, offline());
        // A single message as large as the five blocks above, 5242880 bytes, is kept whole: the
        // bound does not drop the newest message, even when it alone is that big.
        t.send (block (5242880, 'x'));
        EXPECT_EQ (t.droppedPending.load(), 0u);
        EXPECT_EQ (t.pendingBytes.load(), 5242880u);
    } // destroyed with the queue still full: discarded unsent
}

TEST (RtcTransport, DropsAndCountsReceivedMessagesAbove262144Bytes)
{
    RtcTransport t (false, offline());
    std::vector<std::size_t> delivered;
    t.onMessage = [&] (const juce::MemoryBlock& m) { delivered.push_back (m.getSize()); };

    // One buffer serves both calls, since the length argument decides: 262145 is one byte over the
    // limit and 262144 exactly on it.
    const std::vector<std::uint8_t> big (262145, 1);
    t.handleChannelMessage (big.data(), 262145);
    t.handleChannelMessage (big.data(), 262144);
    t.handleOversizeMessage(); // announced by the adapter and skipped there

    EXPECT_EQ (delivered, std::vector<std::size_t> { 262144 });
    // One count comes from the 262145-byte message and one from handleOversizeMessage(). Dropped
    // bytes stay out of bytesReceived, which holds the delivered 262144 alone.
    EXPECT_EQ (t.oversizeReceived.load(), 2u);
    EXPECT_EQ (t.bytesReceived.load(), 262144u);
}

TEST (RtcTransport, ReportsAFailedConnectionOnce)
{
    RtcTransport t (true, offline());
    int failures = 0;
    t.onConnectionFailed = [&] { ++failures; };
    // No channel opens in this test, so the flag is set by hand; otherwise the last check would
    // pass without the failure having cleared anything.
    t.open = true;

    t.handleStateChange (GstPeerConnection::State::Connected);
    t.handleStateChange (GstPeerConnection::State::Disconnected); // ignored
    EXPECT_TRUE (t.open.load());
    EXPECT_EQ (failures, 0);

    t.handleStateChange (GstPeerConnection::State::Failed);
    // Closed follows Failed when a connection ends badly, and must not run the callback a second
    // time.
    t.handleStateChange (GstPeerConnection::State::Closed);
    EXPECT_EQ (failures, 1);
    EXPECT_FALSE (t.open.load());
}

TEST (RtcTransport, EmitsNothingBeforeADescriptionExistsAndNotesRelayCandidates)
{
    RtcTransport t (true, offline());
    int emitted = 0;
    t.onGatheredDescription = [&] (const std::string&, const std::string&) { ++emitted; };
    EXPECT_FALSE (t.emitLocalDescription());
    EXPECT_FALSE (t.descriptionEmitted.load()); // a later call may still succeed
    EXPECT_EQ (emitted, 0);

    std::vector<std::string> seen;
    t.onLocalCandidate = [&] (const std::string& c, const std::string& mid) { seen.push_back (c + "@" + mid); };
    // A host candidate is passed on to the callback but leaves the relay flag alone; only the "typ
    // relay" one below sets it.
    t.handleLocalCandidate ({ "candidate:1 1 UDP 2015363327 10.77.0.1 5000 typ host", "0" });
    EXPECT_FALSE (t.relayCandidateSeen.load());
    t.handleLocalCandidate ({ "candidate:2 1 UDP 1 10.77.0.3 50000 typ relay raddr 10.77.0.1 rport 5000", "0" });
    EXPECT_TRUE (t.relayCandidateSeen.load());
    EXPECT_EQ (seen.size(), 2u);
}

TEST (RtcTransport, StartsNoWriterThreadUntilAChannelIsBound)
{
    // The count is compared with a baseline, not with 0, so threads of that name left from
    // elsewhere do not disturb the result.
    const auto before = threadsNamed ("Kestrove RTC");
    {
        RtcTransport t (true, offline());
        // Queuing a message is not enough to start the writer; it waits in the queue and goes with
        // the transport.
        t.send (block (10, 'q'));
        EXPECT_EQ (threadsNamed ("Kestrove RTC"), before);
    }
    EXPECT_EQ (threadsNamed ("Kestrove RTC"), before);
}

TEST (RtcTransport, RelayFirstKeepsOnlyRelayCandidateLinesWithTheirLineEndings)
{
    // The srflx line ends in a bare line feed, so a filter that split only at CRLF would join it
    // to the relay line after it. The last line has no ending and contains "typ relay" without
    // being a candidate; it must come through unchanged.
    const std::string sdp = "v=0\r\n"
                            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                            "a=candidate:1 1 UDP 2015363327 10.77.0.1 5000 typ host\r\n"
                            "a=candidate:2 1 UDP 1677722111 203.0.113.7 5001 typ srflx raddr 10.77.0.1 rport 5000\n"
                            "a=candidate:3 1 UDP 16777215 10.77.0.3 50000 typ relay raddr 10.77.0.1 rport 5000\r\n"
                            "a=end-of-candidates\r\n"
                            "a=x-note:typ relay is not a candidate";
    const auto filtered = keepRelayCandidatesOnly (sdp);
    ASSERT_TRUE (filtered.has_value());
    EXPECT_EQ (*filtered, "v=0\r\n"
                          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                          "a=candidate:3 1 UDP 16777215 10.77.0.3 50000 typ relay raddr 10.77.0.1 rport 5000\r\n"
                          "a=end-of-candidates\r\n"
                          "a=x-note:typ relay is not a candidate");

    // With no relay candidate the result is empty, so a caller can tell this from a description
    // worth sending.
    EXPECT_FALSE (keepRelayCandidatesOnly ("v=0\r\na=candidate:1 1 UDP 1 10.0.0.1 1 typ host\r\n").has_value());
}

TEST (RtcTransport, LoadsTheLibraryForTheFirstInstanceAndCleansUpAfterTheLast)
{
    // Built before the first acquire, so lines logged by earlier tests are not counted.
    testing::LogWatch log;
    ASSERT_EQ (rtcInstanceCount(), 0);

    // If this release took the count to -1, the two acquires below would end at 1 instead of 2.
    rtcInstanceRelease(); // at 0: nothing
    rtcInstanceAcquire();
    rtcInstanceAcquire();
    EXPECT_EQ (rtcInstanceCount(), 2);
    EXPECT_EQ (log.countOccurrences ("RTC-LIFECYCLE: refcount 0->1, rtc::Preload() begin"), 1);
    EXPECT_EQ (log.countOccurrences ("RTC-LIFECYCLE: refcount 0->1, rtc::Preload() done"), 1);

    // The first load makes the DTLS certificate on a thread of its own, which the last release waits for like a
    // connection, for at most its bound: on loaded cores the certificate can take longer than that.
    ASSERT_TRUE (testing::waitUntil ([] { return gstRtcLiveConnections() == 0; }, 120000));

    // Goes from 2 to 1, so an instance remains and no cleanup may be logged yet.
    rtcInstanceRelease();
    EXPECT_EQ (log.countOccurrences ("rtc::Cleanup()"), 0);
    rtcInstanceRelease();
    EXPECT_EQ (rtcInstanceCount(), 0);
    EXPECT_EQ (log.countOccurrences ("RTC-LIFECYCLE: refcount 1->0, rtc::Cleanup() begin (joining global threads)"), 1);
    EXPECT_EQ (log.countOccurrences ("RTC-LIFECYCLE: refcount 1->0, rtc::Cleanup() done (global threads joined)"), 1);

    rtcInstanceAcquire(); // loads again
    rtcInstanceRelease();
    // The watch still covers the first load, so the total is 2.
    EXPECT_EQ (log.countOccurrences ("RTC-LIFECYCLE: refcount 0->1, rtc::Preload() done"), 2);
    EXPECT_EQ (gstRtcLiveConnections(), 0);
}

TEST (RtcTransport, AStopPastItsBoundCountsItsConnectionLiveUntilItEnds)
{
    using namespace std::chrono_literals;
    // Shared ownership, because the late callback can run after runWithinBound() has returned.
    auto late = std::make_shared<std::atomic<int>> (0);
    EXPECT_TRUE (runWithinBound ([] {}, 10000, [late] { ++*late; }));
    EXPECT_EQ (late->load(), 0) << "a stop in time reports nothing late";

    // A connection whose pipeline stop outlasts its bound (the stack busy with its DTLS certificate): the caller
    // goes on at the bound, and the library's release waits until the stop has really ended.
    auto release = std::make_shared<std::promise<void>>();
    const auto released = release->get_future().share();
    // Stands in for a real connection and raises the live count to 1; the late callback below
    // takes it back.
    noteConnectionStarted();
    EXPECT_FALSE (runWithinBound ([released] { released.wait(); }, 50,
                                  [late]
                                  {
                                      // Counted before the connection is noted as finished: that
                                      // note lets the cleanup complete, and the test reads this
                                      // counter right after.
                                      ++*late;
                                      noteConnectionFinished();
                                  }));
    const auto cleanup = gstRtcCleanup();
    // The stop is still blocked on the promise, so the cleanup must not be ready yet.
    EXPECT_EQ (cleanup.wait_for (200ms), std::future_status::timeout);
    EXPECT_EQ (gstRtcLiveConnections(), 1);
    // Lets the stop end, which runs the late callback, brings the live count to 0 and so completes
    // the cleanup. The 20 seconds are only an upper limit.
    release->set_value();
    EXPECT_EQ (cleanup.wait_for (20s), std::future_status::ready);
    EXPECT_EQ (late->load(), 1);
    EXPECT_EQ (gstRtcLiveConnections(), 0);
}

} // namespace
} // namespace kestrove::rewrite::engine
