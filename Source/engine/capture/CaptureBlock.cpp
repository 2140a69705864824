#include "engine/capture/CaptureBlock.h"

#include <cmath>
#include <limits>

namespace kestrove::rewrite::CaptureBlock
{

namespace
{
constexpr float blockIsolatedNeighbourLevel = 0.0001f;
} // namespace

std::int64_t scrubNonFiniteSamples (CaptureStatus& status, juce::AudioBuffer<float>& buffer, int numFrames) noexcept
{
    const int n = std::min (numFrames, buffer.getNumSamples());
    std::int64_t replaced = 0;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        float* x = buffer.getWritePointer (ch);
        for (int i = 0; i < n; ++i)
        {
            // NaN fails the comparison too.
            if (! (std::abs (x[i]) <= std::numeric_limits<float>::max()))
            {
                x[i] = 0.0f;
                ++replaced;
            }
        }
    }
    if (replaced > 0)
        status.nonFiniteSamples.fetch_add (replaced, std::memory_order_relaxed);
    return replaced;
}

std::int64_t countIsolatedZeros (const juce::AudioBuffer<float>& buffer, int numFrames) noexcept
{
    const int n = std::min (numFrames, buffer.getNumSamples());
    std::int64_t count = 0;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        const float* x = buffer.getReadPointer (ch);
        for (int i = 1; i + 1 < n; ++i)
            if (x[i] == 0.0f && std::abs (x[i - 1]) > blockIsolatedNeighbourLevel &&
                std::abs (x[i + 1]) > blockIsolatedNeighbourLevel)
                ++count;
    }
    return count;
}

BlockPosition makeBlockPosition (const juce::Optional<juce::AudioPlayHead::PositionInfo>& position,
                                 const HostTransportSnapshot& published, double sampleRate) noexcept
{
    BlockPosition p;
    p.sampleRate = sampleRate;
    p.looping = published.isLooping;
    p.loopStartPpq = published.isLooping ? published.loopStartPpq : 0.0;
    p.loopEndPpq = published.isLooping ? published.loopEndPpq : 0.0;
    if (! position.hasValue())
        return p;

    // A non-finite position is carried as the host reported it: the ring neither anchors nor loops on it, and
    // the block anchor takes the published (finite) position instead.
    if (const auto ppq = position->getPpqPosition(); ppq.hasValue())
    {
        p.ppq = *ppq;
        p.ppqValid = true;
    }
    if (const auto samples = position->getTimeInSamples(); samples.hasValue())
    {
        p.hostSamplePosition = *samples;
        p.hostSamplePositionValid = true;
    }
    if (const auto bpm = position->getBpm(); bpm.hasValue())
        p.bpm = *bpm;
    return p;
}

std::int64_t push (CaptureStatus& status, CaptureRing& ring, const juce::AudioBuffer<float>& buffer, int numFrames,
                   const BlockPosition& position, double publishedPpq) noexcept
{
    status.captureSideIsolatedZeros.fetch_add (countIsolatedZeros (buffer, numFrames), std::memory_order_relaxed);
    status.probedBlocks.fetch_add (1, std::memory_order_relaxed);

    const std::int64_t before = ring.writeTotal();
    ring.pushBlock (buffer, numFrames, position);
    const std::int64_t stored = ring.writeTotal() - before;
    if (stored > 0)
        status.blockAnchor.publish (CaptureAnchor { before, publishedPpq });
    return stored;
}

void copyRingCounters (CaptureStatus& status, const CaptureRing& ring) noexcept
{
    status.capturedFrames.store (ring.writeTotal(), std::memory_order_relaxed);
    status.ringOverrunFrames.store (ring.overrunFrames(), std::memory_order_relaxed);
}

void OfflineWait::beforePush (const CaptureRing& ring, int numFrames, juce::Thread& encoder)
{
    if (gaveUp || numFrames < 1)
        return;
    encoder.notify();
    // A block that would leave the ring completely full already waits: the encoder is behind.
    if (ring.freeFrames() > numFrames)
        return;

    // Timed by the clock rather than by counting sleeps: a 1 ms sleep often lasts longer, and the host's
    // offline render must not stall for more than the bound.
    const double start = juce::Time::getMillisecondCounterHiRes();
    while (ring.freeFrames() <= numFrames && juce::Time::getMillisecondCounterHiRes() - start < maxWaitMs)
    {
        juce::Thread::sleep (1);
        encoder.notify();
    }
}

void OfflineWait::afterPush (std::int64_t stored, int numFrames, juce::Thread& encoder)
{
    encoder.notify();
    if (stored < numFrames)
        gaveUp = true;
}

} // namespace kestrove::rewrite::CaptureBlock
