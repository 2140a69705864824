/*
 * Converts multi-channel float audio between sample rates by weighing input frames with a
 * Kaiser-windowed sinc; the ratio is input frames per output frame. process joins the kept history
 * and the new input in one work buffer, then evaluates output frames through a phase table when
 * the ratio repeats after a short period, or through PreparedInterpolator otherwise. The
 * interpolator reads precomputed weight rows from a bank, or the kernel itself where no bank is
 * held. Positions derive from the running counts of consumed and produced frames, so history and
 * counts must advance together. A flush ends the stream until it is restarted. Banks are shared
 * between instances behind a mutex, while stream state belongs to one object and has no lock.
 */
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
// Positions within this range convert to 64-bit integers without overflow after floor, ceil or
// round.
constexpr double positionLimit = 1e14;
// A position this close to a whole frame counts as that frame at ratio 1, so rounding noise does
// not turn a plain copy into a filtered value.
constexpr double wholeFrameTolerance = 1e-9;
constexpr double weightFloor = 1e-12;
constexpr int cachedBanks = 2;
constexpr int maxPhasePeriod = 4096;
// This is 1048576 weights, or 4 MiB of floats. A ratio whose table would be larger is evaluated
// frame by frame instead.
constexpr std::int64_t maxPhaseTableWeights = 1 << 20;
constexpr double periodTolerance = 1e-9;
constexpr int phaseGroup = 6;     // output frames evaluated together; their accumulators fill the vector registers
constexpr int periodsPerTile = 4; // periods a group's rows serve from the nearest cache before the next group

// Sums the power series of the modified Bessel function I0, getting term k from the one before by
// multiplying with (z/2)^2 / k^2, so no factorial is ever formed. For z = 2 the terms run 1, 1,
// 0.25, 0.0278 and approach 2.2796. The loop ends once a term no longer matters at double
// precision, or at the term limit.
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

// Tabulates the right half of the kernel; kernel mirrors it for negative distances. Dividing by
// norm makes the window 1 at the centre, so entry 0 equals the cutoff.
std::vector<double> buildKernelTable()
{
    std::vector<double> table (static_cast<std::size_t> (Resampler::kernelTableSize));
    const double norm = besselI0 (Resampler::kaiserBeta);
    const double pi = juce::MathConstants<double>::pi;
    for (int i = 0; i < Resampler::kernelTableSize; ++i)
    {
        const double x = static_cast<double> (i) / Resampler::pointsPerZeroCrossing;
        // At x = 0 the quotient would be 0 / 0, so its limit, the cutoff, is used directly.
        const double sinc = i == 0 ? Resampler::cutoff : std::sin (Resampler::cutoff * pi * x) / (pi * x);
        const double u = x / Resampler::zeroCrossings;
        const double arg = 1.0 - u * u;
        // At the window's edge arg reaches 0, and rounding could take it slightly below. The check
        // keeps a NaN from the square root out of the table.
        const double window = besselI0 (Resampler::kaiserBeta * (arg > 0.0 ? std::sqrt (arg) : 0.0));
        table[static_cast<std::size_t> (i)] = window * sinc / norm;
    }
    return table;
}

// The function-local static is built on first use, and C++ makes concurrent first callers wait for
// that one build. The first caller therefore pays for the allocation and the Bessel sums.
const std::vector<double>& kernelTable()
{
    static const std::vector<double> table = buildKernelTable();
    return table;
}

using Bank = Resampler::PreparedInterpolator::Bank;

// Builds one weight row per fractional position r / pointsPerZeroCrossing. Tap t of a row weighs
// input frame floor(position) - h + t. Above ratio 1 the kernel is stretched by the ratio, which
// lowers its cutoff to suit the slower output rate: at ratio 2 a tap 3 frames away reads the
// kernel at 1.5.
std::shared_ptr<const Bank> buildBank (double ratio)
{
    auto bank = std::make_shared<Bank>();
    const int h = Resampler::halfWidth (ratio);
    // The taps run from floor - h to floor + h + 1, which covers h frames on both sides for a
    // fraction anywhere from 0 to 1. With h = 4 that is 10 taps, from 4 frames before the floor to
    // 5 after it.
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
        // Dividing by the row's sum makes its weights add up to 1 before rounding to float, so a
        // constant input keeps its level whatever the fraction.
        float* row = bank->table.data() + static_cast<std::size_t> (r) * static_cast<std::size_t> (taps);
        for (int t = 0; t < taps; ++t)
            row[t] = static_cast<float> (weights[static_cast<std::size_t> (t)] / sum);
    }
    return bank;
}

// Process-wide store of recent banks; the mutex guards both the entries and the build count.
// Entries are shared pointers, so an interpolator keeps its bank alive after the cache has dropped
// it.
struct BankCache
{
    std::mutex mutex;
    std::vector<std::pair<double, std::shared_ptr<const Bank>>> entries; // least recently used first
    std::int64_t built = 0;
};

BankCache& bankCache()
{
    static BankCache cache;
    return cache;
}

// Looks the ratio up by exact equality and builds the bank on a miss. The lock is held during the
// build, so two callers with the same new ratio produce one bank, and callers with other ratios
// wait meanwhile. A hit moves to the back: with A and B cached, asking for A and then for C evicts
// B.
std::shared_ptr<const Bank> bankFor (double ratio)
{
    auto& cache = bankCache();
    const std::lock_guard<std::mutex> lock (cache.mutex);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it)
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
    if (static_cast<int> (cache.entries.size()) >= cachedBanks)
        cache.entries.erase (cache.entries.begin());
    cache.entries.emplace_back (ratio, bank);
    return bank;
}

typedef float Lanes __attribute__ ((vector_size (32)));
typedef float HalfLanes __attribute__ ((vector_size (16)));
typedef double WideLanes __attribute__ ((vector_size (32)));
constexpr int laneCount = 8;

// Alignment 4 and may_alias let a vector be read from an ordinary float address, which need not
// lie on a 32-byte boundary.
typedef float UnalignedLanes __attribute__ ((vector_size (32), aligned (4), may_alias));

// A weight vector loaded once into a register even where two channels use it: left to itself the compiler
// folds the load into both multiply-adds, and the repeated load costs more than the register.
inline void loadWeights (Lanes& out, const float* p) noexcept
{
    out = *reinterpret_cast<const volatile UnalignedLanes*> (p);
}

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
    // The order of these additions matches sumFour. dotGroup finishes its last two frames here
    // while dotGroupStereo sends the same frames through sumFour, and both must round alike for a
    // channel to convert the same in mono and in a pair.
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

// The dot products below keep several independent accumulators so that consecutive multiply-adds do not
// wait on each other; every product is a 32-bit product summed lane-wise in 32-bit, and the lanes and the
// remainder are added in 64-bit.

// One channel against two adjacent table rows.
KS_RESAMPLER_MULTIVERSION
void dotRows (const float* s, const float* a, const float* b, int n, double* out)
{
    // Takes 16 samples per step, then 8, then single ones: n = 45 gives two steps of 16, one of 8
    // and five singles. out receives the sum for row a, then the sum for row b, which the caller
    // blends.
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
    // Steps and accumulators follow dotRows, so a channel is summed in the same order whether or
    // not it has a partner. out holds channel 0 with rows a and b, then channel 1 with rows a and
    // b.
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

// A group of consecutive output frames of the phase-table path against the same stretch of input: their
// weight rows are shifted to a common first input frame and interleaved a vector at a time (the six rows'
// first eight weights, then their next eight, ...), so one load of each input vector serves every frame of
// the group and the weights stream from one address. Each output keeps one accumulator of eight 32-bit
// lanes over its padded row, whatever the group or the buffer around it, so a frame converts to the same
// value however the stream was cut into calls. The accumulators are named rather than held in an array,
// which the compiler would keep in memory.
static_assert (phaseGroup == 6);
// One vector step of a group spans 6 x 8 = 48 weights. buildPhaseTable writes with this stride and
// the dotGroup functions read with it, so the layouts must change together.
constexpr int groupStride = phaseGroup * laneCount; // weights per vector step of a group

typedef std::int64_t WideIndex __attribute__ ((vector_size (32)));
typedef float QuarterResult __attribute__ ((vector_size (16)));

/** An accumulator's eight lanes in 64-bit, lane i added to lane i + 4. */
inline void widenHalves (WideLanes& out, const Lanes& v) noexcept
{
    HalfLanes low, high;
    std::memcpy (&low, &v, sizeof (HalfLanes));
    std::memcpy (&high, reinterpret_cast<const char*> (&v) + sizeof (HalfLanes), sizeof (HalfLanes));
    out = __builtin_convertvector(low, WideLanes) + __builtin_convertvector(high, WideLanes);
}

/** Four accumulators' lanes added in 64-bit as sumLanes adds them ((0 + 1) + (2 + 3) of their widened
    halves), side by side, and rounded to four floats. */
inline void sumFour (const Lanes& a, const Lanes& b, const Lanes& c, const Lanes& d, float* out) noexcept
{
    WideLanes sa, sb, sc, sd;
    widenHalves (sa, a);
    widenHalves (sb, b);
    widenHalves (sc, c);
    widenHalves (sd, d);
    const WideLanes pairsAB = __builtin_shuffle (sa, sb, WideIndex { 0, 4, 2, 6 }) +
                              __builtin_shuffle (sa, sb, WideIndex { 1, 5, 3, 7 }); // a01 b01 a23 b23
    const WideLanes pairsCD = __builtin_shuffle (sc, sd, WideIndex { 0, 4, 2, 6 }) +
                              __builtin_shuffle (sc, sd, WideIndex { 1, 5, 3, 7 }); // c01 d01 c23 d23
    // Shuffle indices 0 to 3 pick from the first operand and 4 to 7 from the second. The first
    // shuffle gives a01 b01 c01 d01 and the second a23 b23 c23 d23, so their sum holds one
    // complete total per accumulator in the order a, b, c, d.
    const WideLanes sums = __builtin_shuffle (pairsAB, pairsCD, WideIndex { 0, 1, 4, 5 }) +
                           __builtin_shuffle (pairsAB, pairsCD, WideIndex { 2, 3, 6, 7 });
    const QuarterResult rounded = __builtin_convertvector(sums, QuarterResult);
    std::memcpy (out, &rounded, sizeof (rounded));
}

KS_RESAMPLER_MULTIVERSION
void dotGroup (const float* s, const float* weights, int rowLength, float* out)
{
    // There is no loop for leftovers: rowLength must be a multiple of 8, which buildPhaseTable
    // ensures by rounding up, and s must have rowLength readable samples. evaluateGroup stages a
    // padded copy when the buffer is too short for that.
    Lanes a0 {}, a1 {}, a2 {}, a3 {}, a4 {}, a5 {};
    const float* w = weights;
    for (int i = 0; i < rowLength; i += laneCount, w += groupStride)
    {
        Lanes x, r;
        loadLanes (x, s + i);
        loadLanes (r, w);
        a0 += x * r;
        loadLanes (r, w + laneCount);
        a1 += x * r;
        loadLanes (r, w + 2 * laneCount);
        a2 += x * r;
        loadLanes (r, w + 3 * laneCount);
        a3 += x * r;
        loadLanes (r, w + 4 * laneCount);
        a4 += x * r;
        loadLanes (r, w + 5 * laneCount);
        a5 += x * r;
    }
    sumFour (a0, a1, a2, a3, out);
    out[4] = static_cast<float> (sumLanes (a4));
    out[5] = static_cast<float> (sumLanes (a5));
}

// The same for two channels sharing the weight loads; out holds the first channel's outputs, then the second's.
KS_RESAMPLER_MULTIVERSION
void dotGroupStereo (const float* s0, const float* s1, const float* weights, int rowLength, float* out)
{
    Lanes a0 {}, a1 {}, a2 {}, a3 {}, a4 {}, a5 {}, b0 {}, b1 {}, b2 {}, b3 {}, b4 {}, b5 {};
    const float* w = weights;
    for (int i = 0; i < rowLength; i += laneCount, w += groupStride)
    {
        Lanes x, y, r;
        loadLanes (x, s0 + i);
        loadLanes (y, s1 + i);
        loadWeights (r, w);
        a0 += x * r;
        b0 += y * r;
        loadWeights (r, w + laneCount);
        a1 += x * r;
        b1 += y * r;
        loadWeights (r, w + 2 * laneCount);
        a2 += x * r;
        b2 += y * r;
        loadWeights (r, w + 3 * laneCount);
        a3 += x * r;
        b3 += y * r;
        loadWeights (r, w + 4 * laneCount);
        a4 += x * r;
        b4 += y * r;
        loadWeights (r, w + 5 * laneCount);
        a5 += x * r;
        b5 += y * r;
    }
    sumFour (a0, a1, a2, a3, out);
    // This call straddles the channels: a4 and a5 finish the first channel's six outputs, and b0
    // and b1 begin the second's at out[6], where evaluateGroup expects them.
    sumFour (a4, a5, b0, b1, out + 4);
    sumFour (b2, b3, b4, b5, out + 8);
}

/** The smallest q (up to maxPhasePeriod) for which ratio x q is a whole number of input frames; 0 if none. */
int periodOf (double ratio) noexcept
{
    for (int q = 1; q <= maxPhasePeriod; ++q)
    {
        const double frames = ratio * q;
        // The tolerance grows with q because multiplying by q also multiplies the rounding error
        // already in the ratio. For 48000 / 44100 the search stops at q = 147, where 160 input
        // frames have passed.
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
    if (! (ratio > 1.0))
        return zeroCrossings;
    return static_cast<int> (std::ceil (zeroCrossings * std::min (ratio, maxRatio)));
}

double Resampler::kernel (double distance) noexcept
{
    // Interpolates linearly between neighbouring table entries: p = 10.25 gives table[10] plus a
    // quarter of the step to table[11].
    const double p = std::abs (distance) * pointsPerZeroCrossing;
    // Stopping before the last entry keeps table[i + 1] inside the table. Written as a negation,
    // the test also returns 0 for NaN, which must not reach the index conversion.
    if (! (p < static_cast<double> (kernelTableSize - 1)))
        return 0.0;
    const auto& table = kernelTable();
    const auto i = static_cast<std::size_t> (p);
    const double frac = p - static_cast<double> (i);
    return table[i] + frac * (table[i + 1] - table[i]);
}

//==============================================================================================================

bool Resampler::PreparedInterpolator::prepare (double ratio)
{
    // After a rejected ratio, currentRatio is 0; samplesAt then writes silence and outsideWeight
    // returns infinity until a valid ratio is prepared.
    if (! isValidRatio (ratio))
    {
        currentRatio = 0.0;
        currentBank.reset();
        return false;
    }
    if (ratio == currentRatio)
        return true;

    // The old bank goes before the new one is fetched, so a bank is not paired with a different
    // ratio. If building throws, the new ratio stands without a bank, a state evaluateDirect can
    // serve.
    currentRatio = ratio;
    currentBank.reset();
    // Ratio 1 needs no bank: evaluateDirect passes whole-frame positions through unchanged and
    // weighs the others from the kernel.
    if (ratio == 1.0)
        return true;

    // The size is worked out in 64 bits and checked before anything is allocated. A true result
    // therefore means the ratio is usable, not that a bank exists.
    const std::int64_t taps = 2 * static_cast<std::int64_t> (halfWidth (ratio)) + 2;
    if (taps * bankRows * static_cast<std::int64_t> (sizeof (float)) > maxBankBytes)
        return true; // evaluated from the kernel directly

    currentBank = bankFor (ratio);
    return true;
}

std::vector<double> Resampler::PreparedInterpolator::cachedBankRatios()
{
    auto& cache = bankCache();
    const std::lock_guard<std::mutex> lock (cache.mutex);
    std::vector<double> ratios;
    for (const auto& entry : cache.entries)
        ratios.push_back (entry.first);
    return ratios;
}

// Counts builds rather than lookups: a cache hit leaves it alone, and a ratio that was evicted and
// asked for again raises it once more.
std::int64_t Resampler::PreparedInterpolator::banksBuilt() noexcept
{
    auto& cache = bankCache();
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

    // position and firstIndex are both counted in frames of the stream, with channels[ch][0]
    // holding frame firstIndex. One unusable argument or null channel silences the whole output
    // frame, so the destinations are still written.
    bool usable = currentRatio > 0.0 && isUsablePosition (position) &&
                  std::abs (static_cast<double> (firstIndex)) <= positionLimit && channels != nullptr && count > 0;
    for (int ch = 0; usable && ch < numChannels; ++ch)
        usable = channels[ch] != nullptr;
    if (! usable)
    {
        for (int ch = 0; ch < numChannels; ++ch)
            dest[ch][destIndex] = 0.0f;
        return;
    }

    // From here on positions are relative to the buffer: position 1000.25 with firstIndex 990
    // becomes 10.25. p may be negative or beyond count, and both evaluators treat frames outside
    // the buffer as silence.
    const double p = position - static_cast<double> (firstIndex);
    if (currentBank != nullptr)
        evaluateBanked (channels, numChannels, count, p, dest, destIndex);
    else
        evaluateDirect (channels, numChannels, count, p, dest, destIndex);
}

void Resampler::PreparedInterpolator::evaluateBanked (const float* const* channels, int numChannels, int count,
                                                      double p, float* const* dest, int destIndex) const noexcept
{
    // Splits p into its whole frame g and a fraction, and the fraction into a table row r and a
    // remainder phi. The result blends the dot products of rows r and r + 1 by phi. Were there 100
    // points per zero crossing, p = 12.375 would give g = 12, r = 37 and phi = 0.5.
    const Bank& bank = *currentBank;
    const double g = std::floor (p);
    const double f = (p - g) * pointsPerZeroCrossing;
    // For a tiny negative p such as -1e-20 the floor is -1 and p - g rounds to exactly 1, one row
    // too far. The clamp then picks the last usable r with phi = 1, which is exactly row r + 1.
    const int r = std::clamp (static_cast<int> (f), 0, pointsPerZeroCrossing - 1);
    const float phi = static_cast<float> (f - r);

    // The first and the last tap of every row weigh exactly 0 (they lie a full half-width or more from the
    // position). Leaving them out keeps the summation the same for an output sample wherever the caller's
    // buffer happens to end, so identical input always converts to bit-identical output.
    const auto firstTapIndex = static_cast<std::int64_t> (g) - bank.halfWidth;
    // Restricts the taps to frames present in the buffer. With halfWidth 4, g = 2 and 5 frames,
    // tap 0 falls on frame -2, so tLo is 2 and tHi is 7, covering frames 0 to 4. The remaining
    // weights are not rescaled, so missing frames act as silence.
    const auto tLo = static_cast<int> (std::clamp<std::int64_t> (-firstTapIndex, 1, bank.taps - 1));
    const auto tHi = static_cast<int> (std::clamp<std::int64_t> (count - firstTapIndex, 1, bank.taps - 1));
    // This must precede the offset below: once tLo < tHi holds, firstTapIndex + tLo is at least 0
    // and can be converted to an unsigned index.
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
    // At ratio 1 a position on a whole frame copies that sample bit for bit, or gives silence when
    // the frame lies outside the buffer.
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
    // The bounds take the frames within h of p: p = 10.25 with h = 4 gives frames 7 to 14.
    const auto jLo = static_cast<std::int64_t> (std::ceil (p - h));
    const auto jHi = static_cast<std::int64_t> (std::floor (p + h));

    double numerators[maxChannels] {};
    double denominator = 0.0;
    for (std::int64_t j = jLo; j <= jHi; ++j)
    {
        const double w = kernel ((static_cast<double> (j) - p) / scale);
        // The weight is added before the bounds check, so frames outside the buffer still count in
        // the divisor. Otherwise the output would be boosted near the buffer's ends instead of
        // fading as if into silence.
        denominator += w;
        if (j >= 0 && j < count)
            for (int ch = 0; ch < numChannels && ch < maxChannels; ++ch)
                numerators[ch] += w * channels[ch][j];
    }

    // A divisor near 0 would blow the result up, so the output is silence then. Channels from
    // maxChannels on have no slot in the fixed array and also get silence.
    const bool weighted = std::abs (denominator) > weightFloor;
    for (int ch = 0; ch < numChannels; ++ch)
        dest[ch][destIndex] = weighted && ch < maxChannels ? static_cast<float> (numerators[ch] / denominator) : 0.0f;
}

// Adds up the absolute normalised weights that fall on frames outside [begin, end). For samples
// within -1 to 1 this bounds how much those frames can contribute to the output: 0 means the range
// alone decides the value. Unlike the position given to the evaluators, this one is in the same
// numbering as begin and end. Infinity marks a position or range that cannot be judged.
double Resampler::PreparedInterpolator::outsideWeight (std::int64_t begin, std::int64_t end,
                                                       double position) const noexcept
{
    const double infinity = std::numeric_limits<double>::infinity();
    if (currentRatio <= 0.0 || ! isUsablePosition (position) || end < begin)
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
        // The whole result comes from one frame of weight 1, so the answer is 1 or 0 and its
        // neighbours do not matter.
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
// Replaces NaN, infinities and starts beyond the limit by 0, so later position arithmetic works on
// a bounded value.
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
    // Ratio 0 marks that no stream has begun. The next process call sees a different ratio and
    // runs restartStream, which keeps the start set here only because of this mark.
    ratioOfStream = 0.0;
    flushed = false;
}

// Restarts the frame numbering at 0 but keeps the past input, which then has negative indices: 34
// kept frames become -34 to -1. The first outputs blend with that audio instead of silence. The
// phase table depends on the start, so it is brought up to date. If no stream has begun, the next
// process call clears the history and keeps the start.
void Resampler::restartKeepingHistory (double startPosition)
{
    start = sanitisedStart (startPosition);
    consumedFrames = 0;
    producedFrames = 0;
    flushed = false;
    buildPhaseTable();
}

void Resampler::restartStream (double ratio, int numChannels)
{
    // A nonzero ratio means a running stream changed its ratio or channel count; its old start
    // does not apply to the new one and falls back to 0.
    if (! (ratioOfStream == 0.0))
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
    // process consumes input no further than the frame holding the next output position, and the
    // taps reach at most h frames behind that, so h + 2 frames of history are enough.
    history.setSize (numChannels, halfWidth (ratio) + 2, false, false, true);
    buildPhaseTable();
}

void Resampler::buildPhaseTable()
{
    const double ratio = ratioOfStream;
    if (phases.period > 0 && phases.builtRatio == ratio && phases.builtStart == start)
        return; // a restart at the same ratio and start needs the same weights

    // Period 0 switches the table off. It stays that way through the early returns below, and
    // process then uses the interpolator for each frame.
    phases.period = 0;
    if (! isValidRatio (ratio) || (ratio == 1.0 && start == 0.0))
        return;

    const int basePeriod = periodOf (ratio);
    if (basePeriod < 1)
        return;
    // A period shorter than a group repeats until it fills one, so that every group has frames to share.
    const int period = basePeriod * ((phaseGroup + basePeriod - 1) / basePeriod);
    // A base period of 1 is repeated to 6 frames and one of 4 to 8, while 6 or more stays as it
    // is. The count rounds up, so a period of 8 takes two groups, the second with two rows in use.
    const int groups = (period + phaseGroup - 1) / phaseGroup;
    const int h = halfWidth (ratio);
    const int taps = 2 * h + 2;

    std::vector<std::int64_t> floors (static_cast<std::size_t> (period));
    std::vector<double> fractions (static_cast<std::size_t> (period));
    for (int j = 0; j < period; ++j)
    {
        const double position = j * ratio + start;
        double g = std::floor (position);
        double f = position - g;
        if (ratio == 1.0 && 1.0 - f <= wholeFrameTolerance)
        {
            // A whole frame at unity, reached from just below: the next sample itself.
            g += 1.0;
            f = 0.0;
        }
        floors[static_cast<std::size_t> (j)] = static_cast<std::int64_t> (g);
        fractions[static_cast<std::size_t> (j)] = f;
    }

    phases.groupBase.resize (static_cast<std::size_t> (groups));
    std::int64_t widest = 0;
    for (int group = 0; group < groups; ++group)
    {
        const int first = group * phaseGroup;
        const int last = std::min (period, first + phaseGroup) - 1;
        phases.groupBase[static_cast<std::size_t> (group)] = floors[static_cast<std::size_t> (first)];
        // Positions rise with j, so the last row of a group lies furthest from the group's base.
        // The widest such distance decides how much room a row needs for its shift.
        widest = std::max (widest, floors[static_cast<std::size_t> (last)] - floors[static_cast<std::size_t> (first)]);
    }

    // The first and the last tap of every row weigh exactly 0 (they lie a full half-width or more from the
    // position) and are left out; row element i weighs input frame groupBase - h + 1 + i.
    const std::int64_t rowLength = (2 * h + widest + laneCount - 1) / laneCount * laneCount;
    // A row holds 2h taps plus the widest shift, rounded up to whole vectors: h = 16 and widest =
    // 5 need 37 elements and get 40. Unused rows of the last group are counted too, because
    // dotGroup computes six rows regardless.
    const std::int64_t tableSize = static_cast<std::int64_t> (groups) * phaseGroup * rowLength;
    if (tableSize > maxPhaseTableWeights)
        return;

    // Rounding gives the exact whole number of input frames per period, 160 for a period of 147 at
    // 48000 / 44100. Period starts are then integer multiples of it and gather no floating-point
    // error over a long stream.
    phases.step = std::llround (ratio * period);
    phases.halfWidth = h;
    phases.rowLength = static_cast<int> (rowLength);
    constexpr std::size_t alignment = 64;
    // The extra 16 floats leave room to begin the table on a 64-byte boundary: an address 16 bytes
    // past one skips 48 bytes, so first is 12. Filling with zeros matters as well, because padding
    // elements and unused rows are multiplied like the rest.
    phases.storage.assign (static_cast<std::size_t> (tableSize) + alignment / sizeof (float), 0.0f);
    const auto address = reinterpret_cast<std::uintptr_t> (phases.storage.data());
    phases.first = ((alignment - address % alignment) % alignment) / sizeof (float);

    const auto& bank = interpolator.bank();
    const double scale = std::max (ratio, 1.0);
    std::vector<double> direct (static_cast<std::size_t> (taps));
    for (int j = 0; j < period; ++j)
    {
        const int group = j / phaseGroup;
        const std::int64_t shift =
            floors[static_cast<std::size_t> (j)] - phases.groupBase[static_cast<std::size_t> (group)];
        // Tap t lands on element shift + t - 1 of the row, stored interleaved with the group's other rows.
        float* groupWeights = phases.storage.data() + phases.first +
                              static_cast<std::size_t> (group) * phaseGroup * static_cast<std::size_t> (rowLength);
        const int row = j - group * phaseGroup;
        const auto w = [groupWeights, row, shift] (int t) -> float&
        {
            // Element e goes to vector step e / 8, then to this row's eight weights, then to lane
            // e % 8. Shift 3 and tap 8 give e = 10, which in row 2 is stored at 48 + 16 + 2 = 66.
            const auto e = static_cast<std::size_t> (shift + t - 1);
            return groupWeights[e / laneCount * groupStride + static_cast<std::size_t> (row) * laneCount +
                                e % laneCount];
        };
        const double f = fractions[static_cast<std::size_t> (j)];

        if (bank != nullptr)
        {
            // The blend of two adjacent table rows that sampleAt applies to their dot products.
            const double scaled = f * pointsPerZeroCrossing;
            const int r = std::clamp (static_cast<int> (scaled), 0, pointsPerZeroCrossing - 1);
            const double phi = scaled - r;
            const float* rowA = bank->row (r);
            const float* rowB = bank->row (r + 1);
            for (int t = 1; t < taps - 1; ++t)
                w (t) = static_cast<float> (rowA[t] + phi * (static_cast<double> (rowB[t]) - rowA[t]));
        }
        else if (ratio == 1.0 && f <= wholeFrameTolerance)
        {
            w (h) = 1.0f; // a whole frame at unity: the sample itself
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
            // When the sum is too small to divide by, the row keeps its zeros and the frame is
            // silent, matching evaluateDirect.
            if (std::abs (sum) > weightFloor)
                for (int t = 1; t < taps - 1; ++t)
                    w (t) = static_cast<float> (direct[static_cast<std::size_t> (t)] / sum);
        }
    }
    // The period is set last, once the weights are complete, since a positive period is what makes
    // process read the table. The ratio and start recorded with it let a later restart reuse the
    // weights.
    phases.period = period;
    phases.builtRatio = ratio;
    phases.builtStart = start;
}

void Resampler::evaluateGroup (std::int64_t periodStart, int group, std::int64_t firstIndex, int count, int firstRow,
                               int rows, int destIndex) noexcept
{
    // Computes the group's six frames for one period and copies rows firstRow to firstRow + rows -
    // 1 to destIndex. A call may begin or end inside a group; the frames it leaves out are
    // computed again by the call that needs them.
    const int length = phases.rowLength;
    const float* weights = phases.storage.data() + phases.first +
                           static_cast<std::size_t> (group) * phaseGroup * static_cast<std::size_t> (length);
    // Index in the work buffer of the frame that row element 0 weighs. With periodStart 320,
    // groupBase 6, halfWidth 16 and firstIndex 300 it is 11.
    const std::int64_t base =
        periodStart + phases.groupBase[static_cast<std::size_t> (group)] - phases.halfWidth + 1 - firstIndex;

    // Near the ends of the buffer the group reads a zero-padded copy: frames outside it are silence, and a
    // zero contributes nothing to a sum, so the outputs are those the buffer's own frames give.
    const bool inside = base >= 0 && base + length <= count;
    // With base -3, length 40 and 100 frames, from is 0 and to is 37, so 37 samples land at staged
    // + 3 after three zeros. A group wholly outside the buffer gets from equal to to and reads
    // zeros throughout.
    const std::int64_t from = std::clamp<std::int64_t> (base, 0, count);
    const std::int64_t to = std::clamp<std::int64_t> (base + length, 0, count);
    auto input = [&] (int ch, int slot) -> const float*
    {
        const float* source = workPointers[static_cast<std::size_t> (ch)];
        if (inside)
            return source + base;
        // A channel pair needs both padded inputs at the same time, so slot 0 and slot 1 use
        // separate halves of groupInput.
        float* staged = groupInput.data() + static_cast<std::size_t> (slot) * static_cast<std::size_t> (length);
        std::fill (staged, staged + length, 0.0f);
        if (to > from)
            std::copy (source + from, source + to, staged + (from - base));
        return staged;
    };

    float* out0 = groupOutput.data();
    float* out1 = out0 + phaseGroup;
    const int numChannels = channelCount;
    int ch = 0;
    for (; ch + 1 < numChannels; ch += 2)
    {
        dotGroupStereo (input (ch, 0), input (ch + 1, 1), weights, length, out0);
        std::copy (out0 + firstRow, out0 + firstRow + rows, outputPointers[static_cast<std::size_t> (ch)] + destIndex);
        std::copy (out1 + firstRow, out1 + firstRow + rows,
                   outputPointers[static_cast<std::size_t> (ch + 1)] + destIndex);
    }
    for (; ch < numChannels; ++ch)
    {
        dotGroup (input (ch, 0), weights, length, out0);
        std::copy (out0 + firstRow, out0 + firstRow + rows, outputPointers[static_cast<std::size_t> (ch)] + destIndex);
    }
}

void Resampler::appendToHistory (const float* const* frames, int count)
{
    // Keeps the newest frames that fit, oldest first. With capacity 10, 8 frames held and 5
    // arriving, the last 5 held move to the front and the 5 new ones follow. If the input alone
    // fills the capacity, nothing old is kept.
    const int capacity = history.getNumSamples();
    const int keep = std::min (capacity, count + historyFrames);
    const int fromHistory = keep - std::min (count, keep);
    const int fromInput = keep - fromHistory;
    for (int ch = 0; ch < channelCount; ++ch)
    {
        // The old frames move before the new ones are copied in, since the copy may overwrite
        // their former place. The move can overlap itself, hence memmove.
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
    // Returns the number of output frames and reports through consumedOut how many input frames
    // are finished with. The caller must present the input after those again at the front of its
    // next call. The last lookAhead frames serve as real input for the kernel but are not
    // consumed.
    consumedOut = 0;
    const int numChannels = input.getNumChannels();
    // Emptied first, so a call refused below leaves no output from an earlier call.
    output.setSize (numChannels, 0, false, false, true);

    if (! isValidRatio (ratio) || numChannels < 1 || numChannels > maxChannels)
        return 0;
    // After a flush the stream gives nothing more. A new ratio does not lift this, because the
    // test comes before restartStream; reset and restartKeepingHistory do.
    if (n < 0 || n > input.getNumSamples() || lookAhead < 0 || lookAhead > n || flushed)
        return 0;

    if (ratio != ratioOfStream || numChannels != channelCount)
        restartStream (ratio, numChannels);

    // Placed after the restart, so an empty call with a new ratio still sets the stream up for it.
    if (n == 0 && ! flush)
        return 0;

    const int m = n - lookAhead;
    const float* const* in = input.getArrayOfReadPointers();

    // Output equals input here, so the frames are copied without filter delay. The history is
    // still filled, which lets restartKeepingHistory continue from this audio at another start.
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
    // Total output frames due since the stream began. Without a flush a frame is due once its
    // whole right half has arrived: ratio 2, h = 32, start 0 and 100 input frames give floor(67 /
    // 2) + 1 = 34, and frame 33 at position 66 reaches input frame 98. A flush gives the full 100
    // / 2 = 50, with silence beyond the input supplied.
    const std::int64_t target =
        flush ? std::llround ((static_cast<double> (end) - start) / ratio)
              : static_cast<std::int64_t> (std::floor ((static_cast<double> (end) - 1.0 - h - start) / ratio)) + 1;
    const std::int64_t newFrames = std::max<std::int64_t> (target - producedFrames, 0);
    // Refuses an oversized request before anything is consumed or produced, so the caller can
    // offer the same input again in smaller pieces.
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

    // Stream index of the work buffer's first sample. It is negative when the history predates a
    // restart that kept it.
    const std::int64_t firstIndex = consumedFrames - historyFrames;
    if (phases.period > 0)
    {
        // Output frame k sits in period k / q at phase k mod q. The frames are taken group by group of the
        // period, each group through every period of this call, so that a group's rows are read from the
        // nearest cache for all its periods rather than the whole table once per period.
        groupInput.resize (2 * static_cast<std::size_t> (phases.rowLength));
        groupOutput.resize (2 * static_cast<std::size_t> (phaseGroup));
        const std::int64_t firstFrame = producedFrames;
        const std::int64_t endFrame = producedFrames + frames;
        const std::int64_t firstPeriod = firstFrame / phases.period;
        const std::int64_t lastPeriod = (endFrame - 1) / phases.period;
        for (std::int64_t tile = firstPeriod; frames > 0 && tile <= lastPeriod; tile += periodsPerTile)
        {
            const std::int64_t tileEnd = std::min (lastPeriod, tile + periodsPerTile - 1);
            for (int group = 0; group * phaseGroup < phases.period; ++group)
            {
                const int groupRows = std::min (phaseGroup, phases.period - group * phaseGroup);
                for (std::int64_t period = tile; period <= tileEnd; ++period)
                {
                    // Clips the group to the frames this call owes. With period 147 and output
                    // starting at frame 100, group 16 covers frames 96 to 101, so rows 4 and 5 are
                    // written to output frames 0 and 1.
                    const std::int64_t groupFirst = period * phases.period + group * phaseGroup;
                    const std::int64_t from = std::max (groupFirst, firstFrame);
                    const std::int64_t to = std::min (groupFirst + groupRows, endFrame);
                    if (from < to)
                        evaluateGroup (period * phases.step, group, firstIndex, workLength,
                                       static_cast<int> (from - groupFirst), static_cast<int> (to - from),
                                       static_cast<int> (from - firstFrame));
                }
            }
        }
    }
    else
    {
        for (int i = 0; i < frames; ++i)
        {
            // Computed from the total frame count rather than by adding the ratio repeatedly, so
            // rounding does not accumulate and the position does not depend on how the stream was
            // cut into calls.
            const double position = static_cast<double> (producedFrames + i) * ratio + start;
            interpolator.samplesAt (workPointers.data(), numChannels, workLength, firstIndex, position,
                                    outputPointers.data(), i);
        }
    }
    producedFrames += frames;

    int c = m;
    if (! flush)
    {
        // Consumes up to the frame holding the next output position. In the example of 100 frames
        // at ratio 2, 34 outputs put the next one at 68, so 68 frames are consumed and 32 come
        // back with the next call. The clamp covers a position before the consumed input or beyond
        // this call's frames.
        const auto next = static_cast<std::int64_t> (std::floor (static_cast<double> (producedFrames) * ratio + start));
        c = static_cast<int> (std::clamp<std::int64_t> (next - consumedFrames, 0, m));
    }
    // Consumed frames alone enter the history. The rest arrive again as input and would otherwise
    // appear twice in the next work buffer. The count advances by the same c, which keeps
    // firstIndex right.
    appendToHistory (in, c);
    consumedFrames += c;
    consumedOut = c;
    flushed = flush;
    return frames;
}

} // namespace kestrove::rewrite::engine
