#pragma once

#include "shell/settings/TabBase.h"

#include <functional>

namespace kestrove::rewrite::shell::settings_tabs
{
// Nine theme cards in two columns; a click on another theme reports it. The tab stores nothing.
class ThemeTab : public TabBase
{
public:
    static constexpr int cardHeight = 60;
    static constexpr int cardPitch = 70;
    static constexpr int columnGap = 10;

    ThemeTab();

    juce::String title() const override { return "Theme"; }
    juce::String subtitle() const override { return "The look."; }
    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseMove (const juce::MouseEvent& e) override;

    juce::Rectangle<int> cardBounds (int card) const;
    // The card under a point, or -1 (gaps and the space below the cards hit nothing).
    int cardIndexAt (juce::Point<int> p) const;

    int currentTheme = 8;
    std::function<void (tokens::ThemeId)> onThemeChosen;
};
} // namespace kestrove::rewrite::shell::settings_tabs
