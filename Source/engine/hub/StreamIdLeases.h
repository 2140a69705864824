#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace kestrove::rewrite::engine
{

/** The Hub's send stream ids: which track instance holds which id, and the counter fresh ids start from.

    A lease lives 8000 ms after its last renewal; a track renews it on every pass. Ids a stream of the Hub
    already uses (its own store, its stream directory) are asked of the caller only when a fresh id is chosen,
    so that a steady renewal never walks a store. Any thread. */
class StreamIdLeases
{
public:
    using Clock = std::function<std::int64_t()>;
    /** Adds the ids the Hub's own streams use. */
    using UsedIds = std::function<void (std::set<std::uint16_t>&)>;

    static constexpr std::int64_t leaseLifetimeMs = 8000;
    static constexpr std::uint32_t highestStreamId = 65535;

    /** The clock is the wall clock in milliseconds unless one is given. */
    explicit StreamIdLeases (Clock clock = {});

    /** The preferred id when nobody else holds it, else 0. Preferred 0 asks for a fresh id: 0 until the Hub is
        ready to hand ids out, or when all 65535 are in use. */
    std::uint16_t lease (std::uint16_t preferred, const juce::String& ownerToken, const UsedIds& usedByStreams);

    /** An id above every id the streams use and every id handed out before; past 65535, the smallest id that
        is neither used, leased nor handed out; 0 when none is left. */
    std::uint16_t allocate (const UsedIds& usedByStreams);

    /** The Hub's own store now holds another project (its identity was adopted): the fresh ids handed out so far
        were chosen against the old store and may name a stream of the new one. Their leases end; each holder is
        answered with a fresh id, chosen against the new store, when it next asks for its old one, and that old id
        is free for whoever brings it as its own. No fresh id is handed out until the new store is attached
        (idsReady). Returns the ids handed out fresh since the store last changed: the old store's streams under
        them are nobody's in the new one. */
    std::set<std::uint16_t> startNewStore();

    std::set<std::uint16_t> leasedIds() const;
    std::int64_t now() const { return clock(); }

    /** The next id a fresh request starts from; saved with the Hub's state. */
    std::atomic<std::uint32_t> nextSendStreamId { 1 };
    /** Fresh ids are handed out only once the Hub knows its own streams. */
    std::atomic<bool> idsReady { false };

private:
    void expireLocked (std::int64_t nowMs);
    void raiseNextLocked (std::uint32_t id);
    std::uint16_t smallestFreeLocked (const std::set<std::uint16_t>& used) const;
    std::uint16_t leaseFreshLocked (const juce::String& ownerToken, std::int64_t nowMs, const UsedIds& usedByStreams);

    Clock clock;
    mutable std::mutex mutex;
    struct Lease
    {
        juce::String owner;
        std::int64_t lastLeaseMs = 0;
        /** Handed out as a fresh id (and only renewed since), not brought by its holder. */
        bool fresh = false;
    };
    std::map<std::uint16_t, Lease> leases;
    /** Ids handed out fresh since the own store last changed. */
    std::set<std::uint16_t> freshSinceStoreChange;
    /** Per holder, the fresh id that ended with a change of store and when the holder last asked for it. */
    struct EndedLease
    {
        std::uint16_t id = 0;
        std::int64_t lastAskedMs = 0;
    };
    std::map<juce::String, EndedLease> ended;
    /** Ids allocate() gave out once the counter had passed 65535: nobody else may get them again. */
    std::set<std::uint16_t> allocatedPastCounter;
};

} // namespace kestrove::rewrite::engine
