// Copying a project folder: the same project continuing elsewhere, and a fork with its fresh source inventory and
// the entries a fork leaves behind.

#include "projectcache/CacheTestSupport.h"

#include "projectcache/ProjectFolderCopy.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

// The target comes first, as in create_symlink. It does not have to exist, which a later test uses
// to place a link that points nowhere.
void symlink (const juce::File& to, const juce::File& link)
{
    std::filesystem::create_symlink (to.getFullPathName ().toStdString (), link.getFullPathName ().toStdString ());
}

/** A project folder with own takes, trash, peer chunks of streams 0 and 3, cloud side files and a link. */
juce::File makeSourceProject (const juce::File& folder)
{
    // Own recordings are two takes of one key. Trash and peer folders follow in different letter
    // case, because a fork has to treat TRASH like trash and Peer-4 like peer-4.
    writeChunkFile (folder / "self", makeSmallChunk (audioKey (0, 0), 1));
    writeChunkFile (folder / "self", makeSmallChunk (audioKey (0, 0), 2), "0_0_0_0_960.v1.kschunk");
    writeChunkFile (folder / "trash" / "old", makeSmallChunk (audioKey (0, 5), 3));
    writeChunkFile (folder / "TRASH", makeSmallChunk (audioKey (0, 6), 3));
    writeChunkFile (folder / "peer-2", makeSmallChunk (audioKey (2, 0, 0), 4));
    // The second number in a chunk's file name is its stream, so this one becomes 2_3_0_0_960. A
    // fork keeps it but leaves out the stream 0 chunk written just before.
    writeChunkFile (folder / "peer-2", makeSmallChunk (audioKey (2, 0, 3), 5));
    writeChunkFile (folder / "peer-2", makeSmallChunk (audioKey (2, 1, 3), 5), "2_3_0_960_1920.v1.kschunk");
    writeChunkFile (folder / "Peer-4", makeSmallChunk (audioKey (4, 0, 0), 6));
    writeChunkFile (folder / "Peer-4", makeSmallChunk (audioKey (4, 0, 7), 6));
    (folder / "peer-2" / "notes.txt").replaceWithText ("not a chunk");
    (folder / "peer-2" / "2_3_0.kschunk").replaceWithText ("too few parts");
    (folder / "peer-2" / "sub").createDirectory ();
    writeChunkFile (folder / "peer-2" / "sub", makeSmallChunk (audioKey (2, 2, 3), 5));

    // Each file contains its own name, so a test can tell a file that was copied unchanged from
    // one that was written new.
    for (const auto* name : { "cloud-provenance.json", "Cloud-Upload-Permissions.JSON", "capture-context.lock",
                              "cloud-selection-intents.json", "cloud-selection-intents.json.bak",
                              "cloud-capture-x.json", "capture-source-inventory.json", "imported-reference.json" })
        (folder / name).replaceWithText (name);

    (folder / "files").createDirectory ();
    (folder / "files" / "part").replaceWithText ("attachment");
    // One link points to a folder and one to a file inside self. Neither may appear in a copy.
    symlink (folder / "self", folder / "link");
    symlink (folder / "self" / "0_0_0_0_960.kschunk", folder / "self" / "link.kschunk");
    return folder;
}

/** Every entry below the folder (links listed, never followed), as sorted relative paths. */
juce::StringArray treeOf (const juce::File& folder)
{
    namespace fs = std::filesystem;
    juce::StringArray paths;
    const fs::path base (folder.getFullPathName ().toStdString ());
    // The iterator does not follow links to folders by default, so such a link shows up as one
    // entry and its target is not listed twice.
    for (const auto& entry : fs::recursive_directory_iterator (base))
        paths.add (juce::String (entry.path ().lexically_relative (base).string ()));
    // Directory order is not defined, so the paths are sorted. Sorting respects case, which is why
    // Peer-4 comes before the lower-case names in the expected list.
    paths.sort (false);
    return paths;
}

TEST (ProjectFolderCopy, AForkKeepsRecordingsButNotTheSourcesProvenance)
{
    TempDir dir;
    const auto source = makeSourceProject (dir / "source");
    const auto target = dir / "target";

    std::map<juce::String, engine::CaptureProvenance> flags;
    // The third flag is set only for the source and the fourth only for the target. The inventory
    // below reports the evidence as both incomplete and corrupt, so the two states are combined.
    flags[source.getFullPathName ()] = { true, false, true, false };
    flags[target.getFullPathName ()] = { true, false, false, true };
    int reads = 0;
    const CaptureProvenanceReader reader = [&] (const juce::File& folder)
    {
        ++reads;
        return flags[folder.getFullPathName ()];
    };

    // Passing false makes this a fork, passing true continues the same project.
    ASSERT_TRUE (cloneProjectCacheFolder (source, target, false, reader));
    EXPECT_EQ (reads, 2) << "the source and the target, once each";

    // Missing here are the trash in both spellings, the peers' stream 0 chunks, the cloud and lock
    // files, links, and whatever in the peer folders is not a proper chunk file. The own stream 0
    // takes do stay.
    EXPECT_EQ (treeOf (target),
               juce::StringArray ({ "Peer-4", "Peer-4/4_7_0_0_960.kschunk", "capture-source-inventory.json", "files",
                                    "files/part", "imported-reference.json", "peer-2", "peer-2/2_3_0_0_960.kschunk",
                                    "peer-2/2_3_0_960_1920.v1.kschunk", "self", "self/0_0_0_0_960.kschunk",
                                    "self/0_0_0_0_960.v1.kschunk" }));
    // This text is generated for the fork. If the source's file had been copied, it would contain
    // just its own name.
    EXPECT_EQ ((target / "capture-source-inventory.json").loadFileAsString (),
               "{\"version\": 1, \"copiedSource\": true, \"knownAttribution\": true, \"inventoryComplete\": false, "
               "\"sourceEvidenceIncomplete\": true, \"sourceEvidenceCorrupt\": true}");
    EXPECT_EQ ((source / "capture-source-inventory.json").loadFileAsString (), "capture-source-inventory.json")
        << "the source is never changed";
    EXPECT_TRUE ((source / "cloud-provenance.json").existsAsFile ());
}

TEST (ProjectFolderCopy, TheSameProjectIsCopiedWholeWithoutAnInventory)
{
    TempDir dir;
    const auto source = makeSourceProject (dir / "source");
    const auto target = dir / "target";
    (target / "self").createDirectory ();
    (target / "self" / "0_0_0_0_960.kschunk").replaceWithText ("kept");

    ASSERT_TRUE (cloneProjectCacheFolder (source, target, true));

    // Apart from the two links everything is expected, including trash, peer stream 0 and the
    // cloud files that a fork leaves out.
    auto expected = treeOf (source);
    expected.removeString ("link");
    expected.removeString ("self/link.kschunk");
    EXPECT_EQ (treeOf (target), expected);
    EXPECT_EQ ((target / "capture-source-inventory.json").loadFileAsString (), "capture-source-inventory.json");
    EXPECT_EQ ((target / "self" / "0_0_0_0_960.kschunk").loadFileAsString (), "kept") << "never overwritten";

    // A second run over a partly copied target completes it and replaces nothing.
    (target / "peer-2").deleteRecursively ();
    // The removed peer folder must come back while the file reading "kept" stays, so a copy that
    // was cut short can simply be run again.
    ASSERT_TRUE (cloneProjectCacheFolder (source, target, true));
    EXPECT_EQ (treeOf (target), expected);
    EXPECT_EQ ((target / "self" / "0_0_0_0_960.kschunk").loadFileAsString (), "kept");
}

TEST (ProjectFolderCopy, NothingIsCopiedWithoutASourceATargetOrTheForksInventory)
{
    TempDir dir;
    const auto source = makeSourceProject (dir / "source");

    // A missing source has to be noticed before anything is created, so no empty target folder is
    // left behind.
    EXPECT_FALSE (cloneProjectCacheFolder (dir / "missing", dir / "target", true));
    EXPECT_FALSE ((dir / "target").exists ());

    (dir / "file").replaceWithText ("a file is in the way");
    EXPECT_FALSE (cloneProjectCacheFolder (source, dir / "file" / "target", true));

    // An inventory that is a link is never written through, and without it a fork copies nothing.
    const auto target = dir / "fork";
    target.createDirectory ();
    // The link's target does not exist. Writing through the link would create elsewhere.json,
    // which is checked below.
    symlink (dir / "elsewhere.json", target / "capture-source-inventory.json");
    EXPECT_FALSE (cloneProjectCacheFolder (source, target, false));
    // The missing self folder shows the order: a fork writes its inventory first and copies
    // recordings only if that worked.
    EXPECT_FALSE ((target / "self").exists ());
    EXPECT_FALSE ((dir / "elsewhere.json").exists ());

    // A file that cannot be copied fails the copy; everything else still arrives.
    const auto partial = dir / "partial";
    (partial / "self" / "0_0_0_0_960.v1.kschunk").createDirectory ();
    // A folder already sits where the .v1 file should go, so that one copy fails. The result is
    // false, but the copy carries on with the remaining files.
    EXPECT_FALSE (cloneProjectCacheFolder (source, partial, true));
    EXPECT_TRUE ((partial / "self" / "0_0_0_0_960.kschunk").existsAsFile ());
    EXPECT_TRUE ((partial / "peer-2" / "2_0_0_0_960.kschunk").existsAsFile ());
    // Files are first copied under a name containing .copy-, and these must be cleaned up even
    // after a failure.
    EXPECT_FALSE (treeOf (partial).joinIntoString ("\n").contains (".copy-")) << "no temporary copy remains";
}

TEST (ProjectFolderCopy, WithoutAProvenanceReaderTheEvidenceCountsAsIncomplete)
{
    TempDir dir;
    const auto source = dir / "source";
    writeChunkFile (source / "self", makeSmallChunk (audioKey (0, 0), 1));
    // No reader is passed, so nothing is known about the source: the evidence counts as
    // incomplete, but not as corrupt.
    ASSERT_TRUE (cloneProjectCacheFolder (source, dir / "target", false));

    const auto inventory = juce::JSON::parse ((dir / "target" / "capture-source-inventory.json").loadFileAsString ());
    EXPECT_TRUE ((bool)inventory["sourceEvidenceIncomplete"]);
    EXPECT_FALSE ((bool)inventory["knownAttribution"]);
    EXPECT_FALSE ((bool)inventory["sourceEvidenceCorrupt"]);
    EXPECT_TRUE (sourceInventoryLockName (dir / "x").startsWith ("TavorineSourceInventory-"));
    // The prefix is 24 characters long and is followed by 64 more.
    EXPECT_EQ (sourceInventoryLockName (dir / "x").length (), 24 + 64);
}

} // namespace
