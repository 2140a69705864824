// One minute of stereo host audio at 48 kHz and at 44.1 kHz captured into stored chunks through the whole
// capture path (audio-callback push into the ring, resampling to 48 kHz, grid anchoring, framing, silence
// gate, hashes, Opus or FLAC, the put into the own store and the decode check of every stored chunk),
// against the plain codec encoding and decoding the same minute of 48 kHz audio in the same run.
//
// Counters (fastest run of each path, thread CPU time, everything on one thread): ratio = capture path /
// plain codec; capture_s and raw_s the two times; ratio_of_means the same over the mean run times.

#include "BenchRuns.h"
#include "RawCodecs.h"
#include "ThreadClock.h"

#include "engine/capture/CaptureBlock.h"
#include "engine/capture/CaptureRing.h"
#include "engine/capture/ChunkEncoder.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/timeline/CaptureStatus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <vector>

namespace
{
using namespace kestrove::rewrite;
using bench::threadSeconds;

const int seconds = kestrove::rewrite::bench::workload (60, 8);
constexpr double bpm = 120.0;
constexpr double chunkBeats = 1.0;
constexpr int hostBlock = 512;
constexpr int blocksPerPass = 4; // about 40 ms of host audio per encoder pass
constexpr int rate48 = 48000;
constexpr int opusFrame = 960;

/** One minute of music-like audio (a chord with some noise) at a rate, made once per rate. */
const juce::AudioBuffer<float>& minuteAt (int rate)
{
    static std::map<int, juce::AudioBuffer<float>> made;
    auto& audio = made[rate];
    if (audio.getNumSamples () == 0)
    {
        audio.setSize (2, seconds * rate);
        std::mt19937 random (11);
        std::normal_distribution<float> noise (0.0f, 0.02f);
        const double freqs[] = { 196.0, 246.94, 293.66, 392.0 };
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < audio.getNumSamples (); ++i)
            {
                const double t = static_cast<double> (i) / rate;
                double v = 0.0;
                for (const double f : freqs)
                    v += 0.12 * std::sin (2.0 * juce::MathConstants<double>::pi * f * (1.0 + 0.003 * ch) * t);
                audio.setSample (ch, i, static_cast<float> (v) + noise (random));
            }
    }
    return audio;
}

/** The capture path as the processor runs it, the audio callback and the encoder passes on this thread. */
double capturePath (int rate, bool lossless, std::uint32_t& chunksStored)
{
    const auto& host = minuteAt (rate);
    const auto start = threadSeconds ();

    CaptureStatus status;
    CaptureRing ring;
    ring.prepare (CaptureRing::capacityForRate (rate), 2);
    engine::ChunkStore store;
    engine::ChunkEncoder encoder (ring, store, status);
    encoder.prepare (rate, chunkBeats);
    encoder.setLossless (lossless);

    const double framesPerBeat = rate * 60.0 / bpm;
    float* channels[2] = { const_cast<float*> (host.getReadPointer (0)), const_cast<float*> (host.getReadPointer (1)) };
    int blocks = 0;
    for (int at = 0; at < host.getNumSamples (); at += hostBlock)
    {
        const int frames = std::min (hostBlock, host.getNumSamples () - at);
        juce::AudioPlayHead::PositionInfo info;
        info.setIsPlaying (true);
        info.setBpm (bpm);
        info.setPpqPosition (at / framesPerBeat);
        info.setTimeInSamples (at);
        publishHostSnapshot (status, info);

        const juce::AudioBuffer<float> block (channels, 2, at, frames);
        const auto published = readHostSnapshot (status);
        CaptureBlock::push (status, ring, block, frames, CaptureBlock::makeBlockPosition (info, published, rate),
                            published.ppqPosition);
        CaptureBlock::copyRingCounters (status, ring);
        if (++blocks % blocksPerPass == 0)
            encoder.processPass (false);
    }
    encoder.processPass (true);

    chunksStored = status.chunksStored.load ();
    if (status.verifyFailed.load () != 0 || ring.overrunFrames () != 0)
        std::abort ();
    return threadSeconds () - start;
}

/** libopus with the chunk codec's settings: the 48 kHz minute encoded frame by frame and decoded again. */
double rawOpus ()
{
    const auto& audio = minuteAt (rate48);
    const auto start = threadSeconds ();

    const bench::RawOpusCodec codec (rate48);
    std::vector<float> interleaved (2 * opusFrame), decoded (2 * opusFrame);
    unsigned char packet[4000];
    double sink = 0.0;
    for (int f = 0; f + opusFrame <= audio.getNumSamples (); f += opusFrame)
    {
        for (int i = 0; i < opusFrame; ++i)
        {
            interleaved[static_cast<std::size_t> (2 * i)] = audio.getSample (0, f + i);
            interleaved[static_cast<std::size_t> (2 * i + 1)] = audio.getSample (1, f + i);
        }
        const int length = opus_encode_float (codec.encoder, interleaved.data (), opusFrame, packet, sizeof (packet));
        const int n = opus_decode_float (codec.decoder, packet, length, decoded.data (), opusFrame, 0);
        sink += n > 0 ? decoded[0] : 0.0f;
    }
    benchmark::DoNotOptimize (sink);
    return threadSeconds () - start;
}

/** libFLAC with the settings of the lossless chunks (24 bits, JUCE's writer defaults): the 48 kHz minute as
    one stream, encoded into memory and decoded again. */
double rawFlac ()
{
    const auto& audio = minuteAt (rate48);
    const auto start = threadSeconds ();

    const auto stream = bench::encodeRawFlac24 ({ &audio }, rate48);
    double sink = 0.0;
    auto sum = [&sink] (int samples, const FLAC__int32* const buffer[])
    {
        float left = 0.0f;
        for (int i = 0; i < samples; ++i)
            left += static_cast<float> (buffer[0][i]) * (1.0f / 8388608.0f) +
                    static_cast<float> (buffer[1][i]) * (1.0f / 8388608.0f);
        sink += left;
    };
    bench::decodeRawFlac (stream, sum);
    benchmark::DoNotOptimize (sink);
    return threadSeconds () - start;
}

/** Alternates the two paths each iteration and reports the capture path as the iteration time. The ratio
    compares the fastest run of each: a busy machine slows single runs down, never speeds them up. */
void compare (benchmark::State& state, const std::function<double (std::uint32_t&)>& capture,
              const std::function<double ()>& raw)
{
    double best[2] = { 1.0e30, 1.0e30 };
    double total[2] = {};
    std::uint32_t chunks = 0;
    int turn = 0;
    for (auto _ : state)
    {
        double times[2];
        if (turn++ % 2 == 0)
        {
            times[0] = capture (chunks);
            times[1] = raw ();
        }
        else
        {
            times[1] = raw ();
            times[0] = capture (chunks);
        }
        for (int i = 0; i < 2; ++i)
        {
            best[i] = std::min (best[i], times[i]);
            total[i] += times[i];
        }
        state.SetIterationTime (times[0]);
    }
    state.counters["capture_s"] = best[0];
    state.counters["raw_s"] = best[1];
    state.counters["ratio"] = best[0] / best[1];
    state.counters["ratio_of_means"] = total[0] / total[1];
    state.counters["chunks"] = chunks;
}

void BM_CaptureOpus48k (benchmark::State& state)
{
    compare (
        state, [] (std::uint32_t& n) { return capturePath (48000, false, n); }, rawOpus);
}

void BM_CaptureOpus44k1 (benchmark::State& state)
{
    compare (
        state, [] (std::uint32_t& n) { return capturePath (44100, false, n); }, rawOpus);
}

void BM_CaptureFlac48k (benchmark::State& state)
{
    compare (
        state, [] (std::uint32_t& n) { return capturePath (48000, true, n); }, rawFlac);
}

void BM_CaptureFlac44k1 (benchmark::State& state)
{
    compare (
        state, [] (std::uint32_t& n) { return capturePath (44100, true, n); }, rawFlac);
}

} // namespace

BENCHMARK (BM_CaptureOpus48k)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (5));
BENCHMARK (BM_CaptureOpus44k1)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (5));
BENCHMARK (BM_CaptureFlac48k)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (5));
BENCHMARK (BM_CaptureFlac44k1)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (5));
