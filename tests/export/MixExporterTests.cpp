// The mix file writer: rate checks, the span and its first sample, level matching, the one-hour cap, progress,
// cancellation and the in-memory buffer writer. Every file is read back with libsndfile.

#include "export/IndependentAudioReader.h"
#include "playback/PlaybackTestSupport.h"
#include "support/SmallDisk.h"
#include "support/TestEnvironment.h"

#include "engine/playback/MixExporter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::MixExporter;

/** One lane: a store holding one lossless take and an export mixer over it (never started). */
struct ExporterLane
{
    // The mixer is built on pointers to store and to transport.status. Both are declared before it
    // and are therefore destroyed after it.
    engine::ChunkStore store;
    TransportRig transport;
    std::unique_ptr<PlaybackMixer> mixer;

    /** audio48's sample 0 is the take's first sample, at beat firstBeat. */
    ExporterLane (double rate, const juce::AudioBuffer<float>& audio48, int firstBeat, int beats, float gain = 1.0f)
    {
        auto chunks = captureTake (audio48, 120.0, 1.0, 0, beats, true);
        // The take is captured from beat 0 and then moved by shifting both ends of each chunk's
        // key. The audio is untouched, so its sample 0 now sounds at firstBeat.
        for (auto& chunk : chunks)
        {
            chunk.key.tickStart += firstBeat * engine::ticksPerBeat;
            chunk.key.tickEnd += firstBeat * engine::ticksPerBeat;
        }
        putAll (store, std::move (chunks));
        mixer = std::make_unique<PlaybackMixer> (&store, &transport.status);
        mixer->prepare (0, 0, 0, rate);
        mixer->gain = gain;
        // A fade would scale the first samples of the take, and the tests read exact values as
        // early as sample 12.
        mixer->crossfadeMs = 0.0f;
    }
};

/** A 1 kHz sine whose peaks land exactly on the amplitude (sample 12 of every 48), 24-bit exact. */
juce::AudioBuffer<float> exactPeakSine (int beats, float amplitude)
{
    // 24000 samples are one beat at 120 bpm and 48 kHz; the extra 960 leave 20 ms beyond the last
    // beat.
    auto audio = sines (beats * 24000 + 960, 1000.0, 1000.0, amplitude);
    quantise24 (audio);
    return audio;
}

// The sources carry bare mixer pointers, so the lanes have to outlive the render that uses them.
std::vector<MixExporter::Source> sourcesOf (std::initializer_list<ExporterLane*> lanes)
{
    std::vector<MixExporter::Source> sources;
    for (auto* lane : lanes)
        sources.push_back ({ lane->mixer.get() });
    return sources;
}

TEST (MixExporter, RefusesUnusableRatesAndWritesNothing)
{
    TempDir dir;
    auto audio = exactPeakSine (1, 0.5f);
    // The lane itself is prepared at a valid 48 kHz, so the refusal can come only from the rate
    // passed to the render.
    ExporterLane lane (48000.0, audio, 0, 1);
    // The last rate is finite and positive but refused as well: an hour at it is 2147483664
    // samples, 17 more than a signed 32-bit integer can hold.
    const double rates[] = { 0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(), 596523.24 };

    for (const double rate : rates)
    {
        SCOPED_TRACE (rate);
        const auto result =
            MixExporter::renderSessionToFile (sourcesOf ({ &lane }), 120.0, rate, dir / "x.wav", false, {}, {});
        EXPECT_FALSE (result.ok);
        EXPECT_EQ (result.error, "Invalid export duration or sample rate.");
        // Hidden files are listed too, so this also rules out a leftover temporary dot-file.
        EXPECT_TRUE (fileNamesIn (dir.path()).isEmpty());
    }
}

TEST (MixExporter, NothingToRenderCreatesNothing)
{
    TempDir dir;
    engine::ChunkStore empty;
    TransportRig transport;
    PlaybackMixer mixer (&empty, &transport.status);
    mixer.prepare (0, 0, 0, 48000.0);
    engine::ChunkStore silentStore;
    // A silence marker occupies a beat of the timeline but carries no sound, so it does not count
    // as something to render.
    silentStore.put (engine::makeSilenceMarker (audioKey (0, 960)), false);
    PlaybackMixer silent (&silentStore, &transport.status);
    silent.prepare (0, 0, 0, 48000.0);

    // Three kinds of empty source are passed together: a mixer over an empty store, a null mixer,
    // and a mixer with only silence.
    const auto result = MixExporter::renderSessionToFile ({ { &mixer }, { nullptr }, { &silent } }, 120.0, 48000.0,
                                                          dir / "x.flac", true, {}, {});
    EXPECT_TRUE (result.ok);
    // Having nothing to render is a success with its own flag, which callers can tell apart from a
    // written file.
    EXPECT_TRUE (result.nothingToRender);
    EXPECT_TRUE (fileNamesIn (dir.path()).isEmpty());
}

TEST (MixExporter, FileBeginsAtTheEarlierOfSpanStartAndZero)
{
    TempDir dir;
    auto audio = exactPeakSine (2, 0.5f);

    struct Case
    {
        const char* name;
        int firstBeat;
        double offsetBeats;
        std::int64_t firstSample;
        /** Timeline sample the take plays from. */
        std::int64_t audioAt;
    };
    // A beat is 24000 samples, so an offset of -2 beats starts both take and file at -48000. A
    // take at beat 4 plays from 96000 while the file still starts at 0, leaving 96000 silent
    // frames in front.
    const Case cases[] = {
        { "take at tick 0 played 2 beats early", 0, -2.0, -48000, -48000 },
        { "take from beat 4", 4, 0.0, 0, 96000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ExporterLane lane (48000.0, audio, c.firstBeat, 2);
        lane.mixer->offsetBeats = c.offsetBeats;

        const auto target = dir / "x.wav";
        const auto result =
            MixExporter::renderSessionToFile (sourcesOf ({ &lane }), 120.0, 48000.0, target, false, {}, {});
        ASSERT_TRUE (result.ok) << result.error;
        EXPECT_EQ (result.firstSample, c.firstSample);
        // The first case gives 0 + 48000 + 1 = 48001 frames and the second 96000 + 48000 + 1 =
        // 144001. The extra frame is the mixer's one-sample end mark.
        EXPECT_EQ (result.samplesWritten, c.audioAt - c.firstSample + 2 * 24000 + 1) << "through the take's end";

        const auto read = readWithSndfile (target);
        ASSERT_TRUE (read.opened);
        EXPECT_EQ (read.frames, result.samplesWritten);
        // The take's first samples at its place in the file: sample 12 is the first peak of the sine.
        const auto at = c.audioAt - c.firstSample;
        EXPECT_EQ (read.step (at, 0), 0);
        // 0.5 of the 24-bit scale is 0.5 * 8388608 = 4194304, with one step allowed for rounding.
        EXPECT_NEAR (read.step (at + 12, 0), 4194304, 1);
        // Runs over 96000 frames in the second case and none in the first, where the take opens
        // the file. The assertion stops at the first bad frame rather than reporting thousands.
        for (std::int64_t i = 0; i < at; ++i)
            ASSERT_EQ (read.step (i, 1), 0) << "silence before the take, frame " << i;
    }
}

TEST (MixExporter, LevelMatchesOnlyAPeakAboveFullScale)
{
    TempDir dir;
    auto audio = exactPeakSine (1, 0.5f);

    struct Case
    {
        int lanes;
        float peak;
        bool levelMatched;
        float gain;
        std::int32_t writtenPeak;
    };
    // Four lanes of 0.5 sum to exactly 2.0; two to exactly 1.0, which is written unscaled (and clips at the
    // largest 24-bit step).
    const Case cases[] = { { 4, 2.0f, true, 0.48302543f, 8103821 }, { 2, 1.0f, false, 1.0f, 8388607 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.lanes);
        std::vector<std::unique_ptr<ExporterLane>> lanes;
        std::vector<MixExporter::Source> sources;
        for (int i = 0; i < c.lanes; ++i)
        {
            // Each lane sits on the heap because its mixer points at the store inside the lane; a
            // lane moved by a growing vector would leave that pointer behind.
            lanes.push_back (std::make_unique<ExporterLane> (48000.0, audio, 0, 1));
            sources.push_back ({ lanes.back()->mixer.get() });
        }

        const auto target = dir / "x.flac";
        const auto result = MixExporter::renderSessionToFile (sources, 120.0, 48000.0, target, true, {}, {});
        ASSERT_TRUE (result.ok) << result.error;
        // Exact equality holds because 0.5 and its sums 1.0 and 2.0 have exact float values.
        EXPECT_EQ (result.peak, c.peak);
        EXPECT_EQ (result.levelMatched, c.levelMatched);
        EXPECT_FLOAT_EQ (result.appliedGain, c.gain);

        const auto read = readWithSndfile (target);
        ASSERT_TRUE (read.opened);
        EXPECT_EQ (read.container, SF_FORMAT_FLAC);
        EXPECT_EQ (read.subtype, SF_FORMAT_PCM_24);
        EXPECT_EQ (read.channels, 2);
        EXPECT_NEAR (read.step (12, 0), c.writtenPeak, 1);
    }
}

TEST (MixExporter, CutsASpanOverAnHourAtTheCap)
{
    TempDir dir;
    // A low rate keeps an hour cheap: 3601 s at 120 bpm ends at beat 7202.
    constexpr double rate = 1000.0;
    auto audio = exactPeakSine (1, 0.5f);
    // The take starts at beat 7201, which is 3600.5 s and already past the cap. The file is still
    // a full hour long because the span is counted from zero, not from the take.
    ExporterLane lane (rate, audio, 7201, 1);

    const auto target = dir / "x.wav";
    const auto result = MixExporter::renderSessionToFile (sourcesOf ({ &lane }), 120.0, rate, target, false, {}, {});
    ASSERT_TRUE (result.ok) << result.error;
    EXPECT_TRUE (result.truncated);
    // The written count stops at 3600 s * 1000 Hz, while totalSamples keeps the uncut length. The
    // difference here is 1001 samples.
    EXPECT_EQ (result.samplesWritten, 3600000);
    EXPECT_EQ (result.totalSamples, 3601001) << "content end plus the mixer's one-sample end mark";

    const auto read = readWithSndfile (target);
    ASSERT_TRUE (read.opened);
    EXPECT_EQ (read.frames, 3600000);
    EXPECT_EQ (read.sampleRate, 1000);
}

TEST (MixExporter, ProgressRisesPerBlockThroughEachPassThenEndsAtOne)
{
    // A mix that does not clip is rendered once; one that clips a second time, level-matched.
    for (const int laneCount : { 1, 4 })
    {
        SCOPED_TRACE (laneCount);
        TempDir dir;
        auto audio = exactPeakSine (2, 0.5f);
        std::vector<std::unique_ptr<ExporterLane>> lanes;
        std::vector<MixExporter::Source> sources;
        for (int i = 0; i < laneCount; ++i)
        {
            lanes.push_back (std::make_unique<ExporterLane> (48000.0, audio, 0, 2));
            sources.push_back (sourcesOf ({ lanes.back().get() }).front());
        }
        std::vector<double> values;

        const auto result = MixExporter::renderSessionToFile (sources, 120.0, 48000.0, dir / "x.wav", false,
                                                              [&values] (double v) { values.push_back (v); }, {});
        ASSERT_TRUE (result.ok) << result.error;
        // One lane peaks at 0.5 and needs a single pass; four reach 2.0 and need a second one to
        // apply the gain.
        const std::size_t passes = laneCount == 1 ? 1 : 2;
        EXPECT_EQ (result.levelMatched, passes == 2);

        // Rounds up to whole blocks of 4096: two beats give 48001 samples, so 11 full blocks and a
        // partial one, 12 in all.
        const auto blocks = static_cast<std::size_t> ((result.samplesWritten + 4095) / 4096);
        // One value per block and pass plus the closing 1.0: 13 values for one lane, 25 for four.
        ASSERT_EQ (values.size(), passes * blocks + 1);
        for (std::size_t i = 0; i < blocks; ++i)
        {
            // Strictly greater, so a repeated value fails as well. The first pass stays within (0,
            // 0.5] and the second within (0.5, 1].
            EXPECT_GT (values[i], i == 0 ? 0.0 : values[i - 1]);
            EXPECT_LE (values[i], 0.5);
            if (passes == 2)
            {
                EXPECT_GT (values[blocks + i], i == 0 ? 0.5 : values[blocks + i - 1]);
                EXPECT_LE (values[blocks + i], 1.0);
            }
        }
        EXPECT_EQ (values[blocks - 1], 0.5);
        // A single pass ends its blocks at 0.5 and jumps to 1.0 with the closing value; two passes
        // report 1.0 twice in a row.
        EXPECT_EQ (values[passes * blocks - 1], passes == 2 ? 1.0 : 0.5);
        EXPECT_EQ (values.back(), 1.0);
        // No temporary file of either pass is left beside the target.
        EXPECT_EQ (dir.path().getNumberOfChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles, "*"), 1);
        // Hidden files are not filtered out here, since the temporary files are dot-files that the
        // count above leaves out.
        EXPECT_EQ (dir.path().getNumberOfChildFiles (juce::File::findFiles, ".tv-export-*"), 0);
    }
}

TEST (MixExporter, CancellingMidWriteLeavesTheTargetAsItWas)
{
    TempDir dir;
    auto audio = exactPeakSine (4, 0.5f);
    ExporterLane lane (48000.0, audio, 0, 4);
    const auto target = dir / "x.wav";
    // Known old content lets the test tell an untouched target from one that was deleted or
    // replaced.
    ASSERT_TRUE (target.replaceWithText ("an earlier export"));
    // Shared by both callbacks: progress stores it and the cancel check reads it. The one pass
    // ends at 0.5, so passing 0.25 cancels roughly halfway through the file.
    double lastProgress = 0.0;

    const auto result = MixExporter::renderSessionToFile (
        sourcesOf ({ &lane }), 120.0, 48000.0, target, false, [&lastProgress] (double v) { lastProgress = v; },
        [&lastProgress] { return lastProgress > 0.25; });

    EXPECT_TRUE (result.cancelled);
    // A cancel is reported by its flag alone; error stays empty, so callers have to check both.
    EXPECT_TRUE (result.error.isEmpty());
    EXPECT_EQ (target.loadFileAsString(), "an earlier export");
    EXPECT_EQ (fileNamesIn (dir.path()), juce::StringArray ("x.wav"));
}

TEST (MixExporter, WritesABufferAtomicallyOrNotAtAll)
{
    TempDir dir;
    const auto target = dir / "click.flac";
    ASSERT_TRUE (target.replaceWithText ("old"));
    auto audio = exactPeakSine (1, 0.5f);

    // Three ways to write nothing: a buffer without samples, a rate of zero, and a cancel check
    // that is true from the start. Each returns false and leaves the old file in place.
    EXPECT_FALSE (MixExporter::writeBufferAtomically (target, juce::AudioBuffer<float> (2, 0), 48000.0, true, {}));
    EXPECT_FALSE (MixExporter::writeBufferAtomically (target, audio, 0.0, true, {}));
    EXPECT_FALSE (MixExporter::writeBufferAtomically (target, audio, 48000.0, true, [] { return true; }));
    EXPECT_EQ (target.loadFileAsString(), "old");
    EXPECT_EQ (fileNamesIn (dir.path()), juce::StringArray ("click.flac"));

    // The same target is now replaced, which shows that the refusals above did not come from the
    // path.
    ASSERT_TRUE (MixExporter::writeBufferAtomically (target, audio, 48000.0, true, {}));
    const auto read = readWithSndfile (target);
    ASSERT_TRUE (read.opened);
    EXPECT_EQ (read.subtype, SF_FORMAT_PCM_24);
    EXPECT_EQ (read.frames, audio.getNumSamples());
    EXPECT_NEAR (read.step (12, 1), 4194304, 1);
    EXPECT_EQ (fileNamesIn (dir.path()), juce::StringArray ("click.flac"));
}

TEST (MixExporter, ADiskThatFillsDuringTheLastWriteFailsAndKeepsTheTarget)
{
    // The writers' last bytes (a partial block of WAV, the last FLAC frames) wait in the file stream's buffer
    // until the writer finishes the file; a disk one page too small takes only part of them.
    juce::AudioBuffer<float> noise (2, 3 * 4096 + 1500);
    // The fixed seed gives the same noise on every run, so the encoded size does not vary between
    // runs.
    std::mt19937 random (11);
    std::uniform_real_distribution<float> level (-0.5f, 0.5f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < noise.getNumSamples(); ++i)
            noise.setSample (c, i, level (random));
    const auto sine = exactPeakSine (3, 0.5f);

    struct Case
    {
        const char* name;
        const char* fileName;
        // Returns whether the export succeeded. Each case runs twice, first with ample room and
        // then on the small disk.
        std::function<bool (const juce::File&)> write;
    };
    const Case cases[] = {
        { "session render, WAV", "x.wav",
          [] (const juce::File& target)
          {
              // Three beats at 48 kHz: 17 whole blocks and 2368 frames, 14208 bytes, in the buffer at the end.
              ExporterLane lane (48000.0, exactPeakSine (3, 0.5f), 0, 3);
              const auto result =
                  MixExporter::renderSessionToFile (sourcesOf ({ &lane }), 120.0, 48000.0, target, false, {}, {});
              // Success is accepted for the roomy run and the write error for the small disk; a
              // failure with another message is reported here.
              EXPECT_TRUE (result.ok || result.error == "Could not write " + target.getFullPathName()) << result.error;
              return result.ok;
          } },
        { "buffer, WAV", "x.wav",
          [&sine] (const juce::File& target)
          { return MixExporter::writeBufferAtomically (target, sine, 48000.0, false, {}); } },
        { "buffer, FLAC", "x.flac",
          [&noise] (const juce::File& target)
          { return MixExporter::writeBufferAtomically (target, noise, 48000.0, true, {}); } },
        { "blocks, FLAC", "x.flac",
          [&noise] (const juce::File& target)
          {
              // The writer asks for the audio piece by piece, and the callback fills each block
              // from the noise starting at first. The copy takes its length from the block, so a
              // shorter last block does not read past the end of the noise.
              return MixExporter::writeBlocksAtomically (
                  target, 2, noise.getNumSamples(), 44100.0, true,
                  [&noise] (juce::AudioBuffer<float>& block, std::int64_t first)
                  {
                      for (int c = 0; c < 2; ++c)
                          block.copyFrom (c, 0, noise, c, static_cast<int> (first), block.getNumSamples());
                  },
                  {});
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempDir roomy;
        ASSERT_TRUE (c.write (roomy / c.fileName));
        // The size is measured from a real export, so the disk can be made to fall short by
        // exactly one page.
        const auto size = (roomy / c.fileName).getSize();

        const juce::String earlier ("an earlier export");
        // The old target stays until the new file is complete, so both need room at the same time.
        // The disk holds the old file and all but one page of the new one.
        SmallDisk disk (SmallDisk::pagesFor (earlier.length()) + SmallDisk::pagesFor (size) - 1);
        // Where the small disk cannot be mounted the test is skipped with the reason, instead of
        // failing.
        if (! disk.mounted())
            GTEST_SKIP() << disk.whyNot();
        const auto target = disk / c.fileName;
        ASSERT_TRUE (target.replaceWithText (earlier));

        EXPECT_FALSE (c.write (target));
        // The failure must come out before the target is replaced, so the earlier content has to
        // be intact.
        EXPECT_EQ (target.loadFileAsString(), earlier);
        EXPECT_EQ (fileNamesIn (disk.path()), juce::StringArray (c.fileName)) << "no temporary file left";
    }
}

} // namespace
