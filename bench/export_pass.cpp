// The export pass's audio half against its baseline in the same run.
//
// Path: engine::exportpass::Recorder::processBlock on a recording pass, 512-frame stereo blocks at 48 kHz and
// 120 bpm, each starting where the last ended (the recorder thread drains the ring into its FLAC file on
// another core meanwhile). Baseline: the same blocks copied into a plain single-producer ring of float
// channels with an atomic write index. CPU time of the calling thread over 200 blocks per sample. Counters:
// ratio (the target is at most 1.5).

#include "AlternatingCompare.h"
#include "BenchRuns.h"
#include "ThreadClock.h"
#include "engine/exportpass/Recorder.h"
#include "support/TestEnvironment.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

namespace
{
using namespace kestrove::rewrite;
using engine::exportpass::Recorder;

constexpr int block = 512;
constexpr int blocksPerSample = 200;
constexpr int samples = 40;
constexpr double rate = 48000.0;
constexpr double bpm = 120.0;

/** The baseline: copy every channel into the ring and publish the write index. */
struct PlainRing
{
    explicit PlainRing (int frames)
        : capacity (frames), data (2, std::vector<float> (static_cast<std::size_t> (frames)))
    {
    }

    void push (const juce::AudioBuffer<float>& buffer)
    {
        const auto w = write.load (std::memory_order_relaxed);
        const int n = buffer.getNumSamples();
        const int first = std::min (n, capacity - static_cast<int> (w));
        for (int c = 0; c < 2; ++c)
        {
            std::memcpy (data[static_cast<std::size_t> (c)].data() + w, buffer.getReadPointer (c),
                         sizeof (float) * static_cast<std::size_t> (first));
            std::memcpy (data[static_cast<std::size_t> (c)].data(), buffer.getReadPointer (c) + first,
                         sizeof (float) * static_cast<std::size_t> (n - first));
        }
        write.store ((w + static_cast<std::uint32_t> (n)) % static_cast<std::uint32_t> (capacity),
                     std::memory_order_release);
    }

    int capacity;
    std::vector<std::vector<float>> data;
    std::atomic<std::uint32_t> write { 0 };
};

void BM_ExportPassBlock (benchmark::State& state)
{
    testing::TempDir dir { "tv-bench-pass" };
    juce::AudioBuffer<float> audio (2, block);
    std::mt19937 random (1);
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < block; ++i)
            audio.setSample (c, i, noise (random));

    // A ring that holds every block of the run, so the pass never overruns however fast the blocks come.
    Recorder recorder;
    recorder.prepareForHost (2, rate);
    recorder.setRingCapacityRequest ((samples * 2 + 2) * blocksPerSample * block);
    recorder.prepare();
    recorder.arm (dir / "pass.flac");
    const double beatsPerBlock = block * bpm / (60.0 * rate);
    double ppq = 0.0;
    recorder.processBlock (audio, true, ppq, bpm, rate, true);
    ppq += beatsPerBlock;

    PlainRing ring (static_cast<int> (rate * 8.0));

    kestrove::rewrite::bench::compare (
        state,
        [&]
        {
            const double start = kestrove::rewrite::bench::threadSeconds();
            for (int i = 0; i < blocksPerSample; ++i)
            {
                recorder.processBlock (audio, true, ppq, bpm, rate, true);
                ppq += beatsPerBlock;
            }
            return kestrove::rewrite::bench::threadSeconds() - start;
        },
        [&]
        {
            const double start = kestrove::rewrite::bench::threadSeconds();
            for (int i = 0; i < blocksPerSample; ++i)
                ring.push (audio);
            return kestrove::rewrite::bench::threadSeconds() - start;
        });

    state.counters["recording"] = recorder.getState() == Recorder::recording ? 1.0 : 0.0;
    recorder.finish();
}

BENCHMARK (BM_ExportPassBlock)
    ->Iterations (kestrove::rewrite::bench::runs (samples))
    ->UseManualTime()
    ->Unit (benchmark::kMicrosecond);

} // namespace
