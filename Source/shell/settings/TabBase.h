#pragma once

#include "shell/Region.h"

#include <functional>
#include <memory>
#include <vector>

namespace kestrove::rewrite::shell
{
// One labelled settings row: a label and help text in a 220 px column, and the row's control from x 244.
class Field : public juce::Component, public tokens::TokenHolder
{
public:
    static constexpr int labelColumnWidth = 220;
    static constexpr int controlX = 244;
    static constexpr int minRowHeight = 56;

    juce::String label;
    juce::String help;
    juce::Component* control = nullptr; // a member of the tab; never deleted here
    int minHeight = 0;
    std::function<int()> heightFn;

    int preferredHeight() const;
    // Replaces the help text; true when that changed the preferred height (the tab then lays out again).
    static bool setHelp (Field* field, const juce::String& text);

    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    int labelHeight() const;
};

namespace settings_tabs
{
// A settings page: a title and description header over a stack of Fields 18 px apart. The dialog reads
// contentHeight to size its scrolling area.
class TabBase : public Region
{
public:
    static constexpr int rowGap = 18;

    ~TabBase() override;

    void applyTokens (const tokens::Tokens* newTokens) override;
    virtual juce::String title() const = 0;
    virtual juce::String subtitle() const = 0;
    virtual void restyle (const tokens::Tokens*) {}

    Field* addRow (juce::String label, juce::String help, juce::Component* control);
    int headerHeight() const;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Lays out again when the tab has a size; a tab never shown keeps its layout for its first sizing.
    void relayoutIfSized();

    std::vector<std::unique_ptr<Field>> rows;
    int contentHeight = 0;
};
} // namespace settings_tabs
} // namespace kestrove::rewrite::shell
