// The playlist lane's two hot paths, each against the plain work it cannot do without.
//
// rebuild: PlaylistLane::rebuildSegments (clips by offset, selection search, pinned flags) over 20 groups of 1000
// keys with an offset on every 25th key, 100 pinned keys and a selected clip to find again.
// Baseline: copying the same 20000 keys into a reused vector.
// Counters: ratio = rebuild time / copy time (must stay at or below 3).
//
// paint: PlaylistLane::paint of a 1200 x 96 lane (248 px header) over 2000 one-beat clips with a waveform, into a
// software image, at the default zoom (index 2, 8 px per beat: about 120 clips visible), and for information at
// index 1 (4 px per beat, about 240 tiny clips) and 3 (16 px per beat).
// Baseline: filling the visible clips' rectangles and stroking one path through the same visible waveform peaks,
// into the same image.
// Counters: ratio = paint time / baseline time (must stay at or below 1.5).

#include "shell/BrandTypeLookAndFeel.h"
#include "shell/playlist/PlaylistLane.h"
#include "tokens/Tokens.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
using namespace kestrove::rewrite;
using Key = engine::Chunk::Key;
using Clock = std::chrono::steady_clock;

constexpr int kGroups = 20;
constexpr int kKeysPerGroup = 1000;
constexpr int kTicksPerBeat = 960;

struct JuceGui
{
    juce::ScopedJuceInitialiser_GUI gui;
    JuceGui() { shell::BrandTypeLookAndFeel::installAsDefault(); }
    ~JuceGui() { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }
};

// JUCE's GUI layer is set up once per process: it does not come back after a shutdown.
void gui()
{
    static JuceGui instance;
}

std::shared_ptr<shell::playlist::LanePeaks> manyKeys (int groups, int keysPerGroup)
{
    auto peaks = std::make_shared<shell::playlist::LanePeaks>();
    int beat = 0;
    for (int g = 0; g < groups; ++g)
    {
        engine::WaveformPeakCache::Run run;
        for (int k = 0; k < keysPerGroup; ++k, ++beat)
            run.keys.push_back (Key { 1, beat * kTicksPerBeat, (beat + 1) * kTicksPerBeat, 0, 0 });
        peaks->runs.push_back (std::move (run));
    }
    return peaks;
}

void pressAt (juce::Component& target, juce::Point<float> p)
{
    const auto now = juce::Time::getCurrentTime();
    target.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p, {}, 1.0f, 0.0f, 0.0f,
                                        0.0f, 0.0f, &target, &target, now, p, now, 1, false));
}

double seconds (Clock::duration d)
{
    return std::chrono::duration<double> (d).count();
}

void BM_RebuildSegmentsAgainstCopyingTheKeys (benchmark::State& state)
{
    gui();
    const auto peaks = manyKeys (kGroups, kKeysPerGroup);
    auto edits = std::make_shared<engine::ClipEdits>();
    auto pinned = std::make_shared<shell::playlist::PinnedKeys>();
    for (std::size_t g = 0; g < peaks->runs.size(); ++g)
        for (std::size_t k = 0; k < peaks->runs[g].keys.size(); ++k)
        {
            if (k % 25 == 0)
                edits->offsets[peaks->runs[g].keys[k]] = 480;
            if (k % 200 == 7)
                pinned->insert (peaks->runs[g].keys[k]);
        }

    shell::playlist::ViewState view;
    shell::PlaylistLane lane;
    lane.viewState = &view;
    lane.setSize (1200, 96);
    lane.lanePeaks = peaks;
    lane.clipOffsets = edits;
    lane.pinnedKeys = pinned;
    lane.rebuildSegments();
    // A clip in the middle is selected, so every rebuild also finds it again.
    const auto& middle = lane.getSegments()[lane.getSegments().size() / 2];
    view.scrollBeats = (float) (middle.startTick / kTicksPerBeat - 1);
    lane.headerWidth = 248;
    pressAt (lane, lane.clipBoundsFor (middle, false).getCentre());

    std::vector<Key> copy;
    double rebuildTime = 0.0, copyTime = 0.0;
    for (auto _ : state)
    {
        auto start = Clock::now();
        lane.rebuildSegments();
        benchmark::DoNotOptimize (lane.getPinnedFlags().data());
        rebuildTime += seconds (Clock::now() - start);

        start = Clock::now();
        copy.clear();
        for (const auto& run : peaks->runs)
            copy.insert (copy.end(), run.keys.begin(), run.keys.end());
        benchmark::DoNotOptimize (copy.data());
        copyTime += seconds (Clock::now() - start);
    }
    state.counters["segments"] = (double) lane.getSegments().size();
    state.counters["selected"] = lane.getSelectedIndex();
    state.counters["rebuild_us"] = rebuildTime / (double) state.iterations() * 1.0e6;
    state.counters["copy_us"] = copyTime / (double) state.iterations() * 1.0e6;
    state.counters["ratio"] = copyTime > 0.0 ? rebuildTime / copyTime : 0.0;
}

BENCHMARK (BM_RebuildSegmentsAgainstCopyingTheKeys)->Unit (benchmark::kMicrosecond)->UseRealTime();

void BM_PaintLaneAgainstFillingClipsAndStrokingTheWaveform (benchmark::State& state)
{
    gui();
    constexpr int clips = 2000;
    auto peaks = manyKeys (1, clips);
    // Every other key moved by a quarter beat: each key becomes its own clip.
    auto edits = std::make_shared<engine::ClipEdits>();
    for (int k = 1; k < clips; k += 2)
        edits->offsets[peaks->runs[0].keys[(std::size_t) k]] = kTicksPerBeat / 4;
    for (int ppb : { 2, 4, 8, 16 })
    {
        engine::WaveformPeakCache::Level level;
        level.peaksPerBeat = ppb;
        for (int b = 0; b < clips * ppb; ++b)
        {
            const float v = 0.2f + 0.7f * std::abs (std::sin ((float) b * 0.37f));
            level.maxs.push_back (v);
            level.mins.push_back (-v);
        }
        peaks->levels.push_back (std::move (level));
    }

    shell::playlist::ViewState view;
    view.zoomIndex = (std::int32_t) state.range (0);
    shell::PlaylistLane lane;
    lane.viewState = &view;
    lane.headerWidth = 248;
    lane.setSize (1200, 96);
    lane.lanePeaks = peaks;
    lane.clipOffsets = edits;
    lane.applyTokens (&tokens::tokensForTheme (tokens::kDefaultTheme));
    lane.rebuildSegments();

    // The baseline's shapes: the visible clip rectangles and one path through their peaks.
    const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
    std::vector<juce::Rectangle<float>> rects;
    juce::Path wave;
    const auto& level = peaks->levels[(std::size_t) view.zoomIndex];
    const float centre = 47.5f;
    const float amplitude = (96.0f - 15.0f) / 2.0f - 2.0f;
    for (const auto& segment : lane.getSegments())
    {
        const auto r = lane.clipBoundsFor (segment, false);
        if (r.getRight() < 246.0f || r.getX() > 1202.0f)
            continue;
        rects.push_back (r);
        const int firstBin = segment.startTick / kTicksPerBeat * level.peaksPerBeat;
        const int lastBin = segment.endTick / kTicksPerBeat * level.peaksPerBeat;
        const float binWidth = r.getWidth() / (float) (lastBin - firstBin);
        wave.startNewSubPath (r.getX(), centre - amplitude * level.maxs[(std::size_t) firstBin]);
        for (int b = firstBin; b < lastBin; ++b)
            wave.lineTo (r.getX() + (float) (b - firstBin) * binWidth,
                         centre - amplitude * level.maxs[(std::size_t) b]);
        for (int b = lastBin; b-- > firstBin;)
            wave.lineTo (r.getX() + (float) (b - firstBin) * binWidth,
                         centre - amplitude * level.mins[(std::size_t) b]);
        wave.closeSubPath();
    }

    juce::Image image (juce::Image::ARGB, 1200, 96, true, juce::SoftwareImageType());
    double paintTime = 0.0, baselineTime = 0.0;
    for (auto _ : state)
    {
        auto start = Clock::now();
        {
            juce::Graphics g (image);
            lane.paint (g);
        }
        paintTime += seconds (Clock::now() - start);

        start = Clock::now();
        {
            juce::Graphics g (image);
            g.setColour (t.surface2);
            for (const auto& r : rects)
                g.fillRect (r);
            g.setColour (t.accent);
            g.strokePath (wave, juce::PathStrokeType (1.0f));
        }
        baselineTime += seconds (Clock::now() - start);
    }
    state.counters["visible_clips"] = (double) rects.size();
    state.counters["paint_us"] = paintTime / (double) state.iterations() * 1.0e6;
    state.counters["baseline_us"] = baselineTime / (double) state.iterations() * 1.0e6;
    state.counters["ratio"] = baselineTime > 0.0 ? paintTime / baselineTime : 0.0;
}

BENCHMARK (BM_PaintLaneAgainstFillingClipsAndStrokingTheWaveform)
    ->ArgName ("zoom")
    ->Arg (2)
    ->Arg (1)
    ->Arg (3)
    ->Unit (benchmark::kMicrosecond)
    ->UseRealTime();
} // namespace
