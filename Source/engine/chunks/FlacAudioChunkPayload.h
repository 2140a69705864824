#pragma once

#include "engine/chunks/ChunkPayload.h"

namespace kestrove::rewrite::engine
{

/** The lossless audio codec: the payload is one complete in-memory FLAC stream ("fLaC", STREAMINFO first,
    then the frames) at 48000 Hz, 2 channels, 24 bits, of 42 to 8388608 bytes. Readers use at most the first
    1440000 samples (30 s). Holds no state between calls. */
class FlacAudioChunkPayload final : public ChunkPayload
{
public:
    static constexpr int sampleRate = 48000;
    static constexpr int numChannels = 2;
    static constexpr int bitsPerSample = 24;
    static constexpr std::size_t minPayloadBytes = 42;
    static constexpr std::size_t maxPayloadBytes = 8388608;
    static constexpr std::int64_t maxSamples = 1440000;
    static constexpr int frameSamples = 960;
    static constexpr int maxFrames = static_cast<int> (maxSamples / frameSamples);

    StreamType kind () const override { return StreamType::audio; }
    bool isAudioKind () const override { return true; }
    bool decodesToAudio () const override { return true; }
    bool codecReady () override { return true; }
    bool hasCodec () const override { return true; }
    bool validate (const Chunk& chunk) const override;
    std::uint64_t contentHash (const juce::MemoryBlock& payload) const override;
    bool encode (const juce::AudioBuffer<float>& audio, int numSamples, EncodedPayload& out) override;
    void resetDecoder () override {}
    void primeDecoder (const Chunk&) override {}
    bool decodeAll (const Chunk& chunk, const DecodeSink& sink) override;
    bool decodeFirstFrame (const Chunk& chunk, juce::AudioBuffer<float>& out) override;
    /** From the STREAMINFO total sample count, capped at 1440000 samples, in 960-sample frames. */
    int frameCount (const Chunk& chunk) const override;

    /** The frame count of a number of samples: rounded up to whole 960-sample frames, at most 1500. */
    static int framesForSamples (std::int64_t samples) noexcept;
};

} // namespace kestrove::rewrite::engine
