#pragma once

#include "playhead/ScriptedPlayHead.h"
#include "sessionpeer/ChunkTimes.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace kestrove::rewrite
{
class PluginProcessor;
}

namespace kestrove::rewrite::sessionpeer
{

/** What the instance hears on its input. */
struct InputSource
{
    enum class Kind
    {
        silence,
        noise,
        chirp,
        sine,
        file,
        /** Silence, and the fixed note pattern (notePatternAt) on its MIDI input. */
        notes
    };

    Kind kind = Kind::silence;
    /** Besides the audio, a MIDI note on every beat of a pass, held for half a beat. */
    bool beatNotes = false;
    unsigned seed = 1;
    double sineHz = 440.0;
    juce::File file;
};

/** The transport the DAW would run: rate, block size, tempo, and the beats between which it plays. */
struct TransportScript
{
    double sampleRate = 48000.0;
    int blockSize = 512;
    double bpm = 120.0;
    double startBeat = 0.0;
    /** Playing stops here; below 0 it never stops. */
    double stopBeat = -1.0;
};

/** The fixed note pattern a "notes" input plays: on every beat b a note-on of note 60 + b % 12 (velocity 100,
    channel 1) at the beat, and its note-off half a beat later. */
struct PatternNote
{
    std::int64_t tick = 0;
    std::uint8_t status = 0;
    std::uint8_t note = 0;
    std::uint8_t velocity = 0;
};
/** The pattern's events in [fromTick, toTick), in order (ticks of 960 a beat). */
std::vector<PatternNote> notePatternIn (std::int64_t fromTick, std::int64_t toTick);

/** One MIDI event the instance sent out during a render pass: the tick of its sample and its three bytes. */
struct MidiLogItem
{
    std::int64_t tick = 0;
    std::array<std::uint8_t, 3> bytes {};
};

/** What a transport command asks of the audio thread. */
enum class PassKind
{
    /** Stand still at the beat. */
    locate,
    /** Play from one beat to another. */
    play,
    /** Play from one beat to another, and write exactly those blocks to the output file. */
    render,
    /** Play from one beat to another as fast as the instance takes the blocks, as a DAW's offline render (an
        export) does: the instance is told it renders offline for the pass and back in real time at its end. */
    bounce
};

/** The audio side of the driver: an audio thread that calls processBlock in real time, block after block, on a
    scripted play head, with the chosen input; and, when an output file is given, a ring the audio thread fills
    during render passes and a writer thread that writes it to a 32-bit float WAV file, with the MIDI the
    instance sent out in those passes written beside it (the output's name with ".midi.txt": one line
    "TICK STATUS DATA1 DATA2" per event, decimal). The input follows the transport: a pass from beat B reads the
    input from B's frame on. */
class SessionAudio
{
public:
    static constexpr float inputLevel = 0.25f;

    SessionAudio (PluginProcessor& processor, TransportScript transport, InputSource input,
                  const juce::File& outputFile);
    ~SessionAudio();

    /** False (with a reason) when the input file cannot be read or the output file cannot be opened. */
    bool start (juce::String& error);
    /** Stops the audio thread, then writes what the ring still holds and closes the file. */
    void stop();

    /** Any thread: the audio thread takes the pass at its next block. Beats below 0 stop nowhere. */
    void requestPass (PassKind kind, double fromBeat, double toBeat);

    /** Beats [start, end) the peer lane's published window of the slot (1..5) covers; end 0 without one. */
    double windowStartBeat (int slot) const noexcept { return windowStart[(std::size_t) slot - 1].load(); }
    double windowEndBeat (int slot) const noexcept { return windowEnd[(std::size_t) slot - 1].load(); }
    const ChunkTimes& chunkTimes() const noexcept { return *times; }
    /** The same record for stampers that may outlive this object (the processor's links). */
    std::shared_ptr<ChunkTimes> sharedChunkTimes() const { return times; }
    /** The same for the window of the Hub stream a receiving track plays. */
    double receiveWindowStartBeat() const noexcept { return receiveWindow[0].load(); }
    double receiveWindowEndBeat() const noexcept { return receiveWindow[1].load(); }

    std::int64_t blocksRendered() const noexcept { return blocks.load(); }
    std::int64_t framesDropped() const noexcept { return dropped.load(); }
    double currentBeat() const noexcept { return beat.load(); }
    bool isPlaying() const noexcept { return playing.load(); }
    /** Audio thread: a bounce pass is running, so the next block is due at once. */
    bool isBouncing() const noexcept { return bouncing; }

private:
    class AudioThread;
    class WriterThread;

    void renderOneBlock();
    void takePassRequest();
    void standStill (double atBeat);
    void fillInput (int numSamples);
    void fillNotes (int numSamples);
    void logMidiOut (int numSamples);
    void addBeatNotes (int numSamples);
    void noteBlock (std::int64_t firstFrame, int numSamples, bool capturing);
    void writePending (bool all);
    double samplesPerBeat() const noexcept { return transport.sampleRate * 60.0 / transport.bpm; }

    PluginProcessor& processor;
    const TransportScript transport;
    const InputSource input;
    const juce::File outputFile;

    /** One object for the life of the audio: passes assign it a new script, the processor keeps its address. */
    std::unique_ptr<host::ScriptedPlayHead> playHead;
    /** Audio thread: where the current pass stops (below 0: nowhere), and whether its blocks go to the file. */
    double passStop = -1.0;
    bool writing = false;
    bool bouncing = false;
    juce::AudioBuffer<float> io;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> inputFile;
    std::mt19937 random;
    std::int64_t inputFrame = 0;

    juce::AbstractFifo fifo;
    juce::AudioBuffer<float> ring;
    std::unique_ptr<juce::AudioFormatWriter> writer;

    static constexpr int midiLogCapacity = 4096;
    juce::AbstractFifo midiFifo { midiLogCapacity };
    std::array<MidiLogItem, midiLogCapacity> midiRing {};
    std::unique_ptr<juce::FileOutputStream> midiLog;

    std::atomic<std::int64_t> blocks { 0 };
    std::atomic<std::int64_t> dropped { 0 };
    std::atomic<double> beat { 0.0 };
    std::atomic<bool> playing { false };

    std::atomic<bool> passRequested { false };
    std::atomic<int> requestedKind { 0 };
    std::atomic<double> requestedFrom { 0.0 };
    std::atomic<double> requestedTo { -1.0 };

    std::array<std::atomic<double>, ChunkTimes::slots> windowStart {};
    std::array<std::atomic<double>, ChunkTimes::slots> windowEnd {};
    std::array<std::atomic<double>, 2> receiveWindow {};
    const std::shared_ptr<ChunkTimes> times = std::make_shared<ChunkTimes>();

    std::unique_ptr<AudioThread> audioThread;
    std::unique_ptr<WriterThread> writerThread;
};

} // namespace kestrove::rewrite::sessionpeer
