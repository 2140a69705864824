// Getting a kept LAN lane's person back (a re-dial of the lane's last address) and the one relay retry of a LAN
// dial, with in-memory links; the re-dials reach a TCP listener of the test on loopback.

#include "connectivity/ConnectivityRig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
// Served by offerRelays() as the body of a 200 response, giving the relay fetch one TURN server
// with a username and credential.
constexpr const char* relayReply = R"({"iceServers":[{"urls":"turn:10.0.0.5:3478","username":"u","credential":"c"}]})";

/** A TCP listener on loopback that counts the connections it took. */
struct CountingListener
{
    // Port 0 is left in the address, so the system picks a free port. That lets two listeners run
    // side by side, as the beacon test needs. Once listen() has returned, the kernel completes
    // incoming connections by itself, so a dial can succeed before the test calls poll().
    CountingListener()
    {
        fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        EXPECT_EQ (::bind (fd, (sockaddr*) &address, sizeof (address)), 0);
        EXPECT_EQ (::listen (fd, 8), 0);
        // getsockname() reads this as the buffer size and writes back the address length. It has
        // to follow bind(), because the chosen port isn't known earlier.
        socklen_t length = sizeof (address);
        ::getsockname (fd, (sockaddr*) &address, &length);
        port = ntohs (address.sin_port);
    }
    // Accepted sockets stay open until here, so a dialled link doesn't see its peer hang up while
    // the test is still checking it.
    ~CountingListener()
    {
        for (auto taken : accepted)
            ::close (taken);
        ::close (fd);
    }

    /** Takes what is waiting; how many were taken in all. */
    int poll()
    {
        // The zero timeout keeps this from blocking, and accept4() is only reached when something
        // is waiting, so it can be used as a pumpUntil condition.
        pollfd p { fd, POLLIN, 0 };
        while (::poll (&p, 1, 0) > 0)
            accepted.push_back (::accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC));
        // A running total, not the number taken by this call: after one dial, repeated calls keep
        // returning 1, and a stray second dial would show as 2.
        return (int) accepted.size();
    }

    int fd = -1;
    int port = 0;
    std::vector<int> accepted;
};

struct ReconnectRig : ConnectivityRig
{
    ReconnectRig()
    {
        service().seams.lanAllowed = [] { return true; };
    }

    /** A kept lane whose last link came over the LAN from this address. */
    void keepLanLane (unsigned slot, const juce::String& name, int port)
    {
        // Brings the lane back without a link, then gives it the route an earlier LAN link would
        // have left, so requestReconnect() has an address to dial.
        service().restoreKeptLane (slot, name, startMs);
        ConnectivityServiceProbe::setLanRoute (service(), slot, "127.0.0.1", port, ConnectivityService::routeLan);
    }

    /** Relay credentials come from a stand-in; `fetches` counts the requests. */
    void offerRelays()
    {
        // Can be called again to put back seams a test has replaced; `fetches` keeps its count
        // when that happens.
        auto& seams = service().seams;
        seams.cloudOrigin = [] { return juce::String ("https://cloud.test"); };
        seams.cloudAccess = [] { return true; };
        seams.relayRequest = [this] (const engine::HttpRequest&, const std::function<bool()>&)
        {
            ++fetches;
            engine::HttpResponse response;
            response.status = 200;
            response.body = relayReply;
            return response;
        };
    }

    // Atomic because the fetch runs on the service's pool while the test thread reads the count.
    std::atomic<int> fetches { 0 };
};

TEST (LanReconnect, AKeptLanLaneIsRedialledOnceAndLiveOnesAreLeftAlone)
{
    ReconnectRig rig;
    CountingListener peer;
    rig.keepLanLane (2, "Kim", peer.port);
    // The state before any request: a lane with a remembered LAN route offers a re-dial.
    EXPECT_EQ (rig.service().getLaneState (2), ConnectivityService::laneLanRedial);

    ASSERT_TRUE (rig.service().requestReconnect (2));
    EXPECT_EQ (rig.service().getLaneAttempt (2), ConnectivityService::laneProgressing);
    EXPECT_TRUE (rig.service().requestReconnect (2)) << "an attempt runs";
    const auto dials = rig.service().getDialAttempts();
    ASSERT_EQ (dials.size(), 1u) << "and no second one is registered";
    EXPECT_EQ (dials[0].slot, 2);
    EXPECT_EQ (dials[0].port, peer.port);

    // Polling the listener inside the condition also accepts the connection; the wait ends only
    // when the link has reached slot 2 as well.
    ASSERT_TRUE (pumpUntil ([&] { return peer.poll() == 1 && rig.linkOf (2) != nullptr; }));
    EXPECT_TRUE (rig.isPresent (2)) << "the lane was kept and re-dialled on its own slot";
    EXPECT_FALSE (rig.service().requestReconnect (2)) << "its new link is up";

    rig.connect (3);
    rig.seat (4);
    EXPECT_FALSE (rig.service().requestReconnect (3)) << "a connected lane";
    EXPECT_FALSE (rig.service().requestReconnect (4)) << "a live link";
    EXPECT_FALSE (rig.service().requestReconnect (5)) << "no lane";
    // Gives a dial wrongly queued by the refused requests a chance to run; the total must still be
    // the 1 from the first re-dial.
    pumpMessages();
    EXPECT_EQ (peer.poll(), 1);
}

TEST (LanReconnect, TheRedialGoesWhereThePersonsLatestBeaconSaysTheyListen)
{
    const ConnectivityService::LanPeerId lastId { 1, 2, 3 }, newId { 9, 8, 7 };
    struct Beacon
    {
        ConnectivityService::LanPeerId id;
        const char* name;
        bool atTheNewPort;
    };
    struct Case
    {
        const char* what;
        std::vector<Beacon> beacons; // in the order they are heard
        bool dialsTheNewPort;
        ConnectivityService::LanPeerId dialledId;
    };
    // In the first case " kim " counts as "Kim" despite its case and spaces, and being heard later
    // it beats the old beacon, so the dial uses the new port and newId. "Lou" matches neither the
    // lane's id nor its name, so that dial falls back to the last port and lastId.
    const std::vector<Case> cases {
        { "their plug-in restarted: a new id under the same name, the old beacon still remembered",
          { { lastId, "Kim", false }, { newId, " kim ", true } },
          true,
          newId },
        { "their listener restarted under the same id", { { lastId, "Kim", true } }, true, lastId },
        { "someone else on that machine", { { newId, "Lou", true } }, false, lastId },
        { "nobody heard", {}, false, lastId },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ReconnectRig rig;
        CountingListener last, now;
        rig.keepLanLane (2, "Kim", last.port);
        ConnectivityServiceProbe::setLanPeerId (rig.service(), 2, lastId);
        for (const auto& beacon : c.beacons)
        {
            ConnectivityServiceProbe::observeLanPeer (rig.service(), beacon.id, beacon.name, "127.0.0.1",
                                                      beacon.atTheNewPort ? now.port : last.port);
            // Without a gap, a millisecond clock could give both beacons the same time and leave
            // no latest one.
            juce::Thread::sleep (5); // heard one after the other
        }

        ASSERT_TRUE (rig.service().requestReconnect (2));
        const auto dials = rig.service().getDialAttempts();
        ASSERT_EQ (dials.size(), 1u);
        EXPECT_EQ (dials[0].port, c.dialsTheNewPort ? now.port : last.port);
        EXPECT_TRUE (dials[0].peerId == c.dialledId);
        auto& reached = c.dialsTheNewPort ? now : last;
        auto& other = c.dialsTheNewPort ? last : now;
        EXPECT_TRUE (pumpUntil ([&] { return reached.poll() == 1 && rig.linkOf (2) != nullptr; }));
        // Checked after the link is up, so a dial that tried the other port first would be counted
        // here.
        EXPECT_EQ (other.poll(), 0);
        EXPECT_TRUE (rig.isPresent (2)) << "back on its own slot";
    }
}

TEST (LanReconnect, TheRelayRetryRunsOnlyWhenItCanAndOncePerLink)
{
    ReconnectRig rig;
    rig.offerRelays();
    auto& service = rig.service();
    rig.seat (2);

    // Each refusal spoils one condition and leaves the others good. The fetch count of 0
    // afterwards shows they are turned down before any request goes out.
    EXPECT_FALSE (service.maybeStartTurnRetryDial (2, "", 4000, "Lu", 0)) << "no host";
    EXPECT_FALSE (service.maybeStartTurnRetryDial (2, "127.0.0.1", 0, "Lu", 0)) << "no port";
    service.seams.cloudAccess = [] { return false; };
    EXPECT_FALSE (service.maybeStartTurnRetryDial (2, "127.0.0.1", 4000, "Lu", 0)) << "no cloud access";
    service.seams.cloudAccess = [] { return true; };
    service.seams.cloudOrigin = [] { return juce::String(); };
    EXPECT_FALSE (service.maybeStartTurnRetryDial (2, "127.0.0.1", 4000, "Lu", 0)) << "no cloud origin";
    EXPECT_EQ (rig.fetches.load(), 0);

    rig.offerRelays();
    // Succeeds after four refusals on the same link, so a refused call doesn't use up its one
    // retry.
    EXPECT_TRUE (service.maybeStartTurnRetryDial (2, "127.0.0.1", 4000, "Lu", 0));
    EXPECT_FALSE (service.maybeStartTurnRetryDial (2, "127.0.0.1", 4000, "Lu", 0)) << "one retry per link";
    // Seating the slot again gives it a new link, and the retry allowance goes with the link, not
    // the slot.
    rig.seat (2);
    EXPECT_TRUE (service.maybeStartTurnRetryDial (2, "127.0.0.1", 4000, "Lu", 0)) << "a new link may retry again";
}

TEST (LanReconnect, ARelayRetryDialsWithTheFetchedRelaysButNotAfterATeardown)
{
    for (const bool tornDown : { false, true })
    {
        SCOPED_TRACE (tornDown ? "torn down while fetching" : "running");
        ReconnectRig rig;
        rig.offerRelays();
        CountingListener peer;
        auto& service = rig.service();
        rig.seat (2);
        // The id is passed to the retry, which ties it to this registered attempt.
        const auto attemptId = service.registerDialAttempt ({}, "127.0.0.1", peer.port, 2);

        ASSERT_TRUE (service.maybeStartTurnRetryDial (2, "127.0.0.1", peer.port, "Mo", attemptId));
        if (tornDown)
        {
            // The fetch has finished and posted its result; the engine goes and comes back before it is read.
            ASSERT_TRUE (waitUntil ([&] { return rig.fetches.load() == 1; }));
            service.teardownEngine();
            // With the service running again, the late result can't be dropped merely because the
            // engine is down; it must be recognised as belonging to before the teardown.
            service.rearm();
        }
        if (tornDown)
        {
            // The teardown drained the fetch's pool, so its result is queued: a dial would start as it is read.
            pumpMessages();
            // Counts dial threads instead of connections, so a dial that has started but not yet
            // reached the listener is caught too.
            EXPECT_EQ (ConnectivityServiceProbe::lanDialThreads (service), 0u);
        }
        else
            EXPECT_TRUE (pumpUntil ([&] { return peer.poll() == 1; }));
        EXPECT_EQ (rig.fetches.load(), 1);
    }
}
} // namespace
} // namespace kestrove::rewrite::testing
