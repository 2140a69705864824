/*
 * Joins a chunk store, a sender and a gossip to one link and reports what was exchanged. fill
 * prepares the own chunks before connected hands the link to both engines; from then on received
 * feeds the gossip and writable lets it send. expect starts a timer that compares the lane's size
 * with the wanted count. The atomic link pointer decides which call to disconnected does the
 * detaching.
 */
#include "rtcpeer/ChunkExchange.h"

#include "engine/wire/WireProtocol.h"

namespace kestrove::rewrite::rtcpeer
{

ChunkExchange::ChunkExchange (Report r) : report (std::move (r))
{
    // Both ends take lossless chunks, as their HELLOs would say.
    gossip.setPeerLossless (true);
    sender.startThread();
}

ChunkExchange::~ChunkExchange()
{
    stopTimer();
    sender.stop();
    // A link that is still attached is detached here, while the sender and the gossip exist; if
    // its own callback got there first, the pointer is already null.
    if (auto* current = link.load())
        disconnected (*current);
}

std::int64_t ChunkExchange::nowMs()
{
    return juce::Time::currentTimeMillis();
}

void ChunkExchange::fill (int count, std::uint32_t seed)
{
    const auto summary = fillWithMix (own, count, seed);
    report ("chunks count=" + juce::String (own.getEntryCount()) + " opus=" + juce::String (summary.opus) +
            " flac=" + juce::String (summary.flac) + " flacInParts=" + juce::String (summary.flacInParts) +
            " midi=" + juce::String (summary.midi) + " silences=" + juce::String (summary.silences) +
            " bytes=" + juce::String ((juce::int64) summary.payloadBytes) + " digest=" + digestOfPeer (own, 0));
}

void ChunkExchange::received (const juce::MemoryBlock& message)
{
    const auto now = nowMs();
    const bool taken = gossip.onMessage (message, now);
    const auto* bytes = static_cast<const std::uint8_t*> (message.getData());
    // The type byte is read only once the gossip has taken the message, so a refused chunk does
    // not count as an arrival.
    if (taken && bytes[0] == engine::WireProtocol::typeByte (engine::WireProtocol::MessageType::chunk))
        linkStats.recordChunkArrival (now, (std::int64_t) message.getSize());
}

void ChunkExchange::writable()
{
    gossip.servePump();
    gossip.pumpIndexDump();
}

void ChunkExchange::connected (engine::Transport& t)
{
    link = &t;
    gossip.setTransport (&t);
    sender.addPeer (&t);
}

void ChunkExchange::disconnected (engine::Transport& t)
{
    // The exchange succeeds for one caller and only for the current link, so a repeated call or a
    // late one for an earlier link changes nothing. It overwrites its first argument on failure,
    // hence the local copy.
    engine::Transport* expectedLink = &t;
    if (! link.compare_exchange_strong (expectedLink, nullptr))
        return;
    // Waits for a sending pass or a serve still inside the link, so none reaches it afterwards.
    sender.removePeer (&t);
    gossip.setTransport (nullptr);
}

void ChunkExchange::setReceiving (bool on)
{
    gossip.setReceiveEnabled (on, nowMs());
}

// A further call replaces the count and restarts the clock. A lane that is already full enough is
// reported at the first tick, not from here.
void ChunkExchange::expect (int count)
{
    expected = count;
    watchStartedMs = nowMs();
    startTimer (watchIntervalMs);
}

void ChunkExchange::timerCallback()
{
    if (lane.getEntryCount() < expected)
        return;
    stopTimer();
    // The time is taken at a tick, so it is coarse by about one interval: a lane complete after
    // 120 ms is reported at around 150.
    report ("converged count=" + juce::String (lane.getEntryCount()) + " digest=" + digestOfPeer (lane, slot) +
            " ms=" + juce::String (nowMs() - watchStartedMs));
}

juce::String ChunkExchange::statsLine() const
{
    const auto& c = gossip.counters();
    auto field = [] (const char* name, std::int64_t value)
    { return " " + juce::String (name) + "=" + juce::String (value); };
    // Each counter is loaded by itself, so while the link is busy the fields need not belong to
    // one moment. They follow the first word as " name=value", for example "exchange own=12
    // lane=9".
    return "exchange" + field ("own", own.getEntryCount()) + field ("lane", lane.getEntryCount()) +
           field ("chunkMessages", linkStats.chunksReceived()) + field ("stored", c.chunksStored.load()) +
           field ("floodDrops", c.floodDrops.load()) + field ("storeUnchanged", c.storeUnchanged.load()) +
           field ("requestsDroppedQueueFull", c.requestsDroppedQueueFull.load()) +
           field ("requestsGivenUp", c.requestsGivenUp.load()) + field ("resyncsSent", c.resyncsSent.load()) +
           field ("resyncsServed", c.resyncsServed.load()) + field ("retryPasses", c.retryPasses.load()) +
           field ("chunksUnsendable", c.chunksUnsendable.load()) +
           field ("filePartHashMismatch", c.filePartHashMismatch.load()) +
           field ("outstanding", (std::int64_t) gossip.outstandingCount()) +
           field ("serveQueue", (std::int64_t) gossip.serveQueueLength()) +
           field ("assemblies", (std::int64_t) gossip.assemblyCount());
}

} // namespace kestrove::rewrite::rtcpeer
