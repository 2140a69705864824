// The pairing popover's states: titles, subtitles, card heights and positions, the controls each state shows and
// where they sit, and the rules of setState, Back and the host/join choice.

#include "shell/pairing/PairFixtures.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using Pop = shell::PairPopover;

namespace
{
// Drives a PairPopover through its fields and its buttons' onClick handlers and compares the
// texts, bounds and visibility that result. Each test builds its own PairRig, whose recorder notes
// raised callbacks as words; take() returns them joined by a bar and starts afresh. Inputs and
// apply() serve the table test, which sets up one popover per row, while the other tests step
// through several states on one popover. Flags are plain fields, so where controls or layout
// depend on them they are written before setState, or followed by refreshControls and resized.
struct Inputs
{
    // The number passed to setState: 0 chooser, 1 hosting, 2 join by code, 3 paired, 4 direct
    // connect, 5 connecting, 6 LAN browse, 8 rejected code. 7 is refused.
    int state = 0;
    int mode = 0; // entered by its button
    bool broker = true;
    bool joinInFlight = false;
    bool sessionLive = false;
    // Not a flag of the popover: apply() turns it into an onOpenFriends handler, and having that
    // handler is what lets the friends button appear.
    bool friends = false;
};

// The order matters: flags and handler first, then setState, then the mode button, because
// choosing a mode reads brokerConfigured to decide whether Direct connect starts open.
void apply (PairRig& rig, const Inputs& in)
{
    auto& p = rig.pop;
    p.brokerConfigured = in.broker;
    p.joinInFlight = in.joinInFlight;
    p.sessionLive = in.sessionLive;
    if (in.friends)
        p.onOpenFriends = [&rig] { rig.raised.add ("friends"); };
    p.setState (in.state);
    if (in.mode == 1)
        p.hostButton.onClick();
    if (in.mode == 2)
        p.joinButton.onClick();
}

TEST (PairPopoverStates, TitleSubtitleHeightPlacementAndControls)
{
    // The titles hold UTF-8 bytes such as the middle dot, which juce::String's plain char
    // constructor does not decode.
    const auto u = [] (const char* s) { return juce::String::fromUTF8 (s); };
    struct Case
    {
        Inputs in;
        const char* title;
        // Only the beginning of the expected subtitle, since it is compared with startsWith.
        const char* subtitle;
        int height;
        // Card top once the editor is 300 high. The card keeps 12 px below it, within the limits 4
        // and 60: height 246 gives 300 - 246 - 12 = 42, height 220 gives 68 and so 60, height 290
        // gives -2 and so 4.
        int topIn300;
        // Names in alphabetical order, joined by commas. The close button is not among them and
        // has its own check in the loop.
        const char* visible;
    };
    // The rows with live session and friends set show that those two buttons appear in states 0
    // and 1 but not in 2 or 5. In the chooser they add 80 px and a running join 46, so 340 becomes
    // 466. The connecting subtitle is split into two literals because a hex escape would otherwise
    // swallow the digit 5 after it.
    const Case cases[] = {
        { { 0 },
          "Pair",
          "Your session is live. Host to invite someone, or join a session they started.",
          340,
          4,
          "browseLan,host,join" },
        { { 0, 0, true, true, true, true },
          "Pair",
          "Your session is live.",
          466,
          4,
          "browseLan,cancelJoin,end,friends,host,join" },
        { { 0, 1 },
          "Pair \xc2\xb7 host a session",
          "Connect via server and share your code, or open Direct connect",
          286,
          4,
          "back,copyCode,dcToggle,hostNewCode" },
        { { 0, 1, false },
          "Pair \xc2\xb7 host a session",
          "Connect via server",
          592,
          4,
          "back,copyCode,copyLink,createLink,dcToggle,ourLink,pasteUse,theirLink" },
        { { 0, 2 },
          "Pair \xc2\xb7 join a session",
          "Connect via server with a code they sent you, or open Direct connect below.",
          246,
          42,
          "back,dcToggle,joinConnect,joinField" },
        { { 0, 2, false },
          "Pair \xc2\xb7 join a session",
          "Connect via server",
          592,
          4,
          "back,copyLink,createLink,dcToggle,ourLink,pasteUse,theirLink" },
        { { 1 },
          "Pair \xc2\xb7 host a session",
          "Share this code so your collaborator can request to join.",
          300,
          4,
          "cancel,copyCode,hostNewCode" },
        { { 1, 0, true, true, true, true },
          "Pair \xc2\xb7 host a session",
          "Share this code",
          380,
          4,
          "cancel,copyCode,end,friends,hostNewCode" },
        { { 2, 0, true, true, true, true },
          "Pair \xc2\xb7 joining",
          "Paste a session code to join.",
          220,
          60,
          "codeConnect,codeField" },
        { { 3 },
          "Paired",
          "0 peers connected. Share your code or make a new one to invite more.",
          340,
          4,
          "addPeer,copy,end,newCode,pause" },
        { { 4 },
          "Pair \xc2\xb7 direct connect",
          "Direct connect, for locked-down networks. Generate a connection link",
          360,
          4,
          "copyLink,createLink,ourLink,pasteUse,theirLink" },
        { { 5, 0, true, false, true, true },
          "Pair \xc2\xb7 connecting",
          "Negotiating connection with your collaborator. Should take 1\xe2\x80\x93"
          "5 seconds.",
          200,
          60,
          "cancel" },
        { { 6 }, "Pair \xc2\xb7 LAN browse", "Nearby Tavorine instances on this Wi-Fi.", 290, 4, "" },
        { { 8 }, "Pair \xc2\xb7 joining", "That code doesn't look right.", 240, 48, "back,codeConnect,codeField" },
    };
    for (const auto& c : cases)
    {
        // At 700 high even the tallest card here, 592, leaves 700 - 592 - 12 = 96, so the top
        // stays at 60 for the whole table. The left edge is (1000 - 560) / 2 = 220.
        PairRig rig (1000, 700);
        apply (rig, c.in);
        auto& p = rig.pop;
        const auto where = juce::String (c.in.state) + "/" + juce::String (c.in.mode) + " broker " +
                           juce::String ((int) c.in.broker) + " live " + juce::String ((int) c.in.sessionLive);
        EXPECT_EQ (p.titleText(), u (c.title)) << where;
        EXPECT_TRUE (p.subtitleText().startsWith (u (c.subtitle))) << where << ": " << p.subtitleText();
        EXPECT_EQ (p.cardHeight (p.state), c.height) << where;
        EXPECT_EQ (p.cardBounds(), juce::Rectangle<int> (220, 60, 560, c.height)) << where;
        EXPECT_EQ (visibleControls (p), c.visible) << where;
        EXPECT_TRUE (p.closeButton.isVisible());
        p.setSize (1000, 300);
        EXPECT_EQ (p.cardBounds().getY(), c.topIn300) << where;
    }
}

TEST (PairPopoverStates, SubtitleTakesTheInviteSentenceAndTheProjectSuffix)
{
    PairRig rig;
    auto& p = rig.pop;
    // 125 seconds is 2 minutes and 5 seconds, and the seconds are padded to two digits: 2:05.
    p.inviteSecondsLeft = 125;
    p.anotherSessionInProject = true;
    const auto suffix = juce::String::fromUTF8 (" \xc2\xb7 Another Tavorine session is active in this project.");
    for (int s : { 1, 3 })
    {
        p.setState (s);
        EXPECT_EQ (p.subtitleText(), "Invite expires in 2:05. Connected peers stay connected." + suffix) << s;
    }
    p.setState (5); // no code on this card: its own subtitle
    EXPECT_TRUE (p.subtitleText().startsWith ("Negotiating connection"));
    EXPECT_TRUE (p.subtitleText().endsWith (suffix));

    // Two rows, yet the subtitle below counts 1 peer: the count is of connected peers, not of
    // rows, and 1 takes the singular.
    std::vector<Pop::PeerRow> rows { peerRow ("Ana", 1, false), peerRow ("Bo", 2, true) };
    p.setPeerRows (rows);
    // A negative value means no running invite, so the subtitle falls back to the peer count.
    p.inviteSecondsLeft = -1;
    p.anotherSessionInProject = false;
    p.setState (3);
    EXPECT_EQ (p.subtitleText(), "1 peer connected. Share your code or make a new one to invite more.");
}

TEST (PairPopoverStates, ControlBoundsPerState)
{
    PairRig rig (1000, 700);
    auto& p = rig.pop;
    // Expected bounds for a button pinned by its right edge. The width comes from the button
    // itself, so the test does not depend on font metrics.
    const auto right = [] (widgets::KSButton& b, int r, int y, int h)
    { return juce::Rectangle<int> (r - b.getIdealWidth(), y, b.getIdealWidth(), h); };
    const auto left = [] (widgets::KSButton& b, int x, int y, int h)
    { return juce::Rectangle<int> (x, y, b.getIdealWidth(), h); };
    // L is the card's left edge; X and R are the content edges, 22 px inside the card on both
    // sides (220 + 22 and 220 + 560 - 22).
    const int L = 220, X = 242, R = 758;
    p.brokerConfigured = true;

    p.setState (1);
    EXPECT_EQ (p.closeButton.getBounds(), juce::Rectangle<int> (L + 516, 76, 28, 28));
    EXPECT_EQ (p.revealButton.getBounds(), juce::Rectangle<int> (L + 436, 76, 72, 28));
    EXPECT_EQ (p.copyCodeButton.getBounds(), right (p.copyCodeButton, R - 16, 156, 36));
    EXPECT_EQ (p.hostNewCodeButton.getBounds(), left (p.hostNewCodeButton, X, 288, 28));
    EXPECT_EQ (p.cancelButton.getBounds(), right (p.cancelButton, R, 288, 28));
    p.sessionLive = true;
    p.onOpenFriends = [] {};
    // Entering the same state again is what applies the two fields just written. The card grows
    // from 300 to 380, and the extra buttons are placed from its bottom edge: 390 for end, 346 for
    // friends.
    p.setState (1); // H 380
    EXPECT_EQ (p.endSessionButton.getBounds(), right (p.endSessionButton, R, 60 + 380 - 50, 28));
    EXPECT_EQ (p.friendsButton.getBounds(), right (p.friendsButton, R, 60 + 380 - 50 - 44, 28));
    p.sessionLive = false;
    p.onOpenFriends = nullptr;

    // The offer flag and the handler are both set here; the button then sits 8 px left of the LAN
    // button, so its position depends on that button's width.
    p.offerRecentSessions = true;
    p.onOpenRecentSessions = [] {};
    p.setState (0);
    EXPECT_EQ (p.browseLanButton.getBounds(), right (p.browseLanButton, R - 8, 150, 26));
    EXPECT_EQ (p.recentSessionsButton.getBounds(),
               right (p.recentSessionsButton, p.browseLanButton.getX() - 8, 150, 26));
    EXPECT_EQ (p.hostButton.getBounds(), right (p.hostButton, R - 16, 220, 36));
    EXPECT_EQ (p.joinButton.getBounds(), right (p.joinButton, R - 16, 312, 36));
    p.joinInFlight = true; // everything moves 46 px down
    p.setState (0);
    EXPECT_EQ (p.cancelJoinButton.getBounds(), right (p.cancelJoinButton, R - 10, 148, 26));
    EXPECT_EQ (p.hostButton.getY(), 266);
    p.joinInFlight = false;

    p.setState (0);
    p.hostButton.onClick();
    p.directConnectToggle.onClick(); // expand: H 612
    EXPECT_EQ (p.cardHeight (0), 612);
    EXPECT_EQ (p.backButton.getBounds(), left (p.backButton, X, 144, 26));
    EXPECT_EQ (p.hostNewCodeButton.getBounds(), right (p.hostNewCodeButton, R, 144, 26));
    EXPECT_EQ (p.copyCodeButton.getBounds(), right (p.copyCodeButton, R - 16, 204, 36));
    // Top of the Direct connect section in host mode: 276, from the Back row at 144, 40 down to
    // the code block and 92 for that block. The last button then ends at 276 + 306 + 28 = 610,
    // inside a card that ends at 672.
    const int D = 144 + 40 + 92;
    EXPECT_EQ (p.directConnectToggle.getBounds(), juce::Rectangle<int> (L + 62, D + 6, 476, 28));
    EXPECT_EQ (p.ourLinkField.getBounds(), juce::Rectangle<int> (X, D + 76, 516, 84));
    EXPECT_EQ (p.createLinkButton.getBounds(), juce::Rectangle<int> (X, D + 168, 254, 28));
    EXPECT_EQ (p.copyLinkButton.getBounds(), juce::Rectangle<int> (L + 284, D + 168, 254, 28));
    EXPECT_EQ (p.theirLinkField.getBounds(), juce::Rectangle<int> (X, D + 214, 516, 84));
    EXPECT_EQ (p.pasteUseButton.getBounds(), juce::Rectangle<int> (X, D + 306, 516, 28));
    p.directConnectToggle.onClick(); // collapse: 286, and in a short editor the card moves
    EXPECT_EQ (p.cardHeight (0), 286);
    p.setSize (1000, 640); // a short editor: the expanded card moves up, the collapsed one sits at 60
    EXPECT_EQ (p.cardBounds().getY(), 60);
    p.directConnectToggle.onClick();
    EXPECT_EQ (p.cardBounds().getY(), 640 - 612 - 12);
    p.directConnectToggle.onClick();

    // Back to the full height, so that the y values below count from a card top of 60.
    p.setSize (1000, 700);
    p.backButton.onClick();
    p.joinButton.onClick();
    p.directConnectToggle.onClick();
    // The join block takes 52 px where the host block takes 92, so the section starts at 236. Its
    // two halves also swap places: the field for their link comes first, then our own.
    const int Dj = 144 + 40 + 52, w = p.joinConnectButton.getIdealWidth();
    // The field gives way to the button: it ends at 744 - w, the button starts at 752 - w, which
    // leaves 8 px between them whatever the label's width.
    EXPECT_EQ (p.joinCodeField.getBounds(), juce::Rectangle<int> (L + 52, 190, 472 - w, 24));
    EXPECT_EQ (p.joinConnectButton.getBounds(), juce::Rectangle<int> (L + 532 - w, 188, w, 28));
    EXPECT_EQ (p.theirLinkField.getBounds(), juce::Rectangle<int> (X, Dj + 76, 516, 84));
    EXPECT_EQ (p.pasteUseButton.getBounds(), juce::Rectangle<int> (X, Dj + 168, 516, 28));
    EXPECT_EQ (p.ourLinkField.getBounds(), juce::Rectangle<int> (X, Dj + 214, 516, 84));
    EXPECT_EQ (p.createLinkButton.getBounds(), juce::Rectangle<int> (X, Dj + 306, 254, 28));

    p.setPeerRows ({ peerRow ("Ana", 1, false), peerRow ("Bo", 2, true) });
    p.setState (3); // H 400
    const int w1 = p.newCodeButton.getIdealWidth(), w2 = p.copyButton.getIdealWidth();
    EXPECT_EQ (p.newCodeButton.getBounds(), juce::Rectangle<int> (R - w1 - 12, 156, w1, 28));
    EXPECT_EQ (p.copyButton.getBounds(), juce::Rectangle<int> (R - w1 - 20 - w2, 156, w2, 28));
    // Footer top with two peer rows: 356. The buttons start at 362 and the pause switch runs from
    // 402 to 438, in a card that ends at 460.
    const int F = 60 + 152 + 120 + 24;
    EXPECT_EQ (p.endSessionButton.getBounds(), right (p.endSessionButton, R, F + 6, 28));
    EXPECT_EQ (p.addPeerButton.getBounds(), left (p.addPeerButton, X, F + 6, 28));
    EXPECT_EQ (p.pauseSyncToggle.getBounds(), juce::Rectangle<int> (X, F + 46, 280, 36));

    p.setState (4);
    // Two columns of 246 px with 24 px between them: 242 to 488 and 512 to 758. The two buttons
    // under the left one share its width, 119 + 8 + 119.
    EXPECT_EQ (p.ourLinkField.getBounds(), juce::Rectangle<int> (X, 164, 246, 150));
    EXPECT_EQ (p.theirLinkField.getBounds(), juce::Rectangle<int> (L + 292, 164, 246, 150));
    EXPECT_EQ (p.createLinkButton.getBounds(), juce::Rectangle<int> (X, 322, 119, 28));
    EXPECT_EQ (p.copyLinkButton.getBounds(), juce::Rectangle<int> (L + 149, 322, 119, 28));
    EXPECT_EQ (p.pasteUseButton.getBounds(), juce::Rectangle<int> (L + 292, 322, 246, 28));
    // Written after setState, which would clear it. A plain field write updates nothing, so
    // refreshControls and resized are called by hand, in that order.
    p.reInviteActive = true;
    p.refreshControls();
    p.resized();
    EXPECT_EQ (p.cancelReInviteButton.getBounds(), right (p.cancelReInviteButton, L + 528, 371, 24));

    p.setState (5);
    EXPECT_EQ (p.cancelButton.getBounds(), right (p.cancelButton, L + 524, 161, 28));
    p.setState (8);
    const int wc = p.codeConnectButton.getIdealWidth();
    EXPECT_EQ (p.codeField.getBounds(), juce::Rectangle<int> (L + 52, 151, 472 - wc, 26));
    EXPECT_EQ (p.codeConnectButton.getBounds(), juce::Rectangle<int> (L + 532 - wc, 150, wc, 28));
    EXPECT_EQ (p.backButton.getBounds(), left (p.backButton, X, 254, 28));
}

TEST (PairPopoverStates, SetStateEmptiesTheExchangeAndRestoresOnlyTheRejectedCode)
{
    PairRig rig;
    auto& p = rig.pop;
    // Run again before each setState, because the one before has already emptied these values and
    // the next check would pass without testing anything.
    const auto fill = [&p]
    {
        p.ourLinkField.setText ("our-link", false);
        p.theirLinkField.setText ("their-link", false);
        p.notice = "a notice";
        p.reInviteActive = true;
    };
    p.joinCodeField.setText ("typed join", false);
    p.codeField.setText ("typed code", false);
    // The repeated 4 shows that entering the current state again empties the exchange too, not
    // just a change of state.
    for (int s : { 4, 4, 2, 0, 5 })
    {
        fill();
        p.setState (s);
        EXPECT_TRUE (p.ourLinkField.isEmpty() && p.theirLinkField.isEmpty()) << s;
        EXPECT_TRUE (p.notice.isEmpty()) << s;
        EXPECT_FALSE (p.reInviteActive) << s;
    }
    EXPECT_EQ (p.codeField.getText(), "typed code");
    EXPECT_EQ (p.joinCodeField.getText(), "typed join");

    p.setState (2);
    // Connect stores the code in normalised form, here with the space turned into a hyphen. State
    // 8 later puts that stored form back, over whatever the field holds by then.
    p.codeConnectButton.onClick();
    EXPECT_EQ (p.pendingJoinCode, "typed-code");
    p.codeField.setText ("something else", false);
    p.setState (8);
    EXPECT_EQ (p.codeField.getText(), "typed-code");
}

TEST (PairPopoverStates, BackFromARejectedCodeLandsInTheJoinSubState)
{
    for (bool broker : { true, false })
    {
        PairRig rig;
        auto& p = rig.pop;
        p.brokerConfigured = broker;
        // Entered directly, with no earlier join mode, so the mode 2 seen after Back must come
        // from the Back handler itself.
        p.setState (8);
        p.backButton.onClick();
        EXPECT_EQ (p.state, 0);
        EXPECT_EQ (p.mode, 2);
        // Without a broker there is no code to type, so the join sub-state opens Direct connect at
        // once and shows the link field in place of the code field.
        EXPECT_EQ (p.directConnectOpen, ! broker);
        EXPECT_EQ (p.titleText(), juce::String::fromUTF8 ("Pair \xc2\xb7 join a session"));
        EXPECT_EQ (p.joinCodeField.isVisible(), broker);
        EXPECT_EQ (p.theirLinkField.isVisible(), ! broker);

        p.backButton.onClick(); // from the join sub-state to the chooser
        EXPECT_EQ (p.mode, 0);
        EXPECT_TRUE (p.hostButton.isVisible());
    }
}

TEST (PairPopoverStates, ChoosingTheSameModeAgainKeepsTheLinks)
{
    PairRig rig;
    auto& p = rig.pop;
    p.setState (0);
    p.hostButton.onClick();
    p.ourLinkField.setText ("our-link", false);
    p.theirLinkField.setText ("their-link", false);
    p.hostButton.onClick();
    EXPECT_EQ (p.ourLinkField.getText(), "our-link");
    EXPECT_EQ (p.theirLinkField.getText(), "their-link");
    // With no broker, host mode starts with Direct connect open and this click closes it. Finding
    // it open after joinButton shows that the new mode set it afresh instead of keeping the user's
    // choice.
    p.directConnectToggle.onClick();
    p.joinButton.onClick(); // another mode: emptied, and Direct connect follows the service again
    EXPECT_TRUE (p.ourLinkField.isEmpty() && p.theirLinkField.isEmpty());
    EXPECT_TRUE (p.directConnectOpen);
}

TEST (PairPopoverStates, ButtonsRaiseTheirCallbacksOnlyUnderTheirConditions)
{
    PairRig rig;
    auto& p = rig.pop;
    p.setState (1);
    // onClick is called directly, so visibility plays no part: cancelJoin is raised although state
    // 1 does not show that button.
    p.cancelButton.onClick();
    p.closeButton.onClick();
    p.endSessionButton.onClick();
    p.cancelJoinButton.onClick();
    EXPECT_EQ (rig.take(), "cancel|close|end|cancelJoin");

    p.onOpenRecentSessions = [&rig] { rig.raised.add ("recent"); };
    p.recentSessionsButton.onClick(); // not offered
    p.offerRecentSessions = true;
    p.recentSessionsButton.onClick();
    EXPECT_EQ (rig.take(), "recent");

    p.onOpenFriends = [&rig] { rig.raised.add ("friends"); };
    p.setState (1);
    p.friendsButton.onClick(); // the popover itself is not showing
    EXPECT_EQ (rig.take(), "");
    p.setVisible (true);
    p.friendsButton.onClick();
    // Paired has no friends button, and its handler does nothing there, so the single "friends"
    // below comes from the click made in state 1.
    p.setState (3);
    EXPECT_FALSE (p.friendsButton.isVisible());
    p.friendsButton.onClick();
    EXPECT_EQ (rig.take(), "friends");

    p.pauseSyncToggle.onChange (true);
    EXPECT_EQ (rig.take(), "pause:1");

    // Add another peer: the handler when set, else Direct connect; nothing without a free lane.
    p.onAddAnotherPeer = [&rig] { rig.raised.add ("add"); };
    p.addPeerButton.onClick();
    EXPECT_EQ (rig.take(), "add");
    p.onAddAnotherPeer = nullptr;
    // State 3 still holds from above. With neither handler nor free lane the click leaves it
    // there; with a lane it moves on to state 4.
    p.hasFreeLane = false;
    p.addPeerButton.onClick();
    EXPECT_EQ (p.state, 3);
    p.hasFreeLane = true;
    p.addPeerButton.onClick();
    EXPECT_EQ (p.state, 4);

    p.browseLanButton.onClick();
    EXPECT_EQ (p.state, 6);
    p.setState (7); // not a state
    EXPECT_EQ (p.state, 6);
}

TEST (PairPopoverStates, ReturnInTheCodeFieldsSubmitsNothing)
{
    PairRig rig;
    auto& p = rig.pop;
    p.brokerConfigured = true;
    p.setState (0);
    p.joinButton.onClick();
    p.joinCodeField.setText ("quiet-azure-otter", false);
    p.joinCodeField.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    p.setState (2);
    p.codeField.setText ("quiet-azure-otter", false);
    p.codeField.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    // Delivers queued messages first, so that a submit posted for later would also be caught.
    pumpMessages();
    EXPECT_EQ (rig.take(), "");
    // Connect fills pendingJoinCode, so an empty value shows that Return did not take that path in
    // either field.
    EXPECT_TRUE (p.pendingJoinCode.isEmpty());
}
} // namespace
