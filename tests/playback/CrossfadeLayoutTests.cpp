// How neighbouring chunks are joined in a baked window: carried continuations and linear fades. Every decode starts
// at its chunk's first captured sample, so neighbours meet where their audio is the same stretch of the take.

#include "playback/PlaybackTestSupport.h"

#include "engine/playback/ChunkDecoding.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

struct Decoded
{
    juce::AudioBuffer<float> audio;
    juce::AudioBuffer<float> tail;
};

/** The decodes the bake uses for a list of chunks (each with its history and contiguous successor). */
std::vector<Decoded> decodeAsBaked (PlaybackMixer& mixer, const std::vector<Chunk>& chunks)
{
    std::vector<engine::PlacedChunk> list;
    for (const auto& chunk : chunks)
        list.push_back ({ chunk, chunk.key });

    engine::AudioChunkPayload counter; // frame counts only
    std::vector<Decoded> decoded (chunks.size ());
    for (std::size_t i = 0; i < chunks.size (); ++i)
    {
        const Chunk* next =
            i + 1 < chunks.size () && chunks[i + 1].key.tickStart == chunks[i].key.tickEnd ? &chunks[i + 1] : nullptr;
        const std::lock_guard<std::mutex> lock (mixer.getBakeMutex ());
        mixer.decodeChunkTo48 (chunks[i], engine::buildDecoderHistory (list, i, counter), next, decoded[i].audio,
                               decoded[i].tail);
    }
    return decoded;
}

struct CrossfadeRig
{
    CrossfadeRig () { EXPECT_TRUE (mixer.prepare (0, 0, 0, 48000.0)); }

    std::unique_ptr<PlaybackMixer::SessionAudio, std::function<void (PlaybackMixer::SessionAudio*)>>
    bake (const std::vector<Chunk>& chunks, double bpm, float crossfadeMs,
          std::shared_ptr<const engine::ClipEdits> edits = nullptr)
    {
        PlaybackMixer::WindowBake request;
        request.chunks = std::make_shared<const std::vector<Chunk>> (chunks);
        request.edits = std::move (edits);
        request.crossfadeMs = crossfadeMs;
        request.windowStart = 0;
        request.windowLength = 96000;
        return bakeRequested (mixer, request, bpm);
    }

    engine::ChunkStore store;
    TransportRig transport;
    PlaybackMixer mixer { &store, &transport.status };
};

float layoutAt (const juce::AudioBuffer<float>& b, int c, int i)
{
    return b.getSample (c, i);
}

TEST (CrossfadeLayout, ContiguousOpusChunksCrossfadeWhereTheirAudioIsTheSame)
{
    // 90 bpm, 1-beat chunks: 32000-sample slots in 34 frames (32640 samples): the first chunk's last 640 samples
    // are the same audio as the second chunk's first 640 (the capture frames them twice).
    CrossfadeRig rig;
    const auto chunks = captureTake (sines (3 * 32000, 440, 660, 0.4f), 90.0, 1.0, 0, 2, false);
    const auto window = rig.bake (chunks, 90.0, 5.0f);
    const auto d = decodeAsBaked (rig.mixer, chunks);
    ASSERT_EQ (d[0].audio.getNumSamples (), 32640);
    ASSERT_EQ (d[0].tail.getNumSamples (), 960 - engine::AudioChunkPayload::lookAheadSamples);
    EXPECT_LT (maxDifference (d[0].audio, 32000, d[1].audio, 0, 640), 0.06f);

    for (int c = 0; c < 2; ++c)
    {
        // The first chunk has no predecessor: it fades in over 48 samples.
        for (int i = 0; i < 48; ++i)
            ASSERT_NEAR (layoutAt (window->audio, c, i), layoutAt (d[0].audio, c, i) * i / 48.0f, 1e-6f);
        for (int i = 48; i < 32000; i += 7)
            ASSERT_FLOAT_EQ (layoutAt (window->audio, c, i), layoutAt (d[0].audio, c, i));

        // At the second chunk's tick a linear crossfade of 240 samples (5 ms) within that shared audio.
        for (int j = 0; j < 240; ++j)
        {
            const float carried = layoutAt (d[0].audio, c, 32000 + j) * (1.0f - j / 240.0f);
            const float entering = layoutAt (d[1].audio, c, j) * (j / 240.0f);
            ASSERT_NEAR (layoutAt (window->audio, c, 32000 + j), carried + entering, 2e-6f) << j;
        }
        for (int i = 240; i < 30000; i += 11)
            ASSERT_FLOAT_EQ (layoutAt (window->audio, c, 32000 + i), layoutAt (d[1].audio, c, i));

        // The last chunk fades out over 48 samples at the end of its audio.
        const int end = 32000 + d[1].audio.getNumSamples ();
        EXPECT_NEAR (layoutAt (window->audio, c, end - 1), 0.0f,
                     std::abs (layoutAt (d[1].audio, c, end - 32001)) / 40.0f + 1e-6f);
    }
}

TEST (CrossfadeLayout, ZeroCrossfadeCutsHardAtTheNominalTick)
{
    CrossfadeRig rig;
    const auto chunks = captureTake (sines (3 * 32000, 440, 660, 0.4f), 90.0, 1.0, 0, 2, false);
    const auto window = rig.bake (chunks, 90.0, 0.0f);
    const auto d = decodeAsBaked (rig.mixer, chunks);

    for (int c = 0; c < 2; ++c)
    {
        EXPECT_FLOAT_EQ (layoutAt (window->audio, c, 3), layoutAt (d[0].audio, c, 3)) << "no fade in";
        EXPECT_FLOAT_EQ (layoutAt (window->audio, c, 31999), layoutAt (d[0].audio, c, 31999));
        for (int i = 0; i < 640; ++i)
            ASSERT_FLOAT_EQ (layoutAt (window->audio, c, 32000 + i), layoutAt (d[1].audio, c, i))
                << "no overhang carried";
    }
}

TEST (CrossfadeLayout, OpusIntoLosslessFillsWhatTheOpusChunkHeldBackWithTheLosslessStart)
{
    // 120 bpm, 1-beat chunks of exactly 25 frames: the Opus chunk's last 312 samples stayed in its encoder's
    // look-ahead, and the lossless chunk after it cannot give them back.
    constexpr int lookAhead = engine::AudioChunkPayload::lookAheadSamples;
    CrossfadeRig rig;
    const auto audio = sines (3 * 24000, 440, 660, 0.4f);
    auto chunks = captureTake (audio, 120.0, 1.0, 0, 1, false);
    auto lossless = captureTake (audio, 120.0, 1.0, 1, 1, true);
    chunks.push_back (lossless[0]);
    const auto window = rig.bake (chunks, 120.0, 5.0f);
    const auto d = decodeAsBaked (rig.mixer, chunks);
    ASSERT_EQ (d[0].audio.getNumSamples (), 24000 - lookAhead);
    ASSERT_EQ (d[0].tail.getNumSamples (), 960);

    for (int c = 0; c < 2; ++c)
    {
        // The gap is filled at full level by the tail (the lossless chunk's first frame), then the tail fades out
        // while the lossless chunk fades in.
        for (int k = 0; k < lookAhead; ++k)
            ASSERT_FLOAT_EQ (layoutAt (window->audio, c, 24000 - lookAhead + k), layoutAt (d[0].tail, c, k));
        for (int j = 0; j < 240; ++j)
        {
            const float carried = layoutAt (d[0].tail, c, lookAhead + j) * (1.0f - j / 240.0f);
            const float entering = layoutAt (d[1].audio, c, j) * (j / 240.0f);
            ASSERT_NEAR (layoutAt (window->audio, c, 24000 + j), carried + entering, 2e-6f) << j;
        }
    }
    for (int j = 240; j < 2000; ++j)
        ASSERT_FLOAT_EQ (layoutAt (window->audio, 0, 24000 + j), layoutAt (d[1].audio, 0, j));
}

TEST (CrossfadeLayout, TakesMovedOntoTheSameTicksAreSummed)
{
    CrossfadeRig rig;
    const auto audio = sines (3 * 24000, 440, 660, 0.4f);
    auto first = captureTake (audio, 120.0, 1.0, 0, 1, true);
    auto second = captureTake (sines (3 * 24000, 300, 200, 0.2f), 120.0, 1.0, 2, 1, true);
    const std::vector<Chunk> chunks { first[0], second[0] };

    auto edits = std::make_shared<engine::ClipEdits> ();
    edits->offsets[second[0].key] = -1920;
    const auto window = rig.bake (chunks, 120.0, 5.0f, edits);
    const auto d = decodeAsBaked (rig.mixer, chunks);

    for (int i = 48; i < 23000; i += 13)
        ASSERT_NEAR (layoutAt (window->audio, 0, i), layoutAt (d[0].audio, 0, i) + layoutAt (d[1].audio, 0, i), 1e-6f);
}

} // namespace
} // namespace kestrove::rewrite::testing
