// Pairing by share code, the joiner side: redeeming a code, seating the host's offer on an answering link,
// submitting the answer, and withdrawing a join that was given up. Message thread, except the job bodies.

#include "connectivity/ConnectivityService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/FileHelpers.h"
#include "engine/rtc/SignalBlob.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{

namespace
{
// Counted from the moment the host's offer is seated, so it covers the joiner's own gathering, the
// posting of the answer and the connection itself.
constexpr int joinerDeadlineMs = 90000;
// Measured in UTF-8 bytes and inclusive, like the host's limit for answers.
constexpr int maxSeatedOfferBytes = 65536;
constexpr const char* offerType = "offer";
} // namespace

// Replaces whatever pairing was under way with a redeem of this code. No slot is taken here:
// seatRedeemedOffer does that once the offer is in hand, so a refused code has no lane to clean
// up.
void ConnectivityService::brokerJoinWithCode (const juce::String& typed, unsigned slot)
{
    if (shuttingDown.load())
        return;
    if (brokerBase.isEmpty())
    {
        engine::logToDiagnostics ("PAIR: brokerJoinWithCode REFUSED - broker not configured; paste-link is the only "
                                  "pairing path in this state");
        reportBrokerError (engine::BrokerError::NotConfigured);
        return;
    }

    // Normalised before it is compared or checked, so that "  AbC " and "abc" count as the same
    // code.
    const auto code = typed.trim().toLowerCase();
    // Friend details belong to one code. Typing another drops them, so the proof and the identity
    // can't be attached to the wrong host.
    if (friendJoinCode.isNotEmpty() && friendJoinCode != code)
    {
        friendJoinCode.clear();
        friendJoinIdentity.clear();
        friendJoinProof.clear();
    }
    if (! engine::isPlausibleShareCode (code))
    {
        engine::logToDiagnostics ("PAIR: brokerJoinWithCode REFUSED - code " + engine::redactIdForLog (code) +
                                  " failed the client-side shape check; nothing was sent");
        reportBrokerError (engine::BrokerError::CodeInvalid);
        return;
    }
    engine::logToDiagnostics ("PAIR: brokerJoinWithCode START - redeeming code " + engine::redactIdForLog (code) +
                              " at the broker");

    bool followsAuthority = false;
    {
        // The lock covers just this read and is released before the calls below.
        auto& authority = owner.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        followsAuthority = authority.authoritySlot != 0;
    }
    // A running redeem stops at its next wait and its result goes stale; a host invite of this instance goes.
    abandonBrokerJoin();
    ++exchangeGeneration;
    negotiationToken->fetch_add (1);
    // With peers connected, or another authority being followed, only unfinished negotiations are
    // cancelled and the session stays up. Otherwise this instance's own invite and pending
    // pairings go too.
    if (owner.getConnectedPeerCount() > 0 || followsAuthority)
        cancelPendingNegotiations();
    else
    {
        if (inviteLatch.load() || inviteCode.isNotEmpty())
            withdrawInvite();
        abandonPendingPairings();
    }

    if (! beginSessionAuthorityIntent (Intent::join, slot))
        return;
    owner.openCaptureGate ("joining by code");
    lastPairingIntentMs = now();
    // The WebRTC stack loads and makes its certificate while the host decides, not once their offer is in hand.
    acquireRtcLifecycleOnce();
    ensureBrokerTransport();

    // The generations and the counter are read after the cleanup above. Read earlier, they could
    // be outdated by that very cleanup and the new join would cancel itself.
    const auto inviteGen = brokerGeneration.load();
    const auto joinGen = exchangeGeneration.load();
    const auto counter = negotiationToken;
    const auto captured = counter->load();
    const auto joinerName = engine::sanitiseText (owner.getDisplayName()).substring (0, engine::Broker::shownNameChars);
    // Sent only with the code it was stored for; a code typed by hand goes out with an empty
    // proof.
    const auto joinerProof = friendJoinCode == code ? friendJoinProof : juce::String();
    queueBrokerJob (
        [this, code, slot, inviteGen, joinGen, counter, captured, joinerName, joinerProof,
         context = brokerContext ({})] (const std::function<bool (int)>& wait)
        {
            auto jobContext = context;
            // Here true means carry on. The counter is checked on both sides of the wait: if 7 was
            // captured and a newer join makes it 8, the job stops without sleeping, or as soon as
            // the current wait returns.
            jobContext.wait = [wait, counter, captured] (int delayMs)
            {
                if (counter->load() != captured)
                    return false;
                return wait (delayMs) && counter->load() == captured;
            };
            const auto outcome = engine::runBrokerRedeem (jobContext, code, joinerName, joinerProof);
            post ([this, code, slot, outcome, inviteGen, joinGen]
                  { seatBrokerRedeem (code, slot, outcome, inviteGen, joinGen); });
        });
}

// Takes the redeem result back on the message thread. Results that have gone stale are cancelled
// at the broker rather than just dropped, because the redeem may have succeeded there while nobody
// here will answer it.
void ConnectivityService::seatBrokerRedeem (const juce::String& code, unsigned slot,
                                            const engine::BrokerRedeemOutcome& outcome, std::uint64_t inviteGen,
                                            std::uint64_t joinGen)
{
    if (joinGen != exchangeGeneration.load())
    {
        submitBrokerJoinCancel (code, outcome);
        engine::logToDiagnostics (
            "PAIR: finishBrokerRedeem DROPPED - this join was superseded or cancelled while the redeem was in flight");
        return;
    }
    if (inviteGen != brokerGeneration.load() || shuttingDown.load())
    {
        submitBrokerJoinCancel (code, outcome);
        engine::logToDiagnostics ("PAIR: finishBrokerRedeem DISCARDED - the session was torn down while the redeem "
                                  "was in flight (stale epoch)");
        return;
    }

    switch (outcome.error)
    {
        case engine::BrokerError::None:
            engine::logToDiagnostics ("PAIR: finishBrokerRedeem OK - redeemed the host's offer (" +
                                      juce::String (outcome.offerSDP.length()) +
                                      " chars); bringing up the answerer transport");
            if (outcome.offerSDP.isEmpty() || outcome.offerSDP.getNumBytesAsUTF8() > (size_t) maxSeatedOfferBytes)
            {
                engine::logToDiagnostics ("PAIR: finishBrokerRedeem REJECTED the offer - it did not pass the inbound "
                                          "SDP sanity/size gate");
                reportBrokerError (engine::BrokerError::MalformedResponse);
                return;
            }
            // Kept from here on so that abandonBrokerJoin can cancel at the broker. joinSlot stays
            // 0 until the answer is ready, and getJoinedSessionCode returns nothing until then.
            pendingJoinCode = code;
            pendingJoinOutcome = outcome;
            joinSlot.store (0);
            withTransportIce (
                [this, code, slot, offer = outcome.offerSDP, inviteGen, joinGen] (const engine::IceConfig& ice)
                { seatRedeemedOffer (code, slot, offer, inviteGen, joinGen, ice); },
                {});
            return;
        case engine::BrokerError::Aborted:
            engine::logToDiagnostics ("PAIR: finishBrokerRedeem ABORTED - cancelled or shutting down");
            return;
        default:
            engine::logToDiagnostics ("PAIR: finishBrokerRedeem FAILED - broker said " +
                                      engine::brokerErrorName (outcome.error) +
                                      "; no slot was reserved, nothing to clean up");
            // Reported directly and not through failBrokerAttempt, as there is no slot to release
            // at this point.
            reportBrokerError (outcome.error);
            return;
    }
}

void ConnectivityService::seatRedeemedOffer (const juce::String& code, unsigned preferredSlot,
                                             const juce::String& offerSDP, std::uint64_t inviteGen,
                                             std::uint64_t joinGen, const engine::IceConfig& ice)
{
    // Fetching the ICE configuration takes time, so a newer join or a teardown may have overtaken
    // this one. The check comes before a seat is acquired.
    if (shuttingDown.load() || joinGen != exchangeGeneration.load() || inviteGen != brokerGeneration.load())
        return;
    const auto slot = acquirePeerSlot (preferredSlot, 0);
    if (slot == 0)
        return;
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        // The stored friend identity is used once: it moves to the slot and is then cleared, so a
        // later join by plain code does not inherit it.
        if (friendJoinCode == code)
        {
            setAdmittedIdentity (slot, friendJoinIdentity);
            friendJoinCode.clear();
            friendJoinIdentity.clear();
            friendJoinProof.clear();
        }
    }

    try
    {
        // False makes this the answering side. The callback gets the gathered answer, along with
        // the generations that tell whether this join is still wanted.
        auto* link = bringUpSlotTransport (
            slot, false,
            [this, code, slot, inviteGen, joinGen] (juce::String blob)
            { startBrokerAnswerSubmit (code, slot, blob, inviteGen, joinGen); },
            ice, Intent::join, slot == preferredSlot);
        {
            const std::lock_guard<std::mutex> lock (slotMutex);
            pairingStates[indexOf (slot)] = pairingGathering;
        }
        // A refused offer would otherwise sit seated until the 90 s deadline: it goes back at once, and the
        // broker hears the join is off.
        if (! link->setRemoteDescription (offerSDP.toStdString(), offerType))
        {
            engine::logToDiagnostics ("PAIR: the redeemed offer was refused by the transport on slot " +
                                      juce::String (slot) + " - releasing it and cancelling the join at the broker");
            // Copied before the pending fields are cleared, since the cancel needs the tokens in
            // it. Clearing them also keeps abandonBrokerJoin from cancelling the same join twice.
            const auto outcome = pendingJoinOutcome;
            pendingJoinCode.clear();
            pendingJoinOutcome = {};
            submitBrokerJoinCancel (code, outcome);
            failBrokerAttempt (slot, engine::BrokerError::MalformedResponse);
            return;
        }
        // Gathering is timed only once the offer has been accepted, because the answer depends on
        // it.
        gatherStartMs = now();
        scheduleGatherBudget (slot, link);
        schedulePairingDeadline (slot, joinerDeadlineMs);
    }
    catch (const std::exception& e)
    {
        engine::logToDiagnostics ("PAIR: seating the redeemed offer on slot " + juce::String (slot) + " failed - " +
                                  e.what());
        failBrokerAttempt (slot, engine::BrokerError::MalformedResponse);
    }
}

// Runs when the joiner's link has gathered. Both generations are checked before the blob is
// decoded, so an outdated answer is neither posted nor able to fail a slot that may be in new
// hands.
void ConnectivityService::startBrokerAnswerSubmit (const juce::String& code, unsigned slot, const juce::String& blob,
                                                   std::uint64_t inviteGen, std::uint64_t joinGen)
{
    if (joinGen != exchangeGeneration.load())
    {
        engine::logToDiagnostics ("PAIR: answer DROPPED - this join was superseded or cancelled while it gathered");
        return;
    }
    engine::logToDiagnostics ("PAIR: startBrokerAnswerSubmit - answer blob " + juce::String (blob.length()) +
                              " chars; posting to the broker");
    if (inviteGen != brokerGeneration.load() || shuttingDown.load())
    {
        engine::logToDiagnostics ("PAIR: answer DISCARDED - the session was torn down while it gathered");
        return;
    }
    const auto decoded = engine::decodeSignalBlob (blob);
    if (decoded.sdp.isEmpty())
    {
        failBrokerAttempt (slot, engine::BrokerError::MalformedResponse);
        return;
    }

    // Slot and link generation are recorded together: getJoinedSessionCode needs both to tell this
    // link from a later one in the same slot.
    joinSlot.store ((int) slot);
    joinLinkGeneration = getLinkGeneration (slot);
    ensureBrokerTransport();
    const auto redeem = pendingJoinOutcome;
    queueBrokerJob (
        [this, code, slot, inviteGen, redeem, answer = decoded.sdp,
         context = brokerContext ({})] (const std::function<bool (int)>& wait)
        {
            auto jobContext = context;
            jobContext.wait = wait;
            const auto error = engine::runBrokerAnswerSubmit (jobContext, code, redeem, answer);
            // After a successful post there is nothing left to do here; the link itself or the
            // pairing deadline decides the rest.
            if (error == engine::BrokerError::None || error == engine::BrokerError::Aborted)
                return;
            post (
                [this, slot, inviteGen, error]
                {
                    // Checked again on arrival, so a late failure doesn't tear down a slot used
                    // after a teardown.
                    if (inviteGen == brokerGeneration.load() && ! shuttingDown.load())
                        failBrokerAttempt (slot, error);
                });
        });
}

void ConnectivityService::submitBrokerJoinCancel (const juce::String& code, const engine::BrokerRedeemOutcome& outcome)
{
    // Only an outcome with well-formed tokens can be cancelled. A redeem that failed before it
    // received any ends here, which is why callers may pass any outcome without looking at it.
    if (shuttingDown.load() || brokerBase.isEmpty() || ! engine::isPlausibleShareCode (code) ||
        ! engine::isHexToken64 (outcome.joinToken) || ! engine::isHexToken64 (outcome.requestId))
        return;
    ensureBrokerTransport();
    // The body captures no this and ignores the wait function: it makes one post and its result is
    // not used.
    queueBrokerJob (
        [code, outcome, context = brokerContext ({})] (const std::function<bool (int)>&)
        { engine::postBrokerCancel (context.origin, code, outcome.joinToken, outcome.requestId, context.transport); });
}

juce::String ConnectivityService::getJoinedSessionCode()
{
    const auto slot = (unsigned) joinSlot.load();
    // The code counts only while the link that joined with it still sits in its slot. If
    // generation 3 was recorded and the slot has since moved on to 4, the result is empty.
    if (pendingJoinCode.isEmpty() || ! isSlot (slot) || getLinkGeneration (slot) != joinLinkGeneration ||
        ! hasLink (slot))
        return {};
    return pendingJoinCode;
}

void ConnectivityService::abandonBrokerJoin()
{
    if (pendingJoinCode.isEmpty())
        return;
    const auto code = pendingJoinCode;
    const auto outcome = pendingJoinOutcome;
    // Slot and pending fields are taken out before the cancel is queued, so a second call finds no
    // code and returns at once.
    const auto slot = (unsigned) joinSlot.exchange (0);
    pendingJoinCode.clear();
    pendingJoinOutcome = {};
    // An open link means the join went through, and then there is nothing to cancel at the broker.
    if (! (isSlot (slot) && isLinkOpen (slot)))
        submitBrokerJoinCancel (code, outcome);
}

} // namespace kestrove::rewrite
