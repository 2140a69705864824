// Two members exchanging 20000 chunks over a link that loses writable callbacks and stalls at random (fixed
// seed, bounded): both lanes end up with the other's exact index and hashes, and no message over 262144
// bytes is ever handed to the link.

#include "wire/WireTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

constexpr int totalChunks = 20000;
constexpr int soakMaxPasses = 3000;

/** A mix like a session's: mostly Opus chunks of one beat, silences, file parts, a few long lossless
    chunks that travel in parts, and a few long Opus chunks over one message. */
void fillStore (engine::ChunkStore& store, int count, std::uint16_t stream, unsigned seed,
                const juce::MemoryBlock& longFlac)
{
    std::mt19937 random (seed);

    for (int i = 0; i < count; ++i)
    {
        const auto key = audioKey (0, i, stream);
        const auto kind = std::uniform_int_distribution<int> (0, 999) (random);

        if (kind < 1)
            store.put (losslessChunk (key, longFlac), false);
        else if (kind < 3)
            store.put (opusRecordChunk (key, 600, 498, (std::uint8_t)i), false);
        else if (kind < 150)
            store.put (engine::makeSilenceMarker (key), false);
        else if (kind < 200)
        {
            // Part indexes stay below the file codec's 2048 parts per stream.
            const auto fileStream = (std::uint16_t) (stream * 100 + 100 + i / 2000);
            auto part = makeChunk (makeKey (0, fileStream, engine::StreamType::file, i % 2000, i % 2000 + 1),
                                   filled ((std::size_t) (1 + i % 3000), (std::uint8_t)i));
            store.put (std::move (part), false);
        }
        else
            store.put (opusRecordChunk (key, 20, 20 + i % 180, (std::uint8_t)i), false);
    }
}

TEST (ChunkExchangeSoak, TwentyThousandChunksOverALossyStallingLinkConverge)
{
    FakeClock clock;
    Member a (clock), b (clock);
    const auto longFlac = flacPayloadOfSize (700000, 48000);
    ASSERT_EQ (longFlac.getSize (), 700000u);

    fillStore (a.own, 12000, 0, 1, longFlac);
    fillStore (b.own, totalChunks - 12000, 1, 2, longFlac);

    InMemoryTransportPair::Options options;
    options.bytesPerStep = 256 * 1024;
    options.writableLossChance = 0.3;
    options.stallChance = 0.05;
    options.maxStallSteps = 8;
    options.seed = 20250101;
    InMemoryTransportPair pair (options);
    connect (a, b, pair, clock);

    std::mt19937 random (5);
    bool converged = false;
    int passes = 0;

    for (; passes < soakMaxPasses && ! converged; ++passes)
    {
        a.sender.runPass ();
        b.sender.runPass ();

        // A random number of link steps per 100 ms: the link runs slower or faster than the senders.
        for (int s = std::uniform_int_distribution<int> (1, 8) (random); s > 0; --s)
            pair.step ();

        clock.advance (engine::ChunkSender::passIntervalMs);

        // Midway, some takes are re-recorded with new content and new ones appear on both sides.
        if (passes == 40)
        {
            for (int i = 0; i < 200; ++i)
            {
                a.own.put (opusRecordChunk (audioKey (0, i * 7), 40, 33, 0xee), false);
                b.own.put (opusRecordChunk (audioKey (0, 20000 + i, 1), 40, 33, 0xdd), false);
            }
        }

        converged = passes > 40 && pair.isIdle () &&
                    laneRows (b.lane, Member::slot) == asLaneRows (a.own, Member::slot) &&
                    laneRows (a.lane, Member::slot) == asLaneRows (b.own, Member::slot);
    }

    RecordProperty ("passes", passes);
    ASSERT_TRUE (converged) << "lane of a in b: " << laneRows (b.lane, Member::slot).size () << " of "
                            << a.own.getEntryCount () << ", lane of b in a: " << laneRows (a.lane, Member::slot).size ()
                            << " of " << b.own.getEntryCount () << ", requests given up "
                            << b.gossip.counters ().requestsGivenUp.load () << " / "
                            << a.gossip.counters ().requestsGivenUp.load ();
    EXPECT_GT (pair.writableCallbacksLost (), 0u) << "the soak must really lose callbacks";

    for (auto* end : { &pair.a (), &pair.b () })
    {
        EXPECT_EQ (end->oversizeRefused (), 0u);
        EXPECT_LE (end->largestMessageSent (), InMemoryTransportPair::maxMessageBytes);
    }

    // Every payload arrived intact, not only the index rows.
    for (const auto& members : { std::make_pair (&a, &b), std::make_pair (&b, &a) })
    {
        std::vector<engine::Chunk::Key> keys;

        for (const auto& row : asLaneRows (members.first->own, Member::slot))
            keys.push_back (row.key);

        for (const auto& key : keys)
        {
            auto ownKey = key;
            ownKey.peer = 0;
            engine::Chunk sent, held;
            ASSERT_TRUE (members.first->own.get (ownKey, sent));
            ASSERT_TRUE (members.second->lane.get (key, held));
            ASSERT_EQ (held.payload, sent.payload);
            ASSERT_EQ (held.lossless, sent.lossless);
        }
    }
}

} // namespace
