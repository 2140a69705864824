/*
 * Checks how project state is turned into a host's state blob and back, mostly by changing a
 * StateRig, saving it and looking at the bytes or the parsed XML. A stored golden blob anchors the
 * format: one test compares a fresh save with it, and others parse it or send it through restore
 * and save. Further tests cover what the writer leaves out, the numbers it caps and how digest
 * entries are trimmed to a shared budget. Digest and tempo data is touched under its mutex, in a
 * scope that closes before the next save.
 */
#include "hoststate/StateFixtures.h"

#include "engine/wire/WireProtocol.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{

// Uses a fixed cache id instead of the rig's default one, because the id is part of the bytes
// compared with the golden file. The round-trip test expects this same id after a restore, so the
// two literals must change together.
juce::MemoryBlock richBlob()
{
    FakeIdentityRegistry registry;
    StateRig rig (registry, "2d7f0a6c-95b1-4c3e-a8d2-6f40b9e1c7a5");
    fillRichState (rig);
    return rig.save();
}

// A missing file leaves the block empty and raises no failure here, so callers check the size or
// the parsed root before they rely on the content.
juce::MemoryBlock goldenBlob()
{
    juce::MemoryBlock golden;
    goldenStateFile().loadFileAsData (golden);
    return golden;
}

// Builds the word from single bytes, lowest first, so neither the machine's byte order nor the
// alignment of the offset matters. The bytes 56 43 32 21 (hex) give 0x21324356. The caller must
// make sure that offset + 4 lies within the blob.
std::uint32_t wordAt (const juce::MemoryBlock& blob, std::size_t offset)
{
    const auto* bytes = static_cast<const std::uint8_t*> (blob.getData()) + offset;
    return static_cast<std::uint32_t> (bytes[0]) | (static_cast<std::uint32_t> (bytes[1]) << 8) |
           (static_cast<std::uint32_t> (bytes[2]) << 16) | (static_cast<std::uint32_t> (bytes[3]) << 24);
}

} // namespace

TEST (ProjectStateSave, RichStateMatchesTheGoldenBlob)
{
    const auto blob = richBlob();

    // Regenerate deliberately only: TAVORINE_WRITE_GOLDEN=1 rewrites the file from the current writer.
    if (std::getenv ("TAVORINE_WRITE_GOLDEN") != nullptr)
    {
        // In a run with the variable set, the golden blob read below is the one just written here,
        // so the comparison tests the format only when the variable is unset.
        ASSERT_TRUE (goldenStateFile().replaceWithData (blob.getData(), blob.getSize()));
    }

    const auto golden = goldenBlob();
    ASSERT_GT (golden.getSize(), 0u) << goldenStateFile().getFullPathName();
    // The blocks are compared to a plain bool, which would print nothing useful, so the saved XML
    // goes into the failure message.
    EXPECT_TRUE (blob == golden) << StateRig::xmlOf (blob);
}

TEST (ProjectStateSave, BlobIsJuceBinaryXmlOnOneLine)
{
    const auto blob = goldenBlob();
    // The wrapper takes nine bytes: four of magic, four of length and one closing zero. The size
    // is unsigned, so a shorter blob would make the subtraction below wrap around.
    ASSERT_GT (blob.getSize(), 9u);

    EXPECT_EQ (wordAt (blob, 0), 0x21324356u);
    EXPECT_EQ (std::memcmp (blob.getData(), "VC2!", 4), 0);
    // The length word counts the text without the closing zero: 100 bytes of text make a blob of
    // 109 bytes and a word of 100.
    EXPECT_EQ (wordAt (blob, 4), blob.getSize() - 9);
    EXPECT_EQ (static_cast<const char*> (blob.getData())[blob.getSize() - 1], 0);

    const auto text = StateRig::xmlOf (blob);
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));

    const auto root = StateRig::rootOf (blob);
    ASSERT_NE (root, nullptr);
    EXPECT_EQ (root->getTagName(), "Tavorine");
    EXPECT_EQ (root->getStringAttribute ("stateVersion"), "3");
    // The name holds characters that XML has to escape, so this shows that they come back
    // unchanged through the parser.
    EXPECT_EQ (root->getStringAttribute ("displayName"), "Ann <&\"Mix\">");

    // Children in their fixed order.
    juce::StringArray tags;
    // The order is part of the format, since swapping two groups would already break the byte
    // comparison with the golden file.
    for (auto* child : root->getChildIterator())
        tags.add (child->getTagName());
    EXPECT_EQ (tags.joinIntoString (","), "FileAttachment,FileAttachment,FileAttachment,FileAttachmentDiscarded,"
                                          "FileAttachmentWithdrawn,clipOffset,clipOffset,hiddenRange,TempoPeers");
}

TEST (ProjectStateSave, GoldenBlobRoundTripsByteForByte)
{
    const auto golden = goldenBlob();
    ASSERT_GT (golden.getSize(), 0u);

    FakeIdentityRegistry registry;
    // The rig starts with its default id, so the golden id found after the restore can only have
    // come from the blob.
    StateRig rig (registry);
    rig.restore (golden);

    EXPECT_EQ (rig.host.state.projectCacheId, "2d7f0a6c-95b1-4c3e-a8d2-6f40b9e1c7a5");
    EXPECT_TRUE (rig.host.restored);
    EXPECT_EQ (rig.codec.getRestoreGeneration(), 1);
    EXPECT_EQ (rig.ledgerRestoredCalls, 1);
    {
        const std::lock_guard<std::mutex> lock (rig.digest.mutex);
        EXPECT_EQ (rig.digest.slot (1).seen.size(), 3u);
        EXPECT_EQ (rig.digest.slot (1).seen.at (clipKey (1, 3840, 7680)), -5);
        EXPECT_EQ (rig.digest.slot (3).floor, 4.0);
    }
    // This hash has its top bit set and is stored as a negative decimal, so reading it back must
    // restore the same unsigned 64-bit pattern.
    EXPECT_EQ (rig.ledger.snapshot().first.at (1).manifest.hash, 0xfedcba9876543210ULL);
    ASSERT_NE (rig.clipEdits.snapshot(), nullptr);
    EXPECT_EQ (rig.clipEdits.snapshot()->offsetOf (clipKey (2, 3840, 7680, 1, 1)), -960);

    // Saving straight after the restore makes the writer work from restored data only. A value
    // from the golden file that restore dropped would show up as a byte difference.
    const auto again = rig.save();
    EXPECT_TRUE (again == golden) << StateRig::xmlOf (again);
    // Comparing the whole vector also proves that exactly one save was recorded, not just that the
    // last one was true.
    EXPECT_EQ (rig.host.savesFromLiveState, std::vector<bool> { true });
}

TEST (ProjectStateSave, DefaultValuesLeaveTheirConditionalAttributesOut)
{
    FakeIdentityRegistry registry;
    StateRig rig (registry);
    // 0.25 counts as the default chunk length: it is set here and the attribute must still be
    // absent, while the next test sees 0.5 and 2.0 written.
    rig.host.state.chunkBeats = 0.25;
    const auto root = StateRig::rootOf (rig.save());
    ASSERT_NE (root, nullptr);

    for (const auto* absent : { "cloudReferenceOpen",
                                "cloudReferencePersonal",
                                "cloudReferenceProject",
                                "importedReferenceControls",
                                "cloudProjectId",
                                "cloudProjectAdopted",
                                "cloudEpochId",
                                "cloudEpochDevice",
                                "sessionLabel",
                                "hubCaptureMaster",
                                "chunkBeats",
                                "recvPeerSlot",
                                "sendStreamName",
                                "hubProjectId",
                                "sendStreamType",
                                "sendStreamId",
                                "hubNextSendStreamId",
                                "sendContributeEnabled",
                                "hubAcceptSpokeCaptures",
                                "spokeStreamCapturePaused",
                                "peerOffset_0",
                                "selfDryGain",
                                "peerDigestSeen_1",
                                "peerWatermark_1",
                                "tempoMap",
                                "tempoAuthority",
                                "tempoEpochMine" })
        EXPECT_FALSE (root->hasAttribute (absent)) << absent;

    // The total catches an attribute that is newly written without a condition but was not added
    // to the list above.
    EXPECT_EQ (root->getNumAttributes(), 4) << root->toString();
    EXPECT_EQ (root->getStringAttribute ("projectCacheId"), "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ (root->getStringAttribute ("instanceRole"), "0");
    EXPECT_EQ (root->getNumChildElements(), 0);
}

TEST (ProjectStateSave, ConditionalAttributesCarryTheirValues)
{
    struct Case
    {
        const char* what;
        std::function<void (StateRig&)> change;
        const char* attribute;
        const char* expected;
    };

    // The expected texts pin the number format as well as the value: 2.0 is written as "2.0", not
    // "2". A stream id of 70000 is capped to 65535, the largest 16-bit value. Receive slot 0 is a
    // real setting and must be written, whereas an untouched rig leaves that attribute out.
    const std::vector<Case> cases {
        { "chunk length", [] (StateRig& r) { r.host.state.chunkBeats = 0.5; }, "chunkBeats", "0.5" },
        { "whole chunk length", [] (StateRig& r) { r.host.state.chunkBeats = 2.0; }, "chunkBeats", "2.0" },
        { "dry gain", [] (StateRig& r) { r.host.state.selfDryGain = 0.25f; }, "selfDryGain", "0.25" },
        { "capture master off", [] (StateRig& r) { r.host.state.hubCaptureMaster = false; }, "hubCaptureMaster", "0" },
        { "contribute on", [] (StateRig& r) { r.host.state.sendContributeEnabled = true; }, "sendContributeEnabled",
          "1" },
        { "spoke captures refused", [] (StateRig& r) { r.host.state.hubAcceptSpokeCaptures = false; },
          "hubAcceptSpokeCaptures", "0" },
        { "offset index is slot minus one", [] (StateRig& r) { r.host.state.peerOffsets[0] = 1.25; }, "peerOffset_0",
          "1.25" },
        { "next stream id is capped", [] (StateRig& r) { r.host.state.hubNextSendStreamId = 70000; },
          "hubNextSendStreamId", "65535" },
        { "receive slot 0", [] (StateRig& r) { r.host.link.recvPeerSlot = 0; }, "recvPeerSlot", "0" },
        { "midi send stream", [] (StateRig& r) { r.host.state.sendStreamIsMidi = true; }, "sendStreamType", "1" },
        { "paused spokes",
          [] (StateRig& r) {
              r.host.state.spokeStreamCapturePaused = { 2, 17 };
          },
          "spokeStreamCapturePaused", "2,17" },
        { "epoch brings the device tag",
          [] (StateRig& r) { r.host.state.cloudEpochId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427"; }, "cloudEpochDevice",
          FakeStateHost::deviceTag },
        { "reference closed but saved", [] (StateRig& r) { r.host.state.cloudReferenceSave = true; },
          "cloudReferenceOpen", "0" },
        { "personal reference",
          [] (StateRig& r)
          {
              r.host.state.cloudReferenceSave = r.host.state.cloudReferenceOpen = true;
              r.host.state.cloudReferencePersonal = true;
          },
          "cloudReferencePersonal", "1" },
    };

    for (const auto& c : cases)
    {
        // A fresh registry and rig for each case keep one change from leaking into the next, so
        // the attribute can only be there because of its own case.
        FakeIdentityRegistry registry;
        StateRig rig (registry);
        c.change (rig);
        const auto root = StateRig::rootOf (rig.save());
        ASSERT_NE (root, nullptr);
        // An absent attribute reads as an empty string, so a missing one also fails against a
        // literal such as "0".
        EXPECT_EQ (root->getStringAttribute (c.attribute), c.expected) << c.what;
    }
}

TEST (ProjectStateSave, TopBitHashIsWrittenAsNegativeDecimal)
{
    const auto root = StateRig::rootOf (goldenBlob());
    ASSERT_NE (root, nullptr);

    juce::StringArray hashes;
    for (auto* child : root->getChildIterator())
        if (child->hasAttribute ("hash"))
            hashes.add (child->getStringAttribute ("hash"));

    // The hashes are unsigned 64-bit values written as signed ones. 0xfedcba9876543210 becomes
    // -81985529216486896, and 0x8000000000000001 becomes -9223372036854775807. Writing them
    // unsigned would change the stored text.
    EXPECT_EQ (hashes.joinIntoString (","), "81985529216486895,-81985529216486896,42,"
                                            "-9223372036854775807,-9223372036854775807");
}

TEST (ProjectStateSave, TempoMapTextIsBase64OfTheWireMessage)
{
    const std::vector<TempoPoint> points { { 0, 120.0 }, { 960, 90.0 } };
    const auto text = ProjectStateCodec::tempoMapToText (points);

    juce::MemoryOutputStream decoded;
    ASSERT_TRUE (juce::Base64::convertFromBase64 (decoded, text));
    const auto* bytes = static_cast<const std::uint8_t*> (decoded.getData());
    // Two points at 16 bytes each, plus 6 further bytes, make 38.
    ASSERT_EQ (decoded.getDataSize(), 2u + 4u + 2u * 16u);
    EXPECT_EQ (bytes[0], 14);
    EXPECT_EQ (bytes[1], 2);
    EXPECT_EQ (bytes[2], 2);

    EXPECT_EQ (ProjectStateCodec::tempoMapFromText (text), points);
    EXPECT_TRUE (ProjectStateCodec::tempoMapFromText ("not*base64").empty());
    // This text is valid Base64 but its content is not a tempo message, so the reader must reject
    // it at the second stage. The line above fails at the first, because an asterisk is outside
    // the Base64 alphabet.
    EXPECT_TRUE (ProjectStateCodec::tempoMapFromText (juce::Base64::toBase64 ("hello", 5)).empty());

    std::vector<TempoPoint> many;
    for (int i = 0; i < 5000; ++i)
        many.push_back ({ i * 960, 60.0 + (i % 2) * 60.0 });
    // A map of 5000 points comes back with 4096, so longer maps are cut and not refused.
    EXPECT_EQ (ProjectStateCodec::tempoMapFromText (ProjectStateCodec::tempoMapToText (many)).size(), 4096u);
}

TEST (ProjectStateSave, TempoAuthorityIsWrittenOnlyWhenSomethingIsSet)
{
    FakeIdentityRegistry registry;
    StateRig rig (registry);
    {
        const std::lock_guard<std::mutex> lock (rig.tempo.mutex);
        // A name and a cleared warning flag do not count as something set, so neither may bring
        // the group of attributes into the blob.
        rig.tempo.tempoAuthName = "ignored";
        rig.tempo.tempoWarn = false;
    }
    auto root = StateRig::rootOf (rig.save());
    for (const auto* name : { "tempoAuthority", "tempoAuthPeer", "tempoAuthName", "tempoAutoApply", "tempoWarn",
                              "tempoEpoch", "tempoEpochMine" })
        EXPECT_FALSE (root->hasAttribute (name)) << name;

    {
        const std::lock_guard<std::mutex> lock (rig.tempo.mutex);
        rig.tempo.tempoAutoApply = true;
    }
    root = StateRig::rootOf (rig.save());
    // Auto-apply alone triggers the group, and then members that are off are written too, as "0".
    // The warning flag is still false from the first half of the test.
    EXPECT_EQ (root->getStringAttribute ("tempoAutoApply"), "1");
    EXPECT_EQ (root->getStringAttribute ("tempoWarn"), "0");
    EXPECT_EQ (root->getStringAttribute ("tempoEpochMine"), "0");
}

TEST (ProjectStateSave, DigestBudgetSharesSixteenThousandEntries)
{
    struct Case
    {
        std::vector<int> counts;
        std::vector<int> expected;
    };

    // The budget is 16384 entries with at most 8192 for one slot. Small slots keep all they have
    // and the larger ones share the rest: with 1000, 9000 and 9000, the first leaves 15384, so the
    // others get 7692 each. Five slots of 4000 get 16384 / 5, rounded down to 3276.
    const std::vector<Case> cases {
        { { 10000, 10000, 0, 0, 0 }, { 8192, 8192, 0, 0, 0 } },
        { { 4000, 4000, 4000, 4000, 4000 }, { 3276, 3276, 3276, 3276, 3276 } },
        { { 100, 20000, 0, 50, 0 }, { 100, 8192, 0, 50, 0 } },
        { { 1000, 9000, 9000, 0, 0 }, { 1000, 7692, 7692, 0, 0 } },
        { { 0, 0, 0, 0, 0 }, { 0, 0, 0, 0, 0 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ProjectStateCodec::allotDigestBudget (c.counts), c.expected);
}

TEST (ProjectStateSave, TwoFullSlotsKeepTheirLatestEntries)
{
    FakeIdentityRegistry registry;
    StateRig rig (registry);
    {
        const std::lock_guard<std::mutex> lock (rig.digest.mutex);
        for (std::uint32_t slot : { 2u, 5u })
            for (int i = 0; i < 10000; ++i)
                rig.digest.slot (static_cast<int> (slot)).seen[clipKey (slot, i * 960, (i + 1) * 960)] = i;
    }

    const auto blob = rig.save();

    StateRig restored (registry, "00000000-0000-4000-8000-000000000002");
    restored.restore (blob);
    const std::lock_guard<std::mutex> lock (restored.digest.mutex);
    for (int slot : { 2, 5 })
    {
        const auto& record = restored.digest.slot (slot);
        ASSERT_EQ (record.seen.size(), 8192u) << slot;
        // The 1808 earliest-ending entries went; the floor covers them.
        EXPECT_EQ (record.seen.begin()->first.tickStart, 1808 * 960);
        EXPECT_EQ (record.floor, 1808.0);
    }
    EXPECT_TRUE (restored.digest.slot (1).seen.empty());
}

TEST (ProjectStateSave, FiveSlotsShareTheBudgetAndRaiseTheirFloors)
{
    FakeIdentityRegistry registry;
    StateRig rig (registry);
    {
        const std::lock_guard<std::mutex> lock (rig.digest.mutex);
        for (int slot = 1; slot <= 5; ++slot)
        {
            // Pairs of entries end on the same beat, so the cutoff may take one more than the excess.
            for (int i = 0; i < 4000; ++i)
                rig.digest.slot (slot).seen[clipKey (static_cast<std::uint32_t> (slot), i * 480, (i / 2 + 1) * 960,
                                                     static_cast<std::uint16_t> (i % 2))] = i;
            rig.digest.slot (slot).floor = 1.0;
        }
    }

    const auto root = StateRig::rootOf (rig.save());
    StateRig restored (registry, "00000000-0000-4000-8000-000000000002");
    // This is a second save of the same rig, so the floor comparison at the end also needs both
    // saves to trim alike.
    restored.restore (rig.save());

    const std::lock_guard<std::mutex> lock (restored.digest.mutex);
    for (int slot = 1; slot <= 5; ++slot)
    {
        const auto& record = restored.digest.slot (slot);
        EXPECT_LE (record.seen.size(), 3276u);
        EXPECT_GE (record.seen.size(), 3275u);
        const auto cutoff = record.floor;
        // Each slot must lose 4000 - 3276 = 724 entries, which is 362 pairs. The last of them, i =
        // 723, ends at beat 723 / 2 + 1 = 362 in integer division, and that lifts the floor from
        // 1.0.
        EXPECT_GE (cutoff, 362.0);
        for (const auto& [key, value] : record.seen)
            EXPECT_GT (key.tickEnd / 960.0, cutoff);
        EXPECT_EQ (root->getDoubleAttribute ("peerDigestFloor_" + juce::String (slot)), cutoff);
    }
}

TEST (ProjectStateSave, DigestRecordsUseJuceSizedBase64)
{
    FakeIdentityRegistry registry;
    StateRig rig (registry);
    {
        const std::lock_guard<std::mutex> lock (rig.digest.mutex);
        rig.digest.slot (4).seen[clipKey (4, -960, 1920, 0x1234, 2)] = -2;
    }
    const auto root = StateRig::rootOf (rig.save());
    const auto text = root->getStringAttribute ("peerDigestSeen_4");
    // JUCE puts the byte count and a dot before its Base64 text, and one record takes 16 bytes.
    EXPECT_TRUE (text.startsWith ("16."));

    juce::MemoryBlock block;
    ASSERT_TRUE (block.fromBase64Encoding (text));
    // Little-endian fields: start -960, end 1920, then 0x1234 and 2 in two bytes each, and the
    // value -2 in four. The slot number is not in the record; it appears only in the attribute
    // name.
    const std::uint8_t expected[] = {
        0x40, 0xfc, 0xff, 0xff, 0x80, 0x07, 0, 0, 0x34, 0x12, 2, 0, 0xfe, 0xff, 0xff, 0xff
    };
    ASSERT_EQ (block.getSize(), sizeof (expected));
    EXPECT_EQ (std::memcmp (block.getData(), expected, sizeof (expected)), 0);
}
