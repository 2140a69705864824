// The start screen: column geometry, the join code check and its frame, what a click takes from the clipboard,
// texts, the first-run form, the rows and their forget cross delivered after the click.

#include "shell/RegionTestSupport.h"
#include "shell/start/SessionStartBody.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
constexpr juce::int64 kNow = 1800000000000;

engine::RecentSessionEntry bodyEntry (const char* id, const char* label, juce::StringArray peers = {})
{
    engine::RecentSessionEntry e;
    e.sessionId = id;
    e.label = label;
    e.peers = peers;
    e.lastOpenedMs = kNow - 3 * 3600000;
    e.cachedBytes = 1610612736;
    return e;
}

struct StartRig
{
    shell::SessionStartBody body;
    juce::StringArray raised;

    explicit StartRig (int w = 1000, int h = 700, bool joinEnabled = true)
    {
        body.nowMs = [] { return kNow; };
        body.joinEnabled = joinEnabled;
        body.joinButton.setEnabled (joinEnabled);
        body.joinCodeField.setEnabled (joinEnabled);
        body.onJoinWithCode = [this] (juce::String code) { raised.add ("join:" + code); };
        body.onForgetRecent = [this] (juce::String id) { raised.add ("forget:" + id); };
        body.onResumeRecent = [this] (engine::RecentSessionEntry e) { raised.add ("resume:" + e.sessionId); };
        body.onOpenRecentAsReference = [this] (engine::RecentSessionEntry e) { raised.add ("ref:" + e.sessionId); };
        body.onSessionNameCommitted = [this] (juce::String name) { raised.add ("name:" + name); };
        body.onPasteLink = [this] { raised.add ("paste"); };
        body.onBrowseLan = [this] { raised.add ("lan"); };
        body.setSize (w, h);
        body.applyTokens (&t);
    }

    void setRows (std::vector<engine::RecentSessionEntry> entries)
    {
        body.recentSessions = std::move (entries);
        body.rebuildRows();
    }

    void type (const juce::String& text)
    {
        body.joinCodeField.setText (text, true);
        pumpMessages(); // the text editor reports edits through its message queue
    }

    // The text editor reports Return through its message queue.
    void pressReturn()
    {
        body.joinCodeField.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
        pumpMessages();
    }
};

TEST (SessionStartBody, ColumnGeometry)
{
    StartRig rig (1000, 700);
    rig.setRows ({ bodyEntry ("quiet-azure-otter", "Friday jam") });
    auto& b = rig.body;
    const int d = 220;
    EXPECT_EQ (b.soloButton.getBounds(),
               juce::Rectangle<int> (d + 560 - b.soloButton.getIdealWidth(), 6, b.soloButton.getIdealWidth(), 26));
    EXPECT_EQ (b.hostCard, juce::Rectangle<int> (d, 92, 274, 130));
    EXPECT_EQ (b.joinCard, juce::Rectangle<int> (d + 286, 92, 274, 130));
    EXPECT_EQ (b.hostButton.getBounds(), juce::Rectangle<int> (d + 16, 174, 242, 32));
    const int l = b.joinButton.getIdealWidth();
    EXPECT_EQ (b.joinButton.getBounds(), juce::Rectangle<int> (d + 286 + 16 + 242 - l, 174, l, 32));
    EXPECT_EQ (b.joinFieldBox, juce::Rectangle<int> (d + 302, 174, 242 - l - 8, 32));
    EXPECT_EQ (b.joinCodeField.getBounds(), juce::Rectangle<int> (d + 312, 179, 242 - l - 28, 22));
    EXPECT_EQ (b.nameBox, juce::Rectangle<int> (d, 264, 560, 32));
    EXPECT_EQ (b.sessionNameField.getBounds(), juce::Rectangle<int> (d + 10, 269, 540, 22));
    EXPECT_EQ (b.listViewport.getBounds(), juce::Rectangle<int> (d, 338, 560, 322));
    EXPECT_EQ (b.listContent.getBounds(), juce::Rectangle<int> (0, 0, 560, 52));
    EXPECT_EQ (b.rows[0]->getBounds(), juce::Rectangle<int> (0, 0, 560, 52));

    // A longer third label grows leftward from the column's right edge.
    b.soloButton.setText ("Continue this song");
    b.resized();
    EXPECT_EQ (b.soloButton.getRight(), d + 560);

    // Eight rows in a 300 px list: content 6 px narrower, scrolling vertically only.
    StartRig tall (1000, 678);
    tall.setRows (std::vector<engine::RecentSessionEntry> (8, bodyEntry ("quiet-azure-otter", "x")));
    EXPECT_EQ (tall.body.listViewport.getHeight(), 300);
    EXPECT_EQ (tall.body.listContent.getWidth(), 554);
    EXPECT_EQ (tall.body.listContent.getHeight(), 416);
    EXPECT_FALSE (tall.body.listViewport.isHorizontalScrollBarShown());
}

TEST (SessionStartBody, CodeFrameFollowsTheTypedText)
{
    struct Case
    {
        const char* typed;
        juce::Colour frame;
    };
    const Case cases[] = {
        { "", t.surface5 },
        { "quiet-az", t.surface5 },
        { "quiet-", t.surface5 },
        { "quiet--", t.surface5 },
        { "quiet-azure", t.surface5 },
        { "qu-x", t.danger },
        { "quiet1", t.danger },
        { "quiet-azure-otter", t.accent },
        { "Quiet Azure Otter", t.accent },
        { "abcdefghijklm", t.danger },
        { "quiet-azure-otter-", t.accent }, // normalisation drops the empty piece
    };
    for (const auto& c : cases)
    {
        StartRig rig;
        rig.type (c.typed);
        EXPECT_EQ (rig.body.frameColour(), c.frame) << c.typed;
        const auto image = snapshotOver (rig.body, juce::Colours::black);
        const auto box = rig.body.joinFieldBox;
        EXPECT_TRUE (coloursNear (image.getPixelAt (box.getCentreX(), box.getY()), c.frame, 4)) << c.typed;
    }
    StartRig disabled (1000, 700, false);
    disabled.body.joinCodeField.setText ("qu-x", false);
    EXPECT_EQ (disabled.body.frameColour(), t.surface4);
    disabled.body.attemptJoin();
    EXPECT_TRUE (disabled.raised.isEmpty());
}

TEST (SessionStartBody, JoinRaisesTheNormalisedCodeOrMarksTheFrame)
{
    StartRig rig;
    rig.type ("Quiet Azure Otter");
    rig.pressReturn();
    EXPECT_EQ (rig.raised.joinIntoString (" "), "join:quiet-azure-otter");

    rig.raised.clear();
    rig.type ("quiet-azure");
    rig.pressReturn();
    EXPECT_TRUE (rig.raised.isEmpty());
    EXPECT_TRUE (rig.body.joinError);
    EXPECT_EQ (rig.body.frameColour(), t.danger);
    rig.body.joinCodeField.insertTextAtCaret ("x");
    pumpMessages();
    EXPECT_FALSE (rig.body.joinError);
    EXPECT_EQ (rig.body.frameColour(), t.surface5);

    // A 10000-character paste is checked like any text: no crash, refused.
    rig.type (juce::String::repeatedString ("quiet1 ", 1430));
    rig.pressReturn();
    EXPECT_TRUE (rig.raised.isEmpty());
    rig.type (juce::String::repeatedString ("a", 10000));
    EXPECT_EQ (rig.body.frameColour(), t.danger);
}

// A click into the empty code field takes the clipboard only when it holds a share code alone.
TEST (SessionStartBody, TheCodeFieldTakesOnlyAShareCodeAloneFromTheClipboard)
{
    const std::pair<const char*, const char*> cases[] = {
        { "quiet-azure-otter", "quiet-azure-otter" },
        { "  Quiet Azure Otter\n", "Quiet Azure Otter" }, // the field submits the normalised form
        { "quiet-azure", "" },
        { "quiet-azure-otter-river", "" }, // the broker would keep the last three words
        { "join me on quiet-azure-otter please", "" },
        { "https://example.invalid/join", "" },
        { "", "" },
    };
    for (const auto& [clipboard, taken] : cases)
        EXPECT_EQ (shell::CodePasteOnClick::codeFrom (clipboard), juce::String (taken)) << clipboard;
}

TEST (SessionStartBody, TextsAndTheFirstRunForm)
{
    StartRig rig;
    auto& b = rig.body;
    EXPECT_EQ (b.hostButton.getText(), "Host session");
    EXPECT_EQ (b.hostButton.getVariant(), widgets::KSButton::Variant::primary);
    EXPECT_EQ (b.joinButton.getText(), "Join");
    EXPECT_EQ (b.soloButton.getText(), "Work solo");
    EXPECT_EQ (b.soloButton.getVariant(), widgets::KSButton::Variant::ghost);
    EXPECT_EQ (b.joinCodeField.getTextToShowWhenEmpty(), "e.g. quiet-azure-otter");
    EXPECT_EQ (b.sessionNameField.getTextToShowWhenEmpty(), utf8 ("Name this session\xe2\x80\xa6"));

    // First run: no rows, no name: no field, list or headings; the footer and cards remain.
    EXPECT_FALSE (b.sessionNameField.isVisible());
    EXPECT_FALSE (b.listViewport.isVisible());
    EXPECT_TRUE (b.nameBox.isEmpty());
    const auto first = snapshotOver (b, juce::Colours::black);
    EXPECT_FALSE (anyPixelNear (first, { 220, 240, 560, 100 }, t.textFaint, 4)); // headings
    EXPECT_FALSE (anyPixelNear (first, { 220, 264, 560, 32 }, t.surface5, 4));   // the name box
    EXPECT_TRUE (anyPixelNear (first, { 220, 674, 560, 16 }, t.textFaint, 4));   // footer line
    EXPECT_TRUE (anyPixelNear (first, b.pasteLinkArea, t.textMuted, 4));
    EXPECT_TRUE (coloursNear (first.getPixelAt (b.hostCard.getX() + 2, b.hostCard.getCentreY()),
                              t.surface2.interpolatedWith (t.accent, 0.12f), 3));
    EXPECT_TRUE (coloursNear (first.getPixelAt (b.hostCard.getX(), b.hostCard.getCentreY()), t.accent, 3));
    EXPECT_TRUE (coloursNear (first.getPixelAt (b.joinCard.getX(), b.joinCard.getCentreY()), t.surface4, 3));

    // A session name alone brings the form and the empty list's text.
    b.sessionNameField.setText ("Friday jam", false);
    b.resized();
    EXPECT_TRUE (b.sessionNameField.isVisible());
    EXPECT_TRUE (b.listViewport.isVisible());
    const auto named = snapshotOver (b, juce::Colours::black);
    EXPECT_TRUE (anyPixelNear (named, { 220, 246, 200, 14 }, t.textFaint, 4)); // "THIS SESSION"
    EXPECT_TRUE (anyPixelNear (named, { 220, 314, 200, 14 }, t.textFaint, 4)); // "RECENT SESSIONS"

    // The name is committed trimmed on Return.
    b.sessionNameField.setText ("  Late set ", false);
    b.sessionNameField.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    pumpMessages();
    EXPECT_TRUE (rig.raised.contains ("name:Late set"));

    // The footer link raises onPasteLink.
    b.mouseDown (mouseAt (b, (float) b.pasteLinkArea.getCentreX(), (float) b.pasteLinkArea.getCentreY()));
    EXPECT_TRUE (rig.raised.contains ("paste"));
}

// The footer's "LAN peers appear automatically" stands only while discovery runs, as a link to the nearby
// peers; without it the rest of the line is centred on its own and a press where it stood does nothing.
TEST (SessionStartBody, TheNearbyPeersLinkStandsOnlyWhileOffered)
{
    StartRig rig;
    auto& b = rig.body;
    const auto without = b.pasteLinkArea;
    EXPECT_TRUE (b.lanPeersArea.isEmpty());

    b.setLanPeersOffered (true);
    ASSERT_FALSE (b.lanPeersArea.isEmpty());
    EXPECT_GT (b.lanPeersArea.getX(), b.pasteLinkArea.getRight());
    EXPECT_LT (b.pasteLinkArea.getX(), without.getX()) << "the longer line is centred";
    const auto with = snapshotOver (b, juce::Colours::black);
    EXPECT_TRUE (anyPixelNear (with, b.lanPeersArea, t.textMuted, 4));
    const auto lan = b.lanPeersArea.getCentre().toFloat();
    b.mouseDown (mouseAt (b, lan.x, lan.y));
    EXPECT_TRUE (rig.raised.contains ("lan"));

    rig.raised.clear();
    b.setLanPeersOffered (false);
    EXPECT_EQ (b.pasteLinkArea, without);
    EXPECT_FALSE (anyPixelNear (snapshotOver (b, juce::Colours::black),
                                { without.getRight() + 4, without.getY(), 300, 16 }, t.textFaint, 4));
    b.mouseDown (mouseAt (b, lan.x, lan.y));
    EXPECT_TRUE (rig.raised.isEmpty());
}

TEST (SessionStartBody, NarrowWindowOverhangsWithoutHarm)
{
    StartRig rig (480, 360);
    rig.setRows ({ bodyEntry ("quiet-azure-otter", "A very long session label that cannot fit in a narrow row at all",
                              { "Ana Lima", "Bo" }) });
    EXPECT_EQ (rig.body.hostCard.getX(), -40);
    EXPECT_EQ (rig.body.joinCard.getRight(), 520);
    EXPECT_EQ (rig.body.listViewport.getHeight(), 0);
    const auto image = snapshotOver (rig.body, juce::Colours::black);
    EXPECT_EQ (image.getWidth(), 480);
    StartRig tiny (10, 10);
    tiny.setRows ({ bodyEntry ("a", "b") });
    snapshotOver (tiny.body, juce::Colours::black);
}

TEST (SessionStartBody, RowsForwardResumeReferenceAndForgetAfterTheClick)
{
    StartRig rig;
    auto other = bodyEntry ("crisp-oval-tundra", "Other song");
    other.projectId = "proj-b";
    rig.body.currentProjectId = "proj-a";
    rig.setRows ({ bodyEntry ("quiet-azure-otter", "Friday jam"), other });
    ASSERT_EQ (rig.body.rows.size(), 2u);
    EXPECT_FALSE (rig.body.rows[0]->isLast);
    EXPECT_TRUE (rig.body.rows[1]->isLast);
    auto& row = *rig.body.rows[1];
    EXPECT_EQ (row.resumeButton.getText(), "Continue here");
    EXPECT_TRUE (row.referenceButton.isVisible());
    row.resumeButton.onClick();
    row.referenceButton.onClick();
    EXPECT_EQ (rig.raised.joinIntoString (" "), "resume:crisp-oval-tundra ref:crisp-oval-tundra");

    // The forget raised from the cross rebuilds the rows, deleting the row whose press is being handled: it
    // arrives only once the press is over.
    rig.raised.clear();
    rig.body.onForgetRecent = [&rig] (juce::String id)
    {
        rig.raised.add ("forget:" + id);
        rig.body.recentSessions.clear();
        rig.body.rebuildRows();
    };
    auto& first = *rig.body.rows[0];
    first.mouseDown (mouseAt (first, (float) first.forgetArea.getCentreX(), (float) first.forgetArea.getCentreY()));
    EXPECT_TRUE (rig.raised.isEmpty());
    pumpMessages();
    EXPECT_EQ (rig.raised.joinIntoString (" "), "forget:quiet-azure-otter");
    EXPECT_TRUE (rig.body.rows.empty());

    // A press outside the cross and the buttons does nothing; a screen gone before delivery raises nothing.
    juce::StringArray late;
    {
        shell::SessionStartBody gone;
        gone.onForgetRecent = [&late] (juce::String id) { late.add (id); };
        gone.recentSessions = { bodyEntry ("quiet-azure-otter", "") };
        gone.setSize (1000, 700);
        gone.rebuildRows();
        auto& r = *gone.rows[0];
        r.mouseDown (mouseAt (r, 20, 20));
        r.mouseDown (mouseAt (r, (float) r.forgetArea.getCentreX(), (float) r.forgetArea.getCentreY()));
    }
    pumpMessages();
    EXPECT_TRUE (late.isEmpty());
}
} // namespace
