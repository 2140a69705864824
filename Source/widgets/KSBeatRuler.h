#pragma once

#include "tokens/TokenHolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace kestrove::rewrite::widgets
{
// The beat and bar ruler above the coverage tapes: ticks every few beats and labels at a coarser interval that
// grows with the timeline so the labels never crowd.
class KSBeatRuler : public juce::Component, public tokens::TokenHolder
{
public:
    struct Label
    {
        juce::int64 beat;
        juce::String text;
    };

    KSBeatRuler () = default;
    ~KSBeatRuler () override = default;

    void setTotalBeats (float beats);
    float getTotalBeats () const noexcept { return totalBeats; }

    // Ticks only.
    void setCompact (bool isCompact);

    // Beats between labels for a timeline of `totalBeats` (0 when nothing is drawn).
    static juce::int64 labelInterval (float totalBeats);

    // Beats that get a tick, from 0 up to ceil(totalBeats).
    static std::vector<juce::int64> tickBeats (float totalBeats);

    // Label positions and texts: beat numbers up to 32 beats, bar numbers (from 1, four beats a bar) beyond.
    static std::vector<Label> labels (float totalBeats);

    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;

private:
    float totalBeats = 0.0f;
    bool compact = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KSBeatRuler)
};
} // namespace kestrove::rewrite::widgets
