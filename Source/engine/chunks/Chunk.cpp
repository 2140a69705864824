/*
 * Implements the chunk hashing, the ordering and equality of keys, and the building of silence
 * markers and take stamps. The hash takes its running value as an argument, so data can be folded
 * in piece by piece, and the batch version relies on this to finish buffers of unequal length.
 */
#include "engine/chunks/Chunk.h"

#include <algorithm>
#include <tuple>

namespace kestrove::rewrite::engine
{

std::uint64_t fnv1a64 (const void* data, std::size_t numBytes, std::uint64_t hash) noexcept
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);

    // With no bytes the hash comes back unchanged, and data is not read.
    for (std::size_t i = 0; i < numBytes; ++i)
    {
        hash ^= bytes[i];
        hash *= contentHashPrime;
    }

    return hash;
}

void fnv1a64Each (const std::uint8_t* const* data, const std::size_t* sizes, std::uint64_t* hashes,
                  std::size_t count) noexcept
{
    constexpr std::size_t lanes = 4;
    std::size_t first = 0;

    // Full groups of four only: with a count of 6 this runs once and the loop at the end hashes
    // the last two singly.
    for (; first + lanes <= count; first += lanes)
    {
        const auto* a = data[first];
        const auto* b = data[first + 1];
        const auto* c = data[first + 2];
        const auto* d = data[first + 3];
        // The lanes can run together only as far as the shortest buffer. Sizes 10, 12, 10 and 11
        // share 10 bytes, and the calls below fold in the remaining 0, 2, 0 and 1.
        const auto common = std::min ({ sizes[first], sizes[first + 1], sizes[first + 2], sizes[first + 3] });
        std::uint64_t ha = contentHashBasis, hb = contentHashBasis, hc = contentHashBasis, hd = contentHashBasis;

        for (std::size_t i = 0; i < common; ++i)
        {
            ha = (ha ^ a[i]) * contentHashPrime;
            hb = (hb ^ b[i]) * contentHashPrime;
            hc = (hc ^ c[i]) * contentHashPrime;
            hd = (hd ^ d[i]) * contentHashPrime;
        }

        hashes[first] = fnv1a64 (a + common, sizes[first] - common, ha);
        hashes[first + 1] = fnv1a64 (b + common, sizes[first + 1] - common, hb);
        hashes[first + 2] = fnv1a64 (c + common, sizes[first + 2] - common, hc);
        hashes[first + 3] = fnv1a64 (d + common, sizes[first + 3] - common, hd);
    }

    for (; first < count; ++first)
        hashes[first] = fnv1a64 (data[first], sizes[first]);
}

bool Chunk::Key::operator<(const Key& other) const noexcept
{
    // The order of this list is the sort order and differs from the order in which the fields are
    // declared. It has to cover the same fields as operator==, or containers and equality would
    // disagree on what one key is.
    return std::tie (peer, streamId, streamType, tickStart, tickEnd) <
           std::tie (other.peer, other.streamId, other.streamType, other.tickStart, other.tickEnd);
}

bool Chunk::Key::operator== (const Key& other) const noexcept
{
    return peer == other.peer && streamId == other.streamId && streamType == other.streamType &&
           tickStart == other.tickStart && tickEnd == other.tickEnd;
}

Chunk makeSilenceMarker (const Chunk::Key& key)
{
    Chunk marker;
    marker.key = key;
    // Set by hand, since hashing the empty payload would give contentHashBasis instead.
    marker.contentHash = silenceMarkerHash;
    marker.silenceMarker = true;
    return marker;
}

TakeStamp TakeStamp::of (const Chunk& chunk) noexcept
{
    TakeStamp stamp;
    stamp.key = chunk.key;
    stamp.contentHash = chunk.contentHash;
    stamp.frames = chunk.frames;
    stamp.silenceMarker = chunk.silenceMarker;
    stamp.lossless = chunk.lossless;
    // Only the size is taken, so a stamp stays small and does not depend on the chunk's lifetime.
    stamp.payloadBytes = chunk.payload.getSize();
    return stamp;
}

bool TakeStamp::operator== (const TakeStamp& other) const noexcept
{
    return key == other.key && contentHash == other.contentHash && frames == other.frames &&
           silenceMarker == other.silenceMarker && lossless == other.lossless && payloadBytes == other.payloadBytes;
}

} // namespace kestrove::rewrite::engine
