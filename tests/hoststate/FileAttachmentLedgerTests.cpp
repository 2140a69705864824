/*
 * Covers the ledger of file attachments offered between session slots: its size limits, what each
 * way of removing takes out, the lists of discarded and withdrawn files, and saving to and reading
 * from XML. Tests fill a ledger through addLocked or from hand-made XML and read it back through
 * snapshot(), which returns the entries together with a reload count. The mutex is held by the
 * caller around add and hasPeerOffer, whereas the other methods are called without it. An id of 0
 * from add means that the entry was refused.
 */
#include "hoststate/StateFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::FileAttachmentLedger;

namespace
{

// The stream id also serves as hash and as part of the name, so entries with different streams
// never look like the same file. The lock ends with the call, leaving the ledger free for the next
// one. Mind the order of the flags: here viaHub comes before mine, in add it comes after.
std::int32_t addLocked (FileAttachmentLedger& ledger, std::uint32_t slot, std::uint16_t streamId, bool viaHub = false,
                        bool mine = false)
{
    const std::lock_guard<std::mutex> lock (ledger.getMutex());
    return ledger.add (slot, manifestOf (streamId, 100, streamId, "f" + juce::String (streamId)), {}, mine, viaHub, 0);
}

} // namespace

TEST (FileAttachmentLedger, LimitsOfTheLedgerAndOfEachPeerSlot)
{
    FileAttachmentLedger ledger;

    // Ids count up from 1 in a new ledger, which is why each returned id equals its stream id
    // here.
    for (std::uint16_t i = 1; i <= 32; ++i)
        ASSERT_EQ (addLocked (ledger, 2, i), i);

    EXPECT_EQ (addLocked (ledger, 2, 33), 0) << "33rd entry of one peer slot";
    EXPECT_NE (addLocked (ledger, 2, 34, true), 0) << "a Hub-listed entry does not count";
    // Slot 3 has a count of its own, so the full slot 2 does not stop it.
    EXPECT_NE (addLocked (ledger, 3, 35), 0);

    // The ledger holds 32 + 1 + 1 = 34 entries at this point, so the loop adds 222 more, streams
    // 100 to 321. That also shows that slot 0 is not bound by the limit of 32.
    for (std::uint16_t i = 100; ledger.snapshot().first.size() < 256; ++i)
        ASSERT_NE (addLocked (ledger, 0, i), 0);

    // The total of 256 applies to own entries too, and the next call shows that being listed by
    // the Hub, which escapes the slot limit, does not escape this one.
    EXPECT_EQ (addLocked (ledger, 0, 999, false, true), 0) << "257th entry";
    EXPECT_EQ (addLocked (ledger, 4, 998, true), 0);
}

TEST (FileAttachmentLedger, PruneRetainAndRemoveKeepTheOrderOfTheRest)
{
    FileAttachmentLedger ledger;
    // Five entries, one for each fate: an own file, a foreign one on slot 0, two listed by the Hub
    // and one peer offer.
    const auto own = addLocked (ledger, 0, 1, false, true);
    addLocked (ledger, 0, 2); // held for a track instance while Hub
    const auto hubA = addLocked (ledger, 0, 3, true);
    addLocked (ledger, 1, 4, true);
    const auto peer = addLocked (ledger, 2, 5);

    const auto revision = ledger.getRevision();
    // Just the slot 0 entry that is neither own nor listed by the Hub goes. The revision has to
    // rise, so that a reader comparing revisions notices the removal.
    EXPECT_EQ (ledger.prune(), 1);
    EXPECT_GT (ledger.getRevision(), revision);

    const auto kept = ledger.findById (hubA);
    ASSERT_TRUE (kept.has_value());
    // The list names files by hash, size and name, not by id. It keeps hubA and drops the Hub
    // entry of slot 1, hence 1 removed.
    EXPECT_EQ (ledger.retainHubEntries ({ { kept->manifest.hash, kept->manifest.size, kept->manifest.name } }), 1);
    // An empty list takes out the last Hub entry, and the second call finds none left. The own
    // file and the peer offer are untouched by either.
    EXPECT_EQ (ledger.retainHubEntries ({}), 1);
    EXPECT_EQ (ledger.retainHubEntries ({}), 0);

    EXPECT_TRUE (ledger.removeById (peer));
    // Removing an id that is already gone is reported as false, not as an error.
    EXPECT_FALSE (ledger.removeById (peer));
    const auto left = ledger.snapshot().first;
    ASSERT_EQ (left.size(), 1u);
    EXPECT_EQ (left[0].id, own);
    EXPECT_EQ (ledger.ownEntries().size(), 1u);
    EXPECT_EQ (ledger.streamsInUse(), (std::map<int, std::set<std::uint16_t>> { { 0, { 1 } } }));
}

TEST (FileAttachmentLedger, AGoneLanesOffersAreForgottenButNotTheHubsRowsOfThatSlot)
{
    FileAttachmentLedger ledger;
    addLocked (ledger, 0, 1, false, true);
    addLocked (ledger, 2, 1, true); // parts in the Hub's store of its slot 2
    // Same slot, stream and file as the row above, but not listed by the Hub, so both rows stand
    // side by side.
    addLocked (ledger, 2, 1);
    addLocked (ledger, 2, 2);
    addLocked (ledger, 3, 1);

    const auto revision = ledger.getRevision();
    // Streams 1 and 2 offered by the peer itself go, while the Hub's row of slot 2 stays. A second
    // call finds nothing, and for slot 0 the own file is kept.
    EXPECT_EQ (ledger.forgetPeerOffers (2), 2);
    EXPECT_GT (ledger.getRevision(), revision);
    EXPECT_EQ (ledger.forgetPeerOffers (2), 0);
    EXPECT_EQ (ledger.forgetPeerOffers (0), 0);
    EXPECT_EQ (ledger.snapshot().first.size(), 3u);
    // Slot 2 is absent although its Hub row is still there: such rows do not count as streams in
    // use on that slot.
    EXPECT_EQ (ledger.streamsInUse(), (std::map<int, std::set<std::uint16_t>> { { 0, { 1 } }, { 3, { 1 } } }));
    // Taken after the calls above because hasPeerOffer is called with the mutex held, and a
    // std::mutex must not be locked twice by one thread.
    const std::lock_guard<std::mutex> lock (ledger.getMutex());
    EXPECT_FALSE (ledger.hasPeerOffer (2, 1));
    EXPECT_TRUE (ledger.hasPeerOffer (3, 1));
}

TEST (FileAttachmentLedger, DiscardedAndWithdrawnListsDropTheOldest)
{
    FileAttachmentLedger ledger;
    FileAttachmentLedger::Entry entry;

    // Sizes 1 to 300 with one hash and name, so size tells the files apart. Of 300 records 256
    // stay, sizes 45 to 300. Each withdrawal is recorded twice: if repeats took up room, the list
    // would reach back only to size 173.
    for (int i = 0; i < 300; ++i)
    {
        entry.manifest = manifestOf (static_cast<std::uint16_t> (i + 1), i + 1, 7, "n");
        ledger.recordDiscarded (entry);
        ledger.recordWithdrawn (entry);
        ledger.recordWithdrawn (entry);
    }

    EXPECT_EQ (ledger.discardedCount(), 256u);
    EXPECT_EQ (ledger.withdrawnCount(), 256u);
    EXPECT_FALSE (ledger.isDiscarded (1, 7, 1, "n"));
    EXPECT_TRUE (ledger.isDiscarded (300, 7, 300, "n"));
    EXPECT_FALSE (ledger.isWithdrawn (7, 44, "n"));
    EXPECT_TRUE (ledger.isWithdrawn (7, 45, "n"));
    // Returns the sum over both lists, 256 + 256.
    EXPECT_EQ (ledger.clearDiscardedAndWithdrawn(), 512);
    EXPECT_EQ (ledger.discardedCount(), 0u);
}

TEST (FileAttachmentLedger, ReadingStateReplacesEntriesAndIdsKeepCounting)
{
    FileAttachmentLedger ledger;
    addLocked (ledger, 0, 1, false, true);
    addLocked (ledger, 2, 2);
    ledger.markAllSeen();

    juce::XmlElement state ("Tavorine");
    ledger.writeToState (state);
    const auto generation = ledger.snapshot().second;

    FileAttachmentLedger other;
    // Takes id 1 in this ledger. The first read replaces the entry and hands out 2 and 3, the
    // second 4 and 5, so an id from before a reload never points at a different file afterwards.
    addLocked (other, 0, 9);
    other.readFromState (state);
    other.readFromState (state);

    const auto [entries, reloads] = other.snapshot();
    ASSERT_EQ (entries.size(), 2u);
    EXPECT_EQ (entries[0].id, 4);
    EXPECT_EQ (entries[1].id, 5);
    EXPECT_TRUE (entries[0].mine);
    EXPECT_TRUE (entries[1].seen);
    // One reload is counted for each read, while writing counts none, so the source ledger still
    // stands at 0.
    EXPECT_EQ (reloads, 2u);
    EXPECT_EQ (generation, 0u);

    juce::XmlElement again ("Tavorine");
    other.writeToState (again);
    // The ids differ between the two ledgers and the XML is still the same, attribute order
    // included, so ids are not part of the saved state.
    EXPECT_TRUE (again.isEquivalentTo (&state, false));
}

TEST (FileAttachmentLedger, ManifestLimits)
{
    // A sparse file has the size of the largest file without the disk space.
    TempDir dir;
    const auto sparse = dir / "sparse.bin";
    ASSERT_TRUE (sparse.create());
    // 268435456 bytes are 2048 parts of 131072 bytes, the part count expected in the table.
    std::filesystem::resize_file (sparse.getFullPathName().toStdString(), 268435456);

    juce::String threeByteChars;
    // U+20AC takes 3 bytes in UTF-8, so 100 of them make 300 bytes: over the limit of 255, which
    // counts bytes and not characters.
    for (int i = 0; i < 100; ++i)
        threeByteChars << juce::String::charToString (0x20AC);

    // Parts are rounded up: 131072 bytes fill 1 part, 131073 need 2. A size of zero or beyond the
    // limit gives 0 parts, but a bad stream or name still gives 1, so the part count alone does
    // not tell whether a manifest is valid.
    const struct
    {
        const char* what;
        std::uint16_t streamId;
        std::int64_t size;
        juce::String name;
        std::int32_t parts;
        bool valid;
    } cases[] = {
        { "sparse file of 268435456 bytes", 1, sparse.getSize(), "big.wav", 2048, true },
        { "one byte more", 1, 268435457, "big.wav", 0, false },
        { "131072 bytes", 1, 131072, "a", 1, true },
        { "131073 bytes", 1, 131073, "a", 2, true },
        { "empty", 1, 0, "a", 0, false },
        { "stream 0", 0, 10, "a", 1, false },
        { "name of 255 bytes", 1, 10, juce::String::repeatedString ("n", 255), 1, true },
        { "name of 256 bytes", 1, 10, juce::String::repeatedString ("n", 256), 1, false },
        { "100 characters of 3 bytes", 1, 10, threeByteChars, 1, false },
        { "no name", 1, 10, {}, 1, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto manifest = manifestOf (c.streamId, c.size, 7, c.name);
        EXPECT_EQ (manifest.parts, c.parts);
        EXPECT_EQ (manifest.isValid(), c.valid);
    }
}

TEST (FileAttachmentLedger, SavedElementsReadBackRecordByRecord)
{
    // For records that are dropped, the last three fields are not compared. The kept ones show the
    // defaults: without "mine" an entry is own on slot 0 and foreign on slot 3, and without "seen"
    // it counts as seen. The hash is read as signed 64-bit text, so -2 becomes 0xfffffffffffffffe.
    const struct
    {
        const char* what;
        const char* xml;
        bool kept;
        bool mine;
        bool seen;
        std::uint64_t hash;
    } cases[] = {
        { "slot 6", R"(<FileAttachment slot="6" streamId="1" size="10" hash="1" name="a"/>)", false, false, false, 0 },
        { "stream 0", R"(<FileAttachment slot="0" streamId="0" size="10" hash="1" name="a"/>)", false, false, false, 0 },
        { "size past the cap", R"(<FileAttachment slot="0" streamId="1" size="268435457" hash="1" name="a"/>)", false,
          false, false, 0 },
        { "no mine on slot 0", R"(<FileAttachment slot="0" streamId="1" size="10" hash="1" name="a" seen="0"/>)", true,
          true, false, 1 },
        { "no mine on slot 3", R"(<FileAttachment slot="3" streamId="1" size="10" hash="1" name="a"/>)", true, false,
          true, 1 },
        { "negative hash", R"(<FileAttachment slot="0" streamId="1" size="10" hash="-2" name="a" mine="1"/>)", true,
          true, true, 0xfffffffffffffffeULL },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto state = juce::parseXML (juce::String ("<Tavorine>") + c.xml + "</Tavorine>");
        ASSERT_NE (state, nullptr);
        FileAttachmentLedger ledger;
        ledger.readFromState (*state);
        const auto entries = ledger.snapshot().first;
        ASSERT_EQ (entries.size(), c.kept ? 1u : 0u);

        if (! c.kept)
            continue;

        EXPECT_EQ (entries[0].mine, c.mine);
        EXPECT_EQ (entries[0].seen, c.seen);
        EXPECT_EQ (entries[0].manifest.hash, c.hash);
    }
}

TEST (FileAttachmentLedger, RestoredEntriesKeepTheLimits)
{
    juce::XmlElement state ("Tavorine");

    // Streams 1 to 40 go to slot 2 and 41 to 300 to slot 0. Slot 2 keeps 32, which leaves 256 - 32
    // = 224 places for slot 0, filled by streams 41 to 264.
    for (int i = 1; i <= 300; ++i)
    {
        auto* child = state.createNewChildElement ("FileAttachment");
        child->setAttribute ("slot", i <= 40 ? 2 : 0);
        child->setAttribute ("streamId", i);
        child->setAttribute ("size", 10);
        child->setAttribute ("hash", i);
        child->setAttribute ("name", "f");
    }

    FileAttachmentLedger ledger;
    // Entries past a limit are skipped one by one; the read carries on with the next record
    // instead of refusing the whole state.
    ledger.readFromState (state);
    const auto entries = ledger.snapshot().first;
    EXPECT_EQ (entries.size(), 256u);
    EXPECT_EQ (std::count_if (entries.begin(), entries.end(), [] (const auto& e) { return e.slot == 2; }), 32);
    EXPECT_EQ (entries.back().manifest.streamId, 264) << "the 33rd of slot 2 and all past the 256th are dropped";
}
