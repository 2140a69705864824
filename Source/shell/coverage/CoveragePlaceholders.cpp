#include "shell/coverage/CoveragePlaceholders.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
int roundHalfEven (float value) noexcept
{
    if (! std::isfinite (value))
        return 0;
    // The default floating-point environment rounds to nearest with ties to even.
    const float r = std::nearbyint (juce::jlimit (-2.0e9f, 2.0e9f, value));
    // The limits above keep the value inside the range of int, outside which this cast would be
    // undefined.
    return (int) r;
}

juce::Array<bool> makeCoverageMask (int count, float fraction)
{
    juce::Array<bool> cells;
    if (count <= 0)
        return cells;
    const float f = std::isfinite (fraction) ? juce::jlimit (0.0f, 1.0f, fraction) : 0.0f;
    // Ties go to the even count: half of 5 cells is 2.5 and covers 2, half of 7 is 3.5 and covers
    // 4.
    const int covered = juce::jlimit (0, count, roundHalfEven ((float) count * f));
    cells.ensureStorageAllocated (count);
    for (int i = 0; i < count; ++i)
        cells.add (i < covered);
    return cells;
}

juce::Array<float> makePlaceholderPeaks (int count, float phase)
{
    juce::Array<float> peaks;
    if (count <= 0)
        return peaks;
    const float p = std::isfinite (phase) ? phase : 0.0f;
    peaks.ensureStorageAllocated (count);
    for (int i = 0; i < count; ++i)
    {
        const float x = (float) i + p;
        // The sum runs from -0.05 to 0.85, so only its lowest dips are cut.
        peaks.add (juce::jlimit (0.0f, 1.0f, 0.4f + 0.25f * std::sin (0.7f * x) + 0.2f * std::sin (0.3f * x)));
    }
    return peaks;
}
} // namespace kestrove::rewrite::shell
