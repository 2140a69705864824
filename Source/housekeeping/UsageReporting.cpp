/*
 * Turns the traffic counted between two moments into JSON rows and posts them. armUsageReporting
 * opens a window and starts the timer, whose ticks call reportUsageWindow once enough time has
 * passed. That call takes the counters, moves the window on, checks again that reporting is
 * allowed and queues a UsageReportJob, which does the network work on a pool thread with its own
 * copies. A windowStartMs of 0 means that no window is open, which is the state disarm returns to.
 */
#include "housekeeping/UsageReporting.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/Environment.h"
#include "engine/foundation/SettingsKeys.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestrove::rewrite
{

namespace
{
constexpr const char* sessionIdPrefix = "kestrove-usage-v1:";
constexpr int sessionIdChars = 32;

// Also turns away the empty id that makeUsageSessionId gives for a missing handle or a short salt.
bool isSessionId (const juce::String& id)
{
    return id.length() == sessionIdChars && id.containsOnly ("0123456789abcdef");
}

juce::String originWithoutTrailingSlashes (juce::String origin)
{
    while (origin.endsWithChar ('/'))
        origin = origin.dropLastCharacters (1);
    return origin;
}
} // namespace

juce::String UsageRow::toJson() const
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("sessionId", sessionId);
    object->setProperty ("transport", transport);
    // The casts pick var's 64-bit constructor on platforms where std::int64_t and juce::int64 are
    // different types.
    object->setProperty ("bytesSent", (juce::int64) bytesSent);
    object->setProperty ("bytesReceived", (juce::int64) bytesReceived);
    object->setProperty ("peerCount", peerCount);
    object->setProperty ("windowStartMs", (juce::int64) windowStartMs);
    object->setProperty ("windowEndMs", (juce::int64) windowEndMs);
    // Wrapping the raw pointer in a var hands over ownership; the reference count frees the object
    // afterwards.
    return juce::JSON::toString (juce::var (object), false);
}

bool readUsageMetricsConsent (const engine::SettingsFile& settings)
{
    const auto env = engine::getEnvWithLegacyName (usageMetricsVariable, "KESTROVE_USAGE_METRICS").trim().toLowerCase();
    // The variable can only switch consent on: "0" or "false" falls through to the stored setting.
    if (env == "1" || env == "true")
        return true;
    const auto& key = engine::bool_settings::usageMetricsConsent;
    // Requiring the key to be present keeps a default value from ever standing in for consent.
    return settings.containsKey (key.key) && settings.getBool (key.key, key.defaultValue);
}

juce::String readUsageMetricsSalt (const engine::SettingsFile& settings)
{
    const auto env = engine::getEnvWithLegacyName (usageSaltVariable, "KESTROVE_USAGE_SALT");
    if (env.isNotEmpty())
        return env;
    return settings.getString (engine::settings_keys::usageMetricsSalt, {}).trim();
}

juce::String makeUsageSessionId (const juce::String& salt, const juce::String& projectHandle)
{
    const auto trimmed = salt.trim();
    // The length is measured after trimming, so padding a 15-character salt with spaces does not
    // make it usable.
    if (projectHandle.isEmpty() || trimmed.length() < minUsageSaltChars)
        return {};
    // The same salt and handle give the same id in every window, so rows of one project can be
    // matched without sending the handle.
    const auto text = sessionIdPrefix + trimmed + ":" + projectHandle;
    // The pointer refers to text's own storage, so text has to stay alive and unchanged until the
    // hash is done.
    const auto* bytes = text.toRawUTF8();
    return juce::SHA256 (bytes, std::strlen (bytes)).toHexString().substring (0, sessionIdChars);
}

void appendUsageRow (std::vector<UsageRow>& rows, const TrafficBucket& bucket, const juce::String& transport,
                     const juce::String& sessionId, std::int64_t startMs, std::int64_t endMs)
{
    if (! bucket.sawTraffic())
        return;
    // The report carries signed integers: a count beyond their range is reported as the largest one rather
    // than wrapping to a negative byte count.
    const auto signedCount = [] (std::uint64_t count) {
        // The minimum is taken while still unsigned, because casting first would already have made
        // 2^63 negative.
        return (std::int64_t) std::min<std::uint64_t> (count, (std::uint64_t) std::numeric_limits<std::int64_t>::max());
    };
    // The two byte counts share a type, as do the two times, so a swapped order here would still
    // compile.
    rows.push_back ({ sessionId, transport, signedCount (bucket.bytesSent), signedCount (bucket.bytesReceived),
                      bucket.peers, startMs, endMs });
}

//==============================================================================================================
UsageReportJob::UsageReportJob (engine::CloudHttpTransport::WorkerTransport transportToUse, juce::String urlToPost,
                                juce::String bearerCredential, juce::StringArray rowBodies)
    : juce::ThreadPoolJob (jobName), transport (std::move (transportToUse)), url (std::move (urlToPost)),
      bearer (std::move (bearerCredential)), bodies (std::move (rowBodies))
{
}

juce::ThreadPoolJob::JobStatus UsageReportJob::runJob()
{
    for (const auto& body : bodies)
    {
        // Looked at between rows only; a request already under way is not cut short by this test.
        if (shouldExit() || ! transport)
            break;
        // The try sits inside the loop so that one failing row does not keep the rest from being
        // sent.
        try
        {
            transport ("POST", url, bearer, {}, body);
        }
        catch (const std::exception& e)
        {
            engine::logToDiagnostics (juce::String ("USAGE: report row failed: ") + e.what() +
                                      " (suppressed to avoid std::terminate)");
        }
    }
    return jobHasFinished;
}

//==============================================================================================================
void UsageReporter::UsageReportTimer::timerCallback()
{
    const auto now = owner.now();
    // Ticks come every 60000 ms but a window lasts 300000, so with a last report at 1000000 the
    // first tick at or after 1300000 reports.
    if (owner.lastReportMs <= 0 || now - owner.lastReportMs >= windowMs)
        owner.reportUsageWindow (false);
}

UsageReporter::UsageReporter (Seams seamsToUse) : seams (std::move (seamsToUse)) {}

// Sends nothing: a final report has to be requested through reportUsageWindow before destruction.
UsageReporter::~UsageReporter()
{
    timer.stopTimer();
}

std::int64_t UsageReporter::now() const
{
    return seams.nowMs ? seams.nowMs() : juce::Time::currentTimeMillis();
}

void UsageReporter::armUsageReporting()
{
    // Testing the timer first makes a repeated call harmless; it would otherwise restart the open
    // window and lose its start time.
    if (timer.isTimerRunning() || ! seams.consent || ! seams.consent())
        return;

    const auto origin = seams.cloudOrigin ? seams.cloudOrigin() : juce::String();
    const auto salt = seams.salt ? seams.salt().trim() : juce::String();
    const auto tag = "PROC[" + (seams.logTag ? seams.logTag() : juce::String()) + "] usage-metrics: ";

    // A missing bearer does not prevent arming, since it is read afresh for each report.
    if (origin.isNotEmpty() && salt.length() >= minUsageSaltChars)
    {
        windowStartMs = lastReportMs = now();
        timer.startTimer (timerPeriodMs);
        engine::logToDiagnostics (tag + "reporting ARMED (consent on, origin configured, salt usable)");
        return;
    }

    engine::logToDiagnostics (tag + "NOT reporting (" + (origin.isEmpty() ? "no cloud origin; " : "") +
                              (salt.length() < minUsageSaltChars ? "no usable TAVORINE_USAGE_SALT; " : "") +
                              "consent on)");
}

void UsageReporter::disarm()
{
    timer.stopTimer();
    // The returned counts are dropped on purpose, so traffic up to this point cannot appear in a
    // later window.
    if (seams.takeTrafficDeltas)
        seams.takeTrafficDeltas();
    windowStartMs = 0;
}

void UsageReporter::reportUsageWindow (bool final)
{
    if (final)
    {
        if (finalSent)
            return;
        // Set before any other condition is looked at, so a final call that ends up posting
        // nothing still uses up the single attempt.
        finalSent = true;
    }

    const auto time = now();
    // Taken before the early returns: traffic that may not be reported is discarded, not carried
    // into a later window whose times would not cover it.
    const auto deltas = seams.takeTrafficDeltas ? seams.takeTrafficDeltas() : TrafficDeltas {};

    const auto start = windowStartMs;
    if (start <= 0)
    {
        lastReportMs = time;
        return;
    }
    // The old start was saved above, and the new window begins exactly where this one ends, so a
    // window of 1000000 to 1300000 is followed by one starting at 1300000.
    windowStartMs = lastReportMs = time;

    const auto salt = seams.salt ? seams.salt() : juce::String();
    const auto sessionId = makeUsageSessionId (salt, seams.projectHandle ? seams.projectHandle() : juce::String());
    const auto origin = seams.cloudOrigin ? seams.cloudOrigin() : juce::String();
    const auto bearer = seams.bearer ? seams.bearer() : juce::String();
    const bool anyTraffic = deltas.relay.sawTraffic() || deltas.direct.sawTraffic() || deltas.unknown.sawTraffic();
    // Everything is checked again because consent, origin or bearer may have changed since arming.
    // A window refused here is gone, not retried.
    if (! seams.consent || ! seams.consent() || origin.isEmpty() || bearer.isEmpty() || ! isSessionId (sessionId) ||
        ! anyTraffic || ! seams.runOnGeneralPool)
        return;

    std::vector<UsageRow> rows;
    appendUsageRow (rows, deltas.relay, "relay", sessionId, start, time);
    appendUsageRow (rows, deltas.direct, "direct", sessionId, start, time);
    appendUsageRow (rows, deltas.unknown, "unknown", sessionId, start, time);

    juce::StringArray bodies;
    for (const auto& row : rows)
        bodies.add (row.toJson());

    // The raw pointer passes to the pool. The job holds its own strings and transport, so it does
    // not refer back to this reporter.
    seams.runOnGeneralPool (
        new UsageReportJob (seams.transport, originWithoutTrailingSlashes (origin) + reportPath, bearer, bodies));
}

} // namespace kestrove::rewrite
