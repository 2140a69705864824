// The audio-thread render: copying the published window into host blocks, its flags, loop wraps and the
// duplicate-suppression ramp.

#include "playback/PlaybackTestSupport.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

/** A FLAC take of `beats` beats at 120 bpm and 48 kHz; its audio is the quantised sine kept in `source`. */
struct RenderRig
{
    explicit RenderRig (int beats = 8)
    {
        source = sines (beats * 24000 + 960, 300.0, 500.0, 0.5f);
        quantise24 (source);
        putAll (store, captureTake (source, 120.0, 1.0, 0, beats, true));
        transport.set (120.0, 0.0, true);
        EXPECT_TRUE (mixer.prepare (0, 0, 0, 48000.0));
        mixer.active = true;
    }

    /** Renders one block at ppq into a fresh (cleared) buffer and returns it. */
    juce::AudioBuffer<float> render (double ppq, int samples = 512, bool playing = true, std::uint64_t duplicate = 0)
    {
        juce::AudioBuffer<float> out (2, samples);
        out.clear ();
        mixer.renderBlock (out, playing, duplicate, ppq);
        return out;
    }

    void bakeAt (double ppq, int block = 512)
    {
        render (ppq, block, false);
        mixer.requestRebake ();
        ASSERT_TRUE (mixer.runCycle ());
    }

    juce::AudioBuffer<float> source;
    engine::ChunkStore store;
    TransportRig transport;
    PlaybackMixer mixer { &store, &transport.status };
};

float expectedAt (const RenderRig& rig, std::int64_t sample, int channel)
{
    return 0.8f * rig.source.getSample (channel, (int)sample);
}

TEST (PlaybackMixerRender, PlaysTheWindowAtTheHostPositionAndGain)
{
    RenderRig rig;
    rig.bakeAt (0.0);

    // Beat 2 is sample 48000; the take's first 48 samples fade in, so look well inside.
    const auto out = rig.render (2.0);
    EXPECT_TRUE (rig.mixer.renderedThisBlock.load ());
    for (int i = 0; i < 512; ++i)
        for (int c = 0; c < 2; ++c)
            ASSERT_FLOAT_EQ (out.getSample (c, i), expectedAt (rig, 48000 + i, c));

    // The lane offset delays the stream: at host beat 2.5 with an offset of 0.5 beats we hear beat 2.
    rig.mixer.offsetBeats = 0.5;
    rig.bakeAt (2.5);
    const auto offset = rig.render (2.5);
    EXPECT_NEAR (rig.mixer.getPlayPositionBeats (), 2.0, 1e-12);
    for (int i = 0; i < 512; ++i)
        ASSERT_FLOAT_EQ (offset.getSample (0, i), expectedAt (rig, 48000 + i, 0));
}

TEST (PlaybackMixerRender, StoppedTransportAddsNothingButFollowsThePosition)
{
    RenderRig rig;
    rig.bakeAt (0.0);
    const auto out = rig.render (3.25, 256, false);
    EXPECT_EQ (out.getMagnitude (0, 256), 0.0f);
    EXPECT_DOUBLE_EQ (rig.mixer.getPlayPositionBeats (), 3.25);
    EXPECT_EQ (rig.mixer.getLastBlockSize (), 256);
    EXPECT_FALSE (rig.mixer.renderedThisBlock.load ());
    EXPECT_FALSE (rig.mixer.windowMiss.load ());
}

TEST (PlaybackMixerRender, FlagsForBlocksOutsideTheWindow)
{
    RenderRig rig (30); // 15 s of content
    rig.bakeAt (20.0);  // window from 7 s (beat 14)
    ASSERT_EQ (rig.mixer.getPublishedWindow ()->start, 7 * 48000);

    struct Case
    {
        const char* name;
        double ppq;
        bool miss;
    };

    for (const auto& c : { Case { "inside", 20.0, false }, Case { "before the window, inside content", 4.0, true },
                           Case { "past the content end", 30.5, false }, Case { "before the content", -2.0, false } })
    {
        SCOPED_TRACE (c.name);
        const auto out = rig.render (c.ppq);
        EXPECT_EQ (rig.mixer.windowMiss.load (), c.miss);
        EXPECT_FALSE (rig.mixer.blockTooLarge.load ());
        if (c.miss)
        {
            EXPECT_EQ (out.getMagnitude (0, 512), 0.0f);
        }
    }
}

TEST (PlaybackMixerRender, BlocksOfMoreThanTwelveSecondsAreTooLarge)
{
    RenderRig rig (30);
    rig.bakeAt (0.0);

    rig.render (0.0, 624000);
    EXPECT_TRUE (rig.mixer.blockTooLarge.load ());
    EXPECT_FALSE (rig.mixer.renderedThisBlock.load ());

    rig.render (0.0, 576000);
    EXPECT_FALSE (rig.mixer.blockTooLarge.load ());
}

TEST (PlaybackMixerRender, EmptyStreamNeverMissesButAnUnbakedOneDoes)
{
    engine::ChunkStore store;
    TransportRig transport;
    transport.set (120.0, 0.0, true);
    store.put (engine::makeSilenceMarker (audioKey (0, 960)), false);
    PlaybackMixer mixer (&store, &transport.status);
    ASSERT_TRUE (mixer.prepare (0, 0, 0, 48000.0));
    mixer.active = true;

    juce::AudioBuffer<float> out (2, 512);
    out.clear ();
    mixer.renderBlock (out, true, 0, 0.0);
    EXPECT_TRUE (mixer.windowMiss.load ()) << "not baked yet";

    EXPECT_TRUE (mixer.runCycle ());
    EXPECT_EQ (mixer.getPublishedWindow (), nullptr) << "silence markers only: nothing to play";
    EXPECT_TRUE (mixer.isWindowEmpty ());
    mixer.renderBlock (out, true, 0, 0.0);
    EXPECT_FALSE (mixer.windowMiss.load ());
}

TEST (PlaybackMixerRender, AWindowBakedAtTheOldRateIsNotPlayedAfterTheHostChangesRate)
{
    RenderRig rig;
    rig.bakeAt (0.0);

    // The host prepares again at its old rate (a new block size): the window plays on until the next bake.
    ASSERT_TRUE (rig.mixer.prepare (0, 0, 0, 48000.0));
    rig.mixer.active = true;
    const auto sameRate = rig.render (2.0);
    EXPECT_FLOAT_EQ (sameRate.getSample (0, 100), expectedAt (rig, 48100, 0));

    // At 96 kHz the 48 kHz window would play at twice its speed: the lane waits for its re-bake instead.
    ASSERT_TRUE (rig.mixer.prepare (0, 0, 0, 96000.0));
    rig.mixer.active = true;
    const auto stale = rig.render (2.0);
    EXPECT_EQ (stale.getMagnitude (0, 512), 0.0f);
    EXPECT_TRUE (rig.mixer.windowMiss.load());
    EXPECT_FALSE (rig.mixer.renderedThisBlock.load());

    rig.mixer.requestRebake();
    ASSERT_TRUE (rig.mixer.runCycle());
    ASSERT_EQ (rig.mixer.getPublishedWindow()->hostSampleRate, 96000.0);
    const auto rebaked = rig.render (2.0);
    EXPECT_TRUE (rig.mixer.renderedThisBlock.load());
    EXPECT_FALSE (rig.mixer.windowMiss.load());
    // Beat 2 at 96 kHz is sample 96000: two output samples per source sample, so its 300 Hz sine crosses zero
    // every 160 samples.
    int crossings = 0;
    for (int i = 1; i < 512; ++i)
        crossings += (rebaked.getSample (0, i - 1) < 0.0f) != (rebaked.getSample (0, i) < 0.0f) ? 1 : 0;
    EXPECT_NEAR (crossings, 512 / 160, 1);
}

TEST (PlaybackMixerRender, InactiveMutedOrSilencedLanesPlayNothing)
{
    RenderRig rig;
    rig.bakeAt (0.0);

    for (int which = 0; which < 3; ++which)
    {
        rig.mixer.active = which != 0;
        rig.mixer.muted = which == 1;
        rig.mixer.soloSilenced = which == 2;
        EXPECT_EQ (rig.render (2.0).getMagnitude (0, 512), 0.0f);
        EXPECT_FALSE (rig.mixer.windowMiss.load ());
    }
}

TEST (PlaybackMixerRender, BlockSpanningTheLoopEndContinuesFromTheLoopStart)
{
    RenderRig rig;
    rig.transport.set (120.0, 0.0, true, true, 2.0, 4.0); // samples 48000..96000
    rig.bakeAt (3.0);
    const auto* window = rig.mixer.getPublishedWindow ();
    ASSERT_TRUE (window->loop.valid);
    EXPECT_TRUE (window->loopWindow);
    EXPECT_TRUE (window->loopSeamReady) << "FLAC at both loop ends";
    EXPECT_EQ (window->loopCrossfade, 0);

    // The block starts 200 samples before the loop end.
    const double ppq = (96000 - 200) / 24000.0;
    const auto out = rig.render (ppq);
    EXPECT_FALSE (rig.mixer.windowMiss.load ());
    EXPECT_FALSE (rig.mixer.loopPendingThisBlock.load ());
    for (int i = 0; i < 200; ++i)
        ASSERT_FLOAT_EQ (out.getSample (0, i), expectedAt (rig, 96000 - 200 + i, 0));
    for (int i = 200; i < 512; ++i)
        ASSERT_FLOAT_EQ (out.getSample (0, i), expectedAt (rig, 48000 + i - 200, 0));

    // Moving the loop end by a fraction of a sample misses until the re-bake.
    rig.transport.set (120.0, 0.0, true, true, 2.0, 4.0 + 0.3 / 24000.0);
    rig.render (3.0);
    EXPECT_TRUE (rig.mixer.windowMiss.load ());
    EXPECT_TRUE (rig.mixer.runCycle ());
    rig.render (3.0);
    EXPECT_FALSE (rig.mixer.windowMiss.load ());
}

TEST (PlaybackMixerRender, WindowBakedWithoutTheLoopMissesUntilReBaked)
{
    RenderRig rig;
    rig.bakeAt (3.0);
    rig.transport.set (120.0, 0.0, true, true, 2.0, 4.0);
    rig.render (3.0);
    EXPECT_TRUE (rig.mixer.windowMiss.load ());
    EXPECT_TRUE (rig.mixer.runCycle ()) << "a loop switched on forces a bake";
    rig.render (3.0);
    EXPECT_FALSE (rig.mixer.windowMiss.load ());

    rig.transport.set (120.0, 0.0, true);
    rig.render (3.0);
    EXPECT_TRUE (rig.mixer.windowMiss.load ());
    EXPECT_TRUE (rig.mixer.runCycle ()) << "and so does switching it off";
}

TEST (PlaybackMixerRender, DuplicateSuppressionRampsWithAQuarterSineAtGainPointEightOnly)
{
    RenderRig rig (16);
    rig.bakeAt (0.0);
    const auto id = rig.mixer.getPublishedWindow ()->windowId;
    ASSERT_NE (id, 0u);

    // Playing normally first, so the ramp has a previous block to continue from.
    double ppq = 1.0;
    const double blockBeats = 128.0 / 24000.0;
    rig.render (ppq, 128);

    // The matching id ramps the lane to silence within 240 samples (5 ms).
    std::vector<float> gains;
    for (int block = 0; block < 4; ++block)
    {
        ppq += blockBeats;
        const auto out = rig.render (ppq, 128, true, id);
        const auto start = (std::int64_t)std::llround (ppq * 24000.0);
        for (int i = 0; i < 128; ++i)
        {
            const float reference = expectedAt (rig, start + i, 0) / 0.8f;
            gains.push_back (std::abs (reference) > 0.05f ? out.getSample (0, i) / reference : -1.0f);
        }
    }
    for (std::size_t i = 0; i < gains.size (); ++i)
    {
        if (gains[i] < 0.0f)
            continue;
        if (i >= 240)
            ASSERT_EQ (gains[i], 0.0f) << i;
        else
            ASSERT_NEAR (gains[i], 0.8f * std::sin ((1.0f - (i + 1) / 240.0f) * juce::MathConstants<float>::halfPi),
                         2e-3f)
                << i;
    }

    // When the id stops matching, the lane ramps back up within 5 ms.
    ppq += blockBeats;
    auto out = rig.render (ppq, 512);
    const auto start = (std::int64_t)std::llround (ppq * 24000.0);
    for (int i = 240; i < 512; ++i)
        ASSERT_FLOAT_EQ (out.getSample (0, i), expectedAt (rig, start + i, 0));
    EXPECT_LT (std::abs (out.getSample (0, 10)), std::abs (expectedAt (rig, start + 10, 0)) + 1e-6f);

    // At gain 0.75 the check is off: the lane plays on at 0.75 through the whole block, where a matching id
    // would have ramped it to silence within 240 samples.
    rig.mixer.gain = 0.75f;
    ppq += 512.0 / 24000.0;
    out = rig.render (ppq, 512, true, id);
    const auto offStart = (std::int64_t) std::llround (ppq * 24000.0);
    for (int i = 0; i < 512; ++i)
        ASSERT_NEAR (out.getSample (0, i), 0.75f * rig.source.getSample (0, (int) offStart + i), 1e-6f) << i;

    // A lane that did not play in the previous block starts at full gain: no fade from silence.
    rig.mixer.gain = 0.8f;
    rig.render (ppq, 512, false);
    ppq += 512.0 / 24000.0;
    out = rig.render (ppq, 512);
    const auto later = (std::int64_t)std::llround (ppq * 24000.0);
    EXPECT_FLOAT_EQ (out.getSample (0, 3), expectedAt (rig, later + 3, 0));
}

TEST (PlaybackMixerRender, MonoOutputTakesChannelZero)
{
    RenderRig rig;
    rig.bakeAt (0.0);
    juce::AudioBuffer<float> mono (1, 256);
    mono.clear ();
    rig.mixer.renderBlock (mono, true, 0, 2.0);
    for (int i = 0; i < 256; ++i)
        ASSERT_FLOAT_EQ (mono.getSample (0, i), expectedAt (rig, 48000 + i, 0));
}

TEST (PlaybackMixerRender, RenderNeverAllocates)
{
    if (!ScopedAllocationCounter::isAvailable ())
        GTEST_SKIP() << ScopedAllocationCounter::unavailableReason();

    RenderRig rig (16);
    rig.transport.set (120.0, 0.0, true, true, 2.0, 4.0);
    rig.bakeAt (3.0);
    juce::AudioBuffer<float> out (2, 512);
    const auto id = rig.mixer.getPublishedWindow ()->windowId;

    ScopedAllocationCounter counter;
    double ppq = 2.0;
    for (int block = 0; block < 5000; ++block)
    {
        out.clear ();
        rig.mixer.renderBlock (out, true, block % 7 == 0 ? id : 0, ppq);
        ppq += 512.0 / 24000.0;
        if (ppq >= 4.0)
            ppq -= 2.0;
    }
    rig.transport.set (120.0, 0.0, true);
    for (int block = 0; block < 1000; ++block)
        rig.mixer.renderBlock (out, block % 2 == 0, id, 0.5 + block * 0.001);
    EXPECT_EQ (counter.count (), 0);
}

} // namespace
} // namespace kestrove::rewrite::testing
