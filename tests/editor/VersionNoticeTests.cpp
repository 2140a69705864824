#include "editor/window/VersionNotice.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::editor
{
namespace
{
using Peers = std::array<VersionNotice::Peer, 5>;

TEST (VersionNotice, SaysEachChangeOnceAndNamesAnIncompatiblePeerFirst)
{
    VersionNotice notice;
    const juce::String own = "0.99.12";
    Peers peers;
    EXPECT_FALSE (notice.check (peers, own).has_value());

    peers[0] = { true, false, " 0.99.12 " }; // versions compare trimmed
    peers[1] = { false, false, "0.90.0" };   // a link that is not connected is not asked
    peers[2] = { true, false, "" };          // no HELLO version yet
    EXPECT_FALSE (notice.check (peers, own).has_value());

    peers[3] = { true, false, "0.99.13" };
    EXPECT_EQ (notice.check (peers, own), juce::String (kSameVersionAdvice));
    EXPECT_FALSE (notice.check (peers, own).has_value());

    peers[4] = { true, true, "" };
    EXPECT_EQ (notice.check (peers, own), juce::String (kIncompatibleBuildNotice));
    EXPECT_FALSE (notice.check (peers, own).has_value());

    // The incompatible peer left: the mismatch that is still there is said again.
    peers[4] = {};
    EXPECT_EQ (notice.check (peers, own), juce::String (kSameVersionAdvice));
    peers[3].version = "0.99.12";
    EXPECT_EQ (notice.check (peers, own), juce::String());
    EXPECT_FALSE (notice.check (peers, own).has_value());
}
} // namespace
} // namespace kestrove::rewrite::editor
