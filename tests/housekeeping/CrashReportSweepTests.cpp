/*
 * Runs sweepCrashReports on temporary folders and checks the files left, the returned figures and
 * the log line. Report ages come from millisecond times in the file names, or from modification
 * times where a name has no digits. The first test is a table of folder contents with the exact
 * names expected to go; the second covers conditions under which nothing may be deleted, even
 * though enough old reports are present.
 */
#include "housekeeping/CrashReportSweep.h"
#include "support/LogWatch.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr std::int64_t sweepDayMs = 86400000;

/** A report pair named by its time (or by any name) in the folder. */
void addReport (const juce::File& folder, const juce::String& stem)
{
    // Both files share the stem, so a test can check that the log goes together with its report.
    folder.getChildFile (stem + ".json").replaceWithText ("{}");
    folder.getChildFile (stem + ".log").replaceWithText ("log");
}

/** Sets a file's modification time the way an operator would, with touch -d. */
bool touchBack (const juce::File& file, const juce::String& when)
{
    juce::ChildProcess touch;
    // False if touch cannot start, runs longer than ten seconds or exits with an error; the chain
    // stops at the first failure.
    return touch.start (juce::StringArray { "touch", "-d", when, file.getFullPathName() }) &&
           touch.waitForProcessToFinish (10000) && touch.getExitCode() == 0;
}

juce::StringArray jsonNames (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*.json"))
        names.add (file.getFileName());
    // Directory listings come in no fixed order, so the names are sorted to make two listings
    // comparable.
    names.sort (false);
    return names;
}

TEST (CrashReportSweep, KeepsTheNewestTwentyAndWhatIsYoungerThanThirtyDays)
{
    // The same value names the reports and is passed to the sweep, so ages do not drift with the
    // test's running time.
    const std::int64_t now = juce::Time::currentTimeMillis();
    const auto fortyDaysAgo = juce::String (now - 40 * sweepDayMs);

    struct Case
    {
        const char* what;
        std::function<void (const juce::File&)> fill;
        // Holds the .json names only; the matching .log files are derived from them after the
        // sweep.
        juce::StringArray gone;
        int deleted;
    };
    const std::vector<Case> cases = {
        { "21 reports of the same age: the name sorting last goes",
          [&] (const juce::File& folder)
          {
              // The bare number plus the suffixes a to t make 21 reports with the same digits and
              // so the same age. One is over the limit of twenty, and the stem ending in t sorts
              // last.
              addReport (folder, fortyDaysAgo);
              for (char c = 'a'; c < 'a' + 20; ++c)
                  addReport (folder, fortyDaysAgo + juce::String::charToString (c));
          },
          { fortyDaysAgo + "t.json" },
          1 },
        { "21 reports, the oldest 29 days old: none goes",
          [&] (const juce::File& folder)
          {
              // All 21 are at most 29 days old, so exceeding twenty is not enough by itself to
              // delete one.
              for (int i = 0; i < 21; ++i)
                  addReport (folder, juce::String (now - 29 * sweepDayMs + i * 1000));
          },
          {},
          0 },
        { "a name without digits is aged by its modification time",
          [&] (const juce::File& folder)
          {
              // These twenty are 50 days old, one millisecond apart. At 60 days abc is older than
              // all of them and becomes the twenty-first.
              for (int i = 0; i < 20; ++i)
                  addReport (folder, juce::String (now - 50 * sweepDayMs - i));
              addReport (folder, "abc");
              touchBack (folder.getChildFile ("abc.json"), "60 days ago");
          },
          { "abc.json" },
          1 },
        { "a name without digits touched yesterday is the newest",
          [&] (const juce::File& folder)
          {
              // Here abc is one day old and takes one of the twenty places, which pushes out the
              // oldest numbered report, the one with i = 19.
              for (int i = 0; i < 20; ++i)
                  addReport (folder, juce::String (now - 50 * sweepDayMs - i));
              addReport (folder, "abc");
              touchBack (folder.getChildFile ("abc.json"), "1 day ago");
          },
          { juce::String (now - 50 * sweepDayMs - 19) + ".json" },
          1 },
    };

    for (const auto& c : cases)
    {
        TempDir dir;
        c.fill (dir.path());
        auto before = jsonNames (dir.path());
        LogWatch log;
        // The callback is asked whether to go on: true continues the sweep and false stops it.
        const auto stats = sweepCrashReports (dir.path().getFullPathName(), now, [] { return true; });

        EXPECT_EQ (stats.deleted, c.deleted) << c.what;
        EXPECT_TRUE (stats.complete && ! stats.errors && ! stats.stopped && ! stats.budget) << c.what;
        for (const auto& name : c.gone)
            before.removeString (name);
        EXPECT_EQ (jsonNames (dir.path()), before) << c.what;
        for (const auto& name : c.gone)
            EXPECT_FALSE (dir.path().getChildFile (name).withFileExtension ("log").exists()) << c.what;
        // The visited figure is taken from the result, so this checks that the log agrees with the
        // returned stats without fixing the count.
        EXPECT_TRUE (log.contains ("CRASH-GC: deleted=" + juce::String (c.deleted) + " visited=" +
                                   juce::String (stats.visited) + " complete=1 errors=0 stopped=0 budget=0"))
            << c.what;
    }
}

TEST (CrashReportSweep, BudgetLinkAndStopLeaveEverything)
{
    const std::int64_t now = juce::Time::currentTimeMillis();

    TempDir full;
    // One file more than the 4096 entries the sweep visits before its budget ends. All are past
    // the age limit, yet an incomplete view of the folder must lead to no deletion.
    for (int i = 0; i < 4097; ++i)
        full.path().getChildFile (juce::String (now - 40 * sweepDayMs - i) + ".json").create();
    LogWatch log;
    const auto budget = sweepCrashReports (full.path().getFullPathName(), now, nullptr);
    EXPECT_TRUE (log.contains ("CRASH-GC: deleted=0 visited=4096 complete=0 errors=0 stopped=0 budget=1"));
    EXPECT_EQ (budget.deleted, 0);
    EXPECT_EQ (jsonNames (full.path()).size(), 4097);

    TempDir linked;
    const auto real = linked / "real";
    real.createDirectory();
    // With 25 reports of 40 days, a normal sweep would have five to delete, so an unchanged count
    // shows that the sweep held back.
    for (int i = 0; i < 25; ++i)
        addReport (real, juce::String (now - 40 * sweepDayMs - i));
    const auto link = linked / "crashes";
    ASSERT_EQ (::symlink (real.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    const auto viaLink = sweepCrashReports (link.getFullPathName(), now, nullptr);
    // A folder reached through a symbolic link is refused before any entry is visited and counts
    // as an error.
    EXPECT_EQ (viaLink.logLine(), "CRASH-GC: deleted=0 visited=0 complete=0 errors=1 stopped=0 budget=0");
    EXPECT_EQ (jsonNames (real).size(), 25);

    int asked = 0;
    // The real folder is swept directly this time. The callback agrees nine times and refuses from
    // the tenth call on, before anything has been deleted.
    const auto stopped = sweepCrashReports (real.getFullPathName(), now, [&] { return ++asked < 10; });
    EXPECT_TRUE (stopped.stopped);
    EXPECT_EQ (stopped.deleted, 0);
    EXPECT_EQ (jsonNames (real).size(), 25);

    const auto missing = sweepCrashReports ((linked / "none").getFullPathName(), now, nullptr);
    // A folder that does not exist is reported as an error, not as an empty sweep.
    EXPECT_TRUE (missing.errors);
}
} // namespace
} // namespace kestrove::rewrite::testing
