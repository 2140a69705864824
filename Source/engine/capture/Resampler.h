#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrove::rewrite::engine
{

/** Band-limited sample-rate conversion on a Kaiser-windowed sinc (beta 12, cutoff 0.95 of the input Nyquist,
    192 zero crossings each side), evaluated through polyphase tables shared by the whole process.

    The ratio is input frames per output frame (input rate / output rate): 44100 -> 48000 is 0.91875,
    96000 -> 48000 is 2. Valid ratios are 1/64..64.

    A Resampler streams multi-channel blocks and belongs to one thread; never used on the audio thread. */
class Resampler
{
public:
    static constexpr double minRatio = 1.0 / 64.0;
    static constexpr double maxRatio = 64.0;
    static constexpr int zeroCrossings = 192;
    static constexpr int pointsPerZeroCrossing = 1024;
    static constexpr int kernelTableSize = zeroCrossings * pointsPerZeroCrossing + 1;
    static constexpr double kaiserBeta = 12.0;
    static constexpr double cutoff = 0.95;
    static constexpr int bankRows = pointsPerZeroCrossing + 1;
    static constexpr std::int64_t maxBankBytes = 8388607;
    static constexpr int maxChannels = 64;
    static constexpr std::int64_t maxOutputSamplesPerCall = 16777216;
    static constexpr double maxStartPosition = 64.0;

    static bool isValidRatio (double ratio) noexcept;

    /** Half-width of the kernel in input frames: 192 up to ratio 1, ceil(192 x ratio) above. */
    static int halfWidth (double ratio) noexcept;

    /** The windowed sinc at a signed distance in zero crossings, linearly interpolated from the table. */
    static double kernel (double distance) noexcept;

    /** Stateless evaluation of single output samples at one ratio. */
    class PreparedInterpolator
    {
    public:
        struct Bank
        {
            std::int32_t halfWidth = 0;
            std::int32_t taps = 0;
            std::vector<float> table; // bankRows rows of `taps` weights; every row sums to 1

            const float* row (int r) const noexcept
            {
                return table.data() + static_cast<std::size_t> (r) * static_cast<std::size_t> (taps);
            }
        };

        /** False (and unprepared) for a ratio that is not finite or outside 1/64..64. */
        bool prepare (double ratio);

        double ratio() const noexcept { return currentRatio; }
        const std::shared_ptr<const Bank>& bank() const noexcept { return currentBank; }

        /** The value at an absolute input position; samples[0] is input frame firstIndex, frames outside the
            buffer are silence. 0 for anything unusable. */
        float sampleAt (const float* samples, int count, std::int64_t firstIndex, double position) const noexcept;

        /** The same for several channels at once (the weights are shared); writes dest[ch][destIndex]. */
        void samplesAt (const float* const* channels, int numChannels, int count, std::int64_t firstIndex,
                        double position, float* const* dest, int destIndex) const noexcept;

        /** Share of the interpolation weight at the position that falls outside [begin, end);
            +infinity when unusable. */
        double outsideWeight (std::int64_t begin, std::int64_t end, double position) const noexcept;

        /** Ratios whose banks the process-wide cache holds, least recently used first. */
        static std::vector<double> cachedBankRatios();

        /** Banks built since process start (a cache miss builds one). */
        static std::int64_t banksBuilt() noexcept;

    private:
        void evaluateBanked (const float* const* channels, int numChannels, int count, double p, float* const* dest,
                             int destIndex) const noexcept;
        void evaluateDirect (const float* const* channels, int numChannels, int count, double p, float* const* dest,
                             int destIndex) const noexcept;

        double currentRatio = 0.0;
        std::shared_ptr<const Bank> currentBank;
    };

    Resampler() = default;

    /** Restarts the stream: output frame 0 will sit at input position startPosition (0 unless finite and
        within +-64). */
    void reset (double startPosition = 0.0) noexcept;

    /** Restarts the counts at a new start position while keeping the history and the ratio, so the first
        output frames still see the previous input as left-hand context. */
    void restartKeepingHistory (double startPosition);

    /** Converts what it can of `inputFrames` frames of `input` (all the input the caller holds that was not
        consumed yet). Writes the number of leading frames consumed; the caller drops them before the next
        call. The last `lookAhead` frames are never consumed and serve only as right-hand context for a
        flush. Returns the frames written to `output`, which is shaped to (channels, frames). */
    int process (const juce::AudioBuffer<float>& input, int inputFrames, juce::AudioBuffer<float>& output,
                 int& consumedOut, bool flush, double ratio, int lookAhead);

    std::int64_t consumed() const noexcept { return consumedFrames; }
    std::int64_t produced() const noexcept { return producedFrames; }
    double streamRatio() const noexcept { return ratioOfStream; }
    double startPosition() const noexcept { return start; }
    bool isFlushed() const noexcept { return flushed; }
    int historyLength() const noexcept { return historyFrames; }

private:
    /** For a ratio p/q with a small q, output frame k's fractional position repeats with k mod q, so the
        interpolation weights of every phase are worked out once per stream: each output frame then costs one
        dot product per channel instead of two plus a blend. Consecutive phases are grouped, their rows padded
        to start at the group's first input frame, so that a group of frames shares its input loads. */
    struct PhaseTable
    {
        int period = 0;        // 0: none, evaluate every position through the interpolator
        std::int64_t step = 0; // input frames per period
        int halfWidth = 0;
        int rowLength = 0;                   // padded weights per row, a whole number of vector lanes
        std::vector<std::int64_t> groupBase; // first input frame of each group's rows, from the period's start
        std::vector<float> storage;          // per group, its rows interleaved (zero rows past the period's
        std::size_t first = 0;               // end), from storage[first], the first cache-line boundary
        double builtRatio = 0.0;             // what the table was built for, so that a restart at the same
        double builtStart = 0.0;             // ratio and start keeps it
    };

    void appendToHistory (const float* const* frames, int count);
    void restartStream (double ratio, int numChannels);
    void buildPhaseTable();
    void evaluateGroup (std::int64_t periodStart, int group, std::int64_t firstIndex, int count, int firstRow, int rows,
                        int destIndex) noexcept;

    PreparedInterpolator interpolator;
    juce::AudioBuffer<float> history;
    int historyFrames = 0;
    std::int64_t consumedFrames = 0;
    std::int64_t producedFrames = 0;
    double ratioOfStream = 0.0;
    double start = 0.0;
    int channelCount = 0;
    bool flushed = false;

    PhaseTable phases;
    juce::AudioBuffer<float> work;
    std::vector<float> groupInput;  // a group's input where it reaches past the work buffer, zero-padded
    std::vector<float> groupOutput; // a group's outputs before the requested ones are copied out
    std::vector<const float*> workPointers;
    std::vector<float*> outputPointers;
};

} // namespace kestrove::rewrite::engine
