#pragma once

// Fixtures for the wire and chunk-exchange tests: a settable clock, chunk builders (synthetic Opus records, real
// FLAC streams of an exact byte size) and two members joined by an in-memory link.

#include "chunks/ChunkTestSupport.h"
#include "support/EncodedChunk.h"
#include "support/InMemoryTransportPair.h"
#include "support/LogWatch.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/timeline/CaptureStatus.h"
#include "engine/wire/ChunkGossip.h"
#include "engine/wire/ChunkSender.h"
#include "engine/wire/WireProtocol.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace kestrove::rewrite::testing
{

/** Wall-clock milliseconds under the test's control; starts at a realistic epoch time. */
struct FakeClock
{
    std::atomic<std::int64_t> nowMs { 1700000000000 };

    std::int64_t operator() () const noexcept { return nowMs.load (); }
    void advance (std::int64_t ms) noexcept { nowMs += ms; }
};

inline engine::Chunk::Key audioKey (std::uint32_t peer, std::int32_t index, std::uint16_t streamId = 0)
{
    return makeKey (peer, streamId, engine::StreamType::audio, index * 960, (index + 1) * 960);
}

/** An Opus-framed chunk of synthetic packets (valid records; never decoded), hashed as the Opus codec
    hashes: over the packet bytes only. */
inline engine::Chunk opusRecordChunk (const engine::Chunk::Key& key, int packets, int packetBytes, std::uint8_t fill)
{
    engine::Chunk chunk;
    chunk.key = key;
    chunk.frames = packets;
    Bytes payload;
    auto hash = engine::contentHashBasis;

    for (int i = 0; i < packets; ++i)
    {
        const Bytes packet ((std::size_t)packetBytes, static_cast<std::uint8_t> (fill + i));
        payload.push_back (static_cast<std::uint8_t> (packetBytes & 0xff));
        payload.push_back (static_cast<std::uint8_t> (packetBytes >> 8));
        payload.insert (payload.end (), packet.begin (), packet.end ());
        hash = engine::fnv1a64 (packet.data (), packet.size (), hash);
    }

    chunk.payload = toBlock (payload);
    chunk.contentHash = hash;
    return chunk;
}

/** A real FLAC stream of the codec's format holding `samples` of a stereo sine, grown to exactly
    `targetBytes` with a PADDING metadata block right after STREAMINFO (decoders skip it). Empty when the
    audio alone does not fit. */
inline juce::MemoryBlock flacPayloadOfSize (std::size_t targetBytes, int samples)
{
    engine::FlacAudioChunkPayload flac;
    engine::EncodedPayload encoded;

    if (!flac.encode (sineBuffer (samples, 330.0, 495.0, 0.4f), samples, encoded))
        return {};

    const auto* bytes = static_cast<const std::uint8_t*> (encoded.bytes.getData ());
    const auto size = encoded.bytes.getSize ();
    constexpr std::size_t streamInfoEnd = 4 + 4 + 34;

    if (size + 4 > targetBytes || size < streamInfoEnd)
        return {};

    const auto paddingBytes = targetBytes - size - 4;
    Bytes out (bytes, bytes + streamInfoEnd);
    const bool streamInfoWasLast = (out[4] & 0x80) != 0;
    out[4] &= 0x7f;
    out.push_back (static_cast<std::uint8_t> ((streamInfoWasLast ? 0x80 : 0x00) | 0x01));
    out.push_back (static_cast<std::uint8_t> (paddingBytes >> 16));
    out.push_back (static_cast<std::uint8_t> (paddingBytes >> 8));
    out.push_back (static_cast<std::uint8_t> (paddingBytes));
    out.insert (out.end (), paddingBytes, 0);
    out.insert (out.end (), bytes + streamInfoEnd, bytes + size);
    return toBlock (out);
}

inline engine::Chunk losslessChunk (const engine::Chunk::Key& key, juce::MemoryBlock payload)
{
    engine::Chunk chunk;
    chunk.key = key;
    chunk.payload = std::move (payload);
    chunk.contentHash = engine::fnv1a64 (chunk.payload.getData (), chunk.payload.getSize ());
    chunk.lossless = true;
    chunk.frames = engine::FlacAudioChunkPayload ().frameCount (chunk);
    return chunk;
}

/** One session member: its own store, the store of its lane for the other member (slot 1), the sender and
    the gossip for that member. */
struct Member
{
    static constexpr std::uint32_t slot = 1;

    engine::ChunkStore own;
    engine::ChunkStore lane;
    CaptureStatus status;
    std::atomic<bool> sendPaused { false };
    engine::ChunkSender sender { own, status };
    engine::ChunkGossip gossip { own, lane, slot, &sendPaused };

    explicit Member (FakeClock& clock)
    {
        sender.setSendPausedFlag (&sendPaused);
        sender.setClock ([&clock] { return clock (); });
    }
};

/** Wires two members through a pair: received messages go to the gossip, writable callbacks drive its
    pumps, both engines get the link as the members' connectivity would on connect. */
inline void connect (Member& a, Member& b, InMemoryTransportPair& pair, FakeClock& clock, bool aLossless = true,
                     bool bLossless = true)
{
    pair.a ().onMessage = [&a, &clock] (const juce::MemoryBlock& m) { a.gossip.onMessage (m, clock ()); };
    pair.b ().onMessage = [&b, &clock] (const juce::MemoryBlock& m) { b.gossip.onMessage (m, clock ()); };
    pair.a ().onWritable = [&a]
    {
        a.gossip.servePump ();
        a.gossip.pumpIndexDump ();
    };
    pair.b ().onWritable = [&b]
    {
        b.gossip.servePump ();
        b.gossip.pumpIndexDump ();
    };
    a.gossip.setPeerLossless (bLossless);
    b.gossip.setPeerLossless (aLossless);
    a.gossip.setTransport (&pair.a ());
    b.gossip.setTransport (&pair.b ());
    a.sender.addPeer (&pair.a ());
    b.sender.addPeer (&pair.b ());
}

/** The rows of a member's own index as the other member's lane should hold them (peer = slot). */
inline std::vector<engine::ChunkStore::IndexEntry> asLaneRows (const engine::ChunkStore& own, std::uint32_t slot)
{
    std::vector<engine::ChunkStore::IndexEntry> rows;
    own.keysOfPeer (0, rows);

    for (auto& row : rows)
        row.key.peer = slot;

    return rows;
}

inline std::vector<engine::ChunkStore::IndexEntry> laneRows (const engine::ChunkStore& lane, std::uint32_t slot)
{
    std::vector<engine::ChunkStore::IndexEntry> rows;
    lane.keysOfPeer (slot, rows);
    return rows;
}

/** Runs the reader of the message's type byte (any type, also unknown ones) and tells whether it accepted the
    message. Annotations are read as coming from slot 3. */
inline bool decodeAny (const Bytes& message)
{
    using namespace engine::WireProtocol;
    const auto* data = message.data ();
    const auto size = message.size ();
    engine::Chunk chunk;

    switch (static_cast<MessageType> (messageTypeOf (data, size)))
    {
        case MessageType::chunk:
        case MessageType::silence:
            return engine::decodeChunkMessage (data, size, chunk);
        case MessageType::chunkLossless:
            return engine::decodeLosslessChunkMessage (data, size, chunk);
        case MessageType::hello:
        {
            Hello hello;
            return decodeHello (data, size, hello);
        }
        case MessageType::transport:
        {
            TransportState state;
            return decodeTransport (data, size, state);
        }
        case MessageType::indexOffer:
        {
            std::vector<engine::ChunkStore::IndexEntry> entries;
            return decodeIndexOffer (data, size, entries);
        }
        case MessageType::chunkRequest:
        {
            std::vector<engine::Chunk::Key> keys;
            return decodeChunkRequest (data, size, keys);
        }
        case MessageType::ping:
        case MessageType::pong:
        {
            std::uint64_t stamp = 0;
            return decodeTimestamp (static_cast<MessageType> (message[0]), data, size, stamp);
        }
        case MessageType::chat:
        {
            Chat chat;
            return decodeChat (data, size, chat);
        }
        case MessageType::takeFlag:
        {
            engine::Chunk::Key key;
            bool flagged = false;
            return decodeTakeFlag (data, size, key, flagged);
        }
        case MessageType::streamDirectory:
        {
            std::vector<StreamDirectoryRow> rows;
            return decodeStreamDirectory (data, size, rows);
        }
        case MessageType::annotation:
        {
            AnnotationMsg annotation;
            return decodeAnnotation (data, size, 3, annotation);
        }
        case MessageType::fileOffer:
        {
            engine::filetransfer::Manifest manifest;
            return decodeFileOffer (data, size, manifest);
        }
        case MessageType::tempoMap:
        {
            std::vector<TempoPoint> points;
            return decodeTempoMap (data, size, points);
        }
        case MessageType::tempoAuthority:
        {
            engine::TempoPolicy policy;
            return decodeTempoAuthority (data, size, policy);
        }
        case MessageType::sessionConfig:
        {
            SessionConfig config;
            return decodeSessionConfig (data, size, config);
        }
        case MessageType::resyncRequest:
        case MessageType::sessionBye:
        case MessageType::friendRefresh:
            return isEmptyMessage (static_cast<MessageType> (message[0]), data, size);
        case MessageType::cloudProject:
        {
            juce::String id;
            return decodeCloudProject (data, size, id);
        }
        case MessageType::friendOffer:
        {
            FriendOffer offer;
            return decodeFriendOffer (data, size, offer);
        }
        case MessageType::chunkPart:
        {
            ChunkPart part;
            return decodeChunkPart (data, size, part);
        }
        case MessageType::cloudEnrollment:
        {
            CloudEnrollment enrollment;
            return decodeCloudEnrollment (data, size, enrollment);
        }
        default:
            return false;
    }
}

} // namespace kestrove::rewrite::testing
