// The lifetime of LAN pairings: a reader is never joined from itself, and a service that goes without its
// teardown (the host's process exit) quiesces its pairings instead of destroying joinable threads.

#include "connectivity/ConnectivityRig.h"

#include "engine/rtc/SignalSession.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
using LifetimeLanPairing = ConnectivityService::LanPairing;

// A pairing whose session is one end of a socket pair, its reader pumping the session until `stop`.
struct PairingOnSocketPair
{
    PairingOnSocketPair()
    {
        int fds[2];
        EXPECT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        pairing = std::make_unique<LifetimeLanPairing>();
        pairing->session = std::make_shared<engine::SignalSession> (fds[0], "10.0.0.2");
        peer = fds[1];
    }
    ~PairingOnSocketPair() { ::close (peer); }

    void startReader()
    {
        auto* p = pairing.get();
        p->reader = std::thread (
            [p, session = p->session, this]
            {
                while (! p->stop.load() && session->pumpOnce (50))
                {
                }
                readerEnded = true;
            });
    }

    void sendFromPeer (std::uint8_t kind)
    {
        engine::SignalMessage message;
        message.kind = kind;
        const auto frame = message.encode();
        ASSERT_EQ (::write (peer, frame.data(), frame.size()), (ssize_t) frame.size());
    }

    // Before the pairing, so that it outlives the reader that sets it.
    std::atomic<bool> readerEnded { false };
    std::unique_ptr<LifetimeLanPairing> pairing;
    int peer = -1;
};

TEST (LanPairingLifetime, QuiesceFromTheReadersOwnHandlerEndsItWithoutJoiningItself)
{
    PairingOnSocketPair rig;
    std::atomic<bool> handled { false };
    rig.pairing->session->onMessage = [&] (const engine::SignalMessage&)
    {
        rig.pairing->quiesce();
        handled = true;
    };
    rig.startReader();
    rig.sendFromPeer (engine::SignalMessage::refusal);
    ASSERT_TRUE (waitUntil ([&] { return rig.readerEnded.load(); }, 5000));
    EXPECT_TRUE (handled.load());
    EXPECT_EQ (std::atomic_load (&rig.pairing->session), nullptr);
    rig.pairing.reset(); // joins the reader, which has ended
}

TEST (LanPairingLifetime, TheReaderAndItsOwnerQuiesceAtOnceWithoutWaitingForEachOther)
{
    PairingOnSocketPair rig;
    auto* pairing = rig.pairing.get();
    pairing->session->onMessage = [pairing] (const engine::SignalMessage&)
    {
        // Quiesce from the handler while the owner is quiescing the same pairing.
        waitUntil ([pairing] { return pairing->stop.load(); }, 5000);
        pairing->quiesce();
    };
    rig.startReader();
    rig.sendFromPeer (engine::SignalMessage::refusal);

    std::atomic<bool> ownerDone { false };
    std::thread owner (
        [&]
        {
            pairing->quiesce();
            ownerDone = true;
        });
    const bool bothEnded = waitUntil ([&] { return ownerDone.load() && rig.readerEnded.load(); }, 5000);
    if (! bothEnded)
    {
        // Deadlocked: leave the stuck threads and their pairing behind rather than hang the suite.
        owner.detach();
        rig.pairing.release();
        FAIL() << "the owner's quiesce and the reader's own quiesce waited for each other";
    }
    owner.join();
}

TEST (LanPairingLifetime, QuiesceFromAnotherThreadWakesAndJoinsTheReader)
{
    PairingOnSocketPair rig;
    rig.startReader();
    rig.pairing->quiesce();
    EXPECT_TRUE (rig.readerEnded.load());
    EXPECT_FALSE (rig.pairing->reader.joinable());
    rig.pairing->quiesce(); // harmless twice
}

TEST (LanPairingLifetime, AServiceDestroyedWithoutTeardownQuiescesItsPairings)
{
    PluginProcessor processor (false);
    PairingOnSocketPair dialled, requested;
    {
        // A service of its own, so that no teardown runs before it goes (as at the host's process exit).
        ConnectivityService service (processor);
        dialled.startReader();
        requested.startReader();
        ConnectivityServiceProbe::addLanPairing (service, std::move (dialled.pairing), true);
        ConnectivityServiceProbe::addLanPairing (service, std::move (requested.pairing), false);
        EXPECT_EQ (ConnectivityServiceProbe::lanPairingCount (service), 2u);
    }
    EXPECT_TRUE (dialled.readerEnded.load());
    EXPECT_TRUE (requested.readerEnded.load());
}

TEST (LanPairingLifetime, TeardownQuiescesEveryPairing)
{
    PluginProcessor processor (false);
    auto& service = processor.getConnectivity();
    PairingOnSocketPair rig;
    rig.startReader();
    ConnectivityServiceProbe::addLanPairing (service, std::move (rig.pairing), false);
    service.teardownEngine();
    EXPECT_TRUE (rig.readerEnded.load());
    EXPECT_EQ (ConnectivityServiceProbe::lanPairingCount (service), 0u);
}
} // namespace
} // namespace kestrove::rewrite::testing
