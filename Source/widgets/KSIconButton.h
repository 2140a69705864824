#pragma once

#include "tokens/TokenHolder.h"
#include "widgets/Icons.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace kestrove::rewrite::widgets
{
// A square icon-only button with a tooltip. A disabled one still reports presses through onDisabledClick so it
// can explain why it is unavailable.
class KSIconButton : public juce::Component, public tokens::TokenHolder, public juce::SettableTooltipClient
{
public:
    enum Variant : int
    {
        neutral = 0,
        danger = 1,
        accent = 2
    };

    KSIconButton ();
    ~KSIconButton () override;

    void setIcon (IconId newIcon);
    IconId getIcon () const noexcept { return icon; }

    void setVariant (int newVariant);
    int getVariant () const noexcept { return variant; }

    // Rebuilds the icon drawable from the icon, the variant, the hover state and the tokens.
    void refreshIcon ();

    // Where the icon is drawn: the bounds inset by max(8, (width - 14) / 2) on every side.
    juce::Rectangle<int> iconArea () const;

    juce::Colour iconColour () const;
    bool isHovered () const noexcept { return hovered; }
    const juce::Drawable* getIconDrawable () const noexcept { return iconDrawable.get (); }

    std::function<void ()> onClick;
    std::function<void ()> onDisabledClick;

    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void mouseEnter (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void enablementChanged () override;

private:
    IconId icon = IconId::settings;
    int variant = neutral;
    std::unique_ptr<juce::Drawable> iconDrawable;
    bool hovered = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KSIconButton)
};
} // namespace kestrove::rewrite::widgets
