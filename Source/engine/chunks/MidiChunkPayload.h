#pragma once

#include "engine/chunks/ChunkPayload.h"

namespace kestrove::rewrite::engine
{

/** MIDI events on ticks. The payload is one or more events with no header, count or terminator; each event
    is a u16 little-endian tick offset from the chunk's tickStart, a u8 length 1..3 and that many bytes of one
    MIDI message, status byte first. Offsets never decrease and stay below the chunk's tick span; at most
    4096 events and 24576 bytes; the chunk's frames is the event count. */
class MidiChunkPayload final : public ChunkPayload
{
public:
    static constexpr int maxEvents = 4096;
    static constexpr std::size_t maxPayloadBytes = 0x6000;
    static constexpr int maxEventBytes = 3;
    static constexpr std::int64_t maxTickSpan = 65536;

    StreamType kind () const override { return StreamType::midi; }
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

/** The MIDI payload rules alone, whatever the chunk's silence flag says; used for chunks that arrive from
    outside, such as cloud downloads. */
bool isValidMidiChunkPayload (const Chunk& chunk);

} // namespace kestrove::rewrite::engine
