// Moving the cache to a folder on another device against `cp -a` of the same tree in the same run.
//
// Path: ProjectCacheStore::changeCacheFolder from a root in the temp folder to one in /dev/shm (another file
// system here, so every project folder is copied into a staging folder, renamed into place and then removed
// at the source), with 20000 chunk files in four project folders. Baseline: `cp -a` of the same root to the
// same device (copy only, no removal). Wall time of each. Counters: ratio.

#include "AlternatingCompare.h"
#include "BenchRuns.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "engine/playback/PeerSlotTable.h"
#include "projectcache/ProjectCacheStore.h"
#include "support/ProcessRunner.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace
{
using namespace kestrove::rewrite;

const int files = bench::workload (20000, 400);
constexpr int projects = 4;
constexpr int fileBytes = 2048;

double wallSeconds()
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

void fillRoot (const juce::File& root)
{
    juce::MemoryBlock bytes (fileBytes, true);
    for (int p = 0; p < projects; ++p)
    {
        const auto self = root.getChildFile (juce::Uuid().toDashedString()).getChildFile ("self");
        self.createDirectory();
        for (int k = 0; k < files / projects; ++k)
            self.getChildFile ("0_0_0_" + juce::String (k * 960) + "_" + juce::String ((k + 1) * 960) + ".kschunk")
                .replaceWithData (bytes.getData(), bytes.getSize());
    }
}

void BM_CacheFolderMove (benchmark::State& state)
{
    const auto here = juce::File::createTempFile ("tv-bench-move");
    const auto there = juce::File ("/dev/shm").getNonexistentChildFile ("tv-bench-move", {});
    here.createDirectory();
    there.createDirectory();
    const auto home = here.getChildFile ("root");

    std::shared_ptr<engine::SettingsFile> settings (engine::SettingsFile::open (here.getChildFile ("s.settings")));
    settings->setValue (engine::settings_keys::cacheFolder, home.getFullPathName());
    CaptureStatus status;
    engine::ChunkStore own;
    PeerSlotTable slots { &status };
    ProjectCacheStore cache (
        own, &status, [settings]() -> engine::SettingsFile& { return *settings; }, slots);
    cache.projectCacheId = [] { return juce::String ("00000000-0000-0000-0000-000000000000"); };
    cache.runInBackground = [] (ProjectCacheStore::Job job) { job(); };
    fillRoot (home);

    int run = 0;
    bench::compare (
        state,
        [&]
        {
            const auto away = there.getChildFile ("moved" + juce::String (run++));
            int notMoved = 0;
            juce::String problem;
            const double start = wallSeconds();
            cache.changeCacheFolder (away, notMoved, problem);
            const double seconds = wallSeconds() - start;
            cache.waitForAttachPass();
            if (notMoved != 0)
                state.SkipWithError ("project folders were left behind");
            // Back home, untimed, for the next round.
            cache.changeCacheFolder (home, notMoved, problem);
            cache.waitForAttachPass();
            away.deleteRecursively();
            return seconds;
        },
        [&]
        {
            const auto away = there.getChildFile ("copied" + juce::String (run++));
            const double start = wallSeconds();
            const auto result = testing::runProcess ({ "cp", "-a", home.getFullPathName(), away.getFullPathName() });
            const double seconds = wallSeconds() - start;
            if (result.exitCode != 0)
                state.SkipWithError ("cp -a failed");
            away.deleteRecursively();
            return seconds;
        });
    cache.detachDiskStores();
    here.deleteRecursively();
    there.deleteRecursively();
}

BENCHMARK (BM_CacheFolderMove)->Iterations (bench::runs (6))->UseManualTime()->Unit (benchmark::kMillisecond);

} // namespace
