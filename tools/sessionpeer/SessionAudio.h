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
        file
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

/** What a transport command asks of the audio thread. */
enum class PassKind
{
    /** Stand still at the beat. */
    locate,
    /** Play from one beat to another. */
    play,
    /** Play from one beat to another, and write exactly those blocks to the output file. */
    render
};

/** The audio side of the driver: an audio thread that calls processBlock in real time, block after block, on a
    scripted play head, with the chosen input; and, when an output file is given, a ring the audio thread fills
    during render passes and a writer thread that writes it to a 32-bit float WAV file. The input follows the
    transport: a pass from beat B reads the input from B's frame on. */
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
    const ChunkTimes& chunkTimes() const noexcept { return times; }

    std::int64_t blocksRendered() const noexcept { return blocks.load(); }
    std::int64_t framesDropped() const noexcept { return dropped.load(); }
    double currentBeat() const noexcept { return beat.load(); }
    bool isPlaying() const noexcept { return playing.load(); }

private:
    class AudioThread;
    class WriterThread;

    void renderOneBlock();
    void takePassRequest();
    void standStill (double atBeat);
    void fillInput (int numSamples);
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
    juce::AudioBuffer<float> io;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> inputFile;
    std::mt19937 random;
    std::int64_t inputFrame = 0;

    juce::AbstractFifo fifo;
    juce::AudioBuffer<float> ring;
    std::unique_ptr<juce::AudioFormatWriter> writer;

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
    ChunkTimes times;

    std::unique_ptr<AudioThread> audioThread;
    std::unique_ptr<WriterThread> writerThread;
};

} // namespace kestrove::rewrite::sessionpeer
