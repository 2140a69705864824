#pragma once

#include "engine/chunks/ChunkPayload.h"

namespace kestrove::rewrite::engine
{

/** One part of a shared file. A file is cut into parts of 131072 bytes (the last one shorter), at most 2048
    of them; part n is the chunk of the file's stream with tickStart n and tickEnd n + 1 whose payload is
    that part's raw bytes. */
class FileChunkPayload final : public ChunkPayload
{
public:
    static constexpr std::size_t partBytes = 131072;
    static constexpr std::uint32_t maxParts = 2048;

    StreamType kind () const override { return StreamType::file; }
    bool isAudioKind () const override { return false; }
    bool decodesToAudio () const override { return false; }
    bool codecReady () override { return true; }
    bool hasCodec () const override { return true; }
    bool validate (const Chunk& chunk) const override;
    std::uint64_t contentHash (const juce::MemoryBlock& payload) const override;
    bool encode (const juce::AudioBuffer<float>& audio, int numSamples, EncodedPayload& out) override;
    void resetDecoder () override {}
    void primeDecoder (const Chunk&) override {}
    bool decodeAll (const Chunk&, const DecodeSink&) override { return false; }
    bool decodeFirstFrame (const Chunk&, juce::AudioBuffer<float>&) override { return false; }
    int frameCount (const Chunk&) const override { return 0; }
};

} // namespace kestrove::rewrite::engine
