#pragma once

#include "engine/chunks/Chunk.h"

#include <cstddef>
#include <cstdint>

namespace kestrove::rewrite::engine
{

/** The one byte form of a chunk wherever it leaves memory: peer wire message, ".kschunk" file body, queued
    disk write, cloud transfer. Little-endian:

        [type u8][version u8 = 2][peer u32][streamId u16][streamType u8][tickStart i32][tickEnd i32]
        types 1 and 22 only: [contentHash u64][frames u32][payload size u32][payload]

    Type 1 carries an Opus, MIDI or file-part chunk, 10 a silence marker (exactly 17 bytes), 22 a lossless
    (FLAC) audio chunk. The readers check the framing only; payload rules belong to the payload codecs. */
namespace ChunkMessage
{
constexpr std::uint8_t chunkType = 1;
constexpr std::uint8_t silenceMarkerType = 10;
constexpr std::uint8_t losslessChunkType = 22;
constexpr std::uint8_t wireVersion = 2;
constexpr std::size_t keyHeaderBytes = 17;
constexpr std::size_t payloadHeaderBytes = 33;
/** Above this a type 22 frame field is refused; above losslessMaxFrames it counts samples, not frames. */
constexpr std::uint32_t losslessMaxFrameField = 1440000;
constexpr std::uint32_t losslessMaxFrames = 1500;
} // namespace ChunkMessage

/** Type 10 for a silence marker (whatever its payload and lossless flag hold), else 22 when lossless, else 1.
    The key is written as the chunk holds it; the receiver rewrites the peer. */
juce::MemoryBlock encodeChunkMessage (const Chunk& chunk);

/** The start of encodeChunkMessage's result: the whole message of a silence marker, else everything before the
    payload, which follows it as the chunk holds it. Lets a take of several MiB be hashed without a copy. */
juce::MemoryBlock encodeChunkMessageHead (const Chunk& chunk);

/** The length of encodeChunkMessage's result, without encoding it. */
std::size_t chunkMessageBytes (const Chunk& chunk) noexcept;
std::size_t chunkMessageBytes (const TakeStamp& take) noexcept;

/** encodeChunkMessage's result written to the start of `buffer`, which is grown when too small and never shrunk,
    so that a buffer kept for a series of large takes is not allocated (and its pages touched) again for each.
    Returns the message's length; the bytes after it are left as they were. */
std::size_t encodeChunkMessage (const Chunk& chunk, juce::MemoryBlock& buffer);

/** Reads types 1 and 10 and hands 22 to decodeLosslessChunkMessage; anything else (and an empty input) is
    refused. After false, out's content is undefined and must be discarded. Bytes after the message are
    ignored. */
bool decodeChunkMessage (const void* data, std::size_t numBytes, Chunk& out);

/** Reads type 22. */
bool decodeLosslessChunkMessage (const void* data, std::size_t numBytes, Chunk& out);

namespace WireProtocol
{
/** The frame count a lossless frame field stands for: itself up to 1500, else (samples + 959) / 960. */
std::int32_t framesFromLosslessField (std::uint32_t frameField) noexcept;

/** [type][version 2][value as u64]: ten bytes, used for the reply to a ping. */
juce::MemoryBlock encodeU64Message (std::uint8_t messageType, std::uint64_t value);
} // namespace WireProtocol

} // namespace kestrove::rewrite::engine
