/*
 * Checks that a chunk is one raw part of a shared file and hashes its bytes; a request to encode
 * audio is refused with an emptied result.
 */
#include "engine/chunks/FileChunkPayload.h"

namespace kestrove::rewrite::engine
{

bool FileChunkPayload::validate (const Chunk& chunk) const
{
    if (chunk.silenceMarker)
        return isWellFormedSilenceMarker (chunk);

    const auto size = chunk.payload.getSize ();
    // Compared unsigned, so a negative part index is out of range too.
    const auto part = static_cast<std::uint32_t> (chunk.key.tickStart);

    // The last accepted key is tickStart 2047 with tickEnd 2048; a tickStart of -1 becomes
    // 4294967295 and fails the maxParts test.
    return chunk.frames == 0 && size >= 1 && size <= partBytes && part < maxParts &&
           static_cast<std::int64_t> (chunk.key.tickEnd) == static_cast<std::int64_t> (chunk.key.tickStart) + 1;
}

std::uint64_t FileChunkPayload::contentHash (const juce::MemoryBlock& payload) const
{
    return fnv1a64 (payload.getData (), payload.getSize ());
}

bool FileChunkPayload::encode (const juce::AudioBuffer<float>&, int, EncodedPayload& out)
{
    out.reset ();
    return false;
}

} // namespace kestrove::rewrite::engine
