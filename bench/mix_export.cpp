// The session mix writer against its baseline in the same run.
//
// Export: a 10-minute mix of three lanes (two FLAC, one Opus, 1-beat chunks at 120 bpm, 48 kHz) rendered to a
// FLAC file by engine::MixExporter::renderSessionToFile through the lanes' playback mixers (one pass: the mix
// does not clip, so it is not rendered again to level-match it). Baseline: the same chunks each decoded once
// with the payload codecs, summed per beat and written with JUCE's FLAC writer. CPU time of the whole process:
// the export encodes and writes on a writer thread of its own while it renders, the baseline does all of its
// work on the calling thread, and nothing else in the process runs meanwhile. Counters: export_s, baseline_s,
// ratio (the target is at most 3).
//
// Memory: the peak resident memory an export adds beyond the session it renders (the stores' payloads and
// the mixers' pinned copies of them are in place before the peak is reset), for a 10- and a 60-minute
// session of the same three lanes of near-silence (so the payloads stay small and do not dominate).
// Counters: growth_10_mb, growth_60_mb, ratio (the target is at most 1.1).

#include "BenchRuns.h"
#include "ThreadClock.h"
#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/playback/MixExporter.h"
#include "engine/playback/PlaybackMixer.h"
#include "support/EncodedChunk.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace
{
using namespace kestrove::rewrite;
using engine::Chunk;

constexpr int rate = 48000;
constexpr int beatSamples = 24000;
const int beats = kestrove::rewrite::bench::workload (1200, 60);
constexpr int lanes = 3;

/** One beat of music-like audio (a chord with a little noise), different per lane; level 0 is near-silence. */
juce::AudioBuffer<float> beatAudio (int lane, int k, std::mt19937& random, float level = 1.0f)
{
    juce::AudioBuffer<float> audio (2, beatSamples);
    std::normal_distribution<float> noise (0.0f, 0.02f * level);
    const double root = 196.0 * (1.0 + 0.25 * lane);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < beatSamples; ++i)
        {
            const double t = static_cast<double> (k * beatSamples + i) / rate;
            double v = 0.0;
            for (const double ratio : { 1.0, 1.26, 1.5 })
                v += 0.1 * level * std::sin (2.0 * juce::MathConstants<double>::pi * root * ratio * t);
            audio.setSample (ch, i, static_cast<float> (v) + noise (random));
        }
    return audio;
}

struct Session
{
    std::vector<std::unique_ptr<engine::ChunkStore>> stores;
    std::vector<std::vector<Chunk>> chunks;

    explicit Session (int beatCount = beats, float level = 1.0f)
    {
        std::mt19937 random (3);
        for (int lane = 0; lane < lanes; ++lane)
        {
            const bool lossless = lane < 2;
            engine::AudioChunkPayload opus;
            engine::FlacAudioChunkPayload flac;
            opus.codecReady();
            engine::ChunkPayload& codec = lossless ? static_cast<engine::ChunkPayload&> (flac) : opus;
            stores.push_back (std::make_unique<engine::ChunkStore>());
            chunks.emplace_back();

            for (int k = 0; k < beatCount; ++k)
            {
                engine::EncodedPayload encoded;
                codec.encode (beatAudio (lane, k, random, level), beatSamples, encoded);
                Chunk::Key key;
                key.peer = static_cast<std::uint32_t> (lane);
                key.tickStart = k * engine::ticksPerBeat;
                key.tickEnd = (k + 1) * engine::ticksPerBeat;
                auto chunk = testing::encodedChunk (key, std::move (encoded), lossless);
                chunks.back().push_back (chunk);
                stores.back()->put (std::move (chunk), false);
            }
        }
    }
};

Session& session()
{
    static Session s;
    return s;
}

/** Export mixers over a session's stores, each with its chunk set pinned (the payload copies an export
    holds for its whole run). */
struct ExportMixers
{
    std::vector<std::unique_ptr<engine::PlaybackMixer>> mixers;
    std::vector<engine::MixExporter::Source> sources;

    explicit ExportMixers (Session& s)
    {
        for (int lane = 0; lane < lanes; ++lane)
        {
            mixers.push_back (std::make_unique<engine::PlaybackMixer> (s.stores[(std::size_t) lane].get(), nullptr));
            mixers.back()->prepare (static_cast<std::uint32_t> (lane), 0, 0, rate);
            mixers.back()->gain = 0.3f;
            mixers.back()->pinChunkSet (120.0);
            sources.push_back ({ mixers.back().get() });
        }
    }
};

double exportSeconds (const juce::File& target)
{
    ExportMixers m (session());
    const auto start = bench::processSeconds();
    const auto result = engine::MixExporter::renderSessionToFile (m.sources, 120.0, rate, target, true, {}, {});
    const auto seconds = bench::processSeconds() - start;
    return result.ok ? seconds : -1.0;
}

/** A /proc/self/status field in kB. */
double statusKb (const char* field)
{
    const auto lines = juce::StringArray::fromLines (juce::File ("/proc/self/status").loadFileAsString());
    for (const auto& line : lines)
        if (line.startsWith (field))
            return line.fromFirstOccurrenceOf (":", false, false).trim().getDoubleValue();
    return 0.0;
}

/** Peak resident memory an export of a session of that many minutes adds, in MB. */
double exportGrowthMb (int minutes, const juce::File& target)
{
    Session s (minutes * 120, 0.001f);
    ExportMixers m (s);
    // Resets the peak-resident mark to the current resident size.
    juce::File ("/proc/self/clear_refs").replaceWithText ("5");
    const double base = statusKb ("VmRSS");
    const auto result = engine::MixExporter::renderSessionToFile (m.sources, 120.0, rate, target, true, {}, {});
    const double peak = statusKb ("VmHWM");
    return result.ok ? (peak - base) / 1024.0 : -1.0;
}

double baselineSeconds (const juce::File& target)
{
    auto& s = session();
    const auto start = bench::processSeconds();
    engine::AudioChunkPayload opus;
    engine::FlacAudioChunkPayload flac;
    opus.codecReady();

    juce::FlacAudioFormat format;
    target.deleteFile();
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (new juce::FileOutputStream (target), rate, 2, 24, {}, 0));
    juce::AudioBuffer<float> sum (2, beatSamples);

    for (int k = 0; k < beats; ++k)
    {
        sum.clear();
        for (int lane = 0; lane < lanes; ++lane)
        {
            const auto& chunk = s.chunks[(std::size_t) lane][(std::size_t) k];
            engine::ChunkPayload& codec = chunk.lossless ? static_cast<engine::ChunkPayload&> (flac) : opus;
            codec.resetDecoder();
            int at = 0;
            codec.decodeAll (chunk,
                             [&sum, &at] (const juce::AudioBuffer<float>& decoded, int n)
                             {
                                 const int count = std::min (n, beatSamples - at);
                                 for (int ch = 0; ch < 2 && count > 0; ++ch)
                                     sum.addFrom (ch, at, decoded, ch, 0, count, 0.3f);
                                 at += std::max (0, count);
                                 return true;
                             });
        }
        writer->writeFromAudioSampleBuffer (sum, 0, beatSamples);
    }
    writer.reset();
    return bench::processSeconds() - start;
}

void BM_MixExport10Minutes (benchmark::State& state)
{
    const juce::TemporaryFile exported (".flac");
    const juce::TemporaryFile baseline (".flac");
    session();

    double exportS = 0.0;
    double baselineS = 0.0;
    for (auto _ : state)
    {
        exportS = exportSeconds (exported.getFile());
        baselineS = baselineSeconds (baseline.getFile());
    }

    state.counters["export_s"] = exportS;
    state.counters["baseline_s"] = baselineS;
    state.counters["ratio"] = baselineS > 0.0 ? exportS / baselineS : 0.0;
}

BENCHMARK (BM_MixExport10Minutes)->Iterations (kestrove::rewrite::bench::runs (1))->Unit (benchmark::kSecond);

void BM_MixExportMemory (benchmark::State& state)
{
    const juce::TemporaryFile exported (".flac");
    double ten = 0.0;
    double sixty = 0.0;
    for (auto _ : state)
    {
        ten = exportGrowthMb (bench::workload (10, 1), exported.getFile());
        sixty = exportGrowthMb (bench::workload (60, 2), exported.getFile());
    }

    state.counters["growth_10_mb"] = ten;
    state.counters["growth_60_mb"] = sixty;
    state.counters["ratio"] = ten > 0.0 ? sixty / ten : 0.0;
}

BENCHMARK (BM_MixExportMemory)->Iterations (kestrove::rewrite::bench::runs (1))->Unit (benchmark::kSecond);

} // namespace
