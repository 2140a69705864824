#include "engine/exportpass/Recorder.h"

#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/WorkerStop.h"

#include <algorithm>
#include <cmath>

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
} // namespace

Recorder::Recorder() : juce::Thread (threadName) {}

Recorder::~Recorder()
{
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

    targetFile = target;
    displayFile = target;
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

    // 2. Arm.
    if (armRequested.exchange (false) && ! isActive (audio.state))
    {
        // The thread reads the ring only while a pass records or finishes, which no pass does here.
        ring.reset();
        framesCaptured.store (0);
        fileBytes.store (0);
        endPpq.store (0.0);
        reason.store (none);
        writeFailed.store (false);
        audio.state = armed;
        audio.reason = none;
        audio.expectedPpq = 0.0;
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
                            endPpq.store (ppqEnd);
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
                    endPpq.store (ppqEnd);
                }
            }
        }
    }

    // 8. Publish.
    publish();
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
    framesCaptured.store (ring.writeTotal());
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
            {
                writer.reset();
                refreshFileBytes();
                outputFile = juce::File();
                settled.store (true);
                state.store (complete);
            }
        }
        else if (state.load() == finishing && writeFailed.load())
        {
            dropWriterAndFile();
            reason.store (writeFailure);
            settled.store (true);
            state.store (cancelled);
        }
    }

    if (state.load() == cancelled && ! settled.load())
    {
        dropWriterAndFile();
        settled.store (true);
    }
}

bool Recorder::openWriter()
{
    outputFile = targetFile;
    if (outputFile == juce::File() || ! createDirectoryTree (outputFile.getParentDirectory()))
        return false;

    outputFile.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (outputFile);
    if (! stream->openedOk() || stream->getStatus().failed())
        return false;

    juce::FlacAudioFormat flac;
    writer.reset (flac.createWriterFor (stream.get(), sampleRate,
                                        static_cast<unsigned int> (std::max (1, channelCount)), bitsPerSample, {}, 0));
    if (writer == nullptr)
        return false;

    stream.release();
    lastSizeCheckMs = static_cast<std::int64_t> (juce::Time::currentTimeMillis());
    return true;
}

void Recorder::dropWriterAndFile()
{
    writer.reset();
    if (outputFile != juce::File())
        outputFile.deleteFile();
    outputFile = juce::File();
}

void Recorder::refreshFileBytes()
{
    if (outputFile != juce::File())
        fileBytes.store (outputFile.getSize());
}

} // namespace kestrove::rewrite::engine::exportpass
