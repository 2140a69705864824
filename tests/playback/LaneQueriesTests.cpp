// Lane and clip-edit queries: chunks under a cell, clip-edit publication, hidden and restorable counts, and the
// resampling decode sink of the take preview.

#include "playback/PlaybackTestSupport.h"

#include "engine/playback/LaneQueries.h"
#include "engine/playback/PeerSlotTable.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

// Builds the least a store needs to file a chunk: a key, filler bytes and one frame. The hash
// follows the start tick alone, so a chunk at tick 960 gets 1059, and two chunks with the same
// start share a hash even when their peer or stream differs.
Chunk storedChunk (const Chunk::Key& key, std::size_t bytes = 10)
{
    Chunk chunk;
    chunk.key = key;
    std::vector<std::uint8_t> payload (bytes, 7);
    chunk.payload = juce::MemoryBlock (payload.data (), payload.size ());
    chunk.frames = 1;
    chunk.contentHash = 99 + (std::uint64_t)key.tickStart;
    return chunk;
}

// A file part uses the tick fields for its part number: part 3 becomes the range 3 to 4. Only the
// stream type tells such a key from a very short audio chunk.
Chunk::Key fileKey (std::int32_t part)
{
    auto key = audioKey (part, part + 1);
    key.streamType = engine::streamTypeByte (engine::StreamType::file);
    return key;
}

// Cells are given in beats and chunks in ticks, 960 to the beat, so the two stored chunks cover
// beats 0 to 1 and 1 to 3.
TEST (LaneQueries, ChunkNearACellIsTheOneOverlappingItMost)
{
    engine::ChunkStore own;
    own.put (storedChunk (audioKey (0, 960)), false);
    own.put (storedChunk (audioKey (960, 2880)), false);

    // The same cell with its bounds both ways round: the order must not matter. Beats 2 to 3 are
    // ticks 1920 to 2880, which lie wholly in the second chunk.
    for (const auto& range : { std::make_pair (2.0f, 3.0f), std::make_pair (3.0f, 2.0f) })
    {
        const auto found = describeChunkNearCell (&own, nullptr, 0, range.first, range.second);
        EXPECT_TRUE (found.found);
        EXPECT_EQ (found.key, audioKey (960, 2880));
    }

    // Equal overlaps: the first row wins.
    EXPECT_EQ (describeChunkNearCell (&own, nullptr, 0, 0.5f, 1.5f).key, audioKey (0, 960));

    // File parts are never inspected; with nothing else there the default record comes back.
    engine::ChunkStore files;
    // Part 3 sits at ticks 3 to 4, well inside the huge cell searched next, so only its stream
    // type can keep it from being found.
    files.put (storedChunk (fileKey (3)), false);
    const auto none = describeChunkNearCell (&files, nullptr, 0, 0.0f, 10000.0f);
    EXPECT_FALSE (none.found);
    EXPECT_EQ (none.unitLabel, juce::String ("frames"));
    EXPECT_EQ (none.audioState, 1);
    EXPECT_FALSE (describeChunkByKey (&files, nullptr, 0, fileKey (3)).found);

    // Slots outside 0..5 give the default record.
    EXPECT_FALSE (describeChunkNearCell (&own, nullptr, 6, 2.0f, 3.0f).found);
    EXPECT_TRUE (describeChunkByKey (&own, nullptr, 0, audioKey (0, 960)).found);
    // Lookup by key wants the exact key: 5 to 6 lies within the stored 0 to 960, yet is not a
    // match.
    EXPECT_FALSE (describeChunkByKey (&own, nullptr, 0, audioKey (5, 6)).found);
}

// The own store stays empty throughout, so a chunk found here can only have come from the slot's
// store.
TEST (LaneQueries, PeerSlotLanesAreReadFromTheirSlotsStore)
{
    TransportRig transport;
    PeerSlotTable table (&transport.status);
    engine::ChunkStore own;
    ASSERT_EQ (table.ensureSlot (2), 2);
    ASSERT_TRUE (table.withStore (2, [] (engine::ChunkStore& store)
                                  { store.put (storedChunk (audioKey (960, 1920, 2)), false); }));

    const auto found = describeChunkNearCell (&own, &table, 2, 1.0f, 2.0f);
    EXPECT_TRUE (found.found);
    EXPECT_EQ (found.slot, 2);
    EXPECT_TRUE (describeChunkByKey (&own, &table, 2, audioKey (960, 1920, 2)).found);
    EXPECT_FALSE (describeChunkNearCell (&own, &table, 4, 1.0f, 2.0f).found) << "a free slot";
}

// Slot 3 gets an extra stream mixer besides its main one, so the publication has to reach both
// kinds. Snapshots are compared by pointer: the mixers must share one object, not hold equal
// copies.
TEST (ClipEditState, PublishHandsOneSnapshotToEveryMixerInOrder)
{
    TransportRig transport;
    transport.set (120.0, 0.0, true);
    engine::ChunkStore own;
    PlaybackMixer receive (&own, &transport.status);
    PeerSlotTable table (&transport.status);
    ASSERT_EQ (table.ensureSlot (1), 1);
    ASSERT_EQ (table.ensureSlot (3), 3);
    table.withSlot (3,
                    [&] (engine::PeerSlot& slot)
                    {
                        engine::PeerSlot::StreamMixer stream;
                        stream.streamId = 4;
                        stream.mixer = engine::makePlaybackMixer (slot.store.get (), &transport.status);
                        slot.streamMixers.push_back (std::move (stream));
                    });

    ClipEditState state (&own, &receive, &table);
    EXPECT_EQ (state.snapshot (), nullptr);

    // One moved chunk, one hidden chunk and one hidden file part, so that the checks below can
    // tell the three apart.
    state.edit (
        [] (ClipEditState::Offsets& offsets, ClipEditState::Hidden& hidden)
        {
            offsets[audioKey (0, 960)] = 480;
            hidden.insert (audioKey (960, 1920));
            hidden.insert (fileKey (2));
        });

    std::vector<juce::String> order;
    // Runs in the middle of publish and pins its order: the receive mixer already holds the new
    // snapshot, while slot 1 still has none.
    state.onPublished = [&] (std::shared_ptr<const engine::ClipEdits> edits)
    {
        order.push_back ("onPublished");
        EXPECT_EQ (receive.getClipEdits (), edits) << "the receive lane first";
        table.withSlot (1, [&] (engine::PeerSlot& slot) { EXPECT_EQ (slot.mainMixer->getClipEdits (), nullptr); });
    };

    state.publish ();
    const auto snapshot = state.snapshot ();
    ASSERT_NE (snapshot, nullptr);
    EXPECT_EQ (snapshot->offsetOf (audioKey (0, 960)), 480);
    EXPECT_TRUE (snapshot->isHidden (audioKey (960, 1920)));
    EXPECT_EQ (order.size (), 1u);
    EXPECT_EQ (state.getEditsRevision (), 1u);
    table.withSlot (1, [&] (engine::PeerSlot& slot) { EXPECT_EQ (slot.mainMixer->getClipEdits (), snapshot); });
    table.withSlot (3,
                    [&] (engine::PeerSlot& slot)
                    {
                        EXPECT_EQ (slot.mainMixer->getClipEdits (), snapshot);
                        EXPECT_EQ (slot.streamMixers[0].mixer->getClipEdits (), snapshot);
                    });

    // Hidden counts per stream; file streams never count.
    EXPECT_EQ (state.countEditsFor (0, 0, 0), 1);
    // The count of 1 above comes from the hidden chunk at 960 alone; the offset on the chunk at 0
    // adds nothing to it.
    EXPECT_EQ (state.countEditsFor (0, 0, 2), 0);
    EXPECT_EQ (state.countEditsFor (1, 0, 0), 0);

    std::vector<Chunk> chunks { storedChunk (audioKey (0, 960)), storedChunk (audioKey (960, 1920)),
                                storedChunk (audioKey (1920, 2880)) };
    // Filters the list in place by key and keeps its order. The chunk at 0 has an offset but is
    // not hidden, so it stays, under its original key.
    state.dropHiddenChunks (chunks);
    ASSERT_EQ (chunks.size (), 2u);
    EXPECT_EQ (chunks[0].key, audioKey (0, 960));
    EXPECT_EQ (chunks[1].key, audioKey (1920, 2880));
}

// A published but empty snapshot is not null, so the window's noEdits flag has to come from what
// the edits contain. The state also has to publish with no slot table and no callback set.
TEST (ClipEditState, EmptyEditsGiveNoEditsWindows)
{
    TransportRig transport;
    transport.set (120.0, 0.0, true);
    engine::ChunkStore own;
    putAll (own, captureTake (sines (2 * 24000, 300, 400, 0.3f), 120.0, 1.0, 0, 1, true));
    PlaybackMixer receive (&own, &transport.status);
    ASSERT_TRUE (receive.prepare (0, 0, 0, 48000.0));
    receive.active = true;

    ClipEditState state (&own, &receive, nullptr);
    state.publish ();
    EXPECT_NE (receive.getClipEdits (), nullptr);
    ASSERT_TRUE (receive.runCycle ());
    EXPECT_TRUE (receive.getPublishedWindow ()->noEdits);

    // No stored chunk has this key, so the flag turns false because an edit exists, not because a
    // baked chunk changed.
    state.edit ([] (ClipEditState::Offsets&, ClipEditState::Hidden& hidden) { hidden.insert (audioKey (5, 6)); });
    state.publish ();
    ASSERT_TRUE (receive.runCycle ()) << "changed edits re-bake within one cycle";
    EXPECT_FALSE (receive.getPublishedWindow ()->noEdits);
}

// The order of the puts matters: a marker counts only when a take was stored under the same key
// before it. Of the two markers in stream 0, one qualifies.
TEST (LaneQueries, RestorableDeletionsAreMarkersWithAnOlderTake)
{
    engine::ChunkStore own;
    own.put (storedChunk (audioKey (0, 960)), false);
    own.put (engine::makeSilenceMarker (audioKey (0, 960)), false);    // deleted, take kept
    own.put (engine::makeSilenceMarker (audioKey (960, 1920)), false); // a marker with nothing before it
    own.put (storedChunk (audioKey (1920, 2880, 0, 1)), false);        // another stream
    own.put (engine::makeSilenceMarker (audioKey (1920, 2880, 0, 1)), false);

    EXPECT_EQ (countSilenceMarkerChunks (own, 0, 0), 1);
    EXPECT_EQ (countSilenceMarkerChunks (own, 1, 0), 1);
    EXPECT_EQ (countSilenceMarkerChunks (own, 2, 0), 0);
}

TEST (ResamplingDecodeSink, ConvertsWhileDecodingAndStopsWhenFull)
{
    // Two seconds of a 1 kHz sine at 48 kHz, lossless, converted for a 44.1 kHz host into one second.
    auto audio = sines (96000, 1000.0, 1000.0, 0.5f);
    quantise24 (audio);
    engine::FlacAudioChunkPayload flac;
    const auto chunk = encodeChunk (flac, audio, 0, 96000, audioKey (0, 3840), true);

    juce::AudioBuffer<float> destination;
    // The ratio is source samples per output sample, about 1.088, so filling 44100 samples uses up
    // roughly 48000 of the chunk's 96000.
    ResamplingDecodeSink sink (48000.0 / 44100.0, destination, 44100);
    int blocks = 0;
    flac.decodeAll (chunk,
                    [&] (const juce::AudioBuffer<float>& block, int n)
                    {
                        ++blocks;
                        // The sink's answer must be passed back, since it is what tells the
                        // decoder to stop once the destination is full.
                        return sink (block, n);
                    });

    EXPECT_EQ (sink.written (), 44100);
    EXPECT_EQ (destination.getNumSamples (), 44100);
    // At 960 samples a block, one second of source is 50 blocks, with two to spare for the
    // resampler; decoding the whole chunk would take 100.
    EXPECT_LE (blocks, 48000 / 960 + 2) << "decoding stopped after the block that filled the destination";
    // Compared with an ideal sine at the same index, so a delay left in by the resampler would
    // show: one sample late is an error of up to 0.07. Both ends are skipped, where the converter
    // lacks neighbouring samples.
    for (int n = 2000; n < 44000; n += 997)
        ASSERT_NEAR (destination.getSample (0, n),
                     0.5f * std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * n / 44100.0), 1e-3)
            << n;
}

} // namespace
} // namespace kestrove::rewrite::testing
