// The entry point of every message a slot's link receives: stale and unwanted messages are dropped, chunk
// exchange traffic goes to the slot's ChunkGossip.

#include "connectivity/ConnectivityService.h"

namespace kestrove::rewrite
{

namespace
{
// The reap only asks whether the link carried anything at all; the count stops here.
constexpr std::int32_t receivedCountCeiling = 20;
} // namespace

void ConnectivityService::onPeerMessage (unsigned slot, const juce::MemoryBlock& message, std::uint64_t generation)
{
    if (shuttingDown.load() || ! isSlot (slot))
        return;
    const auto i = indexOf (slot);
    // Generation 0 stands for the slot's current link.
    if (generation != 0 && generation != linkGenerations[i].load())
        return;

    auto received = receivedCount[i].load();
    while (received < receivedCountCeiling && ! receivedCount[i].compare_exchange_weak (received, received + 1))
    {
    }

    if (message.getSize() == 0)
        return;

    const auto type = static_cast<const std::uint8_t*> (message.getData())[0];
    if (! engine::WireProtocol::isChunkExchangeType (type))
        return;

    // The link's callbacks have finished before a teardown destroys the slot's gossip.
    if (auto* gossip = gossips[i].get())
        gossip->onMessage (message, now());
}

} // namespace kestrove::rewrite
