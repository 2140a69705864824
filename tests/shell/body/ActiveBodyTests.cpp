// The session body: the playlist over the whole body, the places held for the coverage block and the digest
// panel, and a lane header press turned into the popover or colour picker request of that lane.

#include "shell/body/ActiveBody.h"
#include "shell/playlist/PlaylistFixtures.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
struct Themed : juce::Component, tokens::TokenHolder
{
};

TEST (ActiveBody, ThePlaylistFillsTheBodyAndTheHeldPartsSitWhereTheyBelong)
{
    shell::ActiveBody body;
    body.applyTokens (&probeTokens());
    Themed coverage, digest;
    body.setCoverageBlock (&coverage);
    body.setDigestPanel (&digest);
    digest.setSize (320, 26 * 2 + 40);
    body.setBounds (0, 52, 1056, 816);

    EXPECT_EQ (body.playlist.getBounds(), juce::Rectangle<int> (0, 0, 1056, 816));
    EXPECT_TRUE (body.playlist.isVisible());
    // The coverage block: the whole body, under the playlist, never shown; the theme reached it.
    EXPECT_EQ (coverage.getBounds(), body.getLocalBounds());
    EXPECT_FALSE (coverage.isVisible());
    EXPECT_LT (body.getIndexOfChildComponent (&coverage), body.getIndexOfChildComponent (&body.playlist));
    EXPECT_EQ (coverage.getTokens(), &probeTokens());
    // The digest panel: 12 px in from the playlist's right edge, 36 below its top, over it; its size is its own.
    EXPECT_EQ (digest.getBounds(), juce::Rectangle<int> (1056 - 332, 36, 320, 92));
    EXPECT_GT (body.getIndexOfChildComponent (&digest), body.getIndexOfChildComponent (&body.playlist));
    EXPECT_EQ (digest.getTokens(), &probeTokens());

    body.setSize (800, 600);
    EXPECT_EQ (coverage.getBounds(), juce::Rectangle<int> (0, 0, 800, 600));
    EXPECT_EQ (digest.getPosition(), juce::Point<int> (800 - 332, 36));

    // Taken out again, they are no longer children; the body outlives neither.
    body.setCoverageBlock (nullptr);
    body.setDigestPanel (nullptr);
    EXPECT_EQ (coverage.getParentComponent(), nullptr);
    EXPECT_EQ (digest.getParentComponent(), nullptr);
}

TEST (ActiveBody, ALaneHeaderPressOpensThePeersPopoverOrTheOwnColourPicker)
{
    shell::ActiveBody body;
    body.applyTokens (&probeTokens());
    body.setBounds (0, 0, 1000, 500);
    body.playlist.setLanes (twoPeers());
    juce::StringArray raised;
    body.onOpenPeerPopover = [&] (int slot, juce::Rectangle<int> anchor)
    { raised.add ("popover " + juce::String (slot) + " " + anchor.toString()); };

    // Without a colour picker bound, the own lane's press raises nothing.
    auto& own = *body.playlist.getLane (0);
    clickAt (own, 18.0f, 18.0f);
    EXPECT_TRUE (raised.isEmpty());

    body.onOpenColourPicker = [&] (juce::Rectangle<int> anchor) { raised.add ("colour " + anchor.toString()); };
    clickAt (own, 18.0f, 18.0f);
    auto& peer = *body.playlist.getLane (2);
    clickAt (peer, 60.0f, 50.0f);
    const auto ownAt = body.getLocalPoint (&own, juce::Point<int> (18, 18));
    const auto peerAt = body.getLocalPoint (&peer, juce::Point<int> (60, 50));
    juce::StringArray expected;
    expected.add ("colour " + juce::Rectangle<int> (ownAt.x, ownAt.y, 1, 1).toString());
    expected.add ("popover 2 " + juce::Rectangle<int> (peerAt.x, peerAt.y, 1, 1).toString());
    EXPECT_EQ (raised, expected);

    // After a rebuild without the peers, a press on the lane left still reaches the body.
    body.playlist.setLanes ({ laneSpec (0) });
    body.onOpenPeerPopover = nullptr;
    clickAt (*body.playlist.getLane (0), 18.0f, 18.0f);
    EXPECT_EQ (raised.size(), 3);
}
} // namespace
} // namespace kestrove::rewrite::testing
