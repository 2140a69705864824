/*
 * Connects the instances of one process through a shared registry: a Hub offers its chunk stores
 * to the others, a sending track copies its captured chunks into a Hub, and a receiving track
 * mirrors one Hub stream and plays it. A worker thread repeats one pass that takes the branch for
 * the current role and publishes a link status. Tracks reach a Hub inside a registry visit, and
 * the Hub port answers them from the Hub's own stores, leases, directory and hooks. Both copy
 * directions compare content hashes before touching payload, and generation marks let a pass skip
 * the walk when neither store moved. Registration, link fields, leases, sync marks and blocked
 * streams each have their own mutex.
 */
#include "hub/HubLinkOrchestrator.h"

#include "engine/chunks/Chunk.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/WorkerStop.h"
#include "engine/timeline/HostTransportSnapshot.h"
#include "engine/wire/WireProtocol.h"
#include "hub/TempoAuthority.h"

#include <algorithm>
#include <optional>

namespace kestrove::rewrite
{

namespace
{

namespace wire = engine::WireProtocol;
using Registry = engine::SharedSessionRegistry;

// The raw type bytes that chunk keys carry, so key fields can be compared with them without a
// conversion.
constexpr std::uint8_t audioType = engine::streamTypeByte (engine::StreamType::audio);
constexpr std::uint8_t midiType = engine::streamTypeByte (engine::StreamType::midi);
constexpr std::uint8_t fileType = engine::streamTypeByte (engine::StreamType::file);
// Highest peer slot. Slot 0 stands for the instance's own store, so store indexes run from 0 to 5.
constexpr int linkPeerSlotCount = 5;

// A random UUID per orchestrator: a Hub receives it with each lease request, so two tracks asking
// for stream ids present different owners.
juce::String makeLeaseOwnerToken()
{
    return juce::Uuid().toString();
}

/** Sorts the spans in place; an index walk gives them in order already, so that costs one check. */
std::int64_t mergedLength (std::vector<TickSpan>& spans)
{
    // Equal starts are ordered by end, which gives one fixed order for the sortedness check and
    // the sort.
    const auto before = [] (const TickSpan& a, const TickSpan& b)
    { return a.start != b.start ? a.start < b.start : a.end < b.end; };
    if (! std::is_sorted (spans.begin(), spans.end(), before))
        std::sort (spans.begin(), spans.end(), before);
    // Ranges 0-10, 5-20 and 30-40 give 30: the first two join into 0-20, which adds 20 when 30
    // opens a new range, and the last range adds 10 at the return.
    std::int64_t total = 0;
    std::int64_t start = 0, end = 0;
    bool open = false;
    for (const auto& span : spans)
    {
        // Touching ranges join as well, so 0-10 and 10-20 become one range. The open flag keeps a
        // first span that starts at 0 from joining the initial empty range.
        if (open && span.start <= end)
        {
            // The maximum matters for a span inside the open one: 2-4 within 0-10 must not pull
            // the end back to 4.
            end = std::max (end, span.end);
            continue;
        }
        if (open)
            total += end - start;
        start = span.start;
        end = span.end;
        open = true;
    }
    // The loop adds a range only when the next one opens, so the last range is still pending here.
    // No spans at all give 0.
    return open ? total + (end - start) : total;
}

} // namespace

//==============================================================================================================
// Hub port: what the other instances of the process reach. Every call runs with the registry mutex held.

bool HubLinkOrchestrator::HubPort::withStore (int index, const std::function<void (engine::ChunkStore&)>& fn)
{
    // Index 0 is served from the own store and 1 to 5 from the peer slot table. For any other
    // index the function returns false and fn is not run.
    if (index == 0)
    {
        fn (orchestrator.ownStore);
        return true;
    }
    if (index < 1 || index > linkPeerSlotCount)
        return false;
    return orchestrator.peerSlots.withStore (index, fn);
}

// The callback adds every id found in the own store, so ids that already have chunks there are
// reported to the allocator as used.
std::uint16_t HubLinkOrchestrator::HubPort::allocateSendStreamId()
{
    return orchestrator.leases.allocate ([this] (std::set<std::uint16_t>& used) { orchestrator.ownStreamIds (used); });
}

// The switch for spoke captures overrules everything. With it on, a stream is accepted unless it
// was paused, so an id not seen before passes.
bool HubLinkOrchestrator::HubPort::acceptsStream (std::uint16_t streamId)
{
    if (! orchestrator.hubAcceptSpokeCaptures.load())
        return false;
    const std::lock_guard<std::mutex> lock (orchestrator.blockedMutex);
    return orchestrator.blockedStreams.count (streamId) == 0;
}

// Without a hook the Hub counts as being in a session, which makes a contributing track open its
// capture gate rather than close it.
bool HubLinkOrchestrator::HubPort::isHubInSession()
{
    return ! orchestrator.hooks.inSession || orchestrator.hooks.inSession();
}

// Id 0 is skipped: an instance keeps its own captures under it, and contributions arrive under a
// leased id.
void HubLinkOrchestrator::HubPort::setStreamLabel (std::uint16_t streamId, std::uint8_t streamType,
                                                   const juce::String& name)
{
    if (streamId != 0)
        orchestrator.directory.setLabel (streamId, streamType, name);
}

// Returns 0 when no hook is set.
std::uint64_t HubLinkOrchestrator::HubPort::appendRelayRecord (std::uint64_t origin, int peerSlot,
                                                               const juce::String& author, const juce::String& text,
                                                               int bar, bool fromPeer)
{
    const auto& hook = orchestrator.hooks.appendRelayRecord;
    return hook ? hook (origin, peerSlot, author, text, bar, fromPeer) : 0;
}

// Without a hook both the cursor and the list stay as the caller passed them, unlike
// listAttachments, which empties its list first.
void HubLinkOrchestrator::HubPort::readRelayRecords (std::uint64_t& cursor, std::uint64_t excludeOrigin,
                                                     std::vector<Registry::RelayRecord>& out)
{
    if (const auto& hook = orchestrator.hooks.readRelayRecords)
        hook (cursor, excludeOrigin, out);
}

std::uint64_t HubLinkOrchestrator::HubPort::attachmentRevision()
{
    const auto& hook = orchestrator.hooks.attachmentRevision;
    return hook ? hook() : 0;
}

// Without a hook the offer is declined and the assigned manifest is left untouched.
bool HubLinkOrchestrator::HubPort::acceptHubFile (std::uint64_t origin, const juce::String& senderName,
                                                  const engine::filetransfer::Manifest& offered,
                                                  engine::filetransfer::Manifest& assigned)
{
    const auto& hook = orchestrator.hooks.acceptHubFile;
    return hook && hook (origin, senderName, offered, assigned);
}

void HubLinkOrchestrator::HubPort::listAttachments (std::vector<engine::SharedSessionRegistry::AttachmentRow>& out)
{
    // Cleared before the hook is looked up, so a caller that reuses its vector gets no rows from
    // an earlier call.
    out.clear();

    if (const auto& hook = orchestrator.hooks.listAttachments)
        hook (out);
}

juce::String HubLinkOrchestrator::HubPort::sessionHandle()
{
    const auto& hook = orchestrator.hooks.sessionHandle;
    return hook ? hook() : juce::String();
}

juce::String HubLinkOrchestrator::HubPort::displayName()
{
    const auto& hook = orchestrator.hooks.displayName;
    return hook ? hook() : juce::String();
}

// Only slots 1 to 5 are looked up. Slot 0, the Hub itself, gives an empty name, as does a missing
// hook.
juce::String HubLinkOrchestrator::HubPort::peerName (int slot)
{
    const auto& hook = orchestrator.hooks.peerName;
    return slot >= 1 && slot <= linkPeerSlotCount && hook ? hook ((std::uint32_t) slot) : juce::String();
}

// A negative slot must be caught before the cast, which would turn -1 into a huge peer number.
juce::String HubLinkOrchestrator::HubPort::streamLabel (int slot, std::uint16_t streamId, std::uint8_t streamType)
{
    return slot < 0 ? juce::String() : orchestrator.directory.nameOf ((std::uint32_t) slot, streamId, streamType);
}

std::uint64_t HubLinkOrchestrator::HubPort::relaySession()
{
    const auto& hook = orchestrator.hooks.relaySession;
    return hook ? hook() : 0;
}

// Used ids come from two places, chunks in the own store and directory rows of peer 0, so an id
// known to either one counts as taken.
std::uint16_t HubLinkOrchestrator::HubPort::leaseStreamId (std::uint16_t preferred, const juce::String& ownerToken)
{
    return orchestrator.leases.lease (preferred, ownerToken,
                                      [this] (std::set<std::uint16_t>& used)
                                      {
                                          orchestrator.ownStreamIds (used);
                                          for (const auto& row : orchestrator.directory.snapshot())
                                              if (row.peer == 0)
                                                  used.insert (row.streamId);
                                      });
}

void HubLinkOrchestrator::TrackLinkThread::run()
{
    // The exit flag is tested between passes, so a stop request lets a running pass finish. The
    // wait ends early on a notify, which is how a changed source gets its pass before the interval
    // is over.
    while (! threadShouldExit())
    {
        orchestrator.serviceTrackLink();
        wait (passIntervalMs);
    }
}

//==============================================================================================================

HubLinkOrchestrator::HubLinkOrchestrator (engine::ChunkStore& ownStoreToUse, const CaptureStatus& status,
                                          SessionTempoState& tempo, MidiCaptureRing& midiRing,
                                          engine::WaveformPeakCache& peaks, PeerSlotTable& slots,
                                          engine::SharedSessionRegistry& registryToUse,
                                          engine::StreamIdLeases::Clock clock)
    : leases (std::move (clock)), receiveMixer (&receiveStore, &status), leaseOwnerToken (makeLeaseOwnerToken()),
      ownStore (ownStoreToUse), hostStatus (status), tempoState (tempo), midiCaptureRing (midiRing), peakCache (peaks),
      peerSlots (slots), registry (registryToUse)
{
}

HubLinkOrchestrator::~HubLinkOrchestrator()
{
    // The pass thread goes first because its passes use the registry and the mixer. The
    // registration goes next, so that other instances stop finding the Hub port before the members
    // behind it are destroyed.
    stopTrackLink();
    withdrawRegistration();
    engine::stopWorkerThread (receiveMixer, "PlaybackMixer");
}

void HubLinkOrchestrator::withdrawRegistration()
{
    const std::lock_guard<std::mutex> lock (registrationMutex);
    // A null registry means nothing is published. Resetting the registration afterwards makes a
    // second call do nothing.
    if (registration.registry != nullptr)
        registration.registry->withdraw (registration.handle);
    registration = {};
}

void HubLinkOrchestrator::stopTrackLink()
{
    engine::stopWorkerThread (trackLinkThread, "trackLink");
}

void HubLinkOrchestrator::stopReceiveMixer()
{
    engine::stopWorkerThread (receiveMixer, "PlaybackMixer");
}

bool HubLinkOrchestrator::prepare (double hostSampleRate)
{
    // The mixer thread is stopped before it is prepared again. The sample rate must be stored
    // before applyPlaybackRole, which starts the mixer only for a receiving track with a rate
    // above zero.
    engine::stopWorkerThread (receiveMixer, "PlaybackMixer");
    sampleRate.store (hostSampleRate);
    const bool prepared = receiveMixer.prepare (0, 0, audioType, hostSampleRate);
    applyPlaybackRole();
    // Preparing again, as after a rate change, keeps the running pass thread. The return value
    // speaks only for the mixer.
    if (! trackLinkThread.isThreadRunning())
        trackLinkThread.startThread (juce::Thread::Priority::normal);
    return prepared;
}

//==============================================================================================================
// Registration.

int HubLinkOrchestrator::chooseInitialHub (const juce::String& identity, bool mayBecomeHub)
{
    // Counts the Hubs already registered and derives the first role from that. The registration
    // mutex is held throughout, so the withdrawal and the new publication appear as one step to
    // this instance's other registration calls.
    const std::lock_guard<std::mutex> lock (registrationMutex);
    int hubs = 0;
    juce::String onlyHub;
    registry.forEachEntry (
        [&] (std::uint64_t, const Registry::Entry& entry)
        {
            // A non-null endpoint is what marks an entry as a Hub; tracks publish a null one.
            if (entry.endpoint != nullptr)
            {
                ++hubs;
                onlyHub = entry.identity;
            }
        });

    // The role is taken only when no Hub exists and the caller allows it. With one Hub present, or
    // without permission, the instance starts as a sending track.
    const bool becomesHub = hubs == 0 && mayBecomeHub;
    const int initialRole = becomesHub ? roleHub : roleSend;
    // A fresh entry: a registration held before is withdrawn rather than renamed.
    if (registration.registry != nullptr)
        registration.registry->withdraw (registration.handle);
    registration = {};
    registry.publish (registration, identity, initialRole, becomesHub ? &hubPort : nullptr);

    const std::lock_guard<std::mutex> state (stateMutex);
    linkFields.ownIdentity = identity;
    linkFields.awaitingChosenHub = false;
    // A single Hub becomes the link at once. With none or several the id is left empty, so
    // registry order decides nothing and visitLinkedHub settles the link later.
    if (! becomesHub)
        linkFields.hubProjectId = hubs == 1 ? onlyHub : juce::String();
    return initialRole;
}

// Publishes again under the held registration, with the role as it is now. A change of role
// thereby adds or removes the Hub port for the other instances.
void HubLinkOrchestrator::refreshHubRegistration (const juce::String& identity)
{
    const std::lock_guard<std::mutex> lock (registrationMutex);
    const int current = role();
    registry.publish (registration, identity, current, current == roleHub ? &hubPort : nullptr);
}

// An empty identity is refused before the registry is asked. Otherwise the result is the
// registry's answer to the claim, which is made with the sending role.
bool HubLinkOrchestrator::setHubIdentity (const juce::String& identity)
{
    if (identity.isEmpty())
        return false;

    const std::lock_guard<std::mutex> lock (registrationMutex);
    return registry.claimIdentity (registration, identity, roleSend);
}

bool HubLinkOrchestrator::isIdentityHeldByAnother (const juce::String& identity, bool hubsOnly)
{
    const std::lock_guard<std::mutex> lock (registrationMutex);
    // A handle has meaning only within its own registry, so it is used only if the registration
    // belongs to this one. The own entry is then skipped by handle, because its identity may be
    // the very one asked about.
    const auto ownHandle = registration.registry == &registry ? registration.handle : 0;
    bool held = false;
    registry.forEachEntry (
        [&] (std::uint64_t handle, const Registry::Entry& entry) {
            held = held ||
                   (handle != ownHandle && entry.identity == identity && (! hubsOnly || entry.endpoint != nullptr));
        });
    return held;
}

int HubLinkOrchestrator::countRegistryHubs()
{
    int hubs = 0;
    // Counted by endpoint rather than by role, the same test the linking code uses.
    registry.forEachEntry ([&hubs] (std::uint64_t, const Registry::Entry& entry)
                           { hubs += entry.endpoint != nullptr ? 1 : 0; });
    return hubs;
}

void HubLinkOrchestrator::publishLinkStatus (int status)
{
    // Passes publish their status every time; the exchange both stores it and yields the old
    // value, so the log gets a line only when the status changes.
    const int before = linkStatus.exchange (status);
    if (before == status)
        return;
    // Which link a line is about: the role tells the instances of one project apart in a shared log.
    engine::logToDiagnostics ("HUBLINK: role " + juce::String (role()) + " link status " + juce::String (before) +
                              " -> " + juce::String (status) + " (stream " + juce::String (sendStreamId.load()) + ")");
}

std::vector<HubLinkOrchestrator::HubListing> HubLinkOrchestrator::listRegistryHubs()
{
    std::vector<HubListing> hubs;
    registry.forEachEntry (
        [&hubs] (std::uint64_t handle, const Registry::Entry& entry)
        {
            // The name is fetched and copied inside the walk, because the endpoint must not be
            // used once the walk has ended.
            if (entry.endpoint != nullptr)
                hubs.push_back ({ entry.identity, entry.endpoint->displayName(), handle });
        });
    return hubs;
}

void HubLinkOrchestrator::setLinkedHubId (const juce::String& projectId)
{
    // An empty id is ignored, so a link cannot be removed this way.
    if (projectId.isEmpty())
        return;
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        linkFields.hubProjectId = projectId;
        // With waiting off, visitLinkedHub may fall back to the only registered Hub if the one
        // named here is absent.
        linkFields.awaitingChosenHub = false;
    }
    // The next pass links to it; the window shows the result on its next refresh.
    wakeTrackLink();
}

// Keeps the saved Hub id but no longer insists on it: the next visit may take the only registered
// Hub and store that one instead.
void HubLinkOrchestrator::stopAwaitingChosenHub()
{
    const std::lock_guard<std::mutex> lock (stateMutex);
    linkFields.awaitingChosenHub = false;
}

// Drops what ties the instance to its former identity: link, directory, peak sources, stream id
// and paused streams. Each mutex is taken in a scope of its own, so no two are nested here. The
// chunk stores are not cleared.
void HubLinkOrchestrator::resetForFork (const juce::String& freshIdentity)
{
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        linkFields.ownIdentity = freshIdentity;
        linkFields.hubProjectId.clear();
        linkFields.awaitingChosenHub = false;
    }
    // Starts at 0, so the instance's own streams are dropped along with those of the five peers.
    for (std::uint32_t peer = 0; peer <= (std::uint32_t) linkPeerSlotCount; ++peer)
        directory.eraseMember (peer);
    // The next directory sync walks every store again.
    seenOwnGeneration.store (unseenGeneration);
    for (auto& seen : seenPeerGeneration)
        seen.store (unseenGeneration);
    {
        const std::lock_guard<std::mutex> lock (peakSourceMutex);
        for (const auto key : peakSourceKeys)
            peakCache.removeLaneSource (key);
        // reconcileStreamPeakSources skips keys it finds in this set, so a key left behind would
        // keep its lane without a source.
        peakSourceKeys.clear();
    }
    // From 0 the next contributing visit asks the Hub for a lease without putting forward the old
    // id.
    sendStreamId.store (0);
    leases.nextSendStreamId.store (1);
    leases.idsReady.store (false);
    {
        const std::lock_guard<std::mutex> lock (blockedMutex);
        blockedStreams.clear();
    }
    receiveOutputReset.store (true);
}

// A paused stream is refused by acceptsStream, and its track then shows the refused status. Since
// this is a set, pausing twice counts once and one resume lifts it.
void HubLinkOrchestrator::setTrackStreamPaused (std::uint16_t streamId, bool paused)
{
    const std::lock_guard<std::mutex> lock (blockedMutex);
    if (paused)
        blockedStreams.insert (streamId);
    else
        blockedStreams.erase (streamId);
}

int HubLinkOrchestrator::pausedTrackCount()
{
    const std::lock_guard<std::mutex> lock (blockedMutex);
    return (int) blockedStreams.size();
}

bool HubLinkOrchestrator::isRegistered()
{
    const std::lock_guard<std::mutex> lock (registrationMutex);
    return registration.registry != nullptr;
}

std::uint64_t HubLinkOrchestrator::registrationKey()
{
    const std::lock_guard<std::mutex> lock (registrationMutex);
    // Returns 0 unless registered in this very registry, whereas isRegistered accepts any
    // registry.
    return registration.registry == &registry ? registration.handle : 0;
}

// Runs the visitor on at most one Hub and returns whether it ran. A Hub considers only itself; a
// track tries its linked id, then its own identity, then the only Hub present. The visitor runs
// inside the registry walk, so it must not keep the endpoint.
bool HubLinkOrchestrator::visitLinkedHub (const HubVisitor& visitor, juce::String* visitedIdentity)
{
    juce::String linked, own;
    bool awaitingLinked = false;
    {
        // The fields are copied and the lock released before the walk, because visitors such as
        // contributeVisit take this mutex themselves and would deadlock.
        const std::lock_guard<std::mutex> lock (stateMutex);
        linked = linkFields.hubProjectId;
        own = linkFields.ownIdentity;
        awaitingLinked = linkFields.awaitingChosenHub;
    }

    const auto visitFirstWith = [this, &visitor, visitedIdentity] (const juce::String& identity)
    {
        bool visited = false;
        registry.forEachEntry (
            [&] (std::uint64_t handle, const Registry::Entry& entry)
            {
                // The walk goes through every entry, so the flag limits the visit to the first
                // match when two Hubs carry the same identity.
                if (! visited && entry.endpoint != nullptr && entry.identity == identity)
                {
                    visited = true;
                    // Written before the visitor runs: receivePass reads it inside its visitor to
                    // tell whether the Hub has changed.
                    if (visitedIdentity != nullptr)
                        *visitedIdentity = identity;
                    visitor (*entry.endpoint, handle);
                }
            });
        return visited;
    };

    // A Hub is its own Hub. The linked id it may still carry (kept from its time as a track, or saved with it) can
    // name another Hub of the process, whose session its chat, files and session handle must never join.
    if (role() == roleHub)
        return own.isNotEmpty() && visitFirstWith (own);
    if (linked.isNotEmpty() && visitFirstWith (linked))
    {
        if (awaitingLinked)
        {
            const std::lock_guard<std::mutex> lock (stateMutex);
            // The link may have been changed while the lock was released. Waiting ends only if the
            // Hub just found is still the chosen one.
            if (linkFields.hubProjectId == linked)
                linkFields.awaitingChosenHub = false;
        }
        return true;
    }
    // A Hub with the track's own identity serves when the linked one is absent. The stored link
    // and the waiting flag stay as they are, so the linked Hub takes over again once it registers.
    if (own.isNotEmpty() && visitFirstWith (own))
        return true;
    // A DAW restores the instances of a project in an order of its own: the Hub a restored track names may come
    // after the track, and meanwhile another Hub may be the only one there. Taking that one would replace the
    // saved choice for good (and contribute the track to the wrong session), so the track waits for its own.
    if (linked.isNotEmpty() && awaitingLinked)
        return false;

    // Exactly one Hub: link to it for good, so that a second Hub registering later does not take the track.
    juce::String chosen;
    bool visited = false;
    // Counting and visiting share one hold of the entries, so the Hub that was found to be the
    // only one is still so when the visitor runs.
    registry.withEntries (
        [&] (const Registry::Entries& entries)
        {
            const Registry::Entries::value_type* only = nullptr;
            for (const auto& item : entries)
                if (item.second.endpoint != nullptr)
                {
                    // A second Hub makes the choice ambiguous. Leaving here keeps visited false,
                    // so nothing is visited and no link is stored.
                    if (only != nullptr)
                        return;
                    only = &item;
                }
            if (only == nullptr)
                return;
            chosen = only->second.identity;
            visited = true;
            if (visitedIdentity != nullptr)
                *visitedIdentity = chosen;
            visitor (*only->second.endpoint, only->first);
        });
    if (! visited)
        return false;

    const std::lock_guard<std::mutex> lock (stateMutex);
    linkFields.hubProjectId = chosen;
    return true;
}

// The handle is copied out during the visit and stays empty when no Hub is found.
juce::String HubLinkOrchestrator::getLinkedHubSessionHandle()
{
    juce::String handle;
    visitLinkedHub ([&handle] (Registry::HubEndpoint& hub, unsigned long long) { handle = hub.sessionHandle(); });
    return handle;
}

//==============================================================================================================
// Receive source and playback role.

void HubLinkOrchestrator::setReceiveSource (int slot, int streamId, int streamType)
{
    // Slot -1 means no source, so -3 becomes -1 and 9 becomes 5. Id and type are held to ranges
    // that the narrowing casts in mirrorSource can take.
    const auto newSlot = std::clamp (slot, -1, linkPeerSlotCount);
    const auto newId = std::clamp (streamId, 0, (int) engine::StreamIdLeases::highestStreamId);
    const auto newType = std::clamp (streamType, 0, highestStreamType);
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        // Choosing the same source again returns before the mirror is cleared, so playback goes on
        // without a break.
        if (linkFields.recvPeerSlot == newSlot && linkFields.recvStreamId == newId &&
            linkFields.recvStreamType == newType)
            return;
        linkFields.recvPeerSlot = newSlot;
        linkFields.recvStreamId = newId;
        linkFields.recvStreamType = newType;
    }
    // Runs after the new source is stored. A pass still copying the old source notices the
    // difference at its end and clears the mirror once more.
    restartReceiveMirror();
    // One pass runs on the calling thread, so mirroring does not wait for the worker; the worker
    // is then woken for a pass of its own.
    serviceTrackLink();
    trackLinkThread.notify();
}

// Turns off both outputs by their flags and leaves the mixer thread running, so a pass can turn
// one on again without starting a thread.
void HubLinkOrchestrator::stopReceivePlayback()
{
    receiveMixer.active.store (false);
    receiveMidi.enabled.store (false);
}

void HubLinkOrchestrator::applyPlaybackRole()
{
    // Without a role hook, or in any role but receiving, the mixer has nothing to play, so its
    // thread is stopped as well as its output.
    if (! hooks.instanceRole || role() != roleReceive)
    {
        engine::stopWorkerThread (receiveMixer, "PlaybackMixer");
        stopReceivePlayback();
        return;
    }
    // These conditions only hold back a start; a mixer that already runs is left running. A rate
    // of zero means prepare has not yet supplied one.
    if ((hooks.receivePlaybackBlocked && hooks.receivePlaybackBlocked()) || sampleRate.load() <= 0.0)
        return;
    if (! receiveMixer.isThreadRunning())
        receiveMixer.startThread();
}

//==============================================================================================================
// The pass.

void HubLinkOrchestrator::serviceTrackLink()
{
    // Read once to choose the branch. Chat and attachments are served before that, so they run in
    // every role.
    const int current = role();
    if (hooks.pollChatRelay)
        hooks.pollChatRelay();
    if (hooks.serviceAttachments)
        hooks.serviceAttachments();

    // A receiving track leaves here, so its passes neither take up the host tempo nor broadcast
    // one.
    if (current == roleReceive)
    {
        receivePass();
        return;
    }

    // Updating comes before broadcasting, so that changes flagged by the update can go out in the
    // same pass.
    updateSessionTempo();
    broadcastTempo();
    if (current == roleHub)
        hubPass();
    else
        contributePass();
}

void HubLinkOrchestrator::receivePass()
{
    // The pass works from a copy, since setReceiveSource may change the fields meanwhile and
    // visitLinkedHub needs the mutex for itself.
    LinkFields source;
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        source = linkFields;
    }

    bool storeFound = false;
    bool hasChunks = false;
    juce::String visitedHub;
    const bool hubFound = visitLinkedHub (
        [&] (Registry::HubEndpoint& hub, unsigned long long hubHandle)
        {
            // Comes before the source check, so a change of Hub is noted even while no source is
            // picked, and before mirroring, so chunks of two Hubs do not mix.
            dropMirrorOfAnotherHub (visitedHub);
            if (source.recvPeerSlot < 0)
                return;
            storeFound = hub.withStore (source.recvPeerSlot, [&] (engine::ChunkStore& hubStore)
                                        { mirrorSource (hubStore, hubHandle, source, hasChunks); });
        },
        &visitedHub);

    {
        // Checked before any status or playback is applied, so the result of an outdated source is
        // not shown or played.
        const std::lock_guard<std::mutex> lock (stateMutex);
        if (linkFields.recvPeerSlot != source.recvPeerSlot || linkFields.recvStreamId != source.recvStreamId ||
            linkFields.recvStreamType != source.recvStreamType)
        {
            // The source changed while this pass copied: what it mirrored belongs to the old one.
            restartReceiveMirror();
            trackLinkThread.notify();
            return;
        }
    }

    if (! hubFound)
    {
        // The mirror is kept while no Hub is found, so a track that has chunks goes on playing
        // them and only its status changes.
        applyReceivePlayback (source.recvStreamType);
        publishLinkStatus (statusNoHub);
    }
    else if (source.recvPeerSlot < 0)
    {
        stopReceivePlayback();
        publishLinkStatus (statusNoSource);
    }
    else
    {
        applyReceivePlayback (source.recvStreamType);
        // Linked needs both a reachable store and at least one chunk of the stream. An absent slot
        // and an empty stream therefore give the same status.
        publishLinkStatus (storeFound && hasChunks ? statusLinked : statusSourceEmpty);
    }
}

void HubLinkOrchestrator::dropMirrorOfAnotherHub (const juce::String& hubIdentity)
{
    // The same slot and stream id at another Hub (picked in the window, or the only Hub left once the linked one
    // went) are someone else's part: the mirror starts afresh, as for a source picked in the window. A Hub that
    // went and came back is the same Hub, and a track that lost its Hub visits none: both keep what they have.
    if (hubIdentity == receiveMirrorHub)
        return;
    // Remembered even when the mirror is empty, since the next chunks will come from this Hub.
    receiveMirrorHub = hubIdentity;
    if (receiveStore.getEntryCount() > 0)
        restartReceiveMirror();
}

void HubLinkOrchestrator::restartReceiveMirror()
{
    receiveStore.clear();
    receiveOutputReset.store (true);
}

void HubLinkOrchestrator::mirrorSource (engine::ChunkStore& hubStore, unsigned long long hubHandle,
                                        const LinkFields& source, bool& hasChunks)
{
    const auto peer = (std::uint32_t) source.recvPeerSlot;
    const auto streamId = (std::uint16_t) source.recvStreamId;
    const auto streamType = (std::uint8_t) source.recvStreamType;
    SyncMark seen;
    seen.hubHandle = hubHandle;
    seen.hubStore = &hubStore;
    // Peer, id and type are packed without overlap: the type takes the low 8 bits and the id the
    // 16 above them. Slot 2, id 5 and type byte 1 give 33554432 + 1280 + 1 = 33555713.
    seen.stream = ((std::int64_t) peer << 24) | ((std::int64_t) streamId << 8) | streamType;
    // Both generations are read before the walk. A write during it then shows as a difference at
    // the end and prevents the mark.
    seen.localGeneration = receiveStore.getGeneration();
    seen.hubGeneration = hubStore.getGeneration();
    if (isInStep (receiveMark, seen, hasChunks))
        return;

    // Index first: a mirror in step compares hashes and copies no payload.
    std::vector<engine::ChunkStore::IndexEntry> rows;
    hubStore.keysOfPeer (peer, rows);
    bool inStep = true;
    for (const auto& row : rows)
    {
        if (row.key.streamId != streamId || row.key.streamType != streamType)
            continue;
        hasChunks = true;
        auto mirrorKey = row.key;
        // Whatever its source, the mirrored stream is filed under peer 0 and stream 0, because the
        // mixer and the MIDI schedule are set up to read exactly that pair.
        mirrorKey.peer = 0;
        mirrorKey.streamId = 0;
        std::uint64_t held = 0;
        // The same hash under the mirror key means the content is already here. A changed hash
        // replaces the chunk, so edits at the Hub reach the mirror.
        if (receiveStore.contentHashOf (mirrorKey, held) && held == row.contentHash)
            continue;
        // A pass that finds a difference does not set the mark, even if it copies everything. The
        // next pass has to walk again and find nothing to do.
        inStep = false;
        engine::Chunk chunk;
        // The chunk may have gone since the index was read; it is skipped and the rest are still
        // copied.
        if (! hubStore.get (row.key, chunk))
            continue;
        chunk.key = mirrorKey;
        receiveStore.put (std::move (chunk), false);
    }
    // The mark claims that both stores matched at these generations, so it is set only when
    // nothing differed and neither store moved during the walk.
    if (inStep && receiveStore.getGeneration() == seen.localGeneration &&
        hubStore.getGeneration() == seen.hubGeneration)
    {
        seen.hadChunks = hasChunks;
        markInStep (receiveMark, seen);
    }
}

bool HubLinkOrchestrator::isInStep (const SyncMark& mark, const SyncMark& seen, bool& hadChunks)
{
    const std::lock_guard<std::mutex> lock (syncMarkMutex);
    if (! mark.sameWalk (seen))
        return false;
    // Handed back because a skipped walk finds no chunks by itself; without it receivePass would
    // report an unchanged stream as empty. On a mismatch the caller's value is left alone.
    hadChunks = mark.hadChunks;
    return true;
}

void HubLinkOrchestrator::markInStep (SyncMark& mark, const SyncMark& seen)
{
    // The mark is replaced as a whole under the mutex, so isInStep cannot compare one that is half
    // written.
    const std::lock_guard<std::mutex> lock (syncMarkMutex);
    mark = seen;
}

void HubLinkOrchestrator::applyReceivePlayback (int streamType)
{
    // An empty mirror keeps both outputs off. Otherwise the stream type picks one and the other is
    // turned off first, so the two do not play together.
    const bool playing = receiveStore.getEntryCount() > 0;
    if (streamType == midiType)
    {
        receiveMixer.active.store (false);
        // The schedule is rebuilt before the output is enabled, so playback does not start on an
        // older one. This happens on each pass while the mirror holds chunks.
        if (playing)
            engine::rebuildMidiEventSchedule (receiveMidi, receiveStore, 0, 0, engine::StreamType::midi);
        receiveMidi.enabled.store (playing);
        return;
    }
    receiveMidi.enabled.store (false);
    receiveMixer.active.store (playing);
}

void HubLinkOrchestrator::contributePass()
{
    // Drained before the visit, so MIDI captured since the last pass is in the own store when
    // chunks are compared with the Hub. It runs without a Hub too.
    midiCaptureRing.drainToStore (ownStore, readHostSnapshot (hostStatus).isPlaying);

    ContributeOutcome outcome;
    const bool hubFound = visitLinkedHub ([this, &outcome] (Registry::HubEndpoint& hub, unsigned long long hubHandle)
                                          { contributeVisit (hub, hubHandle, outcome); });
    if (! hubFound)
    {
        // No Hub: the gate stays as it is; an open gate keeps capturing into the own store.
        publishLinkStatus (statusNoHub);
        return;
    }

    // The gate follows the Hub's session alone. A track that is refused or waits for an id still
    // captures into its own store while the Hub is in a session.
    if (outcome.inSession)
    {
        if (hooks.openCaptureGate)
            hooks.openCaptureGate (gateReasonInSession);
    }
    else if (hooks.closeCaptureGate)
    {
        hooks.closeCaptureGate (gateReasonNoSession);
    }

    // contributeVisit returns at the first obstacle, so at most one of these flags is set and
    // their order here does not hide another.
    publishLinkStatus (outcome.waitingForId      ? statusWaitingForId
                       : outcome.contributingOff ? statusContributeOff
                       : outcome.refused         ? statusRefused
                                                 : statusLinked);
}

void HubLinkOrchestrator::contributeVisit (Registry::HubEndpoint& hub, unsigned long long hubHandle,
                                           ContributeOutcome& outcome)
{
    // Set before any early return, because the caller works the capture gate from it however the
    // visit ends.
    outcome.inSession = hub.isHubInSession();

    std::int32_t streamId = 0;
    {
        // Load, renewal and store form one step under this mutex, so two passes running at once
        // cannot both renew from the same old id.
        const std::lock_guard<std::mutex> lock (sendLeaseMutex);
        streamId = sendStreamId.load();
        const bool leased = sendLease.renew (
            streamId, [&] (std::uint16_t preferred) { return hub.leaseStreamId (preferred, leaseOwnerToken); },
            leases.now());
        // Stored even when the renewal failed, so the member matches what the lease object left in
        // streamId.
        sendStreamId.store (streamId);
        if (! leased)
        {
            outcome.waitingForId = true;
            return;
        }
    }

    // Comes after the renewal, so a track with contributing switched off still keeps its stream
    // id. A missing hook counts as off.
    if (! hooks.contributingEnabled || ! hooks.contributingEnabled())
    {
        outcome.contributingOff = true;
        return;
    }
    const auto targetId = (std::uint16_t) streamId;
    if (! hub.acceptsStream (targetId))
    {
        outcome.refused = true;
        return;
    }

    // Clamped before it is narrowed to a byte; a bare cast would turn -1 into 255. Without a hook
    // the type is 0.
    const auto type = (std::uint8_t) std::clamp (hooks.contributedStreamType ? hooks.contributedStreamType() : 0, 0,
                                                 highestStreamType);
    juce::String label;
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        label = linkFields.sendStreamName;
    }
    // The label is set before the copy and on every visit that gets this far, so a renamed track
    // is updated even when its chunks are in step.
    hub.setStreamLabel (targetId, type, label);
    // Index 0 is the Hub's own store: contributions lie beside the Hub's captures and are told
    // apart by stream id.
    hub.withStore (0, [&] (engine::ChunkStore& hubStore) { contributeChunks (hubStore, hubHandle, targetId); });
}

void HubLinkOrchestrator::contributeChunks (engine::ChunkStore& hubStore, unsigned long long hubHandle,
                                            std::uint16_t targetId)
{
    SyncMark seen;
    seen.hubHandle = hubHandle;
    seen.hubStore = &hubStore;
    seen.stream = targetId;
    // As in mirrorSource, the generations are taken before the walk so that a later write spoils
    // the mark.
    seen.localGeneration = ownStore.getGeneration();
    seen.hubGeneration = hubStore.getGeneration();
    bool hadChunks = false;
    if (isInStep (contributeMark, seen, hadChunks))
        return;

    std::vector<engine::ChunkStore::IndexEntry> rows;
    ownStore.keysOfPeer (0, rows);
    bool inStep = true;
    for (const auto& row : rows)
    {
        // Only audio and MIDI under stream 0, the instance's own captures, are sent. Rows with
        // another id, such as those contributed to it while it was a Hub, are not passed on.
        if (row.key.streamId != 0 || (row.key.streamType != audioType && row.key.streamType != midiType))
            continue;
        // Just the stream id changes: with a lease on id 7, a chunk of stream 0 is filed under 7
        // with the same type and tick range.
        auto target = row.key;
        target.streamId = targetId;
        std::uint64_t held = 0;
        if (hubStore.contentHashOf (target, held) && held == row.contentHash)
            continue;
        inStep = false;
        engine::Chunk chunk;
        if (! ownStore.get (row.key, chunk))
            continue;
        chunk.key = target;
        hubStore.put (std::move (chunk), false);
    }
    if (inStep && ownStore.getGeneration() == seen.localGeneration && hubStore.getGeneration() == seen.hubGeneration)
        markInStep (contributeMark, seen);
}

void HubLinkOrchestrator::hubPass()
{
    midiCaptureRing.drainToStore (ownStore, readHostSnapshot (hostStatus).isPlaying);
    // The directory is brought up to date first, because the peak sources are derived from the
    // streams it lists.
    syncStreamDirectoryFromStores();
    reconcileStreamPeakSources();

    const auto revision = (std::int64_t) directory.revision.load();
    // The exchange records the revision and compares it with the previous one, so an unchanged
    // directory is not sent on every pass.
    if (revisionBroadcast.exchange (revision) != revision && ! tearingDown())
    {
        const auto message = encodeStreamDirectory();
        if (message.getSize() > 0)
            sendToPeers (message);
    }
    publishLinkStatus (statusHub);
}

void HubLinkOrchestrator::broadcastTempo()
{
    // Leaves before the flags are taken, so changes stay pending while there is no way to send
    // them.
    if (tearingDown() || ! hooks.sendToPeers)
        return;

    bool mapDirty = false, authorityDirty = false;
    {
        const std::lock_guard<std::mutex> lock (tempoState.mutex);
        // Only the flags are taken under the lock, as the encoders lock the same mutex. A change
        // made after this point raises its flag again and goes out with a later pass.
        mapDirty = std::exchange (tempoState.changed, false);
        authorityDirty = std::exchange (tempoState.authorityChanged, false);
    }
    if (mapDirty)
        sendToPeers (encodeTempoMap());
    if (authorityDirty)
        if (const auto message = encodeTempoAuthority(); message.getSize() > 0)
            sendToPeers (message);
}

void HubLinkOrchestrator::sendToPeers (const juce::MemoryBlock& message) const
{
    if (hooks.sendToPeers)
        hooks.sendToPeers (message);
}

// Collects each id of peer 0 once, however many chunks it has. Id 0 is among them if the store
// holds captures of its own.
void HubLinkOrchestrator::ownStreamIds (std::set<std::uint16_t>& out) const
{
    std::vector<engine::ChunkStore::IndexEntry> rows;
    ownStore.keysOfPeer (0, rows);
    for (const auto& row : rows)
        out.insert (row.key.streamId);
}

//==============================================================================================================
// Stream directory.

void HubLinkOrchestrator::syncStreamDirectoryFromStores()
{
    // The exchange records the generation and tells whether it moved, so an unchanged store is not
    // indexed again. resetForFork forces a walk by storing a value that marks the store as unseen.
    if (const auto generation = ownStore.getGeneration(); seenOwnGeneration.exchange (generation) != generation)
    {
        std::vector<engine::ChunkStore::IndexEntry> rows;
        ownStore.keysOfPeer (0, rows);
        for (const auto& row : rows)
            if (row.key.streamType != fileType)
                directory.noteStream (0, row.key.streamId, row.key.streamType);
    }

    for (const auto& slot : peerSlots.snapshot())
    {
        // The check also guards the array below, which is indexed by slot minus one: slots 1 to 5
        // use elements 0 to 4.
        if (slot.slotId < 1 || slot.slotId > linkPeerSlotCount || slot.store == nullptr)
            continue;
        const auto peer = (std::uint32_t) slot.slotId;
        const auto generation = slot.store->getGeneration();
        if (seenPeerGeneration[peer - 1].exchange (generation) == generation)
            continue;

        std::vector<engine::ChunkStore::IndexEntry> rows;
        slot.store->keysOfPeer (peer, rows);
        std::vector<std::pair<std::uint16_t, std::uint8_t>> pairs;
        for (const auto& row : rows)
        {
            if (row.key.streamType == fileType)
                continue;
            directory.noteStream (peer, row.key.streamId, row.key.streamType);
            const std::pair<std::uint16_t, std::uint8_t> pair { row.key.streamId, row.key.streamType };
            // A stream usually has many chunks, so each pair of id and type is kept once and the
            // hook is not called per chunk.
            if (std::find (pairs.begin(), pairs.end(), pair) == pairs.end())
                pairs.push_back (pair);
        }
        if (pairs.empty() || ! hooks.surfacePeerStream)
            continue;

        // Holds copies of the hook, peer and pairs rather than references, because it may run on
        // the message thread after this pass has returned.
        auto surface = [surfaceHook = hooks.surfacePeerStream, peer, pairs]
        {
            // Only audio with a non-zero id is surfaced. MIDI and stream 0 are noted in the
            // directory but go no further.
            for (const auto& [streamId, streamType] : pairs)
                if (streamType == audioType && streamId != 0)
                    surfaceHook (peer, streamId, audioType, true);
        };
        if (hooks.postToMessageThread)
            hooks.postToMessageThread (std::move (surface));
        else
            surface();
    }
}

//==============================================================================================================
// Session tempo and configuration.

std::vector<std::pair<std::uint32_t, juce::String>> HubLinkOrchestrator::peerNames() const
{
    std::vector<std::pair<std::uint32_t, juce::String>> names;
    if (! hooks.peerName)
        return names;
    // Slots without a name are left out, so the position in the list is not the slot; the slot
    // number is carried in each pair.
    for (std::uint32_t slot = 1; slot <= (std::uint32_t) linkPeerSlotCount; ++slot)
        if (auto name = hooks.peerName (slot); name.isNotEmpty())
            names.emplace_back (slot, std::move (name));
    return names;
}

void HubLinkOrchestrator::updateSessionTempo()
{
    const auto ownName = hooks.displayName ? hooks.displayName() : juce::String();
    std::vector<tempo_authority::NamedPeer> peers;
    for (auto& [slot, name] : peerNames())
        peers.push_back ({ slot, name });
    tempo_authority::resolveNamedAuthority (tempoState, ownName, peers);

    if (role() != roleReceive)
        tempo_authority::captureHostTempo (tempoState, readHostSnapshot (hostStatus));

    // The own store's ranges are walked again only when the store changed since they were taken.
    const auto ownGeneration = ownStore.getGeneration();
    std::optional<std::vector<TickSpan>> ownSpans;
    // The generation was read before the ranges are taken. A write in between leaves the stored
    // number behind the store's, and the next update walks again.
    if (ownSpansGeneration.load() != ownGeneration)
        ownSpans = tempo_authority::coveredTickRanges (ownStore);
    std::map<std::uint32_t, std::vector<TickSpan>> slotSpans;
    std::set<std::uint32_t> present;
    for (const auto& slot : peerSlots.snapshot())
    {
        // Noted even when the slot has no store, so that the tempo points of a connected peer
        // survive the clean-up below.
        present.insert ((std::uint32_t) slot.slotId);
        if (slot.store != nullptr)
            slotSpans[(std::uint32_t) slot.slotId] = tempo_authority::coveredTickRanges (*slot.store);
    }

    // The stores were walked before locking, so the tempo mutex is held only while finished ranges
    // are moved in.
    const std::lock_guard<std::mutex> lock (tempoState.mutex);
    if (ownSpans)
    {
        tempoState.ownSpans = std::move (*ownSpans);
        ownSpansGeneration.store (ownGeneration);
    }
    for (auto& [slot, spans] : slotSpans)
        tempoState.TempoPeers[slot].spans = std::move (spans);
    // Peers whose slot is gone lose their points and ranges. erase returns the next iterator,
    // which keeps the loop valid after a removal.
    for (auto it = tempoState.TempoPeers.begin(); it != tempoState.TempoPeers.end();)
        it = present.count (it->first) == 0 ? tempoState.TempoPeers.erase (it) : std::next (it);
}

void HubLinkOrchestrator::storePeerTempoMap (std::uint32_t slot, const std::vector<TempoPoint>& points)
{
    const std::lock_guard<std::mutex> lock (tempoState.mutex);
    // Replaces the points and leaves the ranges alone. An unknown slot gets an entry, which the
    // next update removes if the slot is still not present.
    tempoState.TempoPeers[slot].points = points;
}

void HubLinkOrchestrator::onPeerTempoAuthority (std::uint32_t slot, std::uint64_t generation,
                                                const engine::TempoPolicy& policy)
{
    // Without this hook the policy is neither applied nor passed on.
    if (! hooks.applyPeerTempoPolicy)
        return;
    const auto ownName = hooks.displayName ? hooks.displayName() : juce::String();
    std::vector<tempo_authority::NamedPeer> peers;
    for (auto& [peerSlot, name] : peerNames())
        peers.push_back ({ peerSlot, name });

    // The policy is converted to this instance's view before it is applied. What goes on to the
    // peers is encoded anew from the tempo state, not the message received, and only if the hook
    // took the policy.
    const auto local = tempo_authority::toLocalView (policy, slot, ownName, peers);
    // Passed on even while tearing down: the members behind this one follow the session's host.
    if (hooks.applyPeerTempoPolicy (slot, generation, local) && hooks.sendToPeers)
        if (const auto message = encodeTempoAuthority(); message.getSize() > 0)
            hooks.sendToPeers (message);
}

juce::MemoryBlock HubLinkOrchestrator::encodeTempoMap() const
{
    std::vector<TempoPoint> points;
    {
        // The points are copied under the lock and encoded after it, so encoding does not hold up
        // other users of the tempo state.
        const std::lock_guard<std::mutex> lock (tempoState.mutex);
        points = tempoState.tempoMap;
    }
    return wire::encodeTempoMap (points);
}

juce::MemoryBlock HubLinkOrchestrator::encodeTempoAuthority() const
{
    // A missing hook counts as no permission. The empty block tells callers to send nothing, and
    // they test its size for that.
    if (! hooks.mayAnnounce || ! hooks.mayAnnounce (engine::RemoteSessionAuthority::Channel::tempo))
        return {};
    engine::TempoPolicy policy;
    {
        // All fields are read under one lock, so the message cannot pair the authority of one
        // change with the epoch of another.
        const std::lock_guard<std::mutex> lock (tempoState.mutex);
        policy.authority = tempoState.tempoAuthority;
        policy.authPeer = tempoState.tempoAuthPeer;
        policy.authName = tempoState.tempoAuthName;
        policy.autoApply = tempoState.tempoAutoApply ? 1 : 0;
        policy.warn = tempoState.tempoWarn ? 1 : 0;
        policy.epoch = tempoState.tempoEpoch;
    }
    policy.epochMine = hooks.holdsOwnAuthority && hooks.holdsOwnAuthority() ? 1 : 0;
    return wire::encodeTempoAuthority (policy);
}

juce::MemoryBlock HubLinkOrchestrator::encodeSessionConfig() const
{
    if (! hooks.mayAnnounce || ! hooks.mayAnnounce (engine::RemoteSessionAuthority::Channel::sessionConfig) ||
        ! hooks.sessionConfiguration)
        return {};
    // The hook gives the revision first, while the wire structure takes the beats first. Without a
    // lossless hook the codec is Opus.
    const auto [revision, beats] = hooks.sessionConfiguration();
    const bool lossless = hooks.sessionCodecLossless && hooks.sessionCodecLossless();
    return wire::encodeSessionConfig (
        { beats, revision, lossless ? wire::SessionWireCodec::flac : wire::SessionWireCodec::opus });
}

void HubLinkOrchestrator::broadcastSessionConfig()
{
    if (tearingDown())
        return;
    if (const auto message = encodeSessionConfig(); message.getSize() > 0)
        sendToPeers (message);
}

//==============================================================================================================
// Hub streams and peak sources.

std::int32_t HubLinkOrchestrator::laneKeyOf (std::uint32_t slot, std::uint16_t streamId,
                                             std::uint8_t streamType) noexcept
{
    // Stream 0 uses the slot number itself as its key, whatever the type, so its audio and MIDI
    // share one lane.
    if (streamId == 0)
        return (std::int32_t) slot;
    // Each other stream has two neighbouring keys. Stream 3 adds 6 for audio and 7 for MIDI to the
    // slot's part, and stream 4 continues with 8.
    return (std::int32_t) slot * laneKeySlotSpan + laneKeyStreamBase + 2 * (std::int32_t) streamId +
           (streamType == midiType ? 1 : 0);
}

std::vector<HubLinkOrchestrator::HubStreamRow> HubLinkOrchestrator::getAvailableHubStreams()
{
    std::vector<HubStreamRow> rows;
    // Runs parallel to rows: the entry at an index holds the tick ranges of the row at that index,
    // so both must grow together.
    std::vector<std::vector<TickSpan>> spans;
    visitLinkedHub (
        [&] (Registry::HubEndpoint& hub, unsigned long long)
        {
            for (int index = 0; index <= linkPeerSlotCount; ++index)
                hub.withStore (
                    index,
                    [&] (engine::ChunkStore& store)
                    {
                        std::vector<engine::ChunkStore::IndexEntry> keys;
                        store.keysOfPeer ((std::uint32_t) index, keys);
                        for (const auto& entry : keys)
                        {
                            const auto& key = entry.key;
                            if (key.streamType == fileType)
                                continue;
                            // Chunks are grouped by slot, id and type, so audio and MIDI under one
                            // id make two rows.
                            auto found = std::find_if (rows.begin(), rows.end(),
                                                       [&] (const HubStreamRow& r) {
                                                           return r.slot == (std::uint32_t) index &&
                                                                  r.streamId == key.streamId &&
                                                                  r.streamType == key.streamType;
                                                       });
                            if (found == rows.end())
                            {
                                HubStreamRow row;
                                row.slot = (std::uint32_t) index;
                                row.streamId = key.streamId;
                                row.streamType = key.streamType;
                                rows.push_back (row);
                                spans.emplace_back();
                                // Appending may move the vector's storage and invalidate the
                                // iterator from the search, so it is taken afresh.
                                found = std::prev (rows.end());
                            }
                            ++found->chunkCount;
                            // Chunks with an empty or reversed range are counted but cover
                            // nothing. A stream made only of those is listed without content.
                            if (key.tickStart < key.tickEnd)
                                spans[(std::size_t) (found - rows.begin())].push_back ({ key.tickStart, key.tickEnd });
                        }
                    });
            // Names are filled in while the visit lasts, since the Hub may only be asked during
            // it.
            for (auto& row : rows)
            {
                row.name = hub.streamLabel ((int) row.slot, row.streamId, row.streamType);
                row.ownerName = hub.peerName ((int) row.slot);
            }
        });

    // Merging needs no Hub and is done after the visit. Overlapping chunks count once, so 0-100
    // and 50-150 cover 150 ticks.
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        rows[i].coveredTicks = mergedLength (spans[i]);
        rows[i].hasContent = rows[i].coveredTicks > 0;
    }
    return rows;
}

void HubLinkOrchestrator::reconcileStreamPeakSources()
{
    const auto listed = directory.listedStreams();
    const std::lock_guard<std::mutex> lock (peakSourceMutex);
    std::set<std::int32_t> seen;
    std::vector<std::int32_t> registered;
    bool knowRegistered = false;
    for (const auto& stream : listed)
    {
        const auto key = laneKeyOf (stream.peer, stream.streamId, stream.streamType);
        seen.insert (key);
        // A key already in the set was handled by an earlier pass and keeps its source.
        if (! peakSourceKeys.insert (key).second)
            continue;
        // The cache's keys are fetched once per pass and only if a new stream turns up, so a
        // steady list costs no query.
        if (! knowRegistered)
        {
            registered = peakCache.laneKeys();
            knowRegistered = true;
        }
        // A lane that already has a source keeps it. Its key is in the set all the same, so the
        // source is removed once the stream is no longer listed.
        if (std::find (registered.begin(), registered.end(), key) != registered.end())
            continue;
        // The stream is captured by value because the list ends with this call, while the cache
        // keeps the function.
        peakCache.setLaneSource (
            key, [this, stream] (std::vector<engine::Chunk>& chunks, unsigned long long& generation)
            { return streamPeakSource (stream.peer, stream.streamId, stream.streamType, chunks, generation); });
    }

    // Removes the sources of streams the directory no longer lists, continuing from the iterator
    // that erase returns.
    for (auto it = peakSourceKeys.begin(); it != peakSourceKeys.end();)
    {
        if (seen.count (*it) != 0)
        {
            ++it;
            continue;
        }
        peakCache.removeLaneSource (*it);
        it = peakSourceKeys.erase (it);
    }
}

bool HubLinkOrchestrator::streamPeakSource (std::uint32_t slot, std::uint16_t streamId, std::uint8_t streamType,
                                            std::vector<engine::Chunk>& chunks, unsigned long long& generation)
{
    const auto collect = [&] (engine::ChunkStore& store)
    {
        std::vector<engine::ChunkStore::IndexEntry> keys;
        store.keysOfPeer (slot, keys);
        // The index is narrowed to the one stream first, so payload is fetched only for matching
        // chunks.
        std::set<engine::ChunkStore::IndexEntry> wanted;
        for (const auto& entry : keys)
            if (entry.key.streamId == streamId && entry.key.streamType == streamType)
                wanted.insert (entry);
        chunks.clear();
        store.chunksOfPeerInKeys (slot, wanted, chunks);
    };

    if (slot == 0)
    {
        // Read before collecting: a write in between leaves the reported number behind the
        // store's, which shows up as a change at the next comparison.
        generation = ownStore.getGeneration();
        collect (ownStore);
        return true;
    }

    const auto store = peerSlots.storeOf ((int) slot);
    // A slot without a store returns false and leaves both outputs as they were.
    if (store == nullptr)
        return false;
    // Hidden chunks are dropped from the result without changing the store. Adding the edits'
    // generation makes the number move when only the edits changed.
    generation = store->getGeneration() + (unsigned long long) (hooks.editsGeneration ? hooks.editsGeneration() : 0);
    collect (*store);
    if (hooks.dropHiddenChunks)
        hooks.dropHiddenChunks (chunks);
    return true;
}

} // namespace kestrove::rewrite
