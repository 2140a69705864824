#include "plugin/ProcessorTestSupport.h"

#include "HousekeepingTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::UpdateCheckResult;

TEST (ProcessorHousekeeping, ASkippedCheckNeverReplacesARealAnswer)
{
    PluginProcessor processor (false);
    int available = 0, results = 0;
    juce::String announced;
    processor.onUpdateAvailable = [&] (const juce::String& version)
    {
        ++available;
        announced = version;
    };
    processor.onUpdateCheckResult = [&] (const UpdateCheckResult&) { ++results; };

    for (int stored = 0; stored <= 7; ++stored)
    {
        if (stored == UpdateCheckResult::skipped)
            continue;
        processor.applyUpdateCheckResult ({ stored, stored >= 6 ? "0.99.13" : "", 100 + stored });
        const int resultsBefore = results;
        processor.applyUpdateCheckResult ({ UpdateCheckResult::skipped, {}, 42 });

        const bool replaces = stored == UpdateCheckResult::notChecked || stored == UpdateCheckResult::checking;
        const auto now = processor.getLastUpdateCheck();
        EXPECT_EQ (now.state, replaces ? 3 : stored) << stored;
        EXPECT_EQ (now.timeMs, replaces ? 42 : 100 + stored) << stored;
        EXPECT_EQ (results - resultsBefore, replaces ? 1 : 0) << "hooks run only for a stored result";
    }
    EXPECT_EQ (available, 1) << "only state 7 announces";
    EXPECT_EQ (announced, "0.99.13");
}

TEST (ProcessorHousekeeping, ForcedCheckShowsCheckingAtOnceAndNoOriginAsksNobody)
{
    PluginProcessor processor (false);
    std::atomic<int> requests { 0 };
    processor.setHttpRunner (
        [&requests] (const engine::HttpRequest&)
        {
            ++requests;
            engine::HttpResponse response;
            response.status = 200;
            response.body = "{\"latestVersion\":\"0.99.13\"}";
            return response;
        });

    processor.getAccountCredentials().setCloudOrigin ({});
    processor.startUpdateCheck (true);
    EXPECT_EQ (processor.getLastUpdateCheck().state, UpdateCheckResult::noSource);

    processor.getAccountCredentials().setCloudOrigin ("https://cloud.example");
    processor.startUpdateCheck (true);
    EXPECT_EQ (processor.getLastUpdateCheck().state, UpdateCheckResult::checking);
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return processor.getLastUpdateCheck().state != UpdateCheckResult::checking;
        }));
    EXPECT_EQ (processor.getLastUpdateCheck().state, UpdateCheckResult::invalid) << "an unsigned manifest is not news";
    EXPECT_EQ (requests.load(), 1);
    EXPECT_EQ (engine::settingsFile().getString ("updateLastCheckMs", "0"), "0");
}
} // namespace
} // namespace kestrove::rewrite::testing
