#pragma once

// The audio of the end-to-end takes: seeded sources on the 24-bit grid (what a 24-bit file holds exactly), the WAV
// files the session drivers read and render, and the comparison of a peer lane's render with its source.

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace kestrove::rewrite::testing::take_audio
{
/** Where a peer's Opus lane plays its source, in samples after the beat it was played on at 48 kHz: on the beat,
    for playback takes the Opus encoder's look-ahead out. */
constexpr int opusLag48 = 0;

inline float on24BitGrid (double value)
{
    return (float) (std::round (value * 8388608.0) / 8388608.0);
}

/** Seeded stereo noise within +-level, one generator per channel (seed, seed + 1). */
inline juce::AudioBuffer<float> noise (int frames, unsigned seed, float level)
{
    juce::AudioBuffer<float> source (2, frames);
    for (int ch = 0; ch < 2; ++ch)
    {
        std::mt19937 random (seed + (unsigned) ch);
        std::uniform_real_distribution<double> draw (-level, level);
        for (int i = 0; i < frames; ++i)
            source.setSample (ch, i, on24BitGrid (draw (random)));
    }
    return source;
}

inline bool writeWav24 (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate)
{
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, 24, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release(); // the writer owns it now
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

/** The file's audio; empty when it cannot be read or has another rate. */
inline juce::AudioBuffer<float> readWav (const juce::File& file, double expectedRate)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    juce::AudioBuffer<float> audio;
    if (reader == nullptr || reader->sampleRate != expectedRate)
        return audio;
    audio.setSize (2, (int) reader->lengthInSamples);
    reader->read (&audio, 0, (int) reader->lengthInSamples, 0, true, true);
    return audio;
}

struct Residual
{
    double snrDb = 0.0;
    float worstOutsideJoins = 0.0f;
    float worstInJoins = 0.0f;
};

/** The render over frames [from, to) against gain times the source delayed by lag; the joins are the crossfades a
    mixer lays over each chunk boundary (the first joinFrames frames of every beat of samplesPerBeat frames). */
inline Residual residualOf (const juce::AudioBuffer<float>& render, const juce::AudioBuffer<float>& source, int from,
                            int to, int lag, float gain, double samplesPerBeat, int joinFrames)
{
    Residual r;
    double signal = 0.0, error = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = from; i < to; ++i)
        {
            const float expected = gain * source.getSample (ch, i - lag);
            const float difference = std::abs (render.getSample (ch, i) - expected);
            signal += (double) expected * expected;
            error += (double) difference * difference;
            const auto intoBeat = i - (int) (std::floor ((double) i / samplesPerBeat) * samplesPerBeat);
            auto& worst = intoBeat < joinFrames ? r.worstInJoins : r.worstOutsideJoins;
            worst = std::max (worst, difference);
        }
    r.snrDb = 10.0 * std::log10 (signal / std::max (error, 1e-30));
    return r;
}
} // namespace kestrove::rewrite::testing::take_audio
