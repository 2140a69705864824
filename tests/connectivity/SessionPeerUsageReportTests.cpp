// Two whole instances (tools/sessionpeer) in network namespaces, paired by pasted links, with the stand-in cloud
// in A's namespace: A reports its traffic with B when it quits.

#include "support/CloudStandIn.h"
#include "support/SessionLab.h"
#include "support/TrustedHttps.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int reportLineWaitMs = SessionLab::lineWaitMs;
constexpr const char* reportBearer = "tok-usage-a";

// The map is taken by non-const reference because operator[] inserts a missing key. An absent
// field becomes an empty string, which reads as 0, so a wait for more than 0 simply goes on.
juce::int64 int64Of (std::map<juce::String, juce::String>& fields, const juce::String& key)
{
    return fields[key].getLargeIntValue();
}

TEST (SessionPeerUsageReport, AQuittingInstanceReportsItsDirectTrafficOnce)
{
    TAVORINE_HTTPS_TEST();
    if (const auto why = NetNamespaces::unavailableReason(); why.isNotEmpty())
        GTEST_SKIP() << "skipped: " << why;

    TempDir folder ("tavorine-usage");
    NetNamespaces namespaces ({ "a", "b" });
    ASSERT_TRUE (namespaces.ready());
    TempDir cloudData ("tavorine-usage-cloud");
    CloudStandIn standIn (TrustedHttps::material().trusted, cloudData.path(), namespaces, "a");
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    standIn.account (reportBearer);

    const auto start = [&] (const juce::String& host, const juce::StringPairArray& extra)
    {
        const auto settings = folder / host;
        settings.createDirectory();
        auto environment = extra;
        environment.set ("TAVORINE_SETTINGS_DIR", settings.getFullPathName());
        auto driver = namespaces.start (host, { TAVORINE_SESSIONPEER_EXE, "--name", host }, environment);
        // EXPECT rather than ASSERT, since a fatal assertion returns void and this lambda returns
        // the driver.
        EXPECT_TRUE (driver->waitForLine ("ready", reportLineWaitMs).isNotEmpty()) << host << " did not start";
        return driver;
    };
    juce::StringPairArray reporting;
    reporting.set ("TAVORINE_CLOUD_API_BASE", standIn.apiOrigin());
    reporting.set ("TAVORINE_ACCOUNT_BEARER", reportBearer);
    reporting.set ("TAVORINE_ACCOUNT_IDENTITY", "a");
    reporting.set ("TAVORINE_USAGE_METRICS", "1");
    reporting.set ("TAVORINE_USAGE_SALT", "a-salt-of-sixteen-or-more");
    auto a = start ("a", reporting);
    auto b = start ("b", {});
    const auto logOfA = [&] { return (folder / "a").getChildFile ("diagnostics.log").loadFileAsString(); };
    ASSERT_TRUE (waitUntil ([&] { return logOfA().contains ("usage-metrics: reporting ARMED"); }, reportLineWaitMs))
        << logOfA();

    ASSERT_TRUE (SessionLab::pair (*a, *b));
    std::map<juce::String, juce::String> before;
    ASSERT_TRUE (SessionLab::waitForState (
        *a,
        [&] (auto& s)
        {
            // Overwritten on every poll, so it ends up holding the very state that met the
            // condition. With open1=1, sent1=500 and received1=0 the wait continues and the next
            // state replaces this one.
            before = s;
            return s["open1"] == "1" && int64Of (s, "sent1") > 0 && int64Of (s, "received1") > 0;
        },
        reportLineWaitMs))
        << logOfA();

    // A quits with the link up: its final report carries the link's counters, all of them direct traffic.
    a->writeLine ("quit");
    EXPECT_EQ (a->waitForExit (reportLineWaitMs), 0) << outputTail (*a);

    std::vector<CloudStandIn::Request> reports;
    for (auto& request : standIn.requests())
        if (request.method == "POST" && request.path() == "/v1/telemetry/usage")
            reports.push_back (request);
    // Fatal because reports[0] is read next; exactly one also rules out a repeated report.
    ASSERT_EQ (reports.size(), 1u) << logOfA();
    const auto& report = reports[0];
    EXPECT_EQ (report.header ("Authorization"), juce::String ("Bearer ") + reportBearer);
    EXPECT_EQ (report.headerCount ("Idempotency-Key"), 0);

    const auto row = juce::JSON::parse (report.body.toString());
    ASSERT_TRUE (row.isObject()) << report.body.toString();
    EXPECT_EQ (row["transport"].toString(), "direct");
    EXPECT_EQ ((int) row["peerCount"], 1);
    const auto sessionId = row["sessionId"].toString();
    EXPECT_TRUE (sessionId.length() == 32 && sessionId.containsOnly ("0123456789abcdef")) << sessionId;
    // The counters only grew between the last look and the report.
    EXPECT_GE ((juce::int64) row["bytesSent"], int64Of (before, "sent1"));
    EXPECT_GE ((juce::int64) row["bytesReceived"], int64Of (before, "received1"));
    // Equal bounds pass, as a window may start and end within one millisecond.
    EXPECT_LE ((juce::int64) row["windowStartMs"], (juce::int64) row["windowEndMs"]);

    b->writeLine ("quit");
    EXPECT_EQ (b->waitForExit (reportLineWaitMs), 0) << outputTail (*b);
}
} // namespace
} // namespace kestrove::rewrite::testing
