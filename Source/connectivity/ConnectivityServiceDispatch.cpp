// The entry point of every message a slot's link receives: stale and unwanted messages are dropped, each type is
// held to its receive limit, chunk exchange traffic goes to the slot's ChunkGossip and every other type is
// checked in full before anything it carries is used.

#include "connectivity/ConnectivityService.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestrove::rewrite
{

namespace
{
using engine::WireProtocol::MessageType;

// The reap only asks whether the link carried anything at all, and the window whether a HELLO is overdue; the
// count stops here.
constexpr std::int32_t receivedCountCeiling = 20;
static_assert (receivedCountCeiling >= ConnectivityService::helloOverdueMessages,
               "the count must reach the HELLO limit");
constexpr double jitterGain = 0.0625;
constexpr double rttGain = 0.125;
constexpr std::uint8_t dispatchWireVersion = 2;
// A burst of HELLOs (a session filling up, links coming back) rewrites the recent-sessions file at most once a
// second after the first.
constexpr std::int64_t recentWriteIntervalMs = 1000;

constexpr std::uint8_t typeOf (MessageType type) noexcept
{
    return engine::WireProtocol::typeByte (type);
}

const std::uint8_t* bytesOf (const juce::MemoryBlock& message) noexcept
{
    return static_cast<const std::uint8_t*> (message.getData());
}
} // namespace

void ConnectivityService::onPeerMessage (unsigned slot, const juce::MemoryBlock& message, std::uint64_t generation)
{
    if (shuttingDown.load() || ! isSlot (slot))
        return;
    const auto i = indexOf (slot);
    // Generation 0 stands for the slot's current link.
    const auto current = linkGenerations[i].load();
    if (generation != 0 && generation != current)
        return;

    auto received = receivedCount[i].load();
    while (received < receivedCountCeiling && ! receivedCount[i].compare_exchange_weak (received, received + 1))
    {
    }
    // The codec counts a peer silent on its HELLO only once the HELLO is overdue: that moment changes the count.
    if (received < receivedCountCeiling && received + 1 == helloOverdueMessages && ! helloReceived[i].load())
        post ([this] { reannounceLosslessCapability(); });

    // Empty messages, types without a row, retired types and messages over their type's limit end here.
    const auto nowMs = now();
    if (! rateWindows[i].admit (message.getData(), message.getSize(), nowMs))
        return;

    // A peer sends positions and pings all along, so paused file fetches resume soon after room appears.
    if (auto* gossip = gossips[i].get())
        gossip->resumeFileFetches (nowMs);

    const auto type = bytesOf (message)[0];
    if (type == typeOf (MessageType::sessionBye))
    {
        if (message.getSize() == 2 && bytesOf (message)[1] == dispatchWireVersion)
            post ([this, slot, current] { endSessionByPeer (slot, current); });
        return;
    }

    if (engine::WireProtocol::isChunkExchangeType (type))
    {
        // The link's callbacks have finished before a teardown destroys the slot's gossip.
        auto* gossip = gossips[i].get();
        if (gossip == nullptr || ! gossip->onMessage (message, nowMs))
            return;
        // Figures belong to a lane: a slot whose PeerSlot is gone (a session fork frees them) counts nothing.
        if (! hasPeerSlot (slot))
            return;
        if (type == typeOf (MessageType::chunk))
            noteChunkReceived (slot, message.getSize(), nowMs);
        // The store the gossip just wrote to, held here as long as the gossip: no table lookup per chunk. Its
        // count changes only with its generation, which reads without the store's lock: a chunk already held
        // (a resend, a duplicate) costs no lock here.
        if (const auto& store = gossipStores[i])
            if (const auto generation = store->getGeneration();
                storeGenerationSeen[i].load (std::memory_order_relaxed) != generation)
            {
                storeGenerationSeen[i].store (generation, std::memory_order_relaxed);
                peerFigures[i].storeChunks.store ((std::int64_t) store->getEntryCount(), std::memory_order_relaxed);
            }
        return;
    }

    // A resync held back by its cool-down would otherwise wait for chunk traffic, which a peer with nothing new
    // never sends: what it offered and this side passed over (it offers nothing twice unasked) would never come.
    if (auto* gossip = gossips[i].get())
        gossip->sendPendingResync (nowMs);
    dispatchSessionMessage (slot, type, message, current, nowMs);
}

void ConnectivityService::noteChunkReceived (unsigned slot, std::size_t bytes, std::int64_t nowMs)
{
    // Figures for the window: each stands on its own, so none needs ordering against the others, and a chunk
    // arrives far too often to pay a fence for each.
    auto& figures = peerFigures[indexOf (slot)];
    figures.chunksReceived.fetch_add (1, std::memory_order_relaxed);
    figures.bytesReceived.fetch_add (bytes, std::memory_order_relaxed);
    figures.lastChunkMs.store (nowMs, std::memory_order_relaxed);

    if (figures.arrivalKnown)
    {
        const auto interval = nowMs - figures.lastArrivalMs;
        if (figures.intervalKnown)
        {
            const auto deviation = std::abs ((double) (interval - figures.lastIntervalMs));
            figures.jitterState += (deviation - figures.jitterState) * jitterGain;
            figures.jitterMs.store (figures.jitterState, std::memory_order_relaxed);
        }
        figures.lastIntervalMs = interval;
        figures.intervalKnown = true;
    }
    figures.lastArrivalMs = nowMs;
    figures.arrivalKnown = true;

    auto& logged = firstChunkLogged[indexOf (slot)];
    if (! logged.load (std::memory_order_relaxed) && ! logged.exchange (true))
        engine::logToDiagnostics (tag() + "first CHUNK received from slot " + juce::String (slot));
}

bool ConnectivityService::hasPeerSlot (unsigned slot)
{
    // Asked per received chunk: a glance, without the table's lock that every seating, freeing and store
    // lookup takes.
    return owner.getPeerSlots().isOccupied ((int) slot);
}

void ConnectivityService::dispatchSessionMessage (unsigned slot, std::uint8_t type, const juce::MemoryBlock& message,
                                                  std::uint64_t generation, std::int64_t nowMs)
{
    namespace wire = engine::WireProtocol;
    const auto i = indexOf (slot);
    const auto* data = message.getData();
    const auto size = message.getSize();
    auto& processor = owner;

    switch ((MessageType) type)
    {
        case MessageType::hello:
            receiveHello (slot, message, nowMs);
            return;

        case MessageType::transport:
        {
            wire::TransportState state;
            if (! wire::decodeTransport (data, size, state))
                return;
            peerFigures[i].playPosition.store (state.position);
            peerFigures[i].playing.store (state.playing);
            peerFigures[i].tempo.store (state.tempo);
            return;
        }

        case MessageType::ping:
        {
            std::uint64_t stamp = 0;
            if (! wire::decodeTimestamp (MessageType::ping, data, size, stamp))
                return;
            const std::lock_guard<std::mutex> lock (transportsMutex);
            if (auto* link = transports[i].get())
                link->send (engine::WireProtocol::encodeU64Message (typeOf (MessageType::pong), stamp));
            return;
        }

        case MessageType::pong:
        {
            std::uint64_t stamp = 0;
            if (! wire::decodeTimestamp (MessageType::pong, data, size, stamp))
                return;
            const auto rtt = (std::uint64_t) nowMs - stamp;
            if (rtt > (std::uint64_t) wire::maxRoundTripMs || ! hasPeerSlot (slot))
                return;
            auto& figures = peerFigures[i];
            const auto sample = (double) rtt;
            if (! figures.rttMeasured.load())
                figures.smoothedRttMs.store (sample);
            else
                figures.smoothedRttMs.store (figures.smoothedRttMs.load() +
                                             (sample - figures.smoothedRttMs.load()) * rttGain);
            figures.rttMeasured.store (true);
            return;
        }

        case MessageType::chat:
            receiveChat (slot, message);
            return;

        case MessageType::streamDirectory:
            receiveStreamDirectory (slot, message);
            return;

        case MessageType::annotation:
        {
            wire::AnnotationMsg annotation;
            if (! wire::decodeAnnotation (data, size, (std::uint32_t) slot, annotation))
                return;
            post (
                [&processor, slot, annotation]
                {
                    if (processor.onPeerAnnotation)
                        processor.onPeerAnnotation ((std::uint32_t) slot, annotation);
                });
            return;
        }

        case MessageType::fileOffer:
            receiveFileOffer (slot, message);
            return;

        case MessageType::tempoMap:
        {
            std::vector<TempoPoint> points;
            if (! wire::decodeTempoMap (data, size, points))
                return;
            auto& tempo = owner.getSessionTempo();
            const std::lock_guard<std::mutex> lock (tempo.mutex);
            tempo.TempoPeers[(std::uint32_t) slot].points = std::move (points);
            return;
        }

        case MessageType::tempoAuthority:
        {
            engine::TempoPolicy policy;
            if (wire::decodeTempoAuthority (data, size, policy) && peerSessionHooks.peerTempoAuthority)
                peerSessionHooks.peerTempoAuthority ((std::uint32_t) slot, generation, policy);
            return;
        }

        case MessageType::sessionConfig:
        {
            wire::SessionConfig config;
            if (wire::decodeSessionConfig (data, size, config))
                owner.onPeerSessionConfig ((std::uint32_t) slot, generation, config.chunkBeats, config.revision,
                                           (int) config.codec);
            return;
        }

        case MessageType::cloudProject:
            receiveCloudProject (slot, message);
            return;

        case MessageType::friendOffer:
        {
            wire::FriendOffer offer;
            if (! wire::decodeFriendOffer (data, size, offer))
                return;
            const auto laneName = laneNameOf (slot);
            const auto sender = laneName.isNotEmpty() ? laneName : offer.senderName;
            post (
                [&processor, slot, sender, token = offer.token]
                {
                    if (processor.onFriendOffer)
                        processor.onFriendOffer ((std::uint32_t) slot, sender, token);
                });
            return;
        }

        case MessageType::friendRefresh:
            if (wire::isEmptyMessage (MessageType::friendRefresh, data, size))
                post (
                    [this, slot]
                    {
                        if (peerSessionHooks.refreshFriendsRoster)
                            peerSessionHooks.refreshFriendsRoster ((std::uint32_t) slot);
                    });
            return;

        case MessageType::cloudEnrollment:
            receiveCloudEnrollment (slot, message);
            return;

        default:
            // The chunk exchange types without a gossip to take them, and what is left of the table.
            return;
    }
}

void ConnectivityService::receiveHello (unsigned slot, const juce::MemoryBlock& message, std::int64_t nowMs)
{
    engine::WireProtocol::Hello hello;
    if (! engine::WireProtocol::decodeHello (message.getData(), message.getSize(), hello))
        return;
    const auto i = indexOf (slot);
    // What the peer decodes is in place before the HELLO counts as received: the session codec, chosen on the
    // message thread meanwhile, would otherwise count a peer that decodes FLAC as one that cannot.
    peerLossless[i].store (hello.losslessCapable);
    if (auto* gossip = gossips[i].get())
        gossip->setPeerLossless (hello.losslessCapable);
    const bool firstHello = ! helloReceived[i].exchange (true);
    if (firstHello)
        engine::logToDiagnostics (tag() + "first HELLO received from slot " + juce::String (slot));
    post ([this] { reannounceLosslessCapability(); });

    juce::String expected;
    bool present = false;
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        present = owner.getPeerSlots().withSlot ((int) slot,
                                                 [&hello] (engine::PeerSlot& peer)
                                                 {
                                                     peer.displayName = hello.name;
                                                     peer.helloName = hello.name;
                                                 });
        if (present)
        {
            expected = expectedNames[i];
            expectedNames[i].clear();
            lastSeenMs[i] = nowMs;
        }
    }
    if (present)
    {
        const std::lock_guard<std::mutex> lock (helloNameMutex);
        peerVersions[i] = hello.clientVersion;
    }

    if (expected.isNotEmpty() && hello.name.isNotEmpty() && expected != hello.name)
    {
        engine::logToDiagnostics ("PAIR: lane " + juce::String (slot) + " was re-invited for '" + expected + "' and '" +
                                  hello.name + "' arrived - a rename, or two collaborators now merged into this lane");
        auto& processor = owner;
        post (
            [&processor, slot, expected, name = hello.name]
            {
                if (processor.onLaneRenamed)
                    processor.onLaneRenamed ((std::uint32_t) slot, expected, name);
            });
    }

    requestRecentSessionWrite (nowMs, juce::MessageManager::getInstanceWithoutCreating() != nullptr);
    checkHelloForDuplicateLane (slot, hello.name, firstHello);
}

void ConnectivityService::receiveChat (unsigned slot, const juce::MemoryBlock& message)
{
    engine::WireProtocol::Chat chat;
    if (! engine::WireProtocol::decodeChat (message.getData(), message.getSize(), chat))
        return;
    post (
        [this, slot, author = laneNameOf (slot), chat]
        {
            if (peerSessionHooks.relayPeerChat)
                peerSessionHooks.relayPeerChat ((std::uint32_t) slot, author, chat.text, chat.bar);
        });
}

void ConnectivityService::receiveStreamDirectory (unsigned slot, const juce::MemoryBlock& message)
{
    std::vector<engine::WireProtocol::StreamDirectoryRow> rows;
    if (! engine::WireProtocol::decodeStreamDirectory (message.getData(), message.getSize(), rows))
        return;
    if (peerSessionHooks.peerStreamDirectory)
        peerSessionHooks.peerStreamDirectory ((std::uint32_t) slot, rows);

    std::vector<std::uint16_t> audioStreams;
    for (const auto& row : rows)
        if (row.streamType == 0 && row.streamId != 0)
            audioStreams.push_back (row.streamId);
    if (audioStreams.empty())
        return;
    auto& processor = owner;
    post (
        [&processor, slot, audioStreams]
        {
            for (auto streamId : audioStreams)
                processor.autoSurfacePeerStream ((std::uint32_t) slot, streamId, 0, true);
        });
}

void ConnectivityService::receiveFileOffer (unsigned slot, const juce::MemoryBlock& message)
{
    engine::filetransfer::Manifest manifest;
    if (! engine::WireProtocol::decodeFileOffer (message.getData(), message.getSize(), manifest) ||
        ! manifest.isValid())
        return;
    const auto sender = laneNameOf (slot);
    auto& ledger = owner.getAttachmentLedger();
    bool added = false;
    {
        const std::lock_guard<std::mutex> lock (ledger.getMutex());
        if (! ledger.hasPeerOffer ((std::uint32_t) slot, manifest.streamId))
            added = ledger.add ((std::uint32_t) slot, manifest, sender, false, false, 0) != 0;
    }
    if (added && peerSessionHooks.peerFileOffered)
        peerSessionHooks.peerFileOffered ((std::uint32_t) slot);
}

void ConnectivityService::receiveCloudProject (unsigned slot, const juce::MemoryBlock& message)
{
    juce::String projectId;
    if (! engine::WireProtocol::decodeCloudProject (message.getData(), message.getSize(), projectId))
        return;
    const auto i = indexOf (slot);
    {
        const std::lock_guard<std::mutex> lock (recentProjectsMutex);
        auto& ring = recentCloudProjects[i];
        if (std::find (ring.begin(), ring.end(), projectId) == ring.end())
        {
            ring[(std::size_t) recentProjectNext[i]] = projectId;
            recentProjectNext[i] = (recentProjectNext[i] + 1) % (int) ring.size();
        }
    }
    post (
        [this, slot, projectId]
        {
            if (peerSessionHooks.adoptPeerCloudProject)
                peerSessionHooks.adoptPeerCloudProject (projectId, (std::uint32_t) slot);
        });
}

void ConnectivityService::receiveCloudEnrollment (unsigned slot, const juce::MemoryBlock& message)
{
    engine::WireProtocol::CloudEnrollment enrollment;
    if (! engine::WireProtocol::decodeCloudEnrollment (message.getData(), message.getSize(), enrollment))
        return;
    bool shared = false;
    {
        const std::lock_guard<std::mutex> lock (recentProjectsMutex);
        const auto& ring = recentCloudProjects[indexOf (slot)];
        shared = std::find (ring.begin(), ring.end(), enrollment.projectId) != ring.end();
    }
    if (! shared)
    {
        engine::logRateLimited ("cloud-enrollment-unshared",
                                "CLOUD: ignoring a session enrollment offer for " + enrollment.projectId + " on slot " +
                                    juce::String (slot) +
                                    " - that peer has not shared that project id, so the capability is not about "
                                    "this session");
        return;
    }
    post (
        [this, enrollment]
        {
            if (peerSessionHooks.redeemCloudEnrollment)
                peerSessionHooks.redeemCloudEnrollment (enrollment.projectId, enrollment.capabilityToken);
        });
}

void ConnectivityService::endSessionByPeer (unsigned slot, std::uint64_t generation)
{
    if (! isSlot (slot) || shuttingDown.load() || linkGenerations[indexOf (slot)].load() != generation)
        return;
    {
        auto& authority = owner.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        const bool authorityDecides = authority.authoritySlot != 0 || authority.pendingIntent == Intent::join;
        // Only the session's authority may end a session this instance joined.
        if (authorityDecides && (authority.authoritySlot != slot || authority.authorityGeneration != generation))
            return;
    }
    engine::logToDiagnostics (tag() + "SESSION_BYE from slot " + juce::String (slot));

    for (unsigned other = 1; other <= (unsigned) slotCount; ++other)
        if (other != slot && isPeerConnected (other))
            return;

    const auto role = owner.getInstanceRole();
    bool capturing = false;
    if (owner.isCaptureGateOpen())
        capturing = role == PluginProcessor::roleHub         ? owner.isHubCaptureMaster()
                    : role == PluginProcessor::roleTrackSend ? owner.isSendContributeEnabled()
                                                             : false;
    sessionEndedWhileCapturing.store (capturing);
    sessionEndedBySlot.store ((std::uint32_t) slot);
    owner.closeCaptureGate ("Peer ended the session");
    owner.recordRecentSession();
}

void ConnectivityService::requestRecentSessionWrite (std::int64_t nowMs, bool coalesce)
{
    std::int64_t delayMs = 0;
    {
        // The write loads, merges and saves a file under an inter-process lock: never under this mutex. A wall
        // clock set back since the last write waits one interval, not until it has caught up.
        const std::lock_guard<std::mutex> lock (recentWriteMutex);
        const auto elapsed = nowMs - lastRecentWriteMs;
        if (elapsed >= recentWriteIntervalMs || ! coalesce)
            lastRecentWriteMs = nowMs;
        else if (std::exchange (recentWritePending, true))
            return; // the write already scheduled covers this request
        else
            delayMs = recentWriteIntervalMs - std::max<std::int64_t> (elapsed, 0);
    }
    if (delayMs == 0)
    {
        dispatchRecentSessionWrite();
        return;
    }

    // The step goes with the service's one-shot timers, so it never runs after the processor has gone.
    seams.callAfterDelay ((int) delayMs,
                          [this]
                          {
                              {
                                  const std::lock_guard<std::mutex> lock (recentWriteMutex);
                                  recentWritePending = false;
                                  lastRecentWriteMs = now();
                              }
                              if (! shuttingDown.load())
                                  owner.recordRecentSession();
                          });
}

void ConnectivityService::dispatchRecentSessionWrite()
{
    auto& processor = owner;
    post ([&processor] { processor.recordRecentSession(); });
}

} // namespace kestrove::rewrite
