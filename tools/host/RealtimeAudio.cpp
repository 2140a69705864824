#include "RealtimeAudio.h"

#include <chrono>
#include <cmath>

namespace kestrove::rewrite::host
{
namespace
{
// How much output the background writer can hold before the disk catches up.
constexpr int kWriterBufferSeconds = 20;
constexpr float kSineLevel = 0.25f;

ScriptedPlayHead::Script standingScript (const RealtimeAudio::Settings& s, double atPpq, bool playing)
{
    ScriptedPlayHead::Script script;
    script.sampleRate = s.rate;
    script.bpm = s.bpm;
    script.timeSigNumerator = s.timeSigNumerator;
    script.timeSigDenominator = s.timeSigDenominator;
    script.startPpq = atPpq;
    script.playing = playing;
    return script;
}

bool readWhole (const juce::File& file, juce::AudioBuffer<float>& into)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return false;
    into.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    return reader->read (&into, 0, (int) reader->lengthInSamples, 0, true, true);
}
} // namespace

RealtimeAudio::RealtimeAudio (juce::AudioPluginInstance& instance, const Settings& s)
    : plugin (instance), settings (s), playHead (standingScript (s, 0.0, false))
{
    if (settings.input != juce::File() && ! readWhole (settings.input, inputAudio))
    {
        failure = "could not read input " + settings.input.getFullPathName();
        return;
    }
    const int outputs = plugin.getTotalNumOutputChannels();
    if (settings.output != juce::File())
    {
        settings.output.deleteFile();
        auto stream = settings.output.createOutputStream();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> wavWriter (
            stream == nullptr ? nullptr
                              : wav.createWriterFor (stream.get(), settings.rate, (unsigned) outputs, 32, {}, 0));
        if (wavWriter == nullptr)
        {
            failure = "could not write output " + settings.output.getFullPathName();
            return;
        }
        stream.release(); // the writer owns it now
        writerThread.startThread();
        writer = std::make_unique<juce::AudioFormatWriter::ThreadedWriter> (wavWriter.release(), writerThread,
                                                                            (int) settings.rate * kWriterBufferSeconds);
    }

    plugin.setPlayHead (&playHead);
    plugin.setRateAndBufferSizeDetails (settings.rate, settings.block);
    plugin.prepareToPlay (settings.rate, settings.block);
    io.setSize (juce::jmax (plugin.getTotalNumInputChannels(), outputs), settings.block);
    midi.ensureSize (4096);
    thread = std::thread ([this] { run(); });
}

RealtimeAudio::~RealtimeAudio()
{
    if (! thread.joinable())
        return;
    stopping.store (true);
    thread.join();
    plugin.releaseResources();
    plugin.setPlayHead (nullptr);
    writer.reset(); // writes what it still holds and closes the file
    writerThread.stopThread (10000);
}

void RealtimeAudio::play (double fromPpq, double toPpq)
{
    requestFrom.store (fromPpq);
    requestTo.store (toPpq);
    requestPlay.store (true);
    requestSequence.fetch_add (1, std::memory_order_release);
}

void RealtimeAudio::stop()
{
    requestPlay.store (false);
    requestSequence.fetch_add (1, std::memory_order_release);
}

void RealtimeAudio::takeRequest()
{
    const int sequence = requestSequence.load (std::memory_order_acquire);
    if (sequence == takenSequence)
        return;
    const bool startPlaying = requestPlay.load();
    const double from = requestFrom.load(), to = requestTo.load();
    // A request written while this one was read is taken whole at the next block.
    if (requestSequence.load (std::memory_order_acquire) != sequence)
        return;
    takenSequence = sequence;
    playHead = ScriptedPlayHead (standingScript (settings, startPlaying ? from : playHead.ppq(), startPlaying));
    stopAtPpq = to;
}

void RealtimeAudio::fillInput (int numSamples)
{
    io.clear();
    if (! playing.load())
        return;
    const auto start = playHead.samplePosition();
    for (int ch = 0; ch < io.getNumChannels(); ++ch)
    {
        auto* out = io.getWritePointer (ch);
        for (int i = 0; i < numSamples; ++i)
        {
            const auto frame = start + i;
            if (inputAudio.getNumSamples() > 0)
            {
                if (frame >= 0 && frame < inputAudio.getNumSamples())
                    out[i] = inputAudio.getSample (juce::jmin (ch, inputAudio.getNumChannels() - 1), (int) frame);
            }
            else if (settings.sineHz > 0.0)
                out[i] = kSineLevel * (float) std::sin (juce::MathConstants<double>::twoPi * settings.sineHz *
                                                        (double) frame / settings.rate);
        }
    }
}

void RealtimeAudio::run()
{
    using Clock = std::chrono::steady_clock;
    const auto blockTime = std::chrono::duration<double> (settings.block / settings.rate);
    const auto begin = Clock::now();
    juce::int64 blocks = 0;
    while (! stopping.load())
    {
        const auto due = begin + std::chrono::duration_cast<Clock::duration> (blockTime * (double) blocks);
        if (Clock::now() > due + std::chrono::duration_cast<Clock::duration> (blockTime))
            late.fetch_add (1);
        else
            std::this_thread::sleep_until (due);
        ++blocks;

        takeRequest();
        const bool wasPlaying = playHead.getPosition()->getIsPlaying();
        playing.store (wasPlaying);
        appliedSequence.store (takenSequence);
        fillInput (settings.block);
        midi.clear();
        plugin.processBlock (io, midi);
        if (wasPlaying && writer != nullptr && writer->write (io.getArrayOfReadPointers(), settings.block))
            written.fetch_add (settings.block);
        playHead.advance (settings.block);
        position.store (playHead.ppq());
        if (wasPlaying && playHead.ppq() >= stopAtPpq)
        {
            playHead = ScriptedPlayHead (standingScript (settings, playHead.ppq(), false));
            playing.store (false);
        }
    }
}
} // namespace kestrove::rewrite::host
