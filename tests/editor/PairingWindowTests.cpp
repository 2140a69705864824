// Pairing from the window: the start screen's Host and Join, the header's Invite and Join, the popover's Direct
// connect exchange and LAN Connect, driven on real processors whose connectivity services carry their links in
// memory and reach the stand-in broker on loopback; and what the window shows for every pairing hook.

#include "connectivity/ConnectivityRig.h"

#include "editor/PluginEditor.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "engine/rtc/SignalBlob.h"
#include "support/BrokerStandIn.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::BrokerError;
using Popover = shell::PairPopover;
using Toast = shell::ToastStack;

// latestToast() hands this out. The id and the content are copies and stay readable after the
// toast is gone; the pointer is not owned and serves only while the toast stack still holds the
// widget, for example to press its action button with toast->onAction().
struct ShownToast
{
    int id = 0;
    widgets::KSToast::Content content;
    widgets::KSToast* toast = nullptr;
};

/** A processor with in-memory links (and, when given, the stand-in broker's origin) and its window. */
struct PairingWindow : ConnectivityRig
{
    // The broker origin is set before open() builds the window, and the cloud origin is stubbed to
    // an empty string, so the argument is the only origin a test supplies. With the default empty
    // origin the window logs brokerConfigured=0 and turns to Direct connect. The name is what the
    // other side sees: a joiner built with "Bea" is held at the host under "Bea".
    explicit PairingWindow (const juce::String& brokerOrigin = {}, const juce::String& name = "Ada")
    {
        service().setBrokerBase (brokerOrigin);
        service().seams.cloudOrigin = [] { return juce::String(); };
        processor.setDisplayName (name);
    }

    // The window goes first, while the processor it refers to is still alive. The two settings
    // live in the settings file shared by the whole test process: if ipExposureDisclosed stayed
    // set, a later test would count as a user who has already been told, and the first-pairing
    // notice it expects would not appear.
    ~PairingWindow()
    {
        editor.reset();
        auto& settings = engine::settingsFile();
        settings.removeValue (engine::settings_keys::firstRunTourSeen);
        settings.removeValue (engine::settings_keys::ipExposureDisclosed);
        settings.save();
    }

    // Without the timer no periodic pass runs, so a test that needs one calls runPass() itself.
    // The new window is built before the assignment destroys an old one, and a closing window
    // empties the processor's hooks; a test that reopens therefore resets editor first, then calls
    // open().
    PluginEditor& open()
    {
        PluginEditor::Seams seams;
        seams.counter = [] { return 0x40000000u; };
        seams.startTimer = false;
        editor = std::make_unique<PluginEditor> (processor, std::move (seams));
        return *editor;
    }

    // Needs an open window. The reference belongs to the editor and dangles once editor is reset,
    // so tests that close the window fetch the popover of the next one afresh.
    Popover& pop() { return editor->getPairPopover(); }

    /** The newest toast still on screen. */
    std::optional<ShownToast> latestToast()
    {
        // Scans ids downwards, so the highest id wins: with toasts 1 and 2 up it returns 2, and if
        // 2 is already closing it returns 1. Ids above 400 are not looked at, so a test that
        // raises more toasts than that in one window needs a higher start.
        for (int id = 400; id >= 1; --id)
            if (auto* toast = editor->getToasts().findToast (id);
                toast != nullptr && ! editor->getToasts().isClosing (id))
                return ShownToast { id, toast->getContent(), toast };
        return std::nullopt;
    }

    int toastCount() { return editor->getToasts().getNumLiveToasts(); }

    /** Runs a hook as the service raises it: posted to the message thread through the processor. */
    void raise (std::function<void (PluginProcessor&)> hook)
    {
        // The lambda runs later, from the message queue, so it takes the processor's pointer and a
        // copy of the hook rather than references to this call's locals. The pump below delivers
        // it before raise() returns, and callers can assert straight away. The hooks it calls are
        // bound by the window, so open() has to come first.
        auto* p = &processor;
        processor.deliverMessageThreadEvent ([p, hook] { hook (*p); });
        pumpMessages();
    }

    /** The link the service is gathering on (its description not handed out yet); null after the bound. */
    FakeLink* gatheringLink()
    {
        // Links are made in answer to messages and broker replies, so this pumps for up to 30
        // seconds instead of looking once. Callers assert on null before they use the link.
        FakeLink* found = nullptr;
        pumpUntil (
            [&]
            {
                // Takes the lowest slot whose link is neither open nor past its description.
                // Emitting a link's description therefore retires it from this search: after the
                // first code is published, the next call finds the link made for the second code,
                // not the old one. A test that leaves an earlier link unemitted would get that one
                // again.
                for (unsigned slot = 1; slot <= 5 && found == nullptr; ++slot)
                    if (auto* link = linkOf (slot);
                        link != nullptr && ! link->isOpen() && ! link->descriptionEmitted.load())
                        found = link;
                return found != nullptr;
            },
            30000);
        return found;
    }

    // Null before open() and after a test closes the window with reset(). The processor lives in
    // the base and outlives it, which lets tests deliver events with no window there.
    std::unique_ptr<PluginEditor> editor;
};

class PairingWithBroker : public ::testing::Test
{
protected:
    PairingWithBroker() : broker (folder.path().getChildFile ("broker.sqlite")) {}
    void SetUp() override { ASSERT_TRUE (broker.ready()); }

    // Counts join requests that carry exactly this code. The comparison is by exact text, so it
    // also shows what the window did to the typed code: a code entered in capitals with blanks
    // round it is counted here only if it was sent trimmed and in lower case.
    int requestsFor (const juce::String& code)
    {
        int n = 0;
        for (const auto& request : broker.requests())
            n += request.op == "request" && request.body["code"].toString() == code ? 1 : 0;
        return n;
    }

    // Declared before the broker because the broker's constructor needs its path. Members are
    // destroyed in reverse order, so the broker is gone before its folder is.
    TempDir folder { "tavorine-pairing-window" };
    BrokerStandIn broker;
    LogWatch log;
};

// Follows one invite through its life by the broker's own counts: one host call, then one revoke
// and a second host call when the lifetime changes, then a second revoke on Cancel. Each publish
// waits for a link description, which the test releases by hand.
TEST_F (PairingWithBroker, HostSessionPublishesAtTheBrokerShowsTheCodeAndCancelWithdrawsIt)
{
    PairingWindow host (broker.origin());
    auto& editor = host.open();
    EXPECT_TRUE (editor.getStartBody().joinEnabled);
    EXPECT_TRUE (host.pop().brokerConfigured);

    // Calling the handler directly runs it on the spot, so the popover's state and its placeholder
    // text can be checked before any message is pumped and before the broker has been asked for
    // anything.
    editor.getStartBody().hostButton.onClick();
    EXPECT_TRUE (host.pop().isVisible());
    EXPECT_TRUE (editor.isPairOpen());
    EXPECT_EQ (host.pop().state, Popover::hosting);
    EXPECT_EQ (host.pop().codeDisplayText(), "getting your code...");
    EXPECT_TRUE (log.contains ("PAIR: setPairOpen(open) mode 0"));
    // The first pairing of this user tells them what a peer can see.
    auto notice = host.latestToast();
    ASSERT_TRUE (notice.has_value());
    EXPECT_EQ (notice->content.title, "People you collaborate with can see your IP address");
    EXPECT_EQ (notice->content.kind, Toast::Warning);
    EXPECT_TRUE (engine::readSetting (engine::settingsFile(), engine::bool_settings::ipExposureDisclosed));

    auto* link = host.gatheringLink();
    ASSERT_NE (link, nullptr);
    // The in-memory link gives out its description only when told. Until then the service has
    // nothing to publish and no code can arrive, which is what held the popover at "getting your
    // code..." above.
    link->emitLocalDescription();
    ASSERT_TRUE (pumpUntil ([&] { return editor.getPendingInviteCode().isNotEmpty(); }, 30000));
    const auto code = editor.getPendingInviteCode();
    EXPECT_TRUE (engine::isPlausibleShareCode (code)) << code;
    EXPECT_EQ (broker.count ("host"), 1);
    EXPECT_EQ (host.pop().sessionCode, code);
    EXPECT_EQ (host.pop().codeDisplayText(), code);
    EXPECT_TRUE (host.pop().copyCodeButton.isEnabled());
    EXPECT_TRUE (host.pop().copyCodeButton.isVisible());
    // The code has to reach each place that shows it: the popover and also the first-run tour,
    // which keeps its own copy.
    EXPECT_EQ (editor.getFirstRunOverlay().sessionCode, code);
    // A range and not an exact number, because the countdown may already have lost seconds while
    // the test was pumping.
    EXPECT_GT (host.pop().inviteSecondsLeft, 0);
    EXPECT_LE (host.pop().inviteSecondsLeft, ConnectivityService::defaultInviteLifetimeSeconds);
    EXPECT_EQ (host.toastCount(), 1) << "a second pairing of the window raises no second IP notice";

    // "New code: 5 minutes" from the lifetime menu withdraws the code and publishes a fresh one for 300 s.
    auto menu = host.pop().buildInviteLifetimeMenu();
    // The menu is built but not shown; the test finds the entry by its text and runs its action.
    // If the text changes, nothing runs and the lifetime check below fails.
    for (juce::PopupMenu::MenuItemIterator item (menu); item.next();)
        if (item.getItem().text == "New code: 5 minutes")
            item.getItem().action();
    EXPECT_EQ (host.service().inviteLifetimeSeconds, 300);
    EXPECT_TRUE (pumpUntil ([&] { return broker.count ("revoke") == 1; }, 30000));
    auto* next = host.gatheringLink();
    ASSERT_NE (next, nullptr);
    next->emitLocalDescription();
    // Both halves matter. The pending code can be empty between the withdrawal and the new
    // publish, and it can still be the old code before that; only a code that is neither ends the
    // wait.
    ASSERT_TRUE (pumpUntil (
        [&] { return editor.getPendingInviteCode().isNotEmpty() && editor.getPendingInviteCode() != code; }, 30000));
    EXPECT_EQ (broker.count ("host"), 2);
    EXPECT_EQ (host.pop().codeDisplayText(), editor.getPendingInviteCode());
    EXPECT_GT (host.pop().inviteSecondsLeft, 0);
    EXPECT_LE (host.pop().inviteSecondsLeft, 300);

    // Cancel withdraws the parked code at the broker and closes the popover.
    host.pop().cancelButton.onClick();
    EXPECT_FALSE (host.pop().isVisible());
    EXPECT_EQ (host.pop().state, Popover::start);
    // The window forgets the code at once, while the withdrawal travels to the broker over
    // loopback. That is why the local checks need no pump and the revoke count below has to be
    // waited for.
    EXPECT_TRUE (editor.getPendingInviteCode().isEmpty());
    EXPECT_FALSE (host.pop().copyCodeButton.isEnabled());
    EXPECT_TRUE (pumpUntil ([&] { return broker.count ("revoke") == 2; }, 30000));
}

// Two processors meet only through the broker here. The host's offer is published under a code,
// the joiner's request is held for approval, and after admission the joiner's answer comes back to
// the host's link. The test releases each link description itself, so the steps happen in this
// order each time.
TEST_F (PairingWithBroker, JoinByCodeFromTheHeaderIsAdmittedAndTheConnectedPopoverCloses)
{
    PairingWindow host (broker.origin(), "Ada");
    PairingWindow joiner (broker.origin(), "Bea");
    auto& hostEditor = host.open();
    auto& joinerEditor = joiner.open();
    int approvalsAsked = 0;
    // Counts how often the host is asked to admit somebody. The wait further down needs it to
    // reach exactly 1 before the held join is decided; deciding earlier would find nobody waiting.
    host.processor.onJoinApprovalNeeded = [&] { ++approvalsAsked; };

    // The host invites from the header: the host sub-state with the code.
    hostEditor.getHeader().inviteButton.onClick();
    EXPECT_TRUE (log.contains ("PAIR: openInviteSurface - pairState=0 brokerConfigured=1"));
    // The header's Invite shows the start state in host mode, whereas the start screen's Host goes
    // straight to the hosting state. Both publish a code.
    EXPECT_EQ (host.pop().state, Popover::start);
    EXPECT_EQ (host.pop().mode, Popover::hostMode);
    auto* hostOffer = host.gatheringLink();
    ASSERT_NE (hostOffer, nullptr);
    hostOffer->emitLocalDescription();
    ASSERT_TRUE (pumpUntil ([&] { return hostEditor.getPendingInviteCode().isNotEmpty(); }, 30000));
    const auto code = hostEditor.getPendingInviteCode();
    EXPECT_EQ (host.pop().codeDisplayText(), code);

    // The joiner types it into the header's Join.
    joinerEditor.getHeader().joinButton.onClick();
    auto& pop = joiner.pop();
    EXPECT_TRUE (pop.isVisible());
    EXPECT_EQ (pop.state, Popover::start);
    EXPECT_EQ (pop.mode, Popover::joinMode);
    EXPECT_TRUE (pop.joinCodeField.isVisible());
    EXPECT_FALSE (pop.directConnectOpen) << "with a pairing service the Direct connect section starts collapsed";
    // Typed as a person might paste it: in capitals, with blanks on both sides. The request count
    // below compares with the plain code, so it is 1 only if the window tidied the text first.
    pop.joinCodeField.setText ("  " + code.toUpperCase() + " ", false);
    pop.joinConnectButton.onClick();
    EXPECT_EQ (pop.state, Popover::connecting);
    // Attempts are numbered from 1, and 0 means that none is running. Kind 0 is a join by code;
    // the Direct connect test sees kind 1 for a pasted reply.
    EXPECT_EQ (joinerEditor.getJoinAttemptNumber(), 1u);
    EXPECT_EQ (joinerEditor.getJoinAttemptKind(), 0);
    ASSERT_TRUE (pumpUntil ([&] { return approvalsAsked == 1; }, 30000));
    EXPECT_EQ (requestsFor (code), 1);
    EXPECT_EQ (host.service().getHeldJoinName(), "Bea");

    // Admitted, both links come up: the joiner's connecting popover settles and closes.
    host.service().decideHeldJoin();
    auto* joinerLink = joiner.gatheringLink();
    ASSERT_NE (joinerLink, nullptr);
    joinerLink->emitLocalDescription();
    // The answer goes joiner, broker, host. Waiting for it on the host's own offer link proves the
    // whole return path before the connection is opened.
    ASSERT_TRUE (pumpUntil ([&] { return hostOffer->remoteType == "answer"; }, 30000));
    joinerLink->open();
    ASSERT_TRUE (pumpUntil ([&] { return ! pop.isVisible(); }, 30000));
    EXPECT_EQ (pop.state, Popover::paired);
    EXPECT_EQ (joinerEditor.getJoinAttemptNumber(), 0u);
    EXPECT_FALSE (joinerEditor.isPairOpen());
}

// Covers two refusals that end in the same popover state by different roads: a well-formed code
// the broker does not know, which costs one request, and a malformed one, which costs none.
TEST_F (PairingWithBroker, JoinFromTheStartScreenReachesTheBrokerAndARefusedCodeComesBackToTheEntry)
{
    PairingWindow joiner (broker.origin(), "Bea");
    auto& editor = joiner.open();
    auto& start = editor.getStartBody();
    start.joinCodeField.setText ("quiet-azure-otter", false);
    start.joinButton.onClick();
    EXPECT_TRUE (joiner.pop().isVisible());
    // The popover keeps the code of the running attempt, so that a refusal can put it back into
    // the entry field for correcting instead of making the user type it again.
    EXPECT_EQ (joiner.pop().pendingJoinCode, "quiet-azure-otter");

    // No session waits on that code: the entry comes back with the code, and the toast offers another try.
    ASSERT_TRUE (pumpUntil ([&] { return joiner.pop().state == Popover::codeRejected; }, 30000));
    // One request, so a refused code is not sent again by itself; another try is up to the user.
    EXPECT_EQ (requestsFor ("quiet-azure-otter"), 1);
    EXPECT_EQ (joiner.pop().codeField.getText(), "quiet-azure-otter");
    EXPECT_EQ (editor.getJoinAttemptNumber(), 0u);
    const auto toast = joiner.latestToast();
    ASSERT_TRUE (toast.has_value());
    EXPECT_EQ (toast->content.title, "Couldn't pair");
    EXPECT_EQ (toast->content.body, "No session is waiting on that code. Check it, or ask for a fresh one.");
    EXPECT_EQ (toast->content.actionLabel, "Try again");
    // Pressed through the live widget, as a click would do. It leads back to the join entry in its
    // start state, so the rejection checked further down has to come from the next code and cannot
    // be left over from this one.
    toast->toast->onAction();
    EXPECT_EQ (joiner.pop().state, Popover::start);
    EXPECT_EQ (joiner.pop().mode, Popover::joinMode);

    // A code of ten thousand characters is refused before anything is sent.
    const auto requests = broker.requests().size();
    joiner.pop().joinCodeField.setText (juce::String::repeatedString ("ab", 5000), false);
    joiner.pop().joinConnectButton.onClick();
    pumpMessages();
    EXPECT_EQ (joiner.pop().state, Popover::codeRejected);
    EXPECT_EQ (joiner.latestToast()->content.body,
               "That code doesn't look right. Codes are three words, like quiet-azure-otter.");
    // "ab" repeated 5000 times is 10000 characters, and the entry gets all of them back: the text
    // is refused but not cut short.
    EXPECT_EQ (joiner.pop().codeField.getText().length(), 10000);
    EXPECT_EQ (broker.requests().size(), requests);
}

// Closing the window does not stop the request, because the processor and its service live on. The
// test shows the request still reaching the broker once while its outcome has no window left to
// act on.
TEST_F (PairingWithBroker, AJoinInFlightWhenTheWindowClosesReachesNobody)
{
    PairingWindow joiner (broker.origin());
    auto& editor = joiner.open();
    editor.onJoinWithCode ("quiet-azure-otter");
    EXPECT_EQ (joiner.pop().state, Popover::connecting);
    joiner.editor.reset();
    // The closed window has emptied its hook, so the service's late error finds nothing to call.
    EXPECT_FALSE ((bool) joiner.processor.onBrokerError);

    // The broker's refusal arrives after the window went, and is dropped.
    ASSERT_TRUE (pumpUntil ([&] { return log.contains ("PAIR: finishBrokerRedeem FAILED - broker said"); }, 30000));
    pumpMessages();
    EXPECT_EQ (requestsFor ("quiet-azure-otter"), 1);

    // A window opened afterwards starts clean: nothing is replayed.
    auto& next = joiner.open();
    // The processor is the same one that received the refusal, so a stored error would show up
    // here as a rejected state, a visible popover or a toast.
    EXPECT_EQ (next.getPairPopover().state, Popover::start);
    EXPECT_FALSE (next.getPairPopover().isVisible());
    EXPECT_EQ (joiner.toastCount(), 0);
}

//==============================================================================================================
// Without a pairing service.

juce::String blobOf (const std::string& type, const std::string& sdp)
{
    // Packs a description into the same text form that the window puts into its link field and
    // reads back from a paste, so a test can hand the service a reply that no link produced.
    return engine::encodeSignalBlob (type, sdp.data(), sdp.size());
}

// The test plays the two people who send text to each other: the host's offer text goes into the
// guest's field and the guest's answer text goes into the host's. No broker takes part, and each
// side's text appears only after its own link has emitted its description.
TEST (PairingWindowDirect, LinkAndReplyPastedBetweenTwoWindowsPairThem)
{
    const LogWatch log;
    PairingWindow host ({}, "Ada");
    PairingWindow guest ({}, "Bea");
    auto& hostEditor = host.open();
    auto& guestEditor = guest.open();
    EXPECT_FALSE (hostEditor.getStartBody().joinEnabled);

    // The host opens the paste-link path from the start screen and creates a link.
    hostEditor.getStartBody().onPasteLink();
    auto& a = host.pop();
    EXPECT_TRUE (a.isVisible());
    EXPECT_EQ (a.state, Popover::directConnect);
    EXPECT_TRUE (a.createLinkButton.isVisible());
    a.createLinkButton.onClick();
    EXPECT_EQ (a.notice, "Creating your connection link... (~1-2s)");
    auto* offer = host.gatheringLink();
    ASSERT_NE (offer, nullptr);
    // The side that creates the link makes the offer; the guest's link below is made for an answer
    // and has this flag false.
    EXPECT_TRUE (offer->offerer);
    offer->emitLocalDescription();
    ASSERT_TRUE (pumpUntil ([&] { return a.ourLinkField.getText().isNotEmpty(); }));
    EXPECT_EQ (a.notice, "Connection link ready. Copy it, send it to your collaborator, then paste their reply below "
                         "when it arrives.");
    const auto link = a.ourLinkField.getText();
    EXPECT_EQ (engine::decodeSignalBlob (link).type, "offer");

    // The guest pastes it and gets a reply to send back.
    guestEditor.getStartBody().onPasteLink();
    auto& b = guest.pop();
    b.theirLinkField.setText (link, false);
    b.pasteUseButton.onClick();
    EXPECT_EQ (b.notice, "Working...");
    auto* answer = guest.gatheringLink();
    ASSERT_NE (answer, nullptr);
    EXPECT_FALSE (answer->offerer);
    // The description the host's link emitted has come through the encoded text unchanged, so
    // encoding, pasting and decoding are all covered by this one comparison.
    EXPECT_EQ (answer->remoteSdp, "v=0 offer");
    answer->emitLocalDescription();
    ASSERT_TRUE (pumpUntil ([&] { return b.ourLinkField.getText().isNotEmpty(); }));
    EXPECT_EQ (b.notice, "Reply ready. Copy it and send it back to the host. One more step and you're connected.");
    const auto reply = b.ourLinkField.getText();

    // The host pastes the reply: connecting, then the link opens and the popover settles and closes.
    a.theirLinkField.setText (reply, false);
    a.pasteUseButton.onClick();
    EXPECT_EQ (a.state, Popover::connecting);
    // Kind 1 marks an attempt by pasted link. It starts when the host pastes the reply, not when
    // the link is created, because only then is there a connection to wait for.
    EXPECT_EQ (hostEditor.getJoinAttemptKind(), 1);
    EXPECT_EQ (offer->remoteType, "answer");
    offer->open();
    // The window's pass may see the link live before the connected hook arrives: the popover closes all the same.
    ASSERT_TRUE (waitUntil ([&] { return host.processor.getConnectedPeerCount() > 0; }));
    hostEditor.runPass();
    ASSERT_TRUE (pumpUntil ([&] { return ! a.isVisible(); }));
    EXPECT_EQ (a.state, Popover::paired);

    // A reply pasted where no link was created says so in the status line.
    guestEditor.onPasteLink (reply);
    ASSERT_TRUE (pumpUntil ([&] { return b.notice.startsWith ("No connection link"); }));
    EXPECT_EQ (b.notice,
               "No connection link is waiting for a reply. Create a link first, then paste their reply here.");
}

// Goes through each way into pairing that would use the broker and checks where it leads when no
// origin is set. The steps share one window, so each one starts from the state the last one left.
TEST (PairingWindowDirect, WithoutAServiceInviteAndJoinOpenDirectConnect)
{
    const LogWatch log;
    PairingWindow window;
    auto& editor = window.open();
    auto& pop = window.pop();

    editor.getHeader().inviteButton.onClick();
    EXPECT_TRUE (log.contains ("PAIR: openInviteSurface - pairState=0 brokerConfigured=0"));
    EXPECT_TRUE (log.contains ("PAIR: invite skipped - no broker origin is configured"));
    EXPECT_TRUE (pop.isVisible());
    EXPECT_EQ (pop.state, Popover::start);
    EXPECT_EQ (pop.mode, Popover::hostMode);
    // The opposite of the test with a broker, where this section starts collapsed: without a
    // service it is the only way to connect a remote peer from here, so it is opened at once.
    EXPECT_TRUE (pop.directConnectOpen);
    EXPECT_TRUE (pop.createLinkButton.isVisible());
    EXPECT_EQ (pop.codeDisplayText(), "no code available");
    EXPECT_EQ (window.toastCount(), 0) << "nothing was offered to a peer yet";
    {
        // What the window shows: the card over the dimmed window, its Direct connect section open.
        auto& root = editor.getRoot();
        root.setVisible (true);
        // Step 0 keeps the first-run tour out of the picture. It is drawn in front of the overlays
        // and would cover the pixels checked below.
        editor.setFirstRunStep (0);
        const auto image = root.createComponentSnapshot (root.getLocalBounds(), true, 1.0f);
        const auto& t = tokens::tokensForTheme (editor.getThemeId());
        // Eight pixels in from the card's left edge and 70 down from its top the card's own
        // surface colour shows, undimmed. The next check takes a header pixel outside the card,
        // which must not have its plain colour.
        EXPECT_EQ (image.getPixelAt (pop.cardBounds().getX() + 8, pop.cardBounds().getY() + 70), t.surface2);
        EXPECT_NE (image.getPixelAt (4, 20), t.surface1) << "the header is dimmed behind the card";
        const auto folder =
            juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("pairing");
        folder.createDirectory();
        const auto file = folder.getChildFile ("editor-invite-no-broker.png");
        // A juce::FileOutputStream opened on an existing file writes at its end, so the picture of
        // an earlier run has to go first or the new one would be appended to it.
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
    }

    // A second open logs a no-op; closing and the settings dialog exclude it.
    editor.setPairOpen (true);
    EXPECT_TRUE (log.contains ("PAIR: setPairOpen(open) no-op - already in that state (mode 1)"));
    pop.closeButton.onClick();
    EXPECT_FALSE (pop.isVisible());
    editor.getHeader().joinButton.onClick();
    EXPECT_EQ (pop.mode, Popover::joinMode);
    EXPECT_TRUE (pop.directConnectOpen);
    // Opening the settings closes the popover for good, not just from view: the open flag drops as
    // well, and closing the settings does not bring it back.
    editor.setSettingsOpen (true);
    EXPECT_FALSE (pop.isVisible());
    EXPECT_FALSE (editor.isPairOpen());
    editor.setSettingsOpen (false);

    // A code to join with goes the paste-link way.
    editor.onJoinWithCode ("quiet-azure-otter");
    EXPECT_EQ (pop.state, Popover::directConnect);
    const auto toast = window.latestToast();
    ASSERT_TRUE (toast.has_value());
    EXPECT_EQ (toast->content.title, "Can't reach the pairing service");
    EXPECT_EQ (toast->content.body, "Connecting you with paste-link instead. The manual, always-works path.");

    // "Add another peer" without a service goes to Direct connect; "Recent sessions" with nobody live closes
    // the popover onto the start screen.
    pop.setState (Popover::paired);
    pop.onAddAnotherPeer();
    EXPECT_EQ (pop.state, Popover::directConnect);
    editor.setPairOpen (true);
    pop.onOpenRecentSessions();
    EXPECT_FALSE (pop.isVisible());
    EXPECT_TRUE (editor.getStartBody().isVisible());

    // "New code" without a service mints a fresh project handle.
    const auto handle = window.processor.getProjectHandle();
    pop.onNewCode();
    EXPECT_NE (window.processor.getProjectHandle(), handle);
    EXPECT_EQ (pop.codeStatus, 2);
}

// The start screen points to nearby peers only while discovery can find them (the test process runs with it
// off), and its link opens the popover on the list of nearby peers.
TEST (PairingWindowDirect, TheStartScreensNearbyPeersLinkFollowsDiscoveryAndOpensTheList)
{
    PairingWindow window;
    auto& editor = window.open();
    auto& start = editor.getStartBody();
    EXPECT_FALSE (window.processor.getConnectivity().isLanAllowed());
    EXPECT_FALSE (start.lanPeersOffered);
    EXPECT_TRUE (start.lanPeersArea.isEmpty());

    // The link takes no space on the screen here, yet its handler is bound, so the test can call
    // it directly. The assertion comes first because calling an empty handler would throw.
    ASSERT_TRUE (start.onBrowseLan);
    start.onBrowseLan();
    EXPECT_TRUE (window.pop().isVisible());
    EXPECT_EQ (window.pop().state, Popover::lanBrowse);
    EXPECT_TRUE (window.pop().lanBrowseActive) << "the window polls the nearby peers for it";
}

TEST (PairingWindowDirect, BadLinksOnlyLogAndAClosedWindowDropsTheLateLink)
{
    const LogWatch log;
    PairingWindow window;
    auto& editor = window.open();
    auto& pop = window.pop();
    editor.getStartBody().onPasteLink();

    pop.pasteUseButton.onClick();
    // An empty field is answered in the status line right away and does not reach the service.
    EXPECT_EQ (pop.notice, "Paste their connection link or reply first.");

    juce::String control;
    // Characters 1 to 31, the control characters below the space. Zero is left out because it
    // would end the string. Doubled, the text is 62 characters long.
    for (juce::juce_wchar c = 1; c < 32; ++c)
        control << juce::String::charToString (c);
    const juce::String huge = juce::String::repeatedString ("QUJD", 75000); // 300000 characters of base64
    for (const auto& text : { control + control, huge })
    {
        editor.onPasteLink (text);
        pumpMessages();
        // A text that does not decode is only logged, so the status line keeps what the paste put
        // there and the popover stays where it was. No link may be made for it either, which is
        // checked after the loop.
        EXPECT_EQ (pop.notice, "Working...");
        EXPECT_EQ (pop.state, Popover::directConnect);
    }
    EXPECT_TRUE (log.contains ("PAIR: pasted blob REJECTED - it did not decode (300000 chars)"));
    EXPECT_EQ (window.linksMade(), 0);

    // A link still gathering when the window closes finds nobody to show it to.
    pop.createLinkButton.onClick();
    auto* offer = window.gatheringLink();
    ASSERT_NE (offer, nullptr);
    window.editor.reset();
    EXPECT_FALSE ((bool) window.processor.onPasteAnswerFailure);
    offer->emitLocalDescription();
    // Given straight to the service, since there is no window to paste into. The link's
    // description and this reply both arrive with nobody listening, and afterwards no offer may be
    // left waiting: slots count from 1, so 0 means none.
    window.service().rtcJoinWithOffer (blobOf ("answer", "v=0 answer"), {}, 0);
    pumpMessages();
    EXPECT_EQ (window.service().getPendingPasteOfferSlot(), 0u);
}

// The row's dialing mark is set by the click and cleared by the outcome, which arrives as a posted
// message. The test checks the mark on both sides of one pump to see the two steps apart.
TEST (PairingWindowDirect, LanConnectDialsTheRowAndItsOutcomeClearsTheMark)
{
    PairingWindow window;
    // Discovery is off in the test process, so the seam has to allow it. The peer is put in by the
    // probe before the window opens, and the popover finds it when the invite surface is shown.
    window.service().seams.lanAllowed = [] { return true; };
    const ConnectivityService::LanPeerId id { 7, 7, 7 };
    ConnectivityServiceProbe::observeLanPeer (window.service(), id, "Bea", "127.0.0.1", 45999);
    auto& editor = window.open();
    auto& pop = window.pop();

    editor.openInviteSurface();
    // A fatal check, because the lines below index the first row and its button.
    ASSERT_EQ (pop.lanPeers.size(), 1u);
    EXPECT_TRUE (pop.lanPeers[0].fresh);
    pop.browseLanButton.onClick();
    EXPECT_EQ (pop.state, Popover::lanBrowse);
    ASSERT_TRUE (pop.lanConnectButtons[0].isVisible());

    // Bea is live on slot 1 under that id: the dial is refused and the row is free again.
    ConnectivityServiceProbe::setLanPeerId (window.service(), 1, id);
    // The LAN id is tied to slot 1 before the slot connects. That is how the service can tell that
    // the row in the list and the live peer are the same person, and refuse the dial.
    window.connect (1);
    pumpMessages();
    pop.lanConnectButtons[0].onClick();
    EXPECT_TRUE (pop.lanDialing);
    pumpMessages();
    EXPECT_FALSE (pop.lanDialing);
    EXPECT_EQ (window.latestToast()->content.title, "Bea is already in your session");
}

//==============================================================================================================
// Every hook.

struct HookCase
{
    const char* name;
    // Calls one hook with fixed arguments. It runs inside the posted event, so the hook is looked
    // up on the processor at delivery and not when the table is built.
    std::function<void (PluginProcessor&)> raise;
    int kind;
    juce::String title, body;
    // No case in the table fills this in, so each of them expects a toast without a button.
    juce::String action {}; // the toast's button, when it has one
};

// One window serves all the cases, and the newest toast is taken to be the one the case raised.
// Each case also checks whether a dial in progress is still marked afterwards.
TEST (PairingWindowHooks, EachHookShowsItsToast)
{
    // The arrow is written as its three UTF-8 bytes, and juce::String's plain constructor expects
    // ASCII, so the text has to go through fromUTF8.
    const auto arrow = juce::String::fromUTF8 ("Check your network, or open Pair \xe2\x86\x92 Host/Join and use the "
                                               "paste-link section instead.");
    // Titles and bodies are compared word for word. Two of the LAN cases pass an empty name to
    // cover the wording that falls back to "that peer", and the file case passes 50 * 1048576
    // bytes, which must read as 50 MB.
    const std::vector<HookCase> cases {
        { "session full", [] (PluginProcessor& p) { p.onSessionFull(); }, Toast::Warning, "Session full",
          "This session already has 5 collaborators. Ask someone to leave before joining." },
        { "authority conflict", [] (PluginProcessor& p) { p.onSessionAuthorityConflict(); }, Toast::Warning,
          "Already in a session",
          "End this session before joining a different one. Reconnect its original host to resume." },
        { "lanes full", [] (PluginProcessor& p) { p.onPeerLanesFull(); }, Toast::Warning, "All peer lanes are in use",
          "Offline lanes keep each collaborator's cached audio. Click an offline lane's name and choose Remove lane to "
          "free one up." },
        { "connect failed", [] (PluginProcessor& p) { p.onPeerConnectFailed (2); }, Toast::Error, "Couldn't reach peer",
          arrow },
        { "reconnect failed", [] (PluginProcessor& p) { p.onReconnectFailed ("Cy"); }, Toast::Warning,
          "Couldn't reconnect Cy",
          "Their lane stays offline with the audio you already have. Re-invite them from the Pair window." },
        { "duplicate lane", [] (PluginProcessor& p) { p.onDuplicateLaneRefused ("Cy"); }, Toast::Warning,
          "Cy is already in this session",
          "A second connection from the same person was dropped, so they keep one lane." },
        { "lossless paused", [] (PluginProcessor& p) { p.onLosslessPaused(); }, Toast::Info,
          "Lossless is paused for this session",
          "Someone here is on a build without FLAC streaming, so everyone captures Opus until they update or leave. "
          "Nothing else changes." },
        { "file fetches paused",
          [] (PluginProcessor& p)
          { p.onFileFetchPaused (AttachmentRelayService::fileFetchPausedNotice ("Cy", 50 * 1048576LL)); },
          Toast::Info, "Paused receiving files from Cy",
          "Files shared by peers have filled the cache (50 MB), so the rest waits. Raise \"Maximum cache size\" in "
          "Settings, or discard shared files you don't need, and receiving picks up again by itself." },
        { "LAN already in session", [] (PluginProcessor& p) { p.onLanPeerAlreadyConnected (""); }, Toast::Info,
          "That peer is already in your session", "They are connected on an existing lane." },
        { "LAN declined", [] (PluginProcessor& p) { p.onLanPairDeclined ("Cy"); }, Toast::Info, "Cy declined",
          "They passed on pairing this time. You can still share a session code." },
        { "LAN timed out", [] (PluginProcessor& p) { p.onLanPairTimedOut ("Cy"); }, Toast::Warning, "Couldn't reach Cy",
          "The LAN connection timed out. Try pairing with a code or paste-link instead." },
        { "LAN dropped", [] (PluginProcessor& p) { p.onLanPairDropped (""); }, Toast::Info,
          "Stopped connecting to that peer",
          "Another session action (a new code, or ending the invite) dropped the attempt while it was still setting "
          "up. Nothing timed out - try again." },
        { "LAN refused", [] (PluginProcessor& p) { p.onLanConnectFailed ("Cy"); }, Toast::Warning,
          "Couldn't start a connection with Cy",
          "This machine refused to open the connection. Try again, or pair with a code or paste-link instead." },
        { "LAN already dialling", [] (PluginProcessor& p) { p.onLanDialAlreadyRunning ("Cy"); }, Toast::Info,
          "Already connecting to Cy", "Hang on - the first attempt is still running." },
    };

    PairingWindow window;
    window.open();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Set again for each case, so that a hook which leaves the mark alone can be told from one
        // that clears it.
        window.pop().lanDialing = true;
        window.raise (c.raise);
        const auto toast = window.latestToast();
        ASSERT_TRUE (toast.has_value());
        EXPECT_EQ (toast->content.kind, c.kind);
        EXPECT_EQ (toast->content.title, c.title);
        EXPECT_EQ (toast->content.body, c.body);
        EXPECT_EQ (toast->content.actionLabel, c.action);
        // Refusals and dial outcomes end the row's dialing mark; a second dial to the same peer and the notices
        // about lanes already seated leave it.
        const juce::StringArray keepMark { "reconnect failed", "duplicate lane", "lossless paused",
                                           "file fetches paused", "LAN already dialling" };
        // The expectation is looked up by the case's name, so a case renamed in the table has to
        // be renamed in the list above too, or it will be expected to clear the mark.
        EXPECT_EQ (window.pop().lanDialing, keepMark.contains (c.name));
    }

    // Failures to connect within ten seconds raise one toast.
    const auto before = window.latestToast()->id;
    window.raise ([] (PluginProcessor& p) { p.onPeerConnectFailed (3); });
    window.raise ([] (PluginProcessor& p) { p.onPeerConnectFailed (4); });
    EXPECT_EQ (window.latestToast()->id, before);
}

// These failures change only the status line. The last row uses 7, a value outside the ones with a
// text of their own, and expects the line to stay as it was.
TEST (PairingWindowHooks, PasteAnswerFailuresSetTheStatusLine)
{
    const std::vector<std::pair<int, juce::String>> cases {
        { 0, "No connection link is waiting for a reply. Create a link first, then paste their reply here." },
        { 1, "That connection link is no longer active. Create a new link and send it again." },
        { 2, "That reply could not be used. Paste the whole reply again, or create a new link and start over." },
        { 3, "You're already connected. You can close this window." },
        { 7, "unchanged" },
    };
    PairingWindow window;
    window.open();
    for (const auto& [failure, text] : cases)
    {
        // Put back before each case, so that a failure which sets no text cannot pass on the text
        // of the case before it.
        window.pop().notice = "unchanged";
        // The raised lambda captures this plain local, because a C++17 lambda cannot capture a
        // structured binding such as failure.
        const auto f = (engine::PasteAnswerFailure) failure;
        window.raise ([f] (PluginProcessor& p) { p.onPasteAnswerFailure (f); });
        EXPECT_EQ (window.pop().notice, text) << failure;
    }
}

struct BrokerCase
{
    BrokerError error;
    // The same error reads differently on the two sides: a joiner is offered another way in or
    // another try, while a host stays on the hosting page.
    bool joining;
    int kind;
    juce::String title, body, action;
    int state; // the popover's state afterwards
    // Expected status and also an input. It is 0 for joiners and while the host's code stands, 1
    // once the code has expired, and 2 when no code is shown; for 2 the test clears the code
    // before it raises the error.
    int codeStatus;
};

// Each case gets a fresh window, so no toast, attempt number or field text carries over. Whether
// an attempt is running when the error arrives decides between the joiner's and the host's
// handling.
TEST (PairingWindowHooks, EveryBrokerErrorRoutesToItsToastAndPopoverState)
{
    const juce::String service = "Can't reach the pairing service";
    const juce::String serviceBody =
        "Use Direct connect to share a connection link, or try the pairing service again later.";
    const juce::String update = "Pairing service needs an update";
    const juce::String updateBody = "This service doesn't support this client's invitation protocol. Use Direct "
                                    "connect, or retry after the matching service update.";
    const juce::String pair = "Couldn't pair";
    const juce::String invalid = "That code doesn't look right. Codes are three words, like quiet-azure-otter.";
    const juce::String notFound = "No session is waiting on that code. Check it, or ask for a fresh one.";
    const juce::String used = "Someone already joined with that code. Ask the host for a fresh one.";
    const juce::String gone = "That code is no longer active. Ask the host for a new one.";
    const juce::String pending = "The host hasn't opened a spot yet";
    const juce::String pendingBody =
        "The code is still good. They may be admitting someone else right now. Try again in a moment.";
    const juce::String wrong =
        "Something went wrong talking to the pairing service. Try again, or use the paste-link path.";
    const int W = Toast::Warning, I = Toast::Info, none = -1;
    const int connecting = Popover::connecting, rejected = Popover::codeRejected, direct = Popover::directConnect,
              hosting = Popover::hosting;

    std::vector<BrokerCase> cases;
    // These five errors all mean that the service cannot help at the moment, so they share one
    // message. A joiner is moved to Direct connect, and a host keeps the hosting page with no
    // code.
    for (auto e : { BrokerError::NotConfigured, BrokerError::NetworkError, BrokerError::ServerError,
                    BrokerError::RateLimited, BrokerError::MalformedResponse })
    {
        cases.push_back ({ e, true, W, service, serviceBody, "Open paste-link", direct, 0 });
        cases.push_back ({ e, false, W, service, serviceBody, "", hosting, 2 });
    }
    cases.push_back ({ BrokerError::ProtocolMismatch, true, W, update, updateBody, "Open paste-link", direct, 0 });
    cases.push_back ({ BrokerError::ProtocolMismatch, false, W, update, updateBody, "", hosting, 2 });
    cases.push_back ({ BrokerError::CodeInvalid, true, W, pair, invalid, "Try again", rejected, 0 });
    cases.push_back ({ BrokerError::CodeInvalid, false, W, pair, invalid, "", hosting, 0 });
    cases.push_back ({ BrokerError::CodeNotFound, true, W, pair, notFound, "Try again", rejected, 0 });
    cases.push_back ({ BrokerError::CodeExpired, true, W, pair, gone, "Try again", rejected, 0 });
    // For the host an expired code is ordinary news and not a failure: it is the only hosting case
    // with an action, and the only one that ends in status 1.
    cases.push_back ({ BrokerError::CodeExpired, false, I, "Invite expired",
                       "If someone else needs to join, send them a new code.", "Send a new code", hosting, 1 });
    cases.push_back ({ BrokerError::CodeAlreadyUsed, true, W, pair, used, "Try again", rejected, 0 });
    cases.push_back ({ BrokerError::OfferPending, true, I, pending, pendingBody, "Try again", rejected, 0 });
    cases.push_back ({ BrokerError::OfferPending, false, I, pending, pendingBody, "", hosting, 0 });
    cases.push_back ({ BrokerError::PayloadTooLarge, true, W, pair, wrong, "Try again", rejected, 0 });
    cases.push_back ({ BrokerError::PayloadTooLarge, false, W, pair, wrong, "", hosting, 2 });
    // An abort ends the attempt without a word and goes back to the start. None, in the next row,
    // is no error at all, so the attempt must go on running.
    cases.push_back ({ BrokerError::Aborted, true, none, "", "", "", Popover::start, 0 });
    cases.push_back ({ BrokerError::None, true, none, "", "", "", connecting, 0 });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (engine::brokerErrorName (c.error) + (c.joining ? " while joining" : " while hosting"));
        PairingWindow window;
        auto& editor = window.open();
        auto& pop = window.pop();
        // Filled in by hand because beginJoinAttempt() is called directly and not through the Join
        // button. A rejected code is put back into the entry from here.
        pop.pendingJoinCode = "quiet-azure-otter";
        if (c.joining)
            editor.beginJoinAttempt (0);
        else
        {
            pop.setState (hosting);
            window.raise ([] (PluginProcessor& p) { p.onInviteCodeReady ("calm-amber-heron", 0); });
            // Builds the situation of a host whose publish failed: the hosting page is up but
            // there is no code. In the other hosting cases the code given above is still shown
            // when the error arrives.
            if (c.codeStatus == 2)
                editor.resetPairSurface(); // no code shown
        }
        const auto error = c.error;
        window.raise ([error] (PluginProcessor& p) { p.onBrokerError (error); });

        EXPECT_EQ (pop.state, c.state);
        EXPECT_EQ (pop.codeStatus, c.codeStatus);
        const auto toast = window.latestToast();
        if (c.kind == none)
        {
            EXPECT_FALSE (toast.has_value());
            // Neither silent case shows a toast, so the attempt number tells them apart: 0 after
            // an abort, 1 while the attempt goes on.
            EXPECT_EQ (editor.getJoinAttemptNumber(), c.state == connecting ? 1u : 0u);
            continue;
        }
        ASSERT_TRUE (toast.has_value());
        EXPECT_EQ (toast->content.kind, c.kind);
        EXPECT_EQ (toast->content.title, c.title);
        EXPECT_EQ (toast->content.body, c.body);
        EXPECT_EQ (toast->content.actionLabel, c.action);
        if (c.joining)
        {
            EXPECT_EQ (editor.getJoinAttemptNumber(), 0u);
            if (c.state == rejected)
            {
                EXPECT_EQ (pop.codeField.getText(), "quiet-azure-otter");
            }
        }
        if (c.error == BrokerError::CodeExpired && ! c.joining)
        {
            EXPECT_TRUE (editor.getPendingInviteCode().isEmpty());
            EXPECT_EQ (pop.codeDisplayText(), "code expired");
        }
    }
}

// Raises the hooks without a broker to see what each one alone does to the popover. The peers are
// connected in memory, slot 1 first and then slot 2, and the later steps depend on slot 1 still
// being live.
TEST (PairingWindowHooks, InviteCodeAndPeerConnectedMoveThePopover)
{
    PairingWindow window;
    auto& editor = window.open();
    auto& pop = window.pop();

    window.raise ([] (PluginProcessor& p) { p.onInviteCodeReady ("calm-amber-heron", 0); });
    EXPECT_EQ (editor.getPendingInviteCode(), "calm-amber-heron");
    EXPECT_EQ (pop.sessionCode, "calm-amber-heron");
    EXPECT_TRUE (pop.copyCodeButton.isEnabled() && pop.copyButton.isEnabled());
    // The code came through the hook alone, so the service has no lifetime to count down, and -1
    // stands for that.
    EXPECT_EQ (pop.inviteSecondsLeft, -1) << "the service holds no invite";
    EXPECT_EQ (editor.getFirstRunOverlay().sessionCode, "calm-amber-heron");
    EXPECT_EQ (editor.getHeader().sessionLabel, "session");

    // A peer connecting while the popover browses the LAN: paired, and closed.
    editor.setPairOpen (true);
    pop.setState (Popover::lanBrowse);
    window.connect (1);
    pumpMessages();
    EXPECT_EQ (pop.state, Popover::paired);
    EXPECT_FALSE (pop.isVisible());

    // Connecting for a join attempt: a peer that was already live does not end it; a new one does.
    editor.setPairOpen (true);
    editor.beginJoinAttempt (0);
    // Slot 1 was live before the attempt began, so a connected event that brings nobody new says
    // nothing about the attempt. If it counted, the popover would close while the join was still
    // under way.
    window.raise ([] (PluginProcessor& p) { p.onPeerConnected(); });
    EXPECT_EQ (pop.state, Popover::connecting);
    EXPECT_TRUE (pop.isVisible());
    window.connect (2);
    pumpMessages();
    EXPECT_EQ (pop.state, Popover::paired);
    EXPECT_FALSE (pop.isVisible());
    EXPECT_EQ (editor.getJoinAttemptNumber(), 0u);

    // The Cancel beside the still-connecting notice ends an attempt with the peers still live.
    editor.beginJoinAttempt (0);
    // The number went back to 0 when the first attempt ended, but the count behind it did not, so
    // the second attempt gets 2 and cannot be mistaken for the first.
    EXPECT_EQ (editor.getJoinAttemptNumber(), 2u);
    // With two peers live, cancelling falls back to the paired state and not to the start page.
    pop.onCancelJoin();
    EXPECT_EQ (pop.state, Popover::paired);
}

// The title depends on how many devices hold the help, the body on whether their names are known.
// The test calls showRelayBlock() directly and leaves the hook to the next test.
TEST (PairingWindowHooks, RelayBlocksAreStickyWarningsWordedByTheirDevices)
{
    struct Case
    {
        editor::RelayBlock block;
        juce::String title, users, quit;
    };
    // The names win over a count that is too small: a count of 0 with three names reads "3 of your
    // devices", and -3 with one name reads "another". With no names the count is used, so 4 reads
    // "4 of your devices", and the devices are described in general words.
    const std::vector<Case> cases {
        { { 2, 1, {} },
          "Tavorine is already running on another of your devices",
          "your other devices. ",
          "one of your other devices" },
        { { 2, 4, {} },
          "Tavorine is already running on 4 of your devices",
          "your other devices. ",
          "one of your other devices" },
        { { 2, -3, { "Studio" } },
          "Tavorine is already running on another of your devices",
          "Studio. ",
          "one of them" },
        { { 2, 0, { "Studio", "Laptop", "Tower" } },
          "Tavorine is already running on 3 of your devices",
          "Studio, Laptop and Tower. ",
          "one of them" },
    };
    PairingWindow window;
    auto& editor = window.open();
    for (const auto& c : cases)
    {
        editor.showRelayBlock (c.block);
        const auto toast = window.latestToast();
        ASSERT_TRUE (toast.has_value());
        EXPECT_EQ (toast->content.kind, Toast::Warning);
        EXPECT_EQ (toast->content.title, c.title);
        EXPECT_TRUE (toast->content.body.contains ("Right now that help is in use by " + c.users + "Most networks"))
            << toast->content.body;
        EXPECT_TRUE (toast->content.body.endsWith ("quit Tavorine on " + c.quit + " and try again."));
        // A remaining time of -1 means that the toast does not run out and stays until it is
        // closed.
        EXPECT_EQ (window.editor->getToasts().remainingMs (toast->id), -1) << "sticky";
    }
    editor.showRelayBlock ({ 4, 0, {} });
    EXPECT_EQ (window.latestToast()->content.title, "Connection help has reached this month's limit");
    const auto last = window.latestToast()->id;
    // This kind of block is not told to the user at all, so the newest toast must still be the one
    // about the monthly limit.
    editor.showRelayBlock ({ 3, 2, {} });
    EXPECT_EQ (window.latestToast()->id, last);
}

// The same block can be reported again and again while it lasts, and stacking a sticky card each
// time would fill the window. The message decides what counts as the same: an equal one is dropped
// while its card is up, and a different one gets its own card.
TEST (PairingWindowHooks, TheSameRelayBlockRaisedAgainKeepsOneCardUntilItIsClosed)
{
    PairingWindow window;
    window.open();
    const engine::RelayBlock block { engine::RelayBlock::devicesInUse, 2, { "Studio", "Laptop" } };
    // Goes through the processor's hook, as the service does, and copies the block into the event
    // because it is delivered later.
    const auto raise = [&] (const engine::RelayBlock& b)
    { window.raise ([b] (PluginProcessor& p) { p.onRelayBlocked (b); }); };

    raise (block);
    ASSERT_EQ (window.toastCount(), 1);
    const auto first = window.latestToast()->id;
    EXPECT_EQ (window.latestToast()->content.title, "Tavorine is already running on 2 of your devices");
    raise (block);
    EXPECT_EQ (window.toastCount(), 1) << "the keeper's next fetch finds the same card up";

    // Another holder is another message.
    raise ({ engine::RelayBlock::devicesInUse, 1, { "Tower" } });
    EXPECT_EQ (window.toastCount(), 2);

    // Once closed, the block is told again.
    window.editor->getToasts().removeToast (first);
    // Raised straight after the removal, with the same block as at the start. The new id shows
    // that a new card was made and that the old one was not reused.
    raise (block);
    EXPECT_EQ (window.latestToast()->content.title, "Tavorine is already running on 2 of your devices");
    EXPECT_NE (window.latestToast()->id, first);
}

// The memory of what was told lies in the window and not in the processor: the repeated version
// adds nothing here, but a second window on the same processor shows it again.
TEST (PairingWindowHooks, AnUpdateIsToldOncePerWindowAndAnEmptyVersionNotAtAll)
{
    PairingWindow window;
    window.open();
    window.raise ([] (PluginProcessor& p) { p.onUpdateAvailable ({}); });
    EXPECT_EQ (window.toastCount(), 0);
    window.raise ([] (PluginProcessor& p) { p.onUpdateAvailable ("0.99.13"); });
    window.raise ([] (PluginProcessor& p) { p.onUpdateAvailable ("0.99.13"); });
    ASSERT_EQ (window.toastCount(), 1);
    const auto toast = window.latestToast();
    EXPECT_EQ (toast->content.kind, Toast::Info);
    EXPECT_EQ (toast->content.title, "Update available");
    EXPECT_EQ (toast->content.body, "Version 0.99.13 is available. Download the latest when you get a chance.");

    // A new window can tell it again.
    window.editor.reset();
    window.open();
    window.raise ([] (PluginProcessor& p) { p.onUpdateAvailable ("0.99.13"); });
    EXPECT_EQ (window.latestToast()->content.title, "Update available");
}

TEST (PairingWindowHooks, TheWindowEmptiesItsHooksAndLateEventsReachNobody)
{
    PairingWindow window;
    window.open();
    auto& p = window.processor;
    // The same list stands again below, negated with "or". A hook added to the window belongs in
    // both, otherwise a hook left bound after closing would go unnoticed.
    EXPECT_TRUE (p.onBrokerError && p.onSessionFull && p.onSessionAuthorityConflict && p.onPeerLanesFull &&
                 p.onPeerConnectFailed && p.onPeerConnected && p.onInviteCodeReady && p.onPasteAnswerFailure &&
                 p.onReconnectFailed && p.onDuplicateLaneRefused && p.onLosslessPaused && p.onLanPeerAlreadyConnected &&
                 p.onLanPairDeclined && p.onLanPairTimedOut && p.onLanPairDropped && p.onLanConnectFailed &&
                 p.onLanDialAlreadyRunning && p.onFileFetchPaused && p.onRelayBlocked &&
                 p.onUpdateAvailable);
    // An event posted while the window is open but delivered after it closed.
    p.deliverMessageThreadEvent (
        [&p]
        {
            // Tested at delivery and not when posted. The hook is bound at the time of posting,
            // but the window closes before the pump, and calling the emptied hook would throw.
            if (p.onSessionFull)
                p.onSessionFull();
        });
    window.editor.reset();
    EXPECT_FALSE (p.onBrokerError || p.onSessionFull || p.onSessionAuthorityConflict || p.onPeerLanesFull ||
                  p.onPeerConnectFailed || p.onPeerConnected || p.onInviteCodeReady || p.onPasteAnswerFailure ||
                  p.onReconnectFailed || p.onDuplicateLaneRefused || p.onLosslessPaused ||
                  p.onLanPeerAlreadyConnected || p.onLanPairDeclined || p.onLanPairTimedOut || p.onLanPairDropped ||
                  p.onLanConnectFailed || p.onLanDialAlreadyRunning || p.onFileFetchPaused || p.onRelayBlocked ||
                  p.onUpdateAvailable);
    pumpMessages();
    // The service raises its own event with no window there, which takes the real path through the
    // processor and not the guarded lambda above.
    window.service().fireSessionFull();
    pumpMessages();
    // Nothing is left to compare: the test passes by getting here, with both late events delivered
    // and neither of them reaching the closed window.
    SUCCEED();
}
} // namespace
} // namespace kestrove::rewrite::testing
