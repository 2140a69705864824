/*
 * Paints a rounded chip with a dot and an optional label, and flips its state when pressed while
 * enabled. The state picks the outline, dot and text colours, where a custom colour replaces the
 * theme's only while the chip is on. Setters store and repaint without calling back; a press
 * reports either the new state or, when disabled, just that it happened.
 */
#include "widgets/KSToggleChip.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

namespace kestrove::rewrite::widgets
{
namespace
{
constexpr float kChipCorner = 7.0f;
constexpr float kDotSize = 7.0f;
constexpr float kDotX = 10.0f;
constexpr int kLabelX = 24;
// The 24 px before the label plus 11 px kept free on its right.
constexpr int kLabelWidthTrim = 35;
} // namespace

KSToggleChip::KSToggleChip ()
{
    updateCursorForEnablement (*this);
}

void KSToggleChip::setLabel (const juce::String& newLabel)
{
    label = newLabel;
    repaint ();
}

void KSToggleChip::setOn (bool shouldBeOn)
{
    on = shouldBeOn;
    repaint ();
}

void KSToggleChip::setDotOnly (bool shouldBeDotOnly)
{
    dotOnly = shouldBeDotOnly;
    repaint ();
}

void KSToggleChip::setOnDotColour (juce::Colour colour)
{
    onDotColour = colour;
    repaint ();
}

void KSToggleChip::setOnTextColour (juce::Colour colour)
{
    onTextColour = colour;
    repaint ();
}

void KSToggleChip::applyTokens (const tokens::Tokens* newTokens)
{
    themeTokens = newTokens;
    repaint ();
}

void KSToggleChip::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;

    const auto& t = *themeTokens;
    const bool enabled = isEnabled ();
    const auto bounds = getLocalBounds ().toFloat ();

    // The fill stays at full strength when disabled so the chip keeps its shape; only what it says fades.
    fillRounded (g, bounds, kChipCorner, t.surface2);
    outlineRounded (g, bounds, kChipCorner, inked (on ? t.surface5 : t.surface4, enabled));

    // Any colour with zero alpha counts as unset, so a custom colour cannot be used to hide the
    // dot.
    const auto dotColour = on ? (onDotColour.isTransparent () ? t.success : onDotColour) : t.textDim;
    // Centred by its middle in a chip without text: at width 40 the dot starts at 20 - 3.5 = 16.5.
    const float dotX = dotOnly ? (float)getWidth () / 2.0f - kDotSize / 2.0f : kDotX;
    g.setColour (inked (dotColour, enabled));
    g.fillEllipse (dotX, (float)getHeight () / 2.0f - kDotSize / 2.0f, kDotSize, kDotSize);

    if (dotOnly || label.isEmpty ())
        return;

    const int textW = getWidth () - kLabelWidthTrim;
    if (textW <= 0)
        return;

    const auto textColour = on ? (onTextColour.isTransparent () ? t.textStrong : onTextColour) : t.textFaint;
    g.setColour (inked (textColour, enabled));
    g.setFont (monoFont (12.0f * kUiFontScale));
    g.drawText (label, kLabelX, 0, textW, getHeight (), juce::Justification::centredLeft, true);
}

void KSToggleChip::mouseDown (const juce::MouseEvent&)
{
    if (!isEnabled ())
    {
        invokeIfSet (onDisabledClick);
        return;
    }

    // The state is stored before the callback runs, so isOn already gives the new value inside it.
    on = !on;
    repaint ();
    invokeIfSet (onToggle, on);
}

void KSToggleChip::enablementChanged ()
{
    updateCursorForEnablement (*this);
    repaint ();
}
} // namespace kestrove::rewrite::widgets
