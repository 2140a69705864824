// Reset and undo of one project's cache. Neither deletes a take: a reset moves the chunk folders into the
// project's trash folder, an undo moves them back; only a second reset (or emptying the trash) deletes them.

#include "projectcache/CacheReset.h"

#include "engine/chunks/ChunkFile.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/FileHelpers.h"
#include "projectcache/CacheRoot.h"

#include <map>
#include <set>
#include <vector>

namespace kestrove::rewrite
{

namespace
{

constexpr const char* filesFolderName = "files";
constexpr const char* midiExportFolderName = "midi-export";

juce::Array<juce::File> filesIn (const juce::File& folder)
{
    return folder.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no);
}

/** The chunk folders of the project, the own one first; peer folders whether or not their slot is in use now,
    so that a lane restored from disk later has nothing left to bring back. */
juce::Array<juce::File> chunkFolders (const juce::File& project)
{
    juce::Array<juce::File> folders { project.getChildFile (cache_layout::ownFolderName) };
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
        folders.add (project.getChildFile (cache_layout::peerFolderPrefix + juce::String (slot)));
    return folders;
}

void clearStores (engine::ChunkStore& ownStore, PeerSlotTable& peerSlots)
{
    ownStore.clear();
    for (auto& slot : peerSlots.snapshot())
        if (slot.store != nullptr)
            slot.store->clear();
}

/** Puts the moved folders back where they came from; false when anything stayed in the trash. */
bool rollBack (const juce::Array<juce::File>& moved, const juce::File& trash)
{
    bool allBack = true;
    for (const auto& source : moved)
        allBack = moveDirectoryWithFallback (trash.getChildFile (source.getFileName()), source) && allBack;
    if (allBack && filesIn (trash).isEmpty())
        trash.deleteRecursively (false);
    return allBack && filesIn (trash).isEmpty();
}

} // namespace

CacheResetOutcome resetProjectCache (ProjectCacheStore& cache, engine::ChunkStore& ownStore, PeerSlotTable& peerSlots)
{
    CacheResetOutcome outcome;
    if (cache.isEmptyingTrash())
    {
        outcome.error = trashStillBeingEmptiedText;
        return outcome;
    }
    cache.flushAndDetachDiskStores();

    const auto project = cache.projectFolder();
    const auto trash = project.getChildFile (cache_layout::trashFolderName);
    const auto fail = [&] (const juce::String& error)
    {
        cache.reattachDiskStores();
        cache.refreshTrashStats();
        outcome.error = error;
        engine::logToDiagnostics ("CACHE reset failed: " + error);
        return outcome;
    };

    if (trash.existsAsFile())
        return fail ("Something that is not a folder is in the way at " + trash.getFullPathName());
    if (trash.isDirectory() && (! trash.deleteRecursively (false) || trash.exists()))
        return fail ("Couldn't empty the previous trash folder at " + trash.getFullPathName());
    if (! engine::createDirectoryTree (trash))
        return fail ("Couldn't create a trash folder at " + trash.getFullPathName() +
                     " - the cache folder may be missing or read-only.");

    juce::Array<juce::File> moved;
    for (const auto& source : chunkFolders (project))
    {
        if (! source.isDirectory())
            continue;
        const auto target = trash.getChildFile (source.getFileName());
        if (moveDirectoryWithFallback (source, target))
        {
            moved.add (source);
            continue;
        }
        // Whatever of this folder already reached the trash goes back first, then every folder moved before it.
        moved.add (source);
        const bool nothingLeft = rollBack (moved, trash);
        return fail ("Couldn't move " + source.getFileName() + " into the trash folder" +
                     (nothingLeft ? ", so nothing was reset."
                                  : ", and some takes could not be put back. They are in the trash folder inside the "
                                    "cache folder, and Undo restores them."));
    }

    std::int64_t bytes = 0;
    outcome.takes = countChunkFiles (trash, bytes);

    // Shared files and MIDI exports are not takes: they go for good and are not restored by an undo.
    project.getChildFile (filesFolderName).deleteRecursively (false);
    project.getChildFile (midiExportFolderName).deleteRecursively (false);

    clearStores (ownStore, peerSlots);
    cache.reattachDiskStores();
    cache.refreshTrashStats();
    outcome.ok = true;
    engine::logToDiagnostics ("CACHE reset: " + juce::String (outcome.takes) + " takes moved to " +
                              engine::abbreviatePathForLog (trash.getFullPathName()));
    return outcome;
}

CacheRestoreOutcome restoreLastCacheReset (ProjectCacheStore& cache, engine::ChunkStore& ownStore,
                                           PeerSlotTable& peerSlots)
{
    CacheRestoreOutcome outcome;
    if (cache.isEmptyingTrash())
    {
        outcome.error = trashStillBeingEmptiedText;
        return outcome;
    }
    const auto project = cache.projectFolder();
    const auto trash = project.getChildFile (cache_layout::trashFolderName);
    if (! trash.isDirectory())
    {
        cache.refreshTrashStats();
        outcome.error = "There is nothing left from the last reset to put back.";
        return outcome;
    }

    cache.flushAndDetachDiskStores();

    // What was recorded or received since the reset: kept in memory across the reload below.
    const auto ownKeys = engine::keySetOfPeer (ownStore, 0);
    std::map<int, std::set<engine::ChunkStore::IndexEntry>> peerKeys;
    for (auto& slot : peerSlots.snapshot())
        if (slot.store != nullptr)
            peerKeys[slot.slotId] = engine::keySetOfPeer (*slot.store, (std::uint32_t) slot.slotId);

    for (const auto& file : filesIn (trash))
    {
        const auto destination = project.getChildFile (file.getRelativePathFrom (trash));
        const bool current = engine::isCurrentTakeFile (file);
        if (destination.exists())
        {
            outcome.kept += current ? 1 : 0;
            continue;
        }
        if (engine::createDirectoryTree (destination.getParentDirectory()) && moveFileAcrossDevices (file, destination))
            outcome.restored += current ? 1 : 0;
        else if (outcome.error.isEmpty())
            outcome.error = "Some takes could not be moved back out of the trash folder.";
    }

    std::vector<engine::Chunk> ownSince;
    ownStore.chunksOfPeerInKeys (0, ownKeys, ownSince);
    std::map<int, std::vector<engine::Chunk>> peerSince;
    for (auto& [slotId, keys] : peerKeys)
        if (auto store = peerSlots.storeOf (slotId))
            store->chunksOfPeerInKeys ((std::uint32_t) slotId, keys, peerSince[slotId]);

    clearStores (ownStore, peerSlots);
    cache.attachDiskStores();

    // The reload must be over before the newer takes go back, or it would put the older files over them.
    cache.waitForAttachPass();
    for (auto& chunk : ownSince)
        ownStore.put (std::move (chunk), false);
    for (auto& [slotId, chunks] : peerSince)
        if (auto store = peerSlots.storeOf (slotId))
            for (auto& chunk : chunks)
                store->put (std::move (chunk), false);

    if (filesIn (trash).isEmpty())
        trash.deleteRecursively (false);
    cache.refreshTrashStats();
    outcome.ok = outcome.error.isEmpty();
    engine::logToDiagnostics ("CACHE restore: " + juce::String (outcome.restored) + " restored, " +
                              juce::String (outcome.kept) + " kept" +
                              (outcome.ok ? juce::String() : " - " + outcome.error));
    return outcome;
}

} // namespace kestrove::rewrite
