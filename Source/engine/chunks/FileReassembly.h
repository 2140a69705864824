#pragma once

#include "engine/chunks/Chunk.h"
#include "engine/chunks/FileTransferManifest.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace kestrove::rewrite::engine
{
class ChunkStore;
}

namespace kestrove::rewrite::engine::filetransfer
{

/** Rebuild results. */
constexpr int rebuildWritten = 0;
constexpr int rebuildPartMissing = 1;
constexpr int rebuildInvalid = 2;
constexpr int rebuildWriteFailed = 3;

/** Suffix of the partial file a rebuild writes beside its target. */
constexpr const char* partialSuffix = ".kspart";

/** Fills the chunk for a part key; false when the part is not available. */
using PartProvider = std::function<bool (const Chunk::Key& key, Chunk& out)>;

/** The key of part `index` of a file stream held under `peer` in a store. */
Chunk::Key filePartKey (std::uint32_t peer, std::uint16_t streamId, std::int32_t index) noexcept;

/** The payload length part `index` must have. */
std::int64_t expectedPartBytes (const Manifest& manifest, std::int32_t index) noexcept;

/** Rebuilds the file of a manifest from its parts into the target, writing through target + ".kspart" and
    checking every part's length and the whole-file hash. The target is replaced only by a complete, verified
    file; no partial file is left after any result but rebuildWritten. Holds one part in memory at a time. */
int reassembleFile (const PartProvider& provider, std::uint32_t peer, const Manifest& manifest,
                    const juce::File& target);

/** reassembleFile with the store's get as the provider. */
int reassembleFileFromStore (ChunkStore& store, std::uint32_t peer, const Manifest& manifest, const juce::File& target);

} // namespace kestrove::rewrite::engine::filetransfer
