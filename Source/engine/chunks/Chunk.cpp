#include "engine/chunks/Chunk.h"

#include <tuple>

namespace kestrove::rewrite::engine
{

std::uint64_t fnv1a64 (const void* data, std::size_t numBytes, std::uint64_t hash) noexcept
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);

    for (std::size_t i = 0; i < numBytes; ++i)
    {
        hash ^= bytes[i];
        hash *= contentHashPrime;
    }

    return hash;
}

bool Chunk::Key::operator<(const Key& other) const noexcept
{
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
    stamp.payloadBytes = chunk.payload.getSize();
    return stamp;
}

bool TakeStamp::operator== (const TakeStamp& other) const noexcept
{
    return key == other.key && contentHash == other.contentHash && frames == other.frames &&
           silenceMarker == other.silenceMarker && lossless == other.lossless && payloadBytes == other.payloadBytes;
}

} // namespace kestrove::rewrite::engine
