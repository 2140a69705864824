#include "RtcTestSupport.h"

#include "engine/GatherBudget.h"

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
    const std::int64_t* clock = nullptr;

    bool emitLocalDescription()
    {
        if (descriptionEmitted || !hasDescription)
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
    std::multimap<std::int64_t, std::function<void()>> pending;

    GatherBudget::CallAfterDelay callAfterDelay()
    {
        return [this] (int ms, std::function<void()> f) { pending.emplace (now + ms, std::move (f)); };
    }

    void advanceTo (std::int64_t t)
    {
        while (!pending.empty() && pending.begin()->first <= t)
        {
            now = pending.begin()->first;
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
    bool valid = true; // the slot still holds the transport, the invite stands
    int asked = 0;

    Budget() { transport.clock = &timers.now; }

    void arm()
    {
        scheduleGatherBudget<FakeTransport> (std::function<FakeTransport*()> (
                                                 [this]
                                                 {
                                                     ++asked;
                                                     return valid && !transport.descriptionEmitted ? &transport
                                                                                                   : nullptr;
                                                 }),
                                             3, timers.callAfterDelay());
    }
};

TEST (GatherBudget, ARelayCandidateWithinTheFirst2500MsPublishesAtTheNextPoll)
{
    Budget b;
    testing::LogWatch log;
    b.arm();
    b.timers.advanceTo (250);
    b.transport.relayCandidateSeen = true;
    b.timers.advanceTo (10000);

    EXPECT_EQ (b.transport.emitted, 1);
    EXPECT_EQ (b.transport.emittedAtMs, 300);
    EXPECT_EQ (log.count ("PAIR: slot 3 publishing early - the relay candidate is in hand, so the candidates still "
                          "outstanding are alternatives, not requirements"),
               1);
    EXPECT_EQ (log.count ("publishing at the gather budget cap"), 0);
}

TEST (GatherBudget, PollsEvery100MsFor2500MsThenPublishesAtThe8000MsCap)
{
    Budget b;
    b.transport.relayFirst = true;
    testing::LogWatch log;
    b.arm();
    b.timers.advanceTo (2999);
    EXPECT_EQ (b.asked, 26);                     // at 0, 100, ..., 2500
    EXPECT_TRUE (b.timers.pending.size() == 1); // only the cap is left

    b.transport.relayCandidateSeen = true; // too late for an early publish
    b.timers.advanceTo (7999);
    EXPECT_EQ (b.transport.emitted, 0);

    b.timers.advanceTo (8000);
    EXPECT_EQ (b.transport.emitted, 1);
    EXPECT_EQ (log.count ("PAIR: slot 3 publishing at the gather budget cap - gathering had not finished; shipping the "
                          "candidates we have rather than making the user wait on an interface that may never answer"),
               1);
    EXPECT_EQ (log.count ("relay leg NEVER GATHERED"), 0);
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
        EXPECT_EQ (log.count ("PAIR: slot 3 relay leg NEVER GATHERED (the TURN allocation did not answer inside the "
                              "budget) - this offer went out with the direct candidates only, so it connects "
                              "everywhere except the networks that need the relay"),
                   relayFirst ? 1 : 0);
    }
}

TEST (GatherBudget, AVoidBudgetPublishesNothing)
{
    {
        Budget withdrawn;
        withdrawn.arm();
        withdrawn.timers.advanceTo (1000);
        withdrawn.valid = false; // invite withdrawn, slot torn down or given a new transport
        withdrawn.transport.relayCandidateSeen = true;
        withdrawn.timers.advanceTo (9000);
        EXPECT_EQ (withdrawn.transport.emitted, 0);
        EXPECT_TRUE (withdrawn.timers.pending.empty());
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
