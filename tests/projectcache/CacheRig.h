#pragma once

// One plug-in instance's project cache as the processor wires it: its own store, a peer slot table, a settings
// file and a ProjectCacheStore whose hooks post to a simulated message thread (drained by pump) and run
// background jobs at once or on demand.

#include "projectcache/CacheTestSupport.h"

#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "engine/playback/PeerSlotTable.h"
#include "projectcache/ProjectCacheStore.h"

#include <deque>
#include <memory>
#include <mutex>

namespace kestrove::rewrite::testing
{

class CacheRig
{
public:
    /** root: the cache folder setting (empty: the default root). settings: shared by instances of one process. */
    CacheRig (const juce::File& root, std::shared_ptr<engine::SettingsFile> settingsFile, juce::String projectId = {})
        : settings (std::move (settingsFile)), id (projectId.isEmpty () ? juce::Uuid ().toDashedString () : projectId)
    {
        // A chosen root exists: choosing it created it.
        if (root != juce::File ())
        {
            settings->setValue (engine::settings_keys::cacheFolder, root.getFullPathName ());
            root.createDirectory ();
        }

        store = std::make_unique<ProjectCacheStore> (
            own, &status, [s = settings] () -> engine::SettingsFile& { return *s; }, slots);
        store->projectCacheId = [this] { return id; };
        store->attachedFlag = &attached;
        store->wallClockMs = [this] { return clockMs.load (); };
        store->postToMessageThread = [this] (ProjectCacheStore::Job job)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            posted.push_back (std::move (job));
        };
        store->runInBackground = [this] (ProjectCacheStore::Job job)
        {
            if (!holdBackgroundJobs)
            {
                job ();
                return;
            }
            const std::lock_guard<std::mutex> lock (mutex);
            background.push_back (std::move (job));
        };
        store->onCacheHealthChanged = [this] { ++healthChanges; };
    }

    static std::shared_ptr<engine::SettingsFile> settingsIn (const juce::File& folder)
    {
        return std::shared_ptr<engine::SettingsFile> (
            engine::SettingsFile::open (folder.getChildFile ("Tavorine.settings")));
    }

    ~CacheRig ()
    {
        store->detachDiskStores ();
        store.reset ();
    }

    /** Runs what was posted to the message thread, including what those calls post. */
    int pump ()
    {
        int ran = 0;
        for (;;)
        {
            ProjectCacheStore::Job job;
            {
                const std::lock_guard<std::mutex> lock (mutex);
                if (posted.empty ())
                    return ran;
                job = std::move (posted.front ());
                posted.pop_front ();
            }
            job ();
            ++ran;
        }
    }

    /** Runs one held background job: the oldest, or the newest when asked. False when none was held. */
    bool runBackgroundJob (bool newest = false)
    {
        ProjectCacheStore::Job job;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (background.empty ())
                return false;
            if (newest)
            {
                job = std::move (background.back ());
                background.pop_back ();
            }
            else
            {
                job = std::move (background.front ());
                background.pop_front ();
            }
        }
        job ();
        return true;
    }

    std::size_t heldBackgroundJobs ()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return background.size ();
    }

    /** Attaches and waits for the pass, then runs what it posted. */
    void attach ()
    {
        store->attachDiskStores ();
        store->waitForAttachPass ();
        pump ();
    }

    /** Waits until every disk store has written what is queued. */
    void flush ()
    {
        store->getOwnDiskStore ().waitForIdle ();
        for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
            if (auto* disk = store->getPeerDiskStore (slot))
                disk->waitForIdle ();
    }

    juce::File folder () const { return store->projectFolder (); }

    std::shared_ptr<engine::SettingsFile> settings;
    juce::String id;
    CaptureStatus status;
    engine::ChunkStore own;
    PeerSlotTable slots { &status };
    std::atomic<bool> attached { false };
    std::atomic<std::int64_t> clockMs { 1700000000000 };
    std::atomic<int> healthChanges { 0 };
    bool holdBackgroundJobs = false;

    std::mutex mutex;
    std::deque<ProjectCacheStore::Job> posted;
    std::deque<ProjectCacheStore::Job> background;

    std::unique_ptr<ProjectCacheStore> store;
};

} // namespace kestrove::rewrite::testing
