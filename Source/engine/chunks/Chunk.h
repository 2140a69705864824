#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace kestrove::rewrite::engine
{

/** What a stream carries. Keys and messages hold the raw byte; a byte above 2 is no valid stream type and has
    no payload codec. */
enum class StreamType : std::uint8_t
{
    audio = 0,
    midi = 1,
    file = 2
};

constexpr std::uint8_t streamTypeByte (StreamType type) noexcept
{
    return static_cast<std::uint8_t> (type);
}

constexpr std::uint8_t highestStreamType = streamTypeByte (StreamType::file);

/** Musical timeline resolution of every audio and MIDI key. */
constexpr std::int32_t ticksPerBeat = 960;

/** FNV-1a 64 with this system's own starting value (deliberately not the published offset basis, so hashes
    are only comparable between instances of this system). */
constexpr std::uint64_t contentHashBasis = 0x14650fb0739d0383ULL;
constexpr std::uint64_t contentHashPrime = 0x100000001b3ULL;

/** "SILENCE1" read from the most significant byte down: the fixed content hash of every silence marker, so
    code holding only (key, hash) rows can tell markers apart. */
constexpr std::uint64_t silenceMarkerHash = 0x53494C454E434531ULL;

/** Folds bytes into a running FNV-1a 64 hash; start from contentHashBasis. */
std::uint64_t fnv1a64 (const void* data, std::size_t numBytes, std::uint64_t hash = contentHashBasis) noexcept;

/** The FNV-1a 64 of each of `count` buffers, from contentHashBasis, into hashes[i]: the same values as fnv1a64, in
    about a quarter of the time for four or more buffers of similar size. One buffer's hash is a chain of
    multiplies each waiting for the last; the chains of four buffers are run side by side so they overlap. */
void fnv1a64Each (const std::uint8_t* const* data, const std::size_t* sizes, std::uint64_t* hashes,
                  std::size_t count) noexcept;

/** One stretch of one stream of one session member, with its encoded payload. */
struct Chunk
{
    /** Identity of a chunk. Ordered by peer, streamId, streamType, tickStart, tickEnd, so every stream is one
        contiguous run in any ordered container, sorted by start then end tick. */
    struct Key
    {
        /** 0 for this instance's own chunks; in a peer slot's store the slot number 1..5. */
        std::uint32_t peer = 0;
        /** First tick (960 per beat, may be negative); for file streams the part index. */
        std::int32_t tickStart = 0;
        /** Exclusive end tick; never below tickStart. For file streams part index + 1. */
        std::int32_t tickEnd = 0;
        /** Stream within the member; 0 is the master stream. */
        std::uint16_t streamId = 0;
        /** A StreamType byte. */
        std::uint8_t streamType = 0;

        bool operator<(const Key& other) const noexcept;
        bool operator== (const Key& other) const noexcept;
        bool operator!= (const Key& other) const noexcept { return ! (*this == other); }
    };

    Key key;
    std::uint64_t contentHash = 0;
    juce::MemoryBlock payload;
    /** Opus packets, FLAC 960-sample frames (at most 1500), MIDI events, 0 for file parts and silence. */
    std::int32_t frames = 0;
    bool silenceMarker = false;
    /** The audio payload is a whole FLAC stream instead of Opus packets. */
    bool lossless = false;
};

/** A silence marker for the stretch the key names: no payload, no frames, the fixed silence hash. */
Chunk makeSilenceMarker (const Chunk::Key& key);

/** A take told from the other takes of its key without its payload: two takes of one key with the same content
    hash, kind, frame count and payload size are taken for the same take (as ChunkStore::stillHolds does). Lets a
    take checked once be recognised later without holding or hashing a copy of its payload. */
struct TakeStamp
{
    Chunk::Key key;
    std::uint64_t contentHash = 0;
    std::int32_t frames = 0;
    bool silenceMarker = false;
    bool lossless = false;
    std::size_t payloadBytes = 0;

    static TakeStamp of (const Chunk& chunk) noexcept;

    bool operator== (const TakeStamp& other) const noexcept;
    bool operator!= (const TakeStamp& other) const noexcept { return ! (*this == other); }
};

} // namespace kestrove::rewrite::engine
