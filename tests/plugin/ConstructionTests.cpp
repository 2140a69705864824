// Construction and start-up of an instance: the settings step with its clamps, identities of instances side by
// side, the log tag, the start-up log lines, the recent-sessions file and message-thread delivery.

#include "plugin/ProcessorTestSupport.h"

#include "foundation/ChildTestProcess.h"
#include "projectcache/CacheRoot.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrove::rewrite::testing
{
namespace
{

// Each test first arranges what an instance should find (stored settings, environment variables,
// recent-sessions files), then builds a PluginProcessor and checks what its construction left
// behind. That order matters: a setting, variable or log watch created after the processor would
// miss the start-up it is meant to influence or record. The settings test is table driven, pairing
// stored values with a check on the finished instance. The test without a message manager is split
// in two, a parent that launches a child process and a disabled body that runs there, because
// deleting the manager would affect later tests in the same process.
struct SettingsCase
{
    const char* name;
    // Keys a case leaves out are not set by it, which is how the third case gets to see the
    // defaults.
    std::vector<std::pair<const char*, juce::var>> values;
    std::function<void (PluginProcessor&)> check;
};

TEST (ProcessorConstruction, SettingsAreReadWithTheirClamps)
{
    const std::vector<SettingsCase> cases {
        { "low values and generic name",
          { { "displayName", " guest " },
            { "themeId", -3 },
            { "selfColorIndex", -7 },
            { "cacheMaxMB", 10 },
            { "crossfadeMs", -1 },
            { "uiScale", 0.5 },
            { "uploadThrottleKBps", -5 },
            { "cloudProjectsNotSyncedHere", " prj-abc.1 ,plain,prj-" },
            { "losslessEnabled", 1 },
            { "silenceGateEnabled", 0 },
            { "lanAutoConnectEnabled", 0 },
            { "peerMixLive", 0 } },
          [] (PluginProcessor& p)
          {
              const auto& s = p.getSettingsMirror();
              // " guest " here and "HOST USER" in the next case both count as generic names,
              // whatever their case or padding, and give way to "Producer". A real name such as "
              // Ann " is just trimmed.
              EXPECT_EQ (p.getDisplayName(), "Producer");
              EXPECT_EQ (s.themeId, 0);
              EXPECT_EQ (s.selfColorIndex, -1);
              EXPECT_EQ (s.cacheMaxMb, 50);
              // The 10 MB asked for is raised to 50 MB, and 50 * 1048576 = 52428800 bytes. The
              // project cache and the instance's own store must both receive that figure.
              EXPECT_EQ (p.getProjectCache().cacheBudgetBytes.load(), 52428800);
              EXPECT_EQ (p.getOwnStore().getByteBudget(), 52428800);
              EXPECT_FLOAT_EQ (s.crossfadeMs, 0.0f);
              EXPECT_FLOAT_EQ (p.getOwnLaneMixer().crossfadeMs.load(), 0.0f);
              EXPECT_DOUBLE_EQ (s.uiScale, 0.75);
              EXPECT_EQ (s.uploadThrottleKBps, 0);
              // Of the three entries, "plain" lacks the "prj-" prefix and "prj-" has nothing after
              // it, so just the first one survives, with its spaces trimmed.
              EXPECT_EQ (p.getCloudProjectsNotSyncedHere(), juce::StringArray ("prj-abc.1"));
              EXPECT_TRUE (s.losslessEnabled);
              EXPECT_TRUE (p.isSessionLossless());
              EXPECT_FALSE (s.silenceGateEnabled);
              EXPECT_FALSE (p.isLanAutoConnectEnabled());
              EXPECT_FALSE (p.isPeerMixLive());
          } },
        { "high values and generic name in capitals",
          { { "displayName", "HOST USER" },
            { "themeId", 12 },
            { "selfColorIndex", 15 },
            { "cacheMaxMB", 5000 },
            { "crossfadeMs", 50 },
            { "uiScale", 1.23 } },
          [] (PluginProcessor& p)
          {
              const auto& s = p.getSettingsMirror();
              EXPECT_EQ (p.getDisplayName(), "Producer");
              EXPECT_EQ (s.themeId, 8);
              EXPECT_EQ (s.selfColorIndex, 11);
              EXPECT_EQ (s.cacheMaxMb, 2000);
              // 5000 MB is cut to 2000 MB, which makes 2097152000 bytes.
              EXPECT_EQ (p.getProjectCache().cacheBudgetBytes.load(), 2000LL * 1048576);
              EXPECT_FLOAT_EQ (s.crossfadeMs, 20.0f);
              EXPECT_FLOAT_EQ (s.appliedCrossfadeMs, 20.0f);
              // 1.23 already lies between the limits 0.75 and 1.75 seen in the other cases, so the
              // change to 1.25 shows rounding to a step and not a clamp.
              EXPECT_NEAR (s.uiScale, 1.25, 1e-9);
          } },
        { "defaults and a real name",
          { { "displayName", " Ann " }, { "uiScale", 2 } },
          [] (PluginProcessor& p)
          {
              const auto& s = p.getSettingsMirror();
              EXPECT_EQ (p.getDisplayName(), "Ann");
              EXPECT_DOUBLE_EQ (s.uiScale, 1.75);
              // The default theme has the same number that the out-of-range 12 ended up as in the
              // case before.
              EXPECT_EQ (s.themeId, 8);
              EXPECT_EQ (s.selfColorIndex, -1);
              EXPECT_EQ (s.cacheMaxMb, 250);
              EXPECT_FLOAT_EQ (s.crossfadeMs, 5.0f);
              EXPECT_TRUE (s.cloudSyncEnabled);
              EXPECT_TRUE (s.requireJoinApproval);
              EXPECT_TRUE (s.silenceGateEnabled);
              EXPECT_FALSE (s.losslessEnabled);
              EXPECT_FALSE (p.isSessionLossless());
              EXPECT_FALSE (s.reduceMotion);
              EXPECT_TRUE (p.isLanAutoConnectEnabled());
              EXPECT_TRUE (p.isPeerMixLive());
              EXPECT_TRUE (p.getCloudProjectsNotSyncedHere().isEmpty());
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Declared before the processor, so the settings outlive it and still hold while the check
        // runs and the instance is torn down.
        std::vector<std::unique_ptr<ScopedSetting>> settings;
        for (const auto& [key, value] : c.values)
            settings.push_back (std::make_unique<ScopedSetting> (key, value));
        PluginProcessor processor (false);
        c.check (processor);
    }
}

TEST (ProcessorConstruction, TwoInstancesHaveTheirOwnIdentityAndLogTag)
{
    PluginProcessor first (false);
    PluginProcessor second (false);

    EXPECT_TRUE (isCacheIdText (first.getProjectCacheId()));
    EXPECT_TRUE (isCacheIdText (second.getProjectCacheId()));
    EXPECT_NE (first.getProjectCacheId(), second.getProjectCacheId());
    EXPECT_EQ (juce::StringArray::fromTokens (first.getProjectHandle(), "-", {}).size(), 4);
    EXPECT_NE (first.getProjectHandle(), second.getProjectHandle());

    // The tag ends in the last four hex digits of the instance's own address, so the expected text
    // has to be rebuilt from the same object at run time.
    const auto suffix = juce::String::toHexString ((juce::pointer_sized_int) &first).getLastCharacters (4);
    EXPECT_EQ (first.instanceLogTag(), "HUB:" + suffix);
    // The first instance was a Hub without being told; the tag must then follow each role change.
    // Role 7 stands for a number with no known word and yields "?:".
    for (const auto& [role, word] : { std::pair<int, const char*> { 1, "SND:" }, { 2, "RCV:" }, { 7, "?:" } })
    {
        first.setInstanceRole (role);
        EXPECT_EQ (first.instanceLogTag(), word + suffix);
    }
}

TEST (ProcessorConstruction, StartUpLogsDeferredWarningsThenTheStartUpLine)
{
    const ScopedEnv legacy ("KESTROVE_CLOUD_API_BASE", "https://legacy-cloud.example");
    const LogWatch log;
    PluginProcessor processor (false);

    EXPECT_EQ (processor.getCloudApiBase(), "https://legacy-cloud.example");
    // One copy of the log is searched twice, so both positions can be compared with each other.
    const auto text = log.text();
    const int warning = text.indexOf ("ENV KESTROVE_CLOUD_API_BASE is DEPRECATED");
    const int startUp = text.indexOf ("TAVORINE: v0.99.12 (production) instance up - Linux, host: ");
    // indexOf gives -1 for missing text. Requiring at least 0 here proves the warning was logged,
    // and a larger start-up position then proves that the second line exists and comes later.
    EXPECT_GE (warning, 0);
    EXPECT_GT (startUp, warning);
    EXPECT_TRUE (processor.getPeakCache().isThreadRunning());
    EXPECT_TRUE (processor.getProjectCache().getPruneTimer().isTimerRunning());
    EXPECT_EQ (processor.getProjectCache().getPruneTimer().getTimerInterval(), 30000);
    EXPECT_EQ (processor.getPrimaryPeerSlot(), 1);
}

TEST (ProcessorConstruction, StartUpPrewarmsNoHostOfferUnlessBothTheCloudAndTheBrokerAreSet)
{
    // With both set, start-up pre-warms; that gathers on real interfaces, so it is shown in a lab namespace
    // (SessionPeerWarmOffer).
    struct Case
    {
        const char* name;
        const char* cloud;
        const char* broker;
    };
    const Case cases[] = {
        { "neither", "", "" },
        { "cloud only", "https://cloud.invalid", "" },
        { "broker only", "", "http://127.0.0.1:9" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const ScopedEnv cloud ("TAVORINE_CLOUD_API_BASE", c.cloud);
        const ScopedEnv broker ("TAVORINE_BROKER_BASE", c.broker);
        const LogWatch log;
        PluginProcessor processor (false);
        // In the broker-only case this shows that the variable reached the instance, so the
        // missing pre-warm below is not due to an address that was never read.
        EXPECT_EQ (processor.getBrokerBase(), juce::String (c.broker));
        EXPECT_FALSE (processor.getConnectivity().isKeeperRunning());
        EXPECT_FALSE (log.text().contains ("PAIR: pre-warming"));
    }
}

TEST (ProcessorConstruction, RecentSessionsMoveFromTheLegacyFileOnlyWhenTheNewOneIsMissing)
{
    const auto folder = engine::settingsFile().getFile().getParentDirectory();
    const auto legacy = folder.getChildFile ("KestroveRewrite.recentsessions.json");
    const auto current = folder.getChildFile ("Tavorine.recentsessions.json");
    const juce::String legacyText ("{\"sessions\":[]}");

    // With the new file gone and the legacy one present, the first instance meets the one
    // situation in which the old content is taken over.
    current.deleteFile();
    ASSERT_TRUE (legacy.replaceWithText (legacyText));
    {
        PluginProcessor processor (false);
    }
    EXPECT_EQ (current.loadFileAsString(), legacyText);
    // The content is copied, not moved: the legacy file must still be there afterwards.
    EXPECT_TRUE (legacy.existsAsFile());

    // The extra space between the brackets keeps the JSON equivalent but makes the text differ
    // from the legacy file, so an unwanted overwrite would show up in the comparison.
    ASSERT_TRUE (current.replaceWithText ("{\"sessions\":[ ]}"));
    {
        PluginProcessor processor (false);
    }
    EXPECT_EQ (current.loadFileAsString(), "{\"sessions\":[ ]}");

    // Both files sit beside the settings file, outside any temporary folder of this test, so they
    // are removed by hand.
    legacy.deleteFile();
    current.deleteFile();
}

TEST (ProcessorConstruction, EventsReachTheMessageThreadOnlyWhileTheProcessorLives)
{
    int ran = 0;
    {
        PluginProcessor processor (false);
        processor.deliverMessageThreadEvent ([&ran] { ++ran; });
        // The event is queued even though nothing else is running; it takes a pump of the message
        // queue to execute it.
        EXPECT_EQ (ran, 0);
        pumpMessages();
        EXPECT_EQ (ran, 1);

        // Posted from a worker just before the host deletes the instance: it never runs.
        std::thread worker ([&processor, &ran] { processor.deliverMessageThreadEvent ([&ran] { ++ran; }); });
        // Joining ensures the event has been posted before the scope ends and the processor is
        // destroyed. The counter lives outside that scope, so its reference stays valid for the
        // late pump.
        worker.join();
    }
    // This pump gives the leftover event its chance to run; the count staying at 1 shows that it
    // was dropped.
    pumpMessages();
    EXPECT_EQ (ran, 1);
}

// Runs in a child process only: its message manager is deleted first.
TEST (ProcessorConstruction, DISABLED_ChildWithoutMessageManager)
{
    // Guards an ordinary run that includes disabled tests, where deleting the message manager
    // would hit whatever runs next.
    if (juce::SystemStats::getEnvironmentVariable (childFolderVariable, {}).isEmpty())
        GTEST_SKIP() << "runs only as a child process";

    juce::MessageManager::deleteInstance();
    // The plain getInstance would create a new manager and undo the deletion, hence the variant
    // that does not create one.
    ASSERT_EQ (juce::MessageManager::getInstanceWithoutCreating(), nullptr);

    const LogWatch log;
    PluginProcessor processor (false);
    // The identity is given at construction even here, whereas the start-up log lines, the prune
    // timer, the peak cache thread and the primary peer slot (0 here, 1 in a started instance) all
    // depend on a message manager.
    EXPECT_TRUE (isCacheIdText (processor.getProjectCacheId()));
    EXPECT_FALSE (log.contains ("instance up"));
    EXPECT_FALSE (log.contains ("CRASH-REPORTER:"));
    EXPECT_FALSE (processor.getProjectCache().getPruneTimer().isTimerRunning());
    EXPECT_FALSE (processor.getPeakCache().isThreadRunning());
    EXPECT_EQ (processor.getPrimaryPeerSlot(), 0);

    int ran = 0;
    processor.deliverMessageThreadEvent ([&ran] { ++ran; });
    // With no message queue to post to, the event runs inside the call itself, so no pump is
    // needed.
    EXPECT_EQ (ran, 1);
}

TEST (ProcessorConstruction, WithoutMessageManagerTheInstanceIsBuiltButNotStarted)
{
    const TempDir folder;
    const auto result = runChildTest ("ProcessorConstruction.DISABLED_ChildWithoutMessageManager",
                                      { { childFolderVariable, folder.path().getFullPathName() } });
    ASSERT_TRUE (result.finished) << result.output;
    EXPECT_EQ (result.exitCode, 0) << result.output;
    // A skipped test also exits with 0, so the exit code alone would not prove that the body ran;
    // a skipped one is not counted in the PASSED line.
    EXPECT_TRUE (result.output.contains ("[  PASSED  ] 1 test")) << result.output;
}

} // namespace
} // namespace kestrove::rewrite::testing
