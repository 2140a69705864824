/*
 * Runs plug-in instances against the clock on one shared transport. The constructor opens every
 * lane (input read whole, output writer made) and only then prepares the instances and starts the
 * audio thread. Each block, run() takes a pending transport request, then fills, processes and
 * records the active lanes in turn. After the start, the play head, takenSequence and stopAtPpq
 * are changed by the audio thread alone; the message thread reaches it through atomics and each
 * lane's key queue.
 */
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

// A transport change builds a whole new play head from such a script, so the tempo and time
// signature stay those of the settings.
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
    : RealtimeAudio (std::vector<Track> { Track { &instance, s.sineHz, s.input, s.output } }, s)
{
}

// If a lane fails to open, the constructor returns with `failure` set and start() is not reached:
// no instance is prepared and no audio thread exists.
RealtimeAudio::RealtimeAudio (const std::vector<Track>& tracks, const Settings& s)
    : settings (s), playHead (standingScript (s, 0.0, false))
{
    for (const auto& track : tracks)
    {
        lanes.push_back (std::make_unique<Lane>());
        lanes.back()->track = track;
    }
    for (auto& lane : lanes)
        if (! openLane (*lane))
            return;
    start();
}

bool RealtimeAudio::openLane (Lane& lane)
{
    const auto& track = lane.track;
    if (track.input != juce::File() && ! readWhole (track.input, lane.inputAudio))
    {
        failure = "could not read input " + track.input.getFullPathName();
        return false;
    }
    const int outputs = track.plugin->getTotalNumOutputChannels();
    if (track.output != juce::File())
    {
        // createOutputStream appends to a file that exists, so an earlier recording has to go
        // first.
        track.output.deleteFile();
        auto stream = track.output.createOutputStream();
        juce::WavAudioFormat wav;
        // The stream is passed without giving up ownership, because createWriterFor takes it over
        // only on success; on failure the unique_ptr still frees it.
        std::unique_ptr<juce::AudioFormatWriter> wavWriter (
            stream == nullptr ? nullptr
                              : wav.createWriterFor (stream.get(), settings.rate, (unsigned) outputs, 32, {}, 0));
        if (wavWriter == nullptr)
        {
            failure = "could not write output " + track.output.getFullPathName();
            return false;
        }
        stream.release(); // the writer owns it now
        if (! writerThread.isThreadRunning())
            writerThread.startThread();
        // The size is in samples per channel: at 48000 Hz, 48000 * 20 = 960000.
        lane.writer = std::make_unique<juce::AudioFormatWriter::ThreadedWriter> (
            wavWriter.release(), writerThread, (int) settings.rate * kWriterBufferSeconds);
    }
    // processBlock reads its input from and writes its output to the same buffer, so it needs the
    // larger channel count: 1 in and 2 out give 2 channels.
    lane.io.setSize (juce::jmax (track.plugin->getTotalNumInputChannels(), outputs), settings.block);
    lane.midi.ensureSize (4096);
    return true;
}

// Every instance is prepared before the thread starts, since the first block may process all of
// them at once.
void RealtimeAudio::start()
{
    for (auto& lane : lanes)
    {
        auto& plugin = *lane->track.plugin;
        plugin.setPlayHead (&playHead);
        plugin.setRateAndBufferSizeDetails (settings.rate, settings.block);
        plugin.prepareToPlay (settings.rate, settings.block);
    }
    thread = std::thread ([this] { run(); });
}

// Call it only once the audio thread no longer processes the lane. The instance may outlive this
// object, so its pointer to our play head is cleared.
void RealtimeAudio::release (Lane& lane)
{
    lane.track.plugin->releaseResources();
    lane.track.plugin->setPlayHead (nullptr);
    lane.writer.reset(); // writes what it still holds and closes the file
}

RealtimeAudio::~RealtimeAudio()
{
    if (! thread.joinable())
        return;
    stopping.store (true);
    thread.join();
    // The exchange skips lanes removeTrack has already released. The writers are clients of
    // writerThread, so they are closed before it stops.
    for (auto& lane : lanes)
        if (lane->active.exchange (false))
            release (*lane);
    writerThread.stopThread (10000);
}

// The lane stays in the vector, so the indices of the other tracks do not shift; a second call for
// the same index does nothing.
void RealtimeAudio::removeTrack (int index)
{
    if (index < 0 || index >= (int) lanes.size() || ! lanes[(size_t) index]->active.exchange (false))
        return;
    // Two finished blocks after the flag was set: the one that may have read it before is over too.
    const auto seen = blocksDone.load();
    // With 10 blocks seen, the one under way makes 11, and the next, which began after the flag
    // was cleared, makes 12.
    while (thread.joinable() && ! stopping.load() && blocksDone.load() < seen + 2)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    release (*lanes[(size_t) index]);
}

void RealtimeAudio::play (double fromPpq, double toPpq)
{
    requestFrom.store (fromPpq);
    requestTo.store (toPpq);
    requestPlay.store (true);
    // The release pairs with the acquire in takeRequest: whoever sees the new number also sees the
    // values stored before it.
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
    // A stop keeps the position reached; play (4, 8) jumps to 4 and sets the end to 8.
    playHead = ScriptedPlayHead (standingScript (settings, startPlaying ? from : playHead.ppq(), startPlaying));
    stopAtPpq = to;
}

// Only three-byte messages fit a slot: a note-on is queued, a two-byte program change is refused.
// When the queue is full, forEach runs no iteration and the result stays false. The slot becomes
// visible to the audio thread only after its bytes are copied.
bool RealtimeAudio::sendMidi (int index, const juce::MidiMessage& message)
{
    if (index < 0 || index >= (int) lanes.size() || message.getRawDataSize() != 3)
        return false;
    auto& lane = *lanes[(size_t) index];
    bool queued = false;
    lane.keys.write (1).forEach (
        [&] (int i)
        {
            std::copy (message.getRawData(), message.getRawData() + 3, lane.keyBytes[(size_t) i].begin());
            queued = true;
        });
    return queued;
}

void RealtimeAudio::takeKeys (Lane& lane)
{
    // The slots are handed back when `read` goes out of scope, after the events have been copied
    // into lane.midi.
    const auto read = lane.keys.read (lane.keys.getNumReady());
    read.forEach ([&] (int i) { lane.midi.addEvent (lane.keyBytes[(size_t) i].data(), 3, 0); });
}

void RealtimeAudio::fillInput (Lane& lane, int numSamples)
{
    auto& io = lane.io;
    // The buffer still holds the last block's output. Clearing it also gives the silence used
    // while stopped and outside the file's range.
    io.clear();
    if (! playing.load())
        return;
    const auto& inputAudio = lane.inputAudio;
    const auto start = playHead.samplePosition();
    for (int ch = 0; ch < io.getNumChannels(); ++ch)
    {
        auto* out = io.getWritePointer (ch);
        for (int i = 0; i < numSamples; ++i)
        {
            const auto frame = start + i;
            if (inputAudio.getNumSamples() > 0)
            {
                // Channels beyond the file's repeat its last one, so a mono file feeds both sides
                // of a stereo input.
                if (frame >= 0 && frame < inputAudio.getNumSamples())
                    out[i] = inputAudio.getSample (juce::jmin (ch, inputAudio.getNumChannels() - 1), (int) frame);
            }
            else if (lane.track.sineHz > 0.0)
                out[i] = kSineLevel * (float) std::sin (juce::MathConstants<double>::twoPi * lane.track.sineHz *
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
        // Due times count from `begin`, not from the last wake-up, so errors do not add up. Blocks
        // of 512 at 48000 last 10.67 ms: block 3 is due at 32 ms and counts as late after 42.67
        // ms, when it runs without sleeping.
        const auto due = begin + std::chrono::duration_cast<Clock::duration> (blockTime * (double) blocks);
        if (Clock::now() > due + std::chrono::duration_cast<Clock::duration> (blockTime))
            late.fetch_add (1);
        else
            std::this_thread::sleep_until (due);
        ++blocks;

        takeRequest();
        const bool wasPlaying = playHead.getPosition()->getIsPlaying();
        // `playing` is set before the sequence is marked applied, so a play does not stop counting
        // as pending before it counts as playing.
        playing.store (wasPlaying);
        appliedSequence.store (takenSequence);
        bool wroteFirst = false;
        for (size_t i = 0; i < lanes.size(); ++i)
        {
            auto& lane = *lanes[i];
            if (! lane.active.load())
                continue;
            fillInput (lane, settings.block);
            lane.midi.clear();
            takeKeys (lane);
            lane.track.plugin->processBlock (lane.io, lane.midi);
            // `i == 0` stands last so that every lane is written while only the first one's frames
            // are counted. write() returns false when its buffer is full, and that block is not
            // counted.
            if (wasPlaying && lane.writer != nullptr &&
                lane.writer->write (lane.io.getArrayOfReadPointers(), settings.block) && i == 0)
                wroteFirst = true;
        }
        if (wroteFirst)
            written.fetch_add (settings.block);
        // Counted only after the last lane, because removeTrack takes a finished block to mean no
        // lane is still in use.
        blocksDone.fetch_add (1);
        playHead.advance (settings.block);
        position.store (playHead.ppq());
        // Tested after the block, so the end is rounded up to a whole block, and a play whose end
        // is not past its start still runs one block.
        if (wasPlaying && playHead.ppq() >= stopAtPpq)
        {
            playHead = ScriptedPlayHead (standingScript (settings, playHead.ppq(), false));
            playing.store (false);
        }
    }
}
} // namespace kestrove::rewrite::host
