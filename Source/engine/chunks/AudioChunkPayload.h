#pragma once

#include "engine/chunks/ChunkPayload.h"
#include "engine/chunks/OpusCodecPair.h"

namespace kestrove::rewrite::engine
{

/** The default audio codec: a payload of Opus packet records, each a u16 little-endian length (never 0)
    followed by one packet of 960 stereo samples at 48000 Hz. No header, count or terminator.

    The decoder carries history from packet to packet and chunk to chunk: playback resets it and primes it
    with the preceding chunk; the encoder makes the first packet of every chunk independent of the packets
    before it, so any chunk decodes without its predecessor. */
class AudioChunkPayload final : public ChunkPayload
{
public:
    AudioChunkPayload ();

    StreamType kind () const override { return StreamType::audio; }
    bool isAudioKind () const override { return true; }
    bool decodesToAudio () const override { return true; }
    /** Opens a fresh encoder and decoder on every call. */
    bool codecReady () override;
    bool hasCodec () const override;
    bool validate (const Chunk& chunk) const override;
    /** Packet bytes only (not the length fields), up to the first record that does not fit. */
    std::uint64_t contentHash (const juce::MemoryBlock& payload) const override;
    bool encode (const juce::AudioBuffer<float>& audio, int numSamples, EncodedPayload& out) override;
    void resetDecoder () override;
    /** Decodes the last (up to) 4 packets of previous, discarding the audio. */
    void primeDecoder (const Chunk& previous) override;
    bool decodeAll (const Chunk& chunk, const DecodeSink& sink) override;
    bool decodeFirstFrame (const Chunk& chunk, juce::AudioBuffer<float>& out) override;
    /** Complete records from the start, up to a zero length or a record that does not fit. */
    int frameCount (const Chunk& chunk) const override;
    /** libopus's look-ahead at 48 kHz for this encoder's settings (2.5 ms of overlap plus 4 ms of delay
        compensation). Every audio chunk ever stored or received was encoded so, whichever build made it. */
    int decoderDelay () const override { return lookAheadSamples; }

    /** Sets the encoder up as if it had just encoded the first numSamples samples of audio (their last frames, at
        most four: a fresh encoder settles within them): its look-ahead then holds their end, which the first frame
        of the next chunk it encodes gives back to a decoder. Without audio (null, or less than a frame) it starts
        afresh. */
    void primeEncoder (const juce::AudioBuffer<float>* audio, int numSamples);

    /** The chunk encoder reopens the pair after a capture discontinuity. */
    OpusCodecPair& codecPair () noexcept { return pair; }

    static constexpr int primingPackets = 4;
    static constexpr int lookAheadSamples = 312;

private:
    OpusCodecPair pair;
    juce::AudioBuffer<float> decodeBuffer;
    const bool independentFirstPacket = true;
};

} // namespace kestrove::rewrite::engine
