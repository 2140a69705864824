/*
 * Computes where metronome clicks fall on a tempo map and writes them into audio blocks. The plan
 * walks the beats once and stores rounded sample positions and a total length; renderBlock then
 * finds the clicks touching any block by binary search, so blocks can be rendered in any order.
 * The click passed to renderBlock should come from makeClick at the plan's rate, because the
 * plan's length was measured with that click. No state is kept between calls.
 */
#include "engine/playback/GuideClick.h"

#include "engine/chunks/Chunk.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::engine
{

namespace
{
constexpr double defaultRate = 48000.0;
constexpr double defaultBpm = 120.0;
constexpr double clickMinBpm = 20.0;
constexpr double clickMaxBpm = 300.0;
} // namespace

double GuideClick::effectiveRate (double sampleRate) noexcept
{
    return std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : defaultRate;
}

double GuideClick::bpmAt (const std::vector<TempoPoint>& points, std::int64_t tick) noexcept
{
    if (points.empty())
        return defaultBpm;

    double bpm = points.front().bpm;
    // Needs points in ascending tick order, as the loop stops at the first later one. With points
    // at ticks 0 and 3840, tick 3839 still reads the first and 3840 the second.
    for (const auto& point : points)
    {
        if (point.tick > tick)
            break;
        bpm = point.bpm;
    }
    return std::isfinite (bpm) ? std::clamp (bpm, clickMinBpm, clickMaxBpm) : defaultBpm;
}

GuideClick::Plan GuideClick::plan (const std::vector<TempoPoint>& points, double spanBeats, double sampleRate)
{
    Plan result;
    const double rate = effectiveRate (sampleRate);
    if (! std::isfinite (spanBeats) || ! (spanBeats > 0.0))
        return result;

    const auto maxFrames = static_cast<std::int64_t> (rate * capSeconds);
    // Keeps a huge span within what the conversion to an integer beat count can hold.
    const double span = std::min (spanBeats, static_cast<double> (maxFrames));
    // The slack absorbs rounding in the span: 3.9999999 beats count as 4, which places five
    // clicks, on beats 0 to 4.
    const auto beats = static_cast<std::int64_t> (std::floor (span + beatSlack));
    const auto clickLength = static_cast<std::int64_t> (makeClick (rate).size());

    result.positions.reserve (static_cast<std::size_t> (
        std::min<std::int64_t> (beats + 1, static_cast<std::int64_t> (maxReservedPositions))));

    double position = 0.0;
    std::int64_t tick = 0;
    double lastBpm = defaultBpm;
    for (std::int64_t k = 0; k <= beats; ++k)
    {
        if (position > static_cast<double> (maxFrames))
        {
            result.truncated = true;
            break;
        }
        // Only the stored value is rounded; position keeps its fraction, so rounding errors do not
        // add up over the beats.
        result.positions.push_back (static_cast<std::int64_t> (std::llround (position)));
        lastBpm = bpmAt (points, tick);
        // The tempo read at a beat holds until the next one, so a change in mid-beat takes effect
        // from the following beat.
        tick += ticksPerBeat;
        position += 60.0 / lastBpm * rate;
    }

    if (result.positions.empty())
        return result;

    const double fraction = std::clamp (span - static_cast<double> (beats), 0.0, 1.0);
    const auto last = result.positions.back();
    std::int64_t end = last + static_cast<std::int64_t> (std::llround (60.0 / lastBpm * fraction * rate));
    // Lets the last click ring out. At 120 BPM and 48 kHz, 4 beats end at 96000 + 2160 = 98160
    // frames, while 4.5 beats end at 96000 + 12000 = 108000.
    end = std::max (end, last + clickLength);

    if (end < 1)
    {
        result.length = 1;
    }
    else
    {
        result.length = std::min (end, maxFrames);
        if (end > maxFrames)
            result.truncated = true;
    }
    return result;
}

std::vector<float> GuideClick::makeClick (double sampleRate)
{
    const double rate = effectiveRate (sampleRate);
    const auto n = std::max<std::int64_t> (1, std::llround (rate * clickSeconds));
    std::vector<float> click (static_cast<std::size_t> (n));
    // Starts at zero because sin(0) is 0, and the envelope has fallen to about 0.0056 after 45 ms,
    // so neither end steps audibly.
    for (std::int64_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double> (i) / rate;
        click[static_cast<std::size_t> (i)] =
            static_cast<float> (clickPeak * std::exp (-t / decaySeconds) * std::sin (radiansPerSecond * t));
    }
    return click;
}

void GuideClick::renderBlock (const Plan& plan, const std::vector<float>& click, juce::AudioBuffer<float>& block,
                              std::int64_t firstFrame)
{
    const auto clickLength = static_cast<std::int64_t> (click.size());
    const std::int64_t blockEnd = firstFrame + block.getNumSamples();

    // The first click that may still sound in this block starts at most one click length before it.
    auto it = std::lower_bound (plan.positions.begin(), plan.positions.end(), firstFrame - clickLength + 1);
    for (; it != plan.positions.end() && *it < blockEnd; ++it)
    {
        const std::int64_t start = *it;
        if (start >= plan.length)
            break;
        // A click crossing a block border is written in parts: f - start picks up in the later
        // block where the earlier one stopped.
        const std::int64_t end = std::min ({ start + clickLength, plan.length, blockEnd });
        const std::int64_t from = std::max (start, firstFrame);
        for (int c = 0; c < block.getNumChannels(); ++c)
        {
            float* out = block.getWritePointer (c);
            for (std::int64_t f = from; f < end; ++f)
                out[f - firstFrame] = click[static_cast<std::size_t> (f - start)];
        }
    }
}

} // namespace kestrove::rewrite::engine
