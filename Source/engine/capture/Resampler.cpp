#include "engine/capture/Resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

// The clones are picked by an ifunc resolver that runs while the dynamic linker relocates the program. Under
// ThreadSanitizer that resolver is instrumented and would run before the sanitizer's runtime exists, so the
// thread-sanitizer build keeps the portable loop only.
#if defined(__GNUC__) && ! defined(__clang__) && defined(__x86_64__) && ! defined(__SANITIZE_THREAD__)
#define KS_RESAMPLER_MULTIVERSION __attribute__ ((target_clones ("arch=x86-64-v3", "default")))
#else
#define KS_RESAMPLER_MULTIVERSION
#endif

namespace kestrove::rewrite::engine
{

namespace
{
constexpr int besselMaxTerms = 79;
constexpr double besselRelativeTolerance = 1e-16;
constexpr double positionLimit = 1e14;
constexpr double wholeFrameTolerance = 1e-9;
constexpr double weightFloor = 1e-12;
constexpr int cachedBanks = 2;
constexpr int maxPhasePeriod = 4096;
constexpr std::int64_t maxPhaseTableWeights = 1 << 20;
constexpr double periodTolerance = 1e-9;

double besselI0 (double z) noexcept
{
    const double quarterZSquared = (z / 2.0) * (z / 2.0);
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= besselMaxTerms; ++k)
    {
        term *= quarterZSquared / (static_cast<double> (k) * static_cast<double> (k));
        sum += term;
        if (term < besselRelativeTolerance * sum)
            break;
    }
    return sum;
}

std::vector<double> buildKernelTable ()
{
    std::vector<double> table (static_cast<std::size_t> (Resampler::kernelTableSize));
    const double norm = besselI0 (Resampler::kaiserBeta);
    const double pi = juce::MathConstants<double>::pi;
    for (int i = 0; i < Resampler::kernelTableSize; ++i)
    {
        const double x = static_cast<double> (i) / Resampler::pointsPerZeroCrossing;
        const double sinc = i == 0 ? Resampler::cutoff : std::sin (Resampler::cutoff * pi * x) / (pi * x);
        const double u = x / Resampler::zeroCrossings;
        const double arg = 1.0 - u * u;
        const double window = besselI0 (Resampler::kaiserBeta * (arg > 0.0 ? std::sqrt (arg) : 0.0));
        table[static_cast<std::size_t> (i)] = window * sinc / norm;
    }
    return table;
}

const std::vector<double>& kernelTable ()
{
    static const std::vector<double> table = buildKernelTable ();
    return table;
}

using Bank = Resampler::PreparedInterpolator::Bank;

std::shared_ptr<const Bank> buildBank (double ratio)
{
    auto bank = std::make_shared<Bank> ();
    const int h = Resampler::halfWidth (ratio);
    const int taps = 2 * h + 2;
    const double scale = std::max (ratio, 1.0);
    bank->halfWidth = h;
    bank->taps = taps;
    bank->table.resize (static_cast<std::size_t> (taps) * Resampler::bankRows);

    std::vector<double> weights (static_cast<std::size_t> (taps));
    for (int r = 0; r < Resampler::bankRows; ++r)
    {
        const double frac = static_cast<double> (r) / Resampler::pointsPerZeroCrossing;
        double sum = 0.0;
        for (int t = 0; t < taps; ++t)
        {
            weights[static_cast<std::size_t> (t)] = Resampler::kernel ((t - h - frac) / scale);
            sum += weights[static_cast<std::size_t> (t)];
        }
        float* row = bank->table.data () + static_cast<std::size_t> (r) * static_cast<std::size_t> (taps);
        for (int t = 0; t < taps; ++t)
            row[t] = static_cast<float> (weights[static_cast<std::size_t> (t)] / sum);
    }
    return bank;
}

struct BankCache
{
    std::mutex mutex;
    std::vector<std::pair<double, std::shared_ptr<const Bank>>> entries; // least recently used first
    std::int64_t built = 0;
};

BankCache& bankCache ()
{
    static BankCache cache;
    return cache;
}

std::shared_ptr<const Bank> bankFor (double ratio)
{
    auto& cache = bankCache ();
    const std::lock_guard<std::mutex> lock (cache.mutex);
    for (auto it = cache.entries.begin (); it != cache.entries.end (); ++it)
    {
        if (it->first == ratio)
        {
            auto entry = std::move (*it);
            cache.entries.erase (it);
            cache.entries.push_back (entry);
            return entry.second;
        }
    }
    auto bank = buildBank (ratio);
    ++cache.built;
    if (static_cast<int> (cache.entries.size ()) >= cachedBanks)
        cache.entries.erase (cache.entries.begin ());
    cache.entries.emplace_back (ratio, bank);
    return bank;
}

typedef float Lanes __attribute__ ((vector_size (32)));
typedef float HalfLanes __attribute__ ((vector_size (16)));
typedef double WideLanes __attribute__ ((vector_size (32)));
constexpr int laneCount = 8;

// Loads and sums through references: passing these vectors by value would change the calling convention
// between the target clones.
inline void loadLanes (Lanes& out, const float* p) noexcept
{
    std::memcpy (&out, p, sizeof (Lanes));
}

/** The eight 32-bit lane sums added in 64-bit. */
inline double sumLanes (const Lanes& v) noexcept
{
    HalfLanes low, high;
    std::memcpy (&low, &v, sizeof (HalfLanes));
    std::memcpy (&high, reinterpret_cast<const char*> (&v) + sizeof (HalfLanes), sizeof (HalfLanes));
    const WideLanes sum = __builtin_convertvector(low, WideLanes) + __builtin_convertvector(high, WideLanes);
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

// The dot products below keep several independent accumulators so that consecutive multiply-adds do not
// wait on each other; every product is a 32-bit product summed lane-wise in 32-bit, and the lanes and the
// remainder are added in 64-bit.

// One channel against two adjacent table rows.
KS_RESAMPLER_MULTIVERSION
void dotRows (const float* s, const float* a, const float* b, int n, double* out)
{
    Lanes accA0 {}, accA1 {}, accB0 {}, accB1 {};
    int i = 0;
    for (; i + 2 * laneCount <= n; i += 2 * laneCount)
    {
        Lanes x0, x1, ra0, ra1, rb0, rb1;
        loadLanes (x0, s + i);
        loadLanes (x1, s + i + laneCount);
        loadLanes (ra0, a + i);
        loadLanes (ra1, a + i + laneCount);
        loadLanes (rb0, b + i);
        loadLanes (rb1, b + i + laneCount);
        accA0 += x0 * ra0;
        accA1 += x1 * ra1;
        accB0 += x0 * rb0;
        accB1 += x1 * rb1;
    }
    for (; i + laneCount <= n; i += laneCount)
    {
        Lanes x, ra, rb;
        loadLanes (x, s + i);
        loadLanes (ra, a + i);
        loadLanes (rb, b + i);
        accA0 += x * ra;
        accB0 += x * rb;
    }
    const Lanes accA = accA0 + accA1;
    const Lanes accB = accB0 + accB1;
    double sumA = sumLanes (accA);
    double sumB = sumLanes (accB);
    for (; i < n; ++i)
    {
        sumA += static_cast<double> (s[i] * a[i]);
        sumB += static_cast<double> (s[i] * b[i]);
    }
    out[0] = sumA;
    out[1] = sumB;
}

// Two channels sharing the row loads.
KS_RESAMPLER_MULTIVERSION
void dotRowsStereo (const float* s0, const float* s1, const float* a, const float* b, int n, double* out)
{
    Lanes acc0A0 {}, acc0A1 {}, acc0B0 {}, acc0B1 {}, acc1A0 {}, acc1A1 {}, acc1B0 {}, acc1B1 {};
    int i = 0;
    for (; i + 2 * laneCount <= n; i += 2 * laneCount)
    {
        Lanes ra0, ra1, rb0, rb1, x, y;
        loadLanes (ra0, a + i);
        loadLanes (ra1, a + i + laneCount);
        loadLanes (rb0, b + i);
        loadLanes (rb1, b + i + laneCount);
        loadLanes (x, s0 + i);
        loadLanes (y, s0 + i + laneCount);
        acc0A0 += x * ra0;
        acc0A1 += y * ra1;
        acc0B0 += x * rb0;
        acc0B1 += y * rb1;
        loadLanes (x, s1 + i);
        loadLanes (y, s1 + i + laneCount);
        acc1A0 += x * ra0;
        acc1A1 += y * ra1;
        acc1B0 += x * rb0;
        acc1B1 += y * rb1;
    }
    for (; i + laneCount <= n; i += laneCount)
    {
        Lanes ra, rb, x0, x1;
        loadLanes (ra, a + i);
        loadLanes (rb, b + i);
        loadLanes (x0, s0 + i);
        loadLanes (x1, s1 + i);
        acc0A0 += x0 * ra;
        acc0B0 += x0 * rb;
        acc1A0 += x1 * ra;
        acc1B0 += x1 * rb;
    }
    const Lanes acc0A = acc0A0 + acc0A1, acc0B = acc0B0 + acc0B1;
    const Lanes acc1A = acc1A0 + acc1A1, acc1B = acc1B0 + acc1B1;
    double sums[4] = { sumLanes (acc0A), sumLanes (acc0B), sumLanes (acc1A), sumLanes (acc1B) };
    for (; i < n; ++i)
    {
        sums[0] += static_cast<double> (s0[i] * a[i]);
        sums[1] += static_cast<double> (s0[i] * b[i]);
        sums[2] += static_cast<double> (s1[i] * a[i]);
        sums[3] += static_cast<double> (s1[i] * b[i]);
    }
    std::copy (sums, sums + 4, out);
}

// One weight row against one channel (the phase-table path).
KS_RESAMPLER_MULTIVERSION
double dotWeights (const float* s, const float* w, int n)
{
    Lanes acc0 {}, acc1 {}, acc2 {}, acc3 {};
    int i = 0;
    for (; i + 4 * laneCount <= n; i += 4 * laneCount)
    {
        Lanes x0, x1, x2, x3, w0, w1, w2, w3;
        loadLanes (x0, s + i);
        loadLanes (x1, s + i + laneCount);
        loadLanes (x2, s + i + 2 * laneCount);
        loadLanes (x3, s + i + 3 * laneCount);
        loadLanes (w0, w + i);
        loadLanes (w1, w + i + laneCount);
        loadLanes (w2, w + i + 2 * laneCount);
        loadLanes (w3, w + i + 3 * laneCount);
        acc0 += x0 * w0;
        acc1 += x1 * w1;
        acc2 += x2 * w2;
        acc3 += x3 * w3;
    }
    for (; i + laneCount <= n; i += laneCount)
    {
        Lanes x, ww;
        loadLanes (x, s + i);
        loadLanes (ww, w + i);
        acc0 += x * ww;
    }
    const Lanes acc = (acc0 + acc1) + (acc2 + acc3);
    double sum = sumLanes (acc);
    for (; i < n; ++i)
        sum += static_cast<double> (s[i] * w[i]);
    return sum;
}

// One weight row against two channels.
KS_RESAMPLER_MULTIVERSION
void dotWeightsStereo (const float* s0, const float* s1, const float* w, int n, double* out)
{
    Lanes a0 {}, a1 {}, a2 {}, a3 {}, b0 {}, b1 {}, b2 {}, b3 {};
    int i = 0;
    for (; i + 4 * laneCount <= n; i += 4 * laneCount)
    {
        Lanes w0, w1, w2, w3, x, y;
        loadLanes (w0, w + i);
        loadLanes (w1, w + i + laneCount);
        loadLanes (w2, w + i + 2 * laneCount);
        loadLanes (w3, w + i + 3 * laneCount);
        loadLanes (x, s0 + i);
        loadLanes (y, s1 + i);
        a0 += x * w0;
        b0 += y * w0;
        loadLanes (x, s0 + i + laneCount);
        loadLanes (y, s1 + i + laneCount);
        a1 += x * w1;
        b1 += y * w1;
        loadLanes (x, s0 + i + 2 * laneCount);
        loadLanes (y, s1 + i + 2 * laneCount);
        a2 += x * w2;
        b2 += y * w2;
        loadLanes (x, s0 + i + 3 * laneCount);
        loadLanes (y, s1 + i + 3 * laneCount);
        a3 += x * w3;
        b3 += y * w3;
    }
    for (; i + laneCount <= n; i += laneCount)
    {
        Lanes ww, x, y;
        loadLanes (ww, w + i);
        loadLanes (x, s0 + i);
        loadLanes (y, s1 + i);
        a0 += x * ww;
        b0 += y * ww;
    }
    const Lanes a = (a0 + a1) + (a2 + a3);
    const Lanes b = (b0 + b1) + (b2 + b3);
    double sum0 = sumLanes (a);
    double sum1 = sumLanes (b);
    for (; i < n; ++i)
    {
        sum0 += static_cast<double> (s0[i] * w[i]);
        sum1 += static_cast<double> (s1[i] * w[i]);
    }
    out[0] = sum0;
    out[1] = sum1;
}

/** The smallest q (up to maxPhasePeriod) for which ratio x q is a whole number of input frames; 0 if none. */
int periodOf (double ratio) noexcept
{
    for (int q = 1; q <= maxPhasePeriod; ++q)
    {
        const double frames = ratio * q;
        if (std::abs (frames - std::round (frames)) <= periodTolerance * q)
            return q;
    }
    return 0;
}

bool isUsablePosition (double position) noexcept
{
    return std::isfinite (position) && std::abs (position) <= positionLimit;
}

} // namespace

bool Resampler::isValidRatio (double ratio) noexcept
{
    return std::isfinite (ratio) && ratio >= minRatio && ratio <= maxRatio;
}

int Resampler::halfWidth (double ratio) noexcept
{
    if (!(ratio > 1.0))
        return zeroCrossings;
    return static_cast<int> (std::ceil (zeroCrossings * std::min (ratio, maxRatio)));
}

double Resampler::kernel (double distance) noexcept
{
    const double p = std::abs (distance) * pointsPerZeroCrossing;
    if (!(p < static_cast<double> (kernelTableSize - 1)))
        return 0.0;
    const auto& table = kernelTable ();
    const auto i = static_cast<std::size_t> (p);
    const double frac = p - static_cast<double> (i);
    return table[i] + frac * (table[i + 1] - table[i]);
}

//==============================================================================================================

bool Resampler::PreparedInterpolator::prepare (double ratio)
{
    if (!isValidRatio (ratio))
    {
        currentRatio = 0.0;
        currentBank.reset ();
        return false;
    }
    if (ratio == currentRatio)
        return true;

    currentRatio = ratio;
    currentBank.reset ();
    if (ratio == 1.0)
        return true;

    const std::int64_t taps = 2 * static_cast<std::int64_t> (halfWidth (ratio)) + 2;
    if (taps * bankRows * static_cast<std::int64_t> (sizeof (float)) > maxBankBytes)
        return true; // evaluated from the kernel directly

    currentBank = bankFor (ratio);
    return true;
}

std::vector<double> Resampler::PreparedInterpolator::cachedBankRatios ()
{
    auto& cache = bankCache ();
    const std::lock_guard<std::mutex> lock (cache.mutex);
    std::vector<double> ratios;
    for (const auto& entry : cache.entries)
        ratios.push_back (entry.first);
    return ratios;
}

std::int64_t Resampler::PreparedInterpolator::banksBuilt () noexcept
{
    auto& cache = bankCache ();
    const std::lock_guard<std::mutex> lock (cache.mutex);
    return cache.built;
}

float Resampler::PreparedInterpolator::sampleAt (const float* samples, int count, std::int64_t firstIndex,
                                                 double position) const noexcept
{
    float result = 0.0f;
    float* dest[] = { &result };
    const float* channels[] = { samples };
    samplesAt (channels, 1, count, firstIndex, position, dest, 0);
    return result;
}

void Resampler::PreparedInterpolator::samplesAt (const float* const* channels, int numChannels, int count,
                                                 std::int64_t firstIndex, double position, float* const* dest,
                                                 int destIndex) const noexcept
{
    if (numChannels < 1)
        return;

    bool usable = currentRatio > 0.0 && isUsablePosition (position) &&
                  std::abs (static_cast<double> (firstIndex)) <= positionLimit && channels != nullptr && count > 0;
    for (int ch = 0; usable && ch < numChannels; ++ch)
        usable = channels[ch] != nullptr;
    if (!usable)
    {
        for (int ch = 0; ch < numChannels; ++ch)
            dest[ch][destIndex] = 0.0f;
        return;
    }

    const double p = position - static_cast<double> (firstIndex);
    if (currentBank != nullptr)
        evaluateBanked (channels, numChannels, count, p, dest, destIndex);
    else
        evaluateDirect (channels, numChannels, count, p, dest, destIndex);
}

void Resampler::PreparedInterpolator::evaluateBanked (const float* const* channels, int numChannels, int count,
                                                      double p, float* const* dest, int destIndex) const noexcept
{
    const Bank& bank = *currentBank;
    const double g = std::floor (p);
    const double f = (p - g) * pointsPerZeroCrossing;
    const int r = std::clamp (static_cast<int> (f), 0, pointsPerZeroCrossing - 1);
    const float phi = static_cast<float> (f - r);

    // The first and the last tap of every row weigh exactly 0 (they lie a full half-width or more from the
    // position). Leaving them out keeps the summation the same for an output sample wherever the caller's
    // buffer happens to end, so identical input always converts to bit-identical output.
    const auto firstTapIndex = static_cast<std::int64_t> (g) - bank.halfWidth;
    const auto tLo = static_cast<int> (std::clamp<std::int64_t> (-firstTapIndex, 1, bank.taps - 1));
    const auto tHi = static_cast<int> (std::clamp<std::int64_t> (count - firstTapIndex, 1, bank.taps - 1));
    if (tLo >= tHi)
    {
        for (int ch = 0; ch < numChannels; ++ch)
            dest[ch][destIndex] = 0.0f;
        return;
    }

    const float* rowA = bank.row (r) + tLo;
    const float* rowB = bank.row (r + 1) + tLo;
    const auto offset = static_cast<std::size_t> (firstTapIndex + tLo);
    const int n = tHi - tLo;

    int ch = 0;
    for (; ch + 1 < numChannels; ch += 2)
    {
        double sums[4];
        dotRowsStereo (channels[ch] + offset, channels[ch + 1] + offset, rowA, rowB, n, sums);
        const auto a0 = static_cast<float> (sums[0]), b0 = static_cast<float> (sums[1]);
        const auto a1 = static_cast<float> (sums[2]), b1 = static_cast<float> (sums[3]);
        dest[ch][destIndex] = a0 + phi * (b0 - a0);
        dest[ch + 1][destIndex] = a1 + phi * (b1 - a1);
    }
    for (; ch < numChannels; ++ch)
    {
        double sums[2];
        dotRows (channels[ch] + offset, rowA, rowB, n, sums);
        const auto a = static_cast<float> (sums[0]), b = static_cast<float> (sums[1]);
        dest[ch][destIndex] = a + phi * (b - a);
    }
}

void Resampler::PreparedInterpolator::evaluateDirect (const float* const* channels, int numChannels, int count,
                                                      double p, float* const* dest, int destIndex) const noexcept
{
    if (currentRatio == 1.0)
    {
        const double nearest = std::round (p);
        if (std::abs (p - nearest) <= wholeFrameTolerance)
        {
            const auto n = static_cast<std::int64_t> (nearest);
            const bool inside = n >= 0 && n < count;
            for (int ch = 0; ch < numChannels; ++ch)
                dest[ch][destIndex] = inside ? channels[ch][n] : 0.0f;
            return;
        }
    }

    const double scale = std::max (currentRatio, 1.0);
    const int h = halfWidth (currentRatio);
    const auto jLo = static_cast<std::int64_t> (std::ceil (p - h));
    const auto jHi = static_cast<std::int64_t> (std::floor (p + h));

    double numerators[maxChannels] {};
    double denominator = 0.0;
    for (std::int64_t j = jLo; j <= jHi; ++j)
    {
        const double w = kernel ((static_cast<double> (j) - p) / scale);
        denominator += w;
        if (j >= 0 && j < count)
            for (int ch = 0; ch < numChannels && ch < maxChannels; ++ch)
                numerators[ch] += w * channels[ch][j];
    }

    const bool weighted = std::abs (denominator) > weightFloor;
    for (int ch = 0; ch < numChannels; ++ch)
        dest[ch][destIndex] = weighted && ch < maxChannels ? static_cast<float> (numerators[ch] / denominator) : 0.0f;
}

double Resampler::PreparedInterpolator::outsideWeight (std::int64_t begin, std::int64_t end,
                                                       double position) const noexcept
{
    const double infinity = std::numeric_limits<double>::infinity ();
    if (currentRatio <= 0.0 || !isUsablePosition (position) || end < begin)
        return infinity;

    const auto outside = [begin, end] (std::int64_t index) { return index < begin || index >= end; };

    if (currentBank != nullptr)
    {
        const Bank& bank = *currentBank;
        const double g = std::floor (position);
        const double f = (position - g) * pointsPerZeroCrossing;
        const int r = std::clamp (static_cast<int> (f), 0, pointsPerZeroCrossing - 1);
        const double phi = f - r;
        const float* rowA = bank.row (r);
        const float* rowB = bank.row (r + 1);
        const auto firstTapIndex = static_cast<std::int64_t> (g) - bank.halfWidth;
        double sum = 0.0;
        for (int t = 0; t < bank.taps; ++t)
            if (outside (firstTapIndex + t))
                sum += std::abs ((1.0 - phi) * rowA[t] + phi * rowB[t]);
        return sum;
    }

    if (currentRatio == 1.0)
    {
        const double nearest = std::round (position);
        if (std::abs (position - nearest) <= wholeFrameTolerance)
            return outside (static_cast<std::int64_t> (nearest)) ? 1.0 : 0.0;
    }

    const double scale = std::max (currentRatio, 1.0);
    const int h = halfWidth (currentRatio);
    const auto jLo = static_cast<std::int64_t> (std::ceil (position - h));
    const auto jHi = static_cast<std::int64_t> (std::floor (position + h));
    double outsideSum = 0.0;
    double total = 0.0;
    for (std::int64_t j = jLo; j <= jHi; ++j)
    {
        const double w = kernel ((static_cast<double> (j) - position) / scale);
        total += w;
        if (outside (j))
            outsideSum += std::abs (w);
    }
    return std::abs (total) > weightFloor ? outsideSum / std::abs (total) : infinity;
}

//==============================================================================================================

namespace
{
double sanitisedStart (double startPosition) noexcept
{
    return std::isfinite (startPosition) && std::abs (startPosition) <= Resampler::maxStartPosition ? startPosition
                                                                                                    : 0.0;
}
} // namespace

void Resampler::reset (double startPosition) noexcept
{
    start = sanitisedStart (startPosition);
    historyFrames = 0;
    consumedFrames = 0;
    producedFrames = 0;
    ratioOfStream = 0.0;
    flushed = false;
}

void Resampler::restartKeepingHistory (double startPosition)
{
    start = sanitisedStart (startPosition);
    consumedFrames = 0;
    producedFrames = 0;
    flushed = false;
    buildPhaseTable ();
}

void Resampler::restartStream (double ratio, int numChannels)
{
    if (!(ratioOfStream == 0.0))
        start = 0.0;
    else
        start = sanitisedStart (start);
    channelCount = numChannels;
    historyFrames = 0;
    flushed = false;
    consumedFrames = 0;
    producedFrames = 0;
    ratioOfStream = ratio;
    interpolator.prepare (ratio);
    history.setSize (numChannels, halfWidth (ratio) + 2, false, false, true);
    buildPhaseTable ();
}

void Resampler::buildPhaseTable ()
{
    phases.period = 0;
    const double ratio = ratioOfStream;
    if (!isValidRatio (ratio) || (ratio == 1.0 && start == 0.0))
        return;

    const int period = periodOf (ratio);
    const int h = halfWidth (ratio);
    const int taps = 2 * h + 2;
    if (period < 1 || static_cast<std::int64_t> (period) * taps > maxPhaseTableWeights)
        return;

    phases.step = std::llround (ratio * period);
    phases.halfWidth = h;
    phases.taps = taps;
    phases.floorOf.resize (static_cast<std::size_t> (period));
    phases.weights.resize (static_cast<std::size_t> (period) * static_cast<std::size_t> (taps));

    const auto& bank = interpolator.bank ();
    const double scale = std::max (ratio, 1.0);
    std::vector<double> direct (static_cast<std::size_t> (taps));
    for (int j = 0; j < period; ++j)
    {
        const double position = j * ratio + start;
        double g = std::floor (position);
        const double f = position - g;
        float* w = phases.weights.data () + static_cast<std::size_t> (j) * static_cast<std::size_t> (taps);

        if (bank != nullptr)
        {
            // The blend of two adjacent table rows that sampleAt applies to their dot products.
            const double scaled = f * pointsPerZeroCrossing;
            const int r = std::clamp (static_cast<int> (scaled), 0, pointsPerZeroCrossing - 1);
            const double phi = scaled - r;
            const float* rowA = bank->row (r);
            const float* rowB = bank->row (r + 1);
            for (int t = 0; t < taps; ++t)
                w[t] = static_cast<float> (rowA[t] + phi * (static_cast<double> (rowB[t]) - rowA[t]));
        }
        else if (ratio == 1.0 && (f <= wholeFrameTolerance || 1.0 - f <= wholeFrameTolerance))
        {
            // A whole frame at unity: the sample itself.
            if (f > 0.5)
                g += 1.0;
            std::fill (w, w + taps, 0.0f);
            w[h] = 1.0f;
        }
        else
        {
            // Straight from the kernel, normalised by every weight in reach (missing frames count as silence).
            double sum = 0.0;
            for (int t = 0; t < taps; ++t)
            {
                direct[static_cast<std::size_t> (t)] = kernel ((t - h - f) / scale);
                sum += direct[static_cast<std::size_t> (t)];
            }
            for (int t = 0; t < taps; ++t)
                w[t] = std::abs (sum) > weightFloor ? static_cast<float> (direct[static_cast<std::size_t> (t)] / sum)
                                                    : 0.0f;
        }
        phases.floorOf[static_cast<std::size_t> (j)] = static_cast<std::int64_t> (g);
    }
    phases.period = period;
}

void Resampler::evaluateFromPhaseTable (std::int64_t periodStart, int j, std::int64_t firstIndex, int count,
                                        int destIndex) noexcept
{
    const std::int64_t g = periodStart + phases.floorOf[static_cast<std::size_t> (j)];
    const std::int64_t bufferStart = g - phases.halfWidth - firstIndex;

    // As in the banked interpolation, the zero-weight end taps are left out.
    const auto tLo = static_cast<int> (std::clamp<std::int64_t> (-bufferStart, 1, phases.taps - 1));
    const auto tHi = static_cast<int> (std::clamp<std::int64_t> (count - bufferStart, 1, phases.taps - 1));
    const int numChannels = channelCount;
    if (tLo >= tHi)
    {
        for (int ch = 0; ch < numChannels; ++ch)
            outputPointers[static_cast<std::size_t> (ch)][destIndex] = 0.0f;
        return;
    }

    const float* w =
        phases.weights.data () + static_cast<std::size_t> (j) * static_cast<std::size_t> (phases.taps) + tLo;
    const auto offset = static_cast<std::size_t> (bufferStart + tLo);
    const int n = tHi - tLo;
    int ch = 0;
    for (; ch + 1 < numChannels; ch += 2)
    {
        double sums[2];
        dotWeightsStereo (workPointers[static_cast<std::size_t> (ch)] + offset,
                          workPointers[static_cast<std::size_t> (ch + 1)] + offset, w, n, sums);
        outputPointers[static_cast<std::size_t> (ch)][destIndex] = static_cast<float> (sums[0]);
        outputPointers[static_cast<std::size_t> (ch + 1)][destIndex] = static_cast<float> (sums[1]);
    }
    for (; ch < numChannels; ++ch)
        outputPointers[static_cast<std::size_t> (ch)][destIndex] =
            static_cast<float> (dotWeights (workPointers[static_cast<std::size_t> (ch)] + offset, w, n));
}

void Resampler::appendToHistory (const float* const* frames, int count)
{
    const int capacity = history.getNumSamples ();
    const int keep = std::min (capacity, count + historyFrames);
    const int fromHistory = keep - std::min (count, keep);
    const int fromInput = keep - fromHistory;
    for (int ch = 0; ch < channelCount; ++ch)
    {
        float* h = history.getWritePointer (ch);
        if (fromHistory > 0)
            std::memmove (h, h + historyFrames - fromHistory, sizeof (float) * static_cast<std::size_t> (fromHistory));
        if (fromInput > 0)
            std::memcpy (h + fromHistory, frames[ch] + (count - fromInput),
                         sizeof (float) * static_cast<std::size_t> (fromInput));
    }
    historyFrames = keep;
}

int Resampler::process (const juce::AudioBuffer<float>& input, int n, juce::AudioBuffer<float>& output,
                        int& consumedOut, bool flush, double ratio, int lookAhead)
{
    consumedOut = 0;
    const int numChannels = input.getNumChannels ();
    output.setSize (numChannels, 0, false, false, true);

    if (!isValidRatio (ratio) || numChannels < 1 || numChannels > maxChannels)
        return 0;
    if (n < 0 || n > input.getNumSamples () || lookAhead < 0 || lookAhead > n || flushed)
        return 0;

    if (ratio != ratioOfStream || numChannels != channelCount)
        restartStream (ratio, numChannels);

    if (n == 0 && !flush)
        return 0;

    const int m = n - lookAhead;
    const float* const* in = input.getArrayOfReadPointers ();

    if (ratio == 1.0 && start == 0.0)
    {
        output.setSize (numChannels, m, false, false, true);
        for (int ch = 0; ch < numChannels; ++ch)
            output.copyFrom (ch, 0, in[ch], m);
        appendToHistory (in, m);
        consumedFrames += m;
        producedFrames += m;
        consumedOut = m;
        flushed = flush;
        return m;
    }

    const int h = halfWidth (ratio);
    const std::int64_t end = consumedFrames + m;
    const std::int64_t target =
        flush ? std::llround ((static_cast<double> (end) - start) / ratio)
              : static_cast<std::int64_t> (std::floor ((static_cast<double> (end) - 1.0 - h - start) / ratio)) + 1;
    const std::int64_t newFrames = std::max<std::int64_t> (target - producedFrames, 0);
    if (newFrames > maxOutputSamplesPerCall / numChannels)
        return 0;

    const int frames = static_cast<int> (newFrames);
    output.setSize (numChannels, frames, false, false, true);

    const int workLength = historyFrames + n;
    work.setSize (numChannels, workLength, false, false, true);
    workPointers.resize (static_cast<std::size_t> (numChannels));
    outputPointers.resize (static_cast<std::size_t> (numChannels));
    for (int ch = 0; ch < numChannels; ++ch)
    {
        work.copyFrom (ch, 0, history, ch, 0, historyFrames);
        work.copyFrom (ch, historyFrames, in[ch], n);
        workPointers[static_cast<std::size_t> (ch)] = work.getReadPointer (ch);
        outputPointers[static_cast<std::size_t> (ch)] = output.getWritePointer (ch);
    }

    const std::int64_t firstIndex = consumedFrames - historyFrames;
    if (phases.period > 0)
    {
        // Output frame k sits in period k / q at phase k mod q; walked forward without a division per frame.
        auto j = static_cast<int> (producedFrames % phases.period);
        std::int64_t periodStart = (producedFrames / phases.period) * phases.step;
        for (int i = 0; i < frames; ++i)
        {
            evaluateFromPhaseTable (periodStart, j, firstIndex, workLength, i);
            if (++j == phases.period)
            {
                j = 0;
                periodStart += phases.step;
            }
        }
    }
    else
    {
        for (int i = 0; i < frames; ++i)
        {
            const double position = static_cast<double> (producedFrames + i) * ratio + start;
            interpolator.samplesAt (workPointers.data (), numChannels, workLength, firstIndex, position,
                                    outputPointers.data (), i);
        }
    }
    producedFrames += frames;

    int c = m;
    if (!flush)
    {
        const auto next = static_cast<std::int64_t> (std::floor (static_cast<double> (producedFrames) * ratio + start));
        c = static_cast<int> (std::clamp<std::int64_t> (next - consumedFrames, 0, m));
    }
    appendToHistory (in, c);
    consumedFrames += c;
    consumedOut = c;
    flushed = flush;
    return frames;
}

} // namespace kestrove::rewrite::engine
