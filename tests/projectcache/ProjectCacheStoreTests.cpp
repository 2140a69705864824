// The project cache of one instance: attaching its stores (and offline peer lanes found on disk), the trash,
// a restart in a fresh process that plays the restored lanes, and moving or following the cache root.

#include "projectcache/CacheRig.h"

#include "engine/chunks/ChunkFile.h"
#include "engine/timeline/HostTransportSnapshot.h"
#include "projectcache/CacheRoot.h"
#include "support/StoreTakes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

// The last two key values are index and index + 1, so part 0 of stream 5 gets the pair 0 and 1,
// part 1 gets 1 and 2, and neighbouring parts never share a range.
engine::Chunk::Key filePart (std::uint32_t peer, std::uint16_t stream, std::int32_t index)
{
    return makeKey (peer, stream, engine::StreamType::file, index, index + 1);
}

/** A loud Opus take of one beat at 120 bpm (24000 samples at 48 kHz). */
engine::Chunk beatOfAudio (std::uint32_t peer, std::int32_t beat, double hz)
{
    // The frequency is what tells takes of one beat apart: two calls with the same peer and beat
    // give the same key, and only another hz gives another payload and contentHash.
    return makeOpusChunk (audioKey (peer, beat), sineBuffer (24000, hz, hz, 0.5f));
}

// Chunk files are laid out on disk before the first attach, so whatever the stores and slots hold
// after the pass can only come from those folders. The second half then checks that the attached
// stores also write back into them.
TEST (ProjectCacheStore, AttachLoadsEveryFolderAndRestoresOfflinePeerLanes)
{
    TempDir dir;
    const auto root = dir / "root";
    CacheRig rig (root, CacheRig::settingsIn (dir.path ()));
    const auto project = root / rig.id;
    writeChunkFile (project / "self", beatOfAudio (0, 0, 220));
    // The chunks are stamped with peer 7 although the folder is peer-3. This lets the test see
    // further down that the slot number from the folder name, not the peer in the file, decides
    // the key after loading.
    writeChunkFile (project / "peer-3", beatOfAudio (7, 0, 330));
    writeChunkFile (project / "peer-3", beatOfAudio (7, 1, 440));
    // The explicit .v1 name makes this an older take of beat 1, next to the 440 Hz take written
    // just before. Loading must keep it as a retained take and not as an entry of its own.
    writeChunkFile (project / "peer-3", beatOfAudio (7, 1, 550), "7_0_0_960_1920.v1.kschunk");
    (project / "peer-4").createDirectory ();
    (project / "peer-4" / "notes.txt").replaceWithText ("no chunks");

    // The callbacks have to be in place before attachDiskStores, because the folder callback and
    // the prune callback already run inside that call.
    std::vector<int> configured;
    juce::File attachedFolder;
    rig.store->configurePeerSlot = [&] (engine::PeerSlot& slot) { configured.push_back (slot.slotId); };
    rig.store->freezeEnabled = [] { return true; };
    rig.store->laneCrossfadeMs = [] { return 50.0f; };
    rig.store->onProjectFolderAttached = [&] (const juce::File& folder) { attachedFolder = folder; };

    // Starting with both flags true makes the check strict: it fails if the attach leaves the old
    // state standing, and also if the prune callback is not called before attachDiskStores
    // returns.
    rig.attached = true;
    bool attachedWhileStarting = true;
    rig.store->pruneToMarkersOnAttach = [&]
    {
        attachedWhileStarting = rig.attached.load ();
        return false;
    };
    rig.store->attachDiskStores ();
    EXPECT_FALSE (attachedWhileStarting) << "cleared before the pass starts";
    EXPECT_EQ (attachedFolder, project);
    // Entry counts, slots and loaded counts are read only after this wait, since the pass may
    // still be loading when attachDiskStores returns.
    rig.store->waitForAttachPass ();
    EXPECT_TRUE (rig.attached.load ());

    EXPECT_EQ (rig.own.getEntryCount (), 1);
    // Exactly one slot was configured, the one for peer-3. The peer-4 folder holds only notes.txt
    // and must not reach the callback.
    EXPECT_EQ (configured, std::vector<int> { 3 });
    EXPECT_EQ (rig.slots.getSlotCount (), 1);
    EXPECT_EQ (rig.slots.storeOf (4), nullptr) << "a peer folder without chunk files creates no slot";
    // The array is indexed by slot number minus one, so slot 3 is at index 2. The count is of keys
    // and not of files: three files hold beats 0 and 1, which makes 2.
    EXPECT_EQ (rig.status.peerSlotLoadedCounts[2].load (), 2);

    const auto peerStore = rig.slots.storeOf (3);
    ASSERT_NE (peerStore, nullptr);
    EXPECT_EQ (peerStore->retainedCount (audioKey (3, 1)), 1) << "loaded with the slot number as peer";

    rig.slots.withSlot (3,
                        [] (engine::PeerSlot& slot)
                        {
                            auto& mixer = *slot.mainMixer;
                            EXPECT_EQ (mixer.getTargetPeer (), 3u);
                            EXPECT_EQ (mixer.getTargetStreamId (), 0);
                            EXPECT_EQ (mixer.getTargetStreamType (), 0);
                            EXPECT_EQ (mixer.getSampleRate (), 48000.0) << "no host rate yet";
                            // The lane crossfade callback returns 50, yet the mixer holds 20, so
                            // the setting is not handed to the mixer unchanged.
                            EXPECT_EQ (mixer.crossfadeMs.load (), 20.0f);
                            EXPECT_TRUE (mixer.isThreadRunning ());
                            EXPECT_TRUE (mixer.isFrozen ());
                            EXPECT_TRUE (mixer.active.load ());
                        });

    // From now on the stores write into their folders.
    rig.own.put (beatOfAudio (0, 1, 660), false);
    // File names carry peer, stream, type, start and end. Beat 2 starts at 2 * 960 = 1920 and ends
    // at 2880, which gives the 3_0_0_1920_2880 name checked after the flush.
    peerStore->put (beatOfAudio (3, 2, 770), false);
    rig.flush ();
    EXPECT_TRUE ((project / "self" / "0_0_0_960_1920.kschunk").existsAsFile ());
    EXPECT_TRUE ((project / "peer-3" / "3_0_0_1920_2880.kschunk").existsAsFile ());

    // A second attach waits for nothing left behind and loads the same again.
    rig.store->attachDiskStores ();
    // This call comes straight after another one, so it may meet a pass that is still running. The
    // counts after the wait show that loading the same folders again adds no duplicates: own beats
    // 0 and 1, and peer beats 0, 1 and 2.
    rig.store->attachDiskStores ();
    rig.store->waitForAttachPass ();
    EXPECT_EQ (rig.own.getEntryCount (), 2);
    // peerStore was fetched before the repeated attaches and still sees the new state, so a slot
    // keeps its store object when it is attached again.
    EXPECT_EQ (peerStore->getEntryCount (), 3);
}

// Chunks of the file stream type are treated differently from audio: once they are written, the
// store keeps their entry but drops the payload from memory and reads it from disk when asked.
TEST (ProjectCacheStore, PersistedFilePartsLiveOnlyOnDisk)
{
    TempDir dir;
    CacheRig rig (dir / "root", CacheRig::settingsIn (dir.path ()));
    rig.attach ();

    const auto part = makeChunk (filePart (0, 5, 0), filled (131072, 9));
    // The store gets a copy, because part is still needed as the expected value once the stored
    // payload has left memory.
    rig.own.put (engine::Chunk (part), false);
    rig.flush ();
    EXPECT_EQ (rig.own.getBytesInMemory (), 0) << "released once it reached the disk";

    engine::Chunk read;
    // With zero bytes in memory the payload has to come from the file, so this equality covers the
    // write as well as the read back.
    ASSERT_TRUE (rig.own.get (part.key, read));
    EXPECT_EQ (read.payload, part.payload);

    // A restart loads it and releases it again at once.
    rig.store->detachDiskStores ();
    // The same settings and id lead the second rig to the same project folder. The first rig is
    // detached before that, so the two do not work on one folder at the same time.
    CacheRig again (dir / "root", rig.settings, rig.id);
    again.attach ();
    // One entry with zero bytes means the key is known after loading while the payload stays on
    // disk.
    EXPECT_EQ (again.own.getEntryCount (), 1);
    EXPECT_EQ (again.own.getBytesInMemory (), 0);
}

TEST (ProjectCacheStore, PeerStoresAttachedWhileAPassRunsWaitForIt)
{
    TempDir dir;
    CacheRig rig (dir / "root", CacheRig::settingsIn (dir.path ()));
    // The slot must exist before attachPeerStore (1) is called, as that call creates none. The
    // first slot handed out has number 1.
    ASSERT_EQ (rig.slots.allocateSlot (), 1);
    // Fifty files give the pass some work, which makes it likely that the other thread arrives
    // while it is still loading.
    for (int beat = 0; beat < 50; ++beat)
        writeChunkFile (rig.folder () / "peer-1", makeSmallChunk (audioKey (1, beat), 1));

    // Both attach slot 1's store and disk store; they take turns instead of interleaving.
    rig.store->attachDiskStores ();
    std::thread connectivity ([&] { rig.store->attachPeerStore (1); });
    // The join covers the attach made by the thread and the wait covers the pass. Both must be
    // over before the counts are read.
    connectivity.join ();
    rig.store->waitForAttachPass ();

    const auto store = rig.slots.storeOf (1);
    // Exactly 50 is the point: interleaved attaches could lose entries or count them twice.
    EXPECT_EQ (store->getEntryCount (), 50);
    EXPECT_EQ (rig.status.peerSlotLoadedCounts[0].load (), 50);
    // A write after both attaches shows that the store is still connected to its folder. Beat 60
    // starts at 60 * 960 = 57600 and ends at 58560.
    store->put (makeSmallChunk (audioKey (1, 60), 2), false);
    rig.flush ();
    EXPECT_TRUE ((rig.folder () / "peer-1" / "1_0_0_57600_58560.kschunk").existsAsFile ());

    // Only slot 1 was allocated, so 0, 6 and 2 all name no slot. The calls have to return without
    // creating one or opening a disk store for it.
    rig.store->attachPeerStore (0);
    rig.store->attachPeerStore (6);
    rig.store->attachPeerStore (2); // no such slot
    EXPECT_EQ (rig.store->getPeerDiskStore (2), nullptr);
}

// A trash job does its work in the background and reports through a callback on the message
// thread, so the test has to pump before it can see the result. Only one job is accepted at a
// time.
TEST (ProjectCacheStore, TrashJobsRunOneAtATime)
{
    TempDir dir;
    CacheRig rig (dir / "root", CacheRig::settingsIn (dir.path ()));
    const auto trash = rig.folder () / "trash";

    int done = 0;
    // There is no trash folder yet. The job still has to call its callback, so that a caller
    // waiting for it is not left hanging.
    rig.store->runCacheTrashJob (true, [&] (bool) { ++done; });
    EXPECT_EQ (done, 0) << "done runs on the message thread";
    rig.pump ();
    EXPECT_EQ (done, 1);
    EXPECT_FALSE (rig.store->getTrashStats ().hasTrashedTakes);
    EXPECT_EQ (rig.store->getTrashStats ().trashModifiedMs, 0);

    writeChunkFile (trash / "a", makeSmallChunk (audioKey (0, 0), 1, 100));
    writeChunkFile (trash / "a", makeSmallChunk (audioKey (0, 0), 2, 100), "0_0_0_0_960.v1.kschunk");
    // The nested folder checks that the statistics look below the first level of the trash.
    writeChunkFile (trash / "b" / "c", makeSmallChunk (audioKey (0, 1), 3, 100));
    rig.store->refreshTrashStats ();
    const auto stats = rig.store->getTrashStats ();
    EXPECT_TRUE (stats.hasTrashedTakes);
    // Three files but two takes: the .v1 file is an older version of a take that is already
    // counted.
    EXPECT_EQ (stats.trashedTakes, 2);
    // Unlike the take count, the size includes the .v1 file. Each file has the 100 bytes asked for
    // plus 46 more, so the sum is 3 * 146 = 438.
    EXPECT_EQ (stats.trashBytes, 3 * (13 + 33 + 100));
    // The time is given in milliseconds but only in steps of whole seconds, hence the remainder of
    // 0.
    EXPECT_EQ (stats.trashModifiedMs % 1000, 0);
    EXPECT_GT (stats.trashModifiedMs, 0);

    // The second request while the first runs does not queue: its done runs at once.
    rig.holdBackgroundJobs = true;
    int second = 0;
    // Background jobs are held back here, so this job stays pending and the next request is
    // certain to find one already accepted.
    rig.store->runCacheTrashJob (true, [&] (bool) { ++done; });
    rig.store->runCacheTrashJob (true, [&] (bool) { ++second; });
    // The refused request has called back without any pump, and only one job is held. An accepted
    // request calls back only after its job has run and the message thread was pumped.
    EXPECT_EQ (second, 1);
    EXPECT_EQ (rig.heldBackgroundJobs (), 1u);
    ASSERT_TRUE (rig.runBackgroundJob ());
    rig.pump ();
    EXPECT_EQ (done, 2);
    // The job removes the trash folder itself and not just its contents. It also updates the
    // statistics, as the test does not refresh them again.
    EXPECT_FALSE (trash.exists ());
    EXPECT_EQ (rig.store->getTrashStats ().trashedTakes, 0);
}

//==============================================================================================================
// A restart: one process records, a fresh one loads and plays.

constexpr const char* restartIdVariable = "TAVORINE_CACHE_TEST_ID";

// This is the parent half of the restart. It records into the own store and five peer stores,
// closes everything, and starts a child process that sees only what reached the disk.
TEST (ProjectCacheStore, AFreshProcessLoadsAndPlaysWhatWasStored)
{
    TempDir dir;
    const auto root = dir / "root";
    const auto settings = CacheRig::settingsIn (dir.path ());
    juce::String id;

    {
        CacheRig rig (root, settings);
        id = rig.id;
        rig.attach ();
        for (int slot = 1; slot <= 5; ++slot)
        {
            // Slots are handed out in ascending order, so slot numbers and peer numbers agree,
            // which the loop below relies on when it picks a store by peer.
            ASSERT_EQ (rig.slots.allocateSlot (), slot);
            rig.store->attachPeerStore (slot);
        }

        // Current and older takes in the own store and in every peer slot's store.
        for (std::uint32_t peer = 0; peer <= 5; ++peer)
        {
            auto& store = peer == 0 ? rig.own : *rig.slots.storeOf ((int)peer);
            for (int beat = 0; beat < 4; ++beat)
                store.put (beatOfAudio (peer, beat, 200.0 + 50 * beat), false);
            // Beat 1 is recorded twice, first at 250 Hz and now at 999 Hz. Each store ends with
            // four keys, and beat 1 has one older take behind the current one.
            store.put (beatOfAudio (peer, 1, 999), false);
        }

        // The stores must be flushed and detached before the child starts, or it could find a
        // folder that is only partly written.
        rig.store->flushAndDetachDiskStores ();
    }
    // The child cannot see this process's settings object, so pending values have to be in the
    // settings file before it starts.
    settings->saveIfDirty ();

    // The child gets the folder and the project id through environment variables; without the id
    // it could not find the project recorded above.
    const auto result =
        runChild ("ProjectCacheStore.DISABLED_RestartedInstance",
                  { { childFolderVariable, dir.path ().getFullPathName () }, { restartIdVariable, id } });
    ASSERT_TRUE (result.finished) << result.output;
    EXPECT_EQ (result.exitCode, 0) << result.output;
    // GoogleTest also returns 0 when the filter matches nothing or the test is skipped. Only this
    // line of output proves that the child test ran and passed.
    EXPECT_TRUE (result.output.contains ("[  PASSED  ] 1 test")) << result.output;
}

// The child half of the restart. The DISABLED_ prefix keeps it out of normal runs, and the check
// at the top skips it when disabled tests are run without the parent's environment.
TEST (ProjectCacheStore, DISABLED_RestartedInstance)
{
    if (!runningAsChild ())
        GTEST_SKIP ();

    const juce::File dir (childEnv (childFolderVariable));
    CacheRig rig (dir / "root", CacheRig::settingsIn (dir), childEnv (restartIdVariable));
    // The rate is set before the attach because the pass creates the lane mixers. The takes were
    // recorded at 48 kHz, so the lanes have to play them at a different host rate.
    rig.store->hostSampleRate = [] { return 44100.0; };
    rig.attach ();

    ASSERT_EQ (rig.slots.getSlotCount (), 5) << "every peer folder came back as a lane";
    for (std::uint32_t peer = 0; peer <= 5; ++peer)
    {
        // The own store is a member of the rig, so the shared pointer gets a deleter that does
        // nothing. A normal one would delete an object it does not own.
        const auto store = peer == 0 ? std::shared_ptr<engine::ChunkStore> (&rig.own, [] (engine::ChunkStore*) {})
                                     : rig.slots.storeOf ((int)peer);
        ASSERT_NE (store, nullptr);
        EXPECT_EQ (store->getEntryCount (), 4) << peer;
        EXPECT_EQ (store->retainedCount (audioKey (peer, 1)), 1) << peer;
        engine::Chunk current;
        ASSERT_TRUE (store->get (audioKey (peer, 1), current));
        // The expected hash comes from encoding the same 999 Hz sine again, so this comparison
        // relies on the encoder giving identical bytes for identical input.
        EXPECT_EQ (current.contentHash, beatOfAudio (peer, 1, 999).contentHash) << "the newest take is current";
    }

    // The restored lanes play: every slot mixer bakes the stored audio and renders it into host blocks.
    HostTransportSnapshot playing;
    playing.isPlaying = true;
    // Position 0.5 is the middle of beat 0, which every peer store holds, so each lane has audio
    // to play there.
    playing.ppqPosition = 0.5;
    rig.status.snapshot.publish (playing);

    // The set keeps lanes heard in earlier polls, so the five lanes may become ready at different
    // times and need not sound in the same round.
    std::set<engine::PlaybackMixer*> heard;
    const auto allHeard = [&]
    {
        const auto& list = rig.slots.acquireRenderList ();
        for (int i = 0; i < list.count; ++i)
        {
            // The block is cleared before rendering, so whatever magnitude is measured afterwards
            // was put there by this mixer.
            juce::AudioBuffer<float> block (2, 512);
            block.clear ();
            list.mixers[(std::size_t)i]->renderBlock (block, true, 0, 0.5);
            if (block.getMagnitude (0, 512) > 0.01f)
                heard.insert (list.mixers[(std::size_t)i]);
        }
        return heard.size () == 5;
    };
    // Baking takes time, so the rendering is repeated for up to 30 seconds until all five lanes
    // have been heard.
    EXPECT_TRUE (waitUntil (allHeard, 30000)) << heard.size () << " of 5 lanes heard";
}

//==============================================================================================================
// Moving the cache root.

TEST (ProjectCacheStore, ChangingTheCacheFolderMovesProjectsAcrossDevices)
{
    // The move is tried twice with the same target: first with a project that exists in both
    // roots, which must leave everything as it was, then without the clash, which must move the
    // projects and leave other content behind.
    TempDir dir;
    const auto oldRoot = dir / "root";
    // A rename does not work across file systems, so a target on another device forces the move to
    // copy and delete. The random name keeps parallel runs apart.
    const ScopedFolder other (otherDeviceFolder ().getChildFile ("tavorine-root-" + juce::Uuid ().toString ()));
    const auto newRoot = other.path / "cache";
    CacheRig rig (oldRoot, CacheRig::settingsIn (dir.path ()));
    int rootChanges = 0;
    rig.store->onCacheRootChanged = [&] { ++rootChanges; };
    rig.attach ();
    rig.own.put (beatOfAudio (0, 0, 300), false);
    rig.flush ();

    // Project folders are recognised by such ids. The folder called notes, created below, has none
    // and therefore has to stay in the old root.
    const juce::String otherProject = "00000000-0000-0000-0000-00000000000a";
    const juce::String clashing = "00000000-0000-0000-0000-00000000000b";
    writeChunkFile (oldRoot / otherProject / "self", makeSmallChunk (audioKey (0, 0), 1));
    (oldRoot / clashing).createDirectory ();
    (newRoot / clashing).createDirectory ();
    (oldRoot / "notes").createDirectory ();
    (oldRoot / "readme.txt").replaceWithText ("mine");
    (oldRoot / ".tavorine-cache").replaceWithText ("Tavorine cache root");

    // A project the new root holds already would stay behind: nothing moves.
    int notMoved = -1;
    // The outputs start with values that no result would have, so the checks also show that the
    // call sets them.
    juce::String problem = "x";
    EXPECT_FALSE (rig.store->changeCacheFolder (newRoot, notMoved, problem));
    // Only the clashing project is counted, but it holds back the other two as well: the checks
    // below find this instance's own project still in the old root.
    EXPECT_EQ (notMoved, 1);
    EXPECT_TRUE (problem.startsWith ("Cache unchanged: project 00000000 is already in that folder")) << problem;
    EXPECT_EQ (rootChanges, 0);
    EXPECT_TRUE ((oldRoot / rig.id / "self" / "0_0_0_0_960.kschunk").existsAsFile());
    EXPECT_FALSE ((newRoot / rig.id).exists());
    EXPECT_EQ (rig.settings->getString ("cacheFolder", {}), oldRoot.getFullPathName());

    // The copy in the new root is removed while the one in the old root stays. The second attempt
    // can therefore move that empty project too.
    ASSERT_TRUE ((newRoot / clashing).deleteRecursively());
    problem = "x";
    ASSERT_TRUE (rig.store->changeCacheFolder (newRoot, notMoved, problem));
    rig.store->waitForAttachPass ();
    rig.pump ();

    EXPECT_EQ (notMoved, 0);
    EXPECT_EQ (problem, "");
    EXPECT_EQ (rootChanges, 1);
    EXPECT_TRUE ((newRoot / rig.id / "self" / "0_0_0_0_960.kschunk").existsAsFile ());
    EXPECT_TRUE ((newRoot / otherProject / "self" / "0_0_0_0_960.kschunk").existsAsFile ());
    // The new root gets its own marker file, and the settings record which path was marked.
    EXPECT_TRUE ((newRoot / ".tavorine-cache").existsAsFile ());
    EXPECT_FALSE ((oldRoot / rig.id).exists ());
    EXPECT_TRUE ((newRoot / clashing).isDirectory());
    EXPECT_FALSE ((oldRoot / clashing).exists());
    EXPECT_TRUE ((oldRoot / "notes").isDirectory ());
    EXPECT_TRUE ((oldRoot / "readme.txt").existsAsFile ());
    EXPECT_EQ (rig.settings->getString ("cacheFolder", {}), newRoot.getFullPathName ());
    EXPECT_EQ (rig.settings->getString ("cacheRootMarkedPath", {}), newRoot.getFullPathName ());

    // A take recorded after the move checks that the store writes into the new folder and does not
    // hold on to the old one.
    rig.own.put (beatOfAudio (0, 1, 400), false);
    rig.flush ();
    EXPECT_TRUE ((newRoot / rig.id / "self" / "0_0_0_960_1920.kschunk").existsAsFile ());

    // The same root again changes nothing; a path that is too long is refused with its text.
    ASSERT_TRUE (rig.store->changeCacheFolder (newRoot, notMoved, problem));
    // Choosing the current root again counts as success but does not fire the callback, so the
    // count is still 1.
    EXPECT_EQ (rootChanges, 1);
    // The path has 3962 characters including the slash. It is refused before the setting is
    // touched.
    EXPECT_FALSE (
        rig.store->changeCacheFolder (juce::File ("/" + juce::String::repeatedString ("a", 3961)), notMoved, problem));
    EXPECT_EQ (problem, cache_layout::rootPathTooLong);
    EXPECT_EQ (rig.settings->getString ("cacheFolder", {}), newRoot.getFullPathName ());

    // A folder that cannot be created: false without a problem text, nothing changed.
    (dir / "blocker").replaceWithText ("file");
    // The parent of the wanted folder is a regular file, so the folder cannot be created on any
    // run, whatever the user's rights are.
    EXPECT_FALSE (rig.store->changeCacheFolder (dir / "blocker" / "cache", notMoved, problem));
    EXPECT_EQ (problem, "");
    EXPECT_EQ (rig.settings->getString ("cacheFolder", {}), newRoot.getFullPathName ());
}

// When this instance's project folder cannot move (a folder of that name already waits under the new root), the
// instance goes on in that folder: the takes in memory are written there again, and shared-file parts that live
// only on disk are brought from the old folder, which stays as it was.
TEST (ProjectCacheStore, TakesLeftInTheOldRootAreWrittenAgainUnderTheNewOne)
{
    // Two audio takes of one key and one file part are stored first, because they need different
    // ways into the new folder: the audio can be written from memory, but the part's payload
    // exists only in the old folder.
    TempDir dir;
    const auto oldRoot = dir / "root";
    const auto newRoot = dir / "new";
    CacheRig rig (oldRoot, CacheRig::settingsIn (dir.path ()));
    rig.attach ();
    const auto take = beatOfAudio (0, 0, 300);
    const auto newer = beatOfAudio (0, 0, 301);
    const auto part = makeChunk (filePart (0, 9, 0), filled (4000, 7));
    rig.own.put (engine::Chunk (take), false);
    rig.own.put (engine::Chunk (newer), false);
    rig.own.put (engine::Chunk (part), false);
    rig.flush ();
    // The sum covers the current and the older audio take. The part adds nothing, because its
    // payload was released when the flush wrote it.
    const auto audioBytes = (std::int64_t) (take.payload.getSize () + newer.payload.getSize ());
    ASSERT_EQ (rig.own.getBytesInMemory (), audioBytes) << "the part is only on disk";

    (newRoot / rig.id).createDirectory ();
    int notMoved = 0;
    juce::String problem;
    // The folder waiting under the new root belongs to this instance's own id, so it is accepted,
    // whereas another project's folder in the same position makes the change fail.
    ASSERT_TRUE (rig.store->changeCacheFolder (newRoot, notMoved, problem)) << problem;
    EXPECT_EQ (notMoved, 0);
    rig.store->waitForAttachPass ();
    // The order matters: the pass decides what has to be written again, and the flush then
    // completes those writes before the files are checked.
    rig.flush ();
    rig.pump ();

    const auto self = newRoot / rig.id / "self";
    EXPECT_TRUE ((self / "0_0_0_0_960.kschunk").existsAsFile ());
    EXPECT_TRUE ((self / "0_0_0_0_960.v1.kschunk").existsAsFile ());
    engine::Chunk read;
    // The file is read directly and not through the store, so a payload still held in memory or in
    // the old folder cannot hide a missing copy.
    ASSERT_TRUE (engine::readChunkFile (self / engine::chunkTakeFileName (part.key, 0), read));
    EXPECT_EQ (read.payload, part.payload);
    EXPECT_EQ (rig.own.getBytesInMemory (), audioBytes) << "the part left memory again once written";
    EXPECT_EQ (rig.store->rootFollowProblem (), "");
}

TEST (ProjectCacheStore, AnotherInstanceFollowsAChangedRoot)
{
    TempDir dir;
    const auto settings = CacheRig::settingsIn (dir.path ());
    const auto oldRoot = dir / "root";
    const auto newRoot = dir / "new";
    // Both instances share one settings object and one root but have their own project ids. A root
    // change by the first therefore also moves the folder of the second.
    CacheRig first (oldRoot, settings);
    CacheRig second (oldRoot, settings);
    first.attach ();
    second.attach ();
    second.own.put (beatOfAudio (0, 0, 500), false);
    second.flush ();

    // The callback stands in for the notice that reaches other instances: as soon as the first has
    // changed the root, the second follows.
    first.store->onCacheRootChanged = [&] { second.store->followCacheRoot (); };
    const LogWatch log;
    int notMoved = 0;
    juce::String problem;
    ASSERT_TRUE (first.store->changeCacheFolder (newRoot, notMoved, problem));
    // Both passes must be over before the checks, as each instance attaches its stores again under
    // the new root.
    second.store->waitForAttachPass ();
    first.store->waitForAttachPass ();

    EXPECT_TRUE (
        log.contains ("PROC cache root followed: " + engine::abbreviatePathForLog (oldRoot.getFullPathName ()) +
                      " -> " + engine::abbreviatePathForLog (newRoot.getFullPathName ())));
    EXPECT_EQ (second.folder (), newRoot / second.id);
    second.own.put (beatOfAudio (0, 1, 600), false);
    second.flush ();
    // Beat 0 was recorded before the change and beat 1 after it, so together they show that old
    // takes arrived and new ones go to the same place.
    EXPECT_TRUE ((newRoot / second.id / "self" / "0_0_0_0_960.kschunk").existsAsFile ());
    EXPECT_TRUE ((newRoot / second.id / "self" / "0_0_0_960_1920.kschunk").existsAsFile ());
    EXPECT_FALSE (second.store->followCacheRoot ()) << "unchanged root: nothing to do";
}

/** The hashes of a key's current and older take files in a folder (0 for a missing file). */
std::vector<std::uint64_t> fileHashes (const juce::File& folder, const engine::Chunk::Key& key)
{
    std::vector<std::uint64_t> hashes;
    for (int take = 0; take < 2; ++take)
    {
        // Only takes 0 and 1 are looked at, so the result has exactly two values with the current
        // take first, the order in which the test below lists its expected hashes.
        engine::Chunk read;
        hashes.push_back (
            engine::readChunkFile (folder / engine::chunkTakeFileName (key, take), read) ? read.contentHash : 0);
    }
    return hashes;
}

// A root change lands on a folder that already holds an older take of a key this instance recorded again since:
// another instance moved the folder before the re-recording and this one follows later, or the user chooses a
// root that already holds an older copy of the project. Either way the newest take stays current, in memory and
// in the new root, with the one it replaced as the older take, and a restart there loads the same.
TEST (ProjectCacheStore, ARootChangeKeepsTheNewestTakeCurrent)
{
    enum class Way
    {
        followAnotherInstancesMove,
        chooseARootHoldingAnOlderCopy
    };

    // Each way gets its own temporary folder, settings and rigs, so nothing from the first round
    // can affect the second.
    for (const auto way : { Way::followAnotherInstancesMove, Way::chooseARootHoldingAnOlderCopy })
    {
        SCOPED_TRACE (way == Way::followAnotherInstancesMove ? "follow" : "choose");
        TempDir dir;
        const auto settings = CacheRig::settingsIn (dir.path());
        const auto oldRoot = dir / "root";
        const auto newRoot = dir / "new";
        // This rig is held by pointer because it has to be destroyed before another one opens the
        // same project at the end of the round.
        auto rig = std::make_unique<CacheRig> (oldRoot, settings);
        CacheRig other (oldRoot, settings);
        rig->attach();
        other.attach();
        const auto id = rig->id;
        const auto first = beatOfAudio (0, 0, 300);
        const auto second = beatOfAudio (0, 0, 400);
        const auto later = beatOfAudio (0, 1, 500);
        rig->own.put (engine::Chunk (first), false);
        // The 300 Hz take must be on disk before the folder is moved or copied, since it is the
        // older take the new root has to hold.
        rig->flush();

        int notMoved = 0;
        juce::String problem;
        if (way == Way::followAnotherInstancesMove)
            ASSERT_TRUE (other.store->changeCacheFolder (newRoot, notMoved, problem)); // moves this project too
        else
            ASSERT_TRUE ((oldRoot / id).copyDirectoryTo (newRoot / id));

        // These two takes are recorded while the rig still works on the old root. The new root
        // then has only the 300 Hz take of beat 0 and nothing of beat 1.
        rig->own.put (engine::Chunk (second), false);
        rig->own.put (engine::Chunk (later), false);
        rig->flush();

        if (way == Way::followAnotherInstancesMove)
            ASSERT_TRUE (rig->store->followCacheRoot());
        else
            ASSERT_TRUE (rig->store->changeCacheFolder (newRoot, notMoved, problem));
        rig->store->waitForAttachPass();
        rig->flush();
        rig->pump();

        const auto key = first.key;
        // The order is newest first: the 400 Hz take is current and the 300 Hz take is the older
        // one. The file already waiting in the new root must not win over the take in memory.
        const std::vector<std::uint64_t> newest { second.contentHash, first.contentHash };
        EXPECT_EQ (takeHashesIn (rig->own, key), newest);
        EXPECT_EQ (fileHashes (newRoot / id / "self", key), newest);
        // Beat 1 was recorded after the move or copy, so its file can be here only if the root
        // change brought it along.
        EXPECT_EQ (fileHashes (newRoot / id / "self", later.key)[0], later.contentHash);

        // The first rig has to be gone before the next one opens the same folder, so that the
        // hashes below come from the files alone.
        rig.reset();
        CacheRig reopened (newRoot, settings, id);
        reopened.attach();
        EXPECT_EQ (takeHashesIn (reopened.own, key), newest);
        // A list with exactly one hash also shows that the root change did not store beat 1 a
        // second time as its own older take.
        EXPECT_EQ (takeHashesIn (reopened.own, later.key), std::vector<std::uint64_t> { later.contentHash });
    }
}

// Following a root whose copy fails: the failure is reported, and every take in memory still reaches the new root.
TEST (ProjectCacheStore, AFailedCopyWhileFollowingIsReportedAndLosesNothing)
{
    // The folder copy and the takes in memory are two separate ways into the new root. The test
    // breaks the first for one file and checks that the second makes up for it.
    TempDir dir;
    const auto settings = CacheRig::settingsIn (dir.path ());
    const auto oldRoot = dir / "root";
    const auto newRoot = dir / "new";
    CacheRig rig (oldRoot, settings);
    rig.attach ();
    const auto take = beatOfAudio (0, 0, 500);
    rig.own.put (engine::Chunk (take), false);
    rig.own.put (beatOfAudio (0, 1, 600), false);
    rig.flush ();

    // The file of one take cannot be copied (a pipe stands in its place), though the take is in memory.
    const auto stuck = oldRoot / rig.id / "self" / "0_0_0_0_960.kschunk";
    ASSERT_TRUE (stuck.deleteFile ());
    // The pipe keeps the name of the take's file but is no regular file, so copying the folder
    // cannot succeed completely.
    ASSERT_EQ (::mkfifo (stuck.getFullPathName ().toRawUTF8 (), 0644), 0);

    // Another process changed the root.
    settings->setValue ("cacheFolder", newRoot.getFullPathName ());
    const LogWatch log;
    // Following still returns true when the copy fails: the instance does go on under the new
    // root, and the failure is reported separately.
    ASSERT_TRUE (rig.store->followCacheRoot ());
    rig.store->waitForAttachPass ();
    rig.flush ();
    rig.pump ();

    EXPECT_TRUE (log.contains ("PROC cache root follow: could not clone " +
                               engine::abbreviatePathForLog ((oldRoot / rig.id).getFullPathName ()) + " -> " +
                               engine::abbreviatePathForLog ((newRoot / rig.id).getFullPathName ())));
    EXPECT_TRUE (rig.store->rootFollowProblem ().contains ((oldRoot / rig.id).getFullPathName ()));
    EXPECT_GE (rig.healthChanges.load (), 1) << "the editor is told";

    engine::Chunk read;
    ASSERT_TRUE (engine::readChunkFile (newRoot / rig.id / "self" / "0_0_0_0_960.kschunk", read));
    // The pipe could not supply this content, so a matching hash means that the file was written
    // from the take in memory.
    EXPECT_EQ (read.contentHash, take.contentHash);
    EXPECT_TRUE ((newRoot / rig.id / "self" / "0_0_0_960_1920.kschunk").existsAsFile ());
}

// The legacy root exists only without a settings-folder override, so this runs in a child that drops it.
TEST (ProjectCacheStore, TheLegacyRootIsUsedInPlaceAndEmptiedByARootChange)
{
    TempDir dir;
    const auto result =
        runChild ("ProjectCacheStore.DISABLED_LegacyRoot", { { childFolderVariable, dir.path ().getFullPathName () } });
    ASSERT_TRUE (result.finished) << result.output;
    EXPECT_EQ (result.exitCode, 0) << result.output;
    EXPECT_TRUE (result.output.contains ("[  PASSED  ] 1 test")) << result.output;
}

// The child half. The check at the top matters here because the test goes on to write into the
// default and legacy cache folders, which must not happen in a normal run.
TEST (ProjectCacheStore, DISABLED_LegacyRoot)
{
    if (!runningAsChild ())
        GTEST_SKIP ();

    ::unsetenv ("TAVORINE_SETTINGS_DIR");
    ::unsetenv ("KESTROVE_SETTINGS_DIR");
    // The default and legacy folders depend on the override being gone, so this is asserted before
    // either path is used.
    ASSERT_EQ (engine::settingsOverrideFolder (), juce::File ());
    const auto defaultRoot = engine::defaultCacheFolder ();
    const auto legacy = legacyCacheFolder ();
    ASSERT_EQ (legacy, defaultRoot.getSiblingFile ("Kestrove Cache"));

    const juce::File dir (childEnv (childFolderVariable));
    const juce::String old = "00000000-0000-0000-0000-0000000000a1";
    const juce::String both = "00000000-0000-0000-0000-0000000000a2";
    // One project exists only in the legacy root and the other in both roots. The two cases take
    // different routes when the root is changed at the end.
    writeChunkFile (legacy / old / "self", makeSmallChunk (audioKey (0, 0), 1));
    (legacy / both).createDirectory ();
    (defaultRoot / both).createDirectory ();

    // No root is given to this rig, so its project is looked up in the default and the legacy
    // root.
    CacheRig rig ({}, CacheRig::settingsIn (dir), old);
    EXPECT_EQ (rig.folder (), legacy / old) << "a project found only in the legacy root is used there";
    rig.attach ();
    EXPECT_EQ (rig.own.getEntryCount (), 1);
    // New takes also go to the legacy folder: the project is used where it lies and is not split
    // between two roots.
    rig.own.put (makeSmallChunk (audioKey (0, 1), 2), false);
    rig.flush ();
    EXPECT_TRUE ((legacy / old / "self" / "0_0_0_960_1920.kschunk").existsAsFile ());

    // The folder is worked out from the current id on each call, so changing the id is enough to
    // ask about another project.
    rig.id = "00000000-0000-0000-0000-0000000000a3";
    EXPECT_EQ (rig.folder (), defaultRoot / rig.id) << "new project folders go under the current root";

    // Any stored root, even an unusable one, means there is no legacy root.
    rig.settings->setValue ("cacheFolder", "cache");
    // Once any root is stored, the legacy root is no longer searched. The project that lies only
    // there now resolves to a folder under the default root.
    EXPECT_EQ (rig.store->legacyCacheRoot (), juce::File ());
    rig.id = old;
    EXPECT_EQ (rig.folder (), defaultRoot / old);
    rig.settings->setValue ("cacheFolder", "");

    // Leaving the default root moves its projects, then the legacy root's; one in both moves once (the legacy
    // copy, which the default root's hid, stays where it is).
    int notMoved = 0;
    juce::String problem;
    // The target starts empty. The legacy-only project arrives with the take added above, and the
    // project found in both roots arrives from the default one.
    ASSERT_TRUE (rig.store->changeCacheFolder (dir / "chosen", notMoved, problem)) << problem;
    rig.store->waitForAttachPass ();
    EXPECT_EQ (notMoved, 0);
    EXPECT_TRUE ((dir / "chosen" / old / "self" / "0_0_0_960_1920.kschunk").existsAsFile ());
    EXPECT_TRUE ((dir / "chosen" / both).isDirectory ());
    EXPECT_TRUE ((legacy / both).isDirectory ());
    // The legacy-only project was moved and not copied, so nothing of it may remain in the old
    // place.
    EXPECT_FALSE ((legacy / old).exists ());
}

// The stored path is dropped only if it is the retired default and the folder no longer exists.
// The three steps check that case, then the same path with the folder present, then another
// missing path.
TEST (ProjectCacheStore, ARetiredDefaultRootThatIsGoneIsForgotten)
{
    TempDir dir;
    const auto settings = CacheRig::settingsIn (dir.path ());
    const auto retired = retiredDefaultCacheFolder ().getFullPathName ();
    CacheRig rig ({}, settings);

    const LogWatch log;
    settings->setValue ("cacheFolder", retired);
    rig.store->healRetiredCacheFolder ();
    EXPECT_EQ (settings->getString ("cacheFolder", "unset"), "");
    // The watch counts lines instead of only searching for them, so a message written twice would
    // fail here.
    EXPECT_EQ (
        log.countLinesContaining ("CACHE: stored cache folder was the retired default layout and no longer exists (" +
                                  engine::abbreviatePathForLog (retired) + ") - healed to the current default: " +
                                  engine::abbreviatePathForLog (engine::defaultCacheFolder ().getFullPathName ())),
        1);

    // Still there, or another path: kept.
    ASSERT_TRUE (juce::File (retired).createDirectory ());
    settings->setValue ("cacheFolder", retired);
    rig.store->healRetiredCacheFolder ();
    EXPECT_EQ (settings->getString ("cacheFolder", {}), retired);
    // The folder lies outside the temporary directory, so the test has to remove it itself.
    juce::File (retired).deleteRecursively ();

    settings->setValue ("cacheFolder", (dir / "gone").getFullPathName ());
    rig.store->healRetiredCacheFolder ();
    EXPECT_EQ (settings->getString ("cacheFolder", {}), (dir / "gone").getFullPathName ());
    // Still one line for the whole test: neither of the two kept paths caused another message.
    EXPECT_EQ (log.countLinesContaining ("CACHE: stored cache folder was the retired default layout"), 1);
}

} // namespace
