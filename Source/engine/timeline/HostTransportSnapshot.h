#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace kestrove::rewrite
{

struct CaptureStatus;

/** The host transport as the audio callback saw it at the start of its last block. Published once per
    block under a sequence word (CaptureStatus::snapshot) and read by any thread with readHostSnapshot. */
struct HostTransportSnapshot
{
    double bpm = 120.0;
    double ppqPosition = 0.0;
    bool isPlaying = false;
    bool isLooping = false;
    double loopStartPpq = 0.0;
    double loopEndPpq = 0.0;
    std::int32_t timeSigNumerator = 4;
    std::int32_t timeSigDenominator = 4;
};

/** Ties a capture ring frame (counted in write-total units, -1 = none) to the musical position of that frame. */
struct CaptureAnchor
{
    std::int64_t frame = -1;
    double ppq = 0.0;
};

/** Any thread; never takes a lock. */
HostTransportSnapshot readHostSnapshot (const CaptureStatus& status) noexcept;

/** Audio thread, first thing in every block: merges what the play head reports (nothing when the
    optional is empty) into the previous snapshot and republishes it. Allocates nothing, locks nothing. */
void publishHostSnapshot (CaptureStatus& status,
                          const juce::Optional<juce::AudioPlayHead::PositionInfo>& position) noexcept;

/** Same, asking the play head (which may be null) for its position first. */
void publishHostSnapshot (CaptureStatus& status, const juce::AudioPlayHead* playHead);

/** True when a time signature may be published: both parts in 1..64 and the denominator a power of two. */
bool isValidTimeSignature (int numerator, int denominator) noexcept;

} // namespace kestrove::rewrite
