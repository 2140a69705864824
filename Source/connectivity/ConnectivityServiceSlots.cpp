// Peer slots and lanes: choosing a slot for a pairing, bringing its link up, gating it, tearing it down while
// keeping its lane offline or releasing it, reaping and abandoning half-open attempts, the reconnect attempt
// state, the lane questions of the user interface and kept lanes restored from the project.

#include "connectivity/ConnectivityService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/rtc/SignalBlob.h"
#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrove::rewrite
{

namespace
{
constexpr std::uint8_t audioStreamType = engine::streamTypeByte (engine::StreamType::audio);

// Infinity and NaN both become 0 rather than the maximum, since a plain clamp would let NaN
// through. A value of -5 gives 0, and one above maxCrossfadeMs gives maxCrossfadeMs.
float clampedCrossfade (float milliseconds)
{
    return std::isfinite (milliseconds) ? juce::jlimit (0.0f, PluginProcessor::maxCrossfadeMs, milliseconds) : 0.0f;
}
} // namespace

//==============================================================================================================
// What a slot is now.

PeerLink* ConnectivityService::linkOf (unsigned slot)
{
    if (! isSlot (slot))
        return nullptr;
    // The lock covers only the lookup. The returned pointer does not keep the link alive once
    // installSlotLink or teardownSlot takes it out of the table.
    const std::lock_guard<std::mutex> lock (transportsMutex);
    return transports[indexOf (slot)].get();
}

bool ConnectivityService::hasLink (unsigned slot)
{
    return linkOf (slot) != nullptr;
}

bool ConnectivityService::isLinkOpen (unsigned slot)
{
    if (! isSlot (slot))
        return false;
    // The question is put to the link under the lock, because a link has to be moved out of the
    // table under this same mutex before it is destroyed.
    const std::lock_guard<std::mutex> lock (transportsMutex);
    const auto& link = transports[indexOf (slot)];
    return link != nullptr && link->isOpen();
}

// Zero is also the answer for a missing or unopened link, so it does not prove that something was
// just received.
std::int64_t ConnectivityService::getLinkQuietMs (unsigned slot)
{
    if (! isSlot (slot))
        return 0;
    const std::lock_guard<std::mutex> lock (transportsMutex);
    const auto& link = transports[indexOf (slot)];
    return link != nullptr && link->isOpen() ? link->quietMs() : 0;
}

bool ConnectivityService::isPresent (unsigned slot)
{
    return isSlot (slot) && owner.getPeerSlots().withSlot ((int) slot, [] (engine::PeerSlot&) {});
}

// A slot that is out of range or absent counts as not connected.
bool ConnectivityService::isPeerConnected (unsigned slot)
{
    bool live = false;
    if (isSlot (slot))
        owner.getPeerSlots().withSlot ((int) slot, [&live] (engine::PeerSlot& peer) { live = peer.live.load(); });
    return live;
}

// Returns the value from before the exchange. teardownSlot relies on that to lower the connected
// count once for each connection, however often it runs.
bool ConnectivityService::setPeerConnected (unsigned slot, bool connected)
{
    bool was = false;
    if (isSlot (slot))
        owner.getPeerSlots().withSlot ((int) slot,
                                       [&] (engine::PeerSlot& peer) { was = peer.live.exchange (connected); });
    return was;
}

// A name or a single stored chunk is enough to keep a lane. Callers use the answer to decide
// whether a teardown may release the slot.
bool ConnectivityService::isLaneKept (unsigned slot)
{
    bool kept = false;
    if (isSlot (slot))
        owner.getPeerSlots().withSlot (
            (int) slot, [&kept] (engine::PeerSlot& peer)
            { kept = peer.displayName.isNotEmpty() || (peer.store != nullptr && peer.store->getEntryCount() > 0); });
    return kept;
}

// An invalid slot counts as engaged too, so callers that reap or cancel attempts leave it alone.
bool ConnectivityService::isSlotEngaged (unsigned slot)
{
    if (! isSlot (slot) || isLinkOpen (slot) || isPeerConnected (slot))
        return true;
    {
        // A LAN slot is engaged even before its link opens, so the half-open sweep, the reclaim
        // and reapFailedPairing pass over it.
        const std::lock_guard<std::mutex> lock (slotMutex);
        if (route[indexOf (slot)] == routeLan)
            return true;
    }
    return hostInviteSlot.load() == (int) slot || (heldJoin.active && heldJoin.slot == (int) slot);
}

// Half-open means a link that never became a peer on a lane with nothing worth keeping. Only such
// slots may be swept or reclaimed for someone else.
bool ConnectivityService::isHalfOpen (unsigned slot)
{
    return isPresent (slot) && hasLink (slot) && ! isSlotEngaged (slot) && ! isLaneKept (slot);
}

// Looks for a seat without changing anything, unlike acquirePeerSlot, which may tear slots down on
// its way.
bool ConnectivityService::hasFreeSeat()
{
    // With five slots, four connected peers still pass and five do not.
    if (owner.getConnectedPeerCount() > slotCount - 1)
        return false;
    for (unsigned slot = 1; slot <= (unsigned) slotCount; ++slot)
    {
        if (! isPresent (slot))
            return true;
        // A slot that only carries an unfinished pairing is not held, so it counts as a free seat.
        const bool held = isLaneKept (slot) || isPeerConnected (slot) || hostInviteSlot.load() == (int) slot ||
                          (heldJoin.active && heldJoin.slot == (int) slot);
        if (! held)
            return true;
    }
    return false;
}

//==============================================================================================================
// Choosing a slot.

unsigned ConnectivityService::takeSlot (unsigned slot, unsigned flags)
{
    // Read before slotMutex is taken, so the two locks are not nested here. Without
    // flagExpectLaneName it stays empty and wipes the expectation of an earlier attempt.
    juce::String laneName;
    if ((flags & flagExpectLaneName) != 0)
        owner.getPeerSlots().withSlot ((int) slot,
                                       [&laneName] (engine::PeerSlot& peer) { laneName = peer.displayName; });

    const std::lock_guard<std::mutex> lock (slotMutex);
    expectedNames[indexOf (slot)] = laneName;
    // The start time is the age by which reclaimOldestHalfOpen ranks attempts.
    attemptStartedMs[indexOf (slot)] = now();
    return slot;
}

// Tries the preferred lane, then an unused primary slot, then a fresh slot, reclaiming a half-open
// one if the table is full. Returns 0 after signalling why there is no seat. The slot can differ
// from the preferred one, so callers have to compare.
unsigned ConnectivityService::acquirePeerSlot (unsigned preferredSlot, unsigned flags)
{
    // A preferred lane whose link is still alive is not taken over. The search goes on as if no
    // preference had been given.
    if (isSlot (preferredSlot) && isPresent (preferredSlot))
    {
        if (! hasLink (preferredSlot))
            return takeSlot (preferredSlot, flags);
        if (deadLink[indexOf (preferredSlot)].load())
        {
            // The lane is kept, so its name and chunks are still there for the person being
            // invited back.
            teardownSlot (preferredSlot, false);
            return takeSlot (preferredSlot, flags);
        }
    }

    // Dead attempts are cleared out before the table is judged full, otherwise they could cost a
    // live half-open attempt its slot.
    for (unsigned slot = 1; slot <= (unsigned) slotCount; ++slot)
        if (deadLink[indexOf (slot)].load() && isHalfOpen (slot))
        {
            engine::logToDiagnostics (tag() + "sweeping dead never-named ghost on slot " + juce::String (slot));
            teardownSlot (slot, true);
        }

    if (owner.getConnectedPeerCount() > slotCount - 1)
    {
        fireSessionFull();
        return 0;
    }

    // The primary slot is not freed by teardownSlot, so it is reused here instead of through
    // allocation. If it is named or holds chunks, it belongs to someone and a newcomer must not
    // get it.
    const auto primary = (unsigned) owner.getPrimaryPeerSlot();
    if (isSlot (primary) && ! hasLink (primary) && ! isLaneKept (primary))
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        attemptStartedMs[indexOf (primary)] = now();
        return primary;
    }

    // A half-open attempt is given up only when no table entry is left. Its release is what makes
    // the allocation below possible.
    if (owner.getPeerSlots().getSlotCount() >= slotCount)
        if (const auto reclaimed = reclaimOldestHalfOpen(); reclaimed != 0)
            teardownSlot (reclaimed, true);

    if (const auto slot = allocateFreshSlot(); slot != 0)
        return slot;

    // The two signals tell apart a session full of connected peers and a table filled by other
    // lanes, such as kept ones that are offline.
    if (owner.getConnectedPeerCount() > slotCount - 1)
        fireSessionFull();
    else
        firePeerLanesFull();
    return 0;
}

// Only chooses and logs; the caller does the teardown. With starts of 4000 on slot 2 and 1500 on
// slots 3 and 5, it returns 3. It returns 0 when nothing is half-open.
unsigned ConnectivityService::reclaimOldestHalfOpen()
{
    // Tearing down the primary slot would free no table entry, so choosing it would gain nothing.
    const auto primary = (unsigned) owner.getPrimaryPeerSlot();
    unsigned oldest = 0;
    std::int64_t oldestStart = std::numeric_limits<std::int64_t>::max();
    for (unsigned slot = 1; slot <= (unsigned) slotCount; ++slot)
    {
        if (slot == primary || ! isHalfOpen (slot))
            continue;
        std::int64_t started = 0;
        {
            const std::lock_guard<std::mutex> lock (slotMutex);
            started = attemptStartedMs[indexOf (slot)];
        }
        // Strictly older only: on equal start times the lower slot, met first, stays chosen.
        if (started < oldestStart)
        {
            oldest = slot;
            oldestStart = started;
        }
    }

    if (oldest != 0)
        engine::logToDiagnostics (tag() + "registry exhausted by half-open attempts - reclaiming the oldest (slot " +
                                  juce::String (oldest) + ", age " + juce::String (now() - oldestStart) + " ms)");
    return oldest;
}

// Allocates and prepares a slot in the table's callback, then attaches its store and starts its
// mixer thread. Returns 0 when the table has no slot to give.
unsigned ConnectivityService::allocateFreshSlot()
{
    auto& table = owner.getPeerSlots();
    engine::PlaybackMixer* mixer = nullptr;
    // The mixer is prepared before the audio thread can render it: a prepare resets what a render is using.
    const int slot = table.allocateSlot (
        [&] (engine::PeerSlot& peer)
        {
            owner.configurePeerSlotPlayback (peer);
            mixer = peer.mainMixer.get();
            if (mixer != nullptr)
            {
                const double rate = owner.recordedOrCurrentSampleRate();
                // A sample rate that is not yet known comes back as zero or less, and the mixer is
                // then prepared with the fallback rate.
                mixer->prepare ((std::uint32_t) peer.slotId, 0, audioStreamType,
                                rate > 0.0 ? rate : fallbackSampleRate);
            }
        });
    if (! isSlot ((unsigned) slot))
        return 0;

    owner.getProjectCache().attachPeerStore (slot);

    // A slot's mixers live until the slot is retired by epoch, so the pointer stays good outside the lock.
    if (mixer != nullptr && ! mixer->isThreadRunning())
        mixer->startThread();

    // Without a start time of its own the new slot would be ranked by the attempt that last used
    // this number.
    const std::lock_guard<std::mutex> lock (slotMutex);
    attemptStartedMs[indexOf ((unsigned) slot)] = now();
    return (unsigned) slot;
}

//==============================================================================================================
// Bringing a link up.

void ConnectivityService::attachSlotGossip (engine::PeerSlot& peerSlot)
{
    const auto slot = (unsigned) peerSlot.slotId;
    if (! isSlot (slot) || peerSlot.store == nullptr)
        return;
    // The gossip is built on a reference to the store. This copy of the pointer ends up in
    // gossipStores and keeps the store alive as long as the gossip needs it.
    auto store = peerSlot.store;
    auto fresh = std::make_unique<engine::ChunkGossip> (owner.getOwnStore(), *store, (std::uint32_t) slot,
                                                        owner.getSendPausedFlag());
    fresh->setFileFetchBudget (&fileFetchBudget);
    auto replaced = std::move (gossips[indexOf (slot)]);
    gossips[indexOf (slot)] = std::move (fresh);
    gossipStores[indexOf (slot)] = std::move (store);
    // The new store counts as not looked at yet, whatever generation was noted for the one before
    // it.
    storeGenerationSeen[indexOf (slot)].store (unseenGeneration);
}

// Prepares the session authority, makes sure the slot has a gossip, then builds, wires and
// installs the link. The returned pointer is owned by the transports table and goes with the
// slot's teardown.
PeerLink* ConnectivityService::bringUpSlotTransport (unsigned slot, bool offerer,
                                                     std::function<void (juce::String)> onLocalDescription,
                                                     engine::IceConfig ice, Intent intent, bool authorityFlag)
{
    // Throwing instead of returning null lets callers use the result unchecked, provided that they
    // catch and tear the slot down.
    if (! isSlot (slot))
        throw std::runtime_error ("peer slot outside 1..5");

    prepareSessionAuthority (slot, intent, authorityFlag);

    // A teardown that kept the lane leaves its gossip in place, and that one is used again. Only a
    // slot without one gets a new gossip.
    if (gossips[indexOf (slot)] == nullptr)
        owner.getPeerSlots().withSlot ((int) slot, [this] (engine::PeerSlot& peer) { attachSlotGossip (peer); });

    acquireRtcLifecycleOnce();
    auto link = seams.makeLink (offerer, ice);
    auto* built = link.get();

    // Only computed here. installSlotLink stores it together with the link, so the number and the
    // link change as one.
    const auto generation = linkGenerations[indexOf (slot)].load() + 1;
    // Wired before it is installed: no callback of the new link can run before negotiation starts, and the
    // generation it carries is the one installed with it.
    wireLink (slot, *built, generation, std::move (onLocalDescription));
    installSlotLink (slot, std::move (link), generation);
    // A new link starts with its one relay retry unused.
    turnRetried[indexOf (slot)] = false;
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        // Replaces an earlier LAN mark. Until the route is set to routeLan again, getLaneState
        // will not offer a LAN re-dial for this slot.
        route[indexOf (slot)] = routeInternet;
    }
    return built;
}

void ConnectivityService::installSlotLink (unsigned slot, std::unique_ptr<PeerLink> link, std::uint64_t generation)
{
    // The old link is moved out under the lock but destroyed after it is released, so a callback
    // still waiting for transportsMutex cannot block its destruction.
    std::unique_ptr<PeerLink> previous;
    {
        const std::lock_guard<std::mutex> lock (transportsMutex);
        previous = std::move (transports[indexOf (slot)]);
        transports[indexOf (slot)] = std::move (link);
        // Stored under the same lock as the link, so a reader holding transportsMutex, such as
        // takeTrafficDeltas, sees a matching pair.
        linkGenerations[indexOf (slot)].store (generation);
    }
    if (previous != nullptr)
    {
        // The sender knows the link by its pointer and has to forget it before the link is
        // destroyed.
        owner.getChunkSender().removePeer (previous.get());
        previous.reset();
    }

    // Both flags described the previous link. A leftover dead mark would let acquirePeerSlot tear
    // the new link down.
    deadLink[indexOf (slot)].store (false);
    connectedOnce[indexOf (slot)].store (false);
    resetReceiveState (slot);
}

// The generation is captured by value in the message and state callbacks, so the handlers can tell
// a late event of a replaced link from one of the current link.
void ConnectivityService::wireLink (unsigned slot, PeerLink& link, std::uint64_t generation,
                                    std::function<void (juce::String)> onLocalDescription)
{
    link.onMessage = [this, slot, generation] (const juce::MemoryBlock& message)
    { onPeerMessage (slot, message, generation); };
    link.onOpen = [this, slot, generation] { handlePeerConnected (slot, generation); };
    link.onClosed = [this, slot, generation] { handlePeerDisconnected (slot, generation); };
    link.onFailed = [this, slot, generation] { handlePeerDisconnected (slot, generation); };
    // No generation is captured here, because the slot's gossip is looked up afresh on each call
    // and pumps whatever it is connected to.
    link.onWritable = [this, slot]
    {
        if (shuttingDown.load())
            return;
        if (auto* gossip = gossips[indexOf (slot)].get())
        {
            // Queued serve work gets the room on the link first, and the index dump takes what is
            // left.
            gossip->servePump();
            gossip->pumpIndexDump();
        }
    };
    if (onLocalDescription)
    {
        // The handler captures the processor, not this service or the link. The event it posts
        // carries its own copy of the callback and the blob.
        auto& processor = owner;
        link.onGatheredDescription =
            [&processor, deliver = std::move (onLocalDescription)] (const std::string& sdp, const std::string& type)
        {
            // Library thread: only the encoding happens here, the pairing flow gets it on the message thread.
            auto blob = engine::encodeSignalBlob (type, sdp.data(), sdp.size());
            processor.deliverMessageThreadEvent ([deliver, blob] { deliver (blob); });
        };
    }
}

// Runs for each new link and again at teardown, so counts and the hello mark belong to one
// connection only.
void ConnectivityService::resetReceiveState (unsigned slot)
{
    const auto i = indexOf (slot);
    receivedCount[i].store (0);
    helloReceived[i].store (false);
    peerLossless[i].store (false);
    peerFigures[i].reset();
}

//==============================================================================================================
// Gating.

void ConnectivityService::applyPeerGating (unsigned slot)
{
    if (! isSlot (slot))
        return;
    const bool send = sendAllowed[indexOf (slot)].load();
    // Both the general switch and the slot's own permission must be on. A slot that is allowed
    // still receives nothing while the general switch is off.
    const bool receive = receiveEnabled.load() && receiveAllowed[indexOf (slot)].load();

    if (auto* gossip = gossips[indexOf (slot)].get())
    {
        // The gossip and the chunk sender are separate ways out to the peer, so a change has to
        // reach both. The sender is told below.
        gossip->setSendEnabled (send);
        gossip->setReceiveEnabled (receive, now());
    }

    engine::logToDiagnostics ("XFER: applyPeerGating slot " + juce::String (slot) + " send=" + (send ? "1" : "0") +
                              " recv=" + (receive ? "1" : "0"));

    const std::lock_guard<std::mutex> lock (transportsMutex);
    if (auto* link = transports[indexOf (slot)].get())
        owner.getChunkSender().setOfferAllowed (link, send);
}

// The choice is stored first and then applied, so it is remembered even when the slot has neither
// a gossip nor a link yet.
void ConnectivityService::setSendAllowed (unsigned slot, bool allowed)
{
    if (! isSlot (slot))
        return;
    sendAllowed[indexOf (slot)].store (allowed);
    applyPeerGating (slot);
}

void ConnectivityService::setReceiveAllowed (unsigned slot, bool allowed)
{
    if (! isSlot (slot))
        return;
    receiveAllowed[indexOf (slot)].store (allowed);
    applyPeerGating (slot);
}

bool ConnectivityService::isSendAllowed (unsigned slot) const
{
    // A slot out of range reports the default, which is allowed; isReceiveAllowed does the same.
    return ! isSlot (slot) || sendAllowed[indexOf (slot)].load();
}

bool ConnectivityService::isReceiveAllowed (unsigned slot) const
{
    return ! isSlot (slot) || receiveAllowed[indexOf (slot)].load();
}

// The permissions of the single slots are not touched, so switching reception on again brings back
// each slot's own choice.
void ConnectivityService::setReceiveEnabled (bool enabled)
{
    receiveEnabled.store (enabled);
    for (unsigned slot = 1; slot <= (unsigned) slotCount; ++slot)
        applyPeerGating (slot);
}

//==============================================================================================================
// Tearing down.

void ConnectivityService::resetLaneState (unsigned slot)
{
    if (! isSlot (slot))
        return;
    const auto i = indexOf (slot);
    {
        // The order is slotMutex first and the table's mutex inside it, as in getKeptLanes. Taking
        // them the other way round elsewhere could deadlock.
        const std::lock_guard<std::mutex> lock (slotMutex);
        auto& table = owner.getPeerSlots();
        {
            // Whoever sits on the slot next is someone else, even under the same name.
            const std::lock_guard<std::mutex> tableLock (table.getMutex());
            if (auto* peer = table.slotLocked ((int) slot))
            {
                peer->displayName.clear();
                peer->helloName.clear();
            }
            table.markVacatedLocked ((int) slot);
        }
        lastSeenMs[i] = 0;
        route[i] = routeNone;
        lanRoutes[i] = {};
        lanPeerIds[i] = {};
        expectedNames[i].clear();
        pairingStates[i] = pairingIdle;
    }
    {
        const std::lock_guard<std::mutex> lock (helloNameMutex);
        helloNames[i].clear();
    }
    // A block set against the last person must not hit the next one. The permissions go back to
    // allowed and are applied at once.
    sendAllowed[i].store (true);
    receiveAllowed[i].store (true);
    applyPeerGating (slot);
    {
        auto& digest = owner.getPeerDigestBook();
        const std::lock_guard<std::mutex> lock (digest.mutex);
        digest.slot ((int) slot) = {};
    }
    // This call takes the array index, while the next one takes the slot number.
    owner.setPeerOffset ((std::int32_t) i, 0.0);
    owner.clearPeerSoloMute (slot);
    laneAttempts[i].store (laneIdle);
    rateWindows[i] = {};
    {
        const std::lock_guard<std::mutex> lock (recentProjectsMutex);
        recentCloudProjects[i] = {};
        recentProjectNext[i] = 0;
    }
    // The lane's shared files go with it (a staged or saved copy stays where it was written): the next person
    // on this slot numbers their file streams from 1 again.
    owner.getAttachmentLedger().forgetPeerOffers (slot);
}

// Ends the slot's link and pairings in every case. Only with releaseSlot, and not for the primary
// slot, does it also wipe the lane and free the table entry. Otherwise name, route, store and
// gossip stay for a reconnect.
void ConnectivityService::teardownSlot (unsigned slot, bool releaseSlot)
{
    if (! isSlot (slot))
        return;
    const auto i = indexOf (slot);

    auto& authority = owner.getSessionAuthority();
    const auto generation = linkGenerations[i].load();
    authority.releaseSlot ((std::uint32_t) slot, generation);
    // The next generation is released as well, because bringUpSlotTransport prepares the authority
    // before the new number is stored. At generation 7, claims for both 7 and 8 are dropped.
    authority.releaseSlot ((std::uint32_t) slot, generation + 1);
    int joining = (int) slot;
    // Clears the joining mark only if it names this slot; a join on another slot is left running.
    joinSlot.compare_exchange_strong (joining, 0);

    // A request to release the primary slot still drops its link, but the lane and its table entry
    // stay.
    const bool destroying = releaseSlot && (int) slot != owner.getPrimaryPeerSlot();
    const auto t = tag() + "teardownSlot " + juce::String (slot);
    engine::logToDiagnostics (t + " ENTER (releaseSlot=" + (releaseSlot ? "1" : "0") +
                              ", destroying=" + (destroying ? "1" : "0") + ")");

    // The slot's signalling connections end with its link: a pairing left behind would later apply its offers and
    // candidates to the slot's next link, or tear that link down when it ends.
    auto lanPairings = endSlotLanPairings (slot);

    // This raw pointer holds for the whole teardown, since the gossip is destroyed only near the
    // end.
    auto* gossip = gossips[i].get();
    // The mixers are switched off early, so they are inactive well before the slot is handed back
    // to the table.
    if (destroying)
        owner.getPeerSlots().withSlot ((int) slot,
                                       [] (engine::PeerSlot& peer)
                                       {
                                           if (peer.mainMixer != nullptr)
                                               peer.mainMixer->active.store (false);
                                           for (auto& stream : peer.streamMixers)
                                               if (stream.mixer != nullptr)
                                                   stream.mixer->active.store (false);
                                       });

    engine::logToDiagnostics (t + " links.reset() begin (drains in-flight callbacks)");
    std::unique_ptr<PeerLink> link;
    {
        // Once moved out under the lock, the link can no longer be found through linkOf or reached
        // by a broadcast.
        const std::lock_guard<std::mutex> lock (transportsMutex);
        link = std::move (transports[i]);
    }
    // Once the link is out of the table no connect can hand it to the sender or the gossip again; both forget
    // it before it is destroyed, and dropping it from the gossip also drops the gossip's queued serve work.
    if (gossip != nullptr)
        gossip->setTransport (nullptr);
    if (link != nullptr)
        owner.getChunkSender().removePeer (link.get());
    // Destroyed without holding transportsMutex, because callbacks that are still finishing may
    // need it.
    link.reset();

    // A callback that was still running during the reset may have claimed the slot after the first
    // release, so it is released once more.
    authority.releaseSlot ((std::uint32_t) slot, generation);
    lanPairings.clear();

    // Late events and timers that carry the old number no longer match. From generation 7 the slot
    // goes to 8, and the next link brought up here carries 9.
    linkGenerations[i].fetch_add (1);
    connectedOnce[i].store (false);
    pairingDeadline[i].store (0);
    engine::logToDiagnostics (t + " links.reset() done");
    deadLink[i].store (false);
    if (gossip != nullptr)
        gossip->setTransport (nullptr);

    // The count goes down only if the peer was marked connected, so tearing down a half-open slot
    // or repeating the teardown does not lower it.
    if (setPeerConnected (slot, false))
        owner.removeConnectedPeer();
    resetReceiveState (slot);
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        expectedNames[i].clear();
    }
    // The next lane on this slot may come by a route that admits no identity: it must not inherit this one.
    setAdmittedIdentity (slot, {});

    // A kept lane is finished here. Its LAN route and peer id survive, which requestReconnect
    // depends on right after its own teardown.
    if (! destroying)
        return;

    // Runs while the gossip still exists, because the reset applies the restored permissions to
    // it.
    resetLaneState (slot);
    // The gossip goes before its store, since it works on a reference to that store.
    gossips[i].reset();
    gossipStores[i].reset();
    auto& table = owner.getPeerSlots();
    const std::lock_guard<std::mutex> lock (table.getMutex());
    // Freed last: until then the table cannot give this number to a new pairing whose state would
    // be wiped by the steps above.
    table.freeSlotLocked ((int) slot);
}

void ConnectivityService::releaseHostAttemptSlot (unsigned slot)
{
    failAttemptAfterRelease (slot, true);
}

// Tears down first and marks the failure second. On a released slot the state is idle by then and
// stays idle; on a kept lane with an attempt running it becomes laneFailed.
void ConnectivityService::failAttemptAfterRelease (unsigned slot, bool releaseHostSlot)
{
    teardownSlot (slot, ! isLaneKept (slot));
    markLaneAttemptFailed (slot);
    int host = (int) slot;
    if (releaseHostSlot)
        hostInviteSlot.compare_exchange_strong (host, 0);
}

// Deals with a pairing that failed before it became a peer. The caller passes the generation it
// was watching, and nothing happens if the slot has been given another link or has become engaged
// since.
void ConnectivityService::reapFailedPairing (unsigned slot, std::uint64_t generation)
{
    if (! isSlot (slot) || shuttingDown.load() || ! hasLink (slot) ||
        generation != linkGenerations[indexOf (slot)].load() || isSlotEngaged (slot))
        return;

    const auto i = indexOf (slot);
    const auto t = tag() + "reapFailedPairing slot " + juce::String (slot);
    if (isLaneKept (slot))
    {
        // The link is only flagged, not removed. requestReconnect and acquirePeerSlot accept a
        // slot whose link is dead and tear it down themselves.
        deadLink[i].store (true);
        // No new failure is announced if the link had connected or received something, or if this
        // service abandoned that very generation itself.
        const bool reported =
            connectedOnce[i].load() || receivedCount[i].load() > 0 || abandonedGeneration[i].load() == generation;
        auto line = t + ": lane is named/cached - kept offline (D61), nothing released, its dead link cleared so "
                        "Reconnect can re-arm it";
        if (! reported)
            line << " - the attempt seated here never connected, so the failure IS reported";
        engine::logToDiagnostics (line);
        if (reported)
            return;
        markLaneAttemptFailed (slot);
    }
    else
    {
        engine::logToDiagnostics (t + ": half-open pairing failed and was never a peer - releasing the slot");
        releaseHostAttemptSlot (slot);
    }
    // Reached by a released slot and by a kept lane whose attempt never connected.
    raisePeerConnectFailed (slot);
}

// Gives up everything unfinished: the pending intent of either kind, dials to peers who are not
// connected, and each link that has not opened. Connected peers are left as they are.
void ConnectivityService::abandonPendingPairings()
{
    {
        auto& authority = owner.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        authority.pendingIntent = Intent::none;
    }
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        pruneStaleDialAttempts();
    }
    // Dial records are marked outside slotMutex: whether their peer is connected is read from the slot table.
    std::vector<std::pair<std::size_t, int>> dials;
    {
        // Only indexes and slots are copied under the lock, since asking whether a peer is
        // connected goes to the slot table.
        const std::lock_guard<std::mutex> lock (slotMutex);
        for (std::size_t k = 0; k < dialAttempts.size(); ++k)
            dials.push_back ({ k, dialAttempts[k].slot });
    }
    std::vector<std::size_t> abandonedDials;
    // A dial without a valid slot has no peer that could be connected, so it is abandoned too.
    for (const auto& [index, slot] : dials)
        if (! isSlot ((unsigned) slot) || ! isPeerConnected ((unsigned) slot))
            abandonedDials.push_back (index);
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        // The records are marked, not erased, so that the abandon step of requestReconnect can
        // still find its own and stay quiet.
        for (auto index : abandonedDials)
            if (index < dialAttempts.size())
                dialAttempts[index].abandoned = true;
    }

    std::vector<unsigned> release;
    for (unsigned slot = 1; slot <= (unsigned) slotCount; ++slot)
        if (hasLink (slot) && ! isLinkOpen (slot) && ! isPeerConnected (slot))
        {
            // Noted before the teardown, so a failure of this generation that is still on its way
            // is recognised as intended and not reported.
            abandonedGeneration[indexOf (slot)].store (linkGenerations[indexOf (slot)].load());
            release.push_back (slot);
        }

    for (auto slot : release)
        failAttemptAfterRelease (slot, true);
}

// Narrower than abandonPendingPairings: it ends only exchanges that have a pairing deadline and
// whose slot is not engaged. LAN slots, the hosted invite and the held join go on.
void ConnectivityService::cancelPendingNegotiations()
{
    {
        auto& authority = owner.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        // Only a pending join is withdrawn; an intent to host stays.
        if (authority.pendingIntent == Intent::join)
            authority.pendingIntent = Intent::none;
    }
    ++exchangeGeneration;
    negotiationToken->fetch_add (1);

    std::vector<std::pair<unsigned, bool>> marked;
    for (unsigned slot = 1; slot <= (unsigned) slotCount; ++slot)
        if (hasLink (slot) && pairingDeadline[indexOf (slot)].load() != 0 && ! isSlotEngaged (slot))
        {
            abandonedGeneration[indexOf (slot)].store (linkGenerations[indexOf (slot)].load());
            // Whether the lane is kept is noted along with the slot, and the second loop acts on
            // that.
            marked.push_back ({ slot, isLaneKept (slot) });
        }

    for (const auto& [slot, kept] : marked)
    {
        if (kept)
        {
            engine::logToDiagnostics (tag() + "cancelPendingNegotiations: stopping the exchange on slot " +
                                      juce::String (slot) + " - the lane itself is kept (D61)");
            teardownSlot (slot, false);
            markLaneAttemptFailed (slot);
        }
        else
        {
            engine::logToDiagnostics (tag() + "cancelPendingNegotiations: releasing slot " + juce::String (slot) +
                                      " - its join was superseded or abandoned");
            failAttemptAfterRelease (slot, true);
        }
    }
}

//==============================================================================================================
// Reconnect attempts and lane questions.

void ConnectivityService::noteLaneAttempt (unsigned slot, int event)
{
    if (! isSlot (slot))
        return;
    // A usual run goes laneIdle, laneStarted, laneProgressing and back to laneIdle on connect, or
    // to laneFailed, from which a new begin leads to laneStarted again. An event that does not fit
    // the current state changes nothing.
    auto& state = laneAttempts[indexOf (slot)];
    auto current = state.load();
    int next = current;
    switch (event)
    {
        case attemptBegin:
            next = current == laneIdle || current == laneFailed ? laneStarted : current;
            break;
        case attemptDialling:
            // Dialling counts only after a begin, so a stray notice cannot make an idle lane look
            // busy.
            next = current == laneStarted ? laneProgressing : current;
            break;
        case attemptConnected:
            next = laneIdle;
            break;
        case attemptFailed:
            // A failure on an idle lane is ignored, which lets callers report one without checking
            // whether an attempt was running.
            next = current == laneStarted || current == laneProgressing ? laneFailed : current;
            break;
        default:
            break;
    }
    // Tried once only: if another thread changed the state since it was read, this event is
    // dropped instead of overwriting the newer state.
    state.compare_exchange_strong (current, next);
}

void ConnectivityService::markLaneAttemptFailed (unsigned slot)
{
    noteLaneAttempt (slot, attemptFailed);
}

int ConnectivityService::getLaneAttempt (unsigned slot) const
{
    return isSlot (slot) ? laneAttempts[indexOf (slot)].load() : laneIdle;
}

// Tells whether a lane has a way back and which one. It does not look at the link, so
// requestReconnect rules out connected and opening slots before asking.
int ConnectivityService::getLaneState (unsigned slot)
{
    if (! isPresent (slot))
        return laneNone;

    bool empty = true;
    owner.getPeerSlots().withSlot (
        (int) slot, [&empty] (engine::PeerSlot& peer)
        { empty = peer.displayName.isEmpty() && (peer.store == nullptr || peer.store->getEntryCount() == 0); });
    // The reverse of isLaneKept: without a name or a stored chunk there is no lane to bring back.
    if (empty)
        return laneNone;

    const std::lock_guard<std::mutex> lock (slotMutex);
    const auto& lan = lanRoutes[indexOf (slot)];
    // A remembered address is not enough. The route must still be LAN, which it no longer is once
    // bringUpSlotTransport has marked the slot as internet.
    if (lan.host.isNotEmpty() && lan.port > 0 && route[indexOf (slot)] == routeLan)
        return laneLanRedial;
    // Without a broker address no new invite can be published, so the lane can only be shown as
    // offline.
    return brokerBase.isNotEmpty() ? laneOfflineCanRepublish : laneOfflineNoWayBack;
}

std::vector<ConnectivityService::KeptLane> ConnectivityService::getKeptLanes()
{
    std::vector<KeptLane> lanes;
    for (unsigned slot = 1; slot <= (unsigned) slotCount; ++slot)
    {
        if (! isLaneKept (slot))
            continue;
        KeptLane lane;
        lane.slot = (int) slot;
        {
            const std::lock_guard<std::mutex> lock (slotMutex);
            owner.getPeerSlots().withSlot ((int) slot,
                                           [&lane] (engine::PeerSlot& peer) { lane.name = peer.displayName; });
        }
        // A lane whose link is still opening does not count as offline; only a missing or dead
        // link does.
        lane.offline = ! hasLink (slot) || deadLink[indexOf (slot)].load();
        lanes.push_back (lane);
    }
    return lanes;
}

//==============================================================================================================
// Dial records.

void ConnectivityService::pruneStaleDialAttempts()
{
    // Callers must hold slotMutex. A record exactly as old as the lifetime still stays, while one
    // with no start time is dropped as stale.
    const auto cutoff = now() - dialRecordLifetimeMs;
    dialAttempts.erase (std::remove_if (dialAttempts.begin(), dialAttempts.end(),
                                        [cutoff] (const DialAttempt& dial)
                                        { return dial.startedMs <= 0 || dial.startedMs < cutoff; }),
                        dialAttempts.end());
}

void ConnectivityService::finishDialAttempt (std::uint64_t attemptId)
{
    const std::lock_guard<std::mutex> lock (slotMutex);
    pruneStaleDialAttempts();
    const auto it = std::find_if (dialAttempts.begin(), dialAttempts.end(),
                                  [attemptId] (const DialAttempt& dial) { return dial.attemptId == attemptId; });
    // The record may already have been pruned, and an unknown id is then simply ignored.
    if (it != dialAttempts.end())
        dialAttempts.erase (it);
}

// Returns a copy, so the caller can go through it without the lock while dials come and go.
std::vector<ConnectivityService::DialAttempt> ConnectivityService::getDialAttempts() const
{
    const std::lock_guard<std::mutex> lock (slotMutex);
    return dialAttempts;
}

//==============================================================================================================
// Kept lanes from the project.

void ConnectivityService::restoreKeptLane (unsigned slot, const juce::String& name, std::int64_t lastSeen)
{
    if (! isSlot (slot) || name.isEmpty())
        return;

    auto& table = owner.getPeerSlots();
    // Remembered because the mixer is prepared further down only for a slot created here.
    const bool created = ! isPresent (slot);
    // The lane has to return on its saved number. A table that gives another one, or none, ends
    // the restore.
    if (created && table.ensureSlot ((int) slot) != (int) slot)
        return;

    table.withSlot ((int) slot, [this] (engine::PeerSlot& peer) { owner.configurePeerSlotPlayback (peer); });
    // Attaching a store that is attached already reloads nothing it holds.
    owner.getProjectCache().attachPeerStore ((int) slot);

    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        // The name is what makes isLaneKept true, so from here on the lane is protected from being
        // handed to a newcomer.
        table.withSlot ((int) slot, [&name] (engine::PeerSlot& peer) { peer.displayName = name; });
        lastSeenMs[indexOf (slot)] = lastSeen;
        // A restored lane starts without a LAN route, so a reconnect goes through a broker invite
        // if a broker address is set.
        route[indexOf (slot)] = routeNone;
        lanRoutes[indexOf (slot)] = {};
    }

    engine::PlaybackMixer* mixer = nullptr;
    bool holdsChunks = false;
    table.withSlot ((int) slot,
                    [&] (engine::PeerSlot& peer)
                    {
                        mixer = peer.mainMixer.get();
                        holdsChunks = peer.store != nullptr && peer.store->getEntryCount() > 0;
                    });
    if (mixer == nullptr)
        return;
    // On a slot that existed before, the mixer may already be in use, and preparing it again would
    // reset what a render is using.
    if (created)
    {
        mixer->crossfadeMs.store (clampedCrossfade (owner.getSettingsMirror().crossfadeMs));
        const double rate = owner.recordedOrCurrentSampleRate();
        mixer->prepare ((std::uint32_t) slot, 0, audioStreamType, rate > 0.0 ? rate : fallbackSampleRate);
        if (! mixer->isThreadRunning())
            mixer->startThread();
    }
    // A lane restored with only a name has nothing to play, so its mixer is not touched here.
    if (holdsChunks)
        mixer->active.store (owner.isPeerMixLive());
}

// Zero means not seen or not a valid slot. clearLastSeen and the release of a lane set it back to
// zero.
std::int64_t ConnectivityService::getLastSeenMs (unsigned slot) const
{
    if (! isSlot (slot))
        return 0;
    const std::lock_guard<std::mutex> lock (slotMutex);
    return lastSeenMs[indexOf (slot)];
}

void ConnectivityService::clearLastSeen()
{
    const std::lock_guard<std::mutex> lock (slotMutex);
    lastSeenMs.fill (0);
}

//==============================================================================================================
// Read-outs.

std::uint64_t ConnectivityService::getLinkGeneration (unsigned slot) const
{
    return isSlot (slot) ? linkGenerations[indexOf (slot)].load() : 0;
}

bool ConnectivityService::isLinkDead (unsigned slot) const
{
    return isSlot (slot) && deadLink[indexOf (slot)].load();
}

std::int64_t ConnectivityService::getPairingDeadline (unsigned slot) const
{
    return isSlot (slot) ? pairingDeadline[indexOf (slot)].load() : 0;
}

int ConnectivityService::getPairingState (unsigned slot) const
{
    if (! isSlot (slot))
        return pairingIdle;
    const std::lock_guard<std::mutex> lock (slotMutex);
    return pairingStates[indexOf (slot)];
}

int ConnectivityService::getRoute (unsigned slot) const
{
    if (! isSlot (slot))
        return routeNone;
    const std::lock_guard<std::mutex> lock (slotMutex);
    return route[indexOf (slot)];
}

juce::String ConnectivityService::getExpectedName (unsigned slot) const
{
    if (! isSlot (slot))
        return {};
    const std::lock_guard<std::mutex> lock (slotMutex);
    return expectedNames[indexOf (slot)];
}

// Counts for the current link only, so the figure falls back when the slot gets a new link and is
// 0 without one.
std::uint64_t ConnectivityService::getLinkBytesSent (unsigned slot)
{
    if (! isSlot (slot))
        return 0;
    const std::lock_guard<std::mutex> lock (transportsMutex);
    const auto& link = transports[indexOf (slot)];
    return link != nullptr ? link->bytesSent() : 0;
}

std::uint64_t ConnectivityService::getLinkBytesReceived (unsigned slot)
{
    if (! isSlot (slot))
        return 0;
    const std::lock_guard<std::mutex> lock (transportsMutex);
    const auto& link = transports[indexOf (slot)];
    return link != nullptr ? link->bytesReceived() : 0;
}

// Each call uses up what it reports: the counters are noted per slot, and the next call returns
// only what moved after this one. A second independent caller would therefore split the figures.
TrafficDeltas ConnectivityService::takeTrafficDeltas()
{
    // A type that matches neither constant is counted as direct.
    constexpr int candidateRelayed = 4;
    constexpr int candidateUnknown = 0;

    TrafficDeltas deltas;
    const std::lock_guard<std::mutex> lock (transportsMutex);
    for (size_t i = 0; i < transports.size(); ++i)
    {
        const auto& link = transports[i];
        if (link == nullptr)
            continue;

        // A link replaced since the last look counts from zero, however much the old one had moved.
        const auto generation = linkGenerations[i].load();
        if (generation != trafficGenerationSeen[i])
        {
            trafficGenerationSeen[i] = generation;
            trafficSentSeen[i] = 0;
            trafficReceivedSeen[i] = 0;
        }
        const auto sent = link->bytesSent();
        const auto received = link->bytesReceived();
        // A counter below the noted value has started again, so its whole value is new. With 500
        // noted, 650 gives 150, while 120 gives 120.
        const auto sentDelta = sent < trafficSentSeen[i] ? sent : sent - trafficSentSeen[i];
        const auto receivedDelta = received < trafficReceivedSeen[i] ? received : received - trafficReceivedSeen[i];
        trafficSentSeen[i] = sent;
        trafficReceivedSeen[i] = received;
        // Idle links are skipped, so peers counts only links that moved something since the last
        // call, and the candidate type is asked of those alone.
        if (sentDelta == 0 && receivedDelta == 0)
            continue;

        const int type = link->selectedCandidateType();
        auto& bucket = type == candidateRelayed   ? deltas.relay
                       : type == candidateUnknown ? deltas.unknown
                                                  : deltas.direct;
        // Saturating: a sum past the counter's range must not wrap round to a small number.
        bucket.bytesSent += std::min (sentDelta, std::numeric_limits<std::uint64_t>::max() - bucket.bytesSent);
        bucket.bytesReceived +=
            std::min (receivedDelta, std::numeric_limits<std::uint64_t>::max() - bucket.bytesReceived);
        ++bucket.peers;
    }
    return deltas;
}

} // namespace kestrove::rewrite
