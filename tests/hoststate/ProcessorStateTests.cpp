/*
 * Exercises how a PluginProcessor saves and restores its state together with the cache identity
 * that state names. Several instances live in one process, and an identity held by an open
 * instance cannot be taken by another, so the order in which processors are created, restored and
 * destroyed decides each outcome. The tests go through a plain reopen, a duplicated track that
 * later takes the saved project back, and a Hub that moves to a fresh identity. Chunk files reach
 * the disk some time after a put, so folder contents are awaited, not read at once. The remaining
 * tests cover the display name, the device tag and the gate on orphan pruning.
 */
#include "plugin/ProcessorTestSupport.h"

#include "engine/chunks/ChunkFile.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "hoststate/StateFixtures.h"
#include "projectcache/CacheRoot.h"
#include "support/StoreTakes.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{

// The blob the host would store on saving, and the means by which the tests compare two instances
// as a whole.
juce::MemoryBlock stateOf (PluginProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

void stateRestore (PluginProcessor& processor, const juce::MemoryBlock& blob)
{
    processor.setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
}

/** Gives an instance a state worth saving: label, lanes, offsets, engine values, digest, files, edits, tempo. */
void fillProcessor (PluginProcessor& processor)
{
    processor.setSessionLabel ("Tuesday demo");
    processor.setChunkBeats (2.0);
    processor.setSelfDryGain (0.5f);
    processor.setInstanceRole (1);
    processor.restoreKeptLane (2, "Bo", 1700000000123);
    // The round trip test reads this value back with getPeerOffset (2): the setter's 1 and the
    // getter's 2 mean the same lane.
    processor.setPeerOffset (1, 1.5);
    {
        auto& book = processor.getPeerDigestBook();
        // The digest book, the ledger and the tempo are each changed under their own mutex, in a
        // scope that ends before the next one is locked.
        const std::lock_guard<std::mutex> lock (book.mutex);
        book.slot (2).seen[clipKey (2, 0, 960)] = 7;
        book.slot (2).floor = 1.0;
        book.slot (2).watermark = 3.0;
    }
    {
        auto& ledger = processor.getAttachmentLedger();
        const std::lock_guard<std::mutex> lock (ledger.getMutex());
        // 0x8000000000000001 lies above the signed 64-bit range, so the round trip also covers a
        // value that needs all 64 bits.
        ledger.add (0, manifestOf (1, 4096, 0x8000000000000001ULL, "notes.txt"), {}, true, false, 0);
    }
    processor.getClipEditState().edit (
        [] (ClipEditState::Offsets& offsets, ClipEditState::Hidden& hidden)
        {
            offsets[clipKey (0, 960, 1920)] = 480;
            hidden.insert (clipKey (2, 0, 960));
        });
    processor.getClipEditState().publish();
    {
        auto& tempo = processor.getSessionTempo();
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        tempo.currentTempoMap = { { 0, 120.0 }, { 3840, 90.0 } };
    }
}

int chunkFilesIn (const juce::File& folder)
{
    // countChunkFiles also reports a byte total, which these tests do not use.
    std::int64_t bytes = 0;
    return countChunkFiles (folder, bytes);
}

} // namespace

TEST (ProcessorState, ProjectReopensExactlyAsItWasSaved)
{
    juce::MemoryBlock blob;
    juce::String savedId;
    {
        // The original is destroyed at the end of this scope, before the state is restored. If it
        // were still open, the new instance would keep its own id, as the duplicate in the next
        // test does.
        PluginProcessor original (false);
        fillProcessor (original);
        blob = stateOf (original);
        savedId = original.getProjectCacheId();
    }

    PluginProcessor reopened (false);
    stateRestore (reopened, blob);

    EXPECT_EQ (reopened.getProjectCacheId(), savedId);
    EXPECT_EQ (reopened.getSessionLabel(), "Tuesday demo");
    EXPECT_EQ (reopened.getChunkBeats(), 2.0);
    EXPECT_EQ (reopened.getInstanceRole(), 1);
    EXPECT_EQ (reopened.getPeerDisplayName (2), "Bo");
    EXPECT_EQ (reopened.getPeerOffset (2), 1.5);
    EXPECT_TRUE (reopened.getClipEditState().snapshot()->isHidden (clipKey (2, 0, 960)));
    EXPECT_TRUE (reopened.isIdentityCommitted());
    // Comparing the whole blob catches what the single checks above leave out, such as digest,
    // ledger and tempo map. Both states are printed as XML when they differ.
    EXPECT_TRUE (stateOf (reopened) == blob) << StateRig::xmlOf (stateOf (reopened)) << "\n" << StateRig::xmlOf (blob);
}

TEST (ProcessorState, DuplicatedTrackKeepsItsOwnTakesAndReclaimsTheOriginalOnceItCloses)
{
    // Held by pointer so that the original can be closed in the middle of the test while the
    // duplicate lives on.
    auto original = std::make_unique<PluginProcessor> (false);
    original->setSessionLabel ("Song");
    original->restoreKeptLane (3, "Cy", 5);
    const auto blob = stateOf (*original);
    const auto originalId = original->getProjectCacheId();

    PluginProcessor duplicate (false);
    const auto ownId = duplicate.getProjectCacheId();
    ASSERT_TRUE (waitUntil ([&] { return duplicate.isProjectCacheLoaded(); }));
    stateRestore (duplicate, blob);

    // The original still holds the saved id, so the restore leaves the duplicate on its own id and
    // notes the saved one as pending.
    EXPECT_EQ (duplicate.getProjectCacheId(), ownId);
    auto reclaim = duplicate.pendingIdentityReclaim();
    EXPECT_TRUE (reclaim.pending);
    EXPECT_EQ (reclaim.savedId, originalId);
    EXPECT_FALSE (reclaim.free);
    // Asking for the reclaim by hand changes nothing while the original is open.
    EXPECT_EQ (duplicate.reclaimSavedIdentity(), reclaim_outcome::stillHeld);

    // Saving the duplicate writes the original's state back unchanged.
    EXPECT_TRUE (stateOf (duplicate) == blob);

    // The duplicate records a take of its own; from then on the state it writes back names its own cache too.
    for (auto& chunk : opusNoiseTake (2, 0))
        duplicate.getOwnStore().put (std::move (chunk), false);
    const auto ownFolder = duplicate.getProjectCache().projectFolder();
    // The own take has to be on disk first, since its files are expected in the reclaimed folder
    // later on.
    ASSERT_TRUE (waitUntil ([&] { return chunkFilesIn (ownFolder) > 0; }));

    const auto held = StateRig::rootOf (stateOf (duplicate));
    // The saved project keeps its id and label, and the duplicate's own id is added beside it, so
    // the state names both caches.
    EXPECT_EQ (held->getStringAttribute ("projectCacheId"), originalId);
    EXPECT_EQ (held->getStringAttribute ("duplicateCacheId"), ownId);
    EXPECT_EQ (held->getStringAttribute ("sessionLabel"), "Song");

    // A peer in session blocks the reclaim; then the original closes and its identity comes free.
    duplicate.setConnectedPeerCount (1);
    original.reset();
    // With the original gone, the connected peer alone now stops the reclaim. The identity is
    // reported free as soon as the peer count is back at 0.
    EXPECT_EQ (duplicate.reclaimSavedIdentity(), reclaim_outcome::peerConnected);
    duplicate.setConnectedPeerCount (0);
    EXPECT_TRUE (duplicate.pendingIdentityReclaim().free);

    // The log has to be watched before the tick that writes the line.
    const LogWatch log;
    // Runs the automatic reclaim directly, so the test does not depend on when it would next come
    // round.
    duplicate.getProjectCache().reclaimIdentityTick();
    EXPECT_TRUE (log.contains ("] identity reclaimed automatically: " + originalId +
                               " came free, taking its lanes and cache back"));
    EXPECT_EQ (duplicate.getProjectCacheId(), originalId);
    // The lane name comes from the original's saved state, while the two takes checked below are
    // the duplicate's own: the reclaim has to bring both together.
    EXPECT_EQ (duplicate.getPeerDisplayName (3), "Cy");
    EXPECT_FALSE (duplicate.pendingIdentityReclaim().pending);
    EXPECT_GT (chunkFilesIn (duplicate.getProjectCache().projectFolder()), 0);
    EXPECT_EQ (duplicate.getOwnStore().countOfStream (0, 0, 0), 2);

    const auto saved = StateRig::rootOf (stateOf (duplicate));
    EXPECT_EQ (saved->getStringAttribute ("projectCacheId"), originalId);
    // One identity is left, so the second id must disappear from the state.
    EXPECT_FALSE (saved->hasAttribute ("duplicateCacheId"));
}

namespace
{

/** The content hashes of a key's current and older take files in a folder. */
std::vector<std::uint64_t> takeFiles (const juce::File& folder, const engine::Chunk::Key& key)
{
    std::vector<std::uint64_t> hashes;
    engine::Chunk read;
    // Counts up from take 0, the current one, until a file cannot be read. A gap in the numbering
    // therefore ends the list, and files after it are not seen.
    for (int take = 0; engine::readChunkFile (folder.getChildFile (engine::chunkTakeFileName (key, take)), read);
         ++take)
        hashes.push_back (read.contentHash);
    return hashes;
}

} // namespace

// The original and its duplicate both record the same beats. When the original has closed and the duplicate
// takes the saved project back, the duplicate's takes, the ones it plays, stay current with the original's as
// the older takes, in memory and in the saved project's folder, and the project reopens playing the same.
TEST (ProcessorState, ReclaimingAProjectBothInstancesRecordedInLosesNoTake)
{
    auto original = std::make_unique<PluginProcessor> (false);
    ASSERT_TRUE (waitUntil ([&] { return original->isProjectCacheLoaded(); }));
    const auto originalTakes = opusNoiseTake (2, 0, 21);
    // Each chunk is copied before it is moved into the store, because the keys and hashes of
    // originalTakes are compared at the end.
    for (auto chunk : originalTakes)
        original->getOwnStore().put (std::move (chunk), false);
    const auto savedFolder = original->getProjectCache().projectFolder();
    // Both files must exist before the original closes, as the duplicate is to find them in this
    // folder.
    ASSERT_TRUE (waitUntil ([&] { return chunkFilesIn (savedFolder) == 2; }));
    const auto blob = stateOf (*original);

    auto duplicate = std::make_unique<PluginProcessor> (false);
    ASSERT_TRUE (waitUntil ([&] { return duplicate->isProjectCacheLoaded(); }));
    stateRestore (*duplicate, blob);
    const auto duplicateTakes = opusNoiseTake (2, 0, 22);
    for (auto chunk : duplicateTakes)
        duplicate->getOwnStore().put (std::move (chunk), false);
    const auto ownFolder = duplicate->getProjectCache().projectFolder();
    // If both instances shared a folder, the later checks could not tell merged takes from takes
    // that were there from the start.
    ASSERT_NE (ownFolder, savedFolder);
    ASSERT_TRUE (waitUntil ([&] { return chunkFilesIn (ownFolder) == 2; }));

    // The order matters: while the original is open, the reclaim would answer stillHeld.
    original.reset();
    ASSERT_EQ (duplicate->reclaimSavedIdentity(), reclaim_outcome::restored);
    ASSERT_TRUE (waitUntil ([&] { return duplicate->isProjectCacheLoaded(); }));

    const auto self = savedFolder.getChildFile (cache_layout::ownFolderName);
    for (std::size_t beat = 0; beat < duplicateTakes.size(); ++beat)
    {
        const auto key = duplicateTakes[beat].key;
        // The expected order is current take first, so the duplicate's hash stands before the
        // original's for the same key.
        const std::vector<std::uint64_t> both { duplicateTakes[beat].contentHash, originalTakes[beat].contentHash };
        EXPECT_EQ (takeHashesIn (duplicate->getOwnStore(), key), both) << beat;
        // Memory is checked at once, the files with a wait, because writing them may finish later
        // than the reclaim.
        EXPECT_TRUE (waitUntil ([&] { return takeFiles (self, key) == both; })) << beat;
    }
    // Saved before the duplicate closes; closing it then frees the identity for the reopened
    // instance.
    const auto reclaimed = stateOf (*duplicate);
    duplicate.reset();

    PluginProcessor reopened (false);
    stateRestore (reopened, reclaimed);
    // Two entries are expected although four takes exist: the entry count goes by key, and the
    // older take of a key does not add to it.
    ASSERT_TRUE (
        waitUntil ([&] { return reopened.isProjectCacheLoaded() && reopened.getOwnStore().getEntryCount() == 2; }));
    for (std::size_t beat = 0; beat < duplicateTakes.size(); ++beat)
        EXPECT_EQ (takeHashesIn (reopened.getOwnStore(), duplicateTakes[beat].key),
                   (std::vector<std::uint64_t> { duplicateTakes[beat].contentHash, originalTakes[beat].contentHash }))
            << beat;
}

TEST (ProcessorState, BecomingTheHubForksAwayFromAnotherHubWithTheSameCache)
{
    PluginProcessor instance (false);
    ASSERT_TRUE (waitUntil ([&] { return instance.isProjectCacheLoaded(); }));
    const auto id = instance.getProjectCacheId();
    const auto handle = instance.getProjectHandle();
    for (auto& chunk : opusNoiseTake (1, 0))
        instance.getOwnStore().put (std::move (chunk), false);

    // No other Hub is registered under this id yet, so nothing is forked.
    EXPECT_FALSE (instance.forkDuplicatedHubIdentityIfNeeded());

    // What the link leased and blocked under the old identity belongs to the other Hub's streams.
    instance.setSendStreamId (9);
    instance.raiseNextSendStreamId (40);
    instance.setSpokeStreamCapturePaused ({ 3 });
    // Lowered here so that the check after the fork proves the fork raised it.
    instance.getHubLink().receiveOutputReset.store (false);

    // A lane kept from the duplicated state, with a file its person shared, and a file on the primary lane.
    const auto primary = (std::uint32_t) instance.getPrimaryPeerSlot();
    ASSERT_GE (primary, 1u);
    // The kept lane has to differ from the primary one, so slot 3 is used unless it is the
    // primary, and then 4.
    const std::uint32_t kept = primary == 3u ? 4u : 3u;
    instance.restoreKeptLane ((std::int32_t) kept, "Bo", 1700000000123);
    {
        auto& ledger = instance.getAttachmentLedger();
        const std::lock_guard<std::mutex> lock (ledger.getMutex());
        // Both entries use file number 1 on their slots, the number that is looked up again after
        // the fork. The scope releases the ledger before the fork runs.
        ASSERT_NE (ledger.add (kept, manifestOf (1, 4096, 0x11, "bo.txt"), "Bo", false, false, 0), 0);
        ASSERT_NE (ledger.add (primary, manifestOf (1, 4096, 0x22, "ann.txt"), "Ann", false, false, 0), 0);
    }

    {
        // Another Hub of the process registered under the same cache id.
        engine::ChunkStore store;
        CaptureStatus status;
        SessionTempoState tempo;
        MidiCaptureRing midi;
        engine::WaveformPeakCache peaks;
        PeerSlotTable slots { &status };
        HubLinkOrchestrator otherHub { store, status, tempo, midi, peaks, slots };
        otherHub.refreshHubRegistration (id);
        // This has to happen inside the scope, while the other Hub still exists and is registered
        // under the same id.
        EXPECT_TRUE (instance.forkDuplicatedHubIdentityIfNeeded());
    }

    EXPECT_EQ (instance.getSendStreamId(), 0);
    EXPECT_EQ (instance.getNextSendStreamId(), 1u);
    EXPECT_TRUE (instance.getHubLink().receiveOutputReset.load());
    {
        auto& link = instance.getHubLink();
        const std::lock_guard<std::mutex> lock (link.stateMutex);
        // The link must follow to the new id; with the old one it would go on presenting itself
        // under the identity left to the other Hub.
        EXPECT_EQ (link.linkFields.ownIdentity, instance.getProjectCacheId());
        EXPECT_TRUE (link.linkFields.hubProjectId.isEmpty()) << "no Hub is chosen for the fresh identity";
        const std::lock_guard<std::mutex> blockedLock (link.blockedMutex);
        EXPECT_TRUE (link.blockedStreams.empty());
    }

    // The fresh identity has a new id and handle, is not committed yet and starts with an empty
    // own store, although one chunk was put in above.
    EXPECT_NE (instance.getProjectCacheId(), id);
    EXPECT_TRUE (isCacheIdText (instance.getProjectCacheId()));
    EXPECT_NE (instance.getProjectHandle(), handle);
    EXPECT_FALSE (instance.isIdentityCommitted());
    EXPECT_EQ (instance.getOwnStore().getEntryCount(), 0);
    EXPECT_EQ (instance.getProjectCache().projectFolder().getFileName(), instance.getProjectCacheId());

    // The copy's lanes start empty: whoever is seated on those slots next numbers their files from 1 again, and
    // an old row would take their first offer for one already known.
    EXPECT_FALSE (instance.getPeerSlots().withSlot ((int) kept, [] (engine::PeerSlot&) {}));
    auto& ledger = instance.getAttachmentLedger();
    const std::lock_guard<std::mutex> lock (ledger.getMutex());
    // Both slots are checked, as the primary lane must lose its rows too, not just the lane kept
    // from the state.
    EXPECT_FALSE (ledger.hasPeerOffer (kept, 1));
    EXPECT_FALSE (ledger.hasPeerOffer (primary, 1));
}

TEST (ProcessorState, DisplayNameRestoreSkipsGenericNamesAndAccountNames)
{
    PluginProcessor instance (false);
    // The name chosen in the settings since the project was saved.
    instance.setDisplayName ("Dana");
    const auto before = instance.getDisplayName();

    // "Producer" is what a project saved while no name was set holds: it names nobody either.
    for (const auto* generic : { "Guest", "  host user  ", "", "UNNAMED", "Producer", " producer " })
    {
        // The list mixes case and outer spaces, so generic names must be recognised regardless of
        // both.
        instance.restoreDisplayName (generic);
        EXPECT_EQ (instance.getDisplayName(), before) << generic;
    }

    // A real name from the state replaces the one from the settings, with its outer spaces
    // removed.
    instance.restoreDisplayName (" Ann ");
    EXPECT_EQ (instance.getDisplayName(), "Ann");

    // While an account name is set, the restored "Bea" is dropped, not kept for later: clearing
    // the account name brings "Ann" back.
    instance.setAccountDisplayName ("Acct");
    instance.restoreDisplayName ("Bea");
    instance.setAccountDisplayName ({});
    EXPECT_EQ (instance.getDisplayName(), "Ann");
    // The name was stored in the settings file shared by the tests, so it is removed here to keep
    // it from reaching later ones.
    engine::settingsFile().removeValue (engine::settings_keys::displayName);
    engine::settingsFile().save();
}

TEST (ProcessorState, CloudDeviceTagIsMadeOnceAndKept)
{
    PluginProcessor instance (false);
    const auto tag = instance.getCloudDeviceTag();
    // The tag has the form of a cache id once it is put in lower case.
    EXPECT_TRUE (isCacheIdText (tag.toLowerCase()));
    EXPECT_EQ (instance.getCloudDeviceTag(), tag);
    // The settings file holds the same tag, so it can outlast this instance.
    EXPECT_EQ (engine::settingsFile().getString ("cloudDeviceTag", {}), tag);
}

TEST (ProcessorState, OrphanPruneWaitsUntilTheHostRestoredAState)
{
    juce::MemoryBlock blob;
    {
        // Closed before the restore below, which leaves the saved identity free for the new
        // instance.
        PluginProcessor saved (false);
        blob = stateOf (saved);
    }

    PluginProcessor instance (false);
    // The hook itself is tested first, since the next line calls it.
    ASSERT_TRUE (instance.getProjectCache().orphanPruneAllowed);
    EXPECT_FALSE (instance.getProjectCache().orphanPruneAllowed()) << "just built, no state restored yet";
    stateRestore (instance, blob);
    // Even the state of an untouched instance opens the gate: what counts is that a restore took
    // place, not what it contained.
    EXPECT_TRUE (instance.getProjectCache().orphanPruneAllowed());
}
