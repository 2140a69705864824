// Lanes outlive their links: a failed pairing keeps a named or cached lane offline and releases an empty one;
// lanes come back with the project; the lane questions of the user interface; dial records and reconnect
// attempt states.

#include "connectivity/ConnectivityRig.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

// Matched with contains, because the slot number stands before this text and the optional suffix
// after it. The suffix is checked apart with endsWith.
constexpr const char* keptLine =
    ": lane is named/cached - kept offline (D61), nothing released, its dead link cleared so "
    "Reconnect can re-arm it";
constexpr const char* reportedSuffix = " - the attempt seated here never connected, so the failure IS reported";

TEST (KeptLanes, AFailedPairingKeepsANamedOrCachedLaneOfflineAndReportsOnlyAFreshAttempt)
{
    // The first four fields arrange the lane; reported and attempt are what the reap must leave
    // behind. A failure is reported only for a link that neither opened nor received anything.
    struct Case
    {
        const char* what;
        bool named;
        bool connectFirst;
        bool heardFrom;
        bool reported;
        int attempt;
    };
    using S = ConnectivityService;
    // The attempt begun below ends in three ways. With no contact it becomes laneFailed, an opened
    // channel has already settled it to laneIdle, and mere traffic leaves it at laneStarted.
    // Whether the lane is named or only cached makes no difference to the first outcome.
    for (const auto& c :
         { Case { "named, never connected", true, false, false, true, S::laneFailed },
           Case { "cached, never connected", false, false, false, true, S::laneFailed },
           Case { "named, was connected", true, true, false, false, S::laneIdle },
           Case { "named, heard from before its channel opened", true, false, true, false, S::laneStarted } })
    {
        SCOPED_TRACE (c.what);
        const LogWatch log;
        ConnectivityRig rig;
        auto& service = rig.service();
        std::vector<std::uint32_t> failures;
        rig.processor.onPeerConnectFailed = [&failures] (std::uint32_t slot) { failures.push_back (slot); };

        rig.processor.getPeerSlots().ensureSlot (3);
        if (c.named)
            rig.nameLane (3, "Dan");
        else
            rig.cacheChunk (3);
        // Without a begun attempt a failure would leave the lane at laneIdle, as
        // ReconnectAttemptStates shows, and the laneFailed rows could not pass.
        service.noteLaneAttempt (3, ConnectivityService::attemptBegin);
        auto* link = rig.seat (3);
        if (c.connectFirst)
            link->open();
        // The length is passed because the data holds zero bytes; read as a C string it would end
        // after two bytes instead of ten. The channel is deliberately still closed here.
        if (c.heardFrom)
            link->receive (juce::MemoryBlock ("\x06\x02\0\0\0\0\0\0\0\0", 10));
        link->close();
        pumpMessages(); // the posted reap

        const auto line = log.firstLineFrom ("reapFailedPairing slot 3");
        EXPECT_TRUE (line.contains (keptLine)) << line;
        EXPECT_EQ (line.endsWith (reportedSuffix), c.reported) << line;
        // The dead link stays seated, so both must hold: the slot still has a link, and that link
        // is marked dead.
        EXPECT_TRUE (service.hasLink (3) && service.isLinkDead (3));
        EXPECT_TRUE (rig.isPresent (3));
        EXPECT_EQ (service.getLaneAttempt (3), c.attempt);
        // The failure hook can arrive in a later message than the reap itself, so the queue is
        // drained again before the list is compared.
        pumpMessages();
        EXPECT_EQ (failures, c.reported ? std::vector<std::uint32_t> { 3 } : std::vector<std::uint32_t> {});
    }
}

TEST (KeptLanes, AnEmptyUnnamedSlotIsReleasedAndAStaleGenerationIsIgnored)
{
    const LogWatch log;
    ConnectivityRig rig;
    auto& service = rig.service();
    int failures = 0;
    rig.processor.onPeerConnectFailed = [&failures] (std::uint32_t) { ++failures; };

    auto* four = rig.seat (4);
    // Taken before the slot is seated again, so it names the replaced link. A reap carrying it
    // must leave the newer link and its slot alone.
    const auto oldGeneration = service.getLinkGeneration (4);
    rig.seat (4); // a new link replaces it
    // The pointer from the first seating belongs to the replaced link, so it is fetched again
    // before it is used.
    four = rig.linkOf (4);
    service.reapFailedPairing (4, oldGeneration);
    EXPECT_TRUE (rig.isPresent (4));
    EXPECT_FALSE (log.contains ("reapFailedPairing"));

    four->close();
    pumpMessages();
    EXPECT_TRUE (
        log.contains ("reapFailedPairing slot 4: half-open pairing failed and was never a peer - releasing the slot"));
    EXPECT_FALSE (rig.isPresent (4));
    pumpMessages();
    // One failure in total: the close of the second link counts, and the stale reap added nothing.
    EXPECT_EQ (failures, 1);
}

TEST (KeptLanes, LanesAndTheirLastSeenTimesComeBackWithTheProject)
{
    // Declared outside the block so that it outlives the first rig, which is gone before the
    // second one reads the state.
    juce::MemoryBlock blob;
    {
        ConnectivityRig rig;
        ASSERT_TRUE (waitUntil ([&] { return rig.processor.isProjectCacheLoaded(); }));
        // Seated as pairings are, so the lane's store is on disk: the primary slot first, then slots 2 and 3.
        for (const unsigned slot : { 1u, 2u, 3u })
        {
            // Each slot is seated before the next is asked for, which is why the answers run 1, 2,
            // 3 instead of repeating the first free slot.
            ASSERT_EQ (rig.service().acquirePeerSlot (0, 0), slot);
            rig.seat (slot);
        }
        auto* link = rig.linkOf (3);
        link->open();
        rig.nameLane (3, "Dan");
        rig.cacheChunk (3, 0);
        rig.cacheChunk (3, 1);
        // The clock must move before the close, since the close is what stamps the last-seen time.
        rig.clockMs = 1700000123456;
        link->close(); // the peer was last seen now
        pumpMessages();
        EXPECT_EQ (rig.service().getLastSeenMs (3), 1700000123456);
        rig.processor.getStateInformation (blob);
    }

    ConnectivityRig restored;
    restored.processor.setStateInformation (blob.getData(), (int) blob.getSize());
    const auto lanes = restored.service().getKeptLanes();
    // Slots 1 and 2 were seated too but had neither a name nor chunks, so they do not return as
    // kept lanes.
    ASSERT_EQ (lanes.size(), 1u);
    EXPECT_EQ (lanes[0].slot, 3);
    EXPECT_EQ (lanes[0].name, "Dan");
    EXPECT_TRUE (lanes[0].offline);
    EXPECT_EQ (restored.service().getLastSeenMs (3), 1700000123456);
    // Name and last-seen time are there as soon as the state is set, but the chunks arrive later
    // and have to be polled for. Two were cached, at indices 0 and 1.
    EXPECT_TRUE (waitUntil (
        [&]
        {
            int chunks = 0;
            restored.processor.getPeerSlots().withStore (3, [&chunks] (engine::ChunkStore& s)
                                                         { chunks = s.getEntryCount(); });
            return chunks == 2;
        }))
        << "the lane's chunks come back from the project cache";
}

TEST (KeptLanes, LaneStatesForTheUserInterface)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    rig.processor.getPeerSlots().ensureSlot (2);
    EXPECT_EQ (service.getLaneState (2), ConnectivityService::laneNone) << "present but empty";
    EXPECT_EQ (service.getLaneState (4), ConnectivityService::laneNone) << "not present";

    rig.nameLane (2, "Ann");
    struct Case
    {
        const char* broker;
        const char* lanHost;
        int lanPort;
        int route;
        int expected;
    };
    for (const auto& c :
         { Case { "", "", 0, 1, ConnectivityService::laneOfflineNoWayBack },
           Case { "https://broker.test.invalid", "", 0, 1, ConnectivityService::laneOfflineCanRepublish },
           Case { "", "10.77.0.2", 45000, 2, ConnectivityService::laneLanRedial },
           Case { "https://broker.test.invalid", "10.77.0.2", 45000, 1, ConnectivityService::laneOfflineCanRepublish },
           Case { "", "10.77.0.2", 45000, 1, ConnectivityService::laneOfflineNoWayBack },
           Case { "", "10.77.0.2", 0, 2, ConnectivityService::laneOfflineNoWayBack } })
    {
        service.setBrokerBase (c.broker);
        ConnectivityServiceProbe::setLanRoute (service, 2, c.lanHost, c.lanPort, c.route);
        EXPECT_EQ (service.getLaneState (2), c.expected) << c.broker << " " << c.lanHost << ":" << c.lanPort;
    }
}

TEST (KeptLanes, DialRecordsLiveExactlyTwoMinutes)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    const auto now = ConnectivityRig::startMs;
    // The limit is inclusive: a record aged exactly 120000 ms is kept, while the next one, a
    // millisecond older, is dropped. A start time of 0 is far past the limit.
    ConnectivityServiceProbe::addDialAttempt (service, 1, 2, now - 120000);
    ConnectivityServiceProbe::addDialAttempt (service, 2, 2, now - 120001);
    ConnectivityServiceProbe::addDialAttempt (service, 3, 2, 0);
    ConnectivityServiceProbe::addDialAttempt (service, 4, 3, now);
    ConnectivityServiceProbe::addDialAttempt (service, 5, 4, now - 5);

    // The argument is an attempt id, not a slot. Attempt 4 sits on slot 3 and goes; attempt 5 sits
    // on slot 4 and stays.
    service.finishDialAttempt (4);
    const auto left = service.getDialAttempts();
    ASSERT_EQ (left.size(), 2u);
    EXPECT_EQ (left[0].attemptId, 1u);
    EXPECT_EQ (left[1].attemptId, 5u);
}

TEST (KeptLanes, ReconnectAttemptStates)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    using S = ConnectivityService;
    struct Step
    {
        int event;
        int expected;
    };
    // The steps build on one another on a single lane, so their order matters. Dialling and
    // failing count only after a begin, a second begin changes nothing, and a failed lane ignores
    // further dialling until it begins again.
    for (const auto& step : { Step { S::attemptDialling, S::laneIdle }, Step { S::attemptFailed, S::laneIdle },
                              Step { S::attemptBegin, S::laneStarted }, Step { S::attemptBegin, S::laneStarted },
                              Step { S::attemptDialling, S::laneProgressing }, Step { S::attemptFailed, S::laneFailed },
                              Step { S::attemptDialling, S::laneFailed }, Step { S::attemptBegin, S::laneStarted },
                              Step { S::attemptConnected, S::laneIdle } })
    {
        service.noteLaneAttempt (2, step.event);
        EXPECT_EQ (service.getLaneAttempt (2), step.expected) << "event " << step.event;
    }
}

} // namespace
} // namespace kestrove::rewrite::testing
