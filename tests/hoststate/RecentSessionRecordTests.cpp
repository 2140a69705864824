/*
 * Checks when recording a session writes, skips or removes its row in the recent sessions file,
 * and what the row then holds. Each test records facts through one list and mostly reads the
 * result back through a second list on the same file, so it sees what was stored and not what the
 * first list has in memory. Times are passed in as plain milliseconds, so no test has to wait.
 */
#include "hoststate/RecentSessionRecord.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{

struct RecentRig
{
    // Declared before the list, so the folder is destroyed after it.
    TempDir folder;
    RecentSessionList list;

    RecentRig() { list.file = folder / "Tavorine.recentsessions.json"; }

    // Gives the same session on each call except for the time, so a test changes just the field it
    // is about.
    RecentSessionFacts facts (std::int64_t nowMs) const
    {
        RecentSessionFacts f;
        f.handle = "quiet-azure-otter-lake";
        f.cacheId = "00000000-0000-4000-8000-000000000001";
        f.nowMs = nowMs;
        f.cachedBytes = 1000;
        f.peerNames = { "Bo" };
        return f;
    }

    /** The rows as another instance would read them from the file. */
    std::vector<engine::RecentSessionEntry> fileRows()
    {
        RecentSessionList reader;
        reader.file = list.file;
        const std::lock_guard<std::mutex> lock (reader.mutex);
        reader.load();
        // The rows are copied out before the lock and the reader are destroyed.
        return reader.rows;
    }
};

} // namespace

TEST (RecentSessionRecord, UnchangedRowIsNotRewrittenWithinAMinute)
{
    RecentRig rig;
    EXPECT_EQ (recordRecentSession (rig.list, rig.facts (100000)), RecentSessionWrite::written);
    // 59999 ms after the first write is still inside the minute; 160000 is exactly 60000 ms later
    // and counts as outside.
    EXPECT_EQ (recordRecentSession (rig.list, rig.facts (159999)), RecentSessionWrite::unchanged);
    EXPECT_EQ (rig.fileRows().at (0).lastOpenedMs, 100000);
    EXPECT_EQ (recordRecentSession (rig.list, rig.facts (160000)), RecentSessionWrite::written);

    auto moreBytes = rig.facts (160001);
    moreBytes.cachedBytes = 2000;
    EXPECT_EQ (recordRecentSession (rig.list, moreBytes), RecentSessionWrite::written);

    auto newPeer = rig.facts (160002);
    // Repeats the stored byte count, so that the new peer name is the only reason for this write.
    newPeer.cachedBytes = 2000;
    newPeer.peerNames = { "Cy" };
    EXPECT_EQ (recordRecentSession (rig.list, newPeer), RecentSessionWrite::written);

    const auto rows = rig.fileRows();
    ASSERT_EQ (rows.size(), 1u);
    EXPECT_EQ (rows[0].peers, (juce::StringArray { "Cy", "Bo" }));
    EXPECT_EQ (rows[0].cachedBytes, 2000);
    EXPECT_EQ (rows[0].projectId, "00000000-0000-4000-8000-000000000001");
}

TEST (RecentSessionRecord, CurrentPeersComeFirstAndAtMost24NamesStay)
{
    RecentRig rig;
    auto earlier = rig.facts (1000);
    earlier.peerNames.clear();
    for (int i = 0; i < 30; ++i)
        earlier.peerNames.add ("Old " + juce::String (i));
    recordRecentSession (rig.list, earlier);

    auto now = rig.facts (2000);
    now.peerNames = { "New", "Old 3", "new" };
    ASSERT_EQ (recordRecentSession (rig.list, now), RecentSessionWrite::written);

    const auto peers = rig.fileRows().at (0).peers;
    // The three current names leave room for 21 earlier ones. Names differ by case, so "New" and
    // "new" both stay, while "Old 3" moves up to its current place.
    ASSERT_EQ (peers.size(), 24);
    EXPECT_EQ (peers[0], "New");
    EXPECT_EQ (peers[1], "Old 3");
    EXPECT_EQ (peers[2], "new");
    EXPECT_EQ (peers[3], "Old 0");
    EXPECT_EQ (peers.indexOf ("Old 3"), 1);
}

TEST (RecentSessionRecord, SessionWithNothingToShowIsRemoved)
{
    RecentRig rig;
    auto blank = rig.facts (1000);
    blank.peerNames.clear();
    // Cached bytes alone do not keep a session: these facts still carry 1000 of them, but no label
    // and no peers.
    EXPECT_EQ (recordRecentSession (rig.list, blank), RecentSessionWrite::removed);
    EXPECT_TRUE (rig.fileRows().empty());

    auto labelled = blank;
    labelled.label = "Demo";
    EXPECT_EQ (recordRecentSession (rig.list, labelled), RecentSessionWrite::written);
    EXPECT_EQ (rig.fileRows().at (0).label, "Demo");

    // A row written before keeps its names, so clearing the label alone does not remove it.
    EXPECT_EQ (recordRecentSession (rig.list, rig.facts (2000)), RecentSessionWrite::written);
    // 98 seconds after the last write, so the one-minute rule cannot hide the result.
    blank.nowMs = 100000;
    EXPECT_EQ (recordRecentSession (rig.list, blank), RecentSessionWrite::written);
    EXPECT_EQ (rig.fileRows().at (0).peers, juce::StringArray { "Bo" });
}

TEST (RecentSessionRecord, CloudFlagStaysOnceSeen)
{
    RecentRig rig;
    auto synced = rig.facts (1000);
    synced.cloudActivity = true;
    recordRecentSession (rig.list, synced);
    // These facts do not set the cloud flag, and the time is 99 seconds later, so the row really
    // is rewritten and must carry the flag over from the stored one.
    EXPECT_EQ (recordRecentSession (rig.list, rig.facts (100000)), RecentSessionWrite::written);
    EXPECT_TRUE (rig.fileRows().at (0).inCloud);
}

TEST (RecentSessionRecord, FileKeepsTwentyRows)
{
    RecentRig rig;
    for (int i = 0; i < 25; ++i)
    {
        auto facts = rig.facts (1000 + i);
        // The handle tells the rows apart, as all 25 sessions share one cache id. The last is 'a'
        // + 24 = 'y', the newest, and it must come first.
        facts.handle = "session-" + juce::String::charToString (static_cast<juce::juce_wchar> ('a' + i));
        recordRecentSession (rig.list, facts);
    }

    const auto rows = rig.fileRows();
    ASSERT_EQ (rows.size(), 20u);
    EXPECT_EQ (rows.front().sessionId, "session-y");
}
