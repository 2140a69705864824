/*
 * Covers the settings dialog with a read-only view of the embedded third-party notices. The long
 * text goes into the view the first time the overlay becomes visible and stays there, so closing
 * and reopening only toggles visibility. Layout, painting and the outside-press test take their
 * rectangle from SettingsDialog::cardBounds, which lines up with the dialog as long as the overlay
 * has the same size and origin. Nothing is painted until applyTokens has supplied a theme.
 */
#include "shell/settings/NoticesOverlay.h"

#include "shell/settings/SettingsDialog.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <TavorineNotices.h>

namespace kestrove::rewrite::shell::settings_tabs
{
namespace
{
constexpr juce::uint32 dimColour = 0xff04070a;
constexpr float dimAlpha = 0.72f;
// Gap between the dialog's card and the smaller one drawn here: an 860 by 620 card leaves 844 by
// 604. The outline in paint has it built into its literals (8 + 0.5 for the origin, 16 + 1 for the
// size), so change them together.
constexpr int cardInset = 8;

juce::Font noticesFont()
{
    return widgets::fontWithStyle ({}, 13.0f * widgets::kUiFontScale);
}
} // namespace

juce::String noticesText()
{
    // The byte count is passed too, so decoding does not depend on a terminating zero.
    return juce::String::fromUTF8 (TavorineNotices::ThirdPartyNotices_txt, TavorineNotices::ThirdPartyNotices_txtSize);
}

juce::String noticesTable()
{
    return juce::String::fromUTF8 (TavorineNotices::NoticesTable_txt, TavorineNotices::NoticesTable_txtSize);
}

NoticesOverlay::NoticesOverlay()
{
    textView.setReadOnly (true);
    textView.setMultiLine (true, true);
    textView.setCaretVisible (false);
    textView.setScrollbarsShown (true);
    textView.setFont (noticesFont());
    closeButton.setText ("Close");
    closeButton.setVariant (widgets::KSButton::Variant::secondary);
    closeButton.setSize (widgets::KSButton::Size::small);
    closeButton.onClick = [this] { setVisible (false); };
    addAndMakeVisible (textView);
    addAndMakeVisible (closeButton);
    setVisible (false);
}

void NoticesOverlay::visibilityChanged()
{
    // The notices are about half a megabyte: laying them out costs real time (far more while the view has no
    // width yet, when every word is wrapped letter by letter), so they are put in the view when first shown
    // rather than each time the editor window is created.
    if (isVisible() && textView.isEmpty())
        textView.setText (noticesText(), false);
}

void NoticesOverlay::resized()
{
    const auto card = SettingsDialog::cardBounds (getWidth(), getHeight());
    const int w = closeButton.getIdealWidth();
    closeButton.setBounds (card.getRight() - 28 - w, card.getY() + 24, w, 26);
    textView.setBounds (card.getX() + 28, card.getY() + 60, card.getWidth() - 56, card.getHeight() - 88);
}

void NoticesOverlay::mouseDown (const juce::MouseEvent& e)
{
    // hitTest accepts every point, so a press beside the card lands here and not in the dialog
    // beneath, where it could close the settings altogether.
    if (! SettingsDialog::cardBounds (getWidth(), getHeight()).reduced (cardInset).contains (e.getPosition()))
        setVisible (false);
}

void NoticesOverlay::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    const auto card = SettingsDialog::cardBounds (getWidth(), getHeight()).toFloat();
    g.fillAll (juce::Colour (dimColour).withAlpha (dimAlpha));
    widgets::fillRounded (g, card.reduced ((float) cardInset), 12.0f, t.surface2);
    widgets::outlineRounded (g,
                             { card.getX() + 8.5f, card.getY() + 8.5f, juce::jmax (0.0f, card.getWidth() - 17.0f),
                               juce::jmax (0.0f, card.getHeight() - 17.0f) },
                             12.0f, t.surface5);
    g.setColour (t.textStrong);
    g.setFont (widgets::monoFont (16.0f).boldened());
    g.drawText ("Third-party notices", (int) card.getX() + 28, (int) card.getY() + 26, (int) card.getWidth() - 146, 20,
                juce::Justification::centredLeft, true);
}

void NoticesOverlay::applyTokens (const tokens::Tokens* newTokens)
{
    Region::applyTokens (newTokens);
    closeButton.applyTokens (newTokens);
    if (newTokens == nullptr)
        return;
    // The colour ids govern text inserted later, while text already in the view keeps its old
    // colour until applyColourToAllText runs. Both are needed because a theme can arrive before or
    // after the notices are loaded.
    textView.setColour (juce::TextEditor::backgroundColourId, newTokens->surface1);
    textView.setColour (juce::TextEditor::textColourId, newTokens->textMuted);
    textView.setColour (juce::TextEditor::outlineColourId, newTokens->surface4);
    textView.setColour (juce::TextEditor::focusedOutlineColourId, newTokens->surface4);
    textView.applyFontToAllText (noticesFont());
    textView.applyColourToAllText (newTokens->textMuted);
}
} // namespace kestrove::rewrite::shell::settings_tabs
