#pragma once

#include "engine/capture/CaptureRing.h"
#include "engine/timeline/CaptureStatus.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite
{

/** The audio callback's capture duties for one host block, in the order processBlock runs them after it has
    published the transport snapshot. None of these allocates, locks or does I/O, except the offline wait,
    which only runs while the host renders offline. */
namespace CaptureBlock
{

/** Replaces every NaN sample, and every sample whose magnitude exceeds the largest finite float, by 0 and
    adds their number to nonFiniteSamples. Returns that number. */
std::int64_t scrubNonFiniteSamples (CaptureStatus& status, juce::AudioBuffer<float>& buffer, int numFrames) noexcept;

/** Samples exactly 0 whose two neighbours both exceed 0.0001 in magnitude, over every channel. */
std::int64_t countIsolatedZeros (const juce::AudioBuffer<float>& buffer, int numFrames) noexcept;

/** The block's position as the host reports it, with the loop as the published snapshot validated it. */
BlockPosition makeBlockPosition (const juce::Optional<juce::AudioPlayHead::PositionInfo>& position,
                                 const HostTransportSnapshot& published, double sampleRate) noexcept;

/** For a block the gate admits: the isolated-zero probe, the push into the ring, and the block anchor when the
    push added frames. Returns the frames the ring stored. */
std::int64_t push (CaptureStatus& status, CaptureRing& ring, const juce::AudioBuffer<float>& buffer, int numFrames,
                   const BlockPosition& position, double publishedPpq) noexcept;

/** After every block: the ring's write total and overrun count into the status record. */
void copyRingCounters (CaptureStatus& status, const CaptureRing& ring) noexcept;

/** Offline rendering only: the ring must never lose audio because the encoder runs behind a host that renders
    faster than real time, so the callback waits (bounded) for room and wakes the encoder. Once a push still
    came up short, waiting stops until offline rendering is entered anew. */
class OfflineWait
{
public:
    static constexpr int maxWaitMs = 4000;

    /** Offline rendering was entered anew. */
    void rearm () noexcept { gaveUp = false; }

    /** Before the push: wakes the encoder and, while the block would not leave room in the ring, sleeps 1 ms at a
        time and wakes it again, for at most maxWaitMs by the clock from the first sleep on. */
    void beforePush (const CaptureRing& ring, int numFrames, juce::Thread& encoder);

    /** After the push: wakes the encoder again and notes a short push. */
    void afterPush (std::int64_t stored, int numFrames, juce::Thread& encoder);

    bool hasGivenUp () const noexcept { return gaveUp; }

private:
    bool gaveUp = false;
};

} // namespace CaptureBlock

} // namespace kestrove::rewrite
