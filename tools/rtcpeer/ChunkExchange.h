#pragma once

#include "rtcpeer/ChunkMix.h"

#include "engine/chunks/ChunkStore.h"
#include "engine/timeline/CaptureStatus.h"
#include "engine/wire/ChunkGossip.h"
#include "engine/wire/ChunkSender.h"
#include "engine/wire/PeerLinkStats.h"
#include "engine/wire/Transport.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>

namespace kestrove::rewrite::rtcpeer
{

/** The chunk exchange of one peer over its link, wired as a member of a session wires it: the sender's
    thread offers the own index every 100 ms, received messages go to the gossip on the link's receive
    thread (CHUNK arrivals also into the slot's link statistics), and the link's writable callback (its writer thread)
   drives the gossip's serving. The other member's chunks land in the lane of slot 1. A timer on the message thread
   watches for the lane to hold as many chunks as expected and then reports once, with a digest of what arrived. */
class ChunkExchange final : private juce::Timer
{
public:
    static constexpr std::uint32_t slot = 1;
    static constexpr int watchIntervalMs = 50;

    using Report = std::function<void (const juce::String&)>;

    explicit ChunkExchange (Report report);
    ~ChunkExchange() override;

    /** Fills the own store (before the link exists); reports "chunks ..." with the digest of the own index. */
    void fill (int count, std::uint32_t seed);

    // The link's callbacks.
    void received (const juce::MemoryBlock& message);
    void writable();
    /** The channel opened: the link joins the sender and the gossip. */
    void connected (engine::Transport& link);
    /** The link failed or closed, or is about to be destroyed: nothing reaches it afterwards. */
    void disconnected (engine::Transport& link);

    /** Message thread. Off ignores what the peer offers and sends; on (from off) asks it for its whole index. */
    void setReceiving (bool on);

    /** Message thread. Reports "converged ..." once the lane holds `count` chunks. */
    void expect (int count);

    /** "exchange ..." with the engines' counters. */
    juce::String statsLine() const;

private:
    void timerCallback() override;
    static std::int64_t nowMs();

    Report report;
    engine::ChunkStore own;
    engine::ChunkStore lane;
    CaptureStatus hostStatus;
    engine::ChunkSender sender { own, hostStatus };
    engine::ChunkGossip gossip { own, lane, slot, nullptr };
    engine::PeerLinkStats linkStats;
    std::atomic<engine::Transport*> link { nullptr };

    // Message thread.
    int expected = 0;
    std::int64_t watchStartedMs = 0;
};

} // namespace kestrove::rewrite::rtcpeer
