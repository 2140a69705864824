// The export pass: the recorder's state machine driven by scripted block sequences, and a real processor
// recording its own bus from a scripted play head into a FLAC file read back with libsndfile and soxi.

#include "export/ExportTestSupport.h"
#include "support/SmallDisk.h"

#include "engine/exportpass/Recorder.h"
#include "export/ExportPassControl.h"
#include "support/FilePath.h"
#include "support/ProcessRunner.h"

#include <cmath>
#include <random>
#include <sys/mount.h>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

using engine::exportpass::Recorder;

// The scripted recorder tests run at this rate and tempo, where one beat is 24000 frames. That
// makes positions easy to check by hand: a 512-frame block spans about 0.0213 beats and a
// 1024-frame block about 0.0427.
constexpr double passRate = 48000.0;
constexpr double passBpm = 120.0;
constexpr double beatsPerFrame = passBpm / (60.0 * passRate);

/** One block of a scripted sequence: where the host says it starts, whether it plays, how long it is. */
struct Block
{
    // Position in beats of the block's first frame. It may be negative for pre-roll, or not finite
    // when a test scripts a broken host position.
    double ppq = 0.0;
    bool playing = true;
    int frames = 512;
    bool capturing = true;
};

/** A run of playing blocks from a position on, each starting where the last ended. */
std::vector<Block> playFrom (double ppq, int blocks, int frames = 512)
{
    // Positions are computed from the index rather than by adding up, so rounding errors do not
    // build up along the run. With the default 512 frames, block 3 of a run from beat 0 starts at
    // 3 * 512 / 24000 = 0.064 beats.
    std::vector<Block> out;
    for (int i = 0; i < blocks; ++i)
        out.push_back ({ ppq + i * frames * beatsPerFrame, true, frames, true });
    return out;
}

// Joins two scripts without moving the positions of the second. A gap between them is therefore
// kept, which is how a case scripts a seek: ten blocks from beat 0 end at about 0.213, and the
// next block says 4.0.
std::vector<Block> operator+ (std::vector<Block> a, const std::vector<Block>& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

/** A recorder prepared for stereo at 48 kHz, fed with noise. */
struct RecorderRig
{
    TempDir dir { "tv-export-pass" };
    Recorder recorder;
    // The noise is as long as the largest block a script may use. Blocks read it from frame 0 each
    // time, so successive blocks carry the same start of the noise rather than a continuous
    // signal.
    juce::AudioBuffer<float> audio { 2, 8192 };

    RecorderRig()
    {
        recorder.prepareForHost (2, passRate);
        // The fixed seed gives two rigs the same audio. The full-disk test depends on this,
        // because it measures the file size with one rig and expects the same size from another.
        std::mt19937 random (5);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (c, i, noiseSample (random));
    }

    juce::File target() const { return dir / "pass.flac"; }

    void feed (const Block& b)
    {
        // The view refers to the rig's samples without copying them. The length is capped at what
        // the buffer holds; a script with longer blocks would pass fewer frames than its own
        // positions advance by.
        juce::AudioBuffer<float> view (audio.getArrayOfWritePointers(), 2, std::min (b.frames, 8192));
        recorder.processBlock (view, b.playing, b.ppq, passBpm, passRate, b.capturing);
    }

    void feed (const std::vector<Block>& blocks)
    {
        for (const auto& b : blocks)
            feed (b);
    }

    /** Waits until the thread has settled a finished, cancelled or disarmed pass (blocks keep coming, as from a
        host). */
    bool settle()
    {
        // Must not be used to look at a pass that should still be recording: the stopped blocks
        // fed here end it, just as a transport stop does. An armed pass is unaffected, since a
        // stopped transport does not start one.
        return waitUntil (
            [this]
            {
                feed (Block { 0.0, false, 16, true });
                const int s = recorder.getState();
                // An armed pass holds its reserved file, so it is not settled, and stays armed.
                return (recorder.isSettled() || s == Recorder::armed) && s != Recorder::finishing &&
                       s != Recorder::recording;
            },
            10000);
    }
};

// Runs each script through a fresh recorder and checks the state it ends in and whether the file
// remains. The steps keep a fixed order: arm, feed the script, make the optional request, feed one
// more block so the request is taken, then settle if the pass should be over.
TEST (ExportPass, TransitionsFollowTheScriptedBlocks)
{
    struct Case
    {
        const char* name;
        std::vector<Block> blocks;
        bool finishAfter;
        bool disarmAfter;
        int expectedState;
        bool fileKept;
    };

    // The cases pin the edges of the start rule. A pass may start slightly late, at 0.04 beats
    // (960 frames) but not at 0.06 (1440 frames). A block that ends exactly on beat 0 does not
    // contain it: -512 frames plus 512 is 0, and that frame belongs to the next block.
    const Case cases[] = {
        { "start 0.04 beats in records", playFrom (0.04, 20), false, false, Recorder::recording, false },
        { "start 0.06 beats in stays armed", playFrom (0.06, 20), false, false, Recorder::armed, false },
        { "start at bar 5 stays armed", playFrom (16.0, 20), false, false, Recorder::armed, false },
        { "stopped transport stays armed", { Block { 0.0, false } }, false, false, Recorder::armed, false },
        { "pre-roll block ending at beat 0 stays armed",
          { Block { -512 * beatsPerFrame, true } },
          false,
          false,
          Recorder::armed,
          false },
        { "finish request while playing completes", playFrom (0.0, 20), true, false, Recorder::complete, true },
        { "transport stop completes", playFrom (0.0, 20) + std::vector<Block> { { 1.0, false } }, false, false,
          Recorder::complete, true },
        { "disarm", playFrom (16.0, 2), false, true, Recorder::idle, false },
        { "seek while recording cancels (1)", playFrom (0.0, 10) + playFrom (4.0, 2), false, false, Recorder::cancelled,
          false },
        { "not capturing when it would start cancels (3)",
          { Block { 0.0, true, 512, false } },
          false,
          false,
          Recorder::cancelled,
          false },
        { "not capturing while recording cancels (3)",
          playFrom (0.0, 4) + std::vector<Block> { { 4 * 512 * beatsPerFrame, true, 512, false } }, false, false,
          Recorder::cancelled, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RecorderRig rig;
        ASSERT_TRUE (rig.recorder.arm (rig.target()));
        EXPECT_EQ (rig.recorder.getDisplayFile(), rig.target());
        EXPECT_TRUE (rig.target().existsAsFile()) << "arming reserves the name";
        // The reservation is an empty file; audio data reaches it only after a pass has started.
        EXPECT_EQ (rig.target().getSize(), 0);
        rig.feed (c.blocks);
        if (c.finishAfter)
            rig.recorder.finish();
        if (c.disarmAfter)
            rig.recorder.disarm();
        // The audio half takes a request with the next block, wherever the host is then.
        if (c.finishAfter || c.disarmAfter)
            rig.feed (Block { 50.0, true });
        // Armed and recording cases are checked as they stand. Settling a recording one would feed
        // it stopped blocks and turn it into a completed pass.
        if (c.expectedState == Recorder::complete || c.expectedState == Recorder::cancelled ||
            c.expectedState == Recorder::idle)
        {
            ASSERT_TRUE (rig.settle());
        }

        EXPECT_EQ (rig.recorder.getState(), c.expectedState);
        if (c.expectedState == Recorder::armed)
        {
            EXPECT_TRUE (rig.target().existsAsFile()) << "the reservation holds while armed";
        }
        else if (c.expectedState != Recorder::recording)
        {
            EXPECT_EQ (rig.target().existsAsFile(), c.fileKept) << "a pass without a file leaves no reservation";
        }
    }
}

TEST (ExportPass, TheCrossingBlockSkipsWhatLiesBeforeBeatZero)
{
    // 120 bpm, 48 kHz, blocks of 1024 from -1 beat: the block at -0.01 starts the pass 240 samples in.
    RecorderRig rig;
    // Arming alone records nothing; the pass waits for a playing block that reaches beat 0.
    ASSERT_TRUE (rig.recorder.arm (rig.target()));
    // This block covers -1 to about -0.957 beats and so ends before beat 0. The following block
    // does not continue from there, which an armed pass accepts, because continuity matters only
    // once recording has begun.
    rig.feed (Block { -1.0, true, 1024 });
    EXPECT_EQ (rig.recorder.getState(), Recorder::armed);
    rig.feed (Block { -0.01, true, 1024 });
    EXPECT_EQ (rig.recorder.getState(), Recorder::recording);
    // Beat 0 lies 0.01 * 24000 = 240 frames into the block, so 784 of its 1024 frames are kept.
    EXPECT_EQ (rig.recorder.getFramesCaptured(), 1024 - 240);
    // The end position is that of the frame after the last one captured, here about 0.0327 beats.
    // It follows from the block's own start and length, not from the shortened capture.
    EXPECT_NEAR (rig.recorder.getEndPpq(), -0.01 + 1024 * beatsPerFrame, 1e-12);
}

TEST (ExportPass, APositionThatIsNotANumberCancelsARecordingPassAndLeavesAnArmedOneArmed)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Comparisons with NaN are false, while infinities compare normally, so a range check can let
    // one through and stop the other. All three values are tried in both states.
    for (const double bad : { nan, inf, -inf })
    {
        RecorderRig armedRig;
        ASSERT_TRUE (armedRig.recorder.arm (armedRig.target()));
        armedRig.feed (Block { bad, true });
        armedRig.feed (Block { bad, true });
        EXPECT_EQ (armedRig.recorder.getState(), Recorder::armed);

        RecorderRig rig;
        ASSERT_TRUE (rig.recorder.arm (rig.target()));
        // Four blocks leave the pass expecting the next one at 2048 frames, about 0.0853 beats.
        rig.feed (playFrom (0.0, 4));
        ASSERT_EQ (rig.recorder.getState(), Recorder::recording);
        rig.feed (Block { bad, true });
        // The seek lands back where the pass would have been: without the check the pass went on.
        rig.feed (Block { 4 * 512 * beatsPerFrame, true });
        ASSERT_TRUE (rig.settle());
        EXPECT_EQ (rig.recorder.getState(), Recorder::cancelled);
        EXPECT_EQ (rig.recorder.getReason(), Recorder::positionJumped);
        EXPECT_FALSE (rig.target().exists());
    }
}

TEST (ExportPass, ASmallRingOverrunsAndCancelsWithoutAFile)
{
    RecorderRig rig;
    // The rig has already prepared the recorder, so it is prepared again after the request and
    // before arming. One block of 1024 frames is larger than the requested 600, so the overrun
    // does not depend on how fast the writing thread drains the ring.
    rig.recorder.setRingCapacityRequest (600);
    rig.recorder.prepare();
    ASSERT_TRUE (rig.recorder.arm (rig.target()));
    rig.feed (playFrom (0.0, 1, 1024));
    ASSERT_TRUE (rig.settle());
    EXPECT_EQ (rig.recorder.getState(), Recorder::cancelled);
    EXPECT_EQ (rig.recorder.getReason(), Recorder::ringOverrun);
    EXPECT_FALSE (rig.target().exists());
}

// Arming succeeds in both cases even though the target cannot be created. The failure shows later,
// as a cancelled pass with a write failure as its reason, so callers cannot take a successful arm
// as proof that the folder is writable.
TEST (ExportPass, AFolderThatCannotTakeTheFileCancelsWithoutAFile)
{
    struct Case
    {
        const char* name;
        bool readOnlyMount;
    };
    for (const auto& c : { Case { "parent is a file", false }, Case { "read-only bind mount", true } })
    {
        SCOPED_TRACE (c.name);
        RecorderRig rig;
        juce::File target;
        bool mounted = false;
        if (c.readOnlyMount)
        {
            const auto folder = rig.dir / "readonly";
            ASSERT_TRUE (folder.createDirectory());
            const auto path = folder.getFullPathName().toStdString();
            // Linux needs two calls here: the plain bind ignores the read-only flag, and only the
            // remount applies it to the new mount.
            mounted = ::mount (path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                      ::mount (nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
            // The first call may have succeeded when the second failed, so the folder is unmounted
            // here too. If nothing was mounted, that call merely fails and its result is ignored.
            if (! mounted)
            {
                ::umount (path.c_str());
                // Printed instead of using GTEST_SKIP, which would report the whole test as
                // skipped although the other case has run.
                std::cout << "[  SKIPPED ] no mount privilege for the read-only case\n";
                continue;
            }
            target = folder.getChildFile ("pass.flac");
        }
        else
        {
            ASSERT_TRUE ((rig.dir / "blocker").replaceWithText ("x"));
            // The parent of this path is an ordinary file, so the target cannot be created
            // whatever the user's rights are.
            target = rig.dir / "blocker" / "pass.flac";
        }

        ASSERT_TRUE (rig.recorder.arm (target));
        rig.feed (playFrom (0.0, 2));
        const bool cancelledSeen = waitUntil (
            [&]
            {
                rig.feed (Block { 0.0, true, 1 });
                return rig.recorder.getState() == Recorder::cancelled;
            },
            10000);
        EXPECT_TRUE (cancelledSeen);
        ASSERT_TRUE (rig.settle());
        EXPECT_EQ (rig.recorder.getReason(), Recorder::writeFailure);
        EXPECT_FALSE (target.exists());
        // Unmounting comes before the end of the iteration, where the rig and its temporary folder
        // are destroyed. A folder that is still a mount point cannot be removed.
        if (mounted)
            ::umount (target.getParentDirectory().getFullPathName().toRawUTF8());
    }
}

// Drives the recorder with random but repeatable scripts. Whichever path a round takes, a
// cancelled or idle pass must leave no file and a completed one must leave a file that libsndfile
// can open.
TEST (ExportPass, BoundedFuzzOfPlayHeadSequencesNeverLeavesACancelledFile)
{
    std::mt19937 random (1234);
    std::uniform_int_distribution<int> kind (0, 9);
    std::uniform_real_distribution<double> jump (-8.0, 8.0);
    const int sizes[] = { 1, 7, 512, 8192 };

    for (int round = 0; round < 24; ++round)
    {
        SCOPED_TRACE (round);
        RecorderRig rig;
        ASSERT_TRUE (rig.recorder.arm (rig.target()));
        // Starts half a beat, or 12000 frames, before beat 0, so a round without early jumps
        // passes through the armed state and may cross into recording.
        double ppq = -0.5;
        for (int i = 0; i < 60; ++i)
        {
            Block b;
            b.frames = sizes[static_cast<std::size_t> (kind (random) % 4)];
            b.ppq = ppq;
            // Drawn separately from the block size. Values 0 to 5 each select one disturbance, and
            // 6 to 9 leave an ordinary playing block that continues the run.
            const int k = kind (random);
            if (k == 0)
                b.ppq = std::numeric_limits<double>::quiet_NaN();
            else if (k == 1)
                b.ppq = ppq + jump (random);
            b.playing = k != 2;
            // Only odd rounds contain blocks that are not capturing. In even rounds a 3 is an
            // ordinary block, so passes there have a better chance of lasting longer.
            b.capturing = k != 3 || round % 2 == 0;
            if (k == 4)
                rig.recorder.finish();
            // May be tried while a pass is recording or finishing as well as after one has ended.
            // The result is ignored because a refusal is a valid outcome.
            if (k == 5 && rig.recorder.getState() != Recorder::armed)
                rig.recorder.arm (rig.target());
            rig.feed (b);
            // A jump moves the timeline, so later blocks continue from the new place. After a
            // position that is not a number, the run carries on from the last finite one as if
            // that block had been good.
            ppq = (std::isfinite (b.ppq) ? b.ppq : ppq) + b.frames * beatsPerFrame;
        }
        // A pass may still be recording after the last block, so it is asked to finish before
        // settling. A round may also end armed, and then neither file check applies.
        rig.recorder.finish();
        ASSERT_TRUE (rig.settle());
        const int s = rig.recorder.getState();
        // A pass re-armed after a completed one reserves the next free name.
        const auto file = rig.recorder.getDisplayFile();
        if (s == Recorder::cancelled || s == Recorder::idle)
        {
            EXPECT_FALSE (file.exists()) << "state " << s << " reason " << rig.recorder.getReason();
        }
        if (s == Recorder::complete)
        {
            EXPECT_TRUE (readWithSndfile (file).opened);
        }
    }
}

// ----------------------------------------------------------------------------------------------------------------
// A real processor from a scripted play head.

/** A processor prepared at a rate, with a play head the test moves block by block. */
struct ProcessorRig
{
    TempDir dir { "tv-export-pass-proc" };
    // Held by pointer so that a test can destroy the processor while the rig and its folder live
    // on.
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor> (false);
    FixedPlayHead playHead;
    double rate;
    int block;

    ProcessorRig (double sampleRate, int blockFrames) : rate (sampleRate), block (blockFrames)
    {
        processor->setPlayHead (&playHead);
        // The test calls prepareToPlay directly, so it must also do what a JUCE host wrapper does
        // first: set the rate and block size that the processor reports through its getters.
        processor->setRateAndBufferSizeDetails (rate, block);
        processor->prepareToPlay (rate, block);
    }

    ~ProcessorRig()
    {
        // The processor is null if a test has already destroyed it. Otherwise the play head is
        // detached here, because members are destroyed in reverse order and playHead goes before
        // the processor that points to it.
        if (processor != nullptr)
        {
            processor->releaseResources();
            processor->setPlayHead (nullptr);
        }
    }

    Recorder& pass() { return processor->getExportPass(); }

    void run (juce::AudioBuffer<float>& io, double ppq, bool playing)
    {
        auto info = FixedPlayHead::playingAt (ppq, passBpm, playing);
        // Keeps the sample position consistent with the beat position. At 120 bpm and 44100 Hz,
        // beat 1 is 0.5 seconds, or sample 22050, and beat -1 is sample -22050.
        info.setTimeInSamples ((juce::int64) std::llround (ppq * 60.0 / passBpm * rate));
        playHead.position = info;
        juce::MidiBuffer midi;
        processor->processBlock (io, midi);
    }
};

TEST (ExportPass, AProcessorRecordsEightBeatsFromBeatZeroAt44100)
{
    constexpr double rate = 44100.0;
    constexpr int block = 512;
    const double samplesPerBeat = rate * 60.0 / passBpm; // 22050
    // Sample s of the input sits at beat (s + 0.25) / 22050 - 1: beat 0 falls a quarter sample before sample
    // 22050, which is therefore the first sample at or after it.
    const auto ppqOf = [&] (std::int64_t s) { return (static_cast<double> (s) + 0.25) / samplesPerBeat - 1.0; };
    // Ten beats are 220500 samples: one of pre-roll, eight to record and one to spare. The input
    // is a block longer still, so copying a whole block stays within it.
    const int total = static_cast<int> (10 * samplesPerBeat);

    juce::AudioBuffer<float> input (2, total + block);
    std::mt19937 random (9);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            input.setSample (c, i, noiseSample (random, 0.5f));
    // The later comparison is exact, so the input must already sit on 24-bit steps; otherwise a
    // difference in rounding would count as a mismatch.
    quantise24 (input);

    ProcessorRig rig (rate, block);
    ASSERT_EQ (ExportPassControl::press (rig.pass(), true), ExportPassControl::Press::armed);
    // The control chooses the file name itself, so the test asks the recorder which file it is
    // rather than building the path.
    const auto target = rig.pass().getDisplayFile();

    std::int64_t s = 0;
    juce::AudioBuffer<float> io (2, block);
    // Runs 388 blocks, leaving s at 198656. The block starting at sample 22016 crosses beat 0 and
    // contributes from its frame 34 on, which is sample 22050.
    while (ppqOf (s) < 8.0)
    {
        for (int c = 0; c < 2; ++c)
            io.copyFrom (c, 0, input, c, static_cast<int> (s), block);
        rig.run (io, ppqOf (s), true);
        s += block;
    }
    EXPECT_EQ (rig.pass().getState(), Recorder::recording);
    // The stopped block ends the pass within the same call and adds no frames. Since s is not
    // advanced, it still marks the end of the recorded input.
    rig.run (io, ppqOf (s), false);
    EXPECT_EQ (rig.pass().getState(), Recorder::finishing);

    ASSERT_TRUE (waitUntil (
        [&]
        {
            // Blocks keep coming while the thread closes the file, as they would from a host with
            // its transport stopped.
            rig.run (io, ppqOf (s), false);
            return rig.pass().getState() == Recorder::complete;
        },
        20000));
    EXPECT_TRUE (rig.pass().isSettled());

    const auto first = static_cast<std::int64_t> (samplesPerBeat);
    const auto frames = rig.pass().getFramesCaptured();
    // 198656 - 22050 = 176606 frames, slightly more than the 176400 of eight beats because the
    // pass ends on a block boundary.
    EXPECT_EQ (frames, s - first);
    EXPECT_GE (frames, static_cast<std::int64_t> (8 * samplesPerBeat));
    EXPECT_EQ (rig.pass().getFileBytes(), target.getSize());

    const auto file = readWithSndfile (target);
    ASSERT_TRUE (file.opened);
    EXPECT_EQ (file.container, SF_FORMAT_FLAC);
    EXPECT_EQ (file.subtype, SF_FORMAT_PCM_24);
    EXPECT_EQ (file.sampleRate, 44100);
    EXPECT_EQ (file.channels, 2);
    ASSERT_EQ (file.frames, frames);
    int mismatches = 0;
    for (std::int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < 2; ++c)
        {
            // 8388608 is 2 to the power 23, the full scale of a signed 24-bit sample, so 0.5
            // becomes 4194304. Adding first skips the pre-roll that the recorder left out.
            const auto expected =
                static_cast<std::int32_t> (std::lround (input.getSample (c, static_cast<int> (first + f)) * 8388608.0));
            // Mismatches are counted and checked once; an expectation per sample could print
            // hundreds of thousands of failures.
            mismatches += file.step (f, c) != expected ? 1 : 0;
        }
    EXPECT_EQ (mismatches, 0);

    // A second reader, independent of libsndfile, must report the same rate, depth and length.
    const auto soxi = runProcess ({ "soxi", "-r", target.getFullPathName() });
    EXPECT_EQ (soxi.output.trim(), "44100");
    const auto bits = runProcess ({ "soxi", "-b", target.getFullPathName() });
    EXPECT_EQ (bits.output.trim(), "24");
    const auto samples = runProcess ({ "soxi", "-s", target.getFullPathName() });
    EXPECT_EQ (samples.output.trim(), juce::String (frames));
}

TEST (ExportPass, PrepareAndDestructionCancelAnActivePassWithoutAFile)
{
    juce::AudioBuffer<float> io (2, 512);
    std::mt19937 random (2);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512; ++i)
            io.setSample (c, i, noiseSample (random));

    for (const bool destroy : { false, true })
    {
        SCOPED_TRACE (destroy ? "destruction" : "prepareToPlay");
        ProcessorRig rig (passRate, 512);
        const auto target = rig.dir / "pass.flac";
        ASSERT_TRUE (rig.pass().arm (target));
        // Forty blocks are 20480 frames, about 0.85 beats of uninterrupted playing from beat 0.
        for (int i = 0; i < 40; ++i)
            rig.run (io, i * 512 * beatsPerFrame, true);
        ASSERT_EQ (rig.pass().getState(), Recorder::recording);
        // The file is being written once the thread has drained more than its stream buffers.
        ASSERT_TRUE (waitUntil ([&] { return target.getSize() > 0; }, 10000));

        if (destroy)
        {
            // The same teardown as the rig's destructor, done early so the file can be checked
            // while its folder exists. After the reset the destructor finds a null pointer and
            // does nothing more.
            rig.processor->releaseResources();
            rig.processor->setPlayHead (nullptr);
            rig.processor.reset();
        }
        else
        {
            rig.processor->prepareToPlay (44100.0, 512);
            // Checked without settling: by the time prepareToPlay returns, the pass is cancelled,
            // its thread's work is done and the new rate is in place.
            EXPECT_EQ (rig.pass().getState(), Recorder::cancelled);
            EXPECT_EQ (rig.pass().getReason(), Recorder::devicePrepared);
            EXPECT_TRUE (rig.pass().isSettled());
            EXPECT_EQ (rig.pass().getPassSampleRate(), 44100.0);
            // The audio side starts idle: the next block publishes nothing new.
            rig.run (io, 0.0, true);
            EXPECT_EQ (rig.pass().getState(), Recorder::cancelled);
        }
        // In both cases the partly written file must be gone as soon as the call returns, with no
        // further blocks or waiting.
        EXPECT_FALSE (target.exists());
    }
}

TEST (ExportPass, TheButtonArmsIntoTheMusicFolderAndNamesASecondPassInTheSameSecond)
{
    TempDir music { "tv-music" };
    // Points the music folder at a temporary directory, so the test does not write into the user's
    // own.
    const ScopedEnv env ("XDG_MUSIC_DIR", music.path().getFullPathName());
    // JUCE counts months from 0, so 11 is December, which is why the expected file name says 12.
    // The fixed time gives repeated presses the same name to compete for.
    const juce::Time at (2026, 11, 14, 1, 2, 3, 0, true);
    const auto folder = music / "Tavorine Exports";
    const auto first = folder.getChildFile ("Tavorine Export Pass 2026-12-14 01.02.03.flac");

    RecorderRig rig;
    EXPECT_EQ (ExportPassControl::press (rig.recorder, false, at), ExportPassControl::Press::captureNotPermitted);
    ASSERT_EQ (ExportPassControl::press (rig.recorder, true, at), ExportPassControl::Press::armed);
    EXPECT_EQ (rig.recorder.getDisplayFile(), first);
    EXPECT_TRUE (first.existsAsFile()) << "arming reserves the name";
    EXPECT_EQ (ExportPassControl::press (rig.recorder, true, at), ExportPassControl::Press::previousStillClosing)
        << "an arm request is still pending";

    // The first of these blocks takes the pending arm request and, starting at beat 0, begins the
    // recording. The same button now means finish.
    rig.feed (playFrom (0.0, 8));
    EXPECT_EQ (ExportPassControl::press (rig.recorder, true, at), ExportPassControl::Press::finishRequested);
    // The finish request is taken by this block, which continues exactly where the last one ended.
    rig.feed (playFrom (8 * 512 * beatsPerFrame, 1));
    EXPECT_EQ (rig.recorder.getState(), Recorder::finishing);
    EXPECT_EQ (ExportPassControl::press (rig.recorder, true, at), ExportPassControl::Press::ignoredWhileFinishing);
    ASSERT_TRUE (rig.settle());
    ASSERT_EQ (rig.recorder.getState(), Recorder::complete);
    EXPECT_TRUE (first.existsAsFile());

    // The completed file still holds the first name, so a pass armed with the same time gets a
    // numbered one.
    ASSERT_EQ (ExportPassControl::press (rig.recorder, true, at), ExportPassControl::Press::armed);
    const auto second = rig.recorder.getDisplayFile();
    EXPECT_EQ (second.getFileName(), "Tavorine Export Pass 2026-12-14 01.02.03 (2).flac");
    EXPECT_TRUE (second.existsAsFile());
    // A stopped block lets the audio half take the arm request without starting a pass. Without
    // it, the next press would find the request still pending and report previousStillClosing, as
    // it did above.
    rig.feed (Block { 16.0, false });
    EXPECT_EQ (ExportPassControl::press (rig.recorder, true, at), ExportPassControl::Press::disarmed);
    // Disarming also waits for a block. The state is idle right after it, but the reserved file is
    // only checked once the pass has settled.
    rig.feed (Block { 16.0, false });
    EXPECT_EQ (rig.recorder.getState(), Recorder::idle);
    ASSERT_TRUE (rig.settle());
    EXPECT_FALSE (second.exists()) << "a disarmed pass gives its name back";
    EXPECT_TRUE (first.existsAsFile());
}

TEST (ExportPass, AnArmNoBlockHasTakenSurvivesAPrepareAndGoesWithTheRecorder)
{
    TempDir dir { "tv-export-pass" };
    const auto target = dir / "pass.flac";
    {
        // Scoped so that the recorder is destroyed before the final check while the folder is
        // still there. No block is ever fed, so the arm request remains pending throughout.
        Recorder recorder;
        recorder.prepareForHost (2, passRate);
        ASSERT_TRUE (recorder.arm (target));
        EXPECT_TRUE (target.existsAsFile());
        // Preparing cancels a pass that is recording, but a request no block has taken is kept,
        // even when the rate changes.
        recorder.prepareForHost (2, 44100.0);
        EXPECT_TRUE (target.existsAsFile()) << "the pass arms with the next block";
    }
    EXPECT_FALSE (target.exists());
}

TEST (ExportPass, TwoInstancesArmedInTheSameSecondEachKeepTheirOwnFile)
{
    TempDir music { "tv-music" };
    const ScopedEnv env ("XDG_MUSIC_DIR", music.path().getFullPathName());
    const juce::Time at (2026, 11, 14, 1, 2, 3, 0, true);

    RecorderRig a;
    RecorderRig b;
    ASSERT_EQ (ExportPassControl::press (a.recorder, true, at), ExportPassControl::Press::armed);
    // The second recorder knows nothing of the first. It avoids the name because the first one's
    // reservation is already on disk, which is why arming creates the file at once.
    ASSERT_EQ (ExportPassControl::press (b.recorder, true, at), ExportPassControl::Press::armed);
    const auto fileA = a.recorder.getDisplayFile();
    const auto fileB = b.recorder.getDisplayFile();
    EXPECT_EQ (fileA.getFileName(), "Tavorine Export Pass 2026-12-14 01.02.03.flac");
    EXPECT_EQ (fileB.getFileName(), "Tavorine Export Pass 2026-12-14 01.02.03 (2).flac");

    // Both record at once, for different lengths, and both finish.
    a.feed (playFrom (0.0, 24));
    b.feed (playFrom (0.0, 36));
    // Both files must have data in them before either pass is asked to finish, which shows that
    // the two were being written side by side.
    ASSERT_TRUE (waitUntil ([&] { return fileA.getSize() > 0 && fileB.getSize() > 0; }, 10000));
    a.recorder.finish();
    b.recorder.finish();
    a.feed (playFrom (24 * 512 * beatsPerFrame, 1));
    b.feed (playFrom (36 * 512 * beatsPerFrame, 1));
    ASSERT_TRUE (a.settle());
    ASSERT_TRUE (b.settle());
    ASSERT_EQ (a.recorder.getState(), Recorder::complete);
    ASSERT_EQ (b.recorder.getState(), Recorder::complete);

    const auto readA = readWithSndfile (fileA);
    const auto readB = readWithSndfile (fileB);
    ASSERT_TRUE (readA.opened);
    ASSERT_TRUE (readB.opened);
    // The block that carried the finish request is not part of the recording, so the lengths are
    // 12288 and 18432 frames, without an extra 512.
    EXPECT_EQ (readA.frames, 24 * 512);
    EXPECT_EQ (readB.frames, 36 * 512);
}

TEST (ExportPass, ADiskThatFillsDuringTheLastWritesCancelsWithoutAFile)
{
    // The last FLAC frames wait in the file stream's buffer until the pass finishes; a disk one page too small
    // for the file takes only part of them.
    const auto record = [] (RecorderRig& rig, const juce::File& target)
    {
        EXPECT_TRUE (rig.recorder.arm (target));
        // 27 blocks are 13824 frames. Both runs use the same script and the same noise, so the
        // roomy run gives the size to expect of the second.
        rig.feed (playFrom (0.0, 27));
        rig.recorder.finish();
        rig.feed (playFrom (27 * 512 * beatsPerFrame, 1));
        EXPECT_TRUE (rig.settle());
    };

    RecorderRig roomy;
    record (roomy, roomy.target());
    ASSERT_EQ (roomy.recorder.getState(), Recorder::complete);
    const auto size = roomy.target().getSize();

    // The disk can only be sized once the roomy run has shown how large the finished file is. One
    // page less leaves room for the earlier writes but not for the end of the file.
    SmallDisk disk (SmallDisk::pagesFor (size) - 1);
    if (! disk.mounted())
        GTEST_SKIP() << disk.whyNot();
    RecorderRig rig;
    const auto target = disk / "pass.flac";
    record (rig, target);
    // The pass had recorded its audio and accepted the finish request, yet a failure while closing
    // must still cancel it and remove the partial file.
    EXPECT_EQ (rig.recorder.getState(), Recorder::cancelled);
    EXPECT_EQ (rig.recorder.getReason(), Recorder::writeFailure);
    EXPECT_FALSE (target.exists());
}

} // namespace
