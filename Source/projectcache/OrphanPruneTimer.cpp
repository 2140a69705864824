// The project cache's housekeeping: the 30 s prune timer (orphaned file streams, owner ticks, root following,
// probing) and the start and cancellation of the orphan sweep.

#include "projectcache/ProjectCacheStore.h"

#include "engine/foundation/DiagnosticsLog.h"

#include <algorithm>

namespace kestrove::rewrite
{

void ProjectCacheStore::OrphanPruneTimer::timerCallback ()
{
    owner.onPruneTimer ();
}

void ProjectCacheStore::onPruneTimer ()
{
    const auto nowMs = now ();

    if (orphanPruneAllowed && orphanPruneAllowed ())
    {
        const auto kept = keptFileStreams ? keptFileStreams () : std::map<int, std::set<std::uint16_t>> {};
        const auto keptOf = [&kept] (int slot)
        {
            const auto found = kept.find (slot);
            return found != kept.end () ? found->second : std::set<std::uint16_t> {};
        };

        pruneOrphanFileStreams (ownStore, keptOf (0), orphanFirstSeen[0], nowMs);

        for (const auto& slot : peerSlots.snapshot ())
            if (slot.store != nullptr && slot.slotId >= 1 && slot.slotId <= PeerSlotTable::slotCount)
                pruneOrphanFileStreams (*slot.store, keptOf (slot.slotId), orphanFirstSeen[(std::size_t)slot.slotId],
                                        nowMs);
    }

    if (reclaimIdentityTick)
        reclaimIdentityTick ();

    if (settingsTick)
        settingsTick ();

    followCacheRoot ();

    // Takes dropped from a full write queue, or whose write failed while the root stayed healthy, are written
    // again here rather than only at the next attach or recovery, so they reach the disk while the instance
    // runs. A running attach pass retries on its own.
    if (getCacheRootState () == ok && !attachPassRunning)
        retryNotPersistedEverywhere ();

    const bool writeProbe = probe->slowReprobe ? nowMs - probe->lastWriteProbeMs.load () > slowReprobeSpacingMs
                                               : getCacheRootState () != ok;
    requestCacheRootProbe (false, writeProbe);
}

void ProjectCacheStore::pruneOrphanFileStreams (engine::ChunkStore& store, const std::set<std::uint16_t>& keep,
                                                std::map<std::uint16_t, std::int64_t>& firstSeen, std::int64_t nowMs)
{
    const auto present = store.fileStreamIds ();

    for (auto it = firstSeen.begin (); it != firstSeen.end ();)
        it = present.count (it->first) == 0 || keep.count (it->first) != 0 ? firstSeen.erase (it) : std::next (it);

    std::set<std::uint16_t> doomed;

    for (const auto stream : present)
    {
        if (keep.count (stream) != 0)
            continue;

        const auto seen = firstSeen.find (stream);

        if (seen == firstSeen.end ())
            firstSeen[stream] = nowMs;
        else if (nowMs - seen->second > orphanStreamGraceMs)
            doomed.insert (stream);
    }

    if (doomed.empty ())
        return;

    store.eraseFileStreamParts (doomed, maxOrphanKeysPerTick);

    // A stream with parts left over keeps its time and loses more at the next tick, without a new wait.
    const auto remaining = store.fileStreamIds ();

    for (const auto stream : doomed)
        if (remaining.count (stream) == 0)
            firstSeen.erase (stream);
}

void ProjectCacheStore::cancelSweep ()
{
    if (sweepCancellation != nullptr)
        sweepCancellation->cancel ();
}

void ProjectCacheStore::startOrphanCacheSweep (const juce::StringArray& keep, cache_gc::TailTask tailTask,
                                               const OrphanSweepOptions* options)
{
    cancelSweep ();

    if (sweepThread.joinable ())
        sweepThread.join ();

    const auto root = cacheRoot ();
    const auto id = projectCacheId ? projectCacheId () : juce::String ();
    const auto sweepStartMs = now ();
    const auto cancellation = std::make_shared<cache_gc::Cancellation> ();
    sweepCancellation = cancellation;

    // A caller's options replace the defaults; the continuation is always fresh and cancelling always stops.
    auto sweepOptions = options != nullptr ? *options : OrphanSweepOptions {};
    sweepOptions.continuation = std::make_shared<cache_gc::Continuation> ();
    sweepOptions.shouldStop = [cancellation, previous = sweepOptions.shouldStop]
    { return cancellation->cancelled.load () || (previous && previous ()); };

    sweepThread = std::thread (
        [root, id, keep, sweepStartMs, sweepOptions, cancellation, tailTask]
        {
            try
            {
                cache_gc::runSweep (root, id, keep, sweepStartMs, sweepOptions, cancellation, tailTask);
            }
            catch (...)
            {
                engine::logToDiagnostics ("CACHE-GC: sweep threw (suppressed to avoid std::terminate)");
            }
        });
}

} // namespace kestrove::rewrite
