// A slot's link coming up and going down, and what surrounds a bring-up: the session-authority intent a pairing
// declares before its link is built, the pairing deadline, the report of a failed connect, the greeting a new
// peer receives, the lossless capability this instance advertises and the refusal of a second lane for a
// person who is live already.

#include "connectivity/ConnectivityService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <stdexcept>

namespace kestrove::rewrite
{

namespace
{
// Keeps a slot's recorded state in step with its link as that link opens, greets, drops or never
// arrives. An attempt is declared through the session-authority methods, then handlePeerConnected
// seats the link and greetPeer sends it the opening messages; handlePeerDisconnected undoes the
// seat and posts the reaping step. Link callbacks, timers and posted steps can all run late, so
// they carry the link generation they were made for and give up when the slot has moved on.
// Authority state, transports, slot data and identities each have their own mutex, mostly held for
// short blocks.
constexpr const char* authorityRefusal = "End the current session before joining a different session authority";
constexpr const char* connectClientVersion = "0.99.12";
// The lowest and highest link kinds accepted from selectedCandidateType. Whatever falls outside 1
// to 4 is stored as 0, which stands for a route that is not known.
constexpr int routeHost = 1;
constexpr int routeRelayed = 4;
// Passed as the admit route when a duplicate is found from a HELLO after seating. routeNotifies is
// false for 7, so the lane found carries no notify flag, and dropDuplicateLane calls the refusal
// callback itself.
constexpr int postSeatHelloRoute = 7;

/** The admit routes whose duplicate refusal the user is told about: the LAN accept and the friends invites. */
bool routeNotifies (int admitRoute) noexcept
{
    return admitRoute == 2 || admitRoute == 6;
}

// Kinds 2 and 3 both read as DIRECT; a kind outside 1 to 4, such as the 0 of an unknown route,
// gets the placeholder at the end.
juce::String routeText (int kind)
{
    if (kind == routeRelayed)
        return "RELAY";
    if (kind == 2 || kind == 3)
        return "DIRECT";
    if (kind == routeHost)
        return "LAN";
    return juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
}
} // namespace

//==============================================================================================================
// Connect and disconnect.

void ConnectivityService::handlePeerConnected (unsigned slot, std::uint64_t generation)
{
    if (shuttingDown.load() || ! isSlot (slot))
        return;
    // A generation of 0 means whichever link the slot holds now. A nonzero one must match, so a
    // late callback from link 4 does nothing once the slot is on link 5.
    const auto i = indexOf (slot);
    const auto current = linkGenerations[i].load();
    if ((generation != 0 && generation != current) || ! hasLink (slot))
        return;

    // A link can still open after the user gave up on it. The cancelled generation is compared
    // with the current one, so an old cancellation does not block a newer attempt on the same
    // slot; 0 means nothing was cancelled.
    const auto cancelled = abandonedGeneration[i].load();
    if (cancelled != 0 && cancelled == current)
    {
        engine::logToDiagnostics (tag() + "handlePeerConnected " + juce::String (slot) +
                                  ": the user cancelled this attempt - refusing the seat");
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            post ([this, slot, current] { reapFailedPairing (slot, current); });
        return;
    }

    // The exchange clears the pending offer only if it still names this slot. An offer that now
    // waits on another slot is left alone.
    std::uint32_t pending = slot;
    pendingPasteOfferSlot.compare_exchange_strong (pending, 0);
    pairingDeadline[i].store (0);

    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        pruneStaleDialAttempts();
        dialAttempts.erase (std::remove_if (dialAttempts.begin(), dialAttempts.end(),
                                            [slot] (const DialAttempt& dial) { return dial.slot == (int) slot; }),
                            dialAttempts.end());
    }

    engine::logToDiagnostics (tag() + "handlePeerConnected " + juce::String (slot) + " (libdatachannel thread)");
    owner.openCaptureGate ("a peer connected");

    auto& sender = owner.getChunkSender();
    {
        // Only while this generation's link is still the slot's: once a teardown took it out, nothing may hand
        // it to the gossip or the sender again. The engine teardown passes through this lock after raising
        // shuttingDown and before it stops the sender, so no connect can start the sender again behind it.
        const std::lock_guard<std::mutex> lock (transportsMutex);
        // Checked again under the lock, because the slot may have been torn down or relinked since
        // the checks at the top. Nothing below, neither the peer count nor the greeting, may run
        // for a link that has been replaced.
        auto* link = transports[i].get();
        if (shuttingDown.load() || link == nullptr || linkGenerations[i].load() != current)
            return;
        if (auto* gossip = gossips[i].get())
            gossip->setTransport (link);
        sender.addPeer (link);
        if (! sender.isThreadRunning())
            sender.startThread();
    }
    applyPeerGating (slot);

    owner.getPeerSlots().withSlot ((int) slot,
                                   [this] (engine::PeerSlot& peer)
                                   {
                                       if (peer.mainMixer != nullptr)
                                           peer.mainMixer->active.store (owner.isPeerMixLive());
                                   });

    {
        // The slot is confirmed as authority only if prepareSessionAuthority foresaw this very
        // link. If the slot stood at generation 4 when prepared, 5 was recorded, and the link that
        // opens as 5 passes all the tests. A slot prepared for hosting has a recorded generation
        // but is not the authority slot, so it falls through. Once keepAuthority is set, a
        // disconnect no longer clears the authority slot.
        auto& authority = owner.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        const auto prepared = authority.preparedGenerations.find ((std::uint32_t) slot);
        if (prepared != authority.preparedGenerations.end() && prepared->second == current &&
            authority.authoritySlot == slot && authority.authorityGeneration == current)
        {
            authority.authorityConnected = true;
            authority.keepAuthority = true;
        }
    }

    // setPeerConnected answers with the earlier state, so the processor's count rises only on the
    // change from down to up. A repeated connect report for one link does not count the peer
    // twice.
    if (! setPeerConnected (slot, true))
        owner.addConnectedPeer();
    deadLink[i].store (false);
    connectedOnce[i].store (true);
    noteLaneAttempt (slot, attemptConnected);

    int kind = 0;
    {
        const std::lock_guard<std::mutex> lock (transportsMutex);
        if (auto* link = transports[i].get())
        {
            // Read under transportsMutex so that a teardown cannot take the link away in between.
            // If the link has already gone, kind stays 0.
            kind = link->selectedCandidateType();
            if (kind < routeHost || kind > routeRelayed)
                kind = 0;
            link->routeKind.store (kind);
        }
    }
    std::int64_t startedMs = 0;
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        lastSeenMs[i] = now();
        startedMs = attemptStartedMs[i];
    }
    {
        // These totals count connects, not peers: a slot that drops and returns adds another.
        // Kinds 1 to 3 go to the direct total, 4 to the relayed one, and an unknown route to
        // neither.
        const std::lock_guard<std::mutex> lock (trafficMutex);
        if (kind == routeRelayed)
            ++relayedConnects;
        else if (kind != 0)
            ++directConnects;
    }
    peerFigures[i].routeKind.store (kind);

    const auto timing = startedMs > 0 ? " after " + juce::String (now() - startedMs) + " ms" : juce::String();
    const auto remark =
        kind == routeRelayed
            ? juce::String (
                  " (relayed: the direct candidate pairs did not succeed, which is what a long connect usually is)")
            : juce::String();
    engine::logToDiagnostics ("PAIR: peer connected on slot " + juce::String (slot) + " via " + routeText (kind) +
                              timing + remark);

    // The peer may have put takes into the session's cloud copy that this instance has not fetched yet: the
    // session's cloud worker looks again now.
    owner.getCloudSyncWorker().requestPass();
    // The generation goes along because the steps above have released the transports lock;
    // greetPeer checks it again before it sends.
    greetPeer (slot, current);

    if (owner.onPeerConnected)
    {
        // The callback is tested here to avoid a needless post, and again inside the step, since
        // it may have been cleared by the time the step runs.
        auto& processor = owner;
        post (
            [&processor]
            {
                if (processor.onPeerConnected)
                    processor.onPeerConnected();
            });
    }
}

// Builds the whole greeting first and sends it afterwards in one go under transportsMutex. The
// hooks and the ledger are therefore consulted without holding that lock, and a link replaced
// while the messages were being built receives none of them.
void ConnectivityService::greetPeer (unsigned slot, std::uint64_t generation)
{
    std::vector<juce::MemoryBlock> burst;
    // A hook that is not set, or has nothing to say, yields an empty block; dropping it here keeps
    // empty messages off the link.
    const auto addWhenNotEmpty = [&burst] (juce::MemoryBlock message)
    {
        if (message.getSize() > 0)
            burst.push_back (std::move (message));
    };
    const auto fromHook = [] (const std::function<juce::MemoryBlock()>& source)
    { return source ? source() : juce::MemoryBlock(); };

    // The HELLO stays at the front: countPeersForCodec leaves a silent peer out of the codec
    // choice on the understanding that its HELLO comes first.
    burst.push_back (buildHello());
    const auto projectId = owner.getCloudProjectId();
    if (projectId.isNotEmpty())
    {
        burst.push_back (engine::WireProtocol::encodeCloudProject (projectId));
        engine::logToDiagnostics ("CLOUD: shared cloud project " + projectId + " with the peer on slot " +
                                  juce::String (slot) +
                                  " (they adopt it only if they hold no binding, and only their own account's "
                                  "membership decides whether they can use it)");
    }
    // Must follow the project id above. The receiving side ignores an enrollment offer for a
    // project that this peer has not already shared with it, so the opposite order would lose the
    // offer.
    addWhenNotEmpty (fromHook (peerSessionHooks.cloudEnrollmentOffer));
    // The newcomer can change what this instance may advertise. Posting the recheck leaves it out
    // of this callback, and the HELLO already in the burst carries the value computed now.
    post ([this] { reannounceLosslessCapability(); });
    addWhenNotEmpty (fromHook (peerSessionHooks.streamDirectory));

    for (const auto& entry : owner.getAttachmentLedger().snapshot().first)
    {
        // Entries under a peer's slot number came from that peer's own offers, so they are not
        // offered onward as this instance's files.
        if (entry.slot != 0 || entry.viaHub)
            continue;
        // The encoder sanitises the name and cuts it to the 255 bytes a receiver accepts.
        burst.push_back (engine::WireProtocol::encodeFileOffer (entry.manifest));
    }

    // Copied so that the tempo mutex is released before encoding. The map is sent even when it has
    // no points.
    std::vector<TempoPoint> tempoMap;
    {
        auto& tempo = owner.getSessionTempo();
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        tempoMap = tempo.tempoMap;
    }
    burst.push_back (engine::WireProtocol::encodeTempoMap (tempoMap));
    addWhenNotEmpty (fromHook (peerSessionHooks.tempoAuthority));
    addWhenNotEmpty (fromHook (peerSessionHooks.sessionConfig));

    // The lock is held across the check and the sends, so the link cannot be swapped out halfway
    // through the burst.
    const std::lock_guard<std::mutex> lock (transportsMutex);
    auto* link = transports[indexOf (slot)].get();
    if (link == nullptr || linkGenerations[indexOf (slot)].load() != generation)
        return;
    for (const auto& message : burst)
        link->send (message);
}

// With no authority slot the answer is true whatever the peers can decode. Otherwise each
// connected peer except the authority must have said it decodes lossless audio. With slot 2 as
// authority and slots 1 and 3 connected, a slot 3 without the capability makes this false, while
// slot 2's own flag is not consulted. A peer still silent on its HELLO gets no grace here, unlike
// in countPeersForCodec.
bool ConnectivityService::computeLosslessCapability()
{
    std::uint32_t authoritySlot = 0;
    {
        auto& authority = owner.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        authoritySlot = authority.authoritySlot;
    }
    if (authoritySlot == 0)
        return true;
    for (unsigned slot = 1; slot <= (unsigned) slotCount; ++slot)
        if (slot != authoritySlot && isPeerConnected (slot) && ! peerLossless[indexOf (slot)].load())
            return false;
    return true;
}

juce::MemoryBlock ConnectivityService::buildHello()
{
    return engine::WireProtocol::encodeHello (owner.getDisplayName(), connectClientVersion,
                                              computeLosslessCapability());
}

void ConnectivityService::reannounceLosslessCapability()
{
    // The exchange stores the new bit and returns the old one, so peers get a fresh HELLO only
    // when the value flips. The codec is refreshed regardless, because peers can join, leave or
    // become overdue without changing the bit.
    const std::uint32_t bit = computeLosslessCapability() ? 1 : 0;
    if (lastAdvertisedLossless.exchange (bit) != bit)
        broadcastToPeers (buildHello());
    owner.refreshSessionCodec();
}

// Returns the peers that count, then how many of those decode lossless audio. With three
// connected, one capable, one not and one whose HELLO is not yet due, the result is 2 and 1.
std::pair<int, int> ConnectivityService::countPeersForCodec()
{
    int connected = 0, lossless = 0;
    for (unsigned slot = 1; slot <= (unsigned) slotCount; ++slot)
        if (isPeerConnected (slot))
        {
            // A peer greets first thing on a new link. Until its HELLO says what it decodes it is left out, or
            // the session would drop to Opus (and tell the user someone lacks FLAC) for the moment between the
            // link opening and the HELLO arriving. A peer that has sent plenty but no HELLO counts as one that
            // can't decode FLAC.
            if (! helloReceived[indexOf (slot)].load() && ! isHelloOverdue (slot))
                continue;
            ++connected;
            lossless += peerLossless[indexOf (slot)].load() ? 1 : 0;
        }
    return { connected, lossless };
}

std::uint64_t ConnectivityService::getDirectConnects()
{
    const std::lock_guard<std::mutex> lock (trafficMutex);
    return directConnects;
}

std::uint64_t ConnectivityService::getRelayedConnects()
{
    const std::lock_guard<std::mutex> lock (trafficMutex);
    return relayedConnects;
}

//==============================================================================================================
// Peer names and duplicate lanes.

juce::String ConnectivityService::laneNameOf (unsigned slot)
{
    // The peer table is entered while slotMutex is held, the same order that receiveHello and
    // dropDuplicateLane use when they write the name. Taking the two the other way round could
    // deadlock. A slot without an entry gives an empty name.
    juce::String name;
    const std::lock_guard<std::mutex> lock (slotMutex);
    owner.getPeerSlots().withSlot ((int) slot, [&name] (engine::PeerSlot& peer) { name = peer.displayName; });
    return name;
}

juce::String ConnectivityService::getPeerName (unsigned slot)
{
    return isSlot (slot) ? laneNameOf (slot) : juce::String();
}

juce::String ConnectivityService::getPeerVersion (unsigned slot)
{
    if (! isSlot (slot))
        return {};
    const std::lock_guard<std::mutex> lock (helloNameMutex);
    return peerVersions[indexOf (slot)];
}

bool ConnectivityService::isHelloOverdue (unsigned slot) const
{
    if (! isSlot (slot))
        return false;
    // onPeerMessage stops counting at a ceiling that is asserted to be no lower than this limit,
    // so the threshold can be reached. Once a HELLO has arrived the answer is false, however many
    // messages came before it.
    const auto i = indexOf (slot);
    return receivedCount[i].load() >= helloOverdueMessages && ! helloReceived[i].load();
}

juce::String ConnectivityService::admittedIdentityOf (unsigned slot)
{
    const std::lock_guard<std::mutex> lock (admittedIdentityMutex);
    return admittedIdentities[indexOf (slot)];
}

// Does not check the slot, so the caller must pass one for which indexOf is valid.
void ConnectivityService::setAdmittedIdentity (unsigned slot, const juce::String& identity)
{
    const std::lock_guard<std::mutex> lock (admittedIdentityMutex);
    admittedIdentities[indexOf (slot)] = identity;
}

// Finds the first connected slot that already belongs to the same person. A result whose slot is 0
// means nobody was found, which is what the callers test for.
ConnectivityService::LiveLane ConnectivityService::findLiveLaneFor (int admitRoute, unsigned skipSlot,
                                                                    const juce::String& identity,
                                                                    const juce::String& name, bool skipMatching)
{
    if (skipMatching)
        return {};
    for (unsigned slot = 1; slot <= (unsigned) slotCount; ++slot)
    {
        if (slot == skipSlot || ! isPeerConnected (slot))
            continue;
        const auto rowName = laneNameOf (slot);
        const auto rowIdentity = admittedIdentityOf (slot);
        if (rowName.isEmpty() && rowIdentity.isEmpty())
            continue;
        // Identities decide whenever both sides have one; names are the fallback. Identity a1
        // against b2 is no match even if both are called Sam, whereas a1 against a row with no
        // identity matches on the name Sam. An empty name matches nothing.
        const bool matches = identity.isNotEmpty() && rowIdentity.isNotEmpty() ? identity == rowIdentity
                                                                               : name.isNotEmpty() && rowName == name;
        if (! matches)
            continue;
        LiveLane live;
        live.slot = (std::uint32_t) slot;
        live.notify = routeNotifies (admitRoute) && (bool) owner.onDuplicateLaneRefused;
        // Where the match was made by identity the row may have no name yet, so the newcomer's
        // name stands in for the message.
        live.name = rowName.isNotEmpty() ? rowName : name;
        return live;
    }
    return {};
}

void ConnectivityService::checkHelloForDuplicateLane (unsigned slot, const juce::String& name, bool firstHello)
{
    // A later HELLO on the same link, such as a capability change from
    // reannounceLosslessCapability, must not reopen the question for a lane that has already been
    // accepted.
    if (! isSlot (slot) || shuttingDown.load() || ! firstHello)
        return;
    const auto live = findLiveLaneFor (postSeatHelloRoute, slot, admittedIdentityOf (slot), name, false);
    if (live.slot == 0)
        return;
    engine::logToDiagnostics (tag() + "HELLO on slot " + juce::String (slot) + " names '" + name +
                              "', who is already live on slot " + juce::String (live.slot) +
                              " - this admit route had no identity to check before it seated, so the second lane "
                              "goes back now");
    // The drop is posted because this runs while a message from the slot's link is being handled.
    // The captured generation ties it to that link, so a successor in the same slot is not dropped
    // in its place.
    const auto generation = linkGenerations[indexOf (slot)].load();
    post ([this, slot, generation, name] { dropDuplicateLane (slot, generation, name); });
}

void ConnectivityService::dropDuplicateLane (unsigned slot, std::uint64_t generation, const juce::String& name)
{
    if (! isSlot (slot) || shuttingDown.load() || linkGenerations[indexOf (slot)].load() != generation)
        return;
    // Asked again because time has passed since the HELLO. If the other lane has gone, dropping
    // this one would leave the person with no lane at all.
    if (findLiveLaneFor (postSeatHelloRoute, slot, admittedIdentityOf (slot), name, false).slot == 0)
    {
        engine::logToDiagnostics (tag() + "slot " + juce::String (slot) +
                                  " is no longer a duplicate - the other lane went away first, so it stays");
        return;
    }

    // Stays true when the slot has no entry to inspect. An entry whose store still has chunks
    // turns it false, and its names are then kept along with the audio so the offline lane can
    // still be recognised.
    bool release = true;
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        owner.getPeerSlots().withSlot ((int) slot,
                                       [&release] (engine::PeerSlot& peer)
                                       {
                                           release = peer.store == nullptr || peer.store->getEntryCount() == 0;
                                           if (release)
                                           {
                                               peer.displayName.clear();
                                               peer.helloName.clear();
                                           }
                                       });
    }
    engine::logToDiagnostics (tag() + "dropping duplicate lane " + juce::String (slot) + " for '" + name + "'" +
                              (release ? " - it held nothing, so the slot goes back"
                                       : " - it holds cached audio, so the lane is kept offline"));
    // The release flag tells the teardown whether to give the slot back or keep its lane, so it
    // has to be settled before this call.
    teardownSlot (slot, release);
    if (owner.onDuplicateLaneRefused)
        owner.onDuplicateLaneRefused (name);
}

void ConnectivityService::handlePeerDisconnected (unsigned slot, std::uint64_t generation)
{
    if (! isSlot (slot))
        return;
    const auto i = indexOf (slot);
    const auto current = linkGenerations[i].load();
    if (generation != 0 && generation != current)
        return;
    engine::logToDiagnostics (tag() + "handlePeerDisconnected " + juce::String (slot) + " (libdatachannel thread)");

    // The earlier state is returned here too, so a link that failed before it ever connected does
    // not lower the count.
    if (setPeerConnected (slot, false))
        owner.removeConnectedPeer();
    peerFigures[i].routeKind.store (0);
    {
        auto& authority = owner.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        // An authority that did connect keeps its slot number while it is away, with just the
        // connected flag lowered, so other joins remain refused until it returns. One that never
        // connected is cleared, along with the marks that its tempo and configuration were
        // applied.
        if (authority.authoritySlot == slot && authority.authorityGeneration == current)
        {
            authority.authorityConnected = false;
            // An authority that never came up is no authority at all.
            if (! authority.keepAuthority)
            {
                authority.authoritySlot = 0;
                authority.tempoApplied = false;
                authority.configApplied = false;
            }
        }
        // Left behind, this entry would make a later join look as if another attempt were still
        // under way. The generation test spares an entry already prepared for the next link.
        const auto prepared = authority.preparedGenerations.find ((std::uint32_t) slot);
        if (prepared != authority.preparedGenerations.end() && prepared->second == current)
            authority.preparedGenerations.erase (prepared);
    }

    // This runs on the link's own callback thread: the link cannot be destroyed before it returns.
    PeerLink* link = linkOf (slot);
    // The gossip and the sender both let go of the link here, since the reaping posted below may
    // lead to its destruction.
    if (link != nullptr)
        link->routeKind.store (0);
    if (auto* gossip = gossips[i].get())
        gossip->setTransport (nullptr);
    if (link != nullptr)
        owner.getChunkSender().removePeer (link);

    deadLink[i].store (true);
    // Reset before the capability is recomputed, so the next link in this slot does not inherit
    // what the previous peer could decode.
    peerLossless[i].store (false);
    {
        const std::lock_guard<std::mutex> lock (slotMutex);
        lastSeenMs[i] = now();
    }

    // The state above is cleared even during shutdown, but no further work is queued on a service
    // that is going away.
    if (shuttingDown.load())
        return;
    post ([this] { reannounceLosslessCapability(); });
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;
    // Carries the generation seen on entry, so that a link built in this slot before the step runs
    // can be told apart from the one that ended.
    post ([this, slot, current] { reapFailedPairing (slot, current); });
}

//==============================================================================================================
// Session authority.

void ConnectivityService::prepareSessionAuthority (unsigned slot, Intent intent, bool reclaim)
{
    const auto connected = owner.getConnectedPeerCount();
    // Names the link about to be built, so this has to run before the slot's generation advances.
    // A slot at generation 7 is prepared for 8, and handlePeerConnected later looks for exactly
    // that number.
    const auto nextGeneration = isSlot (slot) ? linkGenerations[indexOf (slot)].load() + 1 : 0;
    bool refused = false;
    {
        auto& authority = owner.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        if (slot == 0)
        {
            refused = true;
        }
        else if (authority.authoritySlot == 0)
        {
            // An intent declared through beginSessionAuthorityIntent must agree with this one: a
            // pending host intent refuses a join. A host passes without naming an authority, and
            // only its prepared generation is recorded further down.
            if (authority.pendingIntent != Intent::none && authority.pendingIntent != intent)
                refused = true;
            else if (intent == Intent::join)
            {
                // Joining hands authority to the other side, so it is allowed only from a clean
                // start, with no peer connected and no other attempt prepared.
                if (connected > 0 || ! authority.preparedGenerations.empty())
                    refused = true;
                else
                {
                    authority.authoritySlot = (std::uint32_t) slot;
                    authority.authorityGeneration = nextGeneration;
                    // The slot itself now stands for the join, so the pending intent has been used
                    // up.
                    authority.pendingIntent = Intent::none;
                    authority.authorityConnected = false;
                    authority.keepAuthority = false;
                    authority.tempoApplied = false;
                    authority.configApplied = false;
                }
            }
        }
        else if (authority.authoritySlot == slot)
        {
            // A slot that has once connected as authority can be prepared again only by a caller
            // that asks to reclaim it. One that never came up may simply be retried.
            if (authority.keepAuthority && ! reclaim)
                refused = true;
            else
            {
                authority.authorityGeneration = nextGeneration;
                authority.authorityConnected = false;
            }
        }
        else if (intent == Intent::join)
        {
            // A second join on another slot would mean two authorities. A host intent is let
            // through here, as it adds a peer without changing who decides.
            refused = true;
        }

        if (! refused)
            authority.preparedGenerations[(std::uint32_t) slot] = nextGeneration;
    }

    if (! refused)
        return;
    auto& processor = owner;
    // The user interface is told by a posted step, and the exception stops the caller before it
    // builds the link. No prepared generation is left behind by a refusal.
    post (
        [&processor]
        {
            if (processor.onSessionAuthorityConflict)
                processor.onSessionAuthorityConflict();
        });
    throw std::runtime_error (authorityRefusal);
}

// The early check, made when the user picks an action: it reserves an intent but prepares no
// generation, and reports a refusal by returning false where prepareSessionAuthority throws.
bool ConnectivityService::beginSessionAuthorityIntent (Intent intent, unsigned slot)
{
    const auto connected = owner.getConnectedPeerCount();
    bool accepted = false;
    {
        auto& authority = owner.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        if (authority.authoritySlot == 0)
        {
            if (authority.pendingIntent == Intent::none)
            {
                // Hosting is accepted at once; joining needs an empty session, the same condition
                // that prepareSessionAuthority applies later.
                accepted = intent != Intent::join || (connected == 0 && authority.preparedGenerations.empty());
                if (accepted)
                    authority.pendingIntent = intent;
            }
            else
            {
                // Repeating a host intent is harmless, since several peers can be invited. A
                // second join, or a mix of the two, is refused while the first is pending.
                accepted = authority.pendingIntent == Intent::host && intent == Intent::host;
            }
        }
        else
        {
            // With an authority in place, hosting stays possible, and a join passes only for the
            // authority's own slot, as in a reconnect.
            accepted = intent == Intent::host || slot == authority.authoritySlot;
        }
    }

    if (accepted)
        return true;
    auto& processor = owner;
    post (
        [&processor]
        {
            if (processor.onSessionAuthorityConflict)
                processor.onSessionAuthorityConflict();
        });
    return false;
}

//==============================================================================================================
// The pairing deadline and a failed connect.

void ConnectivityService::schedulePairingDeadline (unsigned slot, int milliseconds)
{
    if (! isSlot (slot))
        return;
    const auto i = indexOf (slot);
    // Records the moment the budget ends: at 10000 with a budget of 30000 the slot holds 40000. A
    // connect sets it back to 0 but does not cancel the timer, which finds the link open and
    // stops.
    pairingDeadline[i].store (now() + milliseconds);
    const auto generation = linkGenerations[i].load();
    juce::WeakReference<PluginProcessor> weak (&owner);

    seams.callAfterDelay (milliseconds,
                          [this, weak, slot, generation, i]
                          {
                              // The service is a member of the processor: alive exactly while the processor is.
                              if (weak == nullptr || ! hasLink (slot) || linkGenerations[i].load() != generation)
                                  return;
                              // Reached only while the processor lives and the slot still holds
                              // the link the timer was set for, so an old timer cannot wipe the
                              // deadline of a newer attempt.
                              pairingDeadline[i].store (0);
                              if (isLinkOpen (slot))
                                  return;
                              engine::logToDiagnostics (tag() + "pairing connect budget expired on slot " +
                                                        juce::String (slot) +
                                                        " - both sides were negotiating and neither arrived");
                              // The generation goes with the slot so that the reaping concerns
                              // this attempt alone.
                              reapFailedPairing (slot, generation);
                          });
}

void ConnectivityService::raisePeerConnectFailed (unsigned slot)
{
    if (! owner.onPeerConnectFailed)
        return;
    // The step captures the processor and the slot number, not this service, and tests the
    // callback again because it may have been removed in the meantime.
    auto& processor = owner;
    post (
        [&processor, slot]
        {
            if (processor.onPeerConnectFailed)
                processor.onPeerConnectFailed ((std::uint32_t) slot);
        });
}

} // namespace kestrove::rewrite
