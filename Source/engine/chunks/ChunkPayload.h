#pragma once

#include "engine/chunks/Chunk.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <functional>

namespace kestrove::rewrite::engine
{

/** The result of a payload encode. */
struct EncodedPayload
{
    juce::MemoryBlock bytes;
    std::uint64_t contentHash = contentHashBasis;
    std::uint32_t frames = 0;
    /** Frames the codec refused or returned empty; they are missing from bytes. */
    std::uint32_t failedFrames = 0;

    /** Empty bytes, starting hash, zero counters: what every encode begins with. */
    void reset () noexcept;
};

/** The codec of one payload kind: checks received chunks, hashes payloads, encodes 48 kHz audio and decodes
    chunks back to 48 kHz stereo. One object is used by one thread at a time; nothing here locks. */
class ChunkPayload
{
public:
    /** Receives a 2-channel buffer and the number of valid samples in it; returns false to stop decoding. */
    using DecodeSink = std::function<bool (const juce::AudioBuffer<float>&, int)>;

    virtual ~ChunkPayload () = default;

    virtual StreamType kind () const = 0;
    virtual bool isAudioKind () const = 0;
    /** Waveform peaks and the chunk inspector ask this before decoding. */
    virtual bool decodesToAudio () const = 0;
    /** Makes the codec usable and reports whether it is. */
    virtual bool codecReady () = 0;
    virtual bool hasCodec () const = 0;
    /** The chunk's payload is well-formed for this kind. Receivers call it before storing a chunk. */
    virtual bool validate (const Chunk& chunk) const = 0;
    virtual std::uint64_t contentHash (const juce::MemoryBlock& payload) const = 0;
    /** Encodes the first numSamples samples of 48 kHz audio; out is reset first whatever the result. */
    virtual bool encode (const juce::AudioBuffer<float>& audio, int numSamples, EncodedPayload& out) = 0;
    virtual void resetDecoder () = 0;
    /** Feeds the decoder the end of the preceding chunk so the next chunk decodes seamlessly. */
    virtual void primeDecoder (const Chunk& previous) = 0;
    virtual bool decodeAll (const Chunk& chunk, const DecodeSink& sink) = 0;
    virtual bool decodeFirstFrame (const Chunk& chunk, juce::AudioBuffer<float>& out) = 0;
    /** Frames read from the payload itself (not the chunk's frames field). */
    virtual int frameCount (const Chunk& chunk) const = 0;
    /** Samples at the start of a chunk's decode that come before its first captured sample: the encoder's
        look-ahead, which holds the end of whatever it encoded before. Its own last samples of that many come out
        at the start of the next chunk's decode instead. 0 for a codec that decodes exactly what it encoded. */
    virtual int decoderDelay () const { return 0; }

protected:
    ChunkPayload () = default;
    ChunkPayload (const ChunkPayload&) = delete;
    ChunkPayload& operator= (const ChunkPayload&) = delete;
};

/** The rule every codec applies to a silence marker: no payload, no frames. */
bool isWellFormedSilenceMarker (const Chunk& chunk) noexcept;

} // namespace kestrove::rewrite::engine
