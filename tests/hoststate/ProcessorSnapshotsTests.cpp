/*
 * Covers the steps that go into a CloudSnapshot: naming the reference lanes, choosing one status
 * and one notice text, and reading the reference part without waiting for a busy library. The
 * first two are compared on plain values built in the test. The last two tests use a second thread
 * to show that a record taken from PublishedRecord stays as it was when newer ones are published.
 */
#include "plugin/ProcessorSnapshots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

using namespace kestrove::rewrite;

namespace
{

// The lane id joins contributor and stream type, so two audio lanes of "A" both get "A0". The
// labels below therefore have to come from contributor, type and order, not from distinct ids.
CloudSnapshot::ReferenceLane snapshotsLane (const juce::String& contributor, int streamType = 0, bool unknown = false)
{
    CloudSnapshot::ReferenceLane result;
    result.laneId = contributor + juce::String (streamType);
    result.contributorKey = contributor;
    result.streamType = streamType;
    result.unknownContributor = unknown;
    return result;
}

juce::StringArray labelsOf (std::vector<CloudSnapshot::ReferenceLane> lanes,
                            const std::vector<CloudProjectMember>& members = {})
{
    // The lanes are taken by value because the labels are written into them. "acct-me" stands for
    // the user's own account in these tests.
    labelReferenceLanes (lanes, "acct-me", members);
    juce::StringArray labels;
    for (const auto& l : lanes)
        labels.add (l.label);
    return labels;
}

} // namespace

TEST (ProcessorSnapshots, ReferenceLaneLabels)
{
    // "A" becomes contributor 1, the own account reads "You" without using up a number, and "B"
    // becomes 2. The second lane of "A" keeps number 1 and gets the suffix 2.
    EXPECT_EQ (
        labelsOf ({ snapshotsLane ("A"), snapshotsLane ("acct-me"), snapshotsLane ("B"), snapshotsLane ("A") }),
        (juce::StringArray { "Contributor 1 audio", "You audio", "Contributor 2 audio", "Contributor 1 audio 2" }));

    // A member with a handle is shown by it but still uses up a number, so "A" becomes contributor
    // 2 here, not 1.
    EXPECT_EQ (labelsOf ({ snapshotsLane ("acct-m"), snapshotsLane ("A") }, { { "acct-m", "m", "editor" } }),
               (juce::StringArray { "m audio", "Contributor 2 audio" }));

    // An empty handle falls back to the numbered name. The suffix counts a contributor's lanes
    // across stream types: the MIDI lane is the first of its type, yet the second lane of
    // "acct-e", hence "MIDI 2".
    EXPECT_EQ (labelsOf ({ snapshotsLane ("acct-e"), snapshotsLane ("A"), snapshotsLane ("acct-e", 1, true) },
                         { { "acct-e", "", "owner" } }),
               (juce::StringArray { "Contributor 1 audio", "Contributor 2 audio",
                                    "Contributor 1 MIDI 2 (includes uploads with unknown original contributor)" }));

    // The last member entry with a handle names the contributor.
    EXPECT_EQ (labelsOf ({ snapshotsLane ("acct-m") }, { { "acct-m", "first", "" }, { "acct-m", "second", "" } }),
               juce::StringArray { "second audio" });
}

TEST (ProcessorSnapshots, StatusAndNoticeTexts)
{
    // One row of the table: set changes the fields the case is about, the rest keep their
    // defaults, and both resulting texts are compared, so a message landing in the wrong place
    // fails as well.
    struct Case
    {
        const char* what;
        std::function<void (CloudSnapshot&, SnapshotTextSources&)> set;
        juce::String status;
        juce::String notice;
    };

    const std::vector<Case> cases {
        { "nothing to say", [] (CloudSnapshot&, SnapshotTextSources&) {}, "", "" },
        { "library message", [] (CloudSnapshot& s, SnapshotTextSources&) { s.statusText = "Eight lanes"; },
          "Eight lanes", "" },
        { "cloud error wins over the library",
          [] (CloudSnapshot& s, SnapshotTextSources& t)
          {
              // Both texts are present, and the cloud error replaces the library message already
              // in the snapshot.
              s.statusText = "Eight lanes";
              t.cloudErrorText = "Sign in again";
          },
          "Sign in again", "" },
        { "reference restore failed", [] (CloudSnapshot&, SnapshotTextSources& t) { t.referenceWorkerState = 4; },
          snapshot_texts::restoreFailed, "" },
        { "reference error",
          [] (CloudSnapshot&, SnapshotTextSources& t)
          {
              // State 5 shows the worker's own error text, while state 4 in the case above gives a
              // fixed one.
              t.referenceWorkerState = 5;
              t.referenceWorkerErrorText = "Cloud storage is full.";
          },
          "Cloud storage is full.", "" },
        { "missing recordings", [] (CloudSnapshot&, SnapshotTextSources& t) { t.referenceMissingRecordings = 2; },
          snapshot_texts::recordingsMissing, "" },
        { "state's library message, then the library service",
          [] (CloudSnapshot&, SnapshotTextSources& t) { t.libraryServiceStatus = "Indexing"; }, "Indexing", "" },
        { "block size replaces everything",
          [] (CloudSnapshot& s, SnapshotTextSources& t)
          {
              // The block size warning replaces even a cloud error, so it has to be applied after
              // the other status texts or rank above them.
              s.blockExceedsWindow = true;
              t.cloudErrorText = "Sign in again";
          },
          snapshot_texts::blockExceedsWindow, "" },
        { "loop notice when nothing else",
          [] (CloudSnapshot& s, SnapshotTextSources&) { s.loopBoundaryNotReady = true; }, "",
          snapshot_texts::loopBoundary },
        { "loop notice never replaces another",
          [] (CloudSnapshot& s, SnapshotTextSources& t)
          {
              // The loop warning fills the notice when it would otherwise be empty; here the cloud
              // notice is kept.
              s.loopBoundaryNotReady = true;
              t.cloudNoticeText = "Invite sent";
          },
          "", "Invite sent" },
        { "worker issue", [] (CloudSnapshot&, SnapshotTextSources& t) { t.mainWorkerIssueText = "Pick a project"; }, "",
          "Pick a project" },
        { "unconfirmed, history unreadable",
          [] (CloudSnapshot& s, SnapshotTextSources& t)
          {
              s.unconfirmedRecordings = 3;
              t.projectListLoaded = true;
              // 0xc contains the bit 0x4 that the next case uses alone, so with both bits set the
              // unreadable history wins over the restricted source.
              t.inventoryFlags = 0xc;
          },
          "", snapshot_texts::historyUnreadable },
        { "unconfirmed, source restricted",
          [] (CloudSnapshot& s, SnapshotTextSources& t)
          {
              s.unconfirmedRecordings = 3;
              t.projectListLoaded = true;
              t.inventoryFlags = 0x4;
          },
          "", snapshot_texts::sourceRestricted },
        { "unconfirmed",
          [] (CloudSnapshot& s, SnapshotTextSources& t)
          {
              s.unconfirmedRecordings = 3;
              // The loaded list is needed for this notice: the next case has the same count of 3
              // without it and expects no text.
              t.projectListLoaded = true;
          },
          "", snapshot_texts::unconfirmed },
        { "unconfirmed before the list loaded",
          [] (CloudSnapshot& s, SnapshotTextSources&) { s.unconfirmedRecordings = 3; }, "", "" },
    };

    for (const auto& c : cases)
    {
        // Fresh objects for each row, so no text or flag carries over from the previous case.
        CloudSnapshot snapshot;
        SnapshotTextSources sources;
        c.set (snapshot, sources);
        composeSnapshotTexts (snapshot, sources);
        EXPECT_EQ (snapshot.statusText, c.status) << c.what;
        EXPECT_EQ (snapshot.noticeText, c.notice) << c.what;
    }
}

TEST (ProcessorSnapshots, BusyLibraryYieldsTheLastPublishedPartAtOnce)
{
    std::mutex libraryMutex;
    PublishedRecord<CloudSnapshot::ReferencePart> last;
    int builds = 0;
    const auto build = [&builds]
    {
        CloudSnapshot::ReferencePart part;
        // The text carries the number of the run, so a result shows which build produced it.
        part.statusText = "build " + juce::String (++builds);
        part.referenceLanes.push_back (snapshotsLane ("A"));
        return part;
    };

    // The mutex is free, so the part is built on the spot and also published to last, as the next
    // lines check.
    EXPECT_EQ (readReferencePart (libraryMutex, build, last)->statusText, "build 1");
    const auto first = last.latest();
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first->statusText, "build 1");

    // A long library operation holds the mutex on another thread.
    std::mutex gate;
    std::condition_variable changed;
    bool held = false, release = false;
    std::thread operation (
        [&]
        {
            // The library mutex is taken before held is set, so once the test sees held, the
            // library is busy for certain. Waiting on changed releases gate but not the library
            // mutex. The ten seconds keep a failed test from hanging.
            const std::lock_guard<std::mutex> library (libraryMutex);
            std::unique_lock<std::mutex> lock (gate);
            held = true;
            changed.notify_all();
            changed.wait_for (lock, std::chrono::seconds (10), [&] { return release; });
        });

    {
        std::unique_lock<std::mutex> lock (gate);
        ASSERT_TRUE (changed.wait_for (lock, std::chrono::seconds (10), [&] { return held; }));
    }

    const auto whileBusy = readReferencePart (libraryMutex, build, last);
    // The same object must come back, not an equal one. A call that waited for the mutex instead
    // would have built again and returned "build 2".
    EXPECT_EQ (whileBusy, first);
    EXPECT_EQ (builds, 1);

    {
        // Setting the flag under gate means the waiting thread cannot miss it between testing its
        // condition and going to sleep.
        const std::lock_guard<std::mutex> lock (gate);
        release = true;
    }
    changed.notify_all();
    // After the join the library mutex is free again, so the next read has to build anew.
    operation.join();

    EXPECT_EQ (readReferencePart (libraryMutex, build, last)->statusText, "build 2");
    EXPECT_EQ (first->statusText, "build 1");
}

TEST (ProcessorSnapshots, ReaderKeepsItsSnapshotWhileNewOnesArePublished)
{
    PublishedRecord<CloudSnapshot> published;
    std::atomic<bool> stop { false };
    std::atomic<int> mismatches { 0 }, reads { 0 };

    std::thread reader (
        [&]
        {
            while (! stop.load())
            {
                // The reader may start before the first publication, when there is no record to
                // hold yet.
                if (const auto held = published.latest())
                {
                    // Every field of one snapshot belongs to the same publication, however long it is held.
                    const auto generation = held->stateGeneration;
                    // The writer derives text and project count from the generation, for example
                    // "10" and 10 % 7 = 3 projects for generation 10. A mix of two publications
                    // would break that relation in one of the 50 passes.
                    for (int i = 0; i < 50; ++i)
                        if (held->statusText != juce::String (generation) || held->projects.size() != generation % 7)
                            ++mismatches;
                    ++reads;
                }
            }
        });

    // Publishes at least 5000 snapshots and then goes on until the reader has done 100 reads, so a
    // slow start of the thread does not empty the test.
    for (std::uint64_t generation = 0; generation < 5000 || reads.load() < 100; ++generation)
    {
        auto snapshot = std::make_shared<CloudSnapshot>();
        snapshot->stateGeneration = generation;
        snapshot->statusText = juce::String (generation);
        snapshot->projects.resize (generation % 7);
        // The pointer is moved away, so the writer cannot touch a snapshot once readers may hold
        // it.
        published.publish (std::move (snapshot));

        // Ends the loop if the reader makes no progress; the check for 100 reads then fails
        // instead of the test running on forever.
        if (generation > 1000000)
            break;
    }

    stop = true;
    reader.join();
    EXPECT_EQ (mismatches.load(), 0);
    EXPECT_GE (reads.load(), 100);
}
