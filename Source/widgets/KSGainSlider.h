#pragma once

#include "tokens/TokenHolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrove::rewrite::widgets
{
// A lane's gain (0..1) drawn over a level meter. A press or drag sets the gain from the x position.
class KSGainSlider : public juce::Component, public tokens::TokenHolder
{
public:
    KSGainSlider () = default;
    ~KSGainSlider () override = default;

    // Fully transparent (the initial value) paints in the accent.
    void setFillColour (juce::Colour newColour);

    // Both clamp to 0..1; neither calls onChange.
    void setValue (float newValue);
    float getValue () const noexcept { return value; }
    void setLevel (float newLevel);
    float getLevel () const noexcept { return level; }

    std::function<void (float)> onChange;

    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;

private:
    void dragTo (float x);

    juce::Colour colour { juce::Colours::transparentBlack };
    float value = 0.7f;
    float level = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KSGainSlider)
};
} // namespace kestrove::rewrite::widgets
