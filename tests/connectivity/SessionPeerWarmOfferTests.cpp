// A whole instance (tools/sessionpeer) in a network namespace gathers its relay-first host offer at start-up,
// ahead of the Invite click: relay credentials from the stand-in cloud over HTTPS, the allocation from coturn in
// a second namespace, the code from the stand-in broker.

#include "support/BrokerStandIn.h"
#include "support/CloudStandIn.h"
#include "support/LogWatch.h"
#include "support/NetNamespace.h"
#include "support/SessionLab.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"
#include "support/TurnRelay.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int lineWaitMs = labWaitMs;
constexpr int warmOfferGatherMs = 4000;
constexpr int relayAttempts = 4;
constexpr const char* warmBearer = "tok-warm-offer";
constexpr const char* preWarmingLine = "PAIR: pre-warming a relay-first host offer";
constexpr const char* readyLine = "PAIR: warm relay-first offer READY";
constexpr const char* withoutRelayLine = "PAIR: warm offer built WITHOUT its relay leg";

/** The candidate lines of an SDP. */
juce::StringArray candidateLinesOf (const juce::String& sdp)
{
    juce::StringArray candidates;
    for (const auto& line : juce::StringArray::fromLines (sdp))
        if (line.startsWith ("a=candidate:"))
            candidates.add (line);
    return candidates;
}

TEST (SessionPeerWarmOffer, StartUpGathersARelayFirstOfferThatIsAdoptedAndGoesOutWithoutTheRelayWhenItIsStopped)
{
    TAVORINE_HTTPS_TEST();
    if (const auto why = NetNamespaces::unavailableReason(); why.isNotEmpty())
        GTEST_SKIP() << "skipped: " << why;

    TempDir folder ("tavorine-warmoffer");
    NetNamespaces lab ({ "alpha", "t" });
    ASSERT_TRUE (lab.ready());
    TurnRelay relay (lab, "t", folder / "relay");
    ASSERT_TRUE (relay.ready());
    CloudStandIn cloud (TrustedHttps::material().trusted, folder / "cloud", lab, "alpha");
    ASSERT_TRUE (cloud.ready()) << cloud.startupOutput();
    cloud.account (warmBearer);
    cloud.turnReply ("{\"iceServers\":[{\"urls\":\"turn:" + relay.address() + ":" + juce::String (TurnRelay::port) +
                     "?transport=udp\",\"username\":\"" + TurnRelay::user + "\",\"credential\":\"" +
                     TurnRelay::password + "\"}]}");
    BrokerStandIn broker (folder.path().getChildFile ("broker.sqlite"));
    ASSERT_TRUE (broker.ready());
    const auto brokerOrigin = broker.startIn (lab, "alpha");
    ASSERT_TRUE (brokerOrigin.isNotEmpty());

    const auto settings = folder / "alpha";
    settings.createDirectory();
    juce::StringPairArray environment;
    environment.set ("TAVORINE_SETTINGS_DIR", settings.getFullPathName());
    environment.set ("TAVORINE_CLOUD_API_BASE", cloud.apiOrigin());
    environment.set ("TAVORINE_ACCOUNT_BEARER", warmBearer);
    environment.set ("TAVORINE_BROKER_BASE", brokerOrigin);
    auto driver = lab.start ("alpha", { TAVORINE_SESSIONPEER_EXE, "--name", "alpha" }, environment);
    ASSERT_TRUE (driver->waitForLine ("ready", lineWaitMs).isNotEmpty());
    const auto logOf = [&] { return settings.getChildFile ("diagnostics.log").loadFileAsString(); };

    // One warm offer: after the first (start-up's own), the last invite is withdrawn and a fresh offer asked for.
    // Waits until it is READY, publishes it with an invite and returns the log written since it was asked for.
    juce::String parkedOffer;
    bool inviteOpen = false;
    const auto withdraw = [&]
    {
        driver->writeLine ("withdraw");
        inviteOpen = driver->waitForLine ("withdrawn=", lineWaitMs).isEmpty();
        return ! inviteOpen;
    };
    const auto warmOfferPublished = [&] (bool fresh) -> juce::String
    {
        auto from = 0;
        if (fresh)
        {
            if (inviteOpen && ! withdraw())
                return {};
            from = logOf().length();
            driver->writeLine ("prewarm");
            if (driver->waitForLine ("prewarming=", lineWaitMs).isEmpty())
                return {};
        }
        if (! waitUntil ([&] { return logOf().substring (from).contains (readyLine); }, lineWaitMs))
            return {};
        driver->writeLine ("invite");
        if (driver->waitForLine ("code=", lineWaitMs).isEmpty())
            return {};
        inviteOpen = true;
        for (const auto& request : broker.requests())
            if (request.op == "host")
                parkedOffer = request.body["offerSDP"].toString();
        return logOf().substring (from);
    };

    // Start-up alone gathers with the relay's allocation: the offer is ready before anyone invites, and the
    // invite publishes it as it is, relay candidates only, without a gather of its own. On a starved machine the
    // allocation can answer after the warm window; that offer goes out without its relay leg and shows nothing
    // here, so a fresh one is asked for.
    const auto hasRelayLeg = [] (const juce::String& sdp)
    { return candidateLinesOf (sdp).joinIntoString ("\n").contains (" typ relay "); };
    juce::String attemptLog;
    for (int attempt = 0; attempt < relayAttempts && ! hasRelayLeg (parkedOffer); ++attempt)
    {
        attemptLog = warmOfferPublished (attempt > 0);
        ASSERT_TRUE (attemptLog.isNotEmpty()) << logOf();
    }
    ASSERT_TRUE (hasRelayLeg (parkedOffer)) << "no warm offer had its relay leg:\n" << logOf();
    EXPECT_FALSE (attemptLog.contains (withoutRelayLine));
    EXPECT_LT (attemptLog.indexOf (preWarmingLine), attemptLog.indexOf (readyLine));
    EXPECT_TRUE (attemptLog.contains ("publishing a PRE-WARMED relay-first offer - no gather wait")) << attemptLog;
    EXPECT_FALSE (attemptLog.contains ("transport up - gathering ICE candidates now"));
    const auto candidates = candidateLinesOf (parkedOffer);
    ASSERT_FALSE (candidates.isEmpty()) << parkedOffer;
    for (const auto& candidate : candidates)
        EXPECT_TRUE (candidate.contains (" typ relay ")) << candidate;

    // The credentials were fetched once, with the account's bearer, however many offers it took.
    std::vector<CloudStandIn::Request> turnRequests;
    for (auto& request : cloud.requests())
        if (request.path() == "/v1/turn")
            turnRequests.push_back (request);
    ASSERT_EQ (turnRequests.size(), 1u);
    EXPECT_EQ (turnRequests[0].header ("Authorization"), juce::String ("Bearer ") + warmBearer);

    // With the relay stopped its allocation never answers. This stack ends the gather without it within about
    // 2 s, before the 4000 ms window (in which case the window's "WITHOUT its relay leg" line is not due): either
    // way the next warm offer is still handed out, with the direct candidates, and the invite publishes it. A
    // starved machine may not have gathered even those by the window's end; a fresh offer is asked for then.
    ASSERT_TRUE (withdraw());
    relay.stop();
    juce::StringArray direct;
    for (int attempt = 0; attempt < relayAttempts && direct.isEmpty(); ++attempt)
    {
        const auto askedAt = juce::Time::getMillisecondCounter();
        attemptLog = warmOfferPublished (true);
        ASSERT_TRUE (attemptLog.isNotEmpty()) << logOf();
        EXPECT_EQ (countOccurrences (attemptLog, preWarmingLine), 1);
        EXPECT_EQ (countOccurrences (attemptLog, "publishing a PRE-WARMED relay-first offer"), 1);
        if (attemptLog.contains (withoutRelayLine))
        {
            EXPECT_GE (juce::Time::getMillisecondCounter() - askedAt, (juce::uint32) warmOfferGatherMs);
        }
        direct = candidateLinesOf (parkedOffer);
    }
    ASSERT_FALSE (direct.isEmpty()) << parkedOffer;
    for (const auto& candidate : direct)
        EXPECT_FALSE (candidate.contains (" typ relay ")) << candidate;
    ASSERT_TRUE (withdraw());

    driver->writeLine ("quit");
    EXPECT_EQ (driver->waitForExit (lineWaitMs), 0) << outputTail (*driver);
}

} // namespace
} // namespace kestrove::rewrite::testing
