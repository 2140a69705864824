#pragma once

#include "editor/EditorLayout.h"
#include "editor/EditorSize.h"
#include "editor/EditorWarnings.h"
#include "editor/OfflineRetries.h"
#include "editor/PassGate.h"
#include "editor/SessionShellSnapshot.h"
#include "editor/ShellSources.h"
#include "editor/SplashSequence.h"
#include "editor/TempoWarnings.h"
#include "editor/VersionNotice.h"
#include "editor/WindowSizeSaver.h"
#include "shell/EdgeGlow.h"
#include "shell/LoadingOverlay.h"
#include "shell/ToastStack.h"
#include "shell/footer/FooterRegion.h"
#include "shell/header/HeaderRegion.h"
#include "shell/pairing/PairPopover.h"
#include "shell/prompts/JoinIdentity.h"
#include "shell/prompts/LanConsentPrompt.h"
#include "shell/settings/SettingsDialog.h"
#include "shell/start/SessionStartBody.h"
#include "shell/tour/FirstRunOverlay.h"
#include "tokens/Tokens.h"
#include "widgets/KSSegmented.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_opengl/juce_opengl.h>

#include <atomic>
#include <functional>
#include <memory>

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

    explicit PluginEditor (PluginProcessor& processor);
    PluginEditor (PluginProcessor& processor, Seams seams);
    ~PluginEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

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
    /** A full refresh of the settings dialog: after every settings change and on opening. */
    void refreshSettingsDialog();
    /** The 50 ms pass's partial refresh, only while the dialog is open. */
    void refreshSettingsIfOpen();
    shell::SettingsDialog& getSettingsDialog() noexcept { return settingsDialog; }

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

private:
    void wireJoinPrompts();
    void unwireJoinPrompts();
    void watchHeldJoin();
    void acceptLanRequest (std::uint64_t requestId, const juce::String& name);
    void wireSessionActions();
    void runSessionLifecyclePass (juce::uint32 t);
    void noteSessionEndedByUser();
    void rebuildEndedRoster();
    int countNamedLanes();
    int reconnectRedialableLanes();
    void openInviteAfterResume();
    int pushNotice (const shell::ToastStack::Spec& spec);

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
    void applyScaleAndSize();
    /** The scale of the window's content and its minimum size, keeping the window's size where it can. */
    void applyUiScale (double scale);
    void attachOpenGL();

    // Pass steps.
    void advanceSplash (juce::uint32 t);
    void saveWindowSizeIfDue (juce::uint32 t);
    void checkTempo();
    void refreshSessionCode();
    void refreshTourAccountName();
    void checkVersions();
    void refreshMixBadge();
    void advanceMixBadgePulse (juce::uint32 t);
    void checkWarnings();
    void runSnapshotCycle();
    void pushToast (int kind, const juce::String& title, const juce::String& body);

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
    shell::SessionStartBody sessionStartBody;
    widgets::KSSegmented roleSelector;      // 14
    shell::FooterRegion footer;             // 15
    shell::EdgeGlow edgeGlow;               // 16
    shell::FirstRunOverlay firstRunOverlay; // 17
    shell::SettingsDialog settingsDialog; // 18
    shell::PairPopover pairPopover; // 19
    shell::ToastStack toasts; // 20
    shell::LanConsentPrompt lanConsent;                         // 21: the LAN pair prompts
    juce::TooltipWindow tooltipWindow { this, tooltipDelayMs }; // 22
    // 23 cellInspect, 24 diagnosticsDrawer, 25 chatPopup, 26 friendsPanel, 27 digestPanel, 28 peerSyncPopover,
    // 29 cloudSyncPopover: inspector, drawers and popovers. 30 crashReportCount and 31 chatSendBaseline come
    // with the crash reports and the chat relay.

    //==========================================================================================================
    // State of the pass.
    editor::EditorLayout layout;
    editor::TempoWarnings tempoWarnings;
    editor::EditorWarnings warnings;
    editor::PassGate fortyMsTick { 40 };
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
    int soloSurface = 0;
    editor::OfflineRetries offlineRetries;
    editor::PassGate offlineRetryGate { 1000 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginEditor)
};
} // namespace kestrove::rewrite
