// The window end to end: two hosts, each running the built module as a DAW does (the audio in real time on the
// scripted transport, the window open), each in a network namespace of its own and both windows side by side on
// one private X server, so that what one copies the other pastes through the X clipboard. Everything is done in
// the windows through the X server as a person would do it; where to press comes from a twin of the module's
// window built in this process. A's take, recorded through the capture gate the session opened, reaches B, and
// B's rendered output holds it on the same beats, exactly outside the joins (FLAC).

#include "editor/PluginEditor.h"
#include "editor/pairing/PairNotices.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "engine/playback/PlaybackMixer.h"
#include "host/BodyLab.h"
#include "host/ChooserStandIn.h"
#include "host/CodePair.h"
#include "host/EditorHost.h"
#include "host/WindowLab.h"
#include "plugin/PluginProcessor.h"
#include "support/BrokerStandIn.h"
#include "support/CloudStandIn.h"
#include "support/LoopbackForwarder.h"
#include "support/NetNamespace.h"
#include "support/ScriptedShellSources.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"
#include "support/WaitUntil.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_cryptography/juce_cryptography.h>

#include <cmath>
#include <iostream>
#include <random>

namespace kestrove::rewrite::testing
{
namespace
{
using namespace window_lab;

TEST (WindowSession, PairedByDirectConnectInTheWindowsATakeReachesBOnTheSameBeats)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    WindowPair pair ("window-session-direct");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    ASSERT_EQ (pair.twin.size(), juce::Point<int> (1056, 984));
    ASSERT_TRUE (pair.open());
    ASSERT_NO_FATAL_FAILURE (pair.connectByDirectLink());
    ASSERT_FALSE (HasFailure());
    pair.expectTakeReachesB();
}

/** The peer mix as B's settings file holds it. */
bool peerMixSaved (const WindowHost& host)
{
    auto store = engine::SettingsFile::open (host.settings.getChildFile ("Tavorine.settings"));
    return engine::readSetting (*store, engine::bool_settings::peerMixLive);
}

/** The loudest sample of a render over the take's beats 1..15 from `offset`. */
float peakOver (const juce::AudioBuffer<float>& render, int offset)
{
    float peak = 0.0f;
    const auto spb = samplesPerBeat();
    for (int ch = 0; ch < render.getNumChannels(); ++ch)
        for (int i = (int) spb; i < (int) ((kBeats - 1) * spb) && offset + i < render.getNumSamples(); ++i)
            peak = std::max (peak, std::abs (render.getSample (ch, offset + i)));
    return peak;
}

// B holds A's take. A click on B's mix badge turns the peers out of B's output ("DRY · MONITOR OFF") and a second
// one brings them back ("MIX LIVE"): B plays the take's beats after each, and its output is silent, then the take.
TEST (WindowSession, TheMixBadgeTakesThePeersOutOfTheOutputAndBringsThemBack)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    WindowPair pair ("window-session-mix-badge");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    auto& footer = pair.twin.editor->getFooter();
    const auto badgeAt = [&] (bool live)
    {
        footer.mixBadge.setHasPeers (true);
        footer.mixBadge.setMonitorOn (live);
        footer.resized();
        return pair.twin.centreOf (footer.mixBadge);
    };
    const auto liveBadge = badgeAt (true), dryBadge = badgeAt (false);
    ASSERT_TRUE (pair.open());
    ASSERT_NO_FATAL_FAILURE (pair.connectByDirectLink());
    auto& a = *pair.a;
    auto& b = *pair.b;
    EXPECT_FALSE (a.step ("play 0 " + juce::String (kBeats)).startsWith ("FAILED"));
    EXPECT_FALSE (a.step ("await-stopped").startsWith ("FAILED"));
    ASSERT_TRUE (pair.awaitWholeTakeOnB());

    const auto playB = [&]
    {
        const auto answer = b.step ("play 0 " + juce::String (kBeats));
        EXPECT_FALSE (b.step ("await-stopped").startsWith ("FAILED"));
        return answer.fromFirstOccurrenceOf ("frame=", false, false).getIntValue();
    };
    ASSERT_TRUE (b.click (liveBadge));
    EXPECT_TRUE (captureUntil (b, pair.folder, "b-11-dry", [] (const juce::File& f) { return ! showsMixLive (f); }));
    EXPECT_FALSE (peerMixSaved (b));
    const int dry = playB();

    ASSERT_TRUE (b.click (dryBadge));
    EXPECT_TRUE (captureUntil (b, pair.folder, "b-12-live", [] (const juce::File& f) { return showsMixLive (f); }));
    EXPECT_TRUE (peerMixSaved (b));
    const int live = playB();
    EXPECT_EQ (a.finish(), 0) << a.output();
    EXPECT_EQ (b.finish(), 0) << b.output();

    const auto rendered = readWav (pair.render);
    ASSERT_GE (rendered.getNumSamples(), live + (int) (kBeats * samplesPerBeat())) << b.output();
    std::cout << "[ measured ] B's output with the peers off: peak " << peakOver (rendered, dry) << "\n";
    EXPECT_LT (peakOver (rendered, dry), 1e-6f) << "nothing of A while dry";
    const auto r = residualOf (rendered, live, pair.source);
    EXPECT_LT (r.worstOutsideJoins, kGridStep / 2.0f) << "A's take again once live";
}

TEST (WindowSession, PairedByCodeAndAdmittedInTheWindowsATakeReachesB)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    CodePair pair ("window-session-code");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    ASSERT_TRUE (pair.open());
    const auto code = pair.hostAndShareCode();
    ASSERT_TRUE (code.isNotEmpty()) << pair.a->log();
    ASSERT_TRUE (pair.join (code));
    ASSERT_TRUE (pair.questionShown (true, "a-03-question")) << pair.a->log();
    EXPECT_EQ (pair.broker.count ("decision"), 0) << "held until the host answers";
    // While the question is up, A's card says who waits to join rather than still waiting for a paste.
    EXPECT_TRUE (areasDiffer (pair.folder.getChildFile ("a-02-code.png"),
                              pair.folder.getChildFile ("a-03-question.png"), pair.hostStatus));
    ASSERT_TRUE (pair.a->click (pair.admit));
    ASSERT_NO_FATAL_FAILURE (pair.expectConnected());
    EXPECT_TRUE (pair.b->log().contains ("PAIR: finishBrokerRedeem OK - redeemed the host's offer")) << pair.b->log();
    // B's header names the session by the code it joined with, as A's does; B's own lane is not the host's.
    const auto b09 = pair.folder.getChildFile ("b-09-connected.png");
    EXPECT_TRUE (areasDiffer (pair.folder.getChildFile ("b-01-open.png"), b09, kHeaderCodeArea));
    EXPECT_TRUE (areasDiffer (pair.folder.getChildFile ("a-09-connected.png"), b09, kOwnLaneCaption));
    ASSERT_FALSE (HasFailure());
    pair.expectTakeReachesB();
}

// B joined A by code and A ended the session: B keeps A's lane, offline. A invites again and B joins with the new
// code from its popover: B's window asks whether the code is from a, and "Join as a" seats the join on a's lane.
TEST (WindowSession, JoiningByCodeAsksWhetherTheCodeIsFromTheKeptLanesCollaborator)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    CodePair pair ("window-session-code-identity");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    auto& twin = pair.twin;
    auto& editor = *twin.editor;
    const auto invite = twin.centreOf (editor.getHeader().inviteButton);
    const auto joinHeader = twin.centreOf (editor.getHeader().joinButton);
    auto& pop = twin.popover();
    pop.setState (Popover::paired);
    pop.resized();
    const auto endSession = twin.centreOf (pop.endSessionButton);
    pop.setState (Popover::start);
    pop.mode = Popover::hostMode;
    pop.directConnectOpen = false;
    pop.setSessionCode ("quiet-azure-otter");
    pop.refreshControls();
    pop.resized();
    const auto inviteCopyCode = twin.centreOf (pop.copyCodeButton);
    pop.mode = Popover::joinMode;
    pop.clearEntryFields();
    pop.refreshControls();
    pop.resized();
    const auto codeField = twin.centreOf (pop.joinCodeField);
    const auto connect = twin.centreOf (pop.joinConnectButton);
    shell::ToastStack::Spec question;
    question.kind = shell::ToastStack::Invite;
    question.sticky = true;
    question.title = "Is this code from a?";
    question.body = "A lane named a is already here with the audio you received from them. Put them back in it, or "
                    "add this person as a new collaborator.";
    question.actionLabel = "Join as a";
    question.secondaryLabel = "Add as new";
    auto& toasts = editor.getToasts();
    auto* shown = toasts.findToast (toasts.push (question));
    const auto questionArea = twin.areaOf (*shown);
    const auto joinAs = twin.centreOf (shown->getActionButton());

    // A admits without asking: the question looked at is B's.
    juce::NamedValueSet settings;
    settings.set (keys::requireJoinApproval, false);
    ASSERT_TRUE (pair.open (settings));
    auto& a = *pair.a;
    auto& b = *pair.b;
    const auto code = pair.hostAndShareCode();
    ASSERT_TRUE (code.isNotEmpty()) << a.log();
    ASSERT_TRUE (pair.join (code));
    ASSERT_NO_FATAL_FAILURE (pair.expectConnected());

    // A ends the session from its popover; B keeps a's lane.
    ASSERT_TRUE (a.click (invite));
    ASSERT_TRUE (a.waitForLog ("PAIR: setPairOpen(open) mode", kConnectWaitMs)) << a.log();
    ASSERT_TRUE (a.click (endSession));
    ASSERT_TRUE (a.waitForLog ("rtcAbort ENTER (End session / disconnect)", kConnectWaitMs)) << a.log();
    ASSERT_TRUE (b.waitForLog ("handlePeerDisconnected 1", kConnectWaitMs)) << b.log();

    // A invites again; B types the new code into its popover.
    const juce::String minted ("PAIR: broker PARKED the invite - code minted");
    const int codes = a.logCount (minted);
    ASSERT_TRUE (a.click (invite));
    ASSERT_TRUE (a.waitForLogWhere ([&] (const juce::String& log) { return countOccurrences (log, minted) > codes; },
                                    kConnectWaitMs))
        << a.log();
    const auto again = copyAcross (a, inviteCopyCode, b, code);
    ASSERT_TRUE (again.isNotEmpty()) << a.log();
    ASSERT_TRUE (b.click (joinHeader));
    ASSERT_TRUE (b.click (codeField));
    ASSERT_FALSE (b.step ("type " + again).startsWith ("FAILED"));
    ASSERT_TRUE (b.capture ("b-20-code-typed"));
    ASSERT_TRUE (b.click (connect));

    // B's window asks; nothing joins before the answer.
    const auto typed = pair.folder.getChildFile ("b-20-code-typed.png");
    ASSERT_TRUE (captureUntil (b, pair.folder, "b-21-asked",
                               [&] (const juce::File& f) { return areasDiffer (typed, f, questionArea); }))
        << b.log();
    const juce::String seatedOnA ("PAIR: peer connected on slot 1 via ");
    EXPECT_EQ (b.logCount (seatedOnA), 1);
    ASSERT_TRUE (b.click (joinAs));
    EXPECT_TRUE (b.waitForLogWhere ([&] (const juce::String& log) { return countOccurrences (log, seatedOnA) == 2; },
                                    kConnectWaitMs))
        << "joined on a's lane\n"
        << b.log();
    EXPECT_FALSE (b.log().contains ("PAIR: peer connected on slot 2 via "));
    EXPECT_EQ (a.finish(), 0) << a.output();
    EXPECT_EQ (b.finish(), 0) << b.output();
}

TEST (WindowSession, ADeclinedJoinSeatsNobodyAndTheQuestionGoes)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    CodePair pair ("window-session-decline");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    ASSERT_TRUE (pair.open());
    const auto code = pair.hostAndShareCode();
    ASSERT_TRUE (code.isNotEmpty()) << pair.a->log();
    ASSERT_TRUE (pair.join (code));
    ASSERT_TRUE (pair.questionShown (true, "a-03-question")) << pair.a->log();
    ASSERT_TRUE (pair.a->click (pair.decline));
    // The refusal reaches the broker; the question is gone and nobody is seated.
    EXPECT_TRUE (waitUntil ([&] { return pair.broker.count ("decision") > 0; }, kConnectWaitMs));
    EXPECT_TRUE (pair.questionShown (false, "a-04-declined"));
    pair.expectNothingSeated ("declined");
}

TEST (WindowSession, AJoinerWhoHangsUpWhileHeldSeatsNobodyAndTheQuestionGoes)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    CodePair pair ("window-session-hangup");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    ASSERT_TRUE (pair.open());
    const auto code = pair.hostAndShareCode();
    ASSERT_TRUE (code.isNotEmpty()) << pair.a->log();
    // The instance keeps a held join for as long as the broker says it can be decided; this broker says half
    // of a minute (still ample for the question to show on a loaded machine), so the wait below for it to go is
    // that much shorter than with the usual minute.
    pair.broker.setRequestSpan (kHeldJoinSpanMs);
    ASSERT_TRUE (pair.join (code));
    ASSERT_TRUE (pair.questionShown (true, "a-03-question")) << pair.a->log();
    // B gives up waiting: Cancel in its popover, then its DAW closes. A's question goes once the held request
    // can no longer be admitted.
    ASSERT_TRUE (pair.b->click (pair.cancelJoin));
    EXPECT_TRUE (pair.b->capture ("b-03-cancelled"));
    EXPECT_EQ (pair.b->finish(), 0);
    EXPECT_TRUE (pair.questionShown (false, "a-04-hung-up", kHeldJoinWaitMs)) << pair.a->log();
    pair.expectNothingSeated ("hung-up");
}

/** The question B's window asks about a nearby pairing request from "a". */
shell::ToastStack::Spec nearbyQuestion()
{
    shell::ToastStack::Spec spec;
    spec.kind = shell::ToastStack::Invite;
    spec.sticky = true;
    spec.title = "a wants to pair";
    spec.body = "They are on your Wi-Fi. Pair to mix together.";
    spec.actionLabel = "Pair";
    spec.avatarName = "a";
    return spec;
}

TEST (WindowSession, OnTheLocalNetworkBAcceptsAsConnectAndATakeReachesB)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    WindowPair pair ("window-session-lan");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    // Discovery on; beacons go out on each namespace's own eth0, onto the lab's bridge and nowhere else.
    juce::StringPairArray environment;
    environment.set ("TAVORINE_LAN", "on");
    for (const auto* host : { "a", "b" })
        ASSERT_TRUE (pair.lab.addDefaultRoute (host));

    auto& twin = pair.twin;
    const auto hostCard = twin.centreOf (twin.editor->getStartBody().hostButton);
    auto& pop = twin.directConnect (Popover::hostMode);
    const auto back = twin.centreOf (pop.backButton);
    pop.mode = Popover::chooser;
    pop.refreshControls();
    pop.resized();
    const auto browseLan = twin.centreOf (pop.browseLanButton);
    // One nearby peer: the row's Connect button (inside the card, listed or not, so an early press does nothing).
    Popover::LanPeerRow row;
    row.name = "b";
    row.port = 1;
    row.fresh = true;
    pop.lanPeers = { row };
    pop.lanConnectEnabled = true;
    pop.setState (Popover::lanBrowse);
    pop.resized();
    const auto connect = twin.centreOf (pop.lanConnectButtons[0]);
    const auto closePopover = twin.centreOf (pop.closeButton);
    auto& toasts = twin.editor->getToasts();
    toasts.setReduceMotion (true); // where it stands once it has slid in
    auto* question = toasts.findToast (toasts.push (nearbyQuestion()));
    const auto questionArea = twin.areaOf (*question);
    const auto pairButton = twin.centreOf (question->getActionButton());
    const juce::Rectangle<int> questionAvatar { questionArea.getX() + 12, questionArea.getY() + 12, 24, 24 };
    // With discovery on, the start screen's footer offers the nearby peers.
    auto& start = twin.editor->getStartBody();
    start.setLanPeersOffered (true);
    const auto lanPeersLink = twin.areaOf (start).getPosition() + start.lanPeersArea.getCentre();
    juce::NamedValueSet settings;
    settings.set (keys::lanAutoConnectEnabled, true);
    settings.set (keys::ipExposureDisclosed, true);
    ASSERT_TRUE (pair.open (environment, environment, settings));
    auto& a = *pair.a;
    auto& b = *pair.b;

    // B: "LAN peers appear automatically" on the start screen opens the list of nearby peers, where A shows up
    // (captured for a person to look at); B closes it again.
    ASSERT_TRUE (b.click (lanPeersLink));
    ASSERT_TRUE (b.waitForLog ("PAIR: setPairOpen(open) mode 0", kConnectWaitMs)) << b.log();
    EXPECT_TRUE (b.capture ("b-02-lan-list"));
    ASSERT_TRUE (b.click (closePopover));
    ASSERT_TRUE (b.waitForLog ("PAIR: setPairOpen(closed)", kConnectWaitMs)) << b.log();

    // A: Host session, back to the choices, Browse LAN; B appears in the list once its beacon came, and A's
    // Connect reaches B as a request that waits for B's consent.
    // Back is pressed once the popover is open: a press before that lands on the start screen behind it.
    ASSERT_TRUE (a.click (hostCard));
    ASSERT_TRUE (a.waitForLog ("PAIR: setPairOpen(open) mode ", kConnectWaitMs)) << a.log();
    ASSERT_TRUE (a.click (back));
    ASSERT_TRUE (a.click (browseLan));
    EXPECT_TRUE (a.capture ("a-02-lan-browse"));
    bool requested = false;
    for (int attempt = 0; attempt < kCopyTries && ! requested; ++attempt)
    {
        a.click (connect);
        requested = b.waitForLog ("LAN pair request from 'a'", 1000);
    }
    ASSERT_TRUE (requested) << a.log() << b.log();
    EXPECT_TRUE (a.capture ("a-03-lan-dialing"));

    // B's window asks (its toast comes on a pass after the request, captured until it shows); B pairs.
    EXPECT_TRUE (
        captureUntil (b, pair.folder, "b-03-lan-question",
                      [&] (const juce::File& capture)
                      { return areasDiffer (pair.folder.getChildFile ("b-01-open.png"), capture, questionArea); }));
    // The asker's initial stands in the avatar circle, in the accent.
    {
        const auto shown = loadPng (pair.folder.getChildFile ("b-03-lan-question.png"));
        const auto accent = tokens::tokensForTheme (tokens::kDefaultTheme).accent;
        int initial = 0;
        for (int y = questionAvatar.getY(); y < questionAvatar.getBottom(); ++y)
            for (int x = questionAvatar.getX(); x < questionAvatar.getRight(); ++x)
                initial += pixelIs (shown, x, y, accent, 30) ? 1 : 0;
        EXPECT_GT (initial, 8) << "an empty avatar circle";
    }
    ASSERT_TRUE (b.click (pairButton));
    ASSERT_NO_FATAL_FAILURE (pair.expectConnected());
    ASSERT_FALSE (HasFailure());
    pair.expectTakeReachesB();
}
/** Whether B's capture shows the digest's card: its heading band differs from the same area of a capture of the
    empty session body. */
bool showsDigest (const WindowPair& pair, const juce::String& capture, juce::Rectangle<int> heading)
{
    return areasDiffer (pair.folder.getChildFile ("b-09-connected.png"), pair.folder.getChildFile (capture + ".png"),
                        heading);
}

TEST (WindowSession, TakesReceivedUnseenShowSinceYouLeftAndADismissalKeepsThemSeen)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    WindowPair pair ("window-session-digest");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    // The card hangs 12 in from the session body's right edge and 36 below its top; its heading band is there
    // whatever the number of rows, and its close button sits at its top right.
    const auto body = pair.twin.editor->getLayout().activeBody;
    const juce::Rectangle<int> heading (body.getRight() - editor::kDigestWidth - editor::kDigestRightInset,
                                        body.getY() + editor::kDigestTopInset, editor::kDigestWidth, 30);
    const auto close = juce::Point<int> (heading.getRight() - 30 + 13, heading.getY() + 2 + 13);
    constexpr int kWindowsOfB = 6;
    // The window's digest pass runs about once a second; the card then slides in.
    constexpr int kDigestPassMs = 1500;
    constexpr int kDigestLooks = 3;
    // Longer than the card's slide (160 ms); a loaded machine may draw it later, so it is looked at until still.
    constexpr int kSettlePauseMs = 400;
    constexpr int kSettleLooks = 20;
    ASSERT_TRUE (pair.open ({}, {}, {}, kWindowsOfB));
    ASSERT_NO_FATAL_FAILURE (pair.connectByDirectLink());
    ASSERT_FALSE (HasFailure());
    auto& a = *pair.a;
    auto& b = *pair.b;

    // A records eight beats; B's window, open all along, does not pop the digest up for them.
    EXPECT_FALSE (a.step ("play 0 8").startsWith ("FAILED"));
    EXPECT_FALSE (a.step ("await-stopped").startsWith ("FAILED"));
    EXPECT_FALSE (b.step ("play 0 8").startsWith ("FAILED"));
    EXPECT_FALSE (b.step ("await-stopped").startsWith ("FAILED"));
    EXPECT_TRUE (b.capture ("b-10-not-popped"));
    EXPECT_FALSE (showsDigest (pair, "b-10-not-popped", heading));

    // B leaves the window and comes back: what arrived unseen is listed under "SINCE YOU LEFT". (A take still on
    // its way when the window opens waits for the next visit.)
    bool shown = false;
    for (int visit = 1; visit <= kWindowsOfB - 2 && ! shown; ++visit)
    {
        ASSERT_TRUE (b.reopen()) << b.output();
        // The window looks for news on a pass of its own after it shows: a few captures, each after more than
        // one such pass, before this visit counts as one without the card.
        const auto name = "b-11-since-you-left-" + juce::String (visit);
        for (int look = 0; look < kDigestLooks && ! shown; ++look)
        {
            EXPECT_FALSE (b.step ("capture " + name + ".png", look == 0 ? 0 : kDigestPassMs).startsWith ("FAILED"));
            shown = showsDigest (pair, name, heading);
        }
    }
    ASSERT_TRUE (shown) << b.log();

    // The card slides in: its close button is pressed where the card comes to rest, once two captures a slide's
    // time apart show it in the same place.
    bool still = false;
    for (int look = 0; look < kSettleLooks && ! still; ++look)
    {
        EXPECT_FALSE (b.step ("capture b-11-settling-" + juce::String (look % 2) + ".png", kSettlePauseMs)
                          .startsWith ("FAILED"));
        still = look > 0 && ! areasDiffer (pair.folder.getChildFile ("b-11-settling-0.png"),
                                           pair.folder.getChildFile ("b-11-settling-1.png"), heading);
    }
    ASSERT_TRUE (still);

    // Closing the card marks the takes seen: the card goes (once the window has drawn again), and it does not
    // come back in the next window.
    ASSERT_TRUE (b.click (close));
    EXPECT_TRUE (captureUntil (b, pair.folder, "b-12-dismissed", [&] (const juce::File&)
                               { return ! showsDigest (pair, "b-12-dismissed", heading); }));
    // Nothing can be awaited for a card that must not come: the captures stand a few of the window's passes apart.
    ASSERT_TRUE (b.reopen());
    EXPECT_FALSE (b.step ("capture b-13-reopened.png", kDigestPassMs).startsWith ("FAILED"));
    EXPECT_FALSE (b.step ("capture b-14-reopened-later.png", kDigestLooks * kDigestPassMs).startsWith ("FAILED"));
    EXPECT_FALSE (showsDigest (pair, "b-13-reopened", heading));
    EXPECT_FALSE (showsDigest (pair, "b-14-reopened-later", heading));
}

/** Each window shows the other's chat line: once a capture of the chat log differs from `before` within the bound,
    the line arrived. */
bool chatLogChanged (WindowHost& host, const juce::File& folder, const juce::String& before, const juce::String& name,
                     juce::Rectangle<int> logArea)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) kConnectWaitMs;
    do
    {
        if (! host.capture (name))
            return false;
        if (areasDiffer (folder.getChildFile (before + ".png"), folder.getChildFile (name + ".png"), logArea))
            return true;
        juce::Thread::sleep (500);
    } while (juce::Time::getMillisecondCounter() < until);
    return false;
}

/** Closes the toast whose accent bar stands at `bar` with its close button until it has gone (that pixel is the
    body's, like the one left of the toast), within the bound: the "connected" toast covers the chat's message
    field. */
bool toastGone (WindowHost& host, const juce::File& folder, const juce::String& name, juce::Point<int> bar,
                juce::Point<int> close)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) kConnectWaitMs;
    do
    {
        if (! host.capture (name))
            return false;
        const auto image = loadPng (folder.getChildFile (name + ".png"));
        if (image.isValid() && image.getPixelAt (bar.x, bar.y) == image.getPixelAt (bar.x - 40, bar.y))
            return true;
        host.click (close);
        juce::Thread::sleep (500);
    } while (juce::Time::getMillisecondCounter() < until);
    return false;
}

/** Where the chat is in the windows once the two are connected, from the twin: the footer's chat chip (left of
    "MIX LIVE"), the popup's card, its message field and its log, and the "connected" toast that covers the field
    until it is closed. */
struct ChatPlaces
{
    explicit ChatPlaces (TwinWindow& twin)
    {
        auto& footer = twin.editor->getFooter();
        footer.mixBadge.setHasPeers (true);
        footer.mixBadge.setMonitorOn (true);
        const auto chipArea = footer.chatChip() + twin.areaOf (footer).getPosition();
        chip = { chipArea.getRight() - 12, chipArea.getCentreY() };
        auto& pop = twin.editor->getChatPopup();
        field = twin.editor->getLocalArea (&pop, pop.getInput().getBounds()).getCentre();
        card = twin.editor->getLocalArea (&pop, pop.cardBounds());
        // Inside the card, in its empty log: the card's fill once the popup is drawn.
        inCard = card.getTopLeft().translated (8, 60);
        cardFill = tokens::tokensForTheme (tokens::kDefaultTheme).surface2;
        const auto input = twin.editor->getLocalArea (&pop, pop.getInput().getBounds());
        logArea = card.withBottom (input.getY() - 4).reduced (2);
        shell::ToastStack::Spec connected;
        connected.kind = shell::ToastStack::Invite;
        connected.title = "b connected";
        connected.body = "Their audio is mixing into your output.";
        connected.avatarName = "b";
        auto& toasts = twin.editor->getToasts();
        auto* toast = toasts.findToast (toasts.push (connected));
        const auto toastArea = twin.areaOf (*toast);
        toastBar = { toastArea.getX() + 2, toastArea.getCentreY() };
        toastClose = twin.centreOf (toast->getCloseButton());
        // The taller notice that a session of peers without lossless capture raises.
        shell::ToastStack::Spec paused;
        paused.kind = shell::ToastStack::Info;
        paused.title = editor::kLosslessPausedTitle;
        paused.body = editor::kLosslessPausedBody;
        auto* pausedToast = toasts.findToast (toasts.push (paused));
        pausedTop = twin.areaOf (*pausedToast).getY();
        pausedClose = twin.centreOf (pausedToast->getCloseButton());
    }

    juce::Point<int> chip, field, toastBar, toastClose, pausedClose, inCard;
    juce::Rectangle<int> card, logArea;
    juce::Colour cardFill;
    int pausedTop = 0;
};

/** A hosts by code, B joins and A admits; once both are connected their "connected" toasts are closed and both
    open the chat from the footer ("a-30-chat-open", "b-30-chat-open"). */
void connectAndOpenChats (CodePair& pair, const ChatPlaces& at)
{
    auto& a = *pair.a;
    auto& b = *pair.b;
    const auto code = pair.hostAndShareCode();
    ASSERT_TRUE (code.isNotEmpty()) << a.log();
    ASSERT_TRUE (pair.join (code));
    ASSERT_TRUE (pair.questionShown (true, "a-03-question")) << a.log();
    ASSERT_TRUE (a.click (pair.admit));
    ASSERT_NO_FATAL_FAILURE (pair.expectConnected());
    ASSERT_TRUE (toastGone (a, pair.folder, "a-29-settled", at.toastBar, at.toastClose));
    ASSERT_TRUE (toastGone (b, pair.folder, "b-29-settled", at.toastBar, at.toastClose));
    // The captures are what later ones are compared with: each waits for its popup's card to be drawn.
    ASSERT_TRUE (a.click (at.chip));
    ASSERT_TRUE (b.click (at.chip));
    ASSERT_TRUE (a.awaitPixel (at.inCard, at.cardFill));
    ASSERT_TRUE (b.awaitPixel (at.inCard, at.cardFill));
    ASSERT_TRUE (a.capture ("a-30-chat-open"));
    ASSERT_TRUE (b.capture ("b-30-chat-open"));
}

// Each window takes the X input focus back with the press into its message field after the other had it: the field
// must keep the focus that press gave it, or the typed line goes nowhere.
TEST (WindowSession, ALineTypedInOneWindowsChatAppearsInTheOthers)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    CodePair pair ("window-session-chat");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    const ChatPlaces at (pair.twin);
    ASSERT_TRUE (pair.open());
    auto& a = *pair.a;
    auto& b = *pair.b;
    connectAndOpenChats (pair, at);
    ASSERT_FALSE (HasFailure());

    // A types a line and sends it with Return: it reaches B's window over the session.
    ASSERT_TRUE (a.click (at.field));
    EXPECT_FALSE (a.step ("type hello-from-a").startsWith ("FAILED"));
    EXPECT_FALSE (a.step ("key Return").startsWith ("FAILED"));
    EXPECT_TRUE (chatLogChanged (a, pair.folder, "a-30-chat-open", "a-31-sent", at.logArea)) << "A's own line";
    EXPECT_TRUE (chatLogChanged (b, pair.folder, "b-30-chat-open", "b-31-received", at.logArea)) << b.log();

    // And the reverse.
    ASSERT_TRUE (a.capture ("a-32-before-reply"));
    ASSERT_TRUE (b.click (at.field));
    EXPECT_FALSE (b.step ("type hello-from-b").startsWith ("FAILED"));
    EXPECT_FALSE (b.step ("key Return").startsWith ("FAILED"));
    EXPECT_TRUE (chatLogChanged (a, pair.folder, "a-32-before-reply", "a-33-received", at.logArea)) << a.log();
    EXPECT_EQ (a.finish(), 0) << a.output();
    EXPECT_EQ (b.finish(), 0) << b.output();
}

/** Closes the toasts in the corner, the lowest first, until none covers the message field, within the bound: the
    lowest one's accent bar tells whether it is a "connected" toast or the taller notice of a paused lossless
    session, and so where its close button is. */
bool toastsGone (WindowHost& host, const juce::File& folder, const juce::String& name, const ChatPlaces& at)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) kConnectWaitMs;
    do
    {
        if (! host.capture (name))
            return false;
        const auto image = loadPng (folder.getChildFile (name + ".png"));
        const auto bar = at.toastBar;
        if (image.isValid() && image.getPixelAt (bar.x, bar.y) == image.getPixelAt (bar.x - 40, bar.y))
            return true;
        bool paused = image.isValid();
        for (int y = at.pausedTop + 12; paused && y < bar.y; ++y)
            paused = image.getPixelAt (bar.x, y) == image.getPixelAt (bar.x, bar.y);
        host.click (paused ? at.pausedClose : at.toastClose);
        juce::Thread::sleep (500);
    } while (juce::Time::getMillisecondCounter() < until);
    return false;
}

/** Whether the driver printed a chat line it received holding `fields`, within the bound. */
bool driverHeard (LabProcess& driver, const juce::String& fields)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) SessionLab::lineWaitMs;
    for (;;)
    {
        const auto left = (int) (until - juce::Time::getMillisecondCounter());
        const auto line = left > 0 ? driver.waitForLine ("hook=chatLine ", left) : juce::String();
        if (line.isEmpty() || line.contains (fields))
            return line.isNotEmpty();
    }
}

TEST (WindowSession, ALineTypedInTheWindowReachesTwoDriversAndTheirLinesComeBackWithTheirNames)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    BodyLab lab ("window-session-chat-three");
    if (! lab.usable())
        GTEST_SKIP() << "the X server or the namespaces could not be made";
    const ChatPlaces at (lab.twin);
    ASSERT_TRUE (lab.open());
    auto& a = *lab.a;
    const auto code = lab.hostAndCopyCode();
    ASSERT_TRUE (code.isNotEmpty()) << a.log();
    int slot = 0;
    for (const auto* host : { "b", "c" })
        ASSERT_TRUE (lab.joinAndAdmit (lab.startDriver (host, { "--codec", "flac" }), code, ++slot)) << host << a.log();
    // The "connected" toasts and the notice of a paused lossless session stand over the message field until closed.
    ASSERT_TRUE (toastsGone (a, lab.folder, "a-29-settled", at));
    ASSERT_TRUE (a.click (at.chip));
    ASSERT_TRUE (a.awaitPixel (at.inCard, at.cardFill));
    ASSERT_TRUE (a.capture ("a-30-chat-open"));

    // A line typed in the window reaches both drivers under A's name.
    ASSERT_TRUE (a.click (at.field));
    EXPECT_FALSE (a.step ("type hello-from-the-window").startsWith ("FAILED"));
    EXPECT_FALSE (a.step ("key Return").startsWith ("FAILED"));
    for (const auto* host : { "b", "c" })
        EXPECT_TRUE (driverHeard (*lab.drivers[host], "author=a text=hello-from-the-window")) << host;
    EXPECT_TRUE (chatLogChanged (a, lab.folder, "a-30-chat-open", "a-31-sent", at.logArea));

    // Each driver's line shows in the window as a peer's bubble: the log changes with each.
    juce::String before = "a-31-sent";
    for (const auto* host : { "b", "c" })
    {
        lab.drivers[host]->writeLine ("chat from-" + juce::String (host));
        const auto name = "a-32-from-" + juce::String (host);
        EXPECT_TRUE (chatLogChanged (a, lab.folder, before, name, at.logArea)) << host << a.log();
        before = name;
    }
    EXPECT_EQ (a.finish(), 0) << a.output();
    for (const auto* host : { "b", "c" })
    {
        lab.drivers[host]->writeLine ("quit");
        EXPECT_EQ (lab.drivers[host]->waitForExit (SessionLab::lineWaitMs), 0) << host;
    }
}

/** Whether the capture's area is as in `before` again, within the bound (something drawn there went). */
bool areaBackAsBefore (WindowHost& host, const juce::File& folder, const juce::String& before, const juce::String& name,
                       juce::Rectangle<int> area)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) kConnectWaitMs;
    do
    {
        if (! host.capture (name))
            return false;
        if (! areasDiffer (folder.getChildFile (before + ".png"), folder.getChildFile (name + ".png"), area))
            return true;
        juce::Thread::sleep (500);
    } while (juce::Time::getMillisecondCounter() < until);
    return false;
}

TEST (WindowSession, AFileDroppedOnOneWindowsChatIsSavedFromTheOthersCardWithTheSameBytes)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    CodePair pair ("window-session-chat-file");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    const ChatPlaces at (pair.twin);
    // A's file: more than one part on the wire, bytes that are not text.
    constexpr int kFileBytes = 2 * 131072 + 777;
    const auto source = pair.scratch / "bridge-take.wav";
    {
        juce::MemoryBlock bytes ((size_t) kFileBytes);
        std::mt19937 random (77);
        for (size_t i = 0; i < bytes.getSize(); ++i)
            bytes[i] = (char) random();
        ASSERT_TRUE (source.replaceWithData (bytes.getData(), bytes.getSize()));
    }
    // B's card for it is the newest row, at the bottom of B's log: a press on it saves, its cross discards. The
    // press stays clear of the toast that says the file is still arriving, should it come too soon.
    auto& pop = pair.twin.editor->getChatPopup();
    pop.setOpen (true);
    shell::ChatLogEntry entry;
    entry.author = "a";
    entry.colourIndex = 0;
    entry.senderSlot = 1;
    entry.isAttachment = true;
    entry.attachmentId = 1;
    entry.fileName = source.getFileName();
    entry.fileSize = kFileBytes;
    pop.appendEntry (entry);
    shell::ChatAttachmentState complete;
    complete.complete = true;
    complete.receivedParts = 3;
    complete.totalParts = 3;
    pop.attachmentStates[1] = complete;
    const auto row = pop.layoutRows().back();
    const auto cardBody = pair.twin.editor->getLocalArea (&pop, row.body);
    const auto discard = pair.twin.editor->getLocalArea (&pop, row.discardButton).getCentre();
    const juce::Point<int> press { cardBody.getX() + 24, cardBody.getY() + 8 };
    shell::ToastStack::Spec notReady;
    notReady.kind = shell::ToastStack::Info;
    notReady.title = "Not ready to save";
    notReady.body = "Still receiving this file - it can be saved once every segment arrives.";
    auto& toasts = pair.twin.editor->getToasts();
    auto* toast = toasts.findToast (toasts.push (notReady));
    ASSERT_FALSE (pair.twin.areaOf (*toast).contains (press)) << cardBody.toString();

    ChooserStandIn chooser { pair.scratch.path() };
    juce::StringPairArray environment;
    environment.set ("PATH", chooser.path());
    ASSERT_TRUE (pair.open ({}, environment));
    auto& a = *pair.a;
    auto& b = *pair.b;
    connectAndOpenChats (pair, at);
    ASSERT_FALSE (HasFailure());

    // A drops the file on its chat as a file manager would: it shows as A's own card, and as a card in B's log.
    const auto dropAt = a.origin + at.card.getCentre();
    EXPECT_FALSE (
        a.step ("drop " + juce::String (dropAt.x) + " " + juce::String (dropAt.y) + " " + source.getFullPathName())
            .startsWith ("FAILED"));
    EXPECT_TRUE (chatLogChanged (a, pair.folder, "a-30-chat-open", "a-41-dropped", at.logArea)) << a.log();
    ASSERT_TRUE (chatLogChanged (b, pair.folder, "b-30-chat-open", "b-41-card", at.logArea)) << b.log();

    // B presses the card once every part is there: the save dialog proposes the file's name, and the file written
    // where B chose holds A's bytes.
    const auto saved = (pair.scratch / "saved").getChildFile (source.getFileName());
    ASSERT_TRUE (saved.getParentDirectory().createDirectory());
    chooser.answerWith (saved);
    bool asked = false;
    for (int attempt = 0; attempt < kCopyTries && ! asked; ++attempt)
    {
        b.click (press);
        asked = waitUntil ([&] { return chooser.questionsNoted() > 0; }, 2000);
    }
    ASSERT_TRUE (asked) << b.log();
    const auto question = chooser.lastQuestion();
    EXPECT_TRUE (question.contains ("--save")) << question.joinIntoString (" ");
    EXPECT_TRUE (question.contains ("--filename=" + source.getFileName())) << question.joinIntoString (" ");
    const auto sourceHash = juce::SHA256 (source).toHexString();
    EXPECT_TRUE (waitUntil ([&] { return saved.existsAsFile() && juce::SHA256 (saved).toHexString() == sourceHash; },
                            kConnectWaitMs))
        << b.log();
    EXPECT_TRUE (b.capture ("b-42-saved"));

    // Discarding asks twice: the first press arms the cross for a few seconds, the second takes the card out of
    // B's log. Both presses go in one step: two steps of a busy host could stand further apart than that.
    ASSERT_TRUE (b.doubleClick (discard));
    EXPECT_TRUE (areaBackAsBefore (b, pair.folder, "b-30-chat-open", "b-44-discarded", cardBody)) << b.log();
    EXPECT_TRUE (saved.existsAsFile()) << "the saved copy stays";
    EXPECT_EQ (a.finish(), 0) << a.output();
    EXPECT_EQ (b.finish(), 0) << b.output();
}

/** The code pair signed in to two accounts of the stand-in cloud, which runs in A's namespace and reaches B's
    through a forwarder: both instances have friends. The accounts' names are the hosts' names, so the lanes and
    the rosters name the same people. Where to press in the friends panel and its toasts comes from the twin. */
class FriendsPair : public CodePair
{
public:
    static constexpr const char* annBearer = "window-ann";
    static constexpr const char* beaBearer = "window-bea";

    FriendsPair() : CodePair ("window-session-friends")
    {
        auto& footer = twin.editor->getFooter();
        // The chips stand left of the mix badge, which reads "MIX LIVE" once the two are connected; the chip
        // widens leftwards when it shows a count, so its right end stays put.
        footer.mixBadge.setHasPeers (true);
        footer.mixBadge.setMonitorOn (true);
        const auto chip = footer.friendsChip() + twin.areaOf (footer).getPosition();
        friendsChip = { chip.getRight() - 12, chip.getCentreY() };

        auto& toasts = twin.editor->getToasts();
        offerAccept = newestToastAction (toasts, "a wants to add you as a friend",
                                         "Friends can invite you to sessions without a code. Dismissing declines "
                                         "quietly.",
                                         "Accept");
        sendAnyway = newestToastAction (toasts, "b is already in this session",
                                        "Sending another invite can seat them a second time. Send it anyway?",
                                        "Send anyway");
    }

    /** Starts the stand-in, names the accounts and opens both windows signed in. */
    bool openSignedIn()
    {
        cloud = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, scratch / "cloud", lab, "a", true);
        if (! cloud->ready())
            return false;
        forwarder = std::make_unique<LoopbackForwarder> (lab, "b", "a",
                                                         std::vector<int> { cloud->apiPort(), cloud->storagePort() });
        ann = juce::String (cloud->account (annBearer));
        bea = juce::String (cloud->account (beaBearer));
        for (const auto& [id, name] : { std::pair { ann, "a" }, std::pair { bea, "b" } })
        {
            auto* profile = new juce::DynamicObject();
            profile->setProperty ("cmd", "friendsProfile");
            profile->setProperty ("accountId", id.getLargeIntValue());
            profile->setProperty ("displayName", name);
            cloud->command (juce::var (profile));
        }
        juce::StringPairArray environments[2];
        for (int i = 0; i < 2; ++i)
        {
            environments[i].set ("TAVORINE_BROKER_BASE", broker.startIn (lab, i == 0 ? "a" : "b"));
            environments[i].set ("TAVORINE_CLOUD_API_BASE", cloud->apiOrigin());
            environments[i].set ("TAVORINE_ACCOUNT_BEARER", i == 0 ? annBearer : beaBearer);
        }
        juce::NamedValueSet settings;
        settings.set (keys::ipExposureDisclosed, true);
        return forwarder->ready() && broker.ready() && WindowPair::open (environments[0], environments[1], settings);
    }

    int requests (const juce::String& method, const juce::String& path)
    {
        int n = 0;
        for (const auto& r : cloud->requests())
            n += r.method == method && r.path() == path ? 1 : 0;
        return n;
    }

    bool friendsOnServer()
    {
        const auto state = cloud->command (juce::JSON::parse (R"({"cmd":"friendsState"})"));
        const auto listed = [&state] (const juce::String& who, const juce::String& whom)
        { return juce::JSON::toString (state["friends"][juce::Identifier (who)]).contains ("\"" + whom + "\""); };
        return listed (ann, bea) && listed (bea, ann);
    }

    /** Where the twin's friends panel has the row button with this component ID for the model. */
    juce::Point<int> panelButton (shell::FriendsPanel::Model model, const juce::String& componentId)
    {
        auto& panel = twin.editor->getFriendsPanel();
        panel.setOpen (true);
        panel.setModel (std::move (model));
        auto* button = panel.findRowButton (componentId);
        EXPECT_NE (button, nullptr) << componentId;
        return button == nullptr ? juce::Point<int>() : twin.centreOf (*button);
    }

    static juce::Point<int> newestToastAction (shell::ToastStack& toasts, const juce::String& title,
                                               const juce::String& body, const juce::String& action)
    {
        shell::ToastStack::Spec spec;
        spec.kind = shell::ToastStack::Invite;
        spec.title = title;
        spec.body = body;
        spec.actionLabel = action;
        spec.sticky = true;
        auto* toast = toasts.findToast (toasts.push (spec));
        auto* editor = toast->findParentComponentOfClass<PluginEditor>();
        auto& button = toast->getActionButton();
        return editor->getLocalArea (&button, button.getLocalBounds()).getCentre();
    }

    std::unique_ptr<CloudStandIn> cloud;
    std::unique_ptr<LoopbackForwarder> forwarder;
    juce::String ann, bea;
    juce::Point<int> friendsChip, offerAccept, sendAnyway;
};

TEST (WindowSession, MetInASessionTheyBecomeFriendsAndOneInvitesTheOtherFromThePanel)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    TAVORINE_HTTPS_TEST();
    FriendsPair pair;
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    ASSERT_TRUE (pair.openSignedIn());
    auto& a = *pair.a;
    auto& b = *pair.b;

    // They meet in a session: A hosts by code, B joins and A admits.
    const auto code = pair.hostAndShareCode();
    ASSERT_TRUE (code.isNotEmpty()) << a.log();
    ASSERT_TRUE (pair.join (code));
    ASSERT_TRUE (pair.questionShown (true, "a-03-question")) << a.log();
    ASSERT_TRUE (a.click (pair.admit));
    ASSERT_NO_FATAL_FAILURE (pair.expectConnected());
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("GET", "/v1/friends") >= 2; }, kConnectWaitMs));

    // A opens Friends from the footer and adds B, who is in the session, as a friend; B accepts the request.
    shell::FriendsPanel::Model model;
    model.signedIn = true;
    model.selfName = "a";
    model.sessionPeers.push_back ({ 1, "b", {} });
    const auto addB = pair.panelButton (model, "add::1");
    const auto fetched = pair.requests ("GET", "/v1/friends");
    ASSERT_TRUE (a.click (pair.friendsChip));
    EXPECT_TRUE (a.capture ("a-11-friends-panel"));
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("GET", "/v1/friends") > fetched; }, kConnectWaitMs))
        << a.log();
    ASSERT_TRUE (a.click (addB));
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("POST", "/v1/friends/offer") == 1; }, kConnectWaitMs));
    const auto beforeRedeem = pair.requests ("GET", "/v1/friends");
    for (int attempt = 0; attempt < kCopyTries && pair.requests ("POST", "/v1/friends/redeem") == 0; ++attempt)
    {
        b.click (pair.offerAccept);
        waitUntil ([&] { return pair.requests ("POST", "/v1/friends/redeem") > 0; }, 1000);
    }
    EXPECT_TRUE (b.capture ("b-11-friend-request"));
    ASSERT_TRUE (waitUntil ([&] { return pair.friendsOnServer(); }, kConnectWaitMs));
    // Both fetch their rosters again: B after its redeem, A on B's FRIEND_REFRESH.
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("GET", "/v1/friends") >= beforeRedeem + 2; }, kConnectWaitMs));
    EXPECT_TRUE (a.capture ("a-12-friends"));

    // A invites B from the panel. B is still in this session, so A is asked first, and sends anyway.
    shell::FriendsPanel::FriendEntry friendB;
    friendB.id = pair.bea;
    friendB.displayName = "b";
    friendB.sinceMs = juce::Time::currentTimeMillis();
    friendB.avatarSeed = "seed-" + pair.bea;
    model.friends.push_back (friendB);
    ASSERT_TRUE (a.click (pair.panelButton (model, "invite:" + pair.bea + ":0")));
    EXPECT_TRUE (a.capture ("a-13-send-anyway"));
    ASSERT_TRUE (a.click (pair.sendAnyway));
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("POST", "/v1/friends/invite") == 1; }, kConnectWaitMs))
        << a.log();
    // The invite carries the session's live code. A's window showed that code when A hosted, so anyone who read
    // it off the screen could answer under it: its answer keeps waiting for A's approval.
    ASSERT_TRUE (a.waitForLog ("FRIENDS: parked code ", kConnectWaitMs)) << a.log();
    EXPECT_TRUE (a.log().contains ("friend invite sent WITHOUT auto-admit; the D75 approval toast stays")) << a.log();
    const auto state = pair.cloud->command (juce::JSON::parse (R"({"cmd":"friendsState"})"));
    EXPECT_EQ (state["invites"][0]["to"].toString(), pair.bea);
    EXPECT_EQ (state["invites"][0]["pairingCode"].toString(), code);

    // B opens Friends: the inbox is polled at once and the invite is listed.
    const auto polls = pair.requests ("GET", "/v1/friends/inbox");
    ASSERT_TRUE (b.click (pair.friendsChip));
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("GET", "/v1/friends/inbox") > polls; }, kConnectWaitMs));
    EXPECT_TRUE (b.capture ("b-13-invited"));
    EXPECT_EQ (a.finish(), 0) << a.output();
    EXPECT_EQ (b.finish(), 0) << b.output();
}
TEST (WindowSession, AFriendInvitedFromThePanelJoinsWithoutTheApprovalQuestion)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    TAVORINE_HTTPS_TEST();
    FriendsPair pair;
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    ASSERT_TRUE (pair.openSignedIn());
    auto& a = *pair.a;
    auto& b = *pair.b;
    // With nobody connected the footer's badge is wider, so the Friends chip stands further left than in a session.
    auto& footer = pair.twin.editor->getFooter();
    footer.mixBadge.setHasPeers (false);
    const auto chipArea = footer.friendsChip() + pair.twin.areaOf (footer).getPosition();
    const juce::Point<int> friendsChip { chipArea.getRight() - 12, chipArea.getCentreY() };
    // Friends already, and both still ask before anyone joins ("requireJoinApproval" is on by default).
    pair.cloud->command (juce::JSON::parse (R"({"cmd":"friendsPair","accountId":)" + pair.ann +
                                            R"(,"otherAccountId":)" + pair.bea + "}"));

    // A opens Friends and invites B from B's row. There is no session yet: the invite asks for a code of its own,
    // which no window shows, and A's instance admits B's answer under it without asking.
    shell::FriendsPanel::Model model;
    model.signedIn = true;
    model.selfName = "a";
    shell::FriendsPanel::FriendEntry friendB;
    friendB.id = pair.bea;
    friendB.displayName = "b";
    friendB.avatarSeed = "seed-" + pair.bea;
    model.friends.push_back (friendB);
    const auto inviteB = pair.panelButton (model, "invite:" + pair.bea + ":0");
    const auto fetched = pair.requests ("GET", "/v1/friends");
    ASSERT_TRUE (a.click (friendsChip));
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("GET", "/v1/friends") > fetched; }, kConnectWaitMs));
    EXPECT_TRUE (a.capture ("a-21-friend-listed"));
    // Pressed again until it is taken: B's row stands where the twin has it once the roster reply has landed. A
    // taken press first parks a code with the broker, which on a loaded machine takes seconds before the invite is
    // posted: the press counts as taken once the parking starts, not once the invite arrives.
    const juce::String parking ("PAIR: brokerHostPublish START");
    for (int attempt = 0; attempt < kCopyTries && ! a.waitForLog (parking, 0); ++attempt)
    {
        a.click (inviteB);
        a.waitForLog (parking, 10000);
    }
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("POST", "/v1/friends/invite") > 0; }, kConnectWaitMs))
        << a.log();
    ASSERT_EQ (pair.requests ("POST", "/v1/friends/invite"), 1) << a.log();
    ASSERT_TRUE (a.waitForLog ("- its answer auto-admits", kConnectWaitMs)) << a.log();
    const auto state = pair.cloud->command (juce::JSON::parse (R"({"cmd":"friendsState"})"));
    const auto inviteId = state["invites"][0]["inviteId"].toString();
    ASSERT_TRUE (inviteId.isNotEmpty());

    // B opens Friends: the invite is listed, and B accepts it there.
    shell::FriendsPanel::Model modelB;
    modelB.signedIn = true;
    modelB.selfName = "b";
    modelB.invites.push_back ({ inviteId, "a" });
    shell::FriendsPanel::FriendEntry friendA;
    friendA.id = pair.ann;
    friendA.displayName = "a";
    friendA.avatarSeed = "seed-" + pair.ann;
    modelB.friends.push_back (friendA);
    const auto accept = pair.panelButton (modelB, "accept:" + inviteId + ":0");
    const auto polls = pair.requests ("GET", "/v1/friends/inbox");
    ASSERT_TRUE (b.click (friendsChip));
    ASSERT_TRUE (waitUntil ([&] { return pair.requests ("GET", "/v1/friends/inbox") > polls; }, kConnectWaitMs));
    EXPECT_TRUE (b.capture ("b-21-invited"));
    for (int attempt = 0; attempt < kCopyTries && pair.requests ("POST", "/v1/friends/invite/answer") == 0; ++attempt)
    {
        b.click (accept);
        waitUntil ([&] { return pair.requests ("POST", "/v1/friends/invite/answer") > 0; }, 3000);
    }
    ASSERT_EQ (pair.requests ("POST", "/v1/friends/invite/answer"), 1) << b.log();

    // B joins with the proof its accepted answer registered; A's instance has the server confirm it and admits B
    // with no question: nobody presses Admit, and the two connect.
    ASSERT_TRUE (a.waitForLog ("PAIR: join request proved to be the invited friend's - admitted without the "
                               "approval question",
                               kConnectWaitMs))
        << a.log();
    ASSERT_NO_FATAL_FAILURE (pair.expectConnected());
    EXPECT_FALSE (a.log().contains ("did not prove to be the invited friend's")) << a.log();
    EXPECT_TRUE (a.capture ("a-22-friend-joined"));
    EXPECT_EQ (a.finish(), 0) << a.output();
    EXPECT_EQ (b.finish(), 0) << b.output();
}
} // namespace
} // namespace kestrove::rewrite::testing
