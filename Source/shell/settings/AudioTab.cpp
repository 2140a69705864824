/*
 * Builds the rows for crossfade, silence gate and FLAC streaming, hands theme tokens to their
 * three controls, and draws the encoder bitrate by hand because that row has no control. The
 * constructor sets encoderRow, which paint then uses to place the text. Layout runs in two steps:
 * TabBase goes first, then the controls are trimmed to their own sizes.
 */
#include "shell/settings/AudioTab.h"

#include "shell/settings/SettingsFormat.h"

namespace kestrove::rewrite::shell::settings_tabs
{
namespace
{
constexpr int sliderMaxWidth = 380;
constexpr int sliderHeight = 36;
constexpr int toggleDrop = 6;
constexpr int toggleWidth = 46;
constexpr int toggleHeight = 22;
} // namespace

AudioTab::AudioTab()
{
    crossfadeSlider.setRange (0.0f, maxCrossfadeMs);
    crossfadeSlider.setUnit ("ms");
    crossfadeSlider.setValue (5.0f);
    silenceGateToggle.setOn (true);
    flacStreamingToggle.setOn (false);

    encoderRow = addRow ("Encoder bitrate", "Fixed for this release. Every peer encodes at the same rate.", nullptr);
    addRow ("Crossfade", "Smooths the seam between adjacent chunks. 5 ms is inaudible.", &crossfadeSlider);
    addRow ("Silence gate",
            "Silent chunks are skipped, not stored or sent; quiet tails are kept. Turn off to record silence as "
            "audio.",
            &silenceGateToggle);
    addRow ("FLAC streaming",
            juce::CharPointer_UTF8 ("Capture and send lossless FLAC instead of Opus. Applies only when everyone in "
                                    "the session supports it; trades roughly 4\xc3\x97 the bandwidth. FLAC export "
                                    "in the Cache tab stays free either way."),
            &flacStreamingToggle);
}

void AudioTab::restyle (const tokens::Tokens* newTokens)
{
    crossfadeSlider.applyTokens (newTokens);
    silenceGateToggle.applyTokens (newTokens);
    flacStreamingToggle.applyTokens (newTokens);
}

void AudioTab::paint (juce::Graphics& g)
{
    TabBase::paint (g);
    if (themeTokens == nullptr || encoderRow == nullptr)
        return;
    g.setColour (themeTokens->textMuted);
    g.setFont (monoFont12());
    g.drawText (juce::String (juce::CharPointer_UTF8 ("Opus \xc2\xb7 ")) + juce::String (bitrateKbps) + " kbps stereo",
                Field::controlX, encoderRow->getY(), getWidth() - Field::controlX, 28, juce::Justification::centredLeft,
                true);
}

void AudioTab::resized()
{
    TabBase::resized();
    // The cap only narrows the slider: 500 pixels becomes 380, while 300 stays 300.
    crossfadeSlider.setSize (juce::jmin (sliderMaxWidth, crossfadeSlider.getWidth()), sliderHeight);
    for (auto* toggle : { &silenceGateToggle, &flacStreamingToggle })
        toggle->setBounds (toggle->getX(), toggle->getY() + toggleDrop, toggleWidth, toggleHeight);
}
} // namespace kestrove::rewrite::shell::settings_tabs
