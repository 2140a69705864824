// Audio preparation and the host-facing overrides: the AUDIO-FORMAT line, ring and encoder sizing, the chunk
// length clamp, re-preparation of running peer mixers, release, bus layouts and the fixed overrides.

#include "plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <thread>

namespace kestrove::rewrite::testing
{
namespace
{

// One row of host input (rate, chunkBeats) with what preparation must make of it. The line is
// matched as a substring of the log, so a row can check just the part it is about.
struct FormatCase
{
    const char* name;
    double rate;
    double chunkBeats;
    const char* line;
    // Eight seconds of audio at the host rate, 44100 * 8 = 352,800 frames, with 4096 as the size
    // when the rate is 0.
    int ringFrames;
    double encoderRate;
    double encoderBeats;
};

TEST (Preparation, AudioFormatLineRingAndEncoderFollowTheHostRate)
{
    // The log line shows the host's rate and the requested chunk length as given, while the
    // encoder gets usable values. A rate of 0 becomes 48000, and the length is held between 0.25
    // and 8 beats: 16 becomes 8 and 0.1 becomes 0.25. Not-a-number would slip through plain
    // comparisons, so it has its own row and must end at 0.25.
    const std::vector<FormatCase> cases {
        { "44.1 kHz", 44100.0, 0.25,
          "AUDIO-FORMAT: sampleRate=44100.0 maxBlock=512 inputs=2 outputs=2 chunkBeats=0.2500 captureCodec=Opus",
          352800, 44100.0, 0.25 },
        { "no rate from the host", 0.0, 0.25, "AUDIO-FORMAT: sampleRate=0.0 maxBlock=512 inputs=2 outputs=2", 4096,
          48000.0, 0.25 },
        { "16-beat chunks", 48000.0, 16.0, " chunkBeats=16.0000 captureCodec=Opus", 384000, 48000.0, 8.0 },
        { "0.1-beat chunks", 48000.0, 0.1, " chunkBeats=0.1000 captureCodec=Opus", 384000, 48000.0, 0.25 },
        { "chunk length not a number", 48000.0, std::numeric_limits<double>::quiet_NaN (), " captureCodec=Opus", 384000,
          48000.0, 0.25 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PluginProcessor processor (false);
        // Set before preparation, which is when the encoder takes the length over.
        processor.setChunkBeats (c.chunkBeats);
        const LogWatch log;
        // In JUCE this call, not prepareToPlay, is what stores the rate and block size that
        // getSampleRate() and getBlockSize() return, so it comes first.
        processor.setRateAndBufferSizeDetails (c.rate, 512);
        processor.prepareToPlay (c.rate, 512);

        EXPECT_TRUE (log.contains ("PROC[" + processor.instanceLogTag () + "] AUDIO-FORMAT: sampleRate="))
            << log.text ();
        EXPECT_TRUE (log.contains (c.line)) << log.text ();
        EXPECT_EQ (processor.getCaptureRing ().capacity (), c.ringFrames);
        EXPECT_EQ (processor.getCaptureRing ().numChannels (), 2);
        EXPECT_DOUBLE_EQ (processor.getChunkEncoder ().getHostRate (), c.encoderRate);
        EXPECT_DOUBLE_EQ (processor.getChunkEncoder ().getChunkBeats (), c.encoderBeats);
        // Both threads must start in every row, including the one without a host rate: unusual
        // input is replaced by a fallback and does not count as a failed preparation.
        EXPECT_TRUE (processor.getChunkEncoder ().isThreadRunning ());
        EXPECT_TRUE (processor.getOwnLaneMixer ().isThreadRunning ());
        EXPECT_EQ (processor.getPrepareFailures (), 0);
        processor.releaseResources ();
    }
}

TEST (Preparation, LosslessSessionShowsFlacInTheFormatLine)
{
    // Set before the processor is constructed, so the session is lossless by the time the format
    // line is written.
    const ScopedSetting lossless ("losslessEnabled", 1);
    PluginProcessor processor (false);
    const LogWatch log;
    processor.prepareToPlay (48000.0, 256);
    EXPECT_TRUE (log.contains (" maxBlock=256 inputs=2 outputs=2 chunkBeats=0.2500 captureCodec=FLAC"));
    processor.releaseResources ();
}

TEST (Preparation, MonoLayoutPreparesAOneChannelRing)
{
    PluginProcessor processor (false);
    juce::AudioProcessor::BusesLayout mono;
    mono.inputBuses.add (juce::AudioChannelSet::mono ());
    mono.outputBuses.add (juce::AudioChannelSet::mono ());
    // The layout is changed before preparation because the ring takes its channel count from the
    // buses at that point.
    ASSERT_TRUE (processor.setBusesLayout (mono));
    const LogWatch log;
    processor.prepareToPlay (48000.0, 512);
    EXPECT_EQ (processor.getCaptureRing ().numChannels (), 1);
    EXPECT_TRUE (log.contains (" inputs=1 outputs=1 "));
    processor.releaseResources ();
}

TEST (Preparation, ReprepareAtANewRateRestartsPeerMixersAndReleaseStopsThem)
{
    PluginProcessor processor (false);
    // Slot 1 exists from construction; slot 3 is added before the first preparation, so both a
    // built-in and an added slot are covered.
    ASSERT_EQ (processor.getPeerSlots ().ensureSlot (3), 3);
    processor.prepareToPlay (48000.0, 512);

    // The pointers are kept across the second preparation and the release, so the test also relies
    // on mixers being restarted in place, not replaced by new objects.
    std::vector<engine::PlaybackMixer*> mixers;
    for (int slot : { 1, 3 })
        processor.getPeerSlots ().withSlot (slot,
                                            [&] (engine::PeerSlot& peer) { mixers.push_back (peer.mainMixer.get ()); });
    ASSERT_EQ (mixers.size (), 2u);
    for (auto* mixer : mixers)
    {
        EXPECT_TRUE (mixer->isThreadRunning ());
        EXPECT_DOUBLE_EQ (mixer->getSampleRate (), 48000.0);
    }

    // No release comes in between, as a host may change the rate directly. A running mixer has to
    // take the new rate and be running again when the call returns.
    processor.prepareToPlay (96000.0, 512);
    for (auto* mixer : mixers)
    {
        EXPECT_TRUE (mixer->isThreadRunning ());
        EXPECT_DOUBLE_EQ (mixer->getSampleRate (), 96000.0);
    }

    // Watching starts only now, so the two lines are looked for in the release itself.
    const LogWatch log;
    processor.releaseResources ();
    EXPECT_TRUE (log.contains ("PROC[" + processor.instanceLogTag () + "] releaseAudioResources ENTER"));
    EXPECT_TRUE (log.contains ("PROC[" + processor.instanceLogTag () + "] releaseAudioResources EXIT"));
    for (auto* mixer : mixers)
        EXPECT_FALSE (mixer->isThreadRunning ());
    EXPECT_FALSE (processor.getChunkEncoder ().isThreadRunning ());
    EXPECT_FALSE (processor.getOwnLaneMixer ().isThreadRunning ());
}

TEST (Preparation, TheSessionCloudWorkerRunsFromTheFirstPreparationAndAgainAfterAnUnload)
{
    // Signed out and without a cloud origin nothing configures the worker before the host prepares: it still has
    // to run, to take the uploads of a later sign-in.
    PluginProcessor processor (false);
    auto& worker = processor.getCloudSyncWorker();
    ASSERT_FALSE (worker.isThreadRunning());
    processor.prepareToPlay (48000.0, 512);
    EXPECT_TRUE (worker.isThreadRunning());

    // Unloading stops the worker, and the next preparation has to start it again, not treat it as
    // already set up.
    processor.teardownEngine();
    ASSERT_FALSE (worker.isThreadRunning());
    processor.prepareToPlay (44100.0, 512);
    EXPECT_TRUE (worker.isThreadRunning());
    processor.releaseResources();
}

TEST (Preparation, RepreparingWhileTheMessageThreadReconfiguresTheCloudNeverWaitsOnARestartedWorker)
{
    // A plug-in's message thread is not always the thread the host prepares from: a sign-out there restarts the
    // reference worker while preparation stops it. Preparation must neither hang nor leave the worker stopped.
    PluginProcessor processor (false);
    // A first preparation on this thread gets the workers going before the two threads begin to
    // compete for them.
    processor.prepareToPlay (48000.0, 512);
    std::atomic<bool> done { false };
    std::thread messages (
        [&]
        {
            // Empty credentials act as a sign-out. Repeating it without a pause makes it likely
            // that a restart falls into the moment when preparation is stopping the worker.
            while (! done.load())
                processor.handleCloudCredentials ({});
        });
    // Run on a thread of its own so that a hang can be noticed by a time limit and does not block
    // the test thread.
    auto preparations = std::async (std::launch::async,
                                    [&]
                                    {
                                        // The rates alternate, starting with 44100 after the 48000
                                        // above, so each of the 60 preparations is a real change
                                        // of rate.
                                        for (int i = 0; i < 60; ++i)
                                            processor.prepareToPlay (i % 2 == 0 ? 44100.0 : 48000.0, 512);
                                    });
    const bool finished = preparations.wait_for (std::chrono::seconds (120)) == std::future_status::ready;
    // Set whether or not preparation finished, so the sign-out loop can end.
    done.store (true);
    if (! finished)
    {
        // The preparing thread waits forever on the worker: nothing can be unwound, so the run ends here.
        ADD_FAILURE() << "preparation waited on a reference worker that was started again while it stopped it";
        // std::_Exit does not flush the C streams, so without this the failure message could be
        // lost.
        std::fflush (stdout);
        // A normal return would block: the future from std::async waits for its thread in its
        // destructor.
        std::_Exit (1);
    }
    messages.join();
    // One last sign-out with no other thread at work gives a settled state to check: the reference
    // worker must be running after it.
    processor.handleCloudCredentials ({});
    EXPECT_TRUE (processor.getReferenceSyncWorker().isThreadRunning());
}

TEST (Preparation, BusLayoutsAreStereoOrMonoWithEqualInputAndOutput)
{
    PluginProcessor processor (false);
    const auto layout = [] (juce::AudioChannelSet in, juce::AudioChannelSet out)
    {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add (in);
        l.outputBuses.add (out);
        return l;
    };
    using Set = juce::AudioChannelSet;
    EXPECT_TRUE (processor.checkBusesLayoutSupported (layout (Set::stereo (), Set::stereo ())));
    EXPECT_TRUE (processor.checkBusesLayoutSupported (layout (Set::mono (), Set::mono ())));
    // Unequal sides are refused even though mono and stereo are each supported, and 5.1 is refused
    // even with equal sides.
    EXPECT_FALSE (processor.checkBusesLayoutSupported (layout (Set::mono (), Set::stereo ())));
    EXPECT_FALSE (processor.checkBusesLayoutSupported (layout (Set::create5point1 (), Set::create5point1 ())));
}

/** A take still being recorded when the host re-prepares, unloads or releases the module: what the ring and the
    unfinished chunk held is stored, the last chunk padded to its full length, not dropped with the encoder's state. */
TEST (Preparation, ATakeInProgressIsStoredToItsLastBeatWhenTheHostRepreparesUnloadsOrReleases)
{
    struct Case
    {
        const char* name;
        // The way the host ends the take, which is the only difference between the rows.
        std::function<void (PluginProcessor&)> stop;
    };
    const Case cases[] = {
        { "re-prepare", [] (PluginProcessor& p) { p.prepareToPlay (48000.0, 512); } },
        { "unload", [] (PluginProcessor& p) { p.teardownEngine(); } },
        { "release", [] (PluginProcessor& p) { p.releaseResources(); } },
    };
    constexpr int block = 512;
    constexpr int blocks = 52; // 26,624 frames: 1.109 beats at 120 bpm, so the fifth quarter-beat chunk is unfinished
    // At 48 kHz and 120 bpm a beat is 24,000 frames or 960 ticks. Multiplying before dividing
    // keeps the fraction until the end: 26,624 * 960 / 24,000 gives 1064 ticks.
    constexpr int playedTicks = blocks * block * 960 / 24000;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PluginProcessor processor (false);
        // The script's rate and tempo must match the preparation below and the 24,000 frames per
        // beat used for playedTicks.
        host::ScriptedPlayHead::Script script;
        script.sampleRate = 48000.0;
        script.bpm = 120.0;
        host::ScriptedPlayHead playHead (script);
        processor.setPlayHead (&playHead);
        processor.setRateAndBufferSizeDetails (48000.0, block);
        // Offline, so the encoder keeps up with a test thread faster than real time.
        processor.setNonRealtime (true);
        processor.prepareToPlay (48000.0, block);
        // Opened before the first block, so that the whole take is captured and the chunk count
        // below holds.
        processor.openCaptureGate ("chose to work solo");

        // A fixed seed gives the same noise on each run and for each way of stopping.
        std::mt19937 random (5);
        juce::AudioBuffer<float> io (2, block);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < block; ++i)
                    io.setSample (ch, i, noiseSample (random));
            processor.processBlock (io, midi);
            // Moved on by exactly one block, so the host position stays continuous and the blocks
            // form one take.
            playHead.advance (block);
        }

        // The store is read straight afterwards without waiting, so the call must have finished
        // encoding and storing by the time it returns.
        c.stop (processor);

        std::int32_t lastEnd = 0;
        int chunks = 0;
        // Only audio chunks are counted, so entries of other stream types in the own store cannot
        // change the result.
        for (const auto& key : processor.getOwnStore().allKeys())
            if (key.streamType == engine::streamTypeByte (engine::StreamType::audio))
            {
                ++chunks;
                lastEnd = std::max (lastEnd, key.tickEnd);
            }
        // A chunk is 240 ticks, so four full ones end at 960, short of the 1064 played. The padded
        // fifth ends at 1200, and losing it would fail both checks.
        EXPECT_GE (lastEnd, playedTicks);
        EXPECT_EQ (chunks, 5);
        processor.releaseResources();
        // The play head is declared after the processor and so is destroyed first; the pointer is
        // cleared before that happens.
        processor.setPlayHead (nullptr);
    }
}

TEST (Preparation, FixedOverrides)
{
    PluginProcessor processor (false);
    EXPECT_EQ (processor.getName (), "Tavorine");
    EXPECT_EQ (processor.getTailLengthSeconds (), 0.0);
    EXPECT_EQ (processor.getNumPrograms (), 1);
    EXPECT_EQ (processor.getCurrentProgram (), 0);
    EXPECT_EQ (processor.getProgramName (0), "Default");
    EXPECT_TRUE (processor.acceptsMidi ());
    EXPECT_TRUE (processor.producesMidi ());
    EXPECT_FALSE (processor.isMidiEffect ());
    // With no bypass parameter, JUCE leaves bypassing to the host and the processor's bypassed
    // callback.
    EXPECT_EQ (processor.getBypassParameter (), nullptr);
    EXPECT_TRUE (processor.hasEditor ());
    EXPECT_EQ (processor.getBusCount (true), 1);
    EXPECT_EQ (processor.getBusCount (false), 1);
    EXPECT_EQ (processor.getBus (true, 0)->getName (), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName (), "Output");
}

} // namespace
} // namespace kestrove::rewrite::testing
