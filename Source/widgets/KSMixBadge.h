#pragma once

#include "tokens/TokenHolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrove::rewrite::widgets
{
// The footer badge that says whether the peers' mix is live. Its owner advances the pulse phase.
class KSMixBadge : public juce::Component, public tokens::TokenHolder
{
public:
    static constexpr int kBadgeHeight = 24;

    KSMixBadge () = default;
    ~KSMixBadge () override = default;

    void setMonitorOn (bool isOn);
    void setHasPeers (bool peers);
    void setEmphasis (bool emphasised);
    void setMotionOff (bool off);
    void setPulsePhase (float phase);

    bool isLive () const noexcept { return hasPeers && monitorOn; }
    bool isMonitorOn () const noexcept { return monitorOn; }
    bool hasPeersShown () const noexcept { return hasPeers; }
    bool isMotionOff () const noexcept { return motionOff; }
    float getPulsePhase () const noexcept { return pulsePhase; }

    // "MIX LIVE", "DRY · MONITOR OFF" or "DRY · NO PEERS".
    juce::String getText () const;

    // The text's width in the badge font, to a whole pixel, plus 40.
    int getIdealWidth () const;

    // Where the badge sits inside the component.
    juce::Rectangle<float> badgeArea () const;

    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;

private:
    bool monitorOn = false;
    bool hasPeers = false;
    bool emphasis = false;
    bool motionOff = false;
    float pulsePhase = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KSMixBadge)
};
} // namespace kestrove::rewrite::widgets
