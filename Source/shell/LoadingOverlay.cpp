/*
 * Fills the whole component with the theme's surface colour and draws an optional mark over it.
 * Each setter stores its value and asks for a repaint, and paint combines them.
 */
#include "shell/LoadingOverlay.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
constexpr float kMarkWidthShare = 0.62f;
constexpr float kMarkMaxWidth = 560.0f;

float unitAlpha (float a)
{
    // A NaN would slip through jlimit's comparisons unchanged, so anything not finite, infinity
    // included, becomes 0.
    return std::isfinite (a) ? juce::jlimit (0.0f, 1.0f, a) : 0.0f;
}
} // namespace

void LoadingOverlay::setThemeId (tokens::ThemeId id)
{
    themeId = id;
    repaint ();
}

void LoadingOverlay::setMark (std::unique_ptr<juce::Drawable> newMark)
{
    mark = std::move (newMark);
    repaint ();
}

void LoadingOverlay::setMarkAlpha (float newAlpha)
{
    markAlpha = unitAlpha (newAlpha);
    repaint ();
}

void LoadingOverlay::setOverlayAlpha (float newAlpha)
{
    overlayAlpha = unitAlpha (newAlpha);
    repaint ();
}

juce::Rectangle<float> LoadingOverlay::markBox (int width, int height)
{
    // At width 1000 the share gives 620, so the cap of 560 applies and the left edge lands at 220.
    const float m = juce::jmin (kMarkWidthShare * (float)width, kMarkMaxWidth);
    return { ((float)width - m) / 2.0f, (float)height / 4.0f, m, (float)height / 2.0f };
}

void LoadingOverlay::paint (juce::Graphics& g)
{
    const auto& t = tokens::tokensForTheme (themeId);
    g.setColour (t.surface0.withMultipliedAlpha (overlayAlpha));
    g.fillRect (getLocalBounds ());

    const auto box = markBox (getWidth (), getHeight ());
    if (mark != nullptr && !box.isEmpty ())
        mark->drawWithin (g, box, juce::RectanglePlacement::centred, markAlpha * overlayAlpha);
}
} // namespace kestrove::rewrite::shell
