#pragma once

#include "engine/chunks/Chunk.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>

namespace kestrove::rewrite::engine
{

/** One lane's local mix edits: how far chunks are moved and which chunks are not played. An immutable
    snapshot, shared read-only with the playback mixers as std::shared_ptr<const ClipEdits> and replaced as a
    whole when the edits change. Both members are keyed by the chunk's key as stored (not as moved). */
struct ClipEdits
{
    /** Ticks (960 per beat) by which a chunk plays later; earlier when negative. */
    std::map<Chunk::Key, std::int32_t> offsets;
    /** Chunks that are not played. */
    std::set<Chunk::Key> hidden;

    /** No offsets and no hidden chunks: the same as having no edits at all. */
    bool isEmpty () const noexcept { return offsets.empty () && hidden.empty (); }

    bool isHidden (const Chunk::Key& key) const;

    /** The key's clip offset; 0 when it has none. */
    std::int32_t offsetOf (const Chunk::Key& key) const;
};

/** True for a missing edits object and for one without offsets and hidden chunks. */
bool hasNoEdits (const ClipEdits* edits) noexcept;

} // namespace kestrove::rewrite::engine
