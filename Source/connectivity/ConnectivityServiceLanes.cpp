// What the lane actions of the window ask of a slot's link: whether its kept lane may go, and a resync.

#include "connectivity/ConnectivityService.h"

#include "engine/wire/ChunkGossip.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>

namespace kestrove::rewrite
{
bool ConnectivityService::isLaneRemovable (unsigned slot)
{
    if (! isSlot (slot))
        return false;
    bool present = false;
    owner.getPeerSlots().withSlot ((int) slot, [&present] (engine::PeerSlot&) { present = true; });
    if (! present || isPeerConnected (slot))
        return false;
    if (linkOf (slot) != nullptr && ! isLinkDead (slot))
        return false;
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        pruneStaleDialAttempts();
        if (std::any_of (dialAttempts.begin(), dialAttempts.end(),
                         [slot] (const DialAttempt& dial) { return dial.slot == (int) slot; }))
            return false;
    }
    return hostInviteSlot.load() != (int) slot;
}

bool ConnectivityService::requestPeerResync (unsigned slot, std::int64_t nowMs)
{
    if (! isSlot (slot))
        return false;
    bool dispatched = false;
    if (auto* gossip = gossips[indexOf (slot)].get())
        dispatched = gossip->requestResync (nowMs);
    if (auto* link = linkOf (slot))
    {
        // Stopping and allowing the offers again makes the sender offer the whole index on its next pass.
        if (sendAllowed[indexOf (slot)].load())
        {
            auto& sender = owner.getChunkSender();
            sender.setOfferAllowed (link, false);
            sender.setOfferAllowed (link, true);
        }
        dispatched = true;
    }
    return dispatched;
}

bool ConnectivityService::canRerequestChunk (unsigned slot) const
{
    if (! isSlot (slot))
        return false;
    const auto* gossip = gossips[indexOf (slot)].get();
    return gossip != nullptr && gossip->hasTransport() && gossip->isReceiveEnabled();
}

ConnectivityService::RerequestResult ConnectivityService::rerequestChunk (unsigned slot, const engine::Chunk::Key& key,
                                                                          std::int64_t nowMs)
{
    if (! isSlot (slot))
        return rerequestNotPeer;
    auto* gossip = gossips[indexOf (slot)].get();
    if (gossip == nullptr || ! gossip->hasTransport())
        return rerequestNoLink;
    if (! gossip->isReceiveEnabled())
        return rerequestReceiveOff;
    auto slotKey = key;
    slotKey.peer = (std::uint32_t) slot;
    // The link can go between the checks: then nothing was sent.
    return gossip->requestChunkAgain (slotKey, nowMs) ? rerequestAsked : rerequestNotAccepted;
}
} // namespace kestrove::rewrite
