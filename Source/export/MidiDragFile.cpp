/*
 * Turns captured MIDI chunks and the tempo map into one-track MIDI files. clipSequence decodes the
 * chunks into note events, shifts them to the start of the bar in which the first MIDI chunk
 * begins, and adds them to the events from tempoSequence; tempoMapSequence uses the same tempo
 * events from tick 0 and sets an end instead of notes. smfBytes serialises either result and
 * writeSequence puts it on disk. The functions share no state, so the caller must pass the same
 * time signature and map wherever results have to agree.
 */
#include "export/MidiDragFile.h"

#include "engine/chunks/MidiChunkPayload.h"
#include "engine/foundation/FileHelpers.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::mididrag
{
namespace
{
constexpr int recordHeaderBytes = 3;
// The largest signed 32-bit value; note ticks and the end of the tempo map file are clamped to it.
constexpr std::int64_t maxFileTick = 2147483647;

juce::MidiMessage meta (std::initializer_list<std::uint8_t> bytes, double tick)
{
    const std::vector<std::uint8_t> data (bytes);
    return juce::MidiMessage (data.data(), (int) data.size(), tick);
}

juce::MidiMessage tempoEvent (double bpm, double tick)
{
    const auto micros = (std::uint32_t) microsPerQuarter (bpm);
    // The three data bytes are the microseconds, high byte first: 120 bpm is 500000, or 0x07A120,
    // written as 07 A1 20.
    return meta (
        { 0xff, 0x51, 0x03, (std::uint8_t) (micros >> 16), (std::uint8_t) (micros >> 8), (std::uint8_t) micros }, tick);
}

juce::MidiMessage timeSignatureEvent (int numerator, int denominator)
{
    // The denominator is stored as a power of two, so 6/8 is written as 6 and 3.
    return meta (
        { 0xff, 0x58, 0x04, (std::uint8_t) numerator, (std::uint8_t) denominatorPower (denominator), 0x01, 0x60 }, 0.0);
}

bool isMidiChunk (const engine::Chunk& chunk)
{
    return chunk.key.streamType == engine::streamTypeByte (engine::StreamType::midi);
}
} // namespace

void appendNoteEvents (const engine::Chunk& chunk, std::vector<NoteEvent>& out)
{
    const auto size = chunk.payload.getSize();
    if (size == 0 || size > engine::MidiChunkPayload::maxPayloadBytes)
        return;
    const auto* bytes = static_cast<const std::uint8_t*> (chunk.payload.getData());
    // At least 1, so an event at offset 0 passes the check below even when the chunk's ticks span
    // nothing.
    const std::int64_t span =
        std::max<std::int64_t> (1, std::min<std::int64_t> ((std::int64_t) chunk.key.tickEnd - chunk.key.tickStart,
                                                           engine::MidiChunkPayload::maxTickSpan));
    // Events gather here and reach out only after the whole payload has parsed, so each early
    // return leaves out untouched.
    std::vector<NoteEvent> events;
    std::size_t pos = 0;
    int records = 0;
    int previousOffset = 0;
    while (pos < size)
    {
        if (pos + recordHeaderBytes > size || ++records > engine::MidiChunkPayload::maxEvents)
            return;
        // The offset is stored low byte first: 0x2C 0x01 is 256 + 44 = 300 ticks after the chunk's
        // start.
        const int offset = bytes[pos] | (bytes[pos + 1] << 8);
        const int length = bytes[pos + 2];
        pos += recordHeaderBytes;
        // Offsets may repeat, as in a chord, but may not go back. The length is checked before
        // bytes[pos] is read, which keeps the reads inside the payload.
        if (length < 1 || length > engine::MidiChunkPayload::maxEventBytes || pos + (std::size_t) length > size ||
            offset >= span || offset < previousOffset)
            return;
        previousOffset = offset;
        const auto status = bytes[pos];
        // 0x80 to 0x8f are note-offs and 0x90 to 0x9f note-ons, one status per channel.
        if (length == 3 && status >= 0x80 && status <= 0x9f)
            events.push_back ({ (std::int64_t) chunk.key.tickStart + offset, status, bytes[pos + 1], bytes[pos + 2] });
        pos += (std::size_t) length;
    }
    out.insert (out.end(), events.begin(), events.end());
}

std::int64_t barTicks (int numerator, int denominator)
{
    // 6/8 gives 6 * 4 / 8 * 960 = 2880 ticks. A zero denominator gives infinity or NaN and ends as
    // 1, so callers can divide by the result.
    const double ticks = (double) numerator * 4.0 / (double) denominator * ticksPerQuarter;
    if (! std::isfinite (ticks) || ticks < 1.0)
        return 1;
    return std::max<std::int64_t> (1, (std::int64_t) std::llround (std::min (ticks, 9.0e18)));
}

int denominatorPower (int denominator)
{
    int power = 0;
    // For 6, n runs 1, 2, 4, 8 and power ends at 3. The 64-bit n and the stop at 31 keep the shift
    // from overflowing.
    for (std::int64_t n = 1; n < denominator && power < 31; n <<= 1)
        ++power;
    return power;
}

int microsPerQuarter (double bpm)
{
    // The fixed results are 120 bpm for a value that is not finite, 20 bpm for one that is too
    // slow and 300 bpm for one that is too fast.
    if (! std::isfinite (bpm))
        return 500000;
    if (bpm < engine::TempoMap::minBpm)
        return 3000000;
    if (bpm > engine::TempoMap::maxBpm)
        return 200000;
    return (int) std::llround (60000000.0 / bpm);
}

juce::MidiMessageSequence tempoSequence (int numerator, int denominator, const engine::TempoMap& map, double hostBpm,
                                         std::int64_t origin)
{
    juce::MidiMessageSequence sequence;
    sequence.addEvent (timeSignatureEvent (numerator, denominator));
    const double first = map.isEmpty() ? hostBpm : map.bpmAtTick (origin);
    sequence.addEvent (tempoEvent (first, 0.0));
    double lastWritten = first;
    for (const auto& point : map.getPoints())
    {
        // The event at 0 already covers points up to and including origin.
        if (point.tick <= origin)
            continue;
        // Compared with the last tempo written, not with the previous point, so a run of tiny
        // changes is written once it adds up to more than sameTempo.
        const double effective = engine::TempoMap::clampBpm (point.bpm);
        if (std::abs (effective - lastWritten) <= engine::TempoMap::sameTempo)
            continue;
        sequence.addEvent (tempoEvent (effective, (double) (point.tick - origin)));
        lastWritten = effective;
    }
    return sequence;
}

juce::MidiMessageSequence clipSequence (const std::vector<engine::Chunk>& chunks, int numerator, int denominator,
                                        const engine::TempoMap& map, double hostBpm)
{
    const auto bar = barTicks (numerator, denominator);
    std::int64_t firstStart = -1;
    // Silence markers count towards the clip's start although they add no notes below, so leading
    // silence in the clip is kept.
    for (const auto& chunk : chunks)
        if (isMidiChunk (chunk) && (firstStart < 0 || chunk.key.tickStart < firstStart))
            firstStart = chunk.key.tickStart;
    // Rounds down to a bar line: in 4/4 a bar is 3840 ticks, so a start at 5000 gives 5000 - 1160
    // = 3840.
    const std::int64_t origin = firstStart > 0 ? firstStart - firstStart % bar : 0;

    std::vector<NoteEvent> notes;
    for (const auto& chunk : chunks)
        if (isMidiChunk (chunk) && ! chunk.silenceMarker)
            appendNoteEvents (chunk, notes);
    for (auto& note : notes)
        note.tick -= origin;
    notes.erase (std::remove_if (notes.begin(), notes.end(), [] (const NoteEvent& n) { return n.tick < 0; }),
                 notes.end());
    if (notes.empty())
        return {};
    // Stable, so events on one tick keep their decoded order; swapping a note-off with the note-on
    // that follows it would change the notes.
    std::stable_sort (notes.begin(), notes.end(),
                      [] (const NoteEvent& a, const NoteEvent& b) { return a.tick < b.tick; });

    auto sequence = tempoSequence (numerator, denominator, map, hostBpm, origin);
    for (const auto& note : notes)
        sequence.addEvent (
            juce::MidiMessage (note.status, note.data1, note.data2, (double) std::min (note.tick, maxFileTick)));
    sequence.updateMatchedPairs();
    return sequence;
}

juce::MidiMessageSequence tempoMapSequence (int numerator, int denominator, const engine::TempoMap& map, double hostBpm)
{
    auto sequence = tempoSequence (numerator, denominator, map, hostBpm, 0);
    const std::int64_t lastTick = map.isEmpty() ? 0 : map.getPoints().back().tick;
    // A map without points still gets one bar of length.
    const auto end =
        juce::jlimit<std::int64_t> (0, maxFileTick, std::max (barTicks (numerator, denominator), lastTick));
    sequence.addEvent (juce::MidiMessage::endOfTrack().withTimeStamp ((double) end));
    return sequence;
}

juce::String barText (std::int64_t minStart, std::int64_t maxEnd, std::int64_t ticksPerBar)
{
    const auto first = minStart / ticksPerBar;
    // maxEnd is exclusive: ticks 0 to 7680 with 3840 per bar end in bar 7679 / 3840 = 1, which
    // gives bars 1-2. The max keeps an empty range in its starting bar.
    const auto last = std::max (maxEnd - 1, minStart) / ticksPerBar;
    if (first < last)
        return "bars " + juce::String (first + 1) + "-" + juce::String (last + 1);
    return "bar " + juce::String (first + 1);
}

juce::MemoryBlock smfBytes (const juce::MidiMessageSequence& sequence)
{
    juce::MidiFile file;
    file.setTicksPerQuarterNote (ticksPerQuarter);
    file.addTrack (sequence);
    juce::MemoryOutputStream out;
    file.writeTo (out, 0);
    return out.getMemoryBlock();
}

bool writeSequence (const juce::MidiMessageSequence& sequence, const juce::File& target)
{
    const auto bytes = smfBytes (sequence);
    for (int attempt = 0; attempt < writeAttempts; ++attempt)
    {
        // The bytes go to a temporary sibling renamed over the target: a full disk or a failed write leaves the
        // previous file (or none), never a truncated one under the name the DAW is handed.
        if (engine::createDirectoryTree (target.getParentDirectory()) &&
            engine::writeFileAtomically (target, bytes.getData(), bytes.getSize()))
            return true;
    }
    return false;
}
} // namespace kestrove::rewrite::mididrag
