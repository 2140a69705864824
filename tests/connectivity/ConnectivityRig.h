#pragma once

// A processor whose connectivity service builds in-memory links instead of WebRTC ones, with a clock and the
// one-shot timers in the test's hands.

#include "connectivity/ConnectivityService.h"
#include "engine/chunks/AudioChunkPayload.h"
#include "plugin/PluginProcessor.h"
#include "support/EncodedChunk.h"
#include "support/InMemoryTransportPair.h"
#include "support/LogWatch.h"
#include "support/MessagePump.h"
#include "support/WaitUntil.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrove::rewrite
{

/** Reaches the lane bookkeeping that only the LAN flows write. */
class ConnectivityServiceProbe
{
public:
    static void setLanRoute (ConnectivityService& service, unsigned slot, const juce::String& host, int port, int route)
    {
        const std::lock_guard<std::mutex> lock (service.slotMutex);
        service.lanRoutes[slot - 1] = { host, port };
        service.route[slot - 1] = route;
    }

    /** Puts a LAN pairing into the service's list of dials, or of pending requests. */
    static ConnectivityService::LanPairing&
    addLanPairing (ConnectivityService& service, std::unique_ptr<ConnectivityService::LanPairing> pairing, bool dialled)
    {
        const std::lock_guard<std::mutex> lock (service.lanMutex);
        auto& list = dialled ? service.seatedLanPairings : service.pendingLanRequests;
        list.push_back (std::move (pairing));
        return *list.back();
    }

    /** The LAN peer id a dial recorded for the slot. */
    static void setLanPeerId (ConnectivityService& service, unsigned slot, const ConnectivityService::LanPeerId& id)
    {
        const std::lock_guard<std::mutex> lock (service.slotMutex);
        service.lanPeerIds[slot - 1] = id;
    }

    /** A beacon of this peer reached the service's LAN peer registry just now. */
    static void observeLanPeer (ConnectivityService& service, const ConnectivityService::LanPeerId& id,
                                const juce::String& name, const juce::String& address, int port)
    {
        service.lanRegistry.observe (id, name, address, (juce::uint16) port);
    }

    /** The slot's link starts afresh: no HELLO and no message received on it yet. */
    static void resetReceiveState (ConnectivityService& service, unsigned slot) { service.resetReceiveState (slot); }

    /** The dial threads not joined yet. */
    static std::size_t lanDialThreads (ConnectivityService& service) { return service.lanDialer.threadCount(); }

    static std::size_t pendingLanRequestCount (ConnectivityService& service)
    {
        const std::lock_guard<std::mutex> lock (service.lanMutex);
        return service.pendingLanRequests.size();
    }

    static std::size_t seatedLanPairingCount (ConnectivityService& service)
    {
        const std::lock_guard<std::mutex> lock (service.lanMutex);
        return service.seatedLanPairings.size();
    }

    static std::size_t lanPairingCount (ConnectivityService& service)
    {
        const std::lock_guard<std::mutex> lock (service.lanMutex);
        return service.seatedLanPairings.size() + service.pendingLanRequests.size();
    }

    static void addDialAttempt (ConnectivityService& service, std::uint64_t id, int slot, std::int64_t startedMs)
    {
        const std::lock_guard<std::mutex> lock (service.slotMutex);
        ConnectivityService::DialAttempt dial;
        dial.attemptId = id;
        dial.slot = slot;
        dial.startedMs = startedMs;
        service.dialAttempts.push_back (dial);
    }

    /** The user cancelled the slot's current attempt. */
    static void cancelAttempt (ConnectivityService& service, unsigned slot)
    {
        service.abandonedGeneration[slot - 1].store (service.linkGenerations[slot - 1].load());
    }

    /** The lane was re-invited for this person. */
    static void setExpectedName (ConnectivityService& service, unsigned slot, const juce::String& name)
    {
        const std::lock_guard<std::mutex> lock (service.slotMutex);
        service.expectedNames[slot - 1] = name;
    }

    /** The identity the slot's lane was admitted with (a friend's invite or join). */
    static juce::String admittedIdentity (ConnectivityService& service, unsigned slot)
    {
        return service.admittedIdentityOf (slot);
    }

    static void setAdmittedIdentity (ConnectivityService& service, unsigned slot, const juce::String& identity)
    {
        service.setAdmittedIdentity (slot, identity);
    }

    /** How many messages the slot's link has carried since it came up (capped). */
    static int receivedCount (ConnectivityService& service, unsigned slot)
    {
        return service.receivedCount[slot - 1].load();
    }

    static engine::ChunkGossip* gossipOf (ConnectivityService& service, unsigned slot)
    {
        return service.gossips[slot - 1].get();
    }

    static PeerLink* linkOf (ConnectivityService& service, unsigned slot)
    {
        const std::lock_guard<std::mutex> lock (service.transportsMutex);
        return service.transports[slot - 1].get();
    }
};

namespace testing
{

/** Pumps messages until the condition holds (bounded). */
inline bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 10000)
{
    return waitUntil (
        [&]
        {
            pumpMessages();
            return condition();
        },
        timeoutMs);
}

/** One beat (120 bpm, 48 kHz) of a 440 Hz tone as an Opus chunk of the peer's lane. */
inline engine::Chunk toneChunk (std::uint32_t peer, int beat)
{
    static const engine::EncodedPayload encoded = []
    {
        constexpr int samples = 24000;
        engine::AudioChunkPayload opus;
        opus.codecReady();
        juce::AudioBuffer<float> part (2, samples);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < samples; ++i)
                part.setSample (ch, i,
                                0.25f * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * i / 48000.0));
        engine::EncodedPayload out;
        opus.encode (part, samples, out);
        return out;
    }();
    auto copy = encoded;
    return encodedChunk ({ peer, beat * 960, (beat + 1) * 960, 0, 0 }, std::move (copy));
}

/** One slot's link as the service sees it, carried in memory: what the service sends arrives at remote()
    (end b of the pair, whose messages the test reads after step()); the test plays the library's part by
    calling open(), close(), fail(), receive() and writable(). Like the real transport, destruction waits
    for callbacks in progress (its chatter thread is joined). */
class FakeLink : public PeerLink
{
public:
    FakeLink (bool offererFlag, engine::IceConfig iceConfig)
        : PeerLink (relaySeenFlag, emittedFlag, iceConfig.relayFirst), offerer (offererFlag),
          ice (std::move (iceConfig))
    {
        pair.b().onMessage = [this] (const juce::MemoryBlock& message)
        {
            const std::lock_guard<std::mutex> lock (receivedMutex);
            received.push_back (message);
        };
    }

    ~FakeLink() override
    {
        if (onDestroy)
            onDestroy();
        stopChatter();
        alive->store (false);
    }

    void send (const juce::MemoryBlock& message) override { pair.a().send (message); }
    std::uint64_t bufferedAmount() override { return pair.a().bufferedAmount(); }

    void openDataChannel() override { channelOpened = true; }

    bool setRemoteDescription (const std::string& sdp, const std::string& type) override
    {
        const std::lock_guard<std::mutex> lock (receivedMutex);
        remoteSdp = sdp;
        remoteType = type;
        remoteSignals.push_back (type + " " + sdp);
        return acceptRemote;
    }

    /** The descriptions and candidates the service handed over, in order ("offer SDP", "candidate LINE MID"). */
    std::vector<std::string> remoteSignalsSeen()
    {
        const std::lock_guard<std::mutex> lock (receivedMutex);
        return remoteSignals;
    }

    /** The library made the local description and gathered candidates: trickled as they come. */
    void trickle (const std::vector<std::string>& candidates)
    {
        if (onLocalDescription)
            onLocalDescription (localSdp, offerer ? "offer" : "answer");
        for (const auto& candidate : candidates)
            if (onLocalCandidate)
                onLocalCandidate (candidate, "0");
    }

    void addRemoteCandidate (const std::string& candidate, const std::string& mid) override
    {
        const std::lock_guard<std::mutex> lock (receivedMutex);
        remoteSignals.push_back ("candidate " + candidate + " " + mid);
    }

    bool emitLocalDescription() override
    {
        if (localSdp.empty() || emittedFlag.exchange (true))
            return false;
        if (onGatheredDescription)
            onGatheredDescription (localSdp, offerer ? "offer" : "answer");
        return true;
    }

    bool isOpen() const override { return openFlag.load(); }
    int selectedCandidateType() const override { return candidateType; }
    std::uint64_t bytesSent() const override { return pair.a().bytesSent() + extraBytesSent.load(); }
    std::uint64_t bytesReceived() const override { return receivedBytes.load(); }

    // The library's part.
    /** The channel is open but its callback has not run yet. */
    void markOpen() { openFlag = true; }
    void open()
    {
        openFlag = true;
        if (onOpen)
            onOpen();
    }
    void close()
    {
        openFlag = false;
        if (onClosed)
            onClosed();
    }
    void receive (const juce::MemoryBlock& message)
    {
        if (onMessage)
            onMessage (message);
    }
    void writable()
    {
        if (onWritable)
            onWritable();
    }

    /** What the service sent, in order, after carrying it over. */
    std::vector<juce::MemoryBlock> sent()
    {
        pair.drain (1000);
        const std::lock_guard<std::mutex> lock (receivedMutex);
        return received;
    }

    /** How many sent messages carry this type byte. */
    int sentOfType (std::uint8_t type)
    {
        int count = 0;
        for (const auto& message : sent())
            count += message.getSize() > 0 && static_cast<const std::uint8_t*> (message.getData())[0] == type ? 1 : 0;
        return count;
    }

    /** How many times the service asked for this key (as the peer stores it) in a CHUNK_REQUEST. */
    int requestsOf (const engine::Chunk::Key& key)
    {
        int count = 0;
        for (const auto& message : sent())
        {
            std::vector<engine::Chunk::Key> keys;
            if (engine::WireProtocol::decodeChunkRequest (message.getData(), message.getSize(), keys))
                count += (int) std::count (keys.begin(), keys.end(), key);
        }
        return count;
    }

    /** A library thread that keeps firing callbacks of this link until it is destroyed. */
    void startChatter (const std::vector<juce::MemoryBlock>& messages)
    {
        chatter = std::thread (
            [this, messages]
            {
                for (int round = 0; ! stopRequested.load(); ++round)
                {
                    for (const auto& message : messages)
                        receive (message);
                    writable();
                    if (round % 3 == 0)
                        open();
                    else if (round % 3 == 1)
                        close();
                    std::this_thread::yield();
                }
            });
    }

    /** Becomes false once the link is destroyed. */
    std::shared_ptr<std::atomic<bool>> aliveFlag() const { return alive; }

    const bool offerer;
    const engine::IceConfig ice;
    bool channelOpened = false;
    bool acceptRemote = true;
    std::string remoteSdp, remoteType;
    std::vector<std::string> remoteSignals;
    std::string localSdp;
    int candidateType = 1;
    /** Runs first when the link is destroyed, on the destroying thread (a close that takes its time). */
    std::function<void()> onDestroy;
    /** Counter values the test sets, as if the library had moved that many bytes. */
    std::atomic<std::uint64_t> extraBytesSent { 0 };
    std::atomic<std::uint64_t> receivedBytes { 0 };

private:
    void stopChatter()
    {
        stopRequested = true;
        if (chatter.joinable())
            chatter.join();
    }

    std::atomic<bool> relaySeenFlag { false };
    std::atomic<bool> emittedFlag { false };
    std::atomic<bool> openFlag { false };
    mutable testing::InMemoryTransportPair pair;
    std::mutex receivedMutex;
    std::vector<juce::MemoryBlock> received;
    std::thread chatter;
    std::atomic<bool> stopRequested { false };
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
};

/** Timers of the service held until the test fires them. */
class ManualTimers
{
public:
    struct Pending
    {
        int delayMs = 0;
        std::function<void()> call;
    };

    void add (int delayMs, std::function<void()> call)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        pending.push_back ({ delayMs, std::move (call) });
    }

    /** Runs (and forgets) every pending timer of this delay; how many ran. */
    int fire (int delayMs)
    {
        std::vector<Pending> due;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            for (auto it = pending.begin(); it != pending.end();)
                if (it->delayMs == delayMs)
                {
                    due.push_back (std::move (*it));
                    it = pending.erase (it);
                }
                else
                    ++it;
        }
        for (auto& timer : due)
            timer.call();
        return (int) due.size();
    }

    int count (int delayMs)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return (int) std::count_if (pending.begin(), pending.end(),
                                    [delayMs] (const Pending& p) { return p.delayMs == delayMs; });
    }

private:
    std::mutex mutex;
    std::vector<Pending> pending;
};

/** A processor with in-memory links, a settable clock and manual timers. */
class ConnectivityRig
{
public:
    static constexpr std::int64_t startMs = 1700000000000;

    ConnectivityRig()
    {
        auto& seams = service().seams;
        seams.wallClockMs = [this] { return clockMs.load(); };
        seams.callAfterDelay = [this] (int delayMs, std::function<void()> call)
        { timers.add (delayMs, std::move (call)); };
        seams.makeLink = [this] (bool offerer, const engine::IceConfig& ice)
        {
            auto link = std::make_unique<FakeLink> (offerer, ice);
            link->acceptRemote = acceptRemoteDescriptions;
            link->localSdp = offerer ? "v=0 offer" : "v=0 answer";
            ++made;
            return std::unique_ptr<PeerLink> (std::move (link));
        };
    }

    ConnectivityService& service() { return processor.getConnectivity(); }

    /** The link the service holds for a slot now, null when none. */
    FakeLink* linkOf (unsigned slot)
    {
        return static_cast<FakeLink*> (ConnectivityServiceProbe::linkOf (service(), slot));
    }

    /** How many links the service has had built. */
    int linksMade() const { return made.load(); }

    /** A link brought up on the slot directly (the slot is created when missing). */
    FakeLink* seat (unsigned slot, bool offerer = true,
                    engine::RemoteSessionAuthority::Intent intent = engine::RemoteSessionAuthority::Intent::none)
    {
        processor.getPeerSlots().ensureSlot ((int) slot);
        auto* link = service().bringUpSlotTransport (slot, offerer, {}, {}, intent, false);
        return static_cast<FakeLink*> (link);
    }

    /** Seats and opens a link. */
    FakeLink* connect (unsigned slot)
    {
        auto* link = seat (slot);
        link->open();
        return link;
    }

    void nameLane (unsigned slot, const juce::String& name)
    {
        processor.getPeerSlots().withSlot ((int) slot, [&name] (engine::PeerSlot& peer) { peer.displayName = name; });
    }

    void cacheChunk (unsigned slot, int beat = 0)
    {
        processor.getPeerSlots().withStore ((int) slot, [slot, beat] (engine::ChunkStore& store)
                                            { store.put (toneChunk (slot, beat), false); });
    }

    bool isPresent (unsigned slot)
    {
        return processor.getPeerSlots().withSlot ((int) slot, [] (engine::PeerSlot&) {});
    }

    std::atomic<std::int64_t> clockMs { startMs };
    ManualTimers timers;
    bool acceptRemoteDescriptions = true;
    PluginProcessor processor { false };

private:
    std::atomic<int> made { 0 };
};

} // namespace testing
} // namespace kestrove::rewrite
