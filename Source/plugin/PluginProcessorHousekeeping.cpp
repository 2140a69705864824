// Housekeeping of one instance: the crash reporter's start-up steps, the update check and the usage reports.
// Both background jobs run on the one-thread general pool, which teardown drains after the final usage report.

#include "plugin/PluginProcessor.h"

#include "engine/foundation/CrashReporter.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/ProcessStatics.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "engine/foundation/ThreadPoolDrain.h"
#include "housekeeping/CrashReportSweep.h"

namespace kestrove::rewrite
{

namespace
{
constexpr const char* lastCheckKey = "updateLastCheckMs";
constexpr int generalPoolDrainMs = 4000;
constexpr const char* generalPoolName = "generalPool";
constexpr int updateRequestTimeoutMs = 10000;
constexpr int idlePollMs = 2;
} // namespace

void PluginProcessor::startHousekeeping()
{
    engine::setCrashReportConsent (crashReportUploadConsent);
    const auto folder = engine::crashReportFolder();
    engine::installCrashReporter (folder, productVersion, engine::readMachineIdentifier());
    engine::logToDiagnostics (engine::crashReporterStatusLine (folder));
}

void PluginProcessor::runOnGeneralPool (juce::ThreadPoolJob* job)
{
    const std::lock_guard<std::mutex> lock (generalPoolMutex);
    if (generalPool == nullptr)
        generalPool = std::make_unique<juce::ThreadPool> (1);
    generalPool->addJob (job, true);
}

void PluginProcessor::stopHousekeepingRequests()
{
    housekeepingStop.request (usageReporter.getSeams().finalReportGraceMs);
}

void PluginProcessor::drainGeneralPool()
{
    const std::lock_guard<std::mutex> lock (generalPoolMutex);
    if (generalPool == nullptr)
        return;

    // The drain drops the jobs that have not started: the final usage report, queued just now behind an update
    // check that is already stopping, gets its grace to go out first. Its requests stop when the grace ends.
    const auto graceEnd =
        juce::Time::getMillisecondCounter() + (juce::uint32) usageReporter.getSeams().finalReportGraceMs;
    while (generalPool->getNumJobs() > 0 && (juce::int32) (graceEnd - juce::Time::getMillisecondCounter()) > 0)
        juce::Thread::sleep (idlePollMs);
    drainThreadPool (*generalPool, generalPoolDrainMs, generalPoolName);
    generalPool.reset(); // its worker has ended: a later job gets a new pool
}

//==============================================================================================================
// Update check.

void PluginProcessor::startUpdateCheck (bool force)
{
    const auto origin = accountCredentials.cloudOrigin();
    const auto now = juce::Time::currentTimeMillis();
    if (origin.isEmpty())
    {
        applyUpdateCheckResult ({ engine::UpdateCheckResult::noSource, {}, now });
        return;
    }

    engine::UpdateChecker checker;
    checker.params.cloudOrigin = origin;
    checker.params.currentVersion = productVersion;
    checker.params.trustedKeys = engine::updateTrustedKeyRing();
    // A trust anchor that did not come with the build is worth a line wherever it is in force.
    if (juce::SystemStats::getEnvironmentVariable (engine::updateKeyVariable, {}).trim().isNotEmpty())
        engine::logToDiagnostics ("UPDATE: the manifest key comes from " + juce::String (engine::updateKeyVariable));

    if (force)
        applyUpdateCheckResult ({ engine::UpdateCheckResult::checking, {}, now });

    // Cancelled by teardown in whatever phase it is: a slow or silent server must not hold a closing host.
    if (! httpRunner)
        httpRunner = engine::makeJuceUrlTransport (updateRequestTimeoutMs, housekeepingStop.immediate());
    checker.runHttp = httpRunner;
    checker.readLastCheckMs = []
    { return engine::leadingDecimalInteger (engine::settingsFile().getString (lastCheckKey, "0")); };
    checker.writeLastCheckMs = [] (std::int64_t value)
    {
        auto& store = engine::settingsFile();
        store.setValue (lastCheckKey, juce::String (value));
        store.saveIfDirty();
    };
    // Shared by every instance on the computer, as the interval is: a replay is refused by all of them.
    checker.readNewestVersionSeen = []
    { return engine::settingsFile().getString (engine::settings_keys::updateNewestVersionSeen, {}); };
    checker.writeNewestVersionSeen = [] (const juce::String& version)
    {
        auto& store = engine::settingsFile();
        store.setValue (engine::settings_keys::updateNewestVersionSeen, version);
        store.saveIfDirty();
    };
    const juce::WeakReference<PluginProcessor> weak (this);
    checker.onResult = [weak] (const engine::UpdateCheckResult& result)
    {
        juce::MessageManager::callAsync (
            [weak, result]
            {
                if (auto* processor = weak.get())
                    processor->applyUpdateCheckResult (result);
            });
    };

    runOnGeneralPool (new engine::UpdateJob (std::move (checker), force));
}

void PluginProcessor::applyUpdateCheckResult (const engine::UpdateCheckResult& result)
{
    {
        const std::lock_guard<std::mutex> lock (updateCheckMutex);
        const auto stored = lastUpdateCheck.state;
        if (result.state == engine::UpdateCheckResult::skipped && stored != engine::UpdateCheckResult::notChecked &&
            stored != engine::UpdateCheckResult::checking)
            return;
        lastUpdateCheck = result;
    }

    if (result.state == engine::UpdateCheckResult::updateAvailable && onUpdateAvailable)
        onUpdateAvailable (result.latestVersion);
    if (onUpdateCheckResult)
        onUpdateCheckResult (result);
}

engine::UpdateCheckResult PluginProcessor::getLastUpdateCheck() const
{
    const std::lock_guard<std::mutex> lock (updateCheckMutex);
    return lastUpdateCheck;
}

//==============================================================================================================
// Usage reports.

UsageReporter::Seams PluginProcessor::makeUsageSeams()
{
    UsageReporter::Seams seams;
    seams.consent = [this] { return usageMetricsConsent.load(); };
    seams.salt = [this] { return usageSalt; };
    seams.cloudOrigin = [this] { return accountCredentials.cloudOrigin(); };
    seams.bearer = [this] { return accountCredentials.bearerCredential(); };
    seams.projectHandle = [this] { return getProjectHandle(); };
    seams.logTag = [this] { return instanceLogTag(); };
    seams.takeTrafficDeltas = [this] { return connectivity.takeTrafficDeltas(); };
    seams.runOnGeneralPool = [this] (juce::ThreadPoolJob* job) { runOnGeneralPool (job); };
    seams.transport = engine::CloudHttpTransport::makeWorkerTransport (housekeepingStop.afterGrace());
    return seams;
}

} // namespace kestrove::rewrite
