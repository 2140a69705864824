/*
 * Merges the play head's report into the last published transport snapshot and publishes the
 * result as one unit. Fields the host leaves out or gives in an unusable form either keep their
 * previous value (tempo, position, time signature) or are cleared (playing, loop). The merge
 * reads, changes and republishes, so it relies on a single publishing thread.
 */
#include "engine/timeline/HostTransportSnapshot.h"

#include "engine/timeline/CaptureStatus.h"

#include <cmath>

namespace kestrove::rewrite
{

namespace
{
constexpr int maxTimeSigPart = 64;
} // namespace

HostTransportSnapshot readHostSnapshot (const CaptureStatus& status) noexcept
{
    return status.snapshot.read ();
}

// A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4. The range
// check is needed as well, because 0 would pass the bit test.
bool isValidTimeSignature (int numerator, int denominator) noexcept
{
    const bool inRange =
        numerator >= 1 && numerator <= maxTimeSigPart && denominator >= 1 && denominator <= maxTimeSigPart;
    return inRange && (denominator & (denominator - 1)) == 0;
}

void publishHostSnapshot (CaptureStatus& status,
                          const juce::Optional<juce::AudioPlayHead::PositionInfo>& position) noexcept
{
    HostTransportSnapshot next = readHostSnapshot (status);

    // Without a position the transport counts as stopped and not looping, but tempo, position and
    // time signature stay as last reported.
    if (!position.hasValue ())
    {
        next.isPlaying = false;
        next.isLooping = false;
        next.loopStartPpq = 0.0;
        next.loopEndPpq = 0.0;
        status.snapshot.publish (next);
        return;
    }

    if (const auto bpm = position->getBpm (); bpm.hasValue ())
    {
        // Published as the host gives it; every reader clamps to its own limits.
        next.bpm = *bpm;
        status.tempoSeen.store (true, std::memory_order_relaxed);
    }

    // A missing or non-finite position keeps the previous one, so readers never receive NaN from
    // here.
    if (const auto ppq = position->getPpqPosition (); ppq.hasValue () && std::isfinite (*ppq))
        next.ppqPosition = *ppq;

    next.isPlaying = position->getIsPlaying ();

    // Cleared first, so a loop that is off, missing, non-finite or empty cannot leave the previous
    // block's range behind.
    next.isLooping = false;
    next.loopStartPpq = 0.0;
    next.loopEndPpq = 0.0;
    if (const auto loop = position->getLoopPoints (); position->getIsLooping () && loop.hasValue ())
    {
        if (std::isfinite (loop->ppqStart) && std::isfinite (loop->ppqEnd) && loop->ppqEnd > loop->ppqStart)
        {
            next.isLooping = true;
            next.loopStartPpq = loop->ppqStart;
            next.loopEndPpq = loop->ppqEnd;
        }
    }

    // Both parts change together or not at all: after 7/8, a reported 7/6 leaves 7/8 in place.
    if (const auto sig = position->getTimeSignature ();
        sig.hasValue () && isValidTimeSignature (sig->numerator, sig->denominator))
    {
        next.timeSigNumerator = sig->numerator;
        next.timeSigDenominator = sig->denominator;
        status.timeSigSeen.store (true, std::memory_order_relaxed);
    }

    status.snapshot.publish (next);
}

void publishHostSnapshot (CaptureStatus& status, const juce::AudioPlayHead* playHead)
{
    if (playHead == nullptr)
    {
        publishHostSnapshot (status, juce::Optional<juce::AudioPlayHead::PositionInfo> {});
        return;
    }
    publishHostSnapshot (status, playHead->getPosition ());
}

} // namespace kestrove::rewrite
