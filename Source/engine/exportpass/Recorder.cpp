#include "engine/exportpass/Recorder.h"

#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/WorkerStop.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace kestrove::rewrite::engine::exportpass
{

namespace
{
constexpr int stopPollMs = 2;
constexpr double maxSkipSamples = 2147483647.0;

bool isActive (int s) noexcept
{
    return s == Recorder::armed || s == Recorder::recording || s == Recorder::finishing;
}

/** Creates the file, empty, only when no file of that name exists: two passes that chose the same name never
    share one file. alreadyExists tells a taken name from a folder that cannot take the file. */
bool createExclusively (const juce::File& file, bool& alreadyExists)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    alreadyExists = fd < 0 && errno == EEXIST;
    if (fd < 0)
        return false;
    ::close (fd);
    return true;
}

/** target, or its first free sibling ("name (2).ext", a blank before the number), created empty; an empty
    File when the folder cannot take it. */
juce::File reserveFreeName (const juce::File& target)
{
    if (target == juce::File() || ! createDirectoryTree (target.getParentDirectory()))
        return {};

    for (int n = 1; n <= Recorder::maxReservationAttempts; ++n)
    {
        const auto candidate = n == 1 ? target
                                      : target.getSiblingFile (target.getFileNameWithoutExtension() + " (" +
                                                               juce::String (n) + ")" + target.getFileExtension());
        bool taken = false;
        if (createExclusively (candidate, taken))
            return candidate;
        if (! taken)
            return {};
    }
    return {};
}
} // namespace

Recorder::Recorder() : juce::Thread (threadName) {}

Recorder::~Recorder()
{
    // Also an arm that was never taken: nothing will write its reserved file now.
    stopThreadAndWait();
    dropWriterAndFile();
    if (isActive (state.load()))
    {
        reason.store (recorderDestroyed);
        state.store (cancelled);
    }
    audio = AudioSide {};
    audio.lastPublished = state.load();
    settled.store (true);
}

void Recorder::stopThreadAndWait()
{
    signalThreadShouldExit();
    notify();
    const auto start = juce::Time::getMillisecondCounter();
    while (isThreadRunning())
    {
        if (juce::Time::getMillisecondCounter() - start > static_cast<juce::uint32> (stopWaitMs))
        {
            waitForWorkerExit (*this, stopWaitMs, stopName);
            break;
        }
        juce::Thread::sleep (stopPollMs);
    }
}

void Recorder::prepare()
{
    const double automatic = std::max (static_cast<double> (minimumRingFrames), ringSeconds * sampleRate);
    const int capacity = std::max (
        2, ringCapacityRequest > 0 ? ringCapacityRequest
                                   : static_cast<int> (std::isfinite (automatic) ? automatic : minimumRingFrames));
    const int channels = std::max (1, channelCount);

    ring.prepare (capacity, channels);
    channelPointers.assign (static_cast<std::size_t> (channels), nullptr);
    if (scratch.getNumChannels() != channels || scratch.getNumSamples() != scratchFrames)
        scratch.setSize (channels, scratchFrames);
    scratch.clear();

    startThread();
    prepared = true;
}

void Recorder::prepareForHost (int inputChannels, double hostSampleRate)
{
    stopThreadAndWait();
    // An arm not yet taken keeps its reservation: that pass arms with the next block.
    if (! armRequested.load())
        dropWriterAndFile();
    if (isActive (state.load()))
    {
        reason.store (devicePrepared);
        state.store (cancelled);
    }
    audio = AudioSide {};
    audio.lastPublished = state.load();
    settled.store (true);

    channelCount = std::max (1, inputChannels);
    sampleRate = hostSampleRate;
    passSampleRate.store (hostSampleRate);
    ringCapacityRequest = -1;

    if (prepared)
        prepare();
}

bool Recorder::arm (const juce::File& target)
{
    if (isActive (state.load()) || ! settled.load() || armRequested.load())
        return false;

    if (! prepared)
        prepare();

    const auto reserved = reserveFreeName (target);
    targetReserved = reserved != juce::File();
    targetFile = targetReserved ? reserved : target;
    displayFile = targetFile;
    armRequested.store (true);
    notify();
    return true;
}

void Recorder::disarm()
{
    disarmRequested.store (true);
    notify();
}

void Recorder::finish()
{
    stopRequested.store (true);
    notify();
}

void Recorder::processBlock (const juce::AudioBuffer<float>& block, bool isPlaying, double ppqStart, double bpm,
                             double hostSampleRate, bool capturing) noexcept
{
    const int published = state.load();

    // 1. The thread has settled a finishing pass.
    if (audio.state == finishing && (published == complete || published == cancelled))
    {
        audio = AudioSide {};
        audio.lastPublished = published;
    }

    // 2. Arm. The request is withdrawn only once this pass's state is published (step 8), and settled is
    // cleared first: the recorder thread reads settled, then the request, then the state, so a state it reads
    // after both belongs to this pass and never to the one before.
    const bool armTaken = armRequested.load() && ! isActive (audio.state);
    if (armTaken)
    {
        // The thread reads the ring only while a pass records or finishes, which no pass does here.
        ring.reset();
        framesCaptured.store (0);
        fileBytes.store (0);
        endPpq.store (0.0);
        reason.store (none);
        writeFailed.store (false);
        settled.store (false);
        audio.state = armed;
        audio.reason = none;
        audio.expectedPpq = 0.0;
        audio.lastPublished = unpublished;
    }

    // 3, 4. Disarm and finish.
    if (disarmRequested.exchange (false) && audio.state == armed)
        audio.state = idle;
    const bool finishTaken = stopRequested.exchange (false) && audio.state == recording;
    if (finishTaken)
        audio.state = finishing;

    if (! finishTaken)
    {
        // 5. Nothing to do while idle and published as settled.
        if (audio.state == idle &&
            (audio.lastPublished == idle || audio.lastPublished == complete || audio.lastPublished == cancelled))
            return;

        // 6. The file half could not write.
        if (writeFailed.load() && (audio.state == armed || audio.state == recording))
        {
            audio.state = cancelled;
            audio.reason = writeFailure;
        }

        // 7. The block.
        const int n = block.getNumSamples();
        if (n > 0)
        {
            const double beatsPerSample = bpm > 0.0 && hostSampleRate > 0.0 ? bpm / (hostSampleRate * 60.0) : 0.0;
            const double ppqEnd = ppqStart + n * beatsPerSample;
            // A position that is not a number makes every later comparison false, so it would hide a jump.
            const bool positionKnown = std::isfinite (ppqStart) && std::isfinite (ppqEnd);

            if (audio.state == armed)
            {
                if (isPlaying && positionKnown && ppqStart <= positionTolerance && ppqEnd > 0.0)
                {
                    if (! capturing)
                    {
                        audio.state = cancelled;
                        audio.reason = notCapturing;
                    }
                    else
                    {
                        double skip = 0.0;
                        if (ppqStart < 0.0 && bpm > 0.0 && hostSampleRate > 0.0)
                            skip = std::max (0.0, std::ceil (-ppqStart * 60.0 / bpm * hostSampleRate));
                        if (skip < maxSkipSamples && skip < n)
                        {
                            audio.state = recording;
                            audio.expectedPpq = ppqEnd;
                            push (block, static_cast<int> (skip), n);
                            endPpq.store (ppqEnd, std::memory_order_relaxed);
                        }
                    }
                }
            }
            else if (audio.state == recording)
            {
                if (! isPlaying)
                {
                    audio.state = finishing;
                }
                else if (! capturing)
                {
                    audio.state = cancelled;
                    audio.reason = notCapturing;
                }
                else if (! positionKnown || std::abs (ppqStart - audio.expectedPpq) > positionTolerance)
                {
                    audio.state = cancelled;
                    audio.reason = positionJumped;
                }
                else
                {
                    audio.expectedPpq = ppqEnd;
                    push (block, 0, n);
                    endPpq.store (ppqEnd, std::memory_order_relaxed);
                }
            }
        }
    }

    // 8. Publish.
    publish();
    if (armTaken)
        armRequested.store (false);
}

void Recorder::push (const juce::AudioBuffer<float>& block, int skip, int numSamples) noexcept
{
    const int blockChannels = block.getNumChannels();
    const int channels = std::min (blockChannels, static_cast<int> (channelPointers.size()));
    if (channels < 1)
        return;

    for (int c = 0; c < channels; ++c)
        channelPointers[static_cast<std::size_t> (c)] = block.getReadPointer (c) + skip;
    ring.pushBlock (channelPointers.data(), channels, numSamples - skip, BlockPosition {});

    if (ring.overrunFrames() >= 1 && (audio.state == armed || audio.state == recording))
    {
        audio.state = cancelled;
        audio.reason = ringOverrun;
    }
    // Display values, read for the pass's row; the state published after them orders them for a reader that
    // sees the pass end. A sequentially consistent store here would fence every block: the audio half would wait
    // for the whole block's ring writes to leave the core before it returns.
    framesCaptured.store (ring.writeTotal(), std::memory_order_relaxed);
}

void Recorder::publish() noexcept
{
    if (audio.state == audio.lastPublished)
        return;

    audio.lastPublished = audio.state;
    if (audio.state == cancelled)
        reason.store (audio.reason);
    state.store (audio.state);
    notify();
}

void Recorder::run()
{
    while (! threadShouldExit())
    {
        const int s = state.load();
        const bool quiet = (s == idle || s == complete || s == cancelled) && settled.load() && ! armRequested.load();
        wait (quiet ? -1 : drainIntervalMs);
        if (threadShouldExit())
            break;
        drain();
    }
}

void Recorder::drain()
{
    const int s = state.load();

    if (s == recording || s == finishing)
    {
        if (writer == nullptr && ! writeFailed.load())
        {
            settled.store (false);
            if (! openWriter())
            {
                writer.reset();
                output.reset();
                writeFailed.store (true);
            }
        }

        while (writer != nullptr && ring.readyFrames() > 0)
        {
            const int n = ring.read (scratch, scratchFrames, true);
            if (n < 1)
                break;
            if (! writer->writeFromFloatArrays (scratch.getArrayOfReadPointers(), scratch.getNumChannels(), n))
            {
                writer.reset();
                output.reset();
                writeFailed.store (true);
            }
        }

        if (writer != nullptr)
        {
            const auto now = static_cast<std::int64_t> (juce::Time::currentTimeMillis());
            if (now - lastSizeCheckMs >= sizeRefreshMs)
            {
                lastSizeCheckMs = now;
                refreshFileBytes();
            }

            if (state.load() == finishing && ring.readyFrames() == 0)
                closeWriter();
        }
        else if (state.load() == finishing && writeFailed.load())
        {
            dropWriterAndFile();
            reason.store (writeFailure);
            settled.store (true);
            state.store (cancelled);
        }
    }

    settleEndedPass();
}

void Recorder::closeWriter()
{
    // Destroying the writer completes the file; only then can it be checked whole.
    writer.reset();
    const bool whole = output->finish();
    output.reset();

    if (! whole)
    {
        // A disk that filled during the last writes leaves a short file: the pass has no usable file.
        dropWriterAndFile();
        reason.store (writeFailure);
        settled.store (true);
        state.store (cancelled);
        return;
    }

    refreshFileBytes();
    outputFile = juce::File();
    targetReserved = false;
    settled.store (true);
    state.store (complete);
}

void Recorder::settleEndedPass()
{
    // In this order (see processBlock, step 2): an unsettled pass whose arm has been taken, then its state.
    if (settled.load() || armRequested.load())
        return;

    const int s = state.load();
    if (s != idle && s != cancelled)
        return;

    // Disarmed, or cancelled before or while writing: nothing of the pass remains, not even its reservation.
    dropWriterAndFile();
    settled.store (true);
}

bool Recorder::openWriter()
{
    if (targetFile == juce::File())
        return false;

    if (! targetReserved)
    {
        // Arming could not reserve the name; a file that has taken it since is not this pass's to replace.
        bool taken = false;
        if (! createDirectoryTree (targetFile.getParentDirectory()) || ! createExclusively (targetFile, taken))
            return false;
        targetReserved = true;
    }

    outputFile = targetFile;
    output = std::make_unique<CheckedFileOutput> (outputFile);
    if (! output->openedOk())
        return false;

    juce::FlacAudioFormat flac;
    auto forwarding = output->createForwardingStream();
    writer.reset (flac.createWriterFor (forwarding.get(), sampleRate,
                                        static_cast<unsigned int> (std::max (1, channelCount)), bitsPerSample, {}, 0));
    if (writer == nullptr)
        return false;

    forwarding.release();
    lastSizeCheckMs = static_cast<std::int64_t> (juce::Time::currentTimeMillis());
    return true;
}

void Recorder::dropWriterAndFile()
{
    writer.reset();
    output.reset();
    if (targetReserved)
        targetFile.deleteFile();
    targetReserved = false;
    outputFile = juce::File();
}

void Recorder::refreshFileBytes()
{
    if (outputFile != juce::File())
        fileBytes.store (outputFile.getSize());
}

} // namespace kestrove::rewrite::engine::exportpass
