/*
 * Draws a themed button and turns presses and keys into one onClick call. Variant, hover state and
 * theme tokens together pick the colours, while the size picks a row of measurements used by both
 * the drawing and the ideal width. The icon has its colour baked in, so a change to any of those
 * colour inputs must rebuild it before the repaint. The mouse and keyboard handlers keep three
 * flags (hovered, pressed, keyboardFocused), which disabling the button or losing the focus clears
 * as needed.
 */
#include "widgets/KSButton.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::widgets
{
namespace
{
constexpr float kCorner = 7.0f;
constexpr float kHoverAlphaRaise = 0.06f;
constexpr float kDangerOutlineAlpha = 0.3f;
constexpr float kDarkLabelBrightnessThreshold = 0.62f;
const juce::Colour kDarkPrimaryLabel (0xff14100a);
// The ring of a button the keyboard reached, drawn inside its bounds.
constexpr float kFocusRingWidth = 2.0f;
} // namespace

KSButton::KSButton ()
{
    updateCursorForEnablement (*this);
    // Reached with Tab; a click leaves the focus where it was (a field being typed in keeps it).
    setWantsKeyboardFocus (true);
    setMouseClickGrabsKeyboardFocus (false);
}

KSButton::~KSButton () = default;

const KSButton::SizeMetrics& KSButton::metrics () const
{
    // Each row follows the field order of SizeMetrics, and the last two columns derive from the
    // others: idealExtra is twice the margin, idealExtraWithIcon is textXWithIcon plus one margin.
    // For the medium row that is 28 = 2 * 14 and 50 = 36 + 14. Change them together, or a button
    // at its ideal width cuts its label or leaves a gap.
    static const SizeMetrics table[3] = {
        { 12.0f * kUiFontScale, 10, 12, 10, 30, 20, 40 },
        { 13.0f * kUiFontScale, 14, 14, 14, 36, 28, 50 },
        { 14.0f * kUiFontScale, 18, 16, 18, 42, 36, 60 },
    };
    // Clamped, so a size cast from an out-of-range number still reads a real row.
    return table[juce::jlimit (0, 2, (int)size)];
}

void KSButton::setText (const juce::String& newText)
{
    text = newText;
    repaint ();
}

void KSButton::setVariant (Variant newVariant)
{
    variant = newVariant;
    // The variant changes the label colour, which the icon shares.
    refreshIcon ();
    repaint ();
}

void KSButton::setSize (Size newSize)
{
    size = newSize;
    refreshIcon ();
    repaint ();
}

void KSButton::setIcon (IconId newIcon)
{
    icon = newIcon;
    showIcon = true;
    refreshIcon ();
    repaint ();
}

void KSButton::configureSmallButton (const juce::String& label)
{
    variant = Variant::ghost;
    size = Size::small;
    text = label;
    refreshIcon ();
    repaint ();
}

juce::Font KSButton::labelFont () const
{
    return fontWithStyle ("Regular", metrics().fontHeight);
}

int KSButton::getIdealWidth () const
{
    const auto& m = metrics ();
    // A medium label 40 pixels wide gives 68, or 90 with an icon; paint then leaves exactly 40 for
    // the text.
    return textWidthCeil (labelFont (), text) + (showIcon ? m.idealExtraWithIcon : m.idealExtra);
}

juce::Colour KSButton::labelColour () const
{
    if (themeTokens == nullptr)
        return juce::Colours::transparentBlack;

    const auto& t = *themeTokens;
    switch (variant)
    {
        case Variant::ghost:
            return hovered ? lightened (t.textStrong) : t.textMuted;
        // A bright accent gets the dark label, any other a white one. Hovering does not change it,
        // although the fill below it does change.
        case Variant::primary:
            return t.accent.getPerceivedBrightness () > kDarkLabelBrightnessThreshold ? kDarkPrimaryLabel
                                                                                      : juce::Colours::white;
        case Variant::danger:
            return hovered ? lightened (t.danger) : t.danger;
        case Variant::secondary:
            break;
    }
    return hovered ? lightened (t.textStrong) : t.textStrong;
}

// Needs tokens: paint returns early without them, before it asks for the fill or the outline.
juce::Colour KSButton::fillColour () const
{
    const auto& t = *themeTokens;
    switch (variant)
    {
        case Variant::ghost:
            return hovered ? withRaisedAlpha (t.surface2, kHoverAlphaRaise) : juce::Colours::transparentBlack;
        case Variant::primary:
            return hovered ? withRaisedAlpha (t.accentStrong, kHoverAlphaRaise) : t.accent;
        case Variant::danger:
            return hovered ? juce::Colours::black.withAlpha (kHoverAlphaRaise) : juce::Colours::transparentBlack;
        case Variant::secondary:
            break;
    }
    return hovered ? withRaisedAlpha (t.surface3, kHoverAlphaRaise) : t.surface2;
}

juce::Colour KSButton::outlineColour () const
{
    const auto& t = *themeTokens;
    switch (variant)
    {
        case Variant::primary:
            return juce::Colours::transparentBlack;
        case Variant::danger:
            return t.danger.withAlpha (kDangerOutlineAlpha);
        case Variant::ghost:
        case Variant::secondary:
            break;
    }
    return t.surface4;
}

void KSButton::refreshIcon ()
{
    // Without tokens there is no colour to draw in, so the icon waits until applyTokens calls this
    // again.
    if (!showIcon || themeTokens == nullptr)
    {
        iconDrawable.reset ();
        return;
    }
    iconDrawable = makeIconDrawable (icon, labelColour ());
}

void KSButton::applyTokens (const tokens::Tokens* newTokens)
{
    // The new tokens must be stored first, as the icon's colour is read from them.
    themeTokens = newTokens;
    refreshIcon ();
    repaint ();
}

void KSButton::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;

    const bool enabled = isEnabled ();
    const auto bounds = getLocalBounds ().toFloat ();
    const auto& m = metrics ();

    // Painted from back to front: fill, outline, icon, label and last the focus ring, so nothing
    // covers the ring.
    fillRounded (g, bounds, kCorner, inked (fillColour (), enabled));
    outlineRounded (g, bounds, kCorner, inked (outlineColour (), enabled));

    if (showIcon && iconDrawable != nullptr)
    {
        // Centred vertically: a 14-pixel icon in a button 32 high starts at y 9.
        const juce::Rectangle<float> iconArea ((float)m.iconX, (float)(getHeight () - m.iconSize) / 2.0f,
                                               (float)m.iconSize, (float)m.iconSize);
        // The drawable already holds its colour, so a disabled button fades it by opacity here.
        iconDrawable->drawWithin (g, iconArea, juce::RectanglePlacement::centred, enabled ? 1.0f : kDisabledAlpha);
    }

    const int textX = showIcon ? m.textXWithIcon : m.margin;
    const int textRight = getWidth () - m.margin;
    // A button too narrow for its margins shows no label. One merely too short for its text ends
    // in an ellipsis.
    if (textRight > textX && text.isNotEmpty ())
    {
        g.setColour (inked (labelColour (), enabled));
        g.setFont (labelFont ());
        g.drawText (text, textX, 0, textRight - textX, getHeight (), juce::Justification::centredLeft, true);
    }

    if (keyboardFocused && enabled)
    {
        // Pulled in by half the ring's width, so the whole stroke stays within the bounds.
        g.setColour (themeTokens->textStrong);
        g.drawRoundedRectangle (bounds.reduced (kFocusRingWidth / 2.0f), kCorner, kFocusRingWidth);
    }
}

void KSButton::mouseEnter (const juce::MouseEvent&)
{
    if (!isEnabled ())
        return;
    hovered = true;
    refreshIcon ();
    repaint ();
}

void KSButton::mouseExit (const juce::MouseEvent&)
{
    hovered = false;
    refreshIcon ();
    repaint ();
}

void KSButton::mouseDown (const juce::MouseEvent&)
{
    if (!isEnabled ())
        return;

    // A press only arms this variant; mouseUp decides whether it fires.
    if (variant == Variant::danger)
    {
        pressed = true;
        return;
    }
    // The callback may delete this button: nothing touches members after it.
    invokeIfSet (onClick);
}

void KSButton::mouseUp (const juce::MouseEvent& e)
{
    if (!pressed)
        return;
    // Disarmed before the callback, which may delete the button, and also when the release is
    // outside, so an abandoned press leaves nothing behind.
    pressed = false;

    if (isEnabled () && getLocalBounds ().contains (e.getPosition ()))
        invokeIfSet (onClick);
}

bool KSButton::keyPressed (const juce::KeyPress& key)
{
    // Only a button the user tabbed to answers keys: one that took the focus because the window did passes
    // them on, so a key meant for the host never presses it.
    if (!keyboardFocused || !isEnabled ())
        return false;
    // The comparison is with the bare key, so Return or Space held with a modifier is passed on.
    if (key != juce::KeyPress::returnKey && key != juce::KeyPress::spaceKey)
        return false;
    // The callback may delete this button: nothing touches members after it.
    invokeIfSet (onClick);
    return true;
}

void KSButton::focusGained (FocusChangeType cause)
{
    // Focus that arrives any other way than by Tab shows no ring and answers no keys.
    keyboardFocused = cause == focusChangedByTabKey;
    repaint ();
}

void KSButton::focusLost (FocusChangeType)
{
    keyboardFocused = false;
    repaint ();
}

void KSButton::enablementChanged ()
{
    if (!isEnabled ())
    {
        // A press in progress is dropped, so releasing the mouse later does not fire. The hover
        // flag is cleared before the icon is rebuilt, since its colour depends on it.
        hovered = false;
        pressed = false;
    }
    updateCursorForEnablement (*this);
    refreshIcon ();
    repaint ();
}
} // namespace kestrove::rewrite::widgets
