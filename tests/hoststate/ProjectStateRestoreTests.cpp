/*
 * Checks how a saved state blob is read back: which blobs are refused whole, which single values
 * are clamped or dropped, and when a saved identity is held back instead of adopted. Many tests
 * build XML text with document(), wrap it with StateRig::blobOf(), pass it to restore() on a
 * StateRig and then read the rig's host, tempo, digest, clip-edit or ledger state. Rigs that share
 * one FakeIdentityRegistry compete for cache ids, so the identity tests depend on which rigs are
 * alive and which restores first. The restore generation rises by one for an accepted blob and
 * stays put for a refused one, which tells the two apart.
 */
#include "hoststate/StateFixtures.h"

#include <gtest/gtest.h>

#include <random>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{

constexpr const char* ownId = "00000000-0000-4000-8000-000000000001";
// The golden file carries this id too, so a rig that restores the golden blob with a free registry
// ends up holding it.
constexpr const char* savedId = "2d7f0a6c-95b1-4c3e-a8d2-6f40b9e1c7a5";

// The load result is not checked here: an unreadable file gives an empty block, so a caller that
// needs bytes must test the size itself.
juce::MemoryBlock restoreGoldenBlob()
{
    juce::MemoryBlock golden;
    goldenStateFile().loadFileAsData (golden);
    return golden;
}

// Attributes and children are pasted in without escaping, so callers can pass broken markup on
// purpose and must escape whatever is meant to be valid.
juce::String document (const juce::String& rootAttributes, const juce::String& children = {},
                       const juce::String& tag = "Tavorine")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <" + tag + " " + rootAttributes + ">" + children + "</" + tag +
           ">";
}

// The depth includes the root element, which is why the loop starts at 1: restoreNested (33) is
// the root around 32 <n> elements.
juce::String restoreNested (int depth)
{
    juce::String open, close;
    for (int i = 1; i < depth; ++i)
    {
        open << "<n>";
        close = "</n>" + close;
    }
    return document ("stateVersion=\"3\"", open + close);
}

/** A rig holding the rich state, so that a refused blob has something to leave unchanged. */
struct LoadedRig
{
    // Must stay declared before the rig, because members are built in declaration order and the
    // rig's initialiser uses it.
    FakeIdentityRegistry registry;
    StateRig rig { registry, ownId };
    juce::MemoryBlock before;

    LoadedRig()
    {
        fillRichState (rig);
        before = rig.save();
        // Filling and saving may leave entries in the host's records. Clearing them means that
        // whatever unchanged() finds there was caused by the blob under test.
        rig.host.calls.clear();
        rig.host.savesFromLiveState.clear();
    }

    // Saves again and compares bytes with the snapshot from the constructor. The generation and
    // call checks also catch a restore that ran but happened to write back the same values.
    bool unchanged()
    {
        const auto after = rig.save();
        return rig.host.calls.empty() && rig.codec.getRestoreGeneration() == 0 && rig.ledgerRestoredCalls == 0 &&
               after == before;
    }
};

// Overwrites four bytes, lowest byte first, in a copy of the blob, so one valid blob can serve
// several cases. The offset is not checked; four bytes must exist from there on. 0x80000000 is
// stored as 00 00 00 80, which is negative when read as a signed 32-bit length.
juce::MemoryBlock withWord (juce::MemoryBlock blob, std::size_t offset, std::uint32_t value)
{
    auto* bytes = static_cast<std::uint8_t*> (blob.getData()) + offset;
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t> (value >> (8 * i));
    return blob;
}

} // namespace

TEST (ProjectStateRestore, HostileBlobsChangeNothing)
{
    const auto valid = StateRig::blobOf (document ("stateVersion=\"3\" displayName=\"Eve\""));
    // Eight bytes have room for the magic at offset 0 and the length at offset 4, but for no text
    // at all.
    juce::MemoryBlock eightBytes (8, true);
    juce::MemoryBlock oversized (8388609, true);
    // The block is one byte over 8 MiB (8 * 1048576 + 1). With a valid blob copied to its front,
    // the total size is the only thing left to refuse.
    oversized.copyFrom (valid.getData(), 0, valid.getSize());
    juce::MemoryBlock invalidUtf8 = StateRig::blobOf (document ("displayName=\"xx\""));
    // 0xc3 opens a two-byte UTF-8 sequence. The byte after it is still plain ASCII and not a
    // continuation byte, so the text no longer decodes.
    static_cast<std::uint8_t*> (invalidUtf8.getData())[invalidUtf8.getSize() - 20] = 0xc3;

    struct Case
    {
        const char* what;
        juce::MemoryBlock blob;
    };

    // The header cases patch a blob that is otherwise valid, so that just one word is wrong. The
    // cases built with blobOf() have a sound header and fail on their text: its markup, its
    // encoding, its root name or its state version.
    const std::vector<Case> cases {
        { "8 bytes", eightBytes },
        { "8388609 bytes", oversized },
        { "wrong magic", withWord (valid, 0, 0x21324357) },
        { "declared length 0", withWord (valid, 4, 0) },
        { "declared length negative", withWord (valid, 4, 0x80000000u) },
        { "doctype", StateRig::blobOf ("<!DOCTYPE t [<!ENTITY a \"b\">]>" + document ("displayName=\"&a;\"")) },
        { "entity declaration", StateRig::blobOf ("<!ENTITY x SYSTEM \"file:///etc/passwd\">" + document ("")) },
        { "33 nested elements", StateRig::blobOf (restoreNested (33)) },
        { "stray closing tag", StateRig::blobOf ("</x>" + document ("")) },
        { "unterminated comment", StateRig::blobOf (document ("") + "<!-- open") },
        { "unterminated cdata", StateRig::blobOf (document ("", "<![CDATA[ x")) },
        { "unterminated declaration", StateRig::blobOf ("<?xml version=\"1.0\"") },
        { "unterminated tag", StateRig::blobOf ("<Tavorine displayName=\"x\"") },
        { "unterminated quote", StateRig::blobOf ("<Tavorine displayName=\"x>") },
        { "unclosed root", StateRig::blobOf ("<Tavorine displayName=\"x\">") },
        { "invalid utf-8", invalidUtf8 },
        { "other root", StateRig::blobOf (document ("stateVersion=\"3\"", {}, "Settings")) },
        { "state version 0", StateRig::blobOf (document ("stateVersion=\"0\"")) },
        { "state version negative", StateRig::blobOf (document ("stateVersion=\"-4\"")) },
        { "state version text", StateRig::blobOf (document ("stateVersion=\"three\"")) },
        { "not xml", StateRig::blobOf ("hello") },
    };

    for (const auto& c : cases)
    {
        // A fresh rig for each case, since unchanged() expects generation 0 and one wrongly
        // accepted blob would otherwise spoil the cases after it.
        LoadedRig loaded;
        loaded.rig.restore (c.blob);
        EXPECT_TRUE (loaded.unchanged()) << c.what;
    }

    LoadedRig nullData;
    // The size claims 100 bytes although the pointer is null, so the size alone must not lead to a
    // read.
    nullData.rig.codec.restore (nullptr, 100);
    EXPECT_TRUE (nullData.unchanged());
}

TEST (ProjectStateRestore, AcceptedMarkupShapes)
{
    struct Case
    {
        const char* what;
        juce::String text;
    };

    // 32 levels is the deepest document accepted; the refused counterpart has 33. In the
    // self-closing case the outer root plus restoreNested (31) already makes 32 levels, so the
    // <e/> elements in the innermost <n> would be a 33rd level if they counted.
    const std::vector<Case> cases {
        { "32 nested elements", restoreNested (32) },
        { "self-closing elements do not nest", document ("", restoreNested (31).replace ("<n>", "<n><e/><e />")) },
        { "'>' inside quotes", document ("displayName=\"a>b\" sessionLabel='c>d'") },
        { "comments and cdata", "<!-- saved <by> us -->" + document ("", "<![CDATA[ <x> ]]><!-- <y> -->") },
        { "legacy root in any case", document ("stateVersion=\"3\"", {}, "kestrove") },
        { "newer state version", document ("stateVersion=\"7\"") },
        { "no state version", document ("") },
        { "no xml declaration", "<Tavorine/>" },
    };

    for (const auto& c : cases)
    {
        LoadedRig loaded;
        loaded.rig.restore (StateRig::blobOf (c.text));
        EXPECT_EQ (loaded.rig.codec.getRestoreGeneration(), 1) << c.what;
        EXPECT_TRUE (loaded.rig.host.restored) << c.what;
    }
}

TEST (ProjectStateRestore, OutOfRangeNumbersAreClampedNotRefused)
{
    // One attribute string and the check to run on the rig after the restore. An empty string
    // tests the value used when the attribute is absent.
    struct Case
    {
        const char* attributes;
        std::function<void (const StateRig&)> check;
    };

    // Numbers outside a range go to its nearest limit, even when they overflow the integer type:
    // the 23-digit role becomes 2 and does not wrap. NaN goes to the lower limit, which differs
    // from a missing attribute: selfDryGain "nan" gives 0, but no selfDryGain gives 1.
    const std::vector<Case> cases {
        { "instanceRole=\"99\"", [] (const StateRig& r) { EXPECT_EQ (r.host.state.instanceRole, 2); } },
        { "instanceRole=\"-4\"", [] (const StateRig& r) { EXPECT_EQ (r.host.state.instanceRole, 0); } },
        { "instanceRole=\"99999999999999999999999\"",
          [] (const StateRig& r) { EXPECT_EQ (r.host.state.instanceRole, 2); } },
        { "chunkBeats=\"20\"", [] (const StateRig& r) { EXPECT_EQ (r.host.state.chunkBeats, 8.0); } },
        { "chunkBeats=\"0.1\"", [] (const StateRig& r) { EXPECT_EQ (r.host.state.chunkBeats, 0.25); } },
        { "chunkBeats=\"nan\"", [] (const StateRig& r) { EXPECT_EQ (r.host.state.chunkBeats, 0.25); } },
        { "chunkBeats=\"1e999\"", [] (const StateRig& r) { EXPECT_EQ (r.host.state.chunkBeats, 8.0); } },
        { "", [] (const StateRig& r) { EXPECT_EQ (r.host.state.chunkBeats, 0.25); } },
        { "selfDryGain=\"2\"", [] (const StateRig& r) { EXPECT_EQ (r.host.state.selfDryGain, 1.0f); } },
        { "selfDryGain=\"nan\"", [] (const StateRig& r) { EXPECT_EQ (r.host.state.selfDryGain, 0.0f); } },
        { "", [] (const StateRig& r) { EXPECT_EQ (r.host.state.selfDryGain, 1.0f); } },
        { "recvPeerSlot=\"9\" recvStreamId=\"70000\" recvStreamType=\"7\"",
          [] (const StateRig& r)
          {
              EXPECT_TRUE (r.host.link.recvPresent);
              // The slot range is -1 to 5, so 9 becomes 5 here and -3 becomes -1 in the next case.
              EXPECT_EQ (r.host.link.recvPeerSlot, 5);
              EXPECT_EQ (r.host.link.recvStreamId, 65535);
              EXPECT_EQ (r.host.link.recvStreamType, 2);
          } },
        { "recvPeerSlot=\"-3\"", [] (const StateRig& r) { EXPECT_EQ (r.host.link.recvPeerSlot, -1); } },
        { "hubNextSendStreamId=\"-2147483648\"",
          [] (const StateRig& r) { EXPECT_EQ (r.host.state.hubNextSendStreamId, 12u); } },
        { "hubNextSendStreamId=\"99999\"",
          [] (const StateRig& r) { EXPECT_EQ (r.host.state.hubNextSendStreamId, 65535u); } },
        { "sendStreamId=\"-9223372036854775809\"",
          [] (const StateRig& r) { EXPECT_EQ (r.host.state.sendStreamId, 0); } },
        { "spokeStreamCapturePaused=\"0,5,x,65536,70, 3 ,-1\"",
          [] (const StateRig& r) {
              // List entries are dropped, not clamped: 0, "x", 65536 and -1 disappear, while " 3 "
              // is trimmed and kept. The result is sorted, so 3 comes before 5 and 70.
              EXPECT_EQ (r.host.state.spokeStreamCapturePaused, (std::vector<std::uint16_t> { 3, 5, 70 }));
          } },
        { "peerLastSeen_2=\"soon\" peerName_2=\"Bo\"",
          [] (const StateRig& r) { EXPECT_EQ (r.host.lanes.at (2).lastSeen, 0); } },
        { "peerName_1=\"\" peerName_6=\"Zed\"", [] (const StateRig& r) { EXPECT_EQ (r.host.lanes.size(), 2u); } },
        { "tempoMap=\"@@@\"",
          [] (const StateRig& r)
          {
              EXPECT_TRUE (r.tempo.currentTempoMap.empty());
              EXPECT_EQ (r.tempo.currentBpm, 120.0);
          } },
        { "peerWatermark_1=\"3\" peerDigestSeen_1=\"-2147483648.AAAA\"",
          [] (const StateRig& r)
          {
              // The text before the dot is the byte count of JUCE's base64 form. A negative or
              // huge count must yield no records and must not be used as a size.
              EXPECT_TRUE (r.digest.slots[0].seen.empty());
              // slots[0] belongs to peer 1. Without a usable seen list the floor comes from the
              // watermark, 3.
              EXPECT_EQ (r.digest.slots[0].floor, 3.0);
          } },
        { "peerWatermark_1=\"3\" peerDigestSeen_1=\"999999999.AAAA\"",
          [] (const StateRig& r) { EXPECT_TRUE (r.digest.slots[0].seen.empty()); } },
    };

    for (const auto& c : cases)
    {
        LoadedRig loaded;
        // The document names the id this rig already holds, so there is no other owner to yield to
        // and the values go straight to the host.
        loaded.rig.restore (
            StateRig::blobOf (document (juce::String ("projectCacheId=\"") + ownId + "\" " + c.attributes)));
        // An assertion, so that the checks, some of which index into lanes or slots, do not run
        // after a refused restore. It ends the whole test at the first such case.
        ASSERT_TRUE (loaded.rig.host.restored) << c.attributes;
        c.check (loaded.rig);
    }
}

TEST (ProjectStateRestore, DuplicatedInstanceHoldsTheSavedStateBack)
{
    // Both rigs use this registry, and the original has to stay alive for the whole test: its hold
    // on savedId is what makes the duplicate's claim fail.
    FakeIdentityRegistry registry;
    StateRig original (registry, savedId);
    fillRichState (original);
    const auto blob = original.save();

    // The DAW duplicates the track: a second instance receives the same state while the first is still open.
    StateRig duplicate (registry, ownId);
    // A value the saved state does not contain, so the check further down can tell a kept cloud
    // binding from a restored one.
    duplicate.host.state.cloudProjectId = "prj-mine";
    duplicate.restore (blob);

    const auto pending = duplicate.codec.getPendingIdentity();
    EXPECT_TRUE (pending.pending);
    EXPECT_EQ (pending.cacheId, savedId);
    EXPECT_TRUE (pending.handle.isEmpty());
    ASSERT_EQ (pending.lanes.size(), 2u);
    EXPECT_EQ (pending.lanes[0].name, "Bo");
    EXPECT_EQ (pending.peerTempoMaps.size(), 2u);

    EXPECT_EQ (duplicate.host.state.projectCacheId, ownId);
    EXPECT_EQ (duplicate.host.state.cloudProjectId, "prj-mine");
    // Each of these calls would attach the duplicate to the original's cloud project, lanes or
    // cache, so none may happen while the identity is pending.
    for (const auto* cloudCall :
         { "applyCloudBinding", "applyImportedReferenceControls", "setCloudReferenceChoices",
           "applyCloudReferenceState", "setSavedDawFingerprint", "restoreKeptLane", "adoptProjectCacheIdentity" })
        EXPECT_FALSE (duplicate.host.wasCalled (cloudCall)) << cloudCall;
    EXPECT_TRUE (duplicate.host.restored);

    // Every save writes the original's state back unchanged, whatever the duplicate holds now.
    duplicate.host.state.displayName = "changed";
    // Saved twice because writing the held state must not use it up. The "false" entries recorded
    // by the host show that neither save read the live state, which is why "changed" does not
    // appear.
    EXPECT_TRUE (duplicate.save() == blob);
    EXPECT_TRUE (duplicate.save() == blob);
    EXPECT_EQ (duplicate.host.savesFromLiveState, (std::vector<bool> { false, false }));

    // Once the duplicate holds recordings of its own, the state it writes back names its own cache too.
    duplicate.codec.holdsOwnRecordings = [] { return true; };
    const auto heldBlob = duplicate.save();
    auto expected = StateRig::rootOf (blob);
    // setAttribute() appends a new attribute at the end, and isEquivalentTo() is told not to
    // ignore attribute order, so the codec has to write duplicateCacheId last as well.
    expected->setAttribute ("duplicateCacheId", ownId);
    EXPECT_TRUE (StateRig::rootOf (heldBlob)->isEquivalentTo (expected.get(), false)) << StateRig::xmlOf (heldBlob);

    // Reclaiming or forking ends it; the next save is the duplicate's own.
    duplicate.codec.clearPendingRestore();
    EXPECT_FALSE (duplicate.codec.getPendingIdentity().pending);
    // The holdsOwnRecordings hook still returns true here, yet the save names the duplicate's own
    // id, since no held state is left to write back.
    const auto own = StateRig::rootOf (duplicate.save());
    EXPECT_EQ (own->getStringAttribute ("projectCacheId"), ownId);
    EXPECT_EQ (own->getStringAttribute ("displayName"), "changed");
}

TEST (ProjectStateRestore, ReopenedDuplicateGetsItsOwnRecordingsBackInEitherOrder)
{
    // Both blobs are made in an inner scope, so they are all that survives the first session. The
    // duplicate's blob names savedId as the project's cache and ownId as its own.
    juce::MemoryBlock originalBlob, duplicateBlob;
    {
        FakeIdentityRegistry registry;
        StateRig original (registry, savedId);
        fillRichState (original);
        originalBlob = original.save();
        StateRig duplicate (registry, ownId);
        duplicate.codec.holdsOwnRecordings = [] { return true; };
        duplicate.restore (originalBlob);
        duplicateBlob = duplicate.save();
    }

    for (const auto duplicateFirst : { true, false })
    {
        // A new registry and new temporary ids for each order, as when a project is opened again:
        // neither savedId nor ownId is held when the first restore starts.
        FakeIdentityRegistry registry;
        StateRig reopenedOriginal (registry, "00000000-0000-4000-8000-00000000000a");
        StateRig reopenedDuplicate (registry, "00000000-0000-4000-8000-00000000000b");
        reopenedDuplicate.codec.holdsOwnRecordings = [] { return true; };

        // When the duplicate goes first, savedId is still free. It must take ownId from
        // duplicateCacheId and leave savedId alone, or the original could not claim it afterwards.
        if (duplicateFirst)
            reopenedDuplicate.restore (duplicateBlob);

        reopenedOriginal.restore (originalBlob);

        if (! duplicateFirst)
            reopenedDuplicate.restore (duplicateBlob);

        EXPECT_EQ (reopenedOriginal.host.state.projectCacheId, savedId) << duplicateFirst;
        EXPECT_FALSE (reopenedOriginal.codec.getPendingIdentity().pending);
        EXPECT_EQ (reopenedDuplicate.host.state.projectCacheId, ownId) << duplicateFirst;
        EXPECT_EQ (reopenedDuplicate.codec.getPendingIdentity().cacheId, savedId);
        EXPECT_FALSE (reopenedDuplicate.host.wasCalled ("applyCloudBinding"));
        // A second save and reopen must not drift: the held state and the duplicate's own id come
        // out byte for byte as they went in.
        EXPECT_TRUE (reopenedDuplicate.save() == duplicateBlob);
    }

    // With the original gone from the project, the duplicate still comes back as itself; its pending identity is
    // free to be reclaimed.
    FakeIdentityRegistry registry;
    StateRig alone (registry, "00000000-0000-4000-8000-00000000000b");
    alone.restore (duplicateBlob);
    EXPECT_EQ (alone.host.state.projectCacheId, ownId);
    EXPECT_TRUE (alone.codec.getPendingIdentity().pending);
    // Coming back as itself claims nothing for the pending identity, even with no other rig to
    // compete for it.
    EXPECT_FALSE (registry.isHeld (savedId));
}

TEST (ProjectStateRestore, HeldElementLosesItsSessionCode)
{
    FakeIdentityRegistry registry;
    StateRig original (registry, savedId);
    StateRig duplicate (registry, ownId);

    // The original holds savedId, so this document is held back and the following save writes the
    // held element, not live state.
    duplicate.restore (StateRig::blobOf (
        document (juce::String ("stateVersion=\"3\" projectCacheId=\"") + savedId + "\" sessionCode=\"a-b-c-d\"")));

    const auto root = StateRig::rootOf (duplicate.save());
    ASSERT_NE (root, nullptr);
    EXPECT_EQ (root->getStringAttribute ("projectCacheId"), savedId);
    // The session code is the exception to writing held state back as it came: it is removed,
    // while the cache id beside it stays.
    EXPECT_FALSE (root->hasAttribute ("sessionCode"));
}

TEST (ProjectStateRestore, ARestoreClaimingAFreeIdAdoptsIt)
{
    FakeIdentityRegistry registry;
    StateRig rig (registry, ownId);
    rig.restore (restoreGoldenBlob());

    EXPECT_FALSE (rig.codec.getPendingIdentity().pending);
    EXPECT_TRUE (rig.host.wasCalled ("adoptProjectCacheIdentity"));
    // Adoption moves the hold: savedId is taken and ownId is released, so another instance could
    // claim ownId from then on.
    EXPECT_TRUE (registry.isHeld (savedId));
    EXPECT_FALSE (registry.isHeld (ownId));
    EXPECT_TRUE (rig.host.wasCalled ("applyImportedReferenceControls"));

    // An id that is not a cache id is not claimed; the instance keeps its own and skips the controls.
    StateRig other (registry, "00000000-0000-4000-8000-000000000003");
    other.restore (StateRig::blobOf (document ("projectCacheId=\"NOT-A-CACHE-ID\" cloudProjectId=\"prj-x\"")));
    EXPECT_EQ (other.host.state.projectCacheId, "00000000-0000-4000-8000-000000000003");
    EXPECT_TRUE (other.host.wasCalled ("applyProjectHandle"));
    EXPECT_FALSE (other.host.wasCalled ("claimProjectCacheId"));
    EXPECT_FALSE (other.host.wasCalled ("applyImportedReferenceControls"));
    // An unusable cache id does not refuse the document. The other fields, here the cloud project
    // id, are still applied.
    EXPECT_EQ (other.host.state.cloudProjectId, "prj-x");
}

TEST (ProjectStateRestore, ConnectedHubDefersRoleLanesAndPeerTempo)
{
    FakeIdentityRegistry registry;
    StateRig rig (registry, ownId);
    // Role 0 with one connected peer is the situation in which the restore must not change the
    // role, the lanes or the peer tempo maps under a live session.
    rig.host.connectedPeers = 1;
    rig.host.state.instanceRole = 0;
    rig.restore (restoreGoldenBlob());

    EXPECT_EQ (rig.host.state.instanceRole, 0);
    const auto& deferred = rig.codec.getDeferredState();
    EXPECT_TRUE (deferred.hasDeferred);
    EXPECT_TRUE (deferred.roleDeferred);
    // The golden state's role is 1, so the live 0 checked above really is the old role and not an
    // equal restored one.
    EXPECT_EQ (deferred.role, 1);
    ASSERT_EQ (deferred.lanes.size(), 2u);
    EXPECT_EQ (deferred.lanes[1].slot, 4);
    EXPECT_TRUE (deferred.peerTempoMapsDeferred);
    EXPECT_EQ (deferred.peerTempoMaps.size(), 2u);
    EXPECT_TRUE (rig.host.lanes.empty());
    EXPECT_FALSE (rig.host.wasCalled ("applyProjectHandle"));
    EXPECT_TRUE (rig.tempo.TempoPeers.empty());

    // Applied later, with the peers gone: the role, both lanes and both tempo maps, and nothing stays aside.
    rig.host.connectedPeers = 0;
    // This runs what was set aside without reading a blob, so it does not raise the generation:
    // after one more restore the count is 2, not 3.
    rig.codec.applyDeferredState();
    EXPECT_EQ (rig.host.state.instanceRole, 1);
    ASSERT_EQ (rig.host.lanes.size(), 2u);
    EXPECT_EQ (rig.tempo.TempoPeers.size(), 2u);
    EXPECT_FALSE (rig.codec.getDeferredState().hasDeferred);

    // The next restore starts from an empty deferred record.
    rig.host.state.instanceRole = 0;
    rig.restore (restoreGoldenBlob());
    EXPECT_FALSE (rig.codec.getDeferredState().hasDeferred);
    EXPECT_EQ (rig.host.state.instanceRole, 1);
    EXPECT_EQ (rig.codec.getRestoreGeneration(), 2);
}

TEST (ProjectStateRestore, TempoStateRules)
{
    FakeIdentityRegistry registry;
    StateRig rig (registry, ownId);
    {
        const std::lock_guard<std::mutex> lock (rig.tempo.mutex);
        rig.tempo.currentTempoMap = { { 0, 90.0 } };
        rig.tempo.tempoEpoch = 12;
        rig.tempo.TempoPeers[3].points = { { 0, 80.0 } };
        rig.tempo.TempoPeers[3].spans = { { 0, 960 } };
    }

    rig.restore (StateRig::blobOf (document ("tempoAuthority=\"1\" tempoAuthPeer=\"4\" tempoAuthName=\"Bo\" "
                                             "tempoEpoch=\"9\" tempoEpochMine=\"0\" tempoAutoApply=\"2\"")));

    const std::lock_guard<std::mutex> lock (rig.tempo.mutex);
    EXPECT_TRUE (rig.tempo.currentTempoMap.empty());
    EXPECT_TRUE (rig.tempo.tempoMap.empty());
    EXPECT_FALSE (rig.tempo.hasOwnMap);
    // The live map had a point and the document has no map, so the own map is cleared, the bpm
    // returns to 120 and the flag reports the change.
    EXPECT_TRUE (rig.tempo.changed);
    EXPECT_EQ (rig.tempo.currentBpm, 120.0);
    // The saved epoch 9 is marked as not this instance's own, so it is not taken over and the
    // epoch becomes 0. The highest epoch seen never goes down: it keeps the live 12 over the saved
    // 9.
    EXPECT_EQ (rig.tempo.tempoEpoch, 0);
    EXPECT_EQ (rig.tempo.highestEpochSeen, 12);
    EXPECT_EQ (rig.tempo.tempoAuthPeer, -1);
    // The saved value is "2", so a non-zero number counts as on. tempoWarn is missing from the
    // document and defaults to on.
    EXPECT_TRUE (rig.tempo.tempoAutoApply);
    EXPECT_TRUE (rig.tempo.tempoWarn);
    // Peer slots keep their entries but lose their points.
    ASSERT_EQ (rig.tempo.TempoPeers.count (3), 1u);
    EXPECT_TRUE (rig.tempo.TempoPeers[3].points.empty());
    EXPECT_EQ (rig.tempo.TempoPeers[3].spans.size(), 1u);
}

TEST (ProjectStateRestore, UnchangedOwnTempoMapDoesNotRaiseTheChangedFlag)
{
    FakeIdentityRegistry registry;
    StateRig rig (registry, ownId);
    const std::vector<TempoPoint> points { { 0, 120.0 }, { 1920, 100.0 } };
    {
        const std::lock_guard<std::mutex> lock (rig.tempo.mutex);
        // 120.0005 differs from the saved 120.0 by 0.0005 bpm, which is small enough to count as
        // the same map. The exact saved points still replace the live ones; only the flag stays
        // down.
        rig.tempo.currentTempoMap = { { 0, 120.0005 }, { 1920, 100.0 } };
    }
    rig.restore (StateRig::blobOf (document ("tempoMap=\"" + ProjectStateCodec::tempoMapToText (points) + "\"")));

    const std::lock_guard<std::mutex> lock (rig.tempo.mutex);
    EXPECT_FALSE (rig.tempo.changed);
    EXPECT_EQ (rig.tempo.currentTempoMap, points);
    EXPECT_EQ (rig.tempo.currentBpm, 100.0);
    EXPECT_TRUE (rig.tempo.hasOwnMap);
}

TEST (ProjectStateRestore, ClipEditRecordsAreCheckedOneByOne)
{
    FakeIdentityRegistry registry;
    StateRig rig (registry, ownId);
    // A live edit that the document does not mention. It has to read as 0 afterwards, because a
    // restore replaces the edits and does not merge them.
    rig.clipEdits.edit ([] (ClipEditState::Offsets& offsets, ClipEditState::Hidden&)
                        { offsets[clipKey (1, 0, 960)] = 5; });

    // Peer 1 has two records for one clip, and the second, -960, is what remains: it moves the
    // start from 960 to exactly 0. Peer 2's -961 would start at -1 and is dropped. An end tick of
    // 1073741823 passes but 1073741824 does not. Zero shifts, type 3, peer 6 and a missing peer
    // are dropped too. Peer 0 may have an offset but not a hidden range.
    const juce::String children =
        "<clipOffset peer=\"0\" stream=\"0\" type=\"0\" t0=\"0\" t1=\"960\" ticks=\"480\"/>"
        "<clipOffset peer=\"1\" stream=\"0\" type=\"0\" t0=\"960\" t1=\"1920\" ticks=\"9999999\"/>"
        "<clipOffset peer=\"1\" stream=\"0\" type=\"0\" t0=\"960\" t1=\"1920\" ticks=\"-960\"/>"
        "<clipOffset peer=\"2\" stream=\"0\" type=\"0\" t0=\"960\" t1=\"1920\" ticks=\"-961\"/>"
        "<clipOffset peer=\"2\" stream=\"0\" type=\"0\" t0=\"0\" t1=\"1073741824\" ticks=\"1\"/>"
        "<clipOffset peer=\"3\" stream=\"0\" type=\"0\" t0=\"0\" t1=\"1073741823\" ticks=\"2000000\"/>"
        "<clipOffset peer=\"3\" stream=\"0\" type=\"0\" t0=\"5\" t1=\"9\" ticks=\"0\"/>"
        "<clipOffset peer=\"3\" stream=\"0\" type=\"3\" t0=\"5\" t1=\"9\" ticks=\"4\"/>"
        "<clipOffset peer=\"6\" stream=\"0\" type=\"0\" t0=\"5\" t1=\"9\" ticks=\"4\"/>"
        "<clipOffset stream=\"0\" type=\"0\" t0=\"5\" t1=\"9\" ticks=\"4\"/>"
        "<hiddenRange peer=\"0\" stream=\"0\" type=\"0\" t0=\"0\" t1=\"960\"/>"
        "<hiddenRange peer=\"4\" stream=\"7\" type=\"1\" t0=\"0\" t1=\"960\"/>"
        "<hiddenRange peer=\"4\" stream=\"7\" type=\"1\" t0=\"960\" t1=\"960\"/>";
    rig.restore (StateRig::blobOf (document ("", children)));

    const auto edits = rig.clipEdits.snapshot();
    ASSERT_NE (edits, nullptr);
    EXPECT_EQ (edits->offsets.size(), 3u);
    EXPECT_EQ (edits->offsetOf (clipKey (0, 0, 960)), 480);
    EXPECT_EQ (edits->offsetOf (clipKey (1, 960, 1920)), -960);
    // An oversized shift is clamped, not dropped: 2000000 becomes 983040, which is 1024 * 960.
    EXPECT_EQ (edits->offsetOf (clipKey (3, 0, 1073741823)), 983040);
    EXPECT_EQ (edits->offsetOf (clipKey (1, 0, 960)), 0);
    ASSERT_EQ (edits->hidden.size(), 1u);
    EXPECT_TRUE (edits->isHidden (clipKey (4, 0, 960, 7, 1)));
}

TEST (ProjectStateRestore, DigestRecordsResetEverySlot)
{
    FakeIdentityRegistry registry;
    StateRig rig (registry, ownId);
    {
        const std::lock_guard<std::mutex> lock (rig.digest.mutex);
        // Leftovers in slots 1 and 5, which the document does not name, to show that slots without
        // attributes are cleared as well.
        rig.digest.slot (1).seen[clipKey (1, 0, 960)] = 1;
        rig.digest.slot (5).watermark = 9.0;
    }

    // Not a multiple of 16 bytes: slot 2 falls back to its watermark; only slot 3 had a watermark otherwise.
    juce::MemoryBlock forty (40, true);
    rig.restore (StateRig::blobOf (document ("peerDigestSeen_2=\"" + forty.toBase64Encoding() +
                                             "\" peerWatermark_2=\"6.5\" peerDigestFloor_2=\"2\" "
                                             "peerWatermark_3=\"4\"")));

    const std::lock_guard<std::mutex> lock (rig.digest.mutex);
    EXPECT_TRUE (rig.digest.slot (1).seen.empty());
    EXPECT_TRUE (rig.digest.slot (2).seen.empty());
    EXPECT_EQ (rig.digest.slot (2).floor, 6.5);
    EXPECT_EQ (rig.digest.slot (3).watermark, 4.0);
    EXPECT_EQ (rig.digest.slot (3).floor, 4.0);
    EXPECT_EQ (rig.digest.slot (5).watermark, 0.0);
}

TEST (ProjectStateRestore, DigestRecordsKeepOnlyValidKeys)
{
    FakeIdentityRegistry registry;
    StateRig rig (registry, ownId);

    juce::MemoryOutputStream out;
    // Writes one 16-byte record: 4 + 4 bytes of ticks, 2 of stream id, 1 of type, 1 zero byte and
    // 4 of value. The peer is not in the record; it comes from the number in the attribute name.
    const auto record = [&out] (int t0, int t1, int type, int value)
    {
        out.writeInt (t0);
        out.writeInt (t1);
        out.writeShort (3);
        out.writeByte (static_cast<char> (type));
        out.writeByte (0);
        out.writeInt (value);
    };
    // The second record has an empty range and the third an invalid type, so both are dropped. The
    // first and last share a key, and the later value, 4, wins.
    record (0, 960, 0, 1);
    record (960, 960, 0, 2);
    record (0, 960, 3, 3);
    record (0, 960, 0, 4);

    rig.restore (StateRig::blobOf (document ("peerDigestSeen_4=\"" + out.getMemoryBlock().toBase64Encoding() +
                                             "\" peerDigestFloor_4=\"1.5\" peerWatermark_4=\"3\"")));

    const std::lock_guard<std::mutex> lock (rig.digest.mutex);
    const auto& slot = rig.digest.slot (4);
    ASSERT_EQ (slot.seen.size(), 1u);
    EXPECT_EQ (slot.seen.begin()->first, clipKey (4, 0, 960, 3, 0));
    EXPECT_EQ (slot.seen.begin()->second, 4);
    // Dropping single records does not invalidate the list, so its saved floor of 1.5 is used
    // instead of the watermark 3.
    EXPECT_EQ (slot.floor, 1.5);
}

TEST (ProjectStateRestore, AttachmentRecordsAreCheckedOneByOne)
{
    FakeIdentityRegistry registry;
    StateRig rig (registry, ownId);

    juce::String children =
        "<FileAttachment slot=\"0\" streamId=\"1\" size=\"10\" hash=\"-1\" name=\"a.txt\"/>"
        "<FileAttachment slot=\"3\" streamId=\"2\" size=\"131073\" hash=\"5\" name=\"b.wav\" seen=\"0\" "
        "sender=\"" +
        juce::String::repeatedString ("s", 80) +
        "\"/>"
        "<FileAttachment slot=\"6\" streamId=\"3\" size=\"10\" hash=\"5\" name=\"c\"/>"
        "<FileAttachment slot=\"1\" streamId=\"0\" size=\"10\" hash=\"5\" name=\"c\"/>"
        "<FileAttachment slot=\"1\" streamId=\"4\" size=\"268435457\" hash=\"5\" name=\"c\"/>"
        "<FileAttachment slot=\"1\" streamId=\"4\" size=\"10\" hash=\"5\" name=\"\"/>"
        "<FileAttachment slot=\"1\" streamId=\"5\" size=\"10\" hash=\"5\" name=\"" +
        juce::String::repeatedString ("x", 300) + "\"/>";
    // Even rounds write stream id 7 and odd rounds 0. The 150 records with id 0 are dropped; the
    // 150 identical ones with id 7 are all counted, not merged.
    for (int i = 0; i < 300; ++i)
        children << "<FileAttachmentDiscarded streamId=\"" << (i % 2 == 0 ? 7 : 0)
                 << "\" size=\"9\" hash=\"1\" name=\"d\"/>";
    children << "<FileAttachmentWithdrawn size=\"0\" hash=\"1\" name=\"w\"/><FileAttachmentWithdrawn size=\"3\" "
                "hash=\"1\" name=\"a/b\"/>";

    rig.restore (StateRig::blobOf (document ("", children)));

    const auto entries = rig.ledger.snapshot().first;
    ASSERT_EQ (entries.size(), 3u);
    EXPECT_TRUE (entries[0].mine);
    EXPECT_TRUE (entries[0].seen);
    // The hash is saved as signed text, so "-1" has to come back as all 64 bits set.
    EXPECT_EQ (entries[0].manifest.hash, ~0ULL);
    EXPECT_FALSE (entries[1].mine);
    EXPECT_FALSE (entries[1].seen);
    // 131073 is 131072 + 1, and that one extra byte needs a second part.
    EXPECT_EQ (entries[1].manifest.parts, 2);
    EXPECT_EQ (entries[1].sender.length(), 64);
    // An overlong name is cut to 255 bytes, whereas an empty name drops its record.
    EXPECT_EQ (entries[2].manifest.name.getNumBytesAsUTF8(), 255);
    EXPECT_EQ (rig.ledger.discardedCount(), 150u);
    EXPECT_EQ (rig.ledger.withdrawnCount(), 1u);
    // The separator is removed from "a/b", so the withdrawn file must be looked up as "ab".
    EXPECT_TRUE (rig.ledger.isWithdrawn (1, 3, "ab"));
    EXPECT_EQ (rig.ledgerRestoredCalls, 1);
}

TEST (ProjectStateRestore, BoundedFuzzOverTheGoldenBlobNeverBreaksTheInstance)
{
    const auto golden = restoreGoldenBlob();
    // Also guards the loop below: with an empty blob, random() % size would divide by zero.
    ASSERT_GT (golden.getSize(), 0u);

    // A fixed seed makes every run mutate the same way, so a failing round can be repeated. The
    // rig is shared by all rounds, so damage left by one accepted blob can show up in a later one.
    std::mt19937 random (0x5eed);
    FakeIdentityRegistry registry;
    StateRig rig (registry, ownId);
    int accepted = 0;

    for (int round = 0; round < 3000; ++round)
    {
        auto blob = golden;
        auto* bytes = static_cast<std::uint8_t*> (blob.getData());
        const auto size = blob.getSize();
        const auto mutations = 1 + random() % 4;

        for (std::uint32_t m = 0; m < mutations; ++m)
        {
            const auto at = random() % size;

            switch (random() % 5)
            {
                case 0:
                    bytes[at] = static_cast<std::uint8_t> (random());
                    break;
                case 1:
                    bytes[at] ^= static_cast<std::uint8_t> (1u << (random() % 8));
                    break;
                case 2:
                    // The literal has 21 characters, so the modulus never picks its terminating
                    // null. They are markup and number characters, which reach deeper into the
                    // parser than random bytes.
                    bytes[at] = static_cast<std::uint8_t> ("<>/\"'!?-=0123456789.+"[random() % 21]);
                    break;
                case 3:
                    // Cuts the blob short at a random point, but leaves at least one byte.
                    blob.setSize (std::max<std::size_t> (at, 1));
                    break;
                default:
                    blob.insert ("<a>", 3, at);
                    break;
            }

            // A resize may move the data and makes both the pointer and the size out of date, so
            // no further mutation may use them.
            if (blob.getSize() != size)
                break;
        }

        const auto generation = rig.codec.getRestoreGeneration();
        rig.restore (blob);
        accepted += rig.codec.getRestoreGeneration() != generation ? 1 : 0;

        // Whether the blob was taken or refused, the instance must still write a state that its
        // own parser accepts.
        juce::MemoryBlock saved;
        rig.codec.save (saved);
        ASSERT_NE (ProjectStateCodec::parseStateBlob (saved.getData(), static_cast<int> (saved.getSize())), nullptr);
    }

    // Without this floor the test would also pass if nearly every blob were refused and the
    // restore path hardly ran.
    EXPECT_GT (accepted, 100);
}
