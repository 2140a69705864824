// The session code of the pairing popover (text, mask and reveal, copy with its feedback, entry, invite
// lifetimes) and the Direct connect link exchange, on the test display's clipboard.

#include "engine/foundation/SessionCodes.h"
#include "shell/pairing/PairFixtures.h"
#include "widgets/WidgetStyle.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using Pop = shell::PairPopover;

namespace
{
const juce::String kCode = "quiet-azure-otter";

// Each case starts from a fresh rig, so no reveal carries over. The masked form is taken from
// maskSessionCode instead of being spelled out, which leaves the mask's look free to change.
TEST (PairPopoverCode, DisplayTextPerStatusStreamerModeAndReveal)
{
    struct Case
    {
        const char* code;
        int status;
        bool streamer;
        int state;
        // A reveal counts only when both the display kind and the code it was made for still
        // match. Kind 2 is the display of state 1, so the same reveal stays masked in state 3.
        int revealedKind;
        const char* revealedCode;
        const char* expected; // "*" = the masked code
    };
    const Case cases[] = {
        { "", 0, true, 1, 0, "", "getting your code..." }, // status words are never masked
        { "", 1, true, 1, 0, "", "code expired" },
        { "", 2, false, 3, 0, "", "no code available" },
        { "quiet-azure-otter", 0, false, 1, 0, "", "quiet-azure-otter" },
        { "quiet-azure-otter", 0, true, 1, 0, "", "*" },
        { "quiet-azure-otter", 0, true, 1, 2, "quiet-azure-otter", "quiet-azure-otter" },
        { "quiet-azure-otter", 0, true, 3, 2, "quiet-azure-otter", "*" }, // revealed in another display
        { "quiet-azure-otter", 0, true, 1, 2, "old-code-here", "*" },     // a new code since the reveal
        { "quiet-azure-otter", 0, true, 5, 2, "quiet-azure-otter", "*" }, // no display in this state
    };
    for (const auto& c : cases)
    {
        PairRig rig;
        auto& p = rig.pop;
        // The state and code go in first because their setters can forget a reveal; the reveal
        // fields written afterwards then survive until the text is read.
        p.setState (c.state);
        p.setSessionCode (c.code);
        p.codeStatus = c.status;
        p.streamerMode = c.streamer;
        p.revealedKind = c.revealedKind;
        p.revealedCode = c.revealedCode;
        const juce::String expected =
            juce::String (c.expected) == "*" ? engine::maskSessionCode (c.code) : juce::String (c.expected);
        EXPECT_EQ (p.codeDisplayText(), expected) << c.code << " state " << c.state;
    }
}

// Walks one popover through every event that must drop a reveal: another display, a new code,
// hiding, and streamer mode going off. Each step reveals first, otherwise the masked text after it
// would prove nothing.
TEST (PairPopoverCode, RevealFollowsTheDisplayAndIsForgottenOnChanges)
{
    PairRig rig;
    auto& p = rig.pop;
    p.brokerConfigured = true;
    p.setStreamerMode (true);
    p.setSessionCode (kCode);
    p.setVisible (true);

    // The host sub-state, hosting and paired are each their own display.
    p.setState (0);
    // Calling onClick directly runs the handler without a mouse event and without the button's
    // enabled or visible check, so the handler's own guards are tested as well.
    p.hostButton.onClick();
    EXPECT_TRUE (p.revealButton.isVisible());
    p.revealButton.onClick();
    EXPECT_EQ (p.codeDisplayText(), kCode);
    EXPECT_EQ (p.revealButton.getText(), "Hide");
    // The same button toggles: a second click masks the code again and puts the label back.
    p.revealButton.onClick();
    EXPECT_EQ (p.codeDisplayText(), engine::maskSessionCode (kCode));
    EXPECT_EQ (p.revealButton.getText(), "Reveal");

    p.setState (1);
    // The code was masked again above, so this click reveals. A reveal left over from the host
    // sub-state would make it hide instead.
    p.revealButton.onClick();
    EXPECT_EQ (p.revealedKind, 2);
    p.setState (3); // another display masks again
    EXPECT_EQ (p.codeDisplayText(), engine::maskSessionCode (kCode));
    EXPECT_EQ (p.revealButton.getText(), "Reveal");
    EXPECT_EQ (p.revealedKind, 0);

    p.revealButton.onClick();
    p.setSessionCode ("brave-amber-heron"); // a new code shows masked
    EXPECT_EQ (p.codeDisplayText(), engine::maskSessionCode ("brave-amber-heron"));

    p.revealButton.onClick();
    // Making the popover visible again must not bring the reveal back, so a code shown earlier is
    // not on screen when the popover reopens.
    p.setVisible (false); // hiding forgets the reveal
    p.setVisible (true);
    EXPECT_EQ (p.codeDisplayText(), engine::maskSessionCode ("brave-amber-heron"));

    // With streamer mode off there is no mask to lift, so both the remembered reveal and the
    // button go away.
    p.revealButton.onClick();
    p.setStreamerMode (false);
    EXPECT_EQ (p.revealedKind, 0);
    EXPECT_FALSE (p.revealButton.isVisible());

    p.setState (5); // no display kind: the button does nothing
    p.revealButton.onClick();
    EXPECT_EQ (p.revealedKind, 0);
}

// The rig lives on the heap so that it can be destroyed in mid-test while one of its delayed calls
// is still held.
TEST (PairPopoverCode, CopyCodePutsTheRealCodeOnTheClipboardAndRestoresAfterTheFirstDelay)
{
    auto rig = std::make_unique<PairRig>();
    auto& p = rig->pop;
    p.setStreamerMode (true);
    p.setState (1);
    EXPECT_FALSE (p.copyCodeButton.isEnabled());
    juce::SystemClipboard::copyTextToClipboard ("before");
    // The handler has to refuse by itself here, since a direct call gets past the disabled button.
    // It neither overwrites the user's clipboard nor schedules a restore.
    p.copyCodeButton.onClick(); // no code: nothing at all
    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), "before");
    EXPECT_TRUE (rig->delayed.empty());

    p.setSessionCode (kCode);
    EXPECT_TRUE (p.copyCodeButton.isEnabled() && p.copyButton.isEnabled());
    p.copyCodeButton.onClick();
    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), kCode); // never the masked text
    EXPECT_EQ (p.copyCodeButton.getText(), "Copied");
    EXPECT_EQ (p.copyCodeButton.getVariant(), widgets::KSButton::Variant::secondary);
    EXPECT_EQ (p.copyCodeButton.getIcon(), widgets::IconId::check);
    EXPECT_TRUE (p.codeCopied);

    p.copyCodeButton.onClick(); // a second click within 4 s schedules its own restore
    ASSERT_EQ (rig->delays, (std::vector<int> { 4000, 4000 }));
    // Two restores are pending and the first already brings the button back, although the second
    // click came later. Feedback therefore ends 4 seconds after the first click and is not
    // extended by another.
    rig->delayed[0]();
    EXPECT_EQ (p.copyCodeButton.getText(), "Copy code");
    EXPECT_EQ (p.copyCodeButton.getVariant(), widgets::KSButton::Variant::primary);
    EXPECT_EQ (p.copyCodeButton.getIcon(), widgets::IconId::copy);
    EXPECT_FALSE (p.codeCopied);

    // "Copy" in paired copies too, without feedback.
    juce::SystemClipboard::copyTextToClipboard ("before");
    // Paired has its own Copy button, which writes the same unmasked code but keeps its label. The
    // clipboard is reset just before, so the earlier copy cannot satisfy the check.
    p.setState (3);
    p.copyButton.onClick();
    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), kCode);
    EXPECT_EQ (p.copyButton.getText(), "Copy");

    // A restore that runs after the popover is gone does nothing.
    auto late = rig->delayed[1];
    rig.reset();
    // There is nothing left to inspect: the check is that the call returns without touching the
    // destroyed popover.
    late();
}

// Both entry fields, the chooser's join field and the one in state 2, send their text through the
// same normalising before it is raised and remembered in pendingJoinCode.
TEST (PairPopoverCode, ConnectSubmitsTheNormalisedCodeAndKeepsTheTypedText)
{
    PairRig rig;
    auto& p = rig.pop;
    p.brokerConfigured = true;
    p.setState (0);
    p.joinButton.onClick();
    // Outer spaces are dropped, letters lowered and inner spaces turned into hyphens, but only in
    // the submitted copy. The field keeps what was typed, so the user can correct it after a
    // rejection.
    p.joinCodeField.setText ("  Quiet Azure Otter ", false);
    p.joinConnectButton.onClick();
    EXPECT_EQ (rig.take(), "join:quiet-azure-otter");
    EXPECT_EQ (p.joinCodeField.getText(), "  Quiet Azure Otter ");
    EXPECT_EQ (p.pendingJoinCode, "quiet-azure-otter");

    p.setState (2);
    p.codeField.setText ("", false);
    p.codeConnectButton.onClick(); // no shape check here: an empty code goes to the editor
    EXPECT_EQ (rig.take(), "join:");

    // Without a callback the popover still records the pending code, so that field does not depend
    // on anyone listening.
    p.onJoinWithCode = nullptr;
    p.codeField.setText ("A.B.C.D", false);
    p.codeConnectButton.onClick();
    // Dots separate words too, and of the four parts only the last three are kept: "A.B.C.D"
    // becomes "b-c-d".
    EXPECT_EQ (p.pendingJoinCode, "b-c-d");
}

// The actions are copied out of the menu and called by hand, so no menu has to open. The
// heap-allocated rig can then be destroyed before the last action runs.
TEST (PairPopoverCode, InviteLifetimeMenuRaisesTheLifetimeThenNewCode)
{
    auto rig = std::make_unique<PairRig>();
    auto menu = rig->pop.buildInviteLifetimeMenu();
    juce::StringArray texts;
    std::vector<std::function<void()>> actions;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        texts.add (it.getItem().text);
        actions.push_back (it.getItem().action);
    }
    EXPECT_EQ (texts.joinIntoString ("|"), "New code: 5 minutes|New code: 15 minutes|New code: 30 minutes");
    ASSERT_EQ (actions.size(), 3u);
    for (auto& a : actions)
        a();
    // Minutes become seconds, so 15 minutes is 15 * 60 = 900. Each choice raises its lifetime
    // before newCode, so whoever handles newCode has already been told how long the code should
    // last.
    EXPECT_EQ (rig->take(), "lifetime:300|newCode|lifetime:900|newCode|lifetime:1800|newCode");

    rig->pop.onInviteLifetimeChosen = nullptr; // local effects only, then still a new code
    actions[0]();
    EXPECT_EQ (rig->take(), "newCode");
    rig.reset();
    // A menu can outlive the popover it was built from, so an action chosen late has to notice
    // that and do nothing.
    actions[1](); // the popover is gone
}

// Any negative count means there is no timed invite, and zero means it has just run out. Above
// that the text is minutes and two-digit seconds: 125 is 2 * 60 + 5, hence "2:05". Minutes are not
// folded into hours, and even the largest int formats without overflow: 35791394 * 60 + 7.
TEST (PairPopoverCode, InviteStatusSentence)
{
    const std::pair<int, const char*> cases[] = {
        { -1, "Pick New code to choose a 5, 15 or 30 minute invitation." },
        { -7, "Pick New code to choose a 5, 15 or 30 minute invitation." },
        { 0, "Invite expired. Pick New code; connected peers stay connected." },
        { 59, "Invite expires in 0:59. Connected peers stay connected." },
        { 125, "Invite expires in 2:05. Connected peers stay connected." },
        { 600, "Invite expires in 10:00. Connected peers stay connected." },
        { 2147483647, "Invite expires in 35791394:07. Connected peers stay connected." },
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ (Pop::inviteStatusText (seconds), text) << seconds;
}

// While hosting, the status line follows who is joining: a request waiting for the host's answer, then the
// admitted joiner on their way in; without a name they are "Someone" and "Your collaborator".
TEST (PairPopoverCode, HostingStatusFollowsTheJoiner)
{
    Pop pop;
    const auto quoted = [] (const char* name)
    { return juce::String::fromUTF8 ("\xe2\x80\x9c") + name + juce::String::fromUTF8 ("\xe2\x80\x9d"); };
    const struct
    {
        Pop::Joiner joiner;
        const char* name;
        juce::String text;
    } cases[] = {
        { Pop::Joiner::none, "b",
          juce::String::fromUTF8 ("Waiting for your collaborator to paste this code\xe2\x80\xa6") },
        { Pop::Joiner::waiting, "b",
          quoted ("b") + " wants to join. Admit them in the notice, or close it to turn them away." },
        { Pop::Joiner::waiting, "", "Someone wants to join. Admit them in the notice, or close it to turn them away." },
        { Pop::Joiner::admitted, "b", quoted ("b") + juce::String::fromUTF8 (" was admitted. Connecting\xe2\x80\xa6") },
        { Pop::Joiner::admitted, "",
          juce::String::fromUTF8 ("Your collaborator was admitted. Connecting\xe2\x80\xa6") },
    };
    for (const auto& c : cases)
    {
        pop.joiner = c.joiner;
        pop.joinerName = c.name;
        EXPECT_EQ (pop.hostingStatusText(), c.text) << (int) c.joiner << " " << c.name;
    }
}

// The height is scaled by the ratio of the available to the natural width and then held at 11 or
// more. A text 500 wide at height 24 would come out at 350 * 24 / 500 = 16.8.
TEST (PairPopoverCode, CodeFontShrinksToFitButNotBelowElevenPixels)
{
    const auto fits = Pop::fitCodeFont (kCode, 350.0f, 24.0f);
    EXPECT_FLOAT_EQ (fits.getHeight(), 24.0f);
    // Empty text has no width to scale by, so it keeps the full height even in a one-pixel space.
    EXPECT_FLOAT_EQ (Pop::fitCodeFont ({}, 1.0f, 22.0f).getHeight(), 22.0f);

    const juce::String longer = "wonderfully-lengthy-magnificently-verbose";
    const auto full = Pop::styledMonoFont ("Bold", 24.0f);
    const float natural = widgets::textBounds (full, longer).getWidth();
    // The scaling checks below mean something only if the text is too wide at full size, so the
    // test stops here when the font makes it fit.
    ASSERT_GT (natural, 350.0f);
    const auto shrunk = Pop::fitCodeFont (longer, 350.0f, 24.0f);
    EXPECT_NEAR (shrunk.getHeight(), 350.0f * 24.0f / natural, 0.01f);
    // One pixel of slack, because glyph widths need not scale exactly with the height.
    EXPECT_LE (widgets::textBounds (shrunk, longer).getWidth(), 351.0f);

    const auto pasted = juce::String::repeatedString ("a", 10000);
    // Text this long cannot fit at any readable size, so the floor decides and the text is allowed
    // to overrun its space.
    EXPECT_FLOAT_EQ (Pop::fitCodeFont (pasted, 350.0f, 24.0f).getHeight(), 11.0f);
}

// In state 0 the mode picks the sub-state: 1 clicks Host and 2 clicks Join. Every case copies its
// link, but the advice to send it back fits only the joiner, whose link answers the host's.
TEST (PairPopoverDirectConnect, ReplyCopiedNoticeOnlyForAJoinersReply)
{
    struct Case
    {
        int state, mode;
        const char* link;
        bool notice;
    };
    const Case cases[] = { { 0, 2, "reply-link", true }, { 0, 1, "host-link", false }, { 4, 0, "link", false } };
    for (const auto& c : cases)
    {
        PairRig rig;
        auto& p = rig.pop;
        p.setState (c.state);
        if (c.mode == 1)
            p.hostButton.onClick();
        if (c.mode == 2)
            p.joinButton.onClick();
        p.ourLinkField.setText (c.link, false);
        p.copyLinkButton.onClick();
        EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), c.link);
        EXPECT_EQ (p.notice.isNotEmpty(), c.notice) << c.state << "/" << c.mode;
        if (c.notice)
        {
            EXPECT_EQ (p.notice, "Reply copied. Send it back to the host. You connect within a few seconds of them "
                                 "pasting it.");
        }
    }
}

// Uses the join sub-state, the one where copying would raise a notice, so the empty notice shows
// that the handler stopped before both steps.
TEST (PairPopoverDirectConnect, CopyWithAnEmptyLinkLeavesTheClipboardAlone)
{
    PairRig rig;
    auto& p = rig.pop;
    p.setState (0);
    p.joinButton.onClick();
    juce::SystemClipboard::copyTextToClipboard ("the user's own text");
    p.copyLinkButton.onClick();
    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), "the user's own text");
    EXPECT_TRUE (p.notice.isEmpty());
}

// The trimmed field is used if anything is left of it; only a blank field falls back to the
// clipboard, trimmed the same way. If both are empty, an empty link is still raised and the
// receiver has to deal with it.
TEST (PairPopoverDirectConnect, PasteAndUsePrefersWhatIsInTheField)
{
    const auto controlChars = juce::String::fromUTF8 ("\x01\x02link\x1b[0m\x7f");
    // 300 * 1024 is 307200 characters, far above the 16384 the field will show, so this case
    // separates what is displayed from what is passed on.
    const auto bigLink = juce::String::repeatedString ("k", 300 * 1024);
    // These bytes are not valid UTF-8, so the text a field gives back may differ from what went
    // in. The link must therefore come from the clipboard text and not be read back out of the
    // field.
    const auto malformed = juce::String::fromUTF8 ("tvr1:\xff\xfe\xc3(link");
    struct Case
    {
        juce::String field, clipboard, used;
    };
    const Case cases[] = {
        { "their-reply", "our-own-link", "their-reply" }, // typed reply wins over the host's own copied link
        { "  \n their-reply \t", "our-own-link", "their-reply" },
        { "", "  \r\n clip-link \n", "clip-link" },
        { "   ", "clip-link", "clip-link" },
        { "", "", "" },
        { controlChars, "", controlChars.trim() },
        { "", bigLink, bigLink }, // passed on whole, not shown
        { "", malformed, malformed },
    };
    for (const auto& c : cases)
    {
        PairRig rig;
        auto& p = rig.pop;
        p.setState (4);
        p.theirLinkField.setText (c.field, false);
        juce::SystemClipboard::copyTextToClipboard (c.clipboard);
        p.pasteUseButton.onClick();
        // Shortened so that a failure does not print an entire oversized link.
        EXPECT_EQ (rig.take(), "use:" + c.used) << c.field.substring (0, 40);
        if (c.clipboard != malformed) // the field shows what it can of malformed text; the link goes on whole
        {
            // After use the field shows the trimmed link, also when it came from the clipboard.
            // Beyond 16384 characters it is left empty.
            EXPECT_EQ (p.theirLinkField.getText(), c.used.length() > 16384 ? juce::String() : c.used);
        }
    }
}

TEST (PairPopoverDirectConnect, CancelReInviteOnlyOnce)
{
    PairRig rig;
    auto& p = rig.pop;
    p.setState (4);
    p.reInviteActive = true;
    // reInviteActive is a plain field, so nothing on screen follows it until the controls are
    // refreshed.
    p.refreshControls();
    EXPECT_TRUE (p.cancelReInviteButton.isVisible());
    p.ourLinkField.setText ("our", false);
    p.theirLinkField.setText ("their", false);
    p.cancelReInviteButton.onClick();
    const juce::String cancelled = "Re-invite cancelled. This exchange now opens a NEW lane - use the collaborator's "
                                   "own Re-invite to reach their kept one.";
    EXPECT_EQ (p.notice, cancelled);
    // Both links belonged to the cancelled re-invite, so they are cleared to keep them out of the
    // new exchange.
    EXPECT_TRUE (p.ourLinkField.isEmpty() && p.theirLinkField.isEmpty());
    EXPECT_FALSE (p.cancelReInviteButton.isVisible());
    p.notice = "later notice";
    // The button is hidden by now, but a direct call still reaches the handler. With no re-invite
    // active it must leave the newer notice alone.
    p.cancelReInviteButton.onClick();
    EXPECT_EQ (p.notice, "later notice");

    // Cancelling ends only the re-invite: a fresh link can still be requested in the same state.
    p.createLinkButton.onClick();
    EXPECT_EQ (rig.take(), "createLink");
}
} // namespace
