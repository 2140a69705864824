// The cache root's health probe and the 30 s prune timer: probe states and their spacing, the read-only cycle
// with the retry of failed writes, orphaned file streams and the owner's periodic tasks.

#include "projectcache/CacheRig.h"

#include "engine/chunks/ChunkFile.h"
#include "projectcache/CacheRoot.h"

#include <gtest/gtest.h>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using State = ProjectCacheStore::CacheRootState;

// Each index becomes its own one-tick key, so the number of parts of a stream equals the number of
// keys, and of chunk files once they are written.
engine::Chunk::Key part (std::uint16_t stream, std::int32_t index, std::uint32_t peer = 0)
{
    return makeKey (peer, stream, engine::StreamType::file, index, index + 1);
}

void putParts (engine::ChunkStore& store, std::uint16_t stream, int count, std::uint32_t peer = 0)
{
    for (int i = 0; i < count; ++i)
        store.put (makeChunk (part (stream, i, peer), filled (16, (std::uint8_t)stream)), false);
}

// Counts only peer 0, so parts put for another peer through putParts would not show up here.
int partsOf (engine::ChunkStore& store, std::uint16_t stream)
{
    return store.countOfStream (0, stream, engine::streamTypeByte (engine::StreamType::file));
}

TEST (CacheRootProbe, AWriteProbeMarksAHealthyRootAndUnforcedProbesAreSpacedOut)
{
    TempDir dir;
    CacheRig rig (dir / "root", CacheRig::settingsIn (dir.path ()));
    rig.holdBackgroundJobs = true;
    (dir / "root").createDirectory ();

    // The first argument forces the probe past the spacing rule, the second adds the write test
    // that leaves the marker file. With background jobs held, the request only queues the probe,
    // and the state changes when runBackgroundJob runs it.
    rig.store->requestCacheRootProbe (true, true);
    ASSERT_TRUE (rig.runBackgroundJob ());
    EXPECT_EQ (rig.store->getCacheRootState (), State::ok);
    EXPECT_EQ ((dir / "root" / ".tavorine-cache").loadFileAsString (), "Tavorine cache root");
    EXPECT_FALSE (rig.store->isProbeInFlight ());

    // Unforced: not within 5000 ms of the last result, and never while one is in flight.
    rig.clockMs += 1000;
    rig.store->requestCacheRootProbe (false, false);
    EXPECT_EQ (rig.heldBackgroundJobs (), 0u);
    // This brings the clock to exactly 5000 ms after the last result (1000 + 4000), and the probe
    // is accepted, so the limit itself already counts as far enough apart.
    rig.clockMs += 4000;
    rig.store->requestCacheRootProbe (false, false);
    EXPECT_EQ (rig.heldBackgroundJobs (), 1u);
    rig.store->requestCacheRootProbe (false, false);
    rig.clockMs += 10000;
    rig.store->requestCacheRootProbe (false, false);
    EXPECT_EQ (rig.heldBackgroundJobs (), 1u) << "one is in flight";

    // A forced probe runs anyway; the older one's result is then dropped.
    rig.store->requestCacheRootProbe (true, true);
    // Two probes are held now. Passing true takes the newer, forced one first, which leaves the
    // older one to finish late with an outdated request.
    ASSERT_TRUE (rig.runBackgroundJob (true));
    EXPECT_EQ (rig.store->getCacheRootState (), State::ok);
    (dir / "root").deleteRecursively (); // a chosen root is never created again by a probe
    // The older probe runs with the root already deleted. If its result were used, the state would
    // become unavailable here, so staying ok shows that a newer request outdates it.
    ASSERT_TRUE (rig.runBackgroundJob ());
    EXPECT_EQ (rig.store->getCacheRootState (), State::ok) << "a stale result changes nothing";

    rig.store->requestCacheRootProbe (true, true);
    ASSERT_TRUE (rig.runBackgroundJob ());
    EXPECT_EQ (rig.store->getCacheRootState (), State::unavailable);
    EXPECT_FALSE ((dir / "root").exists ());
    EXPECT_TRUE (rig.store->takeHealthAnnouncement ());
    EXPECT_FALSE (rig.store->takeHealthAnnouncement ()) << "announced once";
}

TEST (CacheRootProbe, TheDefaultRootComesBackAndLongPathsAreNotWritable)
{
    TempDir dir;
    // An empty root path leaves the rig on the default cache folder. Unlike a chosen root, that
    // folder is created again by a probe after it has been deleted.
    CacheRig rig ({}, CacheRig::settingsIn (dir.path ()));
    const auto root = engine::defaultCacheFolder ();
    root.deleteRecursively ();

    // Jobs are not held in this test, so the probe has finished by the time the request returns
    // and the state can be checked at once.
    rig.store->requestCacheRootProbe (true, true);
    EXPECT_EQ (rig.store->getCacheRootState (), State::ok);
    EXPECT_TRUE ((root / ".tavorine-cache").existsAsFile ());

    // A writable folder whose path is one byte too long.
    auto deep = dir.path ();
    // Each round adds 201 bytes, a slash and 200 letters, and the loop ends at 3761 bytes or more.
    // The last name then needs at most 200 letters, which keeps it within the 255 bytes Linux file
    // systems usually allow for one name. From 3800 bytes, for example, it gets 161 letters: 3800
    // + 1 + 161 = 3962.
    while ((int)deep.getFullPathName ().getNumBytesAsUTF8 () < 3962 - 201)
        deep = deep / juce::String::repeatedString ("d", 200);
    deep =
        juce::File (deep.getFullPathName () + "/" +
                    juce::String::repeatedString ("e", 3962 - 1 - (int)deep.getFullPathName ().getNumBytesAsUTF8 ()));
    ASSERT_EQ ((int)deep.getFullPathName ().getNumBytesAsUTF8 (), 3962);
    // The folder must really exist, because otherwise the probe could fail for a missing folder
    // and the length limit would go untested.
    ASSERT_TRUE (deep.createDirectory ());
    rig.settings->setValue ("cacheFolder", deep.getFullPathName ());
    rig.store->requestCacheRootProbe (true, true);
    EXPECT_EQ (rig.store->getCacheRootState (), State::notWritable);
}

TEST (CacheRootProbe, AMarkedRootThatLostItsMarkerStaysSuspectUntilTheRootChanges)
{
    TempDir dir;
    const auto root = dir / "root";
    CacheRig rig (root, CacheRig::settingsIn (dir.path ()));
    rig.attach ();
    // The setting remembers that this path once carried a marker. That is what lets a probe tell a
    // root that lost its marker from one that never had any.
    rig.settings->setValue ("cacheRootMarkedPath", root.getFullPathName ());
    ASSERT_TRUE ((root / ".tavorine-cache").existsAsFile ());

    ASSERT_TRUE ((root / ".tavorine-cache").deleteFile ());
    // Forced, but without the write test: such a probe reports the missing marker instead of
    // putting it back. The last probe of this test meets the same loss with the write test on and
    // ends in ok.
    rig.store->requestCacheRootProbe (true, false);
    EXPECT_EQ (rig.store->getCacheRootState (), State::markerMissing);
    EXPECT_TRUE (rig.store->isMarkerLost ());
    rig.pump ();
    EXPECT_EQ (rig.healthChanges.load (), 1);

    // Write probes put the marker back, but the state holds until the root changes.
    rig.store->requestCacheRootProbe (true, true);
    EXPECT_TRUE ((root / ".tavorine-cache").existsAsFile ());
    EXPECT_EQ (rig.store->getCacheRootState (), State::markerMissing);
    EXPECT_TRUE (rig.store->isSlowReprobe ());

    int notMoved = 0;
    juce::String problem;
    ASSERT_TRUE (rig.store->changeCacheFolder (dir / "other", notMoved, problem));
    // The folder change starts an attach pass. Waiting for it keeps the checks below from reading
    // the state before the new root is in use.
    rig.store->waitForAttachPass ();
    EXPECT_FALSE (rig.store->isMarkerLost ());
    EXPECT_EQ (rig.store->getCacheRootState (), State::ok);

    // A marked root probed with a write test first gets its marker back and stays healthy.
    ASSERT_TRUE ((dir / "other" / ".tavorine-cache").deleteFile ());
    rig.store->requestCacheRootProbe (true, true);
    EXPECT_EQ (rig.store->getCacheRootState (), State::ok);
}

// ok -> not writable -> ok on a root that becomes read-only and writable again; the take written meanwhile
// reaches the disk on recovery. Runs in a child with a private mount namespace.
TEST (CacheRootProbe, ARootThatTurnsReadOnlyAndBackLosesNoTake)
{
    juce::String why;
    if (!canUsePrivateMounts (why))
        GTEST_SKIP () << why;

    TempDir dir;
    // The child needs its own process because the read-only mount must stay in a private mount
    // namespace. Parent and child share the folder through the environment variable, so the parent
    // can inspect the files afterwards.
    const auto result = runChild ("CacheRootProbe.DISABLED_ReadOnlyCycle",
                                  { { childFolderVariable, dir.path ().getFullPathName () } }, true);
    ASSERT_TRUE (result.finished) << result.output;
    EXPECT_EQ (result.exitCode, 0) << result.output;
    // The exit code alone proves too little: a child that skipped its test also exits with 0. Only
    // this line shows that the test body ran and passed.
    EXPECT_TRUE (result.output.contains ("[  PASSED  ] 1 test")) << result.output;
    // The search is recursive because the take lies in the project's own folder below the root,
    // whose id the parent does not know.
    EXPECT_TRUE ((dir / "root").findChildFiles (juce::File::findFiles, true, "0_0_0_960_1920.kschunk").size () == 1);
}

TEST (CacheRootProbe, DISABLED_ReadOnlyCycle)
{
    // Running with disabled tests enabled would also start this test directly, without the private
    // namespace and the folder variable it depends on.
    if (!runningAsChild ())
        GTEST_SKIP ();

    const juce::File dir (childEnv (childFolderVariable));
    const auto root = dir / "root";
    CacheRig rig (root, CacheRig::settingsIn (dir));
    rig.attach ();
    rig.own.put (makeSmallChunk (audioKey (0, 0), 1), false);
    rig.flush ();
    ASSERT_EQ (rig.store->getCacheRootState (), State::ok);

    const LogWatch log;
    ASSERT_TRUE (makeFolderReadOnly (root));
    // Beat 1 covers ticks 960 to 1920, hence the file name 0_0_0_960_1920 in the checks. The beat
    // 0 take was written while the root was still writable.
    rig.own.put (makeSmallChunk (audioKey (0, 1), 2), false);
    rig.flush ();
    EXPECT_EQ (rig.store->getOwnDiskStore ().notPersistedCount (), 1u);
    EXPECT_TRUE (log.contains ("ChunkDiskStore::writeOneVersion temp-open failed: 0_0_0_960_1920.kschunk.tmp (take NOT "
                               "persisted)"));

    rig.store->requestCacheRootProbe (true, true);
    EXPECT_EQ (rig.store->getCacheRootState (), State::notWritable);
    EXPECT_TRUE (rig.store->takeHealthAnnouncement ());
    rig.pump ();
    EXPECT_EQ (rig.healthChanges.load (), 1);

    // Without a write test a root known to be unwritable stays so.
    rig.clockMs += 6000;
    // The 6000 ms step clears the 5000 ms spacing, so this unforced probe is not turned away for
    // coming too soon.
    rig.store->requestCacheRootProbe (false, false);
    EXPECT_EQ (rig.store->getCacheRootState (), State::notWritable);

    ASSERT_TRUE (makeFolderWritableAgain (root));
    rig.clockMs += 6000;
    rig.store->getPruneTimer ().timerCallback (); // a broken root is probed with a write test
    EXPECT_EQ (rig.store->getCacheRootState (), State::ok);
    // Nothing in the test puts the take again or asks for a retry; the recovery has to bring that
    // about. Messages are pumped before the flush, so writes they queue are waited for as well.
    rig.pump ();
    rig.flush ();
    // One change to notWritable and one back to ok. The probe in between found the same state and
    // added none.
    EXPECT_EQ (rig.healthChanges.load (), 2);
    EXPECT_EQ (rig.store->getOwnDiskStore ().notPersistedCount (), 0u);
    EXPECT_TRUE ((rig.folder () / "self" / "0_0_0_960_1920.kschunk").existsAsFile ());
}

//==============================================================================================================
// The prune timer.

TEST (OrphanPruneTimer, UnkeptFileStreamsGoAfterNinetySeconds)
{
    TempDir dir;
    CacheRig rig (dir / "root", CacheRig::settingsIn (dir.path ()));
    rig.attach ();
    bool allowed = false;
    std::map<int, std::set<std::uint16_t>> kept;
    // Both hooks capture by reference, so the test can open the gate and change the kept streams
    // between ticks.
    rig.store->orphanPruneAllowed = [&] { return allowed; };
    rig.store->keptFileStreams = [&] { return kept; };

    putParts (rig.own, 1, 3);   // never kept
    putParts (rig.own, 2, 3);   // kept from 60 s on
    putParts (rig.own, 3, 200); // many parts
    rig.own.put (makeSmallChunk (audioKey (0, 0), 1), false);

    // Sets the clock to an absolute time instead of advancing it, so the seconds in the calls can
    // be read directly as distances from tick 0. The flush lets the erases reach the disk before
    // the checks.
    const auto tickAt = [&] (std::int64_t seconds)
    {
        rig.clockMs = 1700000000000 + seconds * 1000;
        rig.store->getPruneTimer ().timerCallback ();
        rig.flush ();
    };

    // Had this tick recorded the streams, they would be 120 s old at tick 60 and gone by then.
    // Their survival there shows that the wait starts only once the gate is open.
    tickAt (-60);
    EXPECT_EQ (partsOf (rig.own, 1), 3) << "closed gate: nothing is recorded";
    allowed = true;

    tickAt (0);
    tickAt (30);
    EXPECT_EQ (partsOf (rig.own, 1), 3);
    kept[0] = { 2 };
    tickAt (60);
    EXPECT_EQ (partsOf (rig.own, 1), 3);
    tickAt (89);
    EXPECT_EQ (partsOf (rig.own, 1), 3) << "89000 ms is not more than 89999";
    // Now 90000 ms is more than 89999. Stream 1 uses 3 of the tick's 64 keys and stream 3 gets the
    // other 61, leaving 139 of its 200 parts.
    tickAt (90);
    EXPECT_EQ (partsOf (rig.own, 1), 0);
    EXPECT_EQ (partsOf (rig.own, 2), 3);
    EXPECT_EQ (partsOf (rig.own, 3), 200 - (64 - 3)) << "64 keys per store per tick";
    tickAt (120);
    tickAt (150);
    // Two more ticks take 64 parts each, 139 - 128 = 11, and the tick at 180 removes those 11.
    EXPECT_EQ (partsOf (rig.own, 3), 200 - 61 - 64 - 64);
    tickAt (180);
    EXPECT_EQ (partsOf (rig.own, 3), 0) << "the rest went without a new wait";
    EXPECT_EQ (rig.own.countOfStream (0, 0, 0), 1) << "audio is never touched";

    EXPECT_TRUE (
        rig.folder ().getChildFile ("self").findChildFiles (juce::File::findFiles, false, "0_3_2_*").isEmpty ())
        << "their files are gone";

    // A stream that stops being kept waits its 90 s again.
    kept.clear ();
    // Stream 2 is first seen unkept again here, so its wait runs from 200: 80 s at tick 280 is too
    // short, 90 s at tick 290 is enough. A wait still counted from tick 0 would have removed it
    // right here.
    tickAt (200);
    tickAt (280);
    EXPECT_EQ (partsOf (rig.own, 2), 3);
    tickAt (290);
    EXPECT_EQ (partsOf (rig.own, 2), 0);
}

TEST (OrphanPruneTimer, WithoutABackendTheErasesWaitForTheNextAttach)
{
    TempDir dir;
    CacheRig rig (dir / "root", CacheRig::settingsIn (dir.path ()));
    rig.attach ();
    putParts (rig.own, 4, 2);
    rig.flush ();
    rig.store->detachDiskStores ();

    std::map<std::uint16_t, std::int64_t> firstSeen;
    rig.store->pruneOrphanFileStreams (rig.own, {}, firstSeen, 0);
    // The first call only records the stream at time 0; this one finds it 90000 ms old, erases its
    // parts and drops its entry from the caller's map.
    rig.store->pruneOrphanFileStreams (rig.own, {}, firstSeen, 90000);
    EXPECT_EQ (partsOf (rig.own, 4), 0);
    EXPECT_TRUE (firstSeen.empty ());
    EXPECT_EQ (chunkFileNamesIn (rig.folder () / "self").size (), 2) << "detached: nothing reached the disk yet";

    // The erases made while detached are carried out on the disk now. Without that, the two files
    // would stay behind although the store no longer holds their keys.
    rig.store->reattachDiskStores ();
    rig.flush ();
    EXPECT_TRUE (chunkFileNamesIn (rig.folder () / "self").isEmpty ());
}

TEST (OrphanPruneTimer, EveryTickRunsTheOwnerTasksFollowsTheRootAndProbes)
{
    TempDir dir;
    CacheRig rig (dir / "root", CacheRig::settingsIn (dir.path ()));
    rig.attach ();
    rig.holdBackgroundJobs = true;
    std::vector<juce::String> calls;
    rig.store->reclaimIdentityTick = [&] { calls.push_back ("reclaim"); };
    rig.store->settingsTick = [&] { calls.push_back ("settings"); };

    rig.clockMs += 30000;
    rig.store->getPruneTimer ().timerCallback ();
    EXPECT_EQ (calls, (std::vector<juce::String> { "reclaim", "settings" }));
    EXPECT_EQ (rig.heldBackgroundJobs (), 1u) << "a healthy root is probed every tick";
    // Finishes the held probe so that it is no longer in flight when the next tick comes.
    ASSERT_TRUE (rig.runBackgroundJob ());

    // The root moved under this instance: the tick follows it.
    rig.settings->setValue ("cacheFolder", (dir / "moved").getFullPathName ());
    // The setting alone has changed and nobody called changeCacheFolder, so only the tick can
    // notice the new root.
    rig.clockMs += 30000;
    rig.store->getPruneTimer ().timerCallback ();
    rig.store->waitForAttachPass ();
    EXPECT_EQ (rig.folder (), dir / "moved" / rig.id);
}

} // namespace
