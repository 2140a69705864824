// The export pass's audio half against its baseline in the same run.
//
// Path: engine::exportpass::Recorder::processBlock on a recording pass with its own eight-second ring,
// 512-frame stereo blocks at 48 kHz and 120 bpm, each starting where the last ended (the recorder thread
// drains the ring into its FLAC file on another core; after each sample, outside its time, the run waits until
// it has). Baseline: the same blocks copied into a plain single-producer ring of float channels, eight seconds
// long too, with an atomic write index. CPU time of the calling thread over 200 blocks per sample. Counters:
// ratio (the target is at most 1.5).

#include "AlternatingCompare.h"
#include "BenchRuns.h"
#include "ThreadClock.h"
#include "engine/exportpass/Recorder.h"
#include "support/TestEnvironment.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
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

    // The recorder's own ring (eight seconds). A sample pushes about two seconds of audio in far less time
    // than that, so before each one, outside its time, the recorder thread is let drain the ring, as it does
    // every 20 ms while a pass plays in real time.
    Recorder recorder;
    recorder.prepareForHost (2, rate);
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
            const double seconds = kestrove::rewrite::bench::threadSeconds() - start;
            for (int wait = 0; wait < 5000 && recorder.getFramesWaiting() > 0; ++wait)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            return seconds;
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
