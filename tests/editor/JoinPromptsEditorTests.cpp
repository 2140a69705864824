// The window's join questions against a real processor and connectivity service (in-memory links): the host
// admits or declines a joiner held by the stand-in broker on loopback, a joiner who hangs up while held leaves
// nothing seated and no question behind, a closed window leaves no hold, and nearby pairing requests are
// answered through their prompt and the rejoin identity question.

#include "editor/SessionEditorSupport.h"

#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "engine/rtc/SignalSession.h"
#include "shell/RegionTestSupport.h"
#include "support/BrokerStandIn.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
/** An instance that pairs by code through the stand-in broker. */
struct CodeRig : ConnectivityRig
{
    CodeRig (const juce::String& origin, const juce::String& name)
    {
        service().setBrokerBase (origin);
        service().seams.cloudOrigin = [] { return juce::String(); };
        processor.setDisplayName (name);
        processor.onInviteCodeReady = [this] (const juce::String& code, std::int64_t) { codes.push_back (code); };
        processor.onBrokerError = [this] (engine::BrokerError error) { errors.push_back (error); };
    }

    FakeLink* gatheringLink()
    {
        FakeLink* found = nullptr;
        pumpUntil (
            [&]
            {
                for (unsigned slot = 1; slot <= 5 && found == nullptr; ++slot)
                    if (auto* link = linkOf (slot);
                        link != nullptr && ! link->isOpen() && ! link->descriptionEmitted.load())
                        found = link;
                return found != nullptr;
            },
            30000);
        return found;
    }

    juce::String invite()
    {
        if (! service().brokerHostPublish (0))
            return {};
        if (auto* link = gatheringLink())
            link->emitLocalDescription();
        // An open window takes the invite-code hook over, so the code is read where the service keeps it.
        pumpUntil ([&] { return service().getInviteCode().isNotEmpty(); }, 30000);
        return service().getInviteCode();
    }

    std::vector<juce::String> codes;
    std::vector<engine::BrokerError> errors;
};

const juce::String heldTitle = juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9c"
                                                                     "Bea"
                                                                     "\xe2\x80\x9d"
                                                                     " is joining your session"));

class HeldJoin : public ::testing::Test
{
protected:
    HeldJoin() : broker (folder.path().getChildFile ("broker.sqlite")) {}
    void SetUp() override { ASSERT_TRUE (broker.ready()); }

    /** The host's window shows the approval question for Bea's join. */
    void holdBea (EditorOnRig& window)
    {
        code = host.invite();
        ASSERT_TRUE (engine::isPlausibleShareCode (code)) << code;
        joiner->service().brokerJoinWithCode (code, 0);
        ASSERT_TRUE (pumpUntil ([&] { return window.editor->getApprovalToastId() >= 0; }, 30000));
        ASSERT_NE (window.toast (heldTitle), nullptr) << window.titles().joinIntoString (" | ");
        EXPECT_EQ (window.toast (heldTitle)->getContent().actionLabel, "Admit");
    }

    int decisions (bool approve)
    {
        int n = 0;
        for (const auto& request : broker.requests())
            n += request.op == "decision" && (bool) request.body["approve"] == approve ? 1 : 0;
        return n;
    }

    TempDir folder { "tavorine-held-join" };
    BrokerStandIn broker;
    CodeRig host { broker.origin(), "Ada" };
    std::unique_ptr<CodeRig> joiner = std::make_unique<CodeRig> (broker.origin(), "Bea");
    juce::String code;
};

TEST_F (HeldJoin, AdmitSeatsTheJoinerAndTheQuestionGoes)
{
    EditorOnRig window (host.processor);
    holdBea (window);
    auto* hostLink = host.linkOf (1);
    ASSERT_NE (hostLink, nullptr);

    window.toast (heldTitle)->getActionButton().onClick();
    EXPECT_EQ (window.toast (heldTitle), nullptr);
    auto* joinerLink = joiner->gatheringLink();
    ASSERT_NE (joinerLink, nullptr) << "admitted: the host's offer reached the joiner";
    EXPECT_EQ (joinerLink->remoteType, "offer");
    joinerLink->emitLocalDescription();
    ASSERT_TRUE (pumpUntil ([&] { return hostLink->remoteType == "answer"; }, 30000));
    hostLink->open();
    joinerLink->open();
    EXPECT_TRUE (pumpUntil ([&] { return host.processor.getConnectedPeerCount() == 1; }));
    EXPECT_EQ (decisions (true), 1);
    window.passFor (500);
    EXPECT_EQ (window.editor->getApprovalToastId(), -1);
}

TEST_F (HeldJoin, DeclineRefusesTheJoinerAndSeatsNothing)
{
    EditorOnRig window (host.processor);
    holdBea (window);
    window.toast (heldTitle)->getCloseButton().onClick();
    EXPECT_FALSE (host.service().hasHeldJoin());
    ASSERT_TRUE (pumpUntil ([&] { return decisions (false) == 1; }, 30000));
    ASSERT_TRUE (pumpUntil ([&] { return ! joiner->errors.empty(); }, 30000)) << "the joiner is told";
    for (unsigned slot = 1; slot <= 5; ++slot)
        if (auto* link = joiner->linkOf (slot))
        {
            EXPECT_TRUE (link->remoteType.empty()) << "no offer reached the refused joiner";
        }
    EXPECT_EQ (host.processor.getConnectedPeerCount(), 0);
    EXPECT_EQ (decisions (true), 0);
}

// Join approval turned off in the open window reaches admission at once: the next join is not held.
TEST_F (HeldJoin, ApprovalTurnedOffInTheWindowAdmitsTheNextJoinWithoutAQuestion)
{
    EditorOnRig window (host.processor);
    window.editor->setSettingsOpen (true);
    window.editor->getSettingsDialog()
        .syncTab->switches[shell::settings_tabs::SyncTab::requireApprovalSwitch]
        .onChange (false);
    code = host.invite();
    ASSERT_TRUE (engine::isPlausibleShareCode (code)) << code;
    joiner->service().brokerJoinWithCode (code, 0);

    auto* joinerLink = joiner->gatheringLink();
    ASSERT_NE (joinerLink, nullptr) << "admitted: the host's offer reached the joiner";
    EXPECT_EQ (joinerLink->remoteType, "offer");
    EXPECT_FALSE (host.service().hasHeldJoin());
    EXPECT_EQ (window.editor->getApprovalToastId(), -1);

    auto& settings = engine::settingsFile();
    settings.removeValue (engine::settings_keys::requireJoinApproval);
    settings.save();
}

TEST_F (HeldJoin, AJoinerWhoHangsUpWhileHeldLeavesNoQuestionAndNoSeat)
{
    EditorOnRig window (host.processor);
    holdBea (window);
    const auto deadline = host.service().getHeldJoinDeadlineMs();
    ASSERT_GT (deadline, host.clockMs.load());

    // The joiner's plug-in goes; the broker cannot tell the host, whose question lasts as long as the request.
    joiner.reset();
    window.passFor (1000);
    EXPECT_NE (window.toast (heldTitle), nullptr);
    host.clockMs = deadline;
    window.passFor (500);
    EXPECT_EQ (window.toast (heldTitle), nullptr);
    EXPECT_EQ (window.editor->getApprovalToastId(), -1);
    EXPECT_FALSE (host.service().hasHeldJoin());
    EXPECT_EQ (host.processor.getConnectedPeerCount(), 0);
    EXPECT_EQ (decisions (true), 0);
    EXPECT_TRUE (pumpUntil ([&] { return decisions (false) == 1; }, 30000)) << "the hold is refused, not left open";
}

TEST_F (HeldJoin, AWindowClosedWhileAJoinIsHeldLeavesNoHoldAndLaterHooksReachNobody)
{
    {
        EditorOnRig window (host.processor);
        holdBea (window);
    }
    EXPECT_FALSE (host.service().hasHeldJoin());
    EXPECT_TRUE (pumpUntil ([&] { return decisions (false) == 1; }, 30000));
    EXPECT_EQ (host.processor.onJoinApprovalNeeded, nullptr);
    EXPECT_EQ (host.processor.onLanPairRequest, nullptr);

    // Another join with no window: held for the next window, which asks again.
    CodeRig another (broker.origin(), "Bea");
    another.service().brokerJoinWithCode (code, 0);
    ASSERT_TRUE (pumpUntil ([&] { return host.service().hasHeldJoin(); }, 30000));
    EditorOnRig reopened (host.processor);
    EXPECT_NE (reopened.toast (heldTitle), nullptr);
}

TEST_F (HeldJoin, TwoWindowsOnOneInstanceKeepTheHooksAndOnlyTheLastOneClosedRefusesTheHold)
{
    const auto sessionFullShown = [&] (EditorOnRig& window)
    {
        host.service().fireSessionFull();
        window.passFor (50);
        return window.toast ("Session full") != nullptr;
    };

    // The older window closing first leaves the newer one's hooks in place.
    {
        EditorOnRig older (host.processor);
        EditorOnRig newer (host.processor);
        older.editor.reset();
        EXPECT_TRUE (sessionFullShown (newer));
        EXPECT_TRUE (host.processor.getPeakCache().enabled.load()) << "a window still shows the peaks";
    }
    EXPECT_EQ (host.processor.onSessionFull, nullptr);

    // The newer window, which asked about the held join, closes: the older one asks now and the join stays held.
    EditorOnRig older (host.processor);
    EditorOnRig newer (host.processor);
    holdBea (newer);
    newer.editor.reset();
    EXPECT_TRUE (host.service().hasHeldJoin());
    EXPECT_EQ (decisions (false), 0);
    EXPECT_NE (older.toast (heldTitle), nullptr) << older.titles().joinIntoString (" | ");
    EXPECT_TRUE (sessionFullShown (older));

    // The last window closing is the host's no.
    older.editor.reset();
    EXPECT_FALSE (host.service().hasHeldJoin());
    EXPECT_TRUE (pumpUntil ([&] { return decisions (false) == 1; }, 30000));
    EXPECT_EQ (host.processor.onJoinApprovalNeeded, nullptr);
    EXPECT_FALSE (host.processor.getPeakCache().enabled.load());
}

TEST_F (HeldJoin, ANewerJoinReplacesTheQuestionAndAdmitActsOnlyOnTheJoinShown)
{
    EditorOnRig window (host.processor);
    holdBea (window);
    auto* stale = window.toast (heldTitle);
    const auto staleAdmit = stale->onAction;

    CodeRig cy (broker.origin(), "Cy");
    cy.service().brokerJoinWithCode (code, 0);
    const auto cyTitle = juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9c"
                                                               "Cy"
                                                               "\xe2\x80\x9d"
                                                               " is joining your session"));
    ASSERT_TRUE (pumpUntil ([&] { return window.toast (cyTitle) != nullptr; }, 30000));
    EXPECT_EQ (window.toast (heldTitle), nullptr) << "the question about Bea no longer names who would be admitted";
    EXPECT_EQ (window.titles().size(), 1);

    // An answer to the replaced question does nothing to Cy's join.
    staleAdmit();
    EXPECT_TRUE (host.service().hasHeldJoin());
    EXPECT_EQ (host.service().getHeldJoinName(), "Cy");
    window.toast (cyTitle)->getActionButton().onClick();
    EXPECT_NE (cy.gatheringLink(), nullptr) << "Cy was admitted";
    EXPECT_EQ (decisions (true), 1);
}

//==============================================================================================================
// Nearby pairing requests.

/** An instance that takes LAN pairing requests; the test holds the requester's end of each connection. */
struct NearbyRig : ConnectivityRig
{
    NearbyRig()
    {
        service().seams.lanAllowed = [] { return true; };
    }

    /** A requester connected and introduced itself under this name; its end of the connection. */
    int request (const juce::String& name)
    {
        int fds[2];
        EXPECT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        service().onLanAccepted (std::make_shared<engine::SignalSession> (fds[0], "10.0.0.7"));
        engine::SignalMessage intro;
        intro.kind = engine::SignalMessage::introduction;
        intro.text = name;
        const auto frame = intro.encode();
        EXPECT_EQ (::write (fds[1], frame.data(), frame.size()), (ssize_t) frame.size());
        ends.push_back (fds[1]);
        return fds[1];
    }

    ~NearbyRig()
    {
        for (auto fd : ends)
            ::close (fd);
    }

    /** Whether the service closed the requester's connection within the bound. */
    static bool closedByService (int fd, int timeoutMs = 10000)
    {
        return pumpUntil (
            [fd]
            {
                pollfd p { fd, POLLIN, 0 };
                if (::poll (&p, 1, 5) <= 0)
                    return false;
                char byte;
                return ::recv (fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0 || (p.revents & POLLHUP) != 0;
            },
            timeoutMs);
    }

    unsigned linkedSlot()
    {
        for (unsigned slot = 1; slot <= 5; ++slot)
            if (linkOf (slot) != nullptr)
                return slot;
        return 0;
    }

    std::vector<int> ends;
};

// Joining by code from the pairing popover, with lanes kept here: the window asks whether the code comes from the
// one offline kept lane's collaborator, and the join goes on into that lane or a new one as answered.
class CodeJoin : public ::testing::Test
{
protected:
    CodeJoin() : broker (folder.path().getChildFile ("broker.sqlite")) {}

    void SetUp() override { ASSERT_TRUE (broker.ready()); }

    /** A host that admits at once: what is checked is where the joiner seats the join. */
    std::unique_ptr<CodeRig> makeHost()
    {
        auto host = std::make_unique<CodeRig> (broker.origin(), "Ada");
        auto mirror = host->processor.getSettingsMirror();
        mirror.requireJoinApproval = false;
        host->processor.applySettings (mirror);
        return host;
    }

    /** Types a fresh code of the host's into the joiner's popover and presses Connect. */
    void typeCode (CodeRig& host, EditorOnRig& window)
    {
        const auto code = host.invite();
        ASSERT_TRUE (engine::isPlausibleShareCode (code)) << code;
        window.editor->openJoinMode();
        auto& pop = window.editor->getPairPopover();
        pop.joinCodeField.setText (code, false);
        pop.joinConnectButton.onClick();
    }

    /** The slot of the joiner's link once the host's offer reached it; 0 when none did. */
    unsigned seatedSlot (CodeRig& joiner)
    {
        unsigned seated = 0;
        pumpUntil (
            [&]
            {
                for (unsigned slot = 1; slot <= 5 && seated == 0; ++slot)
                    if (auto* link = joiner.linkOf (slot); link != nullptr && link->remoteType == "offer")
                        seated = slot;
                return seated != 0;
            },
            30000);
        return seated;
    }

    TempDir folder { "tavorine-code-join" };
    BrokerStandIn broker;
};

TEST_F (CodeJoin, AsksAboutTheOneOfflineKeptLaneAndSeatsTheJoinWhereAnswered)
{
    struct Lane
    {
        unsigned slot;
        const char* name;
        bool live;
    };
    struct Case
    {
        const char* what;
        std::vector<Lane> lanes;
        juce::String question; // empty: none is asked
        const char* answer;    // the button pressed: "join", "new" or "close"
        unsigned seat;         // 0: not looked at
    };
    // Slot 1 is the free primary slot: a new collaborator goes there.
    const std::vector<Case> cases {
        { "one named offline lane, Join as", { { 3, " Ann ", false } }, "Is this code from Ann?", "join", 3 },
        { "one named offline lane, Add as new", { { 3, "Ann", false } }, "Is this code from Ann?", "new", 1 },
        { "one named offline lane, closed", { { 3, "Ann", false } }, "Is this code from Ann?", "close", 1 },
        // Its join is then refused as a second session; only the question is looked at.
        { "a live lane does not count", { { 3, "Ann", true } }, {}, "", 0 },
        { "two named offline lanes", { { 2, "Ann", false }, { 4, "Bo", false } }, {}, "", 1 },
        { "a blank name does not count",
          { { 2, "  ", false }, { 4, "Bo", false } },
          "Is this code from Bo?",
          "join",
          4 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto host = makeHost();
        CodeRig joiner (broker.origin(), "Bea");
        for (const auto& lane : c.lanes)
        {
            joiner.service().restoreKeptLane (lane.slot, lane.name, ConnectivityRig::startMs);
            if (lane.live)
            {
                joiner.connect (lane.slot);
                joiner.nameLane (lane.slot, lane.name);
            }
        }
        EditorOnRig window (joiner.processor);
        const auto joinerOps = [&]
        { return broker.count ("token") + broker.count ("request") + broker.count ("join"); };
        const int opsBefore = joinerOps();
        ASSERT_NO_FATAL_FAILURE (typeCode (*host, window));

        if (c.question.isEmpty())
        {
            EXPECT_FALSE (window.titles().joinIntoString ("|").contains ("Is this code from"));
            if (c.seat != 0)
            {
                EXPECT_EQ (seatedSlot (joiner), c.seat);
            }
            continue;
        }
        auto* question = window.toast (c.question);
        ASSERT_NE (question, nullptr) << window.titles().joinIntoString (" | ");
        EXPECT_EQ (question->getContent().actionLabel,
                   c.question == "Is this code from Ann?" ? "Join as Ann" : "Join as Bo");
        EXPECT_EQ (question->getContent().secondaryLabel, "Add as new");
        EXPECT_EQ (joinerOps(), opsBefore) << "nothing goes to the pairing service before the answer";
        const juce::String answer = c.answer;
        if (answer == "close")
            question->getCloseButton().onClick();
        else if (answer == "new")
            question->getSecondaryButton().onClick();
        else
            question->getActionButton().onClick();
        EXPECT_EQ (seatedSlot (joiner), c.seat);
    }
}

TEST_F (CodeJoin, AJoinAsAnsweredAfterTheKeptLaneChangedTakesANewLane)
{
    // Ann's lane is kept on the primary slot; while the question waits it is removed and Cara's lane is kept
    // there instead. "Join as Ann" then seats the joiner on a new lane and says so, leaving Cara's alone.
    auto host = makeHost();
    CodeRig joiner (broker.origin(), "Bea");
    const auto primary = (unsigned) joiner.processor.getPrimaryPeerSlot();
    ASSERT_EQ (primary, 1u);
    joiner.service().restoreKeptLane (primary, "Ann", ConnectivityRig::startMs);
    EditorOnRig window (joiner.processor);
    ASSERT_NO_FATAL_FAILURE (typeCode (*host, window));
    auto* question = window.toast ("Is this code from Ann?");
    ASSERT_NE (question, nullptr) << window.titles().joinIntoString (" | ");

    window.editor->removePeerLane (primary);
    joiner.service().restoreKeptLane (primary, "Cara", ConnectivityRig::startMs);
    joiner.cacheChunk (primary);
    question->getActionButton().onClick();

    EXPECT_EQ (seatedSlot (joiner), 2u);
    EXPECT_EQ (joiner.processor.getPeerDisplayName (primary), "Cara");
    EXPECT_EQ (joiner.linkOf (primary), nullptr);
    auto* notice = window.toast ("Joining on a new lane");
    ASSERT_NE (notice, nullptr) << window.titles().joinIntoString (" | ");
    EXPECT_EQ (notice->getContent().body,
               "The lane you named changed before you answered, so this person gets a new lane.");
}

TEST (NearbyRequest, PairAcceptsAndClosingTheQuestionDeclines)
{
    {
        NearbyRig rig;
        EditorOnRig window (rig.processor);
        rig.request ("Nia");
        ASSERT_TRUE (pumpUntil ([&] { return window.toast ("Nia wants to pair") != nullptr; }));
        auto* prompt = window.toast ("Nia wants to pair");
        EXPECT_EQ (prompt->getContent().actionLabel, "Pair");
        EXPECT_EQ (prompt->getContent().body, "They are on your Wi-Fi. Pair to mix together.");
        prompt->getActionButton().onClick();
        EXPECT_TRUE (pumpUntil ([&] { return rig.linkedSlot() != 0; })) << "accepted: the pairing is seated";
        EXPECT_TRUE (rig.service().getPendingLanPairRequests().empty());
        EXPECT_EQ (window.editor->getLanConsent().promptedCount(), 0u);
    }
    {
        NearbyRig rig;
        EditorOnRig window (rig.processor);
        const auto end = rig.request ("Nia");
        ASSERT_TRUE (pumpUntil ([&] { return window.toast ("Nia wants to pair") != nullptr; }));
        window.toast ("Nia wants to pair")->getCloseButton().onClick();
        EXPECT_TRUE (NearbyRig::closedByService (end)) << "declined: the requester is let go";
        EXPECT_TRUE (rig.service().getPendingLanPairRequests().empty());
        EXPECT_EQ (rig.linkedSlot(), 0u);
    }
}

TEST (NearbyRequest, ARequesterWhoHangsUpTakesThePromptAwayWithANotice)
{
    NearbyRig rig;
    EditorOnRig window (rig.processor);
    const auto end = rig.request ("Nia");
    ASSERT_TRUE (pumpUntil ([&] { return window.toast ("Nia wants to pair") != nullptr; }));
    ::shutdown (end, SHUT_RDWR);
    ASSERT_TRUE (pumpUntil ([&] { return window.toast ("Nia's pairing request is no longer open") != nullptr; }));
    EXPECT_EQ (window.toast ("Nia wants to pair"), nullptr);
    EXPECT_EQ (rig.linkedSlot(), 0u);
}

TEST (NearbyRequest, ARequestThatArrivedWithNoWindowIsAskedByTheNextOne)
{
    NearbyRig rig;
    rig.request ("Nia");
    ASSERT_TRUE (pumpUntil ([&] { return ! rig.service().getPendingLanPairRequests().empty(); }));
    EditorOnRig window (rig.processor);
    EXPECT_NE (window.toast ("Nia wants to pair"), nullptr);
}

TEST (NearbyRequest, TheIdentityQuestionPutsThemBackIntoTheKeptLaneOrANewOne)
{
    struct Case
    {
        const char* answer;
        unsigned seat;
    };
    // Slot 1 is the free primary slot: a new collaborator goes there.
    for (const auto& c : { Case { "Join as ANN", 3 }, Case { "Add as new", 1 }, Case { "close", 1 } })
    {
        SCOPED_TRACE (c.answer);
        NearbyRig rig;
        rig.service().restoreKeptLane (3, "ann", ConnectivityRig::startMs);
        EditorOnRig window (rig.processor);
        rig.request (" ANN ");
        ASSERT_TRUE (pumpUntil ([&] { return ! window.titles().isEmpty(); }));
        auto* prompt = window.toast (window.titles()[0]);
        ASSERT_TRUE (window.titles()[0].endsWith (" wants to pair"));
        prompt->getActionButton().onClick();

        auto* question = window.toast ("Is this the same ANN as before?");
        ASSERT_NE (question, nullptr) << window.titles().joinIntoString (" | ");
        EXPECT_EQ (question->getContent().body, "A lane named ANN is already here with the audio you received from "
                                                "them. Put them back in it, or add this person as a new collaborator.");
        EXPECT_EQ (question->getContent().actionLabel, "Join as ANN");
        EXPECT_EQ (question->getContent().secondaryLabel, "Add as new");
        EXPECT_EQ (rig.linkedSlot(), 0u) << "nothing is seated before the answer";

        const juce::String answer = c.answer;
        if (answer == "close")
            question->getCloseButton().onClick();
        else if (answer == "Add as new")
            question->getSecondaryButton().onClick();
        else
            question->getActionButton().onClick();
        ASSERT_TRUE (pumpUntil ([&] { return rig.linkedSlot() != 0; }));
        EXPECT_EQ (rig.linkedSlot(), c.seat);
    }
}

TEST (NearbyRequest, ASecondLaneForSomeoneLiveIsAskedAndConnectAnywaySeatsIt)
{
    NearbyRig rig;
    EditorOnRig window (rig.processor);
    rig.connect (2);
    rig.nameLane (2, "Nia");
    ASSERT_TRUE (pumpUntil ([&] { return rig.processor.getConnectedPeerCount() == 1; }));
    rig.request ("Nia");
    ASSERT_TRUE (pumpUntil ([&] { return window.toast ("Nia wants to pair") != nullptr; }));
    window.toast ("Nia wants to pair")->getActionButton().onClick();

    auto* question = window.toast ("Nia is already in this session");
    ASSERT_NE (question, nullptr) << window.titles().joinIntoString (" | ");
    EXPECT_EQ (question->getContent().actionLabel, "Connect anyway");
    EXPECT_EQ (rig.linkOf (1), nullptr) << "nothing seated before the answer";
    question->getActionButton().onClick();
    EXPECT_TRUE (pumpUntil ([&] { return rig.linkOf (1) != nullptr; })) << "a second lane, as asked";
}

TEST (Reinvite, ThePopoverSaysWhatAReinviteDoesAndFollowsTheLaneUntilTheExchangeSpeaks)
{
    ConnectivityRig rig;
    EditorOnRig window (rig.processor);
    window.editor->setFirstRunStep (0);
    rig.service().restoreKeptLane (2, "Ann", ConnectivityRig::startMs);
    rig.service().restoreKeptLane (3, "Bo", ConnectivityRig::startMs);
    auto* attempt = rig.seat (3); // an attempt still running on Bo's lane
    auto& pop = window.editor->getPairPopover();
    const juce::String settled =
        " - create a link for them, or paste the one they sent you. Either way it reconnects their kept lane.";
    const juce::String running = " - but their lane is still finishing an earlier connection attempt, so an exchange "
                                 "started now would open a NEW lane for them. Wait for that attempt to end, or cancel "
                                 "it, then re-invite from their lane again.";

    // Reconnect on Ann's offline row: no way back on its own, so a link exchange aimed at her lane, and why.
    window.editor->setPairOpen (true);
    pop.onReconnectPeer (2);
    EXPECT_EQ (pop.state, (int) shell::PairPopover::directConnect);
    EXPECT_TRUE (pop.reInviteActive);
    EXPECT_EQ (pop.notice, "Re-inviting Ann" + settled);

    // Bo's lane is still busy: the line says so, and follows the lane once that attempt ends.
    pop.onReconnectPeer (3);
    EXPECT_EQ (pop.notice, "Re-inviting Bo" + running);
    // Longer than the status strip's two lines: the strip grows and shows it whole, its last lines on the card.
    ASSERT_GT (pop.directNoticeExtra(), 0);
    const auto card = pop.cardBounds();
    const juce::Rectangle<int> moreLines (card.getX() + 56, card.getY() + 306 + 36, pop.directNoticeWidth(),
                                          pop.directNoticeExtra());
    EXPECT_TRUE (card.contains (moreLines));
    EXPECT_TRUE (anyPixelNear (pop.createComponentSnapshot (pop.getLocalBounds()), moreLines,
                               pop.getTokens()->accentStrong, 24));
    window.passFor (600);
    EXPECT_EQ (pop.notice, "Re-inviting Bo" + running);
    attempt->close();
    EXPECT_TRUE (pumpUntil (
        [&]
        {
            window.passFor (50);
            return pop.notice == "Re-inviting Bo" + settled;
        }));

    // Once the exchange puts its own status there, the guidance no longer takes the line back.
    pop.onCreateLink();
    const auto status = pop.notice;
    EXPECT_NE (status, "Re-inviting Bo" + settled);
    window.passFor (600);
    EXPECT_EQ (pop.notice, status);

    // Outside the lanes there is nothing to re-invite into.
    EXPECT_TRUE (window.editor->describeReinvite (0).endsWith (running));
    EXPECT_TRUE (window.editor->describeReinvite (9).endsWith (running));
}
} // namespace
} // namespace kestrove::rewrite::testing
