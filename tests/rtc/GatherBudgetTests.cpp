#include "support/LogWatch.h"

#include "engine/rtc/GatherBudget.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrove::rewrite::engine
{
namespace
{
/** Stands in for the transport: what the budget reads and calls. */
struct FakeTransport
{
    bool relayCandidateSeen = false;
    bool relayFirst = false;
    bool hasDescription = true;
    bool descriptionEmitted = false;
    int emitted = 0;
    std::int64_t emittedAtMs = -1;
    // Budget sets this for `transport` and leaves it null for `other`, so a successful emit on
    // `other` would dereference null.
    const std::int64_t* clock = nullptr;

    // Succeeds at most once. A repeated call, or one without a description, returns false and
    // leaves the count and the time untouched.
    bool emitLocalDescription()
    {
        if (descriptionEmitted || ! hasDescription)
            return false;
        descriptionEmitted = true;
        ++emitted;
        emittedAtMs = *clock;
        return true;
    }
};

struct Timers
{
    std::int64_t now = 0;
    // Keyed by absolute due time. Being a multimap it keeps callbacks that fall due in the same
    // millisecond and yields them in the order they were added.
    std::multimap<std::int64_t, std::function<void()>> pending;

    GatherBudget::CallAfterDelay callAfterDelay()
    {
        // The delay counts from `now`, which advanceTo sets to the due time of the callback it is
        // running. A poll that re-arms itself for 100 ms at 300 is therefore due at 400, even
        // inside advanceTo (10000).
        return [this] (int ms, std::function<void()> f) { pending.emplace (now + ms, std::move (f)); };
    }

    void advanceTo (std::int64_t t)
    {
        while (! pending.empty() && pending.begin()->first <= t)
        {
            now = pending.begin()->first;
            // Taken out of the map before it runs, because f may schedule more. The loop looks at
            // begin() afresh and also runs those that fall due by t.
            auto f = std::move (pending.begin()->second);
            pending.erase (pending.begin());
            f();
        }
        now = t;
    }
};

struct Budget
{
    Timers timers;
    FakeTransport transport;
    FakeTransport other;
    bool inviteStands = true;              // the owner exists and its invite generation is unchanged
    FakeTransport* slotHolds = &transport; // what slot 3 holds now
    int asked = 0;

    // clock and slotHolds point into this object, so a Budget must stay where it was built.
    Budget() { transport.clock = &timers.now; }

    std::function<FakeTransport*()> target (std::uint32_t slot = 3)
    {
        // Both lambdas read the fixture when they are called, so changing inviteStands or
        // slotHolds after arming takes effect at the next poll.
        return gatherBudgetTarget<FakeTransport> (
            &transport, slot,
            [this]
            {
                ++asked;
                return inviteStands;
            },
            [this] (std::uint32_t s) { return s == 3 ? slotHolds : nullptr; });
    }

    void arm() { scheduleGatherBudget<FakeTransport> (target(), 3, timers.callAfterDelay()); }
};

TEST (GatherBudget, ARelayCandidateWithinTheFirst2500MsPublishesAtTheNextPoll)
{
    Budget b;
    testing::LogWatch log;
    b.arm();
    b.timers.advanceTo (250);
    b.transport.relayCandidateSeen = true;
    // The polls at 0, 100 and 200 saw no candidate and the one at 300 does. Running on past 8000
    // also shows that the cap does not publish a second time.
    b.timers.advanceTo (10000);

    EXPECT_EQ (b.transport.emitted, 1);
    EXPECT_EQ (b.transport.emittedAtMs, 300);
    EXPECT_EQ (
        log.countOccurrences ("PAIR: slot 3 publishing early - the relay candidate is in hand, so the candidates still "
                              "outstanding are alternatives, not requirements"),
        1);
    EXPECT_EQ (log.countOccurrences ("publishing at the gather budget cap"), 0);
}

TEST (GatherBudget, PollsEvery100MsFor2500MsThenPublishesAtThe8000MsCap)
{
    Budget b;
    b.transport.relayFirst = true;
    testing::LogWatch log;
    b.arm();
    b.timers.advanceTo (2999);
    EXPECT_EQ (b.asked, 26);                    // at 0, 100, ..., 2500
    EXPECT_TRUE (b.timers.pending.size() == 1); // only the cap is left

    b.transport.relayCandidateSeen = true; // too late for an early publish
    b.timers.advanceTo (7999);
    EXPECT_EQ (b.transport.emitted, 0);

    b.timers.advanceTo (8000);
    EXPECT_EQ (b.transport.emitted, 1);
    EXPECT_EQ (log.countOccurrences (
                   "PAIR: slot 3 publishing at the gather budget cap - gathering had not finished; shipping the "
                   "candidates we have rather than making the user wait on an interface that may never answer"),
               1);
    // The description is relay first, but the candidate was seen before the cap, so its absence
    // must not be reported.
    EXPECT_EQ (log.countOccurrences ("relay leg NEVER GATHERED"), 0);
}

TEST (GatherBudget, NamesAMissingRelayLegOnlyForARelayFirstDescription)
{
    for (bool relayFirst : { false, true })
    {
        Budget b;
        b.transport.relayFirst = relayFirst;
        testing::LogWatch log;
        b.arm();
        b.timers.advanceTo (8000);
        EXPECT_EQ (b.transport.emitted, 1);
        EXPECT_EQ (log.countOccurrences (
                       "PAIR: slot 3 relay leg NEVER GATHERED (the TURN allocation did not answer inside the "
                       "budget) - this offer went out with the direct candidates only, so it connects "
                       "everywhere except the networks that need the relay"),
                   relayFirst ? 1 : 0);
    }
}

TEST (GatherBudget, TouchesTheTransportOnlyWhileTheInviteStandsAndTheSlotStillHoldsIt)
{
    struct Case
    {
        const char* name;
        std::uint32_t slot;
        bool inviteStands;
        bool slotHoldsOther;
        bool emitted;
        bool valid;
    };
    const Case cases[] = {
        { "valid", 3, true, false, false, true },
        { "invite withdrawn", 3, false, false, false, false },
        { "slot given another transport", 3, true, true, false, false },
        { "already published", 3, true, false, true, false },
        { "slot 0", 0, true, false, false, false },
        { "slot 6", 6, true, false, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Budget b;
        b.inviteStands = c.inviteStands;
        if (c.slotHoldsOther)
            b.slotHolds = &b.other;
        b.transport.descriptionEmitted = c.emitted;
        EXPECT_EQ (b.target (c.slot)(), c.valid ? &b.transport : nullptr);
    }
}

TEST (GatherBudget, AVoidBudgetPublishesNothing)
{
    for (const bool withdrawn : { true, false })
    {
        SCOPED_TRACE (withdrawn ? "invite withdrawn" : "slot torn down");
        Budget b;
        b.arm();
        b.timers.advanceTo (1000);
        if (withdrawn)
            b.inviteStands = false;
        else
            b.slotHolds = nullptr;
        // Set at 1000, well inside the 2500 ms of polling, so a budget that still stood would
        // publish at the next poll.
        b.transport.relayCandidateSeen = true;
        b.timers.advanceTo (9000);
        EXPECT_EQ (b.transport.emitted, 0);
        EXPECT_TRUE (b.timers.pending.empty());
    }
    {
        Budget noDescriptionYet;
        noDescriptionYet.transport.hasDescription = false;
        noDescriptionYet.arm();
        noDescriptionYet.timers.advanceTo (9000);
        EXPECT_EQ (noDescriptionYet.transport.emitted, 0);
    }
}

} // namespace
} // namespace kestrove::rewrite::engine
