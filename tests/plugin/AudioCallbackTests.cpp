// The audio callback driven directly: capture gate bits per role, play-head edge cases, input sanitising, the
// dropout probe, the dry-gain ramp, MIDI tick capture, the offline wait, the floating-point mode and bypass.

#include "plugin/ProcessorTestSupport.h"

#include "engine/foundation/WorkerStop.h"
#include "engine/playback/MidiPlayer.h"
#include "playback/PlaybackTestSupport.h"
#include "support/LogWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>

namespace kestrove::rewrite::testing
{
namespace
{

class AudioCallback : public ::testing::Test
{
protected:
    static constexpr double rate = 48000.0;
    static constexpr int blockSize = 512;

    void SetUp() override { prepare (rate, blockSize); }

    void TearDown() override
    {
        processor->releaseResources();
        processor->setPlayHead (nullptr);
        processor.reset();
    }

    void prepare (double sampleRate, int block)
    {
        processor->setPlayHead (&playHead);
        processor->setRateAndBufferSizeDetails (sampleRate, block);
        processor->prepareToPlay (sampleRate, block);
    }

    /** One block of constant input; returns the output. */
    juce::AudioBuffer<float> run (int frames = blockSize, float level = 0.25f)
    {
        juce::AudioBuffer<float> io (2, frames);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (io.getWritePointer (ch), level, frames);
        juce::MidiBuffer none;
        processor->processBlock (io, none);
        return io;
    }

    std::uint32_t gate() const { return processor->getCaptureStatus().captureGate.load(); }
    std::int64_t capturedFrames() const { return processor->getCaptureStatus().capturedFrames.load(); }
    HostTransportSnapshot snapshot() const { return readHostSnapshot (processor->getCaptureStatus()); }

    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor> (false);
    FixedPlayHead playHead;
};

struct GateCase
{
    const char* name;
    int role;
    bool hubCaptureMaster;
    bool contribute;
    bool sessionOpen;
    bool playing;
    std::uint32_t expectedGate;
    bool audioCaptured;
    bool midiCaptured;
};

TEST_F (AudioCallback, CaptureGateBitsForEachRole)
{
    const std::vector<GateCase> cases {
        { "hub, no session", 0, true, false, false, true, 55, false, false },
        { "hub in a session", 0, true, false, true, true, 127, true, true },
        { "hub in a session, stopped", 0, true, false, true, false, 62, false, false },
        { "hub not capturing its bus", 0, false, false, true, true, 31, false, false },
        { "track send contributing", 1, true, true, true, true, 127, true, false },
        { "track send not contributing", 1, true, false, true, true, 31, false, false },
        { "track receive", 2, true, true, true, true, 31, false, false },
    };

    juce::MidiBuffer notes;
    notes.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 10);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        processor->setInstanceRole (c.role);
        processor->setHubCaptureMaster (c.hubCaptureMaster);
        processor->setSendContributeEnabled (c.contribute);
        if (c.sessionOpen)
            processor->openCaptureGate ("chose to work solo");
        else
            processor->closeCaptureGate ("End session");
        playHead.position = FixedPlayHead::playingAt (4.0, 120.0, c.playing);

        const auto framesBefore = capturedFrames();
        const auto midiBefore = processor->getMidiCapture().readyItems();
        juce::AudioBuffer<float> io (2, blockSize);
        io.clear();
        auto midi = notes;
        processor->processBlock (io, midi);

        EXPECT_EQ (gate(), c.expectedGate);
        EXPECT_EQ (capturedFrames() - framesBefore, c.audioCaptured ? blockSize : 0);
        EXPECT_EQ (processor->getMidiCapture().readyItems() - midiBefore, c.midiCaptured ? 2 : 0);
    }
}

TEST_F (AudioCallback, PlayHeadEdgeCasesKeepThePublishedTransport)
{
    processor->openCaptureGate ("chose to work solo");
    auto info = FixedPlayHead::playingAt (8.0, 100.0);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 });
    playHead.position = info;
    run();
    ASSERT_EQ (snapshot().timeSigNumerator, 3);
    ASSERT_TRUE (processor->getCaptureStatus().timeSigSeen.load());

    // No play head at all: previous tempo, position and metre stay, the transport counts as stopped.
    const auto framesBefore = capturedFrames();
    processor->setPlayHead (nullptr);
    run();
    auto s = snapshot();
    EXPECT_FALSE (s.isPlaying);
    EXPECT_EQ (gate() & CaptureGate::playing, 0u);
    EXPECT_DOUBLE_EQ (s.bpm, 100.0);
    EXPECT_DOUBLE_EQ (s.ppqPosition, 8.0);
    EXPECT_EQ (s.timeSigNumerator, 3);
    EXPECT_EQ (capturedFrames(), framesBefore);

    // A NaN position with its flag set leaves the published position alone.
    processor->setPlayHead (&playHead);
    info.setPpqPosition (std::numeric_limits<double>::quiet_NaN());
    playHead.position = info;
    run();
    EXPECT_DOUBLE_EQ (snapshot().ppqPosition, 8.0);
    EXPECT_TRUE (snapshot().isPlaying);

    // ... while the captured block's own position carries the NaN as reported.
    const auto block = CaptureBlock::makeBlockPosition (info, snapshot(), rate);
    EXPECT_TRUE (std::isnan (block.ppq));
    EXPECT_TRUE (block.ppqValid);
}

TEST_F (AudioCallback, BlocksWithoutAFinitePositionStillLandOnTheirBeats)
{
    // Two beats of noise at 120 bpm in 512-frame blocks, some of them reported at a NaN position. Every chunk
    // must sit on its slot of the take's grid. The encoder's thread is stopped and a pass runs after every
    // block, so what the encoder sees between blocks does not depend on how the machine schedules it.
    constexpr int takeFrames = 2 * 24000;
    constexpr int slots = 8;
    constexpr std::int32_t slotTicks = 240;
    struct NanCase
    {
        const char* name;
        std::vector<int> nanBlocks;
        /** Where the transport stood, stopped, before the take; negative for nowhere. */
        double stoodAt;
        /** The first slot the take may start on. After standing elsewhere, the pass after the first block
            (published at the old position) and the one after the second see a jump back, and the take starts on
            the next slot boundary. */
        int latestFirstSlot;
    };
    const std::vector<NanCase> cases {
        { "first block", { 0 }, -1.0, 0 },
        { "first block after standing at beat 8", { 0 }, 8.0, 1 },
        { "blocks in the middle", { 17, 40, 41 }, -1.0, 0 },
    };
    for (const auto& [name, nanBlocks, stoodAt, latestFirstSlot] : cases)
    {
        SCOPED_TRACE (name);
        processor->releaseResources();
        // The old instance goes first: while it is registered, a new one would start as its track.
        processor.reset();
        processor = std::make_unique<PluginProcessor> (false);
        processor->setNonRealtime (true);
        prepare (rate, blockSize);
        processor->openCaptureGate ("chose to work solo");
        auto& encoder = processor->getChunkEncoder();
        engine::stopWorkerThread (encoder, "ChunkEncoder");
        const auto play = [&] (juce::AudioBuffer<float>& block, juce::MidiBuffer& events)
        {
            processor->processBlock (block, events);
            encoder.processPass (false);
        };

        std::mt19937 random (5);
        juce::AudioBuffer<float> io (2, blockSize);
        juce::MidiBuffer midi;
        if (stoodAt >= 0.0)
        {
            playHead.position = FixedPlayHead::playingAt (stoodAt, 120.0, false);
            io.clear();
            play (io, midi);
        }
        int index = 0;
        for (int at = 0; at < takeFrames; at += blockSize, ++index)
        {
            auto info = FixedPlayHead::playingAt (at / 24000.0);
            if (std::find (nanBlocks.begin(), nanBlocks.end(), index) != nanBlocks.end())
                info.setPpqPosition (std::numeric_limits<double>::quiet_NaN());
            playHead.position = info;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    io.setSample (ch, i, noiseSample (random));
            play (io, midi);
        }

        // The transport stops; chunks are stored in order, so the two beats are complete once their last slot
        // is. The slot right after them may hold what the last block carried past them.
        playHead.position = FixedPlayHead::playingAt (2.0, 120.0, false);
        auto& store = processor->getOwnStore();
        const auto audio = engine::streamTypeByte (engine::StreamType::audio);
        std::vector<engine::Chunk> chunks;
        ASSERT_TRUE (waitUntil (
            [&]
            {
                io.clear();
                play (io, midi);
                store.chunksOfStream (0, 0, audio, chunks);
                return std::any_of (chunks.begin(), chunks.end(),
                                    [] (const engine::Chunk& c) { return c.key.tickStart == (slots - 1) * slotTicks; });
            }));
        chunks.erase (std::remove_if (chunks.begin(), chunks.end(),
                                      [] (const engine::Chunk& c) { return c.key.tickStart == slots * slotTicks; }),
                      chunks.end());

        ASSERT_LE (chunks.size(), (std::size_t) slots);
        const int firstSlot = slots - (int) chunks.size();
        EXPECT_LE (firstSlot, latestFirstSlot);
        for (std::size_t k = 0; k < chunks.size(); ++k)
        {
            EXPECT_EQ (chunks[k].key.tickStart, (std::int32_t) (firstSlot + (int) k) * slotTicks);
            EXPECT_EQ (chunks[k].key.tickEnd, (std::int32_t) (firstSlot + (int) k + 1) * slotTicks);
        }
    }
}

TEST_F (AudioCallback, OddTimeSignaturesAreNotPublished)
{
    for (const auto& [numerator, denominator] : { std::pair<int, int> { 7, 12 }, { 65, 4 } })
    {
        auto info = FixedPlayHead::playingAt (1.0);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { numerator, denominator });
        playHead.position = info;
        run();
        EXPECT_EQ (snapshot().timeSigNumerator, 4);
        EXPECT_EQ (snapshot().timeSigDenominator, 4);
        EXPECT_FALSE (processor->getCaptureStatus().timeSigSeen.load());
    }
}

TEST_F (AudioCallback, NonFiniteInputIsZeroedAndCountedWhileNotCapturing)
{
    playHead.position = FixedPlayHead::playingAt (0.0);
    juce::AudioBuffer<float> io (2, 8);
    io.clear();
    io.setSample (0, 1, std::numeric_limits<float>::quiet_NaN());
    io.setSample (0, 2, std::numeric_limits<float>::infinity());
    io.setSample (1, 3, -std::numeric_limits<float>::infinity());
    io.setSample (1, 4, 0.5f);
    juce::MidiBuffer midi;
    processor->processBlock (io, midi);

    EXPECT_EQ (processor->getCaptureStatus().nonFiniteSamples.load(), 3);
    for (const auto& [ch, i] : { std::pair<int, int> { 0, 1 }, { 0, 2 }, { 1, 3 } })
        EXPECT_EQ (io.getSample (ch, i), 0.0f);
    EXPECT_EQ (io.getSample (1, 4), 0.5f);
    EXPECT_EQ (gate() & CaptureGate::captureOpen, 0u);
}

TEST_F (AudioCallback, DropoutsAreCountedInCapturedBlocksOfMoreThanTwoSamples)
{
    processor->openCaptureGate ("chose to work solo");
    playHead.position = FixedPlayHead::playingAt (0.0);
    auto& status = processor->getCaptureStatus();

    struct DropoutCase
    {
        std::vector<float> left, right;
        std::int64_t dropouts;
    };
    for (const auto& c : { DropoutCase { { 0.5f, 0.0f, 0.5f }, { 0.5f, 0.0f, 0.00005f }, 1 },
                           DropoutCase { { 0.5f, 0.0f }, { 0.0f, 0.5f }, 0 } })
    {
        const auto before = status.captureSideIsolatedZeros.load();
        const auto blocksBefore = status.probedBlocks.load();
        const int n = (int) c.left.size();
        juce::AudioBuffer<float> io (2, n);
        for (int i = 0; i < n; ++i)
        {
            io.setSample (0, i, c.left[(std::size_t) i]);
            io.setSample (1, i, c.right[(std::size_t) i]);
        }
        juce::MidiBuffer midi;
        processor->processBlock (io, midi);
        EXPECT_EQ (status.captureSideIsolatedZeros.load() - before, c.dropouts);
        EXPECT_EQ (status.probedBlocks.load() - blocksBefore, 1);
    }
}

TEST_F (AudioCallback, DryGainRampsOverOneBlockAndSilencesWhenMutedOrOutSoloed)
{
    playHead.position = FixedPlayHead::playingAt (0.0);
    processor->setSelfDryGain (0.5f);
    // An empty block in between (hosts send them to pass parameter changes) leaves the ramp to the next one.
    run (0, 1.0f);

    auto out = run (blockSize, 1.0f);
    for (int i = 0; i < blockSize; i += 64)
        EXPECT_NEAR (out.getSample (0, i), 1.0f - 0.5f * (float) i / blockSize, 1e-5f) << i;
    out = run (blockSize, 1.0f);
    EXPECT_FLOAT_EQ (out.getSample (1, 0), 0.5f);
    EXPECT_FLOAT_EQ (out.getSample (1, blockSize - 1), 0.5f);

    processor->setSelfMuted (true);
    run (blockSize, 1.0f);
    out = run (blockSize, 1.0f);
    EXPECT_EQ (out.getMagnitude (0, blockSize), 0.0f);
    processor->setSelfMuted (false);

    // A soloed peer silences the own input unless the own lane is soloed too.
    processor->getPeerSlots().withSlot (1, [] (engine::PeerSlot& slot) { slot.mainMixer->soloed = true; });
    processor->applySoloState();
    run (blockSize, 1.0f);
    EXPECT_EQ (run (blockSize, 1.0f).getMagnitude (0, blockSize), 0.0f);
    processor->setSelfSoloed (true);
    run (blockSize, 1.0f);
    EXPECT_FLOAT_EQ (run (blockSize, 1.0f).getSample (0, 7), 0.5f);

    // A track-receive instance leaves its input untouched.
    processor->setInstanceRole (2);
    processor->setSelfMuted (true);
    EXPECT_FLOAT_EQ (run (blockSize, 1.0f).getSample (0, 7), 1.0f);
}

struct TickCase
{
    const char* name;
    double bpm;
    double ppq;
    int sample;
    std::int64_t tick;
};

TEST_F (AudioCallback, MidiNotesAreCapturedOnTicksFromTheClampedTempo)
{
    processor->openCaptureGate ("chose to work solo");
    const std::vector<TickCase> cases {
        { "120 bpm from beat 2", 120.0, 2.0, 480, 1939 },
        { "tempo not finite counts as 120", std::numeric_limits<double>::quiet_NaN(), 1.0, 24000, 1920 },
        { "tempo clamped to 300", 500.0, 0.0, 4800, 480 },
        { "negative position counts from 0", 120.0, -1.0, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        prepare (rate, 32768);
        playHead.position = FixedPlayHead::playingAt (c.ppq, c.bpm);

        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (3, 64, (juce::uint8) 90), c.sample);
        midi.addEvent (juce::MidiMessage::controllerEvent (3, 7, 100), c.sample);
        juce::AudioBuffer<float> io (2, 32768);
        io.clear();
        processor->processBlock (io, midi);

        engine::ChunkStore scratch;
        processor->getMidiCapture().drainToStore (scratch, true);
        const auto pending = processor->getMidiCapture().pendingSnapshot();
        ASSERT_EQ (pending.size(), 1u);
        const auto& events = pending.begin()->second.events;
        ASSERT_EQ (events.size(), 1u);
        EXPECT_EQ (pending.begin()->first * MidiCaptureRing::blockTicks + events[0].offset, c.tick);
        EXPECT_EQ (events[0].bytes[0], 0x92);
    }
}

TEST_F (AudioCallback, OfflineRenderingWaitsAtMost4000MsForRoomThenStopsWaiting)
{
    // The smallest ring (a host that gives no rate) and an encoder that does not drain it.
    processor->setNonRealtime (true);
    prepare (0.0, 2048);
    engine::stopWorkerThread (processor->getChunkEncoder(), "ChunkEncoder");
    processor->openCaptureGate ("chose to work solo");
    playHead.position = FixedPlayHead::playingAt (0.0);
    const auto elapsedMs = [] (std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - since).count();
    };

    // A block that leaves room in the ring does not wait.
    auto start = std::chrono::steady_clock::now();
    run (2048);
    run (processor->getCaptureRing().freeFrames() - 1);
    EXPECT_LT (elapsedMs (start), 2000);
    EXPECT_FALSE (processor->hasOfflineWaitGivenUp());
    ASSERT_EQ (processor->getCaptureRing().freeFrames(), 1);

    start = std::chrono::steady_clock::now();
    run (1024);
    EXPECT_GE (elapsedMs (start), 4000);
    EXPECT_TRUE (processor->hasOfflineWaitGivenUp());
    EXPECT_EQ (processor->getCaptureStatus().ringOverrunFrames.load(), 1023);

    start = std::chrono::steady_clock::now();
    run (2048);
    run (2048);
    EXPECT_LT (elapsedMs (start), 2000) << "later blocks no longer wait";

    // Entering offline rendering anew waits again; an offline pass counts only when it changed the own store.
    processor->setNonRealtime (false);
    const auto counted = processor->getOfflineRendersWithNewAudio();
    processor->setNonRealtime (true);
    EXPECT_FALSE (processor->hasOfflineWaitGivenUp());
    processor->setNonRealtime (false);
    EXPECT_EQ (processor->getOfflineRendersWithNewAudio(), counted);
    processor->setNonRealtime (true);
    processor->getOwnStore().put (engine::makeSilenceMarker ({ 0, 0, 960, 0, 0 }), false);
    processor->setNonRealtime (false);
    EXPECT_EQ (processor->getOfflineRendersWithNewAudio(), counted + 1);
}

TEST_F (AudioCallback, DenormalsAreFlushedInsideTheCallbackOnly)
{
    playHead.position = FixedPlayHead::playingAt (0.0);
    processor->setSelfDryGain (0.5f);
    const auto before = _mm_getcsr();
    ASSERT_EQ (before & 0x8040u, 0u);

    juce::AudioBuffer<float> io (2, 64);
    const float denormal = 1.0e-39f;
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (io.getWritePointer (ch), denormal, 64);
    juce::MidiBuffer midi;
    processor->processBlock (io, midi);

    EXPECT_EQ (playHead.controlWordSeen & 0x8040u, 0x8040u);
    EXPECT_EQ (_mm_getcsr(), before);
    EXPECT_EQ (io.getMagnitude (0, 64), 0.0f);
    volatile float scaled = denormal * 0.5f;
    EXPECT_NE (scaled, 0.0f);
}

TEST_F (AudioCallback, BypassPassesTheInputAndCapturesNothing)
{
    processor->openCaptureGate ("chose to work solo");
    playHead.position = FixedPlayHead::playingAt (0.0);
    run();
    const auto framesBefore = capturedFrames();
    const auto gateBefore = gate();

    juce::AudioBuffer<float> io (2, blockSize);
    for (int i = 0; i < blockSize; ++i)
        for (int ch = 0; ch < 2; ++ch)
            io.setSample (ch, i, 0.001f * (float) i);
    const auto input = io;
    juce::MidiBuffer midi;
    processor->processBlockBypassed (io, midi);

    for (int i = 0; i < blockSize; i += 37)
        EXPECT_EQ (io.getSample (1, i), input.getSample (1, i));
    EXPECT_EQ (capturedFrames(), framesBefore);
    EXPECT_EQ (gate(), gateBefore);
}

/** A MIDI note chunk of the Hub's stream as the receive mirror stores it (peer 0, stream 0). */
engine::Chunk hubMidiChunk (std::initializer_list<std::array<std::uint8_t, 3>> notesAtTickZero)
{
    std::vector<std::uint8_t> payload;
    for (const auto& bytes : notesAtTickZero)
        payload.insert (payload.end(), { 0, 0, 3, bytes[0], bytes[1], bytes[2] });
    engine::Chunk chunk;
    chunk.key.streamType = engine::streamTypeByte (engine::StreamType::midi);
    chunk.key.tickStart = 0;
    chunk.key.tickEnd = 16 * engine::ticksPerBeat;
    chunk.payload = juce::MemoryBlock (payload.data(), payload.size());
    chunk.frames = (std::int32_t) notesAtTickZero.size();
    chunk.contentHash = engine::fnv1a64 (payload.data(), payload.size());
    return chunk;
}

std::vector<std::array<int, 4>> eventsOf (const juce::MidiBuffer& midi)
{
    std::vector<std::array<int, 4>> events;
    for (const auto metadata : midi)
        events.push_back ({ metadata.samplePosition, metadata.data[0], metadata.data[1],
                            metadata.numBytes > 2 ? metadata.data[2] : -1 });
    return events;
}

TEST_F (AudioCallback, NotesHeldFromTheHubStreamEndOnceWhenTheInstanceStopsReceiving)
{
    // A track-receive instance plays the Hub's MIDI stream in place of the host's notes; three notes start on
    // beat 0 and stay down. Leaving the receive role, or bypass, ends each exactly once at sample 0, after
    // whatever the host sent.
    engine::ChunkStore hubStream;
    hubStream.put (hubMidiChunk ({ { 0x90, 60, 100 }, { 0x90, 64, 90 }, { 0x91, 67, 80 } }), false);
    engine::MidiPlayer player;
    ASSERT_TRUE (engine::rebuildMidiEventSchedule (player, hubStream, 0, 0, engine::StreamType::midi));
    player.enabled = true;
    processor->setHubReceiveLane (nullptr, &player);

    const std::vector<std::array<int, 4>> noteOffs { { 0, 0x80, 60, 0 }, { 0, 0x80, 64, 0 }, { 0, 0x81, 67, 0 } };
    // A role to switch to, or -1 for bypass.
    const std::vector<std::pair<const char*, int>> exits { { "switch to Hub", 0 },
                                                           { "switch to track send", 1 },
                                                           { "bypass", -1 } };

    for (const auto& [name, nextRole] : exits)
    {
        SCOPED_TRACE (name);
        processor->setInstanceRole (2);
        double ppq = 0.0;
        playHead.position = FixedPlayHead::playingAt (ppq);
        juce::AudioBuffer<float> io (2, blockSize);
        io.clear();
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 40, (juce::uint8) 100), 3);
        processor->processBlock (io, midi);
        ASSERT_EQ (eventsOf (midi).size(), 3u) << "the host's note is replaced by the Hub's three";
        ASSERT_EQ (player.heldNoteCount(), 3);

        ppq += 2.0 * blockSize / 48000.0;
        playHead.position = FixedPlayHead::playingAt (ppq);
        const auto hostNote = juce::MidiMessage::noteOn (1, 40, (juce::uint8) 100);
        for (int block = 0; block < 2; ++block)
        {
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (io.getWritePointer (ch), 0.25f, blockSize);
            midi.clear();
            midi.addEvent (hostNote, 0);
            if (nextRole < 0)
            {
                processor->processBlockBypassed (io, midi);
            }
            else
            {
                processor->setInstanceRole (nextRole);
                processor->processBlock (io, midi);
            }

            auto expected = noteOffs;
            if (block > 0)
                expected.clear();
            expected.insert (expected.begin(), { 0, 0x90, 40, 100 });
            EXPECT_EQ (eventsOf (midi), expected) << "block " << block;
            EXPECT_EQ (player.heldNoteCount(), 0);
            EXPECT_FLOAT_EQ (io.getSample (1, blockSize - 1), 0.25f);
        }
    }

    // While the Hub's stream is not switched on, the host's notes pass.
    player.enabled = false;
    processor->setInstanceRole (2);
    playHead.position = FixedPlayHead::playingAt (0.0);
    juce::AudioBuffer<float> io (2, blockSize);
    io.clear();
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 40, (juce::uint8) 100), 3);
    processor->processBlock (io, midi);
    EXPECT_EQ (eventsOf (midi), (std::vector<std::array<int, 4>> { { 3, 0x90, 40, 100 } }));
    processor->setHubReceiveLane (nullptr, nullptr);
}

TEST_F (AudioCallback, NotesHeldFromTheHubStreamEndOnceWhenTheReceiveSourceChanges)
{
    // Choosing another Hub stream must not leave the old stream's notes hanging: the next block ends each held
    // note once at sample 0, and playback carries on.
    engine::ChunkStore hubStream;
    hubStream.put (hubMidiChunk ({ { 0x90, 60, 100 }, { 0x91, 67, 80 } }), false);
    engine::MidiPlayer player;
    ASSERT_TRUE (engine::rebuildMidiEventSchedule (player, hubStream, 0, 0, engine::StreamType::midi));
    player.enabled = true;
    processor->setHubReceiveLane (nullptr, &player);
    processor->setInstanceRole (2);

    double ppq = 0.0;
    const auto block = [&]
    {
        playHead.position = FixedPlayHead::playingAt (ppq);
        ppq += 2.0 * blockSize / 48000.0;
        juce::AudioBuffer<float> io (2, blockSize);
        io.clear();
        juce::MidiBuffer midi;
        processor->processBlock (io, midi);
        return eventsOf (midi);
    };
    ASSERT_EQ (block().size(), 2u);
    ASSERT_EQ (player.heldNoteCount(), 2);

    processor->getHubLink().setReceiveSource (1, 7, 1);
    EXPECT_EQ (block(), (std::vector<std::array<int, 4>> { { 0, 0x80, 60, 0 }, { 0, 0x81, 67, 0 } }));
    EXPECT_EQ (player.heldNoteCount(), 0);
    EXPECT_TRUE (block().empty()) << "the request is consumed once";
    processor->setHubReceiveLane (nullptr, nullptr);
}

TEST (OfflineBounce, APeerLaneIsBouncedWholeThoughTheRenderRunsFarAheadOfRealTime)
{
    // 60 s of a peer's noise from beat 0; the host bounces it offline as fast as the callback returns.
    constexpr int beats = 120;
    constexpr int block = 512;
    PluginProcessor processor (false);
    auto& slots = processor.getPeerSlots();
    ASSERT_EQ (slots.ensureSlot (2), 2);
    slots.withStore (2,
                     [] (engine::ChunkStore& store)
                     {
                         for (auto chunk : opusNoiseTake (beats, 2, 5))
                             store.put (std::move (chunk), false);
                     });
    host::ScriptedPlayHead playHead ({});
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (48000.0, block);
    processor.setNonRealtime (true);
    processor.prepareToPlay (48000.0, block);
    engine::PlaybackMixer* mixer = nullptr;
    slots.withSlot (2, [&] (engine::PeerSlot& peer) { mixer = peer.mainMixer.get(); });
    ASSERT_NE (mixer, nullptr);

    int blocks = 0;
    int silent = 0;
    int missed = 0;
    juce::AudioBuffer<float> io (2, block);
    juce::MidiBuffer midi;
    for (; (blocks + 1) * block < (beats - 1) * 24000; ++blocks)
    {
        io.clear();
        processor.processBlock (io, midi);
        playHead.advance (block);
        silent += io.getMagnitude (0, block) == 0.0f ? 1 : 0;
        missed += mixer->windowMiss.load() ? 1 : 0;
    }
    EXPECT_EQ (silent, 0) << "of " << blocks << " blocks";
    EXPECT_EQ (missed, 0);
    EXPECT_FALSE (processor.hasOfflineLaneWaitGivenUp());

    processor.setNonRealtime (false);
    processor.releaseResources();
    processor.setPlayHead (nullptr);
}

TEST_F (AudioCallback, BlocksThatRenderNoPeersStillReleaseRetiredPeerLists)
{
    // While a block renders no peer (receive role, bypass), peer lanes keep coming and going: every list and
    // slot retired meanwhile must be freed, not kept until the peer mix returns.
    auto& table = processor->getPeerSlots();
    const auto churn = [&] (const std::function<void()>& block)
    {
        for (int round = 0; round < 50; ++round)
        {
            const int slot = table.allocateSlot();
            ASSERT_GT (slot, 0);
            {
                const std::lock_guard<std::mutex> lock (table.getMutex());
                table.publishRenderList();
                table.freeSlotLocked (slot);
                table.publishRenderList();
            }
            block();
        }
        EXPECT_LE (table.retiredListCount(), 4u) << "only what the last round published may still wait";
        EXPECT_LE (table.retiredSlotCount(), 1u);
    };

    processor->setInstanceRole (2);
    churn ([&] { run(); });

    processor->setInstanceRole (0);
    churn (
        [&]
        {
            juce::AudioBuffer<float> io (2, blockSize);
            juce::MidiBuffer midi;
            processor->processBlockBypassed (io, midi);
        });
}

// A DAW's instrument track may give its instrument no audio input at all. The MIDI edition takes that layout,
// prepares for it, captures the notes played and plays what it renders into its outputs; the audio effect, which
// captures its input, still refuses it.
TEST (AudioCallbackMidiEdition, OnAnInstrumentTrackWithoutAudioInputItPreparesCapturesNotesAndPlays)
{
    juce::AudioProcessor::BusesLayout instrumentTrack;
    instrumentTrack.inputBuses.add (juce::AudioChannelSet::disabled());
    instrumentTrack.outputBuses.add (juce::AudioChannelSet::stereo());
    EXPECT_FALSE (PluginProcessor (false).checkBusesLayoutSupported (instrumentTrack));

    PluginProcessor edition (true);
    ASSERT_TRUE (edition.setBusesLayout (instrumentTrack));
    ASSERT_EQ (edition.getMainBusNumInputChannels(), 0);
    FixedPlayHead playHead;
    playHead.position = FixedPlayHead::playingAt (4.0);
    edition.setPlayHead (&playHead);
    const LogWatch log;
    edition.setRateAndBufferSizeDetails (48000.0, 512);
    edition.prepareToPlay (48000.0, 512);
    EXPECT_TRUE (log.contains ("inputs=0 outputs=2")) << log.text();
    edition.openCaptureGate ("chose to work solo");

    // The host's output buffers hold whatever it left there; the edition puts out nothing of its own.
    juce::AudioBuffer<float> io (2, 512);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (io.getWritePointer (ch), 0.5f, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 10);
    const auto before = edition.getMidiCapture().readyItems();
    edition.processBlock (io, midi);
    EXPECT_EQ (edition.getMidiCapture().readyItems() - before, 2) << "the note, as on any track";
    EXPECT_EQ (io.getMagnitude (0, 512), 0.0f);

    // What it plays reaches its outputs: a preview of a take is heard on them.
    const auto audio = sines (8 * 24000, 440.0, 660.0, 0.25f);
    const auto take = captureTake (audio, 120.0, 1.0, 0, 8, true);
    putAll (edition.getOwnStore(), take);
    ASSERT_EQ (edition.getPreviewPlayer().start (&edition.getOwnStore(), 0, { take[2].key }),
               engine::PreviewPlayer::started);
    io.clear();
    edition.processBlock (io, midi);
    EXPECT_GT (io.getMagnitude (0, 512), 0.1f);
    EXPECT_GT (io.getMagnitude (1, 512), 0.1f);

    edition.releaseResources();
    edition.setPlayHead (nullptr);
}

} // namespace
} // namespace kestrove::rewrite::testing
