#pragma once

// Standard MIDI files read by a reader that shares no code with the product: Python's mido, run as a child
// program. Each event comes back at its absolute tick.

#include <juce_core/juce_core.h>

#include <vector>

namespace kestrove::rewrite::testing
{
struct MidiFileEvent
{
    juce::int64 tick = 0;
    /** mido's message type: "note_on", "note_off", "set_tempo", "time_signature", "end_of_track", ... */
    juce::String type;
    /** note_on / note_off: channel, note, velocity; set_tempo: microseconds per quarter; time_signature:
        numerator, denominator, clocks per click, 32nds per quarter. */
    std::vector<int> values;
};

struct MidiFileContents
{
    bool read = false;
    juce::String error;
    int format = -1;
    int tracks = 0;
    int ticksPerQuarter = 0;
    std::vector<MidiFileEvent> events;

    std::vector<MidiFileEvent> ofType (const juce::String& type) const;
};

/** Whether the reader is installed (python3 with mido). */
bool midiReaderAvailable();

MidiFileContents readMidiFile (const juce::File& file);
} // namespace kestrove::rewrite::testing
