/*
 * Paints a horizontal bar filled from the left in proportion to a stored fraction, with optional
 * text centred over it. Setters store their input and repaint; without a theme nothing is drawn.
 */
#include "widgets/KSUsageBar.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::widgets
{
namespace
{
constexpr float kCorner = 5.0f;
constexpr float kUsedAlpha = 0.32f;
constexpr float kTextHeight = 11.0f;
} // namespace

void KSUsageBar::setFraction (float newFraction)
{
    // Out-of-range numbers are clamped, so 1.3 fills the bar, but an infinity or NaN empties it.
    fraction = std::isfinite (newFraction) ? juce::jlimit (0.0f, 1.0f, newFraction) : 0.0f;
    repaint ();
}

void KSUsageBar::setText (const juce::String& newText)
{
    text = newText;
    repaint ();
}

void KSUsageBar::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    repaint ();
}

void KSUsageBar::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;

    const auto& t = *themeTokens;
    const auto bounds = getLocalBounds ().toFloat ();
    fillRounded (g, bounds, kCorner, t.surface1);
    outlineRounded (g, bounds, kCorner, t.surface4);
    // Drawn translucent over the background and before the text, which stays at full strength. A
    // 200 px bar at 0.25 gets a 50 px fill.
    fillRounded (g, bounds.withWidth (juce::jmax (0.0f, bounds.getWidth () * fraction)), kCorner,
                 t.accent.withAlpha (kUsedAlpha));

    if (text.isNotEmpty ())
    {
        g.setColour (t.textStrong);
        g.setFont (monoFont (kTextHeight));
        g.drawText (text, getLocalBounds (), juce::Justification::centred, true);
    }
}
} // namespace kestrove::rewrite::widgets
