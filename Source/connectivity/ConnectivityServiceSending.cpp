// Sending to peers: one message to every slot, the user's annotation strokes with their lane references
// written for each recipient, and what this instance has asked a peer for and not received yet.

#include "connectivity/ConnectivityService.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kestrove::rewrite
{

namespace
{
constexpr float sendingTicksPerBeat = 960.0f;
constexpr float spanJoinBeats = 0.0001f;
constexpr std::uint8_t fileStreamType = engine::streamTypeByte (engine::StreamType::file);
} // namespace

void ConnectivityService::broadcastToPeers (const juce::MemoryBlock& message)
{
    // Held for the whole pass: no slot can swap or free its link halfway.
    const std::lock_guard<std::mutex> lock (transportsMutex);
    for (auto& link : transports)
        if (link != nullptr)
            link->send (message);
}

void ConnectivityService::pushFreshChunks (engine::Transport* peer, const std::vector<engine::Chunk::Key>& keys)
{
    // The sender calls this inside its pass: a slot losing this link meanwhile waits for the pass to end before
    // it lets the link and its gossip go (it removes the peer from the sender first).
    engine::ChunkGossip* gossip = nullptr;
    {
        const std::lock_guard<std::mutex> lock (transportsMutex);
        for (std::size_t i = 0; i < transports.size(); ++i)
            if (transports[i] != nullptr && static_cast<engine::Transport*> (transports[i].get()) == peer)
                gossip = gossips[i].get();
    }
    if (gossip != nullptr)
        gossip->serveUnasked (keys);
}

void ConnectivityService::sendAnnotation (const engine::WireProtocol::AnnotationMsg& message)
{
    const bool stroke = message.kind == engine::WireProtocol::annotationStroke;
    if (shuttingDown.load() || (stroke && message.points.empty()))
        return;

    if (stroke)
    {
        const auto t = now();
        if (t - strokeWindowStartMs <= strokeWindowMs)
        {
            if (strokeCount >= maxStrokesPerWindow)
                return;
            ++strokeCount;
        }
        else
        {
            strokeWindowStartMs = t;
            strokeCount = 1;
        }
    }

    const std::lock_guard<std::mutex> lock (transportsMutex);
    for (unsigned slot = 1; slot <= (unsigned) slotCount; ++slot)
        if (auto& link = transports[indexOf (slot)])
            link->send (engine::WireProtocol::encodeAnnotation (message, (std::uint32_t) slot));
}

void ConnectivityService::getOutstandingByStream (unsigned slot, std::vector<OutstandingRow>& out)
{
    out.clear();
    if (! isSlot (slot) || gossips[indexOf (slot)] == nullptr)
        return;

    std::vector<engine::Chunk::Key> keys;
    gossips[indexOf (slot)]->copyOutstandingKeys (keys);

    for (const auto& key : keys)
    {
        if (key.streamType == fileStreamType)
            continue;
        auto row = std::find_if (out.begin(), out.end(),
                                 [&key] (const OutstandingRow& r)
                                 { return r.streamId == key.streamId && r.streamType == key.streamType; });
        if (row == out.end())
        {
            out.push_back ({ (std::uint16_t) key.streamId, (std::uint8_t) key.streamType, {} });
            row = std::prev (out.end());
        }

        const float start = (float) key.tickStart / sendingTicksPerBeat;
        const float end = (float) key.tickEnd / sendingTicksPerBeat;
        auto& spans = row->spans;
        if (! spans.empty() && std::abs (spans.back().second - start) < spanJoinBeats)
        {
            spans.back().second = end;
            if (end < spans.back().first)
                spans.back().first = end;
        }
        else
        {
            spans.emplace_back (start, std::max (start, end));
        }
    }
}

} // namespace kestrove::rewrite
