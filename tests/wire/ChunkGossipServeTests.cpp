// The serving side of one gossip: which message a requested chunk goes out as, transcoding for a peer without
// lossless support, back-pressure, index dumps after resync requests, the queue bound and pausing.

#include "wire/WireMessageBuilder.h"
#include "wire/WireTestSupport.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/playback/ChunkDecoding.h"

#include <gtest/gtest.h>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
namespace wp = engine::WireProtocol;
using engine::ChunkGossip;

// One serving gossip for peer slot 1 with its two stores, a clock that moves only when told, and
// an in-memory link. A request enters through request (), the gossip sends into end a of the pair,
// and whatever end b receives lands in sent until delivered () collects it. The gossip keeps
// referring to own, lane and paused, so these members have to be declared before it, and tests
// change them directly.
struct ServeRig
{
    FakeClock clock;
    engine::ChunkStore own, lane;
    std::atomic<bool> paused { false };
    ChunkGossip gossip { own, lane, 1, &paused };
    InMemoryTransportPair pair;
    std::vector<Bytes> sent;

    explicit ServeRig (bool peerLossless = true)
    {
        pair.b ().onMessage = [this] (const juce::MemoryBlock& m) { sent.push_back (toBytes (m)); };
        // The gossip is pumped again when the link reports room. Without this callback, whatever
        // back-pressure held up would stay queued, because the rig has no thread or timer to try
        // again.
        pair.a ().onWritable = [this]
        {
            gossip.servePump ();
            gossip.pumpIndexDump ();
        };
        gossip.setTransport (&pair.a ());
        gossip.setPeerLossless (peerLossless);
    }

    // Hands the encoded request straight to the gossip instead of sending it from end b. Limits of
    // the link therefore do not apply to the request, and anything served synchronously has
    // already been sent when this returns.
    void request (const std::vector<engine::Chunk::Key>& keys)
    {
        gossip.onMessage (wp::encodeChunkRequest (keys), clock ());
    }

    // Runs the link first, since messages reach sent only while the pair is drained, then hands
    // over the batch. A moved-from vector has an unspecified content, so the clear is what makes
    // sure the next call returns new messages only.
    std::vector<Bytes> delivered ()
    {
        pair.drain (10000);
        auto out = std::move (sent);
        sent.clear ();
        return out;
    }
};

TEST (ChunkGossipServe, LosslessChunkGoesWholeOrInPartsByItsSize)
{
    // A whole lossless message has 33 bytes before its payload: type and version 2, key 15, hash
    // 8, frames 4, size 4. So 261599 + 33 = 261632 still goes whole, and one more payload byte
    // switches to parts. A part has 41 bytes before its data, which leaves 261591 per part: 261600
    // splits into 261591 + 9, and 600000 into 261591 + 261591 + 76818.
    const struct
    {
        std::size_t payload;
        std::vector<std::size_t> messageSizes;
        std::uint8_t type;
    } cases[] = {
        { 261599, { 261632 }, 22 },
        { 261600, { 261632, 9 + 41 }, 23 },
        { 600000, { 261591 + 41, 261591 + 41, 76818 + 41 }, 23 },
    };

    for (const auto& c : cases)
    {
        ServeRig rig;
        const auto chunk = losslessChunk (audioKey (0, 2), flacPayloadOfSize (c.payload, 9600));
        ASSERT_EQ (chunk.payload.getSize (), c.payload);
        rig.own.put (engine::Chunk (chunk), false);
        rig.request ({ chunk.key });
        const auto messages = rig.delivered ();

        ASSERT_EQ (messages.size (), c.messageSizes.size ()) << c.payload;

        for (std::size_t i = 0; i < messages.size (); ++i)
        {
            EXPECT_EQ (messages[i].size (), c.messageSizes[i]) << c.payload;
            EXPECT_EQ (messages[i][0], c.type);
            EXPECT_LE (messages[i].size (), wp::maxLosslessMessageBytes);
        }

        // Parts have to arrive in index order, and each repeats the key, the hash and the total of
        // the whole chunk, so a receiver can tell from any one of them what it belongs to and how
        // much is still to come.
        if (c.type == 23)
            for (std::size_t i = 0; i < messages.size (); ++i)
            {
                wp::ChunkPart part;
                ASSERT_TRUE (wp::decodeChunkPart (messages[i].data (), messages[i].size (), part));
                EXPECT_EQ (part.index, i);
                EXPECT_EQ (part.count, messages.size ());
                EXPECT_EQ (part.total, c.payload);
                EXPECT_EQ (part.contentHash, chunk.contentHash);
                EXPECT_EQ (part.key, chunk.key);
            }
    }
}

TEST (ChunkGossipServe, PeerWithoutLosslessGetsOneOpusChunkOfTheSameKey)
{
    ServeRig rig (false);
    // 48000 samples are 50 Opus frames of 960, the count expected below. The FLAC payload of
    // 600000 bytes would need three parts, so a single message also shows that the size of the
    // transcode decides, not that of the stored chunk.
    constexpr int samples = 48000;
    const auto flac = losslessChunk (audioKey (0, 2, 4), flacPayloadOfSize (600000, samples));
    rig.own.put (engine::Chunk (flac), false);
    rig.request ({ flac.key });
    const auto messages = rig.delivered ();

    ASSERT_EQ (messages.size (), 1u);
    engine::Chunk opus;
    ASSERT_TRUE (engine::decodeChunkMessage (messages[0].data (), messages[0].size (), opus));
    EXPECT_EQ (messages[0][0], 1);
    EXPECT_EQ (opus.key, flac.key);
    EXPECT_FALSE (opus.lossless);
    EXPECT_EQ (opus.frames, samples / 960);
    EXPECT_EQ (rig.gossip.counters ().chunksTranscoded.load (), 1);

    // It is a valid Opus chunk whose hash is the Opus codec's, and it still sounds like the sine it was.
    engine::AudioChunkPayload codec;
    ASSERT_TRUE (codec.codecReady ());
    EXPECT_TRUE (codec.validate (opus));
    EXPECT_EQ (opus.contentHash, codec.contentHash (opus.payload));

    // Each block's RMS is weighted by its sample count, so a short last block does not count as
    // much as a full one. Dividing by the decoded total gives a mean level, which would be close
    // to zero if the transcode had produced silence.
    double energy = 0.0;
    int decoded = 0;
    codec.decodeAll (opus,
                     [&] (const juce::AudioBuffer<float>& block, int n)
                     {
                         energy += block.getRMSLevel (0, 0, n) * n;
                         decoded += n;
                         return true;
                     });
    EXPECT_EQ (decoded, samples);
    EXPECT_GT (energy / decoded, 0.2);
}

TEST (ChunkGossipServe, TranscodedChunksGiveBackEachOthersEndsWhateverOrderTheyAreAskedFor)
{
    // A lossless take of four one-beat chunks (120 bpm) of exactly 25 frames: a peer plays each Opus chunk's last
    // 312 samples from the next chunk's first frame, which holds what the encoder took in just before it.
    constexpr int beat = 24000;
    // The two channels carry 437.3 Hz and 649 Hz. In one beat of half a second these make 218.65
    // and 324.5 cycles, so the waves do not start each chunk at the same phase, and samples taken
    // from the wrong chunk's edge would show up as a difference.
    juce::AudioBuffer<float> source (2, 4 * beat);
    for (int i = 0; i < source.getNumSamples (); ++i)
        for (int c = 0; c < 2; ++c)
            source.setSample (
                c, i,
                0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * (437.3 + 211.7 * c) * i / 48000.0));
    std::vector<engine::Chunk> take;
    engine::FlacAudioChunkPayload flac;
    for (int k = 0; k < 4; ++k)
    {
        juce::AudioBuffer<float> part (2, beat);
        for (int c = 0; c < 2; ++c)
            part.copyFrom (c, 0, source, c, k * beat, beat);
        engine::EncodedPayload encoded;
        ASSERT_TRUE (flac.encode (part, beat, encoded));
        engine::Chunk chunk = losslessChunk (audioKey (0, k), encoded.bytes);
        take.push_back (chunk);
    }

    // Both orders have to give the same quality. Each chunk is requested and collected before the
    // next one, so the transcoder meets it alone and cannot count on its neighbour having been
    // asked for first. Results are filed under k, which keeps received in timeline order either
    // way.
    for (const bool reverse : { false, true })
    {
        SCOPED_TRACE (reverse ? "asked for last to first" : "asked for in order");
        ServeRig rig (false);
        for (const auto& chunk : take)
            rig.own.put (engine::Chunk (chunk), false);

        std::vector<engine::Chunk> received (take.size ());
        for (std::size_t n = 0; n < take.size (); ++n)
        {
            const auto k = reverse ? take.size () - 1 - n : n;
            rig.request ({ take[k].key });
            const auto messages = rig.delivered ();
            ASSERT_EQ (messages.size (), 1u);
            ASSERT_TRUE (engine::decodeChunkMessage (messages[0].data (), messages[0].size (), received[k]));
        }

        // Decoded as playback decodes them, the middle chunks end where the source does at their tick.
        engine::AudioChunkPayload opus;
        ASSERT_TRUE (opus.codecReady ());
        engine::ChunkDecodeScratch scratch;
        const engine::PlaybackCodecs codecs { &opus, nullptr };
        // Only chunks 1 and 2 are compared: the first has no predecessor to prepare the decoder
        // with, and the last has no successor to supply its final 312 samples.
        for (std::size_t k = 1; k + 1 < received.size (); ++k)
        {
            // buildDecoderHistory is given the position k, so list has to hold the chunks in the
            // same order as received.
            std::vector<engine::PlacedChunk> list;
            for (const auto& chunk : received)
                list.push_back ({ chunk, chunk.key });
            juce::AudioBuffer<float> out, tail;
            engine::decodeChunkTo48 (codecs, scratch, received[k], engine::buildDecoderHistory (list, k, opus),
                                     &received[k + 1], out, tail);
            ASSERT_EQ (out.getNumSamples (), beat);
            // The largest error over both channels is kept, since one bad sample at the seam is
            // enough to be heard as a click. The limit of 0.05 is an eighth of the source's
            // amplitude of 0.4.
            float worst = 0.0f;
            for (int c = 0; c < 2; ++c)
                for (int i = beat - 312; i < beat; ++i)
                    worst =
                        std::max (worst, std::abs (out.getSample (c, i) - source.getSample (c, (int) k * beat + i)));
            EXPECT_LT (worst, 0.05f) << k;
        }
    }
}

TEST (ChunkGossipServe, SilenceOpusAndUnheldKeys)
{
    ServeRig rig;
    const auto opus = opusRecordChunk (audioKey (0, 1), 3, 50, 9);
    rig.own.put (engine::Chunk (opus), false);
    rig.own.put (engine::makeSilenceMarker (audioKey (0, 2)), false);
    // A chunk of another member held in the own store is never served.
    rig.own.put (opusRecordChunk (audioKey (4, 1), 3, 50, 9), false);

    // Four keys are asked for and two answered, in the order of the request. Key (0, 3) is not in
    // the store and gets no reply at all, and the Opus chunk goes out byte for byte as it was
    // stored, even though this peer takes lossless.
    rig.request ({ audioKey (0, 1), audioKey (0, 2), audioKey (0, 3), audioKey (4, 1) });
    const auto messages = rig.delivered ();
    ASSERT_EQ (messages.size (), 2u);
    EXPECT_EQ (messages[0], toBytes (engine::encodeChunkMessage (opus)));
    EXPECT_EQ (messages[1], toBytes (engine::encodeChunkMessage (engine::makeSilenceMarker (audioKey (0, 2)))));
}

TEST (ChunkGossipServe, ServingWaitsForTheChannelToDrainBelowOneMebibyte)
{
    InMemoryTransportPair::Options options;
    options.bytesPerStep = 300000;
    ServeRig rig;
    // This pair replaces the rig's own one, so it needs the same two callbacks wired again.
    // Received messages still go into rig.sent, which makes the final count of 12 cover both the
    // first six and those served later.
    InMemoryTransportPair slowPair (options);
    slowPair.b ().onMessage = [&] (const juce::MemoryBlock& m) { rig.sent.push_back (toBytes (m)); };
    slowPair.a ().onWritable = [&]
    {
        rig.gossip.servePump ();
        rig.gossip.pumpIndexDump ();
    };
    rig.gossip.setTransport (&slowPair.a ());

    std::vector<engine::Chunk::Key> keys;

    for (int i = 0; i < 12; ++i)
    {
        rig.own.put (opusRecordChunk (audioKey (0, i), 100, 2000, (std::uint8_t)i), false);
        keys.push_back (audioKey (0, i));
    }

    rig.request (keys);
    // 200200-byte messages: six go out before the buffer reaches 1 MiB.
    EXPECT_EQ (slowPair.a ().messagesSent (), 6u);
    // The limit is checked before a send, not against the size of the next message: five messages
    // leave the buffer just above 1000000 bytes, still below 1048576, so a sixth goes and
    // overshoots it. The other six keys wait.
    EXPECT_EQ (rig.gossip.serveQueueLength (), 6u);

    // Draining the channel fires the writable callback, which serves the rest.
    EXPECT_TRUE (slowPair.drain (100));
    EXPECT_EQ (slowPair.a ().messagesSent (), 12u);
    EXPECT_EQ (rig.sent.size (), 12u);
    EXPECT_EQ (rig.gossip.serveQueueLength (), 0u);
}

TEST (ChunkGossipServe, RequestQueueHoldsAtMostSixteenThousandThreeHundredEightyFourKeys)
{
    ServeRig rig;
    // The link looks full from the start, so nothing leaves the queue and its length shows exactly
    // how many keys were taken in. None of these keys is in the store, which shows that a key is
    // queued first and looked up only when its turn comes.
    rig.pair.a ().setExtraBuffered (ChunkGossip::bufferedLimit);

    std::vector<engine::Chunk::Key> keys;
    for (int i = 0; i < 20000; ++i)
        keys.push_back (audioKey (0, i));

    // 300006 bytes: more than one channel message, so it can only be handed in directly.
    rig.request (keys);
    EXPECT_EQ (rig.gossip.serveQueueLength (), 16384u);
    // 20000 - 16384 = 3616 keys are counted as dropped; the ones already queued stay.
    EXPECT_EQ (rig.gossip.counters ().requestsDroppedQueueFull.load (), 3616);

    // Switching sending off, or losing the link, empties it.
    rig.gossip.setSendEnabled (false);
    EXPECT_EQ (rig.gossip.serveQueueLength (), 0u);
    rig.gossip.setSendEnabled (true);
    rig.request ({ audioKey (0, 1) });
    EXPECT_EQ (rig.gossip.serveQueueLength (), 1u);
    rig.gossip.setTransport (nullptr);
    EXPECT_EQ (rig.gossip.serveQueueLength (), 0u);
}

TEST (ChunkGossipServe, ResyncRequestsAreAnsweredWithTheWholeIndexAtMostEveryTwoSeconds)
{
    ServeRig rig;

    for (int i = 0; i < 2500; ++i)
        rig.own.put (engine::makeSilenceMarker (audioKey (0, i)), false);

    const auto offersAfterResync = [&rig] (std::int64_t advance)
    {
        rig.clock.advance (advance);
        rig.gossip.onMessage (wp::encodeEmpty (wp::MessageType::resyncRequest), rig.clock ());
        std::vector<std::size_t> counts;

        for (const auto& message : rig.delivered ())
        {
            std::vector<engine::ChunkStore::IndexEntry> entries;
            EXPECT_TRUE (wp::decodeIndexOffer (message.data (), message.size (), entries));
            counts.push_back (entries.size ());
        }

        return counts;
    };

    // The 2500 entries leave as 1024 + 1024 + 452. The second request comes 1500 ms after the
    // first and is ignored; the third comes 2500 ms after the first but only 1000 ms after the
    // ignored one, so an ignored request does not restart the two seconds.
    EXPECT_EQ (offersAfterResync (0), (std::vector<std::size_t> { 1024, 1024, 452 }));
    EXPECT_TRUE (offersAfterResync (1500).empty ());
    EXPECT_EQ (offersAfterResync (1000), (std::vector<std::size_t> { 1024, 1024, 452 }));
    EXPECT_EQ (rig.gossip.counters ().resyncsServed.load (), 2);

    // Only exactly [19][2] is a resync request.
    rig.clock.advance (5000);
    rig.gossip.onMessage (toBlock (Msg (19).u8 (0).get ()), rig.clock ());
    EXPECT_TRUE (rig.delivered ().empty ());
}

TEST (ChunkGossipServe, WhileSendingIsPausedRequestsAreRefusedAndNothingIsServed)
{
    ServeRig rig;
    rig.own.put (engine::makeSilenceMarker (audioKey (0, 0)), false);
    rig.paused = true;

    rig.request ({ audioKey (0, 0) });
    rig.gossip.onMessage (wp::encodeEmpty (wp::MessageType::resyncRequest), rig.clock ());
    EXPECT_TRUE (rig.delivered ().empty ());
    // The count of 2 covers the chunk request and the resync request. Both are discarded rather
    // than postponed, as the empty queue shows.
    EXPECT_EQ (rig.gossip.counters ().requestsRefusedPaused.load (), 2);
    EXPECT_EQ (rig.gossip.serveQueueLength (), 0u);

    rig.paused = false;
    rig.request ({ audioKey (0, 0) });
    // Exactly one message comes back after resuming. Had either refused request been kept, there
    // would be a second chunk or an index offer as well.
    EXPECT_EQ (rig.delivered ().size (), 1u);

    // Sending switched off for this peer: requests are not the gossip's business then.
    rig.gossip.setSendEnabled (false);
    EXPECT_TRUE (rig.gossip.onMessage (wp::encodeChunkRequest ({ audioKey (0, 0) }), rig.clock ()));
    EXPECT_TRUE (rig.delivered ().empty ());
}

TEST (ChunkGossipServe, OversizedOpusChunkGoesInPartsOrIsReportedButNeverHandedToTheLink)
{
    // About 11 s of Opus at 192 kbit/s: the CHUNK message would be 300033 bytes.
    const auto big = opusRecordChunk (audioKey (0, 5), 600, 498, 3);
    ASSERT_EQ (big.payload.getSize (), 300000u);

    {
        // A peer that reassembles parts gets it in parts and stores the Opus chunk as it was.
        FakeClock clock;
        Member a (clock), b (clock);
        InMemoryTransportPair pair;
        connect (a, b, pair, clock);
        a.own.put (engine::Chunk (big), false);
        // The same chunk has owner 0 in a's own store and owner 1 in b's lane store, because each
        // member counts itself as 0. The request therefore names owner 1 and still finds a's own
        // chunk.
        b.gossip.requestChunkAgain (engine::Chunk::Key { 1, big.key.tickStart, big.key.tickEnd, 0, 0 }, clock ());
        pair.drain (100);

        engine::Chunk held;
        ASSERT_TRUE (b.lane.get ({ 1, big.key.tickStart, big.key.tickEnd, 0, 0 }, held));
        EXPECT_FALSE (held.lossless);
        EXPECT_EQ (held.payload, big.payload);
        EXPECT_EQ (held.contentHash, big.contentHash);
        EXPECT_EQ (held.frames, big.frames);
        // With 261591 bytes to a part, 300000 bytes make two: 261591 and 38409. The link must not
        // have refused a message, and the request must no longer count as outstanding once the
        // chunk is put together.
        EXPECT_EQ (pair.a ().sentOfType (23), 2u);
        EXPECT_EQ (pair.a ().oversizeRefused (), 0u);
        EXPECT_EQ (b.gossip.outstandingCount (), 0u);
    }
    {
        // A peer without it: nothing goes out, the chunk is counted and the log says why.
        LogWatch log;
        ServeRig rig (false);
        rig.own.put (engine::Chunk (big), false);
        rig.request ({ big.key });
        EXPECT_TRUE (rig.delivered ().empty ());
        EXPECT_EQ (rig.pair.a ().oversizeRefused (), 0u);
        EXPECT_EQ (rig.gossip.counters ().chunksUnsendable.load (), 1);
        EXPECT_TRUE (log.contains ("XFER: chunk stream 0 (type 0) ticks 4800..5760 is 300000 payload bytes, too large "
                                   "for one 262144-byte message, and peer slot 1 cannot reassemble parts - not sent"));
    }
}

TEST (ChunkGossipServe, TranscodedChunkTooLargeForOneMessageIsReported)
{
    // 30 s as FLAC: the Opus transcode exceeds one message and this peer takes no parts.
    ServeRig rig (false);
    engine::FlacAudioChunkPayload flac;
    engine::EncodedPayload encoded;
    ASSERT_TRUE (flac.encode (sineBuffer (1440000, 440.0, 660.0, 0.5f), 1440000, encoded));
    rig.own.put (encodedChunk (audioKey (0, 0), std::move (encoded), true), false);

    rig.request ({ audioKey (0, 0) });
    EXPECT_TRUE (rig.delivered ().empty ());
    // The transcode is counted although nothing is sent, since its size is known only after
    // encoding. The same chunk is then counted as unsendable too, so the two counters do not
    // exclude each other.
    EXPECT_EQ (rig.gossip.counters ().chunksTranscoded.load (), 1);
    EXPECT_EQ (rig.gossip.counters ().chunksUnsendable.load (), 1);
    EXPECT_LE (rig.pair.a ().largestMessageSent (), wp::maxMessageBytes);
}

} // namespace
