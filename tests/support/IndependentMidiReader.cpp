/*
 * Runs a short Python script over a MIDI file and turns its printed lines into MidiFileContents.
 * The script prints one header line and then one line per message; readMidiFile() splits each line
 * into words and sorts them into header fields or events.
 */
#include "support/IndependentMidiReader.h"

#include "support/ProcessRunner.h"

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int kReadTimeoutMs = 120000;
constexpr const char* kPython = "/usr/bin/python3";

// The running time restarts at 0 for each track, so events come out track after track and their
// ticks can step back where a new track begins.
constexpr const char* kScript = R"(
import sys, mido
f = mido.MidiFile(sys.argv[1])
print("header", f.type, len(f.tracks), f.ticks_per_beat)
for track in f.tracks:
    t = 0
    for m in track:
        t += m.time
        if m.type in ("note_on", "note_off"):
            print(t, m.type, m.channel, m.note, m.velocity)
        elif m.type == "set_tempo":
            print(t, m.type, m.tempo)
        elif m.type == "time_signature":
            print(t, m.type, m.numerator, m.denominator, m.clocks_per_click, m.notated_32nd_notes_per_beat)
        else:
            print(t, m.type)
)";
} // namespace

std::vector<MidiFileEvent> MidiFileContents::ofType (const juce::String& type) const
{
    std::vector<MidiFileEvent> out;
    for (const auto& e : events)
        if (e.type == type)
            out.push_back (e);
    return out;
}

bool midiReaderAvailable()
{
    // The static keeps the first answer, so the child program runs once per process.
    static const bool available = runProcess ({ kPython, "-c", "import mido" }, kReadTimeoutMs).exitCode == 0;
    return available;
}

MidiFileContents readMidiFile (const juce::File& file)
{
    MidiFileContents contents;
    const auto result = runProcess ({ kPython, "-c", kScript, file.getFullPathName() }, kReadTimeoutMs);
    if (! result.finished || result.exitCode != 0)
    {
        contents.error = result.output;
        return contents;
    }
    for (const auto& line : juce::StringArray::fromLines (result.output))
    {
        auto words = juce::StringArray::fromTokens (line, " ", "");
        words.removeEmptyStrings();
        if (words.size() < 2)
            continue;
        // Event lines begin with a number, so the first word tells the two kinds apart.
        if (words[0] == "header" && words.size() == 4)
        {
            contents.format = words[1].getIntValue();
            contents.tracks = words[2].getIntValue();
            contents.ticksPerQuarter = words[3].getIntValue();
            continue;
        }
        MidiFileEvent event;
        event.tick = words[0].getLargeIntValue();
        event.type = words[1];
        for (int i = 2; i < words.size(); ++i)
            event.values.push_back (words[i].getIntValue());
        contents.events.push_back (std::move (event));
    }
    // The format stays at -1 until a header line is parsed, so output without one counts as not
    // read.
    contents.read = contents.format >= 0;
    return contents;
}
} // namespace kestrove::rewrite::testing
