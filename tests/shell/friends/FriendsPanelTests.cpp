// The friends panel: its rows from a model, the card's geometry and controls, the invite request and its
// duplicate check, the input that serves rows without buttons, the avatars, and sheets of the painted card
// with 0, 1 and 40 friends in the default and the light theme.

#include "shell/ShellTestSupport.h"
#include "shell/friends/FriendsPanel.h"
#include "tokens/Tokens.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::shell
{
namespace
{
using Panel = FriendsPanel;

// The optional texts default to empty, so a test names only what it is about. The fixed time keeps
// entries the same from run to run.
Panel::FriendEntry panelEntry (const juce::String& id, const juce::String& name, const juce::String& nickname = {},
                               const juce::String& handle = {}, const juce::String& status = {})
{
    Panel::FriendEntry e;
    e.id = id;
    e.displayName = name;
    e.nickname = nickname;
    e.handle = handle;
    e.status = status;
    e.sinceMs = 1700000000000;
    return e;
}

// Writes each row as its kind's number, a colon and the title, with a slash and the subtitle only
// if there is one, so a whole list compares as one string. A row's disambiguator is not part of it
// and has to be checked separately.
juce::String describe (const std::vector<Panel::Row>& rows)
{
    juce::StringArray parts;
    for (const auto& r : rows)
        parts.add (juce::String (r.kind) + ":" + r.title +
                   (r.subtitle.isNotEmpty() ? "/" + r.subtitle : juce::String()));
    return parts.joinIntoString ("|");
}

Panel::Model signedIn()
{
    Panel::Model m;
    m.signedIn = true;
    return m;
}

TEST (FriendsPanel, RowsFollowTheModelTheFilterAndTheSearch)
{
    Panel panel;
    {
        // A signed-out model may still carry friends. None of them may show: the list holds only
        // the note and the button to the settings.
        auto m = signedIn();
        m.signedIn = false;
        m.friends.push_back (panelEntry ("1", "Ann"));
        panel.setModel (m);
        EXPECT_EQ (describe (panel.getRows()), "7:Friends live on your account./Sign in to see your friends list and "
                                               "session invites.|8:Open account settings");
    }
    panel.setModel (signedIn());
    EXPECT_EQ (describe (panel.getRows()),
               "6:No friends yet./Add someone from your session, or share an invite code.|0:Add a friend|9:Copy a "
               "friend invite code|9:Redeem a friend code from clipboard");
    {
        auto m = signedIn();
        // Refreshing wins over an error text, and its row stands above the first heading instead
        // of replacing the sections.
        m.refreshing = true;
        m.errorText = "hidden";
        panel.setModel (m);
        EXPECT_EQ (panel.getRows()[0].title, "Refreshing your friends list...");
        EXPECT_EQ (panel.getRows()[1].kind, Panel::headerRow);
    }

    auto m = signedIn();
    m.invites.push_back ({ "inv-1", "Bea" });
    // This peer's account id is that of the friend Cy below, so the session section shows the
    // friend's state, its first letter lowered, instead of offering to add him.
    m.sessionPeers.push_back ({ 1, "Cy", "3" });
    // Without an account id the peer cannot be matched to a friend, so the row offers to add Sam
    // although a friend goes by that name too.
    m.sessionPeers.push_back ({ 2, "Sam", "" });
    // Lane 2 is already listed, so this entry adds no second row, whatever its name.
    m.sessionPeers.push_back ({ 2, "Sam again", "" }); // the same lane twice
    m.friends.push_back (panelEntry ("3", "Cy", {}, {}, "Invited, waiting"));
    // A nickname becomes the title and moves the display name to the subtitle. The next friend has
    // no display name, so the subtitle says that no username is set.
    m.friends.push_back (panelEntry ("4", "Dee", "Dede"));
    m.friends.push_back (panelEntry ("5", "", "Sam", "s-1"));
    m.blocked.push_back (panelEntry ("9", "Eve"));
    panel.setModel (m);
    EXPECT_EQ (describe (panel.getRows()),
               "0:Session invites (1)|1:Bea invites you to a session|0:In this session|3:Cy/invited, waiting|2:Add Sam "
               "(lane 2) as a friend|0:Friends (3)|4:Cy/Invited, waiting|4:Dede/Dee|4:Sam/No username set yet|0:Add "
               "a friend|9:Copy a friend invite code|9:Redeem a friend code from clipboard|0:Blocked|5:Eve");
    // Row 8 is the friend Sam, counting headings from 0. The handle tells that friend apart from
    // the peer of the same name.
    EXPECT_EQ (panel.getRows()[8].disambiguator, "s-1") << "a friend named like a peer shows its handle";

    // The search ignores case and looks at nicknames, as this friend has no display name to match.
    // Headings stay and keep their full counts, so Friends still says 3 above one row, while the
    // section for adding friends goes.
    panel.setSearchText ("sam");
    EXPECT_EQ (describe (panel.getRows()), "0:Session invites (1)|0:In this session|2:Add Sam (lane 2) as a "
                                           "friend|0:Friends (3)|4:Sam/No username set yet|0:Blocked");
    panel.setSearchText ("nobody");
    EXPECT_EQ (panel.getRows().back().title, "No matching names");
    panel.setSearchText ({});

    const struct
    {
        int filter;
        Panel::Model model;
        const char* last;
    } filters[] = { { Panel::filterInvites, signedIn(), "No session invites" },
                    { Panel::filterBlocked, signedIn(), "No blocked accounts" },
                    { Panel::filterFriends, signedIn(), "Redeem a friend code from clipboard" } };
    for (const auto& f : filters)
    {
        Panel p;
        p.setModel (f.model);
        // The controls are reached by their child index, with the filter box at 1. A control added
        // before it shifts the indices here and in the layout test.
        auto* box = dynamic_cast<juce::ComboBox*> (p.getChildComponent (1));
        ASSERT_NE (box, nullptr);
        // The synchronous notification makes the change take effect before the next line reads the
        // rows; an asynchronous one would wait for the message loop.
        box->setSelectedId (f.filter, juce::sendNotificationSync);
        EXPECT_EQ (p.getRows().back().title, f.last) << f.filter;
    }
}

TEST (FriendsPanel, CardListAndControlsSitWhereTheLayoutPutsThem)
{
    Panel panel;
    auto m = signedIn();
    m.selfName = "Ann";
    panel.setModel (m);
    panel.setBounds (0, 0, 1000, 700);
    panel.setOpen (true);
    // The card ends 16 from the right, 584 + 400 = 984, and its bottom lies at 76 + 540 = 616. The
    // list stops 2 above that bottom, at 236 + 378 = 614.
    EXPECT_EQ (panel.getCardBounds(), juce::Rectangle<int> (584, 76, 400, 540));
    EXPECT_EQ (panel.getListBounds(), juce::Rectangle<int> (584, 236, 400, 378));
    EXPECT_EQ (panel.getChildComponent (0)->getBounds(), juce::Rectangle<int> (596, 162, 376, 28));
    EXPECT_EQ (panel.getChildComponent (2)->getBounds(), juce::Rectangle<int> (888, 196, 84, 28));
    // The filter box takes what the button to its right leaves: 596 + 284 = 880, then a gap of 8
    // up to 888. Both ends of that line keep 12 from the card's sides.
    EXPECT_EQ (panel.getChildComponent (1)->getBounds(), juce::Rectangle<int> (596, 196, 284, 28));
    EXPECT_EQ (panel.getChildComponent (3)->getBounds(), juce::Rectangle<int> (922, 82, 56, 24));

    Panel out;
    out.setBounds (0, 0, 1000, 700);
    out.setOpen (true);
    EXPECT_EQ (out.getCardBounds().getHeight(), 148);
    // The signed-out card is shorter but keeps the same bottom edge, 468 + 148 = 616, so it
    // shrinks from the top.
    EXPECT_EQ (out.getCardBounds().getY(), 468);
    EXPECT_FALSE (out.getChildComponent (0)->isVisible());
    EXPECT_TRUE (out.getChildComponent (3)->isVisible());
    // Outside the card the panel refuses the hit, so the mouse reaches whatever lies beneath
    // although the panel covers the whole area.
    EXPECT_FALSE (out.hitTest (10, 10));
    EXPECT_TRUE (out.hitTest (600, 500));
}

TEST (FriendsPanel, InviteIsAskedFirstForAFriendAlreadyHereOrInvited)
{
    Panel panel;
    auto m = signedIn();
    m.friends.push_back (panelEntry ("3", "Cy"));
    m.friends.push_back (panelEntry ("4", "Dee", {}, {}, "Invited, waiting"));
    m.friends.push_back (panelEntry ("5", "Eli"));
    m.sessionPeers.push_back ({ 1, "Cy", "3" });
    panel.setModel (m);
    juce::StringArray invited, asked;
    panel.onInviteToSession = [&] (const juce::String& id) { invited.add (id); };
    panel.onDuplicateInvite = [&] (const juce::String&, const juce::String& reason) { asked.add (reason); };
    // Friend 3 is held back because a session peer has that id, and friend 4 because of the status
    // text, whose first letter is lowered for the reason. Friend 5 goes straight through. Id 99 is
    // no friend and raises neither callback.
    for (const auto* id : { "3", "4", "5", "99" })
        panel.requestSessionInvite (id);
    EXPECT_EQ (invited, juce::StringArray ("5"));
    EXPECT_EQ (asked, juce::StringArray ("Cy is already in this session", "Dee is already invited, waiting"));

    panel.setBounds (0, 0, 1000, 700);
    panel.setOpen (true);
    auto* invite = panel.findRowButton ("invite:5:0");
    ASSERT_NE (invite, nullptr);
    // The row's button ends in the same callback as the direct request, so friend 5 is now in the
    // list twice.
    invite->onClick();
    EXPECT_EQ (invited.size(), 2);

    m.invitingFriendId = "5";
    panel.setModel (m);
    // The button is looked up again after setModel, since the pointer from before need not outlive
    // a change of rows.
    invite = panel.findRowButton ("invite:5:0");
    ASSERT_NE (invite, nullptr);
    EXPECT_EQ (invite->getButtonText(), "Sending...");
    // One invite under way blocks the others: friend 3's button is off while friend 5's says that
    // it is sending.
    EXPECT_FALSE (panel.findRowButton ("invite:3:0")->isEnabled());
}

// An avatar has 5 by 5 cells stored row by row, where column 4 repeats column 0 and column 3
// repeats column 1. The middle column has no partner.
TEST (FriendsPanel, AvatarsAreMirroredAndSeededByTheLowByteOfEachUnit)
{
    for (const auto* seed : { "", "seed-1001", "A", "someone" })
    {
        const auto a = Panel::makeAvatar (juce::String::fromUTF8 (seed));
        for (int r = 0; r < 5; ++r)
        {
            EXPECT_EQ (a.cells[(size_t) (5 * r)], a.cells[(size_t) (5 * r + 4)]);
            EXPECT_EQ (a.cells[(size_t) (5 * r + 1)], a.cells[(size_t) (5 * r + 3)]);
        }
        EXPECT_TRUE (a.cellColour.isOpaque());
    }
    // An empty seed is replaced by the word "seedless", so both give the same cells and the same
    // tile colour.
    const auto empty = Panel::makeAvatar ({});
    const auto seedless = Panel::makeAvatar ("seedless");
    EXPECT_EQ (empty.cells, seedless.cells);
    EXPECT_EQ (empty.tileColour, seedless.tileColour);
    // Only the low byte of each character counts: 0x0141 leaves 0x41, which is the letter A.
    EXPECT_EQ (Panel::makeAvatar ("A").cells, Panel::makeAvatar (juce::String::charToString (0x0141)).cells);
}

TEST (FriendsPanel, SheetsWithNoneOneAndFortyFriendsInBothThemes)
{
    const auto folder = testing::renderedSheetFolder ("friends-panel-sheets");
    // Two themes and three counts give six sheets. Count and theme number are both in the file
    // name, so none overwrites another.
    for (const auto theme : { tokens::kDefaultTheme, tokens::ThemeId::daylight })
        for (const int count : { 0, 1, 40 })
        {
            Panel panel;
            auto m = signedIn();
            m.selfName = "Ann Example";
            m.selfAvatarSeed = "seed-ann";
            m.invites.push_back ({ "inv-1", "Bea" });
            m.sessionPeers.push_back ({ 1, "Cy", "" });
            // Every third friend, from the first, has a nickname. The waiting one is number 1, so
            // it appears only on the sheets with 40.
            for (int i = 0; i < count; ++i)
                m.friends.push_back (panelEntry (juce::String (1000 + i), "Friend " + juce::String (i),
                                                 i % 3 == 0 ? "Nick " + juce::String (i) : juce::String(),
                                                 "h" + juce::String (i), i == 1 ? "Invited, waiting" : juce::String()));
            m.blocked.push_back (panelEntry ("9", "Eve"));
            panel.setModel (m);
            panel.setBounds (0, 0, 520, 720);
            panel.applyTokens (&tokens::tokensForTheme (theme));
            panel.setOpen (true);
            const auto image = panel.createComponentSnapshot (panel.getLocalBounds(), true, 1.0f);
            const auto& t = tokens::tokensForTheme (theme);
            const auto card = panel.getCardBounds();
            // A point just under the card's top edge has to show the plain card colour. The alpha
            // is forced to full, so the comparison is about colour alone.
            EXPECT_EQ (image.getPixelAt (card.getX() + 40, card.getY() + 3).withAlpha (1.0f), t.surface0) << count;
            EXPECT_TRUE (testing::writePng (image, folder.getChildFile ("friends-" + juce::String (count) + "-" +
                                                                        juce::String ((int) theme) + ".png")));
            if (count == 40)
            {
                // The headings, the invite and the other sections add rows to the 40 friends,
                // which makes the list long enough to scroll by a full page.
                EXPECT_GT (panel.getRows().size(), 40u);
                const auto before = panel.getScrollOffset();
                panel.keyPressed (juce::KeyPress (juce::KeyPress::pageDownKey));
                // A page is the list's height less 30, so a strip of the old page stays in view.
                EXPECT_EQ (panel.getScrollOffset() - before, panel.getListBounds().getHeight() - 30);
            }
        }
}
} // namespace
} // namespace kestrove::rewrite::shell
