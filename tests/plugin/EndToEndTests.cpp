// One instance end to end, in two fresh processes sharing a settings folder: the first opens the session capture
// gate as "work solo" does, records 16 beats of noise at 120 bpm and saves its state; the project cache then
// holds the chunk files; the second restores the state and its own lane plays the take back at the right beats.

#include "plugin/ProcessorTestSupport.h"

#include "foundation/ChildTestProcess.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <iostream>

namespace kestrove::rewrite::testing
{
namespace
{

// A parent test runs two disabled tests as child processes, once per codec, and hands them the
// folder, the codec choice and the expected lag through environment variables. The recording child
// feeds generated noise through processBlock, waits for the encoder and writes its state to the
// folder. The parent then uses that state to find and count the chunk files. The playing child
// restores the state, waits for the cache and the mixer's window, collects the output and
// correlates it with the same noise, generated again from the seed. The audio itself thus passes
// between the processes solely through the cache on disk.
constexpr double endRate = 48000.0;
constexpr int endBlock = 512;
constexpr int endBeats = 16;
// At 120 bpm a beat lasts half a second, so 48000 * 60 / 120 = 24000 frames.
constexpr int framesPerBeat = 24000;
// 16 * 24000 = 384000 frames, exactly 750 blocks of 512. The block loops rely on this: with a
// remainder, the last copy out of the take would read past its end.
constexpr int takeFrames = endBeats * framesPerBeat;
constexpr unsigned noiseSeed = 42;
constexpr const char* losslessVariable = "TAVORINE_TEST_LOSSLESS";
constexpr const char* stateFileName = "state.bin";

/** The take both children agree on: stereo noise, one seeded generator per channel. */
juce::AudioBuffer<float> sourceTake ()
{
    juce::AudioBuffer<float> take (2, takeFrames);
    for (int ch = 0; ch < 2; ++ch)
    {
        // Seeds 42 and 43 make the channels differ from each other yet come out the same in both
        // processes.
        std::mt19937 random (noiseSeed + (unsigned)ch);
        for (int i = 0; i < takeFrames; ++i)
            take.setSample (ch, i, noiseSample (random));
    }
    return take;
}

host::ScriptedPlayHead::Script playingFromZero ()
{
    host::ScriptedPlayHead::Script script;
    script.sampleRate = endRate;
    script.bpm = 120.0;
    return script;
}

/** The lag (output behind source, in samples) with the highest normalised correlation over the take's middle. */
std::pair<int, double> bestLag (const std::vector<float>& output, const juce::AudioBuffer<float>& source)
{
    // Beats 4 to 8 are frames 96000 to 192000. With lags from -400 to 800 the output is read from
    // 95600 up to 192799, well inside its 384000 samples. There is no bounds check, so a wider
    // range or a shorter take must keep within that.
    const int from = 4 * framesPerBeat;
    const int to = 8 * framesPerBeat;
    const float* s = source.getReadPointer (0);
    int best = 0;
    double bestScore = -1.0;
    for (int lag = -400; lag <= 800; ++lag)
    {
        double dot = 0.0, ss = 0.0, oo = 0.0;
        for (int i = from; i < to; ++i)
        {
            const double a = s[i];
            const double b = output[(std::size_t) (i + lag)];
            dot += a * b;
            ss += a * a;
            oo += b * b;
        }
        // Dividing by both energies makes the score independent of playback gain. Silent output
        // scores 0 instead of dividing by zero; since 0 still beats the initial -1, silence is
        // reported as lag -400 with correlation 0, which the correlation check rejects.
        const double score = oo > 0.0 ? dot / std::sqrt (ss * oo) : 0.0;
        if (score > bestScore)
        {
            bestScore = score;
            best = lag;
        }
    }
    return { best, bestScore };
}

TEST (EndToEnd, DISABLED_RecordTake)
{
    const auto folder = adoptChildSettingsFolder ();
    if (folder == juce::File ())
        GTEST_SKIP () << "runs only as a child process";
    // Must be in place before the processor is built, because settings are read during
    // construction.
    const ScopedSetting lossless ("losslessEnabled",
                                  juce::SystemStats::getEnvironmentVariable (losslessVariable, "0").getIntValue ());

    PluginProcessor processor (false);
    host::ScriptedPlayHead playHead (playingFromZero ());
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (endRate, endBlock);
    // Offline, so a test thread faster than real time never overruns the capture ring.
    processor.setNonRealtime (true);
    processor.prepareToPlay (endRate, endBlock);
    processor.openCaptureGate ("chose to work solo");

    const auto take = sourceTake ();
    juce::AudioBuffer<float> io (2, endBlock);
    juce::MidiBuffer midi;
    for (int at = 0; at < takeFrames; at += endBlock)
    {
        // processBlock works in place, so the buffer has to be refilled from the take for every
        // block.
        for (int ch = 0; ch < 2; ++ch)
            io.copyFrom (ch, 0, take, ch, at, endBlock);
        processor.processBlock (io, midi);
        // Advancing after the call keeps the playhead at the first frame of the block being
        // processed, so frame 0 of the take is recorded at beat 0.
        playHead.advance (endBlock);
    }

    // The transport stops: the encoder finishes the take.
    FixedPlayHead stopped;
    // The playhead is parked at beat 16, the end of the take, with playing set to false.
    stopped.position = FixedPlayHead::playingAt (endBeats, 120.0, false);
    processor.setPlayHead (&stopped);
    auto& store = processor.getOwnStore ();
    const auto audio = engine::streamTypeByte (engine::StreamType::audio);
    ASSERT_TRUE (waitUntil (
        [&]
        {
            // Blocks of silence keep flowing while waiting, since the processor learns of the stop
            // from the playhead during processBlock.
            io.clear ();
            processor.processBlock (io, midi);
            // Four chunks per beat over 16 beats make 64, the same number the playback child waits
            // for and the parent looks for on disk.
            return store.countOfStream (0, 0, audio) >= endBeats * 4;
        }));
    // An overrun would leave holes in the take, and the later correlation would then fail for a
    // reason unrelated to playback.
    EXPECT_EQ (processor.getCaptureStatus ().ringOverrunFrames.load (), 0);
    EXPECT_EQ (processor.isSessionLossless (),
               juce::SystemStats::getEnvironmentVariable (losslessVariable, "0") == "1");

    juce::MemoryBlock state;
    processor.getStateInformation (state);
    ASSERT_TRUE (folder.getChildFile (stateFileName).replaceWithData (state.getData (), state.getSize ()));
    processor.releaseResources ();
    // The playheads are declared after the processor and are destroyed before it, so the pointer
    // is cleared while they still exist.
    processor.setPlayHead (nullptr);
}

TEST (EndToEnd, DISABLED_PlayTakeBack)
{
    const auto folder = adoptChildSettingsFolder ();
    if (folder == juce::File ())
        GTEST_SKIP () << "runs only as a child process";

    PluginProcessor processor (false);
    juce::MemoryBlock state;
    ASSERT_TRUE (folder.getChildFile (stateFileName).loadFileAsData (state));
    processor.setStateInformation (state.getData (), (int)state.getSize ());
    auto& store = processor.getOwnStore ();
    const auto audio = engine::streamTypeByte (engine::StreamType::audio);
    // Restoring the state does not finish the load at once, so the test waits for the loaded flag
    // and for the 64 recorded chunks before preparing playback.
    ASSERT_TRUE (
        waitUntil ([&] { return processor.isProjectCacheLoaded () && store.countOfStream (0, 0, audio) >= 64; }));

    host::ScriptedPlayHead playHead (playingFromZero ());
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (endRate, endBlock);
    processor.prepareToPlay (endRate, endBlock);

    // One block publishes the transport; then the own lane needs its baked window.
    juce::AudioBuffer<float> io (2, endBlock);
    juce::MidiBuffer midi;
    io.clear ();
    processor.processBlock (io, midi);
    auto& mixer = processor.getOwnLaneMixer ();
    ASSERT_TRUE (waitUntil (
        [&]
        {
            const auto* window = mixer.getPublishedWindow ();
            // The window may end up to two beats short: 384000 - 48000 = 336000 frames, still far
            // beyond frame 192000, where the comparison stops.
            return window != nullptr && window->lastChunkEnd >= (std::int64_t)takeFrames - 2 * framesPerBeat;
        }));

    // Starting again from zero makes output index and take frame coincide, so the lag found later
    // is a true delay.
    host::ScriptedPlayHead fromZero (playingFromZero ());
    processor.setPlayHead (&fromZero);
    std::vector<float> output;
    int misses = 0;
    for (int at = 0; at < takeFrames; at += endBlock)
    {
        // Input is silenced before each block, so whatever is in the buffer afterwards comes from
        // the lane and not from audio passed through.
        io.clear ();
        processor.processBlock (io, midi);
        // The flag is read after each block, so the sum counts blocks that had no baked audio
        // ready.
        misses += mixer.windowMiss.load () ? 1 : 0;
        output.insert (output.end(), io.getReadPointer (0), io.getReadPointer (0) + endBlock);
        fromZero.advance (endBlock);
    }
    EXPECT_EQ (misses, 0);
    EXPECT_EQ (processor.getCaptureStatus ().capturedFrames.load (), 0) << "the gate stays closed in this run";

    const auto [lag, correlation] = bestLag (output, sourceTake ());
    const int expectedLag =
        juce::SystemStats::getEnvironmentVariable ("TAVORINE_TEST_EXPECTED_LAG", "0").getIntValue ();
    EXPECT_NEAR (lag, expectedLag, 1);
    // Independent noise correlates near 0 at a wrong lag, so 0.5 marks a real match while leaving
    // room for what a lossy codec changes.
    EXPECT_GT (correlation, 0.5);
    std::cout << "lag=" << lag << " correlation=" << correlation << std::endl;

    processor.releaseResources ();
    processor.setPlayHead (nullptr);
}

struct EndToEndCase
{
    const char* name;
    bool lossless;
    /** Both codecs play the take where it was played: the Opus decoder's look-ahead is taken out. */
    int expectedLag;
};

TEST (EndToEnd, CapturedTakeIsCachedAndPlaysBackAtItsBeatsInAFreshProcess)
{
    for (const auto& c : { EndToEndCase { "Opus", false, 0 }, EndToEndCase { "FLAC", true, 0 } })
    {
        SCOPED_TRACE (c.name);
        const TempDir folder;
        // Both children get the same environment, so the second finds the first one's settings,
        // state file and cache.
        const auto environment = std::vector<std::pair<const char*, juce::String>> {
            { childFolderVariable, folder.path ().getFullPathName () },
            { losslessVariable, c.lossless ? "1" : "0" },
            { "TAVORINE_TEST_EXPECTED_LAG", juce::String (c.expectedLag) },
        };

        const auto recorded = runChildTest ("EndToEnd.DISABLED_RecordTake", environment, 120000);
        ASSERT_TRUE (recorded.finished) << recorded.output;
        ASSERT_EQ (recorded.exitCode, 0) << recorded.output;

        juce::MemoryBlock state;
        ASSERT_TRUE (folder.path ().getChildFile (stateFileName).loadFileAsData (state));
        const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData (), (int)state.getSize ());
        ASSERT_NE (xml, nullptr);
        // The cache folder is named after the id inside the saved state, so the parent has to read
        // the state to know where the chunks went.
        const auto cacheId = xml->getStringAttribute ("projectCacheId");
        const auto self = folder.path ().getChildFile ("cache").getChildFile (cacheId).getChildFile ("self");
        EXPECT_GE (self.getNumberOfChildFiles (juce::File::findFiles, "*.kschunk"), endBeats * 4)
            << self.getFullPathName();

        const auto played = runChildTest ("EndToEnd.DISABLED_PlayTakeBack", environment, 120000);
        ASSERT_TRUE (played.finished) << played.output;
        EXPECT_EQ (played.exitCode, 0) << played.output;
        // As a skipped child also exits with 0, the PASSED count is what proves that playback was
        // really tested.
        EXPECT_TRUE (played.output.contains ("[  PASSED  ] 1 test")) << played.output;
    }
}

} // namespace
} // namespace kestrove::rewrite::testing
