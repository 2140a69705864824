#pragma once

// A real processor with takes of known sines in its own and its peer slots' stores, and helpers to run an
// export to its outcome on this (the message) thread.

#include "export/IndependentAudioReader.h"
#include "playback/PlaybackTestSupport.h"
#include "plugin/ProcessorTestSupport.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

#include "export/ExportService.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace kestrove::rewrite::testing
{

/** A 1 kHz sine whose peaks land exactly on the amplitude at 48 kHz (sample 12 of every 48), 24-bit exact. */
inline juce::AudioBuffer<float> peakSine (int samples, float amplitude, double hz = 1000.0)
{
    auto audio = sines (samples, hz, hz, amplitude);
    quantise24 (audio);
    return audio;
}

/** Chunks of a take of beats beats starting at beat firstBeat (120 bpm, one chunk per beat): the audio's
    sample 0 is the take's first sample. */
inline std::vector<engine::Chunk> takeAt (const juce::AudioBuffer<float>& audio, int firstBeat, int beats,
                                          bool lossless, std::uint32_t peer)
{
    auto chunks = captureTake (audio, 120.0, 1.0, 0, beats, lossless, peer);
    for (auto& chunk : chunks)
    {
        chunk.key.tickStart += firstBeat * engine::ticksPerBeat;
        chunk.key.tickEnd += firstBeat * engine::ticksPerBeat;
    }
    return chunks;
}

/** One export run to its outcome. */
struct ExportRun
{
    std::optional<ExportService::ExportOutcome> outcome;
    int outcomes = 0;
    std::vector<double> progress;
    juce::StringArray statuses;

    ExportService::Done done()
    {
        return [this] (const ExportService::ExportOutcome& o)
        {
            outcome = o;
            ++outcomes;
        };
    }

    ExportService::Progress progressSink()
    {
        return [this] (double v) { progress.push_back (v); };
    }

    ExportService::Status statusSink()
    {
        return [this] (const juce::String& text) { statuses.add (text); };
    }

    /** Pumps the message thread until the outcome arrived (bounded). */
    bool finish (int timeoutMs = 60000)
    {
        return waitUntil (
            [this]
            {
                pumpMessages();
                return outcome.has_value();
            },
            timeoutMs);
    }
};

/** A processor whose own lane and first two peer slots hold takes of known sines; crossfades off. */
struct SessionRig
{
    std::unique_ptr<PluginProcessor> processor = std::make_unique<PluginProcessor> (false);
    std::shared_ptr<engine::ChunkStore> peer1;
    std::shared_ptr<engine::ChunkStore> peer2;

    SessionRig()
    {
        processor->getOwnLaneMixer().crossfadeMs = 0.0f;
        peer1 = slotStore (1);
        peer2 = slotStore (2);
    }

    ExportService& exporter() { return processor->getExporter(); }
    engine::ChunkStore& own() { return processor->getOwnStore(); }

    std::shared_ptr<engine::ChunkStore> slotStore (int slot)
    {
        auto& slots = processor->getPeerSlots();
        slots.ensureSlot (slot);
        std::shared_ptr<engine::ChunkStore> store;
        slots.withSlot (slot,
                        [&store] (engine::PeerSlot& peer)
                        {
                            store = peer.store;
                            if (peer.mainMixer != nullptr)
                                peer.mainMixer->crossfadeMs = 0.0f;
                        });
        return store;
    }

    float peerGain (int slot)
    {
        float gain = 0.0f;
        processor->getPeerSlots().withSlot (slot,
                                            [&gain] (engine::PeerSlot& peer)
                                            {
                                                if (peer.mainMixer != nullptr)
                                                    gain = peer.mainMixer->gain.load();
                                            });
        return gain;
    }

    ExportRun run (const juce::File& target, ExportService::MixScope scope = ExportService::MixScope::sessionOnly)
    {
        ExportRun result;
        exporter().exportSessionMix (target, result.progressSink(), result.done(), scope, result.statusSink());
        EXPECT_TRUE (result.finish());
        return result;
    }
};

/** The chunks that export must ignore: MIDI and a file part. */
inline void putNonAudioInto (std::vector<engine::Chunk>& chunks, std::uint32_t peer)
{
    engine::Chunk midi;
    midi.key = audioKey (0, 960, peer);
    midi.key.streamType = engine::streamTypeByte (engine::StreamType::midi);
    const char events[] = "midi";
    midi.payload = juce::MemoryBlock (events, sizeof (events));
    midi.contentHash = engine::fnv1a64 (events, sizeof (events));
    chunks.push_back (std::move (midi));

    engine::Chunk file;
    file.key = audioKey (0, 1, peer, 7);
    file.key.streamType = engine::streamTypeByte (engine::StreamType::file);
    const char bytes[] = "file part";
    file.payload = juce::MemoryBlock (bytes, sizeof (bytes));
    file.contentHash = engine::fnv1a64 (bytes, sizeof (bytes));
    chunks.push_back (std::move (file));
}

inline void putNonAudio (engine::ChunkStore& store, std::uint32_t peer)
{
    std::vector<engine::Chunk> chunks;
    putNonAudioInto (chunks, peer);
    putAll (store, std::move (chunks));
}

} // namespace kestrove::rewrite::testing
