/*
 * Builds the peer protocol's messages as byte blocks, reads them back, and decides which incoming
 * messages may be decoded at all. Encoders write their fields in a fixed order through a
 * WireWriter, and the matching decoder reads that same order through a WireReader, so a layout
 * change on one side has to be made on the other too. Decoders compare lengths and counts with the
 * bytes left before they take bytes or size a vector, and report a refusal by returning false. The
 * functions share only constants; the one lasting state is the set of windows in ReceiveLimiter,
 * whose admit belongs before any decoding.
 */
#include "engine/wire/WireProtocol.h"

#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/FileNameSanitiser.h"
#include "engine/foundation/Utf8Text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kestrove::rewrite::engine::WireProtocol
{

namespace
{

// Passed to cutUtf8 where the byte limit alone should decide the cut.
constexpr int unlimitedChars = std::numeric_limits<int>::max ();

// Accepts ASCII letters and digits plus the four marks that a URL carries without
// percent-encoding. Bytes above 0x7f fail, so an id that passes is also valid UTF-8 and may go
// straight to textFromValidUtf8.
bool isProjectIdByte (std::uint8_t c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Accepts printable ASCII without the space, and also leaves out the two characters that a quoted
// string would have to escape. As with project ids, text that passes is valid UTF-8.
bool isCapabilityTokenByte (std::uint8_t c) noexcept
{
    return c >= 0x21 && c <= 0x7e && c != '"' && c != '\\';
}

// An empty range gives true, so a caller that needs at least one byte must check the length
// itself, as both cloud decoders do beforehand.
template<typename Predicate>
bool allBytes (const std::uint8_t* data, std::size_t numBytes, Predicate predicate) noexcept
{
    return std::all_of (data, data + numBytes, predicate);
}

// The bytes must already be known as well-formed UTF-8, through countUtf8Characters or an
// ASCII-only check. JUCE takes a negative count as "read up to the terminator"; the lengths passed
// here come from u16 fields, at most 65535, so the cast cannot produce one.
juce::String textFromValidUtf8 (const std::uint8_t* data, std::size_t numBytes)
{
    return juce::String::fromUTF8 (reinterpret_cast<const char*> (data), static_cast<int> (numBytes));
}

/** Reads a u16-length text block: the length must be within maxBytes and fit the bytes left. */
const std::uint8_t* takeTextBlock (WireReader& reader, std::size_t maxBytes, std::size_t& length) noexcept
{
    // Null stands for a missing length field, a length over maxBytes or a block that is cut short.
    // In the last two cases length has already been written, so the caller must test the pointer
    // and not the length.
    if (reader.remaining () < 2)
        return nullptr;

    length = reader.u16 ();

    if (length > maxBytes)
        return nullptr;

    // A zero-length block is well-formed; hand back a non-null start for it.
    static const std::uint8_t none = 0;
    return length == 0 ? &none : reader.take (length);
}

// Equal ticks pass, so an empty span is accepted. decodeTakeFlag and decodeChunkPart add this test
// to what WireReader::key checks; the index offer and chunk request decoders do not.
bool keySpansForward (const Chunk::Key& key) noexcept
{
    return key.tickEnd >= key.tickStart;
}

// Type n must sit in row n - 1, because receivePolicyFor indexes by position and does not look at
// the type column; a misplaced row would give a type the limits of another. The last two columns
// are the message limit and the window in milliseconds, so type 21 may arrive 3 times in 10000 ms.
const std::array<ReceivePolicy, highestType> policyTable { {
    { 1, ReceivePolicyKind::unlimited, 0, 0 },    { 2, ReceivePolicyKind::limited, 8, 2000 },
    { 3, ReceivePolicyKind::limited, 40, 1000 },  { 4, ReceivePolicyKind::unlimited, 0, 0 },
    { 5, ReceivePolicyKind::unlimited, 0, 0 },    { 6, ReceivePolicyKind::limited, 10, 1000 },
    { 7, ReceivePolicyKind::limited, 10, 1000 },  { 8, ReceivePolicyKind::limited, 10, 2000 },
    { 9, ReceivePolicyKind::unlimited, 0, 0 },    { 10, ReceivePolicyKind::unlimited, 0, 0 },
    { 11, ReceivePolicyKind::limited, 8, 2000 },  { 12, ReceivePolicyKind::limited, 8, 1000 },
    { 13, ReceivePolicyKind::limited, 16, 2000 }, { 14, ReceivePolicyKind::limited, 16, 2000 },
    { 15, ReceivePolicyKind::limited, 8, 2000 },  { 16, ReceivePolicyKind::limited, 8, 2000 },
    { 17, ReceivePolicyKind::dropped, 0, 0 },     { 18, ReceivePolicyKind::dropped, 0, 0 },
    { 19, ReceivePolicyKind::unlimited, 0, 0 },   { 20, ReceivePolicyKind::limited, 4, 2000 },
    { 21, ReceivePolicyKind::limited, 3, 10000 }, { 22, ReceivePolicyKind::unlimited, 0, 0 },
    { 23, ReceivePolicyKind::unlimited, 0, 0 },   { 24, ReceivePolicyKind::limited, 4, 10000 },
    { 25, ReceivePolicyKind::limited, 3, 10000 }, { 26, ReceivePolicyKind::limited, 3, 10000 },
} };

} // namespace

//==============================================================================
std::string cutUtf8 (const juce::String& text, int maxChars, std::size_t maxBytes)
{
    // Copies whole characters until either limit is reached, so the result is a prefix of the
    // text. With maxBytes 2, "aé" gives "a": the second character takes 2 bytes, and 1 + 2 is over
    // the limit.
    std::string out;
    int chars = 0;

    for (auto p = text.getCharPointer (); !p.isEmpty () && chars < maxChars; ++chars)
    {
        const auto start = p;
        p.getAndAdvance ();
        // The address difference is a byte count because the string is stored as UTF-8, which also
        // lets the bytes be appended unchanged.
        const auto length = static_cast<std::size_t> (p.getAddress () - start.getAddress ());

        // Stops at the first character that does not fit. Skipping it and trying shorter ones
        // would join characters that were not neighbours in the text.
        if (out.size () + length > maxBytes)
            break;

        out.append (start.getAddress (), length);
    }

    return out;
}

int countUtf8Characters (const std::uint8_t* data, std::size_t numBytes) noexcept
{
    // The engine:: qualifier is needed: without it the name would resolve to this very function,
    // which would then call itself without end.
    return engine::countUtf8Characters (data, numBytes);
}

//==============================================================================
juce::MemoryBlock encodeHello (const juce::String& displayName, const juce::String& clientVersion, bool losslessCapable)
{
    const auto name = cutUtf8 (displayName, maxHelloNameChars, maxHelloNameBytes);
    // The byte limit also serves as the character limit. A character takes at least one byte, so
    // only the byte limit can cut the version.
    const auto versionText = cutUtf8 (clientVersion, maxHelloVersionBytes, maxHelloVersionBytes);

    // The 8 covers two u16 lengths and the u32 flags.
    WireWriter writer (MessageType::hello, headerBytes + 8 + name.size () + versionText.size ());
    writer.u16 (static_cast<std::uint16_t> (name.size ())).bytes (name.data (), name.size ());
    writer.u16 (static_cast<std::uint16_t> (versionText.size ())).bytes (versionText.data (), versionText.size ());
    writer.u32 (losslessCapable ? helloFlagLossless : 0u);
    return writer.finish ();
}

bool decodeHello (const void* data, std::size_t numBytes, Hello& out)
{
    WireReader reader (data, numBytes);

    // The name block is required: without its length field there is no HELLO to act on.
    if (! reader.header (MessageType::hello) || reader.remaining() < 2)
        return false;

    // Reset before the name is checked, so a name that is refused leaves default fields behind,
    // while a refused header leaves out as it was.
    out = {};
    const auto nameLength = reader.u16 ();

    if (nameLength > maxHelloNameBytes || nameLength > reader.remaining ())
        return false;

    const auto* name = reader.take (nameLength);
    out.name = sanitisedTextFromUtf8 (name, nameLength);

    // The name is enough for a usable HELLO. From here on a missing or bad tail costs only the
    // version or the flag, and the result stays true.
    if (reader.remaining () < 2)
        return true;

    const auto versionLength = reader.u16 ();

    // With an unusable version length there is no telling where the flags begin, so they are not
    // read and losslessCapable stays false.
    if (versionLength > maxHelloVersionBytes || versionLength > reader.remaining ())
        return true;

    const auto* versionBytes = reader.take (versionLength);

    // Invalid UTF-8 leaves the version empty, but its length was sound, so the reader stands at
    // the right place and the flags below are still read.
    if (countUtf8Characters (versionBytes, versionLength) >= 0)
        out.clientVersion = textFromValidUtf8 (versionBytes, versionLength);

    // Tests the one known bit, so other bits set by a peer have no effect.
    if (reader.remaining () >= 4)
        out.losslessCapable = (reader.u32 () & helloFlagLossless) != 0;

    return true;
}

//==============================================================================
float wireTempo (double bpm, bool known) noexcept
{
    // The finite test has to be explicit, since comparisons with NaN are false and the range test
    // would let it through. A tempo of 120.126 becomes 12012.6, rounds to 12013 and goes out as
    // 120.13. Zero is free to mean "unknown" because real values start at 1.
    if (!known || !std::isfinite (bpm) || bpm < 1.0 || bpm > 1000.0)
        return 0.0f;

    return static_cast<float> (std::round (bpm * 100.0) / 100.0);
}

juce::MemoryBlock encodeTransport (double ppqPosition, bool playing, double bpm, bool tempoKnown)
{
    WireWriter writer (MessageType::transport, 13);
    writer.f32 (static_cast<float> (ppqPosition)).u8 (playing ? 1 : 0).f32 (wireTempo (bpm, tempoKnown));
    return writer.finish ();
}

bool decodeTransport (const void* data, std::size_t numBytes, TransportState& out)
{
    WireReader reader (data, numBytes);

    // Five bytes are the f32 position and the playing byte. The tempo behind them is optional.
    if (!reader.header (MessageType::transport) || reader.remaining () < 5)
        return false;

    const auto position = reader.f32 ();
    out.position = std::isfinite (position) ? position : 0.0f;
    out.playing = reader.u8 () != 0;
    // Applies the sender's rule again, so a NaN or out-of-range tempo from a peer reads as unknown
    // instead of refusing the position and playing state with it.
    out.tempo = reader.remaining () >= 4 ? wireTempo (reader.f32 (), true) : 0.0f;
    return true;
}

//==============================================================================
juce::MemoryBlock encodeIndexOffer (const ChunkStore::IndexEntry* entries, std::size_t count)
{
    // The count is written as given, so the caller has to keep the batch within what a receiver
    // takes. A batch of offerBatchEntries makes 2 + 4 + 23 * 1024 = 23558 bytes, far below
    // maxMessageBytes.
    WireWriter writer (MessageType::indexOffer, headerBytes + 4 + indexEntryBytes * count);
    writer.u32 (static_cast<std::uint32_t> (count));

    for (std::size_t i = 0; i < count; ++i)
        writer.key (entries[i].key).u64 (entries[i].contentHash);

    return writer.finish ();
}

bool decodeIndexOffer (const void* data, std::size_t numBytes, std::vector<ChunkStore::IndexEntry>& out)
{
    out.clear ();
    WireReader reader (data, numBytes);

    if (!reader.header (MessageType::indexOffer) || reader.remaining () < 4)
        return false;

    const auto count = reader.u32 ();

    // Checked before the resize, so a false count cannot cause a large allocation. The division
    // gives the whole entries that are present: with 91 bytes left, 91 / 23 is 3, and a count of
    // 4, which needs 92, is refused.
    if (count > maxIndexOfferEntries || reader.remaining () / indexEntryBytes < count)
        return false;

    out.resize (count);

    for (auto& entry : out)
    {
        if (!reader.key (entry.key))
        {
            // Drops the entries read before the bad key, so the caller does not get part of an
            // offer.
            out.clear ();
            return false;
        }

        entry.contentHash = reader.u64 ();
    }

    return true;
}

juce::MemoryBlock encodeChunkRequest (const std::vector<Chunk::Key>& keys)
{
    WireWriter writer (MessageType::chunkRequest, headerBytes + 4 + keyBytes * keys.size ());
    writer.u32 (static_cast<std::uint32_t> (keys.size ()));

    for (const auto& key : keys)
        writer.key (key);

    return writer.finish ();
}

bool decodeChunkRequest (const void* data, std::size_t numBytes, std::vector<Chunk::Key>& out)
{
    out.clear ();
    WireReader reader (data, numBytes);

    if (!reader.header (MessageType::chunkRequest) || reader.remaining () < 4)
        return false;

    const auto count = reader.u32 ();

    // The same rule as for index offers, with 15-byte keys: 44 bytes left hold 2 whole keys, so a
    // count of 3 is refused before anything is allocated.
    if (count > maxRequestKeys || reader.remaining () / keyBytes < count)
        return false;

    out.resize (count);

    for (auto& key : out)
    {
        if (!reader.key (key))
        {
            out.clear ();
            return false;
        }
    }

    return true;
}

//==============================================================================
bool decodeTimestamp (MessageType expected, const void* data, std::size_t numBytes, std::uint64_t& out)
{
    WireReader reader (data, numBytes);

    // The caller names the type, which lets one reader serve both PING and PONG. On a refusal out
    // is not written.
    if (!reader.header (expected) || reader.remaining () < 8)
        return false;

    out = reader.u64 ();
    return true;
}

//==============================================================================
std::int32_t clampChatBar (std::int32_t bar) noexcept
{
    // Every negative bar becomes -1, and 250000 becomes 100000. encodeChat and decodeChat both use
    // this, so a bar outside the range is corrected on either side and does not cost the message.
    return bar < 0 ? minChatBar : std::min (bar, maxChatBar);
}

juce::MemoryBlock encodeChat (std::int32_t bar, const juce::String& text)
{
    // A UTF-8 character takes at most 4 bytes, and 200 * 4 is 800, so the character limit always
    // decides and the byte length fits the u16 field.
    const auto body = cutUtf8 (text, maxChatChars, maxChatBytes);
    WireWriter writer (MessageType::chat, headerBytes + 6 + body.size ());
    writer.i32 (clampChatBar (bar)).u16 (static_cast<std::uint16_t> (body.size ())).bytes (body.data (), body.size ());
    return writer.finish ();
}

bool decodeChat (const void* data, std::size_t numBytes, Chat& out)
{
    WireReader reader (data, numBytes);

    if (!reader.header (MessageType::chat) || reader.remaining () < 6)
        return false;

    const auto bar = reader.i32 ();
    const auto length = reader.u16 ();

    // The text has to end exactly where the message ends. Extra bytes refuse it just as missing
    // ones do.
    if (length > maxChatBytes || reader.remaining () != length)
        return false;

    out.bar = clampChatBar (bar);
    out.text = sanitisedTextFromUtf8 (reader.take (length), length);
    return true;
}

//==============================================================================
juce::MemoryBlock encodeTakeFlag (const Chunk::Key& key, bool flagged)
{
    WireWriter writer (MessageType::takeFlag, headerBytes + keyBytes + 1);
    writer.key (key).u8 (flagged ? 1 : 0);
    return writer.finish ();
}

bool decodeTakeFlag (const void* data, std::size_t numBytes, Chunk::Key& key, bool& flagged)
{
    WireReader reader (data, numBytes);

    if (!reader.header (MessageType::takeFlag) || reader.remaining () < keyBytes + 1)
        return false;

    // The key is read straight into the caller's variable before its span is tested, so a refusal
    // can leave it changed. Use key and flagged only after a true result.
    if (!reader.key (key) || !keySpansForward (key))
        return false;

    flagged = reader.u8 () != 0;
    return true;
}

//==============================================================================
juce::MemoryBlock encodeStreamDirectory (const std::vector<StreamDirectoryRow>& rows)
{
    if (rows.empty ())
        return {};

    // Rows past the 64th are left out. The count field must carry this capped number, because
    // decodeStreamDirectory refuses a higher one.
    const auto count = std::min<std::size_t> (rows.size (), maxDirectoryStreams);
    WireWriter writer (MessageType::streamDirectory);
    writer.u32 (static_cast<std::uint32_t> (count));

    for (std::size_t i = 0; i < count; ++i)
    {
        const auto name = cutUtf8 (rows[i].name, maxStreamNameChars, maxStreamNameBytes);
        writer.u16 (rows[i].streamId).u8 (rows[i].streamType);
        writer.u16 (static_cast<std::uint16_t> (name.size ())).bytes (name.data (), name.size ());
    }

    return writer.finish ();
}

bool decodeStreamDirectory (const void* data, std::size_t numBytes, std::vector<StreamDirectoryRow>& out)
{
    out.clear ();
    WireReader reader (data, numBytes);

    if (!reader.header (MessageType::streamDirectory) || reader.remaining () < 4)
        return false;

    const auto count = reader.u32 ();

    // Five bytes are the smallest possible row: a u16 id, a u8 type and the u16 length of an empty
    // name.
    if (count > maxDirectoryStreams || reader.remaining () / 5 < count)
        return false;

    std::vector<StreamDirectoryRow> rows (count);

    for (auto& row : rows)
    {
        row.streamId = reader.u16 ();
        row.streamType = reader.u8 ();
        std::size_t length = 0;
        const auto* name = takeTextBlock (reader, maxStreamNameBytes, length);

        // Long names in earlier rows can use up bytes that the count check relied on, so the text
        // block is checked again in every row and comes back null when it does not fit.
        if (row.streamType > highestStreamType || name == nullptr)
            return false;

        const auto chars = countUtf8Characters (name, length);

        // Counted on the received bytes, before sanitising can change them. The character limit
        // needs its own test, since 256 bytes could hold 256 ASCII characters. A negative count
        // means the bytes are not UTF-8.
        if (chars < 0 || chars > maxStreamNameChars)
            return false;

        row.name = sanitiseText (textFromValidUtf8 (name, length));
    }

    // The rows are handed over only once all of them have passed. A refusal on the way leaves out
    // empty, as it was cleared at the start.
    out = std::move (rows);
    return true;
}

//==============================================================================
juce::MemoryBlock encodeAnnotation (const AnnotationMsg& message, std::uint32_t receiverSlot)
{
    WireWriter writer (MessageType::annotation);
    writer.u8 (message.kind).i32 (message.id);

    // Kinds other than a stroke end after the id, which makes a message of 7 bytes: header 2, kind
    // 1, id 4.
    if (message.kind != annotationStroke)
        return writer.finish ();

    const auto count = std::min<std::size_t> (message.points.size (), maxAnnotationPoints);
    writer.u16 (static_cast<std::uint16_t> (count));

    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& point = message.points[i];
        // Slot numbers mean something only to the instance that assigned them, so the lane is
        // named relative to the receiver. For receiverSlot 3, owner 0 is sent as 0, owner 3 as 1
        // and owner 2 as 2.
        const std::uint8_t owner = point.owner == 0 ? 0 : (point.owner == (std::int32_t)receiverSlot ? 1 : 2);
        // The finite test comes first because jlimit passes a NaN through, and decodeAnnotation
        // refuses the whole stroke for one such y.
        const auto y = std::isfinite (point.y) ? juce::jlimit (0.0f, 1.0f, point.y) : 0.0f;
        writer.f32 (point.position).u8 (owner).u16 (point.streamId).u8 (point.streamType).f32 (y);
    }

    return writer.finish ();
}

bool decodeAnnotation (const void* data, std::size_t numBytes, std::uint32_t senderSlot, AnnotationMsg& out)
{
    WireReader reader (data, numBytes);

    if (!reader.header (MessageType::annotation) || reader.remaining () < 5)
        return false;

    // Filled as a local and moved out at the end, so a stroke refused at a later point leaves out
    // untouched.
    AnnotationMsg message;
    message.kind = reader.u8 ();
    message.id = reader.i32 ();

    if (message.kind > annotationClear)
        return false;

    if (message.kind == annotationStroke)
    {
        if (reader.remaining () < 2)
            return false;

        const auto count = reader.u16 ();

        // A point takes 12 bytes: position 4, owner 1, stream id 2, stream type 1 and y 4. A
        // stroke without points is refused as well.
        if (count < 1 || count > maxAnnotationPoints || reader.remaining () / 12 < count)
            return false;

        message.points.resize (count);

        for (auto& point : message.points)
        {
            point.position = reader.f32 ();
            const auto owner = reader.u8 ();
            point.streamId = reader.u16 ();
            point.streamType = reader.u8 ();
            point.y = reader.f32 ();

            if (!std::isfinite (point.position) || point.position < 0.0f || point.position > maxAnnotationTick)
                return false;

            if (!std::isfinite (point.y) || point.y < 0.0f || point.y > 1.0f)
                return false;

            // Owner 2 names a lane only the sender and a third member share: nothing this instance can draw on.
            if (owner > 1 || point.streamType > highestStreamType)
                return false;

            // The view turns round here: the sender's own lane is the lane of senderSlot on this
            // side, and the lane it calls the receiver's is this instance's own, 0.
            point.owner = owner == 0 ? static_cast<std::int32_t> (senderSlot) : 0;
        }
    }

    out = std::move (message);
    return true;
}

//==============================================================================
juce::MemoryBlock encodeFileOffer (const filetransfer::Manifest& manifest)
{
    const auto name = cutUtf8 (sanitiseFileName (manifest.name), unlimitedChars, filetransfer::maxNameBytes);
    // The 24 covers the fixed fields: stream id 2, size 8, parts 4, hash 8 and name length 2.
    WireWriter writer (MessageType::fileOffer, headerBytes + 24 + name.size ());
    writer.u16 (manifest.streamId).u64 (static_cast<std::uint64_t> (manifest.size)).i32 (manifest.parts);
    writer.u64 (manifest.hash).u16 (static_cast<std::uint16_t> (name.size ())).bytes (name.data (), name.size ());
    return writer.finish ();
}

bool decodeFileOffer (const void* data, std::size_t numBytes, filetransfer::Manifest& out)
{
    WireReader reader (data, numBytes);

    if (!reader.header (MessageType::fileOffer) || reader.remaining () < 24)
        return false;

    filetransfer::Manifest manifest;
    manifest.streamId = reader.u16 ();
    const auto size = reader.u64 ();
    manifest.parts = reader.i32 ();
    manifest.hash = reader.u64 ();
    const auto nameLength = reader.u16 ();

    // The size is tested while still unsigned. A value above the signed 64-bit range would turn
    // negative in the cast below and slip under the upper limit.
    if (manifest.streamId == 0 || size < 1 || size > static_cast<std::uint64_t> (filetransfer::maxFileBytes))
        return false;

    manifest.size = static_cast<std::int64_t> (size);

    // The part count follows from the size, so a message in which the two disagree is refused
    // instead of believing one of them.
    if (manifest.parts != filetransfer::partCountForSize (manifest.size))
        return false;

    if (nameLength < 1 || nameLength > filetransfer::maxNameBytes || reader.remaining () != nameLength)
        return false;

    const auto* name = reader.take (nameLength);

    // A zero byte would end the juce::String early, and the name checked below would then be
    // shorter than the one that was sent.
    if (std::memchr (name, 0, nameLength) != nullptr || countUtf8Characters (name, nameLength) < 0)
        return false;

    manifest.name = textFromValidUtf8 (name, nameLength);

    // A name the sanitiser would change could mean a path or a device on some receiver.
    if (sanitiseFileName (manifest.name) != manifest.name || !manifest.isValid ())
        return false;

    out = std::move (manifest);
    return true;
}

//==============================================================================
juce::MemoryBlock encodeTempoMap (const std::vector<TempoPoint>& points)
{
    const auto count = std::min<std::size_t> (points.size (), maxTempoPoints);
    WireWriter writer (MessageType::tempoMap, headerBytes + 4 + 16 * count);
    writer.u32 (static_cast<std::uint32_t> (count));

    // Each point is a u64 tick and an f64 bpm, 16 bytes in all. A negative tick turns into a huge
    // unsigned value here, which decodeTempoMap refuses as above maxTempoTick.
    for (std::size_t i = 0; i < count; ++i)
        writer.u64 (static_cast<std::uint64_t> (points[i].tick)).f64 (points[i].bpm);

    return writer.finish ();
}

bool decodeTempoMap (const void* data, std::size_t numBytes, std::vector<TempoPoint>& out)
{
    WireReader reader (data, numBytes);

    if (!reader.header (MessageType::tempoMap) || reader.remaining () < 4)
        return false;

    const auto count = reader.u32 ();

    if (count > maxTempoPoints || reader.remaining () / 16 < count)
        return false;

    std::vector<TempoPoint> points (count);

    for (auto& point : points)
    {
        const auto tick = reader.u64 ();
        point.bpm = reader.f64 ();

        // A bad tick or a non-finite bpm refuses the map, while a finite bpm outside the range is
        // only clamped below. out has not been touched yet, so the caller's previous points
        // survive a refusal.
        if (tick > maxTempoTick || !std::isfinite (point.bpm))
            return false;

        point.tick = static_cast<std::int64_t> (tick);
        point.bpm = juce::jlimit (TempoMap::minBpm, TempoMap::maxBpm, point.bpm);
    }

    // The sort must be stable, because the next pass keeps the last point of each tick and "last"
    // means last in the message. For 120 and then 121 bpm at tick 960, 121 wins; an unstable sort
    // could keep either.
    std::stable_sort (points.begin (), points.end (),
                      [] (const TempoPoint& a, const TempoPoint& b) { return a.tick < b.tick; });

    std::vector<TempoPoint> lastOfEachTick;

    for (const auto& point : points)
    {
        if (!lastOfEachTick.empty () && lastOfEachTick.back ().tick == point.tick)
            lastOfEachTick.back () = point;
        else
            lastOfEachTick.push_back (point);
    }

    // Runs after equal ticks are merged, so no point is compared with one that a later point
    // replaces. Comparing with the last kept point lets slow drift through: of 120, 120.0006 and
    // 120.0012 bpm, with a limit of 0.001, the first and third stay.
    out.clear ();

    for (const auto& point : lastOfEachTick)
        if (out.empty () || std::abs (point.bpm - out.back ().bpm) >= TempoMap::sameTempo)
            out.push_back (point);

    return true;
}

//==============================================================================
juce::MemoryBlock encodeTempoAuthority (const TempoPolicy& policy)
{
    const auto name = cutUtf8 (policy.authName, unlimitedChars, maxTempoAuthorityNameBytes);
    // The 16 is the 11 bytes that decodeTempoAuthority requires, plus the u32 name length and the
    // closing epochMine byte.
    WireWriter writer (MessageType::tempoAuthority, headerBytes + 16 + name.size ());
    writer.u8 (policy.authority).i32 (policy.authPeer).u8 (policy.autoApply).u8 (policy.warn).i32 (policy.epoch);
    writer.u32 (static_cast<std::uint32_t> (name.size ())).bytes (name.data (), name.size ());
    writer.u8 (policy.epochMine == 1 ? 1 : 0);
    return writer.finish ();
}

bool decodeTempoAuthority (const void* data, std::size_t numBytes, TempoPolicy& out)
{
    WireReader reader (data, numBytes);

    if (!reader.header (MessageType::tempoAuthority) || reader.remaining () < 11)
        return false;

    TempoPolicy policy;
    policy.authority = reader.u8 ();
    policy.authPeer = reader.i32 ();
    policy.autoApply = reader.u8 ();
    policy.warn = reader.u8 ();
    policy.epoch = reader.i32 ();

    if (policy.authority > 2)
        return false;

    // Everything after the first 11 bytes is optional, so a message that ends there still gives a
    // policy.
    if (reader.remaining () >= 4)
    {
        const auto length = reader.u32 ();

        // epochMine stands behind the name and can be found only when the name length holds.
        // Otherwise both keep their defaults.
        if (length <= maxTempoAuthorityNameBytes && length <= reader.remaining ())
        {
            const auto* name = reader.take (length);
            // The cut to 64 characters comes after sanitising; the byte limit alone would let 256
            // ASCII characters through.
            policy.authName =
                sanitisedTextFromUtf8 (name, static_cast<int> (length)).substring (0, maxTempoAuthorityNameChars);
            policy.epochMine = reader.u8 () == 1 ? 1 : 0;
        }
    }

    out = std::move (policy);
    return true;
}

//==============================================================================
double clampChunkBeats (double beats) noexcept
{
    // NaN needs the explicit test: it compares false with everything, and std::min would hand it
    // back. Positive infinity also gives 0.25 and not 8.
    if (!std::isfinite (beats) || beats < minChunkBeats)
        return minChunkBeats;

    return std::min (beats, maxChunkBeats);
}

juce::MemoryBlock encodeSessionConfig (const SessionConfig& config)
{
    WireWriter writer (MessageType::sessionConfig, 11);
    writer.f32 (static_cast<float> (clampChunkBeats (config.chunkBeats))).u32 (config.revision);
    writer.u8 (static_cast<std::uint8_t> (config.codec));
    return writer.finish ();
}

bool decodeSessionConfig (const void* data, std::size_t numBytes, SessionConfig& out)
{
    WireReader reader (data, numBytes);

    if (!reader.header (MessageType::sessionConfig) || reader.remaining () < 8)
        return false;

    out.chunkBeats = clampChunkBeats (reader.f32 ());
    out.revision = reader.u32 ();
    // The codec byte is optional: 2 + 4 + 4 + 1 makes 11 bytes, and a 10-byte message reads as
    // opus. So does any codec value other than 1.
    out.codec = numBytes >= 11 && reader.u8 () == 1 ? SessionWireCodec::flac : SessionWireCodec::opus;
    return true;
}

//==============================================================================
juce::MemoryBlock encodeEmpty (MessageType type)
{
    return WireWriter (type, headerBytes).finish ();
}

bool isEmptyMessage (MessageType expected, const void* data, std::size_t numBytes) noexcept
{
    WireReader reader (data, numBytes);
    // The length must match exactly, so a right header with bytes behind it does not count as
    // empty.
    return numBytes == headerBytes && reader.header (expected);
}

//==============================================================================
juce::MemoryBlock encodeCloudProject (const juce::String& projectId)
{
    // getNumBytesAsUTF8 leaves out the terminator, so only text bytes are counted and sent.
    const auto length = std::min<std::size_t> (projectId.getNumBytesAsUTF8 (), maxProjectIdBytes);
    WireWriter writer (MessageType::cloudProject, headerBytes + 2 + length);
    writer.u16 (static_cast<std::uint16_t> (length)).bytes (projectId.toRawUTF8 (), length);
    return writer.finish ();
}

bool decodeCloudProject (const void* data, std::size_t numBytes, juce::String& projectId)
{
    WireReader reader (data, numBytes);

    if (!reader.header (MessageType::cloudProject) || reader.remaining () < 2)
        return false;

    const auto length = reader.u16 ();

    if (length < 1 || length > maxProjectIdBytes || reader.remaining () != length)
        return false;

    const auto* id = reader.take (length);

    // One byte outside the set refuses the id. projectId is assigned only after this test, so a
    // refusal leaves the caller's value alone.
    if (!allBytes (id, length, isProjectIdByte))
        return false;

    projectId = textFromValidUtf8 (id, length);
    return true;
}

juce::MemoryBlock encodeCloudEnrollment (const juce::String& projectId, const juce::String& capabilityToken)
{
    const auto idLength = std::min<std::size_t> (projectId.getNumBytesAsUTF8 (), maxProjectIdBytes);
    const auto tokenLength = std::min<std::size_t> (capabilityToken.getNumBytesAsUTF8 (), maxCapabilityTokenBytes);

    // decodeCloudEnrollment refuses an empty id or a token under 8 bytes, so neither is built. The
    // caller must check for an empty block before sending.
    if (idLength == 0 || tokenLength < minCapabilityTokenBytes)
        return {};

    WireWriter writer (MessageType::cloudEnrollment, headerBytes + 4 + idLength + tokenLength);
    writer.u16 (static_cast<std::uint16_t> (idLength)).bytes (projectId.toRawUTF8 (), idLength);
    writer.u16 (static_cast<std::uint16_t> (tokenLength)).bytes (capabilityToken.toRawUTF8 (), tokenLength);
    return writer.finish ();
}

bool decodeCloudEnrollment (const void* data, std::size_t numBytes, CloudEnrollment& out)
{
    WireReader reader (data, numBytes);

    if (!reader.header (MessageType::cloudEnrollment) || reader.remaining () < 2)
        return false;

    const auto idLength = reader.u16 ();

    // Compares with "less than" and not "unequal" because the token still follows. The token's own
    // check below is exact and closes the message.
    if (idLength < 1 || idLength > maxProjectIdBytes || reader.remaining () < idLength)
        return false;

    const auto* id = reader.take (idLength);

    if (!allBytes (id, idLength, isProjectIdByte) || reader.remaining () < 2)
        return false;

    const auto tokenLength = reader.u16 ();

    if (tokenLength < minCapabilityTokenBytes || tokenLength > maxCapabilityTokenBytes ||
        reader.remaining () != tokenLength)
        return false;

    const auto* token = reader.take (tokenLength);

    if (!allBytes (token, tokenLength, isCapabilityTokenByte))
        return false;

    // Both fields are assigned together after both have passed, so out never holds a new id beside
    // an old token.
    out.projectId = textFromValidUtf8 (id, idLength);
    out.capabilityToken = textFromValidUtf8 (token, tokenLength);
    return true;
}

//==============================================================================
juce::MemoryBlock encodeFriendOffer (const juce::String& token, const juce::String& senderName)
{
    const auto tokenText = cutUtf8 (token, maxOfferTokenChars, maxOfferTokenBytes);
    const auto name = cutUtf8 (senderName, unlimitedChars, maxOfferNameBytes);
    WireWriter writer (MessageType::friendOffer, headerBytes + 4 + tokenText.size () + name.size ());
    writer.u16 (static_cast<std::uint16_t> (tokenText.size ())).bytes (tokenText.data (), tokenText.size ());
    writer.u16 (static_cast<std::uint16_t> (name.size ())).bytes (name.data (), name.size ());
    return writer.finish ();
}

bool decodeFriendOffer (const void* data, std::size_t numBytes, FriendOffer& out)
{
    WireReader reader (data, numBytes);

    if (!reader.header (MessageType::friendOffer) || reader.remaining () < 2)
        return false;

    const auto tokenLength = reader.u16 ();

    if (tokenLength < 1 || tokenLength > maxOfferTokenBytes || reader.remaining () < tokenLength)
        return false;

    const auto* token = reader.take (tokenLength);
    const auto tokenChars = countUtf8Characters (token, tokenLength);

    // The limit of 128 characters is tested apart from the 512 bytes, which are enough for 128
    // characters of 4 bytes but also for 512 of one byte.
    if (tokenChars < 0 || tokenChars > maxOfferTokenChars || reader.remaining () < 2)
        return false;

    const auto nameLength = reader.u16 ();

    if (nameLength > maxOfferNameBytes || reader.remaining () != nameLength)
        return false;

    // The token is kept exactly as sent; only the sender's name is sanitised.
    out.token = textFromValidUtf8 (token, tokenLength);
    out.senderName = sanitisedTextFromUtf8 (reader.take (nameLength), nameLength);
    return true;
}

//==============================================================================
std::size_t partCountFor (std::size_t payloadBytes) noexcept
{
    // Rounds up: 261591 bytes make 1 part and 261592 make 2. An empty payload gives 0.
    return (payloadBytes + chunkPartBytes - 1) / chunkPartBytes;
}

std::vector<juce::MemoryBlock> encodeChunkParts (const Chunk::Key& key, std::uint64_t contentHash,
                                                 std::uint32_t frameField, const juce::MemoryBlock& payload)
{
    std::vector<juce::MemoryBlock> parts;
    const auto total = payload.getSize ();

    // The upper limit also keeps the narrowing casts below exact: 8388608 bytes give 33 parts,
    // which fits the u16 fields and lies under maxPartCount.
    if (total == 0 || total > maxPartTotalBytes)
        return parts;

    const auto count = partCountFor (total);
    parts.reserve (count);
    const auto* bytes = static_cast<const std::uint8_t*> (payload.getData ());

    for (std::size_t index = 0; index < count; ++index)
    {
        const auto offset = index * chunkPartBytes;
        // Every part but the last is full. For 8388608 bytes the last one starts at 32 * 261591 =
        // 8370912 and carries the remaining 17696.
        const auto size = std::min (chunkPartBytes, total - offset);
        WireWriter writer (MessageType::chunkPart, chunkPartHeaderBytes + size);
        // Only the index, the size and the bytes differ from part to part. These fields come to 41
        // bytes with the header, so a full part is 41 + 261591 = 261632 bytes, exactly
        // maxLosslessMessageBytes.
        writer.key (key).u64 (contentHash).u32 (frameField);
        writer.u16 (static_cast<std::uint16_t> (index)).u16 (static_cast<std::uint16_t> (count));
        writer.u32 (static_cast<std::uint32_t> (total)).u32 (static_cast<std::uint32_t> (size));
        writer.bytes (bytes + offset, size);
        parts.push_back (writer.finish ());
    }

    return parts;
}

bool decodeChunkPart (const void* data, std::size_t numBytes, ChunkPart& out)
{
    WireReader reader (data, numBytes);

    // After the 2 header bytes, 39 bytes of fixed fields must be present before any of them is
    // read.
    if (!reader.header (MessageType::chunkPart) || reader.remaining () < chunkPartHeaderBytes - headerBytes)
        return false;

    ChunkPart part;

    if (!reader.key (part.key) || !keySpansForward (part.key))
        return false;

    part.contentHash = reader.u64 ();
    part.frameField = reader.u32 ();
    part.index = reader.u16 ();
    part.count = reader.u16 ();
    part.total = reader.u32 ();
    part.size = reader.u32 ();

    if (part.frameField > ChunkMessage::losslessMaxFrameField)
        return false;

    if (part.count < 1 || part.count > maxPartCount || part.index >= part.count)
        return false;

    if (part.total < 1 || part.total > maxPartTotalBytes)
        return false;

    if (part.size < 1 || part.size > part.total || part.size > reader.remaining ())
        return false;

    // The payload is not copied, so the message buffer must stay alive for as long as out.bytes is
    // in use.
    part.bytes = reader.take (part.size);
    out = part;
    return true;
}

//==============================================================================
const ReceivePolicy* receivePolicyFor (std::uint8_t type) noexcept
{
    // Type 0 has to be turned away before the subtraction, which would make it a huge index.
    if (type < 1 || type > highestType)
        return nullptr;

    return &policyTable[static_cast<std::size_t> (type - 1)];
}

bool isChunkExchangeType (std::uint8_t type) noexcept
{
    // These eight types are also the unlimited rows of policyTable, so admit passes them without
    // counting. Keep the two lists in step when a type is added.
    switch (static_cast<MessageType> (type))
    {
        case MessageType::chunk:
        case MessageType::indexOffer:
        case MessageType::chunkRequest:
        case MessageType::takeFlag:
        case MessageType::silence:
        case MessageType::resyncRequest:
        case MessageType::chunkLossless:
        case MessageType::chunkPart:
            return true;
        default:
            return false;
    }
}

bool ReceiveLimiter::admit (const void* data, std::size_t numBytes, std::int64_t nowMs) noexcept
{
    const auto type = messageTypeOf (data, numBytes);
    const auto* policy = receivePolicyFor (type);

    if (policy == nullptr || policy->kind == ReceivePolicyKind::dropped)
        return false;

    if (policy->kind == ReceivePolicyKind::unlimited)
        return true;

    // Indexed by the type itself, unlike policyTable, so entry 0 stays unused. The policy lookup
    // above has already ruled out types beyond the array.
    auto& window = windows[type];

    // The window is fixed, not sliding, and the first message after it expires opens the next one.
    // Type 2 allows 8 in 2000 ms: a message exactly 2000 ms after the start still counts in the
    // old window, one at 2001 ms starts afresh.
    if (nowMs - window.startMs > policy->windowMs)
    {
        window.startMs = nowMs;
        window.count = 0;
    }

    // A refused message neither raises the count nor moves the start, so a peer that keeps sending
    // gets its full number again once the window has passed.
    if (window.count >= policy->maxMessages)
        return false;

    ++window.count;
    return true;
}

} // namespace kestrove::rewrite::engine::WireProtocol
