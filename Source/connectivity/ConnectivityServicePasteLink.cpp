// Pairing by pasted connection link: this side offers a link on a slot and applies the pasted answer, or
// answers a pasted offer. Both steps run on the message thread, once an ICE configuration is at hand.

#include "connectivity/ConnectivityService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/rtc/GatherBudget.h"
#include "engine/rtc/SignalBlob.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{

namespace
{
constexpr const char* offerType = "offer";
constexpr const char* answerType = "answer";
} // namespace

void ConnectivityService::withTransportIce (std::function<void (const engine::IceConfig&)> run,
                                            std::function<void()> abandon)
{
    relayCache->withTransportIce (std::move (run), std::move (abandon));
}

//==============================================================================================================
// This side offers.

void ConnectivityService::rtcHostCreateOffer (std::function<void (juce::String)> onLink, unsigned lane)
{
    if (shuttingDown.load() || ! beginSessionAuthorityIntent (Intent::host, lane))
        return;
    owner.openCaptureGate ("hosting a paste link");
    // The relay cache belongs to this service and drops parked steps when it goes.
    withTransportIce (
        [this, onLink, lane] (const engine::IceConfig& ice) { createHostOfferOnSlot (ice, onLink, lane); }, {});
}

void ConnectivityService::createHostOfferOnSlot (const engine::IceConfig& ice,
                                                 std::function<void (juce::String)> onLink, unsigned lane)
{
    if (shuttingDown.load())
        return;

    // An earlier link offer nobody answered is withdrawn by this one.
    const auto previous = pendingPasteOfferSlot.exchange (0);
    if (isSlot (previous) && hasLink (previous) && ! isLinkOpen (previous))
        teardownSlot (previous, ! isLaneKept (previous));

    const auto slot = acquirePeerSlot (lane, 0);
    if (slot == 0)
        return;

    try
    {
        auto* link = bringUpSlotTransport (slot, true, std::move (onLink), ice, Intent::host, slot == lane);
        link->openDataChannel();
        pendingPasteOfferSlot.store ((std::uint32_t) slot);
    }
    catch (const std::exception& e)
    {
        engine::logToDiagnostics ("PAIR: creating a connection link on slot " + juce::String (slot) + " failed - " +
                                  e.what());
        teardownSlot (slot, ! isLaneKept (slot));
    }
}

//==============================================================================================================
// A pasted blob.

void ConnectivityService::rtcJoinWithOffer (const juce::String& pasted, std::function<void (juce::String)> onReply,
                                            unsigned lane)
{
    if (shuttingDown.load())
        return;

    const auto blob = engine::decodeSignalBlob (pasted);
    if (blob.sdp.isEmpty())
    {
        engine::logToDiagnostics ("PAIR: pasted blob REJECTED - it did not decode (" + juce::String (pasted.length()) +
                                  " chars); it is probably truncated or altered in transit");
        return;
    }

    if (blob.type == answerType)
    {
        applyPastedAnswer (blob.sdp, std::move (onReply));
        return;
    }
    if (blob.type != offerType)
        return;

    bool followsAuthority = false;
    {
        auto& authority = owner.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        followsAuthority = authority.authoritySlot != 0;
    }
    if (owner.getConnectedPeerCount() > 0 || followsAuthority)
        cancelPendingNegotiations();
    else
        abandonPendingPairings();

    if (! beginSessionAuthorityIntent (Intent::join, lane))
        return;
    owner.openCaptureGate ("joining from a paste link");
    withTransportIce ([this, pasted, onReply, lane] (const engine::IceConfig& ice)
                      { answerPastedOffer (ice, pasted, onReply, lane); },
                      {});
}

void ConnectivityService::answerPastedOffer (const engine::IceConfig& ice, const juce::String& pasted,
                                             std::function<void (juce::String)> onReply, unsigned lane)
{
    if (shuttingDown.load())
        return;
    const auto blob = engine::decodeSignalBlob (pasted);
    if (blob.sdp.isEmpty())
        return;

    if (isSlot (lane) && isLaneKept (lane))
        engine::logToDiagnostics ("PAIR: a pasted offer is aimed at kept lane " + juce::String (lane) +
                                  " - the user opened this paste session from that lane's Re-invite");

    const auto slot = acquirePeerSlot (lane, 0);
    if (slot == 0)
        return;
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        pairingStates[indexOf (slot)] = pairingAnsweringPaste;
    }

    try
    {
        // The joiner checks the host's candidates at once, and nobody answers them until the host has pasted the
        // reply back: its checks keep waiting as long as the host accepts a pasted reply, not the stack's 5 s.
        auto joinerIce = ice;
        joinerIce.checksIdleTimeoutMs = (std::uint32_t) pastedAnswerDeadlineMs;
        auto* link = bringUpSlotTransport (slot, false, std::move (onReply), joinerIce, Intent::join, slot == lane);
        // A refused offer would leave the slot seated with no description and no deadline: nothing would ever
        // answer the user. It goes back at once and the failure is reported.
        if (! link->setRemoteDescription (blob.sdp.toStdString(), blob.type.toStdString()))
        {
            failPastedOffer (slot, "the pasted offer was refused by the transport");
            return;
        }
        pairingStartedMs.store (now());
        scheduleGatherBudget (slot, link);
    }
    catch (const std::exception& e)
    {
        engine::logToDiagnostics ("PAIR: answering the pasted offer on slot " + juce::String (slot) + " failed - " +
                                  e.what());
        teardownSlot (slot, ! isLaneKept (slot));
    }
}

void ConnectivityService::failPastedOffer (unsigned slot, const char* why)
{
    const bool kept = isLaneKept (slot);
    engine::logToDiagnostics ("PAIR: " + juce::String (why) + " on slot " + juce::String (slot) + " - " +
                              (kept ? "the lane stays offline" : "the slot is released") +
                              " rather than left waiting for a connection that cannot come");
    teardownSlot (slot, ! kept);
    markLaneAttemptFailed (slot);
    reportPasteAnswerFailure (engine::PasteAnswerFailure::replyUnusable);
}

void ConnectivityService::applyPastedAnswer (const juce::String& sdp, std::function<void (juce::String)> onReply)
{
    const auto waiting = pendingPasteOfferSlot.load();
    if (waiting == 0)
    {
        engine::logToDiagnostics ("PAIR: an answer was pasted with no connection link waiting for one");
        reportPasteAnswerFailure (engine::PasteAnswerFailure::noLinkWaiting);
        return;
    }

    auto* link = linkOf (waiting);
    if (link == nullptr || deadLink[indexOf (waiting)].load())
    {
        auto expected = waiting;
        pendingPasteOfferSlot.compare_exchange_strong (expected, 0);
        engine::logToDiagnostics ("PAIR: the connection link this answer belongs to is gone (slot " +
                                  juce::String (waiting) + ")");
        reportPasteAnswerFailure (engine::PasteAnswerFailure::linkGone);
        return;
    }

    if (link->isOpen())
    {
        engine::logToDiagnostics ("PAIR: that connection link is already connected; the pasted answer is redundant");
        reportPasteAnswerFailure (engine::PasteAnswerFailure::alreadyConnected);
        return;
    }

    if (! link->setRemoteDescription (sdp.toStdString(), answerType))
    {
        engine::logToDiagnostics ("PAIR: the pasted answer was refused by the transport on slot " +
                                  juce::String (waiting));
        reportPasteAnswerFailure (engine::PasteAnswerFailure::replyUnusable);
        return;
    }

    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        pairingStates[indexOf (waiting)] = pairingAnswerApplied;
    }
    // Answered, the link is no longer an offer waiting for its reply: a next link offer must not withdraw it
    // while its connection is still being made. Its pairing deadline reaps it if it never opens.
    auto answered = waiting;
    pendingPasteOfferSlot.compare_exchange_strong (answered, 0);
    schedulePairingDeadline (waiting, pastedAnswerDeadlineMs);
    // The one sign in the log that the reply reached this side: without it a pairing that never connects cannot
    // tell a reply that was never pasted from one whose connection failed.
    engine::logToDiagnostics ("PAIR: pasted answer applied on slot " + juce::String (waiting) + " - connecting");
    if (onReply)
        onReply ({});
}

void ConnectivityService::reportPasteAnswerFailure (engine::PasteAnswerFailure failure)
{
    auto& processor = owner;
    post (
        [&processor, failure]
        {
            if (processor.onPasteAnswerFailure)
                processor.onPasteAnswerFailure (failure);
        });
}

//==============================================================================================================
// The gather budget of an answer.

void ConnectivityService::scheduleGatherBudget (unsigned slot, PeerLink* link)
{
    juce::WeakReference<PluginProcessor> weak (&owner);
    // Asked afresh at each step on the message thread: the processor (and with it this service) still exists
    // and is not shutting down, before the slot's current link is looked at. The slot must still hold the link
    // of this generation: a later link may be built at the address of a destroyed one, and is not this budget's.
    const auto generation = isSlot (slot) ? linkGenerations[indexOf (slot)].load() : 0;
    auto stands = [this, weak, slot, generation]
    { return weak != nullptr && ! shuttingDown.load() && isCurrentLink (slot, generation); };
    auto slotLink = [this] (std::uint32_t s) { return linkOf (s); };
    engine::scheduleGatherBudget<PeerLink> (
        engine::gatherBudgetTarget<PeerLink> (link, (std::uint32_t) slot, stands, slotLink), (std::uint32_t) slot,
        seams.callAfterDelay);
}

} // namespace kestrove::rewrite
