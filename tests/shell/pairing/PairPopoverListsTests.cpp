// The pairing popover's lists: peers on the local network with their Connect buttons and dial, and the session's
// peers with their status lines, round-trip pills and row buttons.

#include "shell/pairing/PairFixtures.h"

#include <limits>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using Pop = shell::PairPopover;

namespace
{
// The expected texts contain ellipses, middle dots and emoji, which juce::String decodes properly
// only when told that the bytes are UTF-8.
const auto utf8Text = [] (const char* s) { return juce::String::fromUTF8 (s); };

// Zero peers reads as still searching instead of as a count, and exactly one takes the singular in
// both texts.
TEST (PairPopoverLan, StatusAndHeadingTexts)
{
    EXPECT_EQ (Pop::lanStatusText (0), utf8Text ("Listening for nearby peers on your Wi-Fi\xe2\x80\xa6"));
    EXPECT_EQ (Pop::lanStatusText (1), "1 nearby peer on your Wi-Fi");
    EXPECT_EQ (Pop::lanStatusText (7), "7 nearby peers on your Wi-Fi");
    EXPECT_EQ (Pop::lanHeadingText (0), utf8Text ("SCANNING THIS WI-FI\xe2\x80\xa6"));
    EXPECT_EQ (Pop::lanHeadingText (1), "1 PEER FOUND ON THIS WI-FI");
    EXPECT_EQ (Pop::lanHeadingText (7), "7 PEERS FOUND ON THIS WI-FI");
}

// The second argument of setLanPeers is the oldest last-seen time that still counts as fresh. With
// a cutoff 10000 ms back, the peer seen 10001 ms ago misses it by one millisecond, yet it stays in
// the list and is only marked stale.
TEST (PairPopoverLan, RowsNamesAndFreshness)
{
    PairRig rig;
    auto& p = rig.pop;
    std::vector<engine::DiscoveredPeer> peers { lanPeer (0, 40000, kPairNow, ""), lanPeer (1, 40001, kPairNow - 10001),
                                                lanPeer (2, 40002, kPairNow + 86400000, "\xf0\x9f\x8e\xb8 Bo") };
    p.setLanPeers (peers, kPairNow - 10000);
    ASSERT_EQ (p.lanPeers.size(), 3u);
    EXPECT_EQ (p.lanPeers[0].name, "Unnamed peer");
    EXPECT_TRUE (p.lanPeers[0].fresh);
    EXPECT_FALSE (p.lanPeers[1].fresh);
    EXPECT_TRUE (p.lanPeers[2].fresh); // a clock ahead of ours still counts as seen
    EXPECT_EQ (p.lanPeers[2].name, utf8Text ("\xf0\x9f\x8e\xb8 Bo"));
    EXPECT_EQ (p.lanPeers[1].address, "10.0.0.3");

    // The same snapshot again changes nothing: same rows (not rebuilt), no hint timer restarted.
    const auto* before = p.lanPeers.data();
    p.setState (6);
    p.setLanPeers (peers, kPairNow - 10000);
    EXPECT_EQ (p.lanPeers.data(), before);
    EXPECT_FALSE (p.lanHintTimer().isTimerRunning());
}

// The first case meets all the conditions and each of the others breaks exactly one: the state,
// the enabled flag, a port of zero, or a peer seen too long ago.
TEST (PairPopoverLan, ConnectButtonsShowOnlyForDialablePeers)
{
    struct Case
    {
        int state;
        bool enabled;
        juce::uint16 port;
        juce::int64 lastSeen;
        bool shown;
    };
    const Case cases[] = {
        { 6, true, 40000, kPairNow, true },          { 0, true, 40000, kPairNow, false },
        { 6, false, 40000, kPairNow, false },        { 6, true, 0, kPairNow, false },
        { 6, true, 40000, kPairNow - 10001, false },
    };
    for (const auto& c : cases)
    {
        PairRig rig;
        auto& p = rig.pop;
        p.lanConnectEnabled = c.enabled;
        p.setState (c.state);
        p.setLanPeers ({ lanPeer (0, c.port, c.lastSeen) }, kPairNow - 10000);
        EXPECT_EQ (p.lanConnectButtons[0].isVisible(), c.shown) << c.state << " " << c.port << " " << c.lastSeen;
        if (c.state != 6)
            continue; // elsewhere the hidden button cannot be clicked
        // The handler repeats the conditions by itself: a click on the hidden button of a peer
        // that cannot be dialled must raise nothing.
        p.lanConnectButtons[0].onClick();
        EXPECT_EQ (rig.take(), c.shown ? "lan:Peer 0@10.0.0.2:40000" : "") << c.port << " " << c.lastSeen;
    }
}

// Covers the cap on rows and the rule of one dial at a time, following the buttons from idle
// through dialling to a session without room.
TEST (PairPopoverLan, SevenPeersGiveFiveRowsAndTheDialBlocksTheOthers)
{
    PairRig rig (1000, 800);
    auto& p = rig.pop;
    p.lanConnectEnabled = true;
    p.setState (6);
    p.setLanPeers (lanPeers (7), kPairNow - 10000);
    // A fixed 204 plus five rows of 60; the sixth and seventh peer add no height.
    EXPECT_EQ (p.cardHeight (6), 204 + 300);
    EXPECT_EQ (visibleControls (p), "lan0,lan1,lan2,lan3,lan4");
    // The card's top is the leftover height held between 4 and 60. Here 800 - 300 - 216 = 284, so
    // it stops at 60 and the first button sits at 60 + 138 = 198, each further one 60 lower.
    const int top = juce::jlimit (4, 60, 800 - 300 - 216);
    for (int i = 0; i < 5; ++i)
    {
        auto& b = p.lanConnectButtons[(size_t) i];
        // Buttons are aligned by their right edge, 526 from the card's left at 220, so a longer
        // label grows to the left.
        EXPECT_EQ (b.getBounds(),
                   juce::Rectangle<int> (220 + 526 - b.getIdealWidth(), top + 138 + 60 * i, b.getIdealWidth(), 28))
            << i;
    }

    p.lanConnectButtons[2].onClick();
    EXPECT_EQ (rig.take(), "lan:Peer 2@10.0.0.4:40000");
    // Only the dialled row changes its label, but every Connect button is disabled while the dial
    // runs.
    EXPECT_EQ (p.lanConnectButtons[2].getText(), utf8Text ("Dialing\xe2\x80\xa6"));
    EXPECT_FALSE (p.lanConnectButtons[2].isEnabled());
    EXPECT_EQ (p.lanConnectButtons[0].getText(), "Connect");
    EXPECT_FALSE (p.lanConnectButtons[0].isEnabled());
    p.lanConnectButtons[0].onClick(); // another dial runs: nothing, and row 0 does not become "Dialing…"
    EXPECT_EQ (rig.take(), "");
    EXPECT_EQ (p.lanConnectButtons[0].getText(), "Connect");

    // The editor ends the dial; then the session fills up.
    p.lanDialing = false;
    p.dialingPeerId = {};
    p.hasFreeLane = false;
    p.refreshLanConnectButtons();
    EXPECT_EQ (p.lanConnectButtons[1].getText(), "Session full");
    EXPECT_FALSE (p.lanConnectButtons[1].isEnabled());
    // This flag changes only the wording; it is the missing free lane that blocks the dial.
    p.allLanesInUse = true;
    p.refreshLanConnectButtons();
    EXPECT_EQ (p.lanConnectButtons[1].getText(), "All lanes in use");
    p.lanConnectButtons[1].onClick(); // no free lane: no dial, whatever the button shows
    EXPECT_EQ (rig.take(), "");
    EXPECT_FALSE (p.lanDialing);
}

// Guards against a crowded network making the card grow or painting fail. The stored list keeps
// all 1000 entries while height and buttons stay at five rows.
TEST (PairPopoverLan, AThousandPeersStayBounded)
{
    PairRig rig;
    auto& p = rig.pop;
    p.lanConnectEnabled = true;
    p.setState (6);
    std::vector<engine::DiscoveredPeer> many;
    // The modulo keeps ids and addresses in range, so each id turns up four times with different
    // ports and the entries are not merged. Every third name is empty to mix in unnamed rows.
    for (int i = 0; i < 1000; ++i)
        many.push_back (lanPeer (i % 250, (juce::uint16) (40000 + i), kPairNow, i % 3 == 0 ? "" : "\xe2\x9c\xa8"));
    // The cutoff equals the peers' last-seen time, and the buttons below still show: a peer
    // exactly on the cutoff is fresh.
    p.setLanPeers (many, kPairNow);
    EXPECT_EQ (p.lanPeers.size(), 1000u);
    EXPECT_EQ (p.cardHeight (6), 504);
    EXPECT_EQ (visibleControls (p), "lan0,lan1,lan2,lan3,lan4");
    // Painting is run for its own sake here; the width only confirms that an image came back.
    const auto image = snapshot (p);
    EXPECT_EQ (image.getWidth(), 1000);
}

// Ages are whole minutes, with less than one shown as "just now": 59 seconds is below that and 61
// seconds gives 1. A time of zero means unknown and drops the age from the text. Longer spans stay
// in minutes, so 61 minutes is not turned into an hour.
TEST (PairPopoverPeers, StatusLinesAndPills)
{
    struct Case
    {
        bool offline;
        juce::int64 since;
        const char* text;
    };
    const Case cases[] = {
        { false, kPairNow - 59000, "joined just now" },
        { false, kPairNow - 61000, "joined 1 min ago" },
        { false, 0, "connected" },
        { false, kPairNow + 3600000, "joined just now" }, // a join in the future
        { true, 0, "offline \xc2\xb7 playing from cache" },
        { true, kPairNow - 59000, "offline just now \xc2\xb7 playing from cache" },
        { true, kPairNow - 61 * 60000, "last seen 61 min ago \xc2\xb7 playing from cache" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (Pop::peerStatusText (peerRow ("Ana", 1, c.offline, false, c.since), kPairNow), utf8Text (c.text))
            << c.text;

    // A pill shows a number only for a finite, positive round trip. 0.4 appears as 1ms and not as
    // 0ms, 12.5 goes up to 13, and the last value is too large for a 32-bit int, so the text must
    // not pass through one.
    const std::pair<double, const char*> pills[] = {
        { 0.4, "live \xc2\xb7 1ms" },
        { 0.0, "live" },
        { -3.0, "live" },
        { 12.5, "live \xc2\xb7 13ms" },
        { std::numeric_limits<double>::quiet_NaN(), "live" },
        { std::numeric_limits<double>::infinity(), "live" },
        { 1.0e12, "live \xc2\xb7 1000000000000ms" },
    };
    for (const auto& [rtt, text] : pills)
        EXPECT_EQ (Pop::rttPillText (rtt), utf8Text (text)) << rtt;
}

// Button pairs are handed out by counting offline rows, not all rows. Ana is connected and takes
// none, so pair 1 belongs to Bo in the third row, and the last two of the seven offline peers get
// no buttons.
TEST (PairPopoverPeers, RowButtonsServeTheFirstFiveOfflineRows)
{
    PairRig rig (1000, 1400);
    auto& p = rig.pop;
    std::vector<Pop::PeerRow> rows { peerRow ("Host", 0, true, true), peerRow ("Ana", 1, false),
                                     peerRow ("Bo", 2, true, false) };
    for (int i = 0; i < 5; ++i)
        rows.push_back (peerRow ("Extra", 3 + i, true, true));
    p.setPeerRows (rows);
    p.setState (5); // row buttons belong to hosting and paired only
    EXPECT_EQ (visibleControls (p), "cancel");
    p.setState (3);
    EXPECT_EQ (visibleControls (p), "addPeer,copy,end,newCode,pause,reconnect0,reconnect1,reconnect2,reconnect3,"
                                    "reconnect4,remove0,remove1,remove2,remove3,remove4");
    EXPECT_EQ (p.peerReconnectButtons[0].getText(), "Reconnect");
    EXPECT_EQ (p.peerReconnectButtons[0].getVariant(), widgets::KSButton::Variant::primary);
    // Bo cannot simply be reconnected, so the button offers a new invitation and is styled as the
    // lesser action. It still raises the same reconnect callback.
    EXPECT_EQ (p.peerReconnectButtons[1].getText(), "Re-invite");
    EXPECT_EQ (p.peerReconnectButtons[1].getVariant(), widgets::KSButton::Variant::secondary);

    // Across the connected row the second offline row's buttons sit 120 px below the first's.
    const auto card = p.cardBounds();
    auto& remove0 = p.peerRemoveButtons[0];
    // The list begins 152 below the card's top and the button 36 below that, again aligned by its
    // right edge.
    EXPECT_EQ (remove0.getBounds(), juce::Rectangle<int> (card.getX() + 526 - remove0.getIdealWidth(),
                                                          card.getY() + 152 + 36, remove0.getIdealWidth(), 28));
    // Host is in row 0 and Bo in row 2, so the distance is two rows of 60.
    EXPECT_EQ (p.peerRemoveButtons[1].getY() - remove0.getY(), 120);
    EXPECT_EQ (p.peerReconnectButtons[1].getRight(), p.peerRemoveButtons[1].getX() - 6);

    p.peerReconnectButtons[1].onClick();
    p.peerRemoveButtons[1].onClick();
    p.peerRemoveButtons[0].onClick(); // slot 0 is this instance: nothing
    p.peerReconnectButtons[0].onClick();
    // The callbacks carry the peer's slot, not the button's index: pair 1 reports slot 2. The
    // click on the first Remove has left no line.
    EXPECT_EQ (rig.take(), "reconnect:2|remove:2|reconnect:0");

    p.setState (1);
    // Hosting has more content above the list, so it starts at 272 instead of 152 and the buttons
    // move down with it.
    EXPECT_EQ (p.peerRemoveButtons[0].getY(), p.cardBounds().getY() + 272 + 36);
    p.setPeerRows ({ peerRow ("Ana", 1, false) }); // no offline rows left
    EXPECT_EQ (visibleControls (p), "cancel,copyCode,hostNewCode");
    // No row stands behind this button any more, so its handler must find that out instead of
    // using the slot it served before.
    p.peerReconnectButtons[0].onClick();
    EXPECT_EQ (rig.take(), "");
}
} // namespace
