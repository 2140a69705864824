// The processor's friends wiring against the stand-in cloud: the service signed in with the account's bearer and
// the cloud origin, its timer, the account's name from the roster, the roster cache beside the settings file, a
// friend's lane named through the roster, and a teardown that leaves no pool thread behind.

#include "friends/FriendsService.h"
#include "plugin/PluginProcessor.h"
#include "plugin/ProcessorTestSupport.h"
#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite
{
/** Seats an admitted identity on a slot, as a friend's invite or join does. */
class ConnectivityServiceProbe
{
public:
    static void admit (ConnectivityService& service, unsigned slot, const juce::String& identity)
    {
        service.setAdmittedIdentity (slot, identity);
    }
};

namespace testing
{
namespace
{
/** The threads of this process named like a pool's ("Pool"). */
int wiringPoolThreads()
{
    int n = 0;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        n += task.getChildFile ("comm").loadFileAsString().trim() == "Pool" ? 1 : 0;
    return n;
}

bool pumpUntil (const std::function<bool()>& condition)
{
    return waitUntil (
        [&]
        {
            pumpMessages();
            return condition();
        },
        30000);
}

TEST (FriendsWiring, SignedInByTheProcessorNamingAFriendsLaneAndLeavingNoPoolThread)
{
    TAVORINE_HTTPS_TEST();
    TempDir data ("tavorine-friends-wiring");
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    const auto ann = juce::String (standIn.account ("ann-wiring"));
    const auto bea = juce::String (standIn.account ("bea-wiring"));
    // Bea set no name of her own; Ann calls her Bee.
    for (const auto& [id, name] : { std::pair { ann, "Ann" }, std::pair { bea, "" } })
        standIn.command (juce::JSON::parse ("{\"cmd\":\"friendsProfile\",\"accountId\":" + id + ",\"displayName\":\"" +
                                            juce::String (name) + "\"}"));
    standIn.command (juce::JSON::parse ("{\"cmd\":\"friendsPair\",\"accountId\":" + ann + ",\"otherAccountId\":" + bea +
                                        ",\"nickname\":\"Bee\"}"));

    const auto poolsBefore = wiringPoolThreads();
    {
        const ScopedEnv origin ("TAVORINE_CLOUD_API_BASE", standIn.apiOrigin());
        const ScopedEnv bearer ("TAVORINE_ACCOUNT_BEARER", "ann-wiring");
        PluginProcessor processor (false);
        auto& friends = processor.getFriends();
        EXPECT_TRUE (processor.getFriendsTimer().isTimerRunning());
        ASSERT_TRUE (pumpUntil ([&] { return ! friends.snapshot().friends.empty(); }));
        EXPECT_EQ (friends.snapshot().friends[0].id, bea);
        EXPECT_EQ (processor.getAccountDisplayName(), "Ann");
        // No account identity is configured: the cache is named after the server's id of the account, never
        // after the bearer.
        const auto cacheBase = engine::settingsFile().getFile().getSiblingFile (FriendsService::rosterCacheFileName);
        EXPECT_TRUE (FriendsService::rosterCacheFileFor (cacheBase, standIn.apiOrigin(), ann).existsAsFile());
        EXPECT_FALSE (FriendsService::rosterCacheFileFor (cacheBase, standIn.apiOrigin(), "ann-wiring").exists());

        // A lane admitted as Bea, who has no name of her own, reads as the nickname Ann gave her; a lane of
        // someone else keeps the name it announced.
        for (const unsigned slot : { 2u, 3u })
        {
            ASSERT_EQ (processor.getPeerSlots().ensureSlot ((int) slot), (int) slot);
            processor.getPeerSlots().withSlot ((int) slot, [] (engine::PeerSlot& peer) { peer.displayName = "Dan"; });
        }
        ConnectivityServiceProbe::admit (processor.getConnectivity(), 2, bea);
        ConnectivityServiceProbe::admit (processor.getConnectivity(), 3, "someone-else");
        EXPECT_EQ (processor.getPeerDisplayName (2), "Bee");
        EXPECT_EQ (processor.getPeerDisplayName (3), "Dan");
        EXPECT_GT (wiringPoolThreads(), poolsBefore);
    }
    // A pool's worker is told to stop and has left its loop when the processor is gone; the system thread it ran
    // on ends a moment later (the toolkit's threads are detached).
    EXPECT_TRUE (waitUntil ([&] { return wiringPoolThreads() == poolsBefore; }, 30000))
        << wiringPoolThreads() << " pool threads against " << poolsBefore
        << " before: every pool, the friends pool among them, ends with the processor";
}

TEST (FriendsWiring, WithoutACloudOriginTheFriendsTimerNeverStarts)
{
    PluginProcessor processor (false);
    EXPECT_FALSE (processor.getFriendsTimer().isTimerRunning());
    EXPECT_FALSE (processor.getFriends().snapshot().signedIn);
}
} // namespace
} // namespace testing
} // namespace kestrove::rewrite
