#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace kestrove::rewrite::engine
{

/** The process-wide crash reporter: on a fatal signal or an unhandled exception it leaves "<t>.json" and
    "<t>.log" (the diagnostics tail from a line start) in the report folder, at most once per process. The
    signal path uses only async-signal-safe calls on buffers prepared at installation. After its report the
    handler puts back the action it replaced and raises the signal again, so the host's own crash handling
    (a crash-time save, a core dump) still runs, and a process without one still dies by that signal. */

constexpr const char* crashReportProduct = "Kestrove";
constexpr const char* crashReportOsName = "Linux";
constexpr const char* crashSignalStackText = "(omitted: written from a signal handler)";

/** "crashes" inside "KestroveRewrite" beside the settings file. */
juce::File crashReportFolder();

/** Installs the handlers once per process (later calls do nothing): keeps the texts, creates the folder
    (0700), formats the signal path's texts and installs the six signal actions and the terminate handler. */
void installCrashReporter (const juce::File& folder, const juce::String& pluginVersion,
                           const juce::String& machineIdentifier);

/** Puts back each signal action and the terminate handler that are still the reporter's own. */
void uninstallCrashReporter();

struct CrashReporterStatus
{
    bool installed = false;
    bool anyHandlerInstalled = false;

    bool active() const noexcept { return installed && anyHandlerInstalled; }
};

CrashReporterStatus crashReporterStatus();

/** Whether reports carry "machineFingerprint"; the most recent writer wins. Message thread; read at crash. */
void setCrashReportConsent (bool consent) noexcept;
bool crashReportConsent() noexcept;

/** "CRASH-REPORTER: active | reports -> <folder> (folder ready)", or "not installed" / "(FOLDER MISSING)". */
juce::String crashReporterStatusLine (const juce::File& folder);

/** Writes the signed value in decimal at pos without allocating, never past capacity - 1, NUL-terminates
    and returns the new end. */
std::size_t appendDecimal (char* buffer, std::size_t capacity, std::size_t pos, std::int64_t value) noexcept;

/** Each path in a stack line cut down to its last component. */
juce::String redactStackLines (const juce::String& line);

/** The first 32 hex digits of SHA-256 of /etc/machine-id, or empty when it cannot be read. */
juce::String readMachineIdentifier (const juce::File& machineIdFile = juce::File ("/etc/machine-id"));

} // namespace kestrove::rewrite::engine
