#include "sessionpeer/SessionAudio.h"

#include "engine/foundation/WorkerStop.h"
#include "plugin/PluginProcessor.h"

#include <chrono>
#include <cmath>

namespace kestrove::rewrite::sessionpeer
{

namespace
{
constexpr int channels = 2;
constexpr double ringSeconds = 8.0;
constexpr int writerWaitMs = 50;
constexpr double chirpLowHz = 100.0;
constexpr double chirpHighHz = 8000.0;
constexpr int wavBitsFloat = 32;
constexpr int noteChannel = 1;
constexpr int noteNumber = 60;
constexpr juce::uint8 noteVelocity = 100;
constexpr double noteBeats = 0.5;
constexpr int midiBufferBytes = 256;
} // namespace

class SessionAudio::AudioThread final : public juce::Thread
{
public:
    explicit AudioThread (SessionAudio& o) : juce::Thread ("sessionpeer audio"), owner (o) {}

    void run() override
    {
        using clock = std::chrono::steady_clock;
        const auto blockTime =
            std::chrono::duration<double> ((double) owner.transport.blockSize / owner.transport.sampleRate);
        const auto start = clock::now();
        for (std::int64_t n = 0; ! threadShouldExit(); ++n)
        {
            owner.renderOneBlock();
            // Real time: each block is due one block length after the previous one, whatever the render took.
            const auto due = start + std::chrono::duration_cast<clock::duration> (blockTime * (double) (n + 1));
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds> (due - clock::now()).count();
            if (wait > 0)
                juce::Thread::wait ((int) wait);
        }
    }

private:
    SessionAudio& owner;
};

class SessionAudio::WriterThread final : public juce::Thread
{
public:
    explicit WriterThread (SessionAudio& o) : juce::Thread ("sessionpeer writer"), owner (o) {}

    void run() override
    {
        while (! threadShouldExit())
        {
            owner.writePending (false);
            wait (writerWaitMs);
        }
    }

private:
    SessionAudio& owner;
};

SessionAudio::SessionAudio (PluginProcessor& p, TransportScript t, InputSource in, const juce::File& out)
    : processor (p), transport (t), input (in), outputFile (out), random (in.seed),
      fifo ((int) (ringSeconds * t.sampleRate))
{
    host::ScriptedPlayHead::Script script;
    script.sampleRate = transport.sampleRate;
    script.bpm = transport.bpm;
    script.startPpq = transport.startBeat;
    playHead = std::make_unique<host::ScriptedPlayHead> (script);
    passStop = transport.stopBeat;
    inputFrame = std::llround (transport.startBeat * samplesPerBeat());
    io.setSize (channels, transport.blockSize);
    midi.ensureSize (midiBufferBytes);
    ring.setSize (channels, fifo.getTotalSize());
}

SessionAudio::~SessionAudio()
{
    stop();
}

bool SessionAudio::start (juce::String& error)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    if (input.kind == InputSource::Kind::file)
    {
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (input.file));
        if (reader == nullptr)
        {
            error = "cannot read " + input.file.getFullPathName();
            return false;
        }
        inputFile.setSize (channels, (int) reader->lengthInSamples);
        reader->read (&inputFile, 0, (int) reader->lengthInSamples, 0, true, true);
    }

    if (outputFile != juce::File())
    {
        outputFile.deleteFile();
        auto stream = outputFile.createOutputStream();
        if (stream == nullptr)
        {
            error = "cannot write " + outputFile.getFullPathName();
            return false;
        }
        juce::WavAudioFormat wav;
        writer.reset (wav.createWriterFor (stream.get(), transport.sampleRate, channels, wavBitsFloat, {}, 0));
        if (writer == nullptr)
        {
            error = "cannot write WAV to " + outputFile.getFullPathName();
            return false;
        }
        stream.release(); // the writer owns it now
        writerThread = std::make_unique<WriterThread> (*this);
        writerThread->startThread();
    }

    processor.setPlayHead (playHead.get());
    playing.store (true);
    audioThread = std::make_unique<AudioThread> (*this);
    audioThread->startThread (juce::Thread::Priority::highest);
    return true;
}

void SessionAudio::stop()
{
    if (audioThread != nullptr)
    {
        engine::stopWorkerThread (*audioThread, "sessionpeer audio");
        audioThread.reset();
    }
    processor.setPlayHead (nullptr);
    if (writerThread != nullptr)
    {
        engine::stopWorkerThread (*writerThread, "sessionpeer writer");
        writerThread.reset();
    }
    writePending (true);
    writer.reset();
}

void SessionAudio::requestPass (PassKind kind, double fromBeat, double toBeat)
{
    requestedKind.store ((int) kind);
    requestedFrom.store (fromBeat);
    requestedTo.store (toBeat);
    passRequested.store (true);
}

void SessionAudio::takePassRequest()
{
    if (! passRequested.exchange (false))
        return;
    const auto kind = (PassKind) requestedKind.load();
    const auto from = requestedFrom.load();
    inputFrame = std::llround (from * samplesPerBeat());
    if (kind == PassKind::locate)
    {
        standStill (from);
        return;
    }
    host::ScriptedPlayHead::Script script;
    script.sampleRate = transport.sampleRate;
    script.bpm = transport.bpm;
    script.startPpq = from;
    *playHead = host::ScriptedPlayHead (script);
    passStop = requestedTo.load();
    writing = kind == PassKind::render && writer != nullptr;
    playing.store (true);
}

void SessionAudio::standStill (double atBeat)
{
    host::ScriptedPlayHead::Script stopped;
    stopped.sampleRate = transport.sampleRate;
    stopped.bpm = transport.bpm;
    stopped.startPpq = atBeat;
    stopped.playing = false;
    *playHead = host::ScriptedPlayHead (stopped);
    passStop = -1.0;
    writing = false;
    playing.store (false);
}

void SessionAudio::renderOneBlock()
{
    const int n = transport.blockSize;
    takePassRequest();

    // The transport stops where it is: a play head that stands still from here on.
    if (playing.load() && passStop >= 0.0 && playHead->ppq() >= passStop)
        standStill (playHead->ppq());

    const bool moving = playing.load();
    const auto firstFrame = playHead->samplePosition();
    fillInput (n);
    midi.clear();
    if (moving && input.beatNotes)
        addBeatNotes (n);
    processor.processBlock (io, midi);
    noteBlock (firstFrame, n, moving && processor.isCaptureGateOpen());
    playHead->advance (n);
    beat.store (playHead->ppq());
    blocks.fetch_add (1);

    if (! writing)
        return;
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    fifo.prepareToWrite (n, start1, size1, start2, size2);
    for (int ch = 0; ch < channels; ++ch)
    {
        if (size1 > 0)
            ring.copyFrom (ch, start1, io, ch, 0, size1);
        if (size2 > 0)
            ring.copyFrom (ch, start2, io, ch, size1, size2);
    }
    fifo.finishedWrite (size1 + size2);
    if (size1 + size2 < n)
        dropped.fetch_add (n - size1 - size2);
}

void SessionAudio::noteBlock (std::int64_t firstFrame, int numSamples, bool capturing)
{
    const auto now = ChunkTimes::nowMicros();
    if (capturing)
        times.noteCaptured (firstFrame, numSamples, samplesPerBeat(), now);

    // Between two blocks of this thread no window the mixers published can be retired: reading them is safe.
    for (int slot = 1; slot <= ChunkTimes::slots; ++slot)
    {
        double start = 0.0, end = 0.0;
        processor.getPeerSlots().withSlot (slot,
                                           [&] (engine::PeerSlot& peer)
                                           {
                                               const auto* mixer = peer.mainMixer.get();
                                               const auto* window =
                                                   mixer != nullptr ? mixer->getPublishedWindow() : nullptr;
                                               if (window == nullptr || window->samplesPerBeat <= 0.0)
                                                   return;
                                               start = (double) window->start / window->samplesPerBeat;
                                               end = (double) (window->start + window->length) / window->samplesPerBeat;
                                               if (window->chunkSet != nullptr)
                                                   for (const auto& chunk : *window->chunkSet)
                                                       times.noteHeld (slot, chunk.key.tickStart, now);
                                           });
        windowStart[(std::size_t) slot - 1].store (start);
        windowEnd[(std::size_t) slot - 1].store (end);
    }
}

void SessionAudio::fillInput (int numSamples)
{
    const double rate = transport.sampleRate;
    const double samplesPerBeat = rate * 60.0 / transport.bpm;
    std::uniform_real_distribution<float> noise (-inputLevel, inputLevel);

    for (int i = 0; i < numSamples; ++i, ++inputFrame)
    {
        float value = 0.0f;
        switch (input.kind)
        {
            case InputSource::Kind::noise:
                value = noise (random);
                break;
            case InputSource::Kind::sine:
                value = inputLevel * (float) std::sin (juce::MathConstants<double>::twoPi * input.sineHz *
                                                       (double) inputFrame / rate);
                break;
            case InputSource::Kind::chirp:
            {
                // An exponential sweep over every beat, starting again on each beat.
                const double period = samplesPerBeat / rate;
                const double t = std::fmod ((double) inputFrame, samplesPerBeat) / rate;
                const double k = std::log (chirpHighHz / chirpLowHz);
                const double phase =
                    juce::MathConstants<double>::twoPi * chirpLowHz * period / k * (std::exp (t / period * k) - 1.0);
                value = inputLevel * (float) std::sin (phase);
                break;
            }
            case InputSource::Kind::file:
                // Past its end the file is silence: the buffer still holds the last block's output.
                for (int ch = 0; ch < channels; ++ch)
                    io.setSample (ch, i,
                                  inputFrame < inputFile.getNumSamples() ? inputFile.getSample (ch, (int) inputFrame)
                                                                         : 0.0f);
                continue;
            case InputSource::Kind::silence:
                break;
        }
        for (int ch = 0; ch < channels; ++ch)
            io.setSample (ch, i, value);
    }
}

void SessionAudio::addBeatNotes (int numSamples)
{
    const double from = playHead->ppq();
    const double to = from + (double) numSamples / samplesPerBeat();
    const auto offsetOf = [&] (double atBeat)
    { return juce::jlimit (0, numSamples - 1, (int) std::llround ((atBeat - from) * samplesPerBeat())); };
    for (auto beatStart = std::ceil (from); beatStart < to; beatStart += 1.0)
        midi.addEvent (juce::MidiMessage::noteOn (noteChannel, noteNumber, noteVelocity), offsetOf (beatStart));
    for (auto noteEnd = std::ceil (from - noteBeats) + noteBeats; noteEnd < to; noteEnd += 1.0)
        midi.addEvent (juce::MidiMessage::noteOff (noteChannel, noteNumber), offsetOf (noteEnd));
}

void SessionAudio::writePending (bool all)
{
    if (writer == nullptr)
        return;
    do
    {
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        fifo.prepareToRead (fifo.getNumReady(), start1, size1, start2, size2);
        if (size1 + size2 == 0)
            return;
        if (size1 > 0)
            writer->writeFromAudioSampleBuffer (ring, start1, size1);
        if (size2 > 0)
            writer->writeFromAudioSampleBuffer (ring, start2, size2);
        fifo.finishedRead (size1 + size2);
    } while (all);
}

} // namespace kestrove::rewrite::sessionpeer
