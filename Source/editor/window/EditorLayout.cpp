/*
 * Computes a rectangle for each part of the editor from the window's pixel size, without touching
 * any component. The size is divided by the scale first, so the bands and insets work in layout
 * units. The body is what the header, footer and role selector leave, and the digest panel is
 * placed last because it depends on that body.
 */
#include "editor/window/EditorLayout.h"

#include "editor/window/EditorSize.h"

#include <cmath>

namespace kestrove::rewrite::editor
{
EditorLayout layoutEditor (int widthPx, int heightPx, double scale, const DigestPlacement& digest)
{
    EditorLayout out;
    if (widthPx <= 0 || heightPx <= 0)
        return out;

    const double s = usableScale (scale);
    // 1056 pixels at scale 1.5 become 704 units.
    const int W = (int) std::lround (widthPx / s);
    const int H = (int) std::lround (heightPx / s);
    out.valid = true;
    out.root = { 0, 0, W, H };

    // Each band takes what it wants of what the bands above it left, so a window too short for all of them
    // gives the header first and never a negative height.
    const int hh = juce::jmin (H, kHeaderHeight);
    // With H at 70 the header takes 52, the footer the remaining 18, and the selector and body get
    // 0.
    const int fh = juce::jmin (H - hh, kFooterHeight);
    const int sh = juce::jmin (H - hh - fh, kRoleSelectorHeight);
    const int body = H - hh - fh - sh;
    out.header = { 0, 0, W, hh };
    out.footer = { 0, H - fh, W, fh };
    out.roleSelector = { 0, H - fh - sh, W, sh };
    out.edgeGlow = out.root;
    out.activeBody = { 0, hh, W, body };

    // The near insets are served first: a body 30 high gives 24 to the top, 6 to the bottom and 0
    // to the content.
    const int top = juce::jmin (body, kBodyInsetTop);
    const int left = juce::jmin (W, kBodyInsetLeft);
    const int right = juce::jmin (W - left, kBodyInsetRight);
    const int bottom = juce::jmin (body - top, kBodyInsetBottom);
    out.sessionStartBody = { left, hh + top, W - left - right, body - top - bottom };
    out.trackRoleBody = out.sessionStartBody;

    for (auto* overlay :
         { &out.firstRunOverlay, &out.settingsDialog, &out.pairPopover, &out.toasts, &out.cellInspect,
           &out.diagnosticsDrawer, &out.chatPopup, &out.friendsPanel, &out.peerSyncPopover, &out.cloudSyncPopover })
        *overlay = out.root;

    if (digest.visible)
    {
        const auto& p = digest.playlistInBody;
        out.digestLaidOut = true;
        // The playlist's position is relative to the body, so the body's origin is added. Three
        // lines give a height of 26 * 3 + 40 = 118.
        out.digestPanel = { out.activeBody.getX() + p.getRight() - kDigestWidth - kDigestRightInset,
                            out.activeBody.getY() + p.getY() + kDigestTopInset, kDigestWidth,
                            kDigestLineHeight * juce::jmax (0, digest.lines) + kDigestPadding };
    }

    out.splash = { 0, 0, widthPx, heightPx };
    return out;
}
} // namespace kestrove::rewrite::editor
