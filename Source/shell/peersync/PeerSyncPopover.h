#pragma once

#include "shell/Region.h"
#include "widgets/KSButton.h"
#include "widgets/KSToggleChip.h"

#include <cstdint>
#include <functional>

namespace kestrove::rewrite::shell
{
// The card that opens for one peer's lane: names the peer, switches sending to and receiving from them, shifts
// their part on the timeline in whole bars and runs the lane's actions, with a status line and the session's
// storage figures. It dims what lies behind it and closes on a press outside the card. The editor fills the
// fields, calls refreshActions and layoutControls, and hides it when the peer is gone. Message thread only.
class PeerSyncPopover : public Region
{
public:
    // The peer as the editor reads it when the popover opens.
    struct View
    {
        std::uint32_t slot = 0;
        juce::String name;
        int colourIndex = 0;
        bool sendEnabled = true;
        bool receiveEnabled = true;
        double timelineOffset = 0.0; // beats
        bool offline = true;
        bool canReconnect = false;
        bool hasLink = false;
        juce::String notice;
        std::int64_t sessionBytes = 0;
        std::int64_t cloudUsedBytes = 0;
        std::int64_t cloudCapBytes = 0;
    };

    static constexpr int kCardWidth = 252;
    static constexpr int kCardHeight = 326;
    static constexpr int kEdge = 8;
    static constexpr int kMaxBars = 256;

    PeerSyncPopover();
    ~PeerSyncPopover() override;

    // Copies the view into the fields (the anchor is left as it is).
    void showView (const View& view);
    const View& getShownView() const noexcept { return shownView; }
    void refreshActions();
    void layoutControls();
    void setOffset (double beats);

    juce::Rectangle<int> cardBounds() const;
    juce::Rectangle<int> resetBounds() const;
    juce::Rectangle<int> minusBounds() const;
    juce::Rectangle<int> plusBounds() const;
    juce::String offsetText() const;
    juce::String statusLine() const;
    juce::String cloudLine() const;

    static juce::String formatByteSize (std::int64_t bytes);
    static juce::String formatOffset (double beats);

    void mouseDown (const juce::MouseEvent& e) override;
    bool hitTest (int x, int y) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

    widgets::KSToggleChip sendChip, receiveChip;
    widgets::KSButton reconnectButton, endButton, resyncButton, removeLaneButton, processedCopyButton;

    int anchorX = 0, anchorY = 0;
    int slot = 0;
    juce::String peerName;
    int colourIndex = 0;
    bool sending = true, receiving = true;
    double offsetBeats = 0.0;
    bool offline = false;
    bool canReconnect = false;
    bool resyncEnabled = false;
    juce::String statusText;
    std::int64_t sessionBytes = 0;
    std::int64_t cloudDoneBytes = 0, cloudTotalBytes = 0;

    std::function<void (int, bool)> onSendToggled, onReceiveToggled;
    std::function<void (int, double)> onOffsetChanged;
    std::function<void (int)> onReconnect, onEndWithPeer, onResync, onRemoveLane, onCreateProcessedCopy;
    std::function<void()> onDismissed;

private:
    View shownView;

    void wireButton (widgets::KSButton& button, std::function<void (int)> PeerSyncPopover::*callback);
    void nudge (int step);
    void dismiss();
    int chipWidth (const widgets::KSToggleChip& chip) const;
    void paintCloud (juce::Graphics& g, int x, int y);

    JUCE_DECLARE_WEAK_REFERENCEABLE (PeerSyncPopover)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PeerSyncPopover)
};
} // namespace kestrove::rewrite::shell
