// The two lists of the popover: peers found on the local network, and the session's own peers.

#include "shell/pairing/PairPaint.h"
#include "shell/pairing/PairPopover.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
// Keeps and draws two lists: peers discovered on the local network and the peers of the session.
// New rows replace the stored ones, then the buttons are refreshed, laid out and the card
// repainted, in that order, because layout measures the labels and painting looks at button
// visibility. Each list has a fixed pool of kRowButtons buttons. LAN buttons go by row, while the
// session's buttons go by offline row, so the three functions that count offline rows have to
// agree.
constexpr int kRowPitch = 60;
constexpr int kRowHeight = 52;
constexpr int kListButtonHeight = 28;
const char* const kUnnamedPeer = "Unnamed peer";
const char* const kFromCache = " \xc2\xb7 playing from cache";

juce::Font kernedBold (float height, float kerning)
{
    return widgets::FontOptions ({}, "Bold", height).withKerningFactor (kerning).toFont();
}
} // namespace

//==============================================================================================================
// LAN browse.

void PairPopover::setLanPeers (const std::vector<engine::DiscoveredPeer>& peers, juce::int64 freshSinceMs)
{
    std::vector<LanPeerRow> rows;
    rows.reserve (peers.size());
    for (const auto& p : peers)
        rows.push_back ({ p.name.isEmpty() ? juce::String (kUnnamedPeer) : p.name, p.address, p.port, p.peerId,
                          p.lastSeenMs >= freshSinceMs });
    // An unchanged list costs no layout or repaint.
    if (rows == lanPeers)
        return;
    lanPeers = std::move (rows);
    refreshLanConnectButtons();
    if (! lanPeers.empty())
    {
        stopLanHint (true);
        // The card's height and top depend on the number of rows, so the whole card is laid out
        // again.
        if (state == lanBrowse)
            resized();
    }
    else
    {
        if (state == start)
            startLanHint();
        if (state == lanBrowse)
            resized();
    }
    repaint();
}

void PairPopover::refreshLanConnectButtons()
{
    const int shown = juce::jmin ((int) lanPeers.size(), kRowButtons);
    for (int i = 0; i < kRowButtons; ++i)
    {
        auto& b = lanConnectButtons[(size_t) i];
        // A button needs a row to act on, a port to dial and a recent sighting. Where it is
        // hidden, paintLanBrowse draws the "pair via code" label in its place.
        const bool visible = state == lanBrowse && lanConnectEnabled && i < shown && lanPeers[(size_t) i].port != 0 &&
                             lanPeers[(size_t) i].fresh;
        b.setVisible (visible);
        if (! visible)
            continue;
        // A missing lane is tested first, so it takes precedence over a dial in progress and shows
        // on every visible button.
        if (! hasFreeLane)
        {
            b.setText (allLanesInUse ? "All lanes in use" : "Session full");
            b.setEnabled (false);
        }
        else if (lanDialing && lanPeers[(size_t) i].peerId == dialingPeerId)
        {
            b.setText (juce::String::fromUTF8 ("Dialing\xe2\x80\xa6"));
            b.setEnabled (false);
        }
        else
        {
            b.setText ("Connect");
            // One dial runs at a time, so the other rows keep their label but cannot be pressed
            // meanwhile.
            b.setEnabled (! lanDialing);
        }
    }
}

void PairPopover::connectLanRow (int index)
{
    // The conditions behind the button are checked again here, so a call with an outdated index or
    // during a dial does nothing.
    if (lanDialing || ! hasFreeLane || ! lanConnectEnabled || index < 0 || index >= (int) lanPeers.size())
        return;
    // A copy, not a reference: the callback at the end may lead to setLanPeers, which would
    // replace the vector while the row is still in use.
    const auto row = lanPeers[(size_t) index];
    if (row.port == 0 || ! row.fresh)
        return;
    // Set before the callback, so a second press arriving from inside it is refused.
    lanDialing = true;
    dialingPeerId = row.peerId;
    refreshLanConnectButtons();
    // The label has changed to the dialing text, and with it possibly the width, so the buttons
    // are placed again.
    if (state == lanBrowse)
        layoutLanRows();
    repaint();
    widgets::invokeIfSet (onConnectLanPeer, row.name, row.address, row.port, row.peerId);
}

void PairPopover::layoutLanRows()
{
    if (lanPeers.empty())
        return;
    const int n = juce::jmin ((int) lanPeers.size(), kRowButtons);
    // Gives the same top as cardBounds for this state: 204 of card height plus the margin of 12
    // makes the 216. Changing either number in the layout means changing this one.
    const int top = juce::jlimit (4, 60, getHeight() - kRowPitch * n - 216);
    const int left = (getWidth() - kCardWidth) / 2;
    for (int i = 0; i < n; ++i)
    {
        auto& b = lanConnectButtons[(size_t) i];
        const int w = b.getIdealWidth();
        // The row starts at 126 and is 52 high, so 12 more centres a button of 28: (52 - 28) / 2 =
        // 12.
        b.setBounds (left + 526 - w, top + 138 + kRowPitch * i, w, kListButtonHeight);
    }
}

juce::String PairPopover::lanStatusText (int rows)
{
    if (rows == 0)
        return juce::String::fromUTF8 ("Listening for nearby peers on your Wi-Fi\xe2\x80\xa6");
    return juce::String (rows) + (rows == 1 ? " nearby peer on your Wi-Fi" : " nearby peers on your Wi-Fi");
}

juce::String PairPopover::lanHeadingText (int rows)
{
    if (rows == 0)
        return juce::String::fromUTF8 ("SCANNING THIS WI-FI\xe2\x80\xa6");
    return juce::String (rows) + (rows == 1 ? " PEER FOUND ON THIS WI-FI" : " PEERS FOUND ON THIS WI-FI");
}

void PairPopover::paintLanStatusCard (juce::Graphics& g, int x, int y) const
{
    const auto& t = *themeTokens;
    const auto fx = (float) x, fy = (float) y;
    pairpaint::card (g, { fx, fy, 516.0f, 38.0f }, 6.0f, t.surface1, t.surface4);
    const auto dotColour = lanPeers.empty() ? pairpaint::faintText (t) : t.success;
    const juce::Rectangle<float> dot (fx + 12.0f, fy + 16.0f, 6.0f, 6.0f);
    pairpaint::glow (g, dot, dotColour.withAlpha (0.7f), 6);
    g.setColour (dotColour);
    g.fillEllipse (dot);
    g.setColour (pairpaint::bodyText (t));
    // The listening or count text is the normal case. The longer hint about blocked discovery
    // appears when the list is empty and noLanPeersHint is set.
    if (! lanPeers.empty() || ! noLanPeersHint)
    {
        g.setFont (widgets::fontWithStyle ({}, 12.0f));
        g.drawText (lanStatusText ((int) lanPeers.size()), x + 28, y, 396, 38, juce::Justification::centredLeft, true);
        return;
    }
    g.setFont (widgets::fontWithStyle ({}, 10.5f));
    g.drawFittedText ("No peers found. A VPN or guest/public Wi-Fi can block LAN discovery. Use a pairing code "
                      "instead.",
                      x + 28, y + 2, 476, 34, juce::Justification::centredLeft, 2);
}

void PairPopover::paintLanBrowse (juce::Graphics& g, const juce::Rectangle<int>& cardArea) const
{
    const auto& t = *themeTokens;
    const int x = cardArea.getX() + 22, top = cardArea.getY();
    const int rows = (int) lanPeers.size();
    g.setColour (pairpaint::mutedText (t));
    g.setFont (kernedBold (9.0f, 0.12f));
    g.drawText (lanHeadingText (rows), x, top + 84, 516, 18, juce::Justification::topLeft, true);

    // Tracks where the list ends, so the footnote follows it in both the empty and the filled
    // case.
    int y = 0;
    if (rows == 0)
    {
        const auto ey = (float) (top + 126);
        widgets::fillRounded (g, { (float) x, ey, 516.0f, 78.0f }, 8.0f, t.surface1);
        pairpaint::dashedOutline (g, { (float) x, ey, 516.0f, 78.0f }, 8.0f, t.surface5);
        g.setColour (pairpaint::mutedText (t));
        g.setFont (widgets::fontWithStyle ({}, 12.0f));
        g.drawFittedText (
            "No nearby peers yet. Any Tavorine instance with a live session on this network shows up "
            "here. The other side doesn't need this panel open. A VPN or guest/public Wi-Fi can block LAN "
            "discovery; if so, use a pairing code instead.",
            x + 14, top + 134, 488, 62, juce::Justification::topLeft, 4);
        // The end of the empty box, 126 + 78, plus a gap of 8.
        y = top + 212;
    }
    else
    {
        const int shown = juce::jmin (rows, kRowButtons);
        for (int i = 0; i < shown; ++i)
        {
            const auto& row = lanPeers[(size_t) i];
            const int ry = top + 126 + kRowPitch * i;
            const auto fx = (float) x, fy = (float) ry;
            pairpaint::card (g, { fx, fy, 516.0f, (float) kRowHeight }, 8.0f, t.surface1, t.surface4);
            // The avatar's colour follows the row's position here, whereas session peers bring
            // their own colour index.
            pairpaint::avatar (g, { fx + 14.0f, fy + 14.0f, 24.0f, 24.0f }, t.lane (i), 6, 0.45f,
                               pairpaint::initialOf (row.name), widgets::fontWithStyle ("Bold", 11.0f));
            g.setColour (t.textStrong);
            g.setFont (widgets::fontWithStyle ("Bold", 13.0f));
            g.drawText (row.name, x + 48, ry + 8, 200, 16, juce::Justification::topLeft, true);
            g.setColour (pairpaint::mutedText (t));
            g.setFont (styledMonoFont ({}, 10.0f));
            g.drawText (row.address, x + 48, ry + 26, 200, 16, juce::Justification::topLeft, true);
            // Relies on refreshLanConnectButtons having run since the rows last changed. The label
            // uses the mono font still set for the address.
            if (! lanConnectButtons[(size_t) i].isVisible())
            {
                pairpaint::card (g, { fx + 380.0f, fy + 15.0f, 124.0f, 22.0f }, 5.0f, t.surface2, t.surface4);
                g.setColour (pairpaint::mutedText (t));
                g.drawText (juce::String::fromUTF8 ("pair via code \xe2\x86\x92"), x + 380, ry + 15, 124, 22,
                            juce::Justification::centred, true);
            }
        }
        y = top + 126 + kRowPitch * shown;
        if (rows > kRowButtons)
        {
            g.setColour (pairpaint::mutedText (t));
            g.setFont (styledMonoFont ({}, 10.0f));
            g.drawText ("+" + juce::String (rows - kRowButtons) + " more", x, y, 516, 14, juce::Justification::topLeft,
                        true);
            // The extra line needs no growth of the card: it and the footnote end at 182 plus the
            // rows, within the 204 that cardHeight reserves.
            y += 18;
        }
    }
    g.setColour (pairpaint::mutedText (t));
    g.setFont (widgets::fontWithStyle ({}, 11.0f));
    g.drawFittedText (lanConnectEnabled
                          ? "Discovery beacons are visible only to peers on this network, while your session is live. "
                            "Connect asks the other side to accept. Nothing auto-joins."
                          : "Discovery beacons are visible only to peers on this network, while your session is live. "
                            "Pair with the session code or paste-link.",
                      x, y + 6, 516, 32, juce::Justification::topLeft, 2);
}

//==============================================================================================================
// Session peers.

void PairPopover::setPeerRows (std::vector<PeerRow> rows)
{
    // Replaces the whole list, so pointers obtained from offlineRow before this call are no longer
    // valid.
    peerRows = std::move (rows);
    refreshPeerRowButtons();
    resized();
    repaint();
}

// Finds the row behind button k by counting offline rows: for online A, offline B and offline C, k
// = 1 gives C. The result is null when there are fewer offline rows.
const PairPopover::PeerRow* PairPopover::offlineRow (int k) const
{
    int seen = 0;
    for (const auto& row : peerRows)
        if (row.offline && seen++ == k)
            return &row;
    return nullptr;
}

void PairPopover::refreshPeerRowButtons()
{
    const bool shown = state == hosting || state == paired;
    int k = 0;
    for (const auto& row : peerRows)
    {
        // Offline rows beyond the pool get no buttons, though paintSessionPeers still draws them.
        if (k == kRowButtons)
            break;
        if (! row.offline)
            continue;
        auto& reconnect = peerReconnectButtons[(size_t) k];
        reconnect.setText (row.reconnectable ? "Reconnect" : "Re-invite");
        reconnect.setVariant (row.reconnectable ? widgets::KSButton::Variant::primary
                                                : widgets::KSButton::Variant::secondary);
        reconnect.refreshIcon();
        reconnect.repaint();
        reconnect.setVisible (shown);
        peerRemoveButtons[(size_t) k].setVisible (shown);
        ++k;
    }
    // Continues from the first unused button, so those left over from a longer list disappear.
    for (; k < kRowButtons; ++k)
    {
        peerReconnectButtons[(size_t) k].setVisible (false);
        peerRemoveButtons[(size_t) k].setVisible (false);
    }
}

void PairPopover::layoutPeerRowButtons()
{
    if (state != hosting && state != paired)
        return;
    const auto cardArea = cardBounds();
    // The list heading's offset in the card: hosting has more content above it than paired.
    const int listTop = cardArea.getY() + (state == hosting ? 272 : 152);
    int k = 0;
    for (size_t i = 0; i < peerRows.size() && k < kRowButtons; ++i)
    {
        if (! peerRows[i].offline)
            continue;
        // Height follows the row index i, the button pair follows k. With an online row first and
        // an offline one second, the pair with k = 0 sits at listTop + 96.
        const int y = listTop + 36 + kRowPitch * (int) i;
        auto& remove = peerRemoveButtons[(size_t) k];
        auto& reconnect = peerReconnectButtons[(size_t) k];
        const int w1 = remove.getIdealWidth(), w2 = reconnect.getIdealWidth();
        remove.setBounds (cardArea.getX() + 526 - w1, y, w1, kListButtonHeight);
        reconnect.setBounds (cardArea.getX() + 526 - w1 - 6 - w2, y, w2, kListButtonHeight);
        ++k;
    }
}

juce::String PairPopover::peerStatusText (const PeerRow& row, juce::int64 nowMs)
{
    // Whole minutes, rounded down: 90000 ms gives 1. A start time slightly in the future ends up
    // below 1 and reads as "just now".
    const auto minutes = (nowMs - row.sinceMs) / 60000;
    const auto cache = juce::String::fromUTF8 (kFromCache);
    if (row.offline)
    {
        // Zero or less means the time is unknown, so the text leaves it out instead of counting
        // minutes from the epoch.
        if (row.sinceMs <= 0)
            return juce::String::fromUTF8 ("offline") + cache;
        if (minutes < 1)
            return "offline just now" + cache;
        return "last seen " + juce::String (minutes) + " min ago" + cache;
    }
    if (row.sinceMs <= 0)
        return "connected";
    if (minutes < 1)
        return "joined just now";
    return "joined " + juce::String (minutes) + " min ago";
}

juce::String PairPopover::rttPillText (double rttMs)
{
    // A figure no link can have (not finite) is treated as unknown rather than printed.
    if (! (rttMs > 0.0) || ! std::isfinite (rttMs))
        return "live";
    // The cap keeps the value within what llround can return, and the lower bound stops a fast
    // link from showing 0: 0.3 becomes 1ms, 23.6 becomes 24ms.
    const auto rounded = juce::jmax ((long long) 1, std::llround (juce::jmin (rttMs, 1.0e15)));
    return juce::String::fromUTF8 ("live \xc2\xb7 ") + juce::String ((juce::int64) rounded) + "ms";
}

void PairPopover::paintSessionPeers (juce::Graphics& g, int x, int y) const
{
    const auto& t = *themeTokens;
    g.setColour (pairpaint::mutedText (t));
    g.setFont (kernedBold (9.0f, 0.12f));
    g.drawText ("SESSION PEERS", x, y, 516, 16, juce::Justification::topLeft, false);
    const auto fx = (float) x;
    if (peerRows.empty())
    {
        const juce::Rectangle<float> box (fx, (float) y + 24.0f, 516.0f, (float) kRowHeight);
        widgets::fillRounded (g, box, 8.0f, t.surface1);
        pairpaint::dashedOutline (g, box, 8.0f, t.surface5);
        g.setColour (pairpaint::mutedText (t));
        g.setFont (widgets::fontWithStyle ({}, 12.0f));
        g.drawText ("No peers connected.", box, juce::Justification::centred, false);
        return;
    }
    // Read once so that all rows are measured against the same moment.
    const auto nowMs = now();
    const auto pillFont = styledMonoFont ({}, 10.5f);
    for (size_t i = 0; i < peerRows.size(); ++i)
    {
        const auto& row = peerRows[i];
        const int r = y + 24 + kRowPitch * (int) i;
        const auto fr = (float) r;
        pairpaint::card (g, { fx, fr, 516.0f, (float) kRowHeight }, 8.0f, t.surface1, t.surface4);
        // The index is clamped into the palette, so an out-of-range value gets the first or last
        // lane colour.
        const auto colour = t.lane (juce::jlimit (0, tokens::Tokens::numLaneColours - 1, row.colourIndex));
        pairpaint::avatar (g, { fx + 14.0f, fr + 14.0f, 24.0f, 24.0f }, colour, 8, 0.5f,
                           pairpaint::initialOf (row.name), styledMonoFont ("Bold", 11.0f));
        g.setColour (row.offline ? t.textStrong.withAlpha (0.6f) : t.textStrong);
        g.setFont (widgets::fontWithStyle ("Bold", 13.0f));
        g.drawText (row.name, x + 48, r + 8, 200, 16, juce::Justification::topLeft, true);
        g.setColour (pairpaint::mutedText (t));
        g.setFont (styledMonoFont ({}, 10.0f));
        g.drawText (peerStatusText (row, nowMs), x + 48, r + 26, 240, 16, juce::Justification::topLeft, true);
        // An offline row has no live figure, and its right side is where the reconnect and remove
        // buttons go.
        if (row.offline)
            continue;
        const auto pill = rttPillText (row.rttMs);
        // The 30 extra pixels hold the dot and the padding. The pill ends at x + 504 whatever its
        // width, in line with the right edge of the row buttons; the dot starts 8 pixels inside it
        // and the text 20.
        const int p = widgets::textWidthCeil (pillFont, pill) + 30;
        widgets::fillRounded (g, { (float) (x + 504 - p), fr + 15.0f, (float) p, 22.0f }, 5.0f,
                              t.success.withAlpha (0.18f));
        g.setColour (t.success);
        g.fillEllipse ((float) (x + 512 - p), fr + 23.0f, 6.0f, 6.0f);
        g.setFont (pillFont);
        g.drawText (pill, x + 524 - p, r + 15, p - 24, 22, juce::Justification::centredLeft, false);
    }
}
} // namespace kestrove::rewrite::shell
