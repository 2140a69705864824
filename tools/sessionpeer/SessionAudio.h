#pragma once

#include "playhead/ScriptedPlayHead.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>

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

/** The audio side of the driver: an audio thread that calls processBlock in real time, block after block, on a
    scripted play head, with the chosen input; and, when an output file is given, a ring the audio thread fills
    and a writer thread that writes it to a 32-bit float WAV file. */
class SessionAudio
{
public:
    static constexpr float inputLevel = 0.25f;

    SessionAudio (juce::AudioProcessor& processor, TransportScript transport, InputSource input,
                  const juce::File& outputFile);
    ~SessionAudio();

    /** False (with a reason) when the input file cannot be read or the output file cannot be opened. */
    bool start (juce::String& error);
    /** Stops the audio thread, then writes what the ring still holds and closes the file. */
    void stop();

    std::int64_t blocksRendered() const noexcept { return blocks.load(); }
    std::int64_t framesDropped() const noexcept { return dropped.load(); }
    double currentBeat() const noexcept { return beat.load(); }
    bool isPlaying() const noexcept { return playing.load(); }

private:
    class AudioThread;
    class WriterThread;

    void renderOneBlock();
    void fillInput (int numSamples);
    void writePending (bool all);

    juce::AudioProcessor& processor;
    const TransportScript transport;
    const InputSource input;
    const juce::File outputFile;

    std::unique_ptr<host::ScriptedPlayHead> playHead;
    std::unique_ptr<host::ScriptedPlayHead> stoppedHead;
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

    std::unique_ptr<AudioThread> audioThread;
    std::unique_ptr<WriterThread> writerThread;
};

} // namespace kestrove::rewrite::sessionpeer
