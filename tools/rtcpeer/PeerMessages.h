#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite::rtcpeer
{

/** The test messages two peers exchange. Byte 0 says what a message is, like a wire message's type:
    1 data (a sequence number and a pattern the receiver can check), 2 ping and 3 its echo (a sender
    timestamp), 4 a request for the receiver's data count and 5 its answer, 6 the start of a measured run. */
namespace PeerMessages
{
constexpr std::uint8_t data = 1;
constexpr std::uint8_t ping = 2;
constexpr std::uint8_t pong = 3;
constexpr std::uint8_t countRequest = 4;
constexpr std::uint8_t countReply = 5;
constexpr std::uint8_t resetCount = 6;

/** A data message of exactly `size` bytes (size 0 gives an empty message) with a checkable pattern. */
juce::MemoryBlock makeData (std::size_t size, std::uint32_t sequence);

/** A message whose first byte is 0 (adapter framing must carry it unharmed). */
juce::MemoryBlock makeLeadingZero (std::size_t size, std::uint32_t sequence);

juce::MemoryBlock makeWithU64 (std::uint8_t kind, std::uint64_t value, std::size_t size = 9);
std::uint64_t readU64 (const juce::MemoryBlock& message, std::size_t offset = 1);

/** FNV-1a 64 of the bytes, as hex, so that sender and receiver lines can be compared. */
juce::String hashOf (const juce::MemoryBlock& message);
} // namespace PeerMessages

} // namespace kestrove::rewrite::rtcpeer
