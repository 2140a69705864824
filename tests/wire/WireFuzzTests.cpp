// Bounded random and mutated messages of every type through every reader and through a live gossip: whatever
// arrives is refused or read within its bounds, never outside the input (run under the sanitizer build to
// catch that). Every accepted message is held against its bytes: it re-encodes to them where the encoding is
// canonical, else each value read matches what lies inside the field the message declares for it. Fixed seeds
// and counts keep the run deterministic.

#include "support/TestEnvironment.h"
#include "wire/WireMessageBuilder.h"
#include "wire/WireTestSupport.h"

#include "engine/foundation/FileHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
namespace wp = engine::WireProtocol;

// With the 25 seeds the reader test insists on, this makes 25 * 1500 = 37500 mutated messages,
// followed by 20000 random ones.
constexpr int mutatedPerSeed = 1500;
constexpr int randomMessages = 20000;
constexpr int gossipMessages = 20000;

// Each line of the data file is a label, a space and the message in hex; blank lines and lines
// starting with # are skipped. A line without a space yields an empty message, because nothing
// follows the first space. A file that cannot be read yields no seeds at all, which the count
// assertion in the reader test turns into a failure.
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

// Every draw comes from the one engine, so a message depends on all draws made before it. Adding,
// removing or reordering a draw changes every later message of the run. The standard leaves the
// algorithm of uniform_int_distribution open, so another standard library may give other messages
// for the same seed.
class Mutator
{
public:
    explicit Mutator (unsigned seed) : random (seed) {}

    // Returns 0 to limit - 1. The limit must be at least 1, since the distribution needs a lower
    // bound no greater than its upper one; callers with a possibly empty message therefore test
    // the size first or pass size + 1.
    int below (int limit) { return std::uniform_int_distribution<int> (0, limit - 1) (random); }

    // Gives 0 to 399 random bytes, then steers the first two. A type byte below 30 and a second
    // byte of 2 in at least seven of eight messages get many more of them past the first checks
    // than uniform bytes would, where one given value turns up once in 256.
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

    // Takes its own copy, so the caller's seed stays intact for the next round, and applies one to
    // five random steps on top of each other.
    Bytes mutate (Bytes bytes)
    {
        for (int step = 1 + below (5); step > 0; --step)
        {
            // Read afresh in each step, because the step before may have changed the length, even
            // to zero. The size tests below keep an empty message from being indexed.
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
                    // The new length is 0 to size, so this step cuts the message or leaves it
                    // alone and never grows it.
                    bytes.resize ((std::size_t)below (size + 1));
                    break;
                case 3:
                {
                    // One to 32 random bytes go in at any offset from 0 to size, the end included,
                    // which shifts every later field away from where the layout expects it.
                    Bytes extra ((std::size_t)1 + (std::size_t)below (32));
                    for (auto& b : extra)
                        b = (std::uint8_t)below (256);
                    bytes.insert (bytes.begin () + below (size + 1), extra.begin (), extra.end ());
                    break;
                }
                case 4: // a length or count field pushed to an extreme
                    if (size > 4)
                    {
                        // The offset runs from 2 to size - 2, so at + 1 is still inside. With 5
                        // bytes, below (2) gives offset 2 or 3 and the last byte written is 4 at
                        // most. Bytes 0 and 1 are left alone, so the message still reaches the
                        // reader of its type. Two picks of 0xff make a 16-bit length of 65535.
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
                    // Needs two bytes, so that erasing one never empties the message.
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

/** The fields of a message at the offsets its layout gives them, read independently of the readers: zero (and
    for text, a marker no reader produces) where a field would lie past the end. */
class Fields
{
public:
    // Keeps a reference to the message, not a copy: the message must outlive this object, and a
    // temporary must not be passed.
    explicit Fields (const Bytes& message) : bytes (message) {}

    std::size_t size() const noexcept { return bytes.size(); }
    // An empty field that starts exactly at the end still counts as held, so a zero-length name at
    // the end of a message is valid.
    bool holds (std::size_t at, std::size_t length) const noexcept { return at + length <= bytes.size(); }

    // Reads little-endian by starting at the highest byte: 34 12 in hex gives 0x12, then 0x1234.
    // Missing bytes count as zero one by one, so a field cut in the middle keeps the bytes it has.
    // Where a cut field matters, callers ask holds or compare the size as well.
    std::uint64_t le (std::size_t at, int length) const noexcept
    {
        std::uint64_t value = 0;
        for (int i = length - 1; i >= 0; --i)
            value = (value << 8) | (holds (at + (std::size_t) i, 1) ? bytes[at + (std::size_t) i] : 0u);
        return value;
    }

    std::uint8_t u8 (std::size_t at) const noexcept { return (std::uint8_t) le (at, 1); }
    std::uint16_t u16 (std::size_t at) const noexcept { return (std::uint16_t) le (at, 2); }
    std::uint32_t u32 (std::size_t at) const noexcept { return (std::uint32_t) le (at, 4); }
    std::int32_t i32 (std::size_t at) const noexcept { return (std::int32_t) u32 (at); }

    // Copies the bit pattern, since reading an integer through a float pointer would break the
    // aliasing rules.
    float f32 (std::size_t at) const noexcept
    {
        const auto raw = u32 (at);
        float value;
        std::memcpy (&value, &raw, sizeof value);
        return value;
    }

    double f64 (std::size_t at) const noexcept
    {
        const auto raw = le (at, 8);
        double value;
        std::memcpy (&value, &raw, sizeof value);
        return value;
    }

    /** What the text sanitiser makes of the field's bytes. */
    juce::String sanitised (std::size_t at, std::size_t length) const
    {
        if (! holds (at, length))
            return "\x01(past the end)";
        return engine::sanitisedTextFromUtf8 (bytes.data() + at, (int) length);
    }

    // Decodes the bytes without the sanitiser, for the fields that are compared as sent: the
    // version in a hello and the token in a friend offer.
    juce::String utf8 (std::size_t at, std::size_t length) const
    {
        if (! holds (at, length))
            return "\x01(past the end)";
        return juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes.data() + at), (int) length);
    }

private:
    const Bytes& bytes;
};

/** Empty when the encoding is the start of the message (or, for a type that must fill its message, the whole
    of it); else where they part. */
std::string reencodingDiffers (const juce::MemoryBlock& encoding, const Bytes& message, bool wholeMessage)
{
    const auto bytes = toBytes (encoding);
    // Has to come before the comparison: this form of std::mismatch takes no end for the message
    // and would run past it if the encoding were longer. Without wholeMessage, bytes after the
    // encoding are tolerated.
    if (bytes.size() > message.size() || (wholeMessage && bytes.size() != message.size()))
        return "re-encodes to " + std::to_string (bytes.size()) + " bytes";
    const auto at = std::mismatch (bytes.begin(), bytes.end(), message.begin()).first;
    return at == bytes.end() ? std::string() : "re-encoding differs at byte " + std::to_string (at - bytes.begin());
}

std::string unless (bool holds, const char* what)
{
    return holds ? std::string() : std::string (what);
}

// The default value means refused, which is why the readers below return {} when the decoder says
// no. A refusal carries no fault, so only accepted messages can count as misread.
struct Reading
{
    bool accepted = false;
    /** Empty when what was read matches the message. */
    std::string fault;
};

// An empty fault means accepted and correct; any other text means accepted but misread.
Reading accept (std::string fault)
{
    return { true, std::move (fault) };
}

// The name length is at 2 and the name at 4, then come the version length, the version and four
// flag bytes. With a name of 3 bytes and a version of 5, the version length is at 7 and the flags
// are at 7 + 2 + 5 = 14.
Reading readHello (const Bytes& m, const Fields& f)
{
    wp::Hello hello;
    if (! wp::decodeHello (m.data(), m.size(), hello))
        return {};
    const std::size_t nameLength = f.u16 (2);
    const std::size_t versionAt = 4 + nameLength;
    const std::size_t versionLength = f.u16 (versionAt);
    // A version that is absent, too long or cut off does not make the hello invalid: the reader is
    // then expected to give an empty version and no lossless flag, as the place of the flags
    // cannot be relied on.
    const bool versionRead =
        f.holds (versionAt, 2) && versionLength <= wp::maxHelloVersionBytes && f.holds (versionAt + 2, versionLength);
    // Bytes that are not valid UTF-8 empty the version only. Its length is still good, so the
    // flags after it are expected to be read; this is why lossless depends on versionRead and not
    // on versionValid.
    const bool versionValid = versionRead && wp::countUtf8Characters (m.data() + versionAt + 2, versionLength) >= 0;
    const auto flagsAt = versionAt + 2 + versionLength;
    const bool lossless = versionRead && f.holds (flagsAt, 4) && (f.u32 (flagsAt) & wp::helloFlagLossless) != 0;
    if (hello.name != f.sanitised (4, nameLength))
        return accept ("name");
    if (hello.clientVersion != (versionValid ? f.utf8 (versionAt + 2, versionLength) : juce::String()))
        return accept ("version");
    return accept (unless (hello.losslessCapable == lossless, "flags"));
}

Reading readTransport (const Bytes& m, const Fields& f)
{
    wp::TransportState state;
    if (! wp::decodeTransport (m.data(), m.size(), state))
        return {};
    // A position that is infinite or not a number is expected to read as 0. The tempo occupies
    // bytes 7 to 10, so a message shorter than 11 bytes has none and must give 0.
    const auto position = f.f32 (2);
    const auto tempo = f.size() >= 11 ? wp::wireTempo (f.f32 (7), true) : 0.0f;
    return accept (unless (state.position == (std::isfinite (position) ? position : 0.0f) &&
                               state.playing == (f.u8 (6) != 0) && state.tempo == tempo,
                           "fields"));
}

Reading readStreamDirectory (const Bytes& m, const Fields& f)
{
    std::vector<wp::StreamDirectoryRow> rows;
    if (! wp::decodeStreamDirectory (m.data(), m.size(), rows))
        return {};
    if (rows.size() != f.u32 (2))
        return accept ("row count");
    // Rows start after the four-byte count at 2. Each takes 5 bytes plus its name: id at 0, type
    // at 2, name length at 3. A first row with a 4-byte name fills bytes 6 to 14 and the next
    // starts at 15.
    std::size_t at = 6;
    for (const auto& row : rows)
    {
        const std::size_t length = f.u16 (at + 3);
        if (! f.holds (at, 5 + length) || row.streamId != f.u16 (at) || row.streamType != f.u8 (at + 2) ||
            row.name != f.sanitised (at + 5, length))
            return accept ("row at byte " + std::to_string (at));
        at += 5 + length;
    }
    return accept ({});
}

Reading readAnnotation (const Bytes& m)
{
    wp::AnnotationMsg annotation;
    if (! wp::decodeAnnotation (m.data(), m.size(), 3, annotation))
        return {};
    // Back to the sender's view of the lanes: its own (read as slot 3) and the receiver's (read as 0).
    for (auto& point : annotation.points)
        point.owner = point.owner == 3 ? 0 : (point.owner == 0 ? 1 : 2);
    // Compared only after the owners are mapped back, as decoding has replaced the sender's lane
    // numbers. Bytes after the encoded annotation are tolerated.
    return accept (reencodingDiffers (wp::encodeAnnotation (annotation, 1), m, false));
}

// Points are 16 bytes each from offset 6, an eight-byte tick and then the tempo as a double. The
// reader must return strictly rising ticks, so points that share a tick collapse into one and the
// number read may be below the number declared.
Reading readTempoMap (const Bytes& m, const Fields& f)
{
    std::vector<TempoPoint> points;
    if (! wp::decodeTempoMap (m.data(), m.size(), points))
        return {};
    const std::size_t count = f.u32 (2);
    if (! f.holds (6, 16 * count))
        return accept ("points past the end");
    for (std::size_t i = 0; i < points.size(); ++i)
    {
        if (i > 0 && points[i].tick <= points[i - 1].tick)
            return accept ("ticks out of order");
        // The last point the message declares at this tick, as read.
        std::size_t k = count;
        // k is one more than the index of the match, and 0 means the message has no such tick. For
        // declared ticks 0, 960, 960 the search for 960 stops at k = 3, and the tempo compared is
        // at 6 + 48 - 8 = 46, in the last of the two. That tempo is expected clamped to the range
        // of the tempo map.
        while (k > 0 && (std::int64_t) f.le (6 + 16 * (k - 1), 8) != points[i].tick)
            --k;
        if (k == 0 ||
            points[i].bpm != juce::jlimit (engine::TempoMap::minBpm, engine::TempoMap::maxBpm, f.f64 (6 + 16 * k - 8)))
            return accept ("point " + std::to_string (i));
    }
    return accept ({});
}

Reading readTempoAuthority (const Bytes& m, const Fields& f)
{
    engine::TempoPolicy policy;
    if (! wp::decodeTempoAuthority (m.data(), m.size(), policy))
        return {};
    const std::size_t nameLength = f.u32 (13);
    // A name that is absent, over the byte limit or cut off is expected to leave both the name and
    // epochMine at their empty values while the fixed fields before it still count.
    const bool named = f.holds (13, 4) && nameLength <= wp::maxTempoAuthorityNameBytes && f.holds (17, nameLength);
    // The byte limit applies to the raw field, the character limit to the text after sanitising.
    const auto name =
        named ? f.sanitised (17, nameLength).substring (0, wp::maxTempoAuthorityNameChars) : juce::String();
    // The byte right after the name, at 22 for a 5-byte name. Only the value 1 counts; another
    // value, or a message that ends with the name, gives 0.
    const std::uint8_t epochMine = named && f.u8 (17 + nameLength) == 1 ? 1 : 0;
    return accept (unless (policy.authority == f.u8 (2) && policy.authPeer == f.i32 (3) &&
                               policy.autoApply == f.u8 (7) && policy.warn == f.u8 (8) && policy.epoch == f.i32 (9) &&
                               policy.authName == name && policy.epochMine == epochMine,
                           "fields"));
}

// The two texts must fill the message exactly. With a 10-byte token and a 4-byte name, the name
// length is at 14, the name at 16 and the size must be 20; one byte more is a fault.
Reading readFriendOffer (const Bytes& m, const Fields& f)
{
    wp::FriendOffer offer;
    if (! wp::decodeFriendOffer (m.data(), m.size(), offer))
        return {};
    const std::size_t tokenLength = f.u16 (2);
    const std::size_t nameLength = f.u16 (4 + tokenLength);
    return accept (unless (f.size() == 6 + tokenLength + nameLength && offer.token == f.utf8 (4, tokenLength) &&
                               offer.senderName == f.sanitised (6 + tokenLength, nameLength),
                           "fields"));
}

Reading readChunkPart (const Bytes& m)
{
    wp::ChunkPart part;
    if (! wp::decodeChunkPart (m.data(), m.size(), part))
        return {};
    // The part points into the message instead of holding a copy, so it is valid only as long as
    // the message is. Checked before the bytes are read through that pointer below.
    if (part.bytes != m.data() + wp::chunkPartHeaderBytes)
        return accept ("part bytes do not start after the header");
    const auto& k = part.key;
    // Put together field by field, because the encoder for parts starts from a whole payload and
    // not from a single part. Copying part.size bytes also touches all the reader declared to be
    // there, so a size reaching past the input shows up under the sanitizer.
    Msg wire (wp::typeByte (wp::MessageType::chunkPart));
    wire.key (k.peer, k.streamId, k.streamType, k.tickStart, k.tickEnd).u64 (part.contentHash).u32 (part.frameField);
    wire.u16 (part.index).u16 (part.count).u32 (part.total).u32 (part.size);
    wire.raw (Bytes (part.bytes, part.bytes + part.size));
    return accept (reencodingDiffers (toBlock (wire), m, false));
}

/** Runs the reader of the message's type byte and, when it accepts, holds what it read against the bytes.
    Annotations are read as coming from slot 3. */
Reading readAndCheck (const Bytes& m)
{
    using wp::MessageType;
    const auto* data = m.data();
    const auto size = m.size();
    const Fields f (m);
    const auto type = static_cast<MessageType> (wp::messageTypeOf (data, size));
    engine::Chunk chunk;

    switch (type)
    {
        case MessageType::chunk:
        case MessageType::silence:
            if (! engine::decodeChunkMessage (data, size, chunk))
                return {};
            return accept (reencodingDiffers (engine::encodeChunkMessage (chunk), m, false));
        case MessageType::chunkLossless:
        {
            if (! engine::decodeLosslessChunkMessage (data, size, chunk))
                return {};
            // Above 1500 the frame field counts samples and reads as frames.
            const auto frameField = f.u32 (25);
            if (chunk.frames != wp::framesFromLosslessField (frameField))
                return accept ("frames");
            // With the raw field put back, the encoder writes what the message held. A field
            // counting samples, such as 48000, would otherwise go out as the converted frame count
            // and differ from the message.
            chunk.frames = (std::int32_t) frameField;
            return accept (reencodingDiffers (engine::encodeChunkMessage (chunk), m, false));
        }
        case MessageType::hello:
            return readHello (m, f);
        case MessageType::transport:
            return readTransport (m, f);
        case MessageType::indexOffer:
        {
            std::vector<engine::ChunkStore::IndexEntry> entries;
            if (! wp::decodeIndexOffer (data, size, entries))
                return {};
            return accept (reencodingDiffers (wp::encodeIndexOffer (entries.data(), entries.size()), m, false));
        }
        case MessageType::chunkRequest:
        {
            std::vector<engine::Chunk::Key> keys;
            if (! wp::decodeChunkRequest (data, size, keys))
                return {};
            return accept (reencodingDiffers (wp::encodeChunkRequest (keys), m, false));
        }
        case MessageType::ping:
        case MessageType::pong:
        {
            std::uint64_t stamp = 0;
            if (! wp::decodeTimestamp (type, data, size, stamp))
                return {};
            return accept (reencodingDiffers (wp::encodeU64Message (wp::typeByte (type), stamp), m, false));
        }
        case MessageType::chat:
        {
            wp::Chat chat;
            if (! wp::decodeChat (data, size, chat))
                return {};
            // Text starts at 8 and must end the message. The values are compared one by one, since
            // a clamped bar or sanitised text would not encode back to the same bytes.
            const std::size_t length = f.u16 (6);
            return accept (unless (size == 8 + length && chat.bar == wp::clampChatBar (f.i32 (2)) &&
                                       chat.text == f.sanitised (8, length),
                                   "fields"));
        }
        case MessageType::takeFlag:
        {
            engine::Chunk::Key key;
            bool flagged = false;
            if (! wp::decodeTakeFlag (data, size, key, flagged))
                return {};
            // The flag is byte 17, so at least 18 bytes are needed; the size is tested first,
            // which keeps the index inside the message.
            if (size < 18 || flagged != (m[17] != 0))
                return accept ("flag");
            // Any non-zero flag byte reads as flagged; the encoder writes 1.
            Bytes canonical (m);
            canonical[17] = flagged ? 1 : 0;
            return accept (reencodingDiffers (wp::encodeTakeFlag (key, flagged), canonical, false));
        }
        case MessageType::streamDirectory:
            return readStreamDirectory (m, f);
        case MessageType::annotation:
            return readAnnotation (m);
        case MessageType::fileOffer:
        {
            engine::filetransfer::Manifest manifest;
            if (! wp::decodeFileOffer (data, size, manifest))
                return {};
            return accept (reencodingDiffers (wp::encodeFileOffer (manifest), m, true));
        }
        case MessageType::tempoMap:
            return readTempoMap (m, f);
        case MessageType::tempoAuthority:
            return readTempoAuthority (m, f);
        case MessageType::sessionConfig:
        {
            wp::SessionConfig config;
            if (! wp::decodeSessionConfig (data, size, config))
                return {};
            // The codec byte is optional and follows the ten bytes before it. Only a value of 1
            // means flac; a shorter message or another value is expected to read as opus.
            const auto codec = size >= 11 && f.u8 (10) == 1 ? wp::SessionWireCodec::flac : wp::SessionWireCodec::opus;
            return accept (unless (config.chunkBeats == wp::clampChunkBeats (f.f32 (2)) &&
                                       config.revision == f.u32 (6) && config.codec == codec,
                                   "fields"));
        }
        case MessageType::resyncRequest:
        case MessageType::sessionBye:
        case MessageType::friendRefresh:
            if (! wp::isEmptyMessage (type, data, size))
                return {};
            return accept (reencodingDiffers (wp::encodeEmpty (type), m, true));
        case MessageType::cloudProject:
        {
            juce::String id;
            if (! wp::decodeCloudProject (data, size, id))
                return {};
            return accept (reencodingDiffers (wp::encodeCloudProject (id), m, true));
        }
        case MessageType::friendOffer:
            return readFriendOffer (m, f);
        case MessageType::chunkPart:
            return readChunkPart (m);
        case MessageType::cloudEnrollment:
        {
            wp::CloudEnrollment enrollment;
            if (! wp::decodeCloudEnrollment (data, size, enrollment))
                return {};
            return accept (reencodingDiffers (
                wp::encodeCloudEnrollment (enrollment.projectId, enrollment.capabilityToken), m, true));
        }
        default:
            return {};
    }
}

// A group size of 0 leaves out spaces, so a failing message prints as one unbroken run of hex
// digits.
std::string hexOf (const Bytes& bytes)
{
    return juce::String::toHexString (bytes.data(), (int) bytes.size(), 0).toStdString();
}

TEST (WireFuzz, ReadersRefuseOrReadWithinBounds)
{
    const auto seeds = seedMessages ();
    // Stops the test at once if the data file is missing or has changed in length, as the loops
    // and bounds below mean little without the seeds.
    ASSERT_EQ (seeds.size (), 25u);
    for (const auto& seed : seeds)
    {
        // The unmodified seeds must all be accepted and read correctly. If a reader refused its
        // own seed, the mutations of it would hardly test more than the refusal.
        const auto reading = readAndCheck (seed);
        EXPECT_TRUE (reading.accepted && reading.fault.empty()) << reading.fault << " in " << hexOf (seed);
    }

    // One mutator serves both loops, so the random messages also depend on how many mutations were
    // drawn before them.
    Mutator mutator (20240611);
    int accepted = 0;
    int misread = 0;
    const auto check = [&] (const Bytes& message)
    {
        const auto reading = readAndCheck (message);
        accepted += reading.accepted ? 1 : 0;
        if (reading.fault.empty())
            return;
        // The first few are enough to see the fault.
        if (++misread <= 5)
            ADD_FAILURE() << reading.fault << " in " << hexOf (message);
    };

    for (const auto& seed : seeds)
        for (int i = 0; i < mutatedPerSeed; ++i)
            check (mutator.mutate (seed));

    for (int i = 0; i < randomMessages; ++i)
        check (mutator.randomMessage());

    // Some mutations keep a message valid; most must not be.
    EXPECT_EQ (misread, 0);
    // Rules out a hollow pass: readers that refused everything would give no misreads either.
    EXPECT_GT (accepted, 0);
    // The bound is 25 * 1500 = 37500 for the 57500 messages checked, so at least 20000 of them
    // have to be refused.
    EXPECT_LT (accepted, (int)seeds.size () * mutatedPerSeed);
}

// Has no expectation inside the loop: there, a crash or a sanitizer report is what fails the test.
// The expectations at the end check that the gossip kept to its own limits on what it holds.
TEST (WireFuzz, GossipSurvivesHostileMessages)
{
    FakeClock clock;
    engine::ChunkStore own, lane;
    // Declared before the gossip, which keeps its address, so that it is destroyed after it.
    std::atomic<bool> paused { false };
    engine::ChunkGossip gossip (own, lane, 3, &paused);
    InMemoryTransportPair pair;
    gossip.setTransport (&pair.a ());
    gossip.setPeerLossless (true);

    // Gives the gossip chunks of its own, since an empty store would leave it nothing to answer
    // requests with.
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
        // About one message in four is random; the others mutate a seed picked evenly from the
        // file's messages and the chunk parts added above.
        const auto message = mutator.below (4) == 0
                                 ? mutator.randomMessage ()
                                 : mutator.mutate (seeds[(std::size_t)mutator.below ((int)seeds.size ())]);
        gossip.onMessage (message.data (), message.size (), clock ());
        // Moves time on by 0 to 49, so some messages arrive at the same instant and the clock
        // never runs back. At 24.5 on average, the run covers about 490000 clock units.
        clock.advance (mutator.below (50));

        // Draining only at every 64th message lets what the gossip sends pile up in between.
        if (i % 64 == 0)
            pair.drain (16);
    }

    // The limits are inclusive: standing exactly at a maximum is allowed.
    EXPECT_LE (gossip.assemblyCount (), engine::ChunkGossip::maxAssemblies);
    EXPECT_LE (gossip.assemblyBytesHeld (), engine::ChunkGossip::maxAssemblyBytes);
    EXPECT_LE (gossip.outstandingCount (), engine::ChunkGossip::maxOutstanding);
    // The gossip sends through this end, so zero means that none of its messages was refused for
    // its size, whatever it was asked for.
    EXPECT_EQ (pair.a ().oversizeRefused (), 0u);
}

} // namespace
