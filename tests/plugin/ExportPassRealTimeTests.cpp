// The export pass inside the audio callback: 10000 recording blocks on a thread standing in for the host's audio
// thread allocate nothing and take no lock; the one wake of the recorder thread on a state change is counted
// apart.

#include "plugin/LockCounter.h"
#include "plugin/ProcessorTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrove::rewrite::testing
{
namespace
{

using engine::exportpass::Recorder;

TEST (RealTimeSafety, ARecordingExportPassNeitherAllocatesNorLocks)
{
    if (! ScopedAllocationCounter::isAvailable())
        GTEST_SKIP() << ScopedAllocationCounter::unavailableReason();
    if (! ScopedLockCounter::isAvailable())
        GTEST_SKIP() << ScopedLockCounter::unavailableReason();

    constexpr int block = 512;
    constexpr int blocks = 10000;
    TempDir dir { "tv-pass-rt" };
    PluginProcessor processor (false);
    host::ScriptedPlayHead::Script script;
    script.startPpq = 0.0;
    host::ScriptedPlayHead playHead (script);
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (48000.0, block);
    processor.prepareToPlay (48000.0, block);

    // A ring that holds the whole run, so the figures cannot depend on how fast this machine drains it.
    auto& pass = processor.getExportPass();
    pass.setRingCapacityRequest ((blocks + 4) * block);
    pass.prepare();
    ASSERT_TRUE (pass.arm (dir / "pass.flac"));

    juce::AudioBuffer<float> io (2, block);
    juce::MidiBuffer midi;
    std::int64_t allocations = -1;
    std::int64_t locks = -1;
    std::int64_t stopLocks = -1;
    std::int64_t stopAllocations = -1;
    int startState = -1;
    std::thread audio (
        [&]
        {
            std::mt19937 random (4);
            const auto fill = [&]
            {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < block; ++i)
                        io.setSample (ch, i, noiseSample (random));
            };
            // The first block starts the pass and wakes the recorder thread.
            fill();
            processor.processBlock (io, midi);
            playHead.advance (block);
            startState = pass.getState();

            {
                const ScopedAllocationCounter allocationCounter;
                const ScopedLockCounter lockCounter;
                for (int n = 0; n < blocks; ++n)
                {
                    fill();
                    processor.processBlock (io, midi);
                    playHead.advance (block);
                }
                allocations = allocationCounter.count();
                locks = lockCounter.count();
            }

            // The finish request changes the state: one wake, counted apart.
            pass.finish();
            const ScopedAllocationCounter allocationCounter;
            const ScopedLockCounter lockCounter;
            processor.processBlock (io, midi);
            stopAllocations = allocationCounter.count();
            stopLocks = lockCounter.count();
        });
    audio.join();

    EXPECT_EQ (startState, Recorder::recording);
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (locks, 0);
    EXPECT_EQ (stopAllocations, 0);
    EXPECT_LE (stopLocks, 2) << "the wake of the recorder thread";
    EXPECT_EQ (pass.getFramesCaptured(), (std::int64_t) (blocks + 1) * block);
    EXPECT_EQ (pass.getState(), Recorder::finishing);

    processor.releaseResources();
    processor.setPlayHead (nullptr);
}

} // namespace
} // namespace kestrove::rewrite::testing
