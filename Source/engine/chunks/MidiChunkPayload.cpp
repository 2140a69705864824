/*
 * Checks MIDI payloads by walking their packed events from the first byte to the last. As the
 * format has no count or terminator, the walk succeeds only if the last event ends exactly on the
 * last byte and the number of events equals chunk.frames. validate handles silence markers before
 * that walk, and encoding from audio is refused.
 */
#include "engine/chunks/MidiChunkPayload.h"

#include <algorithm>

namespace kestrove::rewrite::engine
{

bool isValidMidiChunkPayload (const Chunk& chunk)
{
    const auto size = chunk.payload.getSize ();

    if (size == 0 || size > MidiChunkPayload::maxPayloadBytes)
        return false;

    // Ticks 960 to 1920 give a span of 960, so offsets 0 to 959 pass. Widening to 64 bits first
    // keeps the subtraction from overflowing.
    const auto span = std::clamp<std::int64_t> (static_cast<std::int64_t> (chunk.key.tickEnd) - chunk.key.tickStart, 1,
                                                MidiChunkPayload::maxTickSpan);
    const auto* bytes = static_cast<const std::uint8_t*> (chunk.payload.getData ());
    std::size_t position = 0;
    std::int64_t previousOffset = -1;
    int events = 0;

    while (position < size)
    {
        constexpr std::size_t eventHeaderBytes = 3;

        if (size - position < eventHeaderBytes || events == MidiChunkPayload::maxEvents)
            return false;

        const std::int64_t offset = bytes[position] | (bytes[position + 1] << 8);
        const int length = bytes[position + 2];

        if (length < 1 || length > MidiChunkPayload::maxEventBytes)
            return false;

        // Equal offsets pass, so the notes of a chord can share a tick; starting from -1 lets the
        // first event sit at 0.
        if (offset < previousOffset || offset >= span)
            return false;

        if (static_cast<std::size_t> (length) > size - position - eventHeaderBytes)
            return false;

        previousOffset = offset;
        position += eventHeaderBytes + static_cast<std::size_t> (length);
        ++events;
    }

    return chunk.frames == events;
}

bool MidiChunkPayload::validate (const Chunk& chunk) const
{
    if (chunk.silenceMarker)
        return isWellFormedSilenceMarker (chunk);

    return isValidMidiChunkPayload (chunk);
}

std::uint64_t MidiChunkPayload::contentHash (const juce::MemoryBlock& payload) const
{
    return fnv1a64 (payload.getData (), payload.getSize ());
}

bool MidiChunkPayload::encode (const juce::AudioBuffer<float>&, int, EncodedPayload& out)
{
    out.reset ();
    return false;
}

} // namespace kestrove::rewrite::engine
