/*
 * Returns an encode result to its starting state and tests that a silence marker has neither
 * payload nor frames.
 */
#include "engine/chunks/ChunkPayload.h"

namespace kestrove::rewrite::engine
{

void EncodedPayload::reset () noexcept
{
    bytes.reset ();
    contentHash = contentHashBasis;
    frames = 0;
    failedFrames = 0;
}

bool isWellFormedSilenceMarker (const Chunk& chunk) noexcept
{
    return chunk.payload.getSize () == 0 && chunk.frames == 0;
}

} // namespace kestrove::rewrite::engine
