#pragma once

#include "engine/foundation/HttpRequest.h"
#include "housekeeping/SignedEnvelope.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace kestrove::rewrite::engine
{

/** What the last update check found, as the processor keeps it for the settings dialog. */
struct UpdateCheckResult
{
    enum State : int
    {
        notChecked = 0,
        noSource = 1,
        checking = 2,
        skipped = 3,
        failed = 4,
        invalid = 5,
        upToDate = 6,
        updateAvailable = 7
    };

    int state = notChecked;
    /** The manifest's version text (trimmed) for upToDate and updateAvailable; empty otherwise. */
    juce::String latestVersion;
    /** For skipped: when the last manifest was accepted; otherwise when the result was made (epoch ms). */
    std::int64_t timeMs = 0;
};

struct UpdateCheckParams
{
    static constexpr std::int64_t defaultIntervalMs = 604800000; // 7 days

    juce::String cloudOrigin;
    juce::String currentVersion;
    std::int64_t intervalMs = defaultIntervalMs;
    TrustedKeyRing trustedKeys;
};

struct VersionTriple
{
    std::int64_t major = 0, minor = 0, patch = 0;
};

/** "1.2", "v1.2.3", "1.2.3-beta+7": (major, minor, patch); nothing for anything else. */
std::optional<VersionTriple> parseVersionTriple (const juce::String& text);

/** The trimmed "latestVersion" text of a JSON manifest object, when it parses as a version. */
std::optional<juce::String> parseUpdateManifest (const juce::String& text);

/** One check of the manifest. Only a manifest inside an envelope whose signature verifies against the ring
    is believed: any other reply is invalid and leaves the last-check time alone, so a forged or stripped
    reply can neither announce a version nor silence the checks of every instance for a week. A signed manifest
    carries no expiry, so an old one can be replayed: one whose version is lower than the newest this computer
    has accepted is stale, and is treated as invalid too. */
class UpdateChecker
{
public:
    static constexpr const char* manifestPath = "/v1/manifest.json";
    static constexpr int maxBodyBytes = 65536;
    static constexpr int maxDepth = 16;

    UpdateCheckParams params;
    std::function<HttpResponse (const HttpRequest&)> runHttp;
    std::function<std::int64_t()> nowMs;
    std::function<std::int64_t()> readLastCheckMs;
    std::function<void (std::int64_t)> writeLastCheckMs;
    /** The version of the newest manifest accepted so far (empty when none). */
    std::function<juce::String()> readNewestVersionSeen;
    /** Called with the version of an accepted manifest newer than the one read. */
    std::function<void (const juce::String&)> writeNewestVersionSeen;
    std::function<void (const UpdateCheckResult&)> onResult;

    /** Sends the request and delivers one result. Any thread; never throws. */
    void check();

    /** The start-up pass: skipped while the last accepted manifest is younger than the interval (or in the
        future), else check. Forced: check at once. */
    void run (bool force);

private:
    std::int64_t now() const;
    void deliver (int state, const juce::String& version, std::int64_t timeMs);
    std::optional<juce::String> readVersionFromBody (const juce::String& body) const;
    /** Whether the manifest's version is lower than the newest accepted before; true for the newer one. */
    bool isOlderThanSeen (const juce::String& version, bool& newerThanSeen) const;
};

/** The general pool's job that runs one checker and is deleted by the pool afterwards. */
class UpdateJob final : public juce::ThreadPoolJob
{
public:
    static constexpr const char* jobName = "kestrove update check";

    UpdateJob (UpdateChecker checkerToRun, bool forceCheck);
    JobStatus runJob() override;

private:
    UpdateChecker checker;
    const bool force;
};

} // namespace kestrove::rewrite::engine
