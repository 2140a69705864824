// The cache root's health probe: is the root a folder, can a file be created in it, does it still carry the
// marker written when it became the root. When it recovers, every take whose write failed meanwhile is
// written again.

#include "projectcache/ProjectCacheStore.h"

#include "engine/foundation/Environment.h"
#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/SettingsKeys.h"
#include "projectcache/CacheRoot.h"

namespace kestrove::rewrite
{

namespace
{

/** Writes the marker in place of whatever file has its name. */
bool writeMarker (const juce::File& marker)
{
    const juce::String text (cache_layout::markerText);
    return engine::writeFileAtomically (marker, text.toRawUTF8 (), text.getNumBytesAsUTF8 ());
}

} // namespace

void ProjectCacheStore::requestCacheRootProbe (bool force, bool writeProbe)
{
    const auto nowMs = now ();

    if (!force)
    {
        // At most one unforced probe every 5000 ms, and never two at once.
        if (nowMs - probe->lastProbeMs.load () <= unforcedProbeSpacingMs)
            return;

        bool idle = false;

        if (!probe->inFlight.compare_exchange_strong (idle, true))
            return;
    }

    probe->inFlight = true;
    const auto root = cacheRoot ();
    const auto marked = settingsFile ().getString (engine::settings_keys::cacheRootMarkedPath, {}).trim ();
    const bool wasMarked = marked.isNotEmpty () && marked == root.getFullPathName ();
    const bool isDefault = writeProbe && root == engine::defaultCacheFolder ();
    const auto sequence = ++probe->sequence;

    if (!runInBackground)
        return;

    // The job may outlive the store: it holds the shared probe state and copies of what it calls, and reaches
    // the store itself only through a posted call that first checks it is still alive.
    runInBackground (
        [state = probe, alive = std::weak_ptr<Lifetime> (lifetime), post = postToMessageThread, clock = wallClockMs,
         root, wasMarked, writeProbe, sequence, isDefault, this]
        {
            const auto isLatest = [&] { return state->sequence.load () == sequence; };

            if (isDefault && !root.isDirectory ())
                engine::createDirectoryTree (root); // the default root comes back on demand; a chosen one never does

            std::int32_t result = ok;
            const auto marker = root.getChildFile (cache_layout::markerFileName);
            bool markerThere = false;

            if (root.getFullPathName ().isEmpty () || !root.isDirectory ())
            {
                result = unavailable;
            }
            else
            {
                bool writable = true;

                if (writeProbe)
                {
                    writable = writeProbeSucceeds (root);
                    markerThere = marker.existsAsFile ();

                    // Never into a root that failed the write test, and never without one.
                    if (writable && !markerThere)
                    {
                        writeMarker (marker);
                        markerThere = marker.existsAsFile ();
                    }
                }
                else
                {
                    markerThere = marker.existsAsFile ();
                }

                if (!writable)
                {
                    result = notWritable;
                }
                else if (wasMarked && !markerThere)
                {
                    if (!isLatest ())
                        return;

                    state->markerLost = true;
                    state->slowReprobe = false;
                    result = markerMissing;
                }
                else if (cacheFolderPathProblem (root).isNotEmpty ())
                {
                    result = notWritable;
                }
                else
                {
                    if (!isLatest ())
                        return;

                    if (state->markerLost)
                    {
                        state->slowReprobe = true;
                        result = markerMissing;
                    }
                    else
                    {
                        state->slowReprobe = false;
                        // A root known to be unwritable stays so until a write test passes.
                        result = writeProbe ? ok : (state->state.load () == notWritable ? notWritable : ok);
                    }
                }
            }

            if (result == unavailable || result == notWritable)
            {
                if (!isLatest ())
                    return;

                state->slowReprobe = false;
            }

            // A failure is pending announcement before it shows: whoever sees the new state finds it to announce.
            // The probes run one at a time on the file thread, so nothing else stores the state in between.
            const auto old = state->state.load();
            if (old == ok && result != ok)
                state->healthAnnouncePending = true;
            state->state.store (result);
            const auto storedAt = clock ? clock () : juce::Time::currentTimeMillis ();
            state->lastProbeMs = storedAt;

            if (writeProbe)
                state->lastWriteProbeMs = storedAt;

            state->inFlight = false;

            if (result == old)
                return;

            const bool recovered = result == ok;
            Job changed = [this, alive, recovered]
            {
                const auto life = alive.lock ();

                if (life != nullptr && life->alive)
                    afterProbeChange (recovered);
            };

            if (post)
                post (std::move (changed));
            else
                changed ();
        });
}

void ProjectCacheStore::afterProbeChange (bool recovered)
{
    if (recovered)
    {
        waitForAttachPass ();
        retryNotPersistedEverywhere ();
    }

    if (onCacheHealthChanged)
        onCacheHealthChanged ();
}

void ProjectCacheStore::retryNotPersistedEverywhere ()
{
    // A detached store writes nothing on a retry and would lose track of its failed keys: only running disk
    // stores, which are attached, are asked.
    if (ownDisk.isRunning ())
        ownDisk.retryNotPersisted (ownStore);

    for (const auto& slot : peerSlots.snapshot ())
    {
        auto* disk = getPeerDiskStore (slot.slotId);

        if (slot.store != nullptr && disk != nullptr && disk->isRunning ())
            disk->retryNotPersisted (*slot.store);
    }
}

} // namespace kestrove::rewrite
