// The service as a whole: construction, this instance's share of the WebRTC library lifetime, the two
// user-interface events of seating, the relay-block event, the ordered engine teardown and destruction.

#include "connectivity/ConnectivityService.h"

#include "connectivity/RtcPeerLink.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/Environment.h"
#include "engine/foundation/ThreadPoolDrain.h"
#include "engine/rtc/RtcTransport.h"
#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <system_error>
#include <thread>
#include <vector>

namespace kestrove::rewrite
{

namespace
{
constexpr const char* relayPoolName = "relayCredsPool";
constexpr const char* brokerPoolName = "brokerPool";
} // namespace

ConnectivityService::ConnectivityService (PluginProcessor& processor) : owner (processor)
{
    for (auto& allowed : sendAllowed)
        allowed.store (true);
    for (auto& allowed : receiveAllowed)
        allowed.store (true);
    installSeamDefaults();
    relayCache = makeRelayCache();
    owner.getChunkSender().setPushHook ([this] (engine::Transport* peer, const std::vector<engine::Chunk::Key>& keys)
                                        { pushFreshChunks (peer, keys); });
}

ConnectivityService::~ConnectivityService()
{
    owner.getChunkSender().setPushHook ({});
    stopTimer();
    discardWarmOffer();
    releaseRtcReference();

    // The processor runs teardownEngine before this; links still here (a service never torn down) go first, while
    // every member their last callbacks might read still exists, and those callbacks find the service shutting down.
    // LAN pairings go before them: their readers call into the service until they are joined.
    shuttingDown.store (true);
    stopLanThreads();
    quiesceLanPairings();
    for (unsigned slot = 1; slot <= (unsigned) slotCount; ++slot)
    {
        std::unique_ptr<PeerLink> link;
        {
            const std::lock_guard<std::mutex> lock (transportsMutex);
            link = std::move (transports[indexOf (slot)]);
        }
        if (link != nullptr)
            owner.getChunkSender().removePeer (link.get());
        if (auto& gossip = gossips[indexOf (slot)])
            gossip->setTransport (nullptr);
    }
}

void ConnectivityService::installSeamDefaults()
{
    seams.wallClockMs = [] { return juce::Time::currentTimeMillis(); };
    seams.callAfterDelay = [this] (int delayMs, std::function<void()> call)
    { delayedCalls.callAfterDelay (delayMs, std::move (call)); };
    seams.makeLink = [] (bool offerer, const engine::IceConfig& ice) { return RtcPeerLink::make (offerer, ice); };
    seams.cloudOrigin = [this] { return owner.getCloudApiBase(); };
    seams.relayRequest = [] (const engine::HttpRequest& request, const std::function<bool()>& aborted)
    {
        return engine::makeJuceUrlTransport (engine::RelayCredentials::requestTimeoutMs, aborted,
                                             engine::LoopbackHttp::refused) (request);
    };
    seams.cloudAccess = [this] { return owner.getAccountCredentials().hasCloudAccess(); };
    seams.monotonicMs = [] { return (std::int64_t) juce::Time::getMillisecondCounterHiRes(); };
    // The broker's stand-ins run on this computer's loopback over plain http; no credential goes to a broker.
    seams.makeBrokerTransport = [] (int timeoutMs, std::function<bool()> stop)
    { return engine::makeJuceUrlTransport (timeoutMs, std::move (stop), engine::LoopbackHttp::allowed); };
    seams.lanAllowed = [this] { return owner.isLanAutoConnectEnabled() && engine::lanAllowedByEnvironment(); };
}

std::unique_ptr<engine::RelayCredentialCache> ConnectivityService::makeRelayCache()
{
    engine::RelayCredentialCache::Hooks hooks;
    hooks.wallClockMs = [this] { return now(); };
    hooks.callAfterDelay = [this] (int delayMs, std::function<void()> call)
    { seams.callAfterDelay (delayMs, std::move (call)); };
    hooks.cloudOrigin = [this] { return seams.cloudOrigin(); };
    hooks.bearerCredential = [this] { return owner.getAccountCredentials().bearerCredential(); };
    hooks.cloudAccess = [this] { return seams.cloudAccess(); };
    hooks.fetch = &ConnectivityService::fetchRelayCredentials;
    hooks.onRelayLimit = [this] (const engine::RelayFetchResult& fetched) { fireRelayBlocked (fetched); };
    // Fresh credentials that no step waited for renew the warm offer while its keeper runs.
    hooks.onReadyWithoutWaiters = [this]
    {
        if (isTimerRunning())
            buildWarmHostOffer();
    };
    // Relay credential requests end early once teardown sets the abort flag. The cache drains its pool before
    // it goes, and it goes before the seams, so a running job may still read them.
    hooks.transport = [this, abort = brokerAbort.predicate()] (const engine::HttpRequest& request)
    { return seams.relayRequest (request, [abort] { return abort (0); }); };
    hooks.drainPool = [] (juce::ThreadPool& pool, int timeoutMs) { drainThreadPool (pool, timeoutMs, relayPoolName); };
    return std::make_unique<engine::RelayCredentialCache> (std::move (hooks));
}

juce::String ConnectivityService::tag() const
{
    return "CONN[" + owner.instanceLogTag() + "] ";
}

void ConnectivityService::post (std::function<void()> call)
{
    owner.deliverMessageThreadEvent (std::move (call));
}

//==============================================================================================================
// The WebRTC library lifetime.

void ConnectivityService::acquireRtcLifecycleOnce()
{
    if (rtcAcquired.exchange (true))
        return;
    engine::logToDiagnostics (tag() +
                              "acquireRtcLifecycleOnce: rtcInstanceAcquire() (may init rtc lib on first instance)");
    engine::rtcInstanceAcquire();
}

void ConnectivityService::releaseRtcReference()
{
    if (! rtcAcquired.exchange (false))
        return;
    engine::logToDiagnostics (tag() +
                              "~ConnectivityService: rtcInstanceRelease() (may join rtc threads on last instance)");
    engine::rtcInstanceRelease();
}

//==============================================================================================================
// Seating events.

void ConnectivityService::fireSessionFull()
{
    if (! owner.onSessionFull)
        return;
    auto& processor = owner;
    post (
        [&processor]
        {
            if (processor.onSessionFull)
                processor.onSessionFull();
        });
}

void ConnectivityService::firePeerLanesFull()
{
    if (! owner.onPeerLanesFull)
        return;
    auto& processor = owner;
    post (
        [&processor]
        {
            if (processor.onPeerLanesFull)
                processor.onPeerLanesFull();
        });
}

void ConnectivityService::fireRelayBlocked (const engine::RelayFetchResult& fetched)
{
    engine::RelayBlock block;
    block.kind = engine::RelayBlock::devicesInUse;
    block.deviceCount = fetched.maxConcurrentRelays;
    block.deviceNames = fetched.relayHolders;
    engine::logToDiagnostics (tag() + "PAIR: the cloud refused a relay - the account's limit of " +
                              juce::String (block.deviceCount) + " concurrent relay(s) is in use");
    if (! owner.onRelayBlocked)
        return;
    auto& processor = owner;
    post (
        [&processor, block]
        {
            if (processor.onRelayBlocked)
                processor.onRelayBlocked (block);
        });
}

//==============================================================================================================
// Teardown.

void ConnectivityService::teardownEngine()
{
    // The beacons go first: nothing announces this instance while it is going.
    beaconSocket.stop();
    const auto t = tag();
    engine::logToDiagnostics (t + "teardownEngine ENTER (plugin unload / releaseResources)");

    stopTimer();
    revokeAtTeardown();
    ++brokerGeneration;
    relayCache->beginShutdown();
    inviteOpen = false;
    inviteLatch.store (false);
    publishInFlight.store (false);
    hostInviteSlot.store (0);
    joinSlot.store (0);
    for (auto& deadline : pairingDeadline)
        deadline.store (0);
    {
        HeldAdmit gone;
        std::swap (gone, heldJoin);
    }
    shuttingDown.store (true);
    {
        // A connect already past its shutdown check finishes its sender hand-over before the sender stops.
        const std::lock_guard<std::mutex> lock (transportsMutex);
    }

    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        dialAttempts.clear();
    }
    // Every dial thread is joined here (a pending connect gives up within 50 ms): none may run on after the host
    // unloads the module. A dial that finished meanwhile posted its result, which finds the service shutting down.
    signalListener.stop();
    lanDialer.stopAll();
    quiesceLanPairings();

    // Jobs see the abort flag before the pools are drained, so a request in flight ends instead of running out
    // its time-out.
    brokerAbort.set();
    if (brokerPool != nullptr)
        drainThreadPool (*brokerPool, poolDrainMs, brokerPoolName);
    brokerPool.reset(); // its workers have ended: the next pairing after a restart gets a new pool
    relayCache->shutDown();

    auto& sender = owner.getChunkSender();
    engine::logToDiagnostics (t + "teardownEngine: chunkSender.stop begin");
    sender.stop();

    engine::logToDiagnostics (t + "teardownEngine: peer mixers.stop begin");
    owner.stopPeerMixers();

    engine::logToDiagnostics (t + "teardownEngine: playbackMixer.stop + encoder.stop begin");
    owner.stopOwnLaneMixersAndEncoder();
    for (auto& gossip : gossips)
        if (gossip != nullptr)
            gossip->setTransport (nullptr);

    engine::logToDiagnostics (t + "teardownEngine: links.reset() x" + juce::String (slotCount) +
                              " begin (callback drain)");
    std::vector<std::unique_ptr<PeerLink>> links;
    for (unsigned slot = 1; slot <= (unsigned) slotCount; ++slot)
    {
        std::unique_ptr<PeerLink> link;
        {
            const std::lock_guard<std::mutex> lock (transportsMutex);
            link = std::move (transports[indexOf (slot)]);
        }
        if (link == nullptr)
            continue;
        engine::logToDiagnostics (t + "teardownEngine: link " + juce::String (slot) + " reset begin");
        sender.removePeer (link.get());
        links.push_back (std::move (link));
    }
    if (auto warm = takeWarmOffer())
        links.push_back (std::move (warm));
    resetLinksTogether (std::move (links));

    engine::logToDiagnostics (t + "teardownEngine: all links reset");

    // A connect that raced the first stop may have started the sender again or handed a gossip its link.
    sender.stop();
    for (auto& gossip : gossips)
        if (gossip != nullptr)
            gossip->setTransport (nullptr);
    {
        auto& table = owner.getPeerSlots();
        const std::lock_guard<std::mutex> lock (table.getMutex());
        for (int slot = 1; slot <= slotCount; ++slot)
            if (auto* peer = table.slotLocked (slot))
            {
                if (peer->mainMixer != nullptr)
                    peer->mainMixer->active.store (false);
                for (auto& stream : peer->streamMixers)
                    if (stream.mixer != nullptr)
                        stream.mixer->active.store (false);
            }
    }

    engine::logToDiagnostics (t + "teardownEngine EXIT");
}

void ConnectivityService::rearm()
{
    if (shuttingDown.exchange (false))
        relayCache = makeRelayCache();
    brokerAbort.clear();
    lanDialer.rearm();
    for (auto& deadline : pairingDeadline)
        deadline.store (0);
}

void ConnectivityService::discardWarmOffer()
{
    takeWarmOffer();
}

std::unique_ptr<PeerLink> ConnectivityService::takeWarmOffer()
{
    ++warmGeneration;
    warmGathering = false;
    warmOffer.clear();
    warmCredentialsAtMs = 0;
    return std::move (warmTransport);
}

void ConnectivityService::resetLinksTogether (std::vector<std::unique_ptr<PeerLink>> links)
{
    // Each link's close waits for its peer, its callbacks and its pipeline, each step bounded; on a starved
    // machine those bounds are reached. Closed one after another they would add up to minutes while the host
    // waits for the project to close; closed side by side the host waits for the slowest one only.
    std::vector<std::thread> closers;
    for (auto& link : links)
    {
        try
        {
            closers.emplace_back ([gone = std::move (link)]() mutable { gone.reset(); });
        }
        catch (const std::system_error&)
        {
            link.reset(); // no thread to spare: this one closes here
        }
    }
    for (auto& closer : closers)
        closer.join();
}

} // namespace kestrove::rewrite
