// The cell preview's cost in the audio callback.
//
// processBlock with a preview playing: one host block (512 frames, stereo, 48 kHz) through
// PluginProcessor::processBlock with the capture gate open, the own lane and five peer lanes playing baked windows
// of 1-beat Opus takes, and a preview of the own take (4 s, decoded at the host rate) added to the output.
// Baseline: the same callback with no preview playing (the take decoded and ended at once), timed alternately in the
// same run.
// Both are timed on the calling thread's CPU clock, one run of each per iteration in alternating order; counters:
// preview_ns and none_ns per block (medians of the runs) and ratio, the median of the iterations' own
// preview / none ratios, which is to stay at or below 1.05. A pair timed back to back shares the machine's state
// of the moment, and the median leaves out the pairs a busy neighbour or a frequency step spoiled, where the
// fastest run of each arm came from different moments.

#include "BenchRuns.h"
#include "ThreadClock.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "plugin/PluginProcessor.h"
#include "support/EncodedChunk.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace
{
using namespace kestrove::rewrite;
using bench::threadSeconds;
using testing::encodedChunk;

constexpr double rate = 48000.0;
constexpr int block = 512;
constexpr int beats = 8;
constexpr int peers = 5;
// A run stays inside the 4 s preview: 50 blocks to warm the caches the preview's decoding pushed out, then 300
// timed blocks, are 3.7 s.
constexpr int warmBlocks = 50;
constexpr int blocksPerRun = 300;

std::vector<engine::Chunk> noiseTake (std::uint32_t peer, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> noise (-0.3f, 0.3f);
    engine::AudioChunkPayload opus;
    opus.codecReady();
    std::vector<engine::Chunk> chunks;
    for (int k = 0; k < beats; ++k)
    {
        juce::AudioBuffer<float> part (2, 24000);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 24000; ++i)
                part.setSample (ch, i, noise (random));
        engine::EncodedPayload encoded;
        opus.encode (part, 24000, encoded);
        engine::Chunk::Key key;
        key.peer = peer;
        key.tickStart = k * engine::ticksPerBeat;
        key.tickEnd = (k + 1) * engine::ticksPerBeat;
        chunks.push_back (encodedChunk (key, std::move (encoded)));
    }
    return chunks;
}

double median (std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    const auto middle = values.begin() + (std::ptrdiff_t) (values.size() / 2);
    std::nth_element (values.begin(), middle, values.end());
    if (values.size() % 2 == 1)
        return *middle;
    return (*middle + *std::max_element (values.begin(), middle)) / 2.0;
}

class LoopingPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setBpm (120.0);
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setPpqPosition (ppq);
        info.setTimeInSamples (samples);
        info.setIsLooping (true);
        info.setLoopPoints (LoopPoints { 0.0, static_cast<double> (beats) });
        return info;
    }

    void advance (int frames)
    {
        samples += frames;
        ppq += frames * 2.0 / rate;
        if (ppq >= beats)
            ppq -= beats;
    }

    double ppq = 0.0;
    std::int64_t samples = 0;
};

void BM_ProcessBlockWithPreviewVsNone (benchmark::State& state)
{
    const auto scratch = juce::File::createTempFile ("tavorine-bench");
    scratch.createDirectory();
    ::setenv ("TAVORINE_SETTINGS_DIR", scratch.getFullPathName().toRawUTF8(), 1);

    {
        PluginProcessor processor (false);
        auto& slots = processor.getPeerSlots();
        std::vector<engine::Chunk::Key> ownKeys;
        for (auto chunk : noiseTake (0, 1))
        {
            ownKeys.push_back (chunk.key);
            processor.getOwnStore().put (std::move (chunk), false);
        }
        for (std::uint32_t slot = 1; slot <= peers; ++slot)
        {
            slots.ensureSlot (static_cast<int> (slot));
            slots.withStore (static_cast<int> (slot),
                             [slot] (engine::ChunkStore& store)
                             {
                                 for (auto chunk : noiseTake (slot, 10 + slot))
                                     store.put (std::move (chunk), false);
                             });
        }

        LoopingPlayHead playHead;
        processor.setPlayHead (&playHead);
        processor.setRateAndBufferSizeDetails (rate, block);
        processor.prepareToPlay (rate, block);
        processor.openCaptureGate ("chose to work solo");

        std::vector<engine::PlaybackMixer*> mixers { &processor.getOwnLaneMixer() };
        for (int slot = 1; slot <= peers; ++slot)
            slots.withSlot (slot, [&mixers] (engine::PeerSlot& peer) { mixers.push_back (peer.mainMixer.get()); });

        juce::AudioBuffer<float> io (2, block);
        juce::MidiBuffer midi;
        processor.processBlock (io, midi);
        for (int waited = 0; waited < 5000; waited += 10)
        {
            bool ready = true;
            for (auto* mixer : mixers)
                ready = ready && mixer->getPublishedWindow() != nullptr && ! mixer->isWindowEmpty();
            if (ready)
                break;
            juce::Thread::sleep (10);
        }

        std::mt19937 random (3);
        std::uniform_real_distribution<float> noise (-0.3f, 0.3f);
        juce::AudioBuffer<float> input (2, block);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; ++i)
                input.setSample (ch, i, noise (random));

        auto& player = processor.getPreviewPlayer();
        const auto run = [&]
        {
            for (int n = 0; n < warmBlocks; ++n)
            {
                io.makeCopyOf (input, true);
                processor.processBlock (io, midi);
                playHead.advance (block);
            }
            const double start = threadSeconds();
            for (int n = 0; n < blocksPerRun; ++n)
            {
                io.makeCopyOf (input, true);
                processor.processBlock (io, midi);
                playHead.advance (block);
            }
            benchmark::DoNotOptimize (io.getReadPointer (0));
            return (threadSeconds() - start) / blocksPerRun;
        };

        std::vector<double> times[2];
        std::vector<double> ratios;
        bool previewFirst = true;
        bool previewHeard = true;
        for (auto _ : state)
        {
            double pair[2] = { 0.0, 0.0 };
            for (int pass = 0; pass < 2; ++pass)
            {
                // Both arms decode the take first (its work on this thread leaves the caches alike); the baseline
                // then ends it at once, so only whether it plays differs.
                const bool preview = (pass == 0) == previewFirst;
                if (player.start (&processor.getOwnStore(), 0, ownKeys) != engine::PreviewPlayer::started)
                {
                    state.SkipWithError ("the preview did not start");
                    break;
                }
                if (! preview)
                    player.release();
                const double t = run();
                if (preview)
                {
                    previewHeard = previewHeard && player.isPlaying();
                    player.requestStop();
                    io.makeCopyOf (input, true);
                    processor.processBlock (io, midi);
                }
                pair[preview ? 0 : 1] = t;
            }
            times[0].push_back (pair[0]);
            times[1].push_back (pair[1]);
            ratios.push_back (pair[0] / pair[1]);
            previewFirst = ! previewFirst;
            player.reclaim();
        }

        state.counters["preview_ns"] = median (times[0]) * 1.0e9;
        state.counters["none_ns"] = median (times[1]) * 1.0e9;
        state.counters["ratio"] = median (ratios);
        state.counters["preview_played_through"] = previewHeard ? 1.0 : 0.0;

        processor.releaseResources();
        processor.setPlayHead (nullptr);
    }
    scratch.deleteRecursively();
}

BENCHMARK (BM_ProcessBlockWithPreviewVsNone)
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (40));
} // namespace
