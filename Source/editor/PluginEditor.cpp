#include "editor/PluginEditor.h"

#include "editor/pairing/ConnectivityShellSources.h"
#include "editor/window/EditorReaders.h"
#include "editor/window/GLDetachWatchdog.h"
#include "editor/window/ShellSnapshotBuilder.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/Environment.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "plugin/PluginProcessor.h"
#include "shell/BrandTypeLookAndFeel.h"
#include "shell/Region.h"
#include "widgets/KSToggle.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

namespace kestrove::rewrite
{
namespace
{
constexpr const char* kRoleSegments[] = { "Hub", "Contribute", "Playback" };

// The product mark on the splash: a row of lane bars over a baseline, in an 872 x 224 view box. Its fills are
// black so that the overlay can recolour it for the theme.
constexpr const char* kSplashMarkSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 872 224" width="872" height="224">)"
    R"(<rect x="36" y="92" width="56" height="40" rx="12" fill="#000"/>)"
    R"(<rect x="116" y="56" width="56" height="112" rx="12" fill="#000"/>)"
    R"(<rect x="196" y="20" width="56" height="184" rx="12" fill="#000"/>)"
    R"(<rect x="276" y="72" width="56" height="80" rx="12" fill="#000"/>)"
    R"(<rect x="376" y="100" width="460" height="24" rx="12" fill="#000"/>)"
    R"(</svg>)";

std::unique_ptr<juce::Drawable> makeSplashMark (juce::Colour colour)
{
    auto xml = juce::parseXML (juce::String (kSplashMarkSvg));
    if (xml == nullptr)
        return nullptr;
    auto mark = juce::Drawable::createFromSVG (*xml);
    if (mark != nullptr)
        mark->replaceColour (juce::Colours::black, colour);
    return mark;
}

void logEditor (const juce::String& text)
{
    engine::logToDiagnostics ("EDITOR: " + text);
}

// The windows open on each processor, oldest first. A host may open a second window on one instance; the processor
// has one set of hooks, held by the newest window, and when that one closes the next newest takes them back.
// Message thread only.
// The usable area of the screen the window is about to open on: the one under the pointer, as the person just
// asked the host for the window; empty when the desktop knows no screen.
juce::Rectangle<int> usableScreenArea()
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const auto* display = displays.getDisplayForPoint (juce::Desktop::getMousePosition());
    if (display == nullptr)
        display = displays.getPrimaryDisplay();
    return display != nullptr ? display->userArea : juce::Rectangle<int>();
}

// Ardour sizes its plug-in window to the view's size when it attaches the view and never lets the window become
// smaller than that: a view that opened at its full size could be made larger there, never smaller again.
bool hostKeepsFirstViewSize()
{
    return juce::PluginHostType().isArdour();
}

std::map<const PluginProcessor*, std::vector<PluginEditor*>>& openWindows()
{
    static std::map<const PluginProcessor*, std::vector<PluginEditor*>> windows;
    return windows;
}

std::vector<PluginEditor*>& openWindowsOf (const PluginProcessor& processor)
{
    return openWindows()[&processor];
}

// Takes the window out; the newest window left open on its processor, or null.
PluginEditor* closeWindow (const PluginProcessor& processor, PluginEditor* window)
{
    auto& windows = openWindowsOf (processor);
    windows.erase (std::remove (windows.begin(), windows.end(), window), windows.end());
    if (! windows.empty())
        return windows.back();
    openWindows().erase (&processor);
    return nullptr;
}
} // namespace

juce::AudioProcessorEditor* PluginProcessor::createEditor()
{
    if (! cloudInviteTimer.isTimerRunning())
        cloudInviteTimer.startTimer (CloudInviteTimer::periodMs);
    return new PluginEditor (*this);
}

PluginEditor::PluginEditor (PluginProcessor& p) : PluginEditor (p, Seams {}) {}

PluginEditor::PluginEditor (PluginProcessor& p, Seams seams)
    : juce::AudioProcessorEditor (p), processor (p),
      counter (seams.counter != nullptr ? std::move (seams.counter) : MsCounter (&juce::Time::getMillisecondCounter)),
      detachSeam (std::move (seams.detach)),
      sources (seams.sources != nullptr ? std::move (seams.sources)
                                        : std::make_unique<shell::shellsnap::ConnectivityShellSources> (p)),
      warnings (p.getOfflineRendersWithNewAudio()), confirmSeam (std::move (seams.confirm))
{
    splash.setOpaque (true);
    splash.setInterceptsMouseClicks (false, false);
    splash.setMark (makeSplashMark (tokens::tokensForTheme (themeId).accent));

    shell::BrandTypeLookAndFeel::installAsDefault();

    openWindowsOf (processor).push_back (this);
    buildChildren();
    wirePairing();

    // Peaks are computed only while a window exists to show them.
    processor.getPeakCache().enabled.store (true, std::memory_order_release);
    processor.getPeakCache().notify();

    themeId = (tokens::ThemeId) processor.getSettingsMirror().themeId;
    roleSelector.setSelected (juce::jlimit (0, 2, (int) processor.getInstanceRole()));
    applyTheme();
    applyReduceMotion (processor.getSettingsMirror().reduceMotion);
    repaint();

    setResizable (true, true);
    setConstrainer (&sizeConstrainer);
    applyScaleAndSize (seams.screenArea, seams.hostKeepsFirstSize);
    attachOpenGL();
    wireSessionActions();
    chatFiles = std::move (seams.chatFiles);
    warnSeam = std::move (seams.warn);
    menuSeam = std::move (seams.showMenu);
    wireChat();
    wireFriends();
    wireLaneActions();
    chooseFileSeam = std::move (seams.chooseFile);
    dragFileOutSeam = std::move (seams.dragFileOut);
    wireExportActions();
    wireInspectorActions();
    announceExportPassOutcome();
    wireRoleActions();
    wireTrackRoleActions();
    wireReferenceActions();
    refreshRoleSurfaces();

    if (seams.startTimer)
        startTimer (passIntervalMs);
}

PluginEditor::~PluginEditor()
{
    logEditor ("~PluginEditor ENTER");
    stopTimer();
    keepTypedTourName();
    // A size set less than the save's wait before the window closes (or before a busy message thread ran the
    // pass) is kept as well: the next window opens at it.
    if (sizeSaver.isPending())
        saveWindowSizeIfDue (now() + editor::kWindowSizeSaveDelayMs);
    // Another window still open on this instance keeps the peaks coming.
    if (openWindowsOf (processor).size() <= 1)
        processor.getPeakCache().enabled.store (false, std::memory_order_release);

    logEditor ("openGLContext.detach() begin (watchdog armed 4000ms)");
    {
        GLDetachWatchdog watchdog;
        if (detachSeam != nullptr)
            detachSeam (openGLContext);
        else
            openGLContext.detach();
        watchdog.markDone();
    }
    logEditor ("openGLContext.detach() done");
    const bool holdsHooks = openWindowsOf (processor).back() == this;
    auto* next = closeWindow (processor, this);
    // Another window still open asks any held join itself: closing this one is not the host's no.
    if (next != nullptr)
        approvalToastId = -1;
    if (! holdsHooks)
        return;
    releaseConnectivityHooks();
    releaseChatHooks();
    wireAnnotationHook (false);
    unwireJoinPrompts();
    unwireFriends();
    if (next != nullptr)
    {
        next->takeProcessorHooks();
        next->wireFriends();
    }
}

void PluginEditor::takeProcessorHooks()
{
    wireConnectivityNotices();
    wireJoinPrompts();
    wireChatHooks();
    wireAnnotationHook (true);
}

juce::uint32 PluginEditor::now() const
{
    return counter();
}

void PluginEditor::buildChildren()
{
    setOpaque (true);
    addAndMakeVisible (root);
    root.setInterceptsMouseClicks (false, true);
    root.setVisible (false);
    addAndMakeVisible (splash);
    splash.setThemeId (themeId);
    splash.repaint();

    roleSelector.setStyle (widgets::KSSegmented::cards);
    roleSelector.setSegments (juce::StringArray (kRoleSegments, 3));
    root.addAndMakeVisible (header);
    root.addChildComponent (activeBody);
    root.addChildComponent (sessionStartBody);
    root.addChildComponent (trackRoleBody);
    root.addAndMakeVisible (roleSelector);
    root.addAndMakeVisible (footer);
    root.addAndMakeVisible (edgeGlow);
    wireSessionBodyExtras();
    root.addAndMakeVisible (chatPopup);
    root.addChildComponent (firstRunOverlay);
    root.addChildComponent (settingsDialog);
    root.addChildComponent (pairPopover);
    root.addChildComponent (friendsPanel);
    wireCloudActions();
    root.addChildComponent (toasts);
    buildFrame();
}

void PluginEditor::buildFrame()
{
    // The bars rarely change; buffering them keeps repaints of the body and of overlays from repainting them.
    header.setBufferedToImage (true);
    footer.setBufferedToImage (true);
    auto label = processor.getSessionLabel();
    header.sessionLabel = label.isNotEmpty() ? label : juce::String ("session");
    footer.versionText = "v" + juce::String (PluginProcessor::productVersion);
    refreshMixBadge();
    refreshSessionCode();

    const bool brokerConfigured = engine::resolveBrokerBase (engine::settingsFile()).isNotEmpty();
    sessionStartBody.joinEnabled = brokerConfigured;
    sessionStartBody.joinButton.setEnabled (brokerConfigured);
    sessionStartBody.joinCodeField.setEnabled (brokerConfigured);
    pairPopover.brokerConfigured = brokerConfigured;

    firstRunOverlay.midiEdition = processor.isMidiVariant();
    firstRunOverlay.backButton.onClick = [this] { setFirstRunStep (juce::jmax (1, firstRunStep - 1)); };
    firstRunOverlay.nextButton.onClick = [this] { setFirstRunStep (firstRunStep >= 4 ? 0 : firstRunStep + 1); };
    firstRunOverlay.skipButton.onClick = [this] { setFirstRunStep (0); };
    // The tour raises a name only while no account name stands in for it.
    firstRunOverlay.onNameEntered = [this] (const juce::String& name) { processor.setDisplayName (name); };
    header.settingsButton.onClick = [this] { setSettingsOpen (true); };
    wireSettingsDialog();
    wireCacheActions();
    wireDiagnosticsDrawer();

    applyBodyMode (0);
    refreshLaneFacts (nullptr);
    refreshStatusPill();
    if (! engine::readSetting (engine::settingsFile(), engine::bool_settings::firstRunTourSeen))
        setFirstRunStep (1);
}

void PluginEditor::applyBodyMode (int mode)
{
    if (mode == bodyMode)
        return;
    bodyMode = mode;
    const bool start = mode == 0;
    sessionStartBody.setVisible (start);
    activeBody.setVisible (mode == 1 || mode == 2);
    trackRoleBody.setVisible (mode == 4);
    refreshAnnotateAvailable();
    refreshSessionsChip();
    if (! start)
    {
        // Shown again: everything the playlist holds is pushed afresh on the next pass.
        playheadDirty = peaksRefreshPending = editsRefreshPending = storedKeysRefreshPending = true;
        return;
    }
    sessionStartBody.resized();
    refreshStartSoloLabel();
    // Shown again: the rows are refreshed at once rather than at the next period.
    recentRowsSignature = {};
    refreshRecentSessionRows();
}

void PluginEditor::refreshStartSoloLabel()
{
    if (! sessionStartBody.isVisible())
        return;
    const bool bound = processor.getCloudBinding().binding().boundProjectId.isNotEmpty();
    const auto label = editor::startSoloLabel (bound, editor::countNamedPeers (processor));
    if (label == sessionStartBody.soloButton.getText())
        return;
    sessionStartBody.soloButton.setText (label);
    sessionStartBody.resized();
    sessionStartBody.repaint();
}

void PluginEditor::setFirstRunStep (int step)
{
    step = juce::jlimit (0, 4, step);
    const int was = firstRunStep;
    keepTypedTourName();
    firstRunStep = step;
    if (step == 0)
    {
        firstRunOverlay.setVisible (false);
        if (was > 0)
        {
            auto& settings = engine::settingsFile();
            engine::writeSetting (settings, engine::bool_settings::firstRunTourSeen, true);
            settings.saveIfDirty();
        }
        return;
    }
    auto& tour = firstRunOverlay;
    tour.sessionCode = liveInviteCode;
    tour.streamerMode = processor.getSettingsMirror().streamerMode;
    refreshTourAccountName();
    const auto effectiveName = processor.getDisplayName();
    if (tour.nameField.getText() != effectiveName)
        tour.nameField.setText (effectiveName, false);
    // The account page lives with the service this build talks to.
    tour.accountSiteDomain = juce::URL (processor.getCloudApiBase()).getDomain();
    tour.step = step;
    tour.nextButton.setText (step == 4 ? "Get started" : "Next");
    tour.backButton.setVisible (step >= 2);
    tour.resized();
    tour.repaint();
    tour.setVisible (true);
    tour.toFront (false);
}

void PluginEditor::keepTypedTourName()
{
    // Next, Back, Skip and closing the window leave the name field as Return and a focus loss do; the step shown
    // next would otherwise overwrite the typed name with the stored one before the field's focus loss is handled.
    auto& tour = firstRunOverlay;
    if (firstRunStep > 0 && tour.isVisible() && tour.wantsNameField() &&
        tour.nameField.getText().trim() != processor.getDisplayName())
        tour.commitName();
}

void PluginEditor::refreshTourAccountName()
{
    auto& tour = firstRunOverlay;
    const auto account = processor.getAccountDisplayName();
    if (account == tour.accountName)
        return;
    tour.accountName = account;
    tour.resized();
    tour.repaint();
}

void PluginEditor::refreshRecentSessionRows()
{
    if (! sessionStartBody.isVisible())
        return;
    auto sessions = processor.copyRecentSessions();
    const auto project = processor.getProjectCacheId();
    const auto label = processor.getSessionLabel();
    juce::String signature;
    for (const auto& e : sessions)
        signature << e.sessionId << '\x1f' << e.label << '\x1f' << e.peers.joinIntoString ("\x1e") << '\x1f'
                  << e.lastOpenedMs << '\x1f' << e.projectId << '\x1f' << e.cachedBytes << '\x1f' << (e.inCloud ? 1 : 0)
                  << '\x1d';
    signature << project << '\x1d' << label;
    if (signature != recentRowsSignature)
    {
        recentRowsSignature = signature;
        sessionStartBody.recentSessions = std::move (sessions);
        sessionStartBody.currentProjectId = project;
        sessionStartBody.rebuildRows();
    }
    // A name being typed is the user's until they commit it.
    if (sessionStartBody.sessionNameField.getText() != label &&
        ! sessionStartBody.sessionNameField.hasKeyboardFocus (true))
    {
        sessionStartBody.sessionNameField.setText (label, false);
        sessionStartBody.resized();
        sessionStartBody.repaint();
    }
}

void PluginEditor::applyScaleAndSize (std::optional<juce::Rectangle<int>> screenArea,
                                      std::optional<bool> hostKeepsFirstSize)
{
    uiScale = editor::usableScale (processor.getSettingsMirror().uiScale);
    if (! editor::isUnitScale (uiScale))
        root.setTransform (juce::AffineTransform::scale ((float) uiScale));

    const auto minimum = editor::minimumSize (uiScale);
    sizeConstrainer.setSizeLimits (minimum.width, minimum.height, editor::kMaximumSide, editor::kMaximumSide);

    const auto& prefs = processor.getSettingsMirror();
    const auto screen = screenArea.value_or (usableScreenArea());
    const auto initial =
        editor::openingSize (uiScale, prefs.uiWindowW, prefs.uiWindowH, screen.getWidth(), screen.getHeight());
    sizeSaver = editor::WindowSizeSaver (initial);
    if (! hostKeepsFirstSize.value_or (hostKeepsFirstViewSize()) || initial == minimum)
    {
        setSize (initial.width, initial.height);
        return;
    }
    openingTarget = initial;
    setSize (minimum.width, minimum.height);
}

void PluginEditor::parentHierarchyChanged()
{
    // The host attaches the view to its window and reads the view's size in one go: the window grows only after
    // that, when the host's loop hands this message on.
    if (openingTarget.width <= 0 || openingGrowthPosted || getPeer() == nullptr)
        return;
    openingGrowthPosted = true;
    juce::MessageManager::callAsync (
        [safe = juce::Component::SafePointer<PluginEditor> (this)]
        {
            if (safe != nullptr)
                safe->growToOpeningSize();
        });
}

void PluginEditor::growToOpeningSize()
{
    const auto target = std::exchange (openingTarget, {});
    setSize (target.width, target.height);
    // The opening size is not a size the user chose: nothing is saved for it.
    sizeSaver = editor::WindowSizeSaver (target);
}

void PluginEditor::attachOpenGL()
{
    if (openGLContext.isAttached())
        return;
    openGLContext.setRenderer (this);
    openGLContext.setComponentPaintingEnabled (true);
    openGLContext.setContinuousRepainting (false);
    openGLContext.setMultisamplingEnabled (false);
    openGLContext.setImageCacheSize (glImageCacheBytes);
    openGLContext.setTextureMagnificationFilter (juce::OpenGLContext::linear);
    openGLContext.attachTo (*this);
    splashSequence.schedule (now() + editor::kSplashRevealDelayMs);
    logEditor ("GL attached (ctor); splash reveal scheduled");
}

void PluginEditor::renderOpenGL()
{
    // Frames before the first paint show an empty texture; the frame after the one that carried the first paint
    // starts only once that one was presented.
    if (paintedOnce.load (std::memory_order_relaxed) && firstPaintMs.load (std::memory_order_relaxed) == 0)
    {
        const auto t = now();
        firstPaintMs.store (t == 0 ? 1 : t, std::memory_order_relaxed);
    }
}

void PluginEditor::paint (juce::Graphics& g)
{
    paintedOnce.store (true, std::memory_order_relaxed);
    g.fillAll (tokens::tokensForTheme (themeId).surface0);
}

void PluginEditor::resized()
{
    const auto next = editor::layoutEditor (getWidth(), getHeight(), uiScale, {});
    if (! next.valid)
        return;
    layout = next;
    root.setBounds (layout.root);
    header.setBounds (layout.header);
    activeBody.setBounds (layout.activeBody);
    sessionStartBody.setBounds (layout.sessionStartBody);
    trackRoleBody.setBounds (layout.trackRoleBody);
    footer.setBounds (layout.footer);
    firstRunOverlay.setBounds (layout.firstRunOverlay);
    settingsDialog.setBounds (layout.settingsDialog);
    diagnosticsDrawer.setBounds (root.getLocalBounds());
    pairPopover.setBounds (layout.pairPopover);
    chatPopup.setBounds (layout.chatPopup);
    roleSelector.setBounds (layout.roleSelector);
    edgeGlow.setBounds (layout.edgeGlow);
    toasts.setBounds (layout.toasts);
    friendsPanel.setBounds (layout.friendsPanel);
    cloudSyncPopover.setBounds (layout.cloudSyncPopover);
    splash.setBounds (layout.splash);
    cellInspect.setBounds (root.getLocalBounds());
    placeSessionBodyExtras();
    sizeSaver.noteResized ({ getWidth(), getHeight() }, now());
}

void PluginEditor::applyTheme()
{
    const auto& t = tokens::tokensForTheme (themeId);
    for (int i = 0; i < getNumChildComponents(); ++i)
    {
        auto* child = getChildComponent (i);
        if (auto* holder = dynamic_cast<tokens::TokenHolder*> (child))
            holder->applyTokens (&t);
        shell::propagateTokens (*child, &t);
    }
    splash.setThemeId (themeId);
    splash.setMark (makeSplashMark (t.accent));
    splash.repaint();
    // Streamer mode reaches the regions that show the session code with the theme.
    const bool streamer = processor.getSettingsMirror().streamerMode;
    header.setStreamerMode (streamer);
    sessionStartBody.setStreamerMode (streamer);
    firstRunOverlay.streamerMode = streamer;
    pairPopover.setStreamerMode (streamer);
    firstRunOverlay.repaint();
    repaint();
}

void PluginEditor::applyReduceMotion (bool reduce)
{
    // The coverage block and the track-role body take the flag once they exist.
    toasts.setReduceMotion (reduce);
    activeBody.playlist.setReduceMotion (reduce);
    pairPopover.setReduceMotion (reduce);
    trackRoleBody.reduceMotion = reduce;
    if (reduce)
        trackRoleBody.linkPulsePhase = 0.0f;
    footer.mixBadge.setMotionOff (reduce);
    applySessionBodyExtrasReduceMotion (reduce);
    widgets::applyReduceMotion (*this, reduce);
    repaint();
}

void PluginEditor::runPass()
{
    runFriendsPass();
    advanceInviteCountdown();
    refreshHostJoinStatus();
    // A sign-in while the tour shows turns its name step into the account's.
    if (firstRunOverlay.isVisible())
        refreshTourAccountName();
    settlePairPopoverOnPeerJoin();
    const auto t = now();
    advanceSplash (t);
    const bool tick40 = fortyMsTick.fire (t);
    refreshSessionCode();
    refreshMixBadge();
    if (mixBadgeGate.fire (t))
        advanceMixBadgePulse (t);
    if (editor::processHeartbeatGate().fire (t))
        logEditor ("msg-thread heartbeat");
    if (reinviteHintGate.fire (t))
        refreshReinviteHint();
    announceExportPassOutcome();
    waitForRestoredContent (t);
    saveWindowSizeIfDue (t);
    if (roleSurfacesGate.fire (t))
        refreshRoleSurfaces();
    sampleTrackLinkActivity (t);
    if (tempoGate.fire (t))
        checkTempo();
    if (versionGate.fire (t))
        checkVersions();
    if (warningsGate.fire (t))
        checkWarnings();
    checkHealthNotices (t);
    repaintDiagnosticsIfOpen();
    if (digestGate.fire (t))
        runDigestDuty();
    runChatPass (t);
    runSnapshotCycle (t, tick40);
    runSessionLifecyclePass (t);
    refreshPeerPopover (t);
    refreshSettingsIfOpen();
    refreshCloudIfDue (t);
    if (recentRowsGate.fire (t))
    {
        // The cloud binding and the peer names behind the third start button change without a body switch: the
        // label follows them at the rows' pace.
        refreshStartSoloLabel();
        refreshRecentSessionRows();
        refreshStartFooter();
    }
}

void PluginEditor::advanceSplash (juce::uint32 t)
{
    if (splashSequence.isDone())
        return;
    // A first frame that comes late (a slow software renderer, a busy machine) still shows the cover for the
    // whole delay rather than revealing the content under a cover nobody saw.
    const auto painted = firstPaintMs.load (std::memory_order_relaxed);
    if (! firstPaintNoted && painted != 0)
    {
        firstPaintNoted = true;
        splashSequence.noteFirstPaint (painted);
    }
    const auto step = splashSequence.advance (t);
    if (step.failsafeFired)
        logEditor ("SPLASH FAILSAFE fired - reveal never scheduled or never reached; forcing the UI on screen");
    if (step.revealRoot)
    {
        root.setVisible (true);
        splash.setOpaque (false);
        logEditor ("splash revealed root");
    }
    splash.setMarkAlpha (step.pulse);
    splash.setOverlayAlpha (step.alpha);
    if (step.gone)
        splash.setVisible (false);
    splash.repaint();
}

void PluginEditor::saveWindowSizeIfDue (juce::uint32 t)
{
    if (openingTarget.width > 0)
        return;
    const auto& prefs = processor.getSettingsMirror();
    const auto size = sizeSaver.due ({ getWidth(), getHeight() }, { prefs.uiWindowW, prefs.uiWindowH }, t);
    if (! size.has_value())
        return;
    processor.setStoredWindowSize (size->width, size->height);
    auto& settings = engine::settingsFile();
    engine::writeUiWindowSize (settings, { size->width, size->height });
    settings.saveIfDirty();
}

void PluginEditor::checkTempo()
{
    auto& tempo = processor.getSessionTempo();
    editor::LaneTempoComparison own;
    std::array<bool, PeerSlotTable::slotCount + 1> peerMismatch {};
    {
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        if (tempo.tempoWarn)
        {
            const auto session = engine::TempoMap::fromSessionTempo (tempo).getPoints();
            own = editor::compareLaneTempo (tempo.ownSpans, tempo.tempoMap, session);
            // Each peer's lanes against the session, over what that peer recorded under its own map.
            for (const auto& [slot, peer] : tempo.TempoPeers)
                if (slot >= 1 && slot <= (std::uint32_t) PeerSlotTable::slotCount && ! peer.points.empty())
                    peerMismatch[slot] = editor::compareLaneTempo (peer.spans, peer.points, session).mismatch;
        }
    }
    activeBody.playlist.setSlotTempoMismatch (0, own.mismatch);
    for (std::uint32_t slot = 1; slot <= (std::uint32_t) PeerSlotTable::slotCount; ++slot)
        activeBody.playlist.setSlotTempoMismatch (slot, peerMismatch[slot]);

    const auto transport = readHostSnapshot (processor.getCaptureStatus());
    if (auto body = tempoWarnings.checkSession (own.mismatch, own.firstTick, own.sessionBpm, transport.timeSigNumerator,
                                                transport.timeSigDenominator))
        pushToast (shell::ToastStack::Warning, editor::kTempoMismatchTitle, *body);

    const double ownBpm = processor.getCaptureStatus().tempoSeen.load() ? transport.bpm : 0.0;
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
    {
        const double peerBpm = sources->isPeerLinkConnected (slot) ? sources->peerTransportBpm (slot) : 0.0;
        if (auto body =
                tempoWarnings.checkPeer (slot, ownBpm, peerBpm, processor.getPeerDisplayName ((std::uint32_t) slot)))
            pushToast (shell::ToastStack::Warning, editor::kTempoMismatchTitle, *body);
    }
}

void PluginEditor::refreshSessionCode()
{
    const auto code = sources->liveSessionCode();
    // A joiner's header shows the code it joined with: the session is the host's, under the host's code.
    const auto shown = code.isNotEmpty() ? code : sources->joinedSessionCode();
    if (shown != header.sessionCode)
    {
        // A reveal was for the code that was showing, not for the next one.
        header.hideCode();
        header.sessionCode = shown;
        header.resized();
        header.repaint();
    }
    if (code == liveInviteCode)
        return;
    liveInviteCode = code;
    pairPopover.setSessionCode (code);
    firstRunOverlay.sessionCode = code;
    if (firstRunOverlay.isVisible())
        firstRunOverlay.repaint();
    // A live code is what the status text calls hosting.
    refreshStatusPill();
}

void PluginEditor::checkVersions()
{
    std::array<editor::VersionNotice::Peer, PeerSlotTable::slotCount> peers;
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
    {
        auto& peer = peers[(std::size_t) slot - 1];
        peer.connected = sources->isPeerLinkConnected (slot);
        if (! peer.connected)
            continue;
        peer.helloOverdue = sources->isPeerHelloOverdue (slot);
        peer.version = sources->peerVersion (slot);
    }
    const auto notice = versionNotice.check (peers, PluginProcessor::productVersion);
    if (! notice.has_value() || *notice == footer.warningText)
        return;
    footer.warningText = *notice;
    footer.repaint();
}

void PluginEditor::refreshMixBadge()
{
    auto& badge = footer.mixBadge;
    const bool live = processor.isPeerMixLive();
    const bool peers = processor.getConnectedPeerCount() > 0;
    if (live == badge.isMonitorOn() && peers == badge.hasPeersShown())
        return;
    badge.setMonitorOn (live);
    badge.setHasPeers (peers);
    footer.mixBadgeClickable = peers;
    // The badge's width follows its text.
    footer.resized();
    footer.repaint();
}

void PluginEditor::advanceMixBadgePulse (juce::uint32 t)
{
    auto& badge = footer.mixBadge;
    if (! badge.isLive() || badge.isMotionOff())
        return;
    badge.setPulsePhase ((float) (t % mixBadgePulsePeriodMs) / (float) mixBadgePulsePeriodMs);
}

void PluginEditor::checkWarnings()
{
    auto& status = processor.getCaptureStatus();
    editor::WarningInputs in;
    in.offlineRenders = processor.getOfflineRendersWithNewAudio();
    // Before the first prepareToPlay no codec was asked for yet: only a prepare that failed is news.
    in.captureCodecReady = status.encoderCodecReady.load() || status.codecPrepareFailures.load() == 0;
    in.diskFailures = (std::uint64_t) juce::jmax<std::int64_t> (0, status.takesNotPersisted.load()) +
                      (std::uint64_t) juce::jmax<std::int64_t> (0, status.pendingWritesDropped.load());
    in.diskSuccesses = (std::uint64_t) juce::jmax<std::int64_t> (0, status.takesPersisted.load());
    for (const auto& toast : warnings.check (in))
        pushToast (toast.kind, toast.title, toast.body);
}

void PluginEditor::runSnapshotCycle (juce::uint32 t, bool refreshDue)
{
    // While the session body is hidden the transport and coverage group is carried over.
    activeBodyVisibleAtSnapshot = activeBody.isVisible();
    auto next =
        shell::shellsnap::buildShellSnapshot (processor, *sources, activeBodyVisibleAtSnapshot, previousSnapshot);
    lastDiff = shell::shellsnap::diffSnapshots (previousSnapshot, next);
    applyShell (next, lastDiff, t, refreshDue);
    previousSnapshot = std::move (next);
}

void PluginEditor::pushToast (int kind, const juce::String& title, const juce::String& body)
{
    shell::ToastStack::Spec spec;
    spec.kind = kind;
    spec.title = title;
    spec.body = body;
    showToast (spec);
}
} // namespace kestrove::rewrite
