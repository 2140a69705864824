#pragma once

#include "engine/chunks/Chunk.h"
#include "engine/timeline/TempoMap.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace kestrove::rewrite::mididrag
{
/** Standard MIDI files dragged out of the window: a MIDI clip (or a lane's whole MIDI stream) and the session's
    tempo map. Files are format 0, one track, 960 ticks per quarter note. Pure functions but the write. */

constexpr int ticksPerQuarter = 960;
constexpr const char* folderName = "midi-export";
constexpr const char* fallbackAuthor = "Tavorine";
/** A write that fails is tried once more. */
constexpr int writeAttempts = 2;

/** A note-on or note-off at an absolute session tick. */
struct NoteEvent
{
    std::int64_t tick = 0;
    std::uint8_t status = 0, data1 = 0, data2 = 0;
};

/** The note events of one MIDI chunk at absolute ticks, appended to out. A payload that breaks any rule of the
    MIDI chunk format (size, record lengths, offsets, record count, trailing bytes) contributes nothing; every
    message but a three-byte note-off or note-on is dropped. */
void appendNoteEvents (const engine::Chunk& chunk, std::vector<NoteEvent>& out);

/** The bar length in ticks for the time signature; at least 1. */
std::int64_t barTicks (int numerator, int denominator);

/** The exponent of the time-signature meta event: the smallest p with 2^p >= denominator (0 for 1 or less). */
int denominatorPower (int denominator);

/** Microseconds per quarter note of a tempo event, with the clamps of the file format's tempo range. */
int microsPerQuarter (double bpm);

/** The time signature at 0, the tempo in force at origin (the host bpm when the map is empty) at 0, and every
    later tempo change of the map after origin, at its tick less origin. */
juce::MidiMessageSequence tempoSequence (int numerator, int denominator, const engine::TempoMap& map, double hostBpm,
                                         std::int64_t origin);

/** The clip: the tempo part from the clip's bar and its note events, shifted so the file starts at that bar,
    with note pairs matched (a second note-on of a sounding note first ends it). Empty when no note survives. */
juce::MidiMessageSequence clipSequence (const std::vector<engine::Chunk>& chunks, int numerator, int denominator,
                                        const engine::TempoMap& map, double hostBpm);

/** The session's tempo map alone, ending one bar in or at its last point, whichever is later. */
juce::MidiMessageSequence tempoMapSequence (int numerator, int denominator, const engine::TempoMap& map,
                                            double hostBpm);

/** "bar N" or "bars N-M" (from 1) for the clip's chunks; the first and last bar the clip touches. */
juce::String barText (std::int64_t minStart, std::int64_t maxEnd, std::int64_t ticksPerBar);

/** The file's bytes: header "MThd", format 0, one track, 960 ticks per quarter note. */
juce::MemoryBlock smfBytes (const juce::MidiMessageSequence& sequence);

/** Writes the sequence to target so that no half-written file is ever left under its name (the parent folder
    is created); two attempts. */
bool writeSequence (const juce::MidiMessageSequence& sequence, const juce::File& target);
} // namespace kestrove::rewrite::mididrag
