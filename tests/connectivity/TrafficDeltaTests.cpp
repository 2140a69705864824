#include "connectivity/ConnectivityRig.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrove::rewrite::testing
{
namespace
{
void expectBucket (const TrafficBucket& bucket, std::uint64_t sent, std::uint64_t received, int peers, const char* what)
{
    EXPECT_EQ (bucket.bytesSent, sent) << what;
    EXPECT_EQ (bucket.bytesReceived, received) << what;
    EXPECT_EQ (bucket.peers, peers) << what;
}

TEST (TrafficDeltas, CountsEachSlotByItsPathAndAReplacedLinkWhole)
{
    ConnectivityRig rig;
    auto* relayed = rig.seat (2);
    auto* direct = rig.seat (3);
    auto* unknown = rig.seat (4);
    relayed->candidateType = 4;
    direct->candidateType = 2;
    unknown->candidateType = 0;

    relayed->extraBytesSent = 1000;
    relayed->receivedBytes = 400;
    direct->receivedBytes = 70;
    unknown->extraBytesSent = 5;
    auto first = rig.service().takeTrafficDeltas();
    expectBucket (first.relay, 1000, 400, 1, "relay");
    expectBucket (first.direct, 0, 70, 1, "direct");
    expectBucket (first.unknown, 5, 0, 1, "unknown");

    // Only what moved since counts; a slot that moved nothing is no peer of the window.
    relayed->extraBytesSent = 1600;
    auto second = rig.service().takeTrafficDeltas();
    expectBucket (second.relay, 600, 0, 1, "relay, second window");
    expectBucket (second.direct, 0, 0, 0, "direct, second window");

    // A new link in slot 2 starts its counters again: below the old ones, it counts whole.
    rig.service().teardownSlot (2, false);
    auto* replacement = rig.seat (2);
    replacement->candidateType = 1;
    replacement->extraBytesSent = 300;
    replacement->receivedBytes = 20;
    auto third = rig.service().takeTrafficDeltas();
    expectBucket (third.direct, 300, 20, 1, "replaced link");
    expectBucket (third.relay, 0, 0, 0, "replaced link");

    // A new link that has already moved more than the old one had when it was last read counts whole too.
    replacement->extraBytesSent = 5000;
    replacement->receivedBytes = 900;
    (void) rig.service().takeTrafficDeltas();
    rig.service().teardownSlot (2, false);
    auto* busier = rig.seat (2);
    busier->candidateType = 4;
    busier->extraBytesSent = 7000;
    busier->receivedBytes = 1200;
    auto fourth = rig.service().takeTrafficDeltas();
    expectBucket (fourth.relay, 7000, 1200, 1, "replaced by a busier link");
    expectBucket (fourth.direct, 0, 0, 0, "replaced by a busier link");
}
TEST (TrafficDeltas, SumsOfHugeCountersStopAtTheTopInsteadOfWrapping)
{
    ConnectivityRig rig;
    constexpr std::uint64_t half = std::uint64_t { 1 } << 63;
    for (int slot : { 2, 3 })
    {
        auto* link = rig.seat (slot);
        link->candidateType = 4;
        link->extraBytesSent = half + 1;
        link->receivedBytes = 9;
    }
    const auto deltas = rig.service().takeTrafficDeltas();
    expectBucket (deltas.relay, std::numeric_limits<std::uint64_t>::max(), 18, 2, "two relayed links");
}
} // namespace
} // namespace kestrove::rewrite::testing
