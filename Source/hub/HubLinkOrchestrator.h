#pragma once

#include "engine/capture/MidiCaptureRing.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/StreamDirectory.h"
#include "engine/hub/SendStreamLease.h"
#include "engine/hub/SharedSessionRegistry.h"
#include "engine/hub/StreamIdLeases.h"
#include "engine/playback/MidiPlayer.h"
#include "engine/playback/PeerSlotTable.h"
#include "engine/playback/PlaybackMixer.h"
#include "engine/playback/WaveformPeakCache.h"
#include "engine/timeline/CaptureStatus.h"
#include "engine/timeline/TempoMap.h"
#include "engine/timeline/TempoPolicy.h"
#include "engine/wire/RemoteSessionAuthority.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace kestrove::rewrite
{

/** Links the plug-in instances one DAW project loaded into the host process: one of them (normally on the
    master bus) is the Hub, the others sit on tracks and either contribute their track to the Hub (SND) or play
    one of its streams (RCV), all in process through the shared session registry. The Hub alone talks to
    network peers: it spreads its stream directory, tempo map, tempo authority and session configuration.

    Threads: the message thread (registration, receive source, editor queries), the "Kestrove TrackLink" thread
    (a pass every 250 ms) and the processor's start-up and teardown; passes may overlap, so every structure a
    pass touches has its own lock. Lock order: registrationMutex, then the registry mutex, then what the visited
    Hub locks. stateMutex is never held with the registry mutex. */
class HubLinkOrchestrator
{
public:
    static constexpr int roleHub = engine::SharedSessionRegistry::roleHub;
    static constexpr int roleSend = engine::SharedSessionRegistry::roleSend;
    static constexpr int roleReceive = engine::SharedSessionRegistry::roleReceive;

    /** linkStatus values. */
    static constexpr int statusHub = 0;
    static constexpr int statusNoHub = 1;
    static constexpr int statusNoSource = 2;
    static constexpr int statusSourceEmpty = 3;
    static constexpr int statusLinked = 5;
    static constexpr int statusRefused = 6;
    static constexpr int statusWaitingForId = 7;
    static constexpr int statusContributeOff = 8;

    static constexpr int passIntervalMs = 250;
    static constexpr int highestStreamType = 2;
    static constexpr int laneKeySlotSpan = 131072;
    static constexpr int laneKeyStreamBase = 1000;

    static constexpr const char* gateReasonInSession = "the hub is in a session";
    static constexpr const char* gateReasonNoSession = "the hub is not in a session";

    /** The processor's side of the link; each may be unset (the default is given beside it). */
    struct Hooks
    {
        std::function<int()> instanceRole;                                         // HUB
        std::function<bool (engine::RemoteSessionAuthority::Channel)> mayAnnounce; // nothing announced
        std::function<bool()> holdsOwnAuthority;                                   // false
        std::function<bool (std::uint32_t, std::uint64_t, const engine::TempoPolicy&)> applyPeerTempoPolicy;
        std::function<bool()> inSession; // true
        std::function<void (const char* reason)> openCaptureGate;
        std::function<void (const char* reason)> closeCaptureGate;
        std::function<bool()> contributingEnabled;    // status 8
        std::function<int()> contributedStreamType;   // audio
        std::function<bool()> receivePlaybackBlocked; // false
        std::function<juce::String()> displayName;
        std::function<juce::String (std::uint32_t slot)> peerName;
        std::function<juce::String()> sessionHandle;
        std::function<std::pair<std::uint32_t, double>()> sessionConfiguration; // nothing announced
        std::function<bool()> sessionCodecLossless;                             // Opus
        std::function<bool()> tearingDown;                                      // false
        std::function<void (const juce::MemoryBlock&)> sendToPeers;             // nothing sent
        std::function<void (std::uint32_t slot, int streamId, int streamType, bool audible)> surfacePeerStream;
        std::function<void (std::function<void()>)> postToMessageThread; // called at once
        std::function<std::int64_t()> editsGeneration;                   // 0
        std::function<void (std::vector<engine::Chunk>&)> dropHiddenChunks;

        // The chat relay and the file attachments pass through the Hub too; their services fill these.
        std::function<void()> pollChatRelay;
        std::function<void()> serviceAttachments;
        std::function<std::uint64_t (std::uint64_t origin, int peerSlot, const juce::String& author,
                                     const juce::String& text, int bar, bool fromPeer)>
            appendRelayRecord;
        std::function<void (std::uint64_t& cursor, std::uint64_t excludeOrigin,
                            std::vector<engine::SharedSessionRegistry::RelayRecord>&)>
            readRelayRecords;
        std::function<std::uint64_t()> relaySession;
        std::function<std::uint64_t()> attachmentRevision;
        std::function<bool (std::uint64_t origin, const juce::String& sender, const engine::filetransfer::Manifest&,
                            engine::filetransfer::Manifest&)>
            acceptHubFile;
        std::function<void (std::vector<engine::SharedSessionRegistry::AttachmentRow>&)> listAttachments;
    };

    /** The link fields the project state keeps; edited in place under stateMutex. */
    struct LinkFields
    {
        std::int32_t recvPeerSlot = -1;
        std::int32_t recvStreamId = 0;
        std::int32_t recvStreamType = 0;
        juce::String sendStreamName;
        juce::String hubProjectId;
        juce::String ownIdentity;
        /** The Hub a restored state names has not been reached since: it may be an instance the DAW has not
            restored yet, so the track waits for it rather than taking the only other Hub for good. */
        bool awaitingChosenHub = false;
    };

    /** One stream the linked Hub holds. */
    struct HubStreamRow
    {
        std::uint32_t slot = 0;
        std::uint16_t streamId = 0;
        std::uint8_t streamType = 0;
        std::int32_t chunkCount = 0;
        std::int64_t coveredTicks = 0;
        bool hasContent = false;
        juce::String name;
        juce::String ownerName;
    };

    /** One Hub of the host process. */
    struct HubListing
    {
        juce::String projectId;
        juce::String displayName;
        std::uint64_t registryKey = 0;
    };

    using HubVisitor = std::function<void (engine::SharedSessionRegistry::HubEndpoint&, unsigned long long)>;

    HubLinkOrchestrator (engine::ChunkStore& ownStore, const CaptureStatus& hostStatus, SessionTempoState& tempoState,
                         MidiCaptureRing& midiCaptureRing, engine::WaveformPeakCache& peakCache,
                         PeerSlotTable& peerSlots,
                         engine::SharedSessionRegistry& registry = engine::SharedSessionRegistry::instance(),
                         engine::StreamIdLeases::Clock clock = {});
    ~HubLinkOrchestrator();

    HubLinkOrchestrator (const HubLinkOrchestrator&) = delete;
    HubLinkOrchestrator& operator= (const HubLinkOrchestrator&) = delete;

    // Registration --------------------------------------------------------------------------------------------
    /** Registers this instance: the Hub when none is registered (0), else a track (1) linked to the only Hub. */
    int chooseInitialHub (const juce::String& identity, bool mayBecomeHub);
    /** Re-publishes the entry after a role change: only a Hub's entry carries its endpoint. */
    void refreshHubRegistration (const juce::String& identity);
    /** False for an empty identity or one another instance of the process carries. */
    bool setHubIdentity (const juce::String& identity);
    /** Runs the visitor on the linked Hub with the registry mutex held; false when no Hub was chosen. When given,
        visitedIdentity is set to that Hub's identity before the visitor runs. */
    bool visitLinkedHub (const HubVisitor& visitor, juce::String* visitedIdentity = nullptr);
    juce::String getLinkedHubSessionHandle();
    /** Drops the registry entry (the processor's teardown; the destructor does it too). */
    void withdrawRegistration();
    /** A duplicated instance about to become a Hub takes a fresh identity: nothing leased, listed, blocked or
        chosen under the old one carries over, and the audio callback resets the receive output. */
    void resetForFork (const juce::String& freshIdentity);
    /** True when another live instance of the process carries the identity (with hubsOnly: another Hub). */
    bool isIdentityHeldByAnother (const juce::String& identity, bool hubsOnly = false);
    bool isRegistered();
    /** How many entries of the registry offer a Hub endpoint (this instance's own included). */
    int countRegistryHubs();
    /** Every entry of the registry that offers a Hub endpoint, in registry order. */
    std::vector<HubListing> listRegistryHubs();
    /** The Hub this track links to when the project has several; an empty id changes nothing. */
    void setLinkedHubId (const juce::String& projectId);
    /** The user asked to look for a Hub again: a track waiting for the Hub its restored state names may now take
        the only Hub there is. */
    void stopAwaitingChosenHub();
    /** This instance's registry handle; 0 while it has no entry. Never inside a Hub visit (lock order). */
    std::uint64_t registrationKey();

    // Track link ----------------------------------------------------------------------------------------------
    /** What an RCV track plays: slot -1..5, stream 0..65535, type 0..2 (clamped). A change clears the mirror,
        asks the audio callback to reset its output and runs a pass. */
    void setReceiveSource (int slot, int streamId, int streamType);
    /** Starts the receive mixer for an RCV track (once prepared, unless blocked) and stops it otherwise. */
    void applyPlaybackRole();
    /** One pass; see the .cpp for its steps. */
    void serviceTrackLink();
    /** prepareToPlay: the host rate for the receive mixer, then the playback role, then the pass thread. False
        when the receive mixer could not be prepared (it stays silent until the next prepare). */
    bool prepare (double hostSampleRate);
    /** Stops the pass thread (the engine's teardown). */
    void stopTrackLink();
    /** Stops the receive mirror's mixer thread (the engine's teardown); prepare starts it again. */
    void stopReceiveMixer();
    void wakeTrackLink() { trackLinkThread.notify(); }
    bool isTrackLinkRunning() const { return trackLinkThread.isThreadRunning(); }

    // Stream directory, tempo and hub streams -----------------------------------------------------------------
    void syncStreamDirectoryFromStores();
    juce::MemoryBlock encodeStreamDirectory() const { return directory.encodeOwnStreams(); }
    std::vector<StreamDirectory::StreamRef> streamDirectorySnapshot() const { return directory.listedStreams(); }
    void updateSessionTempo();
    void storePeerTempoMap (std::uint32_t slot, const std::vector<TempoPoint>& points);
    void onPeerTempoAuthority (std::uint32_t slot, std::uint64_t generation, const engine::TempoPolicy& policy);
    juce::MemoryBlock encodeTempoMap() const;
    juce::MemoryBlock encodeTempoAuthority() const;
    juce::MemoryBlock encodeSessionConfig() const;
    void broadcastSessionConfig();
    std::vector<HubStreamRow> getAvailableHubStreams();
    void reconcileStreamPeakSources();
    static std::int32_t laneKeyOf (std::uint32_t slot, std::uint16_t streamId, std::uint8_t streamType) noexcept;

    //==========================================================================================================
    Hooks hooks;
    StreamDirectory directory;

    std::mutex stateMutex;
    LinkFields linkFields;

    std::atomic<int> linkStatus { statusNoHub };
    std::atomic<std::int32_t> sendStreamId { 0 };
    /** Hub side: the lease table with the next fresh id and the ready flag the project cache keeps. */
    engine::StreamIdLeases leases;
    std::atomic<bool> hubAcceptSpokeCaptures { true };
    /** Hub side: streams it refuses, under blockedMutex. */
    std::set<std::uint16_t> blockedStreams;
    std::mutex blockedMutex;
    /** Hub side: pauses or resumes one contributing track's stream; its captures are refused while paused. */
    void setTrackStreamPaused (std::uint16_t streamId, bool paused);
    /** Hub side: how many track streams are paused, those of tracks that have left included. */
    int pausedTrackCount();

    /** RCV: the mirror of the chosen Hub stream (peer 0, stream 0) and what renders it. The audio callback reads
        the mixer's and the player's flags and consumes receiveOutputReset with an exchange. */
    engine::ChunkStore receiveStore;
    engine::PlaybackMixer receiveMixer;
    engine::MidiPlayer receiveMidi;
    std::atomic<bool> receiveOutputReset { false };
    /** What a new receive source starts from: the mirror emptied (it only ever gains chunks, so the old stream
        would go on playing wherever the new one has none) and the audio callback asked to end the old notes. */
    void restartReceiveMirror();

    const juce::String leaseOwnerToken;

private:
    class HubPort final : public engine::SharedSessionRegistry::HubEndpoint
    {
    public:
        explicit HubPort (HubLinkOrchestrator& owner) : orchestrator (owner) {}

        bool withStore (int index, const std::function<void (engine::ChunkStore&)>& fn) override;
        std::uint16_t allocateSendStreamId() override;
        bool acceptsStream (std::uint16_t streamId) override;
        bool isHubInSession() override;
        void setStreamLabel (std::uint16_t streamId, std::uint8_t streamType, const juce::String& name) override;
        std::uint64_t appendRelayRecord (std::uint64_t origin, int peerSlot, const juce::String& author,
                                         const juce::String& text, int bar, bool fromPeer) override;
        void readRelayRecords (std::uint64_t& cursor, std::uint64_t excludeOrigin,
                               std::vector<engine::SharedSessionRegistry::RelayRecord>& out) override;
        std::uint64_t attachmentRevision() override;
        bool acceptHubFile (std::uint64_t origin, const juce::String& senderName,
                            const engine::filetransfer::Manifest& offered,
                            engine::filetransfer::Manifest& assigned) override;
        void listAttachments (std::vector<engine::SharedSessionRegistry::AttachmentRow>& out) override;
        juce::String sessionHandle() override;
        juce::String displayName() override;
        juce::String peerName (int slot) override;
        juce::String streamLabel (int slot, std::uint16_t streamId, std::uint8_t streamType) override;
        std::uint64_t relaySession() override;
        std::uint16_t leaseStreamId (std::uint16_t preferred, const juce::String& ownerToken) override;

    private:
        HubLinkOrchestrator& orchestrator;
    };

    class TrackLinkThread final : public juce::Thread
    {
    public:
        explicit TrackLinkThread (HubLinkOrchestrator& owner)
            : juce::Thread ("Kestrove TrackLink"), orchestrator (owner)
        {
        }
        void run() override;

    private:
        HubLinkOrchestrator& orchestrator;
    };

    /** Where a walk of two stores last found the target holding every chunk of the source unchanged: the Hub
        (by its registry handle), its store walked (a peer slot's store is replaced when the lane is), the stream
        and both stores' generations then. While neither store changed since, the walk would find the same, so a
        steady pass skips it. Under syncMarkMutex. */
    struct SyncMark
    {
        std::uint64_t hubHandle = 0;
        const engine::ChunkStore* hubStore = nullptr;
        std::int64_t stream = -1;
        std::uint64_t localGeneration = 0;
        std::uint64_t hubGeneration = 0;
        bool hadChunks = false;

        bool sameWalk (const SyncMark& other) const noexcept
        {
            return hubHandle == other.hubHandle && hubStore == other.hubStore && stream == other.stream &&
                   localGeneration == other.localGeneration && hubGeneration == other.hubGeneration;
        }
    };

    struct ContributeOutcome
    {
        bool inSession = true;
        bool waitingForId = false;
        bool contributingOff = false;
        bool refused = false;
    };

    int role() const { return hooks.instanceRole ? hooks.instanceRole() : roleHub; }
    /** Stores the link status; a change is logged. */
    void publishLinkStatus (int status);
    bool tearingDown() const { return hooks.tearingDown && hooks.tearingDown(); }
    void sendToPeers (const juce::MemoryBlock& message) const;
    std::vector<std::pair<std::uint32_t, juce::String>> peerNames() const;
    void ownStreamIds (std::set<std::uint16_t>& out) const;

    void receivePass();
    void applyReceivePlayback (int streamType);
    void stopReceivePlayback();
    void contributePass();
    void contributeVisit (engine::SharedSessionRegistry::HubEndpoint& hub, unsigned long long hubHandle,
                          ContributeOutcome& outcome);
    void contributeChunks (engine::ChunkStore& hubStore, unsigned long long hubHandle, std::uint16_t targetId);
    void mirrorSource (engine::ChunkStore& hubStore, unsigned long long hubHandle, const LinkFields& source,
                       bool& hasChunks);
    void dropMirrorOfAnotherHub (const juce::String& hubIdentity);
    bool isInStep (const SyncMark& mark, const SyncMark& seen, bool& hadChunks);
    void markInStep (SyncMark& mark, const SyncMark& seen);
    void hubPass();
    void broadcastTempo();
    bool streamPeakSource (std::uint32_t slot, std::uint16_t streamId, std::uint8_t streamType,
                           std::vector<engine::Chunk>& chunks, unsigned long long& generation);

    engine::ChunkStore& ownStore;
    const CaptureStatus& hostStatus;
    SessionTempoState& tempoState;
    MidiCaptureRing& midiCaptureRing;
    engine::WaveformPeakCache& peakCache;
    PeerSlotTable& peerSlots;
    engine::SharedSessionRegistry& registry;

    HubPort hubPort { *this };
    engine::SharedSessionRegistry::Registration registration;
    std::mutex registrationMutex;

    /** No store generation takes this value: a directory sync that finds it walks the store. */
    static constexpr std::uint64_t unseenGeneration = ~std::uint64_t { 0 };
    std::atomic<std::int64_t> revisionBroadcast { -1 };
    std::atomic<std::uint64_t> seenOwnGeneration { unseenGeneration };
    std::array<std::atomic<std::uint64_t>, 5> seenPeerGeneration { unseenGeneration, unseenGeneration, unseenGeneration,
                                                                   unseenGeneration, unseenGeneration };
    std::set<std::int32_t> peakSourceKeys;
    std::mutex peakSourceMutex;

    SyncMark contributeMark;
    SyncMark receiveMark;
    /** The identity of the Hub whose stream the receive mirror holds. Only the receive pass's visitor reads and
        writes it, with the registry's mutex held, so passes on two threads take turns. */
    juce::String receiveMirrorHub;
    std::mutex syncMarkMutex;
    /** The own store's generation whose covered ranges the session tempo state holds. */
    std::atomic<std::uint64_t> ownSpansGeneration { ~std::uint64_t { 0 } };

    engine::SendStreamLease sendLease;
    std::mutex sendLeaseMutex;

    std::atomic<double> sampleRate { 0.0 };
    TrackLinkThread trackLinkThread { *this };
};

} // namespace kestrove::rewrite
