// The cache root of a ProjectCacheStore: where it lies, the user's move of the whole cache, and following a
// root that another instance of the process moved.

#include "projectcache/ProjectCacheStore.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/Environment.h"
#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/SettingsKeys.h"
#include "projectcache/CacheRoot.h"

#include <filesystem>
#include <system_error>

namespace kestrove::rewrite
{

namespace
{

namespace fs = std::filesystem;

constexpr const char* insideCurrentFolderProblem =
    "That folder is inside the current cache folder. Choose a folder outside it. Cache unchanged.";
constexpr const char* stagingPrefix = ".moving-";

/** Moves one project folder so that the target only ever appears whole: one rename on the same device, else a
    copy into a staging sibling that is renamed into place once complete; the source goes only after that. A
    process killed on the way leaves the source whole (and at most a staging folder, removed on the next try). */
bool moveProjectFolderWhole (const juce::File& source, const juce::File& target)
{
    bool crossDevice = false;
    if (engine::renameFile (source, target, crossDevice))
        return true;
    if (!crossDevice)
        return false;

    const auto staging = target.getSiblingFile (stagingPrefix + target.getFileName ());
    staging.deleteRecursively (false);
    std::error_code error;
    // Links are copied as links: a link loop inside the folder is never followed.
    fs::copy (source.getFullPathName ().toStdString (), staging.getFullPathName ().toStdString (),
              fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    bool unused = false;
    if (error || !engine::renameFile (staging, target, unused))
    {
        staging.deleteRecursively (false);
        return false;
    }
    source.deleteRecursively (false);
    return true;
}

/** Copies a project folder (or the marker file) to a staging sibling of its destination: complete, or not
    there at all. The source is left as it is. */
bool copyToStaging (const juce::File& source, const juce::File& staging)
{
    staging.deleteRecursively (false);
    std::error_code error;
    fs::copy (source.getFullPathName().toStdString(), staging.getFullPathName().toStdString(),
              fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (! error)
        return true;
    staging.deleteRecursively (false);
    return false;
}

juce::String trimmedCacheFolderSetting (engine::SettingsFile& settings)
{
    return settings.getString (engine::settings_keys::cacheFolder, {}).trim ();
}

/** "A", "A and B", "A, B and C", "A, B, C and 2 more". */
juce::String listOfNames (const juce::StringArray& names)
{
    constexpr int shownNames = 3;
    const int shown = names.size() > shownNames + 1 ? shownNames : names.size();
    juce::String text;
    for (int i = 0; i < shown; ++i)
    {
        if (i > 0)
            text << (i == names.size() - 1 ? " and " : ", ");
        text << names[i];
    }
    if (shown < names.size())
        text << " and " << juce::String (names.size() - shown) << " more";
    return text;
}

} // namespace

juce::File ProjectCacheStore::cacheRoot () const
{
    return cacheRootForSetting (trimmedCacheFolderSetting (settingsFile ()));
}

juce::File ProjectCacheStore::legacyCacheRoot () const
{
    return trimmedCacheFolderSetting (settingsFile ()).isEmpty () ? legacyCacheFolder () : juce::File ();
}

juce::File ProjectCacheStore::projectFolder () const
{
    return resolveProjectFolder (cacheRoot (), legacyCacheRoot (),
                                 projectCacheId ? projectCacheId () : juce::String ());
}

void ProjectCacheStore::healRetiredCacheFolder ()
{
    auto& store = settingsFile ();
    const auto stored = trimmedCacheFolderSetting (store);

    if (stored.isEmpty () || !(stored.startsWithChar ('/') || stored.startsWithChar ('~')))
        return;

    if (juce::File (stored).isDirectory ())
        return;

    if (stored != retiredDefaultCacheFolder ().getFullPathName ())
        return;

    // Pending only: saved with the next save of the settings store, at the latest at exit.
    store.setValue (engine::settings_keys::cacheFolder, juce::String ());
    engine::logToDiagnostics ("CACHE: stored cache folder was the retired default layout and no longer exists (" +
                              engine::abbreviatePathForLog (stored) + ") - healed to the current default: " +
                              engine::abbreviatePathForLog (engine::defaultCacheFolder ().getFullPathName ()));
}

bool ProjectCacheStore::changeCacheFolder (const juce::File& wanted, int& notMoved, juce::String& problem)
{
    notMoved = 0;
    problem = {};
    const auto oldRoot = cacheRoot ();
    const auto target = wanted == juce::File () ? engine::defaultCacheFolder () : wanted;

    problem = cacheFolderPathProblem (target);

    if (problem.isNotEmpty ())
        return false;

    if (target.getFullPathName () == oldRoot.getFullPathName ())
        return true;

    // The project folders would have to move into one of themselves, or under a folder they are moved out of.
    if (target.isAChildOf (oldRoot))
    {
        problem = insideCurrentFolderProblem;
        return false;
    }

    if (!engine::createDirectoryTree (target) || !writeProbeSucceeds (target))
        return false;

    // Every project moves, or none does: a cache split between two folders leaves the instance reading one of
    // them, the other's takes out of its sight. A project already in the target would be replaced.
    juce::StringArray present;
    const auto moves = planCacheMove (oldRoot, target, present);
    if (! present.isEmpty())
    {
        notMoved = present.size();
        problem =
            moveRefusal (present, present.size() == 1 ? " is already in that folder" : " are already in that folder");
        return false;
    }

    // The old root is recorded with the new one, so that a process killed during the moves finishes them at its
    // next start instead of losing sight of its takes.
    auto& store = settingsFile ();
    const auto previousFolder = store.getString (engine::settings_keys::cacheFolder, {});
    const auto previousMarked = store.getString (engine::settings_keys::cacheRootMarkedPath, {});
    store.setValue (engine::settings_keys::cacheFolder, target.getFullPathName ());
    store.setValue (engine::settings_keys::cacheRootMarkedPath, target.getFullPathName ());
    store.setValue (engine::settings_keys::cacheFolderMovingFrom, oldRoot.getFullPathName ());
    store.saveIfDirty();

    // No writer may write into a folder while it moves; the stores keep their chunks in memory meanwhile.
    detachAll (false);
    juce::StringArray stuck;
    const bool movedAll = carryOutCacheMove (moves, stuck);
    if (! movedAll)
    {
        store.setValue (engine::settings_keys::cacheFolder, previousFolder);
        store.setValue (engine::settings_keys::cacheRootMarkedPath, previousMarked);
    }
    store.removeValue (engine::settings_keys::cacheFolderMovingFrom);
    store.saveIfDirty ();

    if (! movedAll)
    {
        engine::logToDiagnostics (
            "CACHE: the cache folder stays at " + engine::abbreviatePathForLog (oldRoot.getFullPathName()) + ": " +
            juce::String (stuck.size()) + " of " + juce::String ((int) moves.size()) +
            " entries could not be moved to " + engine::abbreviatePathForLog (target.getFullPathName()));
        attachDiskStores();
        notMoved = stuck.size();
        problem = moveRefusal (stuck, " could not be moved to that folder (it may be full or read-only)");
        return false;
    }

    probe->markerLost = false;
    probe->slowReprobe = false;
    attachDiskStores ();

    if (onCacheRootChanged)
        onCacheRootChanged ();

    return true;
}

std::vector<ProjectCacheStore::CacheMove>
ProjectCacheStore::planCacheMove (const juce::File& oldRoot, const juce::File& target, juce::StringArray& present) const
{
    std::vector<CacheMove> moves;
    juce::StringArray seen;
    const auto currentId = projectCacheId ? projectCacheId() : juce::String();
    const auto legacySource = oldRoot == engine::defaultCacheFolder() ? legacyCacheFolder() : juce::File();

    for (const auto& source : { oldRoot, legacySource })
    {
        if (source == juce::File() || ! source.isDirectory() || source == target)
            continue;

        std::error_code error;
        for (fs::directory_iterator it (source.getFullPathName().toStdString(), error), end; ! error && it != end;
             it.increment (error))
        {
            std::error_code statusError;
            const auto status = it->symlink_status (statusError);
            const auto name = juce::String::fromUTF8 (it->path().filename().string().c_str());
            const bool projectFolderEntry = fs::is_directory (status) && isCacheIdText (name);
            const bool markerEntry = fs::is_regular_file (status) && name == cache_layout::markerFileName;

            // A legacy project folder the current root also holds is never read: it stays where it is.
            if (statusError || ! (projectFolderEntry || markerEntry) || seen.contains (name))
                continue;
            seen.add (name);

            const auto destination = target.getChildFile (name);
            if (fs::exists (fs::symlink_status (destination.getFullPathName().toStdString(), statusError)))
            {
                // A target that is a cache root already keeps its own marker. This instance's own project goes
                // on in the copy there: the attach under the new root writes into it every take the stores hold
                // and brings the shared files' parts that are only on disk here; this folder stays as it is.
                if (projectFolderEntry && name != currentId)
                    present.add (name);
                continue;
            }
            moves.push_back ({ source.getChildFile (name), destination });
        }
    }

    present.sort (false);
    return moves;
}

bool ProjectCacheStore::carryOutCacheMove (const std::vector<CacheMove>& moves, juce::StringArray& stuck)
{
    // On one device a move is a rename, undone by renaming back. Across devices each entry is copied to a staging
    // sibling first; the sources go only once every entry has arrived whole.
    std::vector<const CacheMove*> renamed;
    std::vector<std::pair<const CacheMove*, juce::File>> staged;

    for (const auto& move : moves)
    {
        bool crossDevice = false;
        if (engine::renameFile (move.source, move.destination, crossDevice))
        {
            renamed.push_back (&move);
            continue;
        }
        const auto staging = move.destination.getSiblingFile (stagingPrefix + move.destination.getFileName());
        if (crossDevice && copyToStaging (move.source, staging))
            staged.emplace_back (&move, staging);
        else
            stuck.add (move.source.getFileName());
    }

    std::vector<const CacheMove*> promoted;
    if (stuck.isEmpty())
        for (const auto& [move, staging] : staged)
        {
            bool unused = false;
            if (! engine::renameFile (staging, move->destination, unused))
            {
                stuck.add (move->source.getFileName());
                break;
            }
            promoted.push_back (move);
        }

    if (stuck.isEmpty())
    {
        for (const auto& [move, staging] : staged)
            move->source.deleteRecursively (false);
        return true;
    }

    // Undone: what was renamed goes back, the copies go (their sources were never touched).
    for (auto it = renamed.rbegin(); it != renamed.rend(); ++it)
    {
        bool unused = false;
        if (! engine::renameFile ((*it)->destination, (*it)->source, unused))
            engine::logToDiagnostics ("CACHE: could not move " +
                                      engine::abbreviatePathForLog ((*it)->destination.getFullPathName()) +
                                      " back after a refused cache move");
    }
    for (const auto* move : promoted)
        move->destination.deleteRecursively (false);
    for (const auto& [move, staging] : staged)
        staging.deleteRecursively (false);
    stuck.sort (false);
    return false;
}

juce::String ProjectCacheStore::moveRefusal (const juce::StringArray& entries, const juce::String& why) const
{
    juce::StringArray names;
    for (const auto& entry : entries)
    {
        if (entry == cache_layout::markerFileName)
        {
            names.add ("the cache folder's marker file");
            continue;
        }
        const auto known = projectName ? projectName (entry) : juce::String();
        names.add (known.isNotEmpty() ? known : "project " + entry.substring (0, 8));
    }
    return "Cache unchanged: " + listOfNames (names) + why +
           ", so nothing was moved. Every project is still in the current folder.";
}

void ProjectCacheStore::finishInterruptedCacheMove ()
{
    auto& store = settingsFile ();
    const auto from = store.getString (engine::settings_keys::cacheFolderMovingFrom, {}).trim ();
    if (from.isEmpty ())
        return;
    const auto target = cacheRoot ();
    const int left = juce::File::isAbsolutePath (from) ? moveCacheEntries (juce::File (from), target) : 0;
    store.removeValue (engine::settings_keys::cacheFolderMovingFrom);
    store.saveIfDirty ();
    engine::logToDiagnostics ("CACHE: finished an interrupted move of the cache folder " +
                              engine::abbreviatePathForLog (from) + " -> " +
                              engine::abbreviatePathForLog (target.getFullPathName ()) + " (" + juce::String (left) +
                              " left behind)");
}

int ProjectCacheStore::moveCacheEntries (const juce::File& oldRoot, const juce::File& target)
{
    int notMoved = 0;
    const auto legacySource = oldRoot == engine::defaultCacheFolder () ? legacyCacheFolder () : juce::File ();

    for (const auto& source : { oldRoot, legacySource })
    {
        if (source == juce::File () || !source.isDirectory () || source == target)
            continue;

        engine::createDirectoryTree (target);
        std::error_code error;

        for (fs::directory_iterator it (source.getFullPathName ().toStdString (), error), end; !error && it != end;
             it.increment (error))
        {
            std::error_code statusError;
            const auto status = it->symlink_status (statusError);
            const auto name = juce::String::fromUTF8 (it->path ().filename ().string ().c_str ());
            const bool projectFolderEntry = fs::is_directory (status) && isCacheIdText (name);
            const bool markerEntry = fs::is_regular_file (status) && name == cache_layout::markerFileName;

            if (statusError || !(projectFolderEntry || markerEntry))
                continue;

            const auto entry = source.getChildFile (name);
            const auto destination = target.getChildFile (name);

            if (fs::exists (fs::symlink_status (destination.getFullPathName ().toStdString (), statusError)))
            {
                ++notMoved;
                continue;
            }

            const bool moved =
                projectFolderEntry ? moveProjectFolderWhole (entry, destination) : moveFileAcrossDevices (entry, destination);

            if (!moved)
                ++notMoved;
        }
    }
    return notMoved;
}

bool ProjectCacheStore::followCacheRoot ()
{
    const auto newRoot = cacheRoot ();
    const auto last = lastCacheRoot;

    if (last == juce::File ())
    {
        lastCacheRoot = newRoot;
        return false;
    }

    if (newRoot == last)
        return false;

    flushAndDetachDiskStores ();

    const auto id = projectCacheId ? projectCacheId () : juce::String ();
    const auto oldFolder = last.getChildFile (id);
    const auto newFolder = newRoot.getChildFile (id);

    // Copied, not moved: the instance that changed the root moved what it knew of. Existing files stay.
    if (oldFolder.isDirectory () && oldFolder != newFolder && !cloneProjectCacheFolder (oldFolder, newFolder, true))
    {
        engine::logToDiagnostics ("PROC cache root follow: could not clone " +
                                  engine::abbreviatePathForLog (oldFolder.getFullPathName ()) + " -> " +
                                  engine::abbreviatePathForLog (newFolder.getFullPathName ()));
        reportLeftBehind (oldFolder);
    }

    engine::logToDiagnostics ("PROC cache root followed: " + engine::abbreviatePathForLog (last.getFullPathName ()) +
                              " -> " + engine::abbreviatePathForLog (newRoot.getFullPathName ()));

    // The attach under the new root writes again whatever the stores hold that did not arrive there.
    attachDiskStores ();
    return true;
}

void ProjectCacheStore::reportLeftBehind (const juce::File& previousFolder)
{
    {
        const std::lock_guard<std::mutex> lock (followMutex);
        followProblem = "Some recordings could not be copied to the new cache folder. They remain in " +
                        previousFolder.getFullPathName () + ".";
    }

    const std::weak_ptr<Lifetime> alive = lifetime;
    post (
        [this, alive]
        {
            const auto life = alive.lock ();

            if (life != nullptr && life->alive && onCacheHealthChanged)
                onCacheHealthChanged ();
        });
}

juce::String ProjectCacheStore::rootFollowProblem () const
{
    const std::lock_guard<std::mutex> lock (followMutex);
    return followProblem;
}

} // namespace kestrove::rewrite
