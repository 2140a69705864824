// Bring-ups and teardowns on the message thread while every link's library thread keeps firing its callbacks:
// run it under the thread and address sanitizers. A link destroyed from inside its own callback would join its
// own thread and end the process; a callback reaching a freed link or gossip is a use after free.

#include "connectivity/ConnectivityRig.h"

#include "engine/wire/WireProtocol.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

constexpr int rounds = 40;

std::vector<juce::MemoryBlock> chatterMessages()
{
    engine::ChunkStore::IndexEntry entry;
    entry.key = { 0, 0, 960, 0, 0 };
    entry.contentHash = 99;
    return { engine::WireProtocol::encodeIndexOffer (&entry, 1), juce::MemoryBlock ("\x13\x02", 2),
             juce::MemoryBlock ("\x01\x02garbage", 9), juce::MemoryBlock() };
}

TEST (LinkChurn, BringUpsAndTeardownsWhileCallbacksFire)
{
    ConnectivityRig rig;
    auto& service = rig.service();
    const auto messages = chatterMessages();
    const auto chatterOn = [&] (unsigned slot)
    {
        if (auto* link = rig.linkOf (slot))
            link->startChatter (messages);
    };

    for (int round = 0; round < rounds; ++round)
    {
        const auto slot = service.acquirePeerSlot ((unsigned) (round % 5) + 1, 0);
        if (slot != 0)
        {
            try
            {
                service.bringUpSlotTransport (slot, round % 2 == 0, {}, {}, {}, false);
                chatterOn (slot);
            }
            catch (const std::runtime_error&)
            {
                service.teardownSlot (slot, ! service.isLaneKept (slot));
            }
        }
        service.broadcastToPeers (juce::MemoryBlock ("\x06\x02\0\0\0\0\0\0\0\0", 10));
        pumpMessages(); // the reaps the callbacks posted
        if (round % 3 == 0)
            service.teardownSlot ((unsigned) (round % 5) + 1, round % 2 == 0);
        if (round % 7 == 0)
            service.abandonPendingPairings();
        if (round % 11 == 0)
            service.cancelPendingNegotiations();
    }

    service.teardownEngine();
    pumpMessages();
    for (unsigned slot = 1; slot <= 5; ++slot)
        EXPECT_FALSE (service.hasLink (slot));
    EXPECT_FALSE (rig.processor.getChunkSender().isThreadRunning());
    EXPECT_GE (rig.linksMade(), rounds / 2);
}

} // namespace
} // namespace kestrove::rewrite::testing
