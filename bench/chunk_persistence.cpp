// Chunk persistence against plain file I/O of the same bytes, in the same run.
//
// Load: a project folder of 20000 ".kschunk" files (one beat of 192 kbit/s audio each, about 12 KB) loaded into
// a chunk store by the start-up scan (read, verify the hash, decode the message, put), against opening and
// reading the same files whole into memory.
//
// Write: 2000 takes handed to a running disk store, timed until stop returns with all of them on disk (each
// written to a temporary sibling, synced and renamed), against writing the same file bytes to 2000 files with
// one sync each; and, for reference, without the syncs.
//
// Counters: files per second of each path and ratio = persistence time / plain time (wall clock, fastest of
// the iterations); for the load also the ratio to plain reads that hash each body, one file after the other, as
// the file format requires (FNV-1a runs byte by byte, each step waiting for the last: about as long as reading a
// cached file; the scan hashes four files side by side and may come in below this). Both paths run on the same
// warm page cache.
//
// Erase: one key's current and older take files erased through a running disk store (handed over, carried out
// by the writer, waited for), in a folder of 20 files and in one of 20000, alternately in the same run. The
// erase addresses the key's own file names, so its cost must not grow with the folder: ratio = time per erase
// in the large folder / time per erase in the small one (medians over every erase of the run), and the
// milliseconds per erase of each.

#include "BenchRuns.h"
#include "engine/chunks/ChunkDiskStore.h"
#include "engine/chunks/ChunkFile.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/ChunkStore.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
using namespace kestrove::rewrite;
using Clock = std::chrono::steady_clock;

/** The scan logs a line per folder: into a settings folder of its own, never the user's. */
struct PrivateSettingsFolder
{
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("tavorine-bench-settings-" + juce::Uuid ().toString ());

    PrivateSettingsFolder ()
    {
        folder.createDirectory ();
        ::setenv ("TAVORINE_SETTINGS_DIR", folder.getFullPathName ().toRawUTF8 (), 1);
    }

    ~PrivateSettingsFolder () { folder.deleteRecursively (); }
} privateSettings;

const int loadFiles = kestrove::rewrite::bench::workload (20000, 2000);
constexpr int smallEraseFolderFiles = 20;
const int largeEraseFolderFiles = kestrove::rewrite::bench::workload (20000, 2000);
constexpr int erasesPerIteration = 200;
const int writeFiles = kestrove::rewrite::bench::workload (2000, 200);
constexpr std::size_t payloadBytes = 12000;

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now () - start).count ();
}

engine::Chunk makeChunk (int index, std::mt19937& random)
{
    engine::Chunk chunk;
    chunk.key.peer = 0;
    chunk.key.streamId = (std::uint16_t) (index % 4);
    chunk.key.tickStart = index * 960;
    chunk.key.tickEnd = (index + 1) * 960;
    chunk.payload.setSize (payloadBytes);
    auto* bytes = static_cast<std::uint8_t*> (chunk.payload.getData ());
    for (std::size_t i = 0; i < payloadBytes; ++i)
        bytes[i] = (std::uint8_t)random ();
    chunk.frames = 25;
    chunk.contentHash = engine::fnv1a64 (chunk.payload.getData (), chunk.payload.getSize ());
    return chunk;
}

struct Folder
{
    juce::File path = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("tavorine-bench-" + juce::Uuid ().toString ());
    Folder () { path.createDirectory (); }
    ~Folder () { path.deleteRecursively (); }
};

bool readWhole (const juce::File& file, std::vector<std::uint8_t>& into)
{
    const int fd = ::open (file.getFullPathName ().toRawUTF8 (), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status
    {
    };
    ::fstat (fd, &status);
    into.resize ((std::size_t)status.st_size);
    const auto got = ::read (fd, into.data (), into.size ());
    ::close (fd);
    return got == (ssize_t)into.size ();
}

bool writeWhole (const juce::File& file, const juce::MemoryBlock& bytes, bool sync)
{
    const int fd = ::open (file.getFullPathName ().toRawUTF8 (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::write (fd, bytes.getData (), bytes.getSize ()) == (ssize_t)bytes.getSize ();
    if (sync)
        ok = ::fsync (fd) == 0 && ok;
    return ::close (fd) == 0 && ok;
}

void BM_LoadProjectFolder (benchmark::State& state)
{
    Folder folder;
    std::mt19937 random (5);
    std::vector<juce::File> files;

    for (int i = 0; i < loadFiles; ++i)
    {
        const auto chunk = makeChunk (i, random);
        const auto bytes = engine::chunkFileBytes (engine::encodeChunkMessage (chunk));
        files.push_back (folder.path.getChildFile (engine::chunkTakeFileName (chunk.key, 0)));
        writeWhole (files.back (), bytes, false);
    }

    double bestLoad = 1.0e9, bestPlain = 1.0e9, bestHashed = 1.0e9;

    for (auto _ : state)
    {
        std::vector<std::vector<std::uint8_t>> plain (files.size ());
        const auto plainStart = Clock::now ();
        for (std::size_t i = 0; i < files.size (); ++i)
            benchmark::DoNotOptimize (readWhole (files[i], plain[i]));
        bestPlain = std::min (bestPlain, secondsSince (plainStart));

        // A plain verifying reader: the same reads plus the body hash the format carries, file by file.
        const auto hashedStart = Clock::now ();
        for (std::size_t i = 0; i < files.size (); ++i)
        {
            readWhole (files[i], plain[i]);
            benchmark::DoNotOptimize (engine::fnv1a64 (plain[i].data () + 13, plain[i].size () - 13));
        }
        bestHashed = std::min (bestHashed, secondsSince (hashedStart));
        plain.clear ();

        engine::ChunkStore store;
        const auto loadStart = Clock::now ();
        engine::ChunkDiskStore::loadInto (folder.path, store, -1);
        const auto loaded = secondsSince (loadStart);
        bestLoad = std::min (bestLoad, loaded);
        state.SetIterationTime (loaded);

        if (store.getEntryCount () != loadFiles)
            state.SkipWithError ("not every file was loaded");
    }

    state.counters["files_per_s"] = loadFiles / bestLoad;
    state.counters["plain_files_per_s"] = loadFiles / bestPlain;
    state.counters["ratio"] = bestLoad / bestPlain;
    state.counters["ratio_vs_read_and_hash"] = bestLoad / bestHashed;
}

void BM_WriteThroughDiskStore (benchmark::State& state)
{
    std::mt19937 random (9);
    std::vector<engine::Chunk> chunks;
    std::vector<juce::MemoryBlock> fileBytes;

    for (int i = 0; i < writeFiles; ++i)
    {
        chunks.push_back (makeChunk (i, random));
        fileBytes.push_back (engine::chunkFileBytes (engine::encodeChunkMessage (chunks.back ())));
    }

    double bestStore = 1.0e9, bestSynced = 1.0e9, bestUnsynced = 1.0e9;

    for (auto _ : state)
    {
        {
            Folder plain;
            const auto start = Clock::now ();
            for (int i = 0; i < writeFiles; ++i)
                writeWhole (plain.path.getChildFile (engine::chunkTakeFileName (chunks[(std::size_t)i].key, 0)),
                            fileBytes[(std::size_t)i], true);
            bestSynced = std::min (bestSynced, secondsSince (start));
        }
        {
            Folder plain;
            const auto start = Clock::now ();
            for (int i = 0; i < writeFiles; ++i)
                writeWhole (plain.path.getChildFile (engine::chunkTakeFileName (chunks[(std::size_t)i].key, 0)),
                            fileBytes[(std::size_t)i], false);
            bestUnsynced = std::min (bestUnsynced, secondsSince (start));
        }

        Folder target;
        CaptureStatus status;
        engine::ChunkDiskStore disk;
        disk.setRoot (target.path);
        disk.setCounterRecord (&status);
        disk.start ();

        const auto start = Clock::now ();
        for (const auto& chunk : chunks)
            disk.store ({ chunk });
        disk.stop ();
        const auto stored = secondsSince (start);
        bestStore = std::min (bestStore, stored);
        state.SetIterationTime (stored);

        if (status.takesPersisted.load () != writeFiles)
            state.SkipWithError ("not every take was written");
    }

    state.counters["files_per_s"] = writeFiles / bestStore;
    state.counters["plain_synced_files_per_s"] = writeFiles / bestSynced;
    state.counters["ratio"] = bestStore / bestSynced;
    state.counters["ratio_vs_unsynced"] = bestStore / bestUnsynced;
}

/** A running disk store over a folder of a given number of take files, two of which belong to the key that each
    erase removes and that is written again, untimed, before the next. */
struct EraseFolder
{
    Folder folder;
    CaptureStatus status;
    engine::ChunkDiskStore disk;
    engine::Chunk::Key key;
    juce::MemoryBlock takeBytes;

    EraseFolder (int files, std::mt19937& random)
    {
        const auto chunk = makeChunk (0, random);
        key = chunk.key;
        takeBytes = engine::chunkFileBytes (engine::encodeChunkMessage (chunk));

        for (int i = 1; i <= files - 2; ++i)
        {
            engine::Chunk::Key other = key;
            other.tickStart = i * 960;
            other.tickEnd = (i + 1) * 960;
            writeWhole (folder.path.getChildFile (engine::chunkTakeFileName (other, 0)), takeBytes, false);
        }

        disk.setRoot (folder.path);
        disk.setCounterRecord (&status);
        disk.start();
    }

    ~EraseFolder() { disk.stop(); }

    double eraseOnce()
    {
        for (int take = 0; take < 2; ++take)
            writeWhole (folder.path.getChildFile (engine::chunkTakeFileName (key, take)), takeBytes, false);

        const auto start = Clock::now();
        disk.erase ({ key });
        disk.waitForIdle();
        return secondsSince (start);
    }

    bool erased() const { return ! folder.path.getChildFile (engine::chunkTakeFileName (key, 0)).exists(); }
};

double medianOf (std::vector<double> samples)
{
    std::nth_element (samples.begin(), samples.begin() + (std::ptrdiff_t) (samples.size() / 2), samples.end());
    return samples[samples.size() / 2];
}

void BM_EraseInSmallAndLargeFolder (benchmark::State& state)
{
    std::mt19937 random (13);
    EraseFolder small (smallEraseFolderFiles, random);
    EraseFolder large (largeEraseFolderFiles, random);
    std::vector<double> smallTimes, largeTimes;

    for (auto _ : state)
    {
        double largeTotal = 0.0;

        // Alternating which folder goes first, so neither always finds its writer freshly woken.
        for (int i = 0; i < erasesPerIteration; ++i)
        {
            if (i % 2 == 0)
                smallTimes.push_back (small.eraseOnce());

            largeTimes.push_back (large.eraseOnce());
            largeTotal += largeTimes.back();

            if (i % 2 != 0)
                smallTimes.push_back (small.eraseOnce());
        }

        state.SetIterationTime (largeTotal);

        if (! small.erased() || ! large.erased())
            state.SkipWithError ("an erase left its take file");
    }

    // Medians: a single erase is short enough for one late wake-up of a writer thread to dominate a mean.
    const auto smallMedian = medianOf (smallTimes);
    const auto largeMedian = medianOf (largeTimes);
    state.counters["ms_per_erase_small"] = 1000.0 * smallMedian;
    state.counters["ms_per_erase_large"] = 1000.0 * largeMedian;
    state.counters["ratio"] = largeMedian / smallMedian;
}

} // namespace

BENCHMARK (BM_LoadProjectFolder)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (5));
BENCHMARK (BM_WriteThroughDiskStore)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (3));
BENCHMARK (BM_EraseInSmallAndLargeFolder)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (5));
