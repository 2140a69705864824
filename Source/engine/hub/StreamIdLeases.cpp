/*
 * Hands out 16-bit stream ids in two ways: a lease ties an id to an owner that must keep asking
 * for it, while allocate gives one without an owner. Fresh ids are taken from the shared counter
 * upwards, and once that range is spent the smallest free id is searched for. A change of store
 * ends the leases handed out fresh but remembers them by owner, so that the next request for the
 * old id can be answered with a new one. Functions ending in Locked expect the caller to hold the
 * mutex.
 */
#include "engine/hub/StreamIdLeases.h"

namespace kestrove::rewrite::engine
{

StreamIdLeases::StreamIdLeases (Clock clockToUse)
    : clock (clockToUse ? std::move (clockToUse) : Clock ([] { return juce::Time::currentTimeMillis(); }))
{
}

void StreamIdLeases::expireLocked (std::int64_t nowMs)
{
    // A lease exactly 8000 ms old survives; at 8001 ms it is dropped.
    for (auto it = leases.begin(); it != leases.end();)
        it = nowMs - it->second.lastLeaseMs > leaseLifetimeMs ? leases.erase (it) : std::next (it);
    // A holder that stopped asking is gone: nothing is left to answer.
    for (auto it = ended.begin(); it != ended.end();)
        it = nowMs - it->second.lastAskedMs > leaseLifetimeMs ? ended.erase (it) : std::next (it);
}

void StreamIdLeases::raiseNextLocked (std::uint32_t id)
{
    auto current = nextSendStreamId.load();
    // The counter is only raised here: at 10, id 4 leaves it alone and id 12 makes it 13. A failed
    // exchange reloads current, so the loop ends once another thread has moved it far enough.
    while (current < id + 1 && ! nextSendStreamId.compare_exchange_weak (current, id + 1))
    {
    }
}

std::uint16_t StreamIdLeases::smallestFreeLocked (const std::set<std::uint16_t>& used) const
{
    for (std::uint32_t id = 1; id <= highestStreamId; ++id)
        if (used.count ((std::uint16_t) id) == 0)
            return (std::uint16_t) id;
    return 0;
}

std::uint16_t StreamIdLeases::lease (std::uint16_t preferred, const juce::String& ownerToken,
                                     const UsedIds& usedByStreams)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto nowMs = clock();
    expireLocked (nowMs);

    if (preferred != 0)
    {
        // Its old id was chosen against a store the Hub no longer holds: it gets one chosen against this one.
        if (const auto gone = ended.find (ownerToken); gone != ended.end() && gone->second.id == preferred)
        {
            gone->second.lastAskedMs = nowMs;
            const auto fresh = leaseFreshLocked (ownerToken, nowMs, usedByStreams);
            // Kept when no fresh id could be given, so that the holder's next request for its old
            // id comes here again instead of renewing it.
            if (fresh != 0)
                ended.erase (gone);
            return fresh;
        }

        const auto held = leases.find (preferred);
        if (held != leases.end() && held->second.owner != ownerToken)
            return 0;
        // A renewal keeps the fresh mark, so a later change of store still ends the lease; an id
        // brought by its holder stays unmarked and outlives the change.
        const bool fresh = held != leases.end() && held->second.fresh;
        leases[preferred] = { ownerToken, nowMs, fresh };
        raiseNextLocked (preferred);
        return preferred;
    }

    return leaseFreshLocked (ownerToken, nowMs, usedByStreams);
}

std::uint16_t StreamIdLeases::leaseFreshLocked (const juce::String& ownerToken, std::int64_t nowMs,
                                                const UsedIds& usedByStreams)
{
    if (! idsReady.load())
        return 0;

    std::set<std::uint16_t> used (allocatedPastCounter);
    // The callback runs with the mutex held here, so it must not call back into a function of this
    // class that locks it.
    if (usedByStreams)
        usedByStreams (used);
    for (const auto& [id, lease] : leases)
        used.insert (id);

    std::uint32_t candidate = nextSendStreamId.load();
    if (candidate == 0)
        candidate = 1;
    // Counter 5 and highest used id 9 give 10. With 65535 in use the candidate becomes 65536, and
    // the search for the smallest gap takes over.
    if (! used.empty())
        candidate = std::max (candidate, (std::uint32_t) *used.rbegin() + 1);
    if (candidate > highestStreamId)
        candidate = smallestFreeLocked (used);
    if (candidate == 0)
        return 0;

    leases[(std::uint16_t) candidate] = { ownerToken, nowMs, true };
    freshSinceStoreChange.insert ((std::uint16_t) candidate);
    raiseNextLocked (candidate);
    return (std::uint16_t) candidate;
}

std::set<std::uint16_t> StreamIdLeases::startNewStore()
{
    const std::lock_guard<std::mutex> lock (mutex);
    // Until the new store is attached its streams are unknown: no fresh id is chosen against half of it.
    idsReady.store (false);
    const auto nowMs = clock();
    for (auto it = leases.begin(); it != leases.end();)
    {
        if (! it->second.fresh)
        {
            ++it;
            continue;
        }
        ended[it->second.owner] = { it->first, nowMs };
        it = leases.erase (it);
    }
    auto handedOut = std::move (freshSinceStoreChange);
    // A moved-from set has unspecified contents, so it is emptied before new ids are recorded in
    // it.
    freshSinceStoreChange.clear();
    return handedOut;
}

std::uint16_t StreamIdLeases::allocate (const UsedIds& usedByStreams)
{
    std::set<std::uint16_t> used;
    // The streams are asked before the mutex is taken, so renewals are not held up meanwhile.
    if (usedByStreams)
        usedByStreams (used);

    const std::lock_guard<std::mutex> lock (mutex);
    // Streams 3 and 7 with the counter at 5 give id 8, and the counter moves to 9.
    const std::uint32_t aboveStreams = used.empty() ? 1u : (std::uint32_t) *used.rbegin() + 1;
    const auto id = std::max (nextSendStreamId.load(), aboveStreams);
    nextSendStreamId.store (id + 1);
    if (id <= highestStreamId)
        return (std::uint16_t) id;

    // Past the counter's range every caller would get the same id and two tracks would write one stream.
    expireLocked (clock());
    used.insert (allocatedPastCounter.begin(), allocatedPastCounter.end());
    for (const auto& [leased, lease] : leases)
        used.insert (leased);
    const auto free = smallestFreeLocked (used);
    // No lease marks an allocated id as taken and the counter no longer protects it, so it is
    // remembered here.
    if (free != 0)
        allocatedPastCounter.insert (free);
    return free;
}

std::set<std::uint16_t> StreamIdLeases::leasedIds() const
{
    std::set<std::uint16_t> ids;
    const std::lock_guard<std::mutex> lock (mutex);
    for (const auto& [id, lease] : leases)
        ids.insert (id);
    return ids;
}

} // namespace kestrove::rewrite::engine
