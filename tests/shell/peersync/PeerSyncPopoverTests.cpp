// The per-peer lane popover: card placement, the offset text and nudges, the actions by lane state, the order of
// a button's callbacks, byte sizes, the cloud line and the presses outside the card.

#include "shell/RegionTestSupport.h"
#include "shell/peersync/PeerSyncPopover.h"

#include <limits>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
// Drives a popover directly, without a desktop window, and checks its geometry, texts, painting
// and the callbacks it raises. Tests set the popover's public fields, call open() to refresh and
// lay it out, then act through press() or by invoking a control's own handler. The rig's callbacks
// append to two logs, raised for actions and offsets for beat values, so a test can check order as
// well as content. Each rig belongs to one test, but its logs grow until that test clears them.
const juce::String minus = juce::String::fromUTF8 ("\xe2\x88\x92");

struct PopoverRig
{
    shell::PeerSyncPopover pop;
    juce::StringArray raised;
    std::vector<double> offsets;

    PopoverRig()
    {
        pop.setSize (800, 600);
        pop.applyTokens (&t);
        pop.slot = 2;
        pop.peerName = "Ada";
        pop.onOffsetChanged = [this] (int slot, double beats)
        {
            EXPECT_EQ (slot, 2);
            offsets.push_back (beats);
        };
        pop.onReconnect = [this] (int) { raised.add ("reconnect"); };
        pop.onEndWithPeer = [this] (int) { raised.add ("end"); };
        pop.onResync = [this] (int) { raised.add ("resync"); };
        pop.onRemoveLane = [this] (int) { raised.add ("remove"); };
        pop.onCreateProcessedCopy = [this] (int) { raised.add ("copy"); };
        // Records visibility at the moment of the callback, so a plain "dismissed" proves the card
        // was hidden before onDismissed ran.
        pop.onDismissed = [this] { raised.add (pop.isVisible() ? "dismissed-visible" : "dismissed"); };
        pop.onSendToggled = [this] (int, bool on) { raised.add (on ? "send-on" : "send-off"); };
    }

    // Action flags must be set before this call, because refreshActions() derives the buttons from
    // them. Layout comes last, once the anchor is in place.
    void open (int ax, int ay)
    {
        pop.anchorX = ax;
        pop.anchorY = ay;
        pop.refreshActions();
        pop.setVisible (true);
        pop.layoutControls();
    }

    // Calls mouseDown on the popover itself, so hit testing and child components are bypassed; p
    // is in the popover's own coordinates.
    void press (juce::Point<int> p) { pop.mouseDown (mouseAt (pop, (float) p.x, (float) p.y)); }
};

TEST (PeerSyncPopover, CardHangsFromTheAnchorAndStaysEightInside)
{
    PopoverRig rig;
    struct Case
    {
        int ax, ay;
        juce::Point<int> card;
    };
    // The card sits 24 px left of the anchor and 12 px below it, then is clamped. In the 800 by
    // 600 popover a 252 by 326 card can reach x 540 and y 266 at most. Anchor x 31 gives 7, one
    // pixel short of the margin, so it becomes 8.
    for (const auto& c : { Case { 300, 100, { 276, 112 } }, Case { 20, -30, { 8, 8 } }, Case { 790, 590, { 540, 266 } },
                           Case { 31, 100, { 8, 112 } } })
    {
        rig.open (c.ax, c.ay);
        EXPECT_EQ (rig.pop.cardBounds(), juce::Rectangle<int> (c.card.x, c.card.y, 252, 326)) << c.ax << "," << c.ay;
    }
    rig.open (300, 100);
    EXPECT_EQ (rig.pop.sendChip.getPosition(), juce::Point<int> (288, 152));
    EXPECT_EQ (rig.pop.reconnectButton.getY(), 112 + 136);
    EXPECT_EQ (rig.pop.processedCopyButton.getY(), 112 + 204);
}

TEST (PeerSyncPopover, OffsetTextAndWholeBarNudgesWithinTwoHundredFiftySixBars)
{
    struct Text
    {
        double beats;
        juce::String text;
    };
    // Four beats make a bar: 2 beats read as 0.50 bars, while whole bars drop the decimals.
    // Negative values carry the U+2212 minus sign, not a hyphen, and non-finite ones read as no
    // offset.
    for (const auto& c : { Text { 0.0, "in sync" }, Text { 2.0, "+0.50 bars" }, Text { -4.0, minus + "1 bar" },
                           Text { 8.0, "+2 bars" }, Text { std::numeric_limits<double>::quiet_NaN(), "in sync" },
                           Text { std::numeric_limits<double>::infinity(), "in sync" } })
        EXPECT_EQ (shell::PeerSyncPopover::formatOffset (c.beats), c.text) << c.beats;

    PopoverRig rig;
    rig.open (300, 100);
    struct Nudge
    {
        double from;
        bool plus;
        double to;
    };
    // A nudge lands on a whole bar: from 2 beats, plus gives 8, not 6. The limit is 256 bars, 1024
    // beats, and NaN counts as 0. The -1024 case also shows that the callback runs when the value
    // cannot move, since the last logged offset before it was 1024.
    for (const auto& n : { Nudge { 2.0, true, 8.0 }, Nudge { 1022.0, true, 1024.0 }, Nudge { 1024.0, true, 1024.0 },
                           Nudge { -1024.0, false, -1024.0 }, Nudge { 0.0, false, -4.0 },
                           Nudge { std::numeric_limits<double>::quiet_NaN(), true, 4.0 } })
    {
        rig.pop.offsetBeats = n.from;
        rig.press ((n.plus ? rig.pop.plusBounds() : rig.pop.minusBounds()).getCentre());
        // Calling back() on an empty vector is undefined, so the test must stop here if nothing
        // was logged.
        ASSERT_FALSE (rig.offsets.empty());
        EXPECT_EQ (rig.offsets.back(), n.to) << n.from;
        EXPECT_EQ (rig.pop.offsetBeats, n.to);
    }
    rig.press (rig.pop.resetBounds().getCentre());
    EXPECT_EQ (rig.offsets.back(), 0.0);
    EXPECT_TRUE (rig.pop.isVisible());
}

TEST (PeerSyncPopover, ActionsFollowTheLaneStateAndEachButtonRaisesThenHidesThenDismisses)
{
    PopoverRig rig;
    rig.pop.offline = true;
    rig.pop.canReconnect = true;
    rig.open (300, 100);
    EXPECT_EQ (rig.pop.reconnectButton.getText(), "Reconnect");
    EXPECT_TRUE (rig.pop.reconnectButton.isEnabled());
    EXPECT_FALSE (rig.pop.endButton.isEnabled());
    EXPECT_TRUE (rig.pop.removeLaneButton.isVisible());
    EXPECT_FALSE (rig.pop.resyncButton.isVisible());
    EXPECT_EQ (rig.pop.statusLine(), "This lane is offline");

    rig.pop.canReconnect = false;
    rig.pop.refreshActions();
    EXPECT_EQ (rig.pop.reconnectButton.getText(), "Re-invite");

    rig.pop.offline = false;
    rig.pop.resyncEnabled = true;
    rig.pop.refreshActions();
    // canReconnect is still false here, so the "Re-invite" caption depends on the lane being
    // offline as well.
    EXPECT_EQ (rig.pop.reconnectButton.getText(), "Reconnect");
    EXPECT_FALSE (rig.pop.reconnectButton.isEnabled());
    EXPECT_TRUE (rig.pop.resyncButton.isVisible());
    EXPECT_TRUE (rig.pop.resyncButton.isEnabled());
    EXPECT_FALSE (rig.pop.removeLaneButton.isVisible());
    EXPECT_EQ (rig.pop.statusLine(), "Already connected");
    EXPECT_EQ (rig.pop.sendChip.getLabel(), "Send to Ada");
    EXPECT_EQ (rig.pop.receiveChip.getLabel(), "Receive from Ada");

    for (auto* button : { &rig.pop.resyncButton, &rig.pop.endButton, &rig.pop.processedCopyButton })
    {
        rig.raised.clear();
        rig.pop.setVisible (true);
        button->onClick();
        // Two entries mean the button's own action came first and the dismissal second, with
        // nothing else raised. A missing entry fails cleanly, as StringArray returns an empty
        // string for an index out of range.
        EXPECT_EQ (rig.raised.size(), 2) << button->getText();
        EXPECT_EQ (rig.raised[1], "dismissed") << button->getText();
        EXPECT_FALSE (rig.pop.isVisible());
    }

    // The switches do not close the card.
    rig.raised.clear();
    rig.pop.setVisible (true);
    rig.pop.sendChip.onToggle (false);
    EXPECT_EQ (rig.raised, juce::StringArray ("send-off"));
    EXPECT_FALSE (rig.pop.sending);
    EXPECT_TRUE (rig.pop.isVisible());
}

TEST (PeerSyncPopover, PressesOutsideTheCardCloseItAndInsideDoNothing)
{
    PopoverRig rig;
    rig.open (300, 100);
    // The popover claims points beyond the card too; otherwise an outside press would never reach
    // it to close it.
    EXPECT_TRUE (rig.pop.hitTest (1, 1));
    // This is (402, 362), a point inside the card that triggers no action.
    rig.press (rig.pop.cardBounds().getCentre().withY (rig.pop.cardBounds().getY() + 250));
    EXPECT_TRUE (rig.pop.isVisible());
    EXPECT_TRUE (rig.raised.isEmpty());
    rig.press ({ 5, 5 });
    EXPECT_FALSE (rig.pop.isVisible());
    EXPECT_EQ (rig.raised, juce::StringArray ("dismissed"));
}

TEST (PeerSyncPopover, ByteSizesAndTheCloudLine)
{
    struct Case
    {
        std::int64_t bytes;
        const char* text;
    };
    // Any non-zero size shows at least 1 KB, so 300 bytes do not read as nothing. Kilobytes are
    // whole, 1536 giving 2, while 1.5 GB keeps its decimal.
    for (const auto& c : { Case { 0, "0 MB" }, Case { -5, "0 MB" }, Case { 300, "1 KB" }, Case { 1536, "2 KB" },
                           Case { 1048576, "1 MB" }, Case { 1610612736, "1.5 GB" }, Case { 2147483648, "2 GB" } })
        EXPECT_EQ (shell::PeerSyncPopover::formatByteSize (c.bytes), c.text) << c.bytes;

    PopoverRig rig;
    rig.open (300, 100);
    EXPECT_EQ (rig.pop.cloudLine(), "Cloud not set up");
    rig.pop.cloudDoneBytes = 1;
    rig.pop.cloudTotalBytes = 5368709120;
    EXPECT_EQ (rig.pop.cloudLine(), juce::String::fromUTF8 ("1 KB of 5 GB \xc2\xb7 0%"));
    // A tiny progress still shows a 6 px bar in the warning colour.
    const auto image = snapshotOver (rig.pop, juce::Colours::black);
    const auto card = rig.pop.cardBounds();
    // The sample covers x 13 to 16 of the card, within the minimum bar; one byte of 5 GB drawn to
    // scale would be far less than a pixel.
    EXPECT_TRUE (anyPixelNear (image, { card.getX() + 13, card.getY() + 292, 4, 4 }, t.warning, 10));
    // From x 30 on the track must be free of the warning colour, which shows the bar is short and
    // not full.
    EXPECT_FALSE (anyPixelNear (image, { card.getX() + 30, card.getY() + 292, 4, 4 }, t.warning, 10));
}
} // namespace
