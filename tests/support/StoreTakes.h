#pragma once

#include "engine/chunks/ChunkStore.h"

#include <cstdint>
#include <vector>

namespace kestrove::rewrite::testing
{
/** The content hashes of a key's takes held in a store, current first. */
inline std::vector<std::uint64_t> takeHashesIn (const engine::ChunkStore& store, const engine::Chunk::Key& key)
{
    std::vector<engine::Chunk> takes;
    store.getWithVersions (key, takes);
    std::vector<std::uint64_t> hashes;
    for (const auto& take : takes)
        hashes.push_back (take.contentHash);
    return hashes;
}
} // namespace kestrove::rewrite::testing
