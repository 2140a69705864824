// The settings dialog's 50 ms refresh while it is open, with nothing changed.
//
// refresh: SettingsDialog::refreshFromSnapshot (full = false) of a snapshot equal to the last one applied: 40
// cache rows, five tempo lines, three authority choices and every text field filled.
// Baseline: copying the same snapshot alone (what the editor hands over each pass).
// Counters: ratio = refresh time / copy time (must stay at or below 2). That such a refresh repaints nothing is
// shown by tests/shell/settings/SettingsDialogTests.cpp.

#include "BenchRuns.h"
#include "shell/BrandTypeLookAndFeel.h"
#include "shell/settings/SettingsDialog.h"
#include "tokens/Tokens.h"

#include "AlternatingCompare.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
using namespace kestrove::rewrite;
using Clock = std::chrono::steady_clock;

constexpr int refreshesPerRun = 2000;

struct JuceGui
{
    juce::ScopedJuceInitialiser_GUI gui;
    JuceGui() { shell::BrandTypeLookAndFeel::installAsDefault(); }
    ~JuceGui() { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }
};

void gui()
{
    static JuceGui instance;
}

shell::SettingsSnapshot busySnapshot()
{
    shell::SettingsSnapshot s;
    for (int i = 0; i < 40; ++i)
        s.cacheRows.push_back (
            { "Lane " + juce::String (i), i % 12 - 1, 100 + i, 1000000LL * i, 900000LL * i, 1000, 0 });
    s.cacheUsageBytes = 780000000;
    s.cacheMaxBytes = 262144000;
    s.resetRecoveryText = "12 takes in the trash folder.";
    s.cacheFolderPath = "/home/someone/Orbanvale/Tavorine/cache";
    s.sessionCoverage = 0.62;
    s.exportPassHint = "Arm, then play the project once from the top.";
    s.exportPassArmLabel = "Arm export pass";
    s.displayName = "Ada";
    s.cloudSyncStatus = "idle";
    s.sessionBytesSent = 123456789;
    s.sessionBytesReceived = 987654321;
    s.tempoMapLines = { "bar 1: 120 bpm 4/4", "bar 9: 132 bpm", "bar 17: 96 bpm 6/8", "bar 25: 120 bpm",
                        "bar 33: 140" };
    s.tempoAuthorityChoices = { "Host default", "Ann", "Bo" };
    s.applySessionTempoHint = "Your DAW follows the session tempo.";
    return s;
}

void BM_RefreshUnchanged (benchmark::State& state)
{
    gui();
    shell::SettingsDialog dialog;
    dialog.setSize (1000, 700);
    dialog.applyTokens (&tokens::tokensForTheme (tokens::kDefaultTheme));

    const auto snapshot = busySnapshot();
    dialog.refreshFromSnapshot (snapshot, true);

    const auto refresh = [&]
    {
        const auto start = Clock::now();
        for (int i = 0; i < refreshesPerRun; ++i)
            dialog.refreshFromSnapshot (snapshot, false);
        return std::chrono::duration<double> (Clock::now() - start).count();
    };
    const auto copy = [&]
    {
        const auto start = Clock::now();
        for (int i = 0; i < refreshesPerRun; ++i)
        {
            shell::SettingsSnapshot c = snapshot;
            benchmark::DoNotOptimize (c);
        }
        return std::chrono::duration<double> (Clock::now() - start).count();
    };
    bench::compare (state, refresh, copy);
}
BENCHMARK (BM_RefreshUnchanged)
    ->UseManualTime()
    ->Iterations (kestrove::rewrite::bench::runs (30))
    ->Unit (benchmark::kMicrosecond);
} // namespace
