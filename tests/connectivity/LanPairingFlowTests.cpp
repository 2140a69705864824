// Pairing on the local network through the service's own flows, with in-memory links. The other side of each
// signalling connection is the test: one end of a socket pair, or a TCP connection on loopback that the test
// accepts. No beacon and no listener of the service runs here.

#include "connectivity/ConnectivityRig.h"

#include "engine/foundation/SettingsFile.h"
#include "engine/rtc/SignalSession.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <deque>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
using FlowMessage = engine::SignalMessage;
using Events = std::vector<juce::String>;

/** The other side of one signalling connection, played by the test. */
class PeerEnd
{
public:
    // Takes over the descriptor; the destructor closes it unless hangUp already has.
    explicit PeerEnd (int socket) : fd (socket) {}
    ~PeerEnd() { hangUp(); }

    // For use while the service still holds its end open: a plain write to a closed stream socket
    // raises SIGPIPE. The assertion also catches a frame that was only partly written.
    void send (std::uint8_t kind, const juce::String& text = {}, const juce::String& extra = {})
    {
        FlowMessage message;
        message.kind = kind;
        message.text = text;
        message.extra = extra;
        const auto frame = message.encode();
        ASSERT_EQ (::write (fd, frame.data(), frame.size()), (ssize_t) frame.size());
    }

    /** Sends unless the service has closed the connection already (no SIGPIPE then); whether it was written. */
    bool sendIfOpen (std::uint8_t kind, const juce::String& text = {}, const juce::String& extra = {})
    {
        FlowMessage message;
        message.kind = kind;
        message.text = text;
        message.extra = extra;
        const auto frame = message.encode();
        // On a closed connection the call returns -1, which differs from the frame size and so
        // gives false.
        return ::send (fd, frame.data(), frame.size(), MSG_NOSIGNAL) == (ssize_t) frame.size();
    }

    /** The next message the service sent, within the bound; kind 0 when none came. */
    FlowMessage next (int timeoutMs = 10000)
    {
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        // Queued messages are handed out first, even after the connection has closed. The wait is
        // cut into 50 ms slices so that the message thread keeps being pumped and the deadline is
        // looked at.
        while (received.empty() && ! closed && juce::Time::getMillisecondCounter() < until)
            readOnce (50);
        if (received.empty())
            return {};
        auto message = received.front();
        received.pop_front();
        return message;
    }

    /** Whether the service closed the connection within the bound (messages before the close are kept). */
    bool closedWithin (int timeoutMs)
    {
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        // A close is only seen by reading up to the end of the stream, so anything still in flight
        // is taken in on the way and stays available to next().
        while (! closed && juce::Time::getMillisecondCounter() < until)
            readOnce (50);
        return closed;
    }

    // May be called repeatedly: the descriptor becomes -1, so the destructor does nothing after a
    // test has hung up itself.
    void hangUp()
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }

private:
    void readOnce (int waitMs)
    {
        // What the service sends or closes may wait on the message thread, which is this one: a reader thread
        // posts a pairing's end (and the close of its connection) only after the hook the test waited for.
        pumpMessages();
        pollfd p { fd, POLLIN, 0 };
        // A timeout and a poll error are both treated as nothing read; the callers' loops decide
        // whether to try again.
        if (::poll (&p, 1, waitMs) <= 0)
            return;
        std::uint8_t bytes[engine::SignalFramer::maxReadBytes];
        const auto n = ::read (fd, bytes, sizeof (bytes));
        // Zero is an orderly end and a negative result an error such as a reset; either way no
        // more can come from this connection.
        if (n <= 0)
        {
            closed = true;
            return;
        }
        // A stream keeps no message boundaries, so one read can yield none, one or several
        // messages. The framer is a member so that a frame split across reads can be completed by
        // the next one.
        std::vector<FlowMessage> out;
        ASSERT_TRUE (framer.feed (bytes, (std::size_t) n, out));
        received.insert (received.end(), out.begin(), out.end());
    }

    int fd = -1;
    bool closed = false;
    engine::SignalFramer framer;
    std::deque<FlowMessage> received;
};

/** A rig whose processor records every LAN hook as "hook args", with LAN allowed for the service's flows. */
struct LanRig : ConnectivityRig
{
    LanRig()
    {
        // The seam reads the flag at each call, so a test can switch LAN off after the rig is
        // built.
        service().seams.lanAllowed = [this] { return lanAllowed.load(); };
        auto& p = processor;
        // Names are noted exactly as the hook delivers them, spaces included: a name of " ANN "
        // gives "request 1  ANN " with two spaces. Waits compare the whole string.
        p.onLanPairRequest = [this] (std::uint64_t id, const juce::String& name)
        { note ("request " + juce::String (id) + " " + name); };
        p.onLanConsentExpired = [this] (std::uint64_t id, const juce::String& name)
        { note ("expired " + juce::String (id) + " " + name); };
        p.onLanPairTimedOut = [this] (const juce::String& name) { note ("timedOut " + name); };
        p.onLanPairDropped = [this] (const juce::String& name) { note ("dropped " + name); };
        p.onLanConnectFailed = [this] (const juce::String& name) { note ("connectFailed " + name); };
        p.onLanPairDeclined = [this] (const juce::String& name) { note ("declined " + name); };
        p.onLanPeerAlreadyConnected = [this] (const juce::String& name) { note ("alreadyConnected " + name); };
        p.onLanDialAlreadyRunning = [this] (const juce::String& name) { note ("alreadyRunning " + name); };
    }

    /** The service accepted a connection from `address`; the test holds the other end. */
    std::unique_ptr<PeerEnd> acceptFrom (const juce::String& address)
    {
        // A Unix socket pair has no network address, so the session is told one as text and a test
        // can play any host. The service's session gets the first descriptor; the test keeps and
        // closes only the second.
        int fds[2];
        EXPECT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        service().onLanAccepted (std::make_shared<engine::SignalSession> (fds[0], address));
        return std::make_unique<PeerEnd> (fds[1]);
    }

    /** Pumps until the hook event was noted (bounded). */
    bool waitForEvent (const juce::String& event, int timeoutMs = 10000)
    {
        // Also true for an event noted before the call, so a test may act first and wait
        // afterwards without missing it.
        return pumpUntil ([&] { return count (event) > 0; }, timeoutMs);
    }

    int count (const juce::String& event)
    {
        // Taken here, in noted() and in note(), because a hook may fire on another thread while
        // the test is reading the list.
        const std::lock_guard<std::mutex> lock (eventsMutex);
        return (int) std::count (events.begin(), events.end(), event);
    }

    Events noted()
    {
        // Returns a copy made under the lock, so the caller can compare it while further events
        // come in.
        const std::lock_guard<std::mutex> lock (eventsMutex);
        return events;
    }

    /** The request id of the newest consent prompt, 0 when none. */
    std::uint64_t lastRequestId()
    {
        const auto requests = service().getPendingLanPairRequests();
        return requests.empty() ? 0 : requests.back().first;
    }

    /** The slot whose link the pairing brought up, 0 when none. */
    unsigned linkedSlot()
    {
        // Gives the lowest linked slot if there are several. Zero can mean "none" because slots
        // are counted from 1, and the tests poll on it to see a pairing being seated.
        for (unsigned slot = 1; slot <= 5; ++slot)
            if (linkOf (slot) != nullptr)
                return slot;
        return 0;
    }

    // Atomic because the service may ask from a thread other than the one that changes it.
    std::atomic<bool> lanAllowed { true };

private:
    void note (const juce::String& event)
    {
        const std::lock_guard<std::mutex> lock (eventsMutex);
        events.push_back (event);
    }

    std::mutex eventsMutex;
    Events events;
};

/** A TCP listener on loopback that the test accepts from. */
struct LoopbackListener
{
    explicit LoopbackListener (int backlog = 4)
    {
        fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        // The port was left at zero, so the system picks a free one, and getsockname below reads
        // back which. Tests therefore never collide on a fixed port.
        EXPECT_EQ (::bind (fd, (sockaddr*) &address, sizeof (address)), 0);
        // From here on the kernel completes handshakes by itself, so a dial can connect before the
        // test calls accept().
        EXPECT_EQ (::listen (fd, backlog), 0);
        socklen_t length = sizeof (address);
        ::getsockname (fd, (sockaddr*) &address, &length);
        port = ntohs (address.sin_port);
    }
    ~LoopbackListener() { close(); }

    /** The next connection, pumping the message thread meanwhile; null when none came in time. */
    std::unique_ptr<PeerEnd> accept (int timeoutMs = 10000)
    {
        int taken = -1;
        pumpUntil (
            [&]
            {
                // Polling first keeps accept4 from blocking this thread, which also has to deliver
                // the service's messages.
                pollfd p { fd, POLLIN, 0 };
                if (::poll (&p, 1, 10) > 0)
                    taken = ::accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC);
                return taken >= 0;
            },
            timeoutMs);
        return taken >= 0 ? std::make_unique<PeerEnd> (taken) : nullptr;
    }

    // Safe to repeat, as the destructor calls it too.
    void close()
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }

    int fd = -1;
    int port = 0;
};

// Different fill bytes make different peers, and the same byte always makes the same one.
ConnectivityService::LanPeerId peerIdOf (std::uint8_t fill)
{
    ConnectivityService::LanPeerId id {};
    id.fill (fill);
    return id;
}

TEST (LanPairingFlows, AnAcceptedRequestReplaysWhatItHeldInOrderThenAnswersAndTrickles)
{
    LanRig rig;
    const LogWatch log;
    auto peer = rig.acceptFrom ("10.0.0.2");
    peer->send (FlowMessage::introduction, "Ann");
    peer->send (FlowMessage::offer, "v=0 their offer");
    // One offer and 64 candidates: the held list keeps 64 messages, so the last candidate is dropped.
    for (int i = 1; i <= 64; ++i)
        peer->send (FlowMessage::candidate, "cand " + juce::String (i), "0");

    ASSERT_TRUE (rig.waitForEvent ("request 1 Ann"));
    const auto id = rig.lastRequestId();
    ASSERT_EQ (id, 1u);
    // The accept must wait for this line. Accepted sooner, messages still on their way would go
    // straight to the link, and the limit on held ones would not be reached.
    ASSERT_TRUE (log.waitForLine ("LAN pair request from 'Ann' holds 64 messages - dropping the rest until it is "
                                  "accepted",
                                  std::chrono::milliseconds (10000)));

    // Slot 0 asks for no particular lane. The call returns before the link exists, which is why
    // the slot is polled for next.
    ASSERT_TRUE (rig.service().acceptLanPair (id, 0, false));
    ASSERT_TRUE (pumpUntil ([&] { return rig.linkedSlot() != 0; }));
    const auto slot = rig.linkedSlot();
    auto* link = rig.linkOf (slot);
    EXPECT_EQ (rig.service().getRoute (slot), ConnectivityService::routeLan);

    // The offer and candidates 1 to 63 make up the 64 held messages, and they must reach the link
    // in the order they were sent.
    std::vector<std::string> expected { "offer v=0 their offer" };
    for (int i = 1; i <= 63; ++i)
        expected.push_back ("candidate cand " + std::to_string (i) + " 0");
    const auto seen = link->remoteSignalsSeen();
    // Has to be an assertion that stops the test: the comparison below takes a slice of the
    // expected length, which would run past the end of a shorter list.
    ASSERT_GE (seen.size(), expected.size());
    EXPECT_EQ (std::vector<std::string> (seen.begin(), seen.begin() + (long) expected.size()), expected);
    EXPECT_EQ (std::count (seen.begin(), seen.end(), "candidate cand 64 0"), 0) << "the 65th held message";

    // Sent after the accept, so it no longer passes through the held list and should come last on
    // the link.
    peer->send (FlowMessage::candidate, "late", "1");
    ASSERT_TRUE (pumpUntil (
        [&] { return ! link->remoteSignalsSeen().empty() && link->remoteSignalsSeen().back() == "candidate late 1"; }));

    // The link's own candidate must reach the peer behind the answer, so the two are read in that
    // order.
    link->trickle ({ "mine 1" });
    const auto answer = peer->next();
    EXPECT_EQ (answer.kind, FlowMessage::answer);
    EXPECT_EQ (answer.text, "v=0 answer");
    const auto candidate = peer->next();
    EXPECT_EQ (candidate.kind, FlowMessage::candidate);
    EXPECT_EQ (candidate.text, "mine 1");
    EXPECT_EQ (candidate.extra, "0");

    link->open();
    EXPECT_TRUE (pumpUntil ([&] { return rig.processor.getConnectedPeerCount() == 1; }));
    // The pairing stays seated once the peer is connected; only the consent request is gone.
    EXPECT_EQ (ConnectivityServiceProbe::seatedLanPairingCount (rig.service()), 1u);
    EXPECT_TRUE (rig.service().getPendingLanPairRequests().empty());
}

TEST (LanPairingFlows, AcceptingIntoAKeptLaneNeedsExactlyOneOfflineLaneOfThatName)
{
    // In every case the user asks for lane 3, and expectedSeat says where the pairing really
    // lands.
    struct Case
    {
        const char* what;
        std::vector<std::pair<unsigned, juce::String>> keptLanes;
        unsigned expectedSeat;
    };
    // Slot 1 is the free primary slot: a new lane goes there.
    const std::vector<Case> cases {
        { "the one lane of that name", { { 3, "Ann" } }, 3 },
        { "two lanes of that name", { { 3, "Ann" }, { 4, "ann" } }, 1 },
        { "a lane of another name", { { 3, "Bob" } }, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        LanRig rig;
        for (const auto& [slot, name] : c.keptLanes)
            rig.service().restoreKeptLane (slot, name, ConnectivityRig::startMs);
        auto peer = rig.acceptFrom ("10.0.0.9");
        // The spaces and capitals are deliberate: the lane is called "Ann", so the match has to
        // ignore both. By the same rule "Ann" and "ann" count as two lanes of one name, and
        // neither is taken.
        peer->send (FlowMessage::introduction, " ANN ");
        ASSERT_TRUE (rig.waitForEvent ("request 1  ANN "));
        ASSERT_TRUE (rig.service().acceptLanPair (1, 3, false));
        ASSERT_TRUE (pumpUntil ([&] { return rig.linkedSlot() != 0; }));
        EXPECT_EQ (rig.linkedSlot(), c.expectedSeat);
    }
}

TEST (LanPairingFlows, ARequesterThatHangsUpWhileTheAcceptWaitsForRelaysIsNotSeated)
{
    LanRig rig;
    const LogWatch log;
    std::atomic<bool> relaysAnswer { false };
    auto& seams = rig.service().seams;
    // An origin together with access makes the accept fetch relays before it seats a link, which
    // opens the gap this test needs.
    seams.cloudOrigin = [] { return juce::String ("https://cloud.test"); };
    seams.cloudAccess = [] { return true; };
    seams.relayRequest = [&relaysAnswer] (const engine::HttpRequest&, const std::function<bool()>& aborted)
    {
        // Holds the fetch until the test releases it or the service aborts it, for 30 s at most,
        // so a failing test cannot hang here. The empty response that follows brings no relays.
        waitUntil ([&] { return relaysAnswer.load() || aborted(); }, 30000);
        return engine::HttpResponse {};
    };

    auto peer = rig.acceptFrom ("10.0.0.8");
    peer->send (FlowMessage::introduction, "Nia");
    ASSERT_TRUE (rig.waitForEvent ("request 1 Nia"));
    ASSERT_TRUE (rig.service().acceptLanPair (1, 0, false)) << "parked behind the relay fetch";
    peer->hangUp();
    // The reader must have noticed the hang-up before the relays answer; otherwise the accept
    // could still find a live connection and seat it.
    ASSERT_TRUE (log.waitForLine ("startLanReader: pumpOnce(50) false", std::chrono::milliseconds (10000)));

    relaysAnswer = true;
    // The accept was already granted, so the user is told that it came to nothing, while no slot
    // and no pairing is left over.
    ASSERT_TRUE (rig.waitForEvent ("connectFailed Nia"));
    EXPECT_EQ (rig.linkedSlot(), 0u);
    EXPECT_EQ (ConnectivityServiceProbe::lanPairingCount (rig.service()), 0u);
}

TEST (LanPairingFlows, ADeclinedRequestGetsOneRefusalAndCannotBeAcceptedAfterwards)
{
    LanRig rig;
    auto peer = rig.acceptFrom ("10.0.0.3");
    peer->send (FlowMessage::introduction, "Bob");
    ASSERT_TRUE (rig.waitForEvent ("request 1 Bob"));

    // Neither 0 nor 99 belongs to a request, so both calls must leave request 1 pending. The
    // second refusal of 1 finds it already answered.
    rig.service().refuseLanPair (0);
    rig.service().refuseLanPair (99);
    rig.service().refuseLanPair (1);
    rig.service().refuseLanPair (1);
    EXPECT_EQ (peer->next().kind, FlowMessage::refusal);
    EXPECT_TRUE (peer->closedWithin (5000));
    // With the close already seen and the queue empty, this returns at once with kind 0; a second
    // refusal would have been kept while waiting for the close.
    EXPECT_EQ (peer->next (100).kind, 0) << "one refusal only";
    EXPECT_FALSE (rig.service().acceptLanPair (1, 0, false));
    EXPECT_TRUE (rig.service().getPendingLanPairRequests().empty());
    EXPECT_EQ (rig.linksMade(), 0);
}

TEST (LanPairingFlows, AnUnansweredRequestIsWithdrawnWhenItsConsentBudgetRunsOut)
{
    LanRig rig;
    auto peer = rig.acceptFrom ("10.0.0.4");
    peer->send (FlowMessage::introduction, "Cy");
    ASSERT_TRUE (rig.waitForEvent ("request 1 Cy"));

    // The service runs on the rig's clock, so the budget passes without real waiting. The extra
    // millisecond puts the time beyond the limit rather than on it.
    rig.clockMs += ConnectivityService::lanConsentBudgetMs + 1;
    ASSERT_TRUE (rig.waitForEvent ("expired 1 Cy"));
    EXPECT_TRUE (peer->closedWithin (5000));
    // Waits for the pairing to be gone before the event is counted, so that a report made during
    // its removal is included.
    EXPECT_TRUE (pumpUntil ([&] { return ConnectivityServiceProbe::lanPairingCount (rig.service()) == 0; }));
    EXPECT_EQ (rig.count ("expired 1 Cy"), 1);
    EXPECT_FALSE (rig.service().acceptLanPair (1, 0, false));
}

TEST (LanPairingFlows, ANewerRequestOfTheSamePersonReplacesTheFirstAndASixthPushesOutTheOldest)
{
    LanRig rig;
    auto first = rig.acceptFrom ("10.0.0.5");
    first->send (FlowMessage::introduction, "Dee");
    ASSERT_TRUE (rig.waitForEvent ("request 1 Dee"));
    // The same name from the same address counts as the same person, so request 1 is withdrawn as
    // soon as request 2 is there.
    auto second = rig.acceptFrom ("10.0.0.5");
    second->send (FlowMessage::introduction, "Dee");
    ASSERT_TRUE (rig.waitForEvent ("request 2 Dee"));
    ASSERT_TRUE (rig.waitForEvent ("expired 1 Dee"));
    EXPECT_TRUE (first->closedWithin (5000));
    ASSERT_TRUE (pumpUntil ([&] { return ConnectivityServiceProbe::pendingLanRequestCount (rig.service()) == 1; }));

    std::vector<std::unique_ptr<PeerEnd>> others;
    // Requests 3 to 6 join request 2, which makes five pending. Each is awaited so that the ids
    // and the age order are certain.
    for (int i = 3; i <= 6; ++i)
    {
        others.push_back (rig.acceptFrom ("10.0.1." + juce::String (i)));
        others.back()->send (FlowMessage::introduction, "P" + juce::String (i));
        ASSERT_TRUE (rig.waitForEvent ("request " + juce::String (i) + " P" + juce::String (i)));
    }
    // This connection never introduces itself; being accepted is enough to push out request 2.
    // Requests 3 to 6 and the newcomer make five again.
    auto sixth = rig.acceptFrom ("10.0.1.7");
    EXPECT_EQ (second->next().kind, FlowMessage::refusal) << "the oldest request made room";
    EXPECT_TRUE (rig.waitForEvent ("expired 2 Dee"));
    EXPECT_EQ (rig.count ("request 2 Dee"), 1);
    EXPECT_EQ (ConnectivityServiceProbe::pendingLanRequestCount (rig.service()), 5u);
}

TEST (LanPairingFlows, TheDiallerIntroducesItselfOffersAndTricklesAndReportsADeclineOnce)
{
    LanRig rig;
    LoopbackListener listener;
    rig.service().connectToLanPeer ("127.0.0.1", listener.port, peerIdOf (7), "Eve");
    auto peer = listener.accept();
    ASSERT_NE (peer, nullptr);

    // The connection is seated on the message thread; the introduction goes out then.
    ASSERT_TRUE (pumpUntil ([&] { return rig.linkedSlot() != 0 && rig.linkOf (rig.linkedSlot())->channelOpened; }));
    const auto introduction = peer->next();
    EXPECT_EQ (introduction.kind, FlowMessage::introduction);
    EXPECT_EQ (introduction.text, rig.processor.getDisplayName());
    // Read only after the link is seated, because the dial itself runs apart from the message
    // thread.
    const auto slot = rig.linkedSlot();
    auto* link = rig.linkOf (slot);
    EXPECT_TRUE (link->offerer);

    // The dialler is the offering side, so its offer has to go out ahead of its first candidate.
    link->trickle ({ "c1" });
    const auto offer = peer->next();
    EXPECT_EQ (offer.kind, FlowMessage::offer);
    EXPECT_EQ (offer.text, "v=0 offer");
    EXPECT_EQ (peer->next().text, "c1");

    peer->send (FlowMessage::answer, "v=0 their answer");
    peer->send (FlowMessage::candidate, "r1", "0");
    // Waits for both signals, since the comparison below needs the complete list in order.
    ASSERT_TRUE (pumpUntil ([&] { return link->remoteSignalsSeen().size() == 2; }));
    EXPECT_EQ (link->remoteSignalsSeen(), (std::vector<std::string> { "answer v=0 their answer", "candidate r1 0" }));

    peer->send (FlowMessage::refusal);
    // The hang-up right after the refusal is the risky part: on its own it could count as a
    // dropped pairing and add a second report.
    peer->hangUp();
    ASSERT_TRUE (rig.waitForEvent ("declined Eve"));
    // Once the pairing is gone nothing more should be reported for it, so the full event list can
    // be compared.
    ASSERT_TRUE (pumpUntil ([&] { return ConnectivityServiceProbe::lanPairingCount (rig.service()) == 0; }));
    EXPECT_EQ (rig.noted(), (Events { "declined Eve" })) << "a decline is the pairing's one report";
    EXPECT_TRUE (rig.service().getDialAttempts().empty());
    EXPECT_EQ (rig.linkOf (slot), nullptr);
}

TEST (LanPairingFlows, ARestartedPeerPickedFromTheNearbyListDialsIntoItsKeptLane)
{
    // Kay's plug-in restarted: her beacon carries a new LAN id and port. The kept lane on slot 3 holds her take
    // and remembers her last LAN link (id 1, 127.0.0.1, an old port). Slot 1 is the free primary slot.
    struct Case
    {
        // The service picks lane 3 only when name and last address both match and a single lane
        // fits. If either differs, or two lanes fit, the dial goes to slot 1.
        const char* what;
        juce::String laneHost;
        std::vector<std::pair<unsigned, juce::String>> keptLanes;
        unsigned expectedSeat;
    };
    const std::vector<Case> cases {
        { "her name from her lane's address", "127.0.0.1", { { 3, "Kay" } }, 3 },
        { "her name from another address", "10.0.0.7", { { 3, "Kay" } }, 1 },
        { "another name from her lane's address", "127.0.0.1", { { 3, "Lou" } }, 1 },
        { "two lanes of her name at that address", "127.0.0.1", { { 3, "Kay" }, { 4, "kay" } }, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        LanRig rig;
        for (const auto& [slot, name] : c.keptLanes)
        {
            rig.service().restoreKeptLane (slot, name, ConnectivityRig::startMs);
            rig.cacheChunk (slot);
            ConnectivityServiceProbe::setLanRoute (rig.service(), slot, c.laneHost, 45001,
                                                   ConnectivityService::routeLan);
            // The lane remembers id 1 while the dial carries id 2, so the id cannot decide the
            // seat; name and address have to.
            ConnectivityServiceProbe::setLanPeerId (rig.service(), slot, peerIdOf (1));
        }
        LoopbackListener listener;
        // Another spelling of the name on purpose: the leading space and the capitals must not
        // keep it from matching "Kay".
        rig.service().connectToLanPeer ("127.0.0.1", listener.port, peerIdOf (2), " KAY");
        auto peer = listener.accept();
        ASSERT_NE (peer, nullptr);
        ASSERT_TRUE (pumpUntil ([&] { return rig.linkedSlot() != 0; }));
        EXPECT_EQ (rig.linkedSlot(), c.expectedSeat);
        for (const auto& [slot, name] : c.keptLanes)
        {
            int takes = 0;
            rig.processor.getPeerSlots().withStore ((int) slot, [&takes] (engine::ChunkStore& store)
                                                    { takes = store.getEntryCount(); });
            // Every lane is checked, not just the chosen one: reconnecting must not empty its
            // store, and neither may a dial that goes elsewhere.
            EXPECT_EQ (takes, 1) << "lane " << slot << " keeps its take";
        }
        if (c.expectedSeat == 3)
            EXPECT_EQ (rig.service().getDialAttempts().front().slot, 3) << "the dial is the lane's reconnect";
    }
}

TEST (LanPairingFlows, APeerWhoHadAskedToJoinAndRestartedIsDialledIntoTheirLane)
{
    // Kay asked to join from 127.0.0.1 and was accepted: this side never dialled her.
    LanRig rig;
    auto kay = rig.acceptFrom ("127.0.0.1");
    kay->send (FlowMessage::introduction, "Kay");
    ASSERT_TRUE (rig.waitForEvent ("request 1 Kay"));
    ASSERT_TRUE (rig.service().acceptLanPair (1, 0, false));
    ASSERT_TRUE (pumpUntil ([&] { return rig.linkedSlot() != 0; }));
    const auto lane = rig.linkedSlot();
    // Name and chunk are what keep the lane when its link closes; an empty, unnamed slot would be
    // released.
    rig.nameLane (lane, "Kay");
    rig.cacheChunk (lane);
    rig.linkOf (lane)->open();
    ASSERT_TRUE (pumpUntil ([&] { return rig.processor.getConnectedPeerCount() == 1; }));

    // Her plug-in restarts: the link drops, the lane stays offline with her take, and she is back in the nearby
    // list under a new id and port. The user picks her there.
    rig.linkOf (lane)->close();
    kay->hangUp();
    ASSERT_TRUE (pumpUntil ([&] { return rig.service().isLinkDead (lane); }, 60000));
    LoopbackListener listener;
    rig.service().connectToLanPeer ("127.0.0.1", listener.port, peerIdOf (2), "Kay");
    // The dial is recorded within the call, before any connection is accepted, so the chosen lane
    // can be checked right away.
    const auto dials = rig.service().getDialAttempts();
    ASSERT_EQ (dials.size(), 1u);
    EXPECT_EQ (dials.front().slot, (int) lane) << "the dial is her lane's reconnect";
    auto peer = listener.accept();
    ASSERT_NE (peer, nullptr);
    // Exactly one means that the old pairing has gone and the new one is seated.
    ASSERT_TRUE (pumpUntil ([&] { return ConnectivityServiceProbe::seatedLanPairingCount (rig.service()) == 1; }));
    int takes = 0;
    rig.processor.getPeerSlots().withStore ((int) lane,
                                            [&takes] (engine::ChunkStore& store) { takes = store.getEntryCount(); });
    EXPECT_EQ (takes, 1) << "her lane keeps its take";
}

TEST (LanPairingFlows, ADialedPeerThatNeverAnswersIsReportedOnceWhenTheBudgetRunsOut)
{
    LanRig rig;
    LoopbackListener listener;
    rig.service().connectToLanPeer ("127.0.0.1", listener.port, peerIdOf (8), "Fay");
    // The connection is taken but never answered, so only the budget can end the attempt.
    auto peer = listener.accept();
    ASSERT_NE (peer, nullptr);
    ASSERT_TRUE (pumpUntil ([&] { return rig.linkedSlot() != 0; }));

    rig.clockMs += ConnectivityService::lanConsentBudgetMs + 1;
    ASSERT_TRUE (rig.waitForEvent ("timedOut Fay"));
    EXPECT_TRUE (peer->closedWithin (5000));
    // The dial record has to go as well, or a later dial to the same endpoint would be refused as
    // already running.
    ASSERT_TRUE (pumpUntil ([&] { return rig.service().getDialAttempts().empty(); }));
    EXPECT_EQ (rig.count ("timedOut Fay"), 1);
    EXPECT_EQ (rig.linkedSlot(), 0u);
}

TEST (LanPairingFlows, ADialThatCannotConnectReportsCouldNotReach)
{
    LanRig rig;
    int refusedPort = 0;
    {
        // The listener closes at the end of this block, leaving a port that was free a moment ago
        // and now refuses connections.
        LoopbackListener gone;
        refusedPort = gone.port;
    }
    rig.service().connectToLanPeer ("127.0.0.1", refusedPort, peerIdOf (9), "Gil");
    // A refused connection is reported through the same hook as an unanswered one, and this time
    // the rig's clock was not moved.
    ASSERT_TRUE (rig.waitForEvent ("timedOut Gil"));
    EXPECT_TRUE (rig.service().getDialAttempts().empty());
    EXPECT_EQ (rig.linksMade(), 0);
}

TEST (LanPairingFlows, DialsThatMustNotRunAreRefusedWithoutDialling)
{
    struct Case
    {
        // arrange brings about the one condition that forbids the dial, and event is the single
        // report the user should get.
        const char* what;
        std::function<void (LanRig&)> arrange;
        juce::String event;
    };
    const auto id = peerIdOf (5);
    const std::vector<Case> cases {
        { "a dial to the same endpoint runs",
          [] (LanRig& rig) { rig.service().registerDialAttempt (peerIdOf (1), "127.0.0.1", 45000, 0); },
          "alreadyRunning Hal" },
        { "that peer id is connected",
          [id] (LanRig& rig)
          {
              // Connected by id but given no name, so the match cannot come from the name; the
              // next case is the reverse.
              rig.connect (2);
              ConnectivityServiceProbe::setLanPeerId (rig.service(), 2, id);
          },
          "alreadyConnected Hal" },
        { "that person is live by name",
          [] (LanRig& rig)
          {
              rig.connect (3);
              rig.nameLane (3, "Hal");
          },
          "alreadyConnected Hal" },
        { "LAN is off", [] (LanRig& rig) { rig.lanAllowed = false; }, "connectFailed Hal" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        LanRig rig;
        c.arrange (rig);
        // Counted after arrange, because some cases add a dial record or a link of their own. The
        // refused dial must add nothing to either.
        const auto dialsBefore = rig.service().getDialAttempts().size();
        const auto linksBefore = rig.linksMade();
        rig.service().connectToLanPeer ("127.0.0.1", 45000, id, "Hal");
        EXPECT_TRUE (rig.waitForEvent (c.event));
        // Comparing the whole list also rules out a second report beside the expected one.
        EXPECT_EQ (rig.noted(), (Events { c.event }));
        EXPECT_EQ (rig.service().getDialAttempts().size(), dialsBefore);
        EXPECT_EQ (ConnectivityServiceProbe::lanDialThreads (rig.service()), 0u);
        EXPECT_EQ (rig.linksMade(), linksBefore);
    }
}

TEST (LanPairingFlows, TearingASlotDownEndsItsLanPairingAndItsDialRecord)
{
    LanRig rig;
    LoopbackListener listener;
    rig.service().connectToLanPeer ("127.0.0.1", listener.port, peerIdOf (3), "Jo");
    auto peer = listener.accept();
    ASSERT_NE (peer, nullptr);
    ASSERT_TRUE (pumpUntil ([&] { return rig.linkedSlot() != 0 && rig.linkOf (rig.linkedSlot())->channelOpened; }));
    const auto slot = rig.linkedSlot();
    ASSERT_EQ (ConnectivityServiceProbe::seatedLanPairingCount (rig.service()), 1u);
    ASSERT_EQ (rig.service().getDialAttempts().size(), 1u);

    const LogWatch log;
    rig.service().teardownSlot (slot, false);
    // Checked without pumping: the pairing and its dial record must be gone by the time
    // teardownSlot returns, not in some later message.
    EXPECT_EQ (ConnectivityServiceProbe::seatedLanPairingCount (rig.service()), 0u);
    EXPECT_TRUE (rig.service().getDialAttempts().empty());
    EXPECT_TRUE (log.contains ("teardownSlot " + juce::String (slot) +
                               ": LAN pairing 'Jo' quiesced (reader joined) ahead of its transport"));
    EXPECT_TRUE (peer->closedWithin (5000)) << "the signalling connection ends with the slot's link";
    // A report could have been posted rather than made directly, so the queue is drained before
    // the list is found empty.
    pumpMessages();
    EXPECT_EQ (rig.noted(), Events {}) << "a pairing the service ended is not a failure to report";
}

TEST (LanPairingFlows, AnOldPairingOfARelinkedLaneNeitherSignalsToNorTearsDownItsNewLink)
{
    LanRig rig;
    auto first = rig.acceptFrom ("10.0.0.2");
    first->send (FlowMessage::introduction, "Ann");
    ASSERT_TRUE (rig.waitForEvent ("request 1 Ann"));
    ASSERT_TRUE (rig.service().acceptLanPair (1, 0, false));
    ASSERT_TRUE (pumpUntil ([&] { return rig.linkedSlot() != 0; }));
    const auto slot = rig.linkedSlot();
    // The name makes the lane survive the close of its link, so the second request has a slot to
    // return to.
    rig.nameLane (slot, "Ann");
    rig.linkOf (slot)->open();
    ASSERT_TRUE (pumpUntil ([&] { return rig.processor.getConnectedPeerCount() == 1; }));

    // The link drops; the lane is kept offline, and Ann asks again from another connection.
    rig.linkOf (slot)->close();
    ASSERT_TRUE (pumpUntil ([&] { return rig.service().isLinkDead (slot); }, 60000));
    auto second = rig.acceptFrom ("10.0.0.2");
    second->send (FlowMessage::introduction, "Ann");
    ASSERT_TRUE (rig.waitForEvent ("request 2 Ann"));
    ASSERT_TRUE (rig.service().acceptLanPair (2, slot, false));
    // The link count is needed because the slot may still show the dead first link; only the
    // second link made is the one wanted.
    ASSERT_TRUE (pumpUntil ([&] { return rig.linksMade() == 2 && rig.linkOf (slot) != nullptr; }));
    auto* relinked = rig.linkOf (slot);
    // Remembered so that a teardown and relink behind the test's back would show, even if the slot
    // looked occupied again.
    const auto generation = rig.service().getLinkGeneration (slot);

    // The first connection still talks, then ends, while the new link negotiates.
    first->sendIfOpen (FlowMessage::candidate, "stale", "0");
    first->hangUp();
    // Gives the service time to drop the old pairing; the one left must be the second. Any
    // teardown it posted runs in the pump that follows.
    ASSERT_TRUE (pumpUntil ([&] { return ConnectivityServiceProbe::seatedLanPairingCount (rig.service()) == 1; }));
    pumpMessages();

    EXPECT_EQ (rig.count ("timedOut Ann"), 0);
    EXPECT_NE (rig.service().getLaneAttempt (slot), ConnectivityService::laneFailed);
    EXPECT_EQ (rig.service().getLinkGeneration (slot), generation);
    // Stops the test on a mismatch, because the old pointer is used on the next lines and would
    // dangle if the link had been replaced.
    ASSERT_EQ (rig.linkOf (slot), relinked) << "the new link was torn down";
    const auto seen = relinked->remoteSignalsSeen();
    EXPECT_EQ (std::count (seen.begin(), seen.end(), "candidate stale 0"), 0) << "the old session's candidate";

    // The new session must still reach the link after the old one has ended, which shows that the
    // stale signals were turned away by session and not by slot.
    second->send (FlowMessage::candidate, "fresh", "0");
    EXPECT_TRUE (pumpUntil (
        [&]
        {
            const auto now = relinked->remoteSignalsSeen();
            return std::count (now.begin(), now.end(), "candidate fresh 0") == 1;
        }));
}

TEST (LanPairingFlows, ARequestersNameReachesThePromptAndTheLogWithoutControlOrReorderingCharacters)
{
    struct Case
    {
        const char* what;
        juce::String sent;
        juce::String shown;
    };
    // U+202E reverses the display order of the text after it, which could make a name read as
    // something else. The isolate and the mark used below also steer text direction without being
    // visible.
    const auto rlo = juce::String::charToString ((juce::juce_wchar) 0x202E);
    const auto isolate = juce::String::charToString ((juce::juce_wchar) 0x2066);
    // Only the unwanted characters go; the printable rest stays. "\x1b[2J" therefore becomes the
    // harmless text "[2J". In the last row ten escapes stand before 100 letters: cutting to 64
    // first would leave 54 letters, while cleaning first leaves the full 64.
    const std::vector<Case> cases {
        { "right-to-left override", "Ann" + rlo + "gpj.exe", "Anngpj.exe" },
        { "bidirectional isolate and mark", isolate + "Ann" + juce::String::charToString ((juce::juce_wchar) 0x200F),
          "Ann" },
        { "a newline forging a log line", "Ann\nCONN[HUB:0000] LAN pair accepted: 'Ann' -> slot 1",
          "AnnCONN[HUB:0000] LAN pair accepted: 'Ann' -> slot 1" },
        { "terminal escape sequences", "\x1b[2J\x1b[31mAnn\x07", "[2J[31mAnn" },
        { "over-long, cut after the clean-up",
          juce::String::repeatedString ("\x1b", 10) + juce::String::repeatedString ("x", 100),
          juce::String::repeatedString ("x", 64) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        LanRig rig;
        const LogWatch log;
        auto peer = rig.acceptFrom ("10.0.0.6");
        peer->send (FlowMessage::introduction, c.sent);
        ASSERT_TRUE (rig.waitForEvent ("request 1 " + c.shown));
        const auto pending = rig.service().getPendingLanPairRequests();
        ASSERT_EQ (pending.size(), 1u);
        EXPECT_EQ (pending.front().second, c.shown);
        EXPECT_EQ (log.countLinesContaining ("LAN pair request from"), 1);
        // Finding the whole name inside one line proves that the newline case was not split into
        // two.
        EXPECT_EQ (log.countLinesContaining ("LAN pair request from '" + c.shown + "' (consent pending)"), 1);
    }
}

TEST (LanPairingFlows, TeardownJoinsADialStillInItsConnect)
{
    LanRig rig;
    // A listener whose accept queue is full drops further handshakes: the dial's connect stays pending.
    LoopbackListener full (0);
    // This connection takes the only place in the queue and is held open to the end, so that the
    // service's dial cannot slip in.
    const int queued = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = htons ((std::uint16_t) full.port);
    ASSERT_EQ (::connect (queued, (sockaddr*) &address, sizeof (address)), 0);

    rig.service().connectToLanPeer ("127.0.0.1", full.port, peerIdOf (6), "Ida");
    // The teardown must meet a dial that is really running, so its thread is awaited first.
    ASSERT_TRUE (pumpUntil ([&] { return ConnectivityServiceProbe::lanDialThreads (rig.service()) == 1; }));

    const auto before = juce::Time::getMillisecondCounter();
    rig.service().teardownEngine();
    // Finishing sooner than the connect timeout shows that the pending connect was broken off and
    // not simply waited out.
    EXPECT_LT (juce::Time::getMillisecondCounter() - before, (juce::uint32) engine::LanDialer::connectTimeoutMs);
    EXPECT_EQ (ConnectivityServiceProbe::lanDialThreads (rig.service()), 0u) << "no dial outlives the teardown";
    // A result posted by the ended dial would be delivered here, and it must not seat a link.
    pumpMessages();
    EXPECT_EQ (rig.linksMade(), 0);
    ::close (queued);
}

TEST (LanStartUp, NoListenerOrBeaconsUnlessTheSettingAndTheEnvironmentAllowIt)
{
    struct Case
    {
        const char* environment;
        bool setting;
        juce::String line;
    };
    // Each case allows one of the two switches and denies the other, so either denial alone has to
    // be enough. The log line tells which one was decisive.
    const std::vector<Case> cases {
        { "off", true, "LAN-DISCOVERY: disabled by the environment (TAVORINE_LAN=off)" },
        { "on", false,
          "LAN-DISCOVERY: disabled by setting - not advertising and not listening; pairing is code or paste-link "
          "only" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.environment);
        const ScopedEnv environment ("TAVORINE_LAN", c.environment);
        // Written before the processor is built, because the checks come straight after its
        // construction with no later chance to apply the setting.
        engine::settingsFile().setValue ("lanAutoConnectEnabled", c.setting);
        const LogWatch log;
        {
            PluginProcessor processor (false);
            auto& service = processor.getConnectivity();
            EXPECT_EQ (service.getLanListenerPort(), 0);
            EXPECT_FALSE (service.isLanDiscoveryRunning());
            EXPECT_EQ (service.getLanPeerId(), ConnectivityService::LanPeerId {});
        }
        EXPECT_EQ (log.countLinesContaining (c.line), 1);
        // Removed so that the value does not carry over into tests that expect the setting to be
        // absent.
        engine::settingsFile().removeValue ("lanAutoConnectEnabled");
    }
}
} // namespace
} // namespace kestrove::rewrite::testing
