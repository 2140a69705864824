// Chunk identity, key order, the content hash and silence markers; the stream-name directory snapshot.

#include "chunks/ChunkTestSupport.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/StreamDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::StreamType;

TEST (ChunkKey, OrdersByPeerStreamTypeThenTicks)
{
    // Listed in the order the keys must sort; every neighbour pair differs in the field named beside it.
    const std::vector<engine::Chunk::Key> ascending = {
        makeKey (0, 0, StreamType::audio, -960, 0),            // negative ticks come first
        makeKey (0, 0, StreamType::audio, 0, 960),             // tickStart
        makeKey (0, 0, StreamType::audio, 0, 1920),            // tickEnd
        makeKey (0, 0, StreamType::midi, -99999, -99999),      // streamType beats ticks
        makeKey (0, 0, StreamType::file, 0, 1),                // streamType
        makeKey (0, 1, StreamType::audio, -2000000, -2000000), // streamId beats type and ticks
        makeKey (0, 3, StreamType::audio, 100, 150),           // (100..150) before (100..200)
        makeKey (0, 3, StreamType::audio, 100, 200),
        makeKey (0, 65535, StreamType::audio, 0, 0),           // streamId compared unsigned
        makeKey (1, 0, StreamType::audio, -5000000, -5000000), // peer beats everything
        makeKey (0xffffffffu, 0, StreamType::audio, 0, 0),     // peer compared unsigned
    };

    for (std::size_t i = 0; i + 1 < ascending.size (); ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_TRUE (ascending[i] < ascending[i + 1]);
        EXPECT_FALSE (ascending[i + 1] < ascending[i]);
        EXPECT_NE (ascending[i], ascending[i + 1]);
    }

    auto shuffled = ascending;
    std::reverse (shuffled.begin (), shuffled.end ());
    const std::set<engine::Chunk::Key> ordered (shuffled.begin (), shuffled.end ());
    EXPECT_TRUE (std::equal (ordered.begin (), ordered.end (), ascending.begin (), ascending.end ()));
}

TEST (ChunkKey, EqualOnlyWhenAllFiveFieldsMatch)
{
    const auto key = makeKey (2, 7, StreamType::midi, 960, 1920);
    EXPECT_EQ (key, makeKey (2, 7, StreamType::midi, 960, 1920));
    EXPECT_FALSE (key < makeKey (2, 7, StreamType::midi, 960, 1920));

    for (const auto& other :
         { makeKey (3, 7, StreamType::midi, 960, 1920), makeKey (2, 8, StreamType::midi, 960, 1920),
           makeKey (2, 7, StreamType::audio, 960, 1920), makeKey (2, 7, StreamType::midi, 961, 1920),
           makeKey (2, 7, StreamType::midi, 960, 1921) })
        EXPECT_NE (key, other);
}

TEST (ContentHash, IsFnv1a64WithTheSystemsOwnBasis)
{
    // Reference values computed independently with the same basis and prime.
    EXPECT_EQ (engine::fnv1a64 (nullptr, 0), 0x14650fb0739d0383ULL);
    EXPECT_NE (engine::fnv1a64 (nullptr, 0), 0xcbf29ce484222325ULL); // not the published offset basis
    EXPECT_EQ (engine::fnv1a64 ("a", 1), 0x44bd8ad473cd9906ULL);
    EXPECT_EQ (engine::fnv1a64 ("Tavorine", 8), 0x99bee4a0aea2c54fULL);

    // Folding in two steps equals hashing the concatenation.
    const Bytes first { 0xAA, 0xBB, 0xCC }, second { 1, 2, 3, 4, 5 };
    EXPECT_EQ (engine::fnv1a64 (first.data (), first.size ()), 0x9ba1114d7f449b34ULL);
    EXPECT_EQ (engine::fnv1a64 (second.data (), second.size (), engine::fnv1a64 (first.data (), first.size ())),
               0x656aa740aaf7fe37ULL);
}

TEST (ContentHash, BuffersHashedTogetherEachGetTheirOwnHash)
{
    // Unequal lengths, empty buffers and one far longer than the rest, over counts that fill the side-by-side
    // lanes and leave some over.
    const std::size_t sizes[] = { 12000, 11990, 0, 12007, 1, 3, 40000, 5, 12000, 17, 12001 };
    std::vector<Bytes> buffers;

    for (std::size_t i = 0; i < std::size (sizes); ++i)
    {
        Bytes bytes (sizes[i]);
        for (std::size_t j = 0; j < bytes.size(); ++j)
            bytes[j] = static_cast<std::uint8_t> (j * 31 + i * 7 + (j >> 8));
        buffers.push_back (std::move (bytes));
    }

    std::vector<const std::uint8_t*> data;
    for (const auto& bytes : buffers)
        data.push_back (bytes.data());

    for (std::size_t count = 0; count <= buffers.size(); ++count)
    {
        std::vector<std::uint64_t> hashes (count + 1, 0);
        engine::fnv1a64Each (data.data(), sizes, hashes.data(), count);

        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ (hashes[i], engine::fnv1a64 (buffers[i].data(), buffers[i].size()))
                << "buffer " << i << " of " << count;

        EXPECT_EQ (hashes[count], 0u) << "nothing written past the last buffer";
    }
}

TEST (ContentHash, OpusCoversPacketBytesOnlyAndStopsAtTheFirstRecordThatDoesNotFit)
{
    const engine::AudioChunkPayload opus;
    const auto hashOf = [&] (const Bytes& bytes) { return opus.contentHash (toBlock (bytes)); };

    // Two records (3 bytes) (5 bytes): the hash covers AA BB CC 01..05, never the length fields.
    EXPECT_EQ (hashOf (opusRecords ({ { 0xAA, 0xBB, 0xCC }, { 1, 2, 3, 4, 5 } })), 0x656aa740aaf7fe37ULL);

    // A second record that overruns contributes nothing; a first one that overruns leaves the basis.
    auto overrun = opusRecords ({ { 0xAA, 0xBB, 0xCC } });
    overrun.insert (overrun.end (), { 9, 0, 1, 2 });
    EXPECT_EQ (hashOf (overrun), 0x9ba1114d7f449b34ULL);
    EXPECT_EQ (hashOf ({ 50, 0, 1, 2, 3 }), engine::contentHashBasis);
    EXPECT_EQ (hashOf ({}), engine::contentHashBasis);
    EXPECT_EQ (hashOf ({ 7 }), engine::contentHashBasis);
}

TEST (SilenceMarker, HasNoPayloadNoFramesAndTheFixedHash)
{
    const auto marker = engine::makeSilenceMarker (makeKey (0, 0, StreamType::audio, 0, 960));

    EXPECT_TRUE (marker.silenceMarker);
    EXPECT_FALSE (marker.lossless);
    EXPECT_EQ (marker.payload.getSize (), 0u);
    EXPECT_EQ (marker.frames, 0);
    EXPECT_EQ (marker.contentHash, engine::silenceMarkerHash);

    // The value spells "SILENCE1" from the most significant byte down.
    std::string spelled;
    for (int shift = 56; shift >= 0; shift -= 8)
        spelled += (char) ((engine::silenceMarkerHash >> shift) & 0xff);
    EXPECT_EQ (spelled, "SILENCE1");

    // Two markers of one key are the same content.
    EXPECT_EQ (marker.contentHash, engine::makeSilenceMarker (marker.key).contentHash);
}

TEST (StreamDirectory, SnapshotListsRowsInKeyOrder)
{
    StreamDirectory directory;
    {
        const std::lock_guard<std::mutex> lock (directory.mutex);
        directory.rows[{ 2, 0, 0 }] = { "Master", true };
        directory.rows[{ 0, 1, 1 }] = { "Stream 1", false };
        directory.rows[{ 0, 1, 0 }] = { "Stream 1", false };
        directory.rows[{ 0, 0, 0 }] = { "Master", false };
    }

    const auto rows = directory.snapshot ();
    ASSERT_EQ (rows.size (), 4u);
    EXPECT_EQ (std::make_tuple (rows[0].peer, rows[0].streamId, rows[0].streamType), std::make_tuple (0u, 0, 0));
    EXPECT_EQ (std::make_tuple (rows[1].peer, rows[1].streamId, rows[1].streamType), std::make_tuple (0u, 1, 0));
    EXPECT_EQ (std::make_tuple (rows[2].peer, rows[2].streamId, rows[2].streamType), std::make_tuple (0u, 1, 1));
    EXPECT_EQ (rows[3].peer, 2u);
    EXPECT_EQ (rows[3].name, "Master");
    EXPECT_TRUE (rows[3].announced);
    EXPECT_EQ (directory.revision.load (), 0u);
    EXPECT_EQ (directory.slotRevision[5].load (), 0u);
}

} // namespace
