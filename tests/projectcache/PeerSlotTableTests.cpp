// The peer slot table (five slots, the render list published by epoch, retirement once acknowledged, solo) and
// the bank of reference lane mixers.

#include "projectcache/CacheTestSupport.h"

#include "engine/playback/PeerSlotTable.h"
#include "reference/ImportedReferenceLanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

// Does the whole change under the table's mutex, which slotLocked, publishRenderList and
// propagateSolo are called with throughout these tests. A failed ASSERT leaves only this helper;
// the calling test goes on.
void addStreamMixer (PeerSlotTable& table, CaptureStatus& status, int slot, std::uint16_t streamId)
{
    const std::lock_guard<std::mutex> lock (table.getMutex ());
    auto* peer = table.slotLocked (slot);
    ASSERT_NE (peer, nullptr);
    // The mixer reads from the slot's own store.
    peer->streamMixers.push_back ({ streamId, 0, engine::makePlaybackMixer (peer->store.get (), &status) });
    // Publishing after the push puts the new mixer on the list; the solo pass then gives it the
    // state its slot already has.
    table.publishRenderList ();
    table.propagateSolo ();
}

void freeSlot (PeerSlotTable& table, int slot)
{
    const std::lock_guard<std::mutex> lock (table.getMutex ());
    table.freeSlotLocked (slot);
}

// Publishing is also the step after which retired slots are found released, provided the audio
// side has acknowledged a newer list.
void publish (PeerSlotTable& table)
{
    const std::lock_guard<std::mutex> lock (table.getMutex ());
    table.publishRenderList ();
}

TEST (PeerSlotTable, FiveSlotsAreHandedOutInOrderAndReused)
{
    CaptureStatus status;
    PeerSlotTable table (&status);

    // Slots are numbered from 1, so 0 is free to mean that the table is full.
    for (int expected : { 1, 2, 3, 4, 5, 0 })
        EXPECT_EQ (table.allocateSlot (), expected);
    EXPECT_EQ (table.getSlotCount (), 5);

    // Leaves one gap, and the next allocation must return that number.
    freeSlot (table, 2);
    EXPECT_EQ (table.getSlotCount (), 4);
    EXPECT_EQ (table.storeOf (2), nullptr);
    EXPECT_EQ (table.allocateSlot (), 2);

    PeerSlotTable other (&status);
    // Creates slot 3 in an empty table without 1 and 2, which is why the count below is 1.
    EXPECT_EQ (other.ensureSlot (3), 3);
    // Holding the store keeps its address in use, so a replacement could not pass the comparison
    // by landing in the same place.
    const auto store = other.storeOf (3);
    EXPECT_EQ (other.ensureSlot (3), 3);
    EXPECT_EQ (other.storeOf (3), store) << "an existing slot is left as it is";
    EXPECT_EQ (other.getSlotCount (), 1);
    // Numbers outside 1 to 5 are answered with 0 and create nothing.
    EXPECT_EQ (other.ensureSlot (0), 0);
    EXPECT_EQ (other.ensureSlot (6), 0);
    EXPECT_EQ (other.storeOf (6), nullptr);
    // The return value tells whether the slot exists.
    EXPECT_FALSE (other.withStore (4, [] (engine::ChunkStore&) {}));
    EXPECT_TRUE (other.withStore (3, [] (engine::ChunkStore&) {}));

    // A new slot has its own store and a main mixer, not prepared and not active.
    other.withSlot (3,
                    [] (engine::PeerSlot& slot)
                    {
                        EXPECT_EQ (slot.slotId, 3);
                        ASSERT_NE (slot.mainMixer, nullptr);
                        EXPECT_FALSE (slot.mainMixer->active.load ());
                        EXPECT_FALSE (slot.mainMixer->isThreadRunning ());
                        EXPECT_TRUE (slot.helloName.isEmpty () && slot.displayName.isEmpty ());
                    });
}

TEST (PeerSlotTable, RenderListHoldsEveryMixerUpToForty)
{
    CaptureStatus status;
    PeerSlotTable table (&status);
    EXPECT_EQ (table.acquireRenderList ().count, 0) << "before the first publication: the empty list";

    for (int slot = 1; slot <= 5; ++slot)
    {
        ASSERT_EQ (table.allocateSlot (), slot);
        // Seven stream mixers and the main mixer make eight a slot, and five slots make the full
        // 40.
        for (std::uint16_t stream = 1; stream <= 7; ++stream)
            addStreamMixer (table, status, slot, stream);
    }

    // The reference stays usable to the end of the test because nothing is published after this.
    const auto& list = table.acquireRenderList ();
    ASSERT_EQ (list.count, 40);

    // Slot by slot: the main mixer, then the stream mixers in order.
    int index = 0;
    // The index runs on across the slots: slot 1 fills 0 to 7, and the main mixer of slot 3 is
    // found at 16.
    for (int slot = 1; slot <= 5; ++slot)
        table.withSlot (slot,
                        [&] (engine::PeerSlot& peer)
                        {
                            EXPECT_EQ (list.mixers[(std::size_t)index++], peer.mainMixer.get ());
                            for (const auto& stream : peer.streamMixers)
                                EXPECT_EQ (list.mixers[(std::size_t)index++], stream.mixer.get ());
                        });
}

TEST (PeerSlotTable, AFreedSlotLivesUntilTheAudioThreadHasMovedOn)
{
    CaptureStatus status;
    PeerSlotTable table (&status);
    table.allocateSlot ();
    table.allocateSlot ();

    // Whoever took the store keeps it, whatever happens to the slot.
    const auto store = table.storeOf (2);
    const std::weak_ptr<engine::ChunkStore> slotStore = store;
    // Something to read back at the end, to show that the store still works and not merely that it
    // exists.
    store->put (makeSmallChunk (audioKey (2, 0), 1), false);

    // This thread plays the audio thread. Acquiring a list also acknowledges it, so the table
    // knows that mixers on this one may still be read.
    const auto& seen = table.acquireRenderList ();
    ASSERT_EQ (seen.count, 2);
    // Neither slot has stream mixers, so index 1 is the main mixer of slot 2.
    auto* freedMixer = seen.mixers[1];

    // Freeing takes the slot out of use but only retires it; the object has to outlive the list in
    // seen.
    freeSlot (table, 2);
    EXPECT_EQ (table.retiredSlotCount (), 1u);
    publish (table);
    EXPECT_EQ (table.retiredSlotCount (), 1u) << "not acknowledged: the list the audio thread holds has its mixer";
    EXPECT_FALSE (freedMixer->active.load ()); // still a live object

    // Acknowledges the newer list, which holds slot 1 alone. From here on seen and freedMixer must
    // not be used, as the next publication may release what they refer to.
    EXPECT_EQ (table.acquireRenderList ().count, 1);
    publish (table);
    EXPECT_EQ (table.retiredSlotCount (), 0u);
    EXPECT_EQ (table.retiredListCount (), 1u) << "only the list published after the acknowledgement waits";

    EXPECT_FALSE (slotStore.expired ()) << "the store handed out stays valid after the slot is gone";
    engine::Chunk chunk;
    EXPECT_TRUE (store->get (audioKey (2, 0), chunk));
}

// A simulated audio thread renders the list while slots come and go; with ASan this catches any mixer freed
// while it could still be read.
TEST (PeerSlotTable, TheAudioThreadNeverSeesAFreedMixer)
{
    CaptureStatus status;
    PeerSlotTable table (&status);
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::atomic<float> touched { 0.0f };

    std::thread audio (
        [&]
        {
            while (!stop)
            {
                // The list is used only until the next acquire, which tells the table that this
                // thread has moved on.
                const auto& list = table.acquireRenderList ();
                float sum = 0.0f;
                for (int i = 0; i < list.count; ++i)
                    sum += list.mixers[(std::size_t)i]->gain.load ();
                // Storing the sum gives the gain reads a visible result.
                touched = sum;
                ++blocks;
            }
        });

    // Slots are allocated in each round but freed only in odd ones, so the table fills up and
    // allocateSlot returns 0 at times. Rounds divisible by three leave a slot with its main mixer
    // alone.
    for (int round = 0; round < 200; ++round)
    {
        const int slot = table.allocateSlot ();
        if (slot != 0 && round % 3 != 0)
            addStreamMixer (table, status, slot, 1);
        // Cycles through the slots whether or not they are in use: round 1 frees slot 2, round 3
        // slot 4, round 5 slot 1. Freeing an empty slot must therefore do no harm.
        if (round % 2 == 1)
            freeSlot (table, 1 + round % 5);
    }

    const int before = blocks;
    // The first block counted may have begun with an older list. Waiting for more than two makes
    // sure that the thread has acquired the last one.
    ASSERT_TRUE (waitUntil ([&] { return blocks > before + 2; }));
    stop = true;
    audio.join ();

    // Gives the table a chance to release what the last acquire acknowledged. Of up to 100 frees,
    // no more than five slots may still be waiting.
    publish (table);
    EXPECT_LE (table.retiredSlotCount (), 5u);
}

TEST (PeerSlotTable, SoloFollowsTheMainMixers)
{
    CaptureStatus status;
    PeerSlotTable table (&status);
    std::atomic<bool> peerSoloed { false };
    std::atomic<bool> externalSolo { false };
    {
        const std::lock_guard<std::mutex> lock (table.getMutex ());
        // The table reports through the first flag whether one of its own slots is soloed, and
        // reads the second to learn of a solo elsewhere.
        table.wireSolo (&peerSoloed, &externalSolo);
    }

    for (int slot = 1; slot <= 3; ++slot)
    {
        table.allocateSlot ();
        addStreamMixer (table, status, slot, 1);
    }

    // Copies the flag out, so that no pointer to a mixer leaves the callback.
    const auto silenced = [&] (int slot, bool stream)
    {
        bool result = false;
        table.withSlot (slot,
                        [&] (engine::PeerSlot& peer) {
                            result = (stream ? peer.streamMixers.front ().mixer : peer.mainMixer)->soloSilenced.load ();
                        });
        return result;
    };
    // Setting soloed or muted changes nothing by itself; propagateSolo works out soloSilenced for
    // the mixers, here under the same lock as the change.
    const auto setMain = [&] (int slot, bool soloed, bool muted)
    {
        const std::lock_guard<std::mutex> lock (table.getMutex ());
        table.slotLocked (slot)->mainMixer->soloed = soloed;
        table.slotLocked (slot)->mainMixer->muted = muted;
        table.slotLocked (slot)->streamMixers.front ().mixer->soloed = true; // never consulted
        table.propagateSolo ();
    };

    setMain (2, true, false);
    EXPECT_TRUE (peerSoloed.load ());
    for (int slot : { 1, 3 })
    {
        EXPECT_TRUE (silenced (slot, false));
        EXPECT_TRUE (silenced (slot, true));
    }
    EXPECT_FALSE (silenced (2, false));
    EXPECT_FALSE (silenced (2, true)) << "the soloed slot's stream mixers follow it";

    // The mute outweighs the slot's own solo.
    setMain (2, true, true);
    EXPECT_TRUE (silenced (2, false)) << "soloed and muted";

    // The stream mixer of slot 2 is still marked soloed, yet nothing is silenced and the shared
    // flag goes back to false.
    setMain (2, false, false);
    EXPECT_FALSE (peerSoloed.load ());
    for (int slot : { 1, 2, 3 })
        EXPECT_FALSE (silenced (slot, false) || silenced (slot, true));

    externalSolo = true;
    // Repeats the values already set, just for the propagateSolo inside: the table does not see a
    // change of the external flag until then.
    setMain (2, false, false);
    for (int slot : { 1, 2, 3 })
        EXPECT_TRUE (silenced (slot, false) && silenced (slot, true)) << "a lane outside the table is soloed";
}

TEST (ImportedReferenceLanes, LaneMixersFollowTheStoredMix)
{
    CaptureStatus status;
    engine::ChunkStore store;
    ImportedReferenceLanes lanes (&store, &status);
    lanes.lanes = { { 10, "First", false }, { 11, "Second", false }, { 12, "Third", false } };
    // Keyed by the lane's stream id, 11, not by its index, 1. The first lane has no entry and gets
    // the default gain of 0.8.
    lanes.laneMix[11] = { 1.5f, true, false };
    // Above the limit on purpose: the mixer ends up with 20.
    lanes.crossfadeMs = 35.0f;

    lanes.ensureLaneMixer (0);
    EXPECT_EQ (lanes.mixers[0], nullptr) << "nothing before the host rate is known";

    lanes.sampleRate = 44100.0;
    // There are three lanes, so 4 and -1 are out of range and must be ignored.
    lanes.ensureLaneMixer (4);
    lanes.ensureLaneMixer (-1);
    lanes.ensureLaneMixer (0);
    lanes.ensureLaneMixer (1);

    ASSERT_NE (lanes.mixers[0], nullptr);
    const auto& first = *lanes.mixers[0];
    EXPECT_EQ (first.gain.load (), 0.8f);
    EXPECT_TRUE (first.active.load ());
    EXPECT_FALSE (first.muted.load ());
    EXPECT_EQ (first.crossfadeMs.load (), 20.0f);
    // 64 * 1024 * 1024, that is 64 MiB.
    EXPECT_EQ (first.decodeBudgetBytes.load (), 67108864);
    EXPECT_EQ (first.getTargetStreamId (), 10);
    EXPECT_EQ (first.getSampleRate (), 44100.0);
    EXPECT_FALSE (first.isThreadRunning ()) << "threads run only while audio processing runs";
    // A plain pointer to the same object; mixers keeps the ownership.
    EXPECT_EQ (lanes.renderMixers[0].load (), lanes.mixers[0].get ());

    ASSERT_NE (lanes.mixers[1], nullptr);
    // The stored 1.5 is limited to 1.0, and the stored mute also leaves the mixer inactive.
    EXPECT_EQ (lanes.mixers[1]->gain.load (), 1.0f);
    EXPECT_TRUE (lanes.mixers[1]->muted.load ());
    EXPECT_FALSE (lanes.mixers[1]->active.load ());

    auto* existing = lanes.mixers[0].get ();
    // A second call must keep the object, because renderMixers still points to it.
    lanes.ensureLaneMixer (0);
    EXPECT_EQ (lanes.mixers[0].get (), existing);

    // Set before the third mixer exists, to show that a new one takes over both states: its thread
    // starts at once and it begins frozen.
    lanes.running = true;
    lanes.frozen = true;
    lanes.ensureLaneMixer (2);
    ASSERT_NE (lanes.mixers[2], nullptr);
    EXPECT_TRUE (lanes.mixers[2]->isThreadRunning ());
    EXPECT_TRUE (lanes.mixers[2]->isFrozen ());
    EXPECT_EQ (lanes.mixers[3], nullptr);
}

} // namespace
