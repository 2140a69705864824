#pragma once

#include "tokens/TokenHolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrove::rewrite::widgets
{
// A bar showing a used share (cache usage) with a centred monospaced caption.
class KSUsageBar : public juce::Component, public tokens::TokenHolder
{
public:
    KSUsageBar () = default;
    ~KSUsageBar () override = default;

    // Clamped to 0..1.
    void setFraction (float newFraction);
    float getFraction () const noexcept { return fraction; }

    void setText (const juce::String& newText);
    const juce::String& getText () const noexcept { return text; }

    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;

private:
    float fraction = 0.0f;
    juce::String text;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KSUsageBar)
};
} // namespace kestrove::rewrite::widgets
