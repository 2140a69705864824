// The audio callback's cost, against the render-only baseline in the same run.
//
// processBlock: one host block (512 frames, stereo, 48 kHz) through PluginProcessor::processBlock with the
// session capture gate open (the block goes into the capture ring while the encoder thread drains it), the own
// lane and five peer lanes playing baked windows of 1-beat Opus takes, and host MIDI notes captured.
// Baseline: the same six mixers' renderBlock alone, as the playback benchmark measures a render.
// Both are timed on the calling thread's CPU clock; counters: process_ns and render_ns per block (fastest of
// the runs), ratio = process_ns / render_ns, and percent_of_block = process_ns as a share of the 10.67 ms
// block period.

#include "AlternatingCompare.h"
#include "BenchRuns.h"
#include "ScratchSettings.h"
#include "ThreadClock.h"

#include "editor/PluginEditor.h"
#include "engine/chunks/AudioChunkPayload.h"
#include "plugin/PluginProcessor.h"
#include "support/EncodedChunk.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace
{
using namespace kestrove::rewrite;
using bench::threadSeconds;
using testing::encodedChunk;

constexpr double rate = 48000.0;
constexpr int block = 512;
constexpr int beats = 8;
constexpr int peers = 5;
constexpr int blocksPerRun = 2000;
// About 200 ms of blocks run back to back: long enough to meet several of the window's 50 ms passes.
const int blocksPerWindowRun = kestrove::rewrite::bench::workload (25000, 2000);
constexpr double blockPeriodNs = 1.0e9 * block / rate;

/** A take of 1-beat Opus chunks of noise at 120 bpm, keyed for the peer. */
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
        chunks.push_back (encodedChunk (key, std::move (encoded)));
    }
    return chunks;
}

/** A host transport that loops over the takes. */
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
        info.setLoopPoints (LoopPoints { 0.0, static_cast<double> (beats) });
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

/** The own lane's mixer and the five peer lanes' mixers. */
std::vector<engine::PlaybackMixer*> laneMixers (PluginProcessor& processor)
{
    std::vector<engine::PlaybackMixer*> mixers { &processor.getOwnLaneMixer() };
    for (int slot = 1; slot <= peers; ++slot)
        processor.getPeerSlots().withSlot (slot, [&mixers] (engine::PeerSlot& peer)
                                           { mixers.push_back (peer.mainMixer.get()); });
    return mixers;
}

/** Waits (bounded) until every lane has baked a window to play. */
void awaitBakedWindows (const std::vector<engine::PlaybackMixer*>& mixers)
{
    for (int waited = 0; waited < 5000; waited += 10)
    {
        bool ready = true;
        for (auto* mixer : mixers)
            ready = ready && mixer->getPublishedWindow() != nullptr && ! mixer->isWindowEmpty();
        if (ready)
            return;
        juce::Thread::sleep (10);
    }
}

void BM_ProcessBlockCaptureOnFivePeers (benchmark::State& state)
{
    bench::useScratchSettings();

    {
        PluginProcessor processor (false);
        auto& slots = processor.getPeerSlots();
        for (auto chunk : noiseTake (0, 1))
            processor.getOwnStore().put (std::move (chunk), false);
        for (std::uint32_t slot = 1; slot <= peers; ++slot)
        {
            slots.ensureSlot (static_cast<int> (slot));
            slots.withStore (static_cast<int> (slot),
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

        const auto mixers = laneMixers (processor);

        juce::AudioBuffer<float> io (2, block);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 17);
        midi.addEvent (juce::MidiMessage::noteOff (1, 60), 400);
        processor.processBlock (io, midi);
        awaitBakedWindows (mixers);

        std::mt19937 random (3);
        std::uniform_real_distribution<float> noise (-0.3f, 0.3f);
        juce::AudioBuffer<float> input (2, block);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; ++i)
                input.setSample (ch, i, noise (random));

        double best[2] = { 1e30, 1e30 };
        int lanesRendering = static_cast<int> (mixers.size());
        for (auto _ : state)
        {
            // The callback as the host runs it.
            double start = threadSeconds();
            for (int n = 0; n < blocksPerRun; ++n)
            {
                io.makeCopyOf (input, true);
                processor.processBlock (io, midi);
                playHead.advance (block);
            }
            best[0] = std::min (best[0], (threadSeconds() - start) / blocksPerRun);

            // The same lanes rendered alone, over the same stretch of the loop.
            LoopingPlayHead renderPosition;
            renderPosition.ppq = playHead.ppq;
            start = threadSeconds();
            for (int n = 0; n < blocksPerRun; ++n)
            {
                io.makeCopyOf (input, true);
                for (auto* mixer : mixers)
                    mixer->renderBlock (io, true, 0, renderPosition.ppq);
                renderPosition.advance (block);
            }
            best[1] = std::min (best[1], (threadSeconds() - start) / blocksPerRun);
            benchmark::DoNotOptimize (io.getReadPointer (0));
        }

        state.counters["process_ns"] = best[0] * 1.0e9;
        state.counters["render_ns"] = best[1] * 1.0e9;
        state.counters["ratio"] = best[0] / best[1];
        state.counters["lanes_rendering"] = lanesRendering;
        state.counters["percent_of_block"] = 100.0 * best[0] * 1.0e9 / blockPeriodNs;

        processor.releaseResources();
        processor.setPlayHead (nullptr);
    }
}

BENCHMARK (BM_ProcessBlockCaptureOnFivePeers)
    ->Unit (benchmark::kMillisecond)
    ->Iterations (kestrove::rewrite::bench::runs (5));

/** The session's hooks as the services raise them on the message thread, one per call in turn. */
void raiseNextHook (PluginProcessor& p, int n)
{
    switch (n % 7)
    {
        case 0:
            p.onSessionFull();
            break;
        case 1:
            p.onPeerConnectFailed (1);
            break;
        case 2:
            p.onPeerConnected();
            break;
        case 3:
            p.onInviteCodeReady ("calm-amber-heron", 0);
            break;
        case 4:
            p.onRelayBlocked ({ engine::RelayBlock::devicesInUse, 2, { "Studio", "Laptop" } });
            break;
        case 5:
            p.onLanPairDeclined ("Bea");
            break;
        default:
            p.onReconnectFailed ("Bea");
            break;
    }
}

// The callback with the window open against closed: the same session (capture on, six lanes playing) and the
// same blocks on a thread of their own, the two in alternating order within one run. Open: a window on the
// instance whose pass runs on the calling (message) thread at a host's pace, every 50 ms on a schedule of its own
// (so a run meets the passes wherever they fall, as a host's callbacks do), a session hook raised after each pass,
// and the peak cache working in the background. A run's blocks span several passes. Timed: the blocks' thread CPU
// time. Counters: ratio = the median of the pairs' open / closed per block.
void BM_ProcessBlockWindowOpenAgainstClosed (benchmark::State& state)
{
    bench::useScratchSettings();
    {
        PluginProcessor processor (false);
        for (auto chunk : noiseTake (0, 1))
            processor.getOwnStore().put (std::move (chunk), false);
        for (std::uint32_t slot = 1; slot <= peers; ++slot)
        {
            processor.getPeerSlots().ensureSlot (static_cast<int> (slot));
            processor.getPeerSlots().withStore (static_cast<int> (slot),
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
        awaitBakedWindows (laneMixers (processor));

        std::mt19937 random (3);
        std::uniform_real_distribution<float> noise (-0.3f, 0.3f);
        juce::AudioBuffer<float> input (2, block);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; ++i)
                input.setSample (ch, i, noise (random));

        // The window's timer: a pass every 50 ms of wall time, its clock stepping as much, on one schedule across
        // the runs.
        using Clock = std::chrono::steady_clock;
        constexpr auto passInterval = std::chrono::milliseconds (PluginEditor::passIntervalMs);
        auto nextPass = Clock::now();
        juce::uint32 passClock = 1000;
        int raised = 0;
        // The blocks run on a thread of their own, as on a host's audio thread; meanwhile this (the message)
        // thread runs the window's passes and raises the hooks, as a host's message thread would.
        const auto runBlocks = [&] (PluginEditor* window)
        {
            std::mutex endMutex;
            std::condition_variable ended;
            bool done = false;
            double spent = 0.0;
            std::thread audio (
                [&]
                {
                    const double start = threadSeconds();
                    for (int n = 0; n < blocksPerWindowRun; ++n)
                    {
                        io.makeCopyOf (input, true);
                        processor.processBlock (io, midi);
                        playHead.advance (block);
                    }
                    spent = (threadSeconds() - start) / blocksPerWindowRun;
                    const std::lock_guard<std::mutex> lock (endMutex);
                    done = true;
                    ended.notify_one();
                });
            std::unique_lock<std::mutex> lock (endMutex);
            while (window != nullptr && ! ended.wait_until (lock, nextPass, [&done] { return done; }))
            {
                lock.unlock();
                window->runPass();
                raiseNextHook (processor, raised++);
                passClock += (juce::uint32) PluginEditor::passIntervalMs;
                // A timer that fell behind (between the runs) fires once, not once for every interval it missed.
                const auto now = Clock::now();
                while (nextPass <= now)
                    nextPass += passInterval;
                lock.lock();
            }
            lock.unlock();
            audio.join();
            return spent;
        };
        const auto open = [&]
        {
            PluginEditor::Seams seams;
            seams.counter = [&passClock] { return passClock; };
            seams.startTimer = false;
            PluginEditor window (processor, std::move (seams));
            return runBlocks (&window);
        };
        bench::comparePaired (state, open, [&] { return runBlocks (nullptr); });

        processor.releaseResources();
        processor.setPlayHead (nullptr);
    }
}

BENCHMARK (BM_ProcessBlockWindowOpenAgainstClosed)
    ->UseManualTime()
    ->Unit (benchmark::kMicrosecond)
    ->Iterations (bench::runs (40));

} // namespace
