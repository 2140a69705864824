// A setting changed while the instance plays: what it costs the audio thread.
//
// apply: the calling thread (standing in for the message thread) applies settings changes to a prepared
// processor, alternating the crossfade, silence gate, upload limit, cache budget and FLAC streaming, while an
// audio thread runs PluginProcessor::processBlock (512 frames, stereo, 48 kHz, the capture gate open, the own
// lane playing a take) for the whole run.
// Baseline: the same audio thread over the same number of blocks with no change applied.
// Counters: audio_allocs and audio_locks while changes were applied (must be 0, as in the baseline:
// base_allocs, base_locks), changes applied, apply_us per change and apply_locks on the applying thread (above 0:
// the counter works in this binary), and ratio = the audio thread's time per block with changes / without.

#include "BenchRuns.h"
#include "ThreadClock.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "plugin/LockCounter.h"
#include "plugin/PluginProcessor.h"
#include "support/AllocationCounter.h"
#include "support/EncodedChunk.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace
{
using namespace kestrove::rewrite;
using bench::threadSeconds;

constexpr double rate = 48000.0;
constexpr int block = 512;
constexpr int beats = 8;

class LoopingPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setBpm (120.0);
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setPpqPosition (ppq.load());
        info.setTimeInSamples (samples.load());
        info.setIsLooping (true);
        info.setLoopPoints (LoopPoints { 0.0, static_cast<double> (beats) });
        return info;
    }

    void advance (int frames)
    {
        samples += frames;
        auto next = ppq.load() + frames * 2.0 / rate;
        ppq.store (next >= beats ? next - beats : next);
    }

    std::atomic<double> ppq { 0.0 };
    std::atomic<std::int64_t> samples { 0 };
};

void ownTake (PluginProcessor& processor)
{
    engine::AudioChunkPayload opus;
    opus.codecReady();
    for (int k = 0; k < beats; ++k)
    {
        juce::AudioBuffer<float> part (2, 24000);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 24000; ++i)
                part.setSample (ch, i, 0.2f * (float) std::sin (0.01 * (i + 7 * k)));
        engine::EncodedPayload encoded;
        opus.encode (part, 24000, encoded);
        engine::Chunk::Key key;
        key.tickStart = k * engine::ticksPerBeat;
        key.tickEnd = (k + 1) * engine::ticksPerBeat;
        processor.getOwnStore().put (testing::encodedChunk (key, std::move (encoded)), false);
    }
}

struct AudioRun
{
    std::int64_t allocs = 0;
    std::int64_t locks = 0;
    double secondsPerBlock = 0.0;
};

/** Runs the host's callback on its own thread for blocksPerRun blocks; `whileRunning` runs meanwhile on the
    calling thread and is told when the audio thread is done. */
template<typename WhileRunning>
AudioRun runAudio (PluginProcessor& processor, LoopingPlayHead& playHead, WhileRunning&& whileRunning)
{
    // Long enough for some hundred changes to land while it plays; a smoke run takes every path in fewer.
    const int blocksPerRun = bench::workload (40000, 2000);
    AudioRun result;
    std::atomic<bool> done { false };
    std::thread audio (
        [&]
        {
            juce::AudioBuffer<float> io (2, block);
            juce::MidiBuffer midi;
            testing::ScopedAllocationCounter allocations;
            testing::ScopedLockCounter locks;
            const double start = threadSeconds();
            for (int n = 0; n < blocksPerRun; ++n)
            {
                io.clear();
                processor.processBlock (io, midi);
                playHead.advance (block);
            }
            result.secondsPerBlock = (threadSeconds() - start) / blocksPerRun;
            result.allocs = allocations.count();
            result.locks = locks.count();
            done.store (true);
        });
    whileRunning (done);
    audio.join();
    return result;
}

void BM_SettingsApplyWhilePlaying (benchmark::State& state)
{
    const auto scratch = juce::File::createTempFile ("tavorine-bench");
    scratch.createDirectory();
    ::setenv ("TAVORINE_SETTINGS_DIR", scratch.getFullPathName().toRawUTF8(), 1);
    {
        PluginProcessor processor (false);
        ownTake (processor);
        LoopingPlayHead playHead;
        processor.setPlayHead (&playHead);
        processor.setRateAndBufferSizeDetails (rate, block);
        processor.prepareToPlay (rate, block);
        processor.openCaptureGate ("chose to work solo");

        AudioRun withChanges, baseline;
        std::int64_t changes = 0;
        double applySeconds = 0.0;
        // The applying thread's own locks show that the counter sees locks in this binary.
        testing::ScopedLockCounter applyLocks;
        for (auto _ : state)
        {
            baseline = runAudio (processor, playHead, [] (std::atomic<bool>&) {});
            withChanges = runAudio (processor, playHead,
                                    [&] (std::atomic<bool>& done)
                                    {
                                        const auto original = processor.getSettingsMirror();
                                        do
                                        {
                                            auto next = original;
                                            const bool odd = (changes & 1) != 0;
                                            next.crossfadeMs = odd ? 12.0f : 3.0f;
                                            next.silenceGateEnabled = odd;
                                            next.uploadThrottleKBps = odd ? 64 : 0;
                                            next.cacheMaxMb = odd ? 300 : 250;
                                            next.losslessEnabled = odd;
                                            const double start = threadSeconds();
                                            processor.applySettings (next);
                                            applySeconds += threadSeconds() - start;
                                            ++changes;
                                            std::this_thread::yield();
                                        } while (! done.load());
                                    });
        }

        state.counters["audio_allocs"] = (double) withChanges.allocs;
        state.counters["audio_locks"] = (double) withChanges.locks;
        state.counters["base_allocs"] = (double) baseline.allocs;
        state.counters["base_locks"] = (double) baseline.locks;
        state.counters["changes"] = (double) changes;
        state.counters["apply_locks"] = (double) applyLocks.count();
        state.counters["apply_us"] = changes > 0 ? 1.0e6 * applySeconds / (double) changes : 0.0;
        state.counters["ratio"] = withChanges.secondsPerBlock / baseline.secondsPerBlock;
        if (withChanges.allocs != 0 || withChanges.locks != 0)
            state.SkipWithError ("the audio thread allocated or locked while settings changed");

        processor.releaseResources();
        processor.setPlayHead (nullptr);
    }
    scratch.deleteRecursively();
}

BENCHMARK (BM_SettingsApplyWhilePlaying)
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (3));

} // namespace
