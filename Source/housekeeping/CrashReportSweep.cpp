/*
 * Deletes old crash reports from one folder and logs the result. sweepCrashReports first has
 * listReports collect the whole folder with an age for each report, then sorts by age and unlinks
 * the old ones past the kept count. Deletion starts only if the listing reached its end, because a
 * partial list could not tell which reports are the newest. The stats object passes through both
 * steps and records why a sweep ended early.
 */
#include "housekeeping/CrashReportSweep.h"

#include "engine/foundation/DiagnosticsLog.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrove::rewrite
{

namespace
{
struct Report
{
    std::string name; // with ".json"
    std::int64_t ageMs = 0;
};

/** The decimal value at the start of the stem, 0 when it does not start with a digit (saturates). */
std::int64_t leadingTime (const std::string& stem)
{
    std::int64_t value = 0;
    for (char c : stem)
    {
        if (c < '0' || c > '9')
            break;
        // Keeps value * 10 + 9 within range, so the next step cannot overflow.
        if (value > (INT64_MAX - 9) / 10)
            return INT64_MAX;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool endsWithJson (const std::string& name)
{
    static const std::string suffix = ".json";
    // The length test comes first, since the subtraction would wrap around for a shorter name. The
    // match is case-sensitive.
    return name.size() >= suffix.size() && name.compare (name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An empty function counts as permission to go on.
bool asks (const std::function<bool()>& keepGoing)
{
    return ! keepGoing || keepGoing();
}

// Closes the directory on each of the listing's return paths.
struct DirCloser
{
    DIR* dir;
    ~DirCloser()
    {
        if (dir != nullptr)
            ::closedir (dir);
    }
};

/** Lists the folder; false when the sweep must stop (stats say why). */
bool listReports (const std::string& folder, std::int64_t nowMs, const std::function<bool()>& keepGoing,
                  CrashSweepStats& stats, std::vector<Report>& reports)
{
    struct stat folderStatus
    {
    };
    // lstat does not follow a link in the last path component, so a folder that is itself a
    // symbolic link is refused.
    if (::lstat (folder.c_str(), &folderStatus) != 0 || S_ISLNK (folderStatus.st_mode) ||
        ! S_ISDIR (folderStatus.st_mode))
    {
        stats.errors = true;
        return false;
    }

    DirCloser listing { ::opendir (folder.c_str()) };
    if (listing.dir == nullptr)
    {
        stats.errors = true;
        return false;
    }

    for (;;)
    {
        if (! asks (keepGoing))
        {
            stats.stopped = true;
            return false;
        }
        // readdir returns null both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const auto* entry = ::readdir (listing.dir);
        if (entry == nullptr)
        {
            stats.errors = errno != 0;
            return ! stats.errors;
        }
        const std::string name (entry->d_name);
        if (name == "." || name == "..")
            continue;

        // Tested before counting, so a folder with exactly 4096 entries is still listed in full
        // and the 4097th ends the sweep.
        if (stats.visited == crashSweepEntryBudget)
        {
            stats.budget = true;
            return false;
        }
        ++stats.visited;

        const auto path = folder + "/" + name;
        struct stat status
        {
        };
        if (::lstat (path.c_str(), &status) != 0)
        {
            stats.errors = true;
            return false;
        }
        // Other entries, such as the .log files, have used up budget by now but are not reports of
        // their own.
        if (! S_ISREG (status.st_mode) || ! endsWithJson (name))
            continue;

        // A name starting with digits gives its time in milliseconds; without them, or with 0, the
        // file's modification time is used.
        std::int64_t time = leadingTime (name.substr (0, name.size() - 5));
        if (time < 1)
            time = (std::int64_t) status.st_mtim.tv_sec * 1000 + status.st_mtim.tv_nsec / 1000000;
        // A time in the future gives age 0, so such a report sorts among the newest.
        reports.push_back ({ name, std::max<std::int64_t> (0, nowMs - time) });
    }
}
} // namespace

juce::String CrashSweepStats::logLine() const
{
    return "CRASH-GC: deleted=" + juce::String (deleted) + " visited=" + juce::String (visited) +
           " complete=" + juce::String (complete ? 1 : 0) + " errors=" + juce::String (errors ? 1 : 0) +
           " stopped=" + juce::String (stopped ? 1 : 0) + " budget=" + juce::String (budget ? 1 : 0);
}

CrashSweepStats sweepCrashReports (const juce::String& folderPath, std::int64_t nowMs,
                                   const std::function<bool()>& keepGoing)
{
    CrashSweepStats stats;
    std::vector<Report> reports;
    const std::string folder = folderPath.toStdString();

    if (! asks (keepGoing))
        stats.stopped = true;
    else if (listReports (folder, nowMs, keepGoing, stats, reports))
    {
        // Youngest first, with the name breaking ties so that the order does not depend on how the
        // folder was read.
        std::sort (reports.begin(), reports.end(),
                   [] (const Report& a, const Report& b)
                   { return a.ageMs != b.ageMs ? a.ageMs < b.ageMs : a.name < b.name; });

        // With 23 reports only indices 20, 21 and 22 are considered, and of those a report aged
        // exactly 30 days stays.
        for (size_t i = (size_t) crashReportsKept; i < reports.size(); ++i)
        {
            if (reports[i].ageMs <= crashReportMaxAgeMs)
                continue;
            if (! asks (keepGoing))
            {
                stats.stopped = true;
                break;
            }
            // The .log goes first and its result is ignored, as there may be none. If the sweep
            // ends between the two calls, the .json is still there for a later sweep to find.
            const auto stem = folder + "/" + reports[i].name.substr (0, reports[i].name.size() - 5);
            ::unlink ((stem + ".log").c_str());
            if (::unlink ((stem + ".json").c_str()) == 0)
                ++stats.deleted;
        }
        stats.complete = true;
    }

    engine::logToDiagnostics (stats.logLine());
    return stats;
}

} // namespace kestrove::rewrite
