/*
 * Exercises the list of recently opened sessions and its JSON file. Changes go in through put,
 * which updates the rows in memory and queues a pending change; save then takes a mutex for this
 * process and a named lock shared between processes, merges the pending changes into what the file
 * holds now and writes it back. The tests cover what load accepts, how rows are ordered and capped
 * at twenty, and that a save which can't get its lock keeps its changes for a later one. The last
 * tests start this same executable again as a child process to compete for the file.
 */
#include "engine/chunks/RecentSessionList.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace kestrove::rewrite
{
namespace
{
using engine::RecentSessionEntry;
using testing::ScopedEnv;
using testing::TempDir;

// A row without a label gets "Session " plus its id, so this helper never yields an empty label.
RecentSessionEntry row (const juce::String& id, juce::int64 lastOpenedMs, const juce::String& label = {})
{
    RecentSessionEntry entry;
    entry.sessionId = id;
    entry.label = label.isEmpty() ? "Session " + id : label;
    entry.lastOpenedMs = lastOpenedMs;
    return entry;
}

// The second member is the remove flag; false makes the change add or update the row.
RecentSessionList::PendingChange insert (const RecentSessionEntry& entry)
{
    return { entry, false };
}

// A removal is matched by session id alone, so the rest of the entry keeps its defaults.
RecentSessionList::PendingChange removal (const juce::String& id)
{
    RecentSessionList::PendingChange change;
    change.entry.sessionId = id;
    change.remove = true;
    return change;
}

juce::String idsOf (const std::vector<RecentSessionEntry>& rows)
{
    juce::StringArray ids;
    for (const auto& r : rows)
        ids.add (r.sessionId);
    return ids.joinIntoString (",");
}

// Reads through a separate list, so the result has passed load's checks and its newest-first sort.
// Use idsInFileOrder where the order in the file itself matters.
juce::String idsInFile (const juce::File& file)
{
    RecentSessionList reader;
    reader.file = file;
    reader.load();
    return idsOf (reader.rows);
}

// The ids in the order the file holds them (load() sorts by time).
juce::String idsInFileOrder (const juce::File& file)
{
    juce::StringArray ids;
    const auto root = juce::JSON::parse (file);
    // A missing or unparsable file has no sessions array and gives an empty string.
    if (const auto* sessions = root["sessions"].getArray())
        for (const auto& item : *sessions)
            ids.add (item["sessionId"].toString());
    return ids.joinIntoString (",");
}

// Rows are pasted in as raw JSON text, which lets a test add entries that aren't objects or lack
// fields.
juce::String sessionsJson (const juce::StringArray& rowsJson)
{
    return "{\"version\":1,\"sessions\":[" + rowsJson.joinIntoString (",") + "]}";
}

// Gives each test its own temporary folder. The "settings" subfolder isn't created here, so a test
// that saves without calling writeFile also shows that save makes the parent folder.
class RecentSessions : public ::testing::Test
{
protected:
    // Must stay declared before file, whose initialiser uses its path.
    TempDir dir { "tavorine-recent" };
    juce::File file = dir.path().getChildFile ("settings/Tavorine.recentsessions.json");

    // ASSERT macros need a function returning void. A failure here leaves this helper only, not
    // the test that called it.
    void writeFile (const juce::String& text)
    {
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (file.replaceWithText (text));
    }
};

TEST_F (RecentSessions, LoadKeepsTheFirstTwentyValidRowsSortedNewestFirst)
{
    // The three invalid rows come first and must not use up any of the twenty places. The valid
    // rows then share five times: s4, s9, s14, s19 and s24 all get 4000, for example. The cap is
    // applied in file order before the sort, so s24 is dropped although no row is newer.
    juce::StringArray items;
    items.add (R"({"sessionId":"","label":"empty id"})");
    items.add (R"({"label":"missing id"})");
    items.add (R"("not an object")");
    for (int i = 0; i < 25; ++i)
        items.add ("{\"sessionId\":\"s" + juce::String (i) + "\",\"lastOpenedMs\":" + juce::String ((i % 5) * 1000) +
                   "}");
    writeFile (sessionsJson (items));

    RecentSessionList list;
    list.file = file;
    list.load();

    // s0..s19 are read; ties keep file order.
    EXPECT_EQ (idsOf (list.rows), "s4,s9,s14,s19,s3,s8,s13,s18,s2,s7,s12,s17,s1,s6,s11,s16,"
                                  "s0,s5,s10,s15");
}

TEST_F (RecentSessions, LoadConvertsEveryField)
{
    // The fields arrive in mixed types on purpose: a time given as text, a number among the peers,
    // a size beyond 32 bits, and in the second row a numeric id and a peers value that isn't a
    // list.
    writeFile (
        sessionsJson ({ R"({"sessionId":"a","label":"Band night","peers":["Ann","Bo",3],"lastOpenedMs":"1700000000123",
                                   "projectId":"0f8fad5b-d9cb-469f-a165-70867728950e","cachedBytes":5000000000,"inCloud":true})",
                        R"({"sessionId":42,"peers":"not a list"})" }));

    RecentSessionList list;
    list.file = file;
    list.load();
    ASSERT_EQ (list.rows.size(), 2u);

    const auto& a = list.rows[0];
    EXPECT_EQ (a.sessionId, "a");
    EXPECT_EQ (a.label, "Band night");
    EXPECT_EQ (a.peers.joinIntoString (","), "Ann,Bo,3");
    EXPECT_EQ (a.lastOpenedMs, 1700000000123LL);
    EXPECT_EQ (a.projectId, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ (a.cachedBytes, 5000000000LL);
    EXPECT_TRUE (a.inCloud);

    // The second row has no time, so it counts as 0 and sorts after the first.
    const auto& b = list.rows[1];
    EXPECT_EQ (b.sessionId, "42");
    EXPECT_TRUE (b.peers.isEmpty());
    EXPECT_EQ (b.label, "");
    EXPECT_EQ (b.lastOpenedMs, 0);
    EXPECT_FALSE (b.inCloud);
}

TEST_F (RecentSessions, UnusableFilesLoadEmptyAndAreRewrittenWithPendingRowsOnly)
{
    const juce::String validRow = R"({"sessionId":"old","lastOpenedMs":1})";
    // The brackets balance, so this is well-formed JSON that is refused only for its depth: 17
    // arrays inside the root object, the sessions array and a row make 20 levels. The valid row
    // ahead of it is lost too, because a file is taken whole or not at all.
    const auto deep = juce::String::repeatedString ("[", 17) + juce::String::repeatedString ("]", 17);
    // 262144 spaces are 256 KiB, and the JSON in front takes the text past that. Trailing blanks
    // are legal JSON, so size alone makes this file unusable.
    const juce::String padding (juce::String::repeatedString (" ", 262144));
    const juce::String files[] = {
        "not json at all",
        "[" + validRow + "]",
        R"({"sessions":{"sessionId":"old"}})",
        R"({"version":1,"sessions":[)" + validRow + ",{\"x\":" + deep + "}]}",
        sessionsJson ({ validRow }) + padding,
        "",
    };

    for (const auto& text : files)
    {
        writeFile (text);
        RecentSessionList list;
        list.file = file;
        list.load();
        EXPECT_TRUE (list.rows.empty()) << text.substring (0, 60);

        list.put (insert (row ("mine", 5)));
        // False because no removal was asked about, not because the write failed; the next line
        // shows the file was written. The row "old" doesn't come back, since nothing of an
        // unusable file is merged.
        EXPECT_FALSE (list.save ({}));
        EXPECT_EQ (idsInFile (file), "mine") << text.substring (0, 60);
    }
}

TEST_F (RecentSessions, PutMovesRowsToTheFrontAndKeepsTwenty)
{
    RecentSessionList list;
    list.file = file;
    // put reports whether the id was already listed, so each new id gives false. Later puts go in
    // front, leaving s19 first and s0 last.
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE (list.put (insert (row ("s" + juce::String (i), i))));
    EXPECT_EQ (list.rows.front().sessionId, "s19");
    EXPECT_EQ (list.rows.back().sessionId, "s0");

    // s5 is already listed: its row moves to the front with the new label, and the count stays at
    // twenty.
    EXPECT_TRUE (list.put (insert (row ("s5", 100, "Renamed"))));
    EXPECT_EQ (list.rows.front().sessionId, "s5");
    EXPECT_EQ (list.rows.front().label, "Renamed");
    EXPECT_EQ (list.rows.size(), 20u);

    EXPECT_FALSE (list.put (insert (row ("s20", 200))));
    EXPECT_EQ (list.rows.size(), 20u);
    EXPECT_EQ (list.rows.back().sessionId, "s1") << "the oldest row s0 dropped";

    // One pending change per session id, the latest one.
    EXPECT_EQ (list.pending.size(), 21u);
    // The 21 pending changes are s0 to s20, including s0, whose row has already dropped off the
    // list. Removing s5 replaces its earlier change and moves it to the back, so the count doesn't
    // grow.
    EXPECT_TRUE (list.put (removal ("s5")));
    EXPECT_EQ (list.pending.size(), 21u);
    EXPECT_TRUE (list.pending.back().remove);
}

TEST_F (RecentSessions, RemovalOfAnAbsentRowWritesNothing)
{
    RecentSessionList list;
    list.file = file;
    // The removal is still queued, as the row might be in the file without being in memory. save
    // finds it in neither place, clears the change and doesn't create a file.
    EXPECT_FALSE (list.put (removal ("ghost")));
    EXPECT_FALSE (list.save ("ghost"));
    EXPECT_FALSE (file.exists());
    EXPECT_TRUE (list.pending.empty());
}

TEST_F (RecentSessions, TwoInstancesMergeTheirRows)
{
    RecentSessionList first;
    first.file = file;
    RecentSessionList second;
    second.file = file;
    // Both load before either saves, so neither has the other's row in memory.
    first.load();
    second.load();

    first.put (insert (row ("first", 10)));
    second.put (insert (row ("second", 5)));
    EXPECT_FALSE (first.save ({}));
    EXPECT_FALSE (second.save ({}));

    // "first" has the later time, 10 against 5, yet stands second: a save puts its own pending
    // rows ahead of those it found in the file and doesn't sort by time.
    EXPECT_EQ (idsInFileOrder (file), "second,first") << "the later save's row first";
    EXPECT_EQ (idsOf (second.rows), "second,first");

    // Forgetting a row another instance wrote reports that it was removed.
    first.put (removal ("second"));
    // The first list hasn't read the file since "second" was written, so this answer comes from
    // the file and not from its own rows.
    EXPECT_TRUE (first.save ("second"));
    EXPECT_EQ (idsInFile (file), "first");
    // The second list still holds the row in memory, but the file decides the result.
    second.put (removal ("second"));
    EXPECT_FALSE (second.save ("second")) << "already gone from the file";
}

TEST_F (RecentSessions, SavedFileIsPlainUtf8JsonWithCrlf)
{
    RecentSessionList list;
    list.file = file;
    // The second label is split into two literals because a hex escape takes in as many hex digits
    // as follow; joined up, the "c" of "code" would become part of \xaf.
    auto entry = row (juce::CharPointer_UTF8 ("caf\xc3\xa9"), 1234,
                      juce::CharPointer_UTF8 ("\xc3\x9cn\xc3\xaf"
                                              "code"));
    entry.peers = juce::StringArray ("Ann", "Bo");
    entry.inCloud = true;
    list.put (insert (entry));
    list.save ({});

    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    const auto text = bytes.toString();
    // The cast matters where char is signed: the byte 0xEF would read as a negative number and
    // never equal 0xEF, so the check would pass even with a mark present.
    EXPECT_NE ((juce::uint8) bytes[0], 0xEF) << "no byte-order mark";
    EXPECT_TRUE (text.contains ("\r\n"));
    // With each CRLF pair taken out, a line feed that remains would be a bare one.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));

    const auto root = juce::JSON::parse (text);
    EXPECT_EQ ((int) root["version"], 1);
    const auto& saved = root["sessions"][0];
    EXPECT_EQ (saved["sessionId"].toString(), juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9")));
    EXPECT_EQ (saved["peers"].size(), 2);
    EXPECT_TRUE ((bool) saved["inCloud"]);
    EXPECT_EQ ((juce::int64) saved["lastOpenedMs"], 1234);
}

TEST_F (RecentSessions, BusySaveMutexKeepsChangesForTheNextSave)
{
    RecentSessionList list;
    list.file = file;
    list.put (insert (row ("later", 1)));

    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread holder (
        [&]
        {
            // The save mutex is taken first and kept for the whole wait, because wait_for lets go
            // of m only. Once held is set, the mutex is therefore known to be taken.
            std::lock_guard<engine::TimedMutex> saveLock (RecentSessionList::processSaveMutex());
            std::unique_lock<std::mutex> lock (m);
            held = true;
            cv.notify_all();
            cv.wait_for (lock, std::chrono::seconds (10), [&] { return release; });
        });

    {
        std::unique_lock<std::mutex> lock (m);
        ASSERT_TRUE (cv.wait_for (lock, std::chrono::seconds (10), [&] { return held; }));
    }
    // save gives up instead of waiting for the holder: no file appears and the change stays
    // pending.
    EXPECT_FALSE (list.save ({}));
    EXPECT_FALSE (file.exists());
    EXPECT_EQ (list.pending.size(), 1u);

    {
        std::lock_guard<std::mutex> lock (m);
        release = true;
    }
    cv.notify_all();
    // Joining first makes sure the save mutex is free again before the second save.
    holder.join();

    EXPECT_FALSE (list.save ({}));
    EXPECT_EQ (idsInFile (file), "later");
    EXPECT_TRUE (list.pending.empty());
}

// With no file set there is nowhere to write, so save discards the changes. This differs from a
// busy lock, where they're kept for another try.
TEST_F (RecentSessions, UnsetFileDropsPendingChanges)
{
    RecentSessionList list;
    list.put (insert (row ("x", 1)));
    EXPECT_FALSE (list.save ({}));
    EXPECT_TRUE (list.pending.empty());
}

// The name must come out the same in every process that shares the file, otherwise their saves
// would no longer exclude each other; fixed values catch a changed hash. The hash is written
// without leading zeros, so an empty path gives "0" and the last case has 15 digits, not 16.
TEST (RecentSessionLockName, UsesTheSixtyFourBitPathHash)
{
    EXPECT_EQ (RecentSessionList::lockNameFor ({}), "TavorineRecentSessions-0");
    EXPECT_EQ (RecentSessionList::lockNameFor ("/tmp/recent/Tavorine.recentsessions.json"),
               "TavorineRecentSessions-70d38f8162b6ee1d");
    EXPECT_EQ (RecentSessionList::lockNameFor (juce::CharPointer_UTF8 ("/tmp/\xc3\xbc/Tavorine.recentsessions.json")),
               "TavorineRecentSessions-9fa6c9bde52a6dc");
}

// ---- Other processes -------------------------------------------------------------------------------------------

constexpr const char* childModeVar = "TAVORINE_TEST_RECENT_MODE";
// A child inherits the environment it was started with, so the parent sets these variables before
// the start.
constexpr const char* childFileVar = "TAVORINE_TEST_RECENT_FILE";
constexpr const char* childTagVar = "TAVORINE_TEST_RECENT_TAG";

// Polls every 5 ms until the file appears and gives false after the timeout. Processes use this to
// signal each other by creating files.
bool waitForFile (const juce::File& f, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! f.exists())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::Thread::sleep (5);
    }
    return true;
}

// Runs only inside a child process started by the tests below.
TEST (RecentSessionsChildProcess, DISABLED_Run)
{
    const juce::String mode = std::getenv (childModeVar);
    const juce::File file (juce::String (std::getenv (childFileVar)));
    const juce::String tag = std::getenv (childTagVar);

    if (mode == "hold")
    {
        // The same lock name that save uses for this file, so holding it here blocks saves in the
        // parent.
        juce::InterProcessLock lock (RecentSessionList::lockNameFor (file.getFullPathName()));
        ASSERT_TRUE (lock.enter (5000));
        // Created only once the lock is held; the parent waits for this file before it tries to
        // save.
        ASSERT_TRUE (file.getSiblingFile ("held").create().wasOk());
        ASSERT_TRUE (waitForFile (file.getSiblingFile ("release"), 20000));
        lock.exit();
        return;
    }

    RecentSessionList list;
    list.file = file;
    for (int i = 0; i < 8; ++i)
    {
        list.put (insert (row (tag + juce::String (i), juce::Time::currentTimeMillis())));
        // A save may give up while the other process has the lock, so it's repeated until pending
        // is empty, the sign that the change went through.
        for (int attempt = 0; attempt < 200 && ! list.pending.empty(); ++attempt)
            list.save ({});
        ASSERT_TRUE (list.pending.empty());
    }
}

// The DISABLED_ prefix keeps the child test out of normal runs. Starting it takes the flag that
// allows disabled tests, and the filter keeps the child from running the whole suite again.
juce::StringArray childCommand()
{
    return { juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
             "--gtest_also_run_disabled_tests", "--gtest_filter=RecentSessionsChildProcess.DISABLED_Run" };
}

TEST_F (RecentSessions, TwoProcessesSavingAtOnceLoseNothing)
{
    ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
    const ScopedEnv mode (childModeVar, "write"), path (childFileVar, file.getFullPathName());

    juce::ChildProcess a, b;
    {
        // The tag needs to be set only while the child starts, so each child gets its own value.
        const ScopedEnv tag (childTagVar, "a");
        ASSERT_TRUE (a.start (childCommand()));
    }
    {
        const ScopedEnv tag (childTagVar, "b");
        ASSERT_TRUE (b.start (childCommand()));
    }
    // Output is read to its end before waiting, as a child could otherwise block on a full pipe
    // and never finish.
    const auto outputA = a.readAllProcessOutput();
    const auto outputB = b.readAllProcessOutput();
    ASSERT_TRUE (a.waitForProcessToFinish (60000));
    ASSERT_TRUE (b.waitForProcessToFinish (60000));
    EXPECT_EQ (a.getExitCode(), 0u) << outputA;
    EXPECT_EQ (b.getExitCode(), 0u) << outputB;

    auto ids = juce::StringArray::fromTokens (idsInFile (file), ",", "");
    ids.sort (false);
    // Two children with eight rows each make 16, below the cap of twenty, so a missing id means a
    // lost save. Sorting by name removes the order, which depends on timing.
    EXPECT_EQ (ids.joinIntoString (","), "a0,a1,a2,a3,a4,a5,a6,a7,b0,b1,b2,b3,b4,b5,b6,b7");
}

TEST_F (RecentSessions, FileLockHeldByAnotherProcessKeepsChangesForTheNextSave)
{
    ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
    const ScopedEnv mode (childModeVar, "hold"), path (childFileVar, file.getFullPathName());

    juce::ChildProcess holder;
    ASSERT_TRUE (holder.start (childCommand()));
    // Saving before this file exists could win the lock and defeat the test.
    ASSERT_TRUE (waitForFile (file.getSiblingFile ("held"), 20000)) << holder.readAllProcessOutput();

    RecentSessionList list;
    list.file = file;
    list.put (insert (row ("waiting", 1)));
    EXPECT_FALSE (list.save ({}));
    EXPECT_FALSE (file.exists());
    EXPECT_EQ (list.pending.size(), 1u);

    ASSERT_TRUE (file.getSiblingFile ("release").create().wasOk());
    // Waits for the child to end, so its lock is free before the last save.
    const auto output = holder.readAllProcessOutput();
    ASSERT_TRUE (holder.waitForProcessToFinish (20000));
    EXPECT_EQ (holder.getExitCode(), 0u) << output;

    list.save ({});
    EXPECT_EQ (idsInFile (file), "waiting");
}

} // namespace
} // namespace kestrove::rewrite
