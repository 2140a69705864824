#pragma once

#include "chat/AttachmentRelayService.h"
#include "chat/ChatRelayService.h"
#include "cloud/AccountCredentialProvider.h"
#include "cloud/CaptureSourceInventory.h"
#include "cloud/CloudAccountAnswers.h"
#include "cloud/CloudEnrollment.h"
#include "cloud/CloudInviteTimer.h"
#include "cloud/CloudLibraryService.h"
#include "cloud/CloudUploadPermissions.h"
#include "connectivity/ConnectivityService.h"
#include "engine/capture/CaptureBlock.h"
#include "engine/capture/CaptureRing.h"
#include "engine/capture/ChunkEncoder.h"
#include "engine/capture/MidiCaptureRing.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/FileAttachmentLedger.h"
#include "engine/chunks/RecentSessionList.h"
#include "engine/cloud/CloudRecords.h"
#include "engine/cloud/CloudSyncWorker.h"
#include "engine/exportpass/Recorder.h"
#include "engine/foundation/GracedStop.h"
#include "engine/playback/LaneQueries.h"
#include "engine/playback/MidiPlayer.h"
#include "engine/playback/PeerSlotTable.h"
#include "engine/playback/PlaybackMixer.h"
#include "engine/playback/PreviewPlayer.h"
#include "engine/playback/WaveformPeakCache.h"
#include "engine/timeline/CaptureStatus.h"
#include "engine/timeline/TempoMap.h"
#include "engine/wire/ChunkSender.h"
#include "engine/wire/RemoteSessionAuthority.h"
#include "export/ExportService.h"
#include "friends/FriendsService.h"
#include "hoststate/CloudProjectBinding.h"
#include "hoststate/DawFingerprint.h"
#include "hoststate/InstanceIdentity.h"
#include "hoststate/PeerDigestBook.h"
#include "hoststate/ProjectStateCodec.h"
#include "housekeeping/UpdateChecker.h"
#include "housekeeping/UsageReporting.h"
#include "hub/HubLinkOrchestrator.h"
#include "plugin/ProcessorSnapshots.h"
#include "projectcache/ProjectCacheStore.h"
#include "reference/CloudReferenceLibrary.h"
#include "reference/ImportedReferenceLanes.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace kestrove::rewrite
{

/** What keeping the own earlier takes as a reference lane did: takes moved (and whether the marker that brings
    them back was written), or the sentence that says why nothing moved. */
struct ReferenceImportOutcome
{
    bool imported = false;
    bool markerSaved = false;
    juce::String message;
    juce::String label;
};

/** One plug-in instance. The constructor builds every member in declaration order, wires the services to each
    other and, when a JUCE message manager exists, starts the instance; prepareToPlay starts the audio-rate
    threads; processBlock publishes the host transport, captures the track and mixes the lanes back in.

    Members that other threads read are atomics, or are read and replaced only under the mutex named beside
    them. The audio callback never takes one of those mutexes. */
class PluginProcessor final : public juce::AudioProcessor,
                              public ProjectStateCodec::Host,
                              public ConnectivityHooks,
                              private InstanceIdentity::Services,
                              private CloudInviteTimer::Host
{
public:
    static constexpr const char* productVersion = "0.99.12";
    static constexpr int roleHub = 0;
    static constexpr int roleTrackSend = 1;
    static constexpr int roleTrackReceive = 2;
    static constexpr double minChunkBeats = 0.25;
    static constexpr double maxChunkBeats = 8.0;
    static constexpr double fallbackSampleRate = 48000.0;
    static constexpr float maxCrossfadeMs = 20.0f;
    static constexpr std::int64_t peerMixerDecodeBudgetBytes = 107374182;
    static constexpr std::int64_t minPeerStoreBudgetBytes = 1048576;
    /** 2147483647 ticks at 960 per beat. */
    static constexpr double maxLaneOffsetBeats = 2236962.1322916667;
    static constexpr std::int64_t orphanPruneGraceMs = 90000;
    /** The name of the one program: hosts list it as a preset, and a blank entry reads as a broken one. */
    static constexpr const char* factoryProgramName = "Default";

    /** The settings the running instance works with (clamped): read by the constructor, replaced by
        `applySettings`. Other threads read a copy taken under its lock; the audio callback never reads it. */
    struct SettingsMirror
    {
        bool reduceMotion = false;
        bool midiDragWholeStream = false;
        bool cloudSyncEnabled = true;
        bool streamerMode = false;
        bool requireJoinApproval = true;
        std::int32_t themeId = 8;
        std::int32_t selfColorIndex = -1;
        std::int32_t uiWindowW = 0;
        std::int32_t uiWindowH = 0;
        double uiScale = 1.0;
        float appliedCrossfadeMs = 5.0f;
        std::int32_t uploadThrottleKBps = 0;
        float crossfadeMs = 5.0f;
        bool silenceGateEnabled = true;
        bool losslessEnabled = false;
        std::int32_t cacheMaxMb = 250;
        bool crashReportUploadConsent = false;
        bool usageMetricsConsent = false;
    };

    /** Peers that an instance has connected, for the session codec. */
    struct PeerCounts
    {
        int connected = 0;
        /** Connected peers whose HELLO announced lossless capability. */
        int losslessCapable = 0;
    };

    /** The edition flag selects the MIDI-capture edition (the module's "Tavorine MIDI" class). */
    explicit PluginProcessor (bool midiCaptureEdition);
    ~PluginProcessor() override;

    //==========================================================================================================
    // Host-facing overrides.

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void setNonRealtime (bool isNonRealtime) noexcept override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;

    /** The plug-in window (editor/PluginEditor.cpp); message thread. */
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    const juce::String getName() const override { return "Tavorine"; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return factoryProgramName; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    //==========================================================================================================
    // Identity and message-thread delivery.

    /** "HUB", "SND", "RCV" or "?", ":" and the last four lower-case hex digits of the instance's address. */
    juce::String instanceLogTag() const;
    juce::String getCloudProjectId() const;
    juce::String getSessionLabel() const;
    /** A copy of the recent-sessions rows, newest first. */
    std::vector<engine::RecentSessionEntry> copyRecentSessions();
    bool isIdentityCommitted() const noexcept { return identityCommitted.load(); }

    /** A valid handle that differs from the current one replaces it. */
    void setProjectHandle (const juce::String& handle);
    /** Before this instance becomes the Hub: forks a fresh identity when another Hub of the process uses its
        cache id. True when it forked. */
    bool forkDuplicatedHubIdentityIfNeeded();
    PendingIdentityReclaim pendingIdentityReclaim();
    /** A reclaim_outcome value. */
    int reclaimSavedIdentity();
    /** The copy of an open project stays a copy: the saved identity held for the original is dropped (later saves
        no longer write it back) and the instance counts as restored. */
    void keepAsSeparateCopy();
    /** Resumes a recent session in this project; see InstanceIdentity::applySessionIdentity. */
    bool applySessionIdentity (const engine::RecentSessionEntry& row);
    /** Writes or refreshes this session's recent-sessions row. */
    void recordRecentSession() override;
    /** Drops the session's row from the recent-sessions list and its file; nothing for an empty id. */
    void forgetRecentSession (const juce::String& sessionId);

    /** Runs the event on the message thread while this processor exists; without a message manager, at once on
        the calling thread. Any thread. */
    void deliverMessageThreadEvent (std::function<void()> event);

    //==========================================================================================================
    // Host state: the project state codec's operations, in its declaration order.

    ProjectStateCodec::Snapshot captureState() override;
    juce::String getCloudDeviceTag() override;
    void noteStateSaved (bool fromLiveState) override;
    bool hasConnectedPeers() override { return connectedPeers.load() > 0; }
    bool isMidiInstance() override { return midiCaptureEdition; }
    bool canChangeRole() override { return instanceRole.load() != roleHub || connectedPeers.load() == 0; }
    std::int32_t getInstanceRole() override { return instanceRole.load(); }
    juce::String getProjectHandle() override;
    juce::String getProjectCacheId() override;
    juce::String getLinkSendStreamName() override;
    juce::String getLinkHubProjectId() override;
    std::int32_t getPeerSlotCount() override { return PeerSlotTable::slotCount; }
    bool claimProjectCacheId (const juce::String& id) override;
    void restoreDisplayName (const juce::String& name) override;
    /** Takes over a saved project's cache id (carrying what this instance captured so far into its folder) and
        its handle (an empty or malformed handle keeps the current one). */
    void adoptProjectCacheIdentity (const juce::String& cacheId, const juce::String& handle) override;
    void applyProjectHandle (const juce::String& handle) override { setProjectHandle (handle); }
    void applyCloudBinding (const juce::String& projectId, const juce::String& epochId, const juce::String& epochDevice,
                            bool adopted) override;
    void applyImportedReferenceControls (const juce::String& cacheId, const juce::String& json) override;
    void setCloudReferenceChoices (const juce::String& choices) override;
    void applyCloudReferenceState (const juce::String& project, bool personal, bool open,
                                   const juce::String& captureOwner, bool openPresent) override;
    /** The fingerprint restored with the project (empty when over 512 characters); the check starts over. */
    void setSavedDawFingerprint (const juce::String& text) override;
    void setSessionLabel (const juce::String& label) override;
    /** Rebuilds a kept offline lane: its slot, playback, disk store, name and last-seen time. */
    void restoreKeptLane (std::int32_t slot, const juce::String& name, std::int64_t lastSeen) override;
    void applyRestoredLinkState (const ProjectStateCodec::LinkState& link) override;
    /** The MIDI-capture edition sends MIDI, every other instance audio; the argument is not used. */
    void setSendStreamType (std::int32_t) override { sendStreamType.store (midiCaptureEdition ? 1 : 0); }
    void setSendStreamId (std::int32_t streamId) override { hubLink.sendStreamId.store (streamId); }
    void raiseNextSendStreamId (std::uint32_t streamId) override;
    void setSendContributeEnabled (bool on) override { sendContributeEnabled.store (on); }
    /** Changes the role, then re-publishes the registry entry, starts or stops the receive playback and runs one
        link pass. Message thread. */
    void setInstanceRole (std::int32_t role) override;
    /** A role the user picked (0 Hub, 1 Contribute, 2 Playback): the MIDI edition never becomes the Hub, a Hub
        with a connected peer keeps its role, a track that becomes the Hub first forks an identity another Hub
        of the process already carries. False when refused (nothing changed). Message thread. */
    bool requestRoleChange (std::int32_t role);
    /** The MIDI-capture edition: it captures MIDI and can never be the Hub. */
    bool isMidiVariant() const noexcept { return midiCaptureEdition; }
    /** False while this instance is the Hub and a peer is connected. */
    bool canLeaveHubRole() const noexcept { return instanceRole.load() != roleHub || connectedPeers.load() == 0; }
    void setHubCaptureMaster (bool on) override { hubCaptureMaster.store (on); }
    void setHubAcceptSpokeCaptures (bool on) override { hubLink.hubAcceptSpokeCaptures.store (on); }
    void setSpokeStreamCapturePaused (const std::set<std::uint16_t>& streamIds) override;
    /** Stores the session's chunk length as given; the encoder uses it clamped to 0.25..8 beats. */
    void setChunkBeats (double beats) override;
    /** Index 0..4 is peer slot 1..5; the slot's mixers get the offset clamped, 0 when not finite. */
    void setPeerOffset (std::int32_t index, double beats) override;
    /** Clamped to 0..1. */
    void setSelfDryGain (float gain) override;
    void refreshHubLink() override;
    void markStateRestored() override { stateRestored.store (true); }
    /** The host has handed this instance a saved state. */
    bool isStateRestored() const noexcept { return stateRestored.load(); }

    ProjectStateCodec& getStateCodec() noexcept { return stateCodec; }
    PeerDigestBook& getPeerDigestBook() noexcept { return peerDigestBook; }
    /** The session body's coverage view: off, and nothing in the product turns it on (tests do). Each window
        reads it once when it opens. */
    bool isCoverageViewOn() const noexcept { return coverageView.load(); }
    void setCoverageViewOn (bool on) noexcept { coverageView.store (on); }
    engine::FileAttachmentLedger& getAttachmentLedger() noexcept { return attachmentLedger; }
    ClipEditState& getClipEditState() noexcept { return clipEditState; }
    CloudProjectBinding& getCloudBinding() noexcept { return cloudBinding; }
    std::int32_t getSendStreamId() const noexcept { return hubLink.sendStreamId.load(); }
    std::uint32_t getNextSendStreamId() const noexcept { return hubLink.leases.nextSendStreamId.load(); }
    double getPeerOffset (int slot) const;
    void setConnectedPeerCount (int count) noexcept { connectedPeers.store (count); }
    int getConnectedPeerCount() const noexcept { return connectedPeers.load(); }
    /** The connectivity service counts a peer whose link opened, and one whose link went. */
    void addConnectedPeer() noexcept { connectedPeers.fetch_add (1); }
    void removeConnectedPeer() noexcept { connectedPeers.fetch_sub (1); }

    //==========================================================================================================
    // Peer links.

    ConnectivityService& getConnectivity() noexcept { return connectivity; }
    engine::ChunkSender& getChunkSender() noexcept { return chunkSender; }

    //==========================================================================================================
    // Friends (PluginProcessorFriends.cpp).

    FriendsService& getFriends() noexcept { return friends; }

    /** Drives the friends service's pass every 1000 ms, started only when a cloud origin is set. */
    class FriendsTimer final : public juce::Timer
    {
    public:
        static constexpr int periodMs = 1000;
        explicit FriendsTimer (PluginProcessor& processor) : owner (processor) {}
        void timerCallback() override;

    private:
        PluginProcessor& owner;
    };
    FriendsTimer& getFriendsTimer() noexcept { return friendsTimer; }

    //==========================================================================================================
    // Session chat and shared files (PluginProcessorChat.cpp).

    ChatRelayService& getChatRelay() noexcept { return chatRelay; }
    AttachmentRelayService& getAttachments() noexcept { return attachments; }

    /** Editor hooks the chat and file services raise, on the message thread, each skipped while empty. A chat
        line from another instance or a peer: the slot (6 for a line relayed through a Hub), author, text, bar. */
    std::function<void (std::uint32_t slot, const juce::String& sender, const juce::String& text, int bar)> onChatLine;
    std::function<void()> onChatHubChanged;
    /** File counts: shared by others and dropped because this instance became the Hub; carried for others and
        cleared because it no longer is; no longer on the Hub; this user's own files the Hub stopped sharing. */
    std::function<void (int count)> onSharedFilesClearedAsHub;
    std::function<void (int count)> onCarriedFilesCleared;
    std::function<void (int count)> onSharedFilesWithdrawn;
    std::function<void (int count)> onOwnFilesWithdrawn;
    std::function<void (bool ok, const juce::String& message)> onFileShareResult;
    /** The staging and saving outcomes: the attachment id, success, and the outcome text (empty on success). */
    std::function<void (int id, bool ok, const juce::String& message)> onAttachmentStaged;
    std::function<void (int id, bool ok, const juce::String& message)> onAttachmentSaved;
    /** A peer's shared files stopped coming in because the peers' files fill the cache budget. */
    std::function<void (const AttachmentRelayService::Notice& notice)> onFileFetchPaused;

    //==========================================================================================================
    // Cloud account and library jobs.

    /** The signed-in account (or none) and the resolved cloud origin; tests replace the account through it. */
    AccountCredentialProvider& getAccountCredentials() noexcept { return accountCredentials; }
    /** The job thread of the cloud commands. */
    CloudLibraryService& getCloudLibraryService() noexcept { return libraryJobs; }

    /** A new bearer credential from the account credential provider. A refreshed credential of the known
        account keeps the lists and the pending commands and asks for the projects again; a sign-in, a sign-out
        or another account moves the command generation and the reference generation on, drops the queued
        commands, starts from a fresh cloud state and, when signed in, asks for the projects. Any thread. */
    void handleCloudCredentials (const juce::String& bearer);
    /** Publishes the session sync worker's account-ready flag (the project list is loaded) and the cloud sync
        setting as its sync-wanted flag, and wakes it. Any thread. */
    void applyCloudSyncEnabled();
    /** The session sync worker may capture-upload while the capture gate is open or a cloud project is bound. */
    void refreshCloudCaptureConsent();
    /** After the cache root moved: configures the cloud side again when it was configured for a project folder
        that is no longer the attached one. Message thread (the cache move and its following). */
    void followProjectFolderWithCloud();
    /** Binds the DAW project to a listed, active project synced here, when none is bound yet (the user's
        choice from the window). */
    void bindCloudProject (const juce::String& projectId);
    /** A session peer shared its project (slot 1..5, -1 unknown): an unbound DAW project adopts it. */
    void adoptSharedCloudProject (const juce::String& projectId, int slot);
    /** A peer offered its project's session capability: joins this account to that project. */
    void redeemCloudSessionEnrollment (const juce::String& projectId, const juce::String& token);
    /** The CLOUD_ENROLLMENT message offering this instance's capability, or an empty block. Any thread. */
    juce::MemoryBlock buildCloudSessionEnrollmentOffer();
    /** Mints (or re-offers) the bound project's session capability on the message thread. Any thread. */
    void ensureCloudSessionEnrollment();
    CloudEnrollment& getCloudEnrollment() noexcept { return cloudEnrollment; }

    // The user's project actions (message thread); results reach the snapshot's status and notice texts.
    void answerCloudProjectInvite (const juce::String& inviteId, bool accept);
    void cancelCloudProjectInvite (const juce::String& inviteId);
    /** Joins by an invite code (1..2048 characters) and offers the project for binding. */
    void joinCloudProject (const juce::String& inviteCode);
    void rejoinCloudProject (const juce::String& projectId);
    void leaveCloudProject (const juce::String& projectId);
    void leaveCloudProjectAndRemoveMyCopy (const juce::String& projectId);
    void inviteFriendToCloudProject (const juce::String& projectId, const juce::String& friendHandle,
                                     const juce::String& message);
    /** A local preference only: stops or resumes the project's sync on this computer (no cloud call). */
    void setCloudProjectSyncedHere (const juce::String& projectId, bool synced);
    /** After a leave of either kind: the project leaves the not-synced list and this DAW project's binding. */
    void releaseLeftCloudProject (const juce::String& projectId);
    /** The user answered the offer to record into a joined project: the offer is gone, whatever the answer. */
    void clearCloudProjectBindingOffer();
    /** Switches the saved recordings off as the user's own choice (the processor no longer opens them by itself)
        and moves the reference generation on. Message thread. */
    void closeSavedAudio();
    /** Makes accountId the capture account: closes the chunk being captured under the previous one, starts a new
        device epoch when the account or the folder's marker changes, binds the ownership store and writes the
        folder's marker. Never on the audio thread (it waits for the audio callback to leave). */
    void adoptCaptureAccount (const juce::String& accountId);
    /** The recording-ownership store (tests read and flush it). */
    CaptureSourceInventory& getCaptureInventory() noexcept { return captureInventory; }
    int getUnconfirmedRecordingCount() const noexcept { return unconfirmedRecordingCount.load(); }
    /** The session cloud worker (tests read its status and drive its passes). */
    engine::CloudSyncWorker& getCloudSyncWorker() noexcept { return cloudSync; }

    using CloudSuccess = std::function<void (const juce::var& reply)>;
    using CloudFailure = std::function<void (const juce::String& code, int status)>;

    /** Queues one cloud command and returns at once: method, a path beginning with "/v1/", a body (void: none).
        Without an origin or a bearer, or once teardown began, it is refused with the sign-in sentence; with 32
        jobs waiting, with the busy sentence. The callbacks run on the library thread with the command mutex
        held, and never for an answer of an earlier account. Message thread or inside a command callback. */
    void runCloudCommand (const juce::String& method, const juce::String& path, const juce::var& body,
                          CloudSuccess onSuccess, CloudFailure onError);

    /** GET "/v1/projects" with the projects handlers. */
    void refreshCloudProjects() override;
    /** GET "/v1/projects/invites" when the account is known with an id; nothing otherwise. */
    void refreshCloudInvites();
    /** GET the members of a project that is active and synced here; nothing otherwise. */
    void refreshCloudMembers (const juce::String& projectId);
    /** POST a new invite code for an active project; nothing otherwise. */
    void createCloudProjectInvite (const juce::String& projectId);

    /** The success and error handlers of GET "/v1/projects" (library thread, command mutex held). */
    void applyCloudProjectsAnswer (const juce::var& answer);
    void applyCloudProjectsError (const juce::String& code, int status);
    /** The invites, members and invite-code answers. */
    void applyCloudInvitesAnswer (const juce::var& answer);
    void applyCloudMembersAnswer (const juce::String& projectId, const juce::var& answer);
    void applyCloudInviteCode (const juce::String& projectId, const juce::var& answer);

    /** The account is known and lists the project neither left nor ended (and owned, when asked). */
    bool isActiveCloudProject (const juce::String& projectId, bool ownerRequired) const;
    bool isCloudProjectSyncedHere (const juce::String& projectId) const;

    /** Whether a cloud dialog opened for this account (and, when asked, this reference generation) may still
        act: a fresh snapshot offers placements, is not busy and names the same, non-empty account; with
        requireGeneration its reference view is open at that generation. Message thread. */
    bool isCloudProjectContextCurrent (const juce::String& accountId, std::uint64_t generation, bool requireGeneration);
    /** Offers to bind a project the user joined or acquired while the DAW project is bound to none: the
        snapshot then names it and its title. Inside a command callback. */
    void offerCloudProjectBinding (const juce::String& projectId);
    /** The account identity text of the account credential provider. Any thread. */
    juce::String accountIdentity() const;

    /** What the processor holds about the account beside the snapshot. */
    struct CloudAccountFlags
    {
        bool known = false;
        bool confirmed = false;
        bool projectsRetryable = false;
        int projectsFailureCount = 0;
        bool rejoinUnavailable = false;
        int pendingCommands = 0;
        juce::String uploadAccountKey;
        bool projectsBusy = false; // a project request is in flight
    };
    CloudAccountFlags getCloudAccountFlags() const;
    std::uint64_t getCloudCommandGeneration() const noexcept { return cloudCommandGeneration.load(); }
    std::uint64_t getReferenceGeneration() const noexcept { return referenceGeneration.load(); }
    CloudInviteTimer& getCloudInviteTimer() noexcept { return cloudInviteTimer; }

    //==========================================================================================================
    // The upload-permission review (PluginProcessorUploadReview.cpp). Both jobs run on the library thread and
    // call back there; false (nothing queued) while the instance shuts down or 32 library jobs wait.

    /** Queues the read-only review of this computer's retained recordings for the current upload context. */
    bool prepareCloudUploadPermissions (CloudUploadPermissions::PreviewCallback callback);
    /** Queues the confirmation, which never saves a permission: its result only says why none was saved. */
    bool confirmCloudUploadPermissions (CloudUploadPermissions::Preview preview, std::vector<juce::String> selectedIds,
                                        bool confirmed, CloudUploadPermissions::ResultCallback callback);
    /** The device epoch this computer's captures are uploaded under now; empty before the first. */
    juce::String getCloudCaptureEpoch() const;

    //==========================================================================================================
    // Legacy audio import and the personal library (PluginProcessorLegacyImport.cpp).

    static constexpr int maxLegacyImportBatches = 1024;

    /** Opens the project's saved audio as the reference view and, with placement writes, asks the cloud to
        import this account's older session audio into it. Message thread. */
    void importLegacyAudioIntoProject (const juce::String& projectId);
    /** Opens the personal library as the reference view and, with placement writes, imports the older session
        audio into every project of the account in turn. Message thread. */
    void importAllPersonalLegacyAudio();
    /** One batch of a project's import; each answer that imported something while more remains starts the next,
        up to 1024 batches. onDone (when set) runs once when the project's import ends, never when its reference
        generation (0: the current one) moved on or a request failed. */
    void importCloudLegacyAudio (const juce::String& projectId, int batchIndex, std::function<void()> onDone,
                                 std::uint64_t generation);
    /** Imports projectIds[index], then the next, each to its end, while the personal view stays open. */
    void importPersonalLegacyAudio (std::shared_ptr<const std::vector<juce::String>> projectIds, std::size_t index,
                                    std::uint64_t generation);
    /** Deletes one of this account's own recordings (by its recording digest) from the personal library: from the
        cloud, then, once the cloud lists it as deleted, from the reference library. */
    void deletePersonalAudio (const juce::String& digest);

    //==========================================================================================================
    // Reference lanes (PluginProcessorReference.cpp).

    /** Binds the reference library and the reference worker to the current reference source and account: the
        library's folder (its index loaded when it changed), the worker's configuration and hooks. No network
        I/O. Any thread but the audio callback; callers change the source and move the reference generation on
        first. */
    void configureReferenceSync();
    void holdReferenceSync (bool held);
    /** The editor's audible switch of a reference lane. Message thread. */
    void setCloudReferenceAudible (const juce::String& laneId, bool audible);
    /** One local mix edit for the lane or take the editor opened its controls for (bound to that account and
        reference generation); false when it was not stored. Message thread. */
    bool applyCloudReferenceControl (const juce::String& accountId, std::uint64_t generation, const juce::String& key,
                                     engine::CloudReferenceControl control, const juce::var& value);
    /** Chooses the recording that plays in its range. Message thread. */
    void selectReferenceTake (const juce::String& digest);
    /** Asks the cloud to make this account's own take the shared choice of its range, expecting the range's
        selection revision; the choice itself comes back with the next index download. Message thread. */
    void setCloudTakeSelection (const juce::String& digest, std::int64_t expectedRevision);
    /** Freeze keeps the takes playing now as the reference choice. Message thread. */
    void setReferenceFreeze (bool on);
    CloudReferenceLibrary& getReferenceLibrary() noexcept { return referenceLibrary; }

    /** Moves the own master stream's takes not in keep to a new stream that plays as a read-only reference lane,
        while live capture goes on on stream 0, and writes the marker that brings the lane back. Releases a
        capture hold unless refused for the lane limit. Message thread. */
    ReferenceImportOutcome importSelfLaneAsReferenceWithOutcome (const std::set<engine::Chunk::Key>& keep);
    /** Writes the imported lanes' marker into the project folder; false (remembered for a retry on the next
        attach of that folder) when it could not. */
    bool saveImportedReferenceLanes();
    /** Whether the imported lanes play but their marker could not be written: the window warns and offers a
        retry while it holds. Any thread. */
    bool isReferenceMarkerUnsaved();
    /** The project folder was attached (its attach thread): the imported lanes follow its marker. */
    void restoreImportedReferenceLanes (const juce::File& folder);
    engine::CloudSyncWorker& getReferenceSyncWorker() noexcept { return referenceSync; }

    //==========================================================================================================
    // Housekeeping: the update check and usage reports.

    /** Queues the update check on the general pool (at once with no origin); forced, the state shows
        "checking" at once. Message thread. */
    void startUpdateCheck (bool force);
    /** Stores a result (a skipped check never replaces a real answer) and raises the hooks. Message thread. */
    void applyUpdateCheckResult (const engine::UpdateCheckResult& result);
    engine::UpdateCheckResult getLastUpdateCheck() const;
    /** The runner of the update check's request; the shared HTTP runner when empty. Tests replace it. */
    void setHttpRunner (engine::HttpTransport runner) { httpRunner = std::move (runner); }

    void armUsageReporting() { usageReporter.armUsageReporting(); }
    void reportUsageWindow (bool final) { usageReporter.reportUsageWindow (final); }
    UsageReporter& getUsageReporter() noexcept { return usageReporter; }

    /** Raised on the message thread when a check found a newer version (its text). */
    std::function<void (const juce::String&)> onUpdateAvailable;
    /** Raised on the message thread with every stored update-check result. */
    std::function<void (const engine::UpdateCheckResult&)> onUpdateCheckResult;

    //==========================================================================================================
    // Teardown and quiescing.

    /** Stops every thread and pool of the instance in dependency order, detaches the disk stores and leaves
        the instance torn down until the next prepareToPlay. A second call only logs that it has nothing to do. */
    void teardownEngine();

    /** Runs the job while no audio block is captured and the encoder has stored everything it held (a partial
        chunk padded with silence to its full length); restarts the encoder afterwards when it may run. */
    void runWithEncoderQuiesced (const std::function<void()>& job);
    /** Stores the take being recorded as a quiesce does and leaves the encoder stopped: for a release, a new
        preparation or an unload, after which the encoder starts afresh or not at all. Nothing when it is not
        running. */
    void finishTakeInProgress();
    bool isTornDown() const noexcept { return tornDown.load(); }

    /** Stop the peer lanes' mixers, and the own lane's mixers with the encoder (the connectivity teardown's
        steps; preparation uses them too). Never on one of those threads. */
    void stopPeerMixers();
    void stopOwnLaneMixersAndEncoder();

    //==========================================================================================================
    // Capture gate, session codec and DAW-project fingerprint.

    bool isCapturingAudio() const;
    void openCaptureGate (const juce::String& reason);
    void closeCaptureGate (const juce::String& reason);
    bool isCaptureGateOpen() const noexcept { return captureGateOpen.load(); }
    bool isCaptureHeld() const noexcept { return captureHeld.load(); }
    /** The capture codec in force: true for FLAC, false for Opus. */
    bool isSessionLossless() const noexcept { return sessionLossless.load(); }

    /** Re-decides the session's capture codec from the peers this instance has connected. */
    void refreshSessionCodec();
    /** The decision itself, for the connectivity service that counts the peers. */
    void applySessionCodec (PeerCounts peers);

    /** A SESSION_CONFIG from the peer on `slot` over the connection of `generation`; codec 0 Opus, 1 FLAC. */
    void onPeerSessionConfig (std::uint32_t slot, std::uint64_t generation, double chunkBeats, std::uint32_t revision,
                              int codec);

    FingerprintCheck checkDawProjectFingerprint();
    /** The different-project answer "Continue recording in this project": settles the fingerprint and releases
        the held capture once; false when a choice was already recorded. */
    bool keepRecordingInThisProject();
    DawFingerprint currentDawFingerprint();

    engine::RemoteSessionAuthority& getSessionAuthority() noexcept { return sessionAuthority; }
    SessionTempoState& getSessionTempo() noexcept { return sessionTempo; }

    //==========================================================================================================
    // Role and session values.

    double getChunkBeats() const;
    std::uint32_t getSessionConfigRevision() const;
    void setSelfMuted (bool muted) noexcept { selfMuted.store (muted); }
    bool isSelfMuted() const noexcept { return selfMuted.load(); }
    bool isSelfSoloed() const noexcept { return selfSoloed.load(); }
    float getSelfDryGain() const noexcept { return selfDryGain.load(); }
    /** Applies solo across every lane. */
    void setSelfSoloed (bool soloed);
    bool isAnyLaneSoloed() const noexcept { return anyLaneSoloed.load(); }
    bool isPeerMixLive() const noexcept { return peerMixLive.load(); }
    /** Whether the peers' lanes are heard in the output (what the footer's mix badge switches). Lanes seated or
        restored while it was off were left switched off: turning it on switches those with a peer or a cache on
        again. Message thread. */
    void setPeerMixLive (bool live);

    /** The hub link's receive mirror: the mixer of the Hub's stream that a track-receive instance plays, and
        the MIDI player beside it. Either may be null. Set by their owner while the audio callback does not run;
        both must outlive every later audio callback. */
    void setHubReceiveLane (engine::PlaybackMixer* mixer, engine::MidiPlayer* midiPlayer) noexcept
    {
        hubReceiveMixer.store (mixer);
        hubReceiveMidi.store (midiPlayer);
    }

    //==========================================================================================================
    // Peer slots, solo and display names.

    void configurePeerSlotPlayback (engine::PeerSlot& slot);
    void autoSurfacePeerStream (std::uint32_t slot, std::uint32_t streamId, std::uint32_t streamType, bool audible);
    bool applySoloState();
    bool clearPeerSoloMute (std::uint32_t slot);
    juce::String getDisplayName() const;
    void setDisplayName (const juce::String& name);
    void setAccountDisplayName (const juce::String& name);
    /** The signed-in account's display name; empty when signed out. */
    juce::String getAccountDisplayName() const;
    juce::String getPeerDisplayName (std::uint32_t slot);
    /** The lane's name as the roster names the friend admitted on the slot; laneName when it holds none. */
    juce::String friendNameForPeer (std::uint32_t slot, const juce::String& laneName);
    int getPrimaryPeerSlot() const noexcept { return primarySlotId; }
    /** The rate the host prepared with (the last one recorded), 0 before any. */
    double recordedOrCurrentSampleRate() const;

    //==========================================================================================================
    // Read-outs for the editor, the diagnostics and tests.

    /** A copy of the settings in force; any thread but the audio callback. */
    SettingsMirror getSettingsMirror() const
    {
        const std::lock_guard<std::mutex> lock (settingsMutex);
        return settings;
    }
    /** The one way a changed setting reaches the running instance (message thread): the mirror is exchanged
        under its lock, then each service whose setting changed is told. Values are clamped as they are read.
        Writing the settings file is the caller's business. */
    void applySettings (const SettingsMirror& requested);
    /** The window size the next editor opens at, after a window saved its size. Message thread. */
    void setStoredWindowSize (std::int32_t width, std::int32_t height)
    {
        const std::lock_guard<std::mutex> lock (settingsMutex);
        settings.uiWindowW = width;
        settings.uiWindowH = height;
    }
    bool isHubCaptureMaster() const noexcept { return hubCaptureMaster.load(); }
    bool isSendContributeEnabled() const noexcept { return sendContributeEnabled.load(); }
    /** The user paused sync: the chunk sender and each slot's gossip read it at every use, and the session cloud
        worker offers and uploads nothing from its next step on (its downloads go on). */
    void setSendPaused (bool paused) noexcept
    {
        sendPaused.store (paused);
        cloudSyncControl[1].store (paused ? 1 : 0);
    }
    bool isSendPaused() const noexcept { return sendPaused.load(); }
    const std::atomic<bool>* getSendPausedFlag() const noexcept { return &sendPaused; }
    bool isHubAcceptingSpokeCaptures() const noexcept { return hubLink.hubAcceptSpokeCaptures.load(); }
    bool isLanAutoConnectEnabled() const noexcept { return lanAutoConnectEnabled.load(); }
    /** The user turned pairing on the local network on or off: saved, and discovery follows. Message thread. */
    void setLanAutoConnectEnabled (bool enabled);
    bool isUsageMetricsConsented() const noexcept { return usageMetricsConsent.load(); }
    bool isCrashReportUploadConsented() const noexcept { return crashReportUploadConsent; }
    juce::StringArray getCloudProjectsNotSyncedHere() const;
    juce::String getCloudApiBase() const { return accountCredentials.cloudOrigin(); }
    juce::String getBrokerBase() const { return connectivity.getBrokerBase(); }

    CaptureStatus& getCaptureStatus() noexcept { return status; }
    CaptureRing& getCaptureRing() noexcept { return captureRing; }
    engine::ChunkStore& getOwnStore() noexcept { return ownStore; }
    engine::ChunkEncoder& getChunkEncoder() noexcept { return encoder; }
    MidiCaptureRing& getMidiCapture() noexcept { return midiCapture; }
    engine::PlaybackMixer& getOwnLaneMixer() noexcept { return ownLaneMixer; }
    /** The cell preview: the inspector and the clip toolbar play a take through the output with it. */
    engine::PreviewPlayer& getPreviewPlayer() noexcept { return previewPlayer; }
    ImportedReferenceLanes& getImportedReferenceLanes() noexcept { return importedLanes; }
    ExportService& getExporter() noexcept { return exporter; }
    engine::exportpass::Recorder& getExportPass() noexcept { return exportPass; }
    bool isFreezeEnabled() const noexcept { return freezeEnabled.load(); }
    /** Message thread: the Freeze switch. Every peer lane's mixers keep playing what they held when it was
        switched on until it is switched off; lanes made later start in the stored state. */
    void setFreezeEnabled (bool on);
    PeerSlotTable& getPeerSlots() noexcept { return peerSlots; }
    HubLinkOrchestrator& getHubLink() noexcept { return hubLink; }
    ProjectCacheStore& getProjectCache() noexcept { return projectCache; }
    engine::WaveformPeakCache& getPeakCache() noexcept { return peakCache; }
    bool isProjectCacheLoaded() const noexcept { return projectCacheLoaded.load(); }

    std::int32_t getPrepareFailures() const noexcept { return prepareFailures.load(); }
    std::uint64_t getOfflineRendersWithNewAudio() const noexcept { return offlineRendersWithNewAudio.load(); }
    bool isOfflineRendering() const noexcept { return offlineRendering.load(); }
    bool hasOfflineWaitGivenUp() const noexcept { return offlineWait.hasGivenUp(); }
    bool hasOfflineLaneWaitGivenUp() const noexcept { return offlineLaneWaitGaveUp.load(); }
    /** The simulated transport's tone in Hz (TAVORINE_SIM_TRANSPORT), 0 when the host's play head is used. */
    double getSimulatedTransportHz() const noexcept { return simTransportHz; }

    //==========================================================================================================
    // Copies for the editor.

    /** One store's share of the cache, as the Cache settings tab lists it. */
    struct CacheUsageRow
    {
        /** 0 for the own store, 1..5 for a peer slot. */
        std::int32_t slot = 0;
        juce::String name;
        std::int64_t entryCount = 0;
        std::int64_t totalBytes = 0;
        std::int64_t audioBytes = 0;
        std::int64_t midiBytes = 0;
        std::int64_t fileBytes = 0;
        bool live = false;
    };

    /** A fresh snapshot of the playback warnings, the reference view and the texts the editor shows, as an
        immutable record that any thread may keep while the processor goes on changing. */
    std::shared_ptr<const CloudSnapshot> getCloudSnapshot();

    /** Calls the visitor for the own store, then for every peer slot that has a store. */
    void visitCacheUsage (const std::function<void (const CacheUsageRow&)>& visitor);

    /** True when the stream of peer 1..5 holds a chunk that is not a silence marker. */
    bool peerStoreHoldsAudio (std::uint32_t peer, std::uint16_t streamId, engine::StreamType streamType);

    /** Raised on the message thread when the session codec falls back to Opus although lossless is wanted. */
    std::function<void()> onLosslessPaused;
    /** Raised on the message thread after the cache root's health or contents changed. */
    std::function<void()> onCacheChanged;

private:
    static BusesProperties makeBuses();

    // Construction steps.
    void installServiceHooks();
    ChatRelayService::Hooks makeChatHooks();
    AttachmentRelayService::Hooks makeAttachmentHooks();
    void installChatHubLinkHooks();
    void installFriendsHooks();
    void startFriends();
    /** Gives each peer slot's store the file streams of its listed files, which its eviction then spares. */
    void spareListedFileStreams (const std::map<int, std::set<std::uint16_t>>& inUse);
    /** Bounds what peers' shared files may make this computer hold: the cache budget, with a notice. */
    void installFileFetchBudget();
    void installExportHooks();
    void installHubLinkHooks();
    void startHubLink();
    void readSettings();
    void loadRecentSessions();
    void startInstance();
    void reservePrimaryPeerSlot();
    void prewarmHostOfferAtStartUp();
    void registerPeakSources();

    // Export hooks.
    float ownLaneExportGain() const noexcept;
    std::vector<ExportService::ImportedLaneSnapshot> importedLaneExportSnapshots();

    // Audio callback steps.
    bool admitBlock() noexcept;
    juce::Optional<juce::AudioPlayHead::PositionInfo> readPlayHead (juce::AudioBuffer<float>& buffer, int numFrames);
    void applyDryGain (juce::AudioBuffer<float>& buffer, int numFrames) noexcept;
    void renderLanes (juce::AudioBuffer<float>& buffer, const HostTransportSnapshot& transport,
                      std::uint64_t receiveWindowKey);
    void renderHubReceiveLane (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                               const HostTransportSnapshot& transport, double sampleRate);
    void releaseHubReceiveNotes (juce::MidiBuffer& midi);
    bool offlineLaneWaitApplies (const HostTransportSnapshot& transport, int numFrames) const noexcept;
    void awaitLaneWindow (engine::PlaybackMixer& mixer, const HostTransportSnapshot& transport, int numFrames);
    void awaitReferenceLaneWindows (const HostTransportSnapshot& transport, int numFrames);

    // Preparation steps.
    /** Stops the reference worker, resets the reference lanes for the new rate and configures them again. */
    void prepareReferenceLanes (double sampleRate);
    /** Stops the reference worker and clears the reference lanes (teardown). */
    void stopReferenceSync();
    /** Applies the reference choices a restored host state held, once they match the library's account and
        scope; they stay held until a save succeeded. */
    void applyHeldReferenceChoices (const juce::String& choices);
    bool accountKnownNow() const;
    /** The account saved reference choices name for this scope; empty when they name none. */
    static juce::String savedChoicesAccount (const juce::String& choices, const juce::String& scope);
    /** The library's choices for the host state: empty unless it has an account and a scope it loaded for it. */
    juce::String referenceChoicesJson();
    void installReferenceHooks (std::uint64_t generation, const juce::String& boundAccount);
    /** The pinned-lane step of the reference worker's pass: what the receive lane plays and whose it is. */
    void updatePinnedReferenceLane (const juce::String& boundAccount);
    /** The reference library's part of the cloud snapshot (its mutex held). */
    CloudSnapshot::ReferencePart buildReferencePart();
    PublishedRecord<CloudSnapshot::ReferencePart> lastReferencePart;
    void stopAudioRateThreads();
    /** Raises the quiesce flag and waits until no audio callback is inside the capture path; the caller lowers
        the flag. */
    void waitForCaptureToQuiesce();
    /** Stops the encoder, stores what it and the ring still held (the partial chunk padded) and the pending MIDI,
        and returns the encoder to its initial state. */
    void storeEncoderBacklog();
    void prepareImportedLanes (double sampleRate);
    void preparePeerSlots (double sampleRate);
    void reportMixerPrepare (bool ok, const juce::String& label);

    // Identity steps (InstanceIdentity::Services).
    void storeProjectCacheId (const juce::String& cacheId) override;
    void storeProjectHandle (const juce::String& handle) override;
    void storeSessionLabel (const juce::String& label) override { setSessionLabel (label); }
    void setIdentityCommitted (bool committed) override { identityCommitted.store (committed); }
    bool claimRegistryId (const juce::String& cacheId) override { return claimProjectCacheId (cacheId); }
    bool isIdHeldByAnotherInstance (const juce::String& cacheId) override;
    bool isIdUsedByAnotherHub (const juce::String& cacheId) override;
    int connectedPeerCount() override { return connectedPeers.load(); }
    void waitForAttachPass() override { projectCache.waitForAttachPass(); }
    void detachDiskStores() override { projectCache.detachDiskStores(); }
    void attachDiskStores() override { projectCache.attachDiskStores(); }
    juce::File cacheRoot() override { return projectCache.cacheRoot(); }
    juce::File legacyCacheRoot() override { return projectCache.legacyCacheRoot(); }
    juce::File projectFolder() override { return projectCache.projectFolder(); }
    std::set<std::uint16_t> endFreshStreamIds() override;
    void configureCloudSync() override;
    void setLinkHubProjectId (const juce::String& cacheId, bool clearChosenHub) override;
    void resetSessionForFork() override;
    void setPeerTempoMap (std::int32_t slot, const std::vector<TempoPoint>& points) override;
    void republishHubLink() override { refreshHubLink(); }

    // Teardown steps.
    void tryIdentityReclaim();

    // Housekeeping steps.
    void startHousekeeping();
    UsageReporter::Seams makeUsageSeams();
    void runOnGeneralPool (juce::ThreadPoolJob* job);
    /** Teardown: the update check's request stops now, the usage reports' once the final report's grace ends. */
    void stopHousekeepingRequests();
    /** Lets the final usage report go out within its grace, then drains the pool. */
    void drainGeneralPool();
    // Cloud commands (CloudInviteTimer::Host and the command job).
    CloudInviteTimer::Due readCloudRefreshDue() override;
    bool isEditorOpen() override { return getActiveEditor() != nullptr; }
    void refreshCloudInvitesAt (std::int64_t nowMs) override;
    void runCloudCommandJob (const engine::CloudHttpTransport::WorkerTransport& transport,
                             const engine::CloudConfig& config, std::uint64_t generation, const juce::String& method,
                             const juce::String& path, const juce::var& body, const CloudSuccess& onSuccess,
                             const CloudFailure& onError);
    bool isCloudCommandStale (std::uint64_t generation) const noexcept;
    // Session cloud worker hooks (called on its thread).
    void storeDownloadedChunk (engine::Chunk&& chunk, const juce::String& uploader);
    bool hasDownloadedChunk (const engine::Chunk::Key& key, std::uint64_t contentHash);
    void handleAcquiredCloudProject (const juce::String& projectId);
    void handleCloudProjectAccessDenied (const juce::String& projectId, int status, const juce::String& code,
                                         bool accountConfirmed);
    // The upload-permission review's job (library thread).
    void runUploadReviewJob (std::uint64_t generation, const CloudUploadPermissions::PreviewCallback& callback);
    CloudUploadPermissions::Preview buildUploadReview (std::uint64_t generation);
    /** Opens the reference view on the project or the personal library as the user's choice (cloud command mutex
        held): the import entry points. */
    void openLibraryView (const juce::String& projectId, bool personal);
    // Cloud project binding and the session enrollment (message thread unless said).
    void installCloudProjectHooks();
    bool isCloudProjectNotSyncedHere (const juce::String& projectId) const;
    void releaseRefusedCloudProject (const juce::String& projectId, int status, const juce::String& code,
                                     bool accountConfirmed);
    void mintCloudSessionEnrollment();
    void broadcastCloudSessionEnrollment();
    void applyEnrollmentRedeemed (const juce::String& projectId, const juce::String& token, const juce::var& reply);
    bool anyPeerLive();
    void setCloudNotice (const juce::String& text);
    void setCloudStatus (const juce::String& text);
    /** Adds or removes the project in the not-synced-here list and saves the setting; false when nothing
        changed (already so, or the list is full). */
    bool updateNotSyncedHere (const juce::String& projectId, bool synced);
    /** The session worker's pass hook: writes the queued ownership records, then recounts the own recordings
        this account has not confirmed when the store or the ownership changed. */
    void recountUnconfirmed();

    // Peer slots.
    std::vector<engine::PlaybackMixer*> mixersOfSlot (engine::PeerSlot& slot) const;
    bool peakSourceOfSlot (int slot, std::vector<engine::Chunk>& chunks, unsigned long long& generation);
    void runFileJob (std::function<void()> job);
    void setSessionLossless (bool lossless) noexcept;
    void applyCrossfadeToMixers (float ms);
    void applyCacheBudget (std::int32_t megabytes);
    void applyUsageConsent (bool on);

    //==========================================================================================================
    // Members, in construction order.

    // The edition flag: the MIDI-capture edition of the plug-in.
    const bool midiCaptureEdition;

    // Editor hooks: onLosslessPaused and onCacheChanged above, the pairing and peer hooks of ConnectivityHooks;
    // the chat and file hooks come with the services that raise them.

    // Display names and the session label, under namesMutex.
    juce::String localDisplayName;
    juce::String accountDisplayName;
    juce::String sessionLabel;
    mutable std::mutex namesMutex;

    // Settings mirror, replaced and copied under settingsMutex (message thread writes, any thread copies).
    SettingsMirror settings;
    mutable std::mutex settingsMutex;
    std::atomic<bool> lanAutoConnectEnabled { true };

    // Capture ring.
    CaptureRing captureRing;

    // Export-pass recorder: the own bus recorded live into a FLAC file, fed by the audio callback.
    engine::exportpass::Recorder exportPass;

    // Host transport snapshot with the audio callback's counters and the capture gate word.
    CaptureStatus status;

    // The recording-ownership store: fed by the encoder and the MIDI capture, read by the session cloud worker.
    // Declared before both so that it outlives every thread that calls it.
    CaptureSourceInventory captureInventory;
    std::mutex captureAccountMutex;
    std::atomic<int> unconfirmedRecordingCount { 0 };
    std::uint64_t recountedStoreGeneration = 0;
    std::uint64_t recountedOwnershipGeneration = 0;
    bool recountedOnce = false;

    // Own chunk store and the chunk encoder over it.
    engine::ChunkStore ownStore;
    engine::ChunkEncoder encoder { captureRing, ownStore, status };

    // The capture codec in force (true: FLAC), mirrored into the encoder whenever it changes.
    std::atomic<bool> sessionLossless { false };

    // MIDI capture.
    MidiCaptureRing midiCapture;

    // Session tempo state and the session authority record.
    SessionTempoState sessionTempo;
    engine::RemoteSessionAuthority sessionAuthority;

    // Project cache id (cache-id mutex) and the cloud project binding with the reference view (their own
    // mutexes).
    juce::String projectCacheId;
    mutable std::mutex cacheIdMutex;
    CloudProjectBinding cloudBinding;

    // Construction time and the state-restored flag: together they gate cache pruning.
    std::int64_t constructionTimeMs = 0;
    std::atomic<bool> stateRestored { false };

    // Own-lane mixer and the imported reference lanes.
    engine::PlaybackMixer ownLaneMixer { &ownStore, &status };
    ImportedReferenceLanes importedLanes { &ownStore, &status };
    // The cell preview, added to the output after every lane.
    engine::PreviewPlayer previewPlayer;

    // Session cloud worker over the own store (its hooks reach the primary peer slot's store, the binding and the
    // message thread).
    // The worker reads the pause byte of this pair before each pass and each upload step.
    engine::CloudSyncWorker::SyncControl cloudSyncControl {};
    engine::CloudSyncWorker cloudSync { ownStore, &cloudSyncControl };

    // The reference library (cloud recordings as reference lanes, over the host snapshot), the store its worker is
    // built over (the worker never uploads, so it stays empty) and the reference worker.
    CloudReferenceLibrary referenceLibrary { &status };
    engine::ChunkStore referenceStore;
    engine::CloudSyncWorker referenceSync { referenceStore, nullptr };
    // The cloud workers are started from the message thread and stopped by preparation and teardown on
    // whichever thread the host calls them from. Every start, `referenceSyncHeld` and the engine-stopped mark
    // change under `cloudWorkerRunMutex`, so a stop never waits on a worker started again behind its back.
    std::mutex cloudWorkerRunMutex;
    bool referenceSyncHeld = false;

    // Library jobs.
    CloudLibraryService libraryJobs;

    // Cloud state: the command mutex first (recursive: callbacks queue further commands), then the state mutex,
    // which guards the configuration (origin, bearer and identity for the commands), the state record, the
    // account flags, the command counter, the invites time and the projects not synced on this computer. The
    // generations and the shutting-down flag are read by the library thread without a lock.
    std::recursive_mutex cloudCommandMutex;
    engine::CloudConfig cloudConfig;
    CloudSnapshot cloudState;
    bool cloudAccountKnown = false;
    bool cloudAccountConfirmed = false;
    bool projectsRetryable = false;
    int projectsFailureCount = 0;
    bool rejoinUnavailable = false;
    juce::String uploadAccountKey;
    int pendingCloudCommands = 0;
    std::int64_t invitesFetchedMs = 0;
    juce::StringArray cloudProjectsNotSyncedHere;
    /** What a project action or a lost project tells the user until the next binding or account change. */
    juce::String cloudNoticeText;
    /** Projects the cloud refused to put this account back in for good. */
    juce::StringArray rejoinWithdrawnIds;
    /** What the legacy import last had to say; shown when nothing else is (cleared with a new library view). */
    juce::String libraryStatusText;
    mutable std::mutex cloudStateMutex;
    std::atomic<std::uint64_t> cloudCommandGeneration { 0 };
    std::atomic<std::uint64_t> referenceGeneration { 0 };
    std::atomic<bool> cloudShuttingDown { false };

    // The upload context: what configureCloudSync last gave the session worker (the project folder, the upload
    // account, the bound project, the device epoch and the command generation), under its own mutex.
    struct UploadContext
    {
        juce::File folder;
        juce::String accountId;
        juce::String projectId;
        juce::String epochId;
        std::uint64_t generation = 0;
    };
    UploadContext uploadContext;
    mutable std::mutex uploadContextMutex;

    // What session peers told this instance about cloud projects, and its enrollment capability (leaf lock).
    CloudEnrollment cloudEnrollment;

    // Invite timer: started by the first editor, stopped in teardown.
    CloudInviteTimer cloudInviteTimer { *this };

    // Account credential provider, with the resolved cloud origin.
    AccountCredentialProvider accountCredentials;

    // General pool (update check, usage reports), created on first use, and the usage reports with their timer.
    // Teardown requests the housekeeping stop: the update check's request ends at once, the usage reports' after
    // the final report's grace, so that the pool's drain never waits on a server.
    engine::GracedStop housekeepingStop;
    std::unique_ptr<juce::ThreadPool> generalPool;
    std::mutex generalPoolMutex;
    juce::String usageSalt;
    UsageReporter usageReporter { makeUsageSeams() };

    // File pool, created by the first file job.
    std::unique_ptr<juce::ThreadPool> filePool;
    std::mutex filePoolMutex;

    // Peer slots, and the primary slot reserved at start-up.
    PeerSlotTable peerSlots { &status };
    std::shared_ptr<engine::ChunkStore> primarySlotStore;
    engine::PlaybackMixer* primarySlotMixer = nullptr;
    int primarySlotId = 0;
    std::map<juce::String, int> accountSlots;
    std::mutex accountSlotsMutex;

    // Chunk sender: offers the own chunks and the host transport to every connected peer.
    engine::ChunkSender chunkSender { ownStore, status };

    // Project cache.
    std::atomic<bool> projectCacheLoaded { false };
    ProjectCacheStore projectCache { ownStore, &status,
                                     []() -> engine::SettingsFile& { return engine::settingsFile(); }, peerSlots };

    // Connectivity: the five peer slots' links; it holds the broker origin.
    ConnectivityService connectivity { *this };

    // Role and session values.
    std::atomic<int> instanceRole { roleHub };
    std::atomic<bool> hubCaptureMaster { true };
    bool crashReportUploadConsent = false;
    std::atomic<bool> usageMetricsConsent { false };
    double sessionChunkBeats = minChunkBeats;
    std::uint32_t sessionConfigRevision = 0;
    mutable std::mutex sessionConfigMutex;
    std::atomic<int> sendStreamType { 0 };
    std::atomic<bool> sendContributeEnabled { false };
    std::atomic<bool> sendPaused { false };

    // The attachment ledger the state saves, then the chat relay and the attachment service that borrows it.
    // Their hooks reach members declared further down only when called, never while these are built.
    ExportService exporter { *this, ownStore, status, ownLaneMixer, [this] { return ownLaneExportGain(); }, peerSlots };
    engine::FileAttachmentLedger attachmentLedger;
    ChatRelayService chatRelay { makeChatHooks(), engine::SharedSessionRegistry::instance() };
    AttachmentRelayService attachments { ownStore, attachmentLedger, makeAttachmentHooks() };

    // Clip edits; they reach the peer lanes' mixers and, through its hook, the imported reference lanes.
    ClipEditState clipEditState { &ownStore, nullptr, &peerSlots };

    // Hub linking: the audio callback reads the receive mixer and MIDI player through these pointers; the
    // constructor points them at the hub link's receive mirror (declared below, after the peak cache it uses).
    std::atomic<engine::PlaybackMixer*> hubReceiveMixer { nullptr };
    std::atomic<engine::MidiPlayer*> hubReceiveMidi { nullptr };

    // Own lane mix state.
    std::atomic<float> selfDryGain { 1.0f };
    std::atomic<bool> selfMuted { false };
    std::atomic<bool> selfSoloed { false };
    std::atomic<bool> anyLaneSoloed { false };
    float currentDryGain = 1.0f; // audio thread only
    std::atomic<bool> peerMixLive { true };

    // Session identity record: the project handle, the recent sessions and the identity-committed flag. Sibling
    // instances read the handle from their own link threads (the Hub's session handle), so it is never read or
    // replaced without its mutex.
    juce::String projectHandle;
    mutable std::mutex projectHandleMutex;
    RecentSessionList recentSessions;
    std::atomic<bool> identityCommitted { false };

    // What the user has already seen of each peer lane, and the state codec with the identity steps over it.
    PeerDigestBook peerDigestBook;
    std::atomic<bool> coverageView { false };
    ProjectStateCodec stateCodec { *this, peerDigestBook, attachmentLedger, clipEditState, sessionTempo };
    InstanceIdentity identity { *this, stateCodec };

    // Friends and the friends timer.
    FriendsService friends;
    FriendsTimer friendsTimer { *this };

    // Peak cache.
    engine::WaveformPeakCache peakCache;

    // Hub link: the project's other instances in this process, with the link fields, send stream ids and spoke
    // settings the state saves.
    HubLinkOrchestrator hubLink { ownStore, status, sessionTempo, midiCapture, peakCache, peerSlots };

    //==========================================================================================================
    // Plain members of single operations.

    // The last update-check result, under its mutex, and the update check's HTTP runner.
    engine::UpdateCheckResult lastUpdateCheck;
    mutable std::mutex updateCheckMutex;
    engine::HttpTransport httpRunner;

    // The imported-reference marker that could not be written, and where.
    bool referenceMarkerUnsaved = false;
    juce::File referenceMarkerFailedFolder;
    std::mutex importMutex;

    // Capture gate and fingerprint.
    std::atomic<bool> captureGateOpen { false };
    std::atomic<bool> captureHeld { false };
    juce::String savedFingerprint;
    bool fingerprintSettled = false;
    bool fingerprintPrompted = false;
    std::mutex fingerprintMutex;

    // Peers connected now (the connectivity service keeps it).
    std::atomic<int> connectedPeers { 0 };

    // Capture admission and the engine's teardown state.
    std::atomic<bool> quiescing { false };
    std::atomic<std::int32_t> blocksInFlight { 0 };
    std::atomic<bool> tornDown { false };
    std::atomic<bool> engineStopped { false };

    // Preparation.
    std::atomic<double> hostSampleRate { 0.0 };
    std::atomic<std::int32_t> prepareFailures { 0 };
    std::atomic<bool> offlineRendering { false };
    std::uint64_t offlineStartGeneration = 0;
    std::atomic<std::uint64_t> offlineRendersWithNewAudio { 0 };
    CaptureBlock::OfflineWait offlineWait;
    /** Set when a lane's window did not come within the offline wait: the rest of that render waits no more. */
    std::atomic<bool> offlineLaneWaitGaveUp { false };

    // Peer lanes: the Freeze switch and each slot's lane offset.
    std::atomic<bool> freezeEnabled { false };
    std::array<std::atomic<double>, PeerSlotTable::slotCount> peerOffsetBeats {};

    // The simulated transport (audio thread only after construction).
    double simTransportHz = 0.0;
    std::int64_t simSamplePosition = 0;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginProcessor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginProcessor)
};

} // namespace kestrove::rewrite
