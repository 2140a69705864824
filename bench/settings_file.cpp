// The settings store on a settings file of many keys: opening it (what the host's thread waits for while it makes
// an instance) and saving one change (a re-read, a merge and a write).
//
// open/<keys>: SettingsFile::open of a file of that many keys, and reading one of them.
// save/<keys>: one changed value saved into the same file.
// Baseline: juce::parseXML of the same file (the XML reading any store of this layout must do); for the save,
// that reading and a plain write of the file's bytes.
// Counters: ratio = store time / baseline time. A store linear in the file's size keeps about the same ratio at
// 4000 and at 30000 keys (both files under SettingsFile::maxFileBytes); one that adds each key by searching those
// before it grows the ratio with the key count.

#include "BenchRuns.h"
#include "engine/foundation/SettingsFile.h"

#include "AlternatingCompare.h"
#include "ScratchSettings.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
using namespace kestrove::rewrite;
using Clock = std::chrono::steady_clock;

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

juce::File settingsFileOfKeys (int keys)
{
    const auto file = bench::useScratchSettings().getChildFile ("keys-" + juce::String (keys) + ".settings");
    // Written into a stream that grows its block geometrically: juce::String reallocates and copies itself on
    // every append, which for 30000 keys took minutes under the sanitizers before the timing began. The lines end
    // as File::replaceWithText ends them.
    juce::MemoryOutputStream text;
    text << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<PROPERTIES>\r\n";
    for (int i = 0; i < keys; ++i)
        text << "  <VALUE name=\"k" << i << "\" val=\"" << i % 7 << "\"/>\r\n";
    text << "</PROPERTIES>\r\n";
    file.replaceWithData (text.getData(), text.getDataSize());
    return file;
}

double parseOnce (const juce::File& file)
{
    const auto start = Clock::now();
    auto document = juce::parseXML (file);
    benchmark::DoNotOptimize (document.get());
    return secondsSince (start);
}

void BM_Open (benchmark::State& state)
{
    const auto keys = (int) state.range (0);
    const auto file = settingsFileOfKeys (keys);
    const auto open = [&]
    {
        const auto start = Clock::now();
        auto store = engine::SettingsFile::open (file);
        benchmark::DoNotOptimize (store->getInt ("k" + juce::String (keys - 1), -1));
        return secondsSince (start);
    };
    bench::compare (state, open, [&] { return parseOnce (file); });
    file.deleteFile();
}

void BM_Save (benchmark::State& state)
{
    const auto keys = (int) state.range (0);
    const auto file = settingsFileOfKeys (keys);
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    const auto copy = file.getSiblingFile ("copy-" + file.getFileName());
    auto store = engine::SettingsFile::open (file);
    int round = 0;
    const auto save = [&]
    {
        store->setValue ("changed", ++round);
        const auto start = Clock::now();
        benchmark::DoNotOptimize (store->save());
        return secondsSince (start);
    };
    const auto readAndWrite = [&]
    {
        const auto start = Clock::now();
        auto document = juce::parseXML (file);
        benchmark::DoNotOptimize (document.get());
        copy.replaceWithData (bytes.getData(), bytes.getSize());
        return secondsSince (start);
    };
    bench::compare (state, save, readAndWrite);
    store.reset();
    file.deleteFile();
    copy.deleteFile();
}

BENCHMARK (BM_Open)
    ->Name ("open")
    ->Arg (4000)
    ->Arg (30000)
    ->UseManualTime()
    ->Iterations (kestrove::rewrite::bench::runs (6))
    ->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Save)
    ->Name ("save")
    ->Arg (4000)
    ->Arg (30000)
    ->UseManualTime()
    ->Iterations (kestrove::rewrite::bench::runs (6))
    ->Unit (benchmark::kMillisecond);
} // namespace
