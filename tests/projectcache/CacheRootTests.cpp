// Cache roots and project folders: the root a setting names, project cache ids, the path limit, folder
// resolution with the legacy root, counting chunk files and moving folders (also across devices).

#include "projectcache/CacheTestSupport.h"

#include "engine/foundation/Environment.h"
#include "projectcache/CacheRoot.h"

#include <gtest/gtest.h>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

TEST (CacheRoot, TheSettingNamesARootOnlyWhenItIsAbsolute)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    // Surrounding blanks are trimmed before the path is judged, and a leading ~ counts as absolute
    // because it expands to the home folder.
    EXPECT_EQ (cacheRootForSetting ("  /data/cache  "), juce::File ("/data/cache"));
    EXPECT_EQ (cacheRootForSetting ("~/x"), home.getChildFile ("x"));

    // A relative path is not resolved against the working directory. It falls back to the default
    // folder, as does an empty or blank setting.
    for (const auto* relative : { "cache", "./cache", "", "   " })
        EXPECT_EQ (cacheRootForSetting (relative), engine::defaultCacheFolder ()) << relative;

    // The tests run with an overridden settings folder: there is no legacy root then.
    EXPECT_EQ (legacyCacheFolder (), juce::File ());
}

TEST (CacheRoot, ProjectCacheIdsAreLowerCaseUuidTexts)
{
    const juce::String good = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    EXPECT_TRUE (isCacheIdText (good));
    EXPECT_TRUE (isCacheIdText (juce::Uuid ().toDashedString ()));

    // The bad texts break the form in different ways: upper case, one character short, one too
    // many, a hyphen shifted while the length stays 36, braces, underscores in place of hyphens,
    // and no text.
    for (const auto& bad : { good.replace ("f0", "F0"), good.dropLastCharacters (1), good + "0",
                             juce::String ("0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0"), "{" + good.substring (1) + "}",
                             good.replace ("-", "_"), juce::String () })
        EXPECT_FALSE (isCacheIdText (bad)) << bad;
}

TEST (CacheRoot, RootPathsAreLimitedTo3961Utf8Bytes)
{
    // Pads with one-byte letters until the path and its tail together have the wanted number of
    // bytes. Nothing is created on disk: the path problem is judged from the text alone, so the
    // single overlong folder name does not matter.
    const auto pathOf = [] (int bytes, const juce::String& tail)
    {
        juce::String path ("/");
        while ((int)path.getNumBytesAsUTF8 () + (int)tail.getNumBytesAsUTF8 () < bytes)
            path << "a";
        return juce::File (path + tail);
    };

    EXPECT_EQ (cacheFolderPathProblem (pathOf (3961, "")), "");
    EXPECT_EQ (cacheFolderPathProblem (pathOf (3962, "")),
               "Choose a shorter cache folder path. This location leaves too little room for recording and reference "
               "files.");

    // Characters count by their UTF-8 bytes: 3960 bytes plus a two-byte character passes the limit.
    const auto twoBytes = juce::String (juce::CharPointer_UTF8 ("\xc3\xa9"));
    EXPECT_EQ (cacheFolderPathProblem (pathOf (3961, twoBytes)), "");
    // This path has 3960 one-byte characters and one two-byte character, which makes 3961
    // characters but 3962 bytes. A limit counted in characters would let it through.
    EXPECT_NE (cacheFolderPathProblem (pathOf (3962, twoBytes)), "");
}

TEST (CacheRoot, ProjectFoldersAreUsedWhereTheyExistAndCreatedUnderTheCurrentRoot)
{
    TempDir dir;
    const auto root = dir / "root";
    const auto legacy = dir / "Kestrove Cache";
    const juce::String both = "00000000-0000-0000-0000-000000000001";
    const juce::String legacyOnly = "00000000-0000-0000-0000-000000000002";
    const juce::String neither = "00000000-0000-0000-0000-000000000003";
    (root / both).createDirectory ();
    (legacy / both).createDirectory ();
    (legacy / legacyOnly).createDirectory ();

    // The current root wins when both hold the project, and the legacy folder is used only if the
    // project exists there alone. Without a legacy root the same id resolves below the current
    // one, and an empty id gives the root itself.
    EXPECT_EQ (resolveProjectFolder (root, legacy, both), root / both);
    EXPECT_EQ (resolveProjectFolder (root, legacy, legacyOnly), legacy / legacyOnly);
    EXPECT_EQ (resolveProjectFolder (root, legacy, neither), root / neither);
    EXPECT_EQ (resolveProjectFolder (root, {}, legacyOnly), root / legacyOnly);
    EXPECT_EQ (resolveProjectFolder (root, legacy, {}), root);
}

TEST (CacheRoot, ChunkFilesAreCountedByCurrentTakesAndAllBytes)
{
    TempDir dir;
    const auto trash = dir / "trash";
    // Starts at -1 so that the check for 0 shows the function sets the size even when the folder
    // is missing.
    std::int64_t bytes = -1;
    EXPECT_EQ (countChunkFiles (trash, bytes), 0);
    EXPECT_EQ (bytes, 0);

    writeChunkFile (trash / "a", makeSmallChunk (audioKey (0, 0), 1, 100));
    writeChunkFile (trash / "a", makeSmallChunk (audioKey (0, 0), 2, 100), "0_0_0_0_960.v1.kschunk");
    writeChunkFile (trash / "a" / "b", makeSmallChunk (audioKey (0, 1), 3, 200));
    (trash / "notes.txt").replaceWithText ("not a chunk");
    (trash / "x.kschunk.tmp").replaceWithText ("leftover");

    std::int64_t expected = 0;
    for (const auto& file : trash.findChildFiles (juce::File::findFiles, true, "*.kschunk"))
        expected += file.getSize ();

    // Three chunk files exist, but the .v1 file is an older take and does not count, which leaves
    // 2. Its bytes are still part of the total, while the text file and the .tmp leftover add
    // nothing.
    EXPECT_EQ (countChunkFiles (trash, bytes), 2);
    EXPECT_EQ (bytes, expected);
    // This count goes by file name alone, so the .v1 file is included here. The take in the
    // subfolder b is not.
    EXPECT_EQ (countMatchingFiles (trash / "a", "*.kschunk"), 2);
    EXPECT_EQ (countMatchingFiles (trash, "*.kschunk"), 0) << "not recursive";
}

TEST (CacheRoot, FoldersMoveAcrossDevicesEntryByEntry)
{
    TempDir dir;
    // A rename cannot cross file systems, so a target on another device forces the move to go
    // entry by entry. The random name keeps parallel runs apart.
    const ScopedFolder other (otherDeviceFolder ().getChildFile ("tavorine-move-" + juce::Uuid ().toString ()));
    const auto source = dir / "project";
    writeChunkFile (source / "self", makeSmallChunk (audioKey (0, 0), 1));
    writeChunkFile (source / "peer-2", makeSmallChunk (audioKey (2, 0), 2));
    (source / "peer-2" / "deep" / "deeper").createDirectory ();
    (source / ".hidden").replaceWithText ("hidden");

    EXPECT_TRUE (moveDirectoryWithFallback (source, other.path / "project"));
    EXPECT_FALSE (source.exists ());
    EXPECT_TRUE ((other.path / "project" / "self" / "0_0_0_0_960.kschunk").existsAsFile ());
    // This folder holds no files, so a move that carried over only files would lose it.
    EXPECT_TRUE ((other.path / "project" / "peer-2" / "deep" / "deeper").isDirectory ());
    EXPECT_EQ ((other.path / "project" / ".hidden").loadFileAsString (), "hidden");

    EXPECT_TRUE (moveDirectoryWithFallback (dir / "missing", dir / "anywhere")) << "nothing to move";

    // One entry cannot move (a folder stands where the file should go): the rest moves, the source stays.
    const auto back = dir / "back";
    (back / "self" / "0_0_0_0_960.kschunk").createDirectory ();
    // The target already exists, so the entries are merged into it. A false result therefore does
    // not mean that nothing moved: the peer-2 take is now only in the target, while the blocked
    // take is still in the source.
    EXPECT_FALSE (moveDirectoryWithFallback (other.path / "project", back));
    EXPECT_TRUE ((other.path / "project" / "self" / "0_0_0_0_960.kschunk").existsAsFile ());
    EXPECT_TRUE ((back / "peer-2" / "2_0_0_0_960.kschunk").existsAsFile ());
    EXPECT_FALSE ((other.path / "project" / "peer-2" / "2_0_0_0_960.kschunk").exists ());
}

TEST (CacheRoot, WriteProbesLeaveNothingBehind)
{
    TempDir dir;
    EXPECT_TRUE (writeProbeSucceeds (dir.path ()));
    // The probe has to write something to learn whether the folder is writable, and it must remove
    // that again.
    EXPECT_EQ (dir.path ().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
    EXPECT_FALSE (writeProbeSucceeds (dir / "missing"));
}

} // namespace
