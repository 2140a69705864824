// The cache export against its baseline in the same run.
//
// Export: ExportService::exportCacheFiles of a processor whose own store holds 1000 one-beat keys at 120 bpm,
// each with an older retained take (2000 takes; even keys Opus, odd keys FLAC), into a fresh folder as FLAC:
// the lane's stem, 2000 take files, the manifest and the README. Baseline: the same 2000 takes each decoded
// with the payload codecs (reset per take, Opus primed across contiguous current takes, as the export does)
// and written with JUCE's FLAC writer directly. Wall time: what a musician waits for (the export decodes on
// its worker and writes its files on writer threads of its own while this thread delivers its messages; the
// baseline does everything on this thread). CPU time: every thread of the process, so the export's worker and
// writer threads count as the baseline's one thread does. Counters: ratio (wall; the target is at most 1.3; the
// stem the export also renders is in its time, not in the baseline's), cpu_ratio, and each side's best wall and
// CPU seconds.

#include "AlternatingCompare.h"
#include "BenchRuns.h"
#include "ScratchSettings.h"
#include "ThreadClock.h"
#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "plugin/PluginProcessor.h"
#include "plugin/ProcessorTestSupport.h"
#include "support/EncodedChunk.h"
#include "support/TestEnvironment.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <thread>

namespace
{
using namespace kestrove::rewrite;

const int keys = kestrove::rewrite::bench::workload (1000, 50);
constexpr int beatSamples = 24000;

double wallSeconds()
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

juce::AudioBuffer<float> beatAudio (int k, float level)
{
    juce::AudioBuffer<float> audio (2, beatSamples);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < beatSamples; ++i)
            audio.setSample (c, i,
                             level * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi *
                                                                   (220.0 + 20.0 * (k % 7) + 3.0 * c) *
                                                                   (k * beatSamples + i) / 48000.0)));
    return audio;
}

engine::Chunk encode (engine::ChunkPayload& codec, const juce::AudioBuffer<float>& audio, int k, bool lossless)
{
    engine::EncodedPayload encoded;
    codec.encode (audio, beatSamples, encoded);
    engine::Chunk::Key key;
    key.tickStart = k * engine::ticksPerBeat;
    key.tickEnd = (k + 1) * engine::ticksPerBeat;
    return testing::encodedChunk (key, std::move (encoded), lossless);
}

/** Decodes every take with the payload codecs and writes each with JUCE's FLAC writer. */
void baseline (engine::ChunkStore& store, const juce::File& folder)
{
    engine::AudioChunkPayload opus;
    engine::FlacAudioChunkPayload flac;
    opus.codecReady();
    juce::FlacAudioFormat format;
    std::vector<engine::Chunk> versions;
    std::optional<engine::Chunk> previous;
    int index = 0;

    for (const auto& key : store.allKeys())
    {
        store.getWithVersions (key, versions);
        for (std::size_t v = 0; v < versions.size(); ++v)
        {
            const auto& take = versions[v];
            engine::ChunkPayload& codec = take.lossless ? static_cast<engine::ChunkPayload&> (flac) : opus;
            const int frames = codec.frameCount (take);
            juce::AudioBuffer<float> buffer (2, frames * 960);
            int position = 0;
            codec.resetDecoder();
            if (v == 0 && previous.has_value() && previous->lossless == take.lossless &&
                previous->key.tickEnd == take.key.tickStart)
                codec.primeDecoder (*previous);
            codec.decodeAll (take,
                             [&] (const juce::AudioBuffer<float>& block, int count)
                             {
                                 const int n = std::min (count, buffer.getNumSamples() - position);
                                 for (int c = 0; c < 2; ++c)
                                     buffer.copyFrom (c, position, block, std::min (c, block.getNumChannels() - 1), 0,
                                                      n);
                                 position += n;
                                 return true;
                             });
            auto stream = std::make_unique<juce::FileOutputStream> (
                folder.getChildFile ("take" + juce::String (index++) + ".flac"));
            std::unique_ptr<juce::AudioFormatWriter> writer (
                format.createWriterFor (stream.get(), 48000.0, 2, 24, {}, 0));
            stream.release();
            writer->writeFromAudioSampleBuffer (buffer, 0, position);
        }
        previous = versions.front();
    }
}

void BM_CacheExport (benchmark::State& state)
{
    bench::useScratchSettings();
    const juce::ScopedJuceInitialiser_GUI gui;
    testing::TempDir dir { "tv-bench-cache" };
    PluginProcessor processor (false);
    processor.setRateAndBufferSizeDetails (48000.0, 512);

    {
        engine::AudioChunkPayload opus;
        engine::FlacAudioChunkPayload flac;
        opus.codecReady();
        for (int k = 0; k < keys; ++k)
        {
            const bool lossless = k % 2 == 1;
            engine::ChunkPayload& codec = lossless ? static_cast<engine::ChunkPayload&> (flac) : opus;
            processor.getOwnStore().put (encode (codec, beatAudio (k, 0.2f), k, lossless), false);
            processor.getOwnStore().put (encode (codec, beatAudio (k, 0.4f), k, lossless), false);
        }
    }

    int run = 0;
    double exportCpu = 1.0e30, baselineCpu = 1.0e30, exportWall = 1.0e30, baselineWall = 1.0e30;
    kestrove::rewrite::bench::compare (
        state,
        [&]
        {
            const auto folder = dir.path().getChildFile ("export" + juce::String (run++));
            bool done = false;
            const double start = wallSeconds();
            const double startCpu = bench::processSeconds();
            processor.getExporter().exportCacheFiles (
                folder, true, "Me", {}, [&done] (const ExportService::CacheExportOutcome&) { done = true; });
            while (! done)
            {
                testing::pumpMessages();
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
            const double seconds = wallSeconds() - start;
            exportCpu = std::min (exportCpu, bench::processSeconds() - startCpu);
            exportWall = std::min (exportWall, seconds);
            folder.deleteRecursively();
            return seconds;
        },
        [&]
        {
            const auto folder = dir.path().getChildFile ("baseline" + juce::String (run++));
            folder.createDirectory();
            const double start = wallSeconds();
            const double startCpu = bench::processSeconds();
            baseline (processor.getOwnStore(), folder);
            const double seconds = wallSeconds() - start;
            baselineCpu = std::min (baselineCpu, bench::processSeconds() - startCpu);
            baselineWall = std::min (baselineWall, seconds);
            folder.deleteRecursively();
            return seconds;
        });
    state.counters["cpu_ratio"] = exportCpu / baselineCpu;
    state.counters["export_cpu_s"] = exportCpu;
    state.counters["baseline_cpu_s"] = baselineCpu;
    state.counters["export_wall_s"] = exportWall;
    state.counters["baseline_wall_s"] = baselineWall;
}

BENCHMARK (BM_CacheExport)->Iterations (kestrove::rewrite::bench::runs (3))->UseManualTime()->Unit (benchmark::kSecond);

} // namespace
