// Two members, each with its own store, sender and gossip, joined by an in-memory link: every take of one ends
// up in the other's lane, whatever route it takes (offers, requests, parts, transcoding, resync).

#include "wire/WireTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
namespace wp = engine::WireProtocol;

/** Sender passes 100 ms apart with the link carried in between, until both lanes match or the bound. */
bool exchangeUntilConverged (Member& a, Member& b, InMemoryTransportPair& pair, FakeClock& clock, int maxPasses)
{
    for (int pass = 0; pass < maxPasses; ++pass)
    {
        a.sender.runPass ();
        b.sender.runPass ();

        for (int s = 0; s < 20; ++s)
            pair.step ();

        clock.advance (engine::ChunkSender::passIntervalMs);

        if (pair.isIdle () && laneRows (b.lane, Member::slot) == asLaneRows (a.own, Member::slot) &&
            laneRows (a.lane, Member::slot) == asLaneRows (b.own, Member::slot))
            return true;
    }

    return false;
}

TEST (ChunkExchange, TwoStoresConvergeFromOffersOfOneThousandTwentyFourEntries)
{
    LogWatch log;
    FakeClock clock;
    Member a (clock), b (clock);

    for (int i = 0; i < 2500; ++i)
        a.own.put (opusRecordChunk (audioKey (0, i), 2, 24, (std::uint8_t)i), false);

    for (int i = 0; i < 300; ++i)
        b.own.put (opusRecordChunk (audioKey (0, i, 1), 1, 30, (std::uint8_t)i), false);

    InMemoryTransportPair pair;
    connect (a, b, pair, clock);
    ASSERT_TRUE (exchangeUntilConverged (a, b, pair, clock, 50));

    EXPECT_EQ (
        log.countOccurrences ("XFER: index offer PARTIAL - 1024 of 2500 key(s) sent, 1476 queued for the next tick"),
        1);
    EXPECT_EQ (pair.a ().sentOfType (wp::typeByte (wp::MessageType::indexOffer)), 3u);
    EXPECT_EQ (pair.a ().sentOfType (wp::typeByte (wp::MessageType::chunk)), 2500u);
    EXPECT_EQ (b.gossip.counters ().chunksStored.load (), 2500);
    EXPECT_EQ (b.gossip.outstandingCount (), 0u);
    EXPECT_EQ (pair.a ().oversizeRefused () + pair.b ().oversizeRefused (), 0u);

    // A take recorded afterwards follows on the next passes; so does its take flag.
    a.own.put (opusRecordChunk (audioKey (0, 5000), 2, 24, 1), false);
    ASSERT_TRUE (exchangeUntilConverged (a, b, pair, clock, 10));
    pair.a ().send (wp::encodeTakeFlag (audioKey (0, 5000), true));
    pair.drain (10);
    EXPECT_TRUE (b.lane.isPinned ({ Member::slot, 5000 * 960, 5001 * 960, 0, 0 }));
}

TEST (ChunkExchange, LosslessChunkReachesALosslessPeerInPartsAndOthersAsOpus)
{
    FakeClock clock;
    Member a (clock), lossless (clock), opusOnly (clock);
    const auto flac = losslessChunk (audioKey (0, 3), flacPayloadOfSize (600000, 96000));
    ASSERT_EQ (flac.payload.getSize (), 600000u);
    a.own.put (engine::Chunk (flac), false);

    InMemoryTransportPair toLossless, toOpusOnly;
    connect (a, lossless, toLossless, clock, true, true);
    ASSERT_TRUE (exchangeUntilConverged (a, lossless, toLossless, clock, 20));
    EXPECT_EQ (toLossless.a ().sentOfType (wp::typeByte (wp::MessageType::chunkPart)), 3u);

    engine::Chunk held;
    ASSERT_TRUE (lossless.lane.get ({ Member::slot, flac.key.tickStart, flac.key.tickEnd, 0, 0 }, held));
    EXPECT_TRUE (held.lossless);
    EXPECT_EQ (held.payload, flac.payload);

    // A second link of the same member, now to a peer that announced no lossless support.
    a.sender.removePeer (&toLossless.a ());
    a.gossip.setTransport (nullptr);
    connect (a, opusOnly, toOpusOnly, clock, true, false);

    for (int pass = 0; pass < 10; ++pass)
    {
        a.sender.runPass ();
        opusOnly.sender.runPass ();
        toOpusOnly.drain (100);
        clock.advance (100);
    }

    ASSERT_TRUE (opusOnly.lane.get ({ Member::slot, flac.key.tickStart, flac.key.tickEnd, 0, 0 }, held));
    EXPECT_FALSE (held.lossless);
    EXPECT_EQ (held.frames, 100);
    EXPECT_EQ (toOpusOnly.a ().sentOfType (wp::typeByte (wp::MessageType::chunk)), 1u);
    EXPECT_EQ (toOpusOnly.a ().sentOfType (wp::typeByte (wp::MessageType::chunkPart)), 0u);
    EXPECT_EQ (a.gossip.counters ().chunksTranscoded.load (), 1);
}

TEST (ChunkExchange, PauseAndResumeReoffersEverythingAndThePeerAsksAgainForWhatItLacks)
{
    FakeClock clock;
    Member a (clock), b (clock);

    for (int i = 0; i < 40; ++i)
        a.own.put (engine::makeSilenceMarker (audioKey (0, i)), false);

    InMemoryTransportPair pair;
    connect (a, b, pair, clock);
    ASSERT_TRUE (exchangeUntilConverged (a, b, pair, clock, 10));

    // Paused: new takes stay home and b's requests are refused.
    a.sendPaused = true;
    for (int i = 40; i < 60; ++i)
        a.own.put (engine::makeSilenceMarker (audioKey (0, i)), false);

    const auto offersBefore = pair.a ().sentOfType (wp::typeByte (wp::MessageType::indexOffer));
    EXPECT_FALSE (exchangeUntilConverged (a, b, pair, clock, 5));
    EXPECT_EQ (b.lane.getEntryCount (), 40);

    // Resumed: the first pass offers the whole index of 60 again, and what b lacks follows.
    a.sendPaused = false;
    ASSERT_TRUE (exchangeUntilConverged (a, b, pair, clock, 10));
    EXPECT_EQ (pair.a ().sentOfType (wp::typeByte (wp::MessageType::indexOffer)), offersBefore + 1);
    EXPECT_EQ (pair.a ().sentOfType (wp::typeByte (wp::MessageType::silence)), 60u);
}

TEST (ChunkExchange, ALiveTakesNewChunkReachesACaughtUpPeerAheadOfItsOfferWithoutARequest)
{
    FakeClock clock;
    Member a (clock), b (clock);
    // As the connectivity service wires it: the slot's gossip serves what the sender pushes.
    a.sender.setPushHook ([&a] (engine::Transport*, const std::vector<engine::Chunk::Key>& keys)
                          { a.gossip.serveUnasked (keys); });

    for (int i = 0; i < 3; ++i)
        a.own.put (opusRecordChunk (audioKey (0, i), 2, 24, (std::uint8_t) i), false);

    InMemoryTransportPair pair;
    connect (a, b, pair, clock);
    ASSERT_TRUE (exchangeUntilConverged (a, b, pair, clock, 10));
    const auto requestType = wp::typeByte (wp::MessageType::chunkRequest);
    const auto chunkType = wp::typeByte (wp::MessageType::chunk);
    // The backlog is offered and asked for, as before.
    EXPECT_EQ (pair.b().sentOfType (requestType), 1u);

    // Each chunk the take adds reaches b with the offer that names it, which therefore asks b for nothing: the
    // chunk came first on the ordered link. The offer goes alone, without play position or ping.
    const auto transportsBefore = pair.a().sentOfType (wp::typeByte (wp::MessageType::transport));
    for (int i = 3; i < 8; ++i)
    {
        a.own.put (opusRecordChunk (audioKey (0, i), 2, 24, (std::uint8_t) i), false);
        a.sender.runOfferPass();
        pair.step();
        engine::Chunk held;
        EXPECT_TRUE (b.lane.get (audioKey (Member::slot, i), held)) << "chunk " << i;
    }
    EXPECT_EQ (pair.b().sentOfType (requestType), 1u);
    EXPECT_EQ (pair.a().sentOfType (chunkType), 8u);
    EXPECT_EQ (pair.a().sentOfType (wp::typeByte (wp::MessageType::transport)), transportsBefore);

    // What is not pushed is offered and then asked for.
    struct HeldBack
    {
        const char* what;
        std::function<void()> prepare;
        engine::Chunk::Key key;
    };
    const HeldBack cases[] = {
        { "cut under an upload limit", [&] { a.sender.setUploadThrottle (16); }, audioKey (0, 20) },
        { "of a file stream", [&] { a.sender.setUploadThrottle (0); }, makeKey (0, 7, engine::StreamType::file, 0, 1) },
        { "cut while the link is busy", [&] { pair.a().setExtraBuffered (engine::ChunkSender::pushBufferedBytes); },
          audioKey (0, 21) },
    };
    for (const auto& c : cases)
    {
        c.prepare();
        const auto requests = pair.b().sentOfType (requestType);
        a.own.put (engine::makeSilenceMarker (c.key), false);
        a.sender.runPass();
        pair.a().setExtraBuffered (0);
        pair.drain (10);
        auto laneKey = c.key;
        laneKey.peer = Member::slot;
        engine::Chunk held;
        EXPECT_EQ (pair.b().sentOfType (requestType), requests + 1) << c.what;
        EXPECT_TRUE (b.lane.get (laneKey, held)) << c.what;
    }
}

TEST (ChunkExchange, UploadLimitSlowsOffersButTheStoresStillConverge)
{
    FakeClock clock;
    Member a (clock), b (clock);
    a.sender.setUploadThrottle (16);

    for (int i = 0; i < 40; ++i)
        a.own.put (opusRecordChunk (audioKey (0, i), 2, 24, (std::uint8_t)i), false);

    InMemoryTransportPair pair;
    connect (a, b, pair, clock);
    ASSERT_TRUE (exchangeUntilConverged (a, b, pair, clock, 20));
    EXPECT_EQ (pair.a ().sentOfType (wp::typeByte (wp::MessageType::indexOffer)), 5u) << "8 entries per pass";
}

TEST (ChunkExchange, ResyncAfterAFloodRebuildsWhatWasDropped)
{
    FakeClock clock;
    Member a (clock), b (clock);
    InMemoryTransportPair pair;
    connect (a, b, pair, clock);

    // 5000 takes reach b within one second as unrequested chunks: the flood guard drops the excess.
    for (int i = 0; i < 5000; ++i)
    {
        auto chunk = engine::makeSilenceMarker (audioKey (0, i));
        a.own.put (engine::Chunk (chunk), false);
        pair.a ().send (engine::encodeChunkMessage (chunk));
    }

    pair.drain (100);
    EXPECT_EQ (b.gossip.counters ().floodDrops.load (), 5000 - 4096);
    EXPECT_EQ (b.lane.getEntryCount (), 4096);

    // The next message from a after the window brings b's resync request; a answers with its whole index.
    clock.advance (1001);
    b.gossip.onMessage (wp::encodeTransport (0, false, 0, false), clock ());
    EXPECT_EQ (b.gossip.counters ().resyncsSent.load (), 1);

    for (int round = 0; round < 20 && b.lane.getEntryCount () < 5000; ++round)
    {
        pair.drain (100);
        clock.advance (100);
    }

    EXPECT_EQ (laneRows (b.lane, Member::slot), asLaneRows (a.own, Member::slot));
    EXPECT_EQ (a.gossip.counters ().resyncsServed.load (), 1);
}

} // namespace
