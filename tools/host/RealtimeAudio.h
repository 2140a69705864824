#pragma once

#include "playhead/ScriptedPlayHead.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kestrove::rewrite::host
{
// The module run as a DAW runs it while its window is open: an audio thread of its own calls processBlock block
// after block in real time (paced by the clock, catching up after a late block as a DAW does after an overrun),
// on a scripted transport that stands until it is told to play. The input is a file read at the play head's
// timeline position (or a sine, or silence); what the module puts out while the transport plays is appended to
// the output file by a background writer, so the audio thread never touches the disk.
//
// Several instances are the tracks of one DAW project: one audio thread processes them one after the other each
// block on the one transport, each with its own input and its own output file.
class RealtimeAudio
{
public:
    // One track: its instance, what it hears and where what it puts out goes (the Settings' input, sine and
    // output are the first track's when the instance is given alone).
    struct Track
    {
        juce::AudioPluginInstance* plugin = nullptr;
        double sineHz = 0.0;
        juce::File input;
        juce::File output;
    };

    struct Settings
    {
        double rate = 48000.0;
        int block = 512;
        double bpm = 120.0;
        int timeSigNumerator = 4;
        int timeSigDenominator = 4;
        double sineHz = 0.0;
        juce::File input;  // read whole before the audio thread starts; none: the sine (0 Hz: silence)
        juce::File output; // 32-bit float WAV of the blocks processed while playing; none: not written
    };

    RealtimeAudio (juce::AudioPluginInstance& instance, const Settings& settings);
    RealtimeAudio (const std::vector<Track>& tracks, const Settings& settings);
    ~RealtimeAudio();

    RealtimeAudio (const RealtimeAudio&) = delete;
    RealtimeAudio& operator= (const RealtimeAudio&) = delete;

    // Why it could not start (an unreadable input, an output that cannot be made); empty when running.
    const juce::String& error() const noexcept { return failure; }

    // From the message thread: the transport plays from `fromPpq` and stops by itself once it reaches `toPpq`
    // (at the end of that block), or stops now. Taken by the audio thread at its next block.
    void play (double fromPpq, double toPpq);
    void stop();

    // Whether the transport plays (or is about to: a play not yet taken counts); where its play head is
    // (quarter notes).
    bool isPlaying() const noexcept
    {
        return playing.load() || (requestPlay.load() && appliedSequence.load() != requestSequence.load());
    }
    double ppq() const noexcept { return position.load(); }
    // From the message thread, as a DAW removing the plug-in from a track: the audio thread stops calling the
    // instance (this returns once it has), which then may be destroyed. Its output file is closed.
    void removeTrack (int index);
    // From the message thread, as a DAW's instrument track passes on a key played: track `index` gets the short
    // MIDI message at the start of its next block. False when there is no such track or its queue is full.
    bool sendMidi (int index, const juce::MidiMessage& message);
    // Frames written to the output so far, and how many blocks came later than their time.
    juce::int64 framesWritten() const noexcept { return written.load(); }
    int lateBlocks() const noexcept { return late.load(); }

private:
    struct Lane
    {
        Track track;
        juce::AudioBuffer<float> inputAudio;
        juce::AudioBuffer<float> io;
        juce::MidiBuffer midi;
        // Keys played from the message thread, taken by the audio thread without a lock.
        juce::AbstractFifo keys { 256 };
        std::array<std::array<juce::uint8, 3>, 256> keyBytes {};
        std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> writer;
        std::atomic<bool> active { true };
    };

    void start();
    bool openLane (Lane& lane);
    void run();
    void takeRequest();
    void fillInput (Lane& lane, int numSamples);
    void takeKeys (Lane& lane);
    void release (Lane& lane);

    const Settings settings;
    juce::String failure;
    std::vector<std::unique_ptr<Lane>> lanes;
    ScriptedPlayHead playHead;
    double stopAtPpq = 0.0;

    juce::TimeSliceThread writerThread { "host output writer" };
    std::atomic<juce::int64> blocksDone { 0 };

    // A request from the message thread: written whole, then published by bumping the sequence.
    std::atomic<int> requestSequence { 0 };
    std::atomic<bool> requestPlay { false };
    std::atomic<double> requestFrom { 0.0 }, requestTo { 0.0 };
    int takenSequence = 0;
    std::atomic<int> appliedSequence { 0 };

    std::atomic<bool> playing { false };
    std::atomic<double> position { 0.0 };
    std::atomic<juce::int64> written { 0 };
    std::atomic<int> late { 0 };
    std::atomic<bool> stopping { false };
    std::thread thread;
};
} // namespace kestrove::rewrite::host
