// The sender's passes, driven one at a time: offers in batches with their XFER lines, the upload budget,
// back-pressure, pausing, re-offers of changed keys, TRANSPORT and PING, and the stop diagnostic.

#include "wire/WireTestSupport.h"

#include "engine/timeline/CaptureStatus.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
namespace wp = engine::WireProtocol;
using engine::ChunkSender;

/** A peer end that records what reached it, by type. */
struct SenderListener
{
    InMemoryTransportPair pair;
    std::vector<Bytes> received;

    SenderListener()
    {
        pair.b ().onMessage = [this] (const juce::MemoryBlock& m) { received.push_back (toBytes (m)); };
    }

    engine::Transport* transport () { return &pair.a (); }

    // Removes and returns the messages of one type and puts the others back in their order, so a
    // later call for another type still finds them. It drains the link first; a message that has
    // been sent but not drained would otherwise not be seen. The type is read from byte 0, so a
    // message must not be empty.
    std::vector<Bytes> take (wp::MessageType type)
    {
        pair.drain (1000);
        std::vector<Bytes> matching, rest;

        for (auto& message : received)
            (message[0] == wp::typeByte (type) ? matching : rest).push_back (std::move (message));

        received = std::move (rest);
        return matching;
    }

    // Gives the entry count of each INDEX_OFFER, in arrival order. Since take () removes the
    // offers, a second call reports only what was sent since the first, and an empty result means
    // that no offer went out in between.
    std::vector<std::size_t> offerSizes ()
    {
        std::vector<std::size_t> sizes;

        for (const auto& message : take (wp::MessageType::indexOffer))
        {
            std::vector<engine::ChunkStore::IndexEntry> entries;
            EXPECT_TRUE (wp::decodeIndexOffer (message.data (), message.size (), entries));
            sizes.push_back (entries.size ());
        }

        return sizes;
    }
};

// A sender whose thread is not started: tests call runPass () themselves, so the number of passes
// and the time between them are exact. The clock callback captures this and the pause flag is
// passed by address, so a rig has to stay where it was built.
struct SenderRig
{
    FakeClock clock;
    engine::ChunkStore own;
    CaptureStatus status;
    std::atomic<bool> paused { false };
    ChunkSender sender { own, status };

    SenderRig ()
    {
        sender.setSendPausedFlag (&paused);
        sender.setClock ([this] { return clock (); });
    }

    // Silence markers are enough where only the index matters, as each one adds an entry under its
    // own key without needing an encoded payload.
    void fill (int count)
    {
        for (int i = 0; i < count; ++i)
            own.put (engine::makeSilenceMarker (audioKey (0, i)), false);
    }
};

TEST (ChunkSender, ConnectingToTwoThousandFiveHundredChunksOffersThemInThreePasses)
{
    LogWatch log;
    SenderRig rig;
    rig.fill (2500);
    SenderListener peer;
    rig.sender.addPeer (peer.transport ());

    // Three passes carry the 2500 keys and two more follow, to show that a finished index is not
    // offered again.
    for (int pass = 0; pass < 5; ++pass)
        rig.sender.runPass ();

    EXPECT_EQ (peer.offerSizes (), (std::vector<std::size_t> { 1024, 1024, 452 }));
    EXPECT_EQ (
        log.countOccurrences ("XFER: index offer PARTIAL - 1024 of 2500 key(s) sent, 1476 queued for the next tick"),
        1);
    // The second pass is cut short as well, leaving 452 keys, but only the first one writes a
    // PARTIAL line. The byte counts in the SENT lines are 6 for type, version and count plus 23
    // per entry: 6 + 1024 x 23 = 23558 and 6 + 452 x 23 = 10402.
    EXPECT_EQ (log.countOccurrences ("XFER: index offer PARTIAL"), 1);
    EXPECT_EQ (log.countOccurrences ("XFER: index offer SENT - 1024 fresh key(s), 23558 bytes (offer #1 to this peer)"),
               1);
    EXPECT_EQ (log.countOccurrences ("XFER: index offer SENT - 1024 fresh key(s), 23558 bytes (offer #2 to this peer)"),
               1);
    EXPECT_EQ (log.countOccurrences ("XFER: index offer SENT - 452 fresh key(s), 10402 bytes (offer #3 to this peer)"),
               1);

    // A new chunk is offered alone on the next pass.
    rig.own.put (engine::makeSilenceMarker (audioKey (0, 9000)), false);
    rig.sender.runPass ();
    EXPECT_EQ (peer.offerSizes (), (std::vector<std::size_t> { 1 }));
}

TEST (ChunkSender, UploadLimitBudgetsOfferBytesPerPassOverAllPeers)
{
    // The budget is 12.5 bytes per unit of the limit and is shared by all peers of a pass. With
    // 16, eight entries take 6 + 8 x 23 = 190 of 200 bytes, and a ninth would make 213. The 10
    // bytes left are too few for the second peer's smallest offer of 29, but it gets one entry
    // anyway, so a low limit slows an offer down and does not stop it. 0 means no limit.
    const struct
    {
        int throttle;
        std::vector<std::size_t> first;
        std::vector<std::size_t> second;
    } cases[] = {
        { 16, { 8 }, { 1 } }, // 200 bytes: 8 entries (190 bytes), then one entry always goes
        { 2, { 1 }, { 1 } },  // 25 bytes: one entry each
        { 0, { 20 }, { 20 } },
    };

    for (const auto& c : cases)
    {
        SenderRig rig;
        rig.fill (20);
        rig.sender.setUploadThrottle (c.throttle);
        SenderListener one, two;
        rig.sender.addPeer (one.transport ());
        rig.sender.addPeer (two.transport ());
        rig.sender.runPass ();

        // Peers are visited in the order of their links' addresses.
        auto& first = std::less<engine::Transport*> () (one.transport (), two.transport ()) ? one : two;
        // Which of the two listeners has the lower address is up to the compiler, so the roles are
        // worked out at run time. std::less is used because a plain < between pointers to
        // unrelated objects has no specified result.
        auto& second = &first == &one ? two : one;
        EXPECT_EQ (first.offerSizes (), c.first) << c.throttle;
        EXPECT_EQ (second.offerSizes (), c.second) << c.throttle;
    }

    SenderRig rig;
    rig.sender.setUploadThrottle (-5);
    rig.fill (3);
    SenderListener peer;
    rig.sender.addPeer (peer.transport ());
    rig.sender.runPass ();
    EXPECT_EQ (peer.offerSizes (), (std::vector<std::size_t> { 3 })) << "a negative limit is no limit";
}

TEST (ChunkSender, CongestedPeerGetsNoOfferAtOneMebibyteAndNothingAtFour)
{
    LogWatch log;
    SenderRig rig;
    rig.fill (10);
    SenderListener peer;
    rig.sender.addPeer (peer.transport ());

    // At exactly 1 MiB offers stop while TRANSPORT still goes out in both passes. The PAUSED line
    // appears once for the two passes, so a peer that stays congested does not fill the log.
    peer.pair.a ().setExtraBuffered (1048576);
    rig.sender.runPass ();
    rig.sender.runPass ();
    EXPECT_TRUE (peer.offerSizes ().empty ());
    EXPECT_EQ (peer.take (wp::MessageType::transport).size (), 2u);
    EXPECT_EQ (log.countOccurrences ("XFER: index offer PAUSED - peer has 1048576 bytes still buffered outbound"), 1);

    peer.pair.a ().setExtraBuffered (4194304);
    // Ten passes follow the first two, so the tenth pass of this sender, on which a PING is due,
    // falls into this loop and has to be skipped as well.
    for (int pass = 0; pass < 10; ++pass)
        rig.sender.runPass ();
    EXPECT_TRUE (peer.offerSizes ().empty ());
    EXPECT_TRUE (peer.take (wp::MessageType::transport).empty ());
    EXPECT_TRUE (peer.take (wp::MessageType::ping).empty ());

    // Nothing was lost: once the channel drains the owed offer goes out.
    peer.pair.a ().setExtraBuffered (1048575);
    rig.sender.runPass ();
    EXPECT_EQ (peer.offerSizes (), (std::vector<std::size_t> { 10 }));
}

TEST (ChunkSender, PausingStopsEverythingAndResumingOffersTheWholeIndexAgain)
{
    SenderRig rig;
    rig.fill (30);
    SenderListener peer;
    rig.sender.addPeer (peer.transport ());
    rig.sender.runPass ();
    EXPECT_EQ (peer.offerSizes (), (std::vector<std::size_t> { 30 }));
    // The first pass also sent a TRANSPORT, which offerSizes () left in received. It has to go, or
    // the check for emptiness below would find it.
    peer.received.clear ();

    rig.paused = true;
    // Twelve passes include one on which a PING would normally be due, so the check covers all
    // three message types.
    for (int pass = 0; pass < 12; ++pass)
        rig.sender.runPass ();
    peer.pair.drain (100);
    EXPECT_TRUE (peer.received.empty ()) << "no offer, TRANSPORT or PING while paused";

    rig.paused = false;
    rig.sender.runPass ();
    // All 30 keys are offered a second time although none has changed: what was offered before the
    // pause no longer counts.
    EXPECT_EQ (peer.offerSizes (), (std::vector<std::size_t> { 30 }));
}

TEST (ChunkSender, ChangedAndReturningKeysAreOfferedAgain)
{
    SenderRig rig;
    SenderListener peer;
    rig.sender.addPeer (peer.transport ());
    rig.own.put (opusRecordChunk (audioKey (0, 0), 2, 10, 1), false);
    rig.own.put (opusRecordChunk (audioKey (0, 1), 2, 10, 1), false);
    rig.sender.runPass ();
    EXPECT_EQ (peer.offerSizes (), (std::vector<std::size_t> { 2 }));

    // Re-encoded with another hash under the same key.
    rig.own.put (opusRecordChunk (audioKey (0, 1), 2, 10, 9), false);
    rig.sender.runPass ();
    const auto offers = peer.take (wp::MessageType::indexOffer);
    ASSERT_EQ (offers.size (), 1u);
    std::vector<engine::ChunkStore::IndexEntry> entries;
    ASSERT_TRUE (wp::decodeIndexOffer (offers[0].data (), offers[0].size (), entries));
    ASSERT_EQ (entries.size (), 1u);
    // Only the re-encoded key is in the offer. Key (0, 0) still has the hash it was offered with,
    // so it is left out.
    EXPECT_EQ (entries[0].key, audioKey (0, 1));
    EXPECT_EQ (entries[0].contentHash, opusRecordChunk (audioKey (0, 1), 2, 10, 9).contentHash);

    // Removed and added back: offered again although its hash is the one offered before.
    rig.own.removeSelfMasterChunks (0);
    // This pass runs while the keys are absent from the store. A removal is not announced, and it
    // makes the sender forget the old offer, which is why the identical chunk put back below
    // counts as new.
    rig.sender.runPass ();
    EXPECT_TRUE (peer.offerSizes ().empty ());
    rig.own.put (opusRecordChunk (audioKey (0, 0), 2, 10, 1), false);
    rig.sender.runPass ();
    EXPECT_EQ (peer.offerSizes (), (std::vector<std::size_t> { 1 }));
}

TEST (ChunkSender, TransportEveryPassAndPingEveryTenth)
{
    SenderRig rig;
    SenderListener peer;
    rig.sender.addPeer (peer.transport ());

    for (int pass = 0; pass < 20; ++pass)
    {
        rig.clock.advance (100);
        rig.sender.runPass ();
    }

    const auto transports = peer.take (wp::MessageType::transport);
    ASSERT_EQ (transports.size (), 20u);
    wp::TransportState state;
    ASSERT_TRUE (wp::decodeTransport (transports[0].data (), transports[0].size (), state));
    EXPECT_FLOAT_EQ (state.tempo, 0.0f) << "no host tempo was ever reported";

    const auto pings = peer.take (wp::MessageType::ping);
    ASSERT_EQ (pings.size (), 2u);
    std::uint64_t stamp = 0;
    ASSERT_TRUE (wp::decodeTimestamp (wp::MessageType::ping, pings[1].data (), pings[1].size (), stamp));
    // The clock has not moved since the last pass, so the second PING carrying the current time
    // means it was sent on pass 20 exactly.
    EXPECT_EQ ((std::int64_t)stamp, rig.clock ());

    // Once the host reported a tempo it goes out rounded, with the play position.
    HostTransportSnapshot snapshot;
    snapshot.bpm = 97.126;
    snapshot.ppqPosition = 33.5;
    snapshot.isPlaying = true;
    rig.status.snapshot.publish (snapshot);
    // The flag is separate from the snapshot. Until it is set the tempo on the wire is 0, as
    // checked above, so publishing a snapshot alone is not what this case relies on.
    rig.status.tempoSeen = true;
    rig.sender.runPass ();
    const auto after = peer.take (wp::MessageType::transport);
    ASSERT_EQ (after.size (), 1u);
    ASSERT_TRUE (wp::decodeTransport (after[0].data (), after[0].size (), state));
    EXPECT_FLOAT_EQ (state.tempo, 97.13f);
    EXPECT_FLOAT_EQ (state.position, 33.5f);
    EXPECT_TRUE (state.playing);
}

TEST (ChunkSender, PeersComeAndGo)
{
    SenderRig rig;
    rig.fill (5);
    SenderListener one, two;
    rig.sender.addPeer (one.transport ());
    // Adding the same link again must not create a second entry, or its peer would receive every
    // offer and TRANSPORT twice; the counts after the next pass confirm it.
    rig.sender.addPeer (one.transport ());
    EXPECT_EQ (rig.sender.peerCount (), 1u);
    rig.sender.addPeer (two.transport ());
    rig.sender.runPass ();
    EXPECT_EQ (one.offerSizes (), (std::vector<std::size_t> { 5 }));
    EXPECT_EQ (one.take (wp::MessageType::transport).size (), 1u);

    rig.sender.removePeer (one.transport ());
    rig.sender.runPass ();
    EXPECT_TRUE (one.take (wp::MessageType::transport).empty ());

    // setTransport replaces every peer by one fresh one, which is offered everything.
    rig.sender.setTransport (one.transport ());
    EXPECT_EQ (rig.sender.peerCount (), 1u);
    rig.sender.runPass ();
    // This link was offered the same five keys earlier. They come again because the record of what
    // was offered belongs to the peer entry, which was removed and made anew, and not to the link.
    EXPECT_EQ (one.offerSizes (), (std::vector<std::size_t> { 5 }));
    rig.sender.setTransport (nullptr);
    EXPECT_EQ (rig.sender.peerCount (), 0u);
}

/** A link whose send blocks until released, to stall the sender thread inside a send. */
class BlockingTransport : public engine::Transport
{
public:
    void send (const juce::MemoryBlock&) override
    {
        std::unique_lock<std::mutex> lock (mutex);
        entered = true;
        changed.notify_all ();
        changed.wait (lock, [this] { return released; });
    }

    // Returns false if no send has begun within ten seconds, so a sender that never sends fails
    // the test instead of hanging it.
    bool waitUntilEntered ()
    {
        std::unique_lock<std::mutex> lock (mutex);
        return changed.wait_for (lock, std::chrono::seconds (10), [this] { return entered; });
    }

    void release ()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        released = true;
        changed.notify_all ();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

TEST (ChunkSender, StopInsideASendSaysWhereItIsBlockedAndWaitsRatherThanKills)
{
    LogWatch log;
    SenderRig rig;
    BlockingTransport link;
    rig.sender.addPeer (&link);
    rig.sender.startThread ();
    ASSERT_TRUE (link.waitUntilEntered ());

    // stop () blocks this thread until the worker has ended, so the link has to be released from
    // another one, started beforehand. It waits for the log line first, which proves that stop ()
    // was already waiting on a blocked send. If the line does not come within five seconds the
    // link is released all the same, and the checks below fail rather than the test hanging.
    std::thread releaser (
        [&]
        {
            log.waitForLine ("still running after", std::chrono::seconds (5));
            link.release ();
        });
    rig.sender.stop ();
    releaser.join ();

    EXPECT_FALSE (rig.sender.isThreadRunning ());
    EXPECT_TRUE (log.contains ("SHUTDOWN: ChunkSender is inside Transport::send to peer " +
                               juce::String::toHexString ((juce::pointer_sized_int)&link) +
                               " - if teardown stalls it is blocked on that send, not on this stop request"));
    EXPECT_TRUE (log.contains ("SHUTDOWN: worker 'ChunkSender' still running after 1000 ms"));
}

} // namespace
