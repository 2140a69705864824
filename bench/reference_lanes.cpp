// Reference lane costs, each against its baseline in the same run.
//
// Render: one host block (512 frames, stereo, 48 kHz) through the reference library's audio side, with a library
// of 40 reference lanes (its eight live lanes rendering, the most it plays), against the same number of peer-lane
// mixers over the same audio rendered directly as processBlock renders peer lanes. Counters: reference_ns and
// peer_ns per block (fastest run) and ratio.
//
// Maintenance: one steady maintenance pass of a library of 1000 lanes with verified files (the pass the reference
// worker runs every 250 ms), against that period. Counters: pass_us and percent_of_period.

#include "BenchRuns.h"
#include "ThreadClock.h"

#include "engine/chunks/ChunkFile.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "reference/CloudReferenceLibrary.h"
#include "support/EncodedChunk.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
using namespace kestrove::rewrite;
using bench::threadSeconds;

constexpr double bpm = 120.0;
constexpr int rate = 48000;
constexpr int block = 512;
constexpr int referenceLanes = 40;
constexpr int beats = 16;

constexpr double passPeriodMs = 250.0;

/** One-beat FLAC takes of a chord on one stream. */
std::vector<engine::Chunk> chordTake (std::uint16_t stream, int count)
{
    engine::FlacAudioChunkPayload flac;
    std::vector<engine::Chunk> chunks;
    for (int k = 0; k < count; ++k)
    {
        juce::AudioBuffer<float> audio (2, 24000 + 960);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (
                    ch, i,
                    0.2f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * (k * 24000 + i) / rate));
        engine::EncodedPayload encoded;
        flac.encode (audio, 24000 + 960 - (24000 + 960) % 960, encoded);
        engine::Chunk::Key key;
        key.streamId = stream;
        key.tickStart = k * 960;
        key.tickEnd = (k + 1) * 960;
        chunks.push_back (testing::encodedChunk (key, std::move (encoded), true));
    }
    return chunks;
}

engine::CloudChunkEntry rowOf (const engine::Chunk& chunk, int lane)
{
    engine::CloudChunkEntry row;
    row.key = chunk.key;
    row.contentHash = chunk.contentHash;
    row.sizeBytes = (std::int64_t) chunk.payload.getSize() + 33;
    row.accountId = "2002";
    row.epochId = "epoch-" + juce::String (lane);
    row.projectId = "prj-bench";
    row.placementId = engine::chunkIdentityDigest (row.accountId + "\n" + row.epochId, row.key, row.contentHash);
    row.selected = true;
    row.selectionRevision = 1;
    return row;
}

/** A library in a temporary cache root whose lanes all hold the given take, saved and verified. */
struct LibraryBench
{
    testing::TempDir cache;
    CaptureStatus transport;
    CloudReferenceLibrary library { &transport };

    LibraryBench (int lanes, const std::vector<engine::Chunk>& take)
    {
        HostTransportSnapshot snapshot;
        snapshot.bpm = bpm;
        snapshot.isPlaying = true;
        transport.snapshot.publish (snapshot);
        library.setAccount ("1001", true);
        const std::lock_guard<std::mutex> lock (library.getMutex());
        library.switchFolder (CloudReferenceLibrary::folderFor (cache.path(), "1001", "prj-bench"), "prj-bench");
        library.referenceFolder.createDirectory();
        for (int lane = 0; lane < lanes; ++lane)
            for (const auto& chunk : take)
            {
                const auto row = rowOf (chunk, lane);
                library.mergeEntry (row, true);
                const auto bytes = engine::chunkFileBytes (engine::encodeChunkMessage (chunk));
                CloudReferenceLibrary::referenceFileIn (library.referenceFolder, row)
                    .replaceWithData (bytes.getData(), bytes.getSize());
            }
        library.rebuildCloudSelections();
        library.saveIndex();
    }
};

/** Renders each mixer alone until it sounds at ppq: every lane has published a window around the position.
    Settling on the sum instead would start timing while some lanes still bake, and a side that renders fewer
    lanes looks faster than it is. */
void settleEach (const std::vector<engine::PlaybackMixer*>& mixers, double ppq)
{
    juce::AudioBuffer<float> out (2, block);
    for (auto* mixer : mixers)
        testing::waitUntil (
            [&]
            {
                out.clear();
                mixer->renderBlock (out, false, 0, ppq);
                out.clear();
                mixer->renderBlock (out, true, 0, ppq);
                return out.getMagnitude (0, block) > 0.0f;
            },
            30000);
}

void BM_ReferenceRender (benchmark::State& state)
{
    const auto take = chordTake (1, beats);
    LibraryBench reference (referenceLanes, take);
    reference.library.setSampleRate (rate);
    reference.library.runMaintenancePass (juce::Time::currentTimeMillis());
    const double ppq = 4.0;
    std::vector<engine::PlaybackMixer*> referenceMixers;
    {
        const std::lock_guard<std::mutex> lock (reference.library.getMutex());
        for (auto& [laneId, node] : reference.library.liveLanes)
            referenceMixers.push_back (node->mixer.get());
    }
    settleEach (referenceMixers, ppq);

    // The same number of lanes as plain peer mixers over the same audio.
    engine::ChunkStore peerStore;
    std::vector<std::unique_ptr<engine::PlaybackMixer>> peers;
    for (int lane = 0; lane < CloudReferenceLibrary::maxLiveLanes; ++lane)
    {
        for (auto chunk : chordTake ((std::uint16_t) (lane + 1), beats))
        {
            chunk.key.peer = 1;
            peerStore.put (std::move (chunk), false);
        }
        auto mixer = engine::makePlaybackMixer (&peerStore, &reference.transport);
        mixer->prepare (1, (std::uint16_t) (lane + 1), 0, rate);
        mixer->active = true;
        mixer->startThread();
        peers.push_back (std::move (mixer));
    }
    std::vector<engine::PlaybackMixer*> peerMixers;
    for (auto& mixer : peers)
        peerMixers.push_back (mixer.get());
    settleEach (peerMixers, ppq);

    const int blocksPerRun = bench::workload (2000, 10);
    juce::AudioBuffer<float> out (2, block);
    juce::MidiBuffer midi;
    double bestReference = 1.0e9, bestPeer = 1.0e9;
    const auto timeReference = [&]
    {
        const auto start = threadSeconds();
        for (int i = 0; i < blocksPerRun; ++i)
            reference.library.renderBlock (out, midi, true, ppq, bpm, rate);
        bestReference = std::min (bestReference, (threadSeconds() - start) / blocksPerRun);
    };
    const auto timePeers = [&]
    {
        const auto start = threadSeconds();
        for (int i = 0; i < blocksPerRun; ++i)
            for (auto& mixer : peers)
                mixer->renderBlock (out, true, 0, ppq);
        bestPeer = std::min (bestPeer, (threadSeconds() - start) / blocksPerRun);
    };
    // Alternating which side goes first, so neither always runs on caches the other warmed.
    bool referenceFirst = true;
    for (auto _ : state)
    {
        if (referenceFirst)
        {
            timeReference();
            timePeers();
        }
        else
        {
            timePeers();
            timeReference();
        }
        referenceFirst = ! referenceFirst;
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }
    state.counters["reference_ns"] = bestReference * 1.0e9;
    state.counters["peer_ns"] = bestPeer * 1.0e9;
    state.counters["ratio"] = bestPeer > 0.0 ? bestReference / bestPeer : 0.0;
    state.counters["reference_lanes"] = (double) referenceMixers.size();
    for (auto& mixer : peers)
        mixer->stopThread (2000);
}

void BM_MaintenancePass (benchmark::State& state)
{
    LibraryBench reference (bench::workload (1000, 20), chordTake (1, 1));
    reference.library.setSampleRate (rate);
    {
        // The smallest budget the processor gives: the pass sums the saved files on every run.
        const std::lock_guard<std::mutex> lock (reference.library.getMutex());
        reference.library.referenceByteBudget = CloudReferenceLibrary::minByteBudget;
    }
    // The first pass verifies every file and builds the live lanes; the measured passes are the steady ones.
    reference.library.runMaintenancePass (juce::Time::currentTimeMillis());

    double best = 1.0e9;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        reference.library.runMaintenancePass (juce::Time::currentTimeMillis());
        best = std::min (best, std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
    }
    state.counters["pass_us"] = best * 1.0e6;
    state.counters["percent_of_period"] = 100.0 * best * 1000.0 / passPeriodMs;
}

} // namespace

BENCHMARK (BM_ReferenceRender)->Unit (benchmark::kMillisecond)->Iterations (kestrove::rewrite::bench::runs (10));
BENCHMARK (BM_MaintenancePass)->Unit (benchmark::kMillisecond)->Iterations (kestrove::rewrite::bench::runs (20));
