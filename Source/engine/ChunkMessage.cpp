/*
 * Converts chunks to and from their little-endian wire messages. Encoding picks one of three
 * message types from the chunk's flags; decoding dispatches on the first byte, checks the header
 * and key, then the type's own fields. Received sizes are checked against the message length
 * before the payload is touched. A decoder that returns false may already have overwritten the key
 * in its output, so callers must use the chunk only after true.
 */
#include "ChunkMessage.h"

#include <cstring>

namespace kestrove::rewrite::engine
{

namespace
{

/** Little-endian field reader over a range whose length the caller has already checked. */
class FieldReader
{
public:
    explicit FieldReader (const std::uint8_t* start) noexcept : cursor (start) {}

    std::uint64_t read (int numBytes) noexcept
    {
        std::uint64_t value = 0;

        // Each byte is widened before the shift, since shifting a promoted 32-bit int by up to 56
        // bits would be undefined. The bytes 34 12 (hex) read as 0x1234.
        for (int i = 0; i < numBytes; ++i)
            value |= static_cast<std::uint64_t> (cursor[i]) << (8 * i);

        cursor += numBytes;
        return value;
    }

    std::uint8_t u8 () noexcept { return static_cast<std::uint8_t> (read (1)); }
    std::uint16_t u16 () noexcept { return static_cast<std::uint16_t> (read (2)); }
    std::uint32_t u32 () noexcept { return static_cast<std::uint32_t> (read (4)); }
    // Signed fields travel as two's complement: four FF bytes come back as -1.
    std::int32_t i32 () noexcept { return static_cast<std::int32_t> (u32 ()); }
    std::uint64_t u64 () noexcept { return read (8); }

private:
    const std::uint8_t* cursor;
};

// Takes the cursor by reference and leaves it behind the written field, so calls in sequence lay
// out the message. Only the low numBytes bytes of the value are kept.
void writeField (std::uint8_t*& cursor, std::uint64_t value, int numBytes) noexcept
{
    for (int i = 0; i < numBytes; ++i)
        *cursor++ = static_cast<std::uint8_t> (value >> (8 * i));
}

bool hasHeader (const std::uint8_t* bytes, std::size_t numBytes, std::size_t minimum, std::uint8_t type) noexcept
{
    // The length is tested first, so a message that is too short is refused before its type and
    // version bytes are read.
    return numBytes >= minimum && bytes[0] == type && bytes[1] == ChunkMessage::wireVersion;
}

/** Reads the key at offset 2 and checks what every reader checks of it. */
bool readKey (FieldReader& reader, Chunk::Key& key) noexcept
{
    key.peer = reader.u32 ();
    key.streamId = reader.u16 ();
    key.streamType = reader.u8 ();
    key.tickStart = reader.i32 ();
    key.tickEnd = reader.i32 ();
    return key.streamType <= highestStreamType;
}

// Decodes the ordinary chunk type. The hash, frame count, payload and flags of the output are
// written only after every check has passed.
bool decodeChunkOrPart (const std::uint8_t* bytes, std::size_t numBytes, Chunk& out)
{
    if (! hasHeader (bytes, numBytes, ChunkMessage::payloadHeaderBytes, ChunkMessage::chunkType))
        return false;

    // Skips the type and version bytes that hasHeader has just checked.
    FieldReader reader (bytes + 2);

    if (! readKey (reader, out.key))
        return false;

    const auto hash = reader.u64 ();
    const auto frames = reader.i32 ();
    const auto payloadSize = reader.i32 ();

    if (frames < 0 || payloadSize < 0)
        return false;

    // The subtraction cannot wrap because hasHeader required at least a full payload header. Bytes
    // beyond the announced payload are accepted and ignored.
    if (static_cast<std::size_t> (payloadSize) > numBytes - ChunkMessage::payloadHeaderBytes)
        return false;

    // Every Opus record and MIDI event takes at least two bytes.
    if (static_cast<std::int64_t> (payloadSize) < 2 * static_cast<std::int64_t> (frames))
        return false;

    // Equal ticks pass, so an empty range is valid; only a reversed one is refused.
    if (out.key.tickEnd < out.key.tickStart)
        return false;

    out.contentHash = hash;
    out.frames = frames;
    // Copies the payload, so the chunk does not depend on the receive buffer afterwards.
    out.payload.replaceAll (bytes + ChunkMessage::payloadHeaderBytes, static_cast<std::size_t> (payloadSize));
    out.silenceMarker = false;
    out.lossless = false;
    return true;
}

bool decodeSilenceMarker (const std::uint8_t* bytes, std::size_t numBytes, Chunk& out)
{
    if (! hasHeader (bytes, numBytes, ChunkMessage::keyHeaderBytes, ChunkMessage::silenceMarkerType))
        return false;

    FieldReader reader (bytes + 2);

    if (! readKey (reader, out.key) || out.key.tickEnd < out.key.tickStart)
        return false;

    // Replaces the whole chunk, so no payload or hash from an earlier use of the output object
    // remains.
    out = makeSilenceMarker (out.key);
    return true;
}

} // namespace

// Sizes the message exactly and then fills it front to back; the write order must match the order
// in which the decoders read. The marker flag wins over the lossless flag, and a marker carries
// neither hash, frame count nor payload.
juce::MemoryBlock encodeChunkMessage (const Chunk& chunk)
{
    const bool marker = chunk.silenceMarker;
    const auto payloadSize = marker ? std::size_t { 0 } : chunk.payload.getSize ();
    const auto headerBytes = marker ? ChunkMessage::keyHeaderBytes : ChunkMessage::payloadHeaderBytes;

    // The block starts uninitialised, so the header constants have to match the fields written
    // below: 1 + 1 + 4 + 2 + 1 + 4 + 4 = 17 bytes up to the key's end, and 8 + 4 + 4 more make 33
    // with the payload fields.
    juce::MemoryBlock message (headerBytes + payloadSize);
    auto* cursor = static_cast<std::uint8_t*> (message.getData ());

    const auto type = marker ? ChunkMessage::silenceMarkerType
                             : (chunk.lossless ? ChunkMessage::losslessChunkType : ChunkMessage::chunkType);
    writeField (cursor, type, 1);
    writeField (cursor, ChunkMessage::wireVersion, 1);
    writeField (cursor, chunk.key.peer, 4);
    writeField (cursor, chunk.key.streamId, 2);
    writeField (cursor, chunk.key.streamType, 1);
    writeField (cursor, static_cast<std::uint32_t> (chunk.key.tickStart), 4);
    writeField (cursor, static_cast<std::uint32_t> (chunk.key.tickEnd), 4);

    if (! marker)
    {
        writeField (cursor, chunk.contentHash, 8);
        writeField (cursor, static_cast<std::uint32_t> (chunk.frames), 4);
        writeField (cursor, static_cast<std::uint32_t> (payloadSize), 4);

        if (payloadSize > 0)
            std::memcpy (cursor, chunk.payload.getData (), payloadSize);
    }

    return message;
}

bool decodeChunkMessage (const void* data, std::size_t numBytes, Chunk& out)
{
    // The dispatch below reads the first byte, so one byte must exist; the chosen decoder checks
    // the remaining length itself.
    if (data == nullptr || numBytes == 0)
        return false;

    const auto* bytes = static_cast<const std::uint8_t*> (data);

    switch (bytes[0])
    {
        case ChunkMessage::chunkType:
            return decodeChunkOrPart (bytes, numBytes, out);
        case ChunkMessage::silenceMarkerType:
            return decodeSilenceMarker (bytes, numBytes, out);
        case ChunkMessage::losslessChunkType:
            return decodeLosslessChunkMessage (data, numBytes, out);
        default:
            return false;
    }
}

// Can be called directly as well as through decodeChunkMessage, so it repeats the null and type
// checks.
bool decodeLosslessChunkMessage (const void* data, std::size_t numBytes, Chunk& out)
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);

    if (data == nullptr ||
        ! hasHeader (bytes, numBytes, ChunkMessage::payloadHeaderBytes, ChunkMessage::losslessChunkType))
        return false;

    FieldReader reader (bytes + 2);

    if (! readKey (reader, out.key))
        return false;

    const auto hash = reader.u64 ();
    // Read unsigned, unlike the ordinary chunk's frame count, because the raw field is compared
    // with two limits: one for what is acceptable, one for its unit.
    const auto frameField = reader.u32 ();
    const auto payloadSize = reader.i32 ();

    if (payloadSize < 0 || static_cast<std::size_t> (payloadSize) > numBytes - ChunkMessage::payloadHeaderBytes)
        return false;

    if (frameField > ChunkMessage::losslessMaxFrameField)
        return false;

    if (out.key.tickEnd < out.key.tickStart)
        return false;

    const auto* payload = bytes + ChunkMessage::payloadHeaderBytes;

    // The size test comes first so that the comparison stays inside the payload. A FLAC stream
    // begins with this marker.
    if (payloadSize < 4 || std::memcmp (payload, "fLaC", 4) != 0)
        return false;

    // A frame field above the frame limit is a sample count, rounded up to whole 960-sample frames.
    const auto frames = frameField <= ChunkMessage::losslessMaxFrames ? frameField : (frameField + 959) / 960;

    out.contentHash = hash;
    // For a field taken as samples, 96001 gives (96001 + 959) / 960 = 101 frames, while 96000
    // gives exactly 100.
    out.frames = static_cast<std::int32_t> (frames);
    out.payload.replaceAll (payload, static_cast<std::size_t> (payloadSize));
    out.silenceMarker = false;
    out.lossless = true;
    return true;
}

namespace WireProtocol
{

juce::MemoryBlock encodeU64Message (std::uint8_t messageType, std::uint64_t value)
{
    // One type byte, one version byte and eight value bytes.
    juce::MemoryBlock message (10);
    auto* cursor = static_cast<std::uint8_t*> (message.getData ());
    writeField (cursor, messageType, 1);
    writeField (cursor, ChunkMessage::wireVersion, 1);
    writeField (cursor, value, 8);
    return message;
}

} // namespace WireProtocol

} // namespace kestrove::rewrite::engine
