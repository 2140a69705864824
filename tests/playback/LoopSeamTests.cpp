// The loop seam: what the listener hears after the render wraps from the loop end to the loop start, at 48 kHz
// and through the host-rate conversion. Every decode starts at its chunk's tick, so the wrap plays the take's own
// audio on both sides: a take that is periodic in the loop wraps without a step.

#include "playback/PlaybackTestSupport.h"

#include "engine/playback/ChunkDecoding.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

/** The largest step between neighbouring samples within radius of centre. */
float steepestAround (const std::vector<float>& played, int centre, int radius)
{
    float steepest = 0.0f;
    for (int i = std::max (1, centre - radius); i < std::min ((int)played.size (), centre + radius); ++i)
        steepest = std::max (steepest, std::abs (played[(std::size_t)i] - played[(std::size_t)i - 1]));
    return steepest;
}

/** The sine's own steepest step at the lane gain, with room for the codec's error. */
float smoothStep (double rate)
{
    return 0.8f * 0.4f * 2.0f * juce::MathConstants<float>::pi * 437.3f / (float)rate * 1.3f + 0.01f;
}

struct LoopRig
{
    LoopRig (double rate, double bpm) : bpm (bpm)
    {
        transport.set (bpm, 0.0, true);
        EXPECT_TRUE (mixer.prepare (0, 0, 0, rate));
        mixer.active = true;
    }

    /** An Opus take of `beats` 1-beat chunks from beat 0: a sine near 437.3 Hz / 311.7 Hz, periodic in a loop
        of loopBeats (a whole number of cycles in it) so that only the seam can make a step at the wrap. */
    std::vector<Chunk> recordOpus (int beats, double loopBeats)
    {
        const double spb48 = 48000.0 * 60.0 / bpm;
        const double loopSeconds = loopBeats * 60.0 / bpm;
        const auto periodic = [loopSeconds] (double hz) { return std::round (hz * loopSeconds) / loopSeconds; };
        auto chunks = captureTake (sines ((int) ((beats + 1) * spb48), periodic (437.3), periodic (311.7), 0.4f), bpm,
                                   1.0, 0, beats, false);
        putAll (store, chunks);
        return chunks;
    }

    const PlaybackMixer::SessionAudio* bakeLiveAt (double ppq)
    {
        juce::AudioBuffer<float> out (2, 256);
        mixer.renderBlock (out, false, 0, ppq);
        mixer.requestRebake ();
        EXPECT_TRUE (mixer.runCycle ());
        return mixer.getPublishedWindow ();
    }

    /** Renders `blocks` consecutive blocks of n samples from ppq, following the host loop like a host. */
    std::vector<float> renderThrough (double ppq, int n, int blocks, double loopStart, double loopEnd)
    {
        std::vector<float> left;
        juce::AudioBuffer<float> out (2, n);
        const double spb = mixer.getPublishedWindow ()->samplesPerBeat;
        for (int b = 0; b < blocks; ++b)
        {
            out.clear ();
            mixer.renderBlock (out, true, 0, ppq);
            EXPECT_FALSE (mixer.windowMiss.load ()) << b;
            for (int i = 0; i < n; ++i)
                left.push_back (out.getSample (0, i));
            ppq += n / spb;
            if (ppq >= loopEnd)
                ppq = loopStart + (ppq - loopEnd);
        }
        return left;
    }

    double bpm;
    engine::ChunkStore store;
    TransportRig transport;
    PlaybackMixer mixer { &store, &transport.status };
};

TEST (LoopSeam, AtFortyEightKilohertzTheWrapPlaysTheLoopsEndAndStartEachAtFullLevel)
{
    LoopRig rig (48000.0, 120.0);
    LogWatch log;
    const auto take = rig.recordOpus (16, 8.0);
    rig.transport.set (120.0, 0.0, true, true, 0.0, 8.0); // the first two bars: samples 0..192000
    const auto* window = rig.bakeLiveAt (2.0);
    ASSERT_TRUE (window->loopWindow);
    EXPECT_TRUE (window->loopSeamReady);
    EXPECT_EQ (window->loopCrossfade, 0);
    EXPECT_EQ (log.countOccurrences ("| host loop samples 0..192000 prefix=ready/0"), 1);

    // The chunks at both ends, decoded as the bake decodes them.
    std::vector<engine::PlacedChunk> list;
    for (const auto& chunk : take)
        list.push_back ({ chunk, chunk.key });
    engine::AudioChunkPayload counter;
    juce::AudioBuffer<float> first, last, tail;
    {
        const std::lock_guard<std::mutex> lock (rig.mixer.getBakeMutex ());
        rig.mixer.decodeChunkTo48 (take[0], engine::buildDecoderHistory (list, 0, counter), &take[1], first, tail);
        rig.mixer.decodeChunkTo48 (take[7], engine::buildDecoderHistory (list, 7, counter), &take[8], last, tail);
    }
    ASSERT_EQ (last.getNumSamples (), 24000);

    // After the wrap the loop's first chunk plays at full level: not faded in, as a straight window starts it.
    EXPECT_EQ (maxDifference (window->audio, (int) (0 - window->start), first, 0, 240), 0.0f);
    PlaybackMixer::WindowBake plain;
    plain.chunks = window->chunkSet;
    plain.windowStart = 0;
    plain.windowLength = 200000;
    plain.noLoop = true;
    const auto straight = bakeRequested (rig.mixer, plain, 120.0);
    EXPECT_GT (maxDifference (straight->audio, 0, first, 0, 48), 1e-3f);
    // And before it the loop's last chunk plays up to the loop end as it does straight on.
    EXPECT_EQ (maxDifference (window->audio, (int) (192000 - 500 - window->start), last, 24000 - 500, 500), 0.0f);
    EXPECT_EQ (maxDifference (window->audio, (int) (192000 - 500 - window->start), straight->audio, 192000 - 500, 500),
               0.0f);

    // Played across the wrap: no jump bigger than the sine's own steepest step.
    const auto played = rig.renderThrough (8.0 - 1024 / 24000.0, 256, 8, 0.0, 8.0);
    EXPECT_LT (steepestAround (played, 1024, 250), smoothStep (48000.0));
}

TEST (LoopSeam, NoSeamWhereTwoTakesOverlapAtTheLoopStart)
{
    LoopRig rig (48000.0, 120.0);
    LogWatch log;
    rig.recordOpus (16, 8.0);
    // A take moved half a beat early lies over the loop start beside the take's own chunk.
    auto moved = captureTake (sines (6 * 24000, 200, 300, 0.3f), 120.0, 1.0, 4, 1, true)[0];
    moved.key.tickStart -= 480;
    moved.key.tickEnd -= 480;
    putAll (rig.store, { moved });
    rig.transport.set (120.0, 0.0, true, true, 4.0, 12.0);
    const auto* window = rig.bakeLiveAt (6.0);
    EXPECT_FALSE (window->loopSeamReady);
    EXPECT_EQ (window->loopCrossfade, 0);
    EXPECT_EQ (log.countOccurrences ("prefix=fallback/0"), 1);

    juce::AudioBuffer<float> out (2, 256);
    out.clear ();
    rig.mixer.renderBlock (out, true, 0, 5.0);
    EXPECT_TRUE (rig.mixer.loopPendingThisBlock.load ());
    EXPECT_FALSE (rig.mixer.windowMiss.load ());
}

TEST (LoopSeam, ALoopEndInsideTheJoinOfTwoChunksPlaysTheJoinAsTheTakeDoes)
{
    // The loop ends 100 samples after a chunk boundary, inside the crossfade that joins the chunks: both sides
    // of that join are the same stretch of the take, so the seam is made and the loop's end plays as straight on.
    LoopRig rig (48000.0, 120.0);
    LogWatch log;
    rig.recordOpus (16, 8.0);
    rig.transport.set (120.0, 0.0, true, true, 4.0, 12.0 + 100.0 / 24000.0);
    const auto* window = rig.bakeLiveAt (6.0);
    EXPECT_TRUE (window->loopSeamReady);
    EXPECT_EQ (log.countOccurrences ("prefix=ready/0"), 1);

    PlaybackMixer::WindowBake plain;
    plain.chunks = window->chunkSet;
    plain.windowStart = 280000;
    plain.windowLength = 10000;
    plain.noLoop = true;
    const auto straight = bakeRequested (rig.mixer, plain, 120.0);
    EXPECT_EQ (maxDifference (window->audio, (int) (288100 - 400 - window->start), straight->audio,
                              288100 - 400 - 280000, 400),
               0.0f);
}

TEST (LoopSeam, HostRateConversionWrapsWholeLoopsPlainlyAndIteratesFractionalOnes)
{
    struct Case
    {
        double bpm;
        bool fractional;
    };

    for (const auto& c : { Case { 120.0, false }, Case { 113.0, true } })
    {
        SCOPED_TRACE (c.bpm);
        LoopRig rig (44100.0, c.bpm);
        rig.recordOpus (12, 4.0);
        rig.transport.set (c.bpm, 0.0, true, true, 4.0, 8.0);
        const auto* window = rig.bakeLiveAt (5.0);
        ASSERT_TRUE (window->loopWindow);
        EXPECT_TRUE (window->loopSeamReady);
        EXPECT_EQ (window->loopCrossfade, 0);
        const auto stats = rig.mixer.getBakeStatistics ();
        if (c.fractional)
        {
            EXPECT_GT (stats.seamIterations, 0);
            EXPECT_LE (stats.seamIterations, 64);
        }
        else
        {
            EXPECT_EQ (stats.seamIterations, 0);
        }

        // Across the wrap the output continues as smoothly as the sine itself.
        const double spb = window->samplesPerBeat;
        const auto played = rig.renderThrough (8.0 - 1000.0 / spb, 250, 8, 4.0, 8.0);
        EXPECT_LT (steepestAround (played, 1000, 230), smoothStep (44100.0));
    }
}

TEST (LoopSeam, LoopsLongerThanAWindowGetAPrefixWithALoopTail)
{
    // 26 beats at 120 bpm (13 s) played at 96 kHz: ratio 0.5, margin 194, tail ceil(2 x 194 / 0.5) + 2 = 778.
    LoopRig rig (96000.0, 120.0);
    rig.recordOpus (32, 26.0);
    rig.transport.set (120.0, 0.0, true, true, 2.0, 28.0);
    const auto* window = rig.bakeLiveAt (20.0);
    ASSERT_TRUE (window->loop.valid);
    EXPECT_FALSE (window->loopWindow);
    ASSERT_NE (window->loopPrefix, nullptr);
    const auto& prefix = *window->loopPrefix;
    EXPECT_EQ (prefix.start, 2 * 48000);
    EXPECT_TRUE (prefix.loopSeamReady);
    EXPECT_TRUE (window->loopSeamReady) << "taken from the prefix";
    EXPECT_EQ (prefix.loopTail.getNumSamples (), 778);
    EXPECT_EQ (prefix.loopTailStart, 28 * 48000 - 778);
    EXPECT_EQ (prefix.loopCrossfade, 0);

    // The same inputs reuse the prefix.
    const auto* prefixBefore = window->loopPrefix.get ();
    juce::AudioBuffer<float> out (2, 256);
    out.clear ();
    rig.mixer.renderBlock (out, true, 0, 20.0);
    window = rig.bakeLiveAt (21.0);
    EXPECT_EQ (window->loopPrefix.get (), prefixBefore);

    // Played across the wrap: the loop tail, then the prefix, with no miss and no jump.
    const auto played = rig.renderThrough (28.0 - 2000.0 / 48000.0, 500, 8, 2.0, 28.0);
    EXPECT_LT (steepestAround (played, 2000, 560), smoothStep (96000.0));
}

} // namespace
} // namespace kestrove::rewrite::testing
