/*
 * Turns message fields into little-endian bytes and back, independent of the host's byte order. On
 * the reading side the integer and float readers funnel through readLittleEndian, which keeps the
 * position within the buffer. On the writing side every field ends in bytes(), which grows the
 * block and advances the used count; finish then trims the spare room. Fields carry no tags, so a
 * reader must ask for them in the order they were written.
 */
#include "engine/wire/WireFields.h"

#include <algorithm>
#include <cstring>

namespace kestrove::rewrite::engine::WireProtocol
{

WireReader::WireReader (const void* data, std::size_t numBytes) noexcept
    : bytes (static_cast<const std::uint8_t*> (data)), size (data == nullptr ? 0 : numBytes)
{
}

std::uint64_t WireReader::readLittleEndian (int numBytes) noexcept
{
    // A short read also uses up what is left, so later fields read 0 too instead of picking up
    // misaligned bytes.
    if (remaining () < static_cast<std::size_t> (numBytes))
    {
        position = size;
        return 0;
    }

    std::uint64_t value = 0;

    // The lowest byte comes first: 0x34 0x12 read as two bytes gives 0x1234.
    for (int i = 0; i < numBytes; ++i)
        value |= static_cast<std::uint64_t> (bytes[position + static_cast<std::size_t> (i)]) << (8 * i);

    position += static_cast<std::size_t> (numBytes);
    return value;
}

std::uint8_t WireReader::u8 () noexcept
{
    return static_cast<std::uint8_t> (readLittleEndian (1));
}

std::uint16_t WireReader::u16 () noexcept
{
    return static_cast<std::uint16_t> (readLittleEndian (2));
}

std::uint32_t WireReader::u32 () noexcept
{
    return static_cast<std::uint32_t> (readLittleEndian (4));
}

std::uint64_t WireReader::u64 () noexcept
{
    return readLittleEndian (8);
}

float WireReader::f32 () noexcept
{
    const auto raw = u32 ();
    float value;
    std::memcpy (&value, &raw, sizeof (value));
    return value;
}

double WireReader::f64 () noexcept
{
    const auto raw = u64 ();
    double value;
    std::memcpy (&value, &raw, sizeof (value));
    return value;
}

const std::uint8_t* WireReader::take (std::size_t n) noexcept
{
    if (remaining () < n)
        return nullptr;

    const auto* start = bytes + position;
    position += n;
    return start;
}

bool WireReader::key (Chunk::Key& out) noexcept
{
    out.peer = u32 ();
    out.streamId = u16 ();
    out.streamType = u8 ();
    out.tickStart = i32 ();
    out.tickEnd = i32 ();
    // The range check comes last, so a rejected key still leaves the reader at the field after it.
    return out.streamType <= highestStreamType;
}

bool WireReader::header (MessageType expected) noexcept
{
    if (remaining () < headerBytes)
        return false;

    const auto type = u8 ();
    // The && stops at a wrong type, leaving the version byte unread; after false the position is
    // not a reliable place to go on from.
    return type == typeByte (expected) && u8 () == version;
}

//==============================================================================
WireWriter::WireWriter (MessageType type, std::size_t expectedBytes)
{
    // Block size is capacity here, while used counts the bytes written. An accurate expectedBytes
    // avoids regrowing.
    block.ensureSize (std::max (expectedBytes, headerBytes));
    u8 (typeByte (type));
    u8 (version);
}

WireWriter& WireWriter::littleEndian (std::uint64_t value, int numBytes)
{
    std::uint8_t field[8];

    for (int i = 0; i < numBytes; ++i)
        field[i] = static_cast<std::uint8_t> (value >> (8 * i));

    return bytes (field, static_cast<std::size_t> (numBytes));
}

WireWriter& WireWriter::u8 (std::uint8_t value)
{
    return littleEndian (value, 1);
}

WireWriter& WireWriter::u16 (std::uint16_t value)
{
    return littleEndian (value, 2);
}

WireWriter& WireWriter::u32 (std::uint32_t value)
{
    return littleEndian (value, 4);
}

WireWriter& WireWriter::u64 (std::uint64_t value)
{
    return littleEndian (value, 8);
}

WireWriter& WireWriter::f32 (float value)
{
    std::uint32_t raw;
    std::memcpy (&raw, &value, sizeof (raw));
    return u32 (raw);
}

WireWriter& WireWriter::f64 (double value)
{
    std::uint64_t raw;
    std::memcpy (&raw, &value, sizeof (raw));
    return u64 (raw);
}

WireWriter& WireWriter::key (const Chunk::Key& key)
{
    return u32 (key.peer).u16 (key.streamId).u8 (key.streamType).i32 (key.tickStart).i32 (key.tickEnd);
}

WireWriter& WireWriter::bytes (const void* data, std::size_t numBytes)
{
    // Lets an empty field pass a null pointer, which memcpy must not be given.
    if (numBytes == 0)
        return *this;

    // Doubling keeps many small appends cheap: from a 2-byte block, one u32 grows it to 6 and the
    // next, needing 10, to 12.
    if (block.getSize () < used + numBytes)
        block.ensureSize (std::max (used + numBytes, 2 * block.getSize ()));

    std::memcpy (static_cast<std::uint8_t*> (block.getData ()) + used, data, numBytes);
    used += numBytes;
    return *this;
}

juce::MemoryBlock WireWriter::finish ()
{
    // Drops the unused capacity, so the message is exactly as long as its fields. The block is
    // then moved out while used keeps its count, which makes this the last call on a writer.
    block.setSize (used);
    return std::move (block);
}

//==============================================================================
std::uint8_t messageTypeOf (const void* data, std::size_t numBytes) noexcept
{
    return data == nullptr || numBytes == 0 ? 0 : static_cast<const std::uint8_t*> (data)[0];
}

} // namespace kestrove::rewrite::engine::WireProtocol
