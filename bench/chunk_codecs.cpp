// One minute of stereo 48 kHz audio encoded and decoded through the chunk codecs, against libopus and libFLAC
// called directly on the same samples in the same run; and chunk store put/get rates over 100000 keys.
//
// Codec counters (fastest run of each path, thread CPU time): ratio = chunk path / one plain continuous codec
// stream (everything chunking costs: per-chunk streams, prediction-free first packets, decoder priming, the
// layer's own code); ratio_same_calls = chunk path / the same codec calls made directly (only what the layer's
// own code and JUCE's FLAC wrapper add); ratio_of_means = the same as ratio over the mean run times.

#include "BenchRuns.h"
#include "RawCodecs.h"
#include "ThreadClock.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "support/EncodedChunk.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <random>

namespace
{
using namespace kestrove::rewrite;
using bench::threadSeconds;
using testing::encodedChunk;
using Clock = std::chrono::steady_clock;

constexpr int sampleRate = 48000;
constexpr int totalSamples = 60 * sampleRate;
constexpr int chunkSamples = 2 * sampleRate; // two seconds: one beat at 30 bpm, eight beats at 240 bpm
constexpr int chunkCount = totalSamples / chunkSamples;
constexpr int frame = 960;

/** One minute of music-like test audio (chords with some noise), cut into chunk-sized planar buffers. */
const std::vector<juce::AudioBuffer<float>>& testChunks ()
{
    static const auto chunks = []
    {
        std::vector<juce::AudioBuffer<float>> parts;
        std::mt19937 random (5);
        std::normal_distribution<float> noise (0.0f, 0.02f);
        const double freqs[] = { 220.0, 277.18, 329.63, 440.0 };

        for (int c = 0; c < chunkCount; ++c)
        {
            juce::AudioBuffer<float> part (2, chunkSamples);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < chunkSamples; ++i)
                {
                    const double t = (double) (c * chunkSamples + i) / sampleRate;
                    double v = 0.0;
                    for (int k = 0; k < 4; ++k)
                        v +=
                            0.12 * std::sin (2.0 * juce::MathConstants<double>::pi * freqs[k] * (1.0 + 0.002 * ch) * t);
                    part.setSample (ch, i, (float) v + noise (random));
                }
            parts.push_back (std::move (part));
        }
        return parts;
    }();
    return chunks;
}

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now () - start).count ();
}

/** Where decoded audio goes, in every path alike: planar, one minute. */
struct Output
{
    Output () : audio (2, totalSamples) {}

    void add (const float* left, const float* right, int count)
    {
        count = std::min (count, totalSamples - at);
        std::copy (left, left + count, audio.getWritePointer (0, at));
        std::copy (right, right + count, audio.getWritePointer (1, at));
        at += count;
    }

    juce::AudioBuffer<float> audio;
    int at = 0;
};

//==============================================================================
// Opus

double opusThroughChunks (engine::AudioChunkPayload& codec)
{
    const auto start = threadSeconds ();
    std::vector<engine::Chunk> chunks;

    for (const auto& part : testChunks ())
    {
        engine::EncodedPayload encoded;
        codec.encode (part, chunkSamples, encoded);
        chunks.push_back (encodedChunk ({}, std::move (encoded)));
    }

    Output out;
    for (std::size_t i = 0; i < chunks.size (); ++i)
    {
        if (! codec.validate (chunks[i]))
            std::abort ();
        codec.resetDecoder ();
        if (i > 0)
            codec.primeDecoder (chunks[i - 1]);
        codec.decodeAll (chunks[i],
                         [&] (const juce::AudioBuffer<float>& block, int count)
                         {
                             out.add (block.getReadPointer (0), block.getReadPointer (1), count);
                             return true;
                         });
    }

    benchmark::DoNotOptimize (out.audio.getReadPointer (0));
    return threadSeconds () - start;
}

struct RawOpus
{
    /** sameCalls: per chunk a prediction-free first packet, and a decoder reset primed with the last four
        packets of the previous chunk, as the chunk path does. Otherwise one continuous stream. */
    double run (bool sameCalls)
    {
        const auto start = threadSeconds ();
        std::vector<std::vector<std::vector<unsigned char>>> packets;
        std::vector<float> interleaved (frame * 2);
        unsigned char packet[4000];

        for (const auto& part : testChunks ())
        {
            auto& chunkPackets = packets.emplace_back ();
            for (int f = 0; f < chunkSamples / frame; ++f)
            {
                const float* left = part.getReadPointer (0, f * frame);
                const float* right = part.getReadPointer (1, f * frame);
                for (int i = 0; i < frame; ++i)
                {
                    interleaved[(std::size_t) (2 * i)] = left[i];
                    interleaved[(std::size_t) (2 * i + 1)] = right[i];
                }
                if (sameCalls)
                    opus_encoder_ctl (codec.encoder, OPUS_SET_PREDICTION_DISABLED (f == 0 ? 1 : 0));
                const int length = opus_encode_float (codec.encoder, interleaved.data (), frame, packet, 4000);
                chunkPackets.emplace_back (packet, packet + length);
            }
        }

        Output out;
        std::vector<float> left (frame), right (frame);
        const auto decode = [&] (const std::vector<unsigned char>& p, bool keep)
        {
            const int n =
                opus_decode_float (codec.decoder, p.data (), (opus_int32) p.size (), interleaved.data (), frame, 0);
            if (! keep)
                return;
            for (int i = 0; i < n; ++i)
            {
                left[(std::size_t) i] = interleaved[(std::size_t) (2 * i)];
                right[(std::size_t) i] = interleaved[(std::size_t) (2 * i + 1)];
            }
            out.add (left.data (), right.data (), n);
        };

        for (std::size_t c = 0; c < packets.size (); ++c)
        {
            if (sameCalls)
            {
                opus_decoder_ctl (codec.decoder, OPUS_RESET_STATE);
                if (c > 0)
                    for (std::size_t p = packets[c - 1].size () - 4; p < packets[c - 1].size (); ++p)
                        decode (packets[c - 1][p], false);
            }
            for (const auto& p : packets[c])
                decode (p, true);
        }

        benchmark::DoNotOptimize (out.audio.getReadPointer (0));
        return threadSeconds () - start;
    }

    bench::RawOpusCodec codec { sampleRate };
};

//==============================================================================
// FLAC

double flacThroughChunks (engine::FlacAudioChunkPayload& codec)
{
    const auto start = threadSeconds ();
    std::vector<engine::Chunk> chunks;

    for (const auto& part : testChunks ())
    {
        engine::EncodedPayload encoded;
        codec.encode (part, chunkSamples, encoded);
        chunks.push_back (encodedChunk ({}, std::move (encoded), true));
    }

    Output out;
    for (const auto& chunk : chunks)
    {
        if (! codec.validate (chunk))
            std::abort ();
        codec.decodeAll (chunk,
                         [&] (const juce::AudioBuffer<float>& block, int count)
                         {
                             out.add (block.getReadPointer (0), block.getReadPointer (1), count);
                             return true;
                         });
    }

    benchmark::DoNotOptimize (out.audio.getReadPointer (0));
    return threadSeconds () - start;
}

/** libFLAC with the settings JUCE's FLAC writer applies, on memory streams. */
struct RawFlac
{
    static void decode (const std::vector<FLAC__byte>& stream, Output& out)
    {
        std::vector<float> left, right;
        auto copy = [&] (int count, const FLAC__int32* const buffer[])
        {
            left.resize ((std::size_t) count);
            right.resize ((std::size_t) count);
            for (int i = 0; i < count; ++i)
            {
                left[(std::size_t) i] = (float) buffer[0][i] * (1.0f / 8388608.0f);
                right[(std::size_t) i] = (float) buffer[1][i] * (1.0f / 8388608.0f);
            }
            out.add (left.data (), right.data (), count);
        };
        bench::decodeRawFlac (stream, copy);
    }

    /** sameCalls: one stream per chunk as the chunk path makes; otherwise one stream for the minute. */
    static double run (bool sameCalls)
    {
        const auto start = threadSeconds ();
        std::vector<std::vector<FLAC__byte>> streams;

        if (sameCalls)
            for (const auto& part : testChunks ())
                streams.push_back (bench::encodeRawFlac24 ({ &part }, sampleRate));
        else
        {
            std::vector<const juce::AudioBuffer<float>*> all;
            for (const auto& part : testChunks ())
                all.push_back (&part);
            streams.push_back (bench::encodeRawFlac24 (all, sampleRate));
        }

        Output out;
        for (const auto& stream : streams)
            decode (stream, out);

        benchmark::DoNotOptimize (out.audio.getReadPointer (0));
        return threadSeconds () - start;
    }
};

/** Runs the three paths in rotating order each iteration and reports the chunk path as the iteration time.
    The ratios compare the fastest run of each path, measured in thread CPU time: other processes on a busy
    machine slow single runs down, never speed them up. */
void compare (benchmark::State& state, const std::function<double ()>& chunkPath, const std::function<double ()>& raw,
              const std::function<double ()>& sameCalls)
{
    double best[3] = { 1.0e30, 1.0e30, 1.0e30 };
    double total[3] = {};
    int turn = 0;

    for (auto _ : state)
    {
        double times[3] = {};
        for (int k = 0; k < 3; ++k)
        {
            const int which = (turn + k) % 3;
            times[which] = which == 0 ? chunkPath () : (which == 1 ? raw () : sameCalls ());
        }
        ++turn;

        for (int i = 0; i < 3; ++i)
        {
            best[i] = std::min (best[i], times[i]);
            total[i] += times[i];
        }
        state.SetIterationTime (times[0]);
    }

    state.counters["chunk_s"] = best[0];
    state.counters["raw_s"] = best[1];
    state.counters["ratio"] = best[0] / best[1];
    state.counters["ratio_same_calls"] = best[0] / best[2];
    state.counters["ratio_of_means"] = total[0] / total[1];
}

void BM_OpusMinuteThroughChunksVsLibopus (benchmark::State& state)
{
    testChunks ();
    engine::AudioChunkPayload codec;
    if (! codec.codecReady ())
    {
        state.SkipWithError ("Opus codec did not open");
        return;
    }

    RawOpus continuous, sameCalls;
    compare (
        state, [&] { return opusThroughChunks (codec); }, [&] { return continuous.run (false); },
        [&] { return sameCalls.run (true); });
}

void BM_FlacMinuteThroughChunksVsLibflac (benchmark::State& state)
{
    testChunks ();
    engine::FlacAudioChunkPayload codec;
    compare (
        state, [&] { return flacThroughChunks (codec); }, [] { return RawFlac::run (false); },
        [] { return RawFlac::run (true); });

    // The FNV-1a content hash over every FLAC byte is serial by nature (a multiply per byte); report its
    // share of the plain codec's cost, since it is the bulk of what lossless chunks add.
    std::vector<juce::MemoryBlock> payloads;
    for (const auto& part : testChunks ())
    {
        engine::EncodedPayload encoded;
        codec.encode (part, chunkSamples, encoded);
        payloads.push_back (std::move (encoded.bytes));
    }

    double bestHash = 1.0e30;
    for (int run = 0; run < 5; ++run)
    {
        const auto start = threadSeconds ();
        std::uint64_t combined = 0;
        for (const auto& payload : payloads)
            combined ^= engine::fnv1a64 (payload.getData (), payload.getSize ());
        benchmark::DoNotOptimize (combined);
        bestHash = std::min (bestHash, threadSeconds () - start);
    }

    state.counters["content_hash_share"] = bestHash / state.counters["raw_s"].value;
}

//==============================================================================
// Store

constexpr int storeKeys = 100000;
constexpr std::size_t storePayloadBytes = 256;

engine::Chunk storeChunk (int index)
{
    engine::Chunk chunk;
    chunk.key.peer = (std::uint32_t) (index % 3);
    chunk.key.streamId = (std::uint16_t) (index % 7);
    chunk.key.tickStart = index * 960;
    chunk.key.tickEnd = index * 960 + 960;
    chunk.payload.setSize (storePayloadBytes, true);
    static_cast<std::uint8_t*> (chunk.payload.getData ())[0] = (std::uint8_t) index;
    chunk.contentHash = engine::fnv1a64 (chunk.payload.getData (), chunk.payload.getSize ());
    chunk.frames = 1;
    return chunk;
}

void BM_ChunkStorePutGet100000Keys (benchmark::State& state)
{
    double putSeconds = 0.0, getSeconds = 0.0, mapPutSeconds = 0.0, mapGetSeconds = 0.0;

    for (auto _ : state)
    {
        state.PauseTiming ();
        std::vector<engine::Chunk> chunks;
        std::vector<engine::Chunk::Key> keys;
        for (int i = 0; i < storeKeys; ++i)
        {
            chunks.push_back (storeChunk (i));
            keys.push_back (chunks.back ().key);
        }
        auto mapChunks = chunks;
        auto store = std::make_unique<engine::ChunkStore> ();
        auto plain = std::make_unique<std::map<engine::Chunk::Key, engine::Chunk>> ();
        std::mutex plainMutex;
        engine::Chunk out;
        state.ResumeTiming ();

        auto start = Clock::now ();
        for (auto& chunk : chunks)
            store->put (std::move (chunk), false);
        putSeconds += secondsSince (start);

        start = Clock::now ();
        for (const auto& key : keys)
            benchmark::DoNotOptimize (store->get (key, out));
        getSeconds += secondsSince (start);

        // Baseline: a plain ordered map under a mutex doing the same moves and copies.
        start = Clock::now ();
        for (auto& chunk : mapChunks)
        {
            const std::lock_guard<std::mutex> lock (plainMutex);
            plain->emplace (chunk.key, std::move (chunk));
        }
        mapPutSeconds += secondsSince (start);

        start = Clock::now ();
        for (const auto& key : keys)
        {
            const std::lock_guard<std::mutex> lock (plainMutex);
            out = plain->find (key)->second;
            benchmark::DoNotOptimize (out);
        }
        mapGetSeconds += secondsSince (start);

        state.PauseTiming ();
        store.reset ();
        plain.reset ();
        state.ResumeTiming ();
    }

    const double n = (double) state.iterations () * storeKeys;
    state.counters["put_ops_per_s"] = n / putSeconds;
    state.counters["get_ops_per_s"] = n / getSeconds;
    state.counters["put_ratio_vs_map"] = putSeconds / mapPutSeconds;
    state.counters["get_ratio_vs_map"] = getSeconds / mapGetSeconds;
}

} // namespace

BENCHMARK (BM_OpusMinuteThroughChunksVsLibopus)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->MinTime (kestrove::rewrite::bench::minSeconds (3.0));
BENCHMARK (BM_FlacMinuteThroughChunksVsLibflac)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->MinTime (kestrove::rewrite::bench::minSeconds (3.0));
BENCHMARK (BM_ChunkStorePutGet100000Keys)
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (5));
