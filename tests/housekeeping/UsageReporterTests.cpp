/*
 * Checks how usage reporting is switched on and what it sends, with UsageReporter on a scripted
 * clock, account and transport. Arming looks at consent, origin and salt and starts the timer; a
 * tick at least 300 seconds later closes the window, takes the traffic counters and posts one row
 * for each transport that had traffic. Rig plays the outside parts and runs jobs on the spot, so
 * posts can be read straight after a call. Two further tests cover the stored consent and salt,
 * and the byte counts in a row.
 */
#include "engine/foundation/SettingsFile.h"
#include "housekeeping/UsageReporting.h"
#include "support/LogWatch.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>

#include <limits>
#include <utility>
#include <vector>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr std::int64_t armedAt = 1'800'000'000'000;
// Sixteen characters are enough for a usable salt; the arming test drops one and expects a
// refusal.
const juce::String goodSalt ("0123456789abcdef");

/** A reporter over scripted seams: a clock, traffic, an account and a transport that records each row. */
struct Rig
{
    struct Post
    {
        juce::String method, url, bearer, idempotencyKey, body;
    };

    // The seams read these fields when they are called, so a test can change the clock, the
    // account or the traffic between two calls.
    std::int64_t now = armedAt;
    bool consent = true;
    // expectedSessionId is given goodSalt without the spaces, so the reporter has to trim the salt
    // before hashing it.
    juce::String salt = " " + goodSalt + " ";
    juce::String origin = "https://cloud.example/";
    juce::String bearer = "tok-1";
    juce::String handle = "amber-otter-42";
    TrafficDeltas pending;
    // Shows that the counters were taken even when the window is dropped and posts stays empty.
    int deltaReads = 0;
    std::vector<Post> posts;
    // Declared last because members are initialised in order of declaration: the fields its seams
    // read exist before it and outlive it. The seams capture this, so a rig must not be copied or
    // moved.
    UsageReporter reporter { makeSeams() };

    UsageReporter::Seams makeSeams()
    {
        UsageReporter::Seams seams;
        seams.nowMs = [this] { return now; };
        seams.consent = [this] { return consent; };
        seams.salt = [this] { return salt; };
        seams.cloudOrigin = [this] { return origin; };
        seams.bearer = [this] { return bearer; };
        seams.projectHandle = [this] { return handle; };
        seams.logTag = [] { return juce::String ("HUB:beef"); };
        seams.takeTrafficDeltas = [this]
        {
            ++deltaReads;
            // Hands the traffic over and leaves pending empty in one step, so the same bytes
            // cannot be counted in two windows.
            return std::exchange (pending, {});
        };
        // Runs the job before returning and then deletes it, since the seam takes ownership of the
        // pointer. No thread is involved, so posts needs no lock.
        seams.runOnGeneralPool = [] (juce::ThreadPoolJob* job)
        {
            job->runJob();
            delete job;
        };
        seams.transport = [this] (const juce::String& method, const juce::String& url, const juce::String& bearerText,
                                  const juce::String& key, const juce::String& body)
        {
            posts.push_back ({ method, url, bearerText, key, body });
            return engine::TransportResult {};
        };
        return seams;
    }

    /** Advances the clock by the timer's period and runs its callback, as the timer would. */
    void tick()
    {
        // The clock moves first, because the callback has to see the new time. Five ticks make 300
        // seconds, so one is 60.
        now += UsageReporter::timerPeriodMs;
        reporter.getTimer().timerCallback();
    }
};

// Works the id out apart from the reporter: SHA-256 over prefix, salt and handle with colons
// between them, cut to the first 32 of its 64 hex digits. The same salt and handle give the same
// id, and a change in either gives another.
juce::String expectedSessionId (const juce::String& salt, const juce::String& handle)
{
    const auto text = ("kestrove-usage-v1:" + salt + ":" + handle).toStdString();
    return juce::SHA256 (text.data(), text.size()).toHexString().substring (0, 32);
}

TEST (UsageReporter, ConsentAndSaltAreReadAsStored)
{
    TempDir dir;
    auto store = engine::SettingsFile::open (dir / "Tavorine.settings");
    EXPECT_FALSE (readUsageMetricsConsent (*store)) << "absent key: off";

    store->setValue ("usageMetricsConsent", false);
    {
        // Letter case and surrounding spaces do not matter here.
        ScopedEnv metrics ("TAVORINE_USAGE_METRICS", " TRUE ");
        EXPECT_TRUE (readUsageMetricsConsent (*store)) << "the variable opts in over a stored false";
    }
    store->setValue ("usageMetricsConsent", true);
    {
        ScopedEnv metrics ("TAVORINE_USAGE_METRICS", "false");
        EXPECT_TRUE (readUsageMetricsConsent (*store)) << "the variable never opts out";
    }
    {
        // An empty variable counts as unset, so the second name is consulted, where 1 is as good
        // as true. The stored false makes sure that the consent cannot come from the setting.
        ScopedEnv metrics ("TAVORINE_USAGE_METRICS", "");
        ScopedEnv legacy ("KESTROVE_USAGE_METRICS", "1");
        store->setValue ("usageMetricsConsent", false);
        EXPECT_TRUE (readUsageMetricsConsent (*store));
    }

    store->setValue ("usageMetricsSalt", "  from-settings ");
    EXPECT_EQ (readUsageMetricsSalt (*store), "from-settings");
    ScopedEnv salt ("TAVORINE_USAGE_SALT", " from-env ");
    EXPECT_EQ (readUsageMetricsSalt (*store), "from-env") << "the variable wins over the setting";
}

TEST (UsageReporter, ArmingLogsWhyNotInOrder)
{
    struct Case
    {
        juce::String salt, origin;
        bool consent;
        juce::String line;
    };
    const juce::String prefix ("PROC[HUB:beef] usage-metrics: ");
    // The reasons come in a fixed order: origin, then salt, then the state of consent. In the
    // first row 15 characters have three spaces around them, 18 in all, and are still refused, so
    // the length counts after trimming.
    const Case cases[] = {
        { " " + goodSalt.dropLastCharacters (1) + "  ", "https://c.example", true,
          prefix + "NOT reporting (no usable TAVORINE_USAGE_SALT; consent on)" },
        { goodSalt.dropLastCharacters (1), "", true,
          prefix + "NOT reporting (no cloud origin; no usable TAVORINE_USAGE_SALT; consent on)" },
        { goodSalt, "", true, prefix + "NOT reporting (no cloud origin; consent on)" },
        { goodSalt, "https://c.example", true,
          prefix + "reporting ARMED (consent on, origin configured, salt usable)" },
    };
    for (const auto& c : cases)
    {
        Rig rig;
        rig.salt = c.salt;
        rig.origin = c.origin;
        // Created before arming, so that the line is logged while the watch is in place.
        LogWatch log;
        rig.reporter.armUsageReporting();
        EXPECT_EQ (log.countLinesContaining (c.line), 1) << c.line;
        EXPECT_EQ (rig.reporter.getTimer().isTimerRunning(), c.line.contains ("ARMED"));
        rig.reporter.getTimer().stopTimer();
    }

    // Without consent nothing is logged at all, although the origin and the salt are good.
    Rig off;
    off.consent = false;
    LogWatch log;
    off.reporter.armUsageReporting();
    EXPECT_FALSE (log.contains ("usage-metrics"));
    EXPECT_FALSE (off.reporter.getTimer().isTimerRunning());
}

TEST (UsageReporter, WindowsReportEachBucketWithTrafficOnce)
{
    Rig rig;
    rig.reporter.armUsageReporting();
    ASSERT_TRUE (rig.reporter.getTimer().isTimerRunning());
    rig.reporter.getTimer().stopTimer(); // the test turns the timer

    // The values are bytes sent, bytes received and peers. direct stays empty and gets no row;
    // unknown gets one although it sent nothing, because bytes in one direction are enough.
    rig.pending.relay = { 100, 200, 1 };
    rig.pending.unknown = { 0, 7, 1 };
    for (int i = 0; i < 4; ++i)
        rig.tick();
    EXPECT_TRUE (rig.posts.empty()) << "240 s after arming: no window closed yet";
    // The counters stay untouched until the window closes, so traffic from the earlier ticks is
    // still there for the row.
    EXPECT_EQ (rig.deltaReads, 0);
    rig.tick();
    ASSERT_EQ (rig.posts.size(), 2u) << "the first tick at least 300 s after arming closes the window";
    EXPECT_EQ (rig.now - armedAt, 300000);

    const auto sessionId = expectedSessionId (goodSalt, rig.handle);
    const juce::String transports[] = { "relay", "unknown" };
    for (size_t i = 0; i < rig.posts.size(); ++i)
    {
        const auto& post = rig.posts[i];
        EXPECT_EQ (post.method, "POST");
        EXPECT_EQ (post.url, "https://cloud.example/v1/telemetry/usage");
        EXPECT_EQ (post.bearer, "tok-1");
        EXPECT_TRUE (post.idempotencyKey.isEmpty());
        const auto row = juce::JSON::parse (post.body);
        juce::StringArray keys;
        for (const auto& property : row.getDynamicObject()->getProperties())
            keys.add (property.name.toString());
        // Compares the whole list in order, so an added member fails here just as a missing one
        // does.
        EXPECT_EQ (keys, (juce::StringArray { "sessionId", "transport", "bytesSent", "bytesReceived", "peerCount",
                                              "windowStartMs", "windowEndMs" }));
        EXPECT_EQ (row["sessionId"].toString(), sessionId);
        EXPECT_EQ (row["transport"].toString(), transports[i]);
        EXPECT_EQ ((juce::int64) row["windowStartMs"], armedAt);
        EXPECT_EQ ((juce::int64) row["windowEndMs"], rig.now);
    }
    EXPECT_EQ ((juce::int64) juce::JSON::parse (rig.posts[0].body)["bytesSent"], 100);
    EXPECT_EQ ((juce::int64) juce::JSON::parse (rig.posts[1].body)["bytesReceived"], 7);

    // A window without traffic sends nothing; the next one starts where the last ended.
    rig.posts.clear();
    // Closing the first window emptied pending, so these 300 seconds have no traffic to report.
    for (int i = 0; i < 5; ++i)
        rig.tick();
    EXPECT_TRUE (rig.posts.empty());
    EXPECT_EQ (rig.reporter.getWindowStartMs(), rig.now);
}

TEST (UsageReporter, SignedOutDropsTheWindowAndTheFinalReportIsMadeOnce)
{
    Rig rig;
    rig.reporter.armUsageReporting();
    rig.reporter.getTimer().stopTimer();

    // An empty bearer stands for a signed-out account.
    rig.bearer = {};
    rig.pending.direct = { 5, 5, 1 };
    rig.now += 300000;
    rig.reporter.reportUsageWindow (false);
    EXPECT_TRUE (rig.posts.empty());
    EXPECT_EQ (rig.reporter.getWindowStartMs(), rig.now) << "the window rolls even when it is dropped";
    EXPECT_EQ (rig.deltaReads, 1) << "its traffic was taken, never to be sent";

    rig.bearer = "tok-2";
    // The final report does not wait for 300 seconds: one second after the last window it still
    // sends. The repeated call finds fresh traffic and sends nothing.
    rig.pending.direct = { 9, 0, 1 };
    rig.now += 1000;
    rig.reporter.reportUsageWindow (true);
    rig.pending.direct = { 9, 0, 1 };
    rig.reporter.reportUsageWindow (true);
    ASSERT_EQ (rig.posts.size(), 1u);
    EXPECT_EQ (rig.posts[0].bearer, "tok-2");
    EXPECT_EQ (juce::JSON::parse (rig.posts[0].body)["transport"].toString(), "direct");
    EXPECT_EQ ((juce::int64) juce::JSON::parse (rig.posts[0].body)["windowEndMs"], rig.now);

    Rig noHandle;
    noHandle.handle = {};
    noHandle.reporter.armUsageReporting();
    noHandle.reporter.getTimer().stopTimer();
    noHandle.pending.relay = { 1, 1, 1 };
    noHandle.reporter.reportUsageWindow (true);
    EXPECT_TRUE (noHandle.posts.empty()) << "no session id, no report";
}
TEST (UsageReporter, RowsNeverCarryANegativeByteCount)
{
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    constexpr auto signedTop = std::numeric_limits<std::int64_t>::max();
    struct Case
    {
        std::uint64_t sent, received;
        std::int64_t sentReported, receivedReported;
    };
    // JSON rows hold signed 64-bit counts, so larger ones are capped at 2^63 - 1. A plain cast
    // would turn 2^63 into a negative number and 2^64 - 1 into -1.
    const Case cases[] = {
        { 5, 7, 5, 7 },
        { (std::uint64_t) signedTop, 0, signedTop, 0 },
        { (std::uint64_t) signedTop + 1, top, signedTop, signedTop },
    };
    for (const auto& c : cases)
    {
        std::vector<UsageRow> rows;
        // The 32 letters have the length of a real session id, and 1 and 2 are the window's start
        // and end.
        appendUsageRow (rows, { c.sent, c.received, 1 }, "direct", juce::String::repeatedString ("a", 32), 1, 2);
        ASSERT_EQ (rows.size(), 1u);
        const auto json = rows[0].toJson();
        const auto parsed = juce::JSON::parse (json);
        EXPECT_EQ ((juce::int64) parsed["bytesSent"], c.sentReported) << json;
        EXPECT_EQ ((juce::int64) parsed["bytesReceived"], c.receivedReported) << json;
    }
}

} // namespace
} // namespace kestrove::rewrite::testing
