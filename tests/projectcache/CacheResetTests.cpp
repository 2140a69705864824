// The reset of a project's cache and its undo, and moving the cache to another folder: every take is either
// where the running instance reads it or in the trash, byte for byte, whatever fails on the way.

#include "projectcache/CacheRig.h"

#include "projectcache/CacheReset.h"
#include "projectcache/CacheRoot.h"

#include <juce_cryptography/juce_cryptography.h>

#include <map>
#include <thread>

namespace kestrove::rewrite::testing
{
namespace
{
using Hashes = std::map<juce::String, juce::String>;

/** Every take file under the folder by its path relative to it, with the SHA-256 of its bytes. */
Hashes hashesUnder (const juce::File& folder)
{
    Hashes hashes;
    for (const auto& file :
         folder.findChildFiles (juce::File::findFiles, true, "*.kschunk*", juce::File::FollowSymlinks::no))
        hashes[file.getRelativePathFrom (folder)] = juce::SHA256 (file).toHexString();
    return hashes;
}

Hashes under (const Hashes& all, const juce::String& prefix)
{
    Hashes some;
    for (const auto& [path, hash] : all)
        if (path.startsWith (prefix))
            some[path.fromFirstOccurrenceOf (prefix, false, false)] = hash;
    return some;
}

/** A project with three own takes and two of a peer on disk, a shared file and a MIDI export, attached. */
struct ResetFixture : ::testing::Test
{
    TempDir dir;
    std::unique_ptr<CacheRig> rig;

    void SetUp() override
    {
        const auto root = dir / "root";
        rig = std::make_unique<CacheRig> (root, CacheRig::settingsIn (dir.path()));
        const auto project = rig->folder();
        for (int beat = 0; beat < 2; ++beat)
            writeChunkFile (project / "peer-1", makeSmallChunk (audioKey (1, beat), (std::uint8_t) (10 + beat)));
        (project / "files" / "a.wav").create();
        (project / "midi-export" / "b.mid").create();
        rig->attach();
        for (int beat = 0; beat < 3; ++beat)
            rig->own.put (makeSmallChunk (audioKey (0, beat), (std::uint8_t) (1 + beat)), false);
        rig->flush();
    }

    CacheResetOutcome reset() { return resetProjectCache (*rig->store, rig->own, rig->slots); }
    CacheRestoreOutcome restore() { return restoreLastCacheReset (*rig->store, rig->own, rig->slots); }
    juce::File trash() const { return rig->folder() / "trash"; }
};

TEST_F (ResetFixture, ResetEmptiesTheStoresAndUndoBringsBackEveryTakeByteForByte)
{
    const auto before = hashesUnder (rig->folder());
    ASSERT_EQ (under (before, "self/").size(), 3u);
    ASSERT_EQ (under (before, "peer-1/").size(), 2u);

    const auto outcome = reset();
    ASSERT_TRUE (outcome.ok) << outcome.error;
    EXPECT_EQ (outcome.takes, 5);
    EXPECT_EQ (rig->own.getEntryCount(), 0);
    EXPECT_EQ (rig->slots.storeOf (1)->getEntryCount(), 0);
    EXPECT_FALSE ((rig->folder() / "files").exists());
    EXPECT_FALSE ((rig->folder() / "midi-export").exists());
    EXPECT_EQ (under (hashesUnder (trash()), "self/"), under (before, "self/"));
    const auto stats = rig->store->getTrashStats();
    EXPECT_TRUE (stats.hasTrashedTakes);
    EXPECT_EQ (stats.trashedTakes, 5);

    // A take recorded since the reset under a trashed take's name, and one under a new name.
    rig->own.put (makeSmallChunk (audioKey (0, 1), 99), false);
    rig->own.put (makeSmallChunk (audioKey (0, 7), 77), false);
    rig->flush();
    const auto recorded = hashesUnder (rig->folder() / "self");

    const auto back = restore();
    ASSERT_TRUE (back.ok) << back.error;
    EXPECT_EQ (back.restored, 4);
    EXPECT_EQ (back.kept, 1);
    rig->flush();

    // The newer takes win their names; every other take is back as it was; the clash stays in the trash.
    auto expected = under (before, "self/");
    for (const auto& [path, hash] : recorded)
        expected[path] = hash;
    EXPECT_EQ (hashesUnder (rig->folder() / "self"), expected);
    EXPECT_EQ (hashesUnder (rig->folder() / "peer-1"), under (before, "peer-1/"));
    EXPECT_EQ (hashesUnder (trash()).size(), 1u);
    EXPECT_EQ (rig->own.getEntryCount(), 4);
    EXPECT_EQ (rig->slots.storeOf (1)->getEntryCount(), 2);
    engine::Chunk newer;
    ASSERT_TRUE (rig->own.get (audioKey (0, 1), newer));
    EXPECT_EQ (newer.payload.getData() != nullptr ? ((const std::uint8_t*) newer.payload.getData())[0] : 0, 99);

    // Files shared in the project and MIDI exports do not come back.
    EXPECT_FALSE ((rig->folder() / "files").exists());
}

TEST_F (ResetFixture, ACompleteUndoRemovesTheTrashAndASecondUndoHasNothingToDo)
{
    const auto before = hashesUnder (rig->folder() / "self");
    ASSERT_TRUE (reset().ok);
    const auto back = restore();
    EXPECT_TRUE (back.ok);
    EXPECT_EQ (back.restored, 5);
    EXPECT_FALSE (trash().exists());
    EXPECT_FALSE (rig->store->getTrashStats().hasTrashedTakes);
    EXPECT_EQ (hashesUnder (rig->folder() / "self"), before);

    const auto again = restore();
    EXPECT_FALSE (again.ok);
    EXPECT_EQ (again.error, "There is nothing left from the last reset to put back.");
}

TEST_F (ResetFixture, RefusedResetsMoveNothing)
{
    // Something that is not a folder where the trash goes.
    ASSERT_TRUE (trash().create());
    const auto before = hashesUnder (rig->folder() / "self");
    auto outcome = reset();
    EXPECT_FALSE (outcome.ok);
    EXPECT_EQ (outcome.error, "Something that is not a folder is in the way at " + trash().getFullPathName());
    EXPECT_EQ (hashesUnder (rig->folder() / "self"), before);
    EXPECT_EQ (rig->own.getEntryCount(), 3);

    // The stores were attached again: a take recorded after the refusal reaches the disk.
    rig->own.put (makeSmallChunk (audioKey (0, 9), 9), false);
    rig->flush();
    EXPECT_TRUE ((rig->folder() / "self" / engine::chunkTakeFileName (audioKey (0, 9), 0)).existsAsFile());
}

TEST_F (ResetFixture, ASecondResetReplacesTheFirstResetsTrash)
{
    ASSERT_TRUE (reset().ok);
    rig->own.put (makeSmallChunk (audioKey (0, 5), 55), false);
    rig->flush();
    const auto outcome = reset();
    ASSERT_TRUE (outcome.ok) << outcome.error;
    EXPECT_EQ (outcome.takes, 1);
    EXPECT_EQ (hashesUnder (trash()).size(), 1u);
}

// Emptying the trash runs as a background job that deletes whatever the trash holds when it runs. A reset or an
// undo asked for before it ran must not hand it takes the user never asked to delete.
TEST_F (ResetFixture, NoResetOrUndoWhileTheTrashIsBeingEmptied)
{
    ASSERT_TRUE (reset().ok);
    rig->own.put (makeSmallChunk (audioKey (0, 5), 55), false);
    rig->flush();
    const auto recorded = hashesUnder (rig->folder() / "self");
    ASSERT_EQ (recorded.size(), 1u);

    rig->holdBackgroundJobs = true;
    int done = 0;
    rig->store->runCacheTrashJob (true, [&done] (bool) { ++done; });
    ASSERT_EQ (rig->heldBackgroundJobs(), 1u);

    EXPECT_FALSE (restore().ok);
    EXPECT_FALSE (reset().ok);

    ASSERT_TRUE (rig->runBackgroundJob());
    rig->pump();
    EXPECT_EQ (done, 1);
    EXPECT_FALSE (rig->store->getTrashStats().hasTrashedTakes);
    EXPECT_EQ (hashesUnder (rig->folder() / "self"), recorded);
    EXPECT_EQ (rig->own.getEntryCount(), 1);

    // Once the trash is empty, a reset goes ahead and its undo has the take to put back.
    rig->holdBackgroundJobs = false;
    const auto outcome = reset();
    ASSERT_TRUE (outcome.ok) << outcome.error;
    EXPECT_EQ (outcome.takes, 1);
    EXPECT_EQ (restore().restored, 1);
    EXPECT_EQ (hashesUnder (rig->folder() / "self"), recorded);
}

// The settings dialog counts the trash in the background. A count taken before an undo or a reset and delivered
// after it must not replace what the undo or the reset counted: the dialog would offer to put back or to empty a
// trash that is gone, or hide one that holds the takes.
TEST_F (ResetFixture, ACountTakenBeforeAnUndoOrAResetDoesNotReplaceTheirs)
{
    ASSERT_TRUE (reset().ok);
    const auto countNowDeliverLater = [this]
    {
        rig->holdBackgroundJobs = true;
        rig->store->runCacheTrashJob (false, {});
        const bool counted = rig->runBackgroundJob(); // its result waits for the message thread
        rig->holdBackgroundJobs = false;
        return counted;
    };

    ASSERT_TRUE (countNowDeliverLater());
    ASSERT_TRUE (restore().ok);
    ASSERT_FALSE (trash().exists());
    rig->pump();
    EXPECT_EQ (rig->store->getTrashStats().trashedTakes, 0);
    EXPECT_FALSE (rig->store->getTrashStats().hasTrashedTakes);

    ASSERT_TRUE (countNowDeliverLater());
    ASSERT_EQ (reset().takes, 5);
    rig->pump();
    EXPECT_EQ (rig->store->getTrashStats().trashedTakes, 5);
    EXPECT_TRUE (rig->store->getTrashStats().hasTrashedTakes);

    // A count asked for after the reset is taken as it comes.
    rig->store->runCacheTrashJob (false, {});
    rig->pump();
    EXPECT_EQ (rig->store->getTrashStats().trashedTakes, 5);
}

// An upload or an export that has a take open, and an export reading the store, while the cache is reset: the
// reader finishes with the bytes it started on, and the take is in the trash.
TEST_F (ResetFixture, AResetWhileTheCacheIsReadLosesNothing)
{
    const auto take = rig->folder() / "self" / engine::chunkTakeFileName (audioKey (0, 0), 0);
    const auto hash = juce::SHA256 (take).toHexString();
    juce::FileInputStream upload (take);
    ASSERT_TRUE (upload.openedOk());

    std::atomic<bool> stop { false };
    std::thread exporter (
        [&]
        {
            std::vector<engine::Chunk> chunks;
            while (! stop.load())
                rig->own.chunksOfStream (0, 0, engine::streamTypeByte (engine::StreamType::audio), chunks);
        });
    const auto outcome = reset();
    stop = true;
    exporter.join();
    ASSERT_TRUE (outcome.ok) << outcome.error;

    juce::MemoryBlock read;
    upload.readIntoMemoryBlock (read);
    EXPECT_EQ (juce::SHA256 (read).toHexString(), hash);
    EXPECT_EQ (juce::SHA256 (trash() / "self" / take.getFileName()).toHexString(), hash);
}

//==============================================================================================================
// Moving the cache to another folder.

/** How a refusal names a project the instance knows no name for. */
juce::String projectNameOf (const juce::String& id)
{
    return "project " + id.substring (0, 8);
}

struct MoveFixture : ::testing::Test
{
    TempDir dir;

    /** Two projects with takes under the root, as earlier sessions left them. */
    static juce::StringArray fillRoot (const juce::File& root, int takesEach)
    {
        juce::StringArray ids;
        for (int p = 0; p < 2; ++p)
        {
            const auto id = juce::Uuid().toDashedString();
            for (int beat = 0; beat < takesEach; ++beat)
                writeChunkFile (root / id / "self", makeSmallChunk (audioKey (0, beat), (std::uint8_t) (beat + p)));
            ids.add (id);
        }
        return ids;
    }
};

TEST_F (MoveFixture, RefusedTargetsLeaveTheCacheWhereItIs)
{
    const auto root = dir / "root";
    fillRoot (root, 3);
    const auto before = hashesUnder (root);
    auto settings = CacheRig::settingsIn (dir.path());
    CacheRig rig (root, settings);
    rig.attach();

    const auto loop = dir / "loop";
    ASSERT_TRUE (loop.createSymbolicLink (loop, true));
    struct Case
    {
        const char* what;
        juce::File target;
        juce::String problem;
    };
    const Case cases[] = {
        { "inside the current folder", root / "inner",
          "That folder is inside the current cache folder. Choose a folder outside it. Cache unchanged." },
        { "a symbolic link loop", loop / "x", {} },
    };
    for (const auto& c : cases)
    {
        int notMoved = -1;
        juce::String problem;
        EXPECT_FALSE (rig.store->changeCacheFolder (c.target, notMoved, problem)) << c.what;
        EXPECT_EQ (problem, c.problem) << c.what;
        EXPECT_EQ (rig.store->cacheRoot(), root) << c.what;
        EXPECT_EQ (hashesUnder (root), before) << c.what;
    }
}

// The state a process killed in the middle of a move across devices leaves: the setting names the new root,
// one project has arrived whole, one is half copied into a staging folder. The next start finishes the move.
TEST_F (MoveFixture, TheNextStartFinishesAMoveThatWasKilled)
{
    const auto oldRoot = dir / "old";
    const ScopedFolder other (otherDeviceFolder() / ("tavorine-move-" + juce::Uuid().toDashedString()));
    const auto newRoot = other.path / "new";
    const auto ids = fillRoot (oldRoot, 4);
    const auto before = hashesUnder (oldRoot);

    ASSERT_TRUE (moveDirectoryWithFallback (oldRoot / ids[0], newRoot / ids[0]));
    writeChunkFile (newRoot / (".moving-" + ids[1]) / "self", makeSmallChunk (audioKey (0, 0), 1));
    auto settings = CacheRig::settingsIn (dir.path());
    settings->setValue (engine::settings_keys::cacheFolderMovingFrom, oldRoot.getFullPathName());
    settings->save();

    CacheRig rig (newRoot, settings, ids[1]);
    rig.store->finishInterruptedCacheMove();
    rig.attach();

    EXPECT_EQ (hashesUnder (newRoot), before);
    EXPECT_EQ (rig.own.getEntryCount(), 4);
    EXPECT_FALSE ((oldRoot / ids[1]).exists());
    EXPECT_EQ (settings->getString (engine::settings_keys::cacheFolderMovingFrom, {}), "");
}

// A real kill -9 in the middle of a move of many takes across devices: afterwards one complete copy of every
// project is where the next start looks, and that start uses it.
TEST_F (MoveFixture, AKillDuringAMoveLeavesOneCompleteFolderThatTheNextStartUses)
{
    const auto oldRoot = dir / "old";
    const ScopedFolder other (otherDeviceFolder() / ("tavorine-move-" + juce::Uuid().toDashedString()));
    const auto newRoot = other.path / "new";
    const auto ids = fillRoot (oldRoot, 1500);
    const auto before = hashesUnder (oldRoot);
    auto settings = CacheRig::settingsIn (dir.path());
    settings->setValue (engine::settings_keys::cacheFolder, oldRoot.getFullPathName());
    settings->save();

    juce::ChildProcess child;
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    {
        const ScopedEnv role (childRoleVariable, "1");
        const ScopedEnv folder (childFolderVariable, dir.path().getFullPathName());
        const ScopedEnv target ("TAVORINE_CACHE_TEST_TARGET", newRoot.getFullPathName());
        ASSERT_TRUE (child.start (juce::StringArray { self, "--gtest_filter=MoveFixture.DISABLED_MoveChild",
                                                      "--gtest_also_run_disabled_tests" },
                                  0));
    }
    // Killed once the first project has arrived and the second is on its way.
    const bool midway = waitUntil (
        [&] {
            return (newRoot / ids[0]).isDirectory() || (newRoot / (".moving-" + ids[0])).isDirectory() ||
                   ! child.isRunning();
        },
        60000);
    ASSERT_TRUE (midway);
    ASSERT_TRUE (child.isRunning()) << "the move ended before it could be killed";
    ASSERT_TRUE (child.kill());
    child.waitForProcessToFinish (10000);

    settings = CacheRig::settingsIn (dir.path());
    for (const auto& id : ids)
    {
        CacheRig rig ({}, settings, id);
        rig.store->finishInterruptedCacheMove();
        EXPECT_EQ (rig.store->cacheRoot(), newRoot);
        rig.attach();
        EXPECT_EQ (rig.own.getEntryCount(), 1500) << id;
    }
    EXPECT_EQ (hashesUnder (newRoot), before);
}

TEST_F (MoveFixture, DISABLED_MoveChild)
{
    if (! runningAsChild())
        GTEST_SKIP();
    const juce::File dir (childEnv (childFolderVariable));
    CacheRig rig ({}, CacheRig::settingsIn (dir));
    int notMoved = 0;
    juce::String problem;
    rig.store->changeCacheFolder (juce::File (childEnv ("TAVORINE_CACHE_TEST_TARGET")), notMoved, problem);
}

// A target on a read-only file system is refused; so is one on a file system too small for every project: the
// projects would be split between two folders, the instance reading only one of them. Nothing moves, the
// instance stays on its folder, and the refusal names the projects that could not move. Both in a private mount
// namespace.
TEST_F (MoveFixture, ReadOnlyAndFullTargetsLoseNothing)
{
    juce::String why;
    if (! canUsePrivateMounts (why))
        GTEST_SKIP() << why;
    const auto result = runChild ("MoveFixture.DISABLED_ReadOnlyAndFullChild",
                                  { { childFolderVariable, dir.path().getFullPathName() } }, true);
    ASSERT_TRUE (result.finished) << result.output;
    EXPECT_EQ (result.exitCode, 0) << result.output;
    EXPECT_TRUE (result.output.contains ("[  PASSED  ] 1 test")) << result.output;
}

TEST_F (MoveFixture, DISABLED_ReadOnlyAndFullChild)
{
    if (! runningAsChild())
        GTEST_SKIP();
    const juce::File base (childEnv (childFolderVariable));
    const auto root = base / "root";
    const auto ids = fillRoot (root, 40);
    const auto before = hashesUnder (root);
    CacheRig rig (root, CacheRig::settingsIn (base), ids[0]);
    rig.attach();

    const auto readOnly = base / "read-only";
    readOnly.createDirectory();
    ASSERT_TRUE (makeFolderReadOnly (readOnly));
    int notMoved = -1;
    juce::String problem;
    EXPECT_FALSE (rig.store->changeCacheFolder (readOnly / "cache", notMoved, problem));
    EXPECT_FALSE (rig.store->changeCacheFolder (readOnly, notMoved, problem));
    EXPECT_EQ (rig.store->cacheRoot(), root);
    EXPECT_EQ (hashesUnder (root), before);

    // Room for a few pages only: no project can arrive whole.
    const auto full = base / "full";
    full.createDirectory();
    ASSERT_EQ (::mount ("tavorine-test", full.getFullPathName().toRawUTF8(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k"),
               0);
    EXPECT_FALSE (rig.store->changeCacheFolder (full, notMoved, problem));
    rig.store->waitForAttachPass();
    EXPECT_EQ (notMoved, 2);
    auto named = ids;
    named.sort (false);
    EXPECT_EQ (problem, "Cache unchanged: " + projectNameOf (named[0]) + " and " + projectNameOf (named[1]) +
                            " could not be moved to that folder (it may be full or read-only), so nothing was "
                            "moved. Every project is still in the current folder.");
    EXPECT_EQ (rig.store->cacheRoot(), root);
    EXPECT_EQ (hashesUnder (root), before) << "every project stays whole in the old place";
    EXPECT_EQ (full.findChildFiles (juce::File::findFiles | juce::File::findDirectories, false, "*").size(), 0)
        << "nothing of the projects is left in the target";
    EXPECT_EQ (rig.own.getEntryCount(), 40) << "the instance still reads its takes";
}

// Project folders already in the target under the same names: the projects here cannot be put there without
// replacing those, so nothing moves and the refusal names them. On the same file system the projects that could
// move are renamed back.
TEST_F (MoveFixture, ATargetHoldingTheSameProjectsTakesNothing)
{
    const auto root = dir / "root";
    const auto ids = fillRoot (root, 3);
    const auto before = hashesUnder (root);
    auto settings = CacheRig::settingsIn (dir.path());
    CacheRig rig (root, settings, ids[1]);
    rig.attach();

    const auto target = dir / "target";
    writeChunkFile (target / ids[0] / "self", makeSmallChunk (audioKey (0, 0), 99));
    const auto theirs = hashesUnder (target);
    int notMoved = -1;
    juce::String problem;
    EXPECT_FALSE (rig.store->changeCacheFolder (target, notMoved, problem));
    EXPECT_EQ (notMoved, 1);
    EXPECT_EQ (problem, "Cache unchanged: " + projectNameOf (ids[0]) +
                            " is already in that folder, so nothing was moved. Every project is still in the "
                            "current folder.");
    EXPECT_EQ (rig.store->cacheRoot(), root);
    EXPECT_EQ (hashesUnder (root), before);
    EXPECT_EQ (hashesUnder (target), theirs);
    EXPECT_EQ (settings->getString (engine::settings_keys::cacheFolderMovingFrom, {}), "");

    // The same target once it holds none of them takes all of them.
    ASSERT_TRUE ((target / ids[0]).deleteRecursively());
    EXPECT_TRUE (rig.store->changeCacheFolder (target, notMoved, problem)) << problem;
    rig.store->waitForAttachPass();
    EXPECT_EQ (notMoved, 0);
    EXPECT_EQ (hashesUnder (target), before);
    EXPECT_EQ (rig.store->cacheRoot(), target);
}
} // namespace
} // namespace kestrove::rewrite::testing
