/*
 * Converts chunks to and from their byte message. Encoding writes a head of fixed fields and then
 * the payload, and chunkMessageBytes computes the same length without encoding, so the three must
 * change together. Decoding picks a reader by message type; each reader checks the length and
 * header, then the key, then the fields, and copies the payload only once its size is known to
 * fit. A silence marker is key only in both directions.
 */
#include "engine/chunks/ChunkMessage.h"

#include "engine/wire/WireFields.h"

#include <cstring>

namespace kestrove::rewrite::engine
{

namespace
{

using WireProtocol::MessageType;
using WireProtocol::WireReader;
using WireProtocol::WireWriter;

// The version is written down in two places; this stops the build if they drift apart.
static_assert (ChunkMessage::wireVersion == WireProtocol::version, "the chunk message is a wire message");

/** Checks the length and the two header bytes; the reader is then at the key. */
bool readHeader (WireReader& reader, std::size_t numBytes, std::size_t minimum, MessageType type) noexcept
{
    // The length test covers all fixed fields of the type, so a truncated message is refused
    // before any field is read.
    return numBytes >= minimum && reader.header (type);
}

bool decodeChunkOrPart (const void* data, std::size_t numBytes, Chunk& out)
{
    WireReader reader (data, numBytes);

    if (!readHeader (reader, numBytes, ChunkMessage::payloadHeaderBytes, MessageType::chunk))
        return false;

    if (!reader.key (out.key))
        return false;

    const auto hash = reader.u64 ();
    const auto frames = reader.i32 ();
    const auto payloadSize = reader.i32 ();

    if (frames < 0 || payloadSize < 0)
        return false;

    // The size is compared with what follows the fixed fields, and only a larger value is refused,
    // so trailing bytes are tolerated. The negative case was ruled out above, since the cast would
    // turn it into a huge number.
    if (static_cast<std::size_t> (payloadSize) > reader.remaining ())
        return false;

    // Every Opus record and MIDI event takes at least two bytes.
    if (static_cast<std::int64_t> (payloadSize) < 2 * static_cast<std::int64_t> (frames))
        return false;

    // Equal ticks pass; only a range that runs backwards is refused.
    if (out.key.tickEnd < out.key.tickStart)
        return false;

    out.contentHash = hash;
    out.frames = frames;
    out.payload.replaceAll (reader.take (static_cast<std::size_t> (payloadSize)),
                            static_cast<std::size_t> (payloadSize));
    out.silenceMarker = false;
    out.lossless = false;
    return true;
}

bool decodeSilenceMarker (const void* data, std::size_t numBytes, Chunk& out)
{
    WireReader reader (data, numBytes);

    if (!readHeader (reader, numBytes, ChunkMessage::keyHeaderBytes, MessageType::silence))
        return false;

    if (!reader.key (out.key) || out.key.tickEnd < out.key.tickStart)
        return false;

    // Rebuilding the whole chunk from its key replaces whatever out held from an earlier use,
    // payload included.
    out = makeSilenceMarker (out.key);
    return true;
}

} // namespace

juce::MemoryBlock encodeChunkMessage (const Chunk& chunk)
{
    // The flag is tested before the payload is looked at, so a marker that happens to hold bytes
    // is still sent as key only.
    if (chunk.silenceMarker)
        return encodeChunkMessageHead (chunk);

    const auto payloadSize = chunk.payload.getSize ();
    WireWriter writer (chunk.lossless ? MessageType::chunkLossless : MessageType::chunk,
                       ChunkMessage::payloadHeaderBytes + payloadSize);
    writer.key (chunk.key).u64 (chunk.contentHash).i32 (chunk.frames);
    writer.u32 (static_cast<std::uint32_t> (payloadSize)).bytes (chunk.payload.getData (), payloadSize);
    return writer.finish ();
}

juce::MemoryBlock encodeChunkMessageHead (const Chunk& chunk)
{
    if (chunk.silenceMarker)
        return WireWriter (MessageType::silence, ChunkMessage::keyHeaderBytes).key (chunk.key).finish();

    WireWriter writer (chunk.lossless ? MessageType::chunkLossless : MessageType::chunk,
                       ChunkMessage::payloadHeaderBytes);
    writer.key (chunk.key).u64 (chunk.contentHash).i32 (chunk.frames);
    return writer.u32 (static_cast<std::uint32_t> (chunk.payload.getSize())).finish();
}

std::size_t encodeChunkMessage (const Chunk& chunk, juce::MemoryBlock& buffer)
{
    const auto head = encodeChunkMessageHead (chunk);
    const auto length = chunkMessageBytes (chunk);
    // The block may stay larger than the message, so callers have to use the returned length, not
    // the block's size.
    buffer.ensureSize (length);
    auto* out = static_cast<std::uint8_t*> (buffer.getData());
    std::memcpy (out, head.getData(), head.getSize());

    // Equal lengths mean a silence marker or an empty payload, and there is nothing to copy. For a
    // marker this also keeps any payload it holds out of the message.
    if (length > head.getSize())
        std::memcpy (out + head.getSize(), chunk.payload.getData(), length - head.getSize());

    return length;
}

// Must match what the encoders write, because the buffer version sizes its memory and its payload
// copy from it: 1000 payload bytes give 1033, a marker gives 17.
std::size_t chunkMessageBytes (const Chunk& chunk) noexcept
{
    return chunk.silenceMarker ? ChunkMessage::keyHeaderBytes
                               : ChunkMessage::payloadHeaderBytes + chunk.payload.getSize();
}

std::size_t chunkMessageBytes (const TakeStamp& take) noexcept
{
    return take.silenceMarker ? ChunkMessage::keyHeaderBytes : ChunkMessage::payloadHeaderBytes + take.payloadBytes;
}

bool decodeChunkMessage (const void* data, std::size_t numBytes, Chunk& out)
{
    switch (WireProtocol::messageTypeOf (data, numBytes))
    {
        case ChunkMessage::chunkType:
            return decodeChunkOrPart (data, numBytes, out);
        case ChunkMessage::silenceMarkerType:
            return decodeSilenceMarker (data, numBytes, out);
        case ChunkMessage::losslessChunkType:
            return decodeLosslessChunkMessage (data, numBytes, out);
        default:
            return false;
    }
}

bool decodeLosslessChunkMessage (const void* data, std::size_t numBytes, Chunk& out)
{
    WireReader reader (data, numBytes);

    if (!readHeader (reader, numBytes, ChunkMessage::payloadHeaderBytes, MessageType::chunkLossless))
        return false;

    if (!reader.key (out.key))
        return false;

    const auto hash = reader.u64 ();
    // Read as unsigned because the field may count samples; it is checked against the limit before
    // being converted to frames.
    const auto frameField = reader.u32 ();
    const auto payloadSize = reader.i32 ();

    if (payloadSize < 0 || static_cast<std::size_t> (payloadSize) > reader.remaining ())
        return false;

    if (frameField > ChunkMessage::losslessMaxFrameField)
        return false;

    if (out.key.tickEnd < out.key.tickStart)
        return false;

    const auto* payload = reader.take (static_cast<std::size_t> (payloadSize));

    // The size test comes first so that memcmp has four bytes to read. "fLaC" is the marker every
    // native FLAC stream begins with.
    if (payloadSize < 4 || std::memcmp (payload, "fLaC", 4) != 0)
        return false;

    out.contentHash = hash;
    out.frames = WireProtocol::framesFromLosslessField (frameField);
    out.payload.replaceAll (payload, static_cast<std::size_t> (payloadSize));
    out.silenceMarker = false;
    out.lossless = true;
    return true;
}

namespace WireProtocol
{
// Up to 1500 the field is taken as frames; above that it is samples, rounded up to frames of 960.
// So 1500 stays 1500, 1501 becomes 2460 / 960 = 2, and 48000 becomes 50. The largest field the
// decoder admits, 1440000, gives 1500, so no decoded message exceeds 1500 frames.
std::int32_t framesFromLosslessField (std::uint32_t frameField) noexcept
{
    if (frameField <= ChunkMessage::losslessMaxFrames)
        return static_cast<std::int32_t> (frameField);

    return static_cast<std::int32_t> ((frameField + 959) / 960);
}

juce::MemoryBlock encodeU64Message (std::uint8_t messageType, std::uint64_t value)
{
    return WireWriter (static_cast<MessageType> (messageType), 10).u64 (value).finish ();
}

} // namespace WireProtocol

} // namespace kestrove::rewrite::engine
