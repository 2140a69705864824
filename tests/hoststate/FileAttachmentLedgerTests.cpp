#include "hoststate/StateFixtures.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::FileAttachmentLedger;

namespace
{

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

    for (std::uint16_t i = 1; i <= 32; ++i)
        ASSERT_EQ (addLocked (ledger, 2, i), i);

    EXPECT_EQ (addLocked (ledger, 2, 33), 0) << "33rd entry of one peer slot";
    EXPECT_NE (addLocked (ledger, 2, 34, true), 0) << "a Hub-listed entry does not count";
    EXPECT_NE (addLocked (ledger, 3, 35), 0);

    for (std::uint16_t i = 100; ledger.snapshot().first.size() < 256; ++i)
        ASSERT_NE (addLocked (ledger, 0, i), 0);

    EXPECT_EQ (addLocked (ledger, 0, 999, false, true), 0) << "257th entry";
    EXPECT_EQ (addLocked (ledger, 4, 998, true), 0);
}

TEST (FileAttachmentLedger, PruneRetainAndRemoveKeepTheOrderOfTheRest)
{
    FileAttachmentLedger ledger;
    const auto own = addLocked (ledger, 0, 1, false, true);
    addLocked (ledger, 0, 2); // held for a track instance while Hub
    const auto hubA = addLocked (ledger, 0, 3, true);
    addLocked (ledger, 1, 4, true);
    const auto peer = addLocked (ledger, 2, 5);

    const auto revision = ledger.getRevision();
    EXPECT_EQ (ledger.prune(), 1);
    EXPECT_GT (ledger.getRevision(), revision);

    const auto kept = ledger.findById (hubA);
    ASSERT_TRUE (kept.has_value());
    EXPECT_EQ (ledger.retainHubEntries ({ { kept->manifest.hash, kept->manifest.size, kept->manifest.name } }), 1);
    EXPECT_EQ (ledger.retainHubEntries ({}), 1);
    EXPECT_EQ (ledger.retainHubEntries ({}), 0);

    EXPECT_TRUE (ledger.removeById (peer));
    EXPECT_FALSE (ledger.removeById (peer));
    const auto left = ledger.snapshot().first;
    ASSERT_EQ (left.size(), 1u);
    EXPECT_EQ (left[0].id, own);
    EXPECT_EQ (ledger.ownEntries().size(), 1u);
    EXPECT_EQ (ledger.streamsInUse(), (std::map<int, std::set<std::uint16_t>> { { 0, { 1 } } }));
}

TEST (FileAttachmentLedger, DiscardedAndWithdrawnListsDropTheOldest)
{
    FileAttachmentLedger ledger;
    FileAttachmentLedger::Entry entry;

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
    addLocked (other, 0, 9);
    other.readFromState (state);
    other.readFromState (state);

    const auto [entries, reloads] = other.snapshot();
    ASSERT_EQ (entries.size(), 2u);
    EXPECT_EQ (entries[0].id, 4);
    EXPECT_EQ (entries[1].id, 5);
    EXPECT_TRUE (entries[0].mine);
    EXPECT_TRUE (entries[1].seen);
    EXPECT_EQ (reloads, 2u);
    EXPECT_EQ (generation, 0u);

    juce::XmlElement again ("Tavorine");
    other.writeToState (again);
    EXPECT_TRUE (again.isEquivalentTo (&state, false));
}
