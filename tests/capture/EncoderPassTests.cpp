/*
 * Steps the encoder by hand, with processPass calls between host blocks, to pin what happens to
 * audio in flight when the stream breaks, jumps, wraps or stops. The rig pushes blocks into a
 * capture ring, a pass drains them, and the tests read back chunks, counters and log lines.
 * Passing true marks the final pass, which flushes a partial. The offline test hands the passes to
 * the real encoder thread and makes the callback wait for room.
 */
#include "capture/CaptureRig.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrove::rewrite::testing
{
namespace
{

constexpr double passPi = juce::MathConstants<double>::pi;

float passTone (double beat, int channel)
{
    return 0.4f * static_cast<float> (std::sin (2.0 * passPi * 330.0 * beat * 0.5 + channel));
}

TEST (EncoderPass, OverrunDiscardsTheFramesInFlight)
{
    LogWatch log;
    // A ring made with 8000 slots holds 7999 frames. The first 3000 samples contain three whole
    // 960-sample frames; the pass empties the ring, so of the next 10000 samples 2001 are lost.
    CaptureRig rig (48000.0, 1.0, 120.0, 8000);
    rig.signal = passTone;
    rig.playing = true;
    rig.playBlock (3000); // three frames in flight after the pass
    rig.encoder.processPass (false);
    rig.playBlock (10000); // 7999 fit
    EXPECT_EQ (rig.ring.overrunFrames (), 2001);
    rig.encoder.processPass (false);
    EXPECT_EQ (log.countOccurrences (
                   "ENCODER: capture discontinuity - uncommitted buffered state discarded (overruns 0 -> 2001, "
                   "forward relocations 0 -> 0)"),
               1);
    // The host clock then runs ahead of the frames the ring kept: the next block counts as a relocation too.
    rig.playBlock ();
    rig.encoder.processPass (false);
    EXPECT_EQ (
        log.countOccurrences ("ENCODER: capture discontinuity - uncommitted buffered state discarded (overruns 2001 -> "
                              "2001, forward relocations 0 -> 1)"),
        1);

    rig.play (3.0);
    const auto chunks = rig.audioChunks ();
    ASSERT_FALSE (chunks.empty ());
    EXPECT_EQ (chunks.front ().key.tickStart, 960); // slot 0 never completes; the next take anchors afresh
    EXPECT_EQ (log.countOccurrences ("capture discontinuity"), 2);
}

TEST (EncoderPass, ForwardRelocationDiscardsAndReopensTheCodec)
{
    LogWatch log;
    CaptureRig rig (48000.0, 1.0);
    rig.signal = passTone;
    rig.play (1.5);
    // Adds one beat of 24000 frames plus a 512-frame block to the host clock while the ring gets
    // nothing for it. Playback stood at 1.5, so slot 1 was about half full.
    rig.frame += 24000.0 + 512.0; // the host clock jumps a beat ahead of the audio it delivered
    rig.play (2.0);
    EXPECT_EQ (rig.ring.forwardRelocations (), 1);
    EXPECT_EQ (
        log.countOccurrences ("ENCODER: capture discontinuity - uncommitted buffered state discarded (overruns 0 -> 0, "
                              "forward relocations 0 -> 1)"),
        1);
    EXPECT_TRUE (rig.status.encoderCodecReady.load ());
    for (const auto& c : rig.audioChunks ())
        EXPECT_NE (c.key.tickStart, 960) << "the slot in flight at the jump is discarded";
}

TEST (EncoderPass, ForwardSeekWithoutHostClockReanchors)
{
    LogWatch log;
    CaptureRig rig (48000.0, 1.0);
    // With no sample clock from the host, the jump shows up in the ppq alone, and the encoder
    // re-anchors instead of discarding.
    rig.hostReportsSamples = false;
    rig.signal = passTone;
    rig.play (1.5);
    rig.locate (6.25);
    rig.play (3.0);
    EXPECT_TRUE (log.contains ("ENCODER: MISANCHOR-RISK - seek re-anchored ")) << log.text ();
    EXPECT_TRUE (log.contains (" buffered frame(s) across a transport jump: ppq ")) << log.text ();
    const auto chunks = rig.audioChunks ();
    ASSERT_GE (chunks.size (), 3u);
    EXPECT_EQ (chunks[0].key.tickStart, 0);
    EXPECT_EQ (chunks[1].key.tickStart, 960); // completed with the audio after the jump, keeps its slot
    // Slot 1 takes the half beat or so it lacked from the audio after beat 6.25 and is full before
    // beat 7, where the next whole slot begins.
    EXPECT_EQ (chunks[2].key.tickStart, 7 * 960);
}

TEST (EncoderPass, StoppedHostFlushesThePartialAfterIdlePassesOrAtOnceOnJumpBack)
{
    CaptureRig rig (48000.0, 1.0);
    rig.signal = passTone;
    rig.play (2.5);
    rig.stop ();
    // -1 means not flushed yet. The cap of 150 passes ends the loop if no flush comes, and the
    // lower bound of 95 then fails. The third chunk is the partial of slot 2.
    int flushedAt = -1;
    for (int pass = 1; pass <= 150 && flushedAt < 0; ++pass)
    {
        rig.encoder.processPass (false);
        if (rig.audioChunks ().size () == 3)
            flushedAt = pass;
    }
    EXPECT_GE (flushedAt, 95);
    EXPECT_LE (flushedAt, 101);

    CaptureRig back (48000.0, 1.0);
    back.signal = passTone;
    back.play (2.5);
    back.stop (0.0, 1);
    EXPECT_EQ (back.audioChunks ().size (), 3u);

    CaptureRig final (48000.0, 1.0);
    final.signal = passTone;
    final.play (2.5);
    final.encoder.processPass (true);
    EXPECT_EQ (final.audioChunks ().size (), 3u);
    const auto stored = final.status.chunksStored.load ();
    final.encoder.processPass (true); // nothing buffered any more: nothing changes
    EXPECT_EQ (final.status.chunksStored.load (), stored);
}

TEST (EncoderPass, WrapWaitsForThePostWrapSupport)
{
    LogWatch log;
    CaptureRig rig (44100.0, 1.0);
    rig.signal = passTone;
    rig.setLoop (0.0, 4.0);
    // A beat is 22050 frames at 44.1 kHz, so 412 frames of the block come before the loop end.
    rig.locate (4.0 - 412.0 / 22050.0); // the block ends 100 frames after the loop end
    rig.playing = true;
    rig.playBlock ();
    rig.encoder.processPass (false);
    EXPECT_EQ (log.countOccurrences ("FENCE-RESUME"), 0);
    // 100 frames are fewer than the 194 the log names as future support, so the wrap is held. The
    // next block brings 512 more and the resume can go ahead.
    EXPECT_EQ (rig.ring.readyFrames (), 100); // pre-wrap audio drained, the rest waits
    rig.playBlock ();
    rig.encoder.processPass (false);
    EXPECT_EQ (log.countOccurrences ("FENCE-RESUME: wrap to beat "), 1);
    EXPECT_TRUE (log.contains ("future support 194/194, converted index 412")) << log.text ();
}

TEST (EncoderPass, HostClockDisagreeingAfterAWrapIsReported)
{
    LogWatch log;
    CaptureRig rig (48000.0, 1.0);
    rig.signal = passTone;
    rig.setLoop (0.0, 4.0);
    rig.locate (3.99);
    rig.playing = true;
    rig.playBlock (); // wraps
    // Beat 3.99 left 240 frames before the loop end, so the block above wrapped. The error is set
    // after it, so the next block reports a position 10 / 24000 of a beat, or 10 samples, off.
    rig.ppqError = 10.0 / 24000.0;
    rig.playBlock ();
    rig.encoder.processPass (false);
    EXPECT_EQ (rig.ring.fenceEvents (), 1u);
    EXPECT_EQ (log.countOccurrences (
                   "CAPTURE-FENCE: host clock after a loop wrap disagrees with the sample-counted position by 10.00 "
                   "sample(s) (worst 10.00, 1 event(s)); a quantised host ppq shifts loop-wrap placement by this much"),
               1)
        << log.text ();
}

TEST (EncoderPass, GateChangesAreLogged)
{
    LogWatch log;
    CaptureRig rig (48000.0, 1.0);
    // The session, import prompt and capture bits are clear. The prompt bit records its absence,
    // so a clear bit prints as importPrompt=1. The second pass sees the same gate and must add no
    // line.
    rig.status.captureGate.store (CaptureGate::playing | CaptureGate::admitted | CaptureGate::rolePermits);
    rig.encoder.processPass (false);
    rig.encoder.processPass (false);
    rig.status.captureGate.store (CaptureGate::playing | CaptureGate::admitted | CaptureGate::sessionOpen |
                                  CaptureGate::noImportPrompt | CaptureGate::rolePermits | CaptureGate::captureOpen);
    rig.encoder.processPass (false);
    EXPECT_EQ (log.countOccurrences ("CAPTURE-GATE: transport playing but capture is CLOSED - admission=1 session=0 "
                                     "importPrompt=1 role=1 (blocks never reach the capture ring while this stands)"),
               1);
    EXPECT_EQ (log.countOccurrences ("CAPTURE-GATE: capture OPEN again - blocks reach the capture ring"), 1);
}

TEST (EncoderPass, OfflineRenderThroughTheEncoderThread)
{
    // The host renders as fast as it can; the callback waits for room and wakes the real encoder thread.
    CaptureRig rig (44100.0, 1.0, 120.0, 8192);
    rig.encoder.setOffline (true);
    rig.signal = passTone;
    rig.playing = true;
    rig.encoder.startThread ();

    CaptureBlock::OfflineWait wait;
    const auto before = [&] { wait.beforePush (rig.ring, rig.blockFrames, rig.encoder); };
    // 2584 blocks of 512 are 1323008 frames, 8 more than sixty slots of 22050; the surplus makes
    // no chunk. The ring holds a small fraction of that, so the callback has to wait for room.
    for (int block = 0; block < 2584; ++block) // 30 s
    {
        before ();
        const auto total = rig.ring.writeTotal ();
        rig.playBlock ();
        wait.afterPush (rig.ring.writeTotal () - total, rig.blockFrames, rig.encoder);
    }
    EXPECT_FALSE (wait.hasGivenUp ());
    // The thread has to stop before processPass is called from here, or two threads would run
    // passes on the same encoder.
    engine::stopWorkerThread (rig.encoder, "ChunkEncoder");
    rig.stop ();
    rig.encoder.processPass (true);

    EXPECT_EQ (rig.ring.overrunFrames (), 0);
    const auto chunks = rig.audioChunks ();
    ASSERT_EQ (chunks.size (), 60u);
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ (chunks[static_cast<std::size_t> (i)].key.tickStart, i * 960);
    EXPECT_EQ (rig.status.verifyOk.load (), 0u);
}

} // namespace
} // namespace kestrove::rewrite::testing
