// The inspector's record of one chunk: labels, units, hash text, audio state and the store's take facts.

#include "chunks/ChunkTestSupport.h"

#include "engine/chunks/ChunkInspection.h"

#include <gtest/gtest.h>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::StreamType;

// Runs one table of chunks through describeChunk with an empty store. The records must still say
// found, so the labels, sizes and audio state come from the chunk passed in and not from a stored
// copy.
TEST (ChunkInspection, LabelsUnitsAndAudioStatePerKind)
{
    engine::ChunkStore store;

    auto opus = makeChunk (makeKey (0, 0, StreamType::audio, 1920, 2880), filled (300, 1), 5);
    auto lossless = makeChunk (makeKey (0, 0, StreamType::audio, 2880, 3840), filled (500, 2), 1);
    lossless.lossless = true;
    const auto marker = engine::makeSilenceMarker (makeKey (0, 0, StreamType::audio, 0, 960));
    const auto midi = makeChunk (makeKey (0, 0, StreamType::midi, 0, 15360), filled (12, 3), 2);
    const auto part = makeChunk (makeKey (0, 5, StreamType::file, 3, 4), filled (100, 4));
    // Same key as the part above but without its bytes. The pair shows that a missing payload
    // changes the audio state to audioNoPayload even for a stream that is not audio, while the
    // label stays.
    auto droppedPart = part;
    droppedPart.payload.reset ();
    // A value outside the known stream types must still produce a record with a label of its own.
    const auto unknown = makeChunk (makeKey (0, 0, (StreamType) 7, 0, 960), filled (10, 5));
    // No payload and no marker flag: this must not be taken for silence, which has a state of its
    // own.
    const auto emptyAudio = makeChunk (makeKey (0, 0, StreamType::audio, 0, 960), {}, 0);

    struct Case
    {
        const char* name;
        const engine::Chunk* chunk;
        const char* kindLabel;
        const char* unitLabel;
        int audioState;
    };

    const Case cases[] = {
        { "Opus audio", &opus, "192 kbps Opus", "frames", ChunkInspection::audioDecodable },
        // Lossless chunks are FLAC, not Opus: labelled as what they are.
        { "lossless audio", &lossless, "Lossless FLAC", "frames", ChunkInspection::audioDecodable },
        { "silence marker", &marker, "Silence marker", "frames", ChunkInspection::audioSilenceMarker },
        { "MIDI", &midi, "MIDI events", "events", ChunkInspection::audioNotAudio },
        { "file part in memory", &part, "File segment", "frames", ChunkInspection::audioNotAudio },
        { "file part dropped to disk", &droppedPart, "File segment", "frames", ChunkInspection::audioNoPayload },
        { "unknown stream type", &unknown, "Unknown stream", "frames", ChunkInspection::audioNotAudio },
        { "audio without payload", &emptyAudio, "192 kbps Opus", "frames", ChunkInspection::audioNoPayload },
    };

    for (const auto& c : cases)
    {
        // Names the table row in a failure, since the checks below are shared by all rows.
        SCOPED_TRACE (c.name);
        const auto record = describeChunk (store, 0, *c.chunk);
        EXPECT_TRUE (record.found);
        EXPECT_EQ (record.kindLabel, c.kindLabel);
        EXPECT_EQ (record.unitLabel, c.unitLabel);
        EXPECT_EQ (record.audioState, c.audioState);
        EXPECT_EQ (record.payloadBytes, (std::uint32_t) c.chunk->payload.getSize ());
        EXPECT_EQ (record.frames, c.chunk->frames);
        EXPECT_EQ (record.streamType, c.chunk->key.streamType);
        EXPECT_EQ (record.key, c.chunk->key);
    }

    const auto record = describeChunk (store, 0, opus);
    // Beats are ticks divided by 960: 1920 gives 2.0 and 2880 gives 3.0. Below, -480 gives -0.5,
    // so positions before zero keep their sign and are not clamped.
    EXPECT_DOUBLE_EQ (record.startBeat, 2.0);
    EXPECT_DOUBLE_EQ (record.endBeat, 3.0);
    EXPECT_DOUBLE_EQ (describeChunk (store, 0, makeChunk (makeKey (0, 0, StreamType::audio, -480, 240), {})).startBeat,
                      -0.5);
}

// The text is the top 32 bits as exactly eight digits. Leading zeros stay, as in 00000001, and the
// low half has no effect: a hash of 0x00000000ffffffff reads 00000000.
TEST (ChunkInspection, HashTextIsTheUpperHalfInLowerCaseHex)
{
    engine::ChunkStore store;
    auto chunk = makeChunk (makeKey (0, 0, StreamType::audio, 0, 960), filled (4, 1), 1);

    struct Case
    {
        std::uint64_t hash;
        const char* text;
    };

    for (const auto& c : { Case { 0x00000000ffffffffULL, "00000000" }, Case { 0x14650fb0739d0383ULL, "14650fb0" },
                           Case { 0xABCDEF0123456789ULL, "abcdef01" }, Case { 0x0000000100000000ULL, "00000001" },
                           Case { engine::silenceMarkerHash, "53494c45" } })
    {
        chunk.contentHash = c.hash;
        EXPECT_EQ (describeChunk (store, 0, chunk).hashText, c.text);
    }
}

TEST (ChunkInspection, TakeFactsComeFromTheStoreOfTheSlot)
{
    engine::ChunkStore store;
    const auto key = makeKey (3, 0, StreamType::audio, 0, 960);
    store.put (makeChunk (key, filled (10, 1), 1), false);
    // The second put under the same key, with different bytes, makes its chunk the current one and
    // keeps the first as a retained take. The count of 1 below is therefore the earlier take only.
    store.put (makeChunk (key, filled (10, 2), 1), false);
    store.setPinned (key, true);

    engine::Chunk current;
    ASSERT_TRUE (store.get (key, current));
    const auto held = describeChunk (store, 3, current);
    EXPECT_EQ (held.retainedTakes, 1);
    EXPECT_TRUE (held.pinned);
    EXPECT_FALSE (held.own);
    EXPECT_EQ (held.slot, 3);

    // A key the store never received reports no takes and no pin; it is not an error.
    const auto absent = describeChunk (store, 3, makeChunk (makeKey (3, 0, StreamType::audio, 960, 1920), {}, 0));
    EXPECT_EQ (absent.retainedTakes, 0);
    EXPECT_FALSE (absent.pinned);
    EXPECT_FALSE (absent.own);

    // Ownership follows the slot argument, not the key: the same chunk is not own when described
    // for slot 3 and is own for slot 0.
    EXPECT_TRUE (describeChunk (store, 0, current).own);
}

} // namespace
