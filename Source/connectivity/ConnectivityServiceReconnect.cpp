// Getting a kept lane's person back on the same slot (a LAN re-dial or a new broker invite), and the one relay
// retry of a LAN dial whose link never opened.

#include "connectivity/ConnectivityService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>

namespace kestrove::rewrite
{

// Answers true when an attempt is running or has just begun, not when the peer is back. The lane
// state picks the way: a LAN lane is dialled again, any other offline lane gets a fresh broker
// invite if one can be published.
bool ConnectivityService::requestReconnect (unsigned slot)
{
    // A link that is not flagged dead may still be opening, and the teardown below would cut it
    // off. A dead one may be replaced.
    if (! isSlot (slot) || ! isPresent (slot) || isPeerConnected (slot) ||
        (hasLink (slot) && ! deadLink[indexOf (slot)].load()))
        return false;
    {
        // Pruning comes first, or an expired dial record would keep answering that an attempt is
        // under way. While a current record exists, a repeated request starts no second dial.
        const std::lock_guard<std::mutex> lock (slotMutex);
        pruneStaleDialAttempts();
        for (const auto& dial : dialAttempts)
            if (dial.slot == (int) slot)
                return true;
    }

    const auto state = getLaneState (slot);
    if (state == laneNone)
        return false;
    noteLaneAttempt (slot, attemptBegin);
    owner.openCaptureGate ("reconnecting a lane");

    if (state == laneLanRedial)
    {
        // Passing false drops only the link. The lane keeps its name, LAN route and peer id, which
        // are read just below.
        teardownSlot (slot, false);
        LanRoute target;
        LanPeerId peerId {};
        {
            const std::lock_guard<std::mutex> lock (slotMutex);
            target = lanRoutes[indexOf (slot)];
            peerId = lanPeerIds[indexOf (slot)];
        }
        const auto name = laneNameOf (slot);
        // This may also replace peerId with the id in the newer beacon, so it has to run before
        // the attempt is registered under that id.
        target = currentLanRouteOf (target, peerId, name);
        noteLaneAttempt (slot, attemptDialling);
        // Registered before the ICE configuration is asked for, because that step may be parked.
        // Until it runs, this record is what stops a second dial to the slot.
        const auto attemptId = registerDialAttempt (peerId, target.host, target.port, (int) slot);
        withTransportIce ([this, target, name, slot, peerId, attemptId] (const engine::IceConfig& ice)
                          { dialLanPeer (target.host, target.port, name, slot, ice, false, peerId, attemptId); },
                          [this, slot, name, attemptId]
                          {
                              bool abandonedByService = false;
                              {
                                  // The flag has to be read before finishDialAttempt erases the
                                  // record. If the record has already expired, the dial counts as
                                  // not abandoned and its failure is reported.
                                  const std::lock_guard<std::mutex> lock (slotMutex);
                                  for (const auto& dial : dialAttempts)
                                      if (dial.attemptId == attemptId)
                                          abandonedByService = dial.abandoned;
                              }
                              finishDialAttempt (attemptId);
                              markLaneAttemptFailed (slot);
                              // A dial that abandonPendingPairings gave up is no news to the user,
                              // so only other failures are announced.
                              if (! abandonedByService && ! shuttingDown.load() && owner.onReconnectFailed)
                                  owner.onReconnectFailed (name);
                          });
        return true;
    }

    if (state == laneOfflineCanRepublish)
    {
        teardownSlot (slot, false);
        if (brokerHostPublish (slot))
            return true;
    }
    // Reached when the invite could not be published and when the lane has no way back at all. It
    // moves the lane from laneStarted to laneFailed.
    markLaneAttemptFailed (slot);
    return false;
}

// When no beacon fits or the best one says nothing new, last comes back and peerId stays
// untouched. Otherwise both the returned route and peerId come from the same beacon.
ConnectivityService::LanRoute ConnectivityService::currentLanRouteOf (const LanRoute& last, LanPeerId& peerId,
                                                                      const juce::String& name) const
{
    // A listener takes a new ephemeral port each time it starts, and a restarted instance also draws a new LAN
    // peer id, so the last route only holds while the person's plug-in kept running. Their beacon says where
    // they are now: the same id, or the same name from the same address. When several beacons fit (the old
    // one is still remembered for a while after the person restarted), the one heard last wins.
    const bool knownId = std::any_of (peerId.begin(), peerId.end(), [] (std::uint8_t b) { return b != 0; });
    const auto wanted = name.trim();
    const auto freshSince = juce::Time::currentTimeMillis() - engine::LanPeerRegistry::defaultTtlMs;
    const engine::DiscoveredPeer* best = nullptr;
    const auto peers = lanRegistry.snapshot();
    for (const auto& peer : peers)
    {
        // A beacon without a port gives nothing to dial, and one older than the registry's
        // lifetime may describe a listener that has gone.
        if (peer.port == 0 || peer.lastSeenMs < freshSince)
            continue;
        const bool sameId = knownId && peer.peerId == peerId;
        // The port is left out of the comparison because a restart changes it. The address must
        // match as well as the name, so a namesake on another machine is not dialled.
        const bool samePerson =
            wanted.isNotEmpty() && peer.address == last.host && peer.name.trim().equalsIgnoreCase (wanted);
        // On equal times the beacon met first stays. The pointer leads into peers, the local
        // snapshot, so it holds until the return.
        if ((sameId || samePerson) && (best == nullptr || peer.lastSeenMs > best->lastSeenMs))
            best = &peer;
    }
    if (best == nullptr || (best->address == last.host && (int) best->port == last.port && best->peerId == peerId))
        return last;

    engine::logToDiagnostics (tag() + "reconnect: '" + name + "' now listens on " + best->address + ":" +
                              juce::String (best->port) + " (their latest beacon) - dialling there, not " + last.host +
                              ":" + juce::String (last.port));
    peerId = best->peerId;
    return { best->address, (int) best->port };
}

// True means that the retry is queued and startTurnRetryDial will end or continue the dial record.
// False means nothing was started and the record is still the caller's to finish.
bool ConnectivityService::maybeStartTurnRetryDial (unsigned slot, const juce::String& host, int port,
                                                   const juce::String& name, std::uint64_t dialAttemptId)
{
    if (! isSlot (slot) || shuttingDown.load() || host.isEmpty() || port < 1)
        return false;
    const auto origin = seams.cloudOrigin();
    const auto bearer = owner.getAccountCredentials().bearerCredential();
    if (! seams.cloudAccess() || turnRetried[indexOf (slot)] || origin.isEmpty())
        return false;

    // Set before the job is queued, so a second failure notice during the fetch cannot queue
    // another retry.
    turnRetried[indexOf (slot)] = true;
    ensureBrokerTransport();
    // Carried through the job so that startTurnRetryDial can drop a result that arrives after the
    // broker generation has moved on.
    const auto generation = brokerGeneration.load();
    LanPeerId peerId {};
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        peerId = lanPeerIds[indexOf (slot)];
        slotViaRelayRetry[indexOf (slot)] = true;
    }
    engine::logToDiagnostics (tag() + "LAN dial to '" + name + "' on slot " + juce::String (slot) +
                              " never connected - retrying once through the cloud's relays");

    // The request ends early once teardown sets the abort flag; the pool is drained before the service goes.
    engine::HttpTransport transport =
        [relay = seams.relayRequest, abort = brokerAbort.predicate()] (const engine::HttpRequest& request)
    { return relay (request, [abort] { return abort (0); }); };
    queueBrokerJob (
        [this, slot, host, port, name, peerId, dialAttemptId, generation, origin, bearer,
         transport] (const std::function<bool (int)>&)
        {
            // The fetch may block, so it runs in the queued job. Only its result is posted back,
            // and the dial starts from there.
            const auto fetched = fetchRelayCredentials (origin, bearer, true, transport);
            post ([this, slot, host, port, name, peerId, dialAttemptId, generation, fetched]
                  { startTurnRetryDial (slot, host, port, name, peerId, dialAttemptId, generation, fetched); });
        });
    return true;
}

void ConnectivityService::startTurnRetryDial (unsigned slot, const juce::String& host, int port,
                                              const juce::String& name, const LanPeerId& peerId,
                                              std::uint64_t dialAttemptId, std::uint64_t generation,
                                              const engine::RelayFetchResult& fetched)
{
    if (brokerGeneration.load() != generation || shuttingDown.load() || ! fetched.succeeded())
    {
        // The record must go here, or requestReconnect would keep answering that a dial is under
        // way until the record expires. An id of zero has no record to remove.
        if (dialAttemptId != 0)
            finishDialAttempt (dialAttemptId);
        return;
    }
    // Together these take an idle or failed lane through laneStarted to laneProgressing. A lane
    // already progressing is left as it is.
    noteLaneAttempt (slot, attemptBegin);
    noteLaneAttempt (slot, attemptDialling);
    engine::IceConfig ice;
    ice.turnServers = fetched.ice.turnServers;
    dialLanPeer (host, port, name, slot, ice, true, peerId, dialAttemptId);
}

} // namespace kestrove::rewrite
