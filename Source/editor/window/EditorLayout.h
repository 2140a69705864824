#pragma once

#include <juce_graphics/juce_graphics.h>

namespace kestrove::rewrite::editor
{
// The window's fixed bands, in unscaled layout units.
constexpr int kHeaderHeight = 52;
constexpr int kFooterHeight = 28;
constexpr int kRoleSelectorHeight = 44;
constexpr int kBodyInsetLeft = 24;
constexpr int kBodyInsetTop = 24;
constexpr int kBodyInsetRight = 24;
constexpr int kBodyInsetBottom = 20;
constexpr int kDigestWidth = 320;
constexpr int kDigestRightInset = 12;
constexpr int kDigestTopInset = 36;
constexpr int kDigestLineHeight = 26;
constexpr int kDigestPadding = 40;

// Where the digest panel hangs: it follows the playlist inside the active body, and only while shown.
struct DigestPlacement
{
    bool visible = false;
    juce::Rectangle<int> playlistInBody;
    int lines = 0;
};

// One rectangle per member of the window. Everything but `splash` is in the unscaled units of `root`; the
// splash sits on the editor itself and is in pixels. Overlays and popovers each get the whole of `root` and
// draw only their own card inside it.
struct EditorLayout
{
    bool valid = false;
    juce::Rectangle<int> root;
    juce::Rectangle<int> header;
    juce::Rectangle<int> activeBody;
    juce::Rectangle<int> sessionStartBody;
    juce::Rectangle<int> trackRoleBody;
    juce::Rectangle<int> roleSelector;
    juce::Rectangle<int> footer;
    juce::Rectangle<int> edgeGlow;
    juce::Rectangle<int> firstRunOverlay;
    juce::Rectangle<int> settingsDialog;
    juce::Rectangle<int> pairPopover;
    juce::Rectangle<int> toasts;
    juce::Rectangle<int> cellInspect;
    juce::Rectangle<int> diagnosticsDrawer;
    juce::Rectangle<int> chatPopup;
    juce::Rectangle<int> friendsPanel;
    bool digestLaidOut = false;
    juce::Rectangle<int> digestPanel;
    juce::Rectangle<int> peerSyncPopover;
    juce::Rectangle<int> cloudSyncPopover;
    juce::Rectangle<int> splash;
};

// The layout of a window of widthPx x heightPx pixels at the given scale. Invalid (every rectangle empty) when
// either side is 0 or negative: a collapsed window keeps its previous layout. A scale that is not finite or
// not above 0 lays out at 1.
EditorLayout layoutEditor (int widthPx, int heightPx, double scale, const DigestPlacement& digest);
} // namespace kestrove::rewrite::editor
