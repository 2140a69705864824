// The reference library's rows, choices, index file, local mix edits and audio files, on real FLAC takes and
// real files in a temporary cache root.

#include "reference/ReferenceTestSupport.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

using Lib = CloudReferenceLibrary;

// The buffer runs 24000 samples plus 960 beyond the last slot, so the final chunk is cut from
// sounding audio: two slots from slot 0 need 3 * 24000 + 960 = 72960 samples.
std::vector<engine::Chunk> flacTake (int slots, std::uint16_t stream = 1, int firstSlot = 0)
{
    auto audio = sines ((firstSlot + slots + 1) * 24000 + 960, 300.0, 500.0, 0.5f);
    quantise24 (audio);
    return captureTake (audio, 120.0, 1.0, firstSlot, slots, true, 0, stream);
}

// Two rows for the same take compete for one range. It resolves by itself when exactly one row at
// the highest revision is selected and no row demands a selection; otherwise the range waits for
// the user.
TEST (CloudReferenceLibrary, CloudChoiceNeedsOneSelectedTakeAtTheTopRevision)
{
    TempDir cache;
    LibraryRig rig (cache.path());
    const auto take = flacTake (1).front();

    struct Case
    {
        const char* name;
        bool firstSelected, secondSelected, required;
        std::int64_t secondRevision;
        bool needsChoice;
    };
    // In the last case the selected row sits at revision 1 and the unselected one at revision 2,
    // so the older selection no longer counts and nothing is chosen.
    const Case cases[] = {
        { "one selected", true, false, false, 1, false },
        { "both selected", true, true, false, 1, true },
        { "selection required", true, false, true, 1, true },
        { "none selected at the top revision", true, false, false, 2, true },
    };

    for (const auto& c : cases)
    {
        rig.locked (
            [&] (Lib& lib)
            {
                lib.entries.clear();
                auto first = rowFor (take, otherAccount, "epoch-a", 1, c.firstSelected);
                auto second = rowFor (take, otherAccount, "epoch-a", c.secondRevision, c.secondSelected);
                // A different placement id makes this a second recording of the same range. With
                // equal ids the two rows would share one digest and merge into one entry.
                second.placementId = juce::String::repeatedString ("ab", 32);
                first.selectionRequired = c.required;
                lib.mergeEntry (first, true);
                lib.mergeEntry (second, true);
                // The choices are derived from the merged rows, so the rebuild has to follow both
                // merges.
                lib.rebuildCloudSelections();
                EXPECT_EQ (lib.rangesNeedingChoice.size() == 1, c.needsChoice) << c.name;
                // While the choice is open the first row must not count as selected either, even
                // in the cases where the cloud marked it.
                EXPECT_EQ (lib.isSelectedTake (first), ! c.needsChoice) << c.name;
                return 0;
            });
    }
}

// Merging goes by selection revision, and an empty grant never erases a stored one. The second
// half checks that freezing outranks even a local selection made later.
TEST (CloudReferenceLibrary, MergeKeepsHigherRevisionsAndAuthorityAndFreezeHoldsTheChoice)
{
    TempDir cache;
    LibraryRig rig (cache.path());
    const auto take = flacTake (1).front();

    rig.locked (
        [&] (Lib& lib)
        {
            auto row = rowFor (take, otherAccount, "epoch-a", 5, false);
            row.grantId = "grant-1";
            row.assertedBy = "1001";
            lib.mergeEntry (row, true);

            // Revision 4 arrives after revision 5, with a changed selection and grant. Neither may
            // get through, or a late answer could undo a newer choice.
            auto older = row;
            older.selectionRevision = 4;
            older.selected = true;
            older.grantId = "grant-2";
            lib.mergeEntry (older, true);
            const auto& stored = lib.entries.at (Lib::recordingDigest (row));
            EXPECT_FALSE (stored.selected);
            EXPECT_EQ (stored.grantId, "grant-1");

            // At an equal revision the incoming selection is taken, but the empty grant id leaves
            // "grant-1" in place.
            auto same = row;
            same.selected = true;
            same.grantId = {};
            lib.mergeEntry (same, true);
            EXPECT_TRUE (lib.entries.at (Lib::recordingDigest (row)).selected);
            EXPECT_EQ (lib.entries.at (Lib::recordingDigest (row)).grantId, "grant-1");

            // Freeze keeps the take chosen now, whatever is chosen afterwards.
            lib.rebuildCloudSelections();
            // Same range and revision but another placement, and not selected in the cloud, so
            // only the local selection below can make it the chosen take.
            auto other = rowFor (take, otherAccount, "epoch-a", 5, false);
            other.placementId = juce::String::repeatedString ("cd", 32);
            lib.mergeEntry (other, true);
            lib.setFreeze (true);
            // Written straight into the map under the key of the range, with the recording's
            // digest as the value. It has no effect until the freeze is lifted, and then it wins
            // over the cloud's choice without another rebuild.
            lib.localSelections[lib.takeKey (other)] = Lib::recordingDigest (other);
            EXPECT_TRUE (lib.isSelectedTake (row));
            EXPECT_FALSE (lib.isSelectedTake (other));
            lib.setFreeze (false);
            EXPECT_TRUE (lib.isSelectedTake (other));
            return 0;
        });
}

TEST (CloudReferenceLibrary, LocalMixAcceptsOnlyValidPathsAndValues)
{
    // A lane name is 64 lowercase hex digits, here "0a" 32 times. The upper-case and 63-digit
    // cases below break that form.
    const auto lane = juce::String::repeatedString ("0a", 32);
    struct Case
    {
        // The property name is the lane, for clip edits followed by ":tickStart:tickEnd", then a
        // slash and the control.
        juce::String name;
        juce::var value;
        bool kept;
    };
    // Gain is a number from 0 to 1 inclusive, muted and hidden take only booleans, and offset
    // takes whole ticks. Range ticks must be in plain decimal form, so "00" and "+0" are refused,
    // as is an empty range such as 960:960. An offset may not push the range past the 32-bit
    // maximum 2147483647: 2147483000 + 1000 is 2147484000. The refused timeline value passes the
    // same limit once multiplied by 960: 2236963 * 960 = 2147484480.
    const Case cases[] = {
        { lane + "/gain", 0.25, true },
        { lane + "/gain", 0, true },
        { lane + "/gain", 1, true },
        { lane + "/gain", 1.5, false },
        { lane + "/gain", -0.1, false },
        { lane + "/gain", "0.5", false },
        { lane + "/gain", std::nan (""), false },
        { lane + "/muted", true, true },
        { lane + "/muted", 1, false },
        { lane + "/timeline", -12.5, true },
        { lane + "/timeline", 2236963.0, false },
        { lane + ":0:960/offset", 480, true },
        { lane + ":0:960/offset", 480.5, false },
        { lane + ":0:960/offset", (juce::int64) 2147483648LL, false },
        { lane + ":00:960/offset", 480, false },
        { lane + ":0:960:1/offset", 480, false },
        { lane + ":+0:960/offset", 480, false },
        { lane + ":2147482000:2147483000/offset", 1000, false },
        { lane + ":960:960/hidden", true, false },
        { lane + ":0:960/hidden", true, true },
        { lane.toUpperCase() + "/gain", 0.5, false },
        { lane.dropLastCharacters (1) + "/gain", 0.5, false },
        { lane + "/volume", 0.5, false },
        { juce::String::repeatedString ("x", 596) + "/gain", 0.5, false },
    };

    for (const auto& c : cases)
    {
        // The juce::var made from this pointer takes shared ownership of the object, so it is not
        // deleted here. One object per case keeps a refused key from affecting another.
        auto* object = new juce::DynamicObject();
        object->setProperty (c.name, c.value);
        const auto parsed = Lib::parseLocalMix (juce::var (object));
        EXPECT_EQ (parsed.count (c.name) == 1, c.kept) << c.name << " = " << c.value.toString();
    }
}

// Edits are keyed by range, not by recording, so hiding one take also covers its alternatives at
// the same ticks.
TEST (CloudReferenceLibrary, ClipEditsHideWholeRangesAndOffsetOnlyWithinTheBakeLimits)
{
    TempDir cache;
    LibraryRig rig (cache.path());
    const auto takes = flacTake (2);

    rig.locked (
        [&] (Lib& lib)
        {
            const auto first = rowFor (takes[0]);
            auto firstAlternative = first;
            firstAlternative.placementId = juce::String::repeatedString ("ef", 32);
            const auto second = rowFor (takes[1]);
            for (const auto& row : std::vector<engine::CloudChunkEntry> { first, firstAlternative, second })
                lib.mergeEntry (row, true);
            // The mix is set directly in the map, which is enough for buildClipEdits; nothing is
            // saved in this test.
            lib.localMix[lib.takeKey (first) + "/hidden"] = true;
            lib.localMix[lib.takeKey (second) + "/offset"] = 960;

            const auto edits = lib.buildClipEdits (lib.laneIdentity (first));
            EXPECT_TRUE (edits->isHidden (first.key));
            EXPECT_FALSE (edits->isHidden (second.key));
            EXPECT_EQ (edits->offsetOf (second.key), 960);
            // A range without an offset has no entry at all, rather than an entry of 0.
            EXPECT_EQ (edits->offsets.count (first.key), 0u);
            return 0;
        });
}

// Two instances save different rows and controls into one folder. Each save has to merge with what
// the file already holds, or the later one would drop the earlier one's work.
TEST (CloudReferenceLibrary, IndexKeepsRowsChoicesAndMixAcrossARestartAndMergesAnotherInstance)
{
    TempDir cache;
    const auto takes = flacTake (2);
    const auto row = rowFor (takes[0]);
    const auto otherRow = rowFor (takes[1], otherAccount, "epoch-b");
    juce::String laneA, laneB;

    {
        // Both rigs are open before either delivers, so neither starts out knowing the other's
        // row.
        LibraryRig first (cache.path());
        LibraryRig second (cache.path());
        ASSERT_EQ (first.deliver (takes[0], row), 0);
        ASSERT_EQ (second.deliver (takes[1], otherRow), 0);

        first.locked (
            [&] (Lib& lib)
            {
                laneA = lib.laneIdentity (row);
                laneB = lib.laneIdentity (otherRow);
                lib.storeControl (laneA + "/gain", laneA, engine::CloudReferenceControl::gain, 0.5);
                return lib.saveIndex();
            });
        second.locked (
            [&] (Lib& lib)
            {
                lib.storeControl (laneB + "/muted", laneB, engine::CloudReferenceControl::muted, true);
                lib.audibleLanes[laneB] = false;
                // The map was changed directly, so the lane is marked dirty by hand to make the
                // save write it.
                lib.dirtyAudible.insert (laneB);
                return lib.saveIndex();
            });
    }

    // A restart with no cloud: everything comes back from the folder.
    LibraryRig restarted (cache.path());
    restarted.locked (
        [&] (Lib& lib)
        {
            EXPECT_EQ (lib.entries.size(), 2u);
            EXPECT_EQ (lib.localMix.count (laneA + "/gain"), 1u);
            EXPECT_EQ (lib.localMix.count (laneB + "/muted"), 1u);
            EXPECT_FALSE (lib.isLaneAudible (laneB));
            EXPECT_TRUE (lib.hasVerifiedAudio (row));
            EXPECT_TRUE (lib.hasVerifiedAudio (otherRow));

            // Taking a control back to its default removes the key from the file for every instance.
            lib.localMix.erase (laneA + "/gain");
            // Once erased, the key leaves no trace in the map. The dirty mark tells the save that
            // its absence is an edit, and not just a key another instance wrote.
            lib.dirtyLocalMix.insert (laneA + "/gain");
            EXPECT_TRUE (lib.saveIndex());
            return 0;
        });
    // Read from the file itself, since the maps in memory would not show what other instances will
    // load.
    const auto saved = juce::JSON::parse (restarted.folder().getChildFile (Lib::indexFileName));
    EXPECT_FALSE (saved["localMix"].hasProperty (laneA + "/gain"));
    EXPECT_TRUE (saved["localMix"].hasProperty (laneB + "/muted"));
}

// A file that is merely broken loads no rows and is replaced by the next save. One that is too
// deep or too large may hold data this code cannot read, so it is reported and saving is refused.
TEST (CloudReferenceLibrary, DamagedIndexFilesArePreservedOrReplacedAsTheirFaultRequires)
{
    TempDir cache;
    const auto take = flacTake (1).front();
    const auto row = rowFor (take);
    juce::File index;
    juce::String goodText;
    {
        LibraryRig rig (cache.path());
        ASSERT_EQ (rig.deliver (take, row), 0);
        index = rig.folder().getChildFile (Lib::indexFileName);
        goodText = index.loadFileAsString();
    }

    struct Case
    {
        const char* name;
        juce::String text;
        // Preserved means that saveIndex fails and the text on disk stays exactly as it was.
        bool preserved;
        const char* status;
        std::size_t rowsLoaded;
    };
    const auto deep = juce::String::repeatedString ("[", 17) + juce::String::repeatedString ("]", 17);
    // Renaming the key keeps the JSON well formed but leaves the row without its end tick, so the
    // fault is found in the row and not by the parser.
    auto badRow = goodText.replace ("\"tickEnd\"", "\"tickEndX\"");
    const Case cases[] = {
        { "truncated", goodText.substring (0, goodText.length() / 2), false, "", 0 },
        { "nested 17 deep", deep, true, Lib::Texts::indexUnsupported, 0 },
        { "a malformed row", badRow, false, "", 0 },
        { "too large", juce::String::repeatedString (" ", (int) Lib::maxIndexBytes + 1), true,
          Lib::Texts::indexTooLarge, 0 },
        { "intact", goodText, false, "", 1 },
    };

    for (const auto& c : cases)
    {
        // The text has to be in place before the rig opens the folder, because the case is about
        // what loading makes of it.
        ASSERT_TRUE (index.replaceWithText (c.text));
        LibraryRig rig (cache.path());
        rig.locked (
            [&] (Lib& lib)
            {
                EXPECT_EQ (lib.entries.size(), c.rowsLoaded) << c.name;
                EXPECT_EQ (lib.statusText, juce::String (c.status)) << c.name;
                EXPECT_EQ (lib.saveIndex(), ! c.preserved) << c.name;
                return 0;
            });
        if (c.preserved)
            EXPECT_EQ (index.loadFileAsString(), c.text) << c.name;
        else
            EXPECT_TRUE (juce::JSON::parse (index.loadFileAsString()).isObject()) << c.name;
    }
}

// A delivery returns 0 when the audio is kept, 2 when it is refused or could not be saved, and 1
// when the recording is already listed as deleted.
TEST (CloudReferenceLibrary, ReceiveRefusesAlteredOrUnwantedAudioAndRollsBackWhenTheIndexIsLocked)
{
    TempDir cache;
    LibraryRig rig (cache.path());
    const auto takes = flacTake (2);
    const auto row = rowFor (takes[0]);

    auto altered = takes[0];
    // XOR with a nonzero value is certain to change the byte, while the chunk keeps its old
    // content hash, so the two no longer agree.
    static_cast<char*> (altered.payload.getData())[altered.payload.getSize() / 2] ^= 0x55;
    EXPECT_EQ (rig.deliver (altered, row), 2);
    rig.locked (
        [&] (Lib& lib)
        {
            EXPECT_EQ (lib.statusText, Lib::Texts::integrityFailed);
            EXPECT_TRUE (lib.entries.empty());
            return 0;
        });

    auto copy = takes[0];
    // The audio is intact here; only the project differs from the one the library is open on.
    EXPECT_EQ (rig.library->receiveResult (std::move (copy), "prj-other", row, nullptr), 2);

    // Another instance of this process is saving the same folder: nothing is kept.
    {
        LibraryRig other (cache.path());
        std::atomic<bool> held { false }, release { false };
        std::thread saver (
            [&]
            {
                other.locked (
                    [&] (Lib& lib)
                    {
                        // The callback runs while the save holds the folder's lock, so blocking in
                        // it keeps the lock taken for as long as the test needs.
                        return lib.saveIndex (
                            [&]
                            {
                                held = true;
                                EXPECT_TRUE (waitUntil ([&] { return release.load(); }));
                                return true;
                            });
                    });
            });
        // Without this wait the delivery could reach the lock before the saver thread and succeed.
        EXPECT_TRUE (waitUntil ([&] { return held.load(); }));
        EXPECT_EQ (rig.deliver (takes[0], row), 2);
        // The saver must be let go and joined before the block ends: it uses the flags and the
        // other rig by reference, and destroying a joinable std::thread terminates the program.
        release = true;
        saver.join();
    }
    rig.locked (
        [&] (Lib& lib)
        {
            EXPECT_EQ (lib.statusText, Lib::Texts::lockBusy);
            EXPECT_TRUE (lib.entries.empty());
            // The row was rolled back, but the save stays marked as pending.
            EXPECT_TRUE (lib.indexSavePending);
            return 0;
        });

    EXPECT_EQ (rig.deliver (takes[0], row), 0);
    EXPECT_TRUE (Lib::referenceFileIn (rig.folder(), row).existsAsFile());

    // A recording deleted elsewhere is never saved again and its file goes.
    rig.locked (
        [&] (Lib& lib)
        {
            const auto digest = Lib::recordingDigest (row);
            auto index = juce::JSON::parse (lib.referenceFolder.getChildFile (Lib::indexFileName));
            // The digest is written in upper case to check that the deleted list is matched
            // regardless of case.
            index.getDynamicObject()->setProperty ("deleted", juce::Array<juce::var> { digest.toUpperCase() });
            lib.referenceFolder.getChildFile (Lib::indexFileName).replaceWithText (juce::JSON::toString (index));
            EXPECT_TRUE (lib.saveIndex());
            // Saving picks up the deletion from the file; the audio file itself goes in this
            // separate step.
            lib.processPendingRemovals();
            return 0;
        });
    EXPECT_FALSE (Lib::referenceFileIn (rig.folder(), row).existsAsFile());
    EXPECT_EQ (rig.deliver (takes[0], row), 1);
}

TEST (CloudReferenceLibrary, SavedAudioIsTrustedOnlyWhileItVerifies)
{
    TempDir cache;
    LibraryRig rig (cache.path());
    const auto take = flacTake (1).front();
    const auto row = rowFor (take);
    ASSERT_EQ (rig.deliver (take, row), 0);
    const auto file = Lib::referenceFileIn (rig.folder(), row);
    juce::MemoryBlock good;
    ASSERT_TRUE (file.loadFileAsData (good));

    struct Case
    {
        const char* name;
        std::function<void()> damage;
        bool verified;
        // Whether the status line reports the failure. Missing audio is unverified without a
        // message, while a file with wrong contents is reported.
        bool sentence;
    };
    const Case cases[] = {
        { "intact", [] {}, true, false },
        { "empty", [&] { file.replaceWithData (nullptr, 0); }, false, false },
        { "missing", [&] { file.deleteFile(); }, false, false },
        { "cut short", [&] { file.replaceWithData (good.getData(), good.getSize() - 7); }, false, true },
        { "one byte changed",
          [&]
          {
              auto bytes = good;
              static_cast<char*> (bytes.getData())[bytes.getSize() - 3] ^= 1;
              file.replaceWithData (bytes.getData(), bytes.getSize());
          },
          false, true },
        { "too long",
          [&]
          {
              juce::MemoryBlock big (Lib::maxReferenceFileBytes + 1, true);
              file.replaceWithData (big.getData(), big.getSize());
          },
          false, true },
        { "touched but intact",
          [&]
          {
              file.replaceWithData (good.getData(), good.getSize());
              // A new modification time with the same bytes must still verify, so the time alone
              // never condemns a file.
              file.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (5));
          },
          true, false },
    };

    for (const auto& c : cases)
    {
        rig.locked (
            [&] (Lib& lib)
            {
                c.damage();
                // A message left by the previous case would otherwise be counted for this one.
                lib.statusText.clear();
                EXPECT_EQ (lib.hasVerifiedAudio (row), c.verified) << c.name;
                EXPECT_EQ (lib.statusText == Lib::Texts::verifyFailed, c.sentence) << c.name;
                return 0;
            });
    }
}

TEST (CloudReferenceLibrary, ASymlinkedReferenceFolderSavesAndLoads)
{
    TempDir cache;
    TempDir elsewhere;
    const auto folder = Lib::folderFor (cache.path(), selfAccount, scopeProject);
    // The link takes the place of the reference folder itself, so only its parent may exist
    // beforehand.
    ASSERT_TRUE (folder.getParentDirectory().createDirectory());
    ASSERT_TRUE (elsewhere.path().createSymbolicLink (folder, true));

    const auto take = flacTake (1).front();
    const auto row = rowFor (take);
    {
        LibraryRig rig (cache.path());
        ASSERT_EQ (rig.deliver (take, row), 0);
    }
    // Looking in the link's target shows that the save went through the link instead of replacing
    // it with a real folder.
    EXPECT_TRUE (Lib::referenceFileIn (elsewhere.path(), row).existsAsFile());
    LibraryRig restarted (cache.path());
    restarted.locked (
        [&] (Lib& lib)
        {
            EXPECT_TRUE (lib.hasVerifiedAudio (row));
            return 0;
        });
}

// A folder is swept only if its name has 43 characters, it is old, and it is a real folder. Each
// survivor below fails one of these tests.
TEST (CloudReferenceLibrary, SweepRemovesOnlyStaleFortyThreeCharacterFolders)
{
    TempDir cache;
    TempDir target;
    LibraryRig rig (cache.path());
    ASSERT_EQ (rig.deliver (flacTake (1).front(), rowFor (flacTake (1).front())), 0);
    const auto parent = rig.folder().getParentDirectory();
    const auto old = juce::Time::getCurrentTime() - juce::RelativeTime::days (31);

    const auto make = [&] (const juce::String& name, bool stale)
    {
        auto folder = parent.getChildFile (name);
        folder.createDirectory();
        auto inner = folder.getChildFile ("index.json");
        inner.replaceWithText ("{}");
        if (stale)
        {
            inner.setLastModificationTime (old);
            // The folder's time is set last, because creating the file inside it refreshes that
            // time.
            folder.setLastModificationTime (old);
        }
        return folder;
    };
    const auto stale = make (juce::String::repeatedString ("a", 43), true);
    const auto fresh = make (juce::String::repeatedString ("b", 43), false);
    const auto shortName = make (juce::String::repeatedString ("c", 42), true);
    const auto link = parent.getChildFile (juce::String::repeatedString ("d", 43));
    // The target is made old too, so that age cannot be what spares the link.
    target.path().setLastModificationTime (old);
    ASSERT_TRUE (target.path().createSymbolicLink (link, true));

    rig.locked (
        [&] (Lib& lib)
        {
            // The maintenance pass sweeps when this flag is set, so the test raises it instead of
            // waiting for the sweep to fall due.
            lib.sweepPending = true;
            return 0;
        });
    rig.library->runMaintenancePass (juce::Time::currentTimeMillis());
    EXPECT_FALSE (stale.exists());
    EXPECT_TRUE (fresh.exists());
    EXPECT_TRUE (shortName.exists());
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_TRUE (target.path().exists());
    EXPECT_TRUE (rig.folder().exists());
}

} // namespace
} // namespace kestrove::rewrite::testing
