#pragma once

#include "engine/chunks/Chunk.h"
#include "engine/chunks/ChunkStore.h"

#include <vector>

namespace kestrove::rewrite
{

/** The facts the editor's cell and clip inspector shows for one chunk. */
struct ChunkInspection
{
    /** Payload in memory and decodable to audio. */
    static constexpr int audioDecodable = 0;
    /** No payload in memory: empty, or dropped to disk. */
    static constexpr int audioNoPayload = 1;
    static constexpr int audioSilenceMarker = 2;
    /** Payload in memory that is not audio (MIDI, file part, unknown stream type). */
    static constexpr int audioNotAudio = 3;

    bool found = false;
    std::uint32_t payloadBytes = 0;
    std::int32_t frames = 0;
    double startBeat = 0.0;
    double endBeat = 0.0;
    juce::String kindLabel;
    /** The upper 32 bits of the content hash as 8 lower-case hex digits. */
    juce::String hashText;
    std::uint8_t streamType = 0;
    juce::String unitLabel = "frames";
    std::int32_t audioState = audioNoPayload;
    engine::Chunk::Key key;
    bool own = false;
    /** 0 the own store, 1..5 a peer slot's store. */
    std::int32_t slot = 0;
    std::int32_t retainedTakes = 0;
    bool pinned = false;
};

/** Builds the inspection record of a chunk held by the store of that slot. */
ChunkInspection describeChunk (engine::ChunkStore& store, int slot, const engine::Chunk& chunk);

/** The picture of an audio chunk for the inspector's preview: for each of `columns` equal stretches of the take,
    the lowest and then the highest sample of its channels. Empty for a chunk that does not decode to audio. */
std::vector<float> summariseWaveform (const engine::Chunk& chunk, int columns);

} // namespace kestrove::rewrite
