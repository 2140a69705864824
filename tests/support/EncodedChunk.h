#pragma once

#include "engine/chunks/Chunk.h"
#include "engine/chunks/ChunkPayload.h"

#include <cstdint>
#include <utility>

namespace kestrove::rewrite::testing
{
/** A chunk under the key holding what a payload codec encoded (its bytes, content hash and frame count), as
    the encoder stores a take. lossless: the bytes are a FLAC stream. */
inline engine::Chunk encodedChunk (const engine::Chunk::Key& key, engine::EncodedPayload&& encoded,
                                   bool lossless = false)
{
    engine::Chunk chunk;
    chunk.key = key;
    chunk.payload = std::move (encoded.bytes);
    chunk.contentHash = encoded.contentHash;
    chunk.frames = static_cast<std::int32_t> (encoded.frames);
    chunk.lossless = lossless;
    return chunk;
}
} // namespace kestrove::rewrite::testing
