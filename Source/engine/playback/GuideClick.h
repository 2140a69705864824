#pragma once

#include "engine/timeline/TempoMap.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

namespace kestrove::rewrite::engine
{

/** A metronome track: one identical 45 ms, 1 kHz click on every beat of a tempo map from beat 0 over a span,
    cut at one hour. The plan holds only the click positions; the audio is produced block by block, so a long
    span costs no more memory than a short one. */
class GuideClick
{
public:
    static constexpr double clickSeconds = 0.045;
    static constexpr double clickPeak = 0.5;
    static constexpr double decaySeconds = 0.01;
    static constexpr double radiansPerSecond = 6283.185307179586;
    static constexpr int capSeconds = 3600;
    static constexpr std::size_t maxReservedPositions = 1048576;
    static constexpr double beatSlack = 0.000001;

    /** Click sample positions in ascending order and the file length in frames; nothing placed when empty. */
    struct Plan
    {
        std::vector<std::int64_t> positions;
        std::int64_t length = 0;
        bool truncated = false;
    };

    /** The rate the plan uses: the given one, or 48000 when it is not above 0. */
    static double effectiveRate (double sampleRate) noexcept;

    /** The beat positions over spanBeats (not finite or not above 0: an empty plan). */
    static Plan plan (const std::vector<TempoPoint>& points, double spanBeats, double sampleRate);

    /** The click: llround(rate x 0.045) samples (at least 1) of 0.5 exp(-t/0.01) sin(2 pi 1000 t). */
    static std::vector<float> makeClick (double sampleRate);

    /** Writes the clicks that fall into frames [firstFrame, firstFrame + block length) into every channel of
        block, which the caller has cleared. */
    static void renderBlock (const Plan& plan, const std::vector<float>& click, juce::AudioBuffer<float>& block,
                             std::int64_t firstFrame);

    /** The tempo at a tick: the last point at or before it, the first point before all, 120 without points;
        non-finite reads 120, then within 20..300. */
    static double bpmAt (const std::vector<TempoPoint>& points, std::int64_t tick) noexcept;
};

} // namespace kestrove::rewrite::engine
