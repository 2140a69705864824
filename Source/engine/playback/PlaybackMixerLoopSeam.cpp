// The loop seam of a baked window and its conversion to the host rate.
//
// The render wraps from the loop end to the loop start without a crossfade of its own. Every chunk's decode
// starts at its tick, and the chunk that ends the loop runs on into what its encoder took in right after it,
// so the wrap plays the loop's own audio on both sides: the seam only undoes the joins that tie the two chunks
// to their neighbours outside the loop. At other host rates the band-limited interpolator would still read
// across the wrap; near both loop ends it is fed from seam buffers holding the loop extended periodically,
// found by a short fixed-point iteration when the loop is not a whole number of 48 kHz samples.

#include "engine/playback/PlaybackMixerBakeContext.h"

#include "engine/capture/Resampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrove::rewrite::engine
{

namespace
{

using LoopSeamEntry = PlaybackMixer::BakeContext::EntryState;
using LoopSeamPositionedAudio = PlaybackMixer::BakeContext::PositionedAudio;
using Interpolator = Resampler::PreparedInterpolator;

constexpr int seamSamples = PlaybackMixer::loopSeamSamples48;
constexpr double maxContraction = 0.85;
constexpr int maxIterations = 64;
constexpr double convergenceTolerance = 2e-7;
/** The smallest change a round can still make to float samples no larger than the peak: one unit in the last
    place of the peak. Below it the rounds only trade rounding steps back and forth. */
constexpr double floatResolution = std::numeric_limits<float>::epsilon ();
constexpr std::int64_t maxPeriodSamples = 576000;
constexpr int stopCheckInterval = 4096;

std::int64_t ceilOf (double value) noexcept
{
    return static_cast<std::int64_t> (std::ceil (value));
}

std::int64_t floorMod (std::int64_t value, std::int64_t modulus) noexcept
{
    const std::int64_t r = value % modulus;
    return r < 0 ? r + modulus : r;
}

std::int64_t seamBytesOf (const juce::AudioBuffer<float>& buffer) noexcept
{
    return static_cast<std::int64_t> (buffer.getNumChannels ()) * buffer.getNumSamples () *
           static_cast<std::int64_t> (sizeof (float));
}

/** The entry of the one chunk whose nominal range holds the position; -1 when none or several do. */
std::ptrdiff_t coveringEntry (const PlaybackMixer::BakeContext& bake, std::int64_t position)
{
    std::ptrdiff_t found = -1;

    for (std::size_t i = 0; i < bake.list.size (); ++i)
    {
        const auto& state = bake.entries[i];
        if (!(state.s48 <= position && position < state.e48))
            continue;
        if (found >= 0)
            return -1;
        found = static_cast<std::ptrdiff_t> (i);
    }

    return found;
}

/** Whether [from, to) is covered without gap or overlap by consecutive chunks whose decoded audio fills their
    nominal range. */
bool isCoveredBy (const PlaybackMixer::BakeContext& bake, std::int64_t from, std::int64_t to)
{
    if (bake.list.empty ())
        return from >= to;

    std::int64_t covered = from;
    bool any = false;

    for (std::size_t i = 0; i < bake.list.size (); ++i)
    {
        const auto& state = bake.entries[i];

        if (!(state.s48 < to && state.e48 > from))
            continue;

        if (state.s48 > covered || (any && state.s48 < covered))
            return false;

        const std::int64_t decoded = state.needed ? state.decodedLength : 0;
        const std::int64_t reach = std::min (state.e48, state.s48 + decoded);

        if (reach < std::min (state.e48, to))
            return false;

        covered = reach;
        any = true;
    }

    return covered >= to;
}

/** The host-rate conversion's view of the loop and its seam buffers. */
struct SeamReader
{
    SeamReader (const PlaybackMixer::BakeContext& bakeToRead, const Interpolator& interpolatorToUse)
        : bake (bakeToRead), interpolator (interpolatorToUse)
    {
    }

    const PlaybackMixer::BakeContext& bake;
    const Interpolator& interpolator;

    bool made = false;
    /** The 48 kHz loop of the seam. */
    PlaybackMixer::LoopSpan loop;
    double periodExact = 0.0;
    std::int64_t A = 0;
    std::int64_t B = 0;
    std::int64_t period = 0;

    /** Where the loop's audio is read: the window itself. */
    const juce::AudioBuffer<float>* loopSource = nullptr;
    std::int64_t loopSourceFirst = 0;

    LoopSeamPositionedAudio extension;
    bool hasExtension = false;
    LoopSeamPositionedAudio preSeam;
    LoopSeamPositionedAudio postSeam;
    const PlaybackMixer::SessionAudio* nested = nullptr;

    double wrapped (double q) const noexcept
    {
        double offset = std::fmod (q - loop.loopStartExact, periodExact);
        if (offset < 0.0)
            offset += periodExact;
        return loop.loopStartExact + offset;
    }

    float sourceSample (int channel, std::int64_t position) const noexcept
    {
        return loopSource->getSample (channel, static_cast<int> (position - loopSourceFirst));
    }

    /** The loop audio extended periodically, at one absolute 48 kHz position. */
    float periodicSample (int channel, std::int64_t position) const noexcept
    {
        if (hasExtension && extension.holds (position, position + 1))
            return extension.audio.getSample (channel, static_cast<int> (position - extension.first));
        return sourceSample (channel, A + floorMod (position - A, period));
    }

    void fillSeamBuffer (LoopSeamPositionedAudio& buffer, std::int64_t centre) const
    {
        const std::int64_t margin = bake.M;
        buffer.first = centre - 2 * margin;
        buffer.audio.setSize (2, static_cast<int> (4 * margin + 1));
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < buffer.audio.getNumSamples (); ++k)
                buffer.audio.setSample (c, k, periodicSample (c, buffer.first + k));
    }

    /** Largest share of interpolation weight outside [A, B) over the h positions before A and after B. */
    double contraction (std::int64_t h) const noexcept
    {
        double c = 0.0;
        for (std::int64_t k = 0; k < 2 * h; ++k)
        {
            const std::int64_t q = k < h ? A - h + k : B + (k - h);
            c = std::max (c, interpolator.outsideWeight (A, B, wrapped (static_cast<double> (q))));
        }
        return c;
    }

    void frameAt (std::int64_t p, float* left, float* right) const noexcept
    {
        double x = static_cast<double> (p) * bake.ratio;
        const juce::AudioBuffer<float>* buffer = &bake.window->audio;
        std::int64_t first = bake.S48;

        if (made && bake.loopHost.loopStart <= p && p < bake.loopHost.loopEnd)
        {
            if (x < loop.loopStartExact)
                x += periodExact;
            else if (x >= loop.loopEndExact)
                x -= periodExact;

            buffer = loopSource;
            first = loopSourceFirst;

            if ((x < static_cast<double> (first) || x > static_cast<double> (first + buffer->getNumSamples () - 1)) &&
                nested != nullptr)
            {
                buffer = &nested->audio;
                first = nested->start;
            }

            if (x < static_cast<double> (loop.loopStart + bake.M))
            {
                buffer = &preSeam.audio;
                first = preSeam.first;
            }
            else if (x >= static_cast<double> (loop.loopEnd - bake.M))
            {
                buffer = &postSeam.audio;
                first = postSeam.first;
            }
        }

        const float* channels[] = { buffer->getReadPointer (0), buffer->getReadPointer (1) };
        float* dest[] = { left, right };
        interpolator.samplesAt (channels, 2, buffer->getNumSamples (), first, x, dest, 0);
    }
};

/** Iterates the extension samples of a periodic loop until they agree with their own interpolation.
    evaluate(channel, q) interpolates the value at q's wrapped position from the current buffers; sampleRef
    gives access to the stored sample at q. It has converged when the bound on the remaining error is within the
    tolerance, or when no sample moved by more than the float samples can resolve: with a contraction close to
    its limit the tolerance lies below one unit in the last place of a loud sample, and the rounds would then
    swap rounding steps until they ran out however close the extension already is. False when it does not
    converge in 64 rounds or the mixer is told to stop. */
template<typename Evaluate, typename SampleRef>
bool iterateExtension (std::int64_t A, std::int64_t B, std::int64_t h, double c, double peak, Evaluate evaluate,
                       SampleRef sampleRef, const juce::Thread& thread, int& rounds)
{
    std::vector<float> aside (static_cast<std::size_t> (4 * h));

    for (rounds = 1; rounds <= maxIterations; ++rounds)
    {
        if (thread.threadShouldExit ())
            return false;

        double largest = 0.0;

        for (int channel = 0; channel < 2; ++channel)
            for (std::int64_t k = 0; k < 2 * h; ++k)
            {
                const std::int64_t q = k < h ? A - h + k : B + (k - h);
                const float v = evaluate (channel, q);
                largest = std::max (largest, static_cast<double> (std::abs (v - sampleRef (channel, q))));
                aside[static_cast<std::size_t> (channel * 2 * h + k)] = v;
            }

        for (int channel = 0; channel < 2; ++channel)
            for (std::int64_t k = 0; k < 2 * h; ++k)
            {
                const std::int64_t q = k < h ? A - h + k : B + (k - h);
                sampleRef (channel, q) = aside[static_cast<std::size_t> (channel * 2 * h + k)];
            }

        if (largest / (1.0 - c) <= peak * convergenceTolerance || largest <= peak * floatResolution)
            return true;
    }

    return false;
}

} // namespace

void PlaybackMixer::makeLoopSeam48 (BakeContext& bake)
{
    const auto& loop = bake.loop48;

    if (!loop.valid)
        return;

    auto& window = *bake.window;
    const auto first = coveringEntry (bake, loop.loopStart);
    const auto last = coveringEntry (bake, loop.loopEnd - 1);
    const std::int64_t ls = ceilOf (loop.loopStartExact);
    const std::int64_t le = ceilOf (loop.loopEndExact);
    const std::int64_t h = std::max<std::int64_t> (Resampler::halfWidth (1.0) + 2, bake.M);

    bake.seamCoverage =
        first >= 0 && last >= 0 && isCoveredBy (bake, ls, ls + 2 * h) && isCoveredBy (bake, le - 2 * h, le);

    if (first < 0 || last < 0)
        return;

    // Every decode starts at its chunk's tick and the loop's last chunk runs on into what the encoder took in
    // right after it, so the wrap from the loop's end to its start is the jump the musician played. What is left
    // are the joins that tie the two chunks to their neighbours outside the loop: the start's fade-in (and the
    // fading continuation of the chunk before it) and the end's fade-out. Inside the loop each plays alone.
    const auto& head = bake.entries[static_cast<std::size_t> (first)];
    const auto& tail = bake.entries[static_cast<std::size_t> (last)];
    const bool startAlone = playAlone (bake, static_cast<std::size_t> (first), loop.loopStart,
                                       std::min (head.s48 + head.fadeIn, loop.loopEnd));
    const bool endAlone = playAlone (bake, static_cast<std::size_t> (last),
                                     std::max (tail.s48 + tail.usable - tail.fadeOut, loop.loopStart), loop.loopEnd);

    window.loopSeamReady = startAlone && endAlone;
}

bool PlaybackMixer::playAlone (BakeContext& bake, std::size_t entry, std::int64_t from, std::int64_t to)
{
    from = std::max (from, bake.S48);
    to = std::min (to, bake.S48 + bake.N48);

    if (from >= to)
        return true;

    const auto& state = bake.entries[entry];
    const juce::AudioBuffer<float>* decoded = nullptr;
    const juce::AudioBuffer<float>* tail = nullptr;

    if (!state.needed || !sourceOf (bake, entry, decoded, tail))
        return false;

    // Where its audio stops short, what the take holds there is silence.
    to = std::min<std::int64_t> (to, state.s48 + decoded->getNumSamples ());
    if (from >= to)
        return true;

    // Another take laid over the same stretch is summed there: the loop plays it as it is.
    for (std::size_t i = 0; i < bake.entries.size (); ++i)
        if (i != entry && bake.entries[i].s48 < to && bake.entries[i].e48 > from)
            return false;

    for (int c = 0; c < 2; ++c)
        bake.window->audio.copyFrom (c, static_cast<int> (from - bake.S48), *decoded,
                                     std::min (c, decoded->getNumChannels () - 1), static_cast<int> (from - state.s48),
                                     static_cast<int> (to - from));
    return true;
}

bool PlaybackMixer::resampleWindow (BakeContext& bake)
{
    const auto t0 = juce::Time::getMillisecondCounterHiRes ();
    Interpolator interpolator;

    if (!interpolator.prepare (bake.ratio))
        return false;

    resamplerBytes = interpolator.bank () != nullptr
                         ? static_cast<std::int64_t> (interpolator.bank ()->table.size () * sizeof (float))
                         : 0;

    auto& window = *bake.window;
    const auto& loop48 = bake.loop48;
    const std::int64_t h = std::max<std::int64_t> (Resampler::halfWidth (1.0) + 2, bake.M);
    const std::int64_t windowEnd48 = bake.S48 + bake.N48;

    SeamReader seam (bake, interpolator);
    seamIterations = 0;
    seam.loop = loop48;
    seam.periodExact = seam.loop.loopEndExact - seam.loop.loopStartExact;
    const bool fractional = std::abs (seam.periodExact - std::round (seam.periodExact)) > 1e-8;
    seam.A = ceilOf (seam.loop.loopStartExact);
    seam.B = ceilOf (seam.loop.loopEndExact);
    seam.period = seam.B - seam.A;
    seam.loopSource = &window.audio;
    seam.loopSourceFirst = bake.S48;

    OwnedWindow nested (nullptr, WindowDeleter { this });
    bool tailWanted = false;

    if (loop48.valid && window.loopSeamReady && window.loopWindow && bake.S48 <= loop48.loopStart &&
        loop48.loopEnd <= windowEnd48)
    {
        // The window holds the whole loop.
        const std::int64_t A = seam.A;
        const std::int64_t B = seam.B;
        bool ok = B - A > 0 && A >= bake.S48 && windowEnd48 >= B;

        if (ok && fractional)
        {
            const std::int64_t L = seam.period;
            ok = L >= 1 && L <= maxPeriodSamples && seam.loopSourceFirst <= A &&
                 B <= seam.loopSourceFirst + seam.loopSource->getNumSamples ();

            const double c = ok ? seam.contraction (h) : 0.0;
            ok = ok && std::isfinite (c) && c <= maxContraction;

            if (ok)
            {
                auto& E = seam.extension;
                E.first = A - h;
                E.audio.setSize (2, static_cast<int> (2 * h + L));
                double peak = 1.0;
                for (int ch = 0; ch < 2 && ok; ++ch)
                    for (std::int64_t k = 0; k < 2 * h + L; ++k)
                    {
                        const float v = seam.sourceSample (ch, A + floorMod (k - h, L));
                        if (!std::isfinite (v))
                        {
                            ok = false;
                            break;
                        }
                        E.audio.setSample (ch, static_cast<int> (k), v);
                        peak = std::max (peak, static_cast<double> (std::abs (v)));
                    }

                if (ok)
                {
                    const auto count = E.audio.getNumSamples ();
                    ok = iterateExtension (
                        A, B, h, c, peak,
                        [&] (int ch, std::int64_t q) {
                            return interpolator.sampleAt (E.audio.getReadPointer (ch), count, E.first,
                                                          seam.wrapped (static_cast<double> (q)));
                        },
                        [&] (int ch, std::int64_t q) -> float& { return E.audio.getWritePointer (ch)[q - E.first]; },
                        *this, seamIterations);
                    seam.hasExtension = ok;
                }
            }
        }

        if (ok)
        {
            seam.fillSeamBuffer (seam.preSeam, seam.loop.loopStart);
            seam.fillSeamBuffer (seam.postSeam, seam.loop.loopEnd);
            seam.made = true;
        }
        else
        {
            window.loopSeamReady = false;
        }
    }
    else if (loop48.valid && bake.request != nullptr && !bake.request->noLoop && !pinned && !window.loopWindow &&
             window.loopSeamReady && bake.seamCoverage)
    {
        // A loop prefix: the loop end lies beyond this window, so bake a short 48 kHz window around it.
        WindowBake endBake;
        endBake.chunks = bake.inputs.set;
        endBake.edits = bake.inputs.edits;
        endBake.transport = bake.inputs.transport;
        endBake.crossfadeMs = bake.inputs.crossfadeMs;
        endBake.sampleRate = 48000.0;
        endBake.windowStart = seam.B - 4 * h - seamSamples;
        endBake.windowLength = 5 * h + 2 * seamSamples;
        endBake.noLoop = true;

        if (!bakeWindow (bake.inputs.bpm, &endBake))
            return false;

        nested.reset (endBake.result);
        bool ok = nested != nullptr;

        const std::int64_t A = seam.A;
        const std::int64_t B = seam.B;

        ok = ok && B - A > 6 * h && A >= bake.S48 && A + 2 * h <= windowEnd48 && nested->start <= B - 2 * h &&
             B <= nested->start + nested->length;

        const double c = ok ? seam.contraction (h) : 0.0;
        ok = ok && std::isfinite (c) && c <= maxContraction;

        if (ok)
        {
            auto& pre = seam.preSeam;
            auto& post = seam.postSeam;
            pre.first = A - h;
            pre.audio.setSize (2, static_cast<int> (3 * h));
            post.first = B - 2 * h;
            post.audio.setSize (2, static_cast<int> (3 * h));
            double peak = 1.0;

            // The extensions start from their whole-sample periodic neighbours and are refined below.
            for (int ch = 0; ch < 2 && ok; ++ch)
                for (std::int64_t k = 0; k < 3 * h; ++k)
                {
                    const float preValue =
                        k < h ? nested->audio.getSample (ch, static_cast<int> (B - h + k - nested->start))
                              : window.audio.getSample (ch, static_cast<int> (A + (k - h) - bake.S48));
                    const float postValue =
                        k < 2 * h ? nested->audio.getSample (ch, static_cast<int> (B - 2 * h + k - nested->start))
                                  : window.audio.getSample (ch, static_cast<int> (A + (k - 2 * h) - bake.S48));
                    if (!std::isfinite (preValue) || !std::isfinite (postValue))
                    {
                        ok = false;
                        break;
                    }
                    pre.audio.setSample (ch, static_cast<int> (k), preValue);
                    post.audio.setSample (ch, static_cast<int> (k), postValue);
                    peak = std::max ({ peak, static_cast<double> (std::abs (preValue)),
                                       static_cast<double> (std::abs (postValue)) });
                }

            if (ok)
                ok = iterateExtension (
                    A, B, h, c, peak,
                    [&] (int ch, std::int64_t q)
                    {
                        const double w = seam.wrapped (static_cast<double> (q));
                        const auto& from = w < static_cast<double> (A + 2 * h) ? pre : post;
                        return interpolator.sampleAt (from.audio.getReadPointer (ch), from.audio.getNumSamples (),
                                                      from.first, w);
                    },
                    [&] (int ch, std::int64_t q) -> float&
                    {
                        auto& into = q < A ? pre : post;
                        return into.audio.getWritePointer (ch)[q - into.first];
                    },
                    *this, seamIterations);
        }

        if (ok)
        {
            seam.made = true;
            seam.nested = nested.get ();
            tailWanted = true;
        }
        else
        {
            window.loopSeamReady = false;
        }
    }
    else if (loop48.valid)
    {
        window.loopSeamReady = false;
    }

    juce::AudioBuffer<float> converted (2, static_cast<int> (bake.N));

    for (std::int64_t n = 0; n < bake.N; ++n)
    {
        if (n % stopCheckInterval == 0 && threadShouldExit ())
            return false;

        seam.frameAt (bake.S + n, converted.getWritePointer (0, static_cast<int> (n)),
                      converted.getWritePointer (1, static_cast<int> (n)));
    }

    if (tailWanted)
    {
        const std::int64_t r = ceilOf (2.0 * static_cast<double> (bake.M) / bake.ratio);
        window.loopTailStart = bake.loopHost.loopEnd - (r + 2);
        window.loopTail.setSize (2, static_cast<int> (r + 2));
        for (std::int64_t k = 0; k < r + 2; ++k)
            seam.frameAt (window.loopTailStart + k, window.loopTail.getWritePointer (0, static_cast<int> (k)),
                          window.loopTail.getWritePointer (1, static_cast<int> (k)));
    }

    windowBytes = seamBytesOf (window.audio) + seamBytesOf (converted) + seamBytesOf (seam.preSeam.audio) +
                  seamBytesOf (seam.postSeam.audio) + seamBytesOf (seam.extension.audio) +
                  seamBytesOf (window.loopTail) + (nested != nullptr ? seamBytesOf (nested->audio) : 0);

    window.audio = std::move (converted);
    window.length = bake.N;
    window.start = bake.S;
    window.samplesPerBeat = bake.spbHost;
    window.firstChunkStart = bake.hostFirst;
    window.lastChunkEnd = bake.hostEnd;
    window.loop = bake.loopHost;

    lastResampleMs = juce::Time::getMillisecondCounterHiRes () - t0;
    maxResampleMs = std::max (maxResampleMs, lastResampleMs);
    return true;
}

} // namespace kestrove::rewrite::engine
