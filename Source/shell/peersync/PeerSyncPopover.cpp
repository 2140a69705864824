/*
 * Shows and edits how one peer's lane is synced: a card near an anchor point with send and receive
 * toggles, a timeline offset, connection actions and storage use. showView copies a snapshot into
 * the fields, refreshActions carries them over to the chips and buttons, and layoutControls places
 * these; since widths depend on labels, layout has to come after the refresh. User input goes out
 * through callbacks that carry the current slot. The offset is stored in beats but shown and
 * stepped in bars of four beats. Its three small controls are painted rather than being child
 * components, so painting and clicking share the same bounds functions.
 */
#include "shell/peersync/PeerSyncPopover.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
constexpr std::int64_t kGiB = 1073741824;
constexpr std::int64_t kMiB = 1048576;
// Tolerance, in bars, for floating point error: 0.9999999999 still counts as one whole bar.
constexpr double kWholeEpsilon = 0.000000001;
constexpr int kSyncButtonHeight = 26;
constexpr float kSyncCorner = 7.0f;

// UTF-8 bytes of a real minus sign. It must go through fromUTF8, which also makes it a single
// character; paint relies on that when choosing the label size.
const char* const kMinus = "\xe2\x88\x92";

juce::Font syncFont (const char* style, float nominal)
{
    return widgets::fontWithStyle (style, nominal * widgets::kUiFontScale);
}

void outline (juce::Graphics& g, juce::Rectangle<int> r, float corner, juce::Colour c)
{
    g.setColour (c);
    g.drawRoundedRectangle (r.toFloat()
                                .translated (0.5f, 0.5f)
                                .withSizeKeepingCentre ((float) r.getWidth() - 1.0f, (float) r.getHeight() - 1.0f),
                            corner, 1.0f);
}
} // namespace

PeerSyncPopover::PeerSyncPopover()
{
    // The field is updated before the callback runs, so it already matches the chip. The slot is
    // read at the time of the click, which lets one wiring serve whichever lane is shown.
    sendChip.onToggle = [this] (bool on)
    {
        sending = on;
        widgets::invokeIfSet (onSendToggled, slot, on);
    };
    receiveChip.onToggle = [this] (bool on)
    {
        receiving = on;
        widgets::invokeIfSet (onReceiveToggled, slot, on);
    };
    sendChip.setOn (true);
    receiveChip.setOn (true);
    addAndMakeVisible (sendChip);
    addAndMakeVisible (receiveChip);

    reconnectButton.configureSmallButton ("Reconnect");
    endButton.configureSmallButton ("End with peer");
    resyncButton.configureSmallButton ("Resync");
    removeLaneButton.configureSmallButton ("Remove lane");
    processedCopyButton.configureSmallButton ("Create processed copy");
    wireButton (reconnectButton, &PeerSyncPopover::onReconnect);
    wireButton (endButton, &PeerSyncPopover::onEndWithPeer);
    wireButton (resyncButton, &PeerSyncPopover::onResync);
    wireButton (removeLaneButton, &PeerSyncPopover::onRemoveLane);
    wireButton (processedCopyButton, &PeerSyncPopover::onCreateProcessedCopy);
    addAndMakeVisible (reconnectButton);
    addAndMakeVisible (endButton);
    // These two start hidden because they share one place on the card; refreshActions shows one or
    // the other.
    addChildComponent (resyncButton);
    addChildComponent (removeLaneButton);
    addAndMakeVisible (processedCopyButton);
}

PeerSyncPopover::~PeerSyncPopover() = default;

// Takes a pointer to the callback member instead of its value. The constructor wires the buttons
// before an owner can have set any callbacks, so the member has to be looked up at the click.
void PeerSyncPopover::wireButton (widgets::KSButton& button, std::function<void (int)> PeerSyncPopover::*callback)
{
    button.onClick = [this, callback]
    {
        // The action runs first (it may close the window's session), then the card closes and says so.
        juce::WeakReference<PeerSyncPopover> safe (this);
        widgets::invokeIfSet (this->*callback, slot);
        // The callback may have destroyed this popover. The weak reference then reads as null, and
        // calling dismiss would touch freed memory.
        if (safe == nullptr)
            return;
        dismiss();
    };
}

// Hides first, so the card is already closed when the owner hears of it.
void PeerSyncPopover::dismiss()
{
    setVisible (false);
    widgets::invokeIfSet (onDismissed);
}

// Only fills fields: labels, enabled states and bounds keep their old values until refreshActions
// and layoutControls run. An offset that isn't finite becomes 0, and resync needs a lane that is
// both online and linked.
void PeerSyncPopover::showView (const View& view)
{
    shownView = view;
    slot = (int) view.slot;
    peerName = view.name;
    colourIndex = view.colourIndex;
    sending = view.sendEnabled;
    receiving = view.receiveEnabled;
    offsetBeats = std::isfinite (view.timelineOffset) ? view.timelineOffset : 0.0;
    offline = view.offline;
    canReconnect = view.canReconnect;
    resyncEnabled = ! view.offline && view.hasLink;
    statusText = view.notice;
    sessionBytes = view.sessionBytes;
    cloudDoneBytes = view.cloudUsedBytes;
    cloudTotalBytes = view.cloudCapBytes;
}

void PeerSyncPopover::refreshActions()
{
    sendChip.setLabel ("Send to " + peerName);
    receiveChip.setLabel ("Receive from " + peerName);
    sendChip.repaint();
    receiveChip.repaint();
    // The chip is set only when it differs from the field, so refreshing with unchanged data
    // leaves it alone.
    if (sendChip.isOn() != sending)
        sendChip.setOn (sending);
    if (receiveChip.isOn() != receiving)
        receiveChip.setOn (receiving);

    // One button with two meanings: offline without a way to reconnect it reads "Re-invite",
    // otherwise "Reconnect". Both run onReconnect, and it is disabled while online, when "End with
    // peer" is enabled instead.
    reconnectButton.setText (offline && ! canReconnect ? "Re-invite" : "Reconnect");
    reconnectButton.setEnabled (offline);
    endButton.setEnabled (! offline);
    resyncButton.setVisible (! offline);
    resyncButton.setEnabled (! offline && resyncEnabled);
    removeLaneButton.setText ("Remove lane");
    removeLaneButton.setVisible (offline);
}

// Places the card 24 left of and 12 below the anchor, then keeps it within the window. An anchorX
// of 20 would give -4, so the card goes to kEdge; 100 gives 76 unless the right-hand limit is
// smaller. In a window too small for the card that limit becomes kEdge, so the card runs over the
// right or bottom edge and its top left corner stays visible.
juce::Rectangle<int> PeerSyncPopover::cardBounds() const
{
    const int w = getWidth();
    const int h = getHeight();
    const int x = anchorX - 24 <= 7 ? kEdge : juce::jmin (anchorX - 24, juce::jmax (kEdge, w - kCardWidth - kEdge));
    const int y = anchorY + 12 <= 7 ? kEdge : juce::jmin (anchorY + 12, juce::jmax (kEdge, h - kCardHeight - kEdge));
    return { x, y, kCardWidth, kCardHeight };
}

// The right edge is fixed at 240 and the button grows leftwards with its text. A text width of 28
// gives 38, so it starts at 202; minus and plus follow from that at 152 and 176. The font must be
// the one paint uses for this label.
juce::Rectangle<int> PeerSyncPopover::resetBounds() const
{
    const auto card = cardBounds();
    const int rw = widgets::textWidthCeil (syncFont ("Regular", 11.0f), "reset") + 10;
    return { card.getX() + 240 - rw, card.getY() + 107, rw, 20 };
}

juce::Rectangle<int> PeerSyncPopover::minusBounds() const
{
    const auto r = resetBounds();
    return { r.getX() - 50, r.getY(), 20, 20 };
}

juce::Rectangle<int> PeerSyncPopover::plusBounds() const
{
    const auto r = resetBounds();
    return { r.getX() - 26, r.getY(), 20, 20 };
}

// A dot-only chip has a fixed width; otherwise the label decides, so it must be set before layout.
int PeerSyncPopover::chipWidth (const widgets::KSToggleChip& chip) const
{
    if (chip.isDotOnly())
        return 26;
    return widgets::textWidthCeil (widgets::monoFont (12.0f * widgets::kUiFontScale), chip.getLabel()) + 35;
}

void PeerSyncPopover::layoutControls()
{
    const auto card = cardBounds();
    const int x0 = card.getX() + 12;
    const int y = card.getY();
    sendChip.setBounds (x0, y + 40, chipWidth (sendChip), kSyncButtonHeight);
    receiveChip.setBounds (x0, y + 72, chipWidth (receiveChip), kSyncButtonHeight);
    const int rw = reconnectButton.getIdealWidth();
    reconnectButton.setBounds (x0, y + 136, rw, kSyncButtonHeight);
    // Placed from the first button's current width, since that changes with its label.
    endButton.setBounds (x0 + rw + 8, y + 136, endButton.getIdealWidth(), kSyncButtonHeight);
    auto& third = offline ? removeLaneButton : resyncButton;
    third.setBounds (x0, y + 170, third.getIdealWidth(), kSyncButtonHeight);
    processedCopyButton.setBounds (x0, y + 204, processedCopyButton.getIdealWidth(), kSyncButtonHeight);
}

// Resizes are ignored while hidden, so the controls need a fresh layout when the card is shown
// again.
void PeerSyncPopover::resized()
{
    if (isVisible())
        layoutControls();
}

// Stores the value as given, without limits; nudge applies its own. Only the offset row is
// repainted, an area wide enough for the label, the value and all three small controls.
void PeerSyncPopover::setOffset (double beats)
{
    offsetBeats = beats;
    const auto card = cardBounds();
    repaint (card.getX() + 8, card.getY() + 102, 236, 30);
    widgets::invokeIfSet (onOffsetChanged, slot, beats);
}

void PeerSyncPopover::nudge (int step)
{
    const double bars = std::isfinite (offsetBeats) ? offsetBeats * 0.25 : 0.0;
    const double c = std::round (juce::jlimit (-1.0e9, 1.0e9, bars)) + step;
    const double next = c < -kMaxBars ? -4.0 * kMaxBars : (c > kMaxBars ? 4.0 * kMaxBars : 4.0 * c);
    setOffset (next);
}

// Claims the whole window, not just the card, so that a click on the dimmed area reaches mouseDown
// and closes the popover.
bool PeerSyncPopover::hitTest (int, int)
{
    return true;
}

// The small controls lie inside the card, so they are tested before it. Other clicks on the card
// do nothing; those outside dismiss it.
void PeerSyncPopover::mouseDown (const juce::MouseEvent& e)
{
    const auto p = e.getPosition();
    if (minusBounds().contains (p))
        return nudge (-1);
    if (plusBounds().contains (p))
        return nudge (1);
    if (resetBounds().contains (p))
        return setOffset (0.0);
    if (cardBounds().contains (p))
        return;
    dismiss();
}

// Turns beats into signed bars: 4 gives "+1 bar", 6 gives "+1.50 bars" and -8 gives two bars with
// a minus sign. Zero, and values that aren't finite, read "in sync".
juce::String PeerSyncPopover::formatOffset (double beats)
{
    const double d = std::isfinite (beats) ? beats * 0.25 : 0.0;
    if (std::abs (d) < kWholeEpsilon)
        return "in sync";
    const auto sign = d > 0.0 ? juce::String ("+") : juce::String::fromUTF8 (kMinus);
    const bool whole = std::abs (d - std::round (d)) < kWholeEpsilon;
    const double magnitude = std::abs (d);
    const auto number = whole ? juce::String ((juce::int64) std::round (magnitude)) : juce::String (magnitude, 2);
    const bool one = whole && std::round (magnitude) == 1.0;
    return sign + number + (one ? " bar" : " bars");
}

juce::String PeerSyncPopover::offsetText() const
{
    return formatOffset (offsetBeats);
}

// Units are steps of 1024. Exact gigabytes have no decimal, so 2 GiB is "2 GB" and one and a half
// is "1.5 GB". Megabytes and kilobytes are rounded by adding half a unit before dividing; 100
// bytes would round to 0 and are raised to "1 KB".
juce::String PeerSyncPopover::formatByteSize (std::int64_t n)
{
    if (n <= 0)
        return "0 MB";
    if (n >= kGiB)
    {
        if (n % kGiB == 0)
            return juce::String (n / kGiB) + " GB";
        return juce::String ((double) n / (double) kGiB, 1) + " GB";
    }
    if (n >= kMiB)
        return juce::String ((n + kMiB / 2) / kMiB) + " MB";
    return juce::String (juce::jmax<std::int64_t> (1, (n + 512) / 1024)) + " KB";
}

juce::String PeerSyncPopover::statusLine() const
{
    if (statusText.isNotEmpty())
        return statusText;
    return offline ? "This lane is offline" : "Already connected";
}

juce::String PeerSyncPopover::cloudLine() const
{
    // A total below 1 means there is no quota, and returning here also avoids a division by zero.
    if (cloudTotalBytes < 1)
        return "Cloud not set up";
    // Rounded to the nearest percent and held to 0..100: 2 GB of 3 GB is 66.67, shown as 67%. Over
    // the quota it stays at 100% while the sizes still show the real amounts.
    const auto pct = juce::jlimit<std::int64_t> (
        0, 100, (std::int64_t) std::floor ((double) cloudDoneBytes * 100.0 / (double) cloudTotalBytes + 0.5));
    return formatByteSize (cloudDoneBytes) + " of " + formatByteSize (cloudTotalBytes) + " " +
           juce::String::fromUTF8 ("\xc2\xb7") + " " + juce::String (pct) + "%";
}

void PeerSyncPopover::applyTokens (const tokens::Tokens* newTokens)
{
    Region::applyTokens (newTokens);
    for (auto* button : { &reconnectButton, &endButton, &resyncButton, &removeLaneButton, &processedCopyButton })
    {
        button->refreshIcon();
        button->repaint();
    }
    sendChip.repaint();
    receiveChip.repaint();
}

// Paints the card and its texts; chips and buttons are child components that draw themselves.
// paintCloud relies on the null check made here.
void PeerSyncPopover::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    g.fillAll (juce::Colours::black.withAlpha (0.25f));

    const auto card = cardBounds();
    const int X = card.getX();
    const int Y = card.getY();
    g.setColour (t.surface2);
    g.fillRoundedRectangle (card.toFloat(), kSyncCorner);
    outline (g, card, kSyncCorner, t.surface4);

    // An index outside the palette falls back to its nearest end: negative to the first colour,
    // too large to the last.
    const auto lane = t.lane (juce::jlimit (0, tokens::Tokens::numLaneColours - 1, colourIndex));
    g.setColour (lane.withAlpha (0.13f));
    g.fillEllipse ((float) X + 12.0f, (float) Y + 14.0f, 16.0f, 16.0f);
    g.setColour (lane);
    g.setFont (syncFont ("Bold", 10.0f));
    g.drawText (peerName.substring (0, 2).toUpperCase(), juce::Rectangle<int> (X + 12, Y + 14, 16, 16),
                juce::Justification::centred, false);

    g.setColour (t.textStrong);
    g.setFont (syncFont ("Bold", 13.0f));
    g.drawText ("Sync with " + peerName, juce::Rectangle<int> (X + 32, Y + 12, 208, 20),
                juce::Justification::centredLeft, true);

    const auto reset = resetBounds();
    g.setColour (t.textFaint);
    g.setFont (syncFont ("Regular", 12.0f));
    g.drawText ("Timeline offset", juce::Rectangle<int> (X + 12, Y + 106, 96, 22), juce::Justification::centredLeft,
                true);
    g.setColour (t.textMuted);
    g.setFont (widgets::monoFont (11.0f * widgets::kUiFontScale));
    // Ends 6 pixels before the minus button, which starts 50 left of reset. With reset at 202 the
    // value gets 202 - 110 - 56 = 36 pixels.
    g.drawText (offsetText(), juce::Rectangle<int> (X + 110, Y + 106, reset.getX() - (X + 110) - 56, 22),
                juce::Justification::centredLeft, true);

    const std::pair<juce::Rectangle<int>, juce::String> nudges[] = { { minusBounds(), juce::String::fromUTF8 (kMinus) },
                                                                     { plusBounds(), "+" },
                                                                     { reset, "reset" } };
    for (const auto& [area, label] : nudges)
    {
        outline (g, area, 4.0f, t.surface4);
        g.setColour (t.textMuted);
        g.setFont (syncFont ("Regular", label.length() == 1 ? 12.0f : 11.0f));
        g.drawText (label, area, juce::Justification::centred, false);
    }

    g.setColour (t.textFaint);
    g.setFont (syncFont ("Regular", 12.0f));
    g.drawText (statusLine(), juce::Rectangle<int> (X + 12, Y + 238, 228, 16), juce::Justification::centredLeft, true);
    g.setColour (t.surface4);
    g.fillRect (X + 12, Y + 262, 228, 1);
    paintCloud (g, X, Y);
}

// Paints the badge, the session size and the quota bar. The session text starts 8 right of the
// badge and always ends at X + 240, however wide the badge is.
void PeerSyncPopover::paintCloud (juce::Graphics& g, int X, int Y)
{
    const auto& t = *themeTokens;
    const auto badgeFont = syncFont ("Bold", 10.0f);
    const int bw = widgets::textWidthCeil (badgeFont, "CLOUD") + 10;
    const juce::Rectangle<int> badge (X + 12, Y + 272, bw, 14);
    g.setColour (t.warning.withAlpha (0.14f));
    g.fillRoundedRectangle (badge.toFloat(), 3.0f);
    outline (g, badge, 3.0f, t.warning);
    g.setColour (t.warning);
    g.setFont (badgeFont);
    g.drawText ("CLOUD", badge, juce::Justification::centred, false);

    g.setColour (t.textMuted);
    g.setFont (syncFont ("Regular", 12.0f));
    g.drawText (formatByteSize (sessionBytes) + " in this session",
                juce::Rectangle<int> (X + 20 + bw, Y + 271, 240 - (20 + bw), 16), juce::Justification::centredLeft,
                true);

    if (cloudTotalBytes < 1)
    {
        g.setColour (t.textFaint);
        g.drawText (cloudLine(), juce::Rectangle<int> (X + 12, Y + 300, 228, 14), juce::Justification::centredLeft,
                    true);
        return;
    }
    g.setColour (t.surface4);
    g.fillRoundedRectangle ((float) X + 12.0f, (float) Y + 291.0f, 228.0f, 6.0f, 3.0f);
    const double p = (double) cloudDoneBytes / (double) cloudTotalBytes;
    if (p > 0.0)
    {
        g.setColour (t.warning);
        // The filled part is at least 6 wide, twice the corner radius, so small amounts still show
        // as a round dot: 1% would be 2.28 and becomes 6. Half gives 114, and anything over the
        // quota stops at 228.
        g.fillRoundedRectangle ((float) X + 12.0f, (float) Y + 291.0f,
                                (float) juce::jmax (6.0, juce::jmin (p, 1.0) * 228.0), 6.0f, 3.0f);
    }
    g.setColour (t.warning);
    g.setFont (widgets::monoFont (11.0f * widgets::kUiFontScale));
    g.drawText (cloudLine(), juce::Rectangle<int> (X + 12, Y + 300, 228, 14), juce::Justification::centredLeft, true);
}
} // namespace kestrove::rewrite::shell
