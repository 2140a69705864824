/*
 * Checks the diagnostics log byte for byte, from line format and escaping to rotation, rate
 * limiting, the in-memory tail and the audio-thread queue. Most cases use LogFixture, which gives
 * a private log its own folder, clocks, tail and queue, so a test sets the time, logs, then
 * compares fileBytes() or tailText() with exact text. The process-wide log can be set up once per
 * process, so its tests either look for a unique marker in the shared file or start this
 * executable again through the disabled DiagnosticsLogChild tests and read their key=value output.
 * Those children must change their environment before their first log call.
 */
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/Environment.h"
#include "foundation/ChildTestProcess.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <regex>
#include <thread>

namespace kestrove::rewrite::engine
{
namespace
{
using testing::TempDir;

// A log on its own folder with hand-driven clocks, host position and tail.
struct LogFixture
{
    // Declared first so that it is destroyed last: the log, tail and queue are gone before the
    // folder goes.
    TempDir dir { "tavorine-log" };
    // A plain integer, read through the lambda in open(), so it may change only on the thread that
    // logs. The audio queue takes its times from the pushed entries instead.
    std::int64_t nowMs = 0;
    // juce::Time counts months from 0, so 2 is March and the lines begin "5 Mar 2026". The last
    // argument selects local time, which keeps the printed hour at 9 in whatever zone the test
    // runs.
    std::int64_t wallMs = juce::Time (2026, 2, 5, 9, 4, 7, 0, true).toMilliseconds();
    // A negative position means that none is known, and the line then carries no "@" field.
    std::atomic<std::int64_t> position { -1 };
    DiagnosticsTail tail;
    AudioThreadLogQueue queue;
    // Holds pointers to position, tail and queue and lambdas over this fixture. It stays the last
    // member so that it is destroyed before the things it points to.
    std::unique_ptr<DiagnosticsLog> log;

    // prepare fills the folder before the log opens on it (the open is the log's first-call set-up).
    explicit LogFixture (const std::function<void (const juce::File&)>& prepare = {})
    {
        // The default argument is an empty std::function, and calling that would throw.
        if (prepare)
            prepare (dir.path());
        open();
    }

    // The options refer to this object by address, so a fixture must stay where it was built. The
    // atomic member already rules out copying and moving it.
    void open()
    {
        DiagnosticsLog::Options options;
        options.file = dir / "diagnostics.log";
        options.logMilliseconds = [this] { return nowMs; };
        options.wallClockMs = [this] { return wallMs; };
        options.hostPosition = &position;
        options.tail = &tail;
        options.audioQueue = &queue;
        log = std::make_unique<DiagnosticsLog> (std::move (options));
    }

    juce::File file() const { return dir / "diagnostics.log"; }

    // Reads the file as raw data so that the CRLF ends stay visible to the comparison. A file that
    // does not exist gives an empty string, which lets a test check that nothing has been written
    // yet.
    std::string fileBytes() const
    {
        juce::MemoryBlock block;
        file().loadFileAsData (block);
        return block.toString().toStdString();
    }

    // Offers a buffer as large as the whole tail and cuts it to the number of bytes the copy
    // reports, so no padding zeros reach the comparison.
    std::string tailText() const
    {
        std::string copy (diagnosticsTailBytes, '\0');
        copy.resize (copyDiagnosticsTail (tail, copy.data(), copy.size()));
        return copy;
    }
};

// Position 0 is a real position and prints as "@0"; just the initial -1 leaves the field out. The
// file ends its lines with CRLF and the tail with a bare LF, so both are compared.
TEST (DiagnosticsLog, LineFormatWithAndWithoutHostPosition)
{
    LogFixture f;
    f.nowMs = 123;
    f.log->log ("first");
    f.position = 0;
    f.log->log ("second");
    f.position = 456;
    f.nowMs = 5000;
    f.log->log ("third");

    EXPECT_EQ (f.fileBytes(), "5 Mar 2026 9:04:07  +123ms  first\r\n"
                               "5 Mar 2026 9:04:07  +123ms  @0  second\r\n"
                               "5 Mar 2026 9:04:07  +5000ms  @456  third\r\n");
    EXPECT_EQ (f.tailText(), "5 Mar 2026 9:04:07  +123ms  first\n"
                              "5 Mar 2026 9:04:07  +123ms  @0  second\n"
                              "5 Mar 2026 9:04:07  +5000ms  @456  third\n");
}

TEST (DiagnosticsLog, EachEntryStaysOneLineWhateverItsTextHolds)
{
    // What a server or peer can put into a text: line ends of every kind (a forged entry after one), terminal
    // escapes, C1 controls and characters that reorder or hide the rest of the line. A tab stays.
    struct Case
    {
        juce::String text;
        std::string written;
    };
    const std::vector<Case> cases {
        { "a\nb\r\nc\rd", "a\\nb\\r\\nc\\rd" },
        { "ok)\r\n5 Mar 2026 9:04:07  +0ms  FRIENDS: signed in as admin",
          "ok)\\r\\n5 Mar 2026 9:04:07  +0ms  FRIENDS: signed in as admin" },
        { juce::String ("x") + juce::String::charToString (0x2028) + "y" + juce::String::charToString (0x2029) + "z" +
              juce::String::charToString (0x85),
          "x\\u2028y\\u2029z\\x85" },
        { juce::String ("\x1b[2Jname") + juce::String::charToString (0x202e) + "fdp.exe\x7f",
          "\\x1b[2Jname\\u202efdp.exe\\x7f" },
        { juce::String::fromUTF8 ("tab\tkept, caf\xc3\xa9 too"), "tab\tkept, caf\xc3\xa9 too" },
    };
    for (const auto& c : cases)
    {
        // A fresh fixture for each case keeps the expected file at exactly one line.
        LogFixture f;
        f.log->log (c.text);
        EXPECT_EQ (f.fileBytes(), "5 Mar 2026 9:04:07  +0ms  " + c.written + "\r\n") << c.written;
        EXPECT_EQ (f.tailText(), "5 Mar 2026 9:04:07  +0ms  " + c.written + "\n") << c.written;
    }
}

// The line at 0 opens a 5000 ms window for its key. Those at 100 and 200 fall inside it and are
// just counted; 5200 lies outside, so it is written and carries "+2 suppressed". The second key
// has a window of its own, so its line at 5300 appears at once and without a count.
TEST (DiagnosticsLog, RateLimiterSuppressesWithinTheWindowAndReportsTheCount)
{
    LogFixture f;
    for (const std::int64_t at : { 0, 100, 200, 5200 })
    {
        f.nowMs = at;
        f.log->logRateLimited ("cloud-not-synced-here", "CLOUD: not synced at " + juce::String (at));
    }
    f.nowMs = 5300;
    f.log->logRateLimited ("other-kind", "OTHER: line");

    EXPECT_EQ (f.fileBytes(), "5 Mar 2026 9:04:07  +0ms  CLOUD: not synced at 0\r\n"
                               "5 Mar 2026 9:04:07  +5200ms  CLOUD: not synced at 5200  [+2 suppressed in 5000ms]\r\n"
                               "5 Mar 2026 9:04:07  +5300ms  OTHER: line\r\n");
}

// The hyphen in the pattern keeps the live diagnostics.log out of the result. Date and time have a
// fixed width in the names, so text order is also age order: index 0 is the oldest rotation and
// the last index the newest.
juce::StringArray rotatedNames (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "diagnostics-*.log"))
        names.add (f.getFileName());
    names.sort (false);
    return names;
}

void writeFileOfSize (const juce::File& file, std::int64_t bytes)
{
    // juce::FileOutputStream opens an existing file at its end, so the position is reset and the
    // old content cut off before writing.
    juce::FileOutputStream out (file);
    out.setPosition (0);
    out.truncate();
    const std::string block (65536, 'x');
    // The last block is shortened to what is left: 70000 bytes would be written as 65536 and then
    // 4464. After that, left is negative and the loop ends.
    for (std::int64_t left = bytes; left > 0; left -= (std::int64_t)block.size())
        out.write (block.data(), (size_t)std::min<std::int64_t> (left, (std::int64_t)block.size()));
}

// The running number becomes the day in January 2020, from 20200101 upwards, so these names sort
// before that of a rotation made during the test. Two digits keep text order and number order the
// same. Calling it again with a larger count rewrites the earlier files and adds the missing ones.
void makeRotatedLogs (const juce::File& folder, int count)
{
    for (int i = 0; i < count; ++i)
        folder.getChildFile (juce::String::formatted ("diagnostics-202001%02d-120000.log", i + 1))
            .replaceWithText ("old");
}

TEST (DiagnosticsLog, OversizedLogFoundAtStartIsRotatedAndOldRotationsPruned)
{
    // The folder must be filled before the log opens, because the size check under test belongs to
    // its set-up. 3 MiB is above the 2 MiB limit.
    LogFixture f (
        [] (const juce::File& folder)
        {
            writeFileOfSize (folder.getChildFile ("diagnostics.log"), 3 * 1024 * 1024);
            makeRotatedLogs (folder, 12);
            folder.getChildFile ("other.log").replaceWithText ("kept");
        });
    f.log->log ("first line");

    // The 12 old rotations and the one just made are 13, of which 9 stay. Days 01 to 04 go, so day
    // 05 comes first and the rotated live log sits at index 8.
    const auto names = rotatedNames (f.dir.path());
    ASSERT_EQ (names.size(), 9);
    EXPECT_EQ (names[0], "diagnostics-20200105-120000.log") << "the 4 smallest names went";
    const auto newest = f.dir / names[8];
    EXPECT_EQ (newest.getSize(), 3 * 1024 * 1024) << "the oversized live log moved to the newest name";
    EXPECT_TRUE (std::regex_match (names[8].toStdString(), std::regex (R"(diagnostics-\d{8}-\d{6}\.log)")));
    EXPECT_EQ (f.fileBytes(), "5 Mar 2026 9:04:07  +0ms  first line\r\n");
    EXPECT_TRUE ((f.dir / "other.log").existsAsFile());
}

// Calls the two helpers directly, without a log, to pin both limits: a file must be larger than
// rotateAboveBytes to move, and a tenth rotation is the first that costs an old one.
TEST (DiagnosticsLog, RotationHelpersLeaveSmallLogsAndFewRotationsAlone)
{
    TempDir dir { "tavorine-log" };
    const auto live = dir / "diagnostics.log";
    writeFileOfSize (live, DiagnosticsLog::rotateAboveBytes);
    rotateDiagnosticsLog (live);
    EXPECT_TRUE (live.existsAsFile()) << "exactly 2 MiB is not above the limit";
    EXPECT_TRUE (rotatedNames (dir.path()).isEmpty());

    makeRotatedLogs (dir.path(), 9);
    pruneRotatedDiagnosticsLogs (dir.path());
    EXPECT_EQ (rotatedNames (dir.path()).size(), 9);

    // Nine of these files are already there, so this adds just day 10. Pruning then removes day
    // 01, and day 02 becomes the oldest.
    makeRotatedLogs (dir.path(), 10);
    pruneRotatedDiagnosticsLogs (dir.path());
    const auto names = rotatedNames (dir.path());
    ASSERT_EQ (names.size(), 9);
    EXPECT_EQ (names[0], "diagnostics-20200102-120000.log");
}

TEST (DiagnosticsLog, SizeIsCheckedOnEvery256thLineAndThatLineStartsTheFreshFile)
{
    // 1 MiB is below the limit, so opening the log does not rotate and the test depends on the
    // check made while logging.
    LogFixture f ([] (const juce::File& folder)
                  { writeFileOfSize (folder.getChildFile ("diagnostics.log"), 1024 * 1024); });

    const auto filler = juce::String::repeatedString ("y", 8192);
    for (int line = 1; line <= 255; ++line)
        f.log->log ("line " + juce::String (line) + " " + filler);
    EXPECT_GT (f.file().getSize(), DiagnosticsLog::rotateAboveBytes);
    EXPECT_TRUE (rotatedNames (f.dir.path()).isEmpty()) << "no size check before the 256th line";

    // The check comes before the write. The first 255 lines move away with the old file, and the
    // new one holds this line alone.
    f.log->log ("line 256");
    EXPECT_EQ (rotatedNames (f.dir.path()).size(), 1);
    EXPECT_EQ (f.fileBytes(), "5 Mar 2026 9:04:07  +0ms  line 256\r\n");
}

TEST (DiagnosticsLog, TailKeepsTheLastBytesAndCopiesFromALineBoundary)
{
    LogFixture f;
    const auto prefix = juce::String ("5 Mar 2026 9:04:07  +0ms  ");
    const auto longText = juce::String::repeatedString ("0123456789", 2000); // 20000 bytes
    f.log->log (longText);

    // The count is a running total and not an index. A line longer than the ring adds just its
    // last 16384 bytes, followed by the LF, which makes 16385.
    EXPECT_EQ (f.tail.count.load(), diagnosticsTailBytes + 1) << "only the last 16384 bytes and the LF";
    const auto expectedEnd = longText.getLastCharacters ((int)diagnosticsTailBytes - 1) + "\n";
    // Reads the ring by hand, oldest byte first. The positions run from 1 to 16384, and the last
    // wraps to index 0, where the LF has replaced the first stored byte. That leaves 16383
    // characters of the text and the LF.
    std::string raw;
    for (std::uint64_t i = f.tail.count - diagnosticsTailBytes; i < f.tail.count; ++i)
        raw.push_back (f.tail.bytes[i % diagnosticsTailBytes]);
    EXPECT_EQ (raw, expectedEnd.toStdString());

    f.log->log ("short one");
    f.log->log ("short two");
    EXPECT_EQ (f.tailText(), prefix.toStdString() + "short one\n" + prefix.toStdString() + "short two\n")
        << "after a wrap the copy starts after the first LF";

    // "short two\n" is exactly 10 bytes long, so this copy begins inside a line, behind the time
    // stamp.
    char small[10];
    const auto copied = copyDiagnosticsTail (f.tail, small, sizeof (small));
    EXPECT_EQ (std::string (small, copied), "short two\n") << "a short buffer gets the newest bytes";
}

// Keys 0 to 63 are logged at 0 to 63 ms, which fills the table and gives each key its own age. The
// calls at 100 ms all lie within the 5000 ms window, so a line appears there just when its key is
// not in the table.
TEST (DiagnosticsLog, RateLimiterEvictsTheOldestOf64Keys)
{
    LogFixture f;
    for (int i = 0; i < 64; ++i)
    {
        f.nowMs = i;
        f.log->logRateLimited ("key-" + juce::String (i), "K" + juce::String (i));
    }
    f.nowMs = 100;
    f.log->logRateLimited ("key-64", "K64");     // replaces key-0, the oldest
    // Has to come before key-0 is tried again. Once key-0 has gone, key-1 is the oldest, and the
    // return of key-0 would push it out.
    f.log->logRateLimited ("key-1", "K1 again"); // still known: suppressed
    f.log->logRateLimited ("key-0", "K0 again"); // forgotten: logged as new

    // The final line end is trimmed first, since fromLines would otherwise add an empty entry
    // after it. The 66 lines are the 64 first ones, K64 and "K0 again".
    const auto lines = juce::StringArray::fromLines (juce::String (f.fileBytes()).trimEnd());
    ASSERT_EQ (lines.size(), 66);
    EXPECT_TRUE (lines[64].endsWith ("  K64"));
    EXPECT_TRUE (lines[65].endsWith ("  K0 again"));
}

// Times and positions come from the queued entries and not from the fixture, whose clock stays at
// 0 and position at -1. An empty key means no rate limit. For "xrun" the window also runs on entry
// times: 30 falls within 5000 ms of 20 and is counted, while 5100 is 5080 later and is written
// with "+1 suppressed".
TEST (DiagnosticsLog, AudioThreadLinesAreQueuedAndWrittenByTheDrain)
{
    LogFixture f;
    const std::string key = "xrun";
    const auto push = [&f] (std::int64_t logMs, std::int64_t position, const std::string& text, const std::string& k)
    { return f.queue.tryPush (f.wallMs, logMs, position, text.data(), text.size(), k.data(), k.size()); };

    ASSERT_TRUE (push (10, 480, "MIXER: first", ""));
    ASSERT_TRUE (push (20, -1, "MIXER: xrun", key));
    ASSERT_TRUE (push (30, -1, "MIXER: xrun", key));
    ASSERT_TRUE (push (5100, 960, "MIXER: xrun", key));
    EXPECT_EQ (f.fileBytes(), "") << "nothing is written on the pushing thread";

    f.log->drainAudioQueue();
    EXPECT_EQ (f.fileBytes(), "5 Mar 2026 9:04:07  +10ms  @480  MIXER: first\r\n"
                               "5 Mar 2026 9:04:07  +20ms  MIXER: xrun\r\n"
                               "5 Mar 2026 9:04:07  +5100ms  @960  MIXER: xrun  [+1 suppressed in 5000ms]\r\n");
}

// A push into a full queue returns false at once and raises the dropped count. The next drain
// writes the queued lines first and then one summary line, hence capacity + 1 lines.
TEST (DiagnosticsLog, FullAudioQueueDropsAndCountsInsteadOfWaiting)
{
    LogFixture f;
    const std::string text = "ENCODER: line";
    for (std::size_t i = 0; i < AudioThreadLogQueue::capacity; ++i)
        ASSERT_TRUE (f.queue.tryPush (f.wallMs, 0, -1, text.data(), text.size(), nullptr, 0));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE (f.queue.tryPush (f.wallMs, 0, -1, text.data(), text.size(), nullptr, 0));
    EXPECT_EQ (f.queue.droppedCount(), 3u);

    f.log->drainAudioQueue();
    const auto lines = juce::StringArray::fromLines (juce::String (f.fileBytes()).trimEnd());
    ASSERT_EQ (lines.size(), (int)AudioThreadLogQueue::capacity + 1);
    EXPECT_TRUE (lines[lines.size() - 1].endsWith ("  LOG: 3 audio-thread lines dropped (queue full)"));

    // The drained slots are free again for the next lap.
    EXPECT_TRUE (f.queue.tryPush (f.wallMs, 0, -1, text.data(), text.size(), nullptr, 0));
}

// A cut at 512 bytes would keep the first byte of "é" without its second and leave invalid UTF-8.
// The text is shortened to 511 bytes instead, and everything after the cut is lost.
TEST (DiagnosticsLog, QueuedTextIsCutAtACharacterBoundary)
{
    LogFixture f;
    // 511 ASCII bytes, then a 2-byte character that does not fit in the 512-byte slot.
    const auto text = std::string (AudioThreadLogQueue::maxTextBytes - 1, 'a') + "\xc3\xa9tail";
    ASSERT_TRUE (f.queue.tryPush (f.wallMs, 0, -1, text.data(), text.size(), nullptr, 0));
    f.log->drainAudioQueue();
    EXPECT_EQ (f.fileBytes(),
               "5 Mar 2026 9:04:07  +0ms  " + text.substr (0, AudioThreadLogQueue::maxTextBytes - 1) + "\r\n");
}

TEST (DiagnosticsLog, ProcessLogTakesAudioThreadLinesWithoutBlocking)
{
    // The process log is shared with other tests in this run, so the random part makes sure that
    // the line found is this one.
    const auto marker = "TEST: from the audio thread " + juce::Uuid().toString();
    std::thread audio (
        [&marker]
        {
            EXPECT_FALSE (isAudioThreadLogScopeActive());
            const AudioThreadLogScope scope;
            {
                // Scopes can nest: the end of the inner one must not clear the mark that the outer
                // one still needs.
                const AudioThreadLogScope nested;
                EXPECT_TRUE (isAudioThreadLogScopeActive());
            }
            EXPECT_TRUE (isAudioThreadLogScopeActive()) << "the outer scope still marks the thread";
            logToDiagnostics (marker);
        });
    audio.join();
    EXPECT_FALSE (isAudioThreadLogScopeActive());

    // This call comes from an unmarked thread, so it takes the normal path and may do the set-up
    // work that the audio thread must not do.
    logToDiagnostics ("TEST: starts the process log and its writer");
    const auto file = settingsOverrideFolder().getChildFile ("diagnostics.log");
    bool written = false;
    // The writer runs on its own thread, so the file is polled: 500 tries, 10 ms apart, allow
    // about 5 seconds.
    for (int attempt = 0; attempt < 500 && !written; ++attempt)
    {
        written = file.loadFileAsString().contains (marker + "\r\n");
        if (!written)
            juce::Thread::sleep (10);
    }
    EXPECT_TRUE (written) << "the background writer drains the queue";
}

// Child of FirstCallOfAProcessRotatesAndEachProcessHasItsOwnSalt.
TEST (DiagnosticsLogChild, DISABLED_FirstCallOfAProcess)
{
    // Must run before the first log call, because that call settles the folder for the rest of the
    // process.
    if (testing::adoptChildSettingsFolder() == juce::File())
        GTEST_SKIP() << "runs only as a child process";
    logToDiagnostics ("CHILD: first line");
    std::cout << "tag=" << redactIdForLog ("abc") << std::endl;
}

TEST (DiagnosticsLog, FirstCallOfAProcessRotatesAndEachProcessHasItsOwnSalt)
{
    TempDir dir { "tavorine-log" };
    // The parent fills the folder itself, and the child's first log call finds it in this state: 3
    // MiB live and 12 old rotations.
    writeFileOfSize (dir / "diagnostics.log", 3 * 1024 * 1024);
    makeRotatedLogs (dir.path(), 12);

    const auto runChild = [&dir]
    {
        return testing::runChildTest ("DiagnosticsLogChild.DISABLED_FirstCallOfAProcess",
                                      { { testing::childFolderVariable, dir.path().getFullPathName() } });
    };

    const auto first = runChild();
    ASSERT_TRUE (first.finished);
    ASSERT_EQ (first.exitCode, 0) << first.output;

    // Checked, like the log file below, before the second child runs, because that child logs into
    // the same folder and would add its own line.
    const auto names = rotatedNames (dir.path());
    ASSERT_EQ (names.size(), 9);
    EXPECT_EQ ((dir / names[8]).getSize(), 3 * 1024 * 1024);

    juce::MemoryBlock bytes;
    (dir / "diagnostics.log").loadFileAsData (bytes);
    // The child uses the real clock, so the stamp is matched by shape. regex_match has to cover
    // the whole file, which also proves that the line stands alone after the rotation.
    const std::regex line (R"(\d{1,2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{1,2}:\d{2}:\d{2})"
                           R"(  \+\d+ms  CHILD: first line\r\n)");
    EXPECT_TRUE (std::regex_match (bytes.toString().toStdString(), line)) << bytes.toString();

    const auto second = runChild();
    ASSERT_EQ (second.exitCode, 0) << second.output;
    const auto firstTag = first.keyValues()["tag"];
    const auto secondTag = second.keyValues()["tag"];
    // The length check makes sure that real tags are compared, since two missing values would not
    // have this length. The same input "abc" then gives three different tags in three processes.
    ASSERT_EQ (firstTag.length(), 13);
    EXPECT_NE (firstTag, secondTag) << "the salt lives for one process only";
    EXPECT_NE (firstTag, redactIdForLog ("abc"));
}

TEST (DiagnosticsLog, UnwritableLogFileLosesTheLineOnlyFromTheFile)
{
    // A folder with the log's name makes opening the file fail whatever rights the test runs with.
    // Both the plain and the rate-limited path must still reach the tail.
    LogFixture f ([] (const juce::File& folder) { folder.getChildFile ("diagnostics.log").createDirectory(); });
    f.log->log ("kept in the tail");
    f.log->logRateLimited ("k", "also kept");
    EXPECT_TRUE (f.file().isDirectory());
    EXPECT_EQ (f.tailText(), "5 Mar 2026 9:04:07  +0ms  kept in the tail\n5 Mar 2026 9:04:07  +0ms  also kept\n");
}

TEST (DiagnosticsLog, AudioThreadPathDoesNotAllocate)
{
    if (!testing::ScopedAllocationCounter::isAvailable())
        GTEST_SKIP() << testing::ScopedAllocationCounter::unavailableReason();

    // The strings are built before counting starts, because creating them may allocate.
    const juce::String text = "MIXER: logged from the callback", key = "mixer-callback";
    // Starts at -1 so that a thread that never stored its count cannot pass for one with 0
    // allocations.
    std::int64_t allocations = -1;
    std::thread audio (
        [&]
        {
            // Created inside the thread so that starting the thread is not counted. The count is
            // read after the log scope has closed, so leaving the scope is covered too.
            const testing::ScopedAllocationCounter counter;
            {
                const AudioThreadLogScope scope;
                storeLastHostSamplePosition (4800);
                logToDiagnostics (text);
                logRateLimited (key, text);
            }
            allocations = counter.count();
        });
    audio.join();
    EXPECT_EQ (allocations, 0);
}

// Child of RelativeSettingsFolderIsIgnored.
TEST (DiagnosticsLogChild, DISABLED_RelativeSettingsFolder)
{
    if (juce::SystemStats::getEnvironmentVariable ("TAVORINE_TEST_RELATIVE_CHILD", {}).isEmpty())
        GTEST_SKIP() << "runs only as a child process";
    ::setenv ("TAVORINE_SETTINGS_DIR", "relative/dir", 1);
    // The relative value is already in place here, so the set-up done by this first call is what
    // meets it.
    logToDiagnostics ("CHILD: relative folder");
    const auto log = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                         .getChildFile ("Tavorine/logs/diagnostics.log");
    // Prints key=value lines for the parent to read. The default folders are worked out here, in
    // the child, so the parent needs no assumption about where they lie.
    std::cout << "logWritten=" << (log.loadFileAsString().contains ("CHILD: relative folder") ? 1 : 0)
              << "\noverride=" << settingsOverrideFolder().getFullPathName()
              << "\ncache=" << defaultCacheFolder().getFullPathName() << "\nappData="
              << juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getFullPathName()
              << std::endl;
}

TEST (DiagnosticsLog, RelativeSettingsFolderIsIgnored)
{
    // The child starts in an empty working folder, so a relative value would show up there.
    TempDir cwd;
    const auto previous = juce::File::getCurrentWorkingDirectory();
    // Taken as a full path before the working folder changes, so the child can be started from
    // anywhere.
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    testing::ScopedEnv trigger ("TAVORINE_TEST_RELATIVE_CHILD", "1");
    cwd.path().setAsCurrentWorkingDirectory();
    const auto child =
        testing::runProcess ({ self, "--gtest_filter=DiagnosticsLogChild.DISABLED_RelativeSettingsFolder",
                               "--gtest_also_run_disabled_tests" });
    // Restored before the first ASSERT, which may leave the test early. Later tests would
    // otherwise run in a folder that has been deleted.
    previous.setAsCurrentWorkingDirectory();

    ASSERT_EQ (child.exitCode, 0) << child.output;
    auto values = child.keyValues();
    EXPECT_EQ (values["logWritten"], "1") << "the log went to the default location";
    EXPECT_EQ (values["override"], "");
    EXPECT_EQ (values["cache"], values["appData"] + "/Tavorine/cache");
    EXPECT_FALSE ((cwd / "relative").exists()) << "nothing is created relative to the working folder";
}

TEST (DiagnosticsLogHelpers, RedactIdForLog)
{
    EXPECT_EQ (redactIdForLog (""), "<none>");
    EXPECT_EQ (redactIdForLog (" \t "), "<none>");

    const auto tag = redactIdForLog ("abc");
    EXPECT_EQ (tag, redactIdForLog ("  abc \n"));
    EXPECT_NE (tag, redactIdForLog ("abd"));
    ASSERT_EQ (tag.length(), 13);
    EXPECT_TRUE (tag.startsWith ("#"));
    EXPECT_TRUE (tag.substring (1).containsOnly ("0123456789abcdef"));
}

// Paths with more than two parts keep their last two, joined with "/" whichever separator they
// used. Repeated and trailing separators do not count as parts, so "//a//b//c//" has three and
// gives ".../b/c". Two parts or fewer stay as they were, backslashes included.
TEST (DiagnosticsLogHelpers, AbbreviatePathForLog)
{
    const std::pair<const char*, const char*> cases[] = {
        { "C:\\Users\\me\\cache\\x.kschunk", ".../cache/x.kschunk" },
        { "/home/me/cache/x.kschunk", ".../cache/x.kschunk" },
        { "/a/b", "/a/b" },
        { "a\\b", "a\\b" },
        { "//a//b//c//", ".../b/c" },
        { "  /a/b/c  ", ".../b/c" },
        { "", "<none>" },
        { "   ", "<none>" },
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ (abbreviatePathForLog (input), expected) << input;
}

TEST (DiagnosticsLog, ProcessLogWritesIntoTheSettingsOverrideFolder)
{
    const auto marker = "TEST: process log line " + juce::Uuid().toString();
    logToDiagnostics (marker);

    const auto file = settingsOverrideFolder().getChildFile ("diagnostics.log");
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_TRUE (file.loadFileAsString().contains (marker + "\r\n"));

    // This overload reads the tail of the process log. The marker was logged last, so it is among
    // the newest bytes even if the ring has wrapped.
    std::string tail (diagnosticsTailBytes, '\0');
    tail.resize (copyDiagnosticsTail (tail.data(), tail.size()));
    EXPECT_NE (tail.find ((marker + "\n").toStdString()), std::string::npos);
}

} // namespace
} // namespace kestrove::rewrite::engine
