// The settings dialog inside the window: opening and refreshing it, and the handlers of the controls whose
// settings keys it writes. A handler first hands the new value to the running instance, then writes its key
// only when the value changed, saves, and refreshes the dialog in full; a failed save shows in the dialog's
// banner through the next snapshot.

#include "editor/PluginEditor.h"
#include "editor/settings/SettingsSnapshotSource.h"
#include "editor/window/EditorReaders.h"
#include "engine/foundation/CrashReporter.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/Environment.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "plugin/PluginProcessor.h"

#include <cmath>

namespace kestrove::rewrite
{
namespace
{
// Writes a switch and saves, only when it changes the stored value.
bool storeSwitch (engine::BoolSetting setting, bool on)
{
    auto& settings = engine::settingsFile();
    if (engine::readSetting (settings, setting) == on)
        return false;
    engine::writeSetting (settings, setting, on);
    settings.saveIfDirty();
    return true;
}

// Every handler reaches the running instance through this before it writes its key: the instance's copy of
// the settings changes at once, and the service that owns the setting is told.
template<typename Change>
void applyToInstance (PluginProcessor& processor, Change&& change)
{
    auto next = processor.getSettingsMirror();
    change (next);
    processor.applySettings (next);
}
} // namespace

void PluginEditor::wireSettingsDialog()
{
    auto& d = settingsDialog;
    d.onClose = [this] { setSettingsOpen (false); };
    wireSessionSettings();
    d.onRetrySave = [this]
    {
        engine::settingsFile().save();
        refreshSettingsDialog();
        refreshSettingsPersistenceState();
    };
    d.onRevealSettingsFile = []
    {
        const auto file = engine::settingsFile().getFile();
        (file.existsAsFile() ? file : file.getParentDirectory()).revealToUser();
    };

    using Mirror = PluginProcessor::SettingsMirror;
    const auto switchHandler = [this] (engine::BoolSetting setting, bool Mirror::*field)
    {
        return [this, setting, field] (bool on)
        {
            applyToInstance (processor, [field, on] (Mirror& s) { s.*field = on; });
            storeSwitch (setting, on);
            refreshSettingsDialog();
        };
    };
    namespace bools = engine::bool_settings;
    d.audioTab->silenceGateToggle.onChange = switchHandler (bools::silenceGateEnabled, &Mirror::silenceGateEnabled);
    d.audioTab->flacStreamingToggle.onChange = switchHandler (bools::losslessEnabled, &Mirror::losslessEnabled);
    d.setOnStreamerModeChanged (
        [this] (bool on)
        {
            applyToInstance (processor, [on] (Mirror& s) { s.streamerMode = on; });
            storeSwitch (bools::streamerMode, on);
            refreshSettingsDialog();
            // The code is masked at once wherever the window shows it, a reveal in progress ended.
            header.setStreamerMode (on);
            sessionStartBody.setStreamerMode (on);
            pairPopover.setStreamerMode (on);
            firstRunOverlay.streamerMode = on;
            firstRunOverlay.repaint();
        });
    d.setOnRequireJoinApprovalChanged (switchHandler (bools::requireJoinApproval, &Mirror::requireJoinApproval));
    // The processor stores this switch itself and starts or stops the listener and discovery at once. It is
    // called even when its flag already agrees: another instance may have changed the shared setting.
    d.setOnLanAutoConnectChanged (
        [this] (bool on)
        {
            processor.setLanAutoConnectEnabled (on);
            refreshStartFooter();
            refreshSettingsDialog();
        });
    d.setOnMidiDragWholeStreamChanged (switchHandler (bools::midiDragWholeStream, &Mirror::midiDragWholeStream));
    d.aboutTab->onSendCrashReportsChanged =
        switchHandler (bools::crashReportUploadConsent, &Mirror::crashReportUploadConsent);
    d.aboutTab->onShareBandwidthStatsChanged = [this] (bool on)
    {
        applyToInstance (processor, [on] (Mirror& s) { s.usageMetricsConsent = on; });
        // An explicit answer is recorded even when it matches the default, so the question counts as answered.
        auto& settings = engine::settingsFile();
        if (! storeSwitch (bools::usageMetricsConsent, on) && ! settings.containsKey (bools::usageMetricsConsent.key))
        {
            engine::writeSetting (settings, bools::usageMetricsConsent, on);
            settings.saveIfDirty();
        }
        refreshSettingsDialog();
    };
    d.setOnReduceMotionChanged (
        [this] (bool on)
        {
            applyToInstance (processor, [on] (Mirror& s) { s.reduceMotion = on; });
            storeSwitch (bools::reduceMotion, on);
            applyReduceMotion (on);
            refreshSettingsDialog();
        });

    // Sliders apply to the instance at every step of the drag; the settings file is written once, on release.
    d.setOnCrossfadeMsChanged (
        [this] (float ms, bool final)
        {
            applyToInstance (processor, [ms] (Mirror& s) { s.crossfadeMs = ms; });
            if (! final)
                return;
            auto& settings = engine::settingsFile();
            if (engine::clampCrossfadeMs (ms) != engine::readCrossfadeMs (settings))
            {
                engine::writeCrossfadeMs (settings, ms);
                settings.saveIfDirty();
            }
            refreshSettingsDialog();
        });
    d.cacheTab->onMaxCacheChanged = [this] (juce::int64 bytes, bool final)
    {
        const int megabytes = engine::cacheMaxMbFromBytes (bytes);
        applyToInstance (processor, [megabytes] (Mirror& s) { s.cacheMaxMb = megabytes; });
        if (! final)
            return;
        auto& settings = engine::settingsFile();
        if (megabytes != engine::readCacheMaxMb (settings))
        {
            engine::writeCacheMaxMb (settings, megabytes);
            settings.saveIfDirty();
        }
        refreshSettingsDialog();
    };
    d.networkTab->onUploadLimitChanged = [this] (int kbps, bool final)
    {
        applyToInstance (processor, [kbps] (Mirror& s) { s.uploadThrottleKBps = kbps; });
        if (! final)
            return;
        auto& settings = engine::settingsFile();
        if (engine::normaliseUploadThrottleKBps (kbps) != engine::readUploadThrottleKBps (settings))
        {
            engine::writeUploadThrottleKBps (settings, kbps);
            settings.saveIfDirty();
        }
        refreshSettingsDialog();
    };
    // The instance may go by another name than the stored one (its DAW project restored its own, or another
    // instance changed the shared setting): a name the setting already holds is still handed to the instance.
    d.networkTab->onDisplayNameCommitted = [this] (const juce::String& name)
    {
        const auto wanted = engine::normaliseDisplayName (name);
        if (wanted != engine::readDisplayName (engine::settingsFile()) || wanted != processor.getDisplayName())
            processor.setDisplayName (name);
        refreshSettingsDialog();
    };

    // The scale applies at every step of the drag: the window follows the slider.
    d.setOnUiScalePercentChanged (
        [this] (int percent)
        {
            auto& settings = engine::settingsFile();
            const double scale = engine::normaliseUiScale (percent / 100.0);
            applyToInstance (processor, [scale] (Mirror& s) { s.uiScale = scale; });
            if (scale != engine::readUiScale (settings))
            {
                engine::writeUiScale (settings, scale);
                settings.saveIfDirty();
            }
            // The stored scale may be another instance's while this window kept its own: the window follows the
            // slider either way.
            if (scale != uiScale)
                applyUiScale (scale);
            refreshSettingsDialog();
        });
    d.themeTab->onThemeChosen = [this] (tokens::ThemeId id)
    {
        if (id == themeId)
            return;
        applyToInstance (processor, [id] (Mirror& s) { s.themeId = (int) id; });
        auto& settings = engine::settingsFile();
        if ((int) id != engine::readThemeId (settings))
        {
            engine::writeThemeId (settings, (int) id);
            settings.saveIfDirty();
        }
        themeId = id;
        applyTheme();
        refreshSettingsDialog();
    };
    // A forced check: its state shows "checking" at once and the About tab follows the result.
    d.aboutTab->checkNowButton.onClick = [this]
    {
        processor.startUpdateCheck (true);
        refreshSettingsDialog();
    };
    d.aboutTab->showTourButton.onClick = [this]
    {
        setSettingsOpen (false);
        setFirstRunStep (1);
    };

    // The footer's mix badge: whether the peers' lanes are heard in this instance's output. Every click is saved.
    footer.onMixBadgeClick = [this]
    {
        const bool live = ! processor.isPeerMixLive();
        processor.setPeerMixLive (live);
        auto& store = engine::settingsFile();
        engine::writeSetting (store, bools::peerMixLive, live);
        store.saveIfDirty();
        refreshMixBadge();
    };

    auto& settings = engine::settingsFile();
    d.networkTab->setServiceOrigins (engine::resolveBrokerBase (settings), engine::resolveCloudApiBase (settings));
    d.accountTab->setCloudOrigin (engine::resolveCloudApiBase (settings));
}

void PluginEditor::openAccountSettings()
{
    setSettingsOpen (true);
    settingsDialog.selectTab (shell::SettingsDialog::accountTabIndex);
}

void PluginEditor::setSettingsOpen (bool open)
{
    if (! open)
    {
        settingsDialog.setVisible (false);
        return;
    }
    if (firstRunStep > 0)
        setFirstRunStep (0);
    // The dialog and the pairing popover exclude each other.
    pairOpen = false;
    pairPopover.setVisible (false);
    // The crash reports are counted once per opening, the trash in the background; its result refreshes.
    crashReportCount = engine::crashReportFolder().getNumberOfChildFiles (juce::File::findFiles, "*.json");
    juce::Component::SafePointer<PluginEditor> self (this);
    processor.getProjectCache().runCacheTrashJob (false,
                                                  [self] (bool)
                                                  {
                                                      if (self != nullptr)
                                                          self->refreshSettingsIfOpen();
                                                  });
    showCloudProjectMenu();
    refreshSettingsDialog();
    settingsDialog.setVisible (true);
    settingsDialog.toFront (false);
    toasts.toFront (false);
}

void PluginEditor::refreshSettingsDialog()
{
    settingsDialog.refreshFromSnapshot (buildSettingsSnapshot(), true);
}

void PluginEditor::refreshSettingsIfOpen()
{
    if (settingsDialog.isVisible())
        settingsDialog.refreshFromSnapshot (buildSettingsSnapshot(), false);
}

shell::SettingsSnapshot PluginEditor::buildSettingsSnapshot()
{
    auto snapshot = editor::buildSettingsSnapshot (processor, engine::settingsFile());
    // The session worker's status, as the window's sources read it.
    snapshot.cloudSyncStatus =
        editor::cloudSyncStatusText (sources->cloudSyncStatus(), juce::Time::currentTimeMillis());
    applyExportFields (snapshot);
    snapshot.crashReportCount = crashReportCount;
    // The last folder change's outcome stands under the folder until the next change.
    if (cacheFolderMessage.isNotEmpty())
    {
        snapshot.cacheFolderHint = cacheFolderMessage;
        snapshot.cacheFolderProblem = true;
    }
    if (cacheStatusText.isNotEmpty())
        snapshot.exportStatusText = cacheStatusText;
    return snapshot;
}

void PluginEditor::applyUiScale (double scale)
{
    uiScale = editor::usableScale (scale);
    root.setTransform (editor::isUnitScale (uiScale) ? juce::AffineTransform()
                                                     : juce::AffineTransform::scale ((float) uiScale));
    const auto minimum = editor::minimumSize (uiScale);
    sizeConstrainer.setSizeLimits (minimum.width, minimum.height, editor::kMaximumSide, editor::kMaximumSide);
    if (getWidth() < minimum.width || getHeight() < minimum.height)
        setSize (juce::jmax (getWidth(), minimum.width), juce::jmax (getHeight(), minimum.height));
    else
        resized();
}
} // namespace kestrove::rewrite
