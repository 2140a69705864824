// A slot's link coming up and going down, and what surrounds a bring-up: the session-authority intent a pairing
// declares before its link is built, the pairing deadline and the report of a failed connect.

#include "connectivity/ConnectivityService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <stdexcept>

namespace kestrove::rewrite
{

namespace
{
constexpr const char* authorityRefusal = "End the current session before joining a different session authority";
} // namespace

//==============================================================================================================
// Connect and disconnect.

void ConnectivityService::handlePeerConnected (unsigned slot, std::uint64_t generation)
{
    if (shuttingDown.load() || ! isSlot (slot))
        return;
    const auto i = indexOf (slot);
    const auto current = linkGenerations[i].load();
    if ((generation != 0 && generation != current) || ! hasLink (slot))
        return;

    std::uint32_t pending = slot;
    pendingPasteOfferSlot.compare_exchange_strong (pending, 0);
    pairingDeadline[i].store (0);

    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        pruneStaleDialAttempts();
        dialAttempts.erase (std::remove_if (dialAttempts.begin(), dialAttempts.end(),
                                            [slot] (const DialAttempt& dial) { return dial.slot == (int) slot; }),
                            dialAttempts.end());
    }

    engine::logToDiagnostics (tag() + "handlePeerConnected " + juce::String (slot) + " (libdatachannel thread)");
    owner.openCaptureGate ("a peer connected");

    auto& sender = owner.getChunkSender();
    {
        // Only while this generation's link is still the slot's: once a teardown took it out, nothing may hand
        // it to the gossip or the sender again.
        const std::lock_guard<std::mutex> lock (transportsMutex);
        auto* link = transports[i].get();
        if (link == nullptr || linkGenerations[i].load() != current)
            return;
        if (auto* gossip = gossips[i].get())
            gossip->setTransport (link);
        sender.addPeer (link);
    }
    if (! sender.isThreadRunning())
        sender.startThread();
    applyPeerGating (slot);

    owner.getPeerSlots().withSlot ((int) slot,
                                   [this] (engine::PeerSlot& peer)
                                   {
                                       if (peer.mainMixer != nullptr)
                                           peer.mainMixer->active.store (owner.isPeerMixLive());
                                   });

    if (! setPeerConnected (slot, true))
        owner.addConnectedPeer();
    deadLink[i].store (false);
    connectedOnce[i].store (true);
    noteLaneAttempt (slot, attemptConnected);
}

void ConnectivityService::handlePeerDisconnected (unsigned slot, std::uint64_t generation)
{
    if (! isSlot (slot))
        return;
    const auto i = indexOf (slot);
    const auto current = linkGenerations[i].load();
    if (generation != 0 && generation != current)
        return;
    engine::logToDiagnostics (tag() + "handlePeerDisconnected " + juce::String (slot) + " (libdatachannel thread)");

    if (setPeerConnected (slot, false))
        owner.removeConnectedPeer();

    // This runs on the link's own callback thread: the link cannot be destroyed before it returns.
    PeerLink* link = linkOf (slot);
    if (link != nullptr)
        link->routeKind.store (0);
    if (auto* gossip = gossips[i].get())
        gossip->setTransport (nullptr);
    if (link != nullptr)
        owner.getChunkSender().removePeer (link);

    deadLink[i].store (true);
    peerLossless[i].store (false);
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        lastSeenMs[i] = now();
    }

    if (shuttingDown.load() || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;
    post ([this, slot, current] { reapFailedPairing (slot, current); });
}

//==============================================================================================================
// Session authority.

void ConnectivityService::prepareSessionAuthority (unsigned slot, Intent intent, bool reclaim)
{
    const auto connected = owner.getConnectedPeerCount();
    const auto nextGeneration = isSlot (slot) ? linkGenerations[indexOf (slot)].load() + 1 : 0;
    bool refused = false;
    {
        auto& authority = owner.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        if (slot == 0)
        {
            refused = true;
        }
        else if (authority.authoritySlot == 0)
        {
            if (authority.pendingIntent != Intent::none && authority.pendingIntent != intent)
                refused = true;
            else if (intent == Intent::join)
            {
                if (connected > 0 || ! authority.preparedGenerations.empty())
                    refused = true;
                else
                {
                    authority.authoritySlot = (std::uint32_t) slot;
                    authority.authorityGeneration = nextGeneration;
                    authority.pendingIntent = Intent::none;
                    authority.authorityConnected = false;
                    authority.keepAuthority = false;
                    authority.tempoApplied = false;
                    authority.configApplied = false;
                }
            }
        }
        else if (authority.authoritySlot == slot)
        {
            if (authority.keepAuthority && ! reclaim)
                refused = true;
            else
            {
                authority.authorityGeneration = nextGeneration;
                authority.authorityConnected = false;
            }
        }
        else if (intent == Intent::join)
        {
            refused = true;
        }

        if (! refused)
            authority.preparedGenerations[(std::uint32_t) slot] = nextGeneration;
    }

    if (! refused)
        return;
    auto& processor = owner;
    post (
        [&processor]
        {
            if (processor.onSessionAuthorityConflict)
                processor.onSessionAuthorityConflict();
        });
    throw std::runtime_error (authorityRefusal);
}

bool ConnectivityService::beginSessionAuthorityIntent (Intent intent, unsigned slot)
{
    const auto connected = owner.getConnectedPeerCount();
    bool accepted = false;
    {
        auto& authority = owner.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        if (authority.authoritySlot == 0)
        {
            if (authority.pendingIntent == Intent::none)
            {
                accepted = intent != Intent::join || (connected == 0 && authority.preparedGenerations.empty());
                if (accepted)
                    authority.pendingIntent = intent;
            }
            else
            {
                accepted = authority.pendingIntent == Intent::host && intent == Intent::host;
            }
        }
        else
        {
            accepted = intent == Intent::host || slot == authority.authoritySlot;
        }
    }

    if (accepted)
        return true;
    auto& processor = owner;
    post (
        [&processor]
        {
            if (processor.onSessionAuthorityConflict)
                processor.onSessionAuthorityConflict();
        });
    return false;
}

//==============================================================================================================
// The pairing deadline and a failed connect.

void ConnectivityService::schedulePairingDeadline (unsigned slot, int milliseconds)
{
    if (! isSlot (slot))
        return;
    const auto i = indexOf (slot);
    pairingDeadline[i].store (now() + milliseconds);
    const auto generation = linkGenerations[i].load();
    juce::WeakReference<PluginProcessor> weak (&owner);

    seams.callAfterDelay (milliseconds,
                          [this, weak, slot, generation, i]
                          {
                              // The service is a member of the processor: alive exactly while the processor is.
                              if (weak == nullptr || ! hasLink (slot) || linkGenerations[i].load() != generation)
                                  return;
                              pairingDeadline[i].store (0);
                              if (isLinkOpen (slot))
                                  return;
                              engine::logToDiagnostics (tag() + "pairing connect budget expired on slot " +
                                                        juce::String (slot) +
                                                        " - both sides were negotiating and neither arrived");
                              reapFailedPairing (slot, generation);
                          });
}

void ConnectivityService::raisePeerConnectFailed (unsigned slot)
{
    if (! owner.onPeerConnectFailed)
        return;
    auto& processor = owner;
    post (
        [&processor, slot]
        {
            if (processor.onPeerConnectFailed)
                processor.onPeerConnectFailed ((std::uint32_t) slot);
        });
}

} // namespace kestrove::rewrite
