// The card's geometry and the bounds of every control per state.

#include "shell/pairing/PairPopover.h"

#include "shell/settings/SettingsFormat.h"
#include "widgets/Typography.h"

namespace kestrove::rewrite::shell
{
namespace
{
// Computes the card's height for each state and places the controls inside it. cardHeight feeds
// cardBounds, which centres and clamps the card, and resized then positions the buttons and fields
// from its corner. The heights and the offsets describe the same layout in two places, so a row
// added in one needs room in the other. Widths come from each button's ideal width, so labels and
// visibility have to be settled before resized runs.
constexpr int kCardMargin = 12;
constexpr int kMinCardTop = 4;
constexpr int kMaxCardTop = 60;
constexpr int kJoinInFlightExtra = 46;
constexpr int kEndSessionExtra = 44;
constexpr int kFriendsExtra = 36;
// The direct-connect status line: its font and the room its two lines take.
constexpr float kDirectNoticeFont = 11.0f;
constexpr int kDirectNoticeLines = 36;
// Row counts beyond this cannot be on any screen; the cap keeps the card's height inside an int.
constexpr std::size_t kMaxCountedRows = 10000;

// Clamps while the count is still a size_t, so the cast to int cannot overflow. With atLeast 1, an
// empty list still counts as one row, which leaves room for the empty box.
int countedRows (std::size_t rows, std::size_t atLeast, std::size_t atMost)
{
    return (int) juce::jlimit (atLeast, atMost, rows);
}
} // namespace

int PairPopover::cardHeight (int forState) const
{
    int h = 0;
    switch (forState)
    {
        // These heights go with the offsets in layoutStart. The closed heights 266, 286 and 246
        // are each 194 plus its G of 72, 92 or 52, and opening Direct connect adds 326 in all
        // three cases.
        case start:
            if (mode == chooser)
                h = 340;
            else if (! brokerConfigured)
                h = directConnectOpen ? 592 : 266;
            else if (mode == hostMode)
                h = directConnectOpen ? 612 : 286;
            else
                h = directConnectOpen ? 572 : 246;
            break;
        case hosting:
            h = peerRows.empty() ? 300 : 340 + 60 * countedRows (peerRows.size(), 0, kMaxCountedRows);
            break;
        case joinByCode:
            h = 220;
            break;
        case paired:
            h = 280 + 60 * countedRows (peerRows.size(), 1, kMaxCountedRows);
            break;
        case directConnect:
            h = 360 + directNoticeExtra();
            break;
        case connecting:
            h = 200;
            break;
        case lanBrowse:
            // Rows are capped at kRowButtons because the list draws no more than that; the rest
            // are summed up in one line.
            h = lanPeers.empty() ? 290 : 204 + 60 * countedRows (lanPeers.size(), 0, kRowButtons);
            break;
        case codeRejected:
            h = 240;
            break;
        default:
            h = 200;
            break;
    }
    // Both states can carry these optional rows, so they are added on top of the base height. The
    // join row's 46 is the same shift layoutStart applies, 130 instead of 84.
    if (forState == start || forState == hosting)
    {
        if (forState == start && joinInFlight)
            h += kJoinInFlightExtra;
        if (sessionLive)
            h += kEndSessionExtra;
        if (onOpenFriends != nullptr)
            h += kFriendsExtra;
    }
    return h;
}

int PairPopover::directNoticeWidth() const
{
    // With the cancel button showing, the notice gives up the button's width and a gap of 12,
    // hence 460 instead of 472.
    return cancelReInviteButton.isVisible() ? 460 - cancelReInviteButton.getIdealWidth() : 472;
}

int PairPopover::directNoticeExtra() const
{
    // The card grows by what exceeds the reserved 36 pixels: a notice 50 high adds 14, a shorter
    // one adds nothing. A changed notice or cancel button therefore changes the card's height too.
    return juce::jmax (0,
                       measureTextHeight (notice, widgets::fontWithStyle ({}, kDirectNoticeFont), directNoticeWidth()) -
                           kDirectNoticeLines);
}

juce::Rectangle<int> PairPopover::cardBounds() const
{
    const int h = cardHeight (state);
    // The card sits as low as 60 when there is room and moves up as the window shrinks. At window
    // height 400 and card height 360 the top is 28; at 350 it stops at 4 and the card runs past
    // the bottom edge.
    const int top = juce::jlimit (kMinCardTop, kMaxCardTop, getHeight() - h - kCardMargin);
    return { (getWidth() - kCardWidth) / 2, top, kCardWidth, h };
}

void PairPopover::resized()
{
    const auto card = cardBounds();
    const int L = card.getX(), T = card.getY(), X = L + 22, R = L + 538;
    closeButton.setBounds (L + 516, T + 16, 28, 28);
    revealButton.setBounds (L + 436, T + 16, 72, 28);
    // xOf receives the measured width, so a caller can align to the right edge by subtracting it
    // or ignore it to align left.
    const auto place = [] (widgets::KSButton& b, auto xOf, int y, int h)
    {
        const int w = b.getIdealWidth();
        b.setBounds (xOf (w), y, w, h);
    };

    switch (state)
    {
        case start:
            layoutStart (card);
            break;
        case hosting:
            place (
                copyCodeButton, [&] (int w) { return R - w - 16; }, T + 96, 36);
            place (
                hostNewCodeButton, [&] (int) { return X; }, T + 228, 28);
            place (
                cancelButton, [&] (int w) { return R - w; }, T + 228, 28);
            layoutPeerRowButtons();
            if (onOpenFriends != nullptr)
                layoutFriendsButton();
            layoutEndSessionButton();
            break;
        case joinByCode:
        case codeRejected:
        {
            const int w = codeConnectButton.getIdealWidth();
            // The field ends 8 pixels before the button whatever its label: with w = 80 the field
            // spans 52 to 444 and the button starts at 452.
            codeField.setBounds (L + 52, T + 91, 472 - w, 26);
            codeConnectButton.setBounds (L + 532 - w, T + 90, w, 28);
            if (state == codeRejected)
                place (
                    backButton, [&] (int) { return X; }, T + 194, 28);
            break;
        }
        case paired:
        {
            const int w1 = newCodeButton.getIdealWidth(), w2 = copyButton.getIdealWidth();
            newCodeButton.setBounds (R - w1 - 12, T + 96, w1, 28);
            copyButton.setBounds (R - w1 - 12 - 8 - w2, T + 96, w2, 28);
            // F is the end of the peer list plus 24. It counts at least one row, as cardHeight
            // does for this state, so the footer stays inside the card with an empty list.
            const int F = T + 152 + 60 * countedRows (peerRows.size(), 1, kMaxCountedRows) + 24;
            place (
                endSessionButton, [&] (int w) { return R - w; }, F + 6, 28);
            place (
                addPeerButton, [&] (int) { return X; }, F + 6, 28);
            pauseSyncToggle.setBounds (X, F + 46, 280, 36);
            layoutPeerRowButtons();
            break;
        }
        case directConnect:
            ourLinkField.setBounds (X, T + 104, 246, 150);
            theirLinkField.setBounds (L + 292, T + 104, 246, 150);
            createLinkButton.setBounds (X, T + 262, 119, 28);
            copyLinkButton.setBounds (L + 149, T + 262, 119, 28);
            pasteUseButton.setBounds (L + 292, T + 262, 246, 28);
            if (cancelReInviteButton.isVisible())
                place (
                    cancelReInviteButton, [&] (int w) { return L + 528 - w; }, T + 311, 24);
            break;
        case connecting:
            place (
                cancelButton, [&] (int w) { return L + 524 - w; }, T + 101, 28);
            break;
        case lanBrowse:
            // Refreshed first because layoutLanRows measures the buttons, whose labels are set
            // here.
            refreshLanConnectButtons();
            layoutLanRows();
            break;
        default:
            break;
    }
}

void PairPopover::layoutStart (const juce::Rectangle<int>& card)
{
    const int L = card.getX(), T = card.getY(), X = L + 22, R = L + 538;
    // B is the top of the content. A join in flight pushes everything below its row down by 46.
    const int B = T + (joinInFlight ? 130 : 84);
    if (joinInFlight)
    {
        const int w = cancelJoinButton.getIdealWidth();
        cancelJoinButton.setBounds (R - w - 10, T + 88, w, 26);
    }
    const auto placeAt = [] (widgets::KSButton& b, int right, int y, int h)
    {
        const int w = b.getIdealWidth();
        b.setBounds (right - w, y, w, h);
    };

    if (mode == chooser)
    {
        placeAt (browseLanButton, R - 8, B + 6, 26);
        // Placed from the left edge of browseLanButton, which must already have its new bounds.
        placeAt (recentSessionsButton, browseLanButton.getX() - 8, B + 6, 26);
        placeAt (hostButton, R - 16, B + 76, 36);
        placeAt (joinButton, R - 16, B + 168, 36);
    }
    else
    {
        backButton.setBounds (X, B, backButton.getIdealWidth(), 26);
        // G is the height of the block between the back button and the Direct connect section. It
        // is 72 unless a code can be shown or typed.
        int G = 72;
        if (mode == hostMode)
        {
            placeAt (hostNewCodeButton, R, B, 26);
            if (brokerConfigured)
            {
                placeAt (copyCodeButton, R - 16, B + 60, 36);
                G = 92;
            }
        }
        else if (brokerConfigured)
        {
            const int w = joinConnectButton.getIdealWidth();
            joinCodeField.setBounds (L + 52, B + 46, 472 - w, 24);
            joinConnectButton.setBounds (L + 532 - w, B + 44, w, 28);
            G = 52;
        }
        const int D = B + 40 + G;
        directConnectToggle.setBounds (L + 62, D + 6, 476, 28);
        if (directConnectOpen)
        {
            // The host's own link comes first; a joiner first pastes the host's.
            auto& upperField = mode == hostMode ? ourLinkField : theirLinkField;
            auto& lowerField = mode == hostMode ? theirLinkField : ourLinkField;
            upperField.setBounds (X, D + 76, 516, 84);
            lowerField.setBounds (X, D + 214, 516, 84);
            // The create and copy buttons stay under our own link and the paste button under the
            // other side's, so the two rows swap together with the fields.
            const int ownRowY = mode == hostMode ? D + 168 : D + 306;
            createLinkButton.setBounds (X, ownRowY, 254, 28);
            copyLinkButton.setBounds (L + 284, ownRowY, 254, 28);
            pasteUseButton.setBounds (X, mode == hostMode ? D + 306 : D + 168, 516, 28);
        }
    }
    if (onOpenFriends != nullptr)
        layoutFriendsButton();
    layoutEndSessionButton();
}

void PairPopover::layoutFriendsButton()
{
    const auto card = cardBounds();
    // Moves the button up by the End session row when that row is present, as both are measured
    // from the card's bottom.
    const int E = (state == start || state == hosting) && sessionLive ? kEndSessionExtra : 0;
    const int w = friendsButton.getIdealWidth();
    friendsButton.setBounds (card.getX() + 538 - w, card.getBottom() - 50 - E, w, 28);
}

void PairPopover::layoutEndSessionButton()
{
    // Paired places this button itself in resized, so other states are left alone here.
    if ((state != start && state != hosting) || ! sessionLive)
        return;
    const auto card = cardBounds();
    const int w = endSessionButton.getIdealWidth();
    endSessionButton.setBounds (card.getX() + 538 - w, card.getBottom() - 50, w, 28);
}
} // namespace kestrove::rewrite::shell
