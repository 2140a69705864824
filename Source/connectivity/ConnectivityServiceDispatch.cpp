// The entry point of every message a slot's link receives: stale and unwanted messages are dropped, chunk
// exchange traffic goes to the slot's ChunkGossip.

#include "connectivity/ConnectivityService.h"

namespace kestrove::rewrite
{

void ConnectivityService::onPeerMessage (unsigned slot, const juce::MemoryBlock& message, std::uint64_t generation)
{
    if (shuttingDown.load() || ! isSlot (slot) || generation != linkGenerations[indexOf (slot)].load())
        return;
    if (message.getSize() == 0)
        return;

    const auto type = static_cast<const std::uint8_t*> (message.getData())[0];
    if (! engine::WireProtocol::isChunkExchangeType (type))
        return;

    // The link's callbacks have finished before a teardown destroys the slot's gossip.
    if (auto* gossip = gossips[indexOf (slot)].get())
        gossip->onMessage (message, now());
}

} // namespace kestrove::rewrite
