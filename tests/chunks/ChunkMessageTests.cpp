// The chunk message: golden byte vectors (built from the layout by tests/data/chunks/make_vectors.py) in both
// directions, and every refusal of the readers.

#include "chunks/ChunkTestSupport.h"
#include "support/TestEnvironment.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/ChunkMessage.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::StreamType;

// A failed load reports the full path and lets the test go on with whatever was read, so a decode
// failure right after it may only mean a missing vector.
Bytes golden (const char* name)
{
    juce::MemoryBlock block;
    const auto file = testDataFile (juce::String ("chunks/") + name);
    EXPECT_TRUE (file.loadFileAsData (block)) << file.getFullPathName ();
    return toBytes (block);
}

bool decode (const Bytes& bytes, engine::Chunk& out)
{
    return engine::decodeChunkMessage (bytes.data (), bytes.size (), out);
}

// Overwrites four existing bytes, least significant first, and never grows the vector, so at + 4
// must not exceed its size. The tests use it on the frames field at 25 and the size field at 29;
// the payload starts at 33.
void putU32 (Bytes& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + (std::size_t) i] = (std::uint8_t) (value >> (8 * i));
}

// What a vector file must decode to. The tests compare these fields one by one, and also expect
// the decoded chunk to encode back to the same file.
struct GoldenCase
{
    const char* file;
    engine::Chunk::Key key;
    std::uint64_t hash;
    std::int32_t frames;
    Bytes payload;
    bool silence;
    bool lossless;
};

// The Opus case must stay first, because the hash check at the end of the golden test picks it by
// index.
std::vector<GoldenCase> goldenCases ()
{
    // The fLaC marker followed by zeros up to 42 bytes. The message reader accepts this without
    // decoding audio, so no real stream is needed.
    Bytes flac { 'f', 'L', 'a', 'C' };
    flac.resize (42, 0);
    return {
        { "opus_chunk.bin", makeKey (0x01020304, 0x0506, StreamType::audio, -960, 0), 0xf21bac5b8401b293ULL, 2,
          opusRecords ({ { 0xFC, 0xFF, 0xFE }, { 1, 2, 3, 4, 5 } }), false, false },
        { "silence_marker.bin",
          makeKey (7, 0, StreamType::audio, 3840, 7680),
          engine::silenceMarkerHash,
          0,
          {},
          true,
          false },
        { "lossless_chunk.bin", makeKey (0, 3, StreamType::audio, 0, 1920), 0xd176f048bcdf5039ULL, 2, flac, false,
          true },
        { "midi_chunk.bin",
          makeKey (2, 1, StreamType::midi, 15360, 30720),
          0x70f7beb4aa9878ddULL,
          2,
          { 0x00, 0x00, 0x03, 0x90, 0x3C, 0x64, 0xBF, 0x03, 0x03, 0x80, 0x3C, 0x00 },
          false,
          false },
        { "file_part.bin",
          makeKey (0, 40, StreamType::file, 5, 6),
          0xc0b09ddf1ee80aa8ULL,
          0,
          { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 },
          false,
          false },
    };
}

TEST (ChunkMessage, GoldenVectorsDecodeAndEncodeByteForByte)
{
    for (const auto& c : goldenCases ())
    {
        SCOPED_TRACE (c.file);
        const auto bytes = golden (c.file);
        engine::Chunk chunk;
        ASSERT_TRUE (decode (bytes, chunk));

        EXPECT_EQ (chunk.key, c.key);
        EXPECT_EQ (chunk.contentHash, c.hash);
        EXPECT_EQ (chunk.frames, c.frames);
        EXPECT_EQ (toBytes (chunk.payload), c.payload);
        EXPECT_EQ (chunk.silenceMarker, c.silence);
        EXPECT_EQ (chunk.lossless, c.lossless);
        EXPECT_EQ (toBytes (engine::encodeChunkMessage (chunk)), bytes);

        // Bytes appended after a complete message change nothing.
        auto longer = bytes;
        // The size field, not the buffer length, says where the message ends, so encoding again
        // gives the original bytes without the tail.
        longer.insert (longer.end (), { 0xde, 0xad, 0xbe, 0xef });
        engine::Chunk again;
        ASSERT_TRUE (decode (longer, again));
        EXPECT_EQ (toBytes (engine::encodeChunkMessage (again)), bytes);
    }

    // The hashes in the vectors are the codecs' own.
    const engine::AudioChunkPayload opus;
    // Recomputes the hash from the payload, because the message layer only carries the number and
    // would also pass on a wrong one.
    EXPECT_EQ (opus.contentHash (toBlock (goldenCases ()[0].payload)), goldenCases ()[0].hash);
}

// One chunk is encoded three times with different flags. The marker flag is considered first, then
// lossless, and type 1 is what remains.
TEST (ChunkMessage, EncodeChoosesTheTypeFromTheFlags)
{
    auto chunk = makeChunk (makeKey (1, 2, StreamType::audio, 0, 960), filled (20, 7), 1);
    chunk.silenceMarker = true; // a marker wins over payload and lossless flag
    chunk.lossless = true;
    const auto marker = toBytes (engine::encodeChunkMessage (chunk));
    // A marker ends after its ticks: 17 bytes, without hash, frames, size or payload.
    ASSERT_EQ (marker.size (), 17u);
    EXPECT_EQ (marker[0], 10);

    engine::Chunk decoded;
    ASSERT_TRUE (decode (marker, decoded));
    EXPECT_TRUE (decoded.silenceMarker);
    // The reader has to supply the hash itself, as the message does not contain it. The payload
    // and lossless flag set above are lost on the way.
    EXPECT_EQ (decoded.contentHash, engine::silenceMarkerHash);
    EXPECT_EQ (decoded.payload.getSize (), 0u);
    EXPECT_FALSE (decoded.lossless);

    chunk.silenceMarker = false;
    chunk.payload = toBlock ({ 'f', 'L', 'a', 'C', 0 });
    const auto lossless = toBytes (engine::encodeChunkMessage (chunk));
    EXPECT_EQ (lossless[0], 22);
    EXPECT_EQ (lossless.size (), 33u + 5u);

    chunk.lossless = false;
    // The payload still begins with fLaC, yet the type is 1: the encoder goes by the flag and not
    // by the bytes.
    EXPECT_EQ (toBytes (engine::encodeChunkMessage (chunk))[0], 1);

    EXPECT_EQ (toBytes (engine::WireProtocol::encodeU64Message (7, 1)), golden ("u64_message_7_1.bin"));
    // Ten bytes: the type, a 2, then the value with its least significant byte first.
    EXPECT_EQ (toBytes (engine::WireProtocol::encodeU64Message (0xff, 0x0102030405060708ULL)),
               (Bytes { 0xff, 2, 8, 7, 6, 5, 4, 3, 2, 1 }));
}

// Separates the two layers. Zero frames in zero bytes satisfies the message rules, so the reader
// accepts it, and it is the codec's validate that turns the chunk down.
TEST (ChunkMessage, AnEmptyType1MessageDecodesToAnEmptyChunkThatTheCodecRefuses)
{
    auto bytes = golden ("opus_chunk.bin");
    // Keeps just the 33 header bytes; both fields must then be zeroed, or the reader would look
    // for a payload that is gone.
    bytes.resize (33);
    putU32 (bytes, 25, 0); // frames
    putU32 (bytes, 29, 0); // size

    engine::Chunk chunk;
    ASSERT_TRUE (decode (bytes, chunk));
    EXPECT_FALSE (chunk.silenceMarker);
    EXPECT_EQ (chunk.payload.getSize (), 0u);
    EXPECT_FALSE (engine::AudioChunkPayload ().validate (chunk));
}

TEST (ChunkMessage, FrameAndPayloadFieldRules)
{
    // Type 1: the payload must hold at least two bytes per frame.
    auto opus = golden ("opus_chunk.bin"); // 12-byte payload
    engine::Chunk chunk;
    // Six frames need 12 bytes, exactly what is there; seven would need 14.
    putU32 (opus, 25, 6);
    EXPECT_TRUE (decode (opus, chunk));
    putU32 (opus, 25, 7);
    EXPECT_FALSE (decode (opus, chunk));

    auto nine = golden ("opus_chunk.bin");
    nine.resize (33 + 10);
    putU32 (nine, 25, 5);
    putU32 (nine, 29, 10);
    EXPECT_TRUE (decode (nine, chunk));
    // The tenth byte is still in the buffer, so the refusal comes from the frame rule and not from
    // a message cut short.
    putU32 (nine, 29, 9);
    EXPECT_FALSE (decode (nine, chunk)); // 5 frames in 9 bytes

    // Type 22: small frame fields are frames, larger ones are sample counts up to 1440000.
    struct FrameCase
    {
        std::uint32_t field;
        bool accepted;
        std::int32_t frames;
    };
    // Up to 1500 the field is taken as it is. Above that it is a sample count divided by 960 and
    // rounded up: 1501 gives 2, 2000 gives 3 and 1440000 gives 1500. One sample more is refused.
    for (const auto& c : { FrameCase { 0, true, 0 }, FrameCase { 1500, true, 1500 }, FrameCase { 1501, true, 2 },
                           FrameCase { 2000, true, 3 }, FrameCase { 1440000, true, 1500 },
                           FrameCase { 1440001, false, 0 }, FrameCase { 0xffffffffu, false, 0 } })
    {
        SCOPED_TRACE (c.field);
        auto lossless = golden ("lossless_chunk.bin");
        putU32 (lossless, 25, c.field);
        engine::Chunk out;
        ASSERT_EQ (decode (lossless, out), c.accepted);
        // The frame count is compared only after success; nothing here relies on what a refused
        // decode leaves in the output.
        if (c.accepted)
        {
            EXPECT_EQ (out.frames, c.frames);
        }
    }
}

// Each row starts from a vector that decodes and damages it in one way, so a refusal can be traced
// to the rule named in the row.
TEST (ChunkMessage, ReadersRefuseMalformedFraming)
{
    struct Refusal
    {
        const char* name;
        const char* file;
        std::function<void (Bytes&)> damage;
    };

    const auto setByte = [] (std::size_t at, std::uint8_t value) { return [=] (Bytes& b) { b[at] = value; }; };
    const auto truncateTo = [] (std::size_t size) { return [=] (Bytes& b) { b.resize (size); }; };
    // Swaps the start tick at byte 9 with the end tick at byte 13. The marker's 3840 to 7680
    // becomes 7680 to 3840, which ends before it starts.
    const auto reverseTicks = [] (Bytes& b)
    {
        for (int i = 0; i < 4; ++i)
            std::swap (b[9 + (std::size_t) i], b[13 + (std::size_t) i]);
    };

    // The truncated sizes sit one byte below the fixed part of the message: 33 bytes for types 1
    // and 22, 17 for type 10. The size and frame values with the top bit set are negative when
    // read as signed 32-bit numbers, and must not pass as huge lengths.
    const Refusal refusals[] = {
        { "type 1 version 3", "opus_chunk.bin", setByte (1, 3) },
        { "type 10 version 3", "silence_marker.bin", setByte (1, 3) },
        { "type 22 version 3", "lossless_chunk.bin", setByte (1, 3) },
        { "type 1 version 1", "opus_chunk.bin", setByte (1, 1) },
        { "first byte 23", "lossless_chunk.bin", setByte (0, 23) },
        { "first byte 0", "opus_chunk.bin", setByte (0, 0) },
        { "first byte 2", "opus_chunk.bin", setByte (0, 2) },
        { "type 1 stream type 3", "opus_chunk.bin", setByte (8, 3) },
        { "type 10 stream type 3", "silence_marker.bin", setByte (8, 3) },
        { "type 22 stream type 255", "lossless_chunk.bin", setByte (8, 255) },
        { "type 1 reversed ticks", "midi_chunk.bin", reverseTicks },
        { "type 10 reversed ticks", "silence_marker.bin", reverseTicks },
        { "type 22 reversed ticks", "lossless_chunk.bin", reverseTicks },
        { "type 1 of 32 bytes", "file_part.bin", truncateTo (32) },
        { "type 10 of 16 bytes", "silence_marker.bin", truncateTo (16) },
        { "type 22 of 32 bytes", "lossless_chunk.bin", truncateTo (32) },
        { "type 1 payload one byte short", "file_part.bin", [] (Bytes& b) { b.pop_back (); } },
        { "type 22 payload one byte short", "lossless_chunk.bin", [] (Bytes& b) { b.pop_back (); } },
        { "type 1 negative size", "file_part.bin", [&] (Bytes& b) { putU32 (b, 29, 0xffffffffu); } },
        { "type 22 negative size", "lossless_chunk.bin", [&] (Bytes& b) { putU32 (b, 29, 0x80000000u); } },
        { "type 1 negative frames", "file_part.bin", [&] (Bytes& b) { putU32 (b, 25, 0x80000000u); } },
        { "type 22 without fLaC", "lossless_chunk.bin", setByte (33, 'F') },
        { "type 22 payload of 3 bytes", "lossless_chunk.bin",
          [&] (Bytes& b)
          {
              // Buffer and size field shrink together, so the length is consistent and only the
              // payload, too short to hold the four marker bytes, is at fault.
              b.resize (36);
              putU32 (b, 29, 3);
          } },
        { "only the type byte", "opus_chunk.bin", truncateTo (1) },
        { "empty", "opus_chunk.bin", truncateTo (0) },
    };

    for (const auto& r : refusals)
    {
        SCOPED_TRACE (r.name);
        auto bytes = golden (r.file);
        r.damage (bytes);
        engine::Chunk out;
        EXPECT_FALSE (engine::decodeChunkMessage (bytes.data (), bytes.size (), out));
        // Tested after the damage: a row that still starts with 22 must also be refused by the
        // lossless reader when called directly. The row that changes the first byte to 23 skips
        // this, as does the empty one.
        if (! bytes.empty () && bytes[0] == 22)
        {
            EXPECT_FALSE (engine::decodeLosslessChunkMessage (bytes.data (), bytes.size (), out));
        }
    }

    engine::Chunk out;
    // A null pointer with length zero is refused by both readers, so callers may pass an empty
    // buffer.
    EXPECT_FALSE (engine::decodeChunkMessage (nullptr, 0, out));
    EXPECT_FALSE (engine::decodeLosslessChunkMessage (nullptr, 0, out));
    const auto opus = golden ("opus_chunk.bin");
    EXPECT_FALSE (engine::decodeLosslessChunkMessage (opus.data (), opus.size (), out)); // not type 22
}

} // namespace
