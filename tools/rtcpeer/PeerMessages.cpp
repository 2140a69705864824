/*
 * Builds and reads the test messages byte by byte, with numbers stored low byte first, so that the
 * layout does not depend on the machine. The makers put a kind byte in front and a number behind
 * it; makeLeadingZero reuses makeData and changes byte 0 alone. hashOf turns a message into text
 * that both ends can compare.
 */
#include "rtcpeer/PeerMessages.h"

namespace kestrove::rewrite::rtcpeer::PeerMessages
{
namespace
{
void fillPattern (juce::MemoryBlock& block, std::size_t from, std::uint32_t sequence)
{
    auto* bytes = static_cast<std::uint8_t*> (block.getData());
    // Sequence and size both go into the seed, so messages with the same sequence but different
    // sizes start from different states.
    std::uint32_t state = sequence * 2654435761u + (std::uint32_t) block.getSize();
    for (std::size_t i = from; i < block.getSize(); ++i)
    {
        state = state * 1664525u + 1013904223u;
        bytes[i] = (std::uint8_t) (state >> 24);
    }
}

// Stops at the end of the block: with at = 1, a 3-byte message keeps just the low two bytes.
void putU32 (juce::MemoryBlock& block, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4 && at + i < block.getSize(); ++i)
        static_cast<std::uint8_t*> (block.getData())[at + i] = (std::uint8_t) (value >> (8 * i));
}
} // namespace

juce::MemoryBlock makeData (std::size_t size, std::uint32_t sequence)
{
    juce::MemoryBlock block (size, false);
    if (size == 0)
        return block;
    // The pattern must come first: the sequence then overwrites bytes 1 to 4, leaving the pattern
    // from byte 5 on.
    fillPattern (block, 1, sequence);
    static_cast<std::uint8_t*> (block.getData())[0] = data;
    putU32 (block, 1, sequence);
    return block;
}

juce::MemoryBlock makeLeadingZero (std::size_t size, std::uint32_t sequence)
{
    auto block = makeData (size, sequence);
    if (size > 0)
        static_cast<std::uint8_t*> (block.getData())[0] = 0;
    return block;
}

juce::MemoryBlock makeWithU64 (std::uint8_t kind, std::uint64_t value, std::size_t size)
{
    juce::MemoryBlock block (std::max<std::size_t> (size, 9), true);
    auto* bytes = static_cast<std::uint8_t*> (block.getData());
    bytes[0] = kind;
    for (int i = 0; i < 8; ++i)
        bytes[1 + i] = (std::uint8_t) (value >> (8 * i));
    return block;
}

// Bytes past the end read as zero, so a short message gives a number, not a failure.
std::uint64_t readU64 (const juce::MemoryBlock& message, std::size_t offset)
{
    std::uint64_t value = 0;
    const auto* bytes = static_cast<const std::uint8_t*> (message.getData());
    for (std::size_t i = 0; i < 8 && offset + i < message.getSize(); ++i)
        value |= (std::uint64_t) bytes[offset + i] << (8 * i);
    return value;
}

juce::String hashOf (const juce::MemoryBlock& message)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    const auto* bytes = static_cast<const std::uint8_t*> (message.getData());
    for (std::size_t i = 0; i < message.getSize(); ++i)
    {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return juce::String::toHexString ((juce::int64) hash);
}

} // namespace kestrove::rewrite::rtcpeer::PeerMessages
