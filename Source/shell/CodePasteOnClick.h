#pragma once

#include "engine/foundation/SessionCodes.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrove::rewrite::shell
{
// Fills an empty session-code field with the share code on the clipboard when the field is clicked. Some DAWs
// keep the keyboard to themselves until the person finds their own switch for it: a code copied from a message
// then reaches the field without a key. Only a clipboard text that is a share code alone is taken; a field that
// already holds text is left to the person. The code is selected: typing or pasting it again replaces it. The field
// raises its change callback as if the code had been typed.
// Message thread only; it lives as long as the field.
class CodePasteOnClick : private juce::MouseListener
{
public:
    explicit CodePasteOnClick (juce::TextEditor& f) : field (f) { field.addMouseListener (this, true); }
    ~CodePasteOnClick() override { field.removeMouseListener (this); }

    CodePasteOnClick (const CodePasteOnClick&) = delete;
    CodePasteOnClick& operator= (const CodePasteOnClick&) = delete;

    // The clipboard text as the field takes it: trimmed, when it is a plausible share code; empty otherwise.
    static juce::String codeFrom (const juce::String& clipboardText)
    {
        const auto text = clipboardText.trim();
        // The field submits what the broker's normalising makes of it, so the shape is checked on that form.
        // Normalising keeps the last three words of a longer text: a text around the code (a sentence) is not
        // taken, and only the code alone loses no letter on the way.
        const auto normalised = engine::normaliseSessionCode (text).trim().toLowerCase();
        const juce::String letters ("abcdefghijklmnopqrstuvwxyz");
        const bool wholeText =
            normalised.retainCharacters (letters).length() == text.toLowerCase().retainCharacters (letters).length();
        return wholeText && engine::isPlausibleShareCode (normalised) ? text : juce::String();
    }

private:
    void mouseUp (const juce::MouseEvent& e) override
    {
        // A click, not the end of a drag that selects text; a right-click opens the field's own menu.
        if (e.mouseWasDraggedSinceMouseDown() || ! e.mods.isLeftButtonDown() || ! field.isEnabled() ||
            field.isReadOnly() || field.getText().trim().isNotEmpty())
            return;
        const auto code = codeFrom (juce::SystemClipboard::getTextFromClipboard());
        if (code.isEmpty())
            return;
        // Selected, so that a code typed or pasted next replaces it rather than joining it.
        field.setText (code, true);
        field.setHighlightedRegion ({ 0, field.getTotalNumChars() });
    }

    juce::TextEditor& field;
};
} // namespace kestrove::rewrite::shell
