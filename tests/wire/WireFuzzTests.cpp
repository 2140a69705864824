// Bounded random and mutated messages of every type through every reader and through a live gossip: whatever
// arrives is refused or read within its bounds, never outside the input (run under the sanitizer build to
// catch that). Fixed seeds and counts keep the run deterministic.

#include "support/TestEnvironment.h"
#include "wire/WireTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
namespace wp = engine::WireProtocol;

constexpr int mutatedPerSeed = 1500;
constexpr int randomMessages = 20000;
constexpr int gossipMessages = 20000;

std::vector<Bytes> seedMessages ()
{
    std::vector<Bytes> seeds;
    juce::StringArray lines;
    lines.addLines (testDataFile ("wire/messages.hex").loadFileAsString ());

    for (const auto& line : lines)
    {
        if (line.trim ().isEmpty () || line.startsWith ("#"))
            continue;

        juce::MemoryBlock block;
        block.loadFromHexString (line.fromFirstOccurrenceOf (" ", false, false));
        seeds.push_back (toBytes (block));
    }

    return seeds;
}

class Mutator
{
public:
    explicit Mutator (unsigned seed) : random (seed) {}

    int below (int limit) { return std::uniform_int_distribution<int> (0, limit - 1) (random); }

    Bytes randomMessage ()
    {
        Bytes bytes ((std::size_t)below (400));

        for (auto& b : bytes)
            b = (std::uint8_t)below (256);

        if (bytes.size () >= 2)
        {
            bytes[0] = (std::uint8_t)below (30);
            bytes[1] = below (8) == 0 ? (std::uint8_t)below (256) : 2;
        }

        return bytes;
    }

    Bytes mutate (Bytes bytes)
    {
        for (int step = 1 + below (5); step > 0; --step)
        {
            const auto size = (int)bytes.size ();

            switch (below (8))
            {
                case 0:
                    if (size > 0)
                        bytes[(std::size_t)below (size)] ^= (std::uint8_t) (1 << below (8));
                    break;
                case 1:
                    if (size > 0)
                        bytes[(std::size_t)below (size)] = (std::uint8_t)below (256);
                    break;
                case 2:
                    bytes.resize ((std::size_t)below (size + 1));
                    break;
                case 3:
                {
                    Bytes extra ((std::size_t)1 + (std::size_t)below (32));
                    for (auto& b : extra)
                        b = (std::uint8_t)below (256);
                    bytes.insert (bytes.begin () + below (size + 1), extra.begin (), extra.end ());
                    break;
                }
                case 4: // a length or count field pushed to an extreme
                    if (size > 4)
                    {
                        const auto at = (std::size_t) (2 + below (size - 3));
                        const std::uint8_t extremes[] = { 0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff };
                        bytes[at] = extremes[below (6)];
                        bytes[at + 1] = extremes[below (6)];
                    }
                    break;
                case 5: // another type byte on the same body
                    if (size > 0)
                        bytes[0] = (std::uint8_t) (1 + below (26));
                    break;
                case 6:
                    if (size > 1)
                        bytes.erase (bytes.begin () + below (size));
                    break;
                default:
                    bytes.insert (bytes.end (), bytes.begin (), bytes.begin () + below (size + 1));
                    break;
            }
        }

        return bytes;
    }

private:
    std::mt19937 random;
};

TEST (WireFuzz, ReadersRefuseOrReadWithinBounds)
{
    const auto seeds = seedMessages ();
    ASSERT_EQ (seeds.size (), 25u);
    Mutator mutator (20240611);
    int accepted = 0;

    for (const auto& seed : seeds)
        for (int i = 0; i < mutatedPerSeed; ++i)
            accepted += decodeAny (mutator.mutate (seed)) ? 1 : 0;

    for (int i = 0; i < randomMessages; ++i)
        accepted += decodeAny (mutator.randomMessage ()) ? 1 : 0;

    // Some mutations keep a message valid; most must not be.
    EXPECT_GT (accepted, 0);
    EXPECT_LT (accepted, (int)seeds.size () * mutatedPerSeed);
}

TEST (WireFuzz, GossipSurvivesHostileMessages)
{
    FakeClock clock;
    engine::ChunkStore own, lane;
    std::atomic<bool> paused { false };
    engine::ChunkGossip gossip (own, lane, 3, &paused);
    InMemoryTransportPair pair;
    gossip.setTransport (&pair.a ());
    gossip.setPeerLossless (true);

    for (int i = 0; i < 64; ++i)
        own.put (opusRecordChunk (audioKey (0, i), 3, 40, (std::uint8_t)i), false);

    auto seeds = seedMessages ();
    // Real parts of a real lossless chunk, so that mutations reach the reassembly.
    const auto flac = losslessChunk (audioKey (0, 9), flacPayloadOfSize (600000, 48000));
    for (auto& part : wp::encodeChunkParts (flac.key, flac.contentHash, (std::uint32_t)flac.frames, flac.payload))
        seeds.push_back (toBytes (part));

    Mutator mutator (77);

    for (int i = 0; i < gossipMessages; ++i)
    {
        const auto message = mutator.below (4) == 0
                                 ? mutator.randomMessage ()
                                 : mutator.mutate (seeds[(std::size_t)mutator.below ((int)seeds.size ())]);
        gossip.onMessage (message.data (), message.size (), clock ());
        clock.advance (mutator.below (50));

        if (i % 64 == 0)
            pair.drain (16);
    }

    EXPECT_LE (gossip.assemblyCount (), engine::ChunkGossip::maxAssemblies);
    EXPECT_LE (gossip.assemblyBytesHeld (), engine::ChunkGossip::maxAssemblyBytes);
    EXPECT_LE (gossip.outstandingCount (), engine::ChunkGossip::maxOutstanding);
    EXPECT_EQ (pair.a ().oversizeRefused (), 0u);
}

} // namespace
