/*
 * Declares the audio settings page as public widgets that other code can read and set directly,
 * since the class offers no callbacks of its own. The bitrate is a constant that is only
 * displayed, so its row has no widget behind it.
 */
#pragma once

#include "shell/settings/TabBase.h"
#include "widgets/KSSliderField.h"
#include "widgets/KSToggle.h"

namespace kestrove::rewrite::shell::settings_tabs
{
// Encoder format (fixed), chunk crossfade, silence gate and FLAC streaming.
class AudioTab : public TabBase
{
public:
    static constexpr float maxCrossfadeMs = 20.0f;
    static constexpr int bitrateKbps = 192;

    AudioTab();

    juce::String title() const override { return "Audio"; }
    juce::String subtitle() const override { return "Encoding and playback parameters."; }
    void restyle (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    // Non-owning; paint does nothing while it is null.
    Field* encoderRow = nullptr;
    widgets::KSSliderField crossfadeSlider;
    widgets::KSToggle silenceGateToggle;
    widgets::KSToggle flacStreamingToggle;
};
} // namespace kestrove::rewrite::shell::settings_tabs
