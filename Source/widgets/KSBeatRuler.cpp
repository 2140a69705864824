/*
 * Draws a timeline's ticks and labels from nothing but its length in beats. The length is first
 * made usable, then sets the label interval, which in turn sets the tick step. The static
 * functions hold that arithmetic, and paint only maps their beats to pixels, so ticks and labels
 * cannot disagree about the interval.
 */
#include "widgets/KSBeatRuler.h"

#include "widgets/Typography.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::widgets
{
namespace
{
// Far beyond any session; keeps the integer arithmetic of absurd inputs in range.
constexpr double kMaxBeats = 2147483648.0;
constexpr float kMajorTickAlpha = 153.0f / 255.0f;
constexpr float kMinorTickAlpha = 76.0f / 255.0f;
constexpr float kTickHeight = 12.0f;
constexpr float kCompactTickHeight = 8.0f;
constexpr float kLabelFontHeight = 9.0f;

// Zero stands for nothing to draw: NaN, infinite, zero and negative lengths all end there.
double usableBeats (float totalBeats)
{
    const double d = totalBeats;
    if (!std::isfinite (d) || d <= 0.0)
        return 0.0;
    return std::min (d, kMaxBeats);
}

// Four ticks to a label: 16 gives 4, 128 gives 32. The minimum of 1 keeps the tick loop advancing.
juce::int64 tickStep (juce::int64 interval)
{
    return std::max<juce::int64> (1, interval / 4);
}
} // namespace

void KSBeatRuler::setTotalBeats (float beats)
{
    totalBeats = beats;
    repaint ();
}

void KSBeatRuler::setCompact (bool isCompact)
{
    compact = isCompact;
    repaint ();
}

juce::int64 KSBeatRuler::labelInterval (float beats)
{
    const double d = usableBeats (beats);
    if (d <= 0.0)
        return 0;
    if (d <= 16.0)
        return 4;
    if (d <= 64.0)
        return 16;
    if (d <= 256.0)
        return 32;
    if (d <= 1024.0)
        return 128;
    // The next power of two at or above an eighth of the length, which gives five to eight labels.
    // For 1500 beats, 187.5 rounds up to 256, with labels at 0, 256, 512, 768, 1024 and 1280.
    return (juce::int64)std::pow (2.0, std::ceil (std::log2 (d / 8.0)));
}

std::vector<juce::int64> KSBeatRuler::tickBeats (float beats)
{
    std::vector<juce::int64> result;
    const double d = usableBeats (beats);
    if (d <= 0.0)
        return result;

    const auto step = tickStep (labelInterval (beats));
    // Rounded up and included in the loop, so 10 beats get ticks 0 to 10.
    const auto n = (juce::int64)std::ceil (d);
    for (juce::int64 k = 0; k <= n; k += step)
        result.push_back (k);
    return result;
}

std::vector<KSBeatRuler::Label> KSBeatRuler::labels (float beats)
{
    std::vector<Label> result;
    const double d = usableBeats (beats);
    if (d <= 0.0)
        return result;

    const auto interval = labelInterval (beats);
    // Unlike the ticks, labels stop short of the end. At 64 beats they stand on 0, 16, 32 and 48
    // and read as bars 1, 5, 9 and 13.
    const auto n = (juce::int64)std::ceil (d);
    for (juce::int64 l = 0; l < n; l += interval)
        result.push_back ({ l, juce::String (d <= 32.0 ? l : l / 4 + 1) });
    return result;
}

void KSBeatRuler::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    repaint ();
}

void KSBeatRuler::paint (juce::Graphics& g)
{
    const double d = usableBeats (totalBeats);
    if (themeTokens == nullptr || d <= 0.0)
        return;

    const auto& t = *themeTokens;
    const auto width = (double)getWidth ();
    const auto interval = labelInterval (totalBeats);
    const float tickHeight = compact ? kCompactTickHeight : kTickHeight;

    for (auto k : tickBeats (totalBeats))
    {
        // The interval is at least 4 here, because lengths without one returned above.
        const bool major = k % interval == 0;
        g.setColour (major ? t.textFaint.withAlpha (kMajorTickAlpha) : t.textDim.withAlpha (kMinorTickAlpha));
        // One pixel wide and centred on its beat: beat 16 of 64 on a ruler 800 wide covers 199.5
        // to 200.5.
        g.fillRect (juce::Rectangle<float> ((float)((double)k / d * width) - 0.5f, 0.0f, 1.0f, tickHeight));
    }

    if (compact)
        return;

    g.setColour (t.textFaint);
    g.setFont (monoFont (kLabelFontHeight));
    for (const auto& label : labels (totalBeats))
    {
        // Labels start on whole pixels so that digits render the same crisp way wherever the ruler is cut.
        const auto x = std::floor ((double)label.beat / d * width + 2.0);
        g.drawText (label.text, juce::Rectangle<float> ((float)x, 12.0f, 30.0f, 10.0f), juce::Justification::topLeft,
                    false);
    }
}
} // namespace kestrove::rewrite::widgets
