/*
 * Plays the part of a DAW for one plugin instance: a thread renders block after block through
 * processBlock, with a scripted play head and generated or file input. requestPass leaves a
 * request in atomics, and the audio thread takes it at the start of a block. Output frames and
 * MIDI events go through two rings to a writer thread, which does the file work. After each block
 * the windows published by the mixers are read for their positions and chunk times. start() sets
 * up the files before the threads, and stop() ends the audio thread before the last drain.
 */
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
// Room for the writer to fall behind: at 48000 Hz this is 384000 frames, while one writer wait of
// 50 ms lets about 2400 frames gather.
constexpr double ringSeconds = 8.0;
constexpr int writerWaitMs = 50;
constexpr double chirpLowHz = 100.0;
constexpr double chirpHighHz = 8000.0;
constexpr int wavBitsFloat = 32;
constexpr int ticksPerBeat = 960;
constexpr int patternFirstNote = 60;
constexpr int patternNotes = 12;
constexpr std::uint8_t patternVelocity = 100;
constexpr std::uint8_t noteOnStatus = 0x90;
constexpr std::uint8_t noteOffStatus = 0x80;
constexpr int midiMessageBytes = 3;
constexpr int midiBufferBytes = 4096;
constexpr int noteChannel = 1;
constexpr int noteNumber = 60;
constexpr juce::uint8 noteVelocity = 100;
constexpr double noteBeats = 0.5;
} // namespace

// Every beat from 0 on has one note, on at the beat and off half a beat later, and the pitch
// climbs through twelve notes and starts again: beat 13 plays note 61. The range is half-open, so
// an event on a boundary belongs to the range that starts there. For ticks 960 to 1920 the result
// is note 61 on at 960 and off at 1440.
std::vector<PatternNote> notePatternIn (std::int64_t fromTick, std::int64_t toTick)
{
    std::vector<PatternNote> events;
    // Starts a beat before the one holding fromTick, but never below beat 0. The range test below
    // drops whatever falls outside.
    for (auto beat = std::max<std::int64_t> (0, fromTick / ticksPerBeat - 1); beat * ticksPerBeat < toTick; ++beat)
    {
        const auto note = (std::uint8_t) (patternFirstNote + beat % patternNotes);
        for (const auto& event : { PatternNote { beat * ticksPerBeat, noteOnStatus, note, patternVelocity },
                                   PatternNote { beat * ticksPerBeat + ticksPerBeat / 2, noteOffStatus, note, 0 } })
            if (event.tick >= fromTick && event.tick < toTick)
                events.push_back (event);
    }
    return events;
}

// Drives renderOneBlock at the pace of a sound card, or without pause during a bounce. It is the
// one producer for both rings.
class SessionAudio::AudioThread final : public juce::Thread
{
public:
    explicit AudioThread (SessionAudio& o) : juce::Thread ("sessionpeer audio"), owner (o) {}

    void run() override
    {
        using clock = std::chrono::steady_clock;
        const auto blockTime =
            std::chrono::duration<double> ((double) owner.transport.blockSize / owner.transport.sampleRate);
        // Due times are counted from this fixed start and not from the previous wake, so rounding
        // waits down to whole milliseconds does not add up to drift. With 480 frames at 48000 Hz,
        // block 0 ends at 10 ms and block 99 at 1000 ms.
        auto start = clock::now();
        for (std::int64_t n = 0; ! threadShouldExit(); ++n)
        {
            owner.renderOneBlock();
            // A bounce takes the next block at once; real time counts again from where it ends.
            if (owner.isBouncing())
            {
                start = clock::now();
                // The loop's increment brings this back to 0, so the first block after the bounce
                // is due one block length after the new start.
                n = -1;
                continue;
            }
            // Real time: each block is due one block length after the previous one, whatever the render took.
            const auto due = start + std::chrono::duration_cast<clock::duration> (blockTime * (double) (n + 1));
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds> (due - clock::now()).count();
            // A late block gets no wait, so the following ones run back to back until the schedule
            // is caught up.
            if (wait > 0)
                juce::Thread::wait ((int) wait);
        }
    }

private:
    SessionAudio& owner;
};

// Keeps file writes off the audio thread, where a slow disk would delay the blocks. It empties the
// rings about every 50 ms.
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

// Sets the transport at its start beat and sizes the buffers up front, so that rendering does not
// have to grow them. The ring takes its length from the fifo, because the fifo's indices address
// it directly.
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
    // The input starts at the frame of the start beat, so generated and file input line up with
    // the timeline: with 24000 samples per beat, beat 4 is frame 96000.
    inputFrame = std::llround (transport.startBeat * samplesPerBeat());
    io.setSize (channels, transport.blockSize);
    ring.setSize (channels, fifo.getTotalSize());
    midi.ensureSize (midiBufferBytes);
}

SessionAudio::~SessionAudio()
{
    stop();
}

// On failure it fills in the error and returns false before the audio thread exists. Whatever was
// opened by then is released by stop(), which the destructor also calls.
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
        // The whole file is loaded now, so the audio thread only copies from memory. Frames are
        // used one for one with no rate conversion, and a mono file fills both channels.
        inputFile.setSize (channels, (int) reader->lengthInSamples);
        reader->read (&inputFile, 0, (int) reader->lengthInSamples, 0, true, true);
    }

    if (outputFile != juce::File())
    {
        // A JUCE output stream on an existing file appends to it, so the old file has to go first.
        outputFile.deleteFile();
        auto stream = outputFile.createOutputStream();
        if (stream == nullptr)
        {
            error = "cannot write " + outputFile.getFullPathName();
            return false;
        }
        juce::WavAudioFormat wav;
        writer.reset (wav.createWriterFor (stream.get(), transport.sampleRate, channels, wavBitsFloat, {}, 0));
        // If no writer could be made, the stream still belongs to the unique_ptr and is closed on
        // return. Ownership is given up only after this test.
        if (writer == nullptr)
        {
            error = "cannot write WAV to " + outputFile.getFullPathName();
            return false;
        }
        stream.release(); // the writer owns it now

        const auto midiFile = outputFile.withFileExtension (".midi.txt");
        midiFile.deleteFile();
        midiLog = midiFile.createOutputStream();
        if (midiLog == nullptr)
        {
            error = "cannot write " + midiFile.getFullPathName();
            return false;
        }
        writerThread = std::make_unique<WriterThread> (*this);
        writerThread->startThread();
    }

    // The play head and the playing flag are set before the thread starts, so its first block
    // already sees both.
    processor.setPlayHead (playHead.get());
    playing.store (true);
    audioThread = std::make_unique<AudioThread> (*this);
    audioThread->startThread (juce::Thread::Priority::highest);
    return true;
}

// The order matters: the producer ends first, then the writer thread, and only then does this
// thread drain the rings, so each ring has one reader at a time. The writer is reset last, which
// finishes the WAV file. A second call finds nothing left to do.
void SessionAudio::stop()
{
    if (audioThread != nullptr)
    {
        engine::stopWorkerThread (*audioThread, "sessionpeer audio");
        audioThread.reset();
    }
    // The processor holds a plain pointer to the play head this object owns, so it is cleared
    // before the object can go away.
    processor.setPlayHead (nullptr);
    if (writerThread != nullptr)
    {
        engine::stopWorkerThread (*writerThread, "sessionpeer writer");
        writerThread.reset();
    }
    writePending (true);
    writer.reset();
    midiLog.reset();
}

// The flag is stored last, so a thread that sees it set also sees the values stored before it. A
// new request made before the next block replaces the one still waiting.
void SessionAudio::requestPass (PassKind kind, double fromBeat, double toBeat)
{
    requestedKind.store ((int) kind);
    requestedFrom.store (fromBeat);
    requestedTo.store (toBeat);
    passRequested.store (true);
}

void SessionAudio::takePassRequest()
{
    // The exchange clears the flag as it reads it, so one request starts one pass.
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
    // The new play head is assigned into the existing object and not allocated anew, because the
    // processor keeps the pointer it was given in start().
    host::ScriptedPlayHead::Script script;
    script.sampleRate = transport.sampleRate;
    script.bpm = transport.bpm;
    script.startPpq = from;
    *playHead = host::ScriptedPlayHead (script);
    // A negative end means no end: the stop test in renderOneBlock skips values below 0.
    passStop = requestedTo.load();
    // Only a render pass is recorded, and only when an output file was opened. Bounces and other
    // passes leave the rings alone.
    writing = kind == PassKind::render && writer != nullptr;
    // As a DAW does around an export: the instance hears of the offline render before its first block.
    if ((kind == PassKind::bounce) != bouncing)
    {
        bouncing = kind == PassKind::bounce;
        processor.setNonRealtime (bouncing);
    }
    playing.store (true);
}

// Freezes the play head at the beat, ends recording and takes the processor out of offline mode if
// a bounce was running. Blocks keep being rendered afterwards, just with a transport that does not
// move.
void SessionAudio::standStill (double atBeat)
{
    host::ScriptedPlayHead::Script stopped;
    stopped.sampleRate = transport.sampleRate;
    stopped.bpm = transport.bpm;
    stopped.startPpq = atBeat;
    stopped.playing = false;
    *playHead = host::ScriptedPlayHead (stopped);
    // With no end set, the stop test cannot fire again until another pass begins.
    passStop = -1.0;
    writing = false;
    if (bouncing)
    {
        bouncing = false;
        processor.setNonRealtime (false);
    }
    playing.store (false);
}

// One block in a fixed order: take a request, check the end, fill input and MIDI, process, log,
// then advance. The steps before the advance rely on the play head still standing at the block's
// first frame.
void SessionAudio::renderOneBlock()
{
    const int n = transport.blockSize;
    takePassRequest();

    // The transport stops where it is: a play head that stands still from here on.
    if (playing.load() && passStop >= 0.0 && playHead->ppq() >= passStop)
        standStill (playHead->ppq());

    // Read after the end check, so the block in which a pass ends counts as standing. Ends fall on
    // block boundaries: with 512 frames and 24000 samples per beat, a pass from beat 0 to 4 runs
    // 188 blocks, or 96256 frames.
    const bool moving = playing.load();
    const auto firstFrame = playHead->samplePosition();
    // Filled even when standing still, since processBlock leaves its output in the same buffer and
    // would otherwise be fed that output again.
    fillInput (n);
    midi.clear();
    if (moving && input.kind == InputSource::Kind::notes)
        fillNotes (n);
    if (moving && input.beatNotes)
        addBeatNotes (n);
    processor.processBlock (io, midi);
    if (writing)
        logMidiOut (n);
    // A block counts as captured only when the transport moves and the capture gate is open.
    noteBlock (firstFrame, n, moving && processor.isCaptureGateOpen());
    playHead->advance (n);
    beat.store (playHead->ppq());
    blocks.fetch_add (1);

    if (! writing)
        return;
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    // The free space may wrap round the end of the ring and then comes as two runs: with 200
    // frames left before the end, a block of 512 is split into 200 and 312.
    fifo.prepareToWrite (n, start1, size1, start2, size2);
    for (int ch = 0; ch < channels; ++ch)
    {
        if (size1 > 0)
            ring.copyFrom (ch, start1, io, ch, 0, size1);
        if (size2 > 0)
            ring.copyFrom (ch, start2, io, ch, size1, size2);
    }
    fifo.finishedWrite (size1 + size2);
    // Frames that found no room are counted and lost, as waiting for the writer would hold up the
    // audio thread.
    if (size1 + size2 < n)
        dropped.fetch_add (n - size1 - size2);
}

// Stamps the chunk times and publishes, in beats, the range each mixer's window covers. It runs
// every block and offers the same chunks again and again, which works because the first stamp of a
// chunk stays.
void SessionAudio::noteBlock (std::int64_t firstFrame, int numSamples, bool capturing)
{
    const auto now = ChunkTimes::nowMicros();
    if (capturing)
        times->noteCaptured (firstFrame, numSamples, samplesPerBeat(), now);

    // Between two blocks of this thread no window the mixers published can be retired: reading them is safe.
    for (int slot = 1; slot <= ChunkTimes::slots; ++slot)
    {
        // Both stay 0 when the slot has no mixer or no usable window, so a range from an earlier
        // window does not linger.
        double start = 0.0, end = 0.0;
        processor.getPeerSlots().withSlot (slot,
                                           [&] (engine::PeerSlot& peer)
                                           {
                                               const auto* mixer = peer.mainMixer.get();
                                               const auto* window =
                                                   mixer != nullptr ? mixer->getPublishedWindow() : nullptr;
                                               if (window == nullptr || window->samplesPerBeat <= 0.0)
                                                   return;
                                               // A window starting at frame 48000 with a length of
                                               // 96000, at 24000 samples per beat, covers beats 2
                                               // to 6. The range is taken before the chunk set is
                                               // checked, so a window without chunks still reports
                                               // it.
                                               start = (double) window->start / window->samplesPerBeat;
                                               end = (double) (window->start + window->length) / window->samplesPerBeat;
                                               if (window->chunkSet == nullptr)
                                                   return;
                                               for (const auto& chunk : *window->chunkSet)
                                               {
                                                   const auto tick = chunk.key.tickStart;
                                                   // Held is stamped with the time this thread saw the
                                                   // chunk, while woken and baked use the times the
                                                   // window itself carries, so those two do not depend
                                                   // on the block length.
                                                   times->noteHeld (slot, tick, now);
                                                   times->noteStage (ChunkTimes::Stage::woken, tick,
                                                                     window->wokenAtMicros);
                                                   times->noteStage (ChunkTimes::Stage::baked, tick,
                                                                     window->publishedAtMicros);
                                               }
                                           });
        windowStart[(std::size_t) slot - 1].store (start);
        windowEnd[(std::size_t) slot - 1].store (end);
    }

    double start = 0.0, end = 0.0;
    const auto* window = processor.getHubLink().receiveMixer.getPublishedWindow();
    if (window != nullptr && window->samplesPerBeat > 0.0)
    {
        start = (double) window->start / window->samplesPerBeat;
        end = (double) (window->start + window->length) / window->samplesPerBeat;
    }
    receiveWindow[0].store (start);
    receiveWindow[1].store (end);
}

// The signal depends on inputFrame, which moves on with every sample even when the transport
// stands still. A new pass or a locate sets it again, so sine, chirp and file input match the beat
// position from there.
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
                // The generator runs on from its seed and is not reset by a pass, so a repeated
                // pass over the same beats gets different noise.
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
                // The frequency at time t is 100 * exp (k * t / period), so the sweep goes from
                // 100 Hz to 8000 Hz and passes about 894 Hz at half a beat. The phase is the
                // integral of that, and the -1 makes it start at 0 on each beat.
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
                // Goes on with the next sample of the outer loop, because both channels are
                // already written and the shared write below would replace them with 0.
                continue;
            case InputSource::Kind::silence:
            case InputSource::Kind::notes:
                break;
        }
        for (int ch = 0; ch < channels; ++ch)
            io.setSample (ch, i, value);
    }
}

// Turns the block's span into ticks, asks the pattern for its events there and places each one at
// its sample.
void SessionAudio::fillNotes (int numSamples)
{
    const double first = playHead->ppq();
    const auto fromTick = (std::int64_t) std::llround (first * ticksPerBeat);
    auto toTick = (std::int64_t) std::llround ((first + numSamples / samplesPerBeat()) * ticksPerBeat);
    // Nothing is played at or after the beat where the pass stops.
    if (passStop >= 0.0)
        toTick = std::min (toTick, (std::int64_t) std::llround (passStop * ticksPerBeat));
    for (const auto& event : notePatternIn (fromTick, toTick))
    {
        const auto sample = (int) std::llround (((double) event.tick / ticksPerBeat - first) * samplesPerBeat());
        // Rounding to ticks and back can land one sample outside the block, so the position is
        // clamped.
        midi.addEvent (juce::MidiMessage (event.status, event.note, event.velocity),
                       juce::jlimit (0, numSamples - 1, sample));
    }
}

// Runs after processBlock, so the buffer holds the instance's output, and before the play head
// advances, so ppq() is still the block's start.
void SessionAudio::logMidiOut (int numSamples)
{
    const double first = playHead->ppq();
    for (const auto event : midi)
    {
        // Only three-byte messages fit a ring item, so shorter and longer ones are left out of the
        // log.
        if (event.numBytes != midiMessageBytes || event.samplePosition >= numSamples)
            continue;
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        midiFifo.prepareToWrite (1, start1, size1, start2, size2);
        if (size1 == 0)
        {
            // The same counter as for audio frames, raised here by one for each event lost to a
            // full ring.
            dropped.fetch_add (1);
            continue;
        }
        auto& item = midiRing[(std::size_t) start1];
        // From beat 2.0, an event at sample 12000 with 24000 samples per beat falls on beat 2.5
        // and is logged as tick 2400.
        item.tick = std::llround ((first + event.samplePosition / samplesPerBeat()) * ticksPerBeat);
        std::copy (event.data, event.data + midiMessageBytes, item.bytes.begin());
        midiFifo.finishedWrite (1);
    }
}

// Adds a note on at each whole beat inside the block and its note off half a beat later. Both ends
// are worked out from the block's position alone, so a note may begin in one block and end in
// another with nothing remembered between them.
void SessionAudio::addBeatNotes (int numSamples)
{
    const double from = playHead->ppq();
    const double to = from + (double) numSamples / samplesPerBeat();
    const auto offsetOf = [&] (double atBeat)
    { return juce::jlimit (0, numSamples - 1, (int) std::llround ((atBeat - from) * samplesPerBeat())); };
    for (auto beatStart = std::ceil (from); beatStart < to; beatStart += 1.0)
        midi.addEvent (juce::MidiMessage::noteOn (noteChannel, noteNumber, noteVelocity), offsetOf (beatStart));
    // Finds the first half beat at or after the block's start: from 3.0 or 3.5 it gives 3.5, and
    // from 3.6 it gives 4.5.
    for (auto noteEnd = std::ceil (from - noteBeats) + noteBeats; noteEnd < to; noteEnd += 1.0)
        midi.addEvent (juce::MidiMessage::noteOff (noteChannel, noteNumber), offsetOf (noteEnd));
}

// Empties the rings into the files. The writer thread passes false for a single round, and stop()
// passes true to go on until no frame is left.
void SessionAudio::writePending (bool all)
{
    if (midiLog != nullptr)
    {
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        midiFifo.prepareToRead (midiFifo.getNumReady(), start1, size1, start2, size2);
        for (const auto& [start, size] : { std::pair (start1, size1), std::pair (start2, size2) })
            for (int i = start; i < start + size; ++i)
            {
                const auto& item = midiRing[(std::size_t) i];
                *midiLog << juce::String (item.tick) << " " << (int) item.bytes[0] << " " << (int) item.bytes[1] << " "
                         << (int) item.bytes[2] << "\n";
            }
        // The items are released only after they are written, so the audio thread cannot reuse
        // their places while they are being read.
        midiFifo.finishedRead (size1 + size2);
        midiLog->flush();
    }
    if (writer == nullptr)
        return;
    do
    {
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        fifo.prepareToRead (fifo.getNumReady(), start1, size1, start2, size2);
        // This is the way out of the loop when everything is wanted. It ends because stop() has
        // already ended the thread that adds frames.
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
