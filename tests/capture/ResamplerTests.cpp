/*
 * Exercises the streaming resampler and the interpolator that evaluates single positions, and
 * holds them against each other. Helpers synthesise noise, tones and music-like signals, feed them
 * through a fresh resampler in blocks of a chosen size, and compute expected values independently
 * in 64-bit, either from the kernel itself or from the rows of a prepared bank. The tests then
 * compare outputs, lengths and consumed counts, and cover refused arguments, flushing, filtering
 * and the bank cache. That cache is shared between interpolators, so its test relies on
 * differences in the build count rather than on absolute values.
 */
#include "engine/capture/Resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace kestrove::rewrite::engine
{
namespace
{

constexpr double pi = juce::MathConstants<double>::pi;

// Uniform noise in -1 to 1. One generator fills the channels in turn, so they differ from each
// other, while the same seed and sizes give the same buffer again.
juce::AudioBuffer<float> noise (int channels, int frames, unsigned seed = 1)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    juce::AudioBuffer<float> b (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            b.setSample (ch, i, dist (rng));
    return b;
}

// The same sine in both channels. The phase is computed from the frame index instead of being
// accumulated, so rounding does not drift over long buffers.
juce::AudioBuffer<float> tone (double frequency, double rate, int frames, float amplitude = 1.0f)
{
    juce::AudioBuffer<float> b (2, frames);
    for (int i = 0; i < frames; ++i)
    {
        const auto v = amplitude * static_cast<float> (std::sin (2.0 * pi * frequency * i / rate));
        b.setSample (0, i, v);
        b.setSample (1, i, v);
    }
    return b;
}

/** Streams `input` through a fresh resampler in blocks of `block` frames (each call passing again what
    was not consumed), then flushes. */
juce::AudioBuffer<float> streamInBlocks (const juce::AudioBuffer<float>& input, double ratio, int block,
                                         double start = 0.0)
{
    Resampler r;
    r.reset (start);
    const int channels = input.getNumChannels();
    // Collected with amortised growth: a buffer regrown per block makes one-frame blocks quadratic.
    std::vector<std::vector<float>> collected ((size_t) channels);
    // Large enough for the whole input, because the resampler may leave frames unconsumed for many
    // calls and they pile up here.
    juce::AudioBuffer<float> pending (channels, input.getNumSamples());
    int pendingFrames = 0;
    int fed = 0;
    juce::AudioBuffer<float> out;
    // Copies from `out` at once, as the next process call reuses that buffer.
    auto append = [&] (int frames)
    {
        for (int ch = 0; ch < channels; ++ch)
            collected[(size_t) ch].insert (collected[(size_t) ch].end(), out.getReadPointer (ch),
                                           out.getReadPointer (ch) + frames);
    };
    while (fed < input.getNumSamples())
    {
        const int take = std::min (block, input.getNumSamples() - fed);
        for (int ch = 0; ch < channels; ++ch)
            pending.copyFrom (ch, pendingFrames, input, ch, fed, take);
        pendingFrames += take;
        fed += take;

        int consumed = 0;
        // Argument evaluation comes first: process fills `out` and returns its frame count, then
        // append reads that many frames.
        append (r.process (pending, pendingFrames, out, consumed, false, ratio, 0));
        if (r.produced() > 0)
        {
            // Nothing is produced whose kernel reaches past the consumable input.
            const double lastPosition = static_cast<double> (r.produced() - 1) * ratio + r.startPosition();
            // The total consumed less this call's share is the input index of pending frame 0;
            // adding pendingFrames gives one past the last frame offered. With ratio 1, start 0
            // and a first block of 480, end is 480 and the last output may lie no later than 479 -
            // 192 = 287.
            const auto end = r.consumed() - consumed + pendingFrames;
            EXPECT_LE (lastPosition, static_cast<double> (end - 1 - Resampler::halfWidth (ratio)) + 1e-9);
        }
        // Moves the unconsumed tail to the front for the next call. Source and destination can
        // overlap, hence memmove.
        for (int ch = 0; ch < channels; ++ch)
            std::memmove (pending.getWritePointer (ch), pending.getReadPointer (ch) + consumed,
                          sizeof (float) * static_cast<std::size_t> (pendingFrames - consumed));
        pendingFrames -= consumed;
    }
    // The flush call brings no new input. It offers what is left over and must consume all of it,
    // producing the final outputs whose kernels run past the end.
    int consumed = 0;
    append (r.process (pending, pendingFrames, out, consumed, true, ratio, 0));
    EXPECT_EQ (consumed, pendingFrames);

    juce::AudioBuffer<float> result (channels, channels > 0 ? (int) collected.front().size() : 0);
    for (int ch = 0; ch < channels; ++ch)
        result.copyFrom (ch, 0, collected[(size_t) ch].data(), result.getNumSamples());
    return result;
}

/** Windowed-sinc interpolation computed straight from the kernel, normalised by the weights it used. */
double referenceAt (const float* s, int count, double p, double ratio)
{
    // Above ratio 1 the kernel is stretched by the ratio, which lowers its cutoff to suit the
    // slower output rate; at or below 1 it keeps its width.
    const double scale = std::max (ratio, 1.0);
    const int h = Resampler::halfWidth (ratio);
    double num = 0.0, den = 0.0;
    // Visits the whole frames within h of p. For ratio 2, h is 384, and p = 3000.25 gives j from
    // 2617 to 3384.
    for (auto j = static_cast<std::int64_t> (std::ceil (p - h)); j <= static_cast<std::int64_t> (std::floor (p + h));
         ++j)
    {
        const double w = Resampler::kernel ((static_cast<double> (j) - p) / scale);
        // Counted before the bounds check, so frames beyond the buffer act as zeros. Summing only
        // the weights in range would raise the level near the edges instead of letting it fall.
        den += w;
        if (j >= 0 && j < count)
            num += w * s[j];
    }
    return num / den;
}

/** A few seconds of something like music at a rate: a chord of harmonic-rich notes with plucked envelopes, a
    sweep up to near the Nyquist frequency and a little noise, the two channels slightly apart. */
juce::AudioBuffer<float> music (double rate, double seconds)
{
    const int frames = static_cast<int> (rate * seconds);
    juce::AudioBuffer<float> b (2, frames);
    std::mt19937 rng (5);
    // The generator runs on from one channel into the next, so the two channels get different
    // noise.
    std::normal_distribution<float> hiss (0.0f, 0.01f);
    const double notes[] = { 110.0, 164.81, 220.0, 277.18, 329.63 };
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
        {
            const double t = i / rate;
            // Time since the last pluck, restarting every half second. Higher harmonics decay
            // faster: at 0.25 s the first is down to exp(-1), about 0.37, and the sixth to
            // exp(-6), about 0.0025.
            const double pluck = std::fmod (t, 0.5);
            double v = 0.0;
            for (const double f : notes)
                for (int harmonic = 1; harmonic <= 6; ++harmonic)
                    v += 0.05 / harmonic * std::exp (-4.0 * pluck * harmonic) *
                         std::sin (2.0 * pi * f * harmonic * (1.0 + 0.002 * ch) * t);
            const double sweep = 20.0 * std::pow (0.45 * rate / 20.0, t / seconds);
            v += 0.1 * std::sin (2.0 * pi * sweep * t);
            b.setSample (ch, i, static_cast<float> (v) + hiss (rng));
        }
    return b;
}

/** The banked interpolation computed in 64-bit: the dot products A and B of the samples with rows r
    and r + 1, blended by the fraction. `magnitude` receives the sum of the absolute products, the scale of the
    rounding a 32-bit evaluation may add. */
double bankedReference (const Resampler::PreparedInterpolator::Bank& bank, const float* s, int count, double p,
                        double& magnitude)
{
    // Splits the position into a whole frame and a fraction, and the fraction into a row and a
    // remainder. With 1024 points, a fraction of 0.3 gives f = 307.2, so row 307 and phi 0.2.
    const double g = std::floor (p);
    const double f = (p - g) * Resampler::pointsPerZeroCrossing;
    // Row r + 1 must exist, so r stops one short of the last row. For a tiny negative p the
    // fraction can round to exactly 1; r is then clamped, phi becomes 1 and the result comes
    // wholly from the last row.
    const int r = std::clamp (static_cast<int> (f), 0, Resampler::pointsPerZeroCrossing - 1);
    const double phi = f - r;
    double a = 0.0, b = 0.0;
    magnitude = 0.0;
    for (int t = 0; t < bank.taps; ++t)
    {
        // Tap 0 belongs to the frame halfWidth before the whole position. Frames outside the
        // buffer are skipped, which equals reading zeros.
        const auto j = static_cast<std::int64_t> (g) - bank.halfWidth + t;
        if (j < 0 || j >= count)
            continue;
        a += static_cast<double> (s[j]) * bank.row (r)[t];
        b += static_cast<double> (s[j]) * bank.row (r + 1)[t];
        // The larger of the two row weights bounds the blended weight, so the sum is at least the
        // magnitude of the products actually added.
        magnitude += std::abs (static_cast<double> (s[j])) *
                     std::max (std::abs (bank.row (r)[t]), std::abs (bank.row (r + 1)[t]));
    }
    return a + phi * (b - a);
}

// Amplitude of one frequency in channel 0 over frames from up to but not including to. Correlating
// with both cosine and sine makes the result independent of phase. It is exact when the range
// holds whole cycles: 38400 frames of 1000 Hz at 48 kHz are 800 cycles.
double amplitudeAt (const juce::AudioBuffer<float>& b, double frequency, double rate, int from, int to)
{
    double c = 0.0, s = 0.0;
    for (int i = from; i < to; ++i)
    {
        c += b.getSample (0, i) * std::cos (2.0 * pi * frequency * i / rate);
        s += b.getSample (0, i) * std::sin (2.0 * pi * frequency * i / rate);
    }
    return 2.0 * std::sqrt (c * c + s * s) / (to - from);
}

// Pins the sizes that other code may depend on. Half widths are 192 times the ratio, rounded up,
// and never less than 192: 192 * 48000 / 44100 is 208.98, giving 209.
TEST (Resampler, KernelAndBankSizes)
{
    EXPECT_EQ (Resampler::kernelTableSize, 196609);
    EXPECT_DOUBLE_EQ (Resampler::kernel (0.0), 0.95);
    EXPECT_EQ (Resampler::kernel (192.0), 0.0);
    EXPECT_EQ (Resampler::kernel (-200.0), 0.0);
    EXPECT_NEAR (Resampler::kernel (1.0 / 0.95), 0.0, 1e-6); // first zero of the 0.95 low-pass

    EXPECT_EQ (Resampler::halfWidth (0.5), 192);
    EXPECT_EQ (Resampler::halfWidth (1.0), 192);
    EXPECT_EQ (Resampler::halfWidth (2.0), 384);
    EXPECT_EQ (Resampler::halfWidth (48000.0 / 44100.0), 209);

    Resampler::PreparedInterpolator up;
    ASSERT_TRUE (up.prepare (44100.0 / 48000.0));
    ASSERT_NE (up.bank(), nullptr);
    // Two half widths plus two taps: 2 * 192 + 2 = 386. The table then holds 1025 rows of 386
    // floats, 1025 * 386 * 4 = 1582600 bytes.
    EXPECT_EQ (up.bank()->taps, 386);
    EXPECT_EQ (up.bank()->table.size() * sizeof (float), 1582600u);
    // Each sampled row, the first and last included, must sum to one, or a constant signal would
    // change level with the fractional position.
    for (int r : { 0, 17, 512, 1024 })
    {
        double sum = 0.0;
        for (int t = 0; t < up.bank()->taps; ++t)
            sum += up.bank()->row (r)[t];
        EXPECT_NEAR (sum, 1.0, 1e-6);
    }

    Resampler::PreparedInterpolator wide;
    // Preparing succeeds with or without a bank: 5.3 gets one, 5.4 and unity do not. Reusing the
    // object also shows that a new ratio drops the bank of the previous one, so callers must check
    // bank() before reading it.
    ASSERT_TRUE (wide.prepare (5.3));
    EXPECT_NE (wide.bank(), nullptr);
    ASSERT_TRUE (wide.prepare (5.4));
    EXPECT_EQ (wide.bank(), nullptr);
    ASSERT_TRUE (wide.prepare (1.0));
    EXPECT_EQ (wide.bank(), nullptr);
}

TEST (Resampler, BankedAndDirectPathsMatchTheWindowedSinc)
{
    const auto input = noise (1, 6000);
    const float* s = input.getReadPointer (0);
    // 0.91875, 2 and 5.3 go through banks, while 6 and 1 are evaluated without one.
    for (double ratio : { 0.91875, 2.0, 5.3, 6.0, 1.0 })
    {
        Resampler::PreparedInterpolator interp;
        ASSERT_TRUE (interp.prepare (ratio));
        // The middle positions have their whole kernel inside the buffer at the smaller ratios.
        // 10.5 and 5990.75 lie within 192 frames of an end, so they also check that missing frames
        // count as zeros.
        for (double p : { 3000.0, 3000.25, 3017.123456, 2999.999, 10.5, 5990.75 })
        {
            if (ratio == 1.0 && p == std::round (p))
                continue; // unity copies whole frames instead
            EXPECT_NEAR (interp.sampleAt (s, 6000, 0, p), referenceAt (s, 6000, p, ratio), 2e-5)
                << ratio << " at " << p;
        }
        // The first index shifts the buffer on the input timeline.
        EXPECT_EQ (interp.sampleAt (s, 6000, 1000, 4000.25), interp.sampleAt (s, 6000, 0, 3000.25));
    }
}

// Unusable arguments yield a defined result: silence for a sample, infinity for the outside
// weight. Infinity exceeds any finite limit, so a caller comparing against a threshold treats the
// position as unavailable.
TEST (Resampler, UnusableInputsGiveSilenceOrInfiniteOutsideWeight)
{
    Resampler::PreparedInterpolator unprepared;
    const float s[4] = { 1, 1, 1, 1 };
    EXPECT_EQ (unprepared.sampleAt (s, 4, 0, 1.0), 0.0f);
    EXPECT_EQ (unprepared.outsideWeight (0, 4, 1.0), std::numeric_limits<double>::infinity());

    Resampler::PreparedInterpolator interp;
    EXPECT_FALSE (interp.prepare (65.0));
    EXPECT_FALSE (interp.prepare (std::nan ("")));
    // A refused prepare leaves the ratio at 0, the mark of an interpolator that is not ready.
    EXPECT_EQ (interp.ratio(), 0.0);
    ASSERT_TRUE (interp.prepare (2.0));
    EXPECT_EQ (interp.sampleAt (s, 4, 0, 2e14), 0.0f);
    EXPECT_EQ (interp.sampleAt (s, 0, 0, 1.0), 0.0f);
    EXPECT_EQ (interp.sampleAt (nullptr, 4, 0, 1.0), 0.0f);
    // The range is reversed, first index 5 with end 4, so it holds no frames.
    EXPECT_EQ (interp.outsideWeight (5, 4, 1.0), std::numeric_limits<double>::infinity());
}

// The weight is the share of the kernel's magnitude that falls outside the frames from the first
// index up to, but not including, the end. It goes from nearly 0 deep inside the range to nearly 1
// far away from it.
TEST (Resampler, OutsideWeightMeasuresDependenceOnMissingFrames)
{
    Resampler::PreparedInterpolator interp;
    ASSERT_TRUE (interp.prepare (0.91875));
    EXPECT_LT (interp.outsideWeight (0, 100000, 50000.3), 1e-6);
    const double edge = interp.outsideWeight (50000, 100000, 50000.0); // half the kernel, lobes counted by magnitude
    EXPECT_GT (edge, 0.3);
    EXPECT_LT (edge, 1.0);
    EXPECT_GT (interp.outsideWeight (0, 10, 50000.0), 0.99);

    // At unity a whole position needs just its own frame, so the weight is all or nothing. Frame 5
    // is inside 0 to 10; frame 10 is already outside, as the end is exclusive.
    ASSERT_TRUE (interp.prepare (1.0));
    EXPECT_EQ (interp.outsideWeight (0, 10, 5.0), 0.0);
    EXPECT_EQ (interp.outsideWeight (0, 10, 10.0), 1.0);
}

TEST (Resampler, UnityRatioFromZeroIsBitExactMinusLookAhead)
{
    const auto input = noise (2, 1000);
    Resampler r;
    juce::AudioBuffer<float> out;
    int consumed = -1;
    // Without a flush the last 10 frames are held back as look-ahead: 1000 - 10 = 990 produced and
    // consumed. No kernel half width is withheld, because whole-frame unity copies samples, which
    // is also why the comparison is exact.
    ASSERT_EQ (r.process (input, 1000, out, consumed, false, 1.0, 10), 990);
    EXPECT_EQ (consumed, 990);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 990; ++i)
            ASSERT_EQ (out.getSample (ch, i), input.getSample (ch, i));
}

// A start of 0.5 puts each output between two input frames, so plain copying cannot serve and
// output i must equal the sine at i + 0.5. The checked range stays more than 192 frames away from
// both ends, where the kernel would meet zeros.
TEST (Resampler, UnityRatioWithHalfFrameStartInterpolates)
{
    const auto input = tone (440.0, 48000.0, 4000);
    const auto out = streamInBlocks (input, 1.0, 4000, 0.5);
    ASSERT_EQ (out.getNumSamples(), 4000); // llround(3999.5)
    for (int i = 500; i < 3000; i += 97)
        EXPECT_NEAR (out.getSample (0, i), std::sin (2.0 * pi * 440.0 * (i + 0.5) / 48000.0), 1e-4) << i;
}

// Each case breaks one limit: ratio, channel count, frame count or look-ahead. The call must
// return 0 and also write 0 to `consumed`, which starts at -1 to show it was set; even the flush
// flag must not force output.
TEST (Resampler, RefusedCallsProduceAndConsumeNothing)
{
    const auto stereo = noise (2, 100);
    const juce::AudioBuffer<float> none (0, 100);
    const auto many = noise (65, 100);
    struct Case
    {
        const char* what;
        const juce::AudioBuffer<float>* input;
        int frames;
        double ratio;
        int lookAhead;
    };
    for (const auto& c : { Case { "0.01", &stereo, 100, 0.01, 0 }, Case { "65", &stereo, 100, 65.0, 0 },
                           Case { "NaN", &stereo, 100, std::nan (""), 0 }, Case { "0 channels", &none, 100, 1.0, 0 },
                           Case { "65 channels", &many, 100, 1.0, 0 }, Case { "frames > buffer", &stereo, 101, 1.0, 0 },
                           Case { "look-ahead > frames", &stereo, 50, 1.0, 51 } })
    {
        Resampler r;
        juce::AudioBuffer<float> out;
        int consumed = -1;
        EXPECT_EQ (r.process (*c.input, c.frames, out, consumed, true, c.ratio, c.lookAhead), 0) << c.what;
        EXPECT_EQ (consumed, 0) << c.what;
    }
}

TEST (Resampler, BlockSizeDoesNotChangeTheStream)
{
    const auto input = noise (2, 30000, 7);
    for (double ratio : { 44100.0 / 48000.0, 2.0, 48000.0 / 44100.0 })
    {
        const auto whole = streamInBlocks (input, ratio, 30000);
        // The length of a flushed stream is the input length over the ratio, rounded: 30000 /
        // 0.91875 is about 32653.06, giving 32653 frames.
        ASSERT_EQ (whole.getNumSamples(), std::llround (30000 / ratio)) << ratio;
        for (int block : { 1, 480, 10000 })
        {
            const auto pieces = streamInBlocks (input, ratio, block);
            ASSERT_EQ (pieces.getNumSamples(), whole.getNumSamples()) << ratio << " / " << block;
            // However the stream is cut into calls, every output frame is summed the same way.
            int differing = 0;
            // Compared for exact equality and counted, so a mismatch yields one message per block
            // size instead of one per sample.
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < whole.getNumSamples(); ++i)
                    differing += pieces.getSample (ch, i) != whole.getSample (ch, i) ? 1 : 0;
            EXPECT_EQ (differing, 0) << ratio << " / " << block;
        }
    }
}

TEST (Resampler, StreamMatchesTheInterpolatorAtEveryOutputPosition)
{
    // The stream works its weights out once per phase of the ratio; every output must still be what the
    // interpolator gives at that position.
    const auto input = noise (2, 20000, 3);
    struct Case
    {
        double ratio, start;
    };
    // 44100 / 48000 is 147 / 160, so its phases repeat every 160 outputs, and ratio 2 has just
    // one. 0.917833 would need a million outputs to repeat, more than this stream holds. The
    // starts put unity between frames, and -0.25 begins before the first input frame.
    for (const auto c :
         { Case { 44100.0 / 48000.0, 0.0 }, Case { 48000.0 / 44100.0, 0.0 }, Case { 2.0, 0.0 }, Case { 1.0, 0.3 },
           Case { 1.0, -0.25 }, Case { 44100.0 / 48000.0, 0.123456789 }, Case { 6.0, 0.5 }, Case { 0.917833, 0.0 } })
    {
        const auto out = streamInBlocks (input, c.ratio, 777, c.start);
        Resampler::PreparedInterpolator interp;
        ASSERT_TRUE (interp.prepare (c.ratio));
        float worst = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < out.getNumSamples(); k += 3)
                worst = std::max (worst,
                                  std::abs (out.getSample (ch, k) - interp.sampleAt (input.getReadPointer (ch), 20000,
                                                                                     0, k * c.ratio + c.start)));
        EXPECT_LT (worst, 2e-6f) << c.ratio << " from " << c.start;
    }
}

TEST (Resampler, MusicConvertsWithinFloatRoundingOfTheScalarSums)
{
    // The streaming conversion sums in 32-bit vector lanes in its own order; on music at the rates hosts run,
    // every output frame must still be the scalar banked interpolation to within the rounding of 32-bit sums
    // (a few units in the last place of the sum of the products' magnitudes).
    constexpr double floatEpsilon = 1.0 / (1 << 24);
    struct Case
    {
        const char* what;
        double inputRate, outputRate;
    };
    // The four ratios are 0.91875, about 1.088, 2 and 0.5, so both directions of conversion are
    // covered.
    for (const auto c : { Case { "capture 44.1k", 44100.0, 48000.0 }, Case { "playback 44.1k", 48000.0, 44100.0 },
                          Case { "capture 96k", 96000.0, 48000.0 }, Case { "playback 96k", 48000.0, 96000.0 } })
    {
        const double ratio = c.inputRate / c.outputRate;
        const auto input = music (c.inputRate, 1.5);
        const auto out = streamInBlocks (input, ratio, 1024);
        ASSERT_EQ (out.getNumSamples(), std::llround (input.getNumSamples() / ratio)) << c.what;

        Resampler::PreparedInterpolator interp;
        ASSERT_TRUE (interp.prepare (ratio));
        // The reference reads the bank's rows directly, so it cannot run for a ratio that has
        // none.
        ASSERT_NE (interp.bank(), nullptr);
        double worstUlps = 0.0;
        float peak = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < out.getNumSamples(); k += 5)
            {
                double magnitude = 0.0;
                const double expected = bankedReference (*interp.bank(), input.getReadPointer (ch),
                                                         input.getNumSamples(), k * ratio, magnitude);
                const double error = std::abs (out.getSample (ch, k) - expected);
                // Expresses the error in units of 2^-24 of the summed product magnitudes; with a
                // magnitude of 1 the limit of 8 units is about 4.8e-7. The floor of 1e-30 avoids
                // dividing by zero where the kernel sees only silence.
                worstUlps = std::max (worstUlps, error / (floatEpsilon * std::max (magnitude, 1e-30)));
                peak = std::max (peak, std::abs (out.getSample (ch, k)));
            }
        // Confirms that the comparison ran on an audible signal and not on near-silence.
        EXPECT_GT (peak, 0.3f) << c.what;
        EXPECT_LT (worstUlps, 8.0) << c.what;
    }
}

TEST (Resampler, EveryChannelCountConvertsEachChannelAlike)
{
    // Channels are converted in pairs and a last one alone: one, two and three channels of the same audio give
    // the same output for each channel.
    const auto stereo = music (44100.0, 0.5);
    const double ratio = 44100.0 / 48000.0;
    const auto reference = streamInBlocks (stereo, ratio, 700);
    for (int channels : { 1, 3 })
    {
        juce::AudioBuffer<float> input (channels, stereo.getNumSamples());
        // Channel 2 repeats channel 0 of the stereo source. With three channels it is the one
        // converted alone, and it is checked against the result of the paired conversion.
        for (int ch = 0; ch < channels; ++ch)
            input.copyFrom (ch, 0, stereo, ch % 2, 0, stereo.getNumSamples());
        const auto out = streamInBlocks (input, ratio, 700);
        ASSERT_EQ (out.getNumSamples(), reference.getNumSamples()) << channels;
        float worst = 0.0f;
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < out.getNumSamples(); ++i)
                worst = std::max (worst, std::abs (out.getSample (ch, i) - reference.getSample (ch % 2, i)));
        EXPECT_LT (worst, 1e-6f) << channels << " channels";
    }
}

TEST (Resampler, FlushEndsTheStreamUntilReset)
{
    const auto input = noise (2, 1000);
    Resampler r;
    juce::AudioBuffer<float> out;
    int consumed = 0;
    // At ratio 0.5 the kernel half width is 192, so 1000 frames suffice to produce output both
    // here and in the unflushed call after the reset.
    EXPECT_GT (r.process (input, 1000, out, consumed, true, 0.5, 0), 0);
    EXPECT_TRUE (r.isFlushed());
    // After a flush, new input is neither converted nor consumed. A caller that loops until its
    // input is used up must reset first, or it would make no progress.
    EXPECT_EQ (r.process (input, 1000, out, consumed, false, 0.5, 0), 0);
    EXPECT_EQ (consumed, 0);
    r.reset();
    EXPECT_GT (r.process (input, 1000, out, consumed, false, 0.5, 0), 0);
}

TEST (Resampler, DownsamplingRemovesWhatCannotBeRepresented)
{
    const int frames = 96000;
    const auto low = streamInBlocks (tone (1000.0, 96000.0, frames), 2.0, 4096);
    const auto high = streamInBlocks (tone (30000.0, 96000.0, frames), 2.0, 4096);
    ASSERT_EQ (low.getNumSamples(), 48000);
    // Skips 4800 output frames at each end, where the signal starts and stops abruptly and the
    // kernel meets zeros.
    EXPECT_NEAR (amplitudeAt (low, 1000.0, 48000.0, 4800, 43200), 1.0, 1e-3);
    float worst = 0.0f;
    for (int i = 4800; i < 43200; ++i)
        worst = std::max (worst, std::abs (high.getSample (0, i)));
    EXPECT_LT (worst, 1e-4f); // folded back it would sit at 18 kHz with full amplitude
}

TEST (Resampler, ConstantSignalKeepsItsLevel)
{
    for (double ratio : { 44100.0 / 48000.0, 2.0, 48000.0 / 44100.0 })
    {
        juce::AudioBuffer<float> dc (2, 20000);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (dc.getWritePointer (ch), 0.5f, 20000);
        const auto out = streamInBlocks (dc, ratio, 20000);
        // The margin of 1000 output frames spans at least 918 input frames, beyond the widest half
        // width used here, 384. Inside it the weights sum to one, so the level must hold.
        for (int i = 1000; i < out.getNumSamples() - 1000; ++i)
            ASSERT_NEAR (out.getSample (1, i), 0.5f, 1e-6f) << ratio << " at " << i;
    }
}

TEST (Resampler, CacheKeepsTheTwoMostRecentRatios)
{
    Resampler::PreparedInterpolator a, b, c, again;
    ASSERT_TRUE (a.prepare (1.011));
    ASSERT_TRUE (b.prepare (1.012));
    // Earlier interpolators may already have built banks, so only the growth from here on is
    // checked. The ratios are unusual ones, unlike those of the other tests here, so that no
    // earlier bank is reused.
    const auto builtBefore = Resampler::PreparedInterpolator::banksBuilt();
    ASSERT_TRUE (c.prepare (1.013));
    // Building 1.013 evicts 1.011, the oldest; the list runs from older to newer.
    EXPECT_EQ (Resampler::PreparedInterpolator::cachedBankRatios(), (std::vector<double> { 1.012, 1.013 }));
    EXPECT_EQ (Resampler::PreparedInterpolator::banksBuilt(), builtBefore + 1);

    ASSERT_TRUE (again.prepare (1.011));
    EXPECT_EQ (Resampler::PreparedInterpolator::banksBuilt(), builtBefore + 2);
    // `a` still holds its bank, so that memory cannot have been reused, and a different pointer
    // proves a second build.
    EXPECT_NE (again.bank(), a.bank()); // rebuilt; the evicted bank lives on in `a`
    EXPECT_EQ (a.bank()->taps, again.bank()->taps);
}

} // namespace
} // namespace kestrove::rewrite::engine
