// The pairing popover as a top-level window on the test display, driven through JUCE's own event path (presses
// outside and inside the card, buttons, typing into the code field), and a sheet of every state rendered to PNGs
// in the default theme and Daylight.

#include "shell/pairing/PairFixtures.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using Pop = shell::PairPopover;

namespace
{
juce::Point<float> centreOf (const juce::Component& c)
{
    return c.getBounds().getCentre().toFloat();
}

// Types `text` and then `last` through the window's key path, as a keyboard would.
void typeThroughPeer (juce::ComponentPeer& peer, const juce::String& text, juce::KeyPress last)
{
    for (auto ch : text)
        peer.handleKeyPress (juce::KeyPress ((int) ch, {}, ch));
    peer.handleKeyPress (last);
}

TEST (PairPopoverWindow, PressesOutsideCloseInsideDoNothingAndControlsAnswer)
{
    PairRig rig;
    auto& p = rig.pop;
    p.setState (5);
    DesktopDriver desktop (p);
    ASSERT_TRUE (desktop.ready());

    const auto card = p.cardBounds();
    desktop.click ({ 10.0f, 10.0f });
    desktop.click ({ (float) card.getX() - 1.0f, (float) card.getCentreY() });
    desktop.click ({ (float) card.getRight(), (float) card.getY() + 20.0f });
    EXPECT_EQ (rig.take(), "close|close|close");
    desktop.click ({ (float) card.getX(), (float) card.getY() });                // the card's first pixel
    desktop.click ({ (float) card.getCentreX(), (float) card.getY() + 170.0f }); // card, on no control
    EXPECT_EQ (rig.take(), "");
    desktop.click (centreOf (p.cancelButton));
    EXPECT_EQ (rig.take(), "cancel");
    desktop.click (centreOf (p.closeButton));
    EXPECT_EQ (rig.take(), "close");

    // The code field takes the keyboard after a click; Return submits nothing, Connect does.
    p.setState (2);
    desktop.click (centreOf (p.codeField));
    ASSERT_TRUE (p.codeField.hasKeyboardFocus (true));
    typeThroughPeer (*p.getPeer(), "Quiet Azure Otter", juce::KeyPress (juce::KeyPress::returnKey));
    pumpMessages();
    EXPECT_EQ (p.codeField.getText(), "Quiet Azure Otter");
    EXPECT_EQ (rig.take(), "");
    desktop.click (centreOf (p.codeConnectButton));
    EXPECT_EQ (rig.take(), "join:quiet-azure-otter");

    // A danger button fires on the release inside it.
    p.setState (3);
    desktop.click (centreOf (p.endSessionButton));
    EXPECT_EQ (rig.take(), "end");
}

// The popover in one fixture state, for the sheet.
struct SheetState
{
    const char* name;
    std::function<void (Pop&)> set;
};

std::vector<SheetState> sheetStates()
{
    const auto peers = []
    {
        return std::vector<Pop::PeerRow> { peerRow ("Ana Lima", 1, false, false, kPairNow - 5 * 60000, 23.4),
                                           peerRow ("Bo", 2, true, true, kPairNow - 3 * 60000),
                                           peerRow ("Yvonne", 3, true, false, 0) };
    };
    return {
        { "chooser", [] (Pop& p) { p.setState (0); } },
        { "chooser-join-running",
          [] (Pop& p)
          {
              p.joinInFlight = true;
              p.sessionLive = true;
              p.setState (0);
              p.lanHintTimer().timerCallback();
          } },
        { "host-substate",
          [] (Pop& p)
          {
              p.setState (0);
              p.hostButton.onClick();
              p.directConnectToggle.onClick();
          } },
        { "join-substate-no-service",
          [] (Pop& p)
          {
              p.brokerConfigured = false;
              p.setState (0);
              p.joinButton.onClick();
          } },
        { "hosting-live",
          [] (Pop& p)
          {
              p.inviteSecondsLeft = 125;
              p.setState (1);
          } },
        { "hosting-expired",
          [] (Pop& p)
          {
              p.setSessionCode ({});
              p.codeStatus = 1;
              p.setState (1);
          } },
        { "hosting-streamer",
          [] (Pop& p)
          {
              p.setStreamerMode (true);
              p.setState (1);
          } },
        { "join-by-code", [] (Pop& p) { p.setState (2); } },
        { "code-rejected",
          [] (Pop& p)
          {
              p.pendingJoinCode = "quiet-azure-otter";
              p.setState (8);
          } },
        { "paired-offline-rows",
          [peers] (Pop& p)
          {
              p.setPeerRows (peers());
              p.setState (3);
          } },
        { "direct-connect-reinvite",
          [] (Pop& p)
          {
              p.setState (4);
              p.reInviteActive = true;
              p.ourLinkField.setText ("tvr1:AAAAB3NzaC1yc2EAAAADAQABAAABAQC", false);
              p.refreshControls();
              p.resized();
          } },
        { "connecting-after-30s",
          [] (Pop& p)
          {
              p.setState (5);
              p.connectHintTimer().timerCallback();
          } },
        { "lan-seven-peers",
          [] (Pop& p)
          {
              p.lanConnectEnabled = true;
              p.setState (6);
              auto seven = lanPeers (7);
              seven[1].port = 0;
              seven[3].name = {};
              p.setLanPeers (seven, kPairNow - 10000);
          } },
    };
}

TEST (PairPopoverWindow, SheetOfEveryStateInTwoThemes)
{
    const auto folder = renderedSheetFolder ("pairing");
    const std::pair<const char*, tokens::ThemeId> themes[] = { { "default", tokens::kDefaultTheme },
                                                               { "daylight", tokens::ThemeId::daylight } };
    for (const auto& [themeName, id] : themes)
    {
        const auto& theme = tokens::tokensForTheme (id);
        for (const auto& s : sheetStates())
        {
            PairRig rig (1000, 820, false);
            auto& p = rig.pop;
            p.brokerConfigured = true;
            p.sessionLive = true;
            p.setSessionCode ("quiet-azure-otter");
            p.applyTokens (&theme);
            s.set (p);
            const auto image = snapshotOver (p, theme.surface0);
            const auto card = p.cardBounds();
            // The card is there, in the theme's card colour, wherever the state put it.
            EXPECT_TRUE (coloursNear (image.getPixelAt (card.getX() + 8, card.getY() + 70), theme.surface2, 2))
                << themeName << " " << s.name;
            const auto file = folder.getChildFile (juce::String (themeName) + "-" + s.name + ".png");
            EXPECT_TRUE (writePng (image, file)) << file.getFullPathName();
        }
    }
}

// The Direct connect row, closed and open, rendered three times over into symbols/ beside the executable for a
// person to look at: the two disclosure triangles draw as different shapes (two missing-glyph boxes would not)
// and the label after them does not move when the row opens.
TEST (PairPopoverWindow, DirectConnectRowDrawsItsTwoTriangles)
{
    const auto folder = renderedSheetFolder ("symbols");
    const auto& theme = tokens::tokensForTheme (tokens::kDefaultTheme);
    std::map<bool, juce::Image> rows;
    for (bool open : { false, true })
    {
        PairRig rig (1000, 820, false);
        auto& p = rig.pop;
        p.applyTokens (&theme);
        p.setState (0);
        p.hostButton.onClick();
        if (p.directConnectOpen != open)
            p.directConnectToggle.onClick();
        ASSERT_TRUE (p.directConnectToggle.isVisible());
        ASSERT_EQ (p.directConnectOpen, open);
        rows[open] = p.createComponentSnapshot (p.directConnectToggle.getBounds(), true, 3.0f);
        const auto file =
            folder.getChildFile (juce::String ("pair-direct-connect-") + (open ? "open" : "closed") + ".png");
        EXPECT_TRUE (writePng (rows[open], file)) << file.getFullPathName();
    }

    // Where the two renderings differ: only in the triangle, left of the label.
    const auto& closed = rows[false];
    const auto& opened = rows[true];
    ASSERT_EQ (closed.getBounds(), opened.getBounds());
    juce::Rectangle<int> differs;
    for (int y = 0; y < closed.getHeight(); ++y)
        for (int x = 0; x < closed.getWidth(); ++x)
            if (closed.getPixelAt (x, y) != opened.getPixelAt (x, y))
                differs = differs.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1)
                                            : differs.getUnion (juce::Rectangle<int> (x, y, 1, 1));
    ASSERT_FALSE (differs.isEmpty()) << "the closed and open rows draw the same symbol";
    const int labelWidth = 3 * widgets::textWidthCeil (widgets::regularFont12(), "Direct connect");
    EXPECT_LT (differs.getWidth(), labelWidth / 4) << "the label moved: " << differs.toString();
}

TEST (PairPopoverWindow, NarrowOrShortEditorsDoNotBreakTheCard)
{
    for (auto size : { juce::Point<int> (400, 300), juce::Point<int> (100, 60), juce::Point<int> (0, 0) })
    {
        PairRig rig (size.x, size.y);
        auto& p = rig.pop;
        p.setPeerRows ({ peerRow ("Ana", 1, true, true) });
        for (int s : { 0, 1, 2, 3, 4, 5, 6, 8 })
        {
            p.setState (s);
            const auto card = p.cardBounds();
            EXPECT_EQ (card.getX(), (size.x - 560) / 2);
            EXPECT_GE (card.getY(), 4);
            EXPECT_LE (card.getY(), 60);
            if (size.x > 0)
            {
                EXPECT_EQ (snapshot (p).getWidth(), size.x);
            }
        }
    }
}
} // namespace
