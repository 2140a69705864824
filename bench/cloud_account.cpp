// The cloud account's readers against their plain baselines, measured in the same run (thread CPU time):
//
// - engine::readCaptureProvenance of a folder of 256 ownership files of 16 MiB in all, against reading each
//   file and juce::JSON::parse of its text (ratio = summary / read and parse, expected at most 1.5).
// - PluginProcessor::applyCloudProjectsAnswer of a parsed 2000-project answer, against juce::JSON::parse of
//   its text (ratio = apply / parse, expected at most 2).
//
// Ratios compare the fastest run of each path; path and baseline alternate so that drift hits both.

#include "AlternatingCompare.h"
#include "BenchRuns.h"
#include "ThreadClock.h"

#include "engine/cloud/CaptureOwnershipFiles.h"
#include "plugin/PluginProcessor.h"
#include "support/TestEnvironment.h"

#include <benchmark/benchmark.h>

namespace
{
using namespace kestrove::rewrite;
using bench::compare;
using bench::threadSeconds;

constexpr int bytesPerFile = 16777216 / 256;
// Writing the folder's 16 MiB of rows is most of a smoke run's time; a few files take every path.
const int ownershipFiles = kestrove::rewrite::bench::workload (256, 8);
constexpr int projectRows = 2000;

/** An ownership file of about bytesPerFile bytes of valid rows, padded to exactly that size. */
juce::String ownershipText (const juce::String& accountId)
{
    juce::String rows;
    const juce::String row = R"({"streamId":3,"streamType":0,"tickStart":%s,"tickEnd":%e,"hash":"00000000000000ab"})";
    auto text = "{\"accountId\":\"" + accountId + "\",\"captures\":[";
    for (int tick = 0;; tick += 960)
    {
        const auto next = row.replace ("%s", juce::String (tick)).replace ("%e", juce::String (tick + 960));
        if (text.length() + next.length() + 3 > bytesPerFile)
            break;
        text += (tick == 0 ? "" : ",") + next;
    }
    text += "]}";
    return text + juce::String::repeatedString (" ", bytesPerFile - text.length());
}

void BM_ProvenanceOf256OwnershipFiles (benchmark::State& state)
{
    testing::TempDir dir;
    const auto folder = dir / "project";
    folder.createDirectory();
    for (int i = 0; i < ownershipFiles; ++i)
    {
        const auto accountId = juce::String (1000 + i);
        folder.getChildFile (engine::ownership_files::ownershipFileName (accountId))
            .replaceWithText (ownershipText (accountId), false, false, nullptr);
    }
    const auto files = folder.findChildFiles (juce::File::findFiles, false, "cloud-capture-*.json");

    compare (
        state,
        [&]
        {
            const auto start = threadSeconds();
            const auto summary = engine::readCaptureProvenance (folder);
            benchmark::DoNotOptimize (summary);
            if (! summary.attributionEvidence || summary.evidenceCorrupt)
                state.SkipWithError ("the folder did not read as clean evidence");
            return threadSeconds() - start;
        },
        [&]
        {
            const auto start = threadSeconds();
            for (const auto& file : files)
                benchmark::DoNotOptimize (juce::JSON::parse (file.loadFileAsString()));
            return threadSeconds() - start;
        });
}

void BM_ApplyProjectsAnswer2000Rows (benchmark::State& state)
{
    juce::StringArray rows;
    for (int i = 0; i < projectRows; ++i)
        rows.add ("{\"projectId\":\"prj-" + juce::String::toHexString (0x100000 + i) + "\",\"title\":\"Song " +
                  juce::String (i) + "\",\"role\":\"member\",\"leftMs\":0,\"tombstonedMs\":0}");
    const auto text = R"({"selfAccountId":"1001","capabilities":{"placementsV2":true,"placementWrites":true},)"
                      "\"projects\":[" +
                      rows.joinIntoString (",") + "]}";
    const auto answer = juce::JSON::parse (text);

    // Built without a message thread: never started, and its commands are refused without a credential.
    PluginProcessor processor (false);
    compare (
        state,
        [&]
        {
            const auto start = threadSeconds();
            processor.applyCloudProjectsAnswer (answer);
            return threadSeconds() - start;
        },
        [&]
        {
            const auto start = threadSeconds();
            benchmark::DoNotOptimize (juce::JSON::parse (text));
            return threadSeconds() - start;
        });
    if (processor.getCloudSnapshot()->projects.size() != (size_t) projectRows)
        state.SkipWithError ("the answer was not applied");
}
} // namespace

BENCHMARK (BM_ProvenanceOf256OwnershipFiles)
    ->Iterations (kestrove::rewrite::bench::runs (10))
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ApplyProjectsAnswer2000Rows)
    ->Iterations (kestrove::rewrite::bench::runs (50))
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
