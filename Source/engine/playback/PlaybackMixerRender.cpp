// The audio-thread half of the playback mixer: copying the published window into the host block.
// Nothing here allocates, locks, waits or logs, except the wait for a window that offline rendering asks for.

#include "engine/playback/PlaybackMixer.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::engine
{

namespace
{

constexpr double positionLimit = 1e15;
constexpr double rampSeconds = 0.005;

bool usablePosition (double value) noexcept
{
    return std::isfinite (value) && std::abs (value) <= positionLimit;
}

std::int64_t twelveSecondsOf (double rate) noexcept
{
    return static_cast<std::int64_t> (rate * 12.0);
}

} // namespace

PlaybackMixer::LoopSpan PlaybackMixer::loopRangeSamples (const HostTransportSnapshot& snapshot,
                                                         double samplesPerBeat) const noexcept
{
    LoopSpan span;

    if (!snapshot.isLooping || !std::isfinite (snapshot.loopStartPpq) || !std::isfinite (snapshot.loopEndPpq) ||
        !(snapshot.loopStartPpq < snapshot.loopEndPpq))
        return span;

    const double offset = offsetBeats.load (std::memory_order_relaxed);
    const double a = (snapshot.loopStartPpq - offset) * samplesPerBeat;
    const double b = (snapshot.loopEndPpq - offset) * samplesPerBeat;

    if (!usablePosition (a) || !usablePosition (b))
        return span;

    span.loopStartExact = a;
    span.loopEndExact = b;
    span.loopStart = std::llround (a);
    span.loopEnd = std::llround (b);
    span.valid = span.loopStart < span.loopEnd;
    return span;
}

void PlaybackMixer::renderBlock (juce::AudioBuffer<float>& out, bool playing, std::uint64_t duplicateWindowId,
                                 double hostPpq)
{
    // The acknowledgement must be visible before the window pointer is read: a window retired with tag E is
    // freed once ackEpoch >= E, and a render that stored E can only have loaded a newer pointer.
    ackEpoch.store (publishEpoch.load (std::memory_order_seq_cst), std::memory_order_seq_cst);

    renderedThisBlock.store (false, std::memory_order_relaxed);
    renderedWindowId.store (0, std::memory_order_relaxed);
    if (! probing)
    {
        rampTouchedLastBlock = rampTouched;
        rampTouched = false;
    }

    const double offset = offsetBeats.load (std::memory_order_relaxed);
    const int n = out.getNumSamples ();

    if (std::isfinite (hostPpq))
    {
        lastBlockSize.store (std::max (0, n), std::memory_order_relaxed);
        playPositionBeats.store (hostPpq - offset, std::memory_order_relaxed);
    }

    windowMiss.store (false, std::memory_order_relaxed);
    blockTooLarge.store (false, std::memory_order_relaxed);
    loopPendingThisBlock.store (false, std::memory_order_relaxed);

    if (!playing || !active.load (std::memory_order_relaxed) || soloSilenced.load (std::memory_order_relaxed) ||
        muted.load (std::memory_order_relaxed))
        return;

    const SessionAudio* w = published.load (std::memory_order_seq_cst);

    if (w == nullptr || w->length <= 0 || !(w->samplesPerBeat > 0.0))
    {
        windowMiss.store (!windowEmpty.load (std::memory_order_relaxed), std::memory_order_relaxed);
        return;
    }

    // A window baked before the host changed its rate holds audio at the old rate: played out, it would run at the
    // wrong speed until the re-bake replaces it, so the lane waits for that re-bake instead.
    if (w->hostSampleRate != sampleRate)
    {
        windowMiss.store (true, std::memory_order_relaxed);
        return;
    }

    const double pos = (hostPpq - offset) * w->samplesPerBeat;

    if (!usablePosition (pos))
        return;

    const std::int64_t d = std::llround (pos);
    const float laneGain = gain.load (std::memory_order_relaxed);
    const std::int64_t twelve = twelveSecondsOf (sampleRate);

    LoopSpan loop;

    if (!w->pinned)
    {
        const HostTransportSnapshot snapshot =
            transport != nullptr ? readHostSnapshot (*transport) : HostTransportSnapshot {};
        loop = loopRangeSamples (snapshot, w->samplesPerBeat);

        if (loop.valid != w->loop.valid || (loop.valid && (loop.loopStartExact != w->loop.loopStartExact ||
                                                           loop.loopEndExact != w->loop.loopEndExact)))
        {
            windowMiss.store (true, std::memory_order_relaxed);
            return;
        }
    }
    else if (w->loop.valid)
    {
        windowMiss.store (true, std::memory_order_relaxed);
        return;
    }

    if (!loop.valid || d > loop.loopEnd)
    {
        // Straight path: one span of the window.
        const std::int64_t e = d + n;

        if (e <= w->firstChunkStart || d >= w->lastChunkEnd)
            return;

        const std::int64_t lo = std::max (d, w->firstChunkStart);
        const std::int64_t hi = std::min (e, w->lastChunkEnd);

        if (hi - lo > twelve)
        {
            blockTooLarge.store (true, std::memory_order_relaxed);
            return;
        }

        if (w->start > lo || w->start + w->length < hi)
        {
            windowMiss.store (true, std::memory_order_relaxed);
            return;
        }

        const std::int64_t srcFrom = std::max<std::int64_t> (0, d - w->start);
        const std::int64_t srcTo = std::min (w->length, d - w->start + n);

        if (srcTo <= srcFrom)
            return;

        const auto count = static_cast<int> (srcTo - srcFrom);
        const auto dstStart = static_cast<int> (srcFrom - (d - w->start));

        bool silence = false;
        if (laneGain == defaultGain && duplicateWindowId != 0 && duplicateWindowId == w->windowId)
            silence = canReuseBakedWindow (*w);

        if (mixSegment (out, dstStart, w->audio, static_cast<int> (srcFrom), count, laneGain, silence))
        {
            renderedThisBlock.store (count > 0, std::memory_order_relaxed);
            renderedWindowId.store (count > 0 ? w->windowId : 0, std::memory_order_relaxed);
        }
        return;
    }

    // Looped path: the block starts at or before the loop end and wraps there, switching its source only; the
    // seam itself is already in the window's audio.
    if (twelve < n)
    {
        blockTooLarge.store (true, std::memory_order_relaxed);
        return;
    }

    const std::int64_t ls = loop.loopStart;
    const std::int64_t le = loop.loopEnd;
    const std::int64_t seam = w->loopCrossfade;
    loopPendingThisBlock.store (!w->loopSeamReady && ls <= d, std::memory_order_relaxed);

    if (n <= 0)
        return;

    const SessionAudio* prefix = w->loopPrefix.get ();
    std::int64_t done = 0;
    std::int64_t p = d;

    for (;;)
    {
        const std::int64_t remaining = n - done;
        std::int64_t segment = 0;

        if (p == le)
        {
            p = ls;
            segment = std::min (remaining, le - ls);
            if (seam > 0)
                segment = std::min (segment, seam);
        }
        else
        {
            segment = std::min (remaining, le - p);
            if (p < ls)
                segment = std::min (segment, ls - p);
            if (ls <= p && p < ls + seam)
                segment = std::min (segment, ls + seam - p);
        }

        const juce::AudioBuffer<float>* source = &w->audio;
        std::int64_t first = w->start;
        std::int64_t last = w->start + w->length;

        if (prefix != nullptr)
        {
            if (prefix->start <= p && p < prefix->start + prefix->length)
            {
                source = &prefix->audio;
                first = prefix->start;
                last = prefix->start + prefix->length;
                segment = std::min (segment, prefix->start + prefix->length - p);
            }

            const std::int64_t tailLength = prefix->loopTail.getNumSamples ();
            const std::int64_t t = prefix->loopTailStart;

            if (tailLength > 0)
            {
                if (p < t)
                {
                    segment = std::min (segment, t - p);
                }
                else if (p < le)
                {
                    source = &prefix->loopTail;
                    first = t;
                    last = t + tailLength;
                    segment = std::min (segment, t + tailLength - p);
                }
            }
        }

        if (segment <= 0)
            return;

        const std::int64_t from = std::max (p, w->firstChunkStart);
        const std::int64_t to = std::min (p + segment, w->lastChunkEnd);

        if (from < to)
        {
            if (from < first || last < to)
            {
                // The window does not hold what the loop reached: report where, so the thread re-bakes there.
                windowMiss.store (true, std::memory_order_relaxed);
                const double beats = static_cast<double> (p) / w->samplesPerBeat + offset;
                if (std::isfinite (beats))
                {
                    lastBlockSize.store (static_cast<int> (segment), std::memory_order_relaxed);
                    playPositionBeats.store (beats - offset, std::memory_order_relaxed);
                }
            }
            else
            {
                mixSegment (out, static_cast<int> (from - p + done), *source, static_cast<int> (from - first),
                            static_cast<int> (to - from), laneGain, false);
                renderedThisBlock.store (true, std::memory_order_relaxed);
                renderedWindowId.store (w->windowId, std::memory_order_relaxed);
            }
        }

        done += segment;
        if (done >= n)
            return;
        p += segment;
    }
}

bool PlaybackMixer::awaitWindowFor (double hostPpq, int numFrames, double maxWaitMs)
{
    // A view of no channels: the probing render walks the block as the real one will and only sets its flags.
    float* noChannel = nullptr;
    juce::AudioBuffer<float> probe (&noChannel, 0, std::max (0, numFrames));
    const auto missed = [&]
    {
        probing = true;
        renderBlock (probe, true, 0, hostPpq);
        probing = false;
        return windowMiss.load (std::memory_order_relaxed);
    };

    if (! missed())
        return true;

    // The probe left the block's position for the thread, which bakes around it once woken.
    const double start = juce::Time::getMillisecondCounterHiRes();
    do
    {
        notify();
        juce::Thread::sleep (1);
        if (! missed())
            return true;
    } while (juce::Time::getMillisecondCounterHiRes() - start < maxWaitMs);

    return false;
}

bool PlaybackMixer::mixSegment (juce::AudioBuffer<float>& out, int dstStart, const juce::AudioBuffer<float>& source,
                                int srcStart, int count, float gainValue, bool silence) noexcept
{
    if (probing)
        return true;

    const float target = silence ? 0.0f : 1.0f;

    // A lane that did not mix in the previous block starts at its target: no fade in at the start of playback.
    if (!rampTouchedLastBlock)
        rampGain = target;
    rampTouched = true;
    rampTouchedLastBlock = true;

    const int outChannels = out.getNumChannels ();
    const int sourceChannels = source.getNumChannels ();

    if (count <= 0 || outChannels == 0 || sourceChannels == 0)
        return false;

    const auto addConstant = [&] (int offset)
    {
        for (int c = 0; c < outChannels; ++c)
            out.addFrom (c, dstStart + offset, source, std::min (c, sourceChannels - 1), srcStart + offset,
                         count - offset, gainValue);
    };

    if (rampGain == target)
    {
        if (target == 0.0f)
            return false;
        addConstant (0);
        return true;
    }

    const double rampSamples = rampSeconds * sampleRate;
    const float step = rampSamples > 1.0 ? static_cast<float> (1.0 / rampSamples) : 1.0f;

    for (int i = 0; i < count; ++i)
    {
        const float distance = target - rampGain;
        // Snap the last step so float rounding never stretches the ramp by a sample.
        if (std::abs (distance) <= step * 1.0001f)
            rampGain = target;
        else
            rampGain += distance > 0.0f ? step : -step;

        const float g = std::sin (rampGain * juce::MathConstants<float>::halfPi) * gainValue;

        for (int c = 0; c < outChannels; ++c)
        {
            const float* src = source.getReadPointer (std::min (c, sourceChannels - 1));
            out.getWritePointer (c)[dstStart + i] += src[srcStart + i] * g;
        }

        if (rampGain == target)
        {
            if (target == 0.0f)
                return true;
            if (i + 1 < count)
                addConstant (i + 1);
            return true;
        }
    }

    return count > 0;
}

} // namespace kestrove::rewrite::engine
