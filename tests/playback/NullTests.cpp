// End to end: audio captured through the capture path (ring, encoder, chunks), played back through a mixer at
// the same host rate and tempo and subtracted from the source, at the same samples whatever the codec.

#include "capture/CaptureRig.h"

#include "engine/playback/PlaybackMixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

namespace kestrove::rewrite::testing
{
namespace
{

constexpr double pi = juce::MathConstants<double>::pi;
constexpr float laneGain = 0.8f;

/** 440 Hz left and 660 Hz right at 0.5, on the 24-bit grid so a lossless path can be exact. */
float nullSource (double seconds, int channel)
{
    const double value = 0.5 * std::sin (2.0 * pi * (channel == 0 ? 440.0 : 660.0) * seconds);
    return (float)(std::round (value * 8388608.0) / 8388608.0);
}

struct NullCase
{
    const char* name;
    double rate;
    double bpm;
    bool lossless;
};

struct Played
{
    std::vector<float> output[2];
    std::vector<engine::Chunk> chunks;
};

/** Captures `beats` beats from beat 0 and plays them back from beat 0 through a mixer. */
Played captureAndPlay (const NullCase& c, int beats)
{
    CaptureRig rig (c.rate, 1.0, c.bpm);
    rig.encoder.setLossless (c.lossless);
    rig.signal = [&c] (double beat, int channel) { return nullSource (beat * 60.0 / c.bpm, channel); };
    rig.locate (0.0);
    rig.play (beats + 0.5);
    rig.stop (0.0);
    rig.encoder.processPass (true);

    Played played;
    played.chunks = rig.audioChunks ();

    CaptureStatus transport;
    HostTransportSnapshot snapshot;
    snapshot.bpm = c.bpm;
    snapshot.isPlaying = true;
    transport.snapshot.publish (snapshot);

    engine::PlaybackMixer mixer (&rig.store, &transport);
    EXPECT_TRUE (mixer.prepare (0, 0, 0, c.rate));
    mixer.active = true;

    const int block = 512;
    const double framesPerBeat = c.rate * 60.0 / c.bpm;
    juce::AudioBuffer<float> out (2, block);
    for (std::int64_t frame = 0; frame < (std::int64_t) (beats * framesPerBeat); frame += block)
    {
        mixer.runCycle ();
        out.clear ();
        mixer.renderBlock (out, true, 0, (double)frame / framesPerBeat);
        EXPECT_FALSE (mixer.windowMiss.load ()) << frame;
        for (int ch = 0; ch < 2; ++ch)
            played.output[ch].insert (played.output[ch].end (), out.getReadPointer (ch),
                                      out.getReadPointer (ch) + block);
    }
    return played;
}

TEST (NullTest, PlaybackOfCapturedAudioCancelsAgainstTheSource)
{
    const int beats = 12;

    for (const auto& c : { NullCase { "Opus, 48 kHz, 120 bpm", 48000.0, 120.0, false },
                           NullCase { "Opus, 44.1 kHz, 113 bpm", 44100.0, 113.0, false },
                           NullCase { "FLAC, 48 kHz, 120 bpm", 48000.0, 120.0, true },
                           NullCase { "FLAC, 48 kHz, 90 bpm", 48000.0, 90.0, true },
                           NullCase { "FLAC, 44.1 kHz, 113 bpm", 44100.0, 113.0, true } })
    {
        SCOPED_TRACE (c.name);
        const auto played = captureAndPlay (c, beats);
        ASSERT_GE (played.chunks.size (), (std::size_t)beats);

        const double framesPerBeat = c.rate * 60.0 / c.bpm;
        const double spt48 = 48000.0 * 60.0 / c.bpm / 960.0;

        // Leave out the take's first and last beat (its fade in and out) and, for the exact comparison, the
        // chunk boundaries, where a chunk's continuation crossfades into the next chunk.
        const auto from = (std::int64_t)framesPerBeat + 1000;
        const auto to = (std::int64_t) ((beats - 1) * framesPerBeat);
        std::vector<bool> nearBoundary ((std::size_t)to, false);
        for (const auto& chunk : played.chunks)
        {
            const double boundary = chunk.key.tickStart * spt48 * c.rate / 48000.0;
            const double reach = 400.0 * c.rate / 48000.0;
            for (auto f = std::max<std::int64_t> (0, (std::int64_t) (boundary - reach));
                 f < std::min<std::int64_t> (to, (std::int64_t) (boundary + reach) + 1); ++f)
                nearBoundary[(std::size_t)f] = true;
        }

        double signal = 0.0, noise = 0.0, worstOutsideFades = 0.0, worstInFades = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (std::int64_t frame = from; frame < to; ++frame)
            {
                const double expected = laneGain * nullSource ((double) frame / c.rate, ch);
                const double error = played.output[ch][(std::size_t)frame] - expected;
                signal += expected * expected;
                noise += error * error;
                auto& worst = nearBoundary[(std::size_t)frame] ? worstInFades : worstOutsideFades;
                worst = std::max (worst, std::abs (error));
            }

        const double snr = 10.0 * std::log10 (signal / std::max (noise, 1e-30));
        std::cout << "[ measured ] " << c.name << ": residual " << juce::String (-snr, 1) << " dB, worst "
                  << worstOutsideFades << " (at joins " << worstInFades << ")\n";

        if (!c.lossless)
        {
            // Under the error of Opus at 192 kbit/s measured for the chunk codec on sines (32 dB).
            EXPECT_GT (snr, 32.0);
        }
        else if (c.rate == 48000.0)
        {
            // Nothing is resampled and FLAC is exact: the lane is the source at the lane gain, sample for
            // sample, and at the joins the two faded copies of the same audio add up to it within float rounding.
            EXPECT_EQ (worstOutsideFades, 0.0);
            EXPECT_LT (worstInFades, 1e-6);
        }
        else
        {
            // Resampled into 48 kHz for capture and back for playback: only the resampler's own error remains.
            EXPECT_GT (snr, 70.0);
        }
    }
}

} // namespace
} // namespace kestrove::rewrite::testing
