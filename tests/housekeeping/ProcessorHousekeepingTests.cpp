#include "plugin/ProcessorTestSupport.h"

#include "engine/cloud/CloudHttpTransport.h"

#include "support/StalledServers.h"
#include "support/TestEnvironment.h"

#include "HousekeepingTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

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
// Teardown ends inside its stop bounds (no "SHUTDOWN:" line) with the start-up update check reading a reply
// that trickles in for minutes: its request is cancelled, not read to the end.
TEST (ProcessorHousekeeping, TeardownCancelsAnUpdateCheckReadingATrickledManifest)
{
    TricklingHttpServer server;
    ASSERT_TRUE (server.start());
    const ScopedEnv origin ("TAVORINE_CLOUD_API_BASE", server.baseUrl());
    const ScopedSetting due ("updateLastCheckMs", "0");
    auto processor = std::make_unique<PluginProcessor> (false);
    ASSERT_TRUE (waitUntil ([&] { return server.tricklingCount() == 1; }, 30000)) << "the start-up check is reading";

    const LogWatch log;
    processor.reset();
    EXPECT_TRUE (log.contains ("teardownEngine EXIT"));
    EXPECT_FALSE (log.contains ("SHUTDOWN:")) << log.firstLineFrom ("SHUTDOWN:");
    EXPECT_TRUE (waitUntil ([&] { return server.abandonedCount() == 1; })) << "the reply was walked away from";
}

TEST (ProcessorHousekeeping, TeardownCancelsTheUpdateCheckAndTheFinalReportStuckInTheirHandshake)
{
    // The report goes out once the cancelled update check has left the pool. The product gives it 250 ms for
    // that, which a starved machine can take just to wind the check down (the report is then dropped, as it
    // should be); the grace here is far above that, so the report is always attempted, and still below the
    // report's own connection time-out, so its end shows it cancelled.
    constexpr int finalReportGraceMs = engine::CloudHttpTransport::connectionTimeoutMs / 2;
    SilentListener listener;
    ASSERT_TRUE (listener.ready());
    const ScopedEnv origin ("TAVORINE_CLOUD_API_BASE", listener.httpsOrigin());
    const ScopedEnv consent ("TAVORINE_USAGE_METRICS", "1");
    const ScopedEnv salt ("TAVORINE_USAGE_SALT", "0123456789abcdef");
    const ScopedEnv bearer ("TAVORINE_ACCOUNT_BEARER", "tok-env-ann");
    const ScopedEnv identity ("TAVORINE_ACCOUNT_IDENTITY", "ann");
    const ScopedSetting due ("updateLastCheckMs", "0");
    auto processor = std::make_unique<PluginProcessor> (false);

    // The window closed at teardown saw traffic; the product's own transport posts it, and its result is kept.
    auto& seams = processor->getUsageReporter().getSeams();
    seams.finalReportGraceMs = finalReportGraceMs;
    seams.takeTrafficDeltas = []
    {
        TrafficDeltas deltas;
        deltas.direct = { 1000, 2000, 1 };
        return deltas;
    };
    auto results = std::make_shared<std::vector<engine::TransportResult>>();
    seams.transport = [real = seams.transport, results] (const juce::String& method, const juce::String& url,
                                                         const juce::String& credential, const juce::String& key,
                                                         const juce::String& body)
    {
        results->push_back (real (method, url, credential, key, body));
        return results->back();
    };
    // Two requests go to the origin at start-up, the update check and the account's project list, and either
    // can connect first. Both are to have sent their TLS hello: before it the update check is still setting up
    // its TLS (reading the certificate store, which nothing can interrupt).
    ASSERT_TRUE (waitUntil ([&] { return listener.spokenCount() >= 2; }, 30000))
        << "the check and the project list are in their handshake";

    const LogWatch log;
    processor.reset(); // the pool is drained: the report's job has ended
    EXPECT_TRUE (log.contains ("teardownEngine EXIT"));
    // The account's project list, asked for at start-up, is stuck in the same handshake unless teardown dropped
    // it still queued. A job may outlast its worker's stop bound on a starved machine, so a "SHUTDOWN:" line is
    // no fault here; waiting out the connection timeout would be.
    if (const auto library = log.firstLineFrom ("CLOUD-LIB: GET projects"); library.isNotEmpty())
    {
        EXPECT_LT (library.fromFirstOccurrenceOf ("elapsedMs=", false, false).getIntValue(),
                   engine::CloudHttpTransport::connectionTimeoutMs)
            << library;
    }

    ASSERT_EQ (results->size(), 1u) << "the final report was attempted";
    EXPECT_EQ ((*results)[0].error, engine::TransportResult::readTimeout) << "and cancelled, not timed out";
    EXPECT_TRUE (waitUntil ([&] { return listener.closedByClientCount() == listener.acceptedCount(); }))
        << listener.closedByClientCount() << " of " << listener.acceptedCount() << " connections closed";
}
} // namespace
} // namespace kestrove::rewrite::testing
