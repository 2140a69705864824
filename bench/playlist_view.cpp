// The playlist view's 50 ms refresh with nothing changed.
//
// setLanes: PlaylistView::setLanes with the same 24 lane descriptions it already shows (the in-place path: one
// signature, its comparisons and the field copies, no repaint because nothing changed).
// Baseline: computing the signatures of two equal arrays of 24 descriptions and comparing them, the least any
// change detection by signature does.
// Counters: ratio = setLanes time / baseline time (must stay at or below 2).

#include "AlternatingCompare.h"
#include "shell/BrandTypeLookAndFeel.h"
#include "shell/playlist/PlaylistView.h"
#include "tokens/Tokens.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
using namespace kestrove::rewrite;
using Clock = std::chrono::steady_clock;

constexpr int kLanes = 24;
constexpr int kCallsPerSample = 200;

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

juce::Array<shell::playlist::LaneSpec> lanes()
{
    juce::Array<shell::playlist::LaneSpec> specs;
    for (int i = 0; i < kLanes; ++i)
    {
        shell::playlist::LaneSpec s;
        s.slot = i % 6;
        s.streamId = (std::uint16_t) (i / 6);
        s.kind = i % 2;
        s.label = "Peer " + juce::String (i % 6) + " - stream " + juce::String (i / 6);
        s.title = s.label;
        s.subtitle = "live";
        s.colourIndex = i % 12;
        s.gain = 0.5f;
        specs.add (s);
    }
    return specs;
}

double timed (const std::function<void()>& body)
{
    const auto start = Clock::now();
    for (int i = 0; i < kCallsPerSample; ++i)
        body();
    return std::chrono::duration<double> (Clock::now() - start).count();
}

void BM_UnchangedSetLanesAgainstComparingSignatures (benchmark::State& state)
{
    gui();
    const auto specs = lanes();
    const auto other = lanes();
    shell::PlaylistView view;
    view.setSize (1200, 800);
    view.applyTokens (&tokens::tokensForTheme (tokens::kDefaultTheme));
    view.setLanes (specs);
    const auto* firstLane = view.getLane (0);

    bench::compare (
        state, [&] { return timed ([&] { view.setLanes (specs); }); },
        [&]
        {
            return timed (
                [&]
                {
                    const bool same =
                        shell::playlist::laneSignatures (specs) == shell::playlist::laneSignatures (other);
                    benchmark::DoNotOptimize (same);
                });
        });
    state.counters["lanes"] = view.getNumLanes();
    state.counters["same_objects"] = view.getLane (0) == firstLane ? 1.0 : 0.0;
}

BENCHMARK (BM_UnchangedSetLanesAgainstComparingSignatures)->UseManualTime()->Unit (benchmark::kMicrosecond);
} // namespace
