#pragma once

#include "connectivity/TrafficDeltas.h"
#include "engine/cloud/CloudHttpTransport.h"
#include "engine/foundation/SettingsFile.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace kestrove::rewrite
{

/** One row of a usage report. */
struct UsageRow
{
    juce::String sessionId;
    juce::String transport;
    std::int64_t bytesSent = 0;
    std::int64_t bytesReceived = 0;
    int peerCount = 0;
    std::int64_t windowStartMs = 0;
    std::int64_t windowEndMs = 0;

    /** The JSON object with the members in their fixed order, in JUCE's multi-line form. */
    juce::String toJson() const;
};

constexpr int minUsageSaltChars = 16;
constexpr const char* usageMetricsVariable = "TAVORINE_USAGE_METRICS";
constexpr const char* usageSaltVariable = "TAVORINE_USAGE_SALT";

/** Consent: TAVORINE_USAGE_METRICS (or its legacy name), trimmed, "1" or "true" in any case turns it on;
    otherwise the stored "usageMetricsConsent" when the key is present, else off. */
bool readUsageMetricsConsent (const engine::SettingsFile& settings);

/** TAVORINE_USAGE_SALT (or its legacy name) untrimmed when non-empty, else the trimmed "usageMetricsSalt". */
juce::String readUsageMetricsSalt (const engine::SettingsFile& settings);

/** The first 32 lower-case hex digits of SHA-256 of "kestrove-usage-v1:" + trimmed salt + ":" + handle;
    empty without a handle or a usable salt. */
juce::String makeUsageSessionId (const juce::String& salt, const juce::String& projectHandle);

/** Adds a row for a bucket that saw traffic. */
void appendUsageRow (std::vector<UsageRow>& rows, const TrafficBucket& bucket, const juce::String& transport,
                     const juce::String& sessionId, std::int64_t startMs, std::int64_t endMs);

/** The general pool's job that posts one window's rows, one request per row; results are not looked at. */
class UsageReportJob final : public juce::ThreadPoolJob
{
public:
    static constexpr const char* jobName = "kestrove usage report";

    UsageReportJob (engine::CloudHttpTransport::WorkerTransport transport, juce::String url, juce::String bearer,
                    juce::StringArray bodies);
    JobStatus runJob() override;

private:
    engine::CloudHttpTransport::WorkerTransport transport;
    juce::String url;
    juce::String bearer;
    juce::StringArray bodies;
};

/** The usage windows of one instance: arming, the 60-second timer, the 5-minute windows and the final report
    at teardown. Message thread only; what it needs of the instance comes through the seams. */
class UsageReporter
{
public:
    static constexpr int timerPeriodMs = 60000;
    static constexpr std::int64_t windowMs = 300000;
    static constexpr const char* reportPath = "/v1/telemetry/usage";

    struct Seams
    {
        std::function<std::int64_t()> nowMs;
        std::function<bool()> consent;
        std::function<juce::String()> salt;
        std::function<juce::String()> cloudOrigin;
        std::function<juce::String()> bearer;
        std::function<juce::String()> projectHandle;
        std::function<juce::String()> logTag;
        std::function<TrafficDeltas()> takeTrafficDeltas;
        /** Queues a job on the general pool, which deletes it when it has run. */
        std::function<void (juce::ThreadPoolJob*)> runOnGeneralPool;
        engine::CloudHttpTransport::WorkerTransport transport;
        /** How long teardown lets the final report try to go out: enough for a reachable service to take it on
            most connections, too short for a closing host to notice. A report still on its way then is dropped,
            as a failed report always is. */
        int finalReportGraceMs = 250;
    };

    class UsageReportTimer final : public juce::Timer
    {
    public:
        explicit UsageReportTimer (UsageReporter& ownerToCall) : owner (ownerToCall) {}
        void timerCallback() override;

    private:
        UsageReporter& owner;
    };

    explicit UsageReporter (Seams seamsToUse);
    ~UsageReporter();

    /** Opens the first window and starts the timer when consent, an origin and a usable salt are there;
        logs why not otherwise (nothing when consent is off). Does nothing while armed. */
    void armUsageReporting();

    /** Closes the window and posts its traffic when everything allows; the next window starts now. A final
        report is made at most once. */
    void reportUsageWindow (bool final);

    /** Consent withdrawn: the timer stops, the pending traffic is discarded and no window is open. */
    void disarm();

    UsageReportTimer& getTimer() noexcept { return timer; }
    /** What the reporter uses of the instance; tests replace the clock and the transport through it. */
    Seams& getSeams() noexcept { return seams; }
    std::int64_t getWindowStartMs() const noexcept { return windowStartMs; }

private:
    std::int64_t now() const;

    Seams seams;
    std::int64_t windowStartMs = 0;
    std::int64_t lastReportMs = 0;
    bool finalSent = false;
    UsageReportTimer timer { *this };
};

} // namespace kestrove::rewrite
