// Rebuilding a shared file from its parts against writing the same bytes plainly, in the same run.
//
// BM_RebuildFromStore: a 64 MB file held as 512 parts of 131072 bytes in a chunk store is rebuilt into a target
//   file (each part fetched and copied, the whole-file FNV-1a hash checked, written beside the target and
//   renamed over it), against writing the same 64 MB to a file through the same buffered stream and hashing
//   them once with FNV-1a. Target: ratio at most 1.3.
//
// Both run on the same folder in the page cache; times are wall clock, path and baseline alternating, and the
// ratio compares the best of each.

#include "AlternatingCompare.h"
#include "BenchRuns.h"

#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/FileReassembly.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

namespace
{
using namespace kestrove::rewrite;
namespace ft = engine::filetransfer;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t fileBytes = 64 * 1048576;
constexpr std::uint16_t streamId = 9;
constexpr std::uint32_t peerSlot = 2;
constexpr int writeBufferBytes = 1048576;

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

struct Fixture
{
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("tavorine-bench-rebuild-" + juce::Uuid().toString());
    juce::MemoryBlock content;
    ft::Manifest manifest;
    engine::ChunkStore store;

    Fixture()
    {
        folder.createDirectory();
        content.setSize ((std::size_t) fileBytes);
        std::mt19937 random (4);
        auto* words = static_cast<std::uint32_t*> (content.getData());
        for (std::size_t i = 0; i < content.getSize() / 4; ++i)
            words[i] = random();

        manifest.streamId = streamId;
        manifest.size = fileBytes;
        manifest.parts = ft::partCountForSize (fileBytes);
        manifest.hash = engine::fnv1a64 (content.getData(), content.getSize());
        manifest.name = "mix.wav";
        for (int index = 0; index < manifest.parts; ++index)
        {
            engine::Chunk part;
            part.key = ft::filePartKey (peerSlot, streamId, index);
            part.payload.append (static_cast<const char*> (content.getData()) + (std::size_t) index * ft::partBytes,
                                 (std::size_t) ft::expectedPartBytes (manifest, index));
            part.contentHash = engine::fnv1a64 (part.payload.getData(), part.payload.getSize());
            store.put (std::move (part), false);
        }
    }

    ~Fixture() { folder.deleteRecursively(); }
};

void BM_RebuildFromStore (benchmark::State& state)
{
    Fixture fixture;
    const auto rebuilt = fixture.folder.getChildFile ("rebuilt.wav");
    const auto plain = fixture.folder.getChildFile ("plain.wav");
    bool allWritten = true;
    std::uint64_t sink = 0;

    const auto path = [&]
    {
        const auto start = Clock::now();
        allWritten = allWritten && ft::reassembleFileFromStore (fixture.store, peerSlot, fixture.manifest, rebuilt) ==
                                       ft::rebuildWritten;
        return secondsSince (start);
    };
    const auto baseline = [&]
    {
        const auto start = Clock::now();
        plain.deleteFile();
        {
            juce::FileOutputStream out (plain, writeBufferBytes);
            out.write (fixture.content.getData(), fixture.content.getSize());
            out.flush();
        }
        sink ^= engine::fnv1a64 (fixture.content.getData(), fixture.content.getSize());
        return secondsSince (start);
    };

    kestrove::rewrite::bench::compare (state, path, baseline);
    benchmark::DoNotOptimize (sink);
    state.counters["written"] = allWritten && rebuilt.getSize() == fileBytes ? 1 : 0;
    state.counters["MBps"] =
        benchmark::Counter ((double) fileBytes / 1048576.0, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK (BM_RebuildFromStore)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (12));
