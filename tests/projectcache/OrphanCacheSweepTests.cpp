// The orphan sweep: only old, empty, unused project folders go; folders holding files are reported; links and
// deep nesting leave a folder undecided; slices resume, restart on a replaced root, stop when cancelled, and
// one sweep owns a root across the instances of a process and across processes.

#include "projectcache/CacheRig.h"

#include "projectcache/OrphanCacheSweep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

// In milliseconds, the unit of backdate's ageMs and of the clock value passed to the slices.
constexpr std::int64_t minute = 60000;

// Pads n with zeros to twelve digits, which gives the name the shape of a UUID: 3 becomes
// 00000000-0000-0000-0000-000000000003. A folder such as "notes" lacks that shape and is no
// project folder to the sweep.
juce::String projectId (int n)
{
    return juce::String::formatted ("00000000-0000-0000-0000-%012d", n);
}

/** Sets the modification time of the folder and everything below it (links not followed) to ageMs ago. */
void backdate (const juce::File& folder, std::int64_t ageMs)
{
    // Call this once the tree is finished: creating or deleting an entry afterwards sets the
    // parent folder's modification time to now again.
    const auto when = juce::Time::currentTimeMillis () - ageMs;
    // Whole seconds plus the rest in nanoseconds: 1700000001234 ms becomes 1700000001 s and
    // 234000000 ns.
    const timespec stamp { (time_t)(when / 1000), (long)(when % 1000) * 1000000 };
    // utimensat takes the access time first and the modification time second; both get the same
    // stamp.
    const timespec times[2] = { stamp, stamp };
    namespace fs = std::filesystem;
    const fs::path base (folder.getFullPathName ().toStdString ());
    // The iterator does not descend into linked folders, and the flag stamps a link rather than
    // its target. It does not yield the base folder itself, hence the separate call after the
    // loop.
    for (const auto& entry : fs::recursive_directory_iterator (base))
        ::utimensat (AT_FDCWD, entry.path ().c_str (), times, AT_SYMLINK_NOFOLLOW);
    ::utimensat (AT_FDCWD, base.c_str (), times, AT_SYMLINK_NOFOLLOW);
}

// Each call makes a new continuation. Slices that should resume one another must therefore be
// given the same Options object, or copies of it, which share the pointer.
cache_gc::Options patientOptions ()
{
    cache_gc::Options options;
    options.sliceBudgetMs = 60000.0; // these tests are about work units and rules, not this machine's speed
    // No wait between slices, so a sweep of many slices runs straight through.
    options.slicePauseMs = 0;
    options.continuation = std::make_shared<cache_gc::Continuation> ();
    return options;
}

// Takes the first line alone; the line naming the kept projects is dropped. The child process
// prints this, and its parent looks for ownerBusy= in it.
juce::String summaryOf (const juce::File& root, const cache_gc::SliceStats& stats)
{
    return cache_gc::describeSlice (root, stats)[0];
}

TEST (OrphanCacheSweep, OnlyOldEmptyUnusedProjectFoldersGo)
{
    TempDir dir;
    const auto root = dir / "root";
    for (int n : { 1, 2 })
        (root / projectId (n)).createDirectory (); // current and kept
    (root / projectId (3) / "a" / "b" / "c").createDirectory ();
    (root / projectId (4) / "x").createDirectory ();
    (root / projectId (5) / "d1" / "d2").createDirectory ();
    (root / projectId (5) / "d1" / "d2" / "take.bin").replaceWithText ("0123456789");
    (root / projectId (6)).createDirectory ();
    // The target is the temporary folder that contains the root, so following the link would lead
    // back into the tree being swept.
    std::filesystem::create_symlink (dir.path ().getFullPathName ().toStdString (),
                                     (root / projectId (6) / "link").getFullPathName ().toStdString ());
    (root / "notes").createDirectory ();
    (root / "readme.txt").replaceWithText ("mine");
    (root / ".tavorine-cache").replaceWithText ("Tavorine cache root");
    // The order matters: the first call ages everything, the second makes folder 4 young again.
    // Folder 4 is as empty as folder 3, so only its 30 minutes against 120 can save it.
    backdate (root, 120 * minute);
    backdate (root / projectId (4), 30 * minute);

    const auto options = patientOptions ();
    // Project 1 is passed as the current one and project 2 in the list of those to keep; both are
    // old and empty and would go otherwise.
    const auto stats =
        cache_gc::runSlice (root, projectId (1), { projectId (2) }, juce::Time::currentTimeMillis (), options);

    EXPECT_FALSE ((root / projectId (3)).exists ()) << "old and empty: removed bottom-up";
    // Each stays for a reason of its own: 1 is current, 2 is listed, 4 is too young, 5 holds a
    // file and 6 holds a link.
    for (int n : { 1, 2, 4, 5, 6 })
        EXPECT_TRUE ((root / projectId (n)).isDirectory ()) << n;
    EXPECT_TRUE ((root / "notes").isDirectory ());
    EXPECT_TRUE ((root / "readme.txt").existsAsFile ());

    // Counts project folders: a, b and c inside folder 3 went with it but add nothing.
    EXPECT_EQ (stats.removed, 1);
    EXPECT_EQ (stats.keptAudio, 1);
    EXPECT_EQ (stats.keptNames, juce::StringArray ({ projectId (5) }));
    // The ten characters of take.bin; the files lying directly in the root are not added.
    EXPECT_EQ (stats.bytes, 10);
    EXPECT_EQ (stats.links, 1);
    EXPECT_EQ (stats.incomplete, 1) << "the folder with a link is undecided";
    EXPECT_EQ (stats.errors, 0);
    // Says that the listing of the root reached its end, not that each folder was decided: folder
    // 6 is incomplete in the same slice.
    EXPECT_TRUE (stats.rootCycleComplete);
    EXPECT_FALSE (stats.more);

    const auto lines = cache_gc::describeSlice (root, stats);
    ASSERT_EQ (lines.size (), 2);
    // The visited count lies between the text checked here and the ending checked below, so its
    // value is left open.
    EXPECT_TRUE (lines[0].startsWith ("CACHE-GC: swept " + engine::abbreviatePathForLog (root.getFullPathName ()) +
                                      " - removed 1 empty cache folder(s), deleted 0 folder(s) holding audio, kept 1 "
                                      "folder(s) holding audio; bounded partial inventory, observed bytes=10 visited="))
        << lines[0];
    EXPECT_TRUE (lines[0].endsWith (" incomplete=1 errors=0 links=1 cancelled=0 budget=0 ownerBusy=0 resumed=0 reset=0 "
                                    "more=0 rootCycleComplete=1"))
        << lines[0];
    EXPECT_EQ (lines[1], "CACHE-GC: kept project(s) " + projectId (5) + " - captured audio is permanent (D61)");
}

TEST (OrphanCacheSweep, KeptFoldersAreListedUpToThirtyTwo)
{
    TempDir dir;
    const auto root = dir / "root";
    // Nothing is backdated here: a folder with a file in it is reported as kept however young it
    // is.
    for (int n = 0; n < 40; ++n)
    {
        (root / projectId (n)).createDirectory ();
        (root / projectId (n) / "file").replaceWithText ("x");
    }

    const auto stats = cache_gc::runSlice (root, {}, {}, juce::Time::currentTimeMillis (), patientOptions ());
    // The counter covers all 40 folders while the names stop at 32; the difference is the "+8
    // more" in the log line.
    EXPECT_EQ (stats.keptAudio, 40);
    EXPECT_EQ (stats.keptNames.size (), 32);
    const auto kept = cache_gc::describeSlice (root, stats)[1];
    EXPECT_TRUE (kept.endsWith (" (+8 more) - captured audio is permanent (D61)")) << kept;
    // Cuts the names out from between "project(s) " and " (+" and compares them with the stats,
    // not with fixed ids, because a directory listing has no guaranteed order.
    EXPECT_EQ (kept.upToFirstOccurrenceOf (" (+", false, false).fromFirstOccurrenceOf ("project(s) ", false, false),
               stats.keptNames.joinIntoString (", "));
}

TEST (OrphanCacheSweep, NestingBeyondSixtyFourLevelsIsUndecidedAndSkipsTheTailTask)
{
    TempDir dir;
    const auto root = dir / "root";
    auto deep = root / projectId (1);
    // Puts 66 nested folders below the project folder, two more than the sweep will follow.
    for (int level = 0; level < 66; ++level)
        deep = deep / "d";
    ASSERT_TRUE (deep.createDirectory ());
    // Old enough to be removed, so that depth alone can be what keeps the folder.
    backdate (root, 120 * minute);

    int tails = 0;
    const cache_gc::TailTask tail = [&] (std::int64_t, std::function<bool ()>) { ++tails; };
    const LogWatch log;
    // The sweep runs on the calling thread and has ended when this returns, so a plain int will do
    // for tails and the log can be read at once.
    cache_gc::runSweep (root, {}, {}, juce::Time::currentTimeMillis (), patientOptions (),
                        std::make_shared<cache_gc::Cancellation> (), tail);
    EXPECT_TRUE ((root / projectId (1)).isDirectory ());
    // An undecided folder withholds the tail task. In the log, the depth limit shows as
    // incomplete=1 with budget=1, not as an error.
    EXPECT_EQ (tails, 0);
    EXPECT_TRUE (
        log.lastLineFrom ("CACHE-GC: swept").contains (" incomplete=1 errors=0 links=0 cancelled=0 budget=1 "));

    // At 64 levels the folder is decided (and removed), and the completed sweep runs its tail task once.
    (root / projectId (1)).deleteRecursively ();
    deep = root / projectId (2);
    for (int level = 0; level < 64; ++level)
        deep = deep / "d";
    ASSERT_TRUE (deep.createDirectory ());
    // Needed again, as building the second tree gave its folders and the root fresh times.
    backdate (root, 120 * minute);
    // Kept in a variable because the tail task must receive exactly this value, not a later
    // reading of the clock.
    const auto start = juce::Time::currentTimeMillis ();
    std::int64_t tailStart = 0;
    cache_gc::runSweep (root, {}, {}, start, patientOptions (), std::make_shared<cache_gc::Cancellation> (),
                        [&] (std::int64_t sweepStart, std::function<bool ()> keepGoing)
                        {
                            ++tails;
                            tailStart = sweepStart;
                            EXPECT_TRUE (keepGoing ());
                        });
    EXPECT_FALSE ((root / projectId (2)).exists ());
    EXPECT_EQ (tails, 1);
    EXPECT_EQ (tailStart, start);
}

TEST (OrphanCacheSweep, LargeRootsAreSweptInResumedSlices)
{
    TempDir dir;
    const auto root = dir / "root";
    root.createDirectory ();
    // These are plain files in the root, so the slices are filled by the listing and not by any
    // removal.
    for (int n = 0; n < 5000; ++n)
        (root / ("entry-" + juce::String (n))).replaceWithText ("");

    const LogWatch log;
    cache_gc::runSweep (root, {}, {}, juce::Time::currentTimeMillis (), patientOptions (),
                        std::make_shared<cache_gc::Cancellation> (), {});

    juce::StringArray slices;
    for (const auto& line : log.lines ())
        if (line.contains ("CACHE-GC: swept "))
            slices.add (line);

    // At one unit an entry, two slices of 4096 would cover 5000 entries. At least three are
    // expected, so the listing costs more units than it has entries.
    ASSERT_GE (slices.size (), 3) << "4096 work units per slice";
    EXPECT_TRUE (slices[0].contains (" resumed=0 reset=0 more=1 rootCycleComplete=0")) << slices[0];
    for (int i = 1; i < slices.size () - 1; ++i)
        EXPECT_TRUE (slices[i].contains (" resumed=1 reset=0 more=1 rootCycleComplete=0")) << slices[i];
    EXPECT_TRUE (slices[slices.size () - 1].contains (" resumed=1 reset=0 more=0 rootCycleComplete=1"));
}

TEST (OrphanCacheSweep, AReplacedRootStartsItsListingOver)
{
    TempDir dir;
    const auto root = dir / "root";
    root.createDirectory ();
    for (int n = 0; n < 50; ++n)
        (root / ("entry-" + juce::String (n))).replaceWithText ("");

    auto options = patientOptions ();
    // Fewer units than the 50 entries, so the first slice has to stop in the middle of the
    // listing. The second slice gets the same options and with them the stored position.
    options.maxWorkPerSlice = 20;
    const auto first = cache_gc::runSlice (root, {}, {}, juce::Time::currentTimeMillis (), options);
    EXPECT_TRUE (first.more);
    EXPECT_TRUE (first.budget);

    // Moved, not deleted: the old folder lives on, so the file system cannot give its inode to the
    // new folder at the same path.
    ASSERT_TRUE (root.moveFileTo (dir / "old-root"));
    root.createDirectory ();
    (root / "only-entry").replaceWithText ("");
    const auto second = cache_gc::runSlice (root, {}, {}, juce::Time::currentTimeMillis (), options);
    // A reset is not a resume. The visited count of 1 shows that only the new folder's single
    // entry was listed.
    EXPECT_TRUE (second.reset);
    EXPECT_FALSE (second.resumed);
    EXPECT_TRUE (second.rootCycleComplete);
    EXPECT_EQ (second.visited, 1);
}

TEST (OrphanCacheSweep, ARootThatIsNoFolderEndsTheSweep)
{
    TempDir dir;
    const auto options = patientOptions ();
    // No age is judged in this test, so 0 serves as the clock.
    const auto missing = cache_gc::runSlice (dir / "missing", {}, {}, 0, options);
    EXPECT_EQ (missing.errors, 1);
    EXPECT_EQ (missing.incomplete, 1);
    // With more=0 the caller has no reason to run another slice on a root that cannot be opened.
    EXPECT_FALSE (missing.more);

    std::filesystem::create_symlink (dir.path ().getFullPathName ().toStdString (),
                                     (dir / "link").getFullPathName ().toStdString ());
    // The target is a real folder, yet a root that is itself a link is counted and not entered.
    const auto linked = cache_gc::runSlice (dir / "link", {}, {}, 0, options);
    EXPECT_EQ (linked.links, 1);
    EXPECT_FALSE (linked.more);
}

// One sweep per root: a second slice in this process, or one in another process, finds it owned and ends.
TEST (OrphanCacheSweep, ASweptRootIsOwnedAcrossInstancesAndProcesses)
{
    TempDir dir;
    const auto root = dir / "root";
    (root / projectId (1)).createDirectory ();

    Latch latch;
    int calls = 0;
    auto holding = patientOptions ();
    // Runs on the owner thread, inside the slice. Blocking here keeps the root claimed for as long
    // as the test wants, and returning false lets the slice finish afterwards.
    holding.shouldStop = [&]
    {
        if (++calls == 2) // the second test comes after the slice claimed the root
        {
            latch.arrived ();
            latch.wait ();
        }
        return false;
    };

    cache_gc::SliceStats held;
    // The thread writes held, so it may be read only after the join.
    std::thread owner ([&] { held = cache_gc::runSlice (root, {}, {}, 0, holding); });
    ASSERT_TRUE (latch.waitForArrivals (1));

    // Has options and a continuation of its own, so the claim on the root is all that can refuse
    // it. It returns while the owner is still blocked, which shows that a busy slice does not
    // wait.
    const auto busy = cache_gc::runSlice (root, {}, {}, 0, patientOptions ());
    EXPECT_TRUE (busy.ownerBusy);
    EXPECT_EQ (busy.incomplete, 1);
    EXPECT_FALSE (busy.more);

    // Starts the disabled test below by name and hands it the root in an environment variable.
    const auto child =
        runChild ("OrphanCacheSweep.DISABLED_ChildSlice", { { childFolderVariable, root.getFullPathName () } });
    EXPECT_TRUE (child.finished) << child.output;
    EXPECT_TRUE (child.output.contains ("ownerBusy=1")) << child.output;

    // Has to come before the join, which would otherwise wait for a thread that is waiting for the
    // latch.
    latch.release ();
    owner.join ();
    EXPECT_FALSE (held.ownerBusy);
    EXPECT_TRUE (held.rootCycleComplete);

    // Released: the next slice, and one in another process, own it.
    EXPECT_FALSE (cache_gc::runSlice (root, {}, {}, 0, patientOptions ()).ownerBusy);
    const auto after =
        runChild ("OrphanCacheSweep.DISABLED_ChildSlice", { { childFolderVariable, root.getFullPathName () } });
    EXPECT_TRUE (after.output.contains ("ownerBusy=0")) << after.output;
}

// The child side of the ownership test. The DISABLED_ prefix keeps it out of ordinary runs, and
// the check skips it when disabled tests are run outside a child process.
TEST (OrphanCacheSweep, DISABLED_ChildSlice)
{
    if (!runningAsChild ())
        GTEST_SKIP ();

    const juce::File root (childEnv (childFolderVariable));
    std::cout << summaryOf (root, cache_gc::runSlice (root, {}, {}, 0, patientOptions ())) << std::endl;
}

TEST (OrphanCacheSweep, TheStoreSweepsItsRootKeepsRecentProjectsAndCanBeCancelled)
{
    TempDir dir;
    const auto root = dir / "root";
    CacheRig rig (root, CacheRig::settingsIn (dir.path ()), projectId (1));
    rig.clockMs = juce::Time::currentTimeMillis (); // folder ages are judged against the sweep's start
    for (int n : { 1, 2, 3 })
        (root / projectId (n) / "empty").createDirectory ();
    backdate (root, 120 * minute);

    // Atomic because the store runs the sweep on another thread.
    std::atomic<int> tails { 0 };
    auto options = patientOptions ();
    // Only project 2 is passed; the store adds its own current project, 1, by itself.
    rig.store->startOrphanCacheSweep (
        { projectId (2) }, [&] (std::int64_t, std::function<bool ()>) { ++tails; }, &options);
    // The tail task follows a completed sweep, so the folder checks below see the final state.
    ASSERT_TRUE (waitUntil ([&] { return tails.load () == 1; }));
    EXPECT_TRUE ((root / projectId (1)).isDirectory ()) << "the current project";
    EXPECT_TRUE ((root / projectId (2)).isDirectory ()) << "a recent session's project";
    EXPECT_FALSE ((root / projectId (3)).exists ());

    // A sweep waiting between slices is cancelled at once by the next start (or the store's destruction). Its
    // own stop test tells when it is inside the pause: the second call after its slice was logged.
    for (int n = 0; n < 200; ++n)
        (root / ("entry-" + juce::String (n))).replaceWithText ("");
    const LogWatch log;
    Latch inPause;
    int callsAfterSlice = 0;
    auto pausing = patientOptions ();
    // Ten units cannot cover more than 200 entries, so a pause must follow the first slice. At ten
    // minutes, it will not run out during the test.
    pausing.maxWorkPerSlice = 10;
    pausing.slicePauseMs = 600000;
    // The count starts once a slice has been logged, because && skips the increment before that.
    // Returning false leaves the cancelling to the store.
    pausing.shouldStop = [&]
    {
        if (log.contains ("CACHE-GC: swept ") && ++callsAfterSlice == 2)
            inPause.arrived ();
        return false;
    };
    rig.store->startOrphanCacheSweep ({}, {}, &pausing);
    ASSERT_TRUE (inPause.waitForArrivals (1));
    rig.store->startOrphanCacheSweep ({}, {}, &options);
    // Read without waiting: the old sweep must have logged its end by the time the new start
    // returns.
    EXPECT_EQ (log.countLinesContaining ("CACHE-GC: cancelled during inter-slice wait; continuation released"), 1);
}

} // namespace
