// The session enrollment bookkeeping: which offered capabilities are requested, how often, and when this
// instance mints, re-offers or gives up its own.

#include "cloud/CloudEnrollment.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite
{
namespace
{
using Redeem = CloudEnrollment::Redeem;
using Mint = CloudEnrollment::Mint;

TEST (CloudEnrollment, OnlyPrintableTokensOfEightTo512BytesAreCapabilities)
{
    const struct
    {
        juce::String token;
        bool usable;
    } cases[] = {
        { "abcdefgh", true },     { juce::String::repeatedString ("x", 512), true },
        { "abcdefg", false },     { juce::String::repeatedString ("x", 513), false },
        { "abcd efgh", false },   { "abcd\"efgh", false },
        { "abcd\\efgh", false },  { juce::String::fromUTF8 ("abcdefg\xc3\xa9"), false },
        { "tab\tinside", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (CloudEnrollment::isUsableToken (c.token), c.usable) << c.token;
}

TEST (CloudEnrollment, OfferedCapabilitiesAreAskedAtMostThreeTimesAndAFloodIsRefused)
{
    CloudEnrollment enrollment;
    for (int i = 0; i < CloudEnrollment::maxRedeemRequests; ++i)
        EXPECT_EQ (enrollment.beginRedeem ("prj-a", "token-one"), Redeem::send) << i;
    EXPECT_EQ (enrollment.beginRedeem ("prj-a", "token-one"), Redeem::spent);

    // A spent answer ends a key at once; a retryable one leaves its remaining requests.
    EXPECT_EQ (enrollment.beginRedeem ("prj-a", "token-two"), Redeem::send);
    enrollment.redeemFailed ("prj-a", "token-two", false, true);
    EXPECT_EQ (enrollment.beginRedeem ("prj-a", "token-two"), Redeem::spent);
    EXPECT_EQ (enrollment.beginRedeem ("prj-a", "token-three"), Redeem::send);
    enrollment.redeemFailed ("prj-a", "token-three", false, false);
    EXPECT_EQ (enrollment.beginRedeem ("prj-a", "token-three"), Redeem::send);

    // A forbidden project is never asked again, whatever capability comes for it.
    enrollment.redeemFailed ("prj-b", "token-b", true, true);
    EXPECT_EQ (enrollment.beginRedeem ("prj-b", "token-other"), Redeem::refusedMembership);

    // 64 distinct keys are heard; the 65th is a flood, the known ones still count.
    CloudEnrollment flooded;
    for (int i = 0; i < CloudEnrollment::maxRedeemKeys; ++i)
        EXPECT_EQ (flooded.beginRedeem ("prj-f", "token-" + juce::String (i)), Redeem::send);
    EXPECT_EQ (flooded.beginRedeem ("prj-f", "token-new"), Redeem::flood);
    EXPECT_EQ (flooded.beginRedeem ("prj-f", "token-0"), Redeem::send);

    // The account changes: the refusals and the spent keys are forgotten.
    enrollment.resetForAccount();
    EXPECT_EQ (enrollment.beginRedeem ("prj-b", "token-b"), Redeem::send);
}

TEST (CloudEnrollment, MintsOncePerProjectAndHandleRenewsNearExpiryAndGivesUpAfterFourFailures)
{
    CloudEnrollment enrollment;
    const std::int64_t now = 1'000'000;
    EXPECT_EQ (enrollment.beginMint ("prj-a", "four-word-handle-x", now), Mint::send);
    EXPECT_EQ (enrollment.beginMint ("prj-a", "four-word-handle-x", now), Mint::none) << "one mint at a time";
    EXPECT_TRUE (enrollment.mintAnswered ("prj-a", "four-word-handle-x", "capability-1", now + 600000));

    // Our own capability is never redeemed; it is offered only for the bound project while it lives.
    EXPECT_EQ (enrollment.beginRedeem ("prj-a", "capability-1"), Redeem::own);
    EXPECT_EQ (enrollment.offerFor ("prj-a", now).token, "capability-1");
    EXPECT_TRUE (enrollment.offerFor ("prj-other", now).token.isEmpty());
    EXPECT_TRUE (enrollment.offerFor ("prj-a", now + 600000).token.isEmpty()) << "expired";

    EXPECT_EQ (enrollment.beginMint ("prj-a", "four-word-handle-x", now), Mint::broadcast);
    EXPECT_EQ (enrollment.beginMint ("prj-a", "four-word-handle-x", now + 300001), Mint::send) << "renewed";
    EXPECT_FALSE (enrollment.mintAnswered ("prj-a", "four-word-handle-x", "short", 0));

    for (int i = 0; i < CloudEnrollment::maxMintFailures; ++i)
    {
        EXPECT_EQ (enrollment.beginMint ("prj-a", "four-word-handle-x", now + 300001), Mint::send) << i;
        enrollment.mintFailed();
    }
    EXPECT_EQ (enrollment.beginMint ("prj-a", "four-word-handle-x", now + 300001), Mint::none) << "given up";
    EXPECT_EQ (enrollment.beginMint ("prj-b", "four-word-handle-x", now), Mint::send) << "another project";
}

} // namespace
} // namespace kestrove::rewrite
