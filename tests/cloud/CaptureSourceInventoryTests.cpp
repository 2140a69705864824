// The recording-ownership store over real ownership files: what is queued, written and confirmed, what another
// instance wrote, and the files it must refuse (a symbolic link, a file of 10 MB, a history above the cap).

#include "cloud/CaptureSourceInventory.h"
#include "engine/chunks/Chunk.h"
#include "engine/cloud/CaptureOwnershipFiles.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kestrove::rewrite
{
namespace
{
using testing::TempDir;
namespace files = engine::ownership_files;

// Each take covers 960 ticks, so starts that are multiples of 960 give neighbouring ranges. Two
// takes with the same start and stream type share a key and differ only in the hash, which is how
// the tests make a second version of one recording.
engine::Chunk take (std::int32_t tickStart, std::uint64_t hash, std::uint8_t streamType = 0)
{
    engine::Chunk chunk;
    chunk.key = { 0, tickStart, tickStart + 960, 0, streamType };
    chunk.contentHash = hash;
    return chunk;
}

juce::File ownershipFile (const juce::File& folder, const juce::String& account)
{
    return folder.getChildFile (files::ownershipFileName (account));
}

/** The records the file on disk holds, as the lenient loader reads them. */
CaptureSourceInventory::RecordSet onDisk (const juce::File& folder, const juce::String& account)
{
    CaptureSourceInventory::RecordSet records;
    juce::String message;
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. On a
    // failure the reader's message is printed and the test goes on with whatever records were
    // filled in.
    EXPECT_TRUE (
        CaptureSourceInventory::readOwnershipFile ({ ownershipFile (folder, account), account }, records, message))
        << message;
    return records;
}

TEST (CaptureSourceInventory, ARecordIsConfirmedOnlyOnceItReachedTheAccountsFile)
{
    TempDir dir;
    const auto folder = dir.path();
    CaptureSourceInventory store;
    const auto mine = take (0, 0xab);

    // Recorded while no account is bound: the store does not report the take as its own, and the
    // flags stay at their base value.
    store.recordCapture (mine);
    EXPECT_FALSE (store.isRecordedHere (mine.key, mine.contentHash)) << "nothing is recorded before a bind";
    EXPECT_EQ (store.ownershipFlags(), CaptureSourceInventory::flagBase);

    store.bind (folder, "acct-ann");
    EXPECT_TRUE (store.isOwnershipKnown());
    store.recordCapture (mine);
    EXPECT_TRUE (store.isRecordedHere (mine.key, mine.contentHash));
    EXPECT_FALSE (store.isConfirmed (mine.key, mine.contentHash)) << "queued, not yet in the file";
    EXPECT_FALSE (ownershipFile (folder, "acct-ann").exists()) << "recording writes nothing";

    // Silence markers and file parts are never anyone's recording.
    auto silence = take (960, engine::silenceMarkerHash);
    // Both takes have ranges of their own, so a wrongly accepted one would appear as an extra row
    // in the exact comparison after the flush.
    auto filePart = take (1920, 0xcd, engine::streamTypeByte (engine::StreamType::file));
    store.recordCapture (silence);
    store.recordCapture (filePart);

    // Read after the last recordCapture, so the increase checked below can only come from the
    // flush and not from queueing.
    const auto before = store.ownershipGeneration();
    store.flush();
    EXPECT_TRUE (store.isConfirmed (mine.key, mine.contentHash));
    EXPECT_TRUE (store.isConfirmedFor (mine, "acct-ann"));
    EXPECT_FALSE (store.isConfirmedFor (mine, "acct-bob"));
    EXPECT_GT (store.ownershipGeneration(), before);
    EXPECT_TRUE (store.message().isEmpty());
    // The whole set is compared, so this also shows that the silence marker and the file part
    // never reached the file.
    EXPECT_EQ (onDisk (folder, "acct-ann"), (CaptureSourceInventory::RecordSet { { mine.key, mine.contentHash } }));
    EXPECT_NE (store.ownershipFlags() & CaptureSourceInventory::flagAttributionEvidence, 0u);

    // The file is one line in the documented shape.
    const auto text = ownershipFile (folder, "acct-ann").loadFileAsString();
    // An exact text match pins the key order, the missing whitespace and the hash format: 0xab is
    // written as 16 lower-case hex digits with leading zeros.
    EXPECT_EQ (text, R"({"accountId":"acct-ann","captures":[{"streamId":0,"streamType":0,"tickStart":0,)"
                     R"("tickEnd":960,"hash":"00000000000000ab"}]})");

    // The same version again is not a new record; another version of the key is.
    store.recordCapture (mine);
    // Same key as mine but hash 0xac instead of 0xab. A record is the pair of key and hash, so the
    // file ends with two rows although mine was recorded twice.
    const auto newer = take (0, 0xac);
    store.recordCapture (newer);
    store.flush();
    EXPECT_EQ (onDisk (folder, "acct-ann").size(), 2u);

    // Another account's file is another entry: nothing confirmed under ann counts for bob, and back again.
    store.bind (folder, "acct-bob");
    EXPECT_FALSE (store.isConfirmed (mine.key, mine.contentHash));
    EXPECT_FALSE (store.isRecordedHere (mine.key, mine.contentHash));
    // Nothing is recorded or flushed after this bind, so the confirmation below must come from
    // what ann's file already holds.
    store.bind (folder, "acct-ann");
    EXPECT_TRUE (store.isConfirmed (newer.key, newer.contentHash));

    // An empty account unbinds.
    store.bind (folder, {});
    EXPECT_FALSE (store.isConfirmed (mine.key, mine.contentHash));
    EXPECT_FALSE (store.isOwnershipKnown());
    EXPECT_EQ (store.ownershipFlags(), CaptureSourceInventory::flagBase);
}

TEST (CaptureSourceInventory, AFlushKeepsTheRowsAnotherInstanceWrote)
{
    TempDir dir;
    const auto folder = dir.path();
    // Both stores bind before either has written, so each starts from an empty history. If a flush
    // wrote only the rows its own store knew, the second one would drop the first one's row.
    CaptureSourceInventory first, second;
    first.bind (folder, "acct-ann");
    second.bind (folder, "acct-ann");

    const auto a = take (0, 0x11), b = take (960, 0x22);
    first.recordCapture (a);
    first.flush();
    second.recordCapture (b);
    second.flush();

    const auto rows = onDisk (folder, "acct-ann");
    EXPECT_EQ (rows.size(), 2u);
    EXPECT_EQ (rows.count ({ a.key, a.contentHash }), 1u);
    // The second store never recorded this take and bound before it was written, so it can only
    // have learned of it during its own flush.
    EXPECT_TRUE (second.isConfirmed (a.key, a.contentHash)) << "the merged file is the confirmed view";
}

TEST (CaptureSourceInventory, ACopiedFolderIsFlaggedAndItsRecordsStayUnconfirmed)
{
    TempDir dir;
    const auto folder = dir.path();
    // A folder copied from another computer: its inventory says so, and its history names another account.
    ASSERT_TRUE (folder.getChildFile (files::inventoryName)
                     .replaceWithText (R"({"version":1,"copiedSource":true,"knownAttribution":true})"));
    const auto theirs = take (0, 0x77);
    {
        // The other store flushes bob's recording to disk and is gone before the store under test
        // binds, so only the files in the folder can carry anything over.
        CaptureSourceInventory other;
        other.bind (folder, "acct-bob");
        other.recordCapture (theirs);
        other.flush();
    }

    CaptureSourceInventory store;
    store.bind (folder, "acct-ann");
    // The flag comes from the folder's inventory file. Bob's recording lies in the file named
    // after bob, so ann's bind neither confirms it nor takes it as recorded here.
    EXPECT_NE (store.ownershipFlags() & CaptureSourceInventory::flagCopiedSource, 0u);
    EXPECT_FALSE (store.isConfirmed (theirs.key, theirs.contentHash));
    EXPECT_FALSE (store.isRecordedHere (theirs.key, theirs.contentHash));
}

TEST (CaptureSourceInventory, RefusedOwnershipFilesConfirmNothingAndStayAsTheyWere)
{
    // One way of spoiling the account's ownership file, with the outcome expected from bind and
    // flush. A file that is kept must stay byte for byte the same, while a link gives way to a
    // regular file.
    struct Case
    {
        const char* name;
        // Creates the bad file at the path where the store looks for ann's history. The second
        // path lies outside the project folder and serves only as a link target.
        std::function<void (const juce::File& file, const juce::File& elsewhere)> make;
        const char* message; // empty: loads as an empty history
        bool fileKeptAsIs;
    };
    const Case cases[] = {
        { "symbolic link to another account's history",
          [] (const juce::File& file, const juce::File& elsewhere)
          {
              ASSERT_TRUE (elsewhere.replaceWithText (
                  R"({"accountId":"acct-ann","captures":[{"streamId":0,"streamType":0,"tickStart":0,)"
                  R"("tickEnd":960,"hash":"0000000000000099"}]})"));
              // The target is a valid history for ann with hash 0x99, so following the link would
              // confirm that take. The isConfirmed check in the loop can therefore tell a link
              // that was followed from one that was not.
              ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()), 0);
          },
          "", false },
        { "10 MB of noise",
          [] (const juce::File& file, const juce::File&)
          {
              // 10 * 1024 * 1024 is 10485760 bytes, filled with a letter so that the content is no
              // JSON either.
              juce::MemoryBlock noise (10 * 1024 * 1024);
              noise.fillWith ('x');
              ASSERT_TRUE (file.replaceWithData (noise.getData(), noise.getSize()));
          },
          CaptureSourceInventory::unreadableText, true },
        { "another account's history under this name",
          [] (const juce::File& file, const juce::File&)
          { ASSERT_TRUE (file.replaceWithText (R"({"accountId":"acct-bob","captures":[]})")); },
          CaptureSourceInventory::unreadableText, true },
    };

    for (const auto& c : cases)
    {
        TempDir dir;
        // The history goes into a subfolder, which leaves the temporary folder above it as a place
        // outside the project for the link target.
        const auto folder = dir.path().getChildFile ("project");
        ASSERT_TRUE (folder.createDirectory());
        const auto file = ownershipFile (folder, "acct-ann");
        const auto elsewhere = dir.path().getChildFile ("elsewhere.json");
        c.make (file, elsewhere);
        // Only the link case creates this file. In the other cases both reads give an empty text
        // and the comparison after the flush holds trivially.
        const auto elsewhereBefore = elsewhere.loadFileAsString();
        juce::MemoryBlock fileBefore;
        file.loadFileAsData (fileBefore);

        CaptureSourceInventory store;
        store.bind (folder, "acct-ann");
        EXPECT_EQ (store.message(), juce::String (c.message)) << c.name;
        // Same key and hash as the row in the link's target: stream 0, ticks 0 to 960, hash 0x99.
        const auto linked = take (0, 0x99);
        EXPECT_FALSE (store.isConfirmed (linked.key, linked.contentHash)) << c.name << ": nothing read through it";

        const auto mine = take (960, 0x42);
        store.recordCapture (mine);
        store.flush();
        EXPECT_EQ (elsewhereBefore, elsewhere.loadFileAsString()) << c.name << ": a link's target is never written";
        // A refused file is not overwritten by the flush, so the new take cannot be confirmed. It
        // stays queued in the store instead of being lost, and the message stays too.
        if (c.fileKeptAsIs)
        {
            juce::MemoryBlock fileAfter;
            file.loadFileAsData (fileAfter);
            EXPECT_TRUE (fileAfter == fileBefore) << c.name;
            EXPECT_FALSE (store.isConfirmed (mine.key, mine.contentHash)) << c.name;
            EXPECT_TRUE (store.isRecordedHere (mine.key, mine.contentHash)) << c.name << ": kept in flight";
            EXPECT_EQ (store.message(), juce::String (c.message)) << c.name;
        }
        else
        {
            // The link loads as an empty history, so the flush can write. It puts a regular file
            // in the link's place with only the new take, and the target's row is not merged in.
            EXPECT_FALSE (file.isSymbolicLink()) << c.name << ": replaced by a file of its own";
            EXPECT_TRUE (store.isConfirmed (mine.key, mine.contentHash)) << c.name;
            EXPECT_FALSE (store.isConfirmed (linked.key, linked.contentHash)) << c.name;
        }
    }
}

TEST (CaptureSourceInventory, AHistoryAboveTheWriteCapStaysFullUntilTheNextBind)
{
    TempDir dir;
    const auto folder = dir.path();
    // The cap cannot be a number of rows, since four rows exceed it. In the one-line shape pinned
    // by the first test, these four rows make 384 characters, while three of them would make 296
    // and stay under 300.
    CaptureSourceInventory store (300);
    store.bind (folder, "acct-ann");
    // Starts 0, 960, 1920 and 2880 with hashes 0x100 to 0x103 give four different keys, so no row
    // replaces another.
    for (int i = 0; i < 4; ++i)
        store.recordCapture (take (i * 960, 0x100 + (std::uint64_t) i));
    store.flush();

    EXPECT_EQ (store.message(), juce::String (CaptureSourceInventory::historyFullText));
    EXPECT_FALSE (ownershipFile (folder, "acct-ann").exists()) << "nothing written beyond the cap";
    EXPECT_FALSE (store.isConfirmed (take (0, 0x100).key, 0x100));

    // Nothing was queued in between, yet the second flush neither writes nor clears the message.
    // Only a bind resets the full state.
    store.flush();
    EXPECT_EQ (store.message(), juce::String (CaptureSourceInventory::historyFullText)) << "sticky";

    store.bind (folder, "acct-ann");
    EXPECT_TRUE (store.message().isEmpty()) << "a new bind clears it";
    // No take is recorded after the second bind, so finding the history full again shows that the
    // queued takes survive a new bind to the same folder and account.
    store.flush();
    EXPECT_EQ (store.message(), juce::String (CaptureSourceInventory::historyFullText)) << "and it is found again";
}

} // namespace
} // namespace kestrove::rewrite
