// Pairing on the local network: the dialler's Connect, its TCP dial and seat, the accepting side's requests,
// consent, refusal and seating, the LAN link with trickled candidates, and each pairing's reader thread.

#include "connectivity/ConnectivityService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/FileHelpers.h"
#include "engine/rtc/LanReaderLoop.h"
#include "engine/rtc/SignalSession.h"
#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kestrove::rewrite
{

namespace
{
/** findLiveLaneFor's admit routes of the two LAN directions. */
constexpr int admitRouteLanAccept = 2;
constexpr int admitRouteLanDial = 3;
// The one spelling that normaliseLanTarget gives to this machine's own addresses, so
// connectToLanPeer can recognise a dial to its own listener with a plain comparison.
constexpr const char* loopbackAddress = "127.0.0.1";

// An id of zero bytes counts as unknown: connectToLanPeer matches it to no lane, and finishLanDial
// leaves the id stored for the seat as it is.
bool isZeroId (const ConnectivityService::LanPeerId& id)
{
    return std::all_of (id.begin(), id.end(), [] (std::uint8_t b) { return b == 0; });
}

// The extra field carries a candidate's mid. The other kinds sent from here leave it empty, and a
// refusal has no text either.
engine::SignalMessage signal (std::uint8_t kind, juce::String text = {}, juce::String flowExtra = {})
{
    engine::SignalMessage message;
    message.kind = kind;
    message.text = std::move (text);
    message.extra = std::move (flowExtra);
    return message;
}

juce::String fromUtf8 (const std::string& text)
{
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

/** An offer, answer or candidate worth handing to a link: not empty and within its kind's size. */
bool isUsableSignal (const engine::SignalMessage& message)
{
    // Counted in UTF-8 bytes, not characters: a text of 100 two-byte characters measures 200
    // against the limit.
    const auto bytes = message.text.getNumBytesAsUTF8();
    if (bytes == 0)
        return false;
    if (message.kind == engine::SignalMessage::candidate)
        return bytes <= ConnectivityService::maxLanCandidateBytes;
    return bytes <= engine::SignalMessage::maxTextBytes;
}
} // namespace

//==============================================================================================================
// Hooks.

void ConnectivityService::postNameHook (std::function<void (const juce::String&)> ConnectivityHooks::*hook,
                                        const juce::String& name)
{
    // The task holds the processor and a copy of the name, not this service. The hook is looked up
    // when the task runs, so one that was set, replaced or cleared after the post is honoured.
    auto& processor = owner;
    post (
        [&processor, hook, name]
        {
            if (processor.*hook)
                (processor.*hook) (name);
        });
}

// Tells the user interface to withdraw the prompt of this request. The caller must already have
// made sure that it reports once, through consentClosed or by owning the pairing alone, because
// nothing here filters repeats.
void ConnectivityService::notifyLanConsentExpired (std::uint64_t requestId, const juce::String& name)
{
    auto& processor = owner;
    post (
        [&processor, requestId, name]
        {
            if (processor.onLanConsentExpired)
                processor.onLanConsentExpired (requestId, name);
        });
}

// Withdraws the prompt of a request that ended without an answer. The deadline, the reader's end,
// a push-out and LAN being turned off can all arrive here for one pairing; the exchange on
// consentClosed lets a single caller report it. A pairing that never introduced itself had no
// prompt and ends silently. It takes lanMutex, so it must not be called with that lock held.
void ConnectivityService::expireLanConsent (LanPairing& pairing)
{
    bool waiting = false;
    juce::String name;
    {
        const std::lock_guard<std::mutex> lock (lanMutex);
        waiting = pairing.consentPending;
        name = pairing.peerName;
    }
    if (waiting && ! pairing.consentClosed.exchange (true))
        notifyLanConsentExpired (pairing.requestId, name);
}

//==============================================================================================================
// The dialler.

juce::String ConnectivityService::normaliseLanTarget (const juce::String& host)
{
    const auto trimmed = host.trim();
    if (trimmed == loopbackAddress || trimmed == "::1" || trimmed == "localhost")
        return trimmed;
    // An address of this machine becomes the loopback address, so a dial to another instance here
    // goes over loopback. The list is asked for without IPv6 addresses; an unmatched host is
    // returned trimmed and otherwise unchanged.
    for (const auto& own : juce::IPAddress::getAllAddresses (false))
        if (own.toString() == trimmed)
            return loopbackAddress;
    return trimmed;
}

// Puts the dial on the list that later steps search by id to learn whether it was abandoned
// meanwhile. Slot 0 stands for a dial without a lane; finishLanDial writes the real seat once it
// has one. The function takes slotMutex itself, so the caller must not hold it.
std::uint64_t ConnectivityService::registerDialAttempt (const LanPeerId& peerId, const juce::String& host, int port,
                                                        int slot)
{
    const std::lock_guard<std::mutex> lock (slotMutex);
    pruneStaleDialAttempts();
    DialAttempt dial;
    dial.attemptId = nextDialAttemptId++;
    dial.peerId = peerId;
    dial.host = host;
    dial.port = port;
    dial.slot = slot;
    dial.startedMs = now();
    dialAttempts.push_back (dial);
    return dial.attemptId;
}

// Decides whether a dial may start and into which lane. It looks for the peer by LAN id, then by
// last address and name, then by name among the live lanes, and stops at a lane that is connected
// or already being dialled. Only then does it register an attempt and ask for the ICE
// configuration; the seat itself is taken later, in finishLanDial, when the TCP connection stands.
void ConnectivityService::connectToLanPeer (const juce::String& host, int port, const LanPeerId& peerId,
                                            const juce::String& name)
{
    if (shuttingDown.load())
        return;
    const auto t = tag();

    // Host and port must both match for the dial to count as one to ourselves: another instance on
    // this machine shares the address but has its own port. Port 0 is what beacons carry when the
    // listener could not listen, so it is never taken for a match.
    if (! isLanAllowed() ||
        (port > 0 && port == signalListener.getPort() && normaliseLanTarget (host) == loopbackAddress))
    {
        engine::logToDiagnostics (t + "LAN dial to '" + name + "' not started: " +
                                  (isLanAllowed() ? "that is this instance's own listener" : "LAN is off"));
        if (owner.onLanConnectFailed)
            owner.onLanConnectFailed (name);
        return;
    }

    owner.openCaptureGate ("dialling a LAN peer");

    // Lane facts first (slotMutex), link and presence facts after (their own locks are taken alone).
    std::array<bool, slotCount> idMatches {}, dialRunning {}, sameAddress {};
    bool sameEndpoint = false;
    const bool knownId = ! isZeroId (peerId);
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        // Pruned before the scan, so an attempt dropped as stale does not make this dial look like
        // a repeat.
        pruneStaleDialAttempts();
        for (std::size_t i = 0; i < (std::size_t) slotCount; ++i)
        {
            idMatches[i] = knownId && lanPeerIds[i] == peerId;
            sameAddress[i] = host.isNotEmpty() && lanRoutes[i].host == host;
        }
        for (const auto& dial : dialAttempts)
        {
            // An attempt that has no lane yet has slot 0 and marks none as running. It can still
            // be recognised as a repeat by its host and port.
            if (isSlot ((unsigned) dial.slot))
                dialRunning[indexOf ((unsigned) dial.slot)] = true;
            sameEndpoint = sameEndpoint || (dial.host == host && dial.port == port);
        }
    }

    // Both stay 0 until a lane with the peer's id fits, and the first fit is kept. Suppose lane 2
    // is present without a link and lane 3 has a link coming up, both under this id: keptLane
    // becomes 2 and runningSlot 3, and the dial is ignored below because a running attempt
    // outweighs a free lane.
    unsigned keptLane = 0, runningSlot = 0;
    for (unsigned slot = 1; slot <= (unsigned) slotCount; ++slot)
    {
        const auto i = indexOf (slot);
        if (! idMatches[i])
            continue;
        // A connected lane settles the matter at once, whatever the lanes before it gave, and the
        // user is told that the peer is already here.
        if (isPeerConnected (slot))
        {
            engine::logToDiagnostics (t + "LAN dial refused: '" + name + "' is already connected on slot " +
                                      juce::String (slot));
            postNameHook (&ConnectivityHooks::onLanPeerAlreadyConnected, name);
            return;
        }
        // A link marked dead does not count as running; otherwise a lane whose link has failed
        // could not be dialled again while the old link still sits in its slot.
        if (runningSlot == 0 && (dialRunning[i] || (hasLink (slot) && ! deadLink[i].load())))
            runningSlot = slot;
        if (keptLane == 0 && isPresent (slot))
            keptLane = slot;
    }

    // A restarted plug-in draws a new LAN peer id: the same name from the address of an offline lane's last LAN
    // link is that lane's person coming back (as a reconnect finds them), so the dial goes into their lane and
    // its takes rather than onto a new one.
    if (keptLane == 0 && runningSlot == 0)
        if (const auto returning = offlineLaneOfReturningPeer (sameAddress, name); returning != 0)
        {
            engine::logToDiagnostics (t + "LAN dial: '" + name + "' answers from the address of kept lane " +
                                      juce::String (returning) + " under a new LAN id - dialling into that lane");
            // The same test as in the loop above, since this lane was found by address and name
            // and its id did not match there.
            if (dialRunning[indexOf (returning)] || (hasLink (returning) && ! deadLink[indexOf (returning)].load()))
                runningSlot = returning;
            else
                keptLane = returning;
        }

    // Looks by name, so it also finds a live lane whose stored id differs from the one in the
    // beacon. It comes before the test for a running attempt, so a peer who is already live is
    // reported as connected rather than as being dialled.
    if (const auto live = findLiveLaneFor (admitRouteLanDial, 0, {}, name, false); live.slot != 0)
    {
        engine::logToDiagnostics (t + "LAN dial refused (DUP-JOIN): '" + name + "' is already live on slot " +
                                  juce::String (live.slot) +
                                  " - dialling them again would open a second lane for one person");
        postNameHook (&ConnectivityHooks::onLanPeerAlreadyConnected, name);
        return;
    }

    // Two quick clicks on one entry end here: the first has registered its host and port, so the
    // second finds the same endpoint even if neither has a lane.
    if (runningSlot != 0 || sameEndpoint)
    {
        engine::logToDiagnostics (t + "LAN dial ignored: an attempt for '" + name + "' is already running (" +
                                  (runningSlot != 0 ? "slot " + juce::String (runningSlot) : "same endpoint") + ")");
        postNameHook (&ConnectivityHooks::onLanDialAlreadyRunning, name);
        return;
    }

    // Slot 0 from here on means that the dial has no lane to return to and finishLanDial asks for
    // whichever seat is free.
    const unsigned slot = keptLane;
    if (slot != 0)
    {
        noteLaneAttempt (slot, attemptBegin);
        noteLaneAttempt (slot, attemptDialling);
    }
    else if (owner.getConnectedPeerCount() >= slotCount)
    {
        // Only a dial without a lane is held to the limit. With slotCount peers connected a
        // newcomer is turned away here, while a dial into a kept lane goes on, because it asks for
        // no further one.
        fireSessionFull();
        return;
    }

    // Read in a scope of its own, so the authority's mutex is released before the calls below,
    // which take locks of their own.
    bool authoritySet = false;
    {
        auto& authority = owner.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        authoritySet = authority.authoritySlot != 0;
    }
    // Earlier pairings are cleared before this dial is registered, so its own attempt is not yet
    // on the list when these calls run.
    if (owner.getConnectedPeerCount() == 0 && ! authoritySet)
        abandonPendingPairings();
    else
        cancelPendingNegotiations();

    if (! beginSessionAuthorityIntent (Intent::join, slot))
        return;

    // Registered before the ICE step because that step may wait: a repeated click meanwhile must
    // find the attempt. The first callback carries the id on into the dial; the second ends the
    // attempt when no dial could be started.
    const auto attemptId = registerDialAttempt (peerId, host, port, (int) slot);
    withTransportIce ([this, host, port, name, slot, peerId, attemptId] (const engine::IceConfig& ice)
                      { dialLanPeer (host, port, name, slot, ice, false, peerId, attemptId); },
                      [this, attemptId, slot, name] { abortUnstartedDial (attemptId, slot, name); });
}

void ConnectivityService::noteAcceptedLanAddress (unsigned slot, const juce::String& address)
{
    // Where the person who asked is: a dial to them later (picked from the nearby list after they restarted)
    // knows their lane by it. No port: this side never dialled them, so there is no listener to re-dial.
    if (! isSlot (slot) || address.isEmpty())
        return;
    const std::lock_guard<std::mutex> lock (slotMutex);
    auto& last = lanRoutes[indexOf (slot)];
    // An unchanged host keeps its entry whole. If this side once dialled that host on port 5000,
    // the 5000 survives; overwriting it with 0 would lose the port a retry dial needs.
    if (last.host != address)
        last = { address, 0 };
}

// Finds the kept lane of a peer who came back under a new LAN id. Address and name must both fit,
// the name without regard to case or outer spaces, and the lane must be offline. The address
// matches are passed in as a snapshot, so slotMutex is not needed here.
unsigned ConnectivityService::offlineLaneOfReturningPeer (const std::array<bool, slotCount>& sameAddress,
                                                          const juce::String& name)
{
    const auto wanted = name.trim();
    // Without this, an empty name would match a kept lane that has no name.
    if (wanted.isEmpty())
        return 0;
    unsigned found = 0;
    for (const auto& lane : getKeptLanes())
    {
        if (! lane.offline || ! sameAddress[indexOf ((unsigned) lane.slot)] ||
            ! lane.name.trim().equalsIgnoreCase (wanted) || isPeerConnected ((unsigned) lane.slot))
            continue;
        if (found != 0)
            return 0; // two lanes fit: not knowably either
        found = (unsigned) lane.slot;
    }
    return found;
}

// Ends a registered attempt for which no TCP dial was started. An attempt the user abandoned ends
// without a notice, as does one caught by shutdown; otherwise the user learns that the pairing was
// dropped.
void ConnectivityService::abortUnstartedDial (std::uint64_t dialAttemptId, unsigned slot, const juce::String& name)
{
    // The flag is copied before finishDialAttempt ends the attempt it belongs to.
    bool cancelled = false;
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        for (const auto& dial : dialAttempts)
            if (dial.attemptId == dialAttemptId)
                cancelled = dial.abandoned;
    }
    finishDialAttempt (dialAttemptId);
    if (isSlot (slot))
        markLaneAttemptFailed (slot);
    if (! cancelled && ! shuttingDown.load() && owner.onLanPairDropped)
        owner.onLanPairDropped (name);
}

void ConnectivityService::dialLanPeer (const juce::String& host, int port, const juce::String& name, unsigned slot,
                                       engine::IceConfig ice, bool relayRetry, const LanPeerId& peerId,
                                       std::uint64_t dialAttemptId)
{
    // The dial thread only connects and hands the session over; the dialer joins it at the latest in teardown.
    const bool started = lanDialer.dial (
        normaliseLanTarget (host), port,
        [this, host, port, name, slot, ice, relayRetry, peerId,
         dialAttemptId] (std::shared_ptr<engine::SignalSession> session)
        {
            // This runs on the dial thread. Without a message manager a posted step would run
            // right here, and finishLanDial must not take seats or build links on this thread, so
            // the session is closed instead.
            if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
            {
                if (session != nullptr)
                    session->close();
                return;
            }
            // The step holds the session by shared pointer, which keeps the connection alive until
            // the message thread reaches it.
            post ([this, session, host, port, name, slot, ice, relayRetry, peerId, dialAttemptId]
                  { finishLanDial (session, name, host, port, slot, ice, relayRetry, peerId, dialAttemptId); });
        });
    // If the attempt stayed on the list, the next dial to this endpoint would be ignored as
    // already running.
    if (! started)
        finishDialAttempt (dialAttemptId);
}

// Turns a finished TCP dial into a seated pairing, on the message thread. Each early way out ends
// the dial attempt and closes the session if there is one. The slot asked for may be 0 for a new
// lane, and the seat obtained may differ from it, which is checked before anything is written to
// the seat.
void ConnectivityService::finishLanDial (std::shared_ptr<engine::SignalSession> session, const juce::String& name,
                                         const juce::String& host, int port, unsigned slot, engine::IceConfig ice,
                                         bool relayRetry, const LanPeerId& peerId, std::uint64_t dialAttemptId)
{
    const auto closeSession = [&session]
    {
        if (session != nullptr)
            session->close();
    };
    const auto failLane = [this, slot]
    {
        if (isSlot (slot))
            markLaneAttemptFailed (slot);
    };

    if (shuttingDown.load())
    {
        finishDialAttempt (dialAttemptId);
        closeSession();
        return;
    }
    // No session means that the TCP connection did not come about. No seat has been taken yet, so
    // there is nothing to tear down.
    if (session == nullptr)
    {
        finishDialAttempt (dialAttemptId);
        failLane();
        if (owner.onLanPairTimedOut)
            owner.onLanPairTimedOut (name);
        return;
    }

    // Starts as true, so an attempt that is no longer on the list counts as cancelled.
    // abortSessionLinks empties that list, and a dial that connects after the session was ended
    // must not seat itself.
    bool cancelled = true;
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        for (const auto& dial : dialAttempts)
            if (dial.attemptId == dialAttemptId)
                cancelled = dial.abandoned;
    }
    if (cancelled)
    {
        engine::logToDiagnostics (tag() +
                                  "finishLanDial: this dial was cancelled while it connected - no seat is taken");
        closeSession();
        finishDialAttempt (dialAttemptId);
        failLane();
        return;
    }

    const auto seat = acquirePeerSlot (slot, 0);
    if (seat == 0)
    {
        closeSession();
        finishDialAttempt (dialAttemptId);
        failLane();
        return;
    }

    // The dial asked for a lane and was given another one. If lane 2 was wanted and seat 3 came
    // back, the dial is dropped and seat 3 torn down as long as lane 2 is present or has a live
    // link. If lane 2 is gone altogether, the dial goes on in seat 3.
    if (isSlot (slot) && seat != slot)
    {
        const bool liveLink = hasLink (slot) && ! deadLink[indexOf (slot)].load();
        if (isPresent (slot) || liveLink)
        {
            closeSession();
            finishDialAttempt (dialAttemptId);
            teardownSlot (seat, true);
            // A live link belongs to another pairing, whose lane must not be shown as failed
            // because of this dial.
            if (! liveLink)
                markLaneAttemptFailed (slot);
            engine::logToDiagnostics (tag() + "duplicate LAN dial refused: slot " + juce::String (slot) +
                                      " is owned by another live pairing; a reconnect lands in ITS lane or nowhere "
                                      "(D61: never a second lane for the same peer)");
            return;
        }
    }

    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        slotViaRelayRetry[indexOf (seat)] = relayRetry;
        // endLanReader reads this route for a retry dial, and connectToLanPeer compares its host
        // to recognise a peer who returns under a new id.
        lanRoutes[indexOf (seat)] = { host, port };
        if (! isZeroId (peerId))
            lanPeerIds[indexOf (seat)] = peerId;
        // From here a new dial to the same peer finds the seat through the attempt, even one that
        // began with slot 0.
        for (auto& dial : dialAttempts)
            if (dial.attemptId == dialAttemptId)
                dial.slot = (int) seat;
    }

    auto pairing = std::make_unique<LanPairing>();
    pairing->initiator = true;
    pairing->slot = (int) seat;
    pairing->session = session;
    pairing->peerName = name;
    pairing->requestId = ++lanRequestCounter;
    pairing->dialAttemptId = dialAttemptId;
    // The first deadline leaves time for the other user to answer the prompt. The answer replaces
    // it with the connect budget in onDiallerMessage.
    pairing->deadlineMs.store (now() + lanConsentBudgetMs);

    auto* link = bringUpLanSlotTransport (seat, true, session, ice, Intent::join, seat == slot);
    if (link == nullptr)
    {
        // The pairing is on neither list yet, so endSlotLanPairings cannot find it during the
        // teardown. Its session is therefore closed here by hand.
        markLaneAttemptFailed (seat);
        finishDialAttempt (dialAttemptId);
        teardownSlot (seat, ! isLaneKept (seat));
        pairing->quiesce();
        return;
    }
    // A relay retry is this slot's last one; any other finished dial may be retried once.
    turnRetried[indexOf (seat)] = relayRetry;
    // Read after the link was brought up, so it names the link this pairing was seated with.
    // Signals and the reader's end are checked against it through isCurrentLink.
    pairing->generation = linkGenerations[indexOf (seat)].load();

    // The handler and the reader keep this plain pointer. It stays valid while the owning pointer
    // moves between lists, because the pairing itself does not move. The handler is set before the
    // reader starts, so the first message already finds it.
    auto* raw = pairing.get();
    session->onMessage = [this, raw] (const engine::SignalMessage& message) { onDiallerMessage (*raw, message); };
    {
        const std::lock_guard<std::mutex> lock (lanMutex);
        seatedLanPairings.push_back (std::move (pairing));
    }
    startLanReader (*raw);

    const auto ownName = owner.getDisplayName();
    engine::logToDiagnostics (tag() + "LAN dial -> '" + name + "' introducing ourselves as '" + ownName + "'");
    // Sent before the data channel is opened, so the name goes ahead of the offer. The other side
    // raises its prompt from the introduction and holds the offer until its user accepts.
    session->send (signal (engine::SignalMessage::introduction, ownName));
    link->openDataChannel();
}

// Runs on the pairing's reader thread, so links are not touched here: answers and candidates go
// through applyLanSignal to the message thread. A dialler has no use for introductions or offers
// and drops them.
void ConnectivityService::onDiallerMessage (LanPairing& pairing, const engine::SignalMessage& message)
{
    switch (message.kind)
    {
        case engine::SignalMessage::answer:
            if (! isUsableSignal (message))
                return;
            // An answer shows that the other user accepted. From now on the deadline measures the
            // time the link takes to connect, no longer the time a person takes to decide.
            pairing.deadlineMs.store (now() + lanConnectBudgetMs);
            applyLanSignal ((unsigned) pairing.slot, pairing.generation, message);
            return;
        case engine::SignalMessage::candidate:
            applyLanSignal ((unsigned) pairing.slot, pairing.generation, message);
            return;
        case engine::SignalMessage::refusal:
            // A repeated refusal is ignored: the exchange lets only the first one through.
            if (! pairing.consentClosed.exchange (true))
            {
                // The refusal is this pairing's one report: the connection closing next says nothing more.
                pairing.endReported.store (true);
                postNameHook (&ConnectivityHooks::onLanPairDeclined, pairing.peerName);
            }
            return;
        default:
            return;
    }
}

//==============================================================================================================
// The LAN link.

PeerLink* ConnectivityService::bringUpLanSlotTransport (unsigned slot, bool offerer,
                                                        std::shared_ptr<engine::SignalSession> session,
                                                        const engine::IceConfig& ice, Intent intent, bool keptLaneMatch)
{
    // Builds the link for a seat and ties its outgoing descriptions and candidates to the session.
    // A thrown error is logged and becomes a null result; the caller must then tear the seat down.
    // The callbacks must be in place before the caller starts negotiation by opening a data
    // channel or setting a remote description.
    PeerLink* link = nullptr;
    try
    {
        link = bringUpSlotTransport (slot, offerer, {}, ice, intent, keptLaneMatch);
    }
    catch (const std::exception& e)
    {
        engine::logToDiagnostics (tag() + "bringUpLanSlotTransport slot " + juce::String (slot) + " failed - " +
                                  e.what());
        return nullptr;
    }
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        route[indexOf (slot)] = routeLan;
        pairingStates[indexOf (slot)] = pairingLanBringUp;
    }
    engine::logToDiagnostics (tag() + "bringUpLanSlotTransport slot " + juce::String (slot) +
                              " (isOfferer=" + (offerer ? "1" : "0") + ", pairedVia=Lan)");

    // Negotiation has not started yet, so no callback can run before these are in place. They hold the session
    // itself: a candidate gathered after the pairing was quiesced reaches a closed session, never a destroyed one.
    link->onLocalDescription = [session] (const std::string& sdp, const std::string& type)
    {
        session->send (
            signal (type == "offer" ? engine::SignalMessage::offer : engine::SignalMessage::answer, fromUtf8 (sdp)));
    };
    link->onLocalCandidate = [session] (const std::string& candidate, const std::string& mid)
    { session->send (signal (engine::SignalMessage::candidate, fromUtf8 (candidate), fromUtf8 (mid))); };
    return link;
}

bool ConnectivityService::isCurrentLink (unsigned slot, std::uint64_t generation) const
{
    // Tells whether a slot still has the link that a pairing was seated with. A pairing seated at
    // generation 4 is out of date once the slot's counter reads 5: its late signals are dropped
    // and its end no longer touches the slot.
    return isSlot (slot) && linkGenerations[indexOf (slot)].load() == generation;
}

// Hands a received signal to the link it was meant for. The check here drops outdated or unusable
// signals early, on the calling thread; it cannot replace the one in the posted step.
void ConnectivityService::applyLanSignal (unsigned slot, std::uint64_t generation, const engine::SignalMessage& message)
{
    if (! isCurrentLink (slot, generation) || ! isUsableSignal (message))
        return;
    // Links are replaced and destroyed on the message thread only, so the signal is applied there, to the link
    // it was meant for; posts keep their order, so descriptions and candidates arrive as they were sent.
    post (
        [this, slot, generation, message]
        {
            // Asked again because the slot may have been given a newer link, or the service begun
            // to shut down, while the step waited in the queue. A candidate of the old link must
            // not reach the new one.
            if (shuttingDown.load() || ! isCurrentLink (slot, generation))
                return;
            auto* link = linkOf (slot);
            if (link == nullptr)
                return;
            const auto text = message.text.toStdString();
            if (message.kind == engine::SignalMessage::candidate)
                link->addRemoteCandidate (text, message.extra.toStdString());
            else
                link->setRemoteDescription (text, message.kind == engine::SignalMessage::offer ? "offer" : "answer");
        });
}

//==============================================================================================================
// The accepting side.

void ConnectivityService::onLanAccepted (std::shared_ptr<engine::SignalSession> session)
{
    // Takes in a connection from the listener as a pending request and starts its reader. Nobody
    // is asked yet: the prompt follows when the introduction arrives, and the consent budget
    // already runs, so a caller that stays silent is ended by the deadline.
    if (session == nullptr)
        return;
    if (shuttingDown.load() || ! isLanAllowed())
    {
        session->close();
        return;
    }

    auto pairing = std::make_unique<LanPairing>();
    auto* raw = pairing.get();
    pairing->session = session;
    pairing->peerAddress = session->getPeerAddress();
    pairing->requestId = ++lanRequestCounter;
    pairing->deadlineMs.store (now() + lanConsentBudgetMs);
    session->onMessage = [this, raw] (const engine::SignalMessage& message) { onAcceptorMessage (*raw, message); };

    std::unique_ptr<LanPairing> pushedOut;
    {
        // LAN may have been turned off since the first test. stopLanNetworking empties the pending
        // list under this same lock, so the question is repeated here; on a no, the pairing stays
        // in the local pointer and is ended below.
        const std::lock_guard<std::mutex> lock (lanMutex);
        if (! shuttingDown.load() && isLanAllowed())
        {
            if (pendingLanRequests.size() >= maxPendingLanRequests)
            {
                // A request that is already over goes first, otherwise the oldest. With A, B and C
                // waiting at the limit and B's consent closed, B makes room; with none of them
                // closed, A does.
                auto victim = std::find_if (pendingLanRequests.begin(), pendingLanRequests.end(),
                                            [] (const std::unique_ptr<LanPairing>& p)
                                            { return std::atomic_load (&p->session) == nullptr || p->consentClosed; });
                if (victim == pendingLanRequests.end())
                    victim = pendingLanRequests.begin();
                pushedOut = std::move (*victim);
                pendingLanRequests.erase (victim);
            }
            pendingLanRequests.push_back (std::move (pairing));
            // Started while the lock is still held, so nobody can take the pairing off the list
            // and quiesce it before its thread exists. The reader waits for the lock at its first
            // look at the pairing's facts.
            startLanReader (*raw);
        }
    }
    if (pairing != nullptr)
    {
        pairing->quiesce();
        return;
    }
    if (pushedOut != nullptr)
    {
        // The refusal has to go out before quiesce closes the session.
        if (auto pushedSession = std::atomic_load (&pushedOut->session))
            pushedSession->send (signal (engine::SignalMessage::refusal));
        pushedOut->quiesce();
        expireLanConsent (*pushedOut);
    }
}

// Runs on the reader thread of an accepted connection. The introduction leads to the user's
// prompt; offers and candidates are held until the pairing has a seat and go to its link after
// that. Other kinds are ignored.
void ConnectivityService::onAcceptorMessage (LanPairing& pairing, const engine::SignalMessage& message)
{
    if (message.kind == engine::SignalMessage::introduction)
    {
        // A stranger's text on its way to the consent prompt and the log: no control or reordering characters.
        const auto name = engine::sanitiseText (message.text).substring (0, maxLanRequesterNameChars);
        std::shared_ptr<engine::SignalSession> replacedSession;
        std::uint64_t replacedId = 0;
        juce::String replacedName;
        bool expireReplaced = false;
        {
            const std::lock_guard<std::mutex> lock (lanMutex);
            // Only the first introduction counts. Once consentPending is set a second one is
            // dropped, so the name cannot change behind a prompt that is already shown.
            if (pairing.consentPending || pairing.stop.load() || pairing.consentClosed.load() || ! isLanAllowed())
                return;
            pairing.peerName = name;
            pairing.consentPending = true;
            for (auto& other : pendingLanRequests)
            {
                // Name and address must both agree, and the address must be known. Two people who
                // use the same name on different machines each keep their own request.
                if (other.get() == &pairing || other->peerName != name || other->peerAddress.isEmpty() ||
                    other->peerAddress != pairing.peerAddress || other->consentClosed.load())
                    continue;
                // The newer request of the same person replaces this one: its prompt is withdrawn.
                replacedSession = std::atomic_load (&other->session);
                expireReplaced = other->consentPending && ! other->consentClosed.exchange (true);
                replacedId = other->requestId;
                replacedName = other->peerName;
                break;
            }
        }
        // The replaced pairing stays on the pending list. Its own reader notices the closed
        // session and has it removed through endLanReader, so this thread need not join that
        // reader.
        if (replacedSession != nullptr)
            replacedSession->close();
        if (expireReplaced)
            notifyLanConsentExpired (replacedId, replacedName);

        engine::logToDiagnostics (tag() + "LAN pair request from '" + name + "' (consent pending)");
        // The step is given the id, not the pairing: by the time it runs the request may have been
        // withdrawn, and the lookup then finds nothing.
        const auto requestId = pairing.requestId;
        post ([this, requestId] { announceLanPairRequest (requestId); });
        return;
    }

    if (message.kind != engine::SignalMessage::offer && message.kind != engine::SignalMessage::candidate)
        return;
    unsigned slot = 0;
    std::uint64_t generation = 0;
    bool firstDrop = false;
    juce::String name;
    {
        // The seat is read and the message stored under one lock, the same under which
        // seatAcceptedLanPair sets the seat and empties the held list. A message is therefore
        // either held in time for that step or sent on to the seated link; it cannot fall between
        // the two.
        const std::lock_guard<std::mutex> lock (lanMutex);
        if (pairing.slot != 0)
        {
            slot = (unsigned) pairing.slot;
            generation = pairing.generation;
        }
        else if (pairing.held.size() < maxHeldLanMessages)
            pairing.held.push_back (message);
        else
        {
            // The first message over the limit is logged and the following ones are dropped
            // quietly, so a flood from the peer does not become a flood of log lines.
            firstDrop = ! std::exchange (pairing.heldOverflow, true);
            name = pairing.peerName;
        }
    }
    if (firstDrop)
        engine::logToDiagnostics (tag() + "LAN pair request from '" + name + "' holds " +
                                  juce::String ((int) maxHeldLanMessages) +
                                  " messages - dropping the rest until it is accepted");
    if (slot != 0)
        applyLanSignal (slot, generation, message);
}

// Raises the prompt on the message thread if the request still waits there. It may have been
// answered, replaced or ended since its introduction, so its state is read afresh.
void ConnectivityService::announceLanPairRequest (std::uint64_t requestId)
{
    juce::String name;
    bool found = false;
    {
        const std::lock_guard<std::mutex> lock (lanMutex);
        if (! isLanAllowed() || shuttingDown.load())
            return;
        for (const auto& pairing : pendingLanRequests)
            if (pairing->requestId == requestId && pairing->consentPending && ! pairing->consentClosed.load() &&
                ! pairing->stop.load())
            {
                name = pairing->peerName;
                found = true;
            }
    }
    // Called after the lock is released: the hook may answer at once, and acceptLanPair and
    // refuseLanPair take lanMutex themselves.
    if (found && owner.onLanPairRequest)
        owner.onLanPairRequest (requestId, name);
}

// Lists the requests that still wait for an answer, as id and name. Connections that have not
// introduced themselves and requests already closed are left out.
std::vector<std::pair<std::uint64_t, juce::String>> ConnectivityService::getPendingLanPairRequests()
{
    std::vector<std::pair<std::uint64_t, juce::String>> requests;
    const std::lock_guard<std::mutex> lock (lanMutex);
    for (const auto& pairing : pendingLanRequests)
        if (pairing->consentPending && ! pairing->consentClosed.load())
            requests.emplace_back (pairing->requestId, pairing->peerName);
    return requests;
}

// Accepts a request on the user's word. True means that seating has begun, not that the peer is
// connected; the link can still fail later and is then reported through the hooks. False covers an
// unknown or already closed request, a duplicate and a refused authority step.
bool ConnectivityService::acceptLanPair (std::uint64_t requestId, unsigned slot, bool overrideDuplicate)
{
    if (requestId == 0)
        return false;

    juce::String name;
    {
        const std::lock_guard<std::mutex> lock (lanMutex);
        for (const auto& pairing : pendingLanRequests)
            if (pairing->requestId == requestId && ! pairing->consentClosed.load())
                name = pairing->peerName;
    }

    if (name.isNotEmpty())
    {
        // Checked while the request is still on the pending list. If the host is asked about the
        // duplicate, the request stays there unanswered, and a second call with overrideDuplicate
        // can accept it.
        const auto live = findLiveLaneFor (admitRouteLanAccept, 0, {}, name, overrideDuplicate);
        if (live.slot != 0)
        {
            const bool ask = live.notify && (bool) owner.onDuplicateJoinAsk;
            engine::logToDiagnostics (tag() + "LAN pair " + juce::String (requestId) + " from '" + name +
                                      "' duplicates live slot " + juce::String (live.slot) + " - " +
                                      (ask ? "asking the host before seating it" : "refused, no second lane"));
            if (ask)
            {
                owner.onDuplicateJoinAsk (requestId, live.name);
                return false;
            }
            refuseLanPair (requestId);
            if (owner.onDuplicateJoinRefused)
                owner.onDuplicateJoinRefused (live.name);
            return false;
        }
    }

    std::unique_ptr<LanPairing> taken;
    {
        const std::lock_guard<std::mutex> lock (lanMutex);
        const auto it =
            std::find_if (pendingLanRequests.begin(), pendingLanRequests.end(),
                          [requestId] (const std::unique_ptr<LanPairing>& p) { return p->requestId == requestId; });
        // The exchange claims the request: if its consent was closed by a timeout or by another
        // answer since the name was read, this accept has come too late.
        if (it == pendingLanRequests.end() || (*it)->consentClosed.exchange (true))
            return false;
        (*it)->accepted = true;
        // Between here and its seat the pairing is on neither list and belongs to this step alone.
        // If its reader ends meanwhile, endLanReader does not find it and leaves it untouched.
        taken = std::move (*it);
        pendingLanRequests.erase (it);
    }

    if (! beginSessionAuthorityIntent (Intent::host, slot))
    {
        taken->quiesce();
        return false;
    }
    owner.openCaptureGate ("accepting a LAN invite");

    // The step may wait for relay credentials; the pairing goes with it and is destroyed on the message thread.
    auto holder = std::make_shared<std::unique_ptr<LanPairing>> (std::move (taken));
    // Both callbacks share one holder, since a unique pointer cannot be captured by a callable
    // that must be copyable. The first gives ownership away with release, so the second finds null
    // if it should run afterwards.
    withTransportIce ([this, holder, slot] (const engine::IceConfig& ice)
                      { seatAcceptedLanPair (holder->release(), slot, ice); },
                      [this, holder]
                      {
                          auto& pairing = *holder;
                          if (pairing == nullptr)
                              return;
                          pairing->quiesce();
                          juce::String name;
                          bool waiting = false;
                          {
                              const std::lock_guard<std::mutex> lock (lanMutex);
                              waiting = pairing->consentPending;
                              name = pairing->peerName;
                          }
                          // expireLanConsent would say nothing here, because accepting has already
                          // closed the consent. The notice is sent directly so that the user hears
                          // about a request they accepted but that could not be seated.
                          if (waiting)
                              notifyLanConsentExpired (pairing->requestId, name);
                          pairing.reset();
                      });
    return true;
}

void ConnectivityService::seatAcceptedLanPair (LanPairing* released, unsigned requestedSlot,
                                               const engine::IceConfig& ice)
{
    // Ownership is taken before anything else, so the pairing is freed on each way out.
    std::unique_ptr<LanPairing> pairing (released);
    if (pairing == nullptr)
        return;
    if (shuttingDown.load())
    {
        pairing->quiesce();
        return;
    }

    juce::String name, address;
    {
        const std::lock_guard<std::mutex> lock (lanMutex);
        name = pairing->peerName;
        address = pairing->peerAddress;
    }

    unsigned seat = 0;
    if (requestedSlot == 0)
        seat = acquirePeerSlot (0, 0);
    else
    {
        // The requested lane is used only if it is the single offline kept lane with this name.
        // Lanes 2 and 4 both offline as "Guest" give two matches, so a request for lane 2 gets a
        // free seat instead: the name alone cannot tell whose lane it is.
        int matches = 0;
        bool matchesRequested = false;
        for (const auto& lane : getKeptLanes())
            if (lane.offline && lane.name.trim().equalsIgnoreCase (name.trim()))
            {
                ++matches;
                matchesRequested = matchesRequested || lane.slot == (int) requestedSlot;
            }
        seat = matches == 1 && matchesRequested ? acquirePeerSlot (requestedSlot, flagExpectLaneName)
                                                : acquirePeerSlot (0, 0);
    }
    if (seat == 0)
    {
        pairing->quiesce();
        return;
    }

    engine::logToDiagnostics (tag() + "LAN pair accepted: '" + name + "' -> slot " + juce::String (seat));
    noteAcceptedLanAddress (seat, address);
    // A dialler that hung up while the step waited has no reader left to end the pairing: it is not seated.
    auto session = std::atomic_load (&pairing->session);
    auto* link = session != nullptr && session->isOpen()
                     ? bringUpLanSlotTransport (seat, false, session, ice, Intent::host, seat == requestedSlot)
                     : nullptr;
    if (link == nullptr)
    {
        // The pairing has no slot and is on no list at this point, so the teardown of the seat
        // does not end it; quiesce does that next.
        teardownSlot (seat, ! isLaneKept (seat));
        pairing->quiesce();
        if (owner.onLanConnectFailed)
            owner.onLanConnectFailed (name);
        return;
    }

    std::vector<engine::SignalMessage> held;
    {
        const std::lock_guard<std::mutex> lock (lanMutex);
        // The connect budget starts now. It also sets a deadline again if the consent deadline ran
        // out during the wait and the reader had put it to 0.
        pairing->deadlineMs.store (now() + lanConnectBudgetMs);
        // Seat, generation and the emptied held list change together under the lock, so the reader
        // sees either an unseated pairing or one that is complete.
        pairing->slot = (int) seat;
        pairing->generation = linkGenerations[indexOf (seat)].load();
        held.swap (pairing->held);
    }
    // Here, on the message thread, the link is the one just brought up: what the dialler sent before the user
    // accepted goes to it first, in arrival order; later signals are posted behind this step.
    for (const auto& message : held)
    {
        if (! isUsableSignal (message))
            continue;
        const auto text = message.text.toStdString();
        // onAcceptorMessage holds only offers and candidates, so what is not an offer is a
        // candidate.
        if (message.kind == engine::SignalMessage::offer)
            link->setRemoteDescription (text, "offer");
        else
            link->addRemoteCandidate (text, message.extra.toStdString());
    }
    const std::lock_guard<std::mutex> lock (lanMutex);
    seatedLanPairings.push_back (std::move (pairing));
}

// Refuses a request on the user's word. Whoever sets settled first may finish it, so a second
// refusal does nothing. Closing the consent keeps the ending reader from reporting an expired
// prompt for a request the user has just answered.
void ConnectivityService::refuseLanPair (std::uint64_t requestId)
{
    if (requestId == 0)
        return;
    std::unique_ptr<LanPairing> refused;
    {
        const std::lock_guard<std::mutex> lock (lanMutex);
        const auto it =
            std::find_if (pendingLanRequests.begin(), pendingLanRequests.end(),
                          [requestId] (const std::unique_ptr<LanPairing>& p) { return p->requestId == requestId; });
        if (it == pendingLanRequests.end() || (*it)->settled.exchange (true))
            return;
        (*it)->consentClosed.store (true);
        refused = std::move (*it);
        pendingLanRequests.erase (it);
    }
    // Sent first, because quiesce closes the session and the dialler would then see only a lost
    // connection instead of a refusal.
    if (auto session = std::atomic_load (&refused->session))
        session->send (signal (engine::SignalMessage::refusal));
    refused->quiesce();
}

//==============================================================================================================
// Each pairing's reader.

void ConnectivityService::startLanReader (LanPairing& pairing)
{
    // The thread gets its own shared pointer to the session, so the session outlives quiesce
    // clearing the pairing's pointer. The pairing is held by reference and must stay alive until
    // the reader has ended, which is why its owners quiesce it before letting it go.
    auto session = std::atomic_load (&pairing.session);
    if (session == nullptr)
        return;
    const std::lock_guard<std::mutex> lock (pairing.readerJoinMutex);
    // A pairing has one reader at most; a second would hand messages to the same handler from two
    // threads.
    if (pairing.reader.joinable())
        return;
    pairing.reader = std::thread ([this, &pairing, session] { runLanReader (pairing, session); });
}

// The body of a pairing's thread. It pumps the session until the loop gives up, decides whether
// the end needs a report, and posts the clean-up to the message thread. It never tears a slot down
// itself. If the pairing was stopped from outside it leaves at once, because whoever stopped it
// also finishes it.
void ConnectivityService::runLanReader (LanPairing& pairing, std::shared_ptr<engine::SignalSession> session)
{
    const auto t = tag();
    struct Facts
    {
        unsigned slot = 0;
        std::uint64_t generation = 0;
        juce::String name;
        bool accepted = false;
    };
    // Taken afresh at each use, since the message thread may seat the pairing while this thread
    // runs. The copy lets the lock go before a hook is posted or a line is logged.
    const auto facts = [this, &pairing]
    {
        const std::lock_guard<std::mutex> lock (lanMutex);
        return Facts { (unsigned) pairing.slot, pairing.generation, pairing.peerName, pairing.accepted };
    };
    // A seated pairing speaks for the link it was seated with only: once the slot has a newer link, what the
    // pairing sees and how it ends are no longer that link's business.
    const auto replaced = [this] (const Facts& f) { return f.slot != 0 && ! isCurrentLink (f.slot, f.generation); };
    const auto linkIsOpen = [this] (const Facts& f)
    { return isCurrentLink (f.slot, f.generation) && isLinkOpen (f.slot); };
    // Stricter than linkIsOpen: a link whose generation was marked as abandoned no longer counts,
    // even if it is still open.
    const auto linkIsUp = [this, &linkIsOpen] (const Facts& f)
    { return linkIsOpen (f) && abandonedGeneration[indexOf (f.slot)].load() != f.generation; };

    try
    {
        engine::LanReaderLoop loop;
        loop.clockMs = [this] { return now(); };
        loop.linkConnected = [&facts, &linkIsOpen] { return linkIsOpen (facts()); };
        loop.onDeadline = [this, &pairing, &facts, &replaced, t] (std::int64_t passed)
        {
            const auto f = facts();
            engine::logToDiagnostics (t + "startLanReader deadline TIMEOUT slot " + juce::String (f.slot) + " peer '" +
                                      f.name +
                                      "' (silent ICE failure / NAT hairpin / unanswered consent; LAN reader thread)");
            // An unseated request on the accepting side. Its prompt is withdrawn unless the user
            // has already answered. If they accepted, the pairing is only waiting to be seated and
            // must not be ended by the consent deadline.
            if (! pairing.initiator && f.slot == 0)
            {
                expireLanConsent (pairing);
                if (! f.accepted)
                    return true;
                // The deadline is switched off only if it is still the one that passed. If 5000
                // passed and seating has meanwhile stored 20000, the exchange fails and 20000
                // stays in force; a plain store of 0 would wipe it out.
                auto expected = passed;
                pairing.deadlineMs.compare_exchange_strong (expected, 0);
                return false;
            }
            // The exchange keeps one failure to one report, since the exit path below tests the
            // same flag.
            if (! replaced (f) && ! pairing.endReported.exchange (true))
                postNameHook (&ConnectivityHooks::onLanPairTimedOut, f.name);
            return true;
        };

        const auto exit = loop.run (*session, pairing.stop, pairing.deadlineMs);
        if (exit == engine::LanReaderLoop::Exit::stopped || pairing.stop.load())
            return;
        // The peer hung up or sent a broken frame: nothing more can be signalled, and a seating step still
        // waiting for this pairing sees the session closed.
        if (exit == engine::LanReaderLoop::Exit::sessionEnded)
            session->close();
        const auto ended = facts();
        if (exit == engine::LanReaderLoop::Exit::sessionEnded)
            engine::logToDiagnostics (t +
                                      "startLanReader: pumpOnce(50) false -> reader exit (graceful peer close OR "
                                      "SignalFramer framing failure: oversize/malformed frame); peer='" +
                                      ended.name + "' slotId=" + juce::String (ended.slot) +
                                      " initiator=" + (pairing.initiator ? "1" : "0"));
        // Once the link is up the signalling session is no longer needed. The pairing stays on the
        // seated list until its slot is torn down, and no failure is reported.
        if (linkIsUp (ended))
            return;

        if (! pairing.initiator && ended.slot == 0)
            expireLanConsent (pairing);
        else if (! replaced (ended) && ! pairing.endReported.exchange (true))
            postNameHook (&ConnectivityHooks::onLanPairTimedOut, ended.name);

        const auto requestId = pairing.requestId;
        auto* raw = &pairing;
        // The last use of the pairing on this thread: without a message loop the clean-up runs here and may
        // destroy it.
        post ([this, raw, requestId] { endLanReader (raw, requestId); });
    }
    catch (const std::exception& e)
    {
        engine::logToDiagnostics (t + "startLanReader: caught exception in reader thread - " + e.what() +
                                  " (suppressed to avoid std::terminate)");
    }
    catch (...)
    {
        engine::logToDiagnostics (
            t + "startLanReader: caught unknown exception in reader thread (suppressed to avoid std::terminate)");
    }
}

// Takes a pairing off whichever list has it; the caller must hold lanMutex. Null means that
// somebody else took it first and now owns its end.
std::unique_ptr<ConnectivityService::LanPairing> ConnectivityService::takeLanPairingLocked (const LanPairing* pairing,
                                                                                            std::uint64_t requestId)
{
    for (auto* list : { &pendingLanRequests, &seatedLanPairings })
    {
        // The pointer is only compared, never followed, because the pairing may already be gone.
        // The id is needed as well, since a newer pairing can be allocated at the same address.
        const auto it = std::find_if (list->begin(), list->end(),
                                      [pairing, requestId] (const std::unique_ptr<LanPairing>& p)
                                      { return p.get() == pairing && p->requestId == requestId; });
        if (it == list->end())
            continue;
        auto taken = std::move (*it);
        list->erase (it);
        return taken;
    }
    return nullptr;
}

// Cleans up after a reader that ended by itself. It takes the pairing off its list, fails and
// tears down the slot if the link did not come up, and may start one more dial with a relay. The
// dial attempt is either handed to that retry or finished here.
void ConnectivityService::endLanReader (LanPairing* raw, std::uint64_t requestId)
{
    if (shuttingDown.load())
        return;
    std::unique_ptr<LanPairing> pairing;
    {
        const std::lock_guard<std::mutex> lock (lanMutex);
        pairing = takeLanPairingLocked (raw, requestId);
    }
    if (pairing == nullptr)
        return;

    const auto slot = (unsigned) pairing->slot;
    const auto dialAttemptId = pairing->dialAttemptId;
    if (isSlot (slot) && ! isCurrentLink (slot, pairing->generation))
    {
        // The slot has a newer link than this pairing's: that link is not this pairing's to fail or tear down.
        pairing->quiesce();
        if (dialAttemptId != 0)
            finishDialAttempt (dialAttemptId);
        return;
    }
    bool abandoned = false;
    if (isSlot (slot))
    {
        abandoned = abandonedGeneration[indexOf (slot)].load() == pairing->generation;
        // The link can open between the reader's last look and this step. The pairing is then put
        // back on the seated list and the working slot is left alone.
        if (isLinkOpen (slot) && ! abandoned)
        {
            const std::lock_guard<std::mutex> lock (lanMutex);
            seatedLanPairings.push_back (std::move (pairing));
            return;
        }
    }

    LanRoute target;
    if (isSlot (slot))
    {
        if (pairing->initiator)
        {
            // Copied before the teardown, so the retry does not depend on what the teardown leaves
            // in the slot's route. The accepting side leaves it blank, as only the dialler dials
            // again.
            const std::lock_guard<std::mutex> lock (slotMutex);
            target = lanRoutes[indexOf (slot)];
        }
        markLaneAttemptFailed (slot);
        // The pairing was taken off its list above, so endSlotLanPairings does not find it and
        // does not finish its dial attempt, which the retry below may still carry on.
        teardownSlot (slot, ! isLaneKept (slot));
    }
    // Without a message loop this runs on the pairing's own reader thread. quiesce then skips the
    // join, as a thread cannot wait for itself, and the destructor detaches it.
    pairing->quiesce();

    // Only a dialler whose attempt was not abandoned dials again. finishLanDial set turnRetried
    // when it seated the link, so a dial that was itself the relay retry is not followed by
    // another.
    const bool retried = isSlot (slot) && pairing->initiator && ! abandoned &&
                         maybeStartTurnRetryDial (slot, target.host, target.port, pairing->peerName, dialAttemptId);
    if (! retried && dialAttemptId != 0)
        finishDialAttempt (dialAttemptId);
}

} // namespace kestrove::rewrite
