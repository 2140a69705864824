// A role change from the window, applied on a real processor of a DAW project with its Hub, against one steady
// pass of the track's hub link measured in the same run.
//
// BM_RoleChangeApplied: a track instance switched between Contribute and Playback through requestRoleChange (what
//   the role cards and the About tab's menu call): re-registration, the receive player started or stopped, one
//   link pass and a wake. Target: late_changes 0 (every change shows in the link's status when the call
//   returns, without waiting for the link thread's next pass) and of_pass_interval well under 1 (the change
//   takes a small part of the 250 ms between two passes of the link thread). The baseline is one pass of the
//   same link in its steady state; ratio says how many such passes a change costs (starting and stopping the
//   receive player's thread makes most of it).
//
// Times are the calling thread's CPU time, path and baseline alternating over a fixed count; the ratio compares
// the best of each.

#include "AlternatingCompare.h"
#include "BenchRuns.h"
#include "ThreadClock.h"

#include "hub/HubLinkOrchestrator.h"
#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <juce_events/juce_events.h>

#include <algorithm>

namespace
{
using namespace kestrove::rewrite;
using Link = HubLinkOrchestrator;

template<typename Fn>
double timed (Fn&& fn)
{
    const auto start = bench::threadSeconds();
    fn();
    return bench::threadSeconds() - start;
}

void run (benchmark::State& state)
{
    PluginProcessor hub (false);
    PluginProcessor track (false);
    if (track.getInstanceRole() != Link::roleSend)
    {
        state.SkipWithError ("the second instance did not start on a track");
        return;
    }
    auto& link = track.getHubLink();
    int late = 0;
    double bestChange = 1.0e30;
    bool toPlayback = true;
    bench::compare (
        state,
        [&]
        {
            const int role = toPlayback ? Link::roleReceive : Link::roleSend;
            const int expected = toPlayback ? Link::statusNoSource : Link::statusContributeOff;
            toPlayback = ! toPlayback;
            const auto seconds = timed ([&] { track.requestRoleChange (role); });
            bestChange = std::min (bestChange, seconds);
            late += link.linkStatus.load() == expected ? 0 : 1;
            return seconds;
        },
        [&] { return timed ([&] { link.serviceTrackLink(); }); });
    state.counters["late_changes"] = (double) late;
    state.counters["of_pass_interval"] = bestChange / (Link::passIntervalMs / 1000.0);
}

void BM_RoleChangeApplied (benchmark::State& state)
{
    // The processors' caches and settings go to a scratch folder; no LAN listener, no service.
    const auto scratch = juce::File::createTempFile ("tavorine-bench-roles");
    scratch.createDirectory();
    ::setenv ("TAVORINE_SETTINGS_DIR", scratch.getFullPathName().toRawUTF8(), 1);
    ::setenv ("TAVORINE_LAN", "off", 1);
    const juce::ScopedJuceInitialiser_GUI gui;
    run (state);
    scratch.deleteRecursively();
}

BENCHMARK (BM_RoleChangeApplied)
    ->UseManualTime()
    ->Unit (benchmark::kMicrosecond)
    ->Iterations (kestrove::rewrite::bench::runs (300));
} // namespace
