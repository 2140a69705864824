#pragma once

#include "tokens/TokenHolder.h"
#include "widgets/Icons.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace kestrove::rewrite::widgets
{
// A text button with an optional icon, in four variants and three sizes. Ghost, secondary and primary buttons
// fire on the press; the danger variant fires on a release inside the button, so a destructive action can still
// be abandoned by moving away. Tab reaches it (a ring shows it), and Return or Space then presses it.
class KSButton : public juce::Component, public tokens::TokenHolder
{
public:
    enum class Variant : int
    {
        ghost = 0,
        secondary = 1,
        primary = 2,
        danger = 3
    };

    enum class Size : int
    {
        small = 0,
        medium = 1,
        large = 2
    };

    KSButton ();
    ~KSButton () override;

    void setText (const juce::String& newText);
    const juce::String& getText () const noexcept { return text; }

    void setVariant (Variant newVariant);
    Variant getVariant () const noexcept { return variant; }

    using juce::Component::setSize;
    void setSize (Size newSize);
    Size getSize () const noexcept { return size; }

    // Shows `newIcon` from now on.
    void setIcon (IconId newIcon);
    bool hasIcon () const noexcept { return showIcon; }
    IconId getIcon () const noexcept { return icon; }

    // Ghost, small, with `label`: the look popovers use for their small actions.
    void configureSmallButton (const juce::String& label);

    // The width callers lay the button out at: the label's width in the size's font, to a whole pixel, plus the
    // size's margins (and the icon's room when one is shown).
    int getIdealWidth () const;

    // Rebuilds the icon drawable from the icon, the variant, the hover state and the tokens.
    void refreshIcon ();

    // The label (and icon) colour of the current variant and hover state; transparent without tokens.
    juce::Colour labelColour () const;

    // The font the size draws its label in.
    juce::Font labelFont () const;

    bool isHovered () const noexcept { return hovered; }
    const juce::Drawable* getIconDrawable () const noexcept { return iconDrawable.get (); }

    std::function<void ()> onClick;

    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void mouseEnter (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void enablementChanged () override;
    bool keyPressed (const juce::KeyPress& key) override;
    void focusGained (FocusChangeType cause) override;
    void focusLost (FocusChangeType cause) override;

    // Whether the keyboard reached the button (Tab): its ring shows, and Return or Space press it.
    bool isKeyboardFocused () const noexcept { return keyboardFocused; }

private:
    struct SizeMetrics
    {
        float fontHeight;
        int margin;
        int iconSize;
        int iconX;
        int textXWithIcon;
        int idealExtra;
        int idealExtraWithIcon;
    };

    const SizeMetrics& metrics () const;
    juce::Colour fillColour () const;
    juce::Colour outlineColour () const;

    Variant variant = Variant::secondary;
    Size size = Size::medium;
    juce::String text;
    bool showIcon = false;
    IconId icon = IconId::plus;
    std::unique_ptr<juce::Drawable> iconDrawable;
    bool hovered = false;
    bool pressed = false;
    bool keyboardFocused = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KSButton)
};
} // namespace kestrove::rewrite::widgets
