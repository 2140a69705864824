// Pairing by share code through the service, against the stand-in broker on loopback: two instances with
// in-memory links meet under a code, the host admits or refuses, and invites are withdrawn and revoked.

#include "connectivity/ConnectivityRig.h"

#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "support/BrokerStandIn.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using engine::BrokerError;

/** The switches a processor reads when it is made. */
struct AdmissionSettings
{
    // Has to be declared before the rigs it is meant for, since a processor that already exists
    // has read its switches. The values go into the shared settings file and so apply to each rig
    // made while this object lives.
    AdmissionSettings (bool requireApproval, bool streamer)
    {
        auto& settings = engine::settingsFile();
        engine::writeSetting (settings, engine::bool_settings::requireJoinApproval, requireApproval);
        engine::writeSetting (settings, engine::bool_settings::streamerMode, streamer);
    }
    // Puts back fixed values, approval on and streamer mode off, not whatever was there before, so
    // two of these must not overlap. Tests that declare none count on approval being on.
    ~AdmissionSettings()
    {
        auto& settings = engine::settingsFile();
        engine::writeSetting (settings, engine::bool_settings::requireJoinApproval, true);
        engine::writeSetting (settings, engine::bool_settings::streamerMode, false);
    }
};

/** A rig with a broker origin that records the share-code hooks. */
struct BrokerRig : ConnectivityRig
{
    // The hooks capture this, so a rig has to stay where it was built. The cloud origin starts out
    // empty; tests that want a relay credential fetch replace that seam and answer through
    // relayRequest.
    explicit BrokerRig (const juce::String& origin, const juce::String& name = "Host")
    {
        service().setBrokerBase (origin);
        service().seams.cloudOrigin = [] { return juce::String(); };
        processor.setDisplayName (name);
        processor.onInviteCodeReady = [this] (const juce::String& code, std::int64_t) { codes.push_back (code); };
        processor.onBrokerError = [this] (BrokerError error) { errors.push_back (error); };
        processor.onJoinApprovalNeeded = [this] { ++approvalsAsked; };
        processor.onDuplicateJoinRefused = [this] (const juce::String& name) { duplicates.add (name); };
    }

    /** A link the service is gathering on (not open, description not handed out yet); null after the bound. */
    FakeLink* gatheringLink()
    {
        // Looks through slots 1 to 5 on each pass and takes the lowest match. A link that has
        // handed out its description no longer matches, so a later call finds the link of the next
        // offer and not the one already published.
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

    /** Publishes and lets the offer "gather"; the code the broker minted (empty after the bound). */
    juce::String invite()
    {
        // codes keeps growing, so the count is taken before publishing. Without it, a second
        // invite() would return the previous code at once instead of waiting for its own.
        const auto before = codes.size();
        if (! service().brokerHostPublish (0))
            return {};
        // The fake link gathers nothing by itself: the offer counts as ready when the test emits
        // the description, and only then can the publish go on to the broker.
        if (auto* link = gatheringLink())
            link->emitLocalDescription();
        pumpUntil ([&] { return codes.size() > before; }, 30000);
        return codes.size() > before ? codes.back() : juce::String();
    }

    // Gets an entry each time a code is surfaced, not once per distinct code: a re-surfaced invite
    // or a fresh offer under the same code appends the same text again.
    std::vector<juce::String> codes;
    std::vector<BrokerError> errors;
    // Counts hook calls. Tests wait on it to know that a join request has reached the host and is
    // being held.
    int approvalsAsked = 0;
    juce::StringArray duplicates;
};

class BrokerPairing : public ::testing::Test
{
protected:
    BrokerPairing() : broker (folder.path().getChildFile ("broker.sqlite")) {}
    // A fatal failure here keeps the test body from running against a broker that is not ready.
    void SetUp() override { ASSERT_TRUE (broker.ready()); }

    /** The joiner redeems the code and the host's offer arrives on its answering link. */
    FakeLink* redeem (BrokerRig& joiner, const juce::String& code)
    {
        // Nothing admits the joiner while this waits, so it suits hosts that let the join in by
        // themselves, such as those made with approval off. The returned link has its offer but
        // has not answered; the caller sends the answer with emitLocalDescription().
        joiner.service().brokerJoinWithCode (code, 0);
        return joiner.gatheringLink();
    }

    // Must stay above the broker, whose database file lies in this folder: members are built in
    // this order and destroyed in reverse, so the folder exists before the broker and outlives it.
    TempDir folder { "tavorine-broker" };
    BrokerStandIn broker;
    LogWatch log;
};

// Follows one join from start to finish: the invite is parked, the request held and admitted, the
// offer reaches the joiner, the answer reaches the host and both links open. The host then offers
// the same code again.
TEST_F (BrokerPairing, JoinerIsHeldUntilAdmitThenBothLinksCarryTheOtherSidesDescription)
{
    BrokerRig host (broker.origin(), "Ada");
    BrokerRig joiner (broker.origin(), "Bea");

    const auto code = host.invite();
    ASSERT_TRUE (engine::isPlausibleShareCode (code)) << code;
    EXPECT_TRUE (log.contains ("PAIR: broker PARKED the invite - code minted, surfacing it to the UI"));
    // Kept from here on, because the joiner's answer must arrive on the very link whose offer was
    // parked.
    auto* hostLink = host.linkOf (1);
    ASSERT_NE (hostLink, nullptr);

    // Spaces and capitals are dropped before anything is sent.
    joiner.service().brokerJoinWithCode ("  " + code.toUpperCase() + " ", 0);
    ASSERT_TRUE (pumpUntil ([&] { return host.approvalsAsked == 1; }, 30000));
    EXPECT_EQ (host.service().getHeldJoinName(), "Bea");
    EXPECT_EQ (broker.count ("decision"), 0) << "held until the host admits";

    EXPECT_FALSE (host.service().getAdmittedJoinName().has_value());
    // The joiner receives the offer only after this decision, which is why its gathering link is
    // looked up afterwards.
    host.service().decideHeldJoin();
    EXPECT_EQ (host.service().getAdmittedJoinName(), std::optional<juce::String> ("Bea"));
    auto* joinerLink = joiner.gatheringLink();
    ASSERT_NE (joinerLink, nullptr);
    EXPECT_EQ (joinerLink->remoteType, "offer");
    EXPECT_EQ (joinerLink->remoteSdp, "v=0 offer");
    // Can be compared exactly because this test never moves the rig's clock. The joiner has 90000
    // ms from the start, while the host's link gets 60000 ms once the answer has been applied.
    EXPECT_EQ (joiner.service().getPairingDeadline (1), ConnectivityRig::startMs + 90000);
    EXPECT_EQ (joiner.service().getJoinedSessionCode(), "") << "no link of the join answered yet";

    // Sends the answer. Until then the joined session code is empty, since being handed an offer
    // does not yet count as having joined.
    joinerLink->emitLocalDescription();
    EXPECT_TRUE (pumpUntil ([&] { return joiner.service().getJoinedSessionCode() == code; }, 30000));
    ASSERT_TRUE (pumpUntil ([&] { return hostLink->remoteType == "answer"; }, 30000));
    EXPECT_EQ (hostLink->remoteSdp, "v=0 answer");
    EXPECT_TRUE (log.contains ("PAIR: host answer -> APPLY (ICE now completes the link) | linkUsable=1"));
    EXPECT_EQ (host.service().getPairingDeadline (1), ConnectivityRig::startMs + 60000);
    // The admitted joiner is on the way in until their link opens.
    EXPECT_EQ (host.service().getAdmittedJoinName(), std::optional<juce::String> ("Bea"));
    // Both ends are opened by hand; the fake links do not connect to each other. The host's note
    // of who is on the way in is cleared by this.
    hostLink->open();
    joinerLink->open();
    EXPECT_TRUE (pumpUntil ([&] { return ! host.service().getAdmittedJoinName().has_value(); }, 30000));
    EXPECT_EQ (joiner.service().getJoinedSessionCode(), code);

    // The code stays live: a fresh offer is parked under it for the next joiner.
    ASSERT_TRUE (pumpUntil ([&] { return log.contains ("stays live - parking a fresh offer under it"); }, 30000));
    // The first link is open by now and is passed over, so this finds the link of the fresh offer.
    if (auto* next = host.gatheringLink())
        next->emitLocalDescription();
    ASSERT_TRUE (pumpUntil ([&] { return host.codes.size() == 2; }, 30000));
    EXPECT_EQ (host.codes[1], code);
    EXPECT_TRUE (log.contains ("broker PARKED the invite - fresh offer under the same multi-redeem code"));
    // Two offers were parked but one host token was requested, so the second reused the code
    // instead of minting another.
    EXPECT_EQ (broker.count ("host-token"), 1);
    EXPECT_TRUE (host.errors.empty() && joiner.errors.empty());
    for (const auto& request : broker.requests())
    {
        if (request.op == "request")
        {
            // The code was typed with spaces and capitals, so matching the minted text shows it
            // was normalised before it was sent.
            EXPECT_EQ (request.body["code"].toString(), code);
        }
    }
}

TEST_F (BrokerPairing, PublishIsRefusedSkippedOrResurfaced)
{
    // An empty broker origin means not configured. The error is expected straight after the call,
    // with no messages pumped in between.
    BrokerRig unconfigured ({});
    EXPECT_FALSE (unconfigured.service().brokerHostPublish (0));
    EXPECT_EQ (unconfigured.errors, std::vector<BrokerError> { BrokerError::NotConfigured });
    EXPECT_TRUE (log.contains ("PAIR: brokerHostPublish REFUSED - broker not configured"));

    BrokerRig host (broker.origin());
    const auto made = host.linksMade();
    ASSERT_TRUE (host.service().brokerHostPublish (0));
    // The first publish is still waiting for its description. The second call must return false
    // without taking another slot, which the link count confirms once the code has arrived.
    EXPECT_FALSE (host.service().brokerHostPublish (0));
    EXPECT_TRUE (log.contains ("PAIR: brokerHostPublish SKIPPED - a publish is already in flight"));
    auto* link = host.gatheringLink();
    ASSERT_NE (link, nullptr);
    link->emitLocalDescription();
    ASSERT_TRUE (pumpUntil ([&] { return host.codes.size() == 1; }, 30000));
    EXPECT_EQ (host.linksMade(), made + 1);

    const auto sent = broker.requests().size();
    // False here does not mean the user gets nothing: the parked code goes through the hook again
    // before the call returns, so the size is checked without pumping.
    EXPECT_FALSE (host.service().brokerHostPublish (0));
    ASSERT_EQ (host.codes.size(), 2u);
    EXPECT_EQ (host.codes[1], host.codes[0]);
    EXPECT_TRUE (log.contains ("PAIR: brokerHostPublish SKIPPED - an invite is already parked; re-surfacing"));
    EXPECT_EQ (broker.count ("host-token"), 1);
    // The bound leaves room for two polls made in the meantime; an exact count would depend on
    // timing.
    EXPECT_LE (broker.requests().size(), sent + 2) << "only the running poll talks to the broker";
}

TEST_F (BrokerPairing, WithdrawRevokesAParkedCodeOnlyAndAnOldBrokerLetsItAgeOut)
{
    BrokerRig host (broker.origin());
    // Before the mint: nothing to revoke.
    ASSERT_TRUE (host.service().brokerHostPublish (0));
    // The description is never emitted, so the publish stays in its gathering stage and no code
    // exists when it is withdrawn.
    ASSERT_NE (host.gatheringLink(), nullptr);
    host.service().withdrawInvite();
    // Gives queued work a chance to run, so that a count of zero means no revoke was sent and not
    // merely that it had not gone out yet.
    pumpMessages();
    EXPECT_EQ (broker.count ("revoke"), 0);
    EXPECT_FALSE (host.service().hasLink (1)) << "the unpublished attempt's slot is released";

    // Parked: two attempts.
    const auto code = host.invite();
    ASSERT_FALSE (code.isEmpty());
    // One failing reply for each expected attempt. After the second 503 the service gives up and
    // logs ServerError.
    broker.script (R"([{"op":"revoke","status":503,"body":""},{"op":"revoke","status":503,"body":""}])");
    host.service().withdrawInvite();
    // The outcome is logged when the attempts are over, so waiting for the line comes before
    // counting them.
    ASSERT_TRUE (log.waitForLine ("PAIR: revoke of ", std::chrono::seconds (30)));
    EXPECT_EQ (broker.count ("revoke"), 2);
    EXPECT_TRUE (log.contains ("-> ServerError"));

    const auto second = host.invite();
    ASSERT_FALSE (second.isEmpty());
    // Status 426 is reported as ProtocolMismatch and not as a server error, and the code is left
    // to expire on the broker.
    broker.script (R"([{"op":"revoke","status":426,"body":""}])");
    host.service().withdrawInvite();
    ASSERT_TRUE (log.waitForLine ("the code ages out instead", std::chrono::seconds (30)));
    EXPECT_TRUE (log.contains ("-> ProtocolMismatch (the broker predates /pair/revoke; the code ages out instead)"));
}

TEST_F (BrokerPairing, WithdrawCancelsAPublishParkedBehindTheRelayFetch)
{
    BrokerRig host (broker.origin());
    auto& service = host.service();
    // Atomic because the relay request waits on it away from the test's thread, while the test
    // goes on to withdraw and publish again.
    std::atomic<bool> credentialsArrive { false };
    service.seams.cloudOrigin = [] { return juce::String ("https://cloud.test"); };
    service.seams.cloudAccess = [] { return true; };
    service.seams.relayRequest = [&credentialsArrive] (const engine::HttpRequest&, const std::function<bool()>& aborted)
    {
        // Holds the fetch open until the test releases it or the service aborts it, which keeps
        // the first publish parked long enough to be withdrawn.
        waitUntil ([&] { return credentialsArrive.load() || aborted(); }, 30000);
        engine::HttpResponse response;
        response.status = 200;
        response.body = R"({"iceServers":[{"urls":"turn:10.0.0.5:3478","username":"u","credential":"c"}]})";
        return response;
    };

    // Withdrawn while it waits for credentials, then invited again: only the second publish may run.
    ASSERT_TRUE (service.brokerHostPublish (0));
    EXPECT_TRUE (log.contains ("parking this attempt behind a TURN credential fetch (waiters now 1)"));
    service.withdrawInvite();
    EXPECT_TRUE (log.contains ("PAIR: brokerHostPublish ABANDONED before gathering"));
    // The withdrawn attempt must have left the queue, so this one is counted as the first waiter
    // and not the second.
    ASSERT_TRUE (service.brokerHostPublish (0));
    EXPECT_FALSE (log.contains ("(waiters now 2)"));

    // Both publishes have been made by now, so releasing the credentials shows which of them still
    // runs: one link, one host token and one released attempt are expected.
    credentialsArrive = true;
    auto* link = host.gatheringLink();
    ASSERT_NE (link, nullptr);
    link->emitLocalDescription();
    ASSERT_TRUE (pumpUntil ([&] { return host.codes.size() == 1; }, 30000));
    EXPECT_EQ (host.linksMade(), 1) << "the withdrawn publish gathered on a slot of its own";
    EXPECT_EQ (broker.count ("host-token"), 1);
    EXPECT_EQ (log.countLinesContaining ("PAIR: relay credentials READY - releasing 1 parked attempt(s)"), 1);
    service.withdrawInvite();
}

// The first block has a broker that answers, the second one that never does. The log lines differ
// in their result, None or NetworkError, so the first block cannot satisfy the second one's check.
TEST_F (BrokerPairing, TeardownRevokesTheLiveCodeAndASilentBrokerCannotHoldItUp)
{
    {
        BrokerRig host (broker.origin());
        ASSERT_FALSE (host.invite().isEmpty());
        host.service().teardownEngine();
        // The revoke carries the teardown mark in its log line, which tells it apart from one made
        // by withdrawInvite().
        ASSERT_TRUE (log.waitForLine ("(teardown)", std::chrono::seconds (30)));
        EXPECT_EQ (broker.count ("revoke"), 1);
        EXPECT_TRUE (log.contains ("-> None (teardown)"));
    }
    {
        BrokerRig host (broker.origin());
        ASSERT_FALSE (host.invite().isEmpty());
        broker.script (R"([{"op":"revoke","hang":true}])");
        host.service().teardownEngine();
        // There is no wait here: the teardown must have given up on the revoke and logged the
        // failure by the time it returns.
        EXPECT_TRUE (log.contains ("-> NetworkError (teardown)"));
        EXPECT_FALSE (log.contains ("SHUTDOWN: thread pool"));
    }
}

TEST_F (BrokerPairing, JoinRefusalsAndSupersededJoins)
{
    BrokerRig joiner (broker.origin(), "Bea");
    // Two words do not make a plausible code, so the join fails locally, before any request is
    // sent, and the error is there as soon as the call returns.
    joiner.service().brokerJoinWithCode ("quiet-azure", 0);
    EXPECT_EQ (joiner.errors, std::vector<BrokerError> { BrokerError::CodeInvalid });
    EXPECT_TRUE (broker.requests().empty());

    // Well formed with its three words, so it does reach the broker, which knows no such code. The
    // body checked below shows it trimmed and in lower case.
    joiner.service().brokerJoinWithCode (" Quiet-Azure-Otter ", 0);
    ASSERT_TRUE (pumpUntil ([&] { return joiner.errors.size() == 2; }, 30000));
    EXPECT_EQ (joiner.errors[1], BrokerError::CodeNotFound);
    const auto requests = broker.requests();
    ASSERT_EQ (requests.size(), 2u);
    EXPECT_EQ (requests[1].body["code"].toString(), "quiet-azure-otter");
    EXPECT_EQ (requests[1].body["joinerName"].toString(), "Bea");

    // A second join stops the first at its next wait; its request is withdrawn.
    BrokerRig host (broker.origin());
    const auto code = host.invite();
    ASSERT_FALSE (code.isEmpty());
    joiner.service().brokerJoinWithCode (code, 0);
    // Makes sure the first join is waiting for the host's decision, so the next call really does
    // supersede a join in progress.
    ASSERT_TRUE (pumpUntil ([&] { return host.approvalsAsked == 1; }, 30000));
    joiner.service().brokerJoinWithCode (code, 0);
    ASSERT_TRUE (pumpUntil ([&] { return log.contains ("PAIR: finishBrokerRedeem DROPPED"); }, 30000));
    EXPECT_TRUE (pumpUntil ([&] { return broker.count ("cancel") >= 1; }, 30000));
    // The two earlier errors are still the only ones; replacing a join is the user's own choice
    // and not a failure to show.
    EXPECT_EQ (joiner.errors.size(), 2u) << "a superseded join is not reported";
}

// Approval is off so that the offer comes through without a decision from the test, and the
// failure can only start at the joiner's link.
TEST_F (BrokerPairing, ARefusedOfferFailsAtOnceAndCancelsTheJoin)
{
    const AdmissionSettings autoAdmit (false, false);
    BrokerRig host (broker.origin());
    BrokerRig joiner (broker.origin(), "Bea");
    // Makes the joiner's links refuse the offer, which the service reports as MalformedResponse.
    joiner.acceptRemoteDescriptions = false;
    const auto code = host.invite();
    ASSERT_FALSE (code.isEmpty());
    // Joins directly and not through redeem(), which would wait for a gathering link although this
    // failure gives the slot back.
    joiner.service().brokerJoinWithCode (code, 0);
    ASSERT_TRUE (pumpUntil ([&] { return ! joiner.errors.empty(); }, 30000));
    EXPECT_EQ (joiner.errors[0], BrokerError::MalformedResponse);
    EXPECT_FALSE (joiner.service().hasLink (1)) << "the slot goes back at once";
    // Zero stands for no deadline, so nothing is left to time out on the freed slot.
    EXPECT_EQ (joiner.service().getPairingDeadline (1), 0);
    // The broker is told as well, so that the host is not left waiting for an answer that will not
    // come.
    EXPECT_TRUE (pumpUntil ([&] { return broker.count ("cancel") == 1; }, 30000));
}

TEST_F (BrokerPairing, AdmissionRules)
{
    {
        // Approval off: admitted at once.
        const AdmissionSettings autoAdmit (false, false);
        BrokerRig host (broker.origin());
        BrokerRig joiner (broker.origin(), "Bea");
        const auto code = host.invite();
        // Receiving the offer is itself the proof of admission here, since no test code decides
        // anything.
        ASSERT_NE (redeem (joiner, code), nullptr);
        EXPECT_EQ (host.approvalsAsked, 0);
        const auto requests = broker.requests();
        const auto decision =
            std::find_if (requests.begin(), requests.end(), [] (const auto& r) { return r.op == "decision"; });
        ASSERT_NE (decision, requests.end());
        EXPECT_TRUE ((bool) decision->body["approve"]);
        host.service().withdrawInvite();
    }
    // Clears the recorded requests. The next block waits for a decision count of 1 and takes the
    // first decision it finds, so the one from the block above must be gone.
    broker.reset();
    {
        // Streamer mode holds even a friend's latched invite; a newer request refuses the held one; admitting
        // after the request expired refuses it.
        const AdmissionSettings streamer (false, true);
        BrokerRig host (broker.origin());
        BrokerRig first (broker.origin(), "Bea");
        BrokerRig second (broker.origin(), "Cy");
        const auto code = host.invite();
        // Armed for the same name that the first joiner announces, so without streamer mode this
        // would be the likeliest request to get in unasked.
        host.service().armFriendInvite ("Bea", { "friend-1" });
        first.service().brokerJoinWithCode (code, 0);
        // Waits until the first request is held, so that the order of the two is certain and the
        // second is the newer one.
        ASSERT_TRUE (pumpUntil ([&] { return host.approvalsAsked == 1; }, 30000));
        second.service().brokerJoinWithCode (code, 0);
        ASSERT_TRUE (pumpUntil ([&] { return host.approvalsAsked == 2; }, 30000));
        EXPECT_TRUE (host.service().hasHeldJoin()) << "the newer request is held, the older refused";

        // Moves the host's clock 90001 ms on while the request is still held, so that the decision
        // meets a request that has run out.
        host.clockMs += 90001;
        host.service().decideHeldJoin();
        ASSERT_TRUE (pumpUntil ([&] { return broker.count ("decision") == 1; }, 30000));
        const auto requests = broker.requests();
        const auto decision =
            std::find_if (requests.begin(), requests.end(), [] (const auto& r) { return r.op == "decision"; });
        ASSERT_NE (decision, requests.end());
        EXPECT_FALSE ((bool) decision->body["approve"]) << "admitted after its expiry: refused";
        EXPECT_FALSE (host.service().hasHeldJoin());
        first.service().withdrawInvite();
        second.service().withdrawInvite();
        host.service().withdrawInvite();
    }
}

/** What the friends service of an invited friend sends with its join request. */
const juce::String friendProof ("7f3a0c5e9b1d24680ace13579bdf02468ace13579bdf02468ace13579bdf0246");

// The two sides use different identities: the joiner seats the host as identity:42, and the host
// seats the joiner as identity:7. A value that turned up on the wrong side would therefore be
// noticed.
TEST_F (BrokerPairing, AFriendsIdentityIsSeatedOnlyForTheCodeOfTheirInvite)
{
    // Lives outside the loop, so it covers the rigs of both cases.
    const AdmissionSettings autoAdmit (false, false);
    struct Case
    {
        const char* what;
        bool friendCodeIsTheJoinedOne;
        juce::String seated;
    };
    for (const auto& c : { Case { "the friend's code", true, "identity:42" }, Case { "another code", false, {} } })
    {
        SCOPED_TRACE (c.what);
        broker.reset();
        BrokerRig host (broker.origin());
        BrokerRig joiner (broker.origin(), "Bea");
        const auto code = host.invite();
        ASSERT_FALSE (code.isEmpty());
        auto* hostLink = host.linkOf (1);
        ASSERT_NE (hostLink, nullptr);
        host.service().armFriendInvite ("Bea", { "identity:7" });
        // Answers on the spot through the callback; an empty identity means that the proof was not
        // confirmed.
        host.service().peerSessionHooks.verifyFriendJoin =
            [] (const juce::String&, const juce::String& proof, std::function<void (const juce::String&)> done)
        { done (proof == friendProof ? "identity:7" : ""); };

        // Written as the invite carried it: case and spaces do not matter.
        joiner.service().setFriendJoin (c.friendCodeIsTheJoinedOne ? " " + code.toUpperCase() : "quiet-azure-otter",
                                        "identity:42", friendProof);
        auto* joinerLink = redeem (joiner, code);
        ASSERT_NE (joinerLink, nullptr);
        // Checked as soon as the offer has arrived. The joiner's side is settled by comparing
        // codes and does not depend on the host's answer.
        EXPECT_EQ (ConnectivityServiceProbe::admittedIdentity (joiner.service(), 1), c.seated);

        // The host seats the friend its invite was armed for only when the join request proved to be theirs: a
        // join under another code carries no proof.
        joinerLink->emitLocalDescription();
        ASSERT_TRUE (pumpUntil ([&] { return hostLink->remoteType == "answer"; }, 30000));
        EXPECT_EQ (ConnectivityServiceProbe::admittedIdentity (host.service(), 1),
                   c.friendCodeIsTheJoinedOne ? "identity:7" : "");
        host.service().withdrawInvite();
    }
}

// Approval is on, so a join that goes through without being asked about can only owe that to the
// proof.
TEST_F (BrokerPairing, UnderAFriendsCodeOnlyAJoinerTheFriendsServiceVouchesForSkipsApproval)
{
    const AdmissionSettings approval (true, false);
    struct Case
    {
        const char* what;
        juce::String proof;
        bool vouched;
    };
    // The false proof is 64 hex digits, as long as the real one, so it is turned down for its
    // value and not for its shape.
    const Case cases[] = {
        { "someone holding the code, with no proof", {}, false },
        { "a proof the friends service does not confirm", juce::String::repeatedString ("ab", 32), false },
        { "the invited friend's proof", friendProof, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        broker.reset();
        BrokerRig host (broker.origin(), "Ada");
        // The name announced differs from the one the invite was armed for, even in the confirmed
        // case: the name neither grants nor blocks the entry.
        BrokerRig joiner (broker.origin(), "Mallory");
        const auto code = host.invite();
        ASSERT_FALSE (code.isEmpty());
        auto* hostLink = host.linkOf (1);
        ASSERT_NE (hostLink, nullptr);
        host.service().armFriendInvite ("Bea", { "identity:7" });
        juce::StringArray asked;
        host.service().peerSessionHooks.verifyFriendJoin =
            [&asked] (const juce::String& askedCode, const juce::String& proof,
                      std::function<void (const juce::String&)> done)
        {
            // Records the code handed to the check, so the test can tell a check that was refused
            // from one that was never made.
            asked.add (askedCode);
            done (proof == friendProof ? "identity:7" : "");
        };
        // The first case skips this, so its request carries no proof and the friends service must
        // not be asked at all.
        if (c.proof.isNotEmpty())
            joiner.service().setFriendJoin (code, "identity:1", c.proof);
        joiner.service().brokerJoinWithCode (code, 0);

        if (! c.vouched)
        {
            // Asked like anyone's, under the name it announced, not the friend's.
            ASSERT_TRUE (pumpUntil ([&] { return host.approvalsAsked == 1; }, 30000));
            EXPECT_EQ (host.service().getHeldJoinName(), "Mallory");
            EXPECT_EQ (broker.count ("decision"), 0);
            EXPECT_EQ (asked.size(), c.proof.isEmpty() ? 0 : 1);
            // Ends the held case here; the steps below need a link that an unadmitted joiner does
            // not get.
            host.service().withdrawInvite();
            continue;
        }
        auto* joinerLink = joiner.gatheringLink();
        ASSERT_NE (joinerLink, nullptr);
        EXPECT_EQ (host.approvalsAsked, 0);
        // Expects exactly one check, made for the code that was joined.
        EXPECT_EQ (asked, juce::StringArray (code));
        joinerLink->emitLocalDescription();
        ASSERT_TRUE (pumpUntil ([&] { return hostLink->remoteType == "answer"; }, 30000));
        EXPECT_EQ (ConnectivityServiceProbe::admittedIdentity (host.service(), 1), "identity:7");
        host.service().withdrawInvite();
    }
}

// Time is moved by hand through three limits: 4000 ms for the relay candidate, 240000 ms for the
// age of the credentials and 300000 ms without intent.
TEST_F (BrokerPairing, KeeperReleasesTheWarmOfferOnlyWithoutIntentAndRenewsItsCredentials)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    std::atomic<int> fetches { 0 };
    service.seams.cloudOrigin = [] { return juce::String ("https://cloud.test"); };
    service.seams.cloudAccess = [] { return true; };
    service.seams.relayRequest = [&fetches] (const engine::HttpRequest&, const std::function<bool()>&)
    {
        ++fetches;
        engine::HttpResponse response;
        response.status = 200;
        response.body = R"({"iceServers":[{"urls":"turn:10.0.0.5:3478","username":"u","credential":"c"}]})";
        return response;
    };

    service.maybePrewarmHostOffer();
    EXPECT_TRUE (service.isKeeperRunning());
    ASSERT_TRUE (pumpUntil ([&] { return log.contains ("pre-warming a relay-first host offer"); }));
    // The credential age is counted from here, so the times below are relative to this value and
    // not to the start of the rig.
    const auto fetchedAt = rig.clockMs.load();
    EXPECT_EQ (fetches.load(), 1);
    EXPECT_EQ (rig.linksMade(), 1);

    // No relay candidate within the 4000 ms window: the offer is handed out with what was gathered.
    rig.clockMs = fetchedAt + 4000;
    // The clock alone does nothing; firing the 150 ms timer is what lets the service see that the
    // window is over.
    EXPECT_EQ (rig.timers.fire (150), 1);
    ASSERT_TRUE (pumpUntil ([&] { return service.hasWarmOffer(); }));
    EXPECT_TRUE (log.contains ("PAIR: warm offer built WITHOUT its relay leg"));
    EXPECT_TRUE (log.contains ("PAIR: warm relay-first offer READY - the next Invite publishes with no gather wait"));

    // 239999 ms old credentials keep the offer; at 240000 ms they are fetched again and the offer is rebuilt.
    rig.clockMs = fetchedAt + 239999;
    service.timerCallback();
    // Lets a fetch that was wrongly started show itself before the counts are compared.
    pumpMessages();
    EXPECT_EQ (fetches.load(), 1);
    EXPECT_EQ (rig.linksMade(), 1);
    rig.clockMs = fetchedAt + 240000;
    // Exactly at the limit the credentials are old enough. The offer was built with the old ones,
    // so a second link is made for the new.
    service.timerCallback();
    EXPECT_TRUE (pumpUntil ([&] { return rig.linksMade() == 2; }));
    EXPECT_EQ (fetches.load(), 2);

    // Without intent for 300001 ms the warm offer goes and the keeper stops.
    rig.clockMs = ConnectivityRig::startMs + 300001;
    // Measured from the start, when pre-warming was asked for. The keeper's own renewal in between
    // does not count as intent, or the offer would be renewed for ever.
    service.timerCallback();
    EXPECT_TRUE (log.contains ("PAIR: no pairing intent for a while - releasing the warm relay offer"));
    EXPECT_FALSE (service.isKeeperRunning());
    EXPECT_FALSE (service.hasWarmOffer());
}

// Pre-warming comes first and the publish afterwards takes over the offer that is ready.
TEST_F (BrokerPairing, AWarmOfferIsPublishedWithoutAGather)
{
    BrokerRig host (broker.origin());
    auto& service = host.service();
    service.seams.cloudOrigin = [] { return juce::String ("https://cloud.test"); };
    service.seams.cloudAccess = [] { return true; };
    service.seams.relayRequest = [] (const engine::HttpRequest&, const std::function<bool()>&)
    {
        engine::HttpResponse response;
        response.status = 200;
        response.body = R"({"iceServers":[{"urls":"turn:10.0.0.5:3478","username":"u","credential":"c"}]})";
        return response;
    };
    service.maybePrewarmHostOffer();
    ASSERT_TRUE (pumpUntil ([&] { return host.linksMade() == 1; }));
    // Runs out the window for a relay candidate, since the fake link never reports one, and the
    // timer then completes the offer.
    host.clockMs += 4000;
    host.timers.fire (150);
    ASSERT_TRUE (pumpUntil ([&] { return service.hasWarmOffer(); }));

    ASSERT_TRUE (service.brokerHostPublish (0));
    // No description is emitted after the publish, so a code can arrive only if the offer was
    // already complete.
    ASSERT_TRUE (pumpUntil ([&] { return host.codes.size() == 1; }, 30000));
    EXPECT_TRUE (log.contains ("publishing a PRE-WARMED relay-first offer - no gather wait"));
    EXPECT_EQ (host.linksMade(), 1) << "the warm link is the invite's link";
    // Publishing uses the warm offer up; the link now belongs to the invite and cannot be handed
    // out a second time.
    EXPECT_FALSE (service.hasWarmOffer());
    ASSERT_NE (host.linkOf (1), nullptr);
    EXPECT_TRUE (host.linkOf (1)->ice.relayFirst);
    service.withdrawInvite();
}

TEST_F (BrokerPairing, KeeperNeverReleasesWithAnInviteOpen)
{
    BrokerRig host (broker.origin());
    host.service().maybePrewarmHostOffer();
    ASSERT_FALSE (host.invite().isEmpty());
    // Well past the 300000 ms after which an idle keeper would stop, so the open invite is what
    // keeps it running.
    host.clockMs += 400000;
    host.service().timerCallback();
    EXPECT_FALSE (log.contains ("releasing the warm relay offer"));
    EXPECT_TRUE (host.service().isKeeperRunning());
    host.service().withdrawInvite();
}

} // namespace
} // namespace kestrove::rewrite::testing
