#pragma once

#include "shell/Region.h"
#include "widgets/KSButton.h"
#include "widgets/KSIconButton.h"
#include "widgets/KSToggleChip.h"

namespace kestrove::rewrite::shell
{
// The bar across the top of the window: brand, session box (masked in streamer mode, with a 5 s reveal), the
// Send / Receive / Freeze chips, annotate, Join, Invite, cloud sync and settings. It shows what the editor writes
// into it; the editor fills the children's callbacks. Message thread only.
class HeaderRegion : public Region
{
public:
    class RevealTimer : public juce::Timer
    {
    public:
        explicit RevealTimer (HeaderRegion& h) : owner (h) {}
        void timerCallback() override;

    private:
        HeaderRegion& owner;
    };

    struct SendState
    {
        bool on = false;
        bool enabled = true;
        juce::String tooltip;
    };

    static constexpr int kRevealMs = 5000;
    static constexpr int kCompactBelow = 940;
    static constexpr int kWideFrom = 780;
    static constexpr int kSessionBoxFrom = 620;

    HeaderRegion();
    ~HeaderRegion() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

    void setAnnotateAvailable (bool available);
    void setStreamerMode (bool on);
    // Applies the cloud fields to the cloud button's variant and tooltip.
    void refreshCloudButton();
    juce::String maskIfStreaming (const juce::String& text) const;
    void toggleCodeReveal();
    void hideCode();

    // The monospaced bold face of the brand at max(0.38 h, 17.92) px.
    static juce::Font brandFont (int height);
    // The session box's text font (12.32 px monospaced).
    static juce::Font monoFont11();

    widgets::KSToggleChip sendChip, receiveChip, freezeChip;
    widgets::KSIconButton annotateButton;
    widgets::KSButton inviteButton, joinButton;
    widgets::KSIconButton cloudButton, settingsButton, revealButton;

    RevealTimer revealTimer { *this };
    SendState sendStateShown;
    juce::String sessionLabel;
    juce::String sessionCode;
    bool streamerMode = false;
    bool codeRevealed = false;
    bool cloudSyncOn = false;
    bool cloudTrouble = false;
    juce::String cloudTroubleText;
    juce::String cloudUnavailableReason;
    int brandX = 0, brandWidth = 0;
    juce::Rectangle<int> codeBox;

private:
    void showRevealIcon (bool revealed);
    juce::String shownSessionText() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HeaderRegion)
};
} // namespace kestrove::rewrite::shell
