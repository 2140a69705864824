/*
 * Looks up single chunks in a lane's edits by stored key; a chunk without an entry counts as
 * played and not moved.
 */
#include "engine/chunks/ClipEdits.h"

namespace kestrove::rewrite::engine
{

bool ClipEdits::isHidden (const Chunk::Key& key) const
{
    return hidden.find (key) != hidden.end ();
}

std::int32_t ClipEdits::offsetOf (const Chunk::Key& key) const
{
    const auto it = offsets.find (key);
    return it == offsets.end () ? 0 : it->second;
}

bool hasNoEdits (const ClipEdits* edits) noexcept
{
    return edits == nullptr || edits->isEmpty ();
}

} // namespace kestrove::rewrite::engine
