#pragma once

#include "engine/chunks/Chunk.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace kestrove::rewrite::engine
{

/** The field layer of the binary peer protocol, shared by the chunk message and every other message type:
    the type byte, the header of [u8 type 1..26][u8 version 2], and the little-endian readers and writers. */
namespace WireProtocol
{
enum class MessageType : std::uint8_t
{
    chunk = 1,
    hello = 2,
    transport = 3,
    indexOffer = 4,
    chunkRequest = 5,
    ping = 6,
    pong = 7,
    chat = 8,
    takeFlag = 9,
    silence = 10,
    streamDirectory = 11,
    annotation = 12,
    fileOffer = 13,
    tempoMap = 14,
    tempoAuthority = 15,
    sessionConfig = 16,
    retired17 = 17,
    retired18 = 18,
    resyncRequest = 19,
    cloudProject = 20,
    friendOffer = 21,
    chunkLossless = 22,
    chunkPart = 23,
    sessionBye = 24,
    friendRefresh = 25,
    cloudEnrollment = 26
};

constexpr std::uint8_t typeByte (MessageType type) noexcept
{
    return static_cast<std::uint8_t> (type);
}

constexpr std::uint8_t version = 2;
constexpr std::size_t headerBytes = 2;
constexpr std::uint8_t highestType = 26;

//==============================================================================
/** Little-endian reader over one received message. A read past the end yields 0 and never fails, so
    decoders check remaining() before every variable-length field. */
class WireReader
{
public:
    WireReader (const void* data, std::size_t numBytes) noexcept;

    std::size_t remaining () const noexcept { return size - position; }

    std::uint8_t u8 () noexcept;
    std::uint16_t u16 () noexcept;
    std::uint32_t u32 () noexcept;
    std::int32_t i32 () noexcept { return static_cast<std::int32_t> (u32 ()); }
    std::uint64_t u64 () noexcept;
    float f32 () noexcept;
    double f64 () noexcept;

    /** Start of the next n bytes and advance past them; null (and nothing consumed) when fewer are left. */
    const std::uint8_t* take (std::size_t n) noexcept;

    /** The 15-byte wire key; false when its stream type is above 2 (the bytes are consumed either way). */
    bool key (Chunk::Key& out) noexcept;

    /** Checks and consumes the two header bytes. */
    bool header (MessageType expected) noexcept;

private:
    std::uint64_t readLittleEndian (int numBytes) noexcept;

    const std::uint8_t* bytes;
    std::size_t size;
    std::size_t position = 0;
};

/** Builds one message: the header first, then the fields in order. */
class WireWriter
{
public:
    explicit WireWriter (MessageType type, std::size_t expectedBytes = 0);

    WireWriter& u8 (std::uint8_t value);
    WireWriter& u16 (std::uint16_t value);
    WireWriter& u32 (std::uint32_t value);
    WireWriter& i32 (std::int32_t value) { return u32 (static_cast<std::uint32_t> (value)); }
    WireWriter& u64 (std::uint64_t value);
    WireWriter& f32 (float value);
    WireWriter& f64 (double value);
    WireWriter& key (const Chunk::Key& key);
    WireWriter& bytes (const void* data, std::size_t numBytes);

    juce::MemoryBlock finish ();

private:
    WireWriter& littleEndian (std::uint64_t value, int numBytes);

    juce::MemoryBlock block;
    std::size_t used = 0;
};

/** The message's type byte, 0 for an empty message. */
std::uint8_t messageTypeOf (const void* data, std::size_t numBytes) noexcept;
} // namespace WireProtocol

} // namespace kestrove::rewrite::engine
