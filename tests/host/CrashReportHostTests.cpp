/*
 * Runs the built host on the built module as a child process and checks what it leaves behind: the
 * exit state, the crash reports, the log and the requests it sent. Each test creates a
 * CrashHostRun, sets consent or environment values on it first if it needs them, then calls run,
 * which fills in the exit state and output. After that the test reads the files under that run's
 * own settings folder, so no run sees another's reports.
 */
#include "engine/foundation/CrashReporter.h"
#include "engine/foundation/SettingsFile.h"
#include "housekeeping/SignalChild.h"
#include "support/CloudStandIn.h"
#include "support/ProcessRunner.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <gtest/gtest.h>

#include <csignal>

namespace kestrove::rewrite::testing
{
namespace
{
/** One run of the host on the built module in its own settings folder. */
struct CrashHostRun
{
    // Members are initialised in declaration order, and settings, crashes and environment each
    // build on an earlier one, so this has to stay first.
    TempDir dir { "crash-host" };
    juce::File settings = dir / "settings";
    juce::File crashes = settings.getChildFile ("KestroveRewrite").getChildFile ("crashes");
    std::map<std::string, std::string> environment { { "TAVORINE_SETTINGS_DIR",
                                                       settings.getFullPathName().toStdString() } };
    ChildEnd end;

    // Writes the choice to the settings file in this process, so it must come before run for the
    // child to find it. Without this call the key is not written here at all.
    void consent (bool on)
    {
        settings.createDirectory();
        auto store = engine::SettingsFile::open (settings.getChildFile ("Tavorine.settings"));
        store->setValue ("crashReportUploadConsent", on);
        store->save();
    }

    void run (const juce::StringArray& extra)
    {
        juce::StringArray arguments { builtHostExecutable().getFullPathName(), "--plugin",
                                      builtModuleBundle().getFullPathName() };
        arguments.addArray (extra);
        end = runCrashingChild (arguments, environment, dir / "host-output.txt", 120000);
    }

    // Reads the file anew on each call. A missing file gives an empty string, so a contains check
    // fails instead of stopping the test.
    juce::String log() const { return settings.getChildFile ("diagnostics.log").loadFileAsString(); }
};

TEST (CrashReportHost, EachFatalSignalLeavesOneReportAndStillKills)
{
    const auto machineId = engine::readMachineIdentifier();
    const std::pair<const char*, int> signals[] = { { "SIGFPE", SIGFPE },   { "SIGILL", SIGILL },
                                                    { "SIGSEGV", SIGSEGV }, { "SIGBUS", SIGBUS },
                                                    { "SIGABRT", SIGABRT }, { "SIGSYS", SIGSYS } };
    // Flipped before each run, so SIGFPE, SIGSEGV and SIGABRT run with consent and SIGILL, SIGBUS
    // and SIGSYS without.
    bool withConsent = false;
    for (const auto& [name, number] : signals)
    {
        withConsent = ! withConsent;
        CrashHostRun host;
        host.consent (withConsent);
        host.run ({ "--crash", name });

        ASSERT_TRUE (host.end.signalled) << name << "\n" << host.end.output;
        EXPECT_EQ (host.end.signal, number) << name;
        EXPECT_TRUE (host.end.output.contains (juce::String ("crashing=") + name)) << host.end.output;

        // A stem is the file name shared by a report's .json and .log. It is also the timestampMs
        // value inside the JSON, which the prefix check below relies on.
        const auto stems = reportStems (host.crashes);
        ASSERT_EQ (stems.size(), 1) << name;
        const auto json = host.crashes.getChildFile (stems[0] + ".json").loadFileAsString();
        EXPECT_TRUE (json.startsWith ("{\"schemaVersion\":1,\"product\":\"Kestrove\",\"pluginVersion\":\"0.99.12\","
                                      "\"osName\":\"Linux\",\"timestampMs\":" +
                                      stems[0] + ",\"reason\":\"crash\""))
            << json;
        // The closing brace pins the fingerprint as the last field. Without consent this line
        // would still pass on a different value, so the next one requires the field name itself to
        // be absent.
        EXPECT_EQ (json.contains ("\"machineFingerprint\":\"" + machineId + "\"}"), withConsent) << json;
        EXPECT_EQ (json.contains ("machineFingerprint"), withConsent) << json;

        const auto tail = host.crashes.getChildFile (stems[0] + ".log").loadFileAsString();
        EXPECT_TRUE (tail.contains ("CRASH-REPORTER: active | reports -> ")) << name;
        EXPECT_TRUE (tail.contains ("TAVORINE: v0.99.12 (production) instance up")) << name;
        EXPECT_EQ (fileMode (host.crashes), 0700);
        EXPECT_EQ (fileMode (host.crashes.getChildFile (stems[0] + ".log")), 0600);
        EXPECT_TRUE (host.log().contains ("crashes (folder ready)")) << name;
    }
}

// The report, the marker file and the death by SIGSEGV must all occur in one run, so neither
// handler may swallow the signal or keep the other from running.
TEST (CrashReportHost, TheHostsOwnHandlerStillRuns)
{
    CrashHostRun host;
    const auto marker = host.dir / "host-handler-ran";
    host.run ({ "--host-crash-handler", marker.getFullPathName(), "--crash", "SIGSEGV" });
    ASSERT_TRUE (host.end.signalled) << host.end.output;
    EXPECT_EQ (host.end.signal, SIGSEGV);
    EXPECT_EQ (reportStems (host.crashes).size(), 1);
    EXPECT_EQ (marker.loadFileAsString(), "host handler ran\n");
}

TEST (CrashReportHost, TerminateFromAThreadWritesTheTerminateReport)
{
    CrashHostRun host;
    host.run ({ "--crash", "terminate" });
    ASSERT_TRUE (host.end.signalled) << host.end.output;
    EXPECT_EQ (host.end.signal, SIGABRT);
    // SIGABRT alone also produces a report, as the first test shows, so a count of one means the
    // abort that ends terminate adds no second.
    const auto stems = reportStems (host.crashes);
    ASSERT_EQ (stems.size(), 1);
    const auto text = host.crashes.getChildFile (stems[0] + ".json").loadFileAsString();
    EXPECT_EQ (juce::JSON::parse (text)["reason"].toString(), "terminate");
    EXPECT_TRUE (text.contains ("\r\n"));
}

TEST (CrashReportHost, UpdateCheckSendsOneAnonymousGet)
{
    TAVORINE_HTTPS_TEST();
    TempDir data ("tavorine-cloud");
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    standIn.manifest ("{\"latestVersion\":\"0.99.13\"}");

    CrashHostRun withOrigin;
    withOrigin.environment["TAVORINE_CLOUD_API_BASE"] = standIn.apiOrigin().toStdString();
    withOrigin.run ({ "--info" });
    ASSERT_FALSE (withOrigin.end.signalled) << withOrigin.end.output;
    // The host builds one instance to scan the module and one to run: each asks at most once, without
    // credentials. The scan's instance is torn down at once, and teardown stops a check that has not gone out yet,
    // so only the running instance is sure to ask.
    int instanceLines = 0;
    for (const auto& line : juce::StringArray::fromLines (withOrigin.log()))
        if (line.contains ("TAVORINE: v0.99.12 (production) instance up"))
            ++instanceLines;
    // The log's instance count is the upper bound: with two instances, one or two requests pass,
    // while none or three fail.
    const auto requests = standIn.requests();
    ASSERT_GE (instanceLines, 1);
    EXPECT_GE ((int) requests.size(), 1);
    EXPECT_LE ((int) requests.size(), instanceLines);
    for (const auto& request : requests)
    {
        EXPECT_EQ (request.method, "GET");
        EXPECT_EQ (request.path(), "/v1/manifest.json");
        EXPECT_EQ (request.headerCount ("Authorization"), 0);
    }

    // Drops the first run's requests, which would otherwise make the final emptiness check fail.
    standIn.clearLog();
    CrashHostRun withoutOrigin;
    withoutOrigin.run ({ "--info" });
    ASSERT_FALSE (withoutOrigin.end.signalled) << withoutOrigin.end.output;
    EXPECT_TRUE (standIn.requests().empty());
}
} // namespace
} // namespace kestrove::rewrite::testing
