/*
 * Checks how a file is rebuilt from the parts kept in a chunk store. The tests go through one
 * helper that cuts a fixed source into parts, lets the test damage parts or manifest, stores what
 * is left and asks for the file at a target path. They then compare the result code, the bytes at
 * the target and whether a partial file with the suffix .kspart remains. The last test needs root,
 * because it mounts file systems in a namespace of its own thread.
 */
#include "chunks/ChunkTestSupport.h"

#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/FileReassembly.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <functional>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
namespace ft = engine::filetransfer;

namespace
{

// Must not be 0, since a manifest with stream 0 is refused as invalid.
constexpr std::uint16_t streamId = 7;

// The fixed seed gives the same bytes on every run. Each draw keeps its low 8 bits.
Bytes seededBytes (std::size_t count)
{
    std::mt19937 random (25);
    Bytes bytes (count);

    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t> (random());

    return bytes;
}

/** Three parts, the last one 500 bytes. */
const Bytes& sourceBytes()
{
    // Built once and shared by reference. The helper copies the parts out of it, so damage done by
    // one test never reaches another.
    static const Bytes bytes = seededBytes (2 * ft::partBytes + 500);
    return bytes;
}

// The hash covers the whole file, while each stored chunk carries a hash of its own part only.
ft::Manifest sourceManifest()
{
    const auto& bytes = sourceBytes();
    ft::Manifest manifest;
    manifest.streamId = streamId;
    manifest.size = static_cast<std::int64_t> (bytes.size());
    manifest.parts = ft::partCountForSize (manifest.size);
    manifest.hash = engine::fnv1a64 (bytes.data(), bytes.size());
    manifest.name = "take.wav";
    return manifest;
}

/** The parts of sourceBytes keyed under peer 3, handed to the test to spoil before they go into the store. */
using Spoiler = std::function<void (std::vector<Bytes>& parts, ft::Manifest& manifest)>;

// Damage is done before the chunks are made, so each chunk hash fits its damaged bytes. The
// mismatch shows only against the size and hash in the manifest.
int rebuildInto (const juce::File& target, const Spoiler& spoil)
{
    const auto& bytes = sourceBytes();
    std::vector<Bytes> parts;

    // The end is clipped to the source size, so the third part runs from 2 * partBytes to 2 *
    // partBytes + 500.
    for (std::size_t at = 0; at < bytes.size(); at += ft::partBytes)
        parts.emplace_back (bytes.begin() + static_cast<std::ptrdiff_t> (at),
                            bytes.begin() +
                                static_cast<std::ptrdiff_t> (std::min<std::size_t> (bytes.size(), at + ft::partBytes)));

    auto manifest = sourceManifest();
    spoil (parts, manifest);
    engine::ChunkStore store;

    // An emptied part is left out of the store, which is how a test says it never arrived. The
    // others keep their index and so their keys.
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (! parts[i].empty())
            store.put (makeChunk (ft::filePartKey (3, streamId, static_cast<std::int32_t> (i)), parts[i]), false);

    return ft::reassembleFileFromStore (store, 3, manifest, target);
}

// A file that cannot be loaded gives no bytes, which never equals the source.
Bytes readAll (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return toBytes (block);
}

} // namespace

TEST (FileReassembly, ResultsOnSmallFixturesAndNoPartialLeftBehind)
{
    struct Case
    {
        const char* what;
        Spoiler spoil;
        int result;
    };

    // The flipped byte leaves every length intact, so only the hash can reveal it. The short last
    // part has 499 bytes instead of 500, and the raised part count claims 4 for a size that needs
    // 3.
    const std::vector<Case> cases {
        { "intact", [] (auto&, auto&) {}, ft::rebuildWritten },
        { "last part one byte short", [] (auto& parts, auto&) { parts.back().pop_back(); }, ft::rebuildInvalid },
        { "one byte flipped", [] (auto& parts, auto&) { parts[1][4711] ^= 0x20; }, ft::rebuildInvalid },
        { "middle part never arrived", [] (auto& parts, auto&) { parts[1].clear(); }, ft::rebuildPartMissing },
        { "part count disagrees with size", [] (auto&, auto& manifest) { ++manifest.parts; }, ft::rebuildInvalid },
        { "stream 0", [] (auto&, auto& manifest) { manifest.streamId = 0; }, ft::rebuildInvalid },
        { "name of 256 bytes", [] (auto&, auto& manifest) { manifest.name = juce::String::repeatedString ("n", 256); },
          ft::rebuildInvalid },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new folder for each case, so no target or partial from an earlier one can affect the
        // checks.
        TempDir dir;
        const auto target = dir / "deep/er/take.wav";
        ASSERT_EQ (rebuildInto (target, c.spoil), c.result);
        // Holds for success and failure alike: the partial is either renamed to the target or
        // removed.
        EXPECT_FALSE (target.getSiblingFile ("take.wav.kspart").exists());

        if (c.result == ft::rebuildWritten)
            EXPECT_EQ (readAll (target), sourceBytes()) << "a missing folder is created with its parents";
        else
            EXPECT_FALSE (target.exists());
    }
}

TEST (FileReassembly, AnExistingTargetIsReplacedOnlyByAVerifiedFile)
{
    TempDir dir;
    const auto target = dir / "take.wav";
    ASSERT_TRUE (target.replaceWithText ("the user's own file"));

    // One changed bit in the first part spoils the whole-file hash, so the existing text must
    // survive.
    EXPECT_EQ (rebuildInto (target, [] (auto& parts, auto&) { parts[0][0] ^= 1; }), ft::rebuildInvalid);
    EXPECT_EQ (target.loadFileAsString(), "the user's own file");

    EXPECT_EQ (rebuildInto (target, [] (auto&, auto&) {}), ft::rebuildWritten);
    EXPECT_EQ (readAll (target), sourceBytes());
    // Counting every entry also catches leftovers under names other than .kspart.
    EXPECT_EQ (dir.path().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}

TEST (FileReassembly, AnUnwritableTargetGivesTheWriteResult)
{
    TempDir dir;
    // A plain file stands where the parent folder would have to be, so that folder cannot be
    // created.
    ASSERT_TRUE ((dir / "blocker").replaceWithText ("a file where a folder should be"));
    const auto target = dir / "blocker/take.wav";

    EXPECT_EQ (rebuildInto (target, [] (auto&, auto&) {}), ft::rebuildWriteFailed);

    const auto folderTarget = dir / "folder";
    // Creating a file inside makes the target a folder with content, which a rename cannot
    // replace. The failure therefore comes at the last step, after the partial was written.
    ASSERT_TRUE (folderTarget.getChildFile ("inside").create());
    EXPECT_EQ (rebuildInto (folderTarget, [] (auto&, auto&) {}), ft::rebuildWriteFailed) << "rename over a folder";
    EXPECT_FALSE ((dir / "folder.kspart").exists());
}

TEST (FileReassembly, ATargetOnAnotherDeviceIsWrittenBesideItAndABusyOneIsLeftAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";

    TempDir dir;
    const auto device = dir / "device";
    ASSERT_TRUE (device.createDirectory().wasOk());
    // Only this thread sees the mounts: a private mount namespace.
    if (::unshare (CLONE_NEWNS) != 0 || ::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here";
    const auto devicePath = device.getFullPathName().toStdString();
    ASSERT_EQ (::mount ("tavorine-test", devicePath.c_str(), "tmpfs", 0, nullptr), 0);
    // Differing device numbers prove that the mount took effect. Without that, the rebuild below
    // would say nothing about crossing devices.
    struct stat outer = {};
    struct stat inner = {};
    ASSERT_EQ (::stat (dir.path().getFullPathName().toRawUTF8(), &outer), 0);
    ASSERT_EQ (::stat (devicePath.c_str(), &inner), 0);
    EXPECT_NE (outer.st_dev, inner.st_dev);

    // The partial file lives beside the target, so the final rename never crosses a device.
    const auto target = device.getChildFile ("saved/take.wav");
    EXPECT_EQ (rebuildInto (target, [] (auto&, auto&) {}), ft::rebuildWritten);
    EXPECT_EQ (readAll (target), sourceBytes());

    // A target that is itself a mount point refuses the rename: the write result, the target unchanged, and the
    // verified partial removed.
    const auto busy = dir / "busy.wav";
    // A bind mount of a file needs an existing file to cover, so this one is created first.
    ASSERT_TRUE (busy.replaceWithText ("mounted over"));
    const auto cover = device.getChildFile ("cover.wav");
    ASSERT_TRUE (cover.replaceWithText ("the mounted file"));
    const auto busyPath = busy.getFullPathName().toStdString();
    // From here on, reading busy.wav shows the content of cover.wav, and the path is a mount point
    // that the kernel will not let a rename replace.
    ASSERT_EQ (::mount (cover.getFullPathName().toRawUTF8(), busyPath.c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ (rebuildInto (busy, [] (auto&, auto&) {}), ft::rebuildWriteFailed);
    EXPECT_EQ (busy.loadFileAsString(), "the mounted file");
    // The partial was beside busy.wav in the outer folder, not on the mounted device.
    EXPECT_FALSE ((dir / "busy.wav.kspart").exists());

    ::umount2 (busyPath.c_str(), MNT_DETACH);
    ::umount2 (devicePath.c_str(), MNT_DETACH);
}
