// Choosing a slot for a new pairing: the preferred slot, the ghost sweep, a full session, reclaiming the oldest
// half-open attempt, lanes full, and the primary slot that is never freed.

#include "connectivity/ConnectivityRig.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

// The tests put slots into a chosen state through the rig (linked, seated without an open link,
// dead, or holding a kept lane) and then ask acquirePeerSlot for a seat, which answers with the
// slot number or 0 for a refusal. Refusal callbacks are posted, so they are counted only after
// pumpMessages has run. Each test builds its own rig, and the ones that check log lines create the
// LogWatch before it. The last two tests cover the primary slot's teardown and slot numbers
// outside the valid range.
TEST (SlotSeating, APreferredSlotIsTakenUnlessItsLinkIsAlive)
{
    ConnectivityRig rig;
    auto& service = rig.service();

    // Alive: slot 2's link is open, so the pairing goes elsewhere (the free primary slot).
    rig.connect (2);
    rig.nameLane (2, "Ann");
    EXPECT_EQ (service.acquirePeerSlot (2, ConnectivityService::flagExpectLaneName), 1u);

    // Dead: slot 3's link failed; it is torn down keeping its lane, then taken, expecting its person when asked.
    for (const unsigned flags : { 0u, ConnectivityService::flagExpectLaneName })
    {
        // The second pass starts from what the first left behind: slot 3 taken, without a link,
        // its lane kept. Connecting again gives it a new link to fail.
        auto* three = rig.connect (3);
        rig.nameLane (3, "Bea");
        three->close();
        ASSERT_TRUE (service.isLinkDead (3));
        EXPECT_EQ (service.acquirePeerSlot (3, flags), 3u);
        EXPECT_FALSE (service.hasLink (3));
        EXPECT_TRUE (service.isLaneKept (3));
        // The lane is kept in both passes, but its name is expected only when the flag asks for
        // it.
        EXPECT_EQ (service.getExpectedName (3), flags != 0 ? "Bea" : "");
    }
}

TEST (SlotSeating, DeadNeverNamedGhostsAreSweptBeforeSeating)
{
    const LogWatch log;
    ConnectivityRig rig;
    auto& service = rig.service();

    // Occupies the primary slot without opening its link, so that seating has to look further.
    rig.seat (1);
    rig.seat (3)->close(); // failed before anyone connected; its reap is still posted
    ASSERT_TRUE (service.isLinkDead (3));

    // The answer is 2, the lowest free slot, and not the swept 3: the sweep runs even when another
    // slot is available.
    EXPECT_EQ (service.acquirePeerSlot (0, 0), 2u);
    EXPECT_TRUE (log.contains ("sweeping dead never-named ghost on slot 3"));
    // No messages have been pumped yet, so it is the sweep that removed the slot and not the
    // posted reap.
    EXPECT_FALSE (rig.isPresent (3));
}

TEST (SlotSeating, AFullSessionRefusesASixthPeer)
{
    ConnectivityRig rig;
    int sessionFull = 0, lanesFull = 0;
    rig.processor.onSessionFull = [&] { ++sessionFull; };
    rig.processor.onPeerLanesFull = [&] { ++lanesFull; };

    for (unsigned slot = 1; slot <= 5; ++slot)
        rig.connect (slot);
    EXPECT_EQ (rig.service().acquirePeerSlot (0, 0), 0u);
    EXPECT_EQ (sessionFull, 0) << "posted, not called";
    pumpMessages();
    EXPECT_EQ (sessionFull, 1);
    // Five connected peers count as a full session; the lanes callback is for slots held by kept
    // lanes.
    EXPECT_EQ (lanesFull, 0);
}

TEST (SlotSeating, TheOldestHalfOpenAttemptIsReclaimedAndTheLowerSlotWinsATie)
{
    const LogWatch log;
    ConnectivityRig rig;
    auto& service = rig.service();

    rig.connect (1);
    // New slots come in order 2..5; slots 2 and 4 start at the same millisecond.
    const auto t0 = ConnectivityRig::startMs;
    // The clock is set before each acquire so that the attempts get different ages. Seating the
    // slot gives it a link that is not yet open, which makes it half-open and sends the next
    // acquire to the following slot.
    for (const auto& [slot, at] :
         { std::pair<unsigned, std::int64_t> { 2, t0 }, { 3, t0 + 10 }, { 4, t0 }, { 5, t0 + 20 } })
    {
        rig.clockMs = at;
        ASSERT_EQ (service.acquirePeerSlot (0, 0), slot);
        rig.seat (slot);
    }

    // The ages are now 5000 ms for slots 2 and 4, 4990 for slot 3 and 4980 for slot 5. Slots 2 and
    // 4 tie as oldest and the lower number wins; slot 1 is connected and so is no candidate.
    rig.clockMs = t0 + 5000;
    EXPECT_EQ (service.acquirePeerSlot (0, 0), 2u);
    EXPECT_TRUE (
        log.contains ("registry exhausted by half-open attempts - reclaiming the oldest (slot 2, age 5000 ms)"));
    // Reclaiming tears down the old link before the slot is handed out, and the other half of the
    // tie keeps its own.
    EXPECT_FALSE (service.hasLink (2));
    EXPECT_TRUE (service.hasLink (4));
}

TEST (SlotSeating, EverySlotHoldingAKeptLaneMeansLanesFull)
{
    ConnectivityRig rig;
    int sessionFull = 0, lanesFull = 0;
    rig.processor.onSessionFull = [&] { ++sessionFull; };
    rig.processor.onPeerLanesFull = [&] { ++lanesFull; };

    // Restored lanes have no link, so nobody is connected and yet no slot is free.
    for (unsigned slot = 1; slot <= 5; ++slot)
        rig.service().restoreKeptLane (slot, "Lane " + juce::String (slot), 1000);
    EXPECT_EQ (rig.service().acquirePeerSlot (0, 0), 0u);
    pumpMessages();
    EXPECT_EQ (lanesFull, 1);
    EXPECT_EQ (sessionFull, 0);
    // The refusal must not drop a kept lane to make room.
    EXPECT_EQ (rig.service().getKeptLanes().size(), 5u);
}

TEST (SlotSeating, ThePrimarySlotIsReusedButNeverFreed)
{
    const LogWatch log;
    ConnectivityRig rig;
    auto& service = rig.service();
    const auto primary = (unsigned) rig.processor.getPrimaryPeerSlot();

    EXPECT_EQ (service.acquirePeerSlot (0, 0), primary);
    rig.connect (primary);
    // Asks for the slot to be released as well; for the primary slot only the link goes, and the
    // slot stays present and can be seated again.
    service.teardownSlot (primary, true);

    EXPECT_TRUE (log.contains ("teardownSlot " + juce::String (primary) + " ENTER (releaseSlot=1, destroying=0)"));
    EXPECT_TRUE (rig.isPresent (primary));
    EXPECT_FALSE (service.hasLink (primary));
    EXPECT_EQ (rig.processor.getConnectedPeerCount(), 0);
    EXPECT_EQ (service.acquirePeerSlot (0, 0), primary);
}

TEST (SlotSeating, SlotNumbersOutsideOneToFiveChangeNothing)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    rig.connect (2);
    // Starts with one row, so that finding it empty after the first call proves the call cleared
    // it.
    std::vector<ConnectivityService::OutstandingRow> rows { {} };

    // The values just below and just above the range, and the largest 32-bit unsigned, which would
    // turn into -1 in a signed int.
    for (const unsigned slot : { 0u, 6u, 0xffffffffu })
    {
        // Bringing up a transport is the one call here that throws; the others must return
        // quietly.
        EXPECT_THROW (service.bringUpSlotTransport (slot, true, {}, {}, {}, false), std::runtime_error);
        service.applyPeerGating (slot);
        service.setSendAllowed (slot, false);
        service.setReceiveAllowed (slot, false);
        service.resetLaneState (slot);
        service.teardownSlot (slot, true);
        service.releaseHostAttemptSlot (slot);
        service.reapFailedPairing (slot, 1);
        service.noteLaneAttempt (slot, ConnectivityService::attemptBegin);
        service.markLaneAttemptFailed (slot);
        service.restoreKeptLane (slot, "Ann", 1);
        service.handlePeerConnected (slot, 0);
        service.handlePeerDisconnected (slot, 0);
        service.onPeerMessage (slot, juce::MemoryBlock (4, true), 0);
        service.schedulePairingDeadline (slot, 10);
        service.getOutstandingByStream (slot, rows);

        EXPECT_EQ (service.getLaneAttempt (slot), 0);
        EXPECT_EQ (service.getLaneState (slot), 0);
        // An invalid slot reads as engaged, unlike the other queries, which answer 0, false or
        // empty.
        EXPECT_TRUE (service.isSlotEngaged (slot));
        EXPECT_FALSE (service.isLaneKept (slot));
        EXPECT_FALSE (service.hasLink (slot));
        EXPECT_EQ (service.getLastSeenMs (slot), 0);
        EXPECT_TRUE (rows.empty());
    }
    // Runs whatever the calls may have posted, so that a late effect would show in the checks
    // below.
    pumpMessages();
    // The deadline calls above asked for 10 ms, so a timer of that length would mean one was
    // scheduled for an invalid slot.
    EXPECT_EQ (rig.timers.count (10), 0);
    EXPECT_EQ (rig.processor.getConnectedPeerCount(), 1);
    EXPECT_TRUE (service.isLinkOpen (2));
    EXPECT_EQ (rig.processor.getPeerSlots().getSlotCount(), 2) << "only the primary slot and slot 2";
}

} // namespace
} // namespace kestrove::rewrite::testing
