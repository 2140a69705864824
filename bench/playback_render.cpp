// Playback costs, each against its baseline in the same run.
//
// Render: one host block (512 frames, stereo, 48 kHz) with 40 published windows (5 peers x 8 streams), each
// mixer's renderBlock as processBlock calls it, against a plain loop that adds 40 pre-decoded buffers into the
// block. Counters: render_ns and baseline_ns per block (fastest run), ratio, and percent_of_block = render_ns as
// a share of the block's 10.67 ms period.
//
// Bake: one 12 s window of 1-beat Opus chunks baked from scratch (decode cache emptied first), against raw
// opus_decode_float of exactly the packets the bake decodes (each chunk's packets after a decoder reset, the
// last 4 packets of its predecessor as priming, the next chunk's first packet as its tail). Counters: bake_ms,
// raw_ms, ratio; ratio_to_chunk_packets compares the bake with decoding only the chunks' own packets.

#include "BenchRuns.h"
#include "ThreadClock.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/playback/PlaybackMixer.h"
#include "engine/timeline/CaptureStatus.h"
#include "support/EncodedChunk.h"

#include <benchmark/benchmark.h>
#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace
{
using namespace kestrove::rewrite;
using bench::threadSeconds;
using engine::Chunk;
using engine::PlaybackMixer;
using testing::encodedChunk;

constexpr double bpm = 120.0;
constexpr int rate = 48000;
constexpr int block = 512;
constexpr int peers = 5;
constexpr int streamsPerPeer = 8;
constexpr int blocksPerRun = 2000;
constexpr double blockPeriodNs = 1.0e9 * block / rate;

/** Music-like audio (a chord with a little noise) at 48 kHz. */
juce::AudioBuffer<float> chord (int samples)
{
    juce::AudioBuffer<float> audio (2, samples);
    std::mt19937 random (5);
    std::normal_distribution<float> noise (0.0f, 0.02f);
    const double freqs[] = { 196.0, 246.94, 293.66, 392.0 };
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < samples; ++i)
        {
            double v = 0.0;
            for (const double f : freqs)
                v += 0.12 * std::sin (2.0 * juce::MathConstants<double>::pi * f * (1.0 + 0.003 * ch) * i / rate);
            audio.setSample (ch, i, static_cast<float> (v) + noise (random));
        }
    return audio;
}

/** A take of 1-beat Opus chunks from beat 0, as the capture path frames them at 120 bpm (25 frames each). */
std::vector<Chunk> opusTake (int beats)
{
    const auto audio = chord ((beats + 1) * 24000);
    engine::AudioChunkPayload opus;
    opus.codecReady ();
    std::vector<Chunk> chunks;
    for (int k = 0; k < beats; ++k)
    {
        juce::AudioBuffer<float> part (2, 24000);
        for (int ch = 0; ch < 2; ++ch)
            part.copyFrom (ch, 0, audio, ch, k * 24000, 24000);
        engine::EncodedPayload encoded;
        opus.encode (part, 24000, encoded);
        Chunk::Key key;
        key.tickStart = k * 960;
        key.tickEnd = (k + 1) * 960;
        chunks.push_back (encodedChunk (key, std::move (encoded)));
    }
    return chunks;
}

/** The Opus packets of a chunk payload (u16 little-endian length, then the packet). */
std::vector<std::pair<const unsigned char*, int>> packetsOf (const Chunk& chunk)
{
    std::vector<std::pair<const unsigned char*, int>> packets;
    const auto* data = static_cast<const unsigned char*> (chunk.payload.getData ());
    const std::size_t size = chunk.payload.getSize ();
    for (std::size_t at = 0; at + 2 <= size;)
    {
        const int length = data[at] | (data[at + 1] << 8);
        if (length == 0 || at + 2 + static_cast<std::size_t> (length) > size)
            break;
        packets.emplace_back (data + at + 2, length);
        at += 2 + static_cast<std::size_t> (length);
    }
    return packets;
}

void BM_Render40Windows (benchmark::State& state)
{
    CaptureStatus transport;
    HostTransportSnapshot snapshot;
    snapshot.bpm = bpm;
    snapshot.isPlaying = true;
    transport.snapshot.publish (snapshot);

    // Every stream plays a copy of the same 8-beat take under its own key.
    const auto take = opusTake (8);
    std::vector<std::unique_ptr<engine::ChunkStore>> stores;
    std::vector<std::unique_ptr<PlaybackMixer>> mixers;
    for (int peer = 1; peer <= peers; ++peer)
    {
        stores.push_back (std::make_unique<engine::ChunkStore> ());
        for (int stream = 0; stream < streamsPerPeer; ++stream)
        {
            for (auto chunk : take)
            {
                chunk.key.peer = static_cast<std::uint32_t> (peer);
                chunk.key.streamId = static_cast<std::uint16_t> (stream);
                stores.back ()->put (std::move (chunk), false);
            }
            auto mixer = engine::makePlaybackMixer (stores.back ().get (), &transport);
            mixer->prepare (static_cast<std::uint32_t> (peer), static_cast<std::uint16_t> (stream), 0, rate);
            mixer->active = true;
            mixer->runCycle ();
            mixers.push_back (std::move (mixer));
        }
    }

    // The baseline's 40 buffers: the same decoded audio, already at the host rate.
    std::vector<juce::AudioBuffer<float>> decoded;
    for (const auto& mixer : mixers)
        decoded.push_back (mixer->getPublishedWindow ()->audio);

    juce::AudioBuffer<float> out (2, block);
    const double blockBeats = block * bpm / (60.0 * rate);
    const int wrapBlocks = static_cast<int> (6.0 / blockBeats);
    double best[2] = { 1e30, 1e30 };

    for (auto _ : state)
    {
        double times[2] {};

        auto start = threadSeconds ();
        for (int b = 0; b < blocksPerRun; ++b)
        {
            out.clear ();
            const double ppq = (b % wrapBlocks) * blockBeats;
            for (auto& mixer : mixers)
                mixer->renderBlock (out, true, 0, ppq);
            benchmark::DoNotOptimize (out.getReadPointer (0));
        }
        times[0] = (threadSeconds () - start) / blocksPerRun;

        start = threadSeconds ();
        for (int b = 0; b < blocksPerRun; ++b)
        {
            out.clear ();
            const int offset = (b % wrapBlocks) * block;
            for (const auto& buffer : decoded)
                for (int ch = 0; ch < 2; ++ch)
                    out.addFrom (ch, 0, buffer, ch, offset, block, 0.8f);
            benchmark::DoNotOptimize (out.getReadPointer (0));
        }
        times[1] = (threadSeconds () - start) / blocksPerRun;

        for (int i = 0; i < 2; ++i)
            best[i] = std::min (best[i], times[i]);
        state.SetIterationTime (times[0]);
    }

    state.counters["render_ns"] = best[0] * 1e9;
    state.counters["baseline_ns"] = best[1] * 1e9;
    state.counters["ratio"] = best[0] / best[1];
    state.counters["percent_of_block"] = 100.0 * best[0] * 1e9 / blockPeriodNs;
}

void BM_BakeOpusWindow12s (benchmark::State& state)
{
    constexpr int beats = 24; // 12 s at 120 bpm
    const auto take = opusTake (beats);
    engine::ChunkStore store;
    CaptureStatus transport;
    PlaybackMixer mixer (&store, &transport);
    mixer.prepare (0, 0, 0, rate);

    PlaybackMixer::WindowBake request;
    request.chunks = std::make_shared<const std::vector<Chunk>> (take);
    request.windowStart = 0;
    request.windowLength = 12 * rate;
    request.noLoop = true;

    std::vector<std::vector<std::pair<const unsigned char*, int>>> packets;
    for (const auto& chunk : take)
        packets.push_back (packetsOf (chunk));

    int error = 0;
    OpusDecoder* decoder = opus_decoder_create (rate, 2, &error);
    std::vector<float> pcm (960 * 2);
    const auto decode = [&] (const std::pair<const unsigned char*, int>& packet)
    { benchmark::DoNotOptimize (opus_decode_float (decoder, packet.first, packet.second, pcm.data (), 960, 0)); };

    double best[3] = { 1e30, 1e30, 1e30 };

    for (auto _ : state)
    {
        double times[3] {};

        auto start = threadSeconds ();
        {
            const std::lock_guard<std::mutex> lock (mixer.getBakeMutex ());
            mixer.clearDecodedCache ();
            mixer.bakeWindow (bpm, &request);
        }
        times[0] = threadSeconds () - start;
        mixer.destroyWindow (request.result);
        request.result = nullptr;

        start = threadSeconds ();
        for (std::size_t i = 0; i < packets.size (); ++i)
        {
            opus_decoder_ctl (decoder, OPUS_RESET_STATE);
            if (i > 0)
            {
                const auto& previous = packets[i - 1];
                for (std::size_t p = previous.size () - std::min<std::size_t> (4, previous.size ());
                     p < previous.size (); ++p)
                    decode (previous[p]);
            }
            for (const auto& packet : packets[i])
                decode (packet);
            if (i + 1 < packets.size ())
                decode (packets[i + 1].front ());
        }
        times[1] = threadSeconds () - start;

        start = threadSeconds ();
        for (const auto& chunkPackets : packets)
        {
            opus_decoder_ctl (decoder, OPUS_RESET_STATE);
            for (const auto& packet : chunkPackets)
                decode (packet);
        }
        times[2] = threadSeconds () - start;

        for (int i = 0; i < 3; ++i)
            best[i] = std::min (best[i], times[i]);
        state.SetIterationTime (times[0]);
    }

    opus_decoder_destroy (decoder);
    state.counters["bake_ms"] = best[0] * 1e3;
    state.counters["raw_ms"] = best[1] * 1e3;
    state.counters["ratio"] = best[0] / best[1];
    state.counters["ratio_to_chunk_packets"] = best[0] / best[2];
}

} // namespace

BENCHMARK (BM_Render40Windows)
    ->UseManualTime()
    ->Unit (benchmark::kMicrosecond)
    ->Iterations (kestrove::rewrite::bench::runs (10));
BENCHMARK (BM_BakeOpusWindow12s)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (10));
