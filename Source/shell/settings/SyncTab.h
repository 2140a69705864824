#pragma once

#include "shell/settings/TabBase.h"
#include "widgets/KSButton.h"
#include "widgets/KSSliderField.h"
#include "widgets/KSToggle.h"

#include <array>
#include <functional>

namespace kestrove::rewrite::shell::settings_tabs
{
// A chip the user drags out of the window to get the session tempo map as a file. One press reports at most
// one drag.
class TempoMapDragChip : public juce::Component
{
public:
    static constexpr int dragThreshold = 8;

    TempoMapDragChip();
    void paint (juce::Graphics& g) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;

    std::function<void()> onDragOut;
    const tokens::Tokens* chipTokens = nullptr;
    juce::String label { "Tempo map" };
    bool dragStarted = false;
};

// The Display page: five switches, the UI scale, and the session tempo section. It lays out and paints its
// rows itself.
class SyncTab : public TabBase
{
public:
    static constexpr int minScalePercent = 75;
    static constexpr int maxScalePercent = 175;
    static constexpr int numSwitches = 5;
    enum Switch
    {
        reduceMotionSwitch = 0,
        streamerModeSwitch,
        requireApprovalSwitch,
        lanDiscoverySwitch,
        midiWholeStreamSwitch
    };

    SyncTab();

    juce::String title() const override { return "Display"; }
    juce::String subtitle() const override { return "Motion, coverage, safety, UI scale, and session tempo."; }
    void restyle (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    struct TempoState
    {
        juce::String sessionTempoText;
        juce::StringArray lines, choices;
        int index = 0;
        bool editable = false, apply = false, capturedPresent = false;
        juce::String applyHint, chipLabel;
    };
    // Returns whether anything of the tempo section changed (the tab then lays out again).
    bool applyTempo (const TempoState& s);

    std::array<widgets::KSToggle, numSwitches> switches;
    widgets::KSSliderField scaleSlider;
    juce::ComboBox authorityCombo;
    widgets::KSToggle applyTempoSwitch;
    TempoMapDragChip chip;
    widgets::KSButton clearTempoButton;
    juce::StringArray authorityEntries;
    int authorityIndex = -1;
    bool authorityEditable = true;
    bool capturedTempoPresent = false;
    juce::String sessionTempoText { "No session tempo captured yet." };
    juce::StringArray tempoLines;
    juce::String applyTempoHint;
    juce::String chipLabelShown { "Tempo map" };

    std::function<void (int)> onTempoAuthorityChanged;
    std::function<void (bool)> onApplySessionTempoChanged;
    std::function<void()> onClearCapturedTempo;
    std::function<void()> onTempoMapDragOut;

private:
    struct Geometry
    {
        int rowY[6] {}, rowH[6] {}, labelH[6] {}, helpH[6] {};
        int c = 0, hh = 0, g = 0, ah = 0, dh = 0, chipY = 0, fh = 0;
    };
    Geometry geometry() const;
};
} // namespace kestrove::rewrite::shell::settings_tabs
