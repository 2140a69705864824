// How long an offline render stalls on a capture ring that never drains.
//
// offline wait: CaptureBlock::OfflineWait::beforePush for a 1024-frame block with the ring full and the encoder
// not running, so the wait runs into its bound; it is timed by the clock and must end at 4000 ms plus at most
// one 1 ms sleep.
// Baseline: the same wait bounded by counting 4000 sleeps of 1 ms instead, which lasts as long as those sleeps
// really take on this machine.
// Counters: wait_ms and counted_ms (wall clock), overshoot_ms = wait_ms - 4000, ratio = wait_ms / counted_ms.

#include "BenchRuns.h"
#include "engine/capture/CaptureBlock.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
using namespace kestrove::rewrite;

constexpr int ringFrames = 4096;
constexpr int blockFrames = 1024;

/** An encoder thread that is never started: waking it drains nothing. */
class StalledEncoder final : public juce::Thread
{
public:
    StalledEncoder() : juce::Thread ("Stalled encoder") {}
    void run() override {}
};

double millisecondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}

void fill (CaptureRing& ring)
{
    ring.prepare (ringFrames, 2);
    juce::AudioBuffer<float> full (2, ring.freeFrames());
    full.clear();
    ring.pushBlock (full, full.getNumSamples(), BlockPosition {});
}

void BM_OfflineWaitOnAStalledEncoder (benchmark::State& state)
{
    StalledEncoder encoder;
    CaptureRing ring;
    fill (ring);
    double waitMs = 0.0;
    double countedMs = 0.0;

    for (auto _ : state)
    {
        CaptureBlock::OfflineWait wait;
        auto start = std::chrono::steady_clock::now();
        wait.beforePush (ring, blockFrames, encoder);
        waitMs = millisecondsSince (start);

        start = std::chrono::steady_clock::now();
        for (int waited = 0; waited < CaptureBlock::OfflineWait::maxWaitMs && ring.freeFrames() <= blockFrames; ++waited)
        {
            juce::Thread::sleep (1);
            encoder.notify();
        }
        countedMs = millisecondsSince (start);
    }

    state.counters["wait_ms"] = waitMs;
    state.counters["counted_ms"] = countedMs;
    state.counters["overshoot_ms"] = waitMs - CaptureBlock::OfflineWait::maxWaitMs;
    state.counters["ratio"] = countedMs > 0.0 ? waitMs / countedMs : 0.0;
}

BENCHMARK (BM_OfflineWaitOnAStalledEncoder)
    ->Iterations (kestrove::rewrite::bench::runs (1))
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
