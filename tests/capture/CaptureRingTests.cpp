/*
 * Pushes synthetic host blocks through a CaptureRing on one thread and checks the audio, loop-wrap
 * records, position anchor and loss counters it then reports. Block positions come from two
 * builders, one for a looping transport and one for a straight one with a host sample clock. At
 * the shared 48 kHz rate and the default 120 bpm a beat is 24000 frames, and most expected numbers
 * below rest on that. Ramp samples carry their own frame number, so a lost, repeated or shifted
 * frame shows up as a wrong value.
 */
#include "engine/capture/CaptureRing.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrove::rewrite
{
namespace
{

constexpr double ringRate = 48000.0;

/** A host block whose samples count frames from `first` (exact in float), negated on the right channel. */
juce::AudioBuffer<float> rampBlock (int frames, int first = 0, int channels = 2)
{
    // Floats hold whole numbers exactly up to 2^24, and the largest ramp here stays near 101000,
    // so the tests can compare samples with plain equality.
    juce::AudioBuffer<float> b (channels, frames);
    for (int i = 0; i < frames; ++i)
    {
        b.setSample (0, i, static_cast<float> (first + i));
        if (channels > 1)
            b.setSample (1, i, -static_cast<float> (first + i));
    }
    return b;
}

// Leaves the host sample position unset, so a test built on this drives the ring by musical
// position and loop points alone.
BlockPosition looped (double ppq, double bpm = 120.0, double loopStart = 0.0, double loopEnd = 4.0)
{
    BlockPosition p;
    p.ppq = ppq;
    p.ppqValid = true;
    p.bpm = bpm;
    p.sampleRate = ringRate;
    p.looping = true;
    p.loopStartPpq = loopStart;
    p.loopEndPpq = loopEnd;
    return p;
}

// Sets both clocks, beats and host samples, and no loop. The relocation test needs the two to be
// movable independently of each other.
BlockPosition straight (double ppq, std::int64_t hostSample, double bpm = 120.0)
{
    BlockPosition p;
    p.ppq = ppq;
    p.ppqValid = true;
    p.hostSamplePosition = hostSample;
    p.hostSamplePositionValid = true;
    p.bpm = bpm;
    p.sampleRate = ringRate;
    return p;
}

struct Ring
{
    // The ring must be prepared before the first push; the default capacity is large enough that
    // only tests which ask for a small ring, or push many blocks, come near a limit.
    explicit Ring (int capacity = CaptureRing::capacityForRate (ringRate), int channels = 2)
    {
        ring.prepare (capacity, channels);
    }

    std::vector<float> readAll (int channel = 0)
    {
        // Asking for one frame more than is ready means the count returned by read, not the buffer
        // size, decides the result's length. It also keeps the buffer non-empty when nothing is
        // ready. The read consumes the frames, so a second call returns only what was pushed
        // since.
        juce::AudioBuffer<float> out (2, ring.readyFrames () + 1);
        const int n = ring.read (out, out.getNumSamples (), true);
        return { out.getReadPointer (channel), out.getReadPointer (channel) + n };
    }

    CaptureRing ring;
};

TEST (CaptureRing, SizingFollowsTheHostRate)
{
    // Eight seconds of audio: 44100 x 8 = 352800. A rate of 400 would give 3200 and is raised to
    // the 4096 minimum, while a rate of 0 is sized as if it were 48 kHz.
    EXPECT_EQ (CaptureRing::capacityForRate (48000.0), 384000);
    EXPECT_EQ (CaptureRing::capacityForRate (44100.0), 352800);
    EXPECT_EQ (CaptureRing::capacityForRate (400.0), 4096);
    EXPECT_EQ (CaptureRing::capacityForRate (0.0), 384000);

    // A push before prepare is ignored rather than counted as written.
    CaptureRing unprepared;
    const auto block = rampBlock (64);
    unprepared.pushBlock (block, 64, straight (0.0, 0));
    EXPECT_EQ (unprepared.writeTotal (), 0);
}

TEST (CaptureRing, LoopWrapWorkedExample)
{
    Ring r;
    const auto block = rampBlock (1024);
    // The loop end is 4 - 3.984375 = 0.015625 beats away, which is exactly 375 frames. Both
    // numbers are exact in binary, so the positions can be compared without a tolerance.
    r.ring.pushBlock (block, 1024, looped (3.984375));

    ASSERT_EQ (r.ring.readyWrapRecords (), 1);
    LoopWrapRecord w;
    ASSERT_TRUE (r.ring.frontWrapRecord (w));
    EXPECT_EQ (w.wrapFrame, 375);
    EXPECT_EQ (w.ppqBeforeWrap, 4.0);
    EXPECT_EQ (w.ppqAfterWrap, 0.0);
    EXPECT_EQ (w.bpm, 120.0);
    EXPECT_EQ (w.loopStartPpq, 0.0);
    EXPECT_EQ (w.loopEndPpq, 4.0);

    EXPECT_EQ (r.ring.writeTotal (), 1024);
    // The anchor moves to the latest segment: frame 375 is the first one played from the loop
    // start, not the first of the block.
    const auto anchor = r.ring.readRingAnchor ();
    EXPECT_EQ (anchor.frame, 375);
    EXPECT_EQ (anchor.ppq, 0.0);

    const auto left = r.readAll (0);
    ASSERT_EQ (left.size (), 1024u);
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ (left[static_cast<std::size_t> (i)], static_cast<float> (i));
}

TEST (CaptureRing, WrapFenceComparesTheNextBlockWithTheCountedPosition)
{
    struct Case
    {
        double offsetSamples;
        std::uint32_t events;
    };
    // After the wrap at frame 375 the block has 649 frames left, so the next one is due at 649 /
    // 24000 beats. Half a sample off is tolerated and ten samples either way is an event. An
    // offset of 30000 samples, more than a beat, is not counted by the fence at all.
    for (const auto c : { Case { 0.0, 0 }, Case { 0.5, 0 }, Case { 10.0, 1 }, Case { -10.0, 1 }, Case { 30000.0, 0 } })
    {
        Ring r;
        const auto block = rampBlock (1024);
        r.ring.pushBlock (block, 1024, looped (3.984375));
        r.ring.pushBlock (block, 1024, looped ((649.0 + c.offsetSamples) / 24000.0));
        EXPECT_EQ (r.ring.fenceEvents (), c.events) << c.offsetSamples;
        if (c.events > 0)
        {
            // The last value keeps its sign while the worst one is a magnitude, so -10 reads back
            // as -10 and 10.
            EXPECT_NEAR (r.ring.fenceLastSamples (), c.offsetSamples, 1e-6);
            EXPECT_NEAR (r.ring.fenceWorstSamples (), std::abs (c.offsetSamples), 1e-6);
        }
    }
}

TEST (CaptureRing, FractionalLoopEndWrapsAtTheFirstFrameAtOrAfterIt)
{
    Ring r;
    const auto block = rampBlock (1024);
    // The loop end lies 375.3 frames in, so frame 376 is the first at or after it. That frame is
    // already 0.7 frames past the end, and the remainder is carried into both positions; dropping
    // it would shift the audio a little on every pass.
    r.ring.pushBlock (block, 1024, looped (4.0 - 375.3 / 24000.0));
    LoopWrapRecord w;
    ASSERT_TRUE (r.ring.frontWrapRecord (w));
    EXPECT_EQ (w.wrapFrame, 376);
    EXPECT_NEAR (w.ppqAfterWrap, 0.7 / 24000.0, 1e-12);
    EXPECT_NEAR (w.ppqBeforeWrap, 4.0 + 0.7 / 24000.0, 1e-12);
}

// A position the ring does not accept for wrap arithmetic must not cost any audio: the block is
// stored whole, with its anchor at frame 0.
TEST (CaptureRing, ImplausibleTransportWritesOneSegmentWithoutWrap)
{
    struct Case
    {
        const char* what;
        BlockPosition position;
    };
    auto badRate = looped (3.984375);
    badRate.sampleRate = 200000.0;
    auto farLoop = looped (3.984375, 120.0, -2000000.0, 4.0);
    auto outside = looped (5.0);
    // With the tempo taken at face value, the 10 bpm block would reach the loop end after 28.8
    // frames and the 400 bpm block after 112.5. Both lie inside the block, so the absence of a
    // record comes from the tempo being refused.
    for (const auto& c :
         { Case { "10 bpm", looped (3.9999, 10.0) }, Case { "400 bpm", looped (3.984375, 400.0) },
           Case { "rate", badRate }, Case { "loop magnitude", farLoop }, Case { "outside loop", outside } })
    {
        Ring r;
        const auto block = rampBlock (1024);
        r.ring.pushBlock (block, 1024, c.position);
        EXPECT_EQ (r.ring.readyWrapRecords (), 0) << c.what;
        EXPECT_EQ (r.ring.writeTotal (), 1024) << c.what;
        EXPECT_EQ (r.ring.readRingAnchor ().frame, 0) << c.what;
    }
}

TEST (CaptureRing, ManyWrapsInOneBlockEachGetARecord)
{
    Ring r;
    const auto block = rampBlock (2000);
    // Loop of 0.02 beats = 480 frames at 120 bpm: a 2000-frame block from the loop start wraps 4 times.
    r.ring.pushBlock (block, 2000, looped (0.0, 120.0, 0.0, 0.02));
    ASSERT_EQ (r.ring.readyWrapRecords (), 4);
    for (int i = 0; i < 4; ++i)
    {
        LoopWrapRecord w;
        // Reading the front record leaves it in place; without the pop the loop would see the wrap
        // at 480 four times.
        ASSERT_TRUE (r.ring.frontWrapRecord (w));
        EXPECT_EQ (w.wrapFrame, 480 * (i + 1));
        r.ring.popWrapRecord ();
    }
    EXPECT_EQ (r.ring.readRingAnchor ().frame, 1920);
    EXPECT_EQ (r.ring.writeTotal (), 2000);
}

TEST (CaptureRing, MonoInputFillsEveryRingChannel)
{
    Ring r;
    // Starting the ramp at 7 keeps real samples apart from the zeros of an unfilled channel.
    const auto block = rampBlock (100, 7, 1);
    r.ring.pushBlock (block, 100, straight (0.0, 0));
    juce::AudioBuffer<float> out (2, 100);
    ASSERT_EQ (r.ring.read (out, 100, true), 100);
    for (int i = 0; i < 100; ++i)
    {
        EXPECT_EQ (out.getSample (0, i), static_cast<float> (7 + i));
        EXPECT_EQ (out.getSample (1, i), static_cast<float> (7 + i));
    }
}

TEST (CaptureRing, OverrunLosesTheNewestFrames)
{
    Ring r (4096);
    const auto first = rampBlock (3495);
    r.ring.pushBlock (first, 3495, straight (0.0, 0));
    // A ring of 4096 holds at most 4095 frames, so 4095 - 3495 = 600 remain.
    ASSERT_EQ (r.ring.freeFrames (), 600);

    const auto second = rampBlock (1000, 100000);
    r.ring.pushBlock (second, 1000, straight (1.0, 3495));
    // Of the 1000 new frames 600 fit and 400 are lost. What was already waiting is never
    // overwritten, so the last sample kept is 100000 + 599.
    EXPECT_EQ (r.ring.overrunFrames (), 400);
    EXPECT_EQ (r.ring.writeTotal (), 4095);

    const auto left = r.readAll ();
    ASSERT_EQ (left.size (), 4095u);
    EXPECT_EQ (left[3494], 3494.0f);
    EXPECT_EQ (left[3495], 100000.0f);
    EXPECT_EQ (left[4094], 100599.0f);
}

TEST (CaptureRing, FullWrapFifoDropsTheRestOfTheBlock)
{
    Ring r;
    const auto block = rampBlock (1024);
    // Each block wraps once and so uses one record. The 256 blocks hold 262144 frames, well below
    // the ring's 384000, so it is the records that run out and not the audio space.
    for (int i = 0; i < 256; ++i)
        r.ring.pushBlock (block, 1024, looped (3.984375));
    ASSERT_EQ (r.ring.readyWrapRecords (), 256);
    ASSERT_EQ (r.ring.overrunFrames (), 0);

    r.ring.pushBlock (block, 1024, looped (3.984375));
    EXPECT_EQ (r.ring.readyWrapRecords (), 256);
    // The next block has nowhere to record its wrap and loses all 1024 frames, including the 375
    // ahead of the wrap. Audio without its record would be placed at the wrong beat.
    EXPECT_EQ (r.ring.overrunFrames (), 1024);
    EXPECT_EQ (r.ring.writeTotal (), 256 * 1024);
}

TEST (CaptureRing, ForwardRelocationsCountHostClockJumps)
{
    struct Case
    {
        const char* what;
        double ppqAdvance;
        std::int64_t sampleAdvance;
        std::int64_t relocations;
    };
    // A relocation counts only when beats and host samples both run ahead of the 512 frames just
    // pushed. One clock jumping alone does not count, nor does a block that repeats the previous
    // position.
    for (const auto c : { Case { "jump ahead", 1.0, 10000, 1 }, Case { "repeat", 0.0, 0, 0 },
                          Case { "contiguous", 512.0 / 24000.0, 512, 0 }, Case { "ppq only", 1.0, 512, 0 },
                          Case { "samples only", 512.0 / 24000.0, 10000, 0 } })
    {
        Ring r;
        const auto block = rampBlock (512);
        r.ring.pushBlock (block, 512, straight (2.0, 96000));
        r.ring.pushBlock (block, 512, straight (2.0 + c.ppqAdvance, 96000 + c.sampleAdvance));
        EXPECT_EQ (r.ring.forwardRelocations (), c.relocations) << c.what;
    }
}

TEST (CaptureRing, LookAheadReadLeavesFramesInTheRing)
{
    Ring r;
    const auto block = rampBlock (300);
    r.ring.pushBlock (block, 300, straight (0.0, 0));

    juce::AudioBuffer<float> out (2, 200);
    // With the last argument false the read is a peek: the same frames are still ready and the
    // read total stays at 0.
    EXPECT_EQ (r.ring.read (out, 200, false), 200);
    EXPECT_EQ (r.ring.readyFrames (), 300);
    EXPECT_EQ (r.ring.readTotal (), 0);

    EXPECT_EQ (r.ring.read (out, 120, true), 120);
    EXPECT_EQ (r.ring.readTotal (), 120);
    // Only 300 - 120 = 180 frames remain, so the read is short. The right channel then starts at
    // -120, which shows that consumption began at frame 0 despite the earlier peek.
    EXPECT_EQ (r.ring.read (out, 200, true), 180);
    EXPECT_EQ (out.getSample (1, 0), -120.0f);
    EXPECT_EQ (r.ring.readyFrames (), 0);
}

TEST (CaptureRing, AnchorIsNoneForASegmentWithoutPosition)
{
    Ring r;
    const auto block = rampBlock (64);
    r.ring.pushBlock (block, 64, straight (3.0, 0));
    EXPECT_EQ (r.ring.readRingAnchor ().frame, 0);
    // Only the sample rate is filled in. The anchor must then become -1 instead of staying at the
    // previous segment's frame 0, or the new audio would be placed by an outdated position.
    BlockPosition unknown;
    unknown.sampleRate = ringRate;
    r.ring.pushBlock (block, 64, unknown);
    EXPECT_EQ (r.ring.readRingAnchor ().frame, -1);

    r.ring.reset ();
    EXPECT_EQ (r.ring.writeTotal (), 0);
    EXPECT_EQ (r.ring.readyFrames (), 0);
    EXPECT_EQ (r.ring.readRingAnchor ().frame, -1);
}

} // namespace
} // namespace kestrove::rewrite
