#pragma once

#include "tokens/TokenHolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrove::rewrite::widgets
{
// A compact chip with a status dot that flips on click (header and footer chips). A disabled chip keeps its
// state and reports the press through onDisabledClick instead.
class KSToggleChip : public juce::Component, public tokens::TokenHolder, public juce::SettableTooltipClient
{
public:
    KSToggleChip ();
    ~KSToggleChip () override = default;

    void setLabel (const juce::String& newLabel);
    const juce::String& getLabel () const noexcept { return label; }

    // Writing the state from code raises nothing.
    void setOn (bool shouldBeOn);
    bool isOn () const noexcept { return on; }

    // A chip without text: only its dot, centred.
    void setDotOnly (bool shouldBeDotOnly);
    bool isDotOnly () const noexcept { return dotOnly; }

    // Colours used while on; fully transparent (the initial value) means the default (success / textStrong).
    void setOnDotColour (juce::Colour colour);
    void setOnTextColour (juce::Colour colour);

    std::function<void (bool)> onToggle;
    std::function<void ()> onDisabledClick;

    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void enablementChanged () override;

private:
    juce::String label;
    juce::Colour onDotColour { juce::Colours::transparentBlack };
    juce::Colour onTextColour { juce::Colours::transparentBlack };
    bool on = false;
    bool dotOnly = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KSToggleChip)
};
} // namespace kestrove::rewrite::widgets
