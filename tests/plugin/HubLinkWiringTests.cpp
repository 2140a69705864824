// The processor's side of the hub link: the role at start-up, role changes and what they re-publish.

#include "plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

using Link = HubLinkOrchestrator;

TEST (HubLinkWiring, TheFirstInstanceIsTheHubAndTheNextLinkToIt)
{
    PluginProcessor hub (false);
    PluginProcessor track (false);
    PluginProcessor midiTrack (true);
    ASSERT_EQ (hub.getInstanceRole(), Link::roleHub);
    EXPECT_EQ (track.getInstanceRole(), Link::roleSend);
    EXPECT_EQ (midiTrack.getInstanceRole(), Link::roleSend);

    // The Hub hands out stream ids once its project cache is attached; then only the track's own choice stops
    // it from contributing.
    ASSERT_TRUE (waitUntil ([&] { return hub.isProjectCacheLoaded(); }));
    track.getHubLink().serviceTrackLink();
    EXPECT_EQ (track.getHubLink().linkStatus.load(), Link::statusContributeOff);
    EXPECT_GT (track.getSendStreamId(), 0);

    // A Hub that becomes a track is no longer found; the track learns it on its next pass.
    hub.setInstanceRole (Link::roleSend);
    track.getHubLink().serviceTrackLink();
    EXPECT_EQ (track.getHubLink().linkStatus.load(), Link::statusNoHub);

    // And back: the re-published entry carries the Hub again.
    hub.setInstanceRole (Link::roleHub);
    track.getHubLink().serviceTrackLink();
    EXPECT_EQ (track.getHubLink().linkStatus.load(), Link::statusContributeOff);
}

TEST (HubLinkWiring, ADestroyedHubLeavesItsTracksWithoutAHub)
{
    auto hub = std::make_unique<PluginProcessor> (false);
    PluginProcessor track (false);
    track.setInstanceRole (Link::roleReceive);
    EXPECT_EQ (track.getHubLink().linkStatus.load(), Link::statusNoSource);

    hub.reset();
    track.getHubLink().serviceTrackLink();
    EXPECT_EQ (track.getHubLink().linkStatus.load(), Link::statusNoHub);
    // With nobody left, a new instance is the Hub again.
    PluginProcessor next (false);
    EXPECT_EQ (next.getInstanceRole(), Link::roleHub);
}

} // namespace
} // namespace kestrove::rewrite::testing
