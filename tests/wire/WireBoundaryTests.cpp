// The readers of every message type at the edges of their bounds: one table of hand-built messages, each
// accepted or refused, and the values the readers normalise (clamps, rounding, sanitising, defaults).

#include "wire/WireMessageBuilder.h"
#include "wire/WireTestSupport.h"

#include "engine/wire/WireProtocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
namespace wp = engine::WireProtocol;

// Stands for a float that compares false with every number, so a reader that only tests for "below
// minimum" or "above maximum" would let it through. The cases below expect it to be refused or
// replaced by a default.
constexpr float nanF = std::numeric_limits<float>::quiet_NaN ();

// One hand-built message and whether its reader has to take it. The name is printed on failure,
// since the bytes alone would not tell which row broke.
struct BoundaryCase
{
    const char* name;
    Bytes message;
    bool accepted;
};

// Builds a CHUNK up to its payload, which the caller appends, so the declared size and the bytes
// that really follow can be made to disagree. After type and version come key 15, hash 8, frames 4
// and size 4, together 31 bytes; dropping one gives the "chunk rem 30" row.
Msg chunkHeader (std::int32_t frames, std::uint32_t size, std::int32_t start = 0, std::int32_t end = 960)
{
    return std::move (Msg (1).key (0, 1, 0, start, end).u64 (99).i32 (frames).u32 (size));
}

// The lossless counterpart has the same layout, but its frame field is unsigned and can hold
// either frames or samples. The hash is an arbitrary 99, so a row's result depends on the frame
// field, the size and the start of the payload.
Msg losslessHeader (std::uint32_t frameField, std::uint32_t size)
{
    return std::move (Msg (22).key (0, 1, 0, 0, 960).u64 (99).u32 (frameField).u32 (size));
}

// Makes an offer with as many well-formed entries as its count says. Each entry covers the 960
// ticks after the one before, so no two keys are equal; callers then cut bytes off to make the
// count and the length disagree.
Msg offerOf (std::uint32_t count)
{
    Msg m (4);
    m.u32 (count);

    for (std::uint32_t i = 0; i < count; ++i)
        m.key (0, 0, 0, (std::int32_t)i * 960, (std::int32_t) (i + 1) * 960).u64 (i);

    return m;
}

// size is what the header declares and bytesFollowing is what is really there, so that a row can
// announce 6 bytes and supply 5. Rows start from a valid part, index 0 of 2 with 5 of 10 bytes,
// and usually change one number.
Msg partOf (std::uint32_t frames, std::uint16_t index, std::uint16_t count, std::uint32_t total, std::uint32_t size,
            std::size_t bytesFollowing)
{
    return std::move (Msg (23)
                          .key (0, 1, 0, 0, 960)
                          .u64 (7)
                          .u32 (frames)
                          .u16 (index)
                          .u16 (count)
                          .u32 (total)
                          .u32 (size)
                          .fill (bytesFollowing, 0xab));
}

// The defaults agree with each other: 300000 bytes at 131072 to a part need three parts. A row
// that gives only a name is therefore accepted or refused because of that name.
Msg boundaryFileOffer (const std::string& name, std::uint64_t size = 300000, std::int32_t parts = 3,
                       std::uint16_t id = 4)
{
    return std::move (Msg (13).u16 (id).u64 (size).i32 (parts).u64 (0x55).text16 (name));
}

// Appends one annotation point of 12 bytes: position 4, owner 1, stream 2, stream type 1 and y 4.
// The caller must already have written the matching point count, as this does not adjust it.
Msg boundaryPoint (Msg m, float position, std::uint8_t owner, std::uint8_t streamType, float y)
{
    return std::move (m.f32 (position).u8 (owner).u16 (0).u8 (streamType).f32 (y));
}

// Builds the whole table, grouped by message type. "rem" in a row's name is the number of bytes
// after the type and version bytes. Where a limit has two sides, rows stand on both, such as
// 1440000 and 1440001 frames, so moving a bound by one breaks a row.
std::vector<BoundaryCase> boundaryCases ()
{
    // 0xC3 opens a two-byte UTF-8 character, but 0x28 cannot continue one. The text has a correct
    // length, so only a check of the encoding can refuse it.
    const std::string invalidUtf8 = "\xC3\x28";

    // Rows with too high a count usually bring enough bytes for it, such as 65 x 5 for the
    // directory, 513 x 12 for a stroke and 4097 x 16 for the tempo map, so that the count limit
    // and not a shortage of data refuses them. An Opus payload needs at least two bytes per frame:
    // 3 frames in 5 bytes are refused, in 6 accepted. Annotation positions are in ticks, 960 to a
    // beat, so 9.6e8 is beat 1000000 exactly.
    return {
        // Header.
        { "empty message", {}, false },
        { "wrong version", Msg (6, 3).u64 (1), false },
        { "retired type 17", Msg (17).u64 (1), false },
        { "unknown type 27", Msg (27).u64 (1), false },

        // 1 CHUNK.
        { "chunk size 0 frames 0", chunkHeader (0, 0), true },
        { "chunk size below 2 x frames", chunkHeader (3, 5).fill (5, 1), false },
        { "chunk size exactly 2 x frames", chunkHeader (3, 6).fill (6, 1), true },
        { "chunk size beyond the bytes left", chunkHeader (0, 7).fill (6, 1), false },
        { "chunk negative frames", chunkHeader (-1, 0), false },
        { "chunk end before start", chunkHeader (0, 0, 960, 0), false },
        { "chunk rem 30", chunkHeader (0, 0).drop (1), false },
        { "chunk stream type 3", Msg (1).key (0, 1, 3, 0, 960).u64 (1).u32 (0).u32 (0), false },

        // 22 CHUNK_LOSSLESS.
        { "lossless frames 1440000", losslessHeader (1440000, 4).raw ("fLaC"), true },
        { "lossless frames 1440001", losslessHeader (1440001, 4).raw ("fLaC"), false },
        { "lossless payload not FLAC", losslessHeader (2, 4).raw ("fLaX"), false },
        { "lossless payload of 3 bytes", losslessHeader (2, 3).raw ("fLa"), false },

        // 2 HELLO.
        { "hello", Msg (2).text16 ("Ada").text16 ("0.99.12").u32 (1), true },
        { "hello name of 257 bytes", Msg (2).u16 (257).fill (257, 'a').text16 ("1").u32 (1), false },
        { "hello name longer than the bytes left", Msg (2).u16 (10).raw ("Ada"), false },
        { "hello without its name length", Msg (2), false },
        { "hello with half a name length", Msg (2).u8 (0), false },
        { "hello with an empty name", Msg (2).u16 (0), true },
        { "hello without version block", Msg (2).text16 ("Ada"), true },
        { "hello version of 65 bytes", Msg (2).text16 ("Ada").u16 (65).fill (65, '1').u32 (1), true },

        // 3 TRANSPORT.
        { "transport rem 4", Msg (3).f32 (1.0f), false },
        { "transport without tempo", Msg (3).f32 (1.0f).u8 (1), true },

        // 4 INDEX_OFFER.
        { "offer count 65537", Msg (4).u32 (65537), false },
        { "offer entries one byte short", offerOf (2).drop (1), false },
        { "offer of two entries", offerOf (2), true },
        { "offer with one bad key", Msg (4).u32 (2).key (0, 0, 0, 0, 960).u64 (1).key (0, 0, 3, 0, 960).u64 (1),
          false },
        { "offer rem 3", Msg (4).u16 (0).u8 (0), false },

        // 5 CHUNK_REQUEST.
        { "request count 65537", Msg (5).u32 (65537), false },
        { "request keys one byte short", Msg (5).u32 (1).key (0, 0, 0, 0, 960).drop (1), false },
        { "request with a bad key", Msg (5).u32 (1).key (0, 0, 9, 0, 960), false },
        { "request of one key", Msg (5).u32 (1).key (0, 0, 0, 0, 960), true },

        // 6 PING, 7 PONG.
        { "ping rem 7", Msg (6).u32 (1).u16 (0).u8 (0), false },
        { "pong rem 8", Msg (7).u64 (1), true },

        // 8 CHAT.
        { "chat text length exact", Msg (8).i32 (3).text16 ("hello"), true },
        { "chat one byte more than its length", Msg (8).i32 (3).text16 ("hello").raw ("!"), false },
        { "chat one byte less than its length", Msg (8).i32 (3).u16 (5).raw ("hell"), false },
        { "chat text of 801 bytes", Msg (8).i32 (3).u16 (801).fill (801, 'a'), false },

        // 9 TAKE_FLAG, 10 SILENCE.
        { "take flag", Msg (9).key (0, 0, 0, 0, 960).u8 (1), true },
        { "take flag rem 15", Msg (9).key (0, 0, 0, 0, 960), false },
        { "take flag end before start", Msg (9).key (0, 0, 0, 960, 0).u8 (1), false },
        { "silence", Msg (10).key (0, 0, 0, 0, 960), true },
        { "silence rem 14", Msg (10).key (0, 0, 0, 0, 960).drop (1), false },
        { "silence end before start", Msg (10).key (0, 0, 0, 960, 0), false },

        // 11 STREAM_DIRECTORY.
        { "directory", Msg (11).u32 (1).u16 (2).u8 (1).text16 ("Keys"), true },
        { "directory count 65", Msg (11).u32 (65).fill (65 * 5, 0), false },
        { "directory stream type 3", Msg (11).u32 (1).u16 (2).u8 (3).text16 ("Keys"), false },
        { "directory name of 65 characters", Msg (11).u32 (1).u16 (2).u8 (0).text16 (std::string (65, 'x')), false },
        { "directory name of 64 characters", Msg (11).u32 (1).u16 (2).u8 (0).text16 (std::string (64, 'x')), true },
        { "directory name not UTF-8", Msg (11).u32 (1).u16 (2).u8 (0).text16 (invalidUtf8), false },
        { "directory name past the end", Msg (11).u32 (1).u16 (2).u8 (0).u16 (9).raw ("Keys"), false },

        // 12 ANNOTATION.
        { "annotation stroke", boundaryPoint (Msg (12).u8 (0).i32 (5).u16 (1), 960.0f, 0, 0, 0.5f), true },
        { "annotation point on a third lane", boundaryPoint (Msg (12).u8 (0).i32 (5).u16 (1), 960.0f, 2, 0, 0.5f),
          false },
        { "annotation kind 3", Msg (12).u8 (3).i32 (0), false },
        { "annotation stroke without points", Msg (12).u8 (0).i32 (5).u16 (0), false },
        { "annotation stroke of 513 points", Msg (12).u8 (0).i32 (5).u16 (513).fill (513 * 12, 0), false },
        { "annotation y above 1", boundaryPoint (Msg (12).u8 (0).i32 (5).u16 (1), 960.0f, 1, 0, 1.5f), false },
        { "annotation position NaN", boundaryPoint (Msg (12).u8 (0).i32 (5).u16 (1), nanF, 1, 0, 0.5f), false },
        { "annotation position at beat 2000", boundaryPoint (Msg (12).u8 (0).i32 (5).u16 (1), 1920000.0f, 1, 0, 0.5f),
          true },
        { "annotation position at beat 1000000", boundaryPoint (Msg (12).u8 (0).i32 (5).u16 (1), 9.6e8f, 1, 0, 0.5f),
          true },
        { "annotation position past beat 1000000", boundaryPoint (Msg (12).u8 (0).i32 (5).u16 (1), 9.7e8f, 1, 0, 0.5f),
          false },
        { "annotation erase", Msg (12).u8 (1).i32 (5), true },
        { "annotation clear rem 4", Msg (12).u8 (2).u16 (0).u8 (0), false },

        // 13 FILE_OFFER.
        { "file offer", boundaryFileOffer ("take one.wav"), true },
        { "file offer name with a slash", boundaryFileOffer ("a/b.wav"), false },
        { "file offer reserved device name", boundaryFileOffer ("con.txt"), false },
        { "file offer name with NUL", boundaryFileOffer (std::string ("a\0b", 3)), false },
        { "file offer name not UTF-8", boundaryFileOffer (invalidUtf8), false },
        { "file offer wrong part count", boundaryFileOffer ("a.wav", 300000, 2), false },
        { "file offer size 0", boundaryFileOffer ("a.wav", 0, 0), false },
        { "file offer size 268435457", boundaryFileOffer ("a.wav", 268435457, 2049), false },
        { "file offer stream 0", boundaryFileOffer ("a.wav", 300000, 3, 0), false },
        { "file offer trailing byte", boundaryFileOffer ("a.wav").u8 (0), false },
        { "file offer name of 255 bytes", boundaryFileOffer (std::string (251, 'n') + ".wav"), true },
        { "file offer name of 256 bytes", boundaryFileOffer (std::string (252, 'n') + ".wav"), false },
        { "file offer name with a control character",
          boundaryFileOffer ("a\x07"
                             "b.wav"),
          false },
        { "file offer size 268435456", boundaryFileOffer ("a.wav", 268435456, 2048), true },

        // 14 TEMPO_MAP.
        { "tempo map empty", Msg (14).u32 (0), true },
        { "tempo map NaN bpm", Msg (14).u32 (2).u64 (0).f64 (120.0).u64 (960).f64 (std::nan ("")), false },
        { "tempo map tick 2147483648", Msg (14).u32 (1).u64 (2147483648ull).f64 (120.0), false },
        { "tempo map count 4097", Msg (14).u32 (4097).fill (4097 * 16, 0), false },
        { "tempo map points one byte short", Msg (14).u32 (1).u64 (0).f64 (120.0).drop (1), false },

        // 15 TEMPO_AUTHORITY.
        { "tempo authority without name", Msg (15).u8 (1).i32 (2).u8 (1).u8 (0).i32 (4), true },
        { "tempo authority rem 10", Msg (15).u8 (1).i32 (2).u8 (1).u8 (0).u32 (4).drop (1), false },
        { "tempo authority kind 3", Msg (15).u8 (3).i32 (2).u8 (1).u8 (0).i32 (4), false },

        // 16 SESSION_CONFIG.
        { "session config of 10 bytes", Msg (16).f32 (2.0f).u32 (1), true },
        { "session config of 9 bytes", Msg (16).f32 (2.0f).u16 (1).u8 (0), false },

        // 19, 24, 25: the header alone.
        { "resync request", Msg (19), true },
        { "resync request with a body", Msg (19).u8 (0), false },
        { "session bye", Msg (24), true },
        { "friend refresh with a body", Msg (25).u8 (0), false },

        // 20 CLOUD_PROJECT.
        { "cloud project", Msg (20).text16 ("prj-Ab.c_d~e-9"), true },
        { "cloud project empty id", Msg (20).u16 (0), false },
        { "cloud project id of 65 bytes", Msg (20).text16 (std::string (65, 'a')), false },
        { "cloud project id with a space", Msg (20).text16 ("prj-a b"), false },
        { "cloud project trailing byte", Msg (20).text16 ("prj-a").u8 (0), false },

        // 21 FRIEND_OFFER.
        { "friend offer", Msg (21).text16 ("tok").text16 ("Linus"), true },
        { "friend offer empty token", Msg (21).u16 (0).text16 ("Linus"), false },
        { "friend offer token of 129 characters", Msg (21).text16 (std::string (129, 't')).text16 ("L"), false },
        { "friend offer token not UTF-8", Msg (21).text16 (invalidUtf8).text16 ("L"), false },
        { "friend offer name shorter than its length", Msg (21).text16 ("tok").u16 (6).raw ("Linus"), false },
        { "friend offer without name block", Msg (21).text16 ("tok").u8 (0), false },

        // 23 CHUNK_PART.
        { "chunk part", partOf (2, 0, 2, 10, 5, 5), true },
        { "chunk part count 129", partOf (2, 0, 129, 10, 5, 5), false },
        { "chunk part index equals count", partOf (2, 2, 2, 10, 5, 5), false },
        { "chunk part total 8388609", partOf (2, 0, 2, 8388609, 5, 5), false },
        { "chunk part size above total", partOf (2, 0, 2, 4, 5, 5), false },
        { "chunk part size beyond the bytes left", partOf (2, 0, 2, 10, 6, 5), false },
        { "chunk part size 0", partOf (2, 0, 2, 10, 0, 0), false },
        { "chunk part frames 1440001", partOf (1440001, 0, 2, 10, 5, 5), false },

        // 26 CLOUD_ENROLLMENT.
        { "enrollment", Msg (26).text16 ("prj-a").text16 ("cap.Token-01"), true },
        { "enrollment token of 7 bytes", Msg (26).text16 ("prj-a").text16 ("abcdefg"), false },
        { "enrollment token with a quote", Msg (26).text16 ("prj-a").text16 ("abcd\"efgh"), false },
        { "enrollment token with a space", Msg (26).text16 ("prj-a").text16 ("abcd efgh"), false },
        { "enrollment trailing byte", Msg (26).text16 ("prj-a").text16 ("abcdefgh").u8 (0), false },
        { "enrollment id with a slash", Msg (26).text16 ("prj/a").text16 ("abcdefgh"), false },
    };
}

TEST (WireBoundaries, EveryReaderAcceptsOrRefusesAtItsBounds)
{
    // Rows are checked with EXPECT, so one broken bound does not hide the others.
    for (const auto& c : boundaryCases ())
        EXPECT_EQ (decodeAny (c.message), c.accepted) << c.name;
}

TEST (WireBoundaries, LosslessFrameFieldAboveFifteenHundredIsASampleCount)
{
    // Up to 1500 the field is a frame count and is kept. Above that it is a number of samples,
    // divided by 960 and rounded up: 1501 becomes 2 frames and 1440000 becomes 1500. The same
    // amount of audio can thus arrive in either form, and readers of the chunk see frames in both
    // cases.
    const struct
    {
        std::uint32_t field;
        std::int32_t frames;
    } cases[] = { { 1500, 1500 }, { 1501, 2 }, { 1440000, 1500 }, { 0, 0 } };

    for (const auto& c : cases)
    {
        engine::Chunk chunk;
        const Bytes message = losslessHeader (c.field, 4).raw ("fLaC");
        ASSERT_TRUE (engine::decodeLosslessChunkMessage (message.data (), message.size (), chunk)) << c.field;
        EXPECT_EQ (chunk.frames, c.frames) << c.field;
        EXPECT_TRUE (chunk.lossless);
    }
}

TEST (WireBoundaries, SilenceGetsTheFixedHash)
{
    // A SILENCE message consists of a key and nothing else, so the reader has to supply the hash
    // itself. It must be the same constant everywhere, or two members would take the same silent
    // stretch for different content.
    const Bytes message = Msg (10).key (0, 3, 0, 960, 1920);
    engine::Chunk chunk;
    ASSERT_TRUE (engine::decodeChunkMessage (message.data (), message.size (), chunk));
    EXPECT_TRUE (chunk.silenceMarker);
    EXPECT_EQ (chunk.contentHash, 0x53494C454E434531ull);
    EXPECT_EQ (chunk.frames, 0);
}

TEST (WireBoundaries, HelloVersionAndFlags)
{
    // Only the name decides whether HELLO is accepted; the rest falls back to defaults. The flags
    // come after the version, so when the version's length is out of bounds their position is
    // unknown and they count as 0. If just the text is bad but its length fits, the version is
    // blank and the flags are still read. Lossless is bit 0, which is why flags of 6 give false.
    const struct
    {
        const char* name;
        Bytes message;
        const char* version;
        bool lossless;
    } cases[] = {
        { "complete", Msg (2).text16 ("Ada").text16 ("0.99.12").u32 (1), "0.99.12", true },
        { "flags without bit 0", Msg (2).text16 ("Ada").text16 ("0.99.12").u32 (6), "0.99.12", false },
        { "version too long", Msg (2).text16 ("Ada").u16 (65).fill (65, '1').u32 (1), "", false },
        { "version past the end", Msg (2).text16 ("Ada").u16 (9).raw ("0.9"), "", false },
        { "version not UTF-8 but in bounds", Msg (2).text16 ("Ada").text16 ("\xC3\x28").u32 (1), "", true },
        { "flags cut short", Msg (2).text16 ("Ada").text16 ("1").u16 (1), "1", false },
    };

    for (const auto& c : cases)
    {
        wp::Hello hello;
        ASSERT_TRUE (wp::decodeHello (c.message.data (), c.message.size (), hello)) << c.name;
        EXPECT_EQ (hello.name, "Ada") << c.name;
        EXPECT_EQ (hello.clientVersion, juce::String (c.version)) << c.name;
        EXPECT_EQ (hello.losslessCapable, c.lossless) << c.name;
    }
}

TEST (WireBoundaries, TransportReadsPositionAndTempoByTheRule)
{
    // The tempo is rounded to hundredths, so 119.996 reads as 120 and 999.996 as 1000, the highest
    // value kept. Outside 1 to 1000, or as NaN, it becomes 0, which stands for an unknown tempo,
    // and the message is still accepted. A NaN position becomes 0 too.
    const struct
    {
        float position;
        float tempo;
        float expectedPosition;
        float expectedTempo;
    } cases[] = {
        { 16.5f, 119.996f, 16.5f, 120.0f }, { nanF, 120.0f, 0.0f, 120.0f }, { 1.0f, 999.996f, 1.0f, 1000.0f },
        { 1.0f, 1000.01f, 1.0f, 0.0f },     { 1.0f, 0.99f, 1.0f, 0.0f },    { 1.0f, nanF, 1.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        // The playing byte is 7 and not 1, to show that the reader does not insist on 1 for
        // playing.
        const Bytes message = Msg (3).f32 (c.position).u8 (7).f32 (c.tempo);
        wp::TransportState state;
        ASSERT_TRUE (wp::decodeTransport (message.data (), message.size (), state));
        EXPECT_FLOAT_EQ (state.position, c.expectedPosition);
        EXPECT_FLOAT_EQ (state.tempo, c.expectedTempo) << c.tempo;
        EXPECT_TRUE (state.playing);
    }

    EXPECT_FLOAT_EQ (wp::wireTempo (97.126, true), 97.13f);
    // The second argument says whether a host tempo is known; without one the value is ignored and
    // 0 is written.
    EXPECT_FLOAT_EQ (wp::wireTempo (97.126, false), 0.0f);
}

TEST (WireBoundaries, ChatClampsTheBarAndSanitisesTheText)
{
    // The bar is limited to -1 through 100000 rather than refused, so -7 arrives as -1 and 200000
    // as 100000, while both ends of the range pass unchanged.
    const struct
    {
        std::int32_t bar;
        std::int32_t expected;
    } cases[] = { { -7, -1 }, { 200000, 100000 }, { 100000, 100000 }, { 0, 0 }, { -1, -1 } };

    for (const auto& c : cases)
    {
        // The control character in the middle is removed and its neighbours are joined. The escape
        // \x07 can be followed by z directly, because z is not a hexadecimal digit; a letter from
        // a to f would be read as part of it.
        const Bytes message = Msg (8).i32 (c.bar).text16 ("a\x07z");
        wp::Chat chat;
        ASSERT_TRUE (wp::decodeChat (message.data (), message.size (), chat));
        EXPECT_EQ (chat.bar, c.expected);
        EXPECT_EQ (chat.text, "az");
    }

    // The writer keeps the first 200 characters, at most 800 bytes, never splitting one.
    juce::String longText;
    // Each of these characters takes four bytes, so 200 of them are exactly 800 bytes and both
    // limits of the writer are reached together.
    for (int i = 0; i < 300; ++i)
        longText << juce::String::charToString (0x1F600);

    const auto written = wp::encodeChat (-9, longText);
    wp::Chat chat;
    ASSERT_TRUE (wp::decodeChat (written.getData (), written.getSize (), chat));
    // The writer limits the bar as well: -9 is already -1 on the wire, or the reader's own limit
    // would make it so.
    EXPECT_EQ (chat.bar, -1);
    EXPECT_EQ (chat.text.length (), 200);
}

TEST (WireBoundaries, AnnotationOwnersAreMappedToThisInstance)
{
    // Owners on the wire are relative to the sender: 0 is the sender's own lane and 1 the
    // receiver's. The message is decoded as coming from slot 4, so owner 0 turns into 4 and owner
    // 1 into 0.
    Msg message (12);
    message.u8 (0).i32 (42).u16 (2);
    message = boundaryPoint (message, 960.0f, 0, 1, 0.25f);
    message = boundaryPoint (message, 1920.0f, 1, 0, 1.0f);

    wp::AnnotationMsg annotation;
    ASSERT_TRUE (wp::decodeAnnotation (message.get ().data (), message.get ().size (), 4, annotation));
    ASSERT_EQ (annotation.points.size (), 2u);
    EXPECT_EQ (annotation.id, 42);
    EXPECT_EQ (annotation.points[0].owner, 4); // the sender's own lane is its slot here
    EXPECT_EQ (annotation.points[1].owner, 0); // "your lane" is this instance's own
    EXPECT_EQ (annotation.points[0].streamType, 1);

    // The writer names lanes relative to each receiver and clamps y.
    wp::AnnotationMsg stroke;
    stroke.id = 9;
    // Here the owners are local slots: this instance, slot 2 and slot 3. Written for slot 2 they
    // become 0, 1 and 2, where 2 marks a lane that belongs to neither end.
    stroke.points = { { 10.0f, 0, 0, 0, 1.7f }, { 20.0f, 2, 0, 0, 0.5f }, { 30.0f, 3, 0, 0, -1.0f } };
    const auto forSlot2 = wp::encodeAnnotation (stroke, 2);
    const auto* bytes = static_cast<const std::uint8_t*> (forSlot2.getData ());
    // The first point begins at byte 9, after type, version, kind, id and point count. Its owner
    // follows the four-byte position, at 13, and later points are 12 bytes further on each.
    EXPECT_EQ (bytes[13], 0);
    EXPECT_EQ (bytes[25], 1);
    EXPECT_EQ (bytes[37], 2);
    EXPECT_FALSE (wp::decodeAnnotation (forSlot2.getData (), forSlot2.getSize (), 1, annotation))
        << "a stroke touching a third member's lane is dropped whole";
}

TEST (WireBoundaries, TempoMapIsNormalised)
{
    // Five points go in unsorted and three come out. The point at tick 0 moves to the front. Tick
    // 960 occurs twice and the later value, 90, wins over 100. The point at 1920 differs from the
    // 90 before it by only 0.0005 and is dropped as no change. 500 bpm is limited to 300.
    const Bytes message = Msg (14)
                              .u32 (5)
                              .u64 (960)
                              .f64 (100.0)
                              .u64 (0)
                              .f64 (120.0)
                              .u64 (960)
                              .f64 (90.0)
                              .u64 (1920)
                              .f64 (90.0005)
                              .u64 (2880)
                              .f64 (500.0);
    std::vector<TempoPoint> points;
    ASSERT_TRUE (wp::decodeTempoMap (message.data (), message.size (), points));

    const std::vector<TempoPoint> expected { { 0, 120.0 }, { 960, 90.0 }, { 2880, 300.0 } };
    EXPECT_EQ (points, expected);
}

TEST (WireBoundaries, TempoAuthorityNameBlockIsOptional)
{
    // Each tail is what follows the fixed fields: a four-byte name length, the name, and the
    // epochMine byte. A length that is too large or runs past the end leaves both at their
    // defaults, since the byte after the name cannot be located. 70 characters are within bounds,
    // so the name is only shortened and the byte behind it still counts. Only the value 1 sets
    // epochMine.
    const struct
    {
        const char* name;
        Bytes tail;
        const char* authName;
        std::uint8_t epochMine;
    } cases[] = {
        { "name and epoch mine", Msg (0).u32 (5).raw ("Grace").u8 (1).get (), "Grace", 1 },
        { "epoch mine byte 2", Msg (0).u32 (5).raw ("Grace").u8 (2).get (), "Grace", 0 },
        { "name of 300 bytes", Msg (0).u32 (300).fill (300, 'g').u8 (1).get (), "", 0 },
        { "name past the end", Msg (0).u32 (9).raw ("Grace").get (), "", 0 },
        { "length cut short", Msg (0).u16 (5).get (), "", 0 },
        { "name of 70 characters", Msg (0).u32 (70).fill (70, 'g').u8 (1).get (), "", 1 },
    };

    for (const auto& c : cases)
    {
        Msg message (15);
        message.u8 (1).i32 (-2).u8 (1).u8 (1).i32 (77);
        // A tail was built with Msg (0), which starts with a type and a version byte of its own.
        // Skipping two bytes leaves just the body to append.
        message.raw (Bytes (c.tail.begin () + 2, c.tail.end ()));
        engine::TempoPolicy policy;
        ASSERT_TRUE (wp::decodeTempoAuthority (message.get ().data (), message.get ().size (), policy)) << c.name;
        EXPECT_EQ (policy.authority, 1);
        EXPECT_EQ (policy.authPeer, -2);
        EXPECT_EQ (policy.epoch, 77);

        // This name is cut to 64 characters, which the table does not spell out; the empty
        // authName in that row is a placeholder and is not compared.
        if (juce::String (c.name) == "name of 70 characters")
            EXPECT_EQ (policy.authName, juce::String::repeatedString ("g", 64)) << c.name;
        else
            EXPECT_EQ (policy.authName, juce::String (c.authName)) << c.name;

        EXPECT_EQ (policy.epochMine, c.epochMine) << c.name;
    }
}

TEST (WireBoundaries, SessionConfigClampsAndDefaultsTheCodec)
{
    // The codec byte is optional and comes last: when it is absent or has an unknown value such as
    // 7, Opus is assumed. The chunk length is limited to 0.25 through 8 beats, so 0.1 is raised
    // and 12 lowered, and NaN ends at the lower bound instead of spreading into later
    // calculations.
    const struct
    {
        Bytes message;
        double beats;
        wp::SessionWireCodec codec;
    } cases[] = {
        { Msg (16).f32 (2.0f).u32 (3), 2.0, wp::SessionWireCodec::opus },
        { Msg (16).f32 (2.0f).u32 (3).u8 (1), 2.0, wp::SessionWireCodec::flac },
        { Msg (16).f32 (2.0f).u32 (3).u8 (7), 2.0, wp::SessionWireCodec::opus },
        { Msg (16).f32 (0.1f).u32 (3).u8 (1), 0.25, wp::SessionWireCodec::flac },
        { Msg (16).f32 (12.0f).u32 (3), 8.0, wp::SessionWireCodec::opus },
        { Msg (16).f32 (nanF).u32 (3), 0.25, wp::SessionWireCodec::opus },
    };

    for (const auto& c : cases)
    {
        wp::SessionConfig config;
        ASSERT_TRUE (wp::decodeSessionConfig (c.message.data (), c.message.size (), config));
        EXPECT_DOUBLE_EQ (config.chunkBeats, c.beats);
        EXPECT_EQ (config.revision, 3u);
        EXPECT_EQ (config.codec, c.codec);
    }
}

TEST (WireBoundaries, WritersCutTextsAtCharacterBoundaries)
{
    // 100 three-byte characters: the HELLO name keeps 64 of them (192 bytes), the directory name 64 as well.
    const auto wide = juce::String::repeatedString (juce::String::charToString (0x20AC), 100);
    // The limit that applies first differs by field. In HELLO it is 64 characters, well under the
    // 256 bytes allowed.
    const auto hello = wp::encodeHello (wide, "0.99.12", false);
    wp::Hello read;
    ASSERT_TRUE (wp::decodeHello (hello.getData (), hello.getSize (), read));
    EXPECT_EQ (read.name.length (), 64);
    EXPECT_FALSE (read.losslessCapable);

    // A friend token is cut to 128 characters, the name to 256 bytes without splitting a character.
    const auto offer = wp::encodeFriendOffer (juce::String::repeatedString ("t", 200), wide);
    wp::FriendOffer friendOffer;
    ASSERT_TRUE (wp::decodeFriendOffer (offer.getData (), offer.getSize (), friendOffer));
    EXPECT_EQ (friendOffer.token.length (), 128);
    // Here the limit is 256 bytes: 85 characters take 255, and an 86th would need 258.
    EXPECT_EQ (friendOffer.senderName.length (), 85);

    // An empty block is how the writers say that there is nothing valid to send. The enrollment
    // token "short" has 5 characters, and the reader already refuses one of 7, so writing it would
    // produce a message that the other end discards.
    EXPECT_EQ (wp::encodeStreamDirectory ({}).getSize (), 0u) << "nothing is sent without a stream";
    EXPECT_EQ (wp::encodeCloudEnrollment ("prj-a", "short").getSize (), 0u);
}

//==============================================================================
TEST (WireReceiveLimits, EachLimitedTypeAdmitsItsMaximumPerWindow)
{
    // Every type up to highestType must have a policy, whether it is limited or not. The loop
    // variable is a single byte, so this ends only as long as highestType is below 255.
    for (std::uint8_t type = 1; type <= wp::highestType; ++type)
    {
        const auto* policy = wp::receivePolicyFor (type);
        ASSERT_NE (policy, nullptr);

        if (policy->kind != wp::ReceivePolicyKind::limited)
            continue;

        wp::ReceiveLimiter limiter;
        // Type and version are enough here, because the limiter goes by the type and does not look
        // at the body.
        const Bytes message = Msg (type);
        const std::int64_t start = 1700000000000;

        for (int i = 0; i < policy->maxMessages; ++i)
            EXPECT_TRUE (limiter.admit (message.data (), message.size (), start + i)) << int (type);

        // The window includes its last millisecond: a message exactly windowMs after the first is
        // still refused, and one millisecond later it is admitted. The refusal in between does not
        // prolong the window. The type is converted to int for the output, as a byte would be
        // printed as a character.
        EXPECT_FALSE (limiter.admit (message.data (), message.size (), start + policy->windowMs)) << int (type);
        EXPECT_TRUE (limiter.admit (message.data (), message.size (), start + policy->windowMs + 1)) << int (type);
    }
}

TEST (WireReceiveLimits, TableAndUnlimitedTypes)
{
    // The limits written out as numbers, so that changing one in the policy table has to be
    // deliberate. The types marked dropped, 17 and 18, have a maximum and a window of 0 and are
    // not admitted at all.
    const struct
    {
        std::uint8_t type;
        wp::ReceivePolicyKind kind;
        int max;
        std::int64_t window;
    } expected[] = {
        { 2, wp::ReceivePolicyKind::limited, 8, 2000 },   { 3, wp::ReceivePolicyKind::limited, 40, 1000 },
        { 6, wp::ReceivePolicyKind::limited, 10, 1000 },  { 7, wp::ReceivePolicyKind::limited, 10, 1000 },
        { 8, wp::ReceivePolicyKind::limited, 10, 2000 },  { 11, wp::ReceivePolicyKind::limited, 8, 2000 },
        { 12, wp::ReceivePolicyKind::limited, 8, 1000 },  { 13, wp::ReceivePolicyKind::limited, 16, 2000 },
        { 14, wp::ReceivePolicyKind::limited, 16, 2000 }, { 15, wp::ReceivePolicyKind::limited, 8, 2000 },
        { 16, wp::ReceivePolicyKind::limited, 8, 2000 },  { 17, wp::ReceivePolicyKind::dropped, 0, 0 },
        { 18, wp::ReceivePolicyKind::dropped, 0, 0 },     { 20, wp::ReceivePolicyKind::limited, 4, 2000 },
        { 21, wp::ReceivePolicyKind::limited, 3, 10000 }, { 24, wp::ReceivePolicyKind::limited, 4, 10000 },
        { 25, wp::ReceivePolicyKind::limited, 3, 10000 }, { 26, wp::ReceivePolicyKind::limited, 3, 10000 },
    };

    for (const auto& row : expected)
    {
        const auto* policy = wp::receivePolicyFor (row.type);
        ASSERT_NE (policy, nullptr);
        EXPECT_EQ (policy->type, row.type);
        EXPECT_EQ (policy->kind, row.kind) << int (row.type);
        EXPECT_EQ (policy->maxMessages, row.max) << int (row.type);
        EXPECT_EQ (policy->windowMs, row.window) << int (row.type);
    }

    // One limiter serves all the types below, so heavy traffic of one must not use up anything of
    // another.
    wp::ReceiveLimiter limiter;

    // The types that move chunks and their index are not limited here: 10000 messages with the
    // same time stamp all pass. A limit by count would hold up an ordinary transfer, where many of
    // them follow each other closely. ASSERT stops at the first refusal instead of reporting
    // thousands.
    for (const std::uint8_t type : { 1, 4, 5, 9, 10, 19, 22, 23 })
    {
        EXPECT_TRUE (wp::isChunkExchangeType (type));
        const Bytes message = Msg (type);

        for (int i = 0; i < 10000; ++i)
            ASSERT_TRUE (limiter.admit (message.data (), message.size (), 1700000000000)) << int (type);
    }

    // Types without an entry, below and above the known range, are refused just like the dropped
    // ones, and so is a message with no bytes, which has no type to look up.
    for (const std::uint8_t type : { 0, 17, 18, 27, 255 })
    {
        const Bytes message = Msg (type);
        EXPECT_FALSE (limiter.admit (message.data (), message.size (), 1700000000000)) << int (type);
    }

    EXPECT_FALSE (limiter.admit (nullptr, 0, 1700000000000));
}

TEST (WireReceiveLimits, NinthHelloInTheWindowIsDroppedAndANewWindowStartsAfterIt)
{
    wp::ReceiveLimiter limiter;
    const Bytes hello = Msg (2).text16 ("Ada");
    const std::int64_t t0 = 1700000000000;

    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE (limiter.admit (hello.data (), hello.size (), t0 + 100 * i));

    // Eight messages between t0 and t0 + 700 use up the allowance. The window runs from the first
    // of them, so t0 + 2000 still belongs to it and t0 + 2001 does not. The two refused messages
    // have no effect on when it ends.
    EXPECT_FALSE (limiter.admit (hello.data (), hello.size (), t0 + 1999));
    EXPECT_FALSE (limiter.admit (hello.data (), hello.size (), t0 + 2000));
    EXPECT_TRUE (limiter.admit (hello.data (), hello.size (), t0 + 2001));

    // Windows are per type: a TRANSPORT is not counted against HELLO.
    const Bytes transport = Msg (3).f32 (0).u8 (0);
    EXPECT_TRUE (limiter.admit (transport.data (), transport.size (), t0 + 2001));
}

} // namespace
