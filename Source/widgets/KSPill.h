#pragma once

#include "tokens/TokenHolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrove::rewrite::widgets
{
// A small status label with curved corners and a coloured dot; it can be clicked. Pills ignore enablement.
class KSPill : public juce::Component, public tokens::TokenHolder
{
public:
    enum Kind : int
    {
        neutral = 0,
        accent = 1,
        success = 2,
        warning = 3,
        danger = 4
    };

    KSPill () = default;
    ~KSPill () override = default;

    void setKind (int newKind);
    int getKind () const noexcept { return kind; }

    void setText (const juce::String& newText);
    const juce::String& getText () const noexcept { return text; }

    void setShowDot (bool shouldShow);
    bool getShowDot () const noexcept { return showDot; }

    // The text's width at height 13.44, to a whole pixel, plus 32 with the dot or 20 without.
    int getIdealWidth () const;

    bool isHovered () const noexcept { return hovered; }

    std::function<void ()> onClick;

    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void mouseEnter (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;

private:
    int kind = neutral;
    juce::String text;
    bool showDot = true;
    bool hovered = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KSPill)
};
} // namespace kestrove::rewrite::widgets
