// Validation rules of MIDI event payloads and shared-file parts.

#include "chunks/ChunkTestSupport.h"

#include "engine/chunks/FileChunkPayload.h"
#include "engine/chunks/MidiChunkPayload.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using engine::StreamType;

// One event for midiEvents. The message may have any length, so tests can also describe events the
// codec must refuse.
struct Event
{
    int offset;
    Bytes message;
};

// Writes each event as a two-byte offset with the low byte first, a length byte and the message.
// Offset 959 with a three-byte note gives BF 03 03 and then the note. Only the low 16 bits of the
// offset are kept, and the length byte comes from the message size, which is how the length 0 and
// length 4 cases arise.
Bytes midiEvents (const std::vector<Event>& events)
{
    Bytes out;
    for (const auto& event : events)
    {
        out.push_back ((std::uint8_t) (event.offset & 0xff));
        out.push_back ((std::uint8_t) ((event.offset >> 8) & 0xff));
        out.push_back ((std::uint8_t) event.message.size ());
        out.insert (out.end (), event.message.begin (), event.message.end ());
    }
    return out;
}

// All events share one offset, which is valid because offsets may repeat and must only not
// decrease.
std::vector<Event> noteEvents (int count, int offset = 0)
{
    return std::vector<Event> ((std::size_t) count, Event { offset, { 0x90, 60, 100 } });
}

engine::Chunk midiChunk (const Bytes& payload, std::int32_t frames, std::int32_t tickStart = 0,
                         std::int32_t tickEnd = 960)
{
    return makeChunk (makeKey (0, 0, StreamType::midi, tickStart, tickEnd), payload, frames);
}

TEST (MidiPayload, ValidateWalksEventsAgainstTheChunkSpan)
{
    const engine::MidiChunkPayload codec;
    const Bytes on { 0x90, 60, 100 };

    const auto largest = midiEvents (noteEvents (4096)); // 4096 events of 6 bytes: exactly 24576 bytes
    // The extra byte takes the payload past the size limit and also leaves an incomplete event
    // header at its end.
    auto lastEventLonger = largest;
    lastEventLonger.push_back (0);

    // One good event followed by two of the three header bytes of a second one.
    Bytes truncatedHeader = midiEvents ({ { 0, on } });
    truncatedHeader.insert (truncatedHeader.end (), { 0, 0 });
    // The second header announces three message bytes but only two follow.
    Bytes overrunMessage = midiEvents ({ { 0, on } });
    overrunMessage.insert (overrunMessage.end (), { 0, 0, 3, 0x80, 60 });

    struct Case
    {
        const char* name;
        Bytes payload;
        std::int32_t frames;
        std::int32_t tickStart, tickEnd;
        bool valid;
    };

    // Offsets run from 0 to span - 1, where the span is tickEnd - tickStart, at least 1 and at
    // most 65536. The last case subtracts the smallest 32-bit value from the largest, a result
    // that does not fit in 32 bits, so the span needs wider arithmetic before it is clamped. The
    // 4097 short events take only 16388 bytes, so the event limit refuses them, not the byte
    // limit.
    const Case cases[] = {
        { "offsets 0, 0, 959", midiEvents ({ { 0, on }, { 0, on }, { 959, on } }), 3, 0, 960, true },
        { "offset 960 is past the span", midiEvents ({ { 0, on }, { 960, on } }), 2, 0, 960, false },
        { "decreasing offsets", midiEvents ({ { 5, on }, { 4, on } }), 2, 0, 960, false },
        { "one-byte and two-byte messages", midiEvents ({ { 1, { 0xF8 } }, { 2, { 0xC0, 5 } } }), 2, 0, 960, true },
        { "length byte 0", midiEvents ({ { 0, {} } }), 1, 0, 960, false },
        { "length byte 4", midiEvents ({ { 0, { 0x90, 60, 100, 0 } } }), 1, 0, 960, false },
        { "frames one below the event count", midiEvents ({ { 0, on }, { 1, on } }), 1, 0, 960, false },
        { "frames one above the event count", midiEvents ({ { 0, on }, { 1, on } }), 3, 0, 960, false },
        { "empty payload", {}, 0, 0, 960, false },
        { "truncated event header", truncatedHeader, 2, 0, 960, false },
        { "message overruns the payload", overrunMessage, 2, 0, 960, false },
        { "4096 events in 24576 bytes", largest, 4096, 0, 960, true },
        { "24577 bytes", lastEventLonger, 4096, 0, 960, false },
        { "4097 events", midiEvents (std::vector<Event> (4097, Event { 0, { 0xF8 } })), 4097, 0, 960, false },
        { "empty span allows only offset 0", midiEvents ({ { 0, on } }), 1, 500, 500, true },
        { "empty span refuses offset 1", midiEvents ({ { 1, on } }), 1, 500, 500, false },
        { "reversed ticks count as span 1", midiEvents ({ { 1, on } }), 1, 500, 400, false },
        { "16 beats at negative ticks", midiEvents ({ { 15359, on } }), 1, -15360, 0, true },
        { "huge span is clamped to 65536", midiEvents ({ { 65535, on } }), 1, std::numeric_limits<std::int32_t>::min (),
          std::numeric_limits<std::int32_t>::max (), true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto chunk = midiChunk (c.payload, c.frames, c.tickStart, c.tickEnd);
        EXPECT_EQ (codec.validate (chunk), c.valid);
        // None of these chunks carries the silence flag, so the free function and the codec have
        // to agree on each case.
        EXPECT_EQ (engine::isValidMidiChunkPayload (chunk), c.valid);
    }
}

TEST (MidiPayload, SilenceFlagAndCodecAnswers)
{
    engine::MidiChunkPayload codec;
    auto chunk = midiChunk (midiEvents ({ { 0, { 0x90, 60, 100 } } }), 1);

    // The payload rule alone ignores the flag; the codec holds a flagged chunk to the marker rule.
    chunk.silenceMarker = true;
    EXPECT_TRUE (engine::isValidMidiChunkPayload (chunk));
    EXPECT_FALSE (codec.validate (chunk));
    EXPECT_TRUE (codec.validate (engine::makeSilenceMarker (chunk.key)));

    EXPECT_EQ (codec.kind (), StreamType::midi);
    EXPECT_FALSE (codec.isAudioKind ());
    EXPECT_FALSE (codec.decodesToAudio ());
    EXPECT_TRUE (codec.codecReady ());
    // The frames field of a MIDI chunk holds its event count (1 here), whereas frameCount means
    // audio frames and stays 0.
    EXPECT_EQ (codec.frameCount (chunk), 0);
    EXPECT_EQ (codec.contentHash (chunk.payload), engine::fnv1a64 (chunk.payload.getData (), chunk.payload.getSize ()));

    engine::EncodedPayload out;
    // A stale count, to show that the refused encode still resets the result.
    out.frames = 3;
    EXPECT_FALSE (codec.encode (sineBuffer (960, 440, 440, 0.5f), 960, out));
    EXPECT_EQ (out.frames, 0u);
    EXPECT_FALSE (codec.decodeAll (chunk, [] (const juce::AudioBuffer<float>&, int) { return true; }));
}

TEST (FilePartPayload, ValidateChecksSizePartIndexAndTicks)
{
    const engine::FileChunkPayload codec;

    struct Case
    {
        const char* name;
        std::size_t bytes;
        std::int32_t tickStart, tickEnd;
        std::int32_t frames;
        bool valid;
    };

    // A part stores its index in tickStart, from 0 to 2047, and tickEnd has to be exactly one
    // higher. The payload holds 1 to 131072 bytes and frames must be 0. At these limits, 2048 full
    // parts add up to 256 MiB.
    const Case cases[] = {
        { "one byte, part 0", 1, 0, 1, 0, true },
        { "131072 bytes, last part 2047", 131072, 2047, 2048, 0, true },
        { "empty", 0, 0, 1, 0, false },
        { "131073 bytes", 131073, 0, 1, 0, false },
        { "part 2048", 10, 2048, 2049, 0, false },
        { "negative part", 10, -1, 0, 0, false },
        { "frames 1", 10, 0, 1, 1, false },
        { "tickEnd two past tickStart", 10, 5, 7, 0, false },
        { "tickEnd equal to tickStart", 10, 5, 5, 0, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto chunk =
            makeChunk (makeKey (0, 4, StreamType::file, c.tickStart, c.tickEnd), filled (c.bytes, 0x5A), c.frames);
        EXPECT_EQ (codec.validate (chunk), c.valid);
    }

    auto marker = engine::makeSilenceMarker (makeKey (0, 4, StreamType::file, 0, 1));
    EXPECT_TRUE (codec.validate (marker));
    // Three bytes would be a fine size for an ordinary part, but a marker has to stay empty.
    marker.payload = toBlock (filled (3, 1));
    EXPECT_FALSE (codec.validate (marker));

    const Bytes part { 1, 2, 3 };
    EXPECT_EQ (codec.contentHash (toBlock (part)), engine::fnv1a64 (part.data (), part.size ()));
    EXPECT_FALSE (codec.decodesToAudio ());
    EXPECT_EQ (codec.kind (), StreamType::file);
}

} // namespace
