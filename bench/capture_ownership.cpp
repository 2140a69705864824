// The ownership check an upload pass relies on, against reading the ownership files alone, in the same run
// (thread CPU time):
//
// - path: CaptureSourceInventory::bind of a folder whose ownership file holds 20000 own recordings (it reads
//   the folder's provenance and loads the file), then the isConfirmed test of each of the 20000 own chunks, as
//   the session worker asks before it offers them;
// - baseline: the two file reads bind cannot avoid, engine::readCaptureProvenance of the folder and reading and
//   juce::JSON::parse of the ownership file.
//
// ratio = path / baseline, expected at most 1.5. Path and baseline alternate so that drift hits both.

#include "AlternatingCompare.h"
#include "BenchRuns.h"
#include "ThreadClock.h"

#include "cloud/CaptureSourceInventory.h"
#include "engine/cloud/CaptureOwnershipFiles.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "support/TestEnvironment.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
using namespace kestrove::rewrite;
using bench::compare;
using bench::threadSeconds;

constexpr const char* account = "acct-bench";

engine::Chunk ownChunk (int index)
{
    engine::Chunk chunk;
    chunk.key = { 0, index * 960, index * 960 + 960, (std::uint16_t) (index % 4), 0 };
    chunk.contentHash = 0x1000 + (std::uint64_t) index;
    return chunk;
}

void BM_OwnershipCheckOf20000OwnChunks (benchmark::State& state)
{
    const int count = bench::workload (20000, 200);
    testing::TempDir dir;
    const auto folder = dir / "project";
    folder.createDirectory();

    std::vector<engine::Chunk> chunks;
    chunks.reserve ((size_t) count);
    {
        CaptureSourceInventory writer;
        writer.bind (folder, account);
        for (int i = 0; i < count; ++i)
        {
            chunks.push_back (ownChunk (i));
            writer.recordCapture (chunks.back());
        }
        writer.flush();
    }
    const auto file = folder.getChildFile (engine::ownership_files::ownershipFileName (account));

    compare (
        state,
        [&]
        {
            const auto start = threadSeconds();
            CaptureSourceInventory store;
            store.bind (folder, account);
            int confirmed = 0;
            for (const auto& chunk : chunks)
                confirmed += store.isConfirmed (chunk.key, chunk.contentHash) ? 1 : 0;
            const auto elapsed = threadSeconds() - start;
            if (confirmed != count)
                state.SkipWithError ("not every own chunk read as confirmed");
            return elapsed;
        },
        [&]
        {
            const auto start = threadSeconds();
            benchmark::DoNotOptimize (engine::readCaptureProvenance (folder));
            benchmark::DoNotOptimize (juce::JSON::parse (file.loadFileAsString()));
            return threadSeconds() - start;
        });
}

BENCHMARK (BM_OwnershipCheckOf20000OwnChunks)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->Iterations (bench::runs (20));
} // namespace
