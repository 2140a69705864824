/*
 * Fills a chunk store with a repeatable mix and reduces one peer's rows to a digest, so that two
 * stores can be compared. fillWithMix draws everything from one generator: for each beat it picks
 * a kind, makes the signal or the MIDI bytes, encodes where a codec is needed and puts the chunk.
 * Each draw moves the generator on, so adding, dropping or reordering one changes the rest of the
 * mix for a given seed.
 */
#include "rtcpeer/ChunkMix.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/chunks/MidiChunkPayload.h"
#include "engine/wire/WireProtocol.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace kestrove::rewrite::rtcpeer
{
namespace
{
constexpr int longTakeEvery = 200;
constexpr std::uint16_t audioStream = 0;
constexpr std::uint16_t midiStream = 1;
constexpr std::size_t losslessHeaderBytes = 33; // what a CHUNK_LOSSLESS message adds to the payload

engine::Chunk::Key keyAt (int index, std::uint16_t stream, engine::StreamType type)
{
    engine::Chunk::Key key;
    key.tickStart = index * engine::ticksPerBeat;
    key.tickEnd = (index + 1) * engine::ticksPerBeat;
    key.streamId = stream;
    key.streamType = engine::streamTypeByte (type);
    return key;
}

/** Two sines with a little noise, or (noiseOnly) loud noise that a lossless codec cannot shrink. */
juce::AudioBuffer<float> audioOf (std::mt19937& random, int samples, bool noiseOnly)
{
    std::uniform_real_distribution<float> unit (-1.0f, 1.0f);
    // unit + 1 lies between 0 and 2, so each sine lands between 80 and 2080 Hz at the 48000
    // samples a second used for the phase.
    const double left = 80.0 + 1000.0 * (unit (random) + 1.0f);
    const double right = 80.0 + 1000.0 * (unit (random) + 1.0f);
    juce::AudioBuffer<float> buffer (2, samples);
    for (int i = 0; i < samples; ++i)
    {
        const auto phase = 2.0 * juce::MathConstants<double>::pi * i / 48000.0;
        // Both values are drawn in either mode, so a buffer of a given length takes the same
        // number of draws.
        const auto noiseL = unit (random), noiseR = unit (random);
        buffer.setSample (0, i, noiseOnly ? 0.9f * noiseL : 0.4f * (float) std::sin (phase * left) + 0.02f * noiseL);
        buffer.setSample (1, i, noiseOnly ? 0.9f * noiseR : 0.4f * (float) std::sin (phase * right) + 0.02f * noiseR);
    }
    return buffer;
}

// Writes payload, hash and frame count only after complete success: one failed frame refuses the
// whole chunk and leaves it as it was. The lossless flag is left to the caller.
bool encodeInto (engine::ChunkPayload& codec, const juce::AudioBuffer<float>& audio, engine::Chunk& chunk)
{
    engine::EncodedPayload encoded;
    if (! codec.encode (audio, audio.getNumSamples(), encoded) || encoded.failedFrames != 0)
        return false;
    chunk.payload = std::move (encoded.bytes);
    chunk.contentHash = encoded.contentHash;
    chunk.frames = (std::int32_t) encoded.frames;
    return true;
}

/** Note-on and note-off pairs at rising offsets inside one beat. */
engine::Chunk midiChunk (std::mt19937& random, const engine::Chunk::Key& key)
{
    const auto events = std::uniform_int_distribution<int> (1, 64) (random);
    std::vector<int> offsets ((std::size_t) events);
    for (auto& offset : offsets)
        offset = std::uniform_int_distribution<int> (0, engine::ticksPerBeat - 1) (random);
    std::sort (offsets.begin(), offsets.end());

    juce::MemoryOutputStream bytes;
    for (int e = 0; e < events; ++e)
    {
        const auto note = (std::uint8_t) std::uniform_int_distribution<int> (24, 100) (random);
        // One event is six bytes: two for the offset, the byte 3, then status, note and velocity,
        // so 64 events make 384 bytes.
        bytes.writeShort ((short) offsets[(std::size_t) e]);
        bytes.writeByte (3);
        bytes.writeByte ((char) (e % 2 == 0 ? 0x90 : 0x80));
        bytes.writeByte ((char) note);
        bytes.writeByte ((char) (e % 2 == 0 ? 100 : 0));
    }

    engine::Chunk chunk;
    chunk.key = key;
    chunk.payload = bytes.getMemoryBlock();
    chunk.contentHash = engine::MidiChunkPayload().contentHash (chunk.payload);
    chunk.frames = events;
    return chunk;
}
} // namespace

MixSummary fillWithMix (engine::ChunkStore& store, int count, std::uint32_t seed)
{
    std::mt19937 random (seed);
    engine::AudioChunkPayload opus;
    engine::FlacAudioChunkPayload flac;
    opus.codecReady();
    MixSummary summary;

    for (int i = 0; i < count; ++i)
    {
        // Drawn even for a long take. Otherwise 0 to 14 gives FLAC, 15 to 24 MIDI, 25 to 29
        // silence and 30 to 99 Opus.
        const auto roll = std::uniform_int_distribution<int> (0, 99) (random);
        // True at 100, 300, 500 and so on, so a mix of 100 chunks or fewer has no long take.
        const bool longTake = i % longTakeEvery == longTakeEvery / 2;
        engine::Chunk chunk;
        chunk.key = keyAt (i, audioStream, engine::StreamType::audio);

        if (longTake || roll < 15)
        {
            // A long take: 1 to 2 s of noise, 280 to 580 KB of FLAC, more than one message holds.
            const auto samples = longTake ? std::uniform_int_distribution<int> (48000, 96000) (random)
                                          : std::uniform_int_distribution<int> (960, 2880) (random);
            // A failed encode leaves this beat empty: nothing is counted or stored, so the store
            // can end up with fewer than count chunks.
            if (! encodeInto (flac, audioOf (random, samples, longTake), chunk))
                continue;
            chunk.lossless = true;
            ++summary.flac;
            if (chunk.payload.getSize() + losslessHeaderBytes > engine::WireProtocol::maxLosslessMessageBytes)
                ++summary.flacInParts;
        }
        else if (roll < 25)
        {
            chunk = midiChunk (random, keyAt (i, midiStream, engine::StreamType::midi));
            ++summary.midi;
        }
        else if (roll < 30)
        {
            chunk = engine::makeSilenceMarker (chunk.key);
            ++summary.silences;
        }
        else
        {
            const auto packets = std::uniform_int_distribution<int> (1, 12) (random);
            if (! encodeInto (opus, audioOf (random, packets * 960, false), chunk))
                continue;
            ++summary.opus;
        }

        // The size is read before the move below hands the payload away.
        summary.payloadBytes += chunk.payload.getSize();
        store.put (std::move (chunk), false);
    }
    return summary;
}

juce::String digestOfPeer (engine::ChunkStore& store, std::uint32_t peer)
{
    std::vector<engine::ChunkStore::IndexEntry> rows;
    store.keysOfPeer (peer, rows);

    juce::MemoryOutputStream text;
    for (const auto& row : rows)
    {
        engine::Chunk chunk;
        // A row whose chunk cannot be fetched adds nothing, so the digest equals that of a store
        // without the row.
        if (! store.get (row.key, chunk))
            continue;
        // The peer is not written, so a copy held under another peer can match the original. Each
        // row takes a fixed 41 bytes, which keeps neighbouring rows from running into each other.
        text.writeInt (row.key.tickStart);
        text.writeInt (row.key.tickEnd);
        text.writeShort ((short) row.key.streamId);
        text.writeByte ((char) row.key.streamType);
        text.writeInt64 ((juce::int64) chunk.contentHash);
        text.writeInt (chunk.frames);
        text.writeBool (chunk.lossless);
        text.writeBool (chunk.silenceMarker);
        text.writeInt64 ((juce::int64) chunk.payload.getSize());
        // Hashed afresh from the bytes, so a payload that differs shows even when the stored
        // content hash agrees.
        text.writeInt64 ((juce::int64) engine::fnv1a64 (chunk.payload.getData(), chunk.payload.getSize()));
    }
    return juce::SHA256 (text.getData(), text.getDataSize()).toHexString();
}

} // namespace kestrove::rewrite::rtcpeer
