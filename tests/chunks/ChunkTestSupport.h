#pragma once

// Small builders for chunk tests: keys, chunks from bytes, Opus record payloads and synthetic 48 kHz audio.

#include "engine/chunks/Chunk.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

namespace kestrove::rewrite::testing
{

using Bytes = std::vector<std::uint8_t>;

inline engine::Chunk::Key makeKey (std::uint32_t peer, std::uint16_t streamId, engine::StreamType type,
                                   std::int32_t tickStart, std::int32_t tickEnd)
{
    engine::Chunk::Key key;
    key.peer = peer;
    key.streamId = streamId;
    key.streamType = engine::streamTypeByte (type);
    key.tickStart = tickStart;
    key.tickEnd = tickEnd;
    return key;
}

inline juce::MemoryBlock toBlock (const Bytes& bytes)
{
    return juce::MemoryBlock (bytes.data (), bytes.size ());
}

inline Bytes toBytes (const juce::MemoryBlock& block)
{
    const auto* data = static_cast<const std::uint8_t*> (block.getData ());
    return Bytes (data, data + block.getSize ());
}

/** A chunk whose hash is the FNV-1a of all payload bytes (right for FLAC, MIDI and file parts). */
inline engine::Chunk makeChunk (const engine::Chunk::Key& key, const Bytes& payload, std::int32_t frames = 0)
{
    engine::Chunk chunk;
    chunk.key = key;
    chunk.payload = toBlock (payload);
    chunk.frames = frames;
    chunk.contentHash = engine::fnv1a64 (payload.data (), payload.size ());
    return chunk;
}

/** Opus-style records: u16 little-endian length, then the bytes; lengths are taken as given. */
inline Bytes opusRecords (std::initializer_list<Bytes> packets)
{
    Bytes out;

    for (const auto& packet : packets)
    {
        out.push_back (static_cast<std::uint8_t> (packet.size () & 0xff));
        out.push_back (static_cast<std::uint8_t> (packet.size () >> 8));
        out.insert (out.end (), packet.begin (), packet.end ());
    }

    return out;
}

inline Bytes filled (std::size_t count, std::uint8_t value)
{
    return Bytes (count, value);
}

/** Stereo 48 kHz test signals. */
inline juce::AudioBuffer<float> sineBuffer (int numSamples, double leftHz, double rightHz, float gain)
{
    juce::AudioBuffer<float> buffer (2, numSamples);

    for (int i = 0; i < numSamples; ++i)
    {
        buffer.setSample (0, i, gain * (float) std::sin (2.0 * juce::MathConstants<double>::pi * leftHz * i / 48000.0));
        buffer.setSample (1, i,
                          gain * (float) std::sin (2.0 * juce::MathConstants<double>::pi * rightHz * i / 48000.0));
    }

    return buffer;
}

inline juce::AudioBuffer<float> noiseBuffer (int numSamples, float gain, unsigned seed)
{
    juce::AudioBuffer<float> buffer (2, numSamples);
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < numSamples; ++i)
            buffer.setSample (channel, i, gain * uniform (random));

    return buffer;
}

/** Rounds every sample to the nearest 24-bit step, so a lossless 24-bit path must give it back exactly. */
inline void quantiseTo24Bits (juce::AudioBuffer<float>& buffer)
{
    for (int channel = 0; channel < buffer.getNumChannels (); ++channel)
        for (int i = 0; i < buffer.getNumSamples (); ++i)
        {
            const double step = std::round ((double) buffer.getSample (channel, i) * 8388608.0);
            buffer.setSample (channel, i, (float) (std::clamp (step, -8388608.0, 8388607.0) / 8388608.0));
        }
}

} // namespace kestrove::rewrite::testing
