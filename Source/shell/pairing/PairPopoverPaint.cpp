// Painting of the popover: backdrop, card, header and the body of each state. Nothing is cached between paints.

#include "shell/pairing/PairPaint.h"
#include "shell/pairing/PairPopover.h"
#include "shell/settings/SettingsFormat.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
using widgets::IconId;

// Share of accent blended into surface1 for the two "connecting" boxes, so 8% accent and 92%
// surface.
constexpr float kAccentMix = 0.08f;
constexpr float kTwoPi = juce::MathConstants<float>::twoPi;

juce::Font regular (float height)
{
    return widgets::fontWithStyle ({}, height);
}

juce::Font bold (float height)
{
    return widgets::fontWithStyle ("Bold", height);
}

juce::Font label9()
{
    return widgets::FontOptions ({}, "Bold", 9.0f).withKerningFactor (0.12f).toFont();
}

// Layout is worked out in whole pixels and converted only here. The casts are needed because brace
// initialisation rejects an implicit int to float conversion.
juce::Rectangle<float> rectF (int x, int y, int w, int h)
{
    return { (float) x, (float) y, (float) w, (float) h };
}
} // namespace

// Paints back to front: backdrop, shadow, card, header, then the body chosen by the current state.
// The null check here also covers the body painters below, which dereference themeTokens without
// testing it, so they must only be reached after it.
void PairPopover::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    const auto cardArea = cardBounds();
    // Everything below is an offset from the card's top left corner, so the card moves as one
    // piece. Its height is read from cardBounds() because it can vary, while the width is the
    // constant kCardWidth.
    const int L = cardArea.getX(), T = cardArea.getY(), H = cardArea.getHeight();

    g.fillAll (juce::Colour (kBackdrop).withAlpha (kBackdropAlpha));
    juce::Path cardPath;
    cardPath.addRoundedRectangle (cardArea.toFloat(), 12.0f);
    // The shadow goes down before the card so that the card face covers its inner part and only
    // the soft edge, pushed 40 pixels down, stays visible.
    cardShadow.draw (g, juce::DropShadow (juce::Colours::black.withAlpha (0.65f), 80, { 0, 40 }), cardPath);
    pairpaint::card (g, rectF (L, T, kCardWidth, H), 12.0f, t.surface2, t.surface5);
    g.setColour (t.surface4);
    g.fillRect (L, T + 63, kCardWidth, 1);
    // The 16 pixel icon sits in the middle of this 32 pixel tile: 8 pixels in on each side, hence
    // L + 30 and T + 24.
    pairpaint::card (g, rectF (L + 22, T + 16, 32, 32), 8.0f, t.accent.withAlpha (0.16f), t.accent.withAlpha (0.4f));
    pairpaint::icon (g, (int) IconId::link, t.accentStrong, rectF (L + 30, T + 24, 16, 16));
    g.setColour (t.textStrong);
    g.setFont (bold (15.0f));
    g.drawText (titleText(), L + 66, T + 12, 438, 20, juce::Justification::topLeft, true);
    g.setColour (pairpaint::mutedText (t));
    g.setFont (regular (11.0f));
    g.drawFittedText (subtitleText(), L + 66, T + 32, 438, 28, juce::Justification::topLeft, 2);

    // Both code states share one painter, which looks at the state again to pick its look. A state
    // without a case gets just the card and header.
    switch (state)
    {
        case start:
            paintStart (g, cardArea);
            break;
        case hosting:
            paintHosting (g, cardArea);
            break;
        case joinByCode:
        case codeRejected:
            paintCodeEntry (g, cardArea);
            break;
        case paired:
            paintPaired (g, cardArea);
            break;
        case directConnect:
            paintDirectConnect (g, cardArea);
            break;
        case connecting:
            paintConnecting (g, cardArea);
            break;
        case lanBrowse:
            paintLanBrowse (g, cardArea);
            break;
        default:
            break;
    }
}

// Body of the start state, in one of three forms: the chooser with its two option cards, the host
// page or the join page. All of it hangs off B2, so the optional "still connecting" strip pushes
// the whole body down together.
void PairPopover::paintStart (juce::Graphics& g, const juce::Rectangle<int>& cardArea) const
{
    const auto& t = *themeTokens;
    const int L = cardArea.getX(), T = cardArea.getY(), X = L + 22;
    const int B = T + 84;
    // The strip is 34 high plus a gap of 12, so a join in flight moves the body by 46, from T + 84
    // to T + 130.
    const int B2 = joinInFlight ? T + 130 : B;
    if (joinInFlight)
    {
        pairpaint::card (g, rectF (X, B, 516, 34), 8.0f, t.surface1.interpolatedWith (t.accent, kAccentMix),
                         t.accent.withAlpha (0.3f));
        g.setColour (pairpaint::bodyText (t));
        g.setFont (regular (11.5f));
        // The text gives up the width of the cancel button so the two don't overlap: a 60 pixel
        // button leaves 432 of the 492.
        g.drawText (juce::String::fromUTF8 ("Still connecting to your collaborator\xe2\x80\xa6"), L + 34, B,
                    492 - cancelJoinButton.getWidth(), 34, juce::Justification::centredLeft, true);
    }
    // The chooser returns early, so neither the code area nor the direct connect section is
    // painted with it. Option cards are 76 high: the first ends at B2 + 132, and the second starts
    // 16 below it at B2 + 148.
    if (mode == chooser)
    {
        paintLanStatusCard (g, X, B2);
        paintOptionCard (g, X, B2 + 56, 516, IconId::link, "Host a session",
                         "Get a code or paste-link ready to send your collaborator.");
        paintOptionCard (g, X, B2 + 148, 516, IconId::plus, "Join a session",
                         "Paste a code or link your collaborator sent you.");
        return;
    }
    // Past the chooser, a mode other than hostMode gets the join wording and layout.
    const bool host = mode == hostMode;
    // Three boxes can stand at B2 + 40: the host's code (76 high), the frame for entering a code
    // (36) or, without a pairing service, a notice for either role (56). Their heights feed into G
    // further down, so change them together.
    if (brokerConfigured && host)
    {
        pairpaint::card (g, rectF (X, B2 + 40, 516, 76), 10.0f, t.surface1, t.accent.withAlpha (0.4f));
        const auto code = codeDisplayText();
        g.setColour (t.accentStrong);
        // The font is fitted to the same 350 pixels the code is then drawn in; keep the two widths
        // equal.
        g.setFont (fitCodeFont (code, 350.0f, 24.0f));
        g.drawText (code, L + 40, B2 + 40, 350, 76, juce::Justification::centredLeft, true);
        g.setColour (pairpaint::mutedText (t));
        g.setFont (regular (10.5f));
        // A running countdown wins over the "Copied" message. Zero seconds still counts as a
        // countdown; only a negative value means there is none.
        const auto hint = inviteSecondsLeft >= 0 ? inviteStatusText()
                          : codeCopied           ? juce::String ("Copied. Paste it into a chat and send it to them.")
                                                 : juce::String ("Share this with your collaborator.");
        g.drawText (hint, L + 40, B2 + 96, 356, 16, juce::Justification::topLeft, true);
    }
    else if (brokerConfigured)
    {
        pairpaint::card (g, rectF (X, B2 + 40, 516, 36), 6.0f, t.surface0, t.surface4);
        pairpaint::icon (g, (int) IconId::link, pairpaint::mutedText (t), rectF (X + 10, B2 + 50, 16, 16));
    }
    else
    {
        pairpaint::card (g, rectF (X, B2 + 40, 516, 56), 6.0f, t.surface0.withAlpha (0.6f), t.surface4);
        pairpaint::icon (g, (int) IconId::info, pairpaint::faintText (t), rectF (X + 12, B2 + 52, 16, 16));
        g.setColour (pairpaint::mutedText (t));
        g.setFont (regular (11.0f));
        g.drawFittedText (juce::String::fromUTF8 (
                              host ? "Server pairing isn\xe2\x80\x99t live yet, so a session code won\xe2\x80\x99t "
                                     "connect. Use Direct connect below instead (it works today)."
                                   : "Have a code? Server pairing isn\xe2\x80\x99t live yet, so codes don\xe2\x80\x99t "
                                     "connect. Ask them for a connection link and use Direct connect below (it works "
                                     "today)."),
                          L + 58, B2 + 40, 468, 56, juce::Justification::centredLeft, 2);
    }
    // Height of the box painted above plus a gap of 16: 56 + 16 = 72, 76 + 16 = 92 and 36 + 16 =
    // 52. The host page with a service and no strip thus starts its section at T + 84 + 40 + 92 =
    // T + 216.
    const int G = ! brokerConfigured ? 72 : host ? 92 : 52;
    paintDirectConnectSection (g, cardArea, B2 + 40 + G);
}

// Paints the link exchange below the pairing code, with D as its top edge. Both roles use the same
// two frames, but their meaning swaps: a host has its own link on top and the reply below, a
// joiner pastes on top and has its own link below. The bands left empty under the frames, 38 and
// 40 high, hold nothing painted here.
void PairPopover::paintDirectConnectSection (juce::Graphics& g, const juce::Rectangle<int>& cardArea, int D) const
{
    const auto& t = *themeTokens;
    const int X = cardArea.getX() + 22;
    const bool host = mode == hostMode;
    // The badge is drawn 42 above the y it is given, so this puts it at D + 6. It shows even while
    // the section is closed.
    paintOrDivider (g, X, D + 48);
    if (! directConnectOpen)
        return;
    // Without a pairing service the first frame is the way in, so it carries the accent.
    const auto noService = t.accent.withAlpha (0.4f);
    // Face colours follow the role of a frame, not its place: surface0 for the user's own link,
    // surface1 for the one to paste into. A host and a joiner therefore get them in opposite
    // order.
    if (host)
    {
        pairpaint::card (g, rectF (X, D + 76, 516, 84), 6.0f, t.surface0, brokerConfigured ? t.surface4 : noService);
        pairpaint::card (g, rectF (X, D + 214, 516, 84), 6.0f, t.surface1, t.surface5);
    }
    else
    {
        pairpaint::card (g, rectF (X, D + 76, 516, 84), 6.0f, t.surface1, brokerConfigured ? t.surface5 : noService);
        pairpaint::card (g, rectF (X, D + 214, 516, 84), 6.0f, t.surface0, t.surface4);
    }
    g.setColour (pairpaint::mutedText (t));
    g.setFont (label9());
    g.drawText (host ? "YOUR CONNECTION LINK (COPY IT TO THEM)" : "PASTE THEIR CONNECTION LINK", X, D + 60, 516, 14,
                juce::Justification::topLeft, true);
    g.drawText (host ? "THEIR REPLY (PASTE IT BACK)" : "YOUR LINK (SEND IT TO THEM)", X, D + 198, 516, 14,
                juce::Justification::topLeft, true);
    g.setFont (regular (11.0f));
    juce::String hint;
    // A notice takes the place of the standing instructions and is accented to stand out. Both
    // share the same two-line area.
    if (notice.isNotEmpty())
    {
        g.setColour (t.accentStrong);
        hint = notice;
    }
    else
    {
        g.setColour (pairpaint::mutedText (t));
        hint = juce::String::fromUTF8 (
            host ? "Create link, Copy, and send it to your collaborator. They paste it on their Join screen and send "
                   "back a reply. Paste it below, then Paste & use to finish."
                 : "Paste the link your collaborator sent, then Paste & use \xe2\x80\x94 copy the reply below and send "
                   "it back. Going first instead? Create link, send it, and paste their reply above.");
    }
    // Wrapped at full width: squeezing glyphs to fit fewer lines makes the hint hard to read.
    g.drawFittedText (hint, X, D + 338, 516, 30, juce::Justification::topLeft, 2, 1.0f);
}

// Body of the hosting state: the code, a status strip with a dot, a line of advice and the peer
// list once there are peers.
void PairPopover::paintHosting (juce::Graphics& g, const juce::Rectangle<int>& cardArea) const
{
    const auto& t = *themeTokens;
    const int L = cardArea.getX(), T = cardArea.getY(), X = L + 22, B = T + 84;
    pairpaint::card (g, rectF (X, B, 516, 60), 10.0f, t.surface1, t.accent.withAlpha (0.35f));
    const auto code = codeDisplayText();
    g.setColour (t.accentStrong);
    g.setFont (fitCodeFont (code, 350.0f, 22.0f));
    g.drawText (code, L + 40, B, 350, 60, juce::Justification::centredLeft, true);

    pairpaint::card (g, rectF (X, T + 160, 516, 44), 8.0f, t.surface0, t.surface4);
    // Having a code is enough to count as waiting, whatever codeStatus says. Without one, status 0
    // still waits, 1 means expired and other values are reported as no service. The strip and the
    // advice line test in the same order so that their texts match.
    const bool waiting = sessionCode.isNotEmpty() || codeStatus == 0;
    // The sine is moved from -1..1 to 0..1 and then to an opacity of 0.55..0.95, so the dot never
    // fades out. Phase 0 gives 0.75, 0.25 gives 0.95 and 0.75 gives 0.55; one whole unit of phase
    // is a full pulse. The failure colour below stays steady.
    if (waiting)
        g.setColour (t.accent.withAlpha ((std::sin (kTwoPi * pulsePhase) * 0.5f + 0.5f) * 0.4f + 0.55f));
    else
        g.setColour (t.danger.withAlpha (0.75f));
    // Centred in the 44 high strip: (44 - 10) / 2 = 17 below its top at T + 160.
    g.fillEllipse ((float) X + 14.0f, (float) T + 177.0f, 10.0f, 10.0f);
    g.setColour (pairpaint::bodyText (t));
    g.setFont (regular (13.0f));
    g.drawFittedText (waiting           ? hostingStatusText()
                      : codeStatus == 1 ? "That code expired at the pairing service."
                                        : "This build has no pairing service configured.",
                      L + 56, T + 160, 466, 44, juce::Justification::centredLeft, 2, 1.0f);
    g.setColour (pairpaint::mutedText (t));
    g.setFont (regular (12.0f));
    g.drawFittedText (waiting           ? inviteStatusText()
                      : codeStatus == 1 ? "Pick New code to mint a fresh one, then send that instead."
                                        : "Close this and use Direct connect to pair by link.",
                      L + 24, T + 208, 512, 16, juce::Justification::topLeft, 1);
    if (! peerRows.empty())
        paintSessionPeers (g, X, T + 272);
}

juce::String PairPopover::hostingStatusText() const
{
    const auto who = joinerName.isNotEmpty() ? juce::String::fromUTF8 ("\xe2\x80\x9c") + joinerName +
                                                   juce::String::fromUTF8 ("\xe2\x80\x9d")
                                             : juce::String();
    // There is no default, so a value without its own return ends in the general waiting text
    // after the switch.
    switch (joiner)
    {
        case Joiner::waiting:
            return (who.isNotEmpty() ? who : juce::String ("Someone")) +
                   " wants to join. Admit them in the notice, or close it to turn them away.";
        case Joiner::admitted:
            return (who.isNotEmpty() ? who : juce::String ("Your collaborator")) +
                   juce::String::fromUTF8 (" was admitted. Connecting\xe2\x80\xa6");
        case Joiner::none:
            break;
    }
    return juce::String::fromUTF8 ("Waiting for your collaborator to paste this code\xe2\x80\xa6");
}

// Serves both joinByCode and codeRejected. The entry frame keeps its place in both; rejection
// turns its outline and icon to the danger colour and replaces the advice line with a banner.
void PairPopover::paintCodeEntry (juce::Graphics& g, const juce::Rectangle<int>& cardArea) const
{
    const auto& t = *themeTokens;
    const int L = cardArea.getX(), T = cardArea.getY(), X = L + 22, B = T + 84;
    const bool rejected = state == codeRejected;
    pairpaint::card (g, rectF (X, B, 516, 40), 8.0f, t.surface1, rejected ? t.danger.withAlpha (0.55f) : t.surface5);
    pairpaint::icon (g, (int) IconId::link, rejected ? t.danger : pairpaint::mutedText (t),
                     rectF (X + 10, B + 12, 16, 16));
    if (! rejected)
    {
        g.setColour (pairpaint::mutedText (t));
        g.setFont (regular (12.0f));
        g.drawText ("Paste a code, then Connect to join.", L + 24, T + 136, 514, 18, juce::Justification::topLeft,
                    true);
        // Needed because the advice line at T + 136 and the banner at T + 138 take up the same
        // space.
        return;
    }
    pairpaint::card (g, rectF (X, T + 138, 516, 44), 6.0f, t.danger.withAlpha (0.1f), t.danger.withAlpha (0.3f));
    pairpaint::icon (g, (int) IconId::warning, t.danger, rectF (X + 12, T + 153, 14, 14));
    g.setColour (pairpaint::bodyText (t));
    g.setFont (regular (12.0f));
    g.drawFittedText ("No such code. Ask your collaborator for a new code and resend.", L + 54, T + 144, 472, 32,
                      juce::Justification::centredLeft, 2);
}

// Unlike the hosting state, this one calls the list painter even when there are no peers. The list
// starts 16 below the code box, which ends at T + 136.
void PairPopover::paintPaired (juce::Graphics& g, const juce::Rectangle<int>& cardArea) const
{
    const auto& t = *themeTokens;
    const int L = cardArea.getX(), T = cardArea.getY(), X = L + 22, B = T + 84;
    pairpaint::card (g, rectF (X, B, 516, 52), 10.0f, t.surface1, t.accent.withAlpha (0.35f));
    const auto code = codeDisplayText();
    g.setColour (t.accentStrong);
    g.setFont (fitCodeFont (code, 320.0f, 18.0f));
    g.drawText (code, L + 40, B, 320, 52, juce::Justification::centredLeft, true);
    paintSessionPeers (g, X, T + 152);
}

// Two columns of 246 with a 24 pixel gap for the arrow: 246 + 24 + 246 fills the 516 content
// width. The arrow's area has the top and height of the frames (B + 20 is T + 104), which centres
// it between them.
void PairPopover::paintDirectConnect (juce::Graphics& g, const juce::Rectangle<int>& cardArea) const
{
    const auto& t = *themeTokens;
    const int L = cardArea.getX(), T = cardArea.getY(), X = L + 22, B = T + 84;
    g.setColour (pairpaint::mutedText (t));
    g.setFont (label9());
    g.drawText ("YOURS (COPY)", X, B, 246, 18, juce::Justification::topLeft, true);
    g.drawText ("PASTE THEIRS", L + 292, B, 246, 18, juce::Justification::topLeft, true);
    pairpaint::card (g, rectF (X, B + 20, 246, 150), 6.0f, t.surface0, t.surface4);
    pairpaint::card (g, rectF (L + 292, B + 20, 246, 150), 6.0f, t.surface1, t.surface5);
    g.setColour (pairpaint::mutedText (t));
    g.setFont (regular (16.0f));
    g.drawText (juce::String::fromUTF8 ("\xe2\x86\x92"), L + 268, T + 104, 24, 150, juce::Justification::centred,
                false);
    // A longer status (the guidance of a re-invite) makes the strip, and the card, taller rather than cut.
    const int extra = directNoticeExtra();
    // An extra of 18 makes the strip 60 high and the notice area 54, which keeps the margins
    // around the text unchanged.
    const auto strip = rectF (X, T + 302, 516, 42 + extra);
    widgets::fillRounded (g, strip, 6.0f, t.accent.withAlpha (0.06f));
    pairpaint::dashedOutline (g, strip, 6.0f, t.accent.withAlpha (0.25f));
    pairpaint::icon (g, (int) IconId::info, t.accentStrong, rectF (X + 12, T + 316, 14, 14));
    const int W = directNoticeWidth();
    // The notice replaces the standard steps and may use the extra height; the steps always get
    // the fixed 36 pixels and at most two lines.
    if (notice.isNotEmpty())
    {
        drawWrappedText (g, notice, regular (11.0f), t.accentStrong, { L + 56, T + 306, W, 36 + extra });
        return;
    }
    g.setFont (regular (11.0f));
    g.setColour (pairpaint::bodyText (t));
    g.drawFittedText (
        juce::String::fromUTF8 ("Host: Create link \xe2\x86\x92 Copy \xe2\x86\x92 paste into the other instance. They "
                                "paste yours + Use \xe2\x86\x92 sends a reply back. Use one fresh exchange per peer."),
        L + 56, T + 306, W, 36, juce::Justification::topLeft, 2);
}

// Body shown while a connection is being made. slowConnectHint swaps both the short status and the
// longer explanation, while the layout stays the same.
void PairPopover::paintConnecting (juce::Graphics& g, const juce::Rectangle<int>& cardArea) const
{
    const auto& t = *themeTokens;
    const int L = cardArea.getX(), T = cardArea.getY(), X = L + 22, B = T + 84;
    pairpaint::card (g, rectF (X, B, 516, 62), 10.0f, t.surface1.interpolatedWith (t.accent, kAccentMix),
                     t.accent.withAlpha (0.35f));
    juce::Path arc;
    // pulsePhase, which also drives the hosting dot, turns the spinner here: a phase of 0.25 is a
    // quarter turn. The sweep is always 1.5 pi, or 270 degrees, leaving a gap that makes the
    // turning visible. The local name hides the start state inside this function.
    const float start = kTwoPi * pulsePhase;
    // The final true begins a new sub-path at the arc's first point; without it the empty path
    // would be joined to the arc by a line from the origin.
    arc.addCentredArc ((float) X + 25.0f, (float) B + 31.0f, 9.0f, 9.0f, 0.0f, start,
                       start + 1.5f * juce::MathConstants<float>::pi, true);
    g.setColour (t.accent);
    g.strokePath (arc, juce::PathStrokeType (2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    g.setColour (t.textStrong);
    g.setFont (bold (13.0f));
    g.drawText (juce::String::fromUTF8 ("Connecting to your collaborator\xe2\x80\xa6"), L + 70, T + 94, 396, 18,
                juce::Justification::topLeft, true);
    g.setColour (pairpaint::mutedText (t));
    g.setFont (styledMonoFont ({}, 10.0f));
    g.drawText (juce::String::fromUTF8 (slowConnectHint ? "still negotiating\xe2\x80\xa6"
                                                        : "negotiating the connection\xe2\x80\xa6"),
                L + 70, T + 116, 454, 14, juce::Justification::topLeft, true);
    g.setFont (regular (11.0f));
    g.drawFittedText (slowConnectHint
                          ? "This is taking longer than usual. If the host asks to approve joins, they may not have "
                            "admitted you yet. You can keep working; you will be told either way."
                          : "Resolving the handshake. The peer animates into the list below as soon as the channel "
                            "opens.",
                      X, T + 158, 516, 46, juce::Justification::centredTop, 3);
}

// The height is fixed at 76, and the chooser in paintStart spaces its cards by it. Text begins 60
// in and is w - 200 wide, so a 516 wide card keeps 140 pixels free on its right.
void PairPopover::paintOptionCard (juce::Graphics& g, int x, int y, int w, widgets::IconId icon,
                                   const juce::String& title, const juce::String& description) const
{
    const auto& t = *themeTokens;
    pairpaint::card (g, rectF (x, y, w, 76), 8.0f, t.surface1, t.surface4);
    const auto fx = (float) x, fy = (float) y;
    g.setColour (t.accent.withAlpha (0.18f));
    g.fillEllipse (fx + 14.0f, fy + 22.0f, 32.0f, 32.0f);
    g.setColour (t.accent.withAlpha (0.4f));
    // A one pixel stroke is centred on its path, so insetting by half a pixel and shrinking by one
    // keeps the ring inside the filled disc.
    g.drawEllipse (fx + 14.5f, fy + 22.5f, 31.0f, 31.0f, 1.0f);
    pairpaint::icon (g, (int) icon, t.accentStrong, rectF (x + 22, y + 30, 16, 16));
    g.setColour (t.textStrong);
    g.setFont (bold (14.0f));
    g.drawText (title, x + 60, y + 14, w - 200, 20, juce::Justification::topLeft, true);
    g.setColour (pairpaint::mutedText (t));
    g.setFont (regular (11.0f));
    g.drawFittedText (description, x + 60, y + 36, w - 200, 32, juce::Justification::topLeft, 2);
}

// Draws a round "or" badge and no line. It lies above the given y, from y - 42 to y - 14, so
// callers pass a position below it.
void PairPopover::paintOrDivider (juce::Graphics& g, int x, int y) const
{
    const auto& t = *themeTokens;
    const auto fx = (float) x, fy = (float) y;
    g.setColour (t.surface2);
    g.fillEllipse (fx, fy - 42.0f, 28.0f, 28.0f);
    g.setColour (t.surface4);
    g.drawEllipse (fx + 0.5f, fy - 41.5f, 27.0f, 27.0f, 1.0f);
    g.setColour (pairpaint::mutedText (t));
    g.setFont (styledMonoFont ("Bold", 11.0f * widgets::kUiFontScale));
    g.drawText ("or", x, y - 42, 28, 28, juce::Justification::centred, false);
}
} // namespace kestrove::rewrite::shell
