#pragma once

#include "connectivity/DelayedCalls.h"
#include "connectivity/PeerFigures.h"
#include "connectivity/PeerLink.h"
#include "connectivity/PeerSessionHooks.h"
#include "connectivity/RelayBlock.h"
#include "connectivity/TrafficDeltas.h"
#include "engine/foundation/AbortFlag.h"
#include "engine/foundation/HttpRequest.h"
#include "engine/rtc/BeaconSocket.h"
#include "engine/rtc/BrokerExchanges.h"
#include "engine/rtc/IceConfig.h"
#include "engine/rtc/LanDialer.h"
#include "engine/rtc/LanPeerRegistry.h"
#include "engine/rtc/RelayCredentialCache.h"
#include "engine/rtc/RelayCredentials.h"
#include "engine/rtc/SignalListener.h"
#include "engine/rtc/SignalMessage.h"
#include "engine/wire/ChunkGossip.h"
#include "engine/wire/FileFetchBudget.h"
#include "engine/wire/RemoteSessionAuthority.h"
#include "engine/wire/WireProtocol.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kestrove::rewrite
{
class PluginProcessor;

namespace engine
{
struct PeerSlot;
class SignalSession;

/** Why a pasted answer could not be used. */
enum class PasteAnswerFailure : std::int32_t
{
    /** No connection link waits for a reply. */
    noLinkWaiting = 0,
    /** The link the answer belongs to is gone. */
    linkGone = 1,
    /** The transport refused the answer. */
    replyUnusable = 2,
    /** The link is connected already. */
    alreadyConnected = 3
};
} // namespace engine

/** The user-interface reactions to pairing and peer events: std::function members of the processor that the
    editor fills and clears. Each may be empty; the connectivity service calls them on the message thread only,
    through a post guarded by a weak reference to the processor, and skips one that is empty by then. */
struct ConnectivityHooks
{
    // Seating and connecting.
    /** Five peers are connected: a sixth cannot join. */
    std::function<void()> onSessionFull;
    /** Every slot holds a kept lane or a live attempt. */
    std::function<void()> onPeerLanesFull;
    std::function<void()> onPeerConnected;
    std::function<void (std::uint32_t slot)> onPeerConnectFailed;
    /** A pairing would follow a different session authority than the current session's. */
    std::function<void()> onSessionAuthorityConflict;
    std::function<void (engine::PasteAnswerFailure failure)> onPasteAnswerFailure;
    /** A kept lane could not be reconnected (the lane's name). */
    std::function<void (const juce::String& laneName)> onReconnectFailed;

    // What peers announce.
    /** A second lane for a person already live was dropped. */
    std::function<void (const juce::String& name)> onDuplicateLaneRefused;
    /** A re-invited lane's peer arrived under another name. */
    std::function<void (std::uint32_t slot, const juce::String& expectedName, const juce::String& arrivedName)>
        onLaneRenamed;
    std::function<void (std::uint32_t slot, const juce::String& senderName, const juce::String& offerToken)>
        onFriendOffer;
    std::function<void (std::uint32_t slot, const engine::WireProtocol::AnnotationMsg& message)> onPeerAnnotation;

    // Pairing by share code.
    std::function<void (const juce::String& code, std::int64_t expiresAtMs)> onInviteCodeReady;
    std::function<void()> onJoinApprovalNeeded;
    std::function<void (const juce::String& name)> onDuplicateJoinRefused;
    std::function<void (std::uint64_t requestId, const juce::String& name)> onDuplicateJoinAsk;
    /** A pairing-service exchange failed (never raised for a stop). */
    std::function<void (engine::BrokerError error)> onBrokerError;
    /** The cloud refused this pairing a relay; the pairing goes on without one. */
    std::function<void (const engine::RelayBlock& block)> onRelayBlocked;

    // Pairing on the local network.
    std::function<void (std::uint64_t requestId, const juce::String& name)> onLanPairRequest;
    std::function<void (std::uint64_t requestId, const juce::String& name)> onLanConsentExpired;
    std::function<void (const juce::String& name)> onLanPairTimedOut;
    std::function<void (const juce::String& name)> onLanPairDropped;
    std::function<void (const juce::String& name)> onLanConnectFailed;
    std::function<void (const juce::String& name)> onLanPairDeclined;
    std::function<void (const juce::String& name)> onLanPeerAlreadyConnected;
    std::function<void (const juce::String& name)> onLanDialAlreadyRunning;
};

/** The session's links to other computers, owned by one processor and living exactly as long as it.

    Five peer slots (1..5). A slot holds a lane: one remote person's recordings, kept in the processor's
    PeerSlotTable whether or not that person is connected now. The service seats each pairing on a slot, brings
    the slot's link up and down, gates what flows over it, keeps named or cached lanes offline when their link
    fails and releases the rest, hands received chunk traffic to the slot's ChunkGossip, and sends to peers.

    Threads. The message thread runs construction, the user-facing operations, the teardown and destruction.
    The links' callbacks run on their library threads: every callback carries the slot's link generation from
    when it was wired and is dropped once that generation is stale, and `shuttingDown` makes every late callback,
    job result and timer step do nothing. Posted work holds a weak reference to the processor.

    Locks. `slotMutex` (lane bookkeeping) may be held while the PeerSlotTable mutex is taken briefly;
    `transportsMutex` guards the slots' links, is taken alone, and is never held while a link is destroyed
    (destruction waits for the link's callbacks, which take it). The authority record's mutex is taken alone. */
class ConnectivityService : private juce::Timer
{
public:
    static constexpr int slotCount = 5;
    static constexpr int defaultInviteLifetimeSeconds = 900;
    static constexpr int keeperPeriodDefaultMs = 60000;
    static constexpr int warmGatherWindowDefaultMs = 4000;
    static constexpr int warmIdleReleaseDefaultMs = 300000;
    /** LAN pairing budgets: an unanswered request or dial, then the connection after an answer or consent. */
    static constexpr int lanConsentBudgetMs = 45000;
    static constexpr int lanConnectBudgetMs = 15000;
    /** Inbound LAN requests waiting at once; a newer one pushes the oldest out. */
    static constexpr std::size_t maxPendingLanRequests = 5;
    /** Offers and candidates a LAN request holds until it is seated. */
    static constexpr std::size_t maxHeldLanMessages = 64;
    /** The characters of a LAN requester's name that are kept. */
    static constexpr int maxLanRequesterNameChars = 64;
    static constexpr std::size_t maxLanCandidateBytes = 4096;
    static constexpr int poolDrainMs = 4000;
    static constexpr std::int64_t gossipRetryMs = 15000;
    static constexpr std::int64_t dialRecordLifetimeMs = 120000;
    static constexpr int pastedAnswerDeadlineMs = 60000;
    static constexpr double fallbackSampleRate = 48000.0;
    static constexpr std::int64_t strokeWindowMs = 1000;
    static constexpr int maxStrokesPerWindow = 4;
    /** Messages of a link after which a peer that sent no acceptable HELLO counts as incompatible. */
    static constexpr std::int32_t helloOverdueMessages = 20;

    /** `acquirePeerSlot` flags, bit 0: the pairing re-seats the lane's known person. */
    static constexpr unsigned flagExpectLaneName = 1;

    /** Reconnect attempt state of a lane, shown by the user interface. */
    enum LaneAttempt : int
    {
        laneIdle = 0,
        laneStarted = 1,
        laneProgressing = 2,
        laneFailed = 3
    };

    /** Events of `noteLaneAttempt`. */
    enum LaneAttemptEvent : int
    {
        attemptBegin = 0,
        attemptDialling = 1,
        attemptConnected = 2,
        attemptFailed = 3
    };

    /** How a slot's current link came up (`route`). */
    enum Route : int
    {
        routeNone = 0,
        routeInternet = 1,
        routeLan = 2
    };

    /** Lane state for the user interface (`getLaneState`). */
    enum LaneState : int
    {
        laneNone = 0,
        laneLanRedial = 1,
        laneOfflineNoWayBack = 2,
        laneOfflineCanRepublish = 3
    };

    /** A slot's pairing step under `slotMutex` (`getPairingState`). */
    enum PairingState : int
    {
        pairingIdle = 0,
        pairingOpen = 1,
        pairingLanBringUp = 2,
        pairingGathering = 3,
        pairingAnswerApplied = 5,
        pairingAnsweringPaste = 6
    };

    using LanPeerId = std::array<std::uint8_t, 16>;

    /** What the service uses of the world, replaceable by tests: the wall clock (ms), the message-thread
        one-shot timer (the service's own by default: pending calls go with it), the link factory, the cloud origin for
       relay credentials and the relay-credential request (its argument tells it to stop early). */
    struct Seams
    {
        std::function<std::int64_t()> wallClockMs;
        std::function<void (int delayMs, std::function<void()> call)> callAfterDelay;
        PeerLinkFactory makeLink;
        std::function<juce::String()> cloudOrigin;
        std::function<engine::HttpResponse (const engine::HttpRequest& request, const std::function<bool()>& aborted)>
            relayRequest;
        /** Whether the account may use the cloud's relays. Default: the account credential provider's flag. */
        std::function<bool()> cloudAccess;
        /** The clock of the broker jobs' deadlines (ms). Default: the system's monotonic clock. */
        std::function<std::int64_t()> monotonicMs;
        /** Builds the broker transport (timeout, stop predicate). Default: the product's URL transport. */
        std::function<engine::HttpTransport (int timeoutMs, std::function<bool()> stop)> makeBrokerTransport;
        /** Whether LAN pairing may run. Default: the processor's "lanAutoConnectEnabled" and the environment. */
        std::function<bool()> lanAllowed;
    };

    /** One row of `getKeptLanes`. */
    struct KeptLane
    {
        int slot = 0;
        juce::String name;
        /** No link, or its link is dead. */
        bool offline = false;
    };

    /** The result of `findLiveLaneFor`. */
    struct LiveLane
    {
        std::uint32_t slot = 0;
        bool notify = false;
        juce::String name;
    };

    /** One row of `getOutstandingByStream`: spans in beats, ascending. */
    struct OutstandingRow
    {
        std::uint16_t streamId = 0;
        std::uint8_t streamType = 0;
        std::vector<std::pair<float, float>> spans;
    };

    /** The LAN address of a lane's peer, for re-dialling. */
    struct LanRoute
    {
        juce::String host;
        int port = 0;
    };

    /** One running LAN dial. */
    struct DialAttempt
    {
        std::uint64_t attemptId = 0;
        LanPeerId peerId {};
        juce::String host;
        int port = 0;
        int slot = 0;
        std::int64_t startedMs = 0;
        /** The dial's result is to be dropped. */
        bool abandoned = false;
    };

    /** One LAN signalling pairing. */
    struct LanPairing
    {
        std::shared_ptr<engine::SignalSession> session;
        std::thread reader;
        std::atomic<bool> stop { false };
        /** Serialises the joining of `reader`: two threads may quiesce one pairing at once. */
        std::mutex readerJoinMutex;
        /** The peer slot once seated, 0 before; under the LAN mutex. */
        int slot = 0;
        /** The slot's link generation the pairing was seated with: it signals for that link only. Under the LAN
            mutex, set with `slot`. */
        std::uint64_t generation = 0;
        juce::String peerName;
        /** The other side's dotted address (inbound pairings). */
        juce::String peerAddress;
        /** This side dialled. */
        bool initiator = false;
        /** Claimed once by whoever finishes the pairing. */
        std::atomic<bool> settled { false };
        /** Wall-clock time by which the pairing must make progress; 0 or less: none. */
        std::atomic<std::int64_t> deadlineMs { 0 };
        std::uint64_t dialAttemptId = 0;
        std::uint64_t requestId = 0;
        /** The pairing's failure was reported to the user. */
        std::atomic<bool> endReported { false };
        /** An inbound request whose introduction arrived waits for the user; under the LAN mutex. */
        bool consentPending = false;
        /** That request was answered, declined or expired; set once, by exchange. */
        std::atomic<bool> consentClosed { false };
        /** The user accepted the request; under the LAN mutex. */
        bool accepted = false;
        /** Offers and candidates that came before the pairing was seated, in arrival order; under the LAN
            mutex. */
        std::vector<engine::SignalMessage> held;
        /** Held messages were dropped (logged once); under the LAN mutex. */
        bool heldOverflow = false;

        LanPairing() = default;
        /** Quiesces; a pairing destroyed on its own reader thread lets that thread run out on its own. */
        ~LanPairing();
        LanPairing (const LanPairing&) = delete;
        LanPairing& operator= (const LanPairing&) = delete;

        /** Sets `stop`, closes the session (which wakes the reader), joins the reader unless this is the reader
            itself (whose loop ends at its next check of `stop`) and drops the session. The reader works on its
            own reference to the session, so dropping this one never pulls it from under a pump. Any thread. */
        void quiesce();
    };

    /** A join held for the host's approval. */
    struct HeldAdmit
    {
        bool active = false;
        int slot = 0;
        juce::String code;
        juce::String joinerName;
        juce::String joinerIdentity;
        juce::String requestId;
        std::uint64_t inviteGeneration = 0;
        /** Written once on the message thread (1 admit, -1 refuse), read by the host exchange job. */
        std::shared_ptr<engine::BrokerApprovalDecision> decision;
        std::int64_t deadlineMs = 0;
    };

    /** Starts no thread and opens no socket. */
    explicit ConnectivityService (PluginProcessor& owner);
    /** Discards the warm offer, releases this instance's WebRTC library reference, then the members go. */
    ~ConnectivityService();

    ConnectivityService (const ConnectivityService&) = delete;
    ConnectivityService& operator= (const ConnectivityService&) = delete;

    Seams seams;
    /** The session services beside this one; see PeerSessionHooks. Filled before any link comes up. */
    PeerSessionHooks peerSessionHooks;
    /** What the slots' gossips may fetch of peers' shared files; its hooks are filled before any link comes up.
        Declared before the gossips, so it outlives them. */
    engine::FileFetchBudget fileFetchBudget;

    //==========================================================================================================
    // Lifetime.

    /** Takes this instance's reference on the process-wide WebRTC library; once per instance. */
    void acquireRtcLifecycleOnce();
    bool holdsRtcReference() const noexcept { return rtcAcquired.load(); }

    /** Raise the processor's session-full and lanes-full hooks on the message thread. */
    void fireSessionFull();
    void firePeerLanesFull();
    /** Raises the processor's relay-block hook on the message thread for a fetch the cloud refused a relay. */
    void fireRelayBlocked (const engine::RelayFetchResult& fetched);

    /** The ordered stop of every connectivity thread, pool and link; once per engine life. */
    void teardownEngine();
    /** Back to work after a teardown (the processor's prepareToPlay): clears `shuttingDown` and the abort
        flag, zeroes the pairing deadlines and gives the relay credentials a fresh cache. */
    void rearm();
    bool isShuttingDown() const noexcept { return shuttingDown.load(); }

    /** The pairing broker's origin, resolved by the processor at start-up; empty when none is configured. */
    void setBrokerBase (const juce::String& origin) { brokerBase = origin; }
    juce::String getBrokerBase() const { return brokerBase; }

    //==========================================================================================================
    // Slots and lanes.

    /** The slot to seat a new pairing on, 0 when none can be had (the session-full or lanes-full hook has been
        raised then). */
    unsigned acquirePeerSlot (unsigned preferredSlot, unsigned flags);

    /** A new link for the slot, wired to this service; throws when the session-authority intent is refused or
        the link cannot be built. `onLocalDescription` receives the pasted-link blob of the gathered
        description on the message thread. */
    PeerLink* bringUpSlotTransport (unsigned slot, bool offerer, std::function<void (juce::String)> onLocalDescription,
                                    engine::IceConfig ice, engine::RemoteSessionAuthority::Intent intent,
                                    bool authorityFlag);

    /** Gives the slot a fresh ChunkGossip over the own store and the slot's store. */
    void attachSlotGossip (engine::PeerSlot& peerSlot);

    void applyPeerGating (unsigned slot);
    /** The user's sharing switches: per slot, and the master switch of receiving; each re-applies gating. */
    void setSendAllowed (unsigned slot, bool allowed);
    void setReceiveAllowed (unsigned slot, bool allowed);
    /** The per-slot gates as last set; true for a slot outside 1..5. */
    bool isSendAllowed (unsigned slot) const;
    bool isReceiveAllowed (unsigned slot) const;
    void setReceiveEnabled (bool enabled);
    bool isReceiveEnabled() const noexcept { return receiveEnabled.load(); }
    void resetLaneState (unsigned slot);
    /** Ends the slot's link; with `releaseSlot` (and not the primary slot) the lane goes too. */
    void teardownSlot (unsigned slot, bool releaseSlot);
    void releaseHostAttemptSlot (unsigned slot);
    /** The end of a pairing that failed: kept lanes stay offline, the rest is released. Message thread. */
    void reapFailedPairing (unsigned slot, std::uint64_t generation);
    /** Drops every half-open pairing before a new join replaces what was pending. */
    void abandonPendingPairings();
    /** Stops every running negotiation; kept lanes stay. */
    void cancelPendingNegotiations();
    /** The links' part of the user ending the whole session: every LAN dial and pairing stops, the chunk sender
        forgets every peer, each slot's link goes from slot 5 down (a lane with cached audio or a name stays as an
        offline lane, the rest are freed), then the LAN pairings' reader threads are joined. Message thread. */
    void abortSessionLinks();

    void noteLaneAttempt (unsigned slot, int event);
    void markLaneAttemptFailed (unsigned slot);
    int getLaneAttempt (unsigned slot) const;
    int getLaneState (unsigned slot);
    bool isSlotEngaged (unsigned slot);
    bool isLaneKept (unsigned slot);
    bool hasFreeSeat();

    /** Whether the user may remove the slot's kept lane: the slot exists, its peer is not connected, it has no
        live link, no LAN dial runs for it (stale dials pruned first) and no host invite holds it. */
    bool isLaneRemovable (unsigned slot);
    /** Asks the slot's peer to re-list what both sides hold (a RESYNC_REQUEST outside its cool-down) and offers
        it the whole index again. True when something was asked: always while the slot has a link. */
    bool requestPeerResync (unsigned slot, std::int64_t nowMs);

    /** Outcomes of rerequestChunk. */
    enum RerequestResult
    {
        rerequestAsked = 0,
        rerequestNoLink = 1,
        rerequestReceiveOff = 2,
        rerequestNotAccepted = 3,
        rerequestNotPeer = 4
    };
    /** Whether the slot's peer could be asked for one of its chunks again: a gossip with a link, receiving. */
    bool canRerequestChunk (unsigned slot) const;
    /** Asks the slot's peer to send one chunk of its lane again (the key as stored, peer = slot) and tracks the
        request, so the lane shows it pending until it arrives. Message thread. */
    RerequestResult rerequestChunk (unsigned slot, const engine::Chunk::Key& key, std::int64_t nowMs);
    /** Removes the record of a finished LAN dial (after pruning the stale ones). */
    void finishDialAttempt (std::uint64_t attemptId);
    std::vector<DialAttempt> getDialAttempts() const;

    /** Rebuilds a kept offline lane from saved state; nothing for a slot outside 1..5 or an empty name. */
    void restoreKeptLane (unsigned slot, const juce::String& name, std::int64_t lastSeen);
    std::vector<KeptLane> getKeptLanes();

    /** When the lane's peer was last seen (saved with the project); 0 when never. */
    std::int64_t getLastSeenMs (unsigned slot) const;
    /** Forgets every lane's last-seen time (a forked identity starts a new session). */
    void clearLastSeen();

    /** Read-outs of a slot's link for the user interface, tests and the session driver. */
    bool hasLink (unsigned slot);
    bool isLinkOpen (unsigned slot);
    /** Milliseconds since the peer of the slot's open link was last heard (its keep-alives count); 0 without an
        open link. Any thread. */
    std::int64_t getLinkQuietMs (unsigned slot);
    std::uint64_t getLinkGeneration (unsigned slot) const;
    bool isLinkDead (unsigned slot) const;
    std::int64_t getPairingDeadline (unsigned slot) const;
    int getPairingState (unsigned slot) const;
    int getRoute (unsigned slot) const;
    juce::String getExpectedName (unsigned slot) const;
    std::uint64_t getLinkBytesSent (unsigned slot);
    std::uint64_t getLinkBytesReceived (unsigned slot);

    /** The bytes each slot's link moved since the last call, by the kind of its selected path. A counter
        below the last one seen belongs to a link that replaced the slot's earlier one, and counts whole.
        Message thread (the last-seen counters are its own). */
    TrafficDeltas takeTrafficDeltas();
    std::uint32_t getPendingPasteOfferSlot() const noexcept { return pendingPasteOfferSlot.load(); }

    //==========================================================================================================
    // Connect and disconnect, session authority.

    /** The slot's link opened. Library thread. */
    void handlePeerConnected (unsigned slot, std::uint64_t generation);
    /** The slot's link closed or failed. Library thread. */
    void handlePeerDisconnected (unsigned slot, std::uint64_t generation);

    /** Registers the pairing's intent just before its link is built; throws std::runtime_error on refusal. */
    void prepareSessionAuthority (unsigned slot, engine::RemoteSessionAuthority::Intent intent, bool reclaim);
    /** Before a pairing flow starts; false refuses (the conflict hook is raised). */
    bool beginSessionAuthorityIntent (engine::RemoteSessionAuthority::Intent intent, unsigned slot);
    /** Arms the connect budget of the slot's current attempt. */
    void schedulePairingDeadline (unsigned slot, int milliseconds);
    void raisePeerConnectFailed (unsigned slot);

    /** After every HELLO: refuses a second lane for a person already live on another slot. */
    void checkHelloForDuplicateLane (unsigned slot, const juce::String& name, bool firstHello);
    /** Admit routes of the pairing flows that check for a live lane before seating. */
    static constexpr int admitRouteBrokerHost = 0;
    static constexpr int admitRouteHeldJoin = 1;
    /** The live slot (other than `skipSlot`) of the person named by identity or name; admit routes 0..7. */
    LiveLane findLiveLaneFor (int admitRoute, unsigned skipSlot, const juce::String& identity, const juce::String& name,
                              bool skipMatching);
    /** The name the slot's peer announced. */
    juce::String getPeerName (unsigned slot);
    /** The HELLO this instance sends now. */
    juce::MemoryBlock buildHello();
    /** Re-advertises the lossless capability when it changed, and re-chooses the session codec. Message
        thread. */
    void reannounceLosslessCapability();
    /** The client version the slot's peer announced in HELLO. */
    juce::String getPeerVersion (unsigned slot);
    /** The slot's link carried more messages than a peer sends before its HELLO, and none was accepted. */
    bool isHelloOverdue (unsigned slot) const;
    /** The figures of the slot's peer (slot 1..5). */
    const PeerFigures& getPeerFigures (unsigned slot) const { return peerFigures[indexOf (slot)]; }
    /** (connected peers, those of them whose HELLO announced lossless capability), for the session codec. */
    std::pair<int, int> countPeersForCodec();
    /** Links that came up over a direct candidate pair, and over a relay. */
    std::uint64_t getDirectConnects();
    std::uint64_t getRelayedConnects();
    /** The slot whose SESSION_BYE ended the session (0 none) and whether this instance was capturing then. */
    std::uint32_t getSessionEndedBySlot() const noexcept { return sessionEndedBySlot.load(); }
    /** Reads that slot and resets it to 0, so that each end is reported once. */
    std::uint32_t takeSessionEndedBySlot() noexcept { return sessionEndedBySlot.exchange (0); }
    bool wasCapturingWhenSessionEnded() const noexcept { return sessionEndedWhileCapturing.load(); }

    //==========================================================================================================
    // Receiving and sending.

    /** Every received message of a slot's link, on the link's thread. */
    void onPeerMessage (unsigned slot, const juce::MemoryBlock& message, std::uint64_t generation);

    /** Sends the message on every slot that has a link, slots 1..5 in order. Any thread. */
    void broadcastToPeers (const juce::MemoryBlock& message);
    /** The chunk sender's push: the slot whose link this is serves the chunks now (its gossip), unasked. Sender
        thread. */
    void pushFreshChunks (engine::Transport* peer, const std::vector<engine::Chunk::Key>& keys);
    /** Sends the user's annotation to every peer, lane owners written per recipient; at most four strokes a
        second. Message thread. */
    void sendAnnotation (const engine::WireProtocol::AnnotationMsg& message);
    /** The spans (in beats) of the slot's streams requested from its peer and not received yet. */
    void getOutstandingByStream (unsigned slot, std::vector<OutstandingRow>& out);

    //==========================================================================================================
    // Pasted connection links.

    /** Creates a link offer on a free slot (or `lane`); `onLink` receives the blob when gathering completes. */
    void rtcHostCreateOffer (std::function<void (juce::String)> onLink, unsigned lane);
    /** Uses a pasted blob: an offer is answered (`onReply` receives the answer blob), an answer completes
        this side's waiting link offer (`onReply` receives an empty text). */
    void rtcJoinWithOffer (const juce::String& pasted, std::function<void (juce::String)> onReply, unsigned lane);

    /** Runs the step with an ICE configuration: at once with fresh relay credentials, else after a fetch (or
        without a relay when none comes). `abandon` runs instead when the parked step is discarded. */
    void withTransportIce (std::function<void (const engine::IceConfig&)> run, std::function<void()> abandon);

    //==========================================================================================================
    // Pairing by share code, relay credentials and the warm host offer.

    using RelayFetchResult = engine::RelayFetchResult;

    /** GET <origin>/v1/turn with the bearer: the one relay-credential exchange (statuses 0..7). Blocking; reads
        nothing of the service. */
    static RelayFetchResult fetchRelayCredentials (const juce::String& cloudOrigin, const juce::String& bearer,
                                                   bool cloudAccess, const engine::HttpTransport& transport);

    void ensureBrokerTransport();
    /** Publishes a host invite seated on the slot (0 any); true when a publish started. */
    bool brokerHostPublish (unsigned slot);
    /** Milliseconds until the live code expires; -1 when there is none or its expiry is unknown. */
    std::int64_t inviteRemainingMs() const;
    juce::String getInviteCode() const { return inviteCode; }
    /** The lifetime asked for new codes: 300, 900 or 1800 s; any other value is ignored. */
    void setInviteLifetimeSeconds (int seconds);
    void brokerJoinWithCode (const juce::String& code, unsigned slot);
    void withdrawInvite();
    void abandonBrokerJoin();
    void submitBrokerRevoke (const juce::String& code, int attempts);
    /** The host admits (decideHeldJoin) or declines the join held for approval. */
    void decideHeldJoin();
    void declineHeldJoin();
    bool hasHeldJoin() const { return heldJoin.active; }
    juce::String getHeldJoinName() const { return heldJoin.joinerName; }
    /** The broker's id of the held join's request (empty when none is held): what a question shown for it names. */
    juce::String getHeldJoinRequestId() const { return heldJoin.active ? heldJoin.requestId : juce::String(); }
    /** Wall-clock time (ms) after which the held join can no longer be admitted; 0 when none is held. */
    std::int64_t getHeldJoinDeadlineMs() const { return heldJoin.active ? heldJoin.deadlineMs : 0; }
    /** The held join is current: held, and its host attempt is the live one. */
    bool isHeldJoinCurrent() const { return heldJoin.active && heldJoin.inviteGeneration == brokerGeneration.load(); }
    bool hasLiveParkedInvite();
    /** The name of the joiner this host admitted (empty when it was not given) while their link is still being
        made; none once it opened, failed or the invite went. */
    std::optional<juce::String> getAdmittedJoinName();
    /** The code this instance joined a session with, while the link that join made lives; empty otherwise. */
    juce::String getJoinedSessionCode();
    /** The friends service armed auto-admission of this friend for the live code. */
    void armFriendInvite (const juce::String& friendName, const juce::StringArray& identities);
    /** The friends service redeems this code for an accepted friend invite; `proof` (empty when the friends
        service has none) goes with the join request so that the host can check who is joining. */
    void setFriendJoin (const juce::String& code, const juce::String& identity, const juce::String& proof = {});
    /** The live share code as a friend invite carries it. */
    struct FriendInviteCode
    {
        juce::String code;
        std::int64_t expiresAtMs = 0;
        /** Not withdrawn, not spent and not expired. */
        bool usable = false;
        /** Already painted on the invite surface, where anyone looking at the screen could read it. */
        bool surfaced = false;
    };
    FriendInviteCode getFriendInviteCode() const;
    /** The window painted the live code: from now on its answer waits for approval, friend invite or not. */
    void noteParkedInviteCodePainted();
    /** Sends one message to the slot's peer only; false when the slot has no link or the service is stopping.
        Any thread. */
    bool sendToPeer (unsigned slot, const juce::MemoryBlock& message);
    /** The account identity the slot's lane was admitted with (a friend's invite or join), else empty. Any
        thread. */
    juce::String getAdmittedIdentity (unsigned slot);
    /** A friend request exchanged over the slot showed whose account its peer is: a connected lane admitted
        without an identity (met by code) takes it. Message thread. */
    void bindFriendIdentity (unsigned slot, const juce::String& identity);
    void maybePrewarmHostOffer();
    void buildWarmHostOffer();
    /** Drops the warm offer and stops its keeper; nothing is gathered ahead again until the next pairing
        intent. */
    void releaseWarmOffer();
    bool hasWarmOffer() const { return warmOffer.isNotEmpty(); }
    bool isKeeperRunning() const { return isTimerRunning(); }
    /** The warm-offer keeper: releases the warm offer after a long time without pairing intent, else keeps
        it fresh. Message thread, every 60000 ms. */
    void timerCallback() override;

    //==========================================================================================================
    // Pairing on the local network and reconnecting.

    /** Whether LAN pairing may run: the processor's "lanAutoConnectEnabled" and the environment both allow it. */
    bool isLanAllowed() const;
    /** Start-up: advertises under this name when LAN is allowed, else logs that it is off. Message thread. */
    void applyLanDiscoverySetting (const juce::String& name);
    /** (Re)starts the beacons with the current identity, name and listener port. Message thread. */
    void startOrRestartLanDiscovery();
    /** Starts the signal listener when LAN is allowed and it is not running. Message thread. */
    void ensureLanListener();
    /** LAN was turned off: beacons and listener stop and every request waiting for consent ends. The peers
        found so far stay listed until discovery runs again. Message thread. */
    void stopLanNetworking();
    /** The display name changed: a running discovery advertises the new one. Message thread. */
    void onDisplayNameChanged (const juce::String& name);
    bool isLanDiscoveryRunning() const { return beaconSocket.isRunning(); }
    int getLanListenerPort() const noexcept { return signalListener.getPort(); }
    LanPeerId getLanPeerId() const;
    /** The LAN browse list. */
    std::vector<engine::DiscoveredPeer> getLanPeers() const { return lanRegistry.snapshot(); }

    /** The user's Connect on a LAN peer; every outcome is a log line, a hook or a started dial. Message thread. */
    void connectToLanPeer (const juce::String& host, int port, const LanPeerId& peerId, const juce::String& name);
    /** Starts the TCP dial on a thread of its own; its result comes back in finishLanDial. Message thread. */
    void dialLanPeer (const juce::String& host, int port, const juce::String& name, unsigned slot,
                      engine::IceConfig ice, bool relayRetry, const LanPeerId& peerId, std::uint64_t dialAttemptId);
    /** The signal listener took a connection. Listener thread. */
    void onLanAccepted (std::shared_ptr<engine::SignalSession> session);
    /** The requests waiting for the user's consent: (request id, name), oldest first. */
    std::vector<std::pair<std::uint64_t, juce::String>> getPendingLanPairRequests();
    /** The user accepted a request, into a kept lane (or 0 for a new one); true when it goes on to be seated. */
    bool acceptLanPair (std::uint64_t requestId, unsigned slot, bool overrideDuplicate);
    void refuseLanPair (std::uint64_t requestId);
    bool requestReconnect (unsigned slot);
    bool maybeStartTurnRetryDial (unsigned slot, const juce::String& host, int port, const juce::String& name,
                                  std::uint64_t dialAttemptId);
    std::uint64_t registerDialAttempt (const LanPeerId& peerId, const juce::String& host, int port, int slot);

    /** The recent-sessions row is rewritten on a peer's HELLO: at once when the last write is at least a second
        old (or `coalesce` is false), else once, a second after the last write, however many HELLOs come
        meanwhile. Any thread. */
    void requestRecentSessionWrite (std::int64_t nowMs, bool coalesce);
    /** One recent-sessions write: on the message thread, or at once on this thread when there is no message
        loop. */
    void dispatchRecentSessionWrite();

    //==========================================================================================================
    // Members, in declaration order.

    int inviteLifetimeSeconds = defaultInviteLifetimeSeconds;

private:
    using Intent = engine::RemoteSessionAuthority::Intent;

    static bool isSlot (unsigned slot) noexcept { return slot >= 1 && slot <= (unsigned) slotCount; }
    static std::size_t indexOf (unsigned slot) noexcept { return (std::size_t) slot - 1; }

    juce::String tag() const;
    std::int64_t now() const { return seams.wallClockMs(); }
    void post (std::function<void()> call);
    void wireLink (unsigned slot, PeerLink& link, std::uint64_t generation,
                   std::function<void (juce::String)> onLocalDescription);
    /** Puts a wired link in the slot with its generation, retires the link it replaces and starts the slot's
        link state afresh. */
    void installSlotLink (unsigned slot, std::unique_ptr<PeerLink> link, std::uint64_t generation);
    void resetReceiveState (unsigned slot);
    /** Takes every LAN pairing out of the lists and quiesces it. */
    void quiesceLanPairings();
    /** Stops the beacons, the listener and the dials, each of which calls into the service. */
    void stopLanThreads();

    // Pairing on the local network.
    /** A dial of this instance's own listener: the address normalised as the dial would reach it. */
    static juce::String normaliseLanTarget (const juce::String& host);
    void finishLanDial (std::shared_ptr<engine::SignalSession> session, const juce::String& name,
                        const juce::String& host, int port, unsigned slot, engine::IceConfig ice, bool relayRetry,
                        const LanPeerId& peerId, std::uint64_t dialAttemptId);
    /** Records the address an accepted LAN request came from as the lane's LAN address (with no port to dial). */
    void noteAcceptedLanAddress (unsigned slot, const juce::String& address);
    /** The one offline kept lane named `name` whose last LAN link was to the same address (sameAddress, per slot);
        0 when none or several fit. */
    unsigned offlineLaneOfReturningPeer (const std::array<bool, slotCount>& sameAddress, const juce::String& name);
    void abortUnstartedDial (std::uint64_t dialAttemptId, unsigned slot, const juce::String& name);
    void seatAcceptedLanPair (LanPairing* pairing, unsigned requestedSlot, const engine::IceConfig& ice);
    PeerLink* bringUpLanSlotTransport (unsigned slot, bool offerer, std::shared_ptr<engine::SignalSession> session,
                                       const engine::IceConfig& ice, Intent intent, bool keptLaneMatch);
    void onDiallerMessage (LanPairing& pairing, const engine::SignalMessage& message);
    void onAcceptorMessage (LanPairing& pairing, const engine::SignalMessage& message);
    /** Applies an offer, answer or candidate to the slot's link of that generation (a pairing's own); empty or
        oversized ones, and those of a link that has been replaced, are ignored. */
    void applyLanSignal (unsigned slot, std::uint64_t generation, const engine::SignalMessage& message);
    /** Whether the slot's current link is the one of that generation. */
    bool isCurrentLink (unsigned slot, std::uint64_t generation) const;
    /** Takes the slot's LAN pairings out of the lists, stops them and joins their readers (teardownSlot). */
    std::vector<std::unique_ptr<LanPairing>> endSlotLanPairings (unsigned slot);
    void announceLanPairRequest (std::uint64_t requestId);
    void expireLanConsent (LanPairing& pairing);
    void notifyLanConsentExpired (std::uint64_t requestId, const juce::String& name);
    void startLanReader (LanPairing& pairing);
    void runLanReader (LanPairing& pairing, std::shared_ptr<engine::SignalSession> session);
    void endLanReader (LanPairing* pairing, std::uint64_t requestId);
    /** Takes the pairing (that very one, by its request id too) out of whichever list holds it; null when none
        does. Under lanMutex. */
    std::unique_ptr<LanPairing> takeLanPairingLocked (const LanPairing* pairing, std::uint64_t requestId);
    /** The name of a hook with one name argument, posted to the message thread. */
    void postNameHook (std::function<void (const juce::String&)> ConnectivityHooks::*hook, const juce::String& name);
    void startTurnRetryDial (unsigned slot, const juce::String& host, int port, const juce::String& name,
                             const LanPeerId& peerId, std::uint64_t dialAttemptId, std::uint64_t generation,
                             const engine::RelayFetchResult& fetched);

    // Connect and disconnect.
    bool computeLosslessCapability();
    void greetPeer (unsigned slot, std::uint64_t generation);
    void dropDuplicateLane (unsigned slot, std::uint64_t generation, const juce::String& name);
    juce::String admittedIdentityOf (unsigned slot);
    /** The identity the slot's lane was admitted with (a friend's invite or join; empty for the other routes):
        the duplicate-lane checks match a live person by it before they fall back to the display name. */
    void setAdmittedIdentity (unsigned slot, const juce::String& identity);

    // Receiving.
    void noteChunkReceived (unsigned slot, std::size_t bytes, std::int64_t nowMs);
    /** Whether the slot holds a PeerSlot, under the peer slot table's mutex. */
    bool hasPeerSlot (unsigned slot);
    void dispatchSessionMessage (unsigned slot, std::uint8_t type, const juce::MemoryBlock& message,
                                 std::uint64_t generation, std::int64_t nowMs);
    void receiveHello (unsigned slot, const juce::MemoryBlock& message, std::int64_t nowMs);
    void receiveChat (unsigned slot, const juce::MemoryBlock& message);
    void receiveStreamDirectory (unsigned slot, const juce::MemoryBlock& message);
    void receiveFileOffer (unsigned slot, const juce::MemoryBlock& message);
    void receiveCloudProject (unsigned slot, const juce::MemoryBlock& message);
    void receiveCloudEnrollment (unsigned slot, const juce::MemoryBlock& message);
    void endSessionByPeer (unsigned slot, std::uint64_t generation);
    juce::String laneNameOf (unsigned slot);
    /** Where a kept LAN lane's person listens now: the lane's last route, unless a beacon in the registry tells
        otherwise (their listener moved, or they came back with a new LAN peer id under the same name from the same
        address); `peerId` becomes the one that beacon carries. */
    LanRoute currentLanRouteOf (const LanRoute& last, LanPeerId& peerId, const juce::String& name) const;
    void installSeamDefaults();
    std::unique_ptr<engine::RelayCredentialCache> makeRelayCache();
    void discardWarmOffer();
    /** Discards the warm offer and hands over its transport (null when none). */
    std::unique_ptr<PeerLink> takeWarmOffer();
    /** Destroys the links side by side and returns once every one has gone. */
    static void resetLinksTogether (std::vector<std::unique_ptr<PeerLink>> links);
    void releaseRtcReference();

    // Slot bookkeeping.
    PeerLink* linkOf (unsigned slot);
    bool isPresent (unsigned slot);
    bool isPeerConnected (unsigned slot);
    bool setPeerConnected (unsigned slot, bool connected);
    bool isHalfOpen (unsigned slot);
    unsigned takeSlot (unsigned slot, unsigned flags);
    unsigned reclaimOldestHalfOpen();
    unsigned allocateFreshSlot();
    void pruneStaleDialAttempts();
    void failAttemptAfterRelease (unsigned slot, bool releaseHostSlot);
    void setDeadline (unsigned slot, std::int64_t deadlineMs);

    // Pairing by share code.
    void queueBrokerJob (std::function<void (const std::function<bool (int)>& wait)> body);
    engine::BrokerJobContext brokerContext (std::function<bool (int)> wait) const;
    void startBrokerHostExchange (unsigned slot, const juce::String& offerBlob, std::uint64_t generation);
    void onBrokerPark (const engine::BrokerPark& park, const juce::String& liveCode, unsigned slot);
    void finishBrokerHostExchange (unsigned slot, const engine::BrokerHostOutcome& outcome, std::uint64_t generation);
    void reparkMultiRedeemInvite();
    void failBrokerAttempt (unsigned slot, engine::BrokerError error);
    bool applyBrokerAnswer (unsigned slot, const juce::String& answerSDP);
    bool adoptWarmOffer (unsigned slot);
    void publishOnSlot (const engine::IceConfig& ice, unsigned preferredSlot);
    void reportBrokerError (engine::BrokerError error);
    void onBrokerJoinRequest (unsigned slot, std::uint64_t generation, const engine::BrokerApprovalRequest& request,
                              std::shared_ptr<engine::BrokerApprovalDecision> decision);
    /** The shown name of a joiner: the friend's name when the friend invite is armed for exactly one friend. */
    /** The name and identity a join request is shown and seated with: the invited friend's only when the friends
        service vouched for that very request, else the name the joiner announced and no identity. */
    std::pair<juce::String, juce::String> shownJoiner (const juce::String& requestId,
                                                       const juce::String& joinerName) const;
    /** Holds the request for approval, or admits it (a vouched-for friend skips "requireJoinApproval"). */
    void decideJoinRequest (unsigned slot, std::uint64_t generation, const engine::BrokerApprovalRequest& request,
                            std::shared_ptr<engine::BrokerApprovalDecision> decision, bool vouchedFriend);
    void finishFriendJoinCheck (unsigned slot, std::uint64_t generation, const engine::BrokerApprovalRequest& request,
                                std::shared_ptr<engine::BrokerApprovalDecision> decision, const juce::String& friendId);
    bool isUsableAnswerSlot (unsigned slot);
    void seatBrokerRedeem (const juce::String& code, unsigned slot, const engine::BrokerRedeemOutcome& outcome,
                           std::uint64_t inviteGen, std::uint64_t joinGen);
    void seatRedeemedOffer (const juce::String& code, unsigned slot, const juce::String& offerSDP,
                            std::uint64_t inviteGen, std::uint64_t joinGen, const engine::IceConfig& ice);
    void startBrokerAnswerSubmit (const juce::String& code, unsigned slot, const juce::String& blob,
                                  std::uint64_t inviteGen, std::uint64_t joinGen);
    void submitBrokerJoinCancel (const juce::String& code, const engine::BrokerRedeemOutcome& outcome);
    void revokeAtTeardown();
    void checkWarmGather (std::uint64_t generation);
    void pollWarmGather (std::uint64_t generation);

    // Pasted links.
    void createHostOfferOnSlot (const engine::IceConfig& ice, std::function<void (juce::String)> onLink, unsigned lane);
    void answerPastedOffer (const engine::IceConfig& ice, const juce::String& pasted,
                            std::function<void (juce::String)> onReply, unsigned lane);
    void applyPastedAnswer (const juce::String& sdp, std::function<void (juce::String)> onReply);
    void reportPasteAnswerFailure (engine::PasteAnswerFailure failure);
    void failPastedOffer (unsigned slot, const char* why);
    void scheduleGatherBudget (unsigned slot, PeerLink* link);

    PluginProcessor& owner;
    juce::String brokerBase;
    engine::HttpTransport brokerTransport;
    std::atomic<bool> receiveEnabled { true };
    std::array<std::atomic<bool>, slotCount> sendAllowed {};
    std::array<std::atomic<bool>, slotCount> receiveAllowed {};
    std::mutex helloNameMutex;
    std::array<juce::String, slotCount> helloNames;
    juce::String advertisedName;
    std::mutex trafficMutex;
    std::uint64_t directConnects = 0;
    std::uint64_t relayedConnects = 0;
    std::array<std::uint64_t, slotCount> sentBaseline {};
    std::array<std::uint64_t, slotCount> receivedBaseline {};
    std::unique_ptr<juce::ThreadPool> brokerPool;
    engine::AbortFlag brokerAbort;
    std::atomic<std::uint64_t> brokerGeneration { 0 };
    std::atomic<std::uint64_t> exchangeGeneration { 0 };
    bool inviteOpen = false;
    std::atomic<int> hostInviteSlot { 0 };
    std::atomic<int> joinSlot { 0 };
    std::shared_ptr<std::atomic<std::uint64_t>> negotiationToken = std::make_shared<std::atomic<std::uint64_t>> (0);
    std::unique_ptr<engine::RelayCredentialCache> relayCache;
    std::unique_ptr<PeerLink> warmTransport;
    juce::String warmOffer;
    std::int64_t warmCredentialsAtMs = 0;
    bool warmGathering = false;
    std::atomic<std::uint64_t> warmGeneration { 0 };
    std::int64_t warmStartedMs = 0;
    std::int64_t lastPairingIntentMs = 0;
    int keeperPeriodMs = keeperPeriodDefaultMs;
    int warmGatherWindowMs = warmGatherWindowDefaultMs;
    int warmIdleReleaseMs = warmIdleReleaseDefaultMs;
    HeldAdmit heldJoin;
    std::array<std::unique_ptr<engine::ChunkGossip>, slotCount> gossips;
    // Each gossip works on its slot's store by reference: the store is held here as long as the gossip.
    std::array<std::shared_ptr<engine::ChunkStore>, slotCount> gossipStores;
    /** The generation of the slot's store when its count was last read into the figures; unseenGeneration
        after the store changes. */
    std::array<std::atomic<std::uint64_t>, slotCount> storeGenerationSeen {};
    static constexpr std::uint64_t unseenGeneration = ~std::uint64_t { 0 };
    std::array<std::unique_ptr<PeerLink>, slotCount> transports;
    mutable std::mutex slotMutex;
    std::mutex transportsMutex;
    std::array<std::int64_t, slotCount> lastSeenMs {};
    // Usage traffic: the cumulative link counters the last takeTrafficDeltas saw; message thread only.
    std::array<std::uint64_t, slotCount> trafficSentSeen {};
    std::array<std::uint64_t, slotCount> trafficReceivedSeen {};
    /** The link generation those counters belong to: a newer link starts from zero. */
    std::array<std::uint64_t, slotCount> trafficGenerationSeen {};
    std::array<std::int64_t, slotCount> attemptStartedMs {};
    std::array<std::atomic<std::int64_t>, slotCount> pairingDeadline {};
    std::array<int, slotCount> route {};
    std::array<LanRoute, slotCount> lanRoutes;
    std::array<LanPeerId, slotCount> lanPeerIds {};
    std::array<juce::String, slotCount> expectedNames;
    std::vector<DialAttempt> dialAttempts;
    std::uint64_t nextDialAttemptId = 1;
    std::array<std::atomic<int>, slotCount> laneAttempts {};
    std::array<std::atomic<bool>, slotCount> deadLink {};
    std::array<std::atomic<bool>, slotCount> connectedOnce {};
    std::array<std::atomic<std::uint64_t>, slotCount> linkGenerations {};
    std::array<std::atomic<std::uint64_t>, slotCount> abandonedGeneration {};
    std::array<std::atomic<std::int32_t>, slotCount> receivedCount {};
    std::array<std::atomic<bool>, slotCount> helloReceived {};
    std::array<std::atomic<bool>, slotCount> peerLossless {};
    std::array<std::atomic<bool>, slotCount> firstChunkLogged {};
    std::array<PeerFigures, slotCount> peerFigures;
    // Under helloNameMutex.
    std::array<juce::String, slotCount> peerVersions;
    std::atomic<std::uint32_t> sessionEndedBySlot { 0 };
    std::atomic<bool> sessionEndedWhileCapturing { false };
    std::array<engine::WireProtocol::ReceiveLimiter, slotCount> rateWindows {};
    // The recent-sessions write throttle.
    std::mutex recentWriteMutex;
    std::int64_t lastRecentWriteMs = 0;
    bool recentWritePending = false;
    std::mutex recentProjectsMutex;
    std::array<std::array<juce::String, 4>, slotCount> recentCloudProjects;
    std::array<int, slotCount> recentProjectNext {};
    std::atomic<bool> shuttingDown { false };
    std::atomic<bool> rtcAcquired { false };
    std::array<bool, slotCount> turnRetried {};
    std::mutex lanMutex;
    std::vector<std::unique_ptr<LanPairing>> seatedLanPairings;
    std::vector<std::unique_ptr<LanPairing>> pendingLanRequests;
    /** Per slot: the slot's current LAN dial is the relay retry (a slot gets one). Under slotMutex. */
    std::array<bool, slotCount> slotViaRelayRetry {};
    std::atomic<std::uint64_t> lanRequestCounter { 0 };
    /** This instance on the local network: zero until the listener first starts; under slotMutex. */
    LanPeerId lanPeerId {};
    const std::uint32_t lanInstanceNonce = (std::uint32_t) juce::Random::getSystemRandom().nextInt();
    // Each of these threads calls into the service: all are stopped before the service's other members go.
    engine::LanPeerRegistry lanRegistry { {},
                                          engine::LanPeerRegistry::defaultTtlMs,
                                          engine::LanPeerRegistry::defaultCapacity };
    engine::BeaconSocket beaconSocket { lanRegistry };
    engine::SignalListener signalListener;
    engine::LanDialer lanDialer;

    // Connect and disconnect: the slot of the link offer waiting for its pasted answer, the lossless bit last
    // advertised in HELLO and the identity each lane was admitted with.
    std::atomic<std::uint32_t> pendingPasteOfferSlot { 0 };
    std::atomic<std::uint32_t> lastAdvertisedLossless { 1 };
    std::mutex admittedIdentityMutex;
    std::array<juce::String, slotCount> admittedIdentities;

    // Pasted links: each slot's pairing step (under slotMutex) and when the last pairing started.
    std::array<int, slotCount> pairingStates {};
    std::atomic<std::int64_t> pairingStartedMs { 0 };

    // Pairing by share code: the live invite, the pending join and the friend latches; message thread except
    // the atomics.
    std::atomic<bool> inviteLatch { false };
    std::atomic<bool> publishInFlight { false };
    juce::String inviteCode;
    juce::String inviteHostToken;
    std::int64_t inviteExpiresAtMs = 0;
    std::int64_t inviteDeadlineMs = 0;
    bool inviteConsumed = false;
    bool inviteWithdrawn = false;
    bool inviteMultiRedeem = false;
    std::int64_t gatherStartMs = 0;
    bool friendInviteArmed = false;
    bool inviteCodeSurfaced = false;
    juce::String friendInviteName;
    juce::StringArray friendInviteIdentities;
    juce::String pendingJoinCode;
    /** A join this host admitted, until its link opens or the attempt ends (getAdmittedJoinName). */
    struct AdmittedJoin
    {
        bool active = false;
        unsigned slot = 0;
        std::uint64_t linkGeneration = 0;
        juce::String name;
    };
    AdmittedJoin admittedJoin;
    void noteAdmittedJoin (unsigned slot, const juce::String& name);
    /** The link generation of the slot the pending join's answer went out on. */
    std::uint64_t joinLinkGeneration = 0;
    engine::BrokerRedeemOutcome pendingJoinOutcome;
    juce::String friendJoinCode;
    juce::String friendJoinIdentity;
    juce::String friendJoinProof;
    // The join request the friends service vouched for as an invited friend's, and who that friend is.
    juce::String vouchedRequestId, vouchedFriendId, vouchedFriendName;
    // Callbacks that may outlive this service (the friends service's replies) hold this weakly.
    std::shared_ptr<int> lifeToken = std::make_shared<int> (0);

    // Annotation stroke window; message thread only.
    std::int64_t strokeWindowStartMs = 0;
    std::int32_t strokeCount = 0;

    // The service's one-shot timers (deadlines, gather budgets, relay waits); last, so the calls still pending
    // are dropped first when the service goes.
    DelayedCalls delayedCalls;

    friend class ConnectivityServiceProbe;
};

} // namespace kestrove::rewrite
