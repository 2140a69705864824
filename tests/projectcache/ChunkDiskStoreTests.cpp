// The disk store: one writer thread, coalesced writes, clear and erase, the backlog caps, failed writes and
// their retry, and attaching a chunk store to it.

#include "projectcache/CacheTestSupport.h"

#include "engine/chunks/ChunkDiskStore.h"
#include "engine/chunks/ChunkFile.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/VerifiedChunkFiles.h"
#include "engine/timeline/CaptureStatus.h"

#include <gtest/gtest.h>

#include <map>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::ChunkDiskStore;
using engine::StreamType;

engine::Chunk::Key midiKey (std::int32_t index)
{
    return makeKey (0, 1, StreamType::midi, index * 960, (index + 1) * 960);
}

std::vector<engine::Chunk> takesOf (std::initializer_list<engine::Chunk> chunks)
{
    return std::vector<engine::Chunk> (chunks);
}

/** A running disk store on a temp folder whose writer can be held inside the take-persisted hook, so a test
    can queue operations behind it deterministically. */
struct HeldStore
{
    // tmpfs: syncing thousands of small files takes milliseconds there, not minutes.
    ScopedFolder dir { otherDeviceFolder ().getChildFile ("tavorine-disk-" + juce::Uuid ().toString ()) };
    juce::File folder = dir.path / "self";
    CaptureStatus status;
    ChunkDiskStore disk;
    Latch latch;
    std::mutex mutex;
    std::map<std::int32_t, std::vector<std::uint64_t>> persisted; // tickStart -> hashes the hook saw
    bool holdNext = false;

    HeldStore ()
    {
        disk.setRoot (folder);
        disk.setCounterRecord (&status);
        disk.setOnTakePersisted (
            [this] (const engine::Chunk::Key& key, std::uint64_t hash)
            {
                bool hold = false;
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    persisted[key.tickStart].push_back (hash);
                    hold = std::exchange (holdNext, false);
                }
                if (hold)
                {
                    latch.arrived ();
                    latch.wait ();
                }
            });
        disk.start ();
    }

    /** Writes one chunk and keeps the writer inside its hook until release(). */
    void holdWriter ()
    {
        holdNext = true;
        disk.store (takesOf ({ makeSmallChunk (midiKey (999), 1) }));
        ASSERT_TRUE (latch.waitForArrivals (1));
    }

    std::vector<std::uint64_t> hashesFor (std::int32_t index)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return persisted[index * 960];
    }
};

engine::Chunk readBack (const juce::File& file)
{
    engine::Chunk chunk;
    EXPECT_TRUE (engine::readChunkFile (file, chunk)) << file.getFullPathName ();
    return chunk;
}

TEST (ChunkDiskStore, RepeatedWritesOfAKeyCollapseIntoTheNewest)
{
    HeldStore s;
    s.holdWriter ();

    const auto first = makeSmallChunk (midiKey (0), 10);
    const auto second = makeSmallChunk (midiKey (0), 11);
    s.disk.store (takesOf ({ first }));
    s.disk.store (takesOf ({ makeSmallChunk (midiKey (1), 12) }));
    s.disk.store (takesOf ({ second }));
    s.disk.store ({});
    s.latch.release ();
    s.disk.waitForIdle ();

    EXPECT_EQ (s.hashesFor (0), std::vector<std::uint64_t> { second.contentHash }) << "written once, the newest";
    EXPECT_EQ (readBack (s.folder.getChildFile (engine::chunkTakeFileName (midiKey (0), 0))).contentHash,
               second.contentHash);
    EXPECT_EQ (s.status.takesPersisted.load (), 3);

    engine::Chunk loaded;
    EXPECT_TRUE (s.disk.load (midiKey (0), loaded));
    EXPECT_EQ (loaded.payload, second.payload);
    EXPECT_FALSE (s.disk.load (midiKey (5), loaded));
}

TEST (ChunkDiskStore, ClearDiscardsEverythingQueuedAndEmptiesTheFolder)
{
    HeldStore s;
    s.holdWriter ();

    for (int i = 0; i < 10; ++i)
        s.disk.store (takesOf ({ makeSmallChunk (midiKey (i), 20) }));

    s.disk.clear ();
    s.latch.release ();
    s.disk.waitForIdle ();

    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE (s.hashesFor (i).empty ());

    // The take the writer held was on disk before the clear; the clear removed it too.
    EXPECT_TRUE (s.folder.findChildFiles (juce::File::findFiles, false, "*.kschunk*").isEmpty ());
}

TEST (ChunkDiskStore, TakesAreWrittenAsCurrentAndOlderFilesAndStaleOlderTakesGo)
{
    HeldStore s;
    const auto current = makeSmallChunk (midiKey (0), 30);
    const auto older = makeSmallChunk (midiKey (0), 31);
    s.disk.store (takesOf ({ current, older }));
    s.disk.waitForIdle ();

    EXPECT_EQ (chunkFileNamesIn (s.folder), juce::StringArray ({ "0_1_1_0_960.kschunk", "0_1_1_0_960.v1.kschunk" }));
    EXPECT_EQ (readBack (s.folder / "0_1_1_0_960.v1.kschunk").contentHash, older.contentHash);
    EXPECT_EQ (s.hashesFor (0), std::vector<std::uint64_t> { current.contentHash });

    s.disk.store (takesOf ({ makeSmallChunk (midiKey (0), 32) }));
    s.disk.waitForIdle ();
    EXPECT_EQ (chunkFileNamesIn (s.folder), juce::StringArray ({ "0_1_1_0_960.kschunk" }));
}

TEST (ChunkDiskStore, EraseDropsPendingWritesAndEveryTakeFileOfTheKey)
{
    HeldStore s;
    s.disk.store (takesOf ({ makeSmallChunk (midiKey (0), 40), makeSmallChunk (midiKey (0), 41) }));
    s.disk.store (takesOf ({ makeSmallChunk (midiKey (1), 42) }));
    s.disk.waitForIdle ();

    // Key 1 has lost its current take file but still has older ones with a gap in their numbers; key 2 only
    // has an older take. Left behind, any of them would come back as the key's take at the next start.
    writeChunkFile (s.folder, makeSmallChunk (midiKey (1), 43), "0_1_1_960_1920.v3.kschunk");
    (s.folder / "0_1_1_960_1920.kschunk").deleteFile ();
    writeChunkFile (s.folder, makeSmallChunk (midiKey (2), 44), "0_1_1_1920_2880.v1.kschunk");
    writeChunkFile (s.folder, makeSmallChunk (midiKey (3), 45));
    (s.folder / "0_1_1_960_19200.kschunk").replaceWithText ("another key sharing the prefix");
    // A temporary file is not a take: an erase leaves it (the next scan removes leftovers).
    (s.folder / "0_1_1_0_960.kschunk.tmp").replaceWithText ("a take being written");

    s.holdWriter ();
    s.disk.store (takesOf ({ makeSmallChunk (midiKey (0), 46) }));
    s.disk.erase ({ midiKey (0), midiKey (1), midiKey (2) });
    s.disk.erase ({});
    s.latch.release ();
    s.disk.waitForIdle ();

    EXPECT_EQ (s.hashesFor (0).size (), 1u) << "the pending write of an erased key is never carried out";
    EXPECT_EQ (chunkFileNamesIn (s.folder),
               juce::StringArray ({ "0_1_1_0_960.kschunk.tmp", "0_1_1_2880_3840.kschunk", "0_1_1_959040_960000.kschunk",
                                    "0_1_1_960_19200.kschunk" }));
}

TEST (ChunkDiskStore, BacklogOverTheCapsDropsTheOldestWritesOnly)
{
    HeldStore s;
    const LogWatch log;
    s.holdWriter ();

    // Oldest first: write 0, an erase, then writes 1..4096. 4097 queued writes are one too many.
    s.disk.store (takesOf ({ makeSmallChunk (midiKey (0), 1) }));
    writeChunkFile (s.folder, makeSmallChunk (midiKey (5000), 1));
    s.disk.erase ({ midiKey (5000) });
    for (int i = 1; i <= 4096; ++i)
        s.disk.store (takesOf ({ makeSmallChunk (midiKey (i), 2, 8) }));

    EXPECT_EQ (s.status.pendingWritesDropped.load (), 1);
    const auto message = "ChunkDiskStore: IO backlog over cap - dropping oldest pending writes (slow/contended "
                         "disk?); those takes stay in memory";
    EXPECT_EQ (log.countLinesContaining (message), 1);

    // Bytes count too: fourteen 5 MB takes pass 64 MiB. Later overflows are counted without a second line.
    for (int i = 0; i < 14; ++i)
        s.disk.store (takesOf ({ makeSmallChunk (midiKey (6000 + i), 3, 5000000) }));
    EXPECT_EQ (log.countLinesContaining (message), 1);
    const auto dropped = s.status.pendingWritesDropped.load ();
    EXPECT_EQ (dropped, 1 + 4096 + 1) << "every small write and then the oldest large one";

    s.latch.release ();
    s.disk.waitForIdle ();

    EXPECT_TRUE (s.hashesFor (0).empty ()) << "the oldest write went first";
    EXPECT_TRUE (s.hashesFor (6000).empty ());
    for (int i = 1; i < 14; ++i)
        EXPECT_EQ (s.hashesFor (6000 + i).size (), 1u) << "the newest writes stay";
    EXPECT_FALSE ((s.folder / engine::chunkTakeFileName (midiKey (5000), 0)).exists ()) << "the erase survived";

    // The dropped takes are remembered like failed writes, so a retry writes them.
    EXPECT_EQ ((std::int64_t)s.disk.notPersistedCount (), dropped);
    engine::ChunkStore store;
    for (int i = 0; i <= 4096; ++i)
        store.put (makeSmallChunk (midiKey (i), 2, 8), true);
    store.put (makeSmallChunk (midiKey (6000), 3, 5000000), true);
    store.setBackend (&s.disk);
    for (int round = 0; round < 20 && s.disk.notPersistedCount () > 0; ++round)
    {
        s.disk.retryNotPersisted (store);
        s.disk.waitForIdle ();
    }
    EXPECT_EQ (s.disk.notPersistedCount (), 0u);
    for (int i = 0; i <= 4096; ++i)
        ASSERT_TRUE ((s.folder / engine::chunkTakeFileName (midiKey (i), 0)).existsAsFile ()) << i;
    EXPECT_TRUE ((s.folder / engine::chunkTakeFileName (midiKey (6000), 0)).existsAsFile ());
    store.setBackend (nullptr);
}

TEST (ChunkDiskStore, OperationsWhileStoppedVanishAndStopDrainsTheQueue)
{
    TempDir dir;
    ChunkDiskStore disk;
    disk.setRoot (dir / "self");
    disk.store (takesOf ({ makeSmallChunk (midiKey (0), 1) }));
    disk.clear ();
    disk.erase ({ midiKey (0) });
    disk.waitForIdle ();
    disk.stop ();
    EXPECT_FALSE ((dir / "self").exists ());

    disk.start ();
    disk.start ();
    for (int i = 0; i < 20; ++i)
        disk.store (takesOf ({ makeSmallChunk (midiKey (i), 2) }));
    disk.stop ();
    EXPECT_EQ (chunkFileNamesIn (dir / "self").size (), 20) << "stop returns once every queued write is on disk";

    disk.store (takesOf ({ makeSmallChunk (midiKey (100), 3) }));
    disk.stop ();
    EXPECT_EQ (chunkFileNamesIn (dir / "self").size (), 20);
}

TEST (ChunkDiskStore, WritesWithoutARootAreCountedRememberedAndRetried)
{
    CaptureStatus status;
    ChunkDiskStore disk;
    disk.setCounterRecord (&status);
    engine::ChunkStore store;
    disk.start ();
    store.setBackend (&disk);

    const LogWatch log;
    for (int i = 0; i < 3; ++i)
        store.put (makeSmallChunk (midiKey (i), 5), false);
    disk.waitForIdle ();

    EXPECT_EQ (status.takesNotPersisted.load (), 3);
    EXPECT_EQ (disk.notPersistedCount (), 3u);
    EXPECT_EQ (log.countLinesContaining ("ChunkDiskStore::doWrite dropped: write root unset (take NOT persisted)"), 1);

    // A root that cannot be a folder (a file is in the way).
    TempDir dir;
    (dir / "blocked").replaceWithText ("a file");
    disk.setRoot (dir / "blocked" / "self");
    store.put (makeSmallChunk (midiKey (3), 5), false);
    disk.waitForIdle ();
    EXPECT_EQ (log.countLinesContaining (
                   "ChunkDiskStore::doWrite dropped: root is not a directory (.../blocked/self) - take NOT "
                   "persisted"),
               1);
    EXPECT_EQ (disk.notPersistedCount (), 4u);

    disk.setRoot (dir / "self");
    disk.retryNotPersisted (store);
    disk.waitForIdle ();
    EXPECT_EQ (chunkFileNamesIn (dir / "self").size (), 4);
    EXPECT_EQ (disk.notPersistedCount (), 0u);
    EXPECT_EQ (status.takesPersisted.load (), 4);

    // Nothing pending: a retry writes nothing.
    (dir / "self").deleteRecursively ();
    disk.retryNotPersisted (store);
    disk.waitForIdle ();
    EXPECT_FALSE ((dir / "self").exists ());
    store.setBackend (nullptr);
}

TEST (ChunkDiskStore, AFullFailureSetMeansEveryKeyIsWrittenAgain)
{
    CaptureStatus status;
    ChunkDiskStore disk;
    disk.setCounterRecord (&status);
    engine::ChunkStore store;
    disk.start ();
    store.setBackend (&disk);

    constexpr int keys = (int)ChunkDiskStore::notPersistedLimit + 5;
    for (int i = 0; i < keys; ++i)
    {
        store.put (makeSmallChunk (midiKey (i), 1, 1), false);
        if (i % 2000 == 0)
            disk.waitForIdle (); // stay below the backlog caps: this test is about failures, not drops
    }
    disk.waitForIdle ();
    EXPECT_EQ (status.pendingWritesDropped.load (), 0);
    EXPECT_EQ (disk.notPersistedCount (), ChunkDiskStore::notPersistedLimit);
    EXPECT_TRUE (disk.notPersistedOverflowed ());

    // tmpfs: a hundred thousand synced files in a few seconds.
    const ScopedFolder root (otherDeviceFolder ().getChildFile ("tavorine-retry-" + juce::Uuid ().toString ()));
    disk.setRoot (root.path);

    // The retry hands every key to the queue at once; what the backlog drops is remembered and retried.
    for (int round = 0; round < 200 && (disk.notPersistedOverflowed () || disk.notPersistedCount () > 0); ++round)
    {
        disk.retryNotPersisted (store);
        disk.waitForIdle ();
    }

    EXPECT_FALSE (disk.notPersistedOverflowed ());
    EXPECT_EQ (disk.notPersistedCount (), 0u);
    EXPECT_EQ ((int)root.path.getNumberOfChildFiles (juce::File::findFiles, "*.kschunk"), keys);
    store.setBackend (nullptr);
}

TEST (ChunkDiskStore, ARenameThatKeepsFailingLeavesTheOldTargetAndNoTemporaryFile)
{
    HeldStore s;
    const LogWatch log;
    // A folder where the take file should be: every rename onto it fails.
    const auto target = s.folder / engine::chunkTakeFileName (midiKey (0), 0);
    ASSERT_TRUE (target.getChildFile ("inside").createDirectory ());

    s.disk.store (takesOf ({ makeSmallChunk (midiKey (0), 50) }));
    s.disk.store (takesOf ({ makeSmallChunk (midiKey (1), 51) }));
    s.disk.waitForIdle ();

    EXPECT_TRUE (target.isDirectory ());
    EXPECT_TRUE (target.getChildFile ("inside").isDirectory ());
    EXPECT_TRUE (s.folder.findChildFiles (juce::File::findFiles, false, "*.tmp").isEmpty ());
    EXPECT_TRUE (s.hashesFor (0).empty ());
    EXPECT_EQ (s.hashesFor (1).size (), 1u) << "a failure of one key does not stop the others";
    EXPECT_EQ (s.status.takesNotPersisted.load (), 1);
    EXPECT_EQ (s.disk.notPersistedCount (), 1u);
    EXPECT_TRUE (log.contains ("ChunkDiskStore::writeOneVersion rename failed after 5 attempts over 80 ms: "
                               "0_1_1_0_960.kschunk.tmp -> 0_1_1_0_960.kschunk - take NOT persisted (file locked by "
                               "another process, or the cache directory is read-only)"));
}

TEST (ChunkDiskStore, TakesTooLargeForAChunkFileStayInMemoryAndAreNotRetried)
{
    TempDir dir;
    CaptureStatus status;
    ChunkDiskStore disk;
    disk.setRoot (dir / "self");
    disk.setCounterRecord (&status);
    disk.start ();
    engine::ChunkStore store;
    store.setBackend (&disk);

    const LogWatch log;
    auto big = makeSmallChunk (midiKey (0), 7, engine::ChunkFile::maxFileBytes);
    const auto hash = big.contentHash;
    store.put (std::move (big), false);
    store.put (makeSmallChunk (midiKey (1), 7), false);
    disk.waitForIdle ();

    EXPECT_EQ (disk.oversizedTakesRefused (), 1);
    EXPECT_EQ (status.takesNotPersisted.load (), 1);
    EXPECT_EQ (disk.notPersistedCount (), 0u);
    EXPECT_EQ (chunkFileNamesIn (dir / "self"), juce::StringArray ({ "0_1_1_960_1920.kschunk" }));
    EXPECT_TRUE (log.contains ("ChunkDiskStore::writeOneVersion refused: 0_1_1_0_960.kschunk would be "));

    engine::Chunk kept;
    ASSERT_TRUE (store.get (midiKey (0), kept));
    EXPECT_EQ (kept.contentHash, hash);
    store.setBackend (nullptr);
}

TEST (ChunkDiskStore, AttachingReplaysTheJournalIntoTheFolder)
{
    TempDir dir;
    ChunkDiskStore disk;
    disk.setRoot (dir / "self");
    disk.start ();
    engine::ChunkStore store;
    for (int i = 0; i < 6; ++i)
        writeChunkFile (dir / "self", makeSmallChunk (midiKey (i), 1));

    // While detached: a clear, then eight new keys.
    store.clear ();
    for (int i = 10; i < 18; ++i)
        store.put (makeSmallChunk (midiKey (i), 2), false);
    store.setBackend (&disk);
    disk.waitForIdle ();

    juce::StringArray expected;
    for (int i = 10; i < 18; ++i)
        expected.add (engine::chunkTakeFileName (midiKey (i), 0));
    expected.sort (false);
    EXPECT_EQ (chunkFileNamesIn (dir / "self"), expected) << "the clear wiped the old files, the puts were written";

    // Detach, evict, re-attach: the journalled erases reach the disk too.
    store.setBackend (nullptr);
    store.put (makeSmallChunk (midiKey (20), 3), false);
    store.enableLruEviction ();
    store.setByteBudget (64 * 3);
    store.put (makeSmallChunk (midiKey (21), 3), false);
    store.setBackend (&disk);
    disk.waitForIdle ();
    EXPECT_EQ ((int)chunkFileNamesIn (dir / "self").size (), store.getEntryCount ());
    for (const auto& key : store.allKeys ())
        EXPECT_TRUE ((dir / "self" / engine::chunkTakeFileName (key, 0)).existsAsFile ());
    store.setBackend (nullptr);
}

} // namespace

TEST (ChunkDiskStore, ARecordingStoreVouchesForTheTakesItWroteOrScannedUntilTheirFilesChange)
{
    using engine::TakeStamp;
    using engine::VerifiedChunkFiles;

    HeldStore s;
    s.disk.setRecordsVerifiedTakes (true);
    const auto current = makeSmallChunk (midiKey (0), 40);
    const auto older = makeSmallChunk (midiKey (0), 41);
    s.disk.store (takesOf ({ current, older }));
    s.disk.waitForIdle();

    const auto file = s.folder / "0_1_1_0_960.kschunk";
    EXPECT_TRUE (VerifiedChunkFiles::holds (file, TakeStamp::of (current)));
    auto otherTake = TakeStamp::of (current);
    otherTake.frames += 1;
    EXPECT_FALSE (VerifiedChunkFiles::holds (file, otherTake));
    // Only the current take's file is vouched for; an older take is never checked so.
    EXPECT_FALSE (VerifiedChunkFiles::holds (s.folder / "0_1_1_0_960.v1.kschunk", TakeStamp::of (older)));

    // The same bytes in another file (a copy renamed over it), or the same file touched: read again.
    const auto copy = s.folder / "copy.tmp";
    ASSERT_TRUE (file.copyFileTo (copy));
    ASSERT_TRUE (copy.moveFileTo (file));
    EXPECT_FALSE (VerifiedChunkFiles::holds (file, TakeStamp::of (current)));
    const auto next = makeSmallChunk (midiKey (0), 42);
    s.disk.store (takesOf ({ next }));
    s.disk.waitForIdle();
    ASSERT_TRUE (VerifiedChunkFiles::holds (file, TakeStamp::of (next)));
    ASSERT_TRUE (file.setLastModificationTime (juce::Time (2001, 0, 1, 0, 0)));
    EXPECT_FALSE (VerifiedChunkFiles::holds (file, TakeStamp::of (next)));

    // A store that does not record leaves its files to be read.
    HeldStore plain;
    const auto unrecorded = makeSmallChunk (midiKey (1), 43);
    plain.disk.store (takesOf ({ unrecorded }));
    plain.disk.waitForIdle();
    const auto plainFile = plain.folder / "0_1_1_960_1920.kschunk";
    EXPECT_FALSE (VerifiedChunkFiles::holds (plainFile, TakeStamp::of (unrecorded)));

    // The start-up scan of a recording store vouches for every current take it read whole and verified.
    plain.disk.stop();
    engine::ChunkStore scanned;
    ChunkDiskStore::loadInto (plain.folder, scanned, -1, {}, false);
    EXPECT_FALSE (VerifiedChunkFiles::holds (plainFile, TakeStamp::of (unrecorded)));
    engine::ChunkStore recorded;
    ChunkDiskStore::loadInto (plain.folder, recorded, -1, {}, true);
    EXPECT_TRUE (VerifiedChunkFiles::holds (plainFile, TakeStamp::of (unrecorded)));
}
