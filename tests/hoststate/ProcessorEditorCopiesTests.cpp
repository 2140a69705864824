/*
 * Checks what a PluginProcessor hands out for display: cache usage rows, the answer to whether a
 * peer's stream holds audio, and the cloud snapshot. Each test builds its own processor, puts
 * chunks straight into the stores or sets mixer flags by hand, and then asks the processor. No
 * peer is connected and no audio block is processed, so the expected numbers follow from what the
 * test itself put in. The last test also holds a snapshot on a second thread while the mixer flags
 * change.
 */
#include "plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{

/** The store of the first peer slot, which every started instance reserves. */
std::shared_ptr<engine::ChunkStore> firstPeerStore (PluginProcessor& processor)
{
    // Copying the shared pointer keeps the store usable after withSlot has returned. It stays null
    // if the callback does not run, which is why the callers assert on it first.
    std::shared_ptr<engine::ChunkStore> store;
    processor.getPeerSlots().withSlot (1, [&store] (engine::PeerSlot& peer) { store = peer.store; });
    return store;
}

engine::Chunk midiChunkOfOwnLane()
{
    engine::Chunk chunk;
    chunk.key.streamType = engine::streamTypeByte (engine::StreamType::midi);
    chunk.key.tickStart = 0;
    chunk.key.tickEnd = engine::ticksPerBeat;
    // These 40 bytes are the figure the usage test expects back as midiBytes. The hash is taken
    // after the fill, so it matches the final payload.
    chunk.payload.setSize (40);
    chunk.payload.fillWith (0x5a);
    chunk.contentHash = engine::fnv1a64 (chunk.payload.getData(), chunk.payload.getSize());
    return chunk;
}

} // namespace

TEST (ProcessorEditorCopies, CacheUsageListsTheOwnStoreThenEachPeerStoreByStreamType)
{
    PluginProcessor processor (false);
    for (auto& chunk : opusNoiseTake (2, 0))
        processor.getOwnStore().put (std::move (chunk), false);
    processor.getOwnStore().put (midiChunkOfOwnLane(), false);
    auto peerStore = firstPeerStore (processor);
    ASSERT_NE (peerStore, nullptr);
    for (auto& chunk : opusNoiseTake (1, 1, 4))
        peerStore->put (std::move (chunk), false);

    std::vector<PluginProcessor::CacheUsageRow> rows;
    processor.visitCacheUsage ([&rows] (const PluginProcessor::CacheUsageRow& row) { rows.push_back (row); });

    // Rows are checked by index, so the order counts: the own store as slot 0, then peer slot 1.
    ASSERT_EQ (rows.size(), 2u);
    const auto& own = rows[0];
    EXPECT_EQ (own.slot, 0);
    EXPECT_TRUE (own.live);
    EXPECT_TRUE (own.name.isEmpty());
    // Two audio chunks plus the one MIDI chunk make three entries.
    EXPECT_EQ (own.entryCount, 3);
    EXPECT_GT (own.audioBytes, 0);
    EXPECT_EQ (own.midiBytes, 40);
    EXPECT_EQ (own.fileBytes, 0);
    EXPECT_EQ (own.totalBytes, own.audioBytes + own.midiBytes);

    const auto& peer = rows[1];
    EXPECT_EQ (peer.slot, 1);
    EXPECT_EQ (peer.name, "Peer 1");
    EXPECT_EQ (peer.entryCount, 1);
    EXPECT_EQ (peer.totalBytes, peer.audioBytes);
    EXPECT_GT (peer.audioBytes, 0);
    EXPECT_FALSE (peer.live) << "no peer is connected";
}

TEST (ProcessorEditorCopies, PeerStreamHoldsAudioOnlyPastItsSilenceMarkers)
{
    PluginProcessor processor (false);
    auto peerStore = firstPeerStore (processor);
    ASSERT_NE (peerStore, nullptr);
    const auto audio = engine::StreamType::audio;

    // The marker covers the first beat of stream 0 on peer slot 1, so the store has an entry there
    // but no sound.
    engine::Chunk::Key marked;
    marked.peer = 1;
    marked.tickStart = 0;
    marked.tickEnd = engine::ticksPerBeat;
    peerStore->put (engine::makeSilenceMarker (marked), false);
    EXPECT_FALSE (processor.peerStoreHoldsAudio (1, 0, audio)) << "only a silence marker";

    // Three chunks are made and the last one goes in, so a single real chunk is enough to turn the
    // answer to true.
    auto take = opusNoiseTake (3, 1);
    peerStore->put (std::move (take[2]), false);
    EXPECT_TRUE (processor.peerStoreHoldsAudio (1, 0, audio));

    EXPECT_FALSE (processor.peerStoreHoldsAudio (1, 1, audio)) << "another stream";
    EXPECT_FALSE (processor.peerStoreHoldsAudio (1, 0, engine::StreamType::midi)) << "another stream type";
    EXPECT_FALSE (processor.peerStoreHoldsAudio (2, 0, audio)) << "an empty slot";
    // Slot numbers 0 and 6 must get a plain false too, like the empty slot 2.
    for (const std::uint32_t outside : { 0u, 6u })
        EXPECT_FALSE (processor.peerStoreHoldsAudio (outside, 0, audio)) << outside;
}

TEST (ProcessorEditorCopies, SnapshotHeldOnAnotherThreadKeepsItsValuesWhileTheProcessorChanges)
{
    PluginProcessor processor (false);
    auto& mixer = processor.getOwnLaneMixer();

    // Taken before any flag changes. The reader thread below keeps reading this same object, so a
    // later snapshot must be a new object instead of a rewrite of this one.
    const auto quiet = processor.getCloudSnapshot();
    EXPECT_FALSE (quiet->blockExceedsWindow);
    EXPECT_TRUE (quiet->statusText.isEmpty());
    EXPECT_TRUE (quiet->noticeText.isEmpty());
    EXPECT_FALSE (quiet->ownershipKnown) << "no account bound yet";

    std::atomic<bool> stop { false };
    std::atomic<int> reads { 0 }, changed { 0 };
    std::thread reader (
        [&]
        {
            // Runs until stop is set and 100 reads are done, so the reader does real work even if
            // the 200 rounds finish before it starts.
            while (! stop.load() || reads.load() < 100)
            {
                // The conditional applies to the whole chain of || terms, so a read adds 1 as soon
                // as one of the three values differs.
                changed +=
                    quiet->blockExceedsWindow || quiet->loopBoundaryNotReady || quiet->statusText.isNotEmpty() ? 1 : 0;
                ++reads;
            }
        });

    std::shared_ptr<const CloudSnapshot> warned;
    for (int round = 0; round < 200; ++round)
    {
        mixer.blockTooLarge = round % 2 == 0;
        mixer.loopPendingThisBlock = round % 2 == 0;
        warned = processor.getCloudSnapshot();
    }
    // Round 199 is odd and left both flags false, so they are raised again for the snapshot that
    // is checked below.
    mixer.blockTooLarge = true;
    mixer.loopPendingThisBlock = true;
    warned = processor.getCloudSnapshot();
    stop = true;
    reader.join();

    EXPECT_EQ (changed.load(), 0);
    EXPECT_TRUE (warned->blockExceedsWindow);
    // The two warnings go to different texts, the block size to the status and the loop to the
    // notice, so both can show at once.
    EXPECT_EQ (warned->statusText, snapshot_texts::blockExceedsWindow);
    EXPECT_EQ (warned->noticeText, snapshot_texts::loopBoundary);

    // A peer lane's warning counts while its mixer plays.
    mixer.blockTooLarge = false;
    mixer.loopPendingThisBlock = false;
    processor.getPeerSlots().withSlot (1,
                                       [] (engine::PeerSlot& peer)
                                       {
                                           peer.mainMixer->active = true;
                                           peer.mainMixer->windowMiss = true;
                                       });
    EXPECT_TRUE (processor.getCloudSnapshot()->loading);
}
