#pragma once

#include "engine/chunks/ChunkStore.h"
#include "engine/playback/PeerSlotTable.h"
#include "projectcache/ProjectCacheStore.h"

#include <juce_core/juce_core.h>

namespace kestrove::rewrite
{

/** Why a reset or an undo is refused while an emptying of the trash is on its way: the emptying deletes whatever the
    trash holds when it runs. */
constexpr const char* trashStillBeingEmptiedText = "The trash folder is still being emptied. Try again in a moment.";

/** What a reset of the project cache did. */
struct CacheResetOutcome
{
    bool ok = false;
    /** Current takes moved into the trash folder. */
    int takes = 0;
    juce::String error;
};

/** What an undo of the last reset did. */
struct CacheRestoreOutcome
{
    bool ok = false;
    /** Takes moved back out of the trash folder. */
    int restored = 0;
    /** Trashed takes left in the trash because a take recorded since the reset took their name. */
    int kept = 0;
    juce::String error;
};

/** Moves the project's "self" and "peer-N" folders into its "trash" folder (deleting the trash of an earlier
    reset first), deletes the "files" and "midi-export" folders and empties the chunk stores, so that capture
    and reception start afresh. A failed move is rolled back so that nothing is lost. The disk stores are
    detached for the duration and attached again on every path. Message thread. */
CacheResetOutcome resetProjectCache (ProjectCacheStore& cache, engine::ChunkStore& ownStore, PeerSlotTable& peerSlots);

/** Moves the trashed takes back into the project folder, keeping every take recorded since the reset (a
    trashed file whose name was taken again stays in the trash), reloads the stores from their folders and
    deletes the trash once it is empty. Message thread. */
CacheRestoreOutcome restoreLastCacheReset (ProjectCacheStore& cache, engine::ChunkStore& ownStore,
                                           PeerSlotTable& peerSlots);

} // namespace kestrove::rewrite
