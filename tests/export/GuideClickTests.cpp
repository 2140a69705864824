// The guide click export: where the clicks fall for a tempo map, the click's waveform in the file, the one-hour
// cap written block by block, and the export frame's refusals.

#include "export/ExportTestSupport.h"

#include "engine/playback/GuideClick.h"
#include "engine/playback/MixExporter.h"
#include "support/LogWatch.h"
#include "support/SanitizerRuntime.h"

#if KS_TEST_UNDER_ASAN
// The sanitizer runtime's count of live heap bytes (its allocator interface, declared here as GCC installs no
// header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <cmath>
#include <thread>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::GuideClick;

// Checks the guide click as a plan, as a written file and as a request that can be refused. The
// plan turns a tempo map and a span in beats into click positions in samples, and is compared with
// worked tables. The file tests go through ClickRig, where a single silence marker sets the
// captured end and so the span. Written audio is checked against the click's formula through
// libsndfile, then byte for byte against the one-buffer writer. The braces in the case table need
// a named type, which clickPoints supplies.
std::vector<TempoPoint> clickPoints (std::initializer_list<TempoPoint> list)
{
    return list;
}

TEST (GuideClick, ClicksFallOnTheBeatsOfTheTempoMap)
{
    const struct
    {
        const char* name;
        // An empty map plays at 120 bpm, which at 48 kHz is 48000 * 60 / 120 = 24000 samples per
        // beat.
        std::vector<TempoPoint> map;
        double span;
        // The beat at the end of the span gets a click too, so 4 beats give 5 clicks.
        std::vector<std::int64_t> clicks;
        // The longer of the span and the last click's end, a click being 2160 samples. 4 beats
        // give 96000 + 2160 = 98160, while 4.5 beats reach 108000, past the end of that same
        // click.
        std::int64_t length;
    } cases[] = {
        { "120 bpm, 4 beats", {}, 4.0, { 0, 24000, 48000, 72000, 96000 }, 98160 },
        { "120 bpm, 4.5 beats", {}, 4.5, { 0, 24000, 48000, 72000, 96000 }, 108000 },
        { "3.9999995 beats count as 4", {}, 3.9999995, { 0, 24000, 48000, 72000, 96000 }, 98160 },
        { "120 then 60 at tick 1920",
          clickPoints ({ { 0, 120.0 }, { 1920, 60.0 } }),
          3.0,
          { 0, 24000, 48000, 96000 },
          98160 },
        { "a first point after tick 0 applies before it",
          clickPoints ({ { 1920, 60.0 } }),
          2.0,
          { 0, 48000, 96000 },
          98160 },
        { "400 bpm plays as 300", clickPoints ({ { 0, 400.0 } }), 2.0, { 0, 9600, 19200 }, 19200 + 2160 },
        { "below 20 bpm plays as 20", clickPoints ({ { 0, 5.0 } }), 1.0, { 0, 144000 }, 144000 + 2160 },
        { "a short span still holds the whole click", {}, 0.01, { 0 }, 2160 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto plan = GuideClick::plan (c.map, c.span, 48000.0);
        EXPECT_EQ (plan.positions, c.clicks);
        EXPECT_EQ (plan.length, c.length);
        EXPECT_FALSE (plan.truncated);
    }

    // Spans that are zero, negative or not finite give an empty plan, without even the click at
    // sample 0 that 0.01 beats still gets.
    for (const double nothing :
         { 0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
        EXPECT_TRUE (GuideClick::plan ({}, nothing, 48000.0).positions.empty()) << nothing;

    // A map of 4096 points, one per beat, alternating 60 and 300 bpm.
    std::vector<TempoPoint> dense;
    // Even beats last 48000 samples at 60 bpm and odd beats 9600 at 300 bpm, so each pair takes
    // 57600.
    for (int i = 0; i < 4096; ++i)
        dense.push_back ({ static_cast<std::int64_t> (i) * 960, i % 2 == 0 ? 60.0 : 300.0 });
    const auto plan = GuideClick::plan (dense, 4096.0, 48000.0);
    ASSERT_EQ (plan.positions.size(), 4097u);
    EXPECT_EQ (plan.positions[2], 48000 + 9600);
    // 2048 pairs come to 117964800 samples, or 2457.6 s, which stays below the one-hour cap.
    EXPECT_EQ (plan.positions.back(), 2048 * (48000 + 9600));
}

TEST (GuideClick, SpansOverAnHourAreCutAtTheCap)
{
    // At 1000 Hz a beat is 500 samples, so 7300 beats last 3650 s and beat 7200 falls on sample
    // 3600000, the cap itself.
    const auto plan = GuideClick::plan ({}, 7300.0, 1000.0);
    EXPECT_TRUE (plan.truncated);
    EXPECT_EQ (plan.length, 3600000);
    EXPECT_EQ (plan.positions.back(), 3600000) << "a click may start exactly at the cap and is cut there";
}

/** A processor at a rate whose own store holds a take (a silence marker) ending at endBeats. */
struct ClickRig
{
    SessionRig rig;

    explicit ClickRig (double endBeats, double rate = 48000.0)
    {
        // The export takes its sample rate from the processor, so it has to be set before a run.
        rig.processor->setRateAndBufferSizeDetails (rate, 512);
        const auto end = static_cast<std::int32_t> (std::llround (endBeats * 960.0));
        // The marker carries no audio; its end tick alone gives the export a span.
        rig.own().put (engine::makeSilenceMarker (audioKey (0, end)), false);
    }

    ExportRun run (const juce::File& target, engine::TempoMap map = {})
    {
        ExportRun result;
        rig.exporter().exportGuideClick (target, std::move (map), result.progressSink(), result.done());
        // The callbacks hold the address of result, so the run has to be over before result is
        // returned and may move.
        EXPECT_TRUE (result.finish (120000));
        return result;
    }
};

TEST (GuideClick, TheFileCarriesTheClickInBothChannels)
{
    TempDir dir { "tv-click" };
    ClickRig click (4.0);
    const auto wav = click.run (dir / "click.wav");
    ASSERT_TRUE (wav.outcome.has_value());
    EXPECT_TRUE (wav.outcome->ok);
    EXPECT_FALSE (wav.outcome->truncated);
    EXPECT_FALSE (wav.progress.empty());
    EXPECT_EQ (wav.progress.back(), 1.0);

    const auto file = readWithSndfile (dir / "click.wav");
    ASSERT_TRUE (file.opened);
    EXPECT_EQ (file.container, SF_FORMAT_WAV);
    EXPECT_EQ (file.subtype, SF_FORMAT_PCM_24);
    EXPECT_EQ (file.channels, 2);
    EXPECT_EQ (file.sampleRate, 48000);
    // The same length as the 4 beat plan above: 96000 + 2160.
    ASSERT_EQ (file.frames, 98160);

    std::vector<std::int32_t> expected (98160, 0);
    for (const std::int64_t at : { 0, 24000, 48000, 72000, 96000 })
        for (int i = 0; i < 2160; ++i)
        {
            const double t = i / 48000.0;
            // A 1 kHz sine starting at 0.5 and decaying with a 10 ms time constant. The click
            // stops after 2160 samples, 45 ms, when the envelope is down to about 0.0056.
            const auto value = static_cast<float> (0.5 * std::exp (-t / 0.01) * std::sin (6283.185307179586 * t));
            // 8388608 is 2 to the 23rd, the scale of a 24-bit sample. The last index written is
            // 96000 + 2159 = 98159, the final frame.
            expected[static_cast<std::size_t> (at + i)] = static_cast<std::int32_t> (std::lround (value * 8388608.0));
        }
    int worst = 0;
    for (std::int64_t f = 0; f < file.frames; ++f)
        for (int c = 0; c < 2; ++c)
            worst = std::max (worst, std::abs (file.step (f, c) - expected[static_cast<std::size_t> (f)]));
    EXPECT_LE (worst, 1) << "within one 24-bit step of the click, both channels";

    // The same clicks through the one-buffer form give the same bytes.
    juce::AudioBuffer<float> whole (2, 98160);
    whole.clear();
    const auto shape = GuideClick::makeClick (48000.0);
    // Plain copying is enough, as clicks 24000 samples apart never overlap.
    for (const int at : { 0, 24000, 48000, 72000, 96000 })
        for (int c = 0; c < 2; ++c)
            whole.copyFrom (c, at, shape.data(), 2160);
    for (const bool flac : { false, true })
    {
        const auto reference = dir / (flac ? "reference.flac" : "reference.wav");
        ASSERT_TRUE (engine::MixExporter::writeBufferAtomically (reference, whole, 48000.0, flac, {}));
        // The WAV is the one exported at the top of the test; only the FLAC still has to be
        // exported, which the finished first run allows.
        const auto exported = dir / (flac ? "Click.FLAC" : "click.wav");
        if (flac)
        {
            const auto run = click.run (exported);
            ASSERT_TRUE (run.outcome.has_value() && run.outcome->ok);
            EXPECT_EQ (readWithSndfile (exported).container, SF_FORMAT_FLAC) << "the extension decides, any case";
        }
        juce::MemoryBlock a, b;
        ASSERT_TRUE (reference.loadFileAsData (a));
        ASSERT_TRUE (exported.loadFileAsData (b));
        EXPECT_TRUE (a == b) << (flac ? "FLAC" : "WAV");
    }
}

TEST (GuideClick, NothingCapturedWritesNothing)
{
    TempDir dir { "tv-click-none" };
    SessionRig rig;
    ExportRun run;
    rig.exporter().exportGuideClick (dir / "click.wav", {}, run.progressSink(), run.done());
    ASSERT_TRUE (run.finish());
    // An empty session counts as a success with a flag set, not as an error, and leaves no file.
    EXPECT_TRUE (run.outcome->ok);
    EXPECT_TRUE (run.outcome->nothingToExport);
    EXPECT_FALSE ((dir / "click.wav").exists());
}

TEST (GuideClick, AnHourLongSpanIsWrittenBlockByBlockAndCut)
{
    // The low rate keeps the hour small at 7200000 frames. The span of 7300 beats is 3650 s, 50 s
    // over the cap.
    constexpr double rate = 2000.0;
    TempDir dir { "tv-click-hour" };
    ClickRig click (7300.0, rate);
    const LogWatch log;

    // ClickRig::run is not used here because the heap has to be sampled while the messages are
    // pumped.
    ExportRun run;
    click.rig.exporter().exportGuideClick (dir / "click.wav", {}, run.progressSink(), run.done());
#if KS_TEST_UNDER_ASAN
    // An hour of stereo float at this rate is 57.6 MB; written block by block it never needs it at once.
    const auto before = static_cast<std::int64_t> (__sanitizer_get_current_allocated_bytes());
    std::int64_t peak = before;
    ASSERT_TRUE (waitUntil (
        [&]
        {
            peak = std::max (peak, static_cast<std::int64_t> (__sanitizer_get_current_allocated_bytes()));
            pumpMessages();
            return run.outcome.has_value();
        },
        120000));
    // The limit of 16 MiB is well under the 57.6 MB that one buffer for the whole hour would take.
    EXPECT_LT (peak - before, 16 * 1024 * 1024);
#else
    ASSERT_TRUE (run.finish (120000));
#endif

    ASSERT_TRUE (run.outcome.has_value());
    EXPECT_TRUE (run.outcome->ok);
    EXPECT_TRUE (run.outcome->truncated);
    const auto file = readWithSndfile (dir / "click.wav");
    EXPECT_EQ (file.frames, static_cast<std::int64_t> (rate * 3600));
    EXPECT_TRUE (
        log.waitForLine ("ExportService: guide click TRUNCATED at the 1 h cap - wrote 7200000 of a longer span",
                         std::chrono::milliseconds (10000)));
}

TEST (GuideClick, ACacheExportInProgressRefusesTheClick)
{
    TempDir dir { "tv-click-busy" };
    ClickRig click (4.0);
    putAll (click.rig.own(), takeAt (peakSine (4 * 24000, 0.5f), 0, 4, true, 0));

    ExportService::CacheExportOutcome cacheOutcome;
    bool cacheDone = false;
    click.rig.exporter().exportCacheFiles (dir / "cache", true, "Me", {},
                                           [&] (const ExportService::CacheExportOutcome& o)
                                           {
                                               cacheOutcome = o;
                                               cacheDone = true;
                                           });
    ExportRun refused;
    // Nothing was pumped since the cache export began, so its outcome cannot have been delivered
    // yet. The click is refused even if the cache worker has already finished.
    click.rig.exporter().exportGuideClick (dir / "click.wav", {}, refused.progressSink(), refused.done());
    ASSERT_TRUE (refused.outcome.has_value()) << "reported at once";
    EXPECT_EQ (refused.outcome->error, "An export is already running");
    EXPECT_FALSE ((dir / "click.wav").exists());

    // The callback writes to locals of this test by reference, so the cache export has to report
    // before they go out of scope.
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return cacheDone;
        },
        60000));
    EXPECT_TRUE (cacheOutcome.ok) << cacheOutcome.error;
}

} // namespace
