#pragma once

#include "shell/Region.h"
#include "widgets/KSButton.h"

namespace kestrove::rewrite::shell::settings_tabs
{
// The third-party notices over the whole settings dialog; a press outside its card or "Close" hides it.
class NoticesOverlay : public Region
{
public:
    NoticesOverlay();

    bool hitTest (int, int) override { return true; }
    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void visibilityChanged() override;
    void mouseDown (const juce::MouseEvent& e) override;

    juce::TextEditor textView;
    widgets::KSButton closeButton;
};

// The notices of every component the module ships with: the font licences and the copyright files of the
// libraries it links or loads, assembled when the build is configured.
juce::String noticesText();
// The table the notices were assembled from, one row a line: component | Debian package | the library file
// names the row covers (regular expressions, comma separated).
juce::String noticesTable();
} // namespace kestrove::rewrite::shell::settings_tabs
