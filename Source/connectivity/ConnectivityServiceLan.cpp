// Pairing on the local network: discovery, the signal listener, turning LAN off and the LAN pairings' lifetime.

#include "connectivity/ConnectivityService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/Environment.h"
#include "engine/rtc/SignalSession.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>

namespace kestrove::rewrite
{

ConnectivityService::LanPairing::~LanPairing()
{
    quiesce();
    const std::lock_guard<std::mutex> lock (readerJoinMutex);
    if (reader.joinable())
        reader.detach();
}

void ConnectivityService::LanPairing::quiesce()
{
    stop.store (true);
    if (auto current = std::atomic_load (&session))
        current->close();
    // The thread is taken out under the lock and joined outside it: the reader may quiesce its own pairing
    // while the owner does, and must not wait for a lock its joiner holds.
    std::thread ending;
    {
        const std::lock_guard<std::mutex> lock (readerJoinMutex);
        if (reader.joinable() && reader.get_id() != std::this_thread::get_id())
            ending = std::move (reader);
    }
    if (ending.joinable())
        ending.join();
    std::atomic_store (&session, std::shared_ptr<engine::SignalSession>());
}

void ConnectivityService::quiesceLanPairings()
{
    std::vector<std::unique_ptr<LanPairing>> ending;
    {
        const std::lock_guard<std::mutex> lock (lanMutex);
        for (auto* list : { &seatedLanPairings, &pendingLanRequests })
        {
            for (auto& pairing : *list)
                ending.push_back (std::move (pairing));
            list->clear();
        }
    }
    // Outside the lock: a reader's last message handler may take it before it sees `stop`.
    for (auto& pairing : ending)
        pairing->quiesce();
}

std::vector<std::unique_ptr<ConnectivityService::LanPairing>> ConnectivityService::endSlotLanPairings (unsigned slot)
{
    std::vector<std::unique_ptr<LanPairing>> ending;
    {
        const std::lock_guard<std::mutex> lock (lanMutex);
        for (auto* list : { &seatedLanPairings, &pendingLanRequests })
            for (auto it = list->begin(); it != list->end();)
            {
                if ((*it)->slot != (int) slot)
                {
                    ++it;
                    continue;
                }
                // Nobody else may finish it now: not a refusal, not an accept, not its own reader.
                (*it)->settled.store (true);
                ending.push_back (std::move (*it));
                it = list->erase (it);
            }
    }
    // Outside the lock: a reader's last message handler may take it before it sees `stop`.
    const auto t = tag() + "teardownSlot " + juce::String (slot);
    for (auto& pairing : ending)
    {
        pairing->quiesce();
        if (pairing->dialAttemptId == 0)
            continue;
        engine::logToDiagnostics (t + ": LAN pairing '" + pairing->peerName +
                                  "' quiesced (reader joined) ahead of its transport");
        finishDialAttempt (pairing->dialAttemptId);
    }
    return ending;
}

//==============================================================================================================
// Discovery and the signal listener.

namespace
{
constexpr const char* lanDisabledLine =
    "LAN-DISCOVERY: disabled by setting - not advertising and not listening; pairing is code or paste-link only";

ConnectivityService::LanPeerId freshLanPeerId()
{
    const juce::Uuid uuid;
    ConnectivityService::LanPeerId id {};
    std::copy (uuid.getRawData(), uuid.getRawData() + id.size(), id.begin());
    return id;
}

bool isZero (const ConnectivityService::LanPeerId& id)
{
    return std::all_of (id.begin(), id.end(), [] (std::uint8_t b) { return b == 0; });
}
} // namespace

bool ConnectivityService::isLanAllowed() const
{
    return seams.lanAllowed && seams.lanAllowed();
}

ConnectivityService::LanPeerId ConnectivityService::getLanPeerId() const
{
    const std::lock_guard<std::mutex> lock (slotMutex);
    return lanPeerId;
}

void ConnectivityService::applyLanDiscoverySetting (const juce::String& name)
{
    advertisedName = name;
    if (isLanAllowed())
        startOrRestartLanDiscovery();
    else if (owner.isLanAutoConnectEnabled())
        engine::logToDiagnostics (juce::String ("LAN-DISCOVERY: disabled by the environment (") +
                                  engine::lanEnvironmentVariable + "=" + engine::lanEnvironmentOff +
                                  ") - not advertising and not listening; pairing is code or paste-link only");
    else
        engine::logToDiagnostics (lanDisabledLine);
}

void ConnectivityService::onDisplayNameChanged (const juce::String& name)
{
    advertisedName = name;
    if (beaconSocket.isRunning())
        startOrRestartLanDiscovery();
}

void ConnectivityService::startOrRestartLanDiscovery()
{
    if (shuttingDown.load() || ! isLanAllowed())
        return;
    ensureLanListener();

    auto id = getLanPeerId();
    if (isZero (id))
        id = freshLanPeerId();

    beaconSocket.stop();
    beaconSocket.beacon.peerId = id;
    beaconSocket.beacon.nonce = lanInstanceNonce;
    beaconSocket.beacon.signalPort = (std::uint16_t) signalListener.getPort();
    beaconSocket.beacon.name =
        advertisedName.isNotEmpty() ? advertisedName : juce::String (engine::LanBeacon::defaultName);
    beaconSocket.onNewPeer = [] (const engine::DiscoveredPeer& peer)
    {
        engine::logToDiagnostics ("LAN-DISCOVERY: new peer '" + peer.name + "' " + peer.address + ":" +
                                  juce::String (peer.port));
    };
    beaconSocket.start();
}

void ConnectivityService::ensureLanListener()
{
    if (shuttingDown.load() || ! isLanAllowed() || signalListener.isListening())
        return;
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        if (isZero (lanPeerId))
            lanPeerId = freshLanPeerId();
    }
    // The listener is stopped before the service goes (teardown or destruction), so its callback never outlives it.
    signalListener.onAccept = [this] (std::shared_ptr<engine::SignalSession> session)
    { onLanAccepted (std::move (session)); };
    if (! signalListener.start())
        engine::logToDiagnostics (tag() + "LAN signal listener could not listen - beacons advertise port 0");
}

void ConnectivityService::stopLanNetworking()
{
    beaconSocket.stop();
    signalListener.stop();

    // Requests that wait for the user's consent end: their prompts are withdrawn.
    std::vector<std::unique_ptr<LanPairing>> ending;
    {
        const std::lock_guard<std::mutex> lock (lanMutex);
        for (auto& pairing : pendingLanRequests)
            ending.push_back (std::move (pairing));
        pendingLanRequests.clear();
    }
    for (auto& pairing : ending)
    {
        pairing->quiesce();
        expireLanConsent (*pairing);
    }
}

void ConnectivityService::stopLanThreads()
{
    beaconSocket.stop();
    signalListener.stop();
    lanDialer.stopAll();
}

} // namespace kestrove::rewrite
