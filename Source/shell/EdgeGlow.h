#pragma once

#include "shell/Region.h"

namespace kestrove::rewrite::shell
{
// A click-through frame of accent colour around the window.
class EdgeGlow : public Region
{
public:
    EdgeGlow ();
    ~EdgeGlow () override = default;

    void setActive (bool shouldBeActive);
    bool isActive () const noexcept { return active; }

    // Every click passes through to what lies beneath.
    bool hitTest (int x, int y) override;
    void paint (juce::Graphics& g) override;

private:
    bool active = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EdgeGlow)
};
} // namespace kestrove::rewrite::shell
