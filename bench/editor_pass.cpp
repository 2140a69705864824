// The window's 50 ms pass and the audio callback while the window is open.
//
// Snapshot: one pass's buildShellSnapshot and diff with five connected peers whose stores hold 10000 chunks
// each, a stream directory row per peer and the active body visible (so the coverage walk runs). Baseline: the
// same fields copied by hand under the same locks (names and mixer flags under the peer slot table's mutex,
// each store's index and stream lookups under its own, the index walk stopping where the builder's does),
// without building records or comparing. Counters:
// snapshot_us and copy_us per pass (fastest run), ratio = snapshot_us / copy_us, and percent_of_pass = the
// snapshot's share of the 50 ms period.
//
// Apply: one pass's applyShell with the same five connected peers (10000 chunks each) and the pair popover open,
// the snapshot built beforehand (untimed). Steady passes change only what moves every pass in a live session (the
// peers' chunk counts and play positions); churn passes also rename a peer, so the lane set changes and the
// popover's rows are rebuilt. Baseline: the same rows pushed into the popover by hand (setPeerRows), without
// deriving them. Counters: steady_us, churn_us and rows_us per pass (fastest run), ratio = churn / rows, and
// percent_of_pass = the churn pass's share of the 50 ms period.
//
// Body pass: one whole pass of the window with the session body showing five peers' lanes of 10000 chunks each,
// the transport moving and one lane's picture changing every pass (peaks, kept takes and the clip toolbar pushed
// each time), then the body painted once into a software image. Counters: pass_us and paint_us (fastest run) and
// their shares of the 50 ms period (percent_of_pass must stay under 5).
//
// ProcessBlock: host blocks (512 frames, stereo, 48 kHz) with capture on and five named peer lanes playing, with
// the window open and its session body showing them (its passes run between blocks, untimed, and the peak cache
// works in the background) against closed. Counters: open_ns, closed_ns per block (fastest run), ratio = open /
// closed, body_visible and body_lanes.

#include "BenchRuns.h"
#include "ScratchSettings.h"
#include "ThreadClock.h"

#include "editor/PluginEditor.h"
#include "editor/window/ShellSnapshotBuilder.h"
#include "engine/chunks/AudioChunkPayload.h"
#include "plugin/PluginProcessor.h"
#include "support/EncodedChunk.h"
#include "support/ScriptedShellSources.h"

#include <benchmark/benchmark.h>

#include <random>

namespace
{
using namespace kestrove::rewrite;
using bench::threadSeconds;

constexpr int peers = 5;
constexpr int chunksPerPeer = 10000;
constexpr double passPeriodUs = 50000.0;

engine::Chunk smallChunk (std::uint32_t peer, int index)
{
    engine::Chunk chunk;
    chunk.key = { peer, index * engine::ticksPerBeat, (index + 1) * engine::ticksPerBeat, 1, 0 };
    const char bytes[] = { 1, 2, 3, 4 };
    chunk.payload = juce::MemoryBlock (bytes, sizeof (bytes));
    chunk.contentHash = 0x1000u + (std::uint64_t) index;
    chunk.frames = 1;
    return chunk;
}

// The same fields as the builder reads, copied under the same locks, with nothing built from them.
std::int64_t copyFieldsByHand (PluginProcessor& processor, testing::ScriptedShellSources& sources)
{
    std::int64_t sum = processor.getDisplayName().length() + processor.getInstanceRole();
    sum += (std::int64_t) processor.getChunkBeats();
    for (int slot = 1; slot <= peers; ++slot)
    {
        sum += processor.getPeerDisplayName ((std::uint32_t) slot).length();
        processor.getPeerSlots().withSlot (slot, [&] (engine::PeerSlot& s)
                                           { sum += s.mainMixer != nullptr && s.mainMixer->active.load() ? 1 : 0; });
        sum += sources.isPeerLinkConnected (slot) + sources.peerChunkCount (slot);
    }
    for (const auto& row : sources.streamDirectory())
        processor.getPeerSlots().withStore (
            row.slot, [&] (engine::ChunkStore& store)
            { sum += store.streamHoldsSound ((std::uint32_t) row.slot, row.streamId, (std::uint8_t) row.streamType); });
    // The coverage walk: the own store's index, then the peer stores' until one holds a playable chunk (here the
    // first: every peer chunk is playable).
    std::vector<engine::ChunkStore::IndexEntry> entries;
    processor.getOwnStore().keysOfPeer (0, entries);
    sum += (std::int64_t) entries.size();
    for (const auto& slot : processor.getPeerSlots().snapshot())
    {
        slot.store->keysOfPeer ((std::uint32_t) slot.slotId, entries);
        sum += (std::int64_t) entries.size();
        if (! entries.empty())
            break;
    }
    for (const auto key : processor.getPeakCache().laneKeys())
        sum += processor.getPeakCache().peaksOf (key) != nullptr;
    const auto transport = readHostSnapshot (processor.getCaptureStatus());
    sum += transport.isPlaying;
    return sum;
}

void BM_ShellSnapshotBuildAndDiff (benchmark::State& state)
{
    bench::useScratchSettings();
    PluginProcessor processor (false);
    testing::ScriptedShellSources sources;
    for (std::uint32_t slot = 1; slot <= peers; ++slot)
    {
        processor.getPeerSlots().ensureSlot ((int) slot);
        processor.getPeerSlots().withSlot ((int) slot,
                                           [slot] (engine::PeerSlot& s)
                                           {
                                               s.displayName = "Peer " + juce::String (slot);
                                               for (int i = 0; i < chunksPerPeer; ++i)
                                                   s.store->put (smallChunk (slot, i), false);
                                           });
        sources.connected[slot - 1] = true;
        sources.chunkCounts[slot - 1] = chunksPerPeer;
        sources.directory.push_back ({ (std::int32_t) slot, 1, 0, "Lane" });
    }
    processor.setConnectedPeerCount (peers);

    const int passes = bench::workload (200, 5);
    double best[2] = { 1e30, 1e30 };
    shell::shellsnap::SessionShellSnapshot previous;
    std::int64_t sink = 0;
    for (auto _ : state)
    {
        double start = threadSeconds();
        for (int n = 0; n < passes; ++n)
        {
            auto next = shell::shellsnap::buildShellSnapshot (processor, sources, true, previous);
            const auto diff = shell::shellsnap::diffSnapshots (previous, next);
            sink += diff.peersChanged ? 1 : 0;
            previous = std::move (next);
        }
        best[0] = std::min (best[0], (threadSeconds() - start) / passes);

        start = threadSeconds();
        for (int n = 0; n < passes; ++n)
            sink += copyFieldsByHand (processor, sources);
        best[1] = std::min (best[1], (threadSeconds() - start) / passes);
    }
    benchmark::DoNotOptimize (sink);
    state.counters["snapshot_us"] = best[0] * 1.0e6;
    state.counters["copy_us"] = best[1] * 1.0e6;
    state.counters["ratio"] = best[0] / best[1];
    state.counters["percent_of_pass"] = 100.0 * best[0] * 1.0e6 / passPeriodUs;
}

BENCHMARK (BM_ShellSnapshotBuildAndDiff)
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (5));

void BM_ShellApply (benchmark::State& state)
{
    bench::useScratchSettings();
    PluginProcessor processor (false);
    auto scripted = std::make_unique<testing::ScriptedShellSources>();
    auto& sources = *scripted;
    for (std::uint32_t slot = 1; slot <= peers; ++slot)
    {
        processor.getPeerSlots().ensureSlot ((int) slot);
        processor.getPeerSlots().withSlot ((int) slot,
                                           [slot] (engine::PeerSlot& s)
                                           {
                                               s.displayName = "Peer " + juce::String (slot);
                                               s.live.store (true);
                                               for (int i = 0; i < chunksPerPeer; ++i)
                                                   s.store->put (smallChunk (slot, i), false);
                                           });
        sources.connected[slot - 1] = true;
        sources.chunkCounts[slot - 1] = chunksPerPeer;
        sources.roundTrips[slot - 1] = 20.0 + slot;
        sources.directory.push_back ({ (std::int32_t) slot, 1, 0, "Lane" });
    }
    processor.setConnectedPeerCount (peers);

    juce::uint32 clock = 1000;
    PluginEditor::Seams seams;
    seams.counter = [&clock] { return clock; };
    seams.sources = std::move (scripted);
    seams.startTimer = false;
    PluginEditor editor (processor, std::move (seams));
    editor.getPairPopover().setVisible (true);

    shell::shellsnap::SessionShellSnapshot previous;
    int pass = 0;
    // Builds the next snapshot (untimed) and returns the seconds applyShell took on it.
    const auto applyOnce = [&] (bool rename)
    {
        ++pass;
        for (int slot = 1; slot <= peers; ++slot)
        {
            sources.chunkCounts[(size_t) slot - 1] = chunksPerPeer + pass;
            sources.positions[(size_t) slot - 1] = 0.25 * pass;
        }
        if (rename)
            processor.getPeerSlots().withSlot (peers, [pass] (engine::PeerSlot& s)
                                               { s.displayName = pass % 2 == 0 ? "Peer 5" : "Peer Five"; });
        auto next = shell::shellsnap::buildShellSnapshot (processor, sources, false, previous);
        const auto diff = shell::shellsnap::diffSnapshots (previous, next);
        clock += 50;
        const double start = threadSeconds();
        editor.applyShell (next, diff, clock, true);
        const double spent = threadSeconds() - start;
        previous = std::move (next);
        return spent;
    };

    const int passes = bench::workload (200, 5);
    double best[3] = { 1e30, 1e30, 1e30 };
    for (auto _ : state)
    {
        double spent = 0.0;
        for (int n = 0; n < passes; ++n)
            spent += applyOnce (false);
        best[0] = std::min (best[0], spent / passes);

        spent = 0.0;
        for (int n = 0; n < passes; ++n)
            spent += applyOnce (true);
        best[1] = std::min (best[1], spent / passes);

        const auto rows = editor.getPairPopover().peerRows;
        const double start = threadSeconds();
        for (int n = 0; n < passes; ++n)
            editor.getPairPopover().setPeerRows (rows);
        best[2] = std::min (best[2], (threadSeconds() - start) / passes);
    }
    state.counters["steady_us"] = best[0] * 1.0e6;
    state.counters["churn_us"] = best[1] * 1.0e6;
    state.counters["rows_us"] = best[2] * 1.0e6;
    state.counters["ratio"] = best[1] / best[2];
    state.counters["percent_of_pass"] = 100.0 * best[1] * 1.0e6 / passPeriodUs;
}

BENCHMARK (BM_ShellApply)->Unit (benchmark::kMillisecond)->Iterations (kestrove::rewrite::bench::runs (5));

// A lane picture of `chunks` one-beat chunks: one run of keys and peaks at every zoom.
std::shared_ptr<engine::WaveformPeakCache::LanePeaks> pictureOf (std::uint32_t slot, int chunks,
                                                                 std::uint64_t generation)
{
    auto peaks = std::make_shared<engine::WaveformPeakCache::LanePeaks>();
    peaks->sourceGeneration = generation;
    peaks->complete = true;
    peaks->endTick = chunks * engine::ticksPerBeat;
    engine::WaveformPeakCache::Run run;
    run.endTick = peaks->endTick;
    for (int i = 0; i < chunks; ++i)
        run.keys.push_back (smallChunk (slot, i).key);
    peaks->runs.push_back (std::move (run));
    for (int ppb : { 2, 4, 8, 16 })
    {
        engine::WaveformPeakCache::Level level;
        level.peaksPerBeat = ppb;
        for (int b = 0; b < chunks * ppb; ++b)
        {
            const float v = 0.2f + 0.7f * std::abs (std::sin ((float) b * 0.37f));
            level.maxs.push_back (v);
            level.mins.push_back (-v);
        }
        peaks->levels.push_back (std::move (level));
    }
    return peaks;
}

void BM_SessionBodyPass (benchmark::State& state)
{
    bench::useScratchSettings();
    PluginProcessor processor (false);
    auto scripted = std::make_unique<testing::ScriptedShellSources>();
    auto& sources = *scripted;
    for (std::uint32_t slot = 1; slot <= peers; ++slot)
    {
        processor.getPeerSlots().ensureSlot ((int) slot);
        processor.getPeerSlots().withSlot ((int) slot,
                                           [slot] (engine::PeerSlot& s)
                                           {
                                               s.displayName = "Peer " + juce::String (slot);
                                               s.live.store (true);
                                               for (int i = 0; i < chunksPerPeer; ++i)
                                                   s.store->put (smallChunk (slot, i), false);
                                           });
        sources.connected[slot - 1] = true;
        sources.chunkCounts[slot - 1] = chunksPerPeer;
    }
    processor.setConnectedPeerCount (peers);
    auto& cache = processor.getPeakCache();
    for (std::uint32_t slot = 1; slot <= peers; ++slot)
        cache.publishLanePeaks ((std::int32_t) slot, pictureOf (slot, chunksPerPeer, 1));

    juce::uint32 clock = 1000;
    PluginEditor::Seams seams;
    seams.counter = [&clock] { return clock; };
    seams.sources = std::move (scripted);
    seams.startTimer = false;
    PluginEditor editor (processor, std::move (seams));
    editor.setFirstRunStep (0);
    auto& body = editor.getActiveBody();
    juce::Image image (juce::Image::ARGB, juce::jmax (1, body.getWidth()), juce::jmax (1, body.getHeight()), true,
                       juce::SoftwareImageType());

    // The transport moves every pass; one lane's picture grows every pass (a take arriving), so the peaks, kept
    // takes and clip toolbar are pushed each time: the busiest pass a live session has.
    double ppq = 0.0;
    std::uint64_t generation = 1;
    const auto passOnce = [&]
    {
        ppq += 0.1;
        juce::AudioPlayHead::PositionInfo info;
        info.setIsPlaying (true);
        info.setPpqPosition (ppq);
        publishHostSnapshot (processor.getCaptureStatus(), info);
        const auto slot = (std::int32_t) (1 + generation % peers);
        cache.publishLanePeaks (slot, pictureOf ((std::uint32_t) slot, chunksPerPeer, ++generation));
        clock += 50;
        const double start = threadSeconds();
        editor.runPass();
        const double passed = threadSeconds() - start;
        {
            juce::Graphics g (image);
            body.paintEntireComponent (g, false);
        }
        return std::make_pair (passed, threadSeconds() - start - passed);
    };
    for (int n = 0; n < 10; ++n)
        passOnce();

    const int passes = bench::workload (40, 2);
    double best[2] = { 1e30, 1e30 };
    for (auto _ : state)
    {
        double spent[2] = { 0.0, 0.0 };
        for (int n = 0; n < passes; ++n)
        {
            const auto [pass, paint] = passOnce();
            spent[0] += pass;
            spent[1] += paint;
        }
        best[0] = std::min (best[0], spent[0] / passes);
        best[1] = std::min (best[1], spent[1] / passes);
    }
    state.counters["lanes"] = body.playlist.getNumLanes();
    state.counters["pass_us"] = best[0] * 1.0e6;
    state.counters["paint_us"] = best[1] * 1.0e6;
    state.counters["percent_of_pass"] = 100.0 * best[0] * 1.0e6 / passPeriodUs;
    state.counters["paint_percent_of_pass"] = 100.0 * best[1] * 1.0e6 / passPeriodUs;
}

BENCHMARK (BM_SessionBodyPass)->Unit (benchmark::kMillisecond)->Iterations (kestrove::rewrite::bench::runs (5));

constexpr double rate = 48000.0;
constexpr int block = 512;
constexpr int beats = 8;
constexpr int blocksPerRun = 2000;
constexpr int blocksPerPass = 5; // about 53 ms of audio

std::vector<engine::Chunk> noiseTake (std::uint32_t peer, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> noise (-0.3f, 0.3f);
    engine::AudioChunkPayload opus;
    opus.codecReady();
    std::vector<engine::Chunk> chunks;
    for (int k = 0; k < beats; ++k)
    {
        juce::AudioBuffer<float> part (2, 24000);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 24000; ++i)
                part.setSample (ch, i, noise (random));
        engine::EncodedPayload encoded;
        opus.encode (part, 24000, encoded);
        engine::Chunk::Key key;
        key.peer = peer;
        key.tickStart = k * engine::ticksPerBeat;
        key.tickEnd = (k + 1) * engine::ticksPerBeat;
        chunks.push_back (testing::encodedChunk (key, std::move (encoded)));
    }
    return chunks;
}

class LoopingPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setBpm (120.0);
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setPpqPosition (ppq);
        info.setTimeInSamples (samples);
        info.setIsLooping (true);
        info.setLoopPoints (LoopPoints { 0.0, (double) beats });
        return info;
    }

    void advance (int frames)
    {
        samples += frames;
        ppq += frames * 2.0 / rate;
        if (ppq >= beats)
            ppq -= beats;
    }

    double ppq = 0.0;
    std::int64_t samples = 0;
};

void BM_ProcessBlockWindowOpenAgainstClosed (benchmark::State& state)
{
    bench::useScratchSettings();
    PluginProcessor processor (false);
    for (auto chunk : noiseTake (0, 1))
        processor.getOwnStore().put (std::move (chunk), false);
    for (std::uint32_t slot = 1; slot <= peers; ++slot)
    {
        processor.getPeerSlots().ensureSlot ((int) slot);
        processor.getPeerSlots().withSlot ((int) slot, [slot] (engine::PeerSlot& s)
                                           { s.displayName = "Peer " + juce::String (slot); });
        processor.getPeerSlots().withStore ((int) slot,
                                            [slot] (engine::ChunkStore& store)
                                            {
                                                for (auto chunk : noiseTake (slot, 10 + slot))
                                                    store.put (std::move (chunk), false);
                                            });
    }
    LoopingPlayHead playHead;
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (rate, block);
    processor.prepareToPlay (rate, block);
    processor.openCaptureGate ("chose to work solo");

    juce::AudioBuffer<float> io (2, block);
    juce::MidiBuffer midi;
    processor.processBlock (io, midi);
    juce::Thread::sleep (500); // the lanes bake their first windows

    juce::uint32 passClock = 1000;
    const auto runBlocks = [&] (PluginEditor* window)
    {
        double spent = 0.0;
        for (int n = 0; n < blocksPerRun; ++n)
        {
            if (window != nullptr && n % blocksPerPass == 0)
            {
                window->runPass();
                passClock += 50;
            }
            const double start = threadSeconds();
            processor.processBlock (io, midi);
            spent += threadSeconds() - start;
            playHead.advance (block);
        }
        return spent / blocksPerRun;
    };

    double best[2] = { 1e30, 1e30 };
    for (auto _ : state)
    {
        best[1] = std::min (best[1], runBlocks (nullptr));
        PluginEditor::Seams seams;
        seams.counter = [&passClock] { return passClock; };
        seams.startTimer = false;
        auto window = std::make_unique<PluginEditor> (processor, std::move (seams));
        best[0] = std::min (best[0], runBlocks (window.get()));
        state.counters["body_visible"] = window->getActiveBody().isVisible() ? 1.0 : 0.0;
        state.counters["body_lanes"] = window->getActiveBody().playlist.getNumLanes();
    }
    state.counters["open_ns"] = best[0] * 1.0e9;
    state.counters["closed_ns"] = best[1] * 1.0e9;
    state.counters["ratio"] = best[0] / best[1];
    processor.releaseResources();
    processor.setPlayHead (nullptr);
}

BENCHMARK (BM_ProcessBlockWindowOpenAgainstClosed)
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (5));
} // namespace
