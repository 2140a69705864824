// Pairing by share code, the host side: publishing an invite (a warm offer or a fresh gather), the exchange job
// that mints, parks and polls, and applying its outcome. Message thread, except the job bodies.

#include "connectivity/BrokerExchangeJob.h"
#include "connectivity/ConnectivityService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/rtc/SignalBlob.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{

namespace
{
// Two workers let a second job, such as a join cancel, run while a host exchange sits in its poll.
constexpr int brokerPoolThreads = 2;
// Counted from the moment applyBrokerAnswer hands the answer to the link, so the time spent
// waiting for a joiner doesn't eat into it.
constexpr int hostAnswerDeadlineMs = 60000;
// Only decides whether the extra log line is written. A gather of 5000 ms stays quiet; one of 7400
// ms is logged as 7 s.
constexpr std::int64_t slowGatherMs = 5000;
// Four minutes, exclusive: a warm offer aged 239999 ms is still adopted, one aged 240000 ms is
// passed over for a fresh gather.
constexpr std::int64_t warmFreshForMs = 240000;
// Compared with the UTF-8 size of the answer, not its character count. 65536 bytes still pass,
// 65537 do not.
constexpr std::size_t maxAppliedAnswerBytes = 65536;
constexpr const char* answerType = "answer";
} // namespace

//==============================================================================================================
// The broker transport, pool and jobs.

void ConnectivityService::ensureBrokerTransport()
{
    // Both objects are made on first use and then kept, so callers may repeat this before each job
    // at no cost. The transport asks the abort predicate with a delay of 0, so the check itself
    // adds no wait.
    if (! brokerTransport)
        brokerTransport = seams.makeBrokerTransport (engine::Broker::connectTimeoutMs,
                                                     [abort = brokerAbort.predicate()] { return abort (0); });
    if (brokerPool == nullptr)
        brokerPool = std::make_unique<juce::ThreadPool> (brokerPoolThreads);
}

// Runs the body on the pool and hands it the wait function of its job. Bodies run off the message
// thread, so they work on values captured beforehand and return results through post.
void ConnectivityService::queueBrokerJob (std::function<void (const std::function<bool (int)>& wait)> body)
{
    // The job's copies of the transport were taken by the caller, after its ensureBrokerTransport. A teardown
    // drops the drained pool: a job queued after one gets a new pool.
    jassert (brokerTransport);
    if (brokerPool == nullptr)
        brokerPool = std::make_unique<juce::ThreadPool> (brokerPoolThreads);
    // The true flag gives the job to the pool, which deletes it when it has finished. Nothing here
    // may keep a pointer to it.
    brokerPool->addJob (new BrokerExchangeJob (std::move (body)), true);
}

// Takes a snapshot on the message thread of what a job needs, so the job never reads these members
// itself. Callers pass an empty wait, because the real one exists only once the job runs, and fill
// it into their own copy there.
engine::BrokerJobContext ConnectivityService::brokerContext (std::function<bool (int)> wait) const
{
    engine::BrokerJobContext context;
    context.origin = brokerBase;
    context.transport = brokerTransport;
    context.wait = std::move (wait);
    // Held by shared_ptr because the context is copied into the job and again inside it: the
    // copies then draw from one jitter sequence instead of each repeating the same values.
    auto jitter = std::make_shared<engine::BrokerJitter> (engine::BrokerJitter::fromClock());
    context.jitter = [jitter] { return jitter->next(); };
    context.monotonicMs = seams.monotonicMs;
    context.wallClockMs = seams.wallClockMs;
    return context;
}

void ConnectivityService::reportBrokerError (engine::BrokerError error)
{
    // A cancelled exchange is a normal end, so it reaches the owner no more than a success does.
    if (error == engine::BrokerError::None || error == engine::BrokerError::Aborted)
        return;
    if (owner.onBrokerError)
        owner.onBrokerError (error);
}

//==============================================================================================================
// Publishing.

std::int64_t ConnectivityService::inviteRemainingMs() const
{
    // -1 means there is no invite or no deadline, 0 means it has run out. Callers rely on the
    // difference: they test for 0 to find an expired code, so -1 doesn't count as expired. With a
    // deadline of 900000, a clock at 899000 gives 1000 and one at 901000 gives 0.
    if (inviteCode.isEmpty() || inviteDeadlineMs <= 0)
        return -1;
    return std::max<std::int64_t> (0, inviteDeadlineMs - seams.monotonicMs());
}

void ConnectivityService::setInviteLifetimeSeconds (int seconds)
{
    // Accepts 5, 15 or 30 minutes and ignores other values, keeping the earlier choice. The value
    // is read when an exchange starts, so an invite that is already parked keeps its deadline.
    if (seconds == 300 || seconds == 900 || seconds == 1800)
        inviteLifetimeSeconds = seconds;
}

// Starts an attempt and returns before any code exists: the code reaches the owner later, through
// onBrokerPark. True therefore means the call was taken on, not that an invite is out, and false
// is also returned when an already parked code was simply shown again.
bool ConnectivityService::brokerHostPublish (unsigned slot)
{
    if (shuttingDown.load())
        return false;
    // Checked before the latch is touched, so an expired code leaves no attempt state behind. A
    // withdrawn code is exempt and does not block a new publish.
    if (inviteCode.isNotEmpty() && ! inviteWithdrawn && inviteRemainingMs() == 0)
    {
        reportBrokerError (engine::BrokerError::CodeExpired);
        return false;
    }
    if (brokerBase.isEmpty())
    {
        engine::logToDiagnostics ("PAIR: brokerHostPublish REFUSED - broker not configured (no origin baked or "
                                  "overridden); paste-link is the only pairing path in this state");
        reportBrokerError (engine::BrokerError::NotConfigured);
        return false;
    }
    if (! beginSessionAuthorityIntent (Intent::host, slot))
        return false;

    // Exchange tests and takes the latch in one step. If it was free, this call now owns it and
    // each failure before the exchange starts has to give it back, or later calls would land in
    // the branch below.
    if (inviteLatch.exchange (true))
    {
        // The latch plus a usable code means an offer is parked or being re-parked under that
        // code, so the owner only needs to be told the code again.
        if (inviteCode.isNotEmpty() && ! inviteConsumed && ! inviteWithdrawn)
        {
            engine::logToDiagnostics ("PAIR: brokerHostPublish SKIPPED - an invite is already parked; re-surfacing "
                                      "the code it minted so a reopened window paints it instead of waiting on a "
                                      "publish that will not run");
            if (owner.onInviteCodeReady)
                owner.onInviteCodeReady (inviteCode, inviteExpiresAtMs);
            return false;
        }
        // No usable code yet, but the gather or the mint is still running. onBrokerPark clears
        // this flag when the code arrives.
        if (publishInFlight.load())
        {
            engine::logToDiagnostics ("PAIR: brokerHostPublish SKIPPED - a publish is already in flight and its code "
                                      "will surface when the mint lands; refusing rather than cancelling a healthy "
                                      "attempt");
            return false;
        }
        engine::logToDiagnostics (
            "PAIR: brokerHostPublish - the one-invite latch was set with no live code behind it (a park that never "
            "minted, or a code already consumed). Releasing it and publishing for real rather than leaving the "
            "invite surface waiting");
        withdrawInvite();
        // Taken again after the withdrawal, whatever state that left it in, because publishOnSlot
        // gives up when it finds the latch free.
        inviteLatch.store (true);
    }

    engine::logToDiagnostics (
        "PAIR: brokerHostPublish START - resolving route, then parking an invite with the broker");
    if (! beginSessionAuthorityIntent (Intent::host, slot))
    {
        inviteLatch.store (false);
        return false;
    }
    // Stays set from here until the broker parks the offer or the attempt ends. Together with the
    // latch it separates an attempt under way from a latch with nothing behind it.
    publishInFlight.store (true);
    inviteOpen = true;
    lastPairingIntentMs = now();
    owner.openCaptureGate ("hosting an invite");

    // True means the warm path has dealt with the attempt, even when it found no seat. Only false
    // goes on to a fresh gather.
    if (adoptWarmOffer (slot))
        return true;

    // The ICE configuration may arrive later, so the first callback checks the state again in
    // publishOnSlot. The second one runs if no configuration comes, and undoes what this call had
    // claimed.
    withTransportIce ([this, slot] (const engine::IceConfig& ice) { publishOnSlot (ice, slot); },
                      [this, slot]
                      {
                          engine::logToDiagnostics (
                              "PAIR: brokerHostPublish ABANDONED before gathering - the route never resolved "
                              "(credential fetch cancelled, or the session was torn down under it). No code will be "
                              "minted for this attempt; the latch is released so a retry works");
                          inviteLatch.store (false);
                          publishInFlight.store (false);
                          markLaneAttemptFailed (slot);
                      });
    return true;
}

// Publishes the offer that was gathered in advance, skipping the gather. Returns false when there
// is no fresh warm offer or adopting it threw, and the caller then gathers anew with the latch
// still held.
bool ConnectivityService::adoptWarmOffer (unsigned preferredSlot)
{
    const auto age = now() - warmCredentialsAtMs;
    // A negative age, from a clock that moved back, is treated as stale rather than as very fresh.
    if (warmTransport == nullptr || warmOffer.isEmpty() || warmCredentialsAtMs <= 0 || age < 0 || age >= warmFreshForMs)
        return false;

    const auto slot = acquirePeerSlot (preferredSlot, 0);
    // Returns true although nothing was published: a fresh gather would need a seat as well, so
    // falling back to it would not help. The latch is freed so that a later publish can try again.
    if (slot == 0)
    {
        inviteLatch.store (false);
        publishInFlight.store (false);
        return true;
    }

    try
    {
        prepareSessionAuthority (slot, Intent::host, slot == preferredSlot);
        if (gossips[indexOf (slot)] == nullptr)
            owner.getPeerSlots().withSlot ((int) slot, [this] (engine::PeerSlot& peer) { attachSlotGossip (peer); });

        // The link leaves the warm fields before it is wired, and they are emptied at once. A
        // second publish then fails the freshness check above instead of reusing the same offer.
        auto link = std::move (warmTransport);
        const auto blob = warmOffer;
        ++warmGeneration;
        warmOffer.clear();
        warmGathering = false;
        warmCredentialsAtMs = 0;

        // The warm link's description was delivered already: only its traffic callbacks move to the slot.
        const auto generation = linkGenerations[indexOf (slot)].load() + 1;
        // The link is wired before it is installed, and both steps use the same number, one above
        // the slot's current link generation. If the slot is at 4, this link becomes 5.
        wireLink (slot, *link, generation, {});
        link->onGatheredDescription = nullptr;
        installSlotLink (slot, std::move (link), generation);
        {
            const std::lock_guard<std::mutex> lock (slotMutex);
            route[indexOf (slot)] = routeInternet;
            pairingStates[indexOf (slot)] = pairingGathering;
        }
        noteLaneAttempt (slot, attemptBegin);

        hostInviteSlot.store ((int) slot);
        // Set to now because no gather takes place: startBrokerHostExchange then measures almost 0
        // ms and doesn't log this as a slow one.
        gatherStartMs = now();
        engine::logToDiagnostics ("PAIR: slot " + juce::String (slot) +
                                  " publishing a PRE-WARMED relay-first offer - no gather wait, the code should appear "
                                  "almost immediately");
        ensureBrokerTransport();
        // Called directly, since the blob is already in hand. On the other path the gather
        // callback makes this call.
        startBrokerHostExchange (slot, blob, brokerGeneration.load());
        return true;
    }
    catch (const std::exception& e)
    {
        engine::logToDiagnostics ("PAIR: adopting the warm offer on slot " + juce::String (slot) + " failed - " +
                                  e.what());
        // The slot is cleared before false is returned, so the fresh gather that follows can
        // acquire a seat again.
        teardownSlot (slot, ! isLaneKept (slot));
        return false;
    }
}

void ConnectivityService::publishOnSlot (const engine::IceConfig& ice, unsigned preferredSlot)
{
    // The invite may have been withdrawn while the configuration was being fetched. A free latch
    // means nobody wants this offer any more.
    if (shuttingDown.load() || ! inviteLatch.load())
    {
        markLaneAttemptFailed (preferredSlot);
        return;
    }
    const auto slot = acquirePeerSlot (preferredSlot, 0);
    if (slot == 0)
    {
        inviteLatch.store (false);
        publishInFlight.store (false);
        return;
    }
    ensureBrokerTransport();
    noteLaneAttempt (slot, attemptBegin);

    try
    {
        auto config = ice;
        // Relay first makes sense only with a TURN server to relay through; without one the link
        // gathers in its usual order.
        config.relayFirst = ! config.turnServers.empty();
        // Captured before the gather starts. If brokerGeneration moves on meanwhile,
        // startBrokerHostExchange sees the old number and drops the blob.
        const auto generation = brokerGeneration.load();
        auto* link = bringUpSlotTransport (
            slot, true,
            [this, slot, generation] (juce::String blob) { startBrokerHostExchange (slot, blob, generation); }, config,
            Intent::host, slot == preferredSlot);
        {
            const std::lock_guard<std::mutex> lock (slotMutex);
            pairingStates[indexOf (slot)] = pairingGathering;
        }
        hostInviteSlot.store ((int) slot);
        gatherStartMs = now();
        engine::logToDiagnostics ("PAIR: slot " + juce::String (slot) + " transport up - gathering ICE candidates now");
        // The offering side opens the data channel. The joiner opens none and starts from the
        // host's description instead.
        link->openDataChannel();
        scheduleGatherBudget (slot, link);
    }
    catch (const std::exception& e)
    {
        engine::logToDiagnostics ("PAIR: bringing up the host transport on slot " + juce::String (slot) + " failed - " +
                                  e.what());
        // Released before the error is reported, so an owner that publishes again from its error
        // callback finds the latch free.
        inviteLatch.store (false);
        publishInFlight.store (false);
        failBrokerAttempt (slot, engine::BrokerError::NetworkError);
    }
}

//==============================================================================================================
// The host exchange.

void ConnectivityService::startBrokerHostExchange (unsigned slot, const juce::String& offerBlob,
                                                   std::uint64_t generation)
{
    // -1 stands for an unknown start time. It is logged as a question mark and can't trigger the
    // slow-gather line.
    const auto elapsed = gatherStartMs > 0 ? now() - gatherStartMs : -1;
    engine::logToDiagnostics ("PAIR: startBrokerHostExchange - ICE gathered in " +
                              (elapsed >= 0 ? juce::String (elapsed) : juce::String ("?")) + " ms, offer blob " +
                              juce::String (offerBlob.length()) + " chars; posting to the broker");
    if (elapsed > slowGatherMs)
        engine::logToDiagnostics ("PAIR: that gather was SLOW (" + juce::String (elapsed / 1000) +
                                  " s). Candidate gathering waited on a STUN/TURN server or a network interface that "
                                  "never answered - the broker and the credential fetch are not what made the code "
                                  "slow");
    // Leaves the latch and the slot alone on purpose: once the generation has moved, they may
    // belong to a newer attempt.
    if (generation != brokerGeneration.load() || shuttingDown.load())
        return;

    const auto decoded = engine::decodeSignalBlob (offerBlob);
    if (decoded.sdp.isEmpty())
    {
        inviteLatch.store (false);
        failBrokerAttempt (slot, engine::BrokerError::MalformedResponse);
        return;
    }

    ensureBrokerTransport();
    engine::BrokerHostJob job;
    job.offerSDP = decoded.sdp;
    job.lifetimeSeconds = inviteLifetimeSeconds;
    job.hostToken = inviteHostToken;
    job.deadlineMs = inviteDeadlineMs;
    // Chooses how the job refers to the earlier code. A multi-redeem code with 120000 ms left goes
    // in as liveCode, to be parked under again. A code that was never consumed but doesn't meet
    // that test goes in as previousCode. A consumed code fills neither field.
    if (inviteMultiRedeem && inviteCode.isNotEmpty() && ! inviteConsumed && ! inviteWithdrawn &&
        inviteRemainingMs() != 0)
    {
        job.liveCode = inviteCode;
        engine::logToDiagnostics ("PAIR: re-parking a fresh offer under the live multi-redeem code " +
                                  engine::redactIdForLog (inviteCode));
    }
    else if (! inviteConsumed && engine::isPlausibleShareCode (inviteCode))
        job.previousCode = inviteCode;

    // Copied so that onBrokerPark can compare with the code this job started from, even if
    // inviteCode has changed by then.
    const auto live = job.liveCode;
    // Called from the job, so it only posts. The generation is compared when the posted call runs
    // on the message thread, which also catches a teardown that happens in between.
    job.onPark = [this, live, slot, generation] (const engine::BrokerPark& park)
    {
        post (
            [this, park, live, slot, generation]
            {
                if (generation == brokerGeneration.load() && ! shuttingDown.load())
                    onBrokerPark (park, live, slot);
            });
    };
    // The decision object is shared between the waiting job and the message thread, so it stays
    // valid whichever of the two lets go first.
    job.onJoinRequest = [this, slot, generation] (const engine::BrokerApprovalRequest& request,
                                                  std::shared_ptr<engine::BrokerApprovalDecision> decision) {
        post ([this, slot, generation, request, decision]
              { onBrokerJoinRequest (slot, generation, request, decision); });
    };

    queueBrokerJob (
        [this, job, slot, generation, context = brokerContext ({})] (const std::function<bool (int)>& wait)
        {
            auto jobContext = context;
            jobContext.wait = wait;
            // Blocks this pool thread through the mint, the park and the polling. The members of
            // the service are touched again only in the posted call.
            const auto outcome = engine::runBrokerHostExchange (jobContext, job);
            post ([this, slot, outcome, generation] { finishBrokerHostExchange (slot, outcome, generation); });
        });
}

void ConnectivityService::onBrokerPark (const engine::BrokerPark& park, const juce::String& liveCode, unsigned slot)
{
    // An empty liveCode means a new code was asked for, so it never counts as the same one.
    const bool sameCode = liveCode.isNotEmpty() && park.code == liveCode;
    engine::logToDiagnostics (juce::String ("PAIR: broker PARKED the invite - ") +
                              (sameCode ? "fresh offer under the same multi-redeem code" : "code minted") +
                              ", surfacing it to the UI");
    inviteCode = park.code;
    inviteHostToken = park.hostToken;
    inviteExpiresAtMs = park.expiresAtMs;
    inviteDeadlineMs = park.deadlineMs;
    inviteConsumed = false;
    inviteWithdrawn = false;
    // A different code is a new invite, so the multi-redeem state and the friend restrictions of
    // the old one must not carry over. Under the same code they stay in force for the next joiner.
    if (! sameCode)
    {
        inviteMultiRedeem = false;
        inviteCodeSurfaced = false;
        friendInviteArmed = false;
        friendInviteName.clear();
        friendInviteIdentities.clear();
    }
    // The latch remains set while the offer is parked. Latch set, nothing in flight and a code
    // present is the state in which brokerHostPublish shows the code again.
    publishInFlight.store (false);
    noteLaneAttempt (slot, attemptDialling);
    if (owner.onInviteCodeReady)
        owner.onInviteCodeReady (park.code, park.expiresAtMs);
}

// Ends one exchange. The shared state is reset first, then the outcome goes one of four ways: an
// error, a burned offer, a joiner who is already connected, or an answer to apply. The last three
// end in reparkMultiRedeemInvite, which needs the latch freed here.
void ConnectivityService::finishBrokerHostExchange (unsigned slot, const engine::BrokerHostOutcome& outcome,
                                                    std::uint64_t generation)
{
    engine::logToDiagnostics (
        "PAIR: finishBrokerHostExchange - poll returned " + engine::brokerErrorName (outcome.error) +
        (outcome.answerSDP.isNotEmpty() ? ", answer " + juce::String (outcome.answerSDP.length()) + " chars"
                                        : juce::String (", no answer")));
    if (generation != brokerGeneration.load() || shuttingDown.load())
        return;
    // Slot and generation must both match, so a join held for another invite is not dropped.
    if (heldJoin.active && heldJoin.slot == (int) slot && heldJoin.inviteGeneration == generation)
        heldJoin = {};
    inviteLatch.store (false);
    publishInFlight.store (false);
    hostInviteSlot.store (0);

    // Only an outcome for the code now shown may change the flag; a result for another code says
    // nothing about this one.
    if (outcome.code.isNotEmpty() && outcome.code == inviteCode)
        inviteMultiRedeem = outcome.published;
    const bool staysLive = inviteMultiRedeem && ! inviteWithdrawn;
    // No warm offer is started here if the code stays live without an error, since those paths go
    // on to re-park it.
    if (! (staysLive && outcome.error == engine::BrokerError::None) && isTimerRunning())
        buildWarmHostOffer();

    using engine::BrokerError;
    // A single-use code is spent by a successful exchange, a multi-redeem code is not. After
    // another failure, such as NetworkError, the code stays unconsumed and the next exchange can
    // pass it as previousCode.
    if (outcome.error == BrokerError::CodeExpired || outcome.error == BrokerError::CodeAlreadyUsed ||
        (outcome.error == BrokerError::None && ! staysLive))
        inviteConsumed = true;

    // The admitted joiner's link is made only when their answer is applied below.
    if (outcome.error != BrokerError::None || outcome.repark)
        admittedJoin = {};
    // Placed after the resets above, so a cancelled exchange still frees the latch, but before the
    // error path, so the user sees no message.
    if (outcome.error == BrokerError::Aborted)
        return;
    if (outcome.error != BrokerError::None)
    {
        failBrokerAttempt (slot, outcome.error);
        return;
    }

    if (outcome.repark)
    {
        engine::logToDiagnostics ("PAIR: broker burned the standing offer (peeked but never answered) - releasing "
                                  "slot " +
                                  juce::String (slot) + " and re-parking under the same code");
        // The slot is released before the re-park, which looks for a free seat and might otherwise
        // find none.
        releaseHostAttemptSlot (slot);
        reparkMultiRedeemInvite();
        return;
    }

    const auto [name, identity] = shownJoiner (outcome.requestId, outcome.joinerName);
    // The same person already holds another lane. This attempt's slot goes back and the code is
    // parked again for somebody else; the owner is told last, when that state has settled.
    if (const auto live = findLiveLaneFor (admitRouteBrokerHost, slot, identity, name, false).slot; live != 0)
    {
        engine::logToDiagnostics ("PAIR: host answer -> REFUSED (DUP-JOIN): '" + name + "' is already live on slot " +
                                  juce::String (live) + "; the second join gets no slot");
        releaseHostAttemptSlot (slot);
        reparkMultiRedeemInvite();
        if (owner.onDuplicateJoinRefused)
            owner.onDuplicateJoinRefused (name);
        return;
    }

    const bool usable = isUsableAnswerSlot (slot);
    const bool apply =
        outcome.answerSDP.isNotEmpty() && outcome.answerSDP.getNumBytesAsUTF8() <= maxAppliedAnswerBytes && usable;
    engine::logToDiagnostics (juce::String ("PAIR: host answer -> ") +
                              (apply ? "APPLY (ICE now completes the link)" : "FAIL") +
                              " | linkUsable=" + (usable ? "1" : "0") +
                              " approvalRequired=0 friendInviteCode=" + (friendInviteArmed ? "1" : "0"));
    if (apply)
    {
        // Set before the answer is applied, because the link can open from then on and the
        // identity should be in place by that time.
        setAdmittedIdentity (slot, identity);
        if (! applyBrokerAnswer (slot, outcome.answerSDP))
            failBrokerAttempt (slot, BrokerError::MalformedResponse);
    }
    else
        failBrokerAttempt (slot, BrokerError::MalformedResponse);
    reparkMultiRedeemInvite();
}

// Keeps a multi-redeem code going: each finished exchange comes here, and publishing again leads
// to the next exchange. It does nothing while the latch is held, so it can't start a second
// attempt beside a running one.
void ConnectivityService::reparkMultiRedeemInvite()
{
    if (shuttingDown.load() || ! inviteMultiRedeem || inviteCode.isEmpty() || inviteConsumed || inviteWithdrawn ||
        inviteRemainingMs() == 0 || inviteLatch.load())
        return;
    // Without a free seat the code stays valid but no offer stands behind it, until a later
    // publish parks one.
    if (hasFreeSeat())
    {
        engine::logToDiagnostics ("PAIR: multi-redeem code " + engine::redactIdForLog (inviteCode) +
                                  " stays live - parking a fresh offer under it for the next joiner");
        brokerHostPublish (0);
    }
    else
        engine::logToDiagnostics ("PAIR: multi-redeem code " + engine::redactIdForLog (inviteCode) +
                                  " stays live but the session has no free seat - no fresh offer is parked until the "
                                  "host invites again");
}

// Frees the slot before telling the owner, so a retry from the error callback doesn't meet the
// failed attempt. A slot number that isn't valid skips the release, and the error is still
// reported.
void ConnectivityService::failBrokerAttempt (unsigned slot, engine::BrokerError error)
{
    if (isSlot (slot))
        failAttemptAfterRelease (slot, true);
    reportBrokerError (error);
}

bool ConnectivityService::isUsableAnswerSlot (unsigned slot)
{
    // The link must exist and still be waiting. An answer for a slot that was torn down or has
    // already connected is turned away.
    return isSlot (slot) && hasLink (slot) && ! isLinkOpen (slot) && ! isPeerConnected (slot);
}

bool ConnectivityService::applyBrokerAnswer (unsigned slot, const juce::String& answerSDP)
{
    if (! isUsableAnswerSlot (slot))
        return false;
    auto* link = linkOf (slot);
    // The state changes and the deadline starts only after the link has accepted the answer. On
    // false nothing has been recorded, and the caller fails the attempt.
    if (link == nullptr || ! link->setRemoteDescription (answerSDP.toStdString(), answerType))
        return false;
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        pairingStates[indexOf (slot)] = pairingAnswerApplied;
    }
    schedulePairingDeadline (slot, hostAnswerDeadlineMs);
    return true;
}

bool ConnectivityService::hasLiveParkedInvite()
{
    // The latch alone is not enough, as it is also set during a first gather, before any code
    // exists. The code alone isn't either: a multi-redeem code with no free seat is still valid
    // but has no offer parked.
    return inviteLatch.load() && inviteCode.isNotEmpty() && ! inviteConsumed && ! inviteWithdrawn &&
           inviteRemainingMs() != 0;
}

} // namespace kestrove::rewrite
