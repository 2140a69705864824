#include "engine/capture/CaptureBlock.h"
#include "engine/capture/ChunkEncoder.h"
#include "engine/capture/MidiCaptureRing.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/foundation/WorkerStop.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace kestrove::rewrite
{
namespace
{

// Everything processBlock calls for capture, run on a thread standing in for the audio thread while the real
// encoder thread drains the ring: looped transport (a wrap every few blocks), a ring small enough to overrun,
// non-finite input and host MIDI with notes and controllers.
TEST (RealTimeSafety, CaptureDutiesOfTheAudioCallbackNeverAllocate)
{
    if (!testing::ScopedAllocationCounter::isAvailable ())
        GTEST_SKIP() << testing::ScopedAllocationCounter::unavailableReason();

    constexpr double rate = 44100.0;
    constexpr int frames = 441;
    CaptureStatus status;
    CaptureRing ring;
    ring.prepare (4096, 2);
    engine::ChunkStore store;
    engine::ChunkEncoder encoder (ring, store, status);
    encoder.prepare (rate, 1.0);
    MidiCaptureRing midi;

    juce::AudioBuffer<float> block (2, frames);
    // Built before the counted thread starts, since adding events can allocate. The same three
    // events go in with each block.
    juce::MidiBuffer notes;
    notes.addEvent (juce::MidiMessage::noteOn (1, 60, static_cast<juce::uint8> (100)), 10);
    notes.addEvent (juce::MidiMessage::controllerEvent (1, 1, 64), 20);
    notes.addEvent (juce::MidiMessage::noteOff (1, 60), 400);

    encoder.startThread ();
    // Starting at -1 makes the test fail if the thread never stores a count. These plain variables
    // are shared without atomics, so they may be read only after the join.
    std::int64_t allocations = -1;
    std::int64_t pushed = 0;
    std::thread audio (
        [&]
        {
            testing::ScopedAllocationCounter counter;
            double ppq = 0.0;
            for (int n = 0; n < 3000; ++n)
            {
                for (int i = 0; i < frames; ++i)
                {
                    const auto v = 0.3f * std::sin (0.05f * static_cast<float> (n * frames + i));
                    block.setSample (0, i, v);
                    block.setSample (1, i, -v);
                }
                // One NaN per block, written anew each time because the fill loop above overwrites
                // index 7: 3000 blocks give the 3000 scrubbed samples expected below.
                block.setSample (0, 7, std::numeric_limits<float>::quiet_NaN ());

                juce::AudioPlayHead::PositionInfo info;
                info.setIsPlaying (true);
                info.setBpm (120.0);
                info.setPpqPosition (ppq);
                info.setTimeInSamples (n * frames);
                info.setIsLooping (true);
                info.setLoopPoints (juce::AudioPlayHead::LoopPoints { 0.0, 0.5 });
                publishHostSnapshot (status, info);

                CaptureBlock::scrubNonFiniteSamples (status, block, frames);
                const auto published = readHostSnapshot (status);
                const auto position = CaptureBlock::makeBlockPosition (info, published, rate);
                pushed += CaptureBlock::push (status, ring, block, frames, position, published.ppqPosition);
                status.captureGate.store (0x7d);
                CaptureBlock::copyRingCounters (status, ring);
                midi.pushHostBlock (notes, frames, published.ppqPosition, published.bpm, rate);

                // At 120 BPM a quarter note lasts 22050 frames, so a block adds 441 / 22050 = 0.02
                // and the 0.5 loop wraps after about 25 blocks.
                ppq += frames / 22050.0;
                if (ppq >= 0.5)
                    ppq -= 0.5;
            }
            allocations = counter.count ();
        });
    audio.join ();
    engine::stopWorkerThread (encoder, "ChunkEncoder");

    EXPECT_EQ (allocations, 0);
    // Zero allocations would prove little had the capture path done no work, so the counters must
    // have moved too.
    EXPECT_GT (pushed, 0);
    EXPECT_EQ (status.nonFiniteSamples.load (), 3000);
    EXPECT_GT (ring.writeTotal (), 0);
    EXPECT_GT (status.probedBlocks.load (), 0);

    // The counter really sees this thread's allocations.
    testing::ScopedAllocationCounter check;
    auto p = std::make_unique<int> (3);
    EXPECT_EQ (check.count (), 1);
}

} // namespace
} // namespace kestrove::rewrite
