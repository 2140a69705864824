#pragma once

#include "editor/chat/ChatFiles.h"
#include "editor/cloud/CloudMenuModel.h"
#include "editor/cloud/UploadReviewMenu.h"
#include "editor/export/ExportPassView.h"
#include "editor/export/ExportSeams.h"
#include "editor/lanes/LaneFacts.h"
#include "editor/lanes/ReferenceMenus.h"
#include "editor/pairing/OfflineRetries.h"
#include "editor/pairing/PairNotices.h"
#include "editor/session/SessionShellSnapshot.h"
#include "editor/session/TempoWarnings.h"
#include "editor/session/TrackRoleView.h"
#include "editor/window/ClickFocusKeeper.h"
#include "editor/window/EditorLayout.h"
#include "editor/window/EditorReaders.h"
#include "editor/window/EditorSize.h"
#include "editor/window/EditorWarnings.h"
#include "editor/window/PassGate.h"
#include "editor/window/QueuedInputDrain.h"
#include "editor/window/ShellSources.h"
#include "editor/window/SplashSequence.h"
#include "editor/window/StatusPill.h"
#include "editor/window/VersionNotice.h"
#include "editor/window/WindowSizeSaver.h"
#include "engine/chunks/ChunkInspection.h"
#include "export/ExportService.h"
#include "friends/FriendRecords.h"
#include "shell/EdgeGlow.h"
#include "shell/LoadingOverlay.h"
#include "shell/ToastStack.h"
#include "shell/body/ActiveBody.h"
#include "shell/body/TrackRoleBody.h"
#include "shell/chat/ChatPopup.h"
#include "shell/cloud/CloudSyncPopover.h"
#include "shell/coverage/CoverageBlock.h"
#include "shell/diagnostics/DiagnosticsDrawer.h"
#include "shell/digest/DigestPanel.h"
#include "shell/footer/FooterRegion.h"
#include "shell/friends/FriendsPanel.h"
#include "shell/header/HeaderRegion.h"
#include "shell/inspect/CellInspect.h"
#include "shell/pairing/PairPopover.h"
#include "shell/peersync/PeerSyncPopover.h"
#include "shell/playlist/PlaylistLane.h"
#include "shell/prompts/JoinIdentity.h"
#include "shell/prompts/LanConsentPrompt.h"
#include "shell/settings/SettingsDialog.h"
#include "shell/start/SessionStartBody.h"
#include "shell/tour/FirstRunOverlay.h"
#include "tokens/Tokens.h"
#include "widgets/KSSegmented.h"

#include "chat/AttachmentRelayService.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_opengl/juce_opengl.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace kestrove::rewrite
{
class PluginProcessor;

/** The plug-in window. It owns every component of the window by value, lays them out from one pure layout
    function, draws everything through an OpenGL context, covers the content with a splash until the first
    reveal, and runs a 50 ms pass that copies the processor's state into the window. Message thread only. */
class PluginEditor final : public juce::AudioProcessorEditor, private juce::Timer, private juce::OpenGLRenderer
{
public:
    using MsCounter = std::function<juce::uint32()>;

    /** What tests replace: the millisecond counter of the pass and the splash, the OpenGL detach of the
        destructor, and the sources of the session snapshot. Empty members take the real ones. */
    struct Seams
    {
        MsCounter counter;
        std::function<void (juce::OpenGLContext&)> detach;
        std::unique_ptr<shell::shellsnap::ShellSources> sources;
        bool startTimer = true;
        /** The save and folder choosers of the exports, and the external drag of a written file. */
        editor::ChooseFile chooseFile;
        editor::DragFileOut dragFileOut;
        /** Asks an OK/Cancel question (title, message) and answers true for OK; an asynchronous alert box. */
        std::function<void (const juce::String&, const juce::String&, std::function<void (bool)>)> confirm;
        editor::ChatFileSeams chatFiles;
        /** Shows a warning box (title, message), and a cloud menu whose chosen item id (0 none) goes to the
            callback; asynchronous alert boxes and popup menus when empty. */
        std::function<void (const juce::String&, const juce::String&)> warn;
        std::function<void (juce::PopupMenu, std::function<void (int)>)> showMenu;
        /** The usable area of the screen the window opens on, and whether the host keeps the view's first size as
            its window's smallest; both are the desktop's and the host's when empty. */
        std::optional<juce::Rectangle<int>> screenArea;
        std::optional<bool> hostKeepsFirstSize;
    };

    static constexpr int passIntervalMs = 50;
    static constexpr int tooltipDelayMs = 600;
    static constexpr std::size_t glImageCacheBytes = 8 * 1024 * 1024;
    static constexpr std::uint32_t tempoCheckPeriodMs = 2000;
    static constexpr std::uint32_t warningsPeriodMs = 1000;
    static constexpr std::uint32_t recentRowsPeriodMs = 2000;
    static constexpr std::uint32_t versionCheckPeriodMs = 1000;
    static constexpr std::uint32_t mixBadgePeriodMs = 250;
    static constexpr std::uint32_t mixBadgePulsePeriodMs = 1800;
    static constexpr std::uint32_t chatPeriodMs = 250;

    explicit PluginEditor (PluginProcessor& processor);
    PluginEditor (PluginProcessor& processor, Seams seams);
    ~PluginEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void parentHierarchyChanged() override;

    /** One pass of the 50 ms timer. */
    void runPass();

    /** Gives the theme's tokens to every themed component of the window and repaints. */
    void applyTheme();
    /** Stops or allows the window's animations. */
    void applyReduceMotion (bool reduce);

    /** Shows tour step 1..4, or closes the tour (0; the tour is then marked seen when a step was showing). */
    void setFirstRunStep (int step);
    int getFirstRunStep() const noexcept { return firstRunStep; }
    /** Shows the body of the mode: 0 the start screen. */
    void applyBodyMode (int mode);
    /** Hands the recent sessions to the start screen when they, the project or the session label changed. */
    void refreshRecentSessionRows();
    /** Labels the start screen's third button by the cloud binding and the named peers (relaid out on change). */
    void refreshStartSoloLabel();

    /** Opens the settings dialog (refreshed in full, in front, the tour closed) or hides it. */
    void setSettingsOpen (bool open);
    /** Opens the settings on the account page, where the texts that ask the user to sign in send them. */
    void openAccountSettings();
    /** A full refresh of the settings dialog: after every settings change and on opening. */
    void refreshSettingsDialog();
    /** The 50 ms pass's partial refresh, only while the dialog is open. */
    void refreshSettingsIfOpen();

    // Cache actions of the settings dialog's Cache tab.
    void confirmResetCache();
    void applyResetCache();
    void restoreLastCacheReset();
    void confirmEmptyCacheTrash();
    /** Empties the trash (after the question); asked again on the next pass while another trash job runs. */
    void emptyCacheTrash();
    /** The error toast of an emptying that left something in the trash, with what is left. */
    void reportTrashNotEmptied();
    void chooseCacheFolder();
    /** The result of the folder chooser (or of a test standing in for it); the empty file changes nothing. */
    void changeCacheFolderTo (const juce::File& folder);
    void useDefaultCacheFolder();
    void revealCacheFolder();
    /** Shows the diagnostics drawer over the window, or hides it. */
    void setDiagnosticsOpen (bool open);
    shell::DiagnosticsDrawer& getDiagnosticsDrawer() noexcept { return diagnosticsDrawer; }
    // Health notices: the cache folder's and the settings file's.
    void announceCacheHealthIfPending();
    void refreshSettingsPersistenceState();
    /** Warns once while the imported reference lanes play without their marker, and takes the warning down once
        they are saved; its "Retry save" runs retryReferenceSave. */
    void refreshReferenceSaveNotice();
    /** Writes the imported lanes' marker again: "Reference saved" when it worked, nothing more when not. */
    void retryReferenceSave();
    shell::SettingsDialog& getSettingsDialog() noexcept { return settingsDialog; }

    // Roles and sharing switches (editor/session/RoleActions.cpp).
    /** The About tab's role menu: true when the role is now `role` (the surfaces refreshed), false refused. */
    bool requestRole (int role);
    /** The role cards picked a card; a refused change puts the cards back without calling back. */
    void onRoleSelectorChanged (int index);
    /** A press on the role cards while the Hub's session keeps them locked: explained once per lock. */
    void noteRoleLocked();
    void makeThisTheHub();
    void setContributeEnabled (bool on);
    void setReceiveEnabled (bool on);
    /** One flag behind the header's Send chip, the Network tab's and the pairing popover's "Pause sync". */
    void setSyncPaused (bool paused, bool fromPopover);
    void refreshSendChip();
    /** Brings the role cards and what follows the role up to date with the processor. */
    void refreshRoleSurfaces();

    // The track-role body, the Hub picker and the project notices (editor/session/TrackRoleActions.cpp).
    void chooseReceiveSource (int slot, int streamId, int streamType);
    void chooseLinkedHub (const juce::String& hubId);
    void resetCaptureKind (int index);
    void commitStreamName (const juce::String& name);
    void maybeOfferHubPicker();
    void onHubPickerResult (int result, const juce::StringArray& projectIds);
    void restoreSavedProjectState();
    void keepAsSeparateCopy();
    void onDifferentProjectAnswer (int result);
    /** The track-role body's "Retry Hub search": one link pass at once while no Hub is linked. */
    void retryHubSearch();
    /** A peer card's "Create processed copy" (editor/export/DerivedTakeGuide.cpp). */
    void openDerivedTakeGuide (int slot);
    /** The title and text of the guide last opened, for the tests. */
    std::pair<juce::String, juce::String> getLastDerivedTakeGuide() const { return lastDerivedTakeGuide; }
    shell::TrackRoleBody& getTrackRoleBody() noexcept { return trackRoleBody; }
    bool isDifferentProjectPromptOpen() const noexcept { return trackRoleView.differentProjectPromptOpen; }

    // Read-outs for the host tool and the tests.
    const editor::EditorLayout& getLayout() const noexcept { return layout; }
    double getUiScale() const noexcept { return uiScale; }
    tokens::ThemeId getThemeId() const noexcept { return themeId; }
    bool isRootRevealed() const noexcept { return root.isVisible(); }
    bool isSplashShowing() const noexcept { return splash.isVisible(); }
    const juce::ComponentBoundsConstrainer& getSizeLimits() const noexcept { return sizeConstrainer; }
    juce::Component& getRoot() noexcept { return root; }
    widgets::KSSegmented& getRoleSelector() noexcept { return roleSelector; }
    shell::ToastStack& getToasts() noexcept { return toasts; }
    shell::HeaderRegion& getHeader() noexcept { return header; }
    shell::FooterRegion& getFooter() noexcept { return footer; }
    shell::SessionStartBody& getStartBody() noexcept { return sessionStartBody; }
    shell::FirstRunOverlay& getFirstRunOverlay() noexcept { return firstRunOverlay; }
    shell::PairPopover& getPairPopover() noexcept { return pairPopover; }
    const shell::shellsnap::SessionShellSnapshot& getPreviousSnapshot() const noexcept { return previousSnapshot; }
    const shell::shellsnap::SessionShellDiff& getLastDiff() const noexcept { return lastDiff; }

    //==========================================================================================================
    // Pairing: the ways into a pairing (editor/pairing/PairingActions.cpp) and what the window shows of its outcomes
    // (editor/pairing/ConnectivityNotices.cpp).

    void setPairOpen (bool open);
    bool isPairOpen() const noexcept { return pairOpen; }
    void openInviteSurface();
    void openInviteForHosting();
    void startBrokerInvite();
    void discloseIpExposure();
    void beginJoinAttempt (int kind);
    void joinWithCode (const juce::String& code, bool fromStartScreen);
    void openJoinMode();
    void applyPairFailureRoute (const shell::PairFailureRoute& route);
    void resetPairSurface();
    void refreshSessionLabel();
    void settlePairPopoverOnPeerJoin();
    void showRelayBlock (const editor::RelayBlock& block);
    /** The join attempt in flight: its number (0 none) and kind (0 a session code, 1 a pasted answer). */
    juce::uint64 getJoinAttemptNumber() const noexcept { return joinAttemptNumber; }
    int getJoinAttemptKind() const noexcept { return joinAttemptKind; }
    const juce::String& getPendingInviteCode() const noexcept { return pendingInviteCode; }

    // The entry points that every control of a kind shares (the popover holds copies): dial a LAN peer, join
    // by code, create a connection link, use a pasted link or reply.
    std::function<void (juce::String, juce::String, juce::uint16, shell::PairPopover::PeerId)> onLanConnect;
    std::function<void (juce::String)> onJoinWithCode;
    std::function<void()> onCreateLink;
    std::function<void (juce::String)> onPasteLink;

    // The session snapshot applied to the window (ShellApply.cpp) and the lane facts behind it.

    /** Brings the lane facts, the pair popover's peers, seats and LAN list, the status text and the session
        toasts up to date with the pass's snapshot. */
    void applyShell (const shell::shellsnap::SessionShellSnapshot& snapshot,
                     const shell::shellsnap::SessionShellDiff& diff, juce::uint32 nowMs, bool refreshDue);
    /** Recomputes the session facts (body, working alone, status inputs); without a snapshot they are read from
        the processor. */
    void refreshLaneFacts (const shell::shellsnap::SessionShellSnapshot* snapshot);
    /** The footer's session status text from the session facts. */
    void refreshStatusPill();
    /** The status text's inputs: the session facts with the invite and capture state, and the role and live
        peers. */
    std::pair<editor::SessionStatusFlags, editor::PeerStatusFlags> headerStatusFlags() const;
    /** The named peer slots: from the snapshot's rows, or without one from the processor. */
    std::vector<editor::RosterEntry> collectPeerRoster (const shell::shellsnap::SessionShellSnapshot* snapshot);

    const editor::LaneFacts& getLaneFacts() const noexcept { return laneFacts; }
    const editor::SessionFacts& getSessionFacts() const noexcept { return sessionFacts; }
    // Join questions (JoinPrompts.cpp): the host's approval of a held join, the rejoin identity question, nearby
    // pairing requests and the second-lane guards.

    /** Shows the approval question for the join held now (one at a time, tied to that request). */
    void raiseJoinApprovalToast();
    /** Asks the prompt's question, then continues with the lane to reuse (0: a new collaborator). */
    void askJoinIdentityThen (const shell::joinidentity::Prompt& prompt, std::function<void (std::uint32_t)> then);
    void applyLanConsentAction (const shell::LanConsentPrompt::Action& action, std::uint64_t requestId,
                                const juce::String& name);
    /** The guidance shown when a kept lane is re-invited. */
    juce::String describeReinvite (int slot);
    /** The offline kept lanes, as the identity question reads them. */
    std::vector<shell::joinidentity::KeptLane> readKeptLanes();
    int getApprovalToastId() const noexcept { return approvalToastId; }
    const shell::LanConsentPrompt& getLanConsent() const noexcept { return lanConsent; }

    //==========================================================================================================
    // The session's beginning and end as the user sees it (SessionActions.cpp).

    void endSession();
    void notePeerEndedSession (std::uint32_t slot, bool recordingStopped);
    void announcePeersStillOffline (juce::uint32 t);
    void openRecentSession (const engine::RecentSessionEntry& entry);
    void forgetRecentSession (const juce::String& sessionId);
    void workSolo();
    void renameSession (const juce::String& text);
    bool isSessionEnded() const noexcept { return sessionEnded; }
    bool didPeerEndSession() const noexcept { return peerEndedSession; }
    const juce::StringArray& getEndedRoster() const noexcept { return endedRoster; }
    const std::vector<std::uint32_t>& getEndedSlots() const noexcept { return endedSlots; }
    const editor::OfflineRetries& getOfflineRetries() const noexcept { return offlineRetries; }

    // A project state restored while peers were connected (LoadedProjectSession.cpp).
    void announcePendingIdentityIfNeeded();
    void applyLoadedProjectSession();

    //==========================================================================================================
    // The session body's coverage block (CoverageActions.cpp), the "SINCE YOU LEFT" digest (DigestActions.cpp)
    // and the per-peer lane popover (PeerSyncActions.cpp).

    /** The digest rows of the entries, named and coloured from the processor's peer names. */
    std::vector<shell::digest::DigestLine> buildDigestLines (const std::vector<engine::DigestEntry>& entries);
    /** Shows the digest panel with the rows of the entries beside the session body's right edge. */
    void refreshDigestPanel (const std::vector<engine::DigestEntry>& entries);
    /** The digest panel's close: every peer's current chunks become seen, the panel hides for this window. */
    void markDigestSeen();
    /** The footer's "Updates" chip: shows the current digest again. */
    void reopenDigest();
    /** The peer's sync figures as the popover shows them; a slot outside 1..5 gives both switches on, offset 0
        and offline. */
    shell::PeerSyncPopover::View buildPeerSyncView (int slot);
    /** Opens the per-peer popover of a peer lane next to `anchor` (root coordinates). */
    void openPeerPopover (int slot, juce::Rectangle<int> anchor);

    shell::CoverageBlock& getCoverageBlock() noexcept { return coverageBlock; }
    shell::DigestPanel& getDigestPanel() noexcept { return digestPanel; }
    shell::PeerSyncPopover& getPeerSyncPopover() noexcept { return peerSyncPopover; }
    bool isDigestDismissed() const noexcept { return digestDismissed; }

    // Session chat and shared files (ChatActions.cpp).

    shell::ChatPopup& getChatPopup() noexcept { return chatPopup; }
    std::uint64_t getChatSendBaseline() const noexcept { return chatSendBaseline; }
    /** Mirrors the chat service's new lines into the popup, warning once for each own line that was not sent. */
    void syncChatFromProcessor();
    /** Mirrors the attachment service's files into the popup's cards and their states. */
    void syncSharedFilesFromProcessor();
    /** Counts the lines and files from others not yet read (all read while the popup is open) for the chip. */
    void refreshChatUnreadCounts();
    void shareAttachmentFile (const juce::File& file);
    void announceAttachmentStaged (bool ok, const juce::String& message);

    //==========================================================================================================
    // Friends (FriendsActions.cpp): the friends panel, the footer's Friends chip and the friend toasts.

    /** Copies the friends service's state into the panel and the chip's count of open invitations. */
    void refreshFriendsPanel();
    void setFriendsPanelOpen (bool open);
    shell::FriendsPanel& getFriendsPanel() noexcept { return friendsPanel; }

    //==========================================================================================================
    // The session body: the playlist fed from the snapshot (PlaylistFeed.cpp), the actions on its lanes
    // (LaneActions.cpp) and the header's cloud status (CloudStatus.cpp).

    shell::ActiveBody& getActiveBody() noexcept { return activeBody; }
    /** Asks before removing a kept peer lane; "Remove" removes it. */
    void askToRemovePeerLane (unsigned slot);
    /** The Hub's sharing switch of one contributing track's lane: pauses (or resumes) taking in its captures;
        refused with a notice when no track shares that stream with this Hub any more. */
    void pauseTrackStream (std::uint16_t streamId, std::uint8_t streamType, bool paused);
    /** Removes a kept peer lane with its cache, or refuses while the peer is connected or being paired. */
    void removePeerLane (unsigned slot);
    /** The answer to a removal question: removes the lane only while the slot is still seated as it was when
        asked (no removal or new person since); otherwise refuses and removes nothing. */
    void removeAskedPeerLane (unsigned slot, std::uint64_t askedSeating);
    /** Asks one peer lane to re-list what both sides hold. */
    void resyncPeer (unsigned slot);
    /** Shows the annotation overlay with its draw tool, or hides it. */
    void toggleAnnotate();
    /** The own lane's colour as picked (-1 automatic, 0..11). */
    void applyOwnLaneColour (int index);
    /** Ends the link with a peer; its lane stays as a kept offline lane with its cached audio. */
    void endWithPeer (unsigned slot);
    /** The own lane's colour picker in a call-out pointing at `anchor` (content coordinates), the colours of
        the peers' lanes marked taken. */
    void openOwnColourPicker (juce::Rectangle<int> anchor);
    /** The colour picker's call-out until it is deleted (a dismissed one hides first); null when none. */
    juce::CallOutBox* getColourPickerBox() const noexcept { return colourPickerBox.getComponent(); }
    /** The playlist's chat markers rebuilt from the chat log's pinned lines. */
    void refreshChatMarkers();
    /** The header's cloud button, its tooltip and the cloud trouble toasts. */
    void refreshCloudSyncStatus();
    float getTimelineBeats() const noexcept { return timelineBeats; }

    //==========================================================================================================
    // The upload-permission review, older audio and the personal library (CloudReviewActions.cpp).

    /** Starts the read-only upload-permission review; its menu opens once the processor has prepared it. */
    void previewCloudUploadPermissions();
    /** The review menu at a page of 24 rows with the ids selected so far. Refused with a warning once the
        account, the bound project or the capture epoch changed since the review was prepared. Nothing is ever
        saved or uploaded from it. */
    void showCloudUploadPermissionMenu (std::shared_ptr<const CloudUploadPermissions::Preview> preview,
                                        std::vector<juce::String> selectedIds, int page);
    /** Opens a cloud project's saved audio as the reference and imports older audio into it. */
    void openCloudProjectAudio (const juce::String& projectId);
    /** Opens the personal audio library and imports older audio into every project of the account. */
    void openPersonalAudioLibrary();
    /** Asks, then removes one of the account's own recordings (its recording digest) from the personal library. */
    void confirmDeletePersonalAudio (const juce::String& digest);
    /** The review menu shown last (null before any), and the choice of one of its items by id, as a click
        makes it. */
    const editor::UploadReviewMenu* getUploadReviewMenu() const noexcept { return uploadReview.get(); }
    void chooseUploadReviewItem (int itemId);

    //==========================================================================================================
    // The cloud card, the cloud project menus and their questions (editor/cloud/CloudActions.cpp, CloudMenus.cpp).

    using CloudAction = std::function<void (PluginEditor&)>;
    /** Refreshes the header's cloud button, the card's record (and the card when it shows), then serves the
        menu asked for while the cloud was busy. */
    void showCloudProjectMenu();
    /** Shows a cloud menu from the card; a chosen action runs only while the cloud context is still current. */
    void presentCloudMenu (editor::cloudmenu::Menu menu, const juce::String& accountId, std::uint64_t generation,
                           bool checkGeneration);
    /** Asks (Cancel / the confirm label), then runs the action if the cloud context is still current. */
    void confirmCloudAction (const juce::String& title, const juce::String& message, CloudAction action,
                             const juce::String& confirmLabel);
    void showCloudProjectActions (const juce::String& projectId);
    void promptCloudJoin();
    void browseCloudProjects();
    void acceptCloudInvite (const juce::String& inviteId);
    void openCloudSyncPopover();
    /** The card's backup switch and the Network tab's cloud sync switch. */
    void setCloudSyncEnabled (bool on);
    void retryCloudSync();
    shell::CloudSyncPopover& getCloudSyncPopover() noexcept { return cloudSyncPopover; }
    const shell::CloudSyncView& getCloudSyncView() const noexcept { return cloudSyncView; }
    /** The last menu shown from the card (its items and actions), for the tests. */
    const editor::cloudmenu::Menu& getLastCloudMenu() const noexcept { return lastCloudMenu; }
    /** Answers the last menu shown as the popup would: its id (0 dismissed). */
    void chooseFromLastCloudMenu (int result);

    //==========================================================================================================
    // Exports and drag-out (ExportActions.cpp): the Cache tab's export buttons, the export pass, and the MIDI
    // files dragged into the DAW.

    void showMixScopeMenu();
    void startSessionMixExport (int scope);
    void startGuideClickExport();
    void startCacheExport (bool flac);
    void announceMixExportOutcome (const ExportService::ExportOutcome& outcome, const juce::File& file, int scope);
    void announceGuideClickOutcome (const ExportService::ExportOutcome& outcome, const juce::File& file);
    void announceCacheExportOutcome (const ExportService::CacheExportOutcome& outcome);
    void armExportPass();
    void sendExportPassToChat();
    void showExportPassInFolder();
    /** Announces a pass that completed or was cancelled since the last look (none for the first look). */
    void announceExportPassOutcome();
    editor::ExportPassView describeExportPass();
    void exportTempoMapForDrag();
    /** A selected MIDI clip dragged out of the playlist: its file is written and dragged into the DAW. */
    void dragMidiClipOut (const shell::PlaylistLane::SelectedClipInfo& info);
    bool isExporting() const noexcept { return exporting; }
    double getExportProgress() const noexcept { return exportProgress; }
    const juce::String& getExportStatusText() const noexcept { return exportStatusText; }

    // The cell and clip inspector with its preview (InspectorActions.cpp).
    /** Opens the inspector at the hit (or moves it there) and shows what the stores hold of it. */
    void openCellInspect (const CellInspectHit& hit);
    shell::CellInspectView buildCellInspectView (const CellInspectHit& hit);
    /** Rebuilds the open inspector's view from the stores; nothing while it is closed. */
    void refreshCellInspect();
    /** Builds a preview of the keys of a lane's store and plays it; a failure is told in a toast. */
    void previewChunks (int slot, const std::vector<engine::Chunk::Key>& keys);
    void showTakeNotCachedToast();
    void rerequestInspectedChunk();
    shell::CellInspect& getCellInspect() noexcept { return cellInspect; }

    //==========================================================================================================
    // Reference lanes (ReferenceActions.cpp): the saved-recordings and takes menus, the local mix call-out, the
    // Freeze chip, and the own earlier takes kept as a reference.

    /** Shows a cloud menu and hands back the chosen item id (0 dismissed). */
    using MenuPresenter = std::function<void (juce::PopupMenu, std::function<void (int)>)>;
    /** Replaces the popup menu of the reference menus (tests choose their items through it). */
    void setCloudMenuPresenter (MenuPresenter presenter) { menuPresenter = std::move (presenter); }
    void showCloudAudioMenu (int page);
    void showCloudTakeMenu (const juce::String& identity, int page);
    /** The local mix of a recording (empty placement) or of one take's range, in a call-out over the window. */
    void showCloudReferenceMix (const juce::String& identity, const juce::String& placementId);
    void applyFreeze (bool on);
    void openRecentSessionAsReference (const engine::RecentSessionEntry& entry);
    /** The different-project question answered with keeping the earlier takes as a reference. */
    void keepEarlierTakesAsReference();
    /** The local mix call-out until it is deleted; null when none. */
    juce::CallOutBox* getReferenceMixBox() const noexcept { return referenceMixBox.getComponent(); }

private:
    void wireReferenceActions();
    editor::ReferenceMenuSource referenceMenuSource (const CloudSnapshot& snapshot);
    void presentReferenceMenu (editor::ReferenceMenu menu, const juce::String& accountId, std::uint64_t generation);
    void runReferenceMenuAction (const editor::ReferenceMenuAction& action);

    void wireInspectorActions();
    void wireClipToolbarActions();
    void closeCellInspect();
    void runInspectorPass();
    ChunkInspection inspectKeptHit();
    void playOrStopInspected (bool stop);
    void restoreInspectedTake();
    void pinInspectedTake (bool pinned);
    shell::ClipToolbar::State clipToolbarState (const shell::PlaylistLane::SelectedClipInfo& info);
    void auditionClip (const shell::PlaylistLane::SelectedClipInfo& info);
    void restoreClip (const shell::PlaylistLane::SelectedClipInfo& info);
    void pinClip (const shell::PlaylistLane::SelectedClipInfo& info, bool on);
    void deleteClip (const shell::PlaylistLane::SelectedClipInfo& info);
    void moveClip (const shell::PlaylistLane::SelectedClipInfo& info, double beats);
    void restoreLaneEdits (std::uint32_t slot, std::uint16_t streamId, std::uint8_t streamType);
    void sendTakeFlag (const engine::Chunk::Key& key, bool pinned);
    void noteRestoredPeerChunks (int slot, const std::vector<engine::Chunk::Key>& keys);

    void wireExportActions();
    void applyExportFields (shell::SettingsSnapshot& snapshot);
    void beginExport();
    void launchChooser (const editor::FileChoice& choice, std::function<void (const juce::File&)> done);
    void runMixExport (const juce::File& file, int scope);
    void runGuideClickExport (const juce::File& file);
    /** Runs start at once, or, when the export's target is not the file the chooser confirmed and another file
        holds its name, once the user agrees to replace that file. */
    void startUnlessItReplaces (const juce::File& chosen, const juce::File& target, const juce::String& what,
                                std::function<void()> start);
    void dragOut (const juce::File& file);
    void wireSessionBodyExtras();
    void placeSessionBodyExtras();
    void applySessionBodyExtrasReduceMotion (bool reduce);
    void refreshCoverage (const shell::shellsnap::SessionShellSnapshot& snapshot,
                          const shell::shellsnap::SessionShellDiff& diff, bool refreshDue);
    void pushCoverageLanes (const shell::shellsnap::SessionShellSnapshot& snapshot);
    void pushCoverageCells (bool refreshDue);
    void pushCoveragePlayheads (const shell::shellsnap::SessionShellSnapshot& snapshot,
                                const shell::shellsnap::SessionShellDiff& diff);
    void runDigestDuty();
    void hideDigestPanel();
    void refreshPeerPopover (juce::uint32 t);
    void wireChat();
    void wireChatHooks();
    void releaseChatHooks();
    void runChatPass (juce::uint32 t);
    /** Says in the chat when the chat stops or starts again reaching a Hub. */
    void noteChatReach();
    void launchFileDialog (const editor::FileDialogRequest& request, std::function<void (const juce::File&)> done);
    void openShareChooser();
    void shareDroppedFiles (const juce::StringArray& paths);
    /** The file's row when it can be saved or dragged out; otherwise the reason as a toast titled `title`. */
    std::optional<AttachmentRelayService::FileAttachmentInfo> readyAttachment (int id, const char* title);
    void dragAttachmentOut (int id);
    void saveAttachment (int id);
    void retryAttachment (int id);
    void discardAttachment (int id);
    void restoreSharedFiles();
    void relayFilesNotice (const juce::String& title, const juce::String& body);
    void wireFriends();
    void unwireFriends();
    void runFriendsPass();
    void raiseFriendInviteToast (const engine::friends::FriendInvite& invite);
    void raiseFriendOfferToast (std::uint32_t slot, const juce::String& sender, const juce::String& token);
    /** Asks before removing (or blocking) the friend. */
    void confirmFriendEdit (const juce::String& friendId, bool block);
    void askFriendNickname (const juce::String& friendId, const juce::String& current);
    void redeemFriendCodeFromClipboard();

    void wireJoinPrompts();
    void unwireJoinPrompts();
    void watchHeldJoin();
    void acceptLanRequest (std::uint64_t requestId, const juce::String& name);
    void wireSessionActions();
    void wireRoleActions();
    void wireTrackRoleActions();
    void refreshTrackRoleBody (int role);
    void refreshHubChoices();
    void refreshReceiveSourceAndTexts (int role);
    void refreshStreamRows();
    void refreshCopyOfOpenProjectNotice();
    void askIfDifferentProject();
    void sampleTrackLinkActivity (juce::uint32 t);
    void runSessionLifecyclePass (juce::uint32 t);
    void noteSessionEndedByUser();
    void rebuildEndedRoster();
    int countNamedLanes();
    int reconnectRedialableLanes();
    int showToast (const shell::ToastStack::Spec& spec);

    void showCloudWarning (const juce::String& title, const juce::String& message);
    void presentUploadReviewMenu (editor::UploadReviewMenu menu);

    void timerCallback() override { runPass(); }

    // OpenGL render thread: nothing is drawn here (the components draw themselves). The first call after the
    // window was painted tells that a frame with content has reached the screen.
    void newOpenGLContextCreated() override {}
    void renderOpenGL() override;
    void openGLContextClosing() override {}
    juce::uint32 now() const;

    void buildChildren();
    void buildFrame();
    void wireSettingsDialog();
    void wireSessionSettings();
    void wireCacheActions();
    void wireDiagnosticsDrawer();
    void repaintDiagnosticsIfOpen();
    void checkHealthNotices (juce::uint32 t);
    void askConfirmation (const juce::String& title, const juce::String& message, std::function<void (bool)> answered);
    void applyScaleAndSize (std::optional<juce::Rectangle<int>> screenArea, std::optional<bool> hostKeepsFirstSize);
    void growToOpeningSize();
    /** The scale of the window's content and its minimum size, keeping the window's size where it can. */
    void applyUiScale (double scale);
    shell::SettingsSnapshot buildSettingsSnapshot();
    void attachOpenGL();

    // Pass steps.
    void advanceSplash (juce::uint32 t);
    void saveWindowSizeIfDue (juce::uint32 t);
    void checkTempo();
    void refreshReinviteHint();
    void refreshSessionCode();
    void refreshHostJoinStatus();
    void refreshStartFooter();
    void refreshTourAccountName();
    // Commits the name typed in the tour's name step before the step changes or the window closes.
    void keepTypedTourName();
    void checkVersions();
    void refreshMixBadge();
    void advanceMixBadgePulse (juce::uint32 t);
    void checkWarnings();
    void runSnapshotCycle (juce::uint32 t, bool refreshDue);
    void advanceInviteCountdown();
    void waitForRestoredContent (juce::uint32 t);
    void applyPeerDrops();
    void applyHeldUpLinks();
    // The lanes as this pass's snapshot has them: the own lane's title names the role it gives.
    void applyLaneSet (const juce::String& roleLabel);
    void applySeatTexts (const shell::shellsnap::SessionShellSnapshot& snapshot);
    void applyLatency (juce::uint32 t);
    void applyLanList (juce::uint32 t);
    void applySessionFacts (const editor::SessionFacts& next, int livePeers, bool gate);
    void fallBackFromPairedCard();
    bool isCapturingNow() const;
    void pushToast (int kind, const juce::String& title, const juce::String& body);

    // The session body.
    void wireLaneActions();
    void wireAnnotationHook (bool on);
    /** The playlist's lanes of the lane facts with the mixers' gain, mute and solo: the one place where lane
        facts become lane descriptions. */
    juce::Array<shell::playlist::LaneSpec> buildPlaylistLanes (const editor::LaneFacts& facts,
                                                               const juce::String& roleLabel);
    void applyPlaylistLanes (const juce::String& roleLabel);
    juce::String ownLaneKey() const { return "|own:" + laneFacts.ownName + "#" + juce::String (laneFacts.ownColour); }
    void applyPlaylistData (const shell::shellsnap::SessionShellSnapshot& snapshot,
                            const shell::shellsnap::SessionShellDiff& diff, juce::uint32 nowMs);
    void pushOutstandingRanges();
    /** Grows the playlist's timeline (whole bars, 16..1024 beats, never shrinking) to hold the beat; whether it
        grew. */
    bool growTimelineTo (float beat);
    void pushPlaylistPeaks();
    void pushPlaylistStoredKeys (bool force);
    void pushTimelineAndPlayhead (const shell::shellsnap::SessionShellSnapshot& snapshot, bool transportChanged);
    void receiveAnnotation (std::uint32_t slot, const engine::WireProtocol::AnnotationMsg& message);
    void refreshAnnotateAvailable();

    // Pairing.
    void wirePairing();
    void wireConnectivityNotices();
    void releaseConnectivityHooks();
    /** Fills the processor's hooks for this window (the newest open one). */
    void takeProcessorHooks();
    bool isBrokerConfigured();
    void movePairPopover (int state);
    void expandDirectConnect();
    void openPasteLinkSurface();
    void openLanBrowse();
    void hostFromStartScreen();
    /** The join by code itself, into the slot (0: a new lane). */
    void joinWithCodeInto (const juce::String& code, int slot, bool fromStartScreen);
    void createLink();
    void pasteLink (const juce::String& text);
    void cancelPairing();
    void cancelStillConnecting();
    void startNewCode();
    void addAnotherPeer();
    void reconnectLane (int slot);
    void showRecentSessions();
    /** Shows the footer's Sessions chip while the session body stands where the start screen would. */
    void refreshSessionsChip();
    void dialLanPeer (const juce::String& name, const juce::String& address, juce::uint16 port,
                      const shell::PairPopover::PeerId& peerId);
    void settleConnectingPopover();
    void settleOnPeerJoin();
    void clearLanDialingMark();
    void showInviteCode (const juce::String& code, std::int64_t expiresAtMs);
    void notePeerConnected();
    void notePeerConnectFailed();
    void noteBrokerError (engine::BrokerError error);
    int pushNotice (const editor::PairNotice& notice, const juce::String& actionLabel = {},
                    std::function<void()> action = {}, bool sticky = false);
    int liveSlotMask();
    void clearJoinAttempt();

    PluginProcessor& processor;
    MsCounter counter;
    std::function<void (juce::OpenGLContext&)> detachSeam;
    std::unique_ptr<shell::shellsnap::ShellSources> sources;

    //==========================================================================================================
    // Members of the window in construction order; those that regions still to be built will fill keep their
    // place here as comments and their rectangle in EditorLayout.

    // 1-2: the scale between window pixels and root's layout, and the theme.
    double uiScale = 1.0;
    tokens::ThemeId themeId = tokens::kDefaultTheme;
    // 3-4: the size last applied or saved, and the time of the last resize away from it.
    editor::WindowSizeSaver sizeSaver { {} };
    // A host that keeps the view's first size as its window's smallest gets the window at the minimum first; it
    // grows to this size once the host's window holds it (0 x 0: nothing pending).
    editor::WindowSize openingTarget;
    bool openingGrowthPosted = false;
    // 5-6.
    juce::ComponentBoundsConstrainer sizeConstrainer;
    juce::OpenGLContext openGLContext;
    // 7-9: the content, its cover, and the cover's reveal schedule.
    juce::Component root;
    shell::LoadingOverlay splash;
    editor::SplashSequence splashSequence;
    // Whether the window has been painted, and when a frame with that paint was first on screen (0: not yet).
    // Written by the OpenGL render thread, which paints the components into its texture.
    std::atomic<bool> paintedOnce { false };
    std::atomic<juce::uint32> firstPaintMs { 0 };
    bool firstPaintNoted = false;
    // 10 header, 11 activeBody, 12 sessionStartBody, 13 trackRoleBody: the session regions.
    shell::HeaderRegion header;
    shell::ActiveBody activeBody;
    shell::SessionStartBody sessionStartBody;
    shell::TrackRoleBody trackRoleBody;
    editor::TrackRoleView trackRoleView;
    std::pair<juce::String, juce::String> lastDerivedTakeGuide;
    widgets::KSSegmented roleSelector;      // 14
    shell::FooterRegion footer;             // 15
    shell::EdgeGlow edgeGlow;               // 16
    shell::FirstRunOverlay firstRunOverlay; // 17
    shell::SettingsDialog settingsDialog; // 18
    shell::PairPopover pairPopover; // 19
    shell::ToastStack toasts; // 20
    shell::LanConsentPrompt lanConsent;                         // 21: the LAN pair prompts
    juce::TooltipWindow tooltipWindow { this, tooltipDelayMs }; // 22
    // 23 cellInspect, 24 diagnosticsDrawer, 29 cloudSyncPopover: inspector, drawers and popovers.
    // 30 crashReportCount: with the cache actions' state below, counted each time the settings open.
    shell::FriendsPanel friendsPanel; // 26
    // The inspector, the hit it was last opened for and whether it was ever opened (closing only hides it).
    shell::CellInspect cellInspect;
    CellInspectHit inspectHit;
    bool inspectOpened = false;
    /** The chunk the inspector's Play started (slot -1: none), stopped with the inspector even once evicted. */
    int inspectPreviewSlot = -1;
    engine::Chunk::Key inspectPreviewKey;
    /** The inspected take's picture and the take it was made of: the view is rebuilt every pass, the picture
        only when the take changed. */
    struct InspectedWaveform
    {
        int slot = -1;
        engine::Chunk::Key key;
        juce::String hash;
        std::uint32_t bytes = 0;
        std::vector<float> peaks;
    } inspectedWaveform;
    const std::vector<float>& waveformOf (const ChunkInspection& inspection);
    // The session body's coverage block: owned here until the session body holds it.
    shell::CoverageBlock coverageBlock;
    shell::DigestPanel digestPanel;         // 27
    shell::PeerSyncPopover peerSyncPopover; // 28
    juce::Component::SafePointer<juce::CallOutBox> colourPickerBox;
    // How the reference menus are shown (empty: a popup menu) and the local mix call-out.
    MenuPresenter menuPresenter;
    juce::Component::SafePointer<juce::CallOutBox> referenceMixBox;
    shell::ChatPopup chatPopup { [this] { return counter(); } }; // 25
    // 31: the chat service's newest line when this window opened; own lines at or below it failed before and
    // show their failure without a new warning.
    std::uint64_t chatSendBaseline = 0;

    //==========================================================================================================
    // State of the pass.
    editor::EditorLayout layout;
    editor::TempoWarnings tempoWarnings;
    editor::EditorWarnings warnings;
    editor::PassGate fortyMsTick { 40 };
    // The role the role surfaces were last built for (-1 rebuilds them) and the once-per-lock notice.
    editor::PassGate roleSurfacesGate { 500 };
    int roleSurfaceKey = -1;
    bool roleLockNoticeShown = false;
    bool secondSessionNoticeShown = false;
    editor::PassGate tempoGate { tempoCheckPeriodMs };
    editor::PassGate warningsGate { warningsPeriodMs };
    editor::PassGate versionGate { versionCheckPeriodMs };
    editor::PassGate mixBadgeGate { mixBadgePeriodMs };
    editor::VersionNotice versionNotice;
    bool activeBodyVisibleAtSnapshot = false;
    editor::PassGate recentRowsGate { recentRowsPeriodMs };
    juce::String recentRowsSignature;
    int firstRunStep = 0;
    int bodyMode = -1;
    shell::shellsnap::SessionShellSnapshot previousSnapshot;
    shell::shellsnap::SessionShellDiff lastDiff;

    // Pairing: whether the popover is open and whether this window raised the IP notice.
    bool pairOpen = false;
    // The pass moved the popover from connecting to paired before the connected hook of that peer arrived.
    bool pairedBeforeConnectedHook = false;
    bool ipNoticeShown = false;
    // The join attempt in flight (0: none) and the peer slots occupied when it began (bit i: slot i + 1).
    juce::uint64 joinAttempts = 1;
    juce::uint64 joinAttemptNumber = 0;
    int joinAttemptKind = 0;
    int joinAttemptSlotsBefore = 0;
    // The code the service last published, the last "Couldn't reach peer" toast (ms since the epoch), the kept
    // lane a re-invite exchange aims at (0: a new lane) and the guidance placed in the popover for it (empty: none
    // placed), kept current twice a second while the popover still shows it.
    juce::String pendingInviteCode;
    // The live host invite's code as the last pass applied it (the header may show a joined session's instead).
    juce::String liveInviteCode;
    juce::int64 lastConnectFailedToastMs = 0;
    int reinviteSlot = 0;
    juce::String reinviteHint;
    editor::PassGate reinviteHintGate { 500 };
    // The relay block on screen (toast id, -1 none, and its text): the same block is told by one card.
    int relayBlockToastId = -1;
    juce::String relayBlockText;
    // This window has shown the update notice.
    bool updateNoticeShown = false;

    // Cache actions and health notices: one reset question at a time, the last folder change's outcome, the
    // trash job's status line, the crash reports counted when the dialog opened, the folder chooser, and the
    // settings store's saved state at the last check.
    std::function<void (const juce::String&, const juce::String&, std::function<void (bool)>)> confirmSeam;
    bool resetConfirmOpen = false;
    juce::String cacheFolderMessage;
    juce::String cacheStatusText;
    bool emptyTrashPending = false;
    int crashReportCount = 0;
    std::unique_ptr<juce::FileChooser> cacheFolderChooser;
    bool settingsWereSaved = true;
    editor::PassGate persistenceGate { 1000 };
    // The warning that the imported reference is not saved: shown by this window, and its toast (-1 none).
    bool referenceWarningShown = false;
    int referenceWarningToastId = -1;
    shell::DiagnosticsDrawer diagnosticsDrawer;

    // Applying the snapshot: the lane facts of the last pass, the numbers of same-named peers, the lane
    // signature of the last lane-set change, and the small announcement machine of the session toasts.
    editor::LaneFacts laneFacts;
    std::map<std::uint32_t, int> laneNumbers;
    juce::String lastLaneSignature;
    std::set<int> lastHideUntilAudio;
    juce::Array<int> expectedDropSlots; // a drop of these slots was announced otherwise (a peer ended the session)
    // Peers whose held-up link was announced: the wall-clock time they were last heard before it, and the notice
    // that says so for as long as it lasts.
    struct HeldUpLink
    {
        std::int64_t sinceMs = 0;
        int toastId = 0;
    };
    std::map<std::uint32_t, HeldUpLink> heldUpLinks;
    bool sessionHadPeers = false;
    juce::String lastPeerName;
    bool connectedAnnounced = false;
    bool suppressLeftToast = false; // the user removed the peer's lane
    editor::PassGate latencyGate { 1000 };
    editor::PassGate outstandingGate { 500 };
    editor::PassGate lanListGate { 1000 };
    // The session facts and what was last applied of them; the start screen's choice (0 none, 1 the active
    // body, 2 the start screen) is set by its handlers.
    editor::SessionFacts sessionFacts;
    int startChoice = 0;
    juce::String lastLaneFactsText;
    bool peerEndedPending = false;
    juce::StringArray peerEndedSet;
    struct StatusPillMemory
    {
        int livePeers = 0;
        int namedPeers = 0;
        bool gate = false;
        bool capturing = false;
    } statusPillMemory;
    int pairState = 0; // 3 while the status text shows the session itself
    // Waiting for a restored project's content before the first lane facts (deadline 0: not started).
    bool contentWait = true;
    juce::uint32 contentWaitDeadline = 0;
    // Join questions: the approval toast and the held join it asks about; the LAN request whose duplicate
    // question replaced its expiry notice; the lane the last identity answer chose.
    int approvalToastId = -1;
    juce::String approvalRequestId;
    std::uint64_t duplicateHandledRequest = 0;
    std::uint32_t chosenIdentitySlot = 0;
    editor::PassGate heldJoinGate { 250 };

    // The session's end and the re-dial of LAN lanes.
    bool sessionEnded = false;
    bool peerEndedSession = false;
    juce::StringArray endedRoster, peerEndedRoster;
    std::vector<std::uint32_t> endedSlots;
    bool connectedNoticeShown = false;
    bool workSoloNoticeShown = false;
    editor::OfflineRetries offlineRetries;
    editor::PassGate offlineRetryGate { 1000 };

    // Exports started from this window, the choosers and the drag seam, and the export pass last announced.
    bool exporting = false;
    double exportProgress = 0.0;
    juce::String exportStatusText;
    editor::ChooseFile chooseFileSeam;
    editor::DragFileOut dragFileOutSeam;
    editor::FileChoosers choosers;
    int lastExportPassState = -1;
    // The "Loaded project kept its own session" notice: the restore it was shown for, and whether peers were
    // connected then (it comes back once they have gone).
    int pendingIdentitySerial = -1;
    bool pendingIdentityShown = false;
    bool pendingIdentityHadPeers = false;

    // The coverage block's feed: the timeline length (only grows; the furthest play position seen is the
    // playlist's), each peer slot's chunk count and play phase last pushed (-1 none), and the lane list last
    // handed over.
    float coverageTimelineBeats = 16.0f;
    std::array<std::int64_t, 6> coverageChunkCounts {};
    std::array<float, 6> coveragePhases {};
    juce::String coverageLaneSignature;
    bool coverageHadLanes = false;
    // The digest: the first duty shows news, a peer that connects again shows news, the content last shown, the
    // user's dismissal (for this window), and the reduce-motion flag of its slide.
    editor::PassGate digestGate { 1000 };
    bool digestDirty = true;
    std::array<bool, 6> digestSeenConnected {};
    juce::String digestSignature;
    juce::String digestText;
    bool digestDismissed = false;
    bool digestReduceMotion = false;
    // The peer popover's refresh, at most every 250 ms while it shows.
    editor::PassGate peerPopoverGate { 250 };
    // Chat: the newest service line mirrored, the ledger generation of the last file mirror, the file dialogs.
    editor::ChatFileSeams chatFiles;
    editor::PassGate chatGate { chatPeriodMs };
    std::int64_t lastSyncedChatId = 0;
    // Whether the chat reached a Hub at the last check: -1 not checked yet, 0 no, 1 yes.
    int chatReachState = -1;
    std::uint64_t lastLedgerGeneration = 0;
    std::unique_ptr<juce::FileChooser> openChooser, saveChooser;
    // The first press into a field after working in another window keeps the focus it gave the field.
    editor::ClickFocusKeeper clickFocus { *this };
    // Clicks and keys that a round trip left in Xlib's queue reach the window without waiting for more input.
    editor::QueuedInputDrain queuedInput;

    // The session body: the last "LANES: pass" text, the timeline (only grows) and the furthest beat played, and
    // the playlist refreshes forced on the next pass (a rebuilt lane set takes all of them afresh).
    juce::String lastLanePassLine;
    float maxPlayheadBeats = 0.0f;
    float timelineBeats = 16.0f;
    bool playheadDirty = true;
    bool peaksRefreshPending = true;
    bool editsRefreshPending = true;
    bool storedKeysRefreshPending = true;
    // What each slot's kept takes and deleted ranges were last pushed from: its store, the store's generation and
    // the clip edits' revision; a slot whose three are unchanged is not walked again.
    struct StoredKeysStamp
    {
        const void* store = nullptr;
        std::uint64_t generation = 0;
        std::uint64_t editsRevision = 0;
        bool operator== (const StoredKeysStamp& o) const noexcept
        {
            return store == o.store && generation == o.generation && editsRevision == o.editsRevision;
        }
    };
    std::array<StoredKeysStamp, 6> storedKeysSeen {};
    // Cloud menus and warnings (seams), and the upload-permission review menu shown last.
    std::function<void (const juce::String&, const juce::String&)> warnSeam;
    std::function<void (juce::PopupMenu, std::function<void (int)>)> menuSeam;
    std::unique_ptr<editor::UploadReviewMenu> uploadReview;
    // The cloud card, the menu asked for while the cloud was busy (kind 0 none, 1 projects, 2 members, 3 sharing),
    // the button the next menu hangs from (0 Browse projects, 1 Audio lanes), the record last built and when.
    shell::CloudSyncPopover cloudSyncPopover;
    struct CloudMenuRequest
    {
        int kind = 0;
        juce::String accountId, projectId;
    } cloudMenuRequest;
    int cloudMenuAnchor = 0;
    shell::CloudSyncView cloudSyncView;
    juce::uint32 lastCloudRefreshMs = 0;
    editor::cloudmenu::Menu lastCloudMenu;
    std::function<void (int)> lastCloudMenuAnswer;
    void wireCloudActions();
    void runCloudMenuAction (const editor::cloudmenu::Action& action);
    void serveCloudMenuRequest (const CloudSnapshot& snapshot);
    void askRecordInto (const CloudSnapshot& snapshot);
    void showCloudMembersMenu (const juce::String& projectId);
    void refreshCloudIfDue (juce::uint32 nowMs);
    // The cloud trouble shown: since when the worker retries or failed (wall clock, 0 none) and the last toast.
    std::int64_t cloudTroubleSince = 0;
    juce::String lastCloudTroubleTitle;
    editor::PassGate cloudStatusGate { 1000 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginEditor)
};
} // namespace kestrove::rewrite
