/*
 * Draws a small rounded label with an optional dot and reports presses. The colours are looked up
 * from the kind and the tokens at each paint, so a new theme or kind needs only a repaint. The
 * ideal width depends on the text and the dot, but their setters do not resize the pill; an owner
 * that fits it to its text must ask again after changing either.
 */
#include "widgets/KSPill.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::widgets
{
namespace
{
constexpr float kPillCorner = 6.0f;
constexpr float kTintAlpha = 0.14f;
constexpr float kNeutralTintAlpha = 0.08f;
constexpr float kHoverAlphaRaise = 0.06f;
constexpr float kPillDotSize = 6.0f;
constexpr int kPillDotX = 10;
constexpr int kTextXWithDot = 22;
constexpr int kTextXWithoutDot = 10;
constexpr int kRightPad = 10;

struct PillColours
{
    juce::Colour background, text, dot;
};

PillColours coloursFor (const tokens::Tokens& t, int kind)
{
    switch (kind)
    {
        case KSPill::neutral:
            return { t.textMuted.withAlpha (kNeutralTintAlpha), t.textMuted, t.textFaint };
        case KSPill::accent:
            return { t.accent.withAlpha (kTintAlpha), t.accentStrong, t.accent };
        case KSPill::success:
            return { t.success.withAlpha (kTintAlpha), t.successText, t.success };
        case KSPill::warning:
            return { t.warning.withAlpha (kTintAlpha), t.warningText, t.warning };
        case KSPill::danger:
            return { t.danger.withAlpha (kTintAlpha), t.dangerText, t.danger };
        // An unknown kind still shows its text, in white on no background.
        default:
            return { juce::Colours::transparentBlack, juce::Colours::white, juce::Colours::white };
    }
}
} // namespace

void KSPill::setKind (int newKind)
{
    kind = newKind;
    repaint ();
}

void KSPill::setText (const juce::String& newText)
{
    text = newText;
    repaint ();
}

void KSPill::setShowDot (bool shouldShow)
{
    showDot = shouldShow;
    repaint ();
}

int KSPill::getIdealWidth () const
{
    // These totals repeat the paint offsets: 22 + 10 with the dot and 10 + 10 without. Change them
    // together, or a pill at its ideal width no longer fits its text.
    return textWidthCeil (regularFont12(), text) + (showDot ? 32 : 20);
}

void KSPill::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    repaint ();
}

void KSPill::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;

    auto colours = coloursFor (*themeTokens, kind);
    // Hover alters only this paint's copy of the colours, and the dot keeps its own.
    if (hovered)
    {
        colours.background = withRaisedAlpha (colours.background, kHoverAlphaRaise);
        colours.text = lightened (colours.text);
    }

    fillRounded (g, getLocalBounds ().toFloat (), kPillCorner, colours.background);

    if (showDot)
    {
        g.setColour (colours.dot);
        g.fillEllipse ((float)kPillDotX, (float)getHeight () / 2.0f - kPillDotSize / 2.0f, kPillDotSize, kPillDotSize);
    }

    const int textX = showDot ? kTextXWithDot : kTextXWithoutDot;
    // A pill 40 px wide with a dot leaves 40 - 10 - 22 = 8 px for text; at 32 px or less the text
    // is skipped.
    const int textW = getWidth () - kRightPad - textX;
    if (textW > 0 && text.isNotEmpty ())
    {
        g.setColour (colours.text);
        g.setFont (regularFont12());
        g.drawText (text, textX, 0, textW, getHeight (), juce::Justification::centredLeft, true);
    }
}

void KSPill::mouseEnter (const juce::MouseEvent&)
{
    hovered = true;
    repaint ();
}

void KSPill::mouseExit (const juce::MouseEvent&)
{
    hovered = false;
    repaint ();
}

void KSPill::mouseDown (const juce::MouseEvent&)
{
    // Fires on the press, not the release, and for any mouse button.
    invokeIfSet (onClick);
}
} // namespace kestrove::rewrite::widgets
