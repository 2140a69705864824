/*
 * Draws an icon in a rounded frame and sends presses to one of two callbacks, depending on
 * enablement. The drawable is built for one colour and kept, so a change of icon, variant, hover
 * state, enablement or theme calls refreshIcon before repainting, and paint only draws what is
 * there. Without tokens there is no drawable and nothing is painted.
 */
#include "widgets/KSIconButton.h"

#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::widgets
{
namespace
{
constexpr float kIconCorner = 7.0f;
constexpr int kMinIconInset = 8;
constexpr int kIconSpan = 14;
} // namespace

// enablementChanged runs only on a change, so the first cursor has to be set here.
KSIconButton::KSIconButton ()
{
    updateCursorForEnablement (*this);
}

KSIconButton::~KSIconButton () = default;

void KSIconButton::setIcon (IconId newIcon)
{
    icon = newIcon;
    refreshIcon ();
    repaint ();
}

void KSIconButton::setVariant (int newVariant)
{
    variant = newVariant;
    refreshIcon ();
    repaint ();
}

juce::Colour KSIconButton::iconColour () const
{
    if (themeTokens == nullptr)
        return juce::Colours::transparentBlack;

    const auto& t = *themeTokens;
    switch (variant)
    {
        case danger:
            return t.danger;
        case accent:
            return t.accentStrong;
        // An unknown variant number looks neutral, here and in paint. This is also the one case
        // where hovering changes the colour.
        default:
            return hovered ? t.textStrong : t.textMuted;
    }
}

juce::Rectangle<int> KSIconButton::iconArea () const
{
    // Width 32 gives an inset of 9 and an icon 14 px wide; width 24 gives 5, raised to 8, and an
    // icon 8 px wide. The height shrinks by the same inset, and a width of 16 or less leaves an
    // empty area, which paint skips.
    const int inset = juce::jmax (kMinIconInset, (getWidth () - kIconSpan) / 2);
    return getLocalBounds ().reduced (inset);
}

void KSIconButton::refreshIcon ()
{
    if (themeTokens == nullptr)
    {
        iconDrawable.reset ();
        return;
    }
    iconDrawable = makeIconDrawable (icon, iconColour ());
}

void KSIconButton::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    refreshIcon ();
    repaint ();
}

void KSIconButton::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;

    const auto& t = *themeTokens;
    const bool enabled = isEnabled ();
    const auto bounds = getLocalBounds ().toFloat ();

    juce::Colour fill, outline;
    switch (variant)
    {
        case danger:
            fill = t.danger.withAlpha (0.2f);
            outline = t.danger.withAlpha (0.4f);
            break;
        case accent:
            fill = t.accent.withAlpha (0.2f);
            outline = t.accent.withAlpha (0.55f);
            break;
        default:
            fill = hovered ? t.surface2 : juce::Colours::transparentBlack;
            outline = t.surface4;
            break;
    }

    fillRounded (g, bounds, kIconCorner, inked (fill, enabled));
    outlineRounded (g, bounds, kIconCorner, inked (outline, enabled));

    const auto area = iconArea ();
    // iconColour takes no account of enablement, so the icon's disabled look comes from the
    // opacity passed here.
    if (iconDrawable != nullptr && !area.isEmpty ())
        iconDrawable->drawWithin (g, area.toFloat (), juce::RectanglePlacement::centred,
                                  enabled ? 1.0f : kDisabledAlpha);
}

void KSIconButton::mouseEnter (const juce::MouseEvent&)
{
    // Entering while disabled is not remembered: if the button is enabled under a resting pointer,
    // the hover look waits for the next enter.
    if (!isEnabled ())
        return;
    hovered = true;
    refreshIcon ();
    repaint ();
}

void KSIconButton::mouseExit (const juce::MouseEvent&)
{
    hovered = false;
    refreshIcon ();
    repaint ();
}

void KSIconButton::mouseDown (const juce::MouseEvent&)
{
    // The callback may delete this button: nothing touches members after it.
    if (isEnabled ())
        invokeIfSet (onClick);
    else
        invokeIfSet (onDisabledClick);
}

void KSIconButton::enablementChanged ()
{
    // The guard in mouseEnter covers only later entries, so a hover already showing is cleared
    // here, before refreshIcon picks the colour.
    if (!isEnabled ())
        hovered = false;
    updateCursorForEnablement (*this);
    refreshIcon ();
    repaint ();
}
} // namespace kestrove::rewrite::widgets
