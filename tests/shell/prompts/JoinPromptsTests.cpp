// The rejoin identity question as built from the kept lanes, and the window's bookkeeping of nearby pairing
// requests.

#include "shell/prompts/JoinIdentity.h"
#include "shell/prompts/LanConsentPrompt.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using shell::joinidentity::KeptLane;

// Joining by code is asked through the window's join (tests/editor CodeJoin); the nearby request's question is
// built here from the kept lanes it is given.
TEST (JoinIdentityPrompt, AsksANearbyRequesterOnlyForExactlyOneOfflineKeptLaneOfTheirName)
{
    struct Case
    {
        const char* what;
        std::vector<KeptLane> lanes;
        juce::String requester;
        std::uint32_t slot; // 0: no question
        juce::String title;
    };
    const std::vector<Case> cases {
        { "case and blanks ignored",
          { { 2, "ann", true }, { 4, "Bo", true } },
          "  ANN ",
          2,
          "Is this the same ANN as before?" },
        { "a live lane does not count", { { 2, "Ann", false } }, "Ann", 0, {} },
        { "two lanes of that name", { { 2, "Ann", true }, { 4, "ANN", true } }, "Ann", 0, {} },
        { "no lane of that name", { { 2, "Bo", true } }, "Ann", 0, {} },
        { "a blank requester", { { 2, "Ann", true } }, " ", 0, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto prompt = shell::joinidentity::promptForNearbyRequest (c.lanes, c.requester);
        EXPECT_EQ (prompt.ask, c.slot != 0);
        EXPECT_EQ (prompt.reuseSlot, c.slot);
        EXPECT_EQ (prompt.title, c.title);
        if (! prompt.ask)
        {
            EXPECT_TRUE (prompt.body.isEmpty() && prompt.joinLabel.isEmpty() && prompt.newLabel.isEmpty());
        }
    }

    const auto prompt = shell::joinidentity::makePrompt (5, "  Cy ", false);
    EXPECT_EQ (prompt.body, "A lane named Cy is already here with the audio you received from them. Put them back in "
                            "it, or add this person as a new collaborator.");
    EXPECT_EQ (prompt.joinLabel, "Join as Cy");
    EXPECT_EQ (prompt.newLabel, "Add as new");
    EXPECT_FALSE (shell::joinidentity::makePrompt (0, "Cy", true).ask);
}

TEST (LanConsentPrompt, TracksTheLastEightPromptsAndSaysEachExpiryOnce)
{
    shell::LanConsentPrompt consent;
    for (std::uint64_t id = 1; id <= 9; ++id)
    {
        const auto action = consent.onRequest (id);
        EXPECT_TRUE (action.raise);
        EXPECT_EQ (action.dismissToastId, -1);
        consent.setNewestToastId ((int) id * 10);
    }
    EXPECT_EQ (consent.promptedCount(), 8u);
    EXPECT_EQ (consent.toastIdOf (1), -1) << "pushed out: its toast stays, untracked";

    // The first request's expiry still tells the user, without a prompt to take away.
    auto expired = consent.onExpired (1);
    EXPECT_TRUE (expired.expired);
    EXPECT_EQ (expired.dismissToastId, -1);
    expired = consent.onExpired (2);
    EXPECT_EQ (expired.dismissToastId, 20);
    EXPECT_TRUE (expired.expired);
    EXPECT_FALSE (consent.onExpired (2).expired) << "a second expiry of the same request says nothing";
    EXPECT_FALSE (consent.onExpired (0).expired);

    // The same request again replaces its prompt.
    const auto again = consent.onRequest (5);
    EXPECT_EQ (again.dismissToastId, 50);
    EXPECT_TRUE (again.raise);
    EXPECT_TRUE (consent.forget (5));
    EXPECT_FALSE (consent.forget (5));

    // Sixteen expiries are remembered, the oldest then forgotten.
    for (std::uint64_t id = 100; id < 117; ++id)
        consent.onExpired (id);
    EXPECT_TRUE (consent.onExpired (100).expired);
    EXPECT_FALSE (consent.onExpired (116).expired);
}
} // namespace
} // namespace kestrove::rewrite::testing
