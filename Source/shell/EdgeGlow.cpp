#include "shell/EdgeGlow.h"

namespace kestrove::rewrite::shell
{
namespace
{
constexpr float kGlowAlpha = 0.4f;
} // namespace

EdgeGlow::EdgeGlow ()
{
    setInterceptsMouseClicks (false, false);
}

void EdgeGlow::setActive (bool shouldBeActive)
{
    active = shouldBeActive;
    repaint ();
}

bool EdgeGlow::hitTest (int, int)
{
    return false;
}

void EdgeGlow::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr || !active)
        return;
    g.setColour (themeTokens->accent.withAlpha (kGlowAlpha));
    // A stroke centred on the half-pixel line covers exactly the outermost pixel ring.
    g.drawRoundedRectangle (getLocalBounds ().toFloat ().reduced (0.5f), 0.0f, 1.0f);
}
} // namespace kestrove::rewrite::shell
