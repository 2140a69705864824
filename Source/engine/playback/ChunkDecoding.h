#pragma once

#include "engine/chunks/Chunk.h"
#include "engine/chunks/ChunkPayload.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrove::rewrite::engine
{

/** One entry of a window bake's chunk list: the chunk as it is placed (its key may carry a clip offset) and
    the key it is stored under, which names its decode in the cache. A bake lists every chunk of its set but
    decodes only those near its window, so its entries start without payload and take their bytes from the
    set's chunk (stored, kept alive by the bake) only where they are decoded: a bake then copies a window's
    payloads, not the whole session's. */
struct PlacedChunk
{
    Chunk chunk;
    Chunk::Key sourceKey;
    const Chunk* stored = nullptr;
};

/** The chunks that prime the decoder before one chunk is decoded, newest first (index 0 is the chunk right
    before the one to decode). Slots past count are null and hash 0. */
struct DecoderHistory
{
    static constexpr int maxChunks = 4;

    std::array<const Chunk*, maxChunks> chunks {};
    std::array<std::uint64_t, maxChunks> contentHashes {};
    std::int32_t count = 0;
};

/** Samples of the next chunk's first frame kept, at most. */
constexpr int maxTailSamples = 968;
/** One decode is capped at 120 s of 48 kHz audio. */
constexpr int maxDecodeSamples = 5760000;
/** Frames of a history counted before the search for older chunks stops. */
constexpr int historyFrameBudget = 4;

/** The history of the chunk at index of a key-sorted list: the contiguous Opus predecessors whose frames
    (at most 4 counted per chunk) add up to 4 frames, at most 4 chunks. Lossless chunks get none. */
DecoderHistory buildDecoderHistory (const std::vector<PlacedChunk>& list, std::size_t index,
                                    const ChunkPayload& streamCodec);

/** The working buffers of one mixer's decodes. Grown as needed and never shrunk during a bake; release()
    frees them when the bake ends. */
struct ChunkDecodeScratch
{
    juce::AudioBuffer<float> decode { 2, 0 };
    juce::AudioBuffer<float> tail { 2, 0 };
    /** Receives one frame from the codec before it is copied into tail. */
    juce::AudioBuffer<float> frame { 2, 960 };
    /** Largest combined size of decode and tail seen since the last reset, in bytes. */
    std::int64_t peakBytes = 0;

    void notePeak () noexcept;
    void release ();
};

/** The codecs a stream decodes with: the stream's own codec and, for audio streams, a FLAC codec that lossless
    chunks use when it exists. */
struct PlaybackCodecs
{
    ChunkPayload* stream = nullptr;
    ChunkPayload* lossless = nullptr;

    ChunkPayload& forChunk (const Chunk& chunk) const noexcept
    {
        return chunk.lossless && lossless != nullptr ? *lossless : *stream;
    }
};

/** What one decodeChunkTo48 did, for a caller that must know whether another decode of the chunk would give the
    same samples. */
struct ChunkDecodeCounts
{
    /** Samples the codec delivered into the decode buffer, the look-ahead included. */
    int decodedSamples = 0;
    /** Samples of the next chunk's first frame appended to out. */
    int continuation = 0;
    /** The codec delivered more than the decode buffer holds; the rest was dropped. */
    bool truncated = false;
};

/** Decodes one chunk to 48 kHz stereo as a continuous stream would, placed where it was played: resets the
    decoders, primes with the history (oldest first) and decodes the chunk into out from its first captured
    sample on (one silent sample when nothing came out). The codec's look-ahead is left out of out's start;
    when a next chunk of the same codec is given, its first frame, decoded by the decoder that has just finished
    this chunk, gives back the end of this chunk that the look-ahead held. tail receives the next chunk's own
    start from that frame (at most 968 samples; empty when that fails or there is no next chunk). False when the
    chunk's payload did not decode whole (a malformed or failed frame). counts, when given, receives what the
    decode did. */
bool decodeChunkTo48 (const PlaybackCodecs& codecs, ChunkDecodeScratch& scratch, const Chunk& chunk,
                      const DecoderHistory& history, const Chunk* next, juce::AudioBuffer<float>& out,
                      juce::AudioBuffer<float>& tail, ChunkDecodeCounts* counts = nullptr);

} // namespace kestrove::rewrite::engine
