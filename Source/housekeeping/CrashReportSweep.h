#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace kestrove::rewrite
{

/** What one sweep of the crash report folder did, as its "CRASH-GC:" line says it. */
struct CrashSweepStats
{
    int deleted = 0;
    int visited = 0;
    bool complete = false;
    bool errors = false;
    bool stopped = false;
    bool budget = false;

    juce::String logLine() const;
};

constexpr int crashReportsKept = 20;
constexpr std::int64_t crashReportMaxAgeMs = 2592000000; // 30 days
constexpr int crashSweepEntryBudget = 4096;

/** Deletes the reports (".json" with its ".log") beyond the newest 20 that are more than 30 days old, looking
    at no more than 4096 entries and asking keepGoing before each; nothing is deleted after a listing problem
    or with the budget spent. Logs the "CRASH-GC:" line. The orphan sweep's thread. */
CrashSweepStats sweepCrashReports (const juce::String& folderPath, std::int64_t nowMs,
                                   const std::function<bool()>& keepGoing);

} // namespace kestrove::rewrite
