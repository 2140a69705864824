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

juce::String trimmedCacheFolderSetting (engine::SettingsFile& settings)
{
    return settings.getString (engine::settings_keys::cacheFolder, {}).trim ();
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

    // From here on the change is committed, even when moves fail. The old root is recorded with it, so that a
    // process killed during the moves finishes them at its next start instead of losing sight of its takes.
    auto& store = settingsFile ();
    store.setValue (engine::settings_keys::cacheFolder, target.getFullPathName ());
    store.setValue (engine::settings_keys::cacheRootMarkedPath, target.getFullPathName ());
    store.setValue (engine::settings_keys::cacheFolderMovingFrom, oldRoot.getFullPathName ());
    store.saveIfDirty ();
    probe->markerLost = false;
    probe->slowReprobe = false;

    // No writer may write into a folder while it moves; the stores keep their chunks in memory meanwhile.
    detachAll (false);
    notMoved = moveCacheEntries (oldRoot, target);
    store.removeValue (engine::settings_keys::cacheFolderMovingFrom);
    store.saveIfDirty ();

    attachDiskStores ();

    if (onCacheRootChanged)
        onCacheRootChanged ();

    return true;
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
