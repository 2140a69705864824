/*
 * Checks how entries get into a registry shared by the process, how stream ids are leased to named
 * owners for a limited time, and how a track keeps or replaces its leased id. The lease tests run
 * on a rig whose clock and set of used ids are plain fields, so time passes only when a test says
 * so. A track's renewal reaches the lease table through a callback that returns the granted id, or
 * 0 for a refusal. Steps within a test build on the state left by earlier ones and cannot be
 * reordered.
 */
#include "engine/hub/SendStreamLease.h"
#include "engine/hub/SharedSessionRegistry.h"
#include "engine/hub/StreamIdLeases.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace
{
using namespace kestrove::rewrite;
using engine::SharedSessionRegistry;
using engine::StreamIdLeases;

/** An endpoint that answers nothing: the registry only stores it. */
struct SilentEndpoint : SharedSessionRegistry::HubEndpoint
{
    // Returns false without running the callback, as there is no store to hand to it.
    bool withStore (int, const std::function<void (engine::ChunkStore&)>&) override { return false; }
    std::uint16_t allocateSendStreamId() override { return 0; }
    bool acceptsStream (std::uint16_t) override { return true; }
    bool isHubInSession() override { return true; }
    void setStreamLabel (std::uint16_t, std::uint8_t, const juce::String&) override {}
    std::uint64_t appendRelayRecord (std::uint64_t, int, const juce::String&, const juce::String&, int, bool) override
    {
        return 0;
    }
    void readRelayRecords (std::uint64_t&, std::uint64_t, std::vector<SharedSessionRegistry::RelayRecord>&) override {}
    std::uint64_t attachmentRevision() override { return 0; }
    bool acceptHubFile (std::uint64_t, const juce::String&, const engine::filetransfer::Manifest&,
                        engine::filetransfer::Manifest&) override
    {
        return false;
    }
    void listAttachments (std::vector<SharedSessionRegistry::AttachmentRow>& out) override { out.clear(); }
    juce::String sessionHandle() override { return {}; }
    juce::String peerName (int) override { return {}; }
    juce::String streamLabel (int, std::uint16_t, std::uint8_t) override { return {}; }
    std::uint64_t relaySession() override { return 0; }
    std::uint16_t leaseStreamId (std::uint16_t, const juce::String&) override { return 0; }
};

// A copy of the fields the tests compare, usable after the walk over the registry has ended. The
// endpoint is kept as a bare address because it is only compared, never called.
struct Seen
{
    juce::String identity;
    int role = 0;
    const void* endpoint = nullptr;
};

// Keyed by handle, so a withdrawn entry shows up as a count of 0.
std::map<std::uint64_t, Seen> entriesOf (SharedSessionRegistry& registry)
{
    std::map<std::uint64_t, Seen> seen;
    registry.forEachEntry (
        [&seen] (std::uint64_t handle, const SharedSessionRegistry::Entry& entry) {
            seen[handle] = { entry.identity, entry.role, entry.endpoint };
        });
    return seen;
}

TEST (SharedSessionRegistry, HandlesAreNeverReusedAndOnlyHubsKeepAnEndpoint)
{
    // The process-wide table: other tests may hold entries, so handles are compared with each other.
    auto& registry = SharedSessionRegistry::instance();
    EXPECT_EQ (&registry, &SharedSessionRegistry::instance());
    // The table outlives this test and stores the bare pointer, so each entry that carries it has
    // to be withdrawn before port goes out of scope.
    SilentEndpoint port;

    SharedSessionRegistry::Registration first, second, third;
    registry.publish (first, "cache-a", SharedSessionRegistry::roleHub, &port);
    registry.publish (second, "cache-b", SharedSessionRegistry::roleSend, &port);
    // Handles count up by one. If the first is n, the second is n + 1, and the third is n + 2 even
    // though n has been withdrawn by then.
    EXPECT_EQ (second.handle, first.handle + 1);

    registry.withdraw (first.handle);
    registry.publish (third, "cache-c", SharedSessionRegistry::roleReceive, nullptr);
    EXPECT_EQ (third.handle, first.handle + 2) << "a withdrawn handle is not handed out again";

    auto seen = entriesOf (registry);
    EXPECT_EQ (seen.count (first.handle), 0u);
    EXPECT_EQ (seen[second.handle].endpoint, nullptr) << "a track's entry never carries an endpoint";

    // Publishing again under the same registration replaces the entry in place.
    registry.publish (second, "cache-b2", SharedSessionRegistry::roleHub, &port);
    seen = entriesOf (registry);
    EXPECT_EQ (seen[second.handle].identity, "cache-b2");
    EXPECT_EQ (seen[second.handle].endpoint, &port);

    registry.withdraw (second.handle);
    registry.withdraw (third.handle);
    registry.withdraw (third.handle); // absent: nothing happens
    seen = entriesOf (registry);
    EXPECT_EQ (seen.count (second.handle) + seen.count (third.handle), 0u);
}

TEST (SharedSessionRegistry, PublishingInAnotherRegistryMovesTheEntry)
{
    // Local registries instead of the process-wide one, so that a table can be expected to be
    // empty or to hold exactly one entry.
    SharedSessionRegistry elsewhere, here;
    SharedSessionRegistry::Registration registration;
    elsewhere.publish (registration, "cache-a", SharedSessionRegistry::roleSend, nullptr);
    ASSERT_EQ (registration.registry, &elsewhere);

    // The registration remembers which registry it is in, so publishing it here also removes the
    // entry from the other one. Otherwise the same entry would be listed twice.
    here.publish (registration, "cache-a", SharedSessionRegistry::roleSend, nullptr);
    EXPECT_EQ (registration.registry, &here);
    EXPECT_TRUE (entriesOf (elsewhere).empty());
    EXPECT_EQ (entriesOf (here).size(), 1u);
}

TEST (SharedSessionRegistry, RelaySequenceIsUniqueAcrossThreads)
{
    auto& registry = SharedSessionRegistry::instance();
    constexpr int perThread = 2000;
    // One vector per thread, so the registry's counter is the only thing the threads share.
    std::vector<std::uint64_t> a, b;
    std::thread other (
        [&]
        {
            for (int i = 0; i < perThread; ++i)
                b.push_back (registry.nextRelaySequence());
        });
    for (int i = 0; i < perThread; ++i)
        a.push_back (registry.nextRelaySequence());
    // The other thread writes to b until it is joined, so b may only be read after this.
    other.join();

    // A set drops duplicates, so a single number handed out twice would leave fewer than 4000. The
    // smallest must be above 0.
    std::set<std::uint64_t> all (a.begin(), a.end());
    all.insert (b.begin(), b.end());
    EXPECT_EQ (all.size(), (std::size_t) (2 * perThread));
    EXPECT_GT (*all.begin(), 0u);
}

//==============================================================================================================
// Leases on a clock the test drives.

struct LeaseRig
{
    // The lease table reads this through its callback, so changing the field moves the table's
    // time. The callback holds the rig's address, so a rig must not be copied.
    std::int64_t nowMs = 1'000'000;
    std::set<std::uint16_t> streamIds { 0 };
    StreamIdLeases leases { [this] { return nowMs; } };

    // Adds to the caller's set without clearing it, and reads streamIds only when it runs, so a
    // test can replace the ids between two leases.
    StreamIdLeases::UsedIds used()
    {
        return [this] (std::set<std::uint16_t>& out) { out.insert (streamIds.begin(), streamIds.end()); };
    }
    // A preferred id of 0 asks for a fresh one. A result of 0 means that nothing was granted.
    std::uint16_t lease (std::uint16_t preferred, const char* owner) { return leases.lease (preferred, owner, used()); }
};

TEST (StreamIdLeases, LeaseTable)
{
    struct Step
    {
        const char* what;
        std::int64_t advanceMs;
        std::uint16_t preferred;
        const char* owner;
        std::uint16_t expected;
    };
    // A renews 1 ms after the start, so its lease still stands at 8001 ms and has lapsed at 8002
    // ms. B's refused requests in between do not prolong it. A preferred id can be granted before
    // the Hub knows its streams, a fresh one cannot.
    const std::vector<Step> steps {
        { "a fresh id before the Hub knows its streams", 0, 0, "A", 0 },
        { "A takes 5", 0, 5, "A", 5 },
        { "B is refused 5 while A holds it", 1, 5, "B", 0 },
        { "A renews", 0, 5, "A", 5 },
        { "exactly 8000 ms later the lease stands", 8000, 5, "B", 0 },
        { "8001 ms without renewal it has lapsed", 1, 5, "B", 5 },
        { "and now A is refused", 0, 5, "A", 0 },
    };

    LeaseRig rig;
    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.what);
        rig.nowMs += s.advanceMs;
        EXPECT_EQ (rig.lease (s.preferred, s.owner), s.expected);
    }
    EXPECT_EQ (rig.leases.nextSendStreamId.load(), 6u) << "a granted preferred id lifts the counter past it";
}

TEST (StreamIdLeases, FreshIdsStartAboveEveryUsedIdAndWrapToTheSmallestFree)
{
    LeaseRig rig;
    rig.leases.idsReady = true;
    EXPECT_EQ (rig.lease (0, "A"), 1);
    EXPECT_EQ (rig.lease (0, "B"), 2) << "another owner gets the next id";

    rig.streamIds = { 0, 40 };
    EXPECT_EQ (rig.lease (0, "C"), 41) << "above the ids the Hub's streams use";

    // The counter is past the 16-bit range, so the ids are searched from the bottom: 0 and 3 are
    // in use, 1 and 2 are leased to A and B, which leaves 4.
    rig.leases.nextSendStreamId = 70000;
    rig.streamIds = { 0, 3 };
    EXPECT_EQ (rig.lease (0, "D"), 4) << "past 65535: the smallest id nobody uses or leases";

    std::set<std::uint16_t> everything;
    // The counter is wider than an id because a 16-bit one would wrap from 65535 to 0 and the loop
    // would never end.
    for (std::uint32_t id = 0; id <= 65535; ++id)
        everything.insert ((std::uint16_t) id);
    rig.streamIds = everything;
    EXPECT_EQ (rig.lease (0, "E"), 0) << "all ids taken";
}

TEST (StreamIdLeases, AllocateCountsAboveTheStoreAndNeverHandsOneIdToTwoCallers)
{
    LeaseRig rig;
    // Unlike a fresh lease, allocate does not wait for idsReady, which is still unset here.
    EXPECT_EQ (rig.leases.allocate (rig.used()), 1);
    EXPECT_EQ (rig.leases.nextSendStreamId.load(), 2u);

    rig.streamIds = { 0, 7 };
    EXPECT_EQ (rig.leases.allocate (rig.used()), 8);
    EXPECT_EQ (rig.leases.nextSendStreamId.load(), 9u);

    // Once the counter has passed the id range, two tracks must still get two streams.
    rig.leases.nextSendStreamId = 70000;
    rig.streamIds = { 0, 1, 2 };
    EXPECT_EQ (rig.lease (4, "A"), 4);
    // The store uses 0 to 2, so 3 is the smallest free id. For the second call 3 is handed out and
    // 4 is leased to A, which gives 5.
    const auto first = rig.leases.allocate (rig.used());
    const auto second = rig.leases.allocate (rig.used());
    EXPECT_EQ (first, 3);
    EXPECT_EQ (second, 5) << "the id handed out before and the leased one are both taken";
    rig.leases.idsReady = true;
    EXPECT_EQ (rig.lease (0, "B"), 6) << "a fresh lease skips the ids allocate handed out";
}

TEST (StreamIdLeases, FreshIdsChosenAgainstAStoreTheHubNoLongerHoldsAreChosenAgain)
{
    // On its start-up identity the Hub's store is empty: T gets 1 fresh; S brings its own 2.
    LeaseRig rig;
    rig.leases.idsReady = true;
    ASSERT_EQ (rig.lease (0, "T"), 1);
    ASSERT_EQ (rig.lease (2, "S"), 2);
    // Renewing 1 by number does not make it an id that T brought along: startNewStore still counts
    // it among the freshly chosen ones below.
    ASSERT_EQ (rig.lease (1, "T"), 1) << "renewed";

    // The restore hands the Hub its saved project, where 1 and 3 are tracks' streams, until the cache is there.
    EXPECT_EQ (rig.leases.startNewStore(), (std::set<std::uint16_t> { 1 }));
    EXPECT_FALSE (rig.leases.idsReady.load()) << "until the new store is attached";
    rig.streamIds = { 0, 1, 3 };
    rig.leases.nextSendStreamId = 4;
    EXPECT_EQ (rig.lease (1, "T"), 0) << "its old id is not renewed, and no fresh one is ready";
    EXPECT_EQ (rig.lease (2, "S"), 2) << "an id its holder brought stays";
    rig.leases.idsReady = true;
    // An id used by the Hub's streams can still be leased by asking for it. Only fresh choices
    // avoid those ids.
    EXPECT_EQ (rig.lease (1, "T1"), 1) << "the track whose stream 1 is in the saved project takes it back";
    EXPECT_EQ (rig.lease (1, "T"), 4) << "asking for its old id, T is given one chosen against this store";
    EXPECT_EQ (rig.lease (4, "T"), 4);
    EXPECT_EQ (rig.lease (1, "T"), 0) << "and 1 is T1's from then on";
    // Only 4 is returned, since 1 and 2 were asked for by their holders and were not chosen by the
    // table.
    EXPECT_EQ (rig.leases.startNewStore(), (std::set<std::uint16_t> { 4 }));
}

TEST (SendStreamLease, RefusedIdWaitsOneLeaseLifetimeThenTakesAFreshId)
{
    LeaseRig rig;
    rig.leases.idsReady = true;
    ASSERT_EQ (rig.lease (9, "other track"), 9);

    engine::SendStreamLease track;
    std::int32_t sendStreamId = 9; // restored from the project, but another track holds it now
    const auto ask = [&rig] (std::uint16_t preferred) { return rig.lease (preferred, "this track"); };

    const auto startMs = rig.nowMs;
    // The wait is counted from the first refusal, at startMs, so 7999 ms is the last moment at
    // which the track still holds on to 9.
    for (const std::int64_t at : { 0, 4000, 7999 })
    {
        rig.nowMs = startMs + at;
        rig.lease (9, "other track"); // the holder keeps renewing
        EXPECT_FALSE (track.renew (sendStreamId, ask, rig.nowMs)) << at;
        EXPECT_EQ (sendStreamId, 9) << "the track keeps its id while it waits";
    }

    rig.nowMs = startMs + 8000;
    rig.lease (9, "other track");
    EXPECT_TRUE (track.renew (sendStreamId, ask, rig.nowMs));
    // Leasing 9 to the other track had lifted the counter to 10, which is therefore the fresh id.
    EXPECT_EQ (sendStreamId, 10);
    EXPECT_EQ (track.refusedSince(), 0);

    rig.nowMs += 250;
    EXPECT_TRUE (track.renew (sendStreamId, ask, rig.nowMs)) << "the fresh id is renewed as its own";
    EXPECT_EQ (sendStreamId, 10);
}

TEST (SendStreamLease, WithoutAnIdItWaitsUntilTheHubIsReady)
{
    LeaseRig rig;
    engine::SendStreamLease track;
    std::int32_t sendStreamId = 0;
    const auto ask = [&rig] (std::uint16_t preferred) { return rig.lease (preferred, "T"); };

    EXPECT_FALSE (track.renew (sendStreamId, ask, rig.nowMs));
    // However long the wait, a track without an id gets none until idsReady is set, and its id
    // stays 0.
    rig.nowMs += 20000;
    EXPECT_FALSE (track.renew (sendStreamId, ask, rig.nowMs));
    EXPECT_EQ (sendStreamId, 0);

    rig.leases.idsReady = true;
    EXPECT_TRUE (track.renew (sendStreamId, ask, rig.nowMs));
    EXPECT_EQ (sendStreamId, 1);

    // Cutting 70000 down to 16 bits would give 4464, an unrelated stream, so the value is limited
    // to the top of the range and the granted id is written back.
    std::int32_t outOfRange = 70000;
    engine::SendStreamLease other;
    EXPECT_TRUE (other.renew (
        outOfRange, [&rig] (std::uint16_t p) { return rig.lease (p, "U"); }, rig.nowMs));
    EXPECT_EQ (outOfRange, 65535) << "a stored id beyond the range is asked for as 65535";
}

} // namespace
