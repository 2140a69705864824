// The settings dialog inside the window: opening and refreshing it, and the handlers of the controls whose
// settings keys it writes. A handler writes its key only when the value changed, saves, and refreshes the
// dialog in full; a failed save shows in the dialog's banner through the next snapshot.

#include "editor/EditorReaders.h"
#include "editor/PluginEditor.h"
#include "editor/SettingsSnapshotSource.h"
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
} // namespace

void PluginEditor::wireSettingsDialog()
{
    auto& d = settingsDialog;
    d.onClose = [this] { setSettingsOpen (false); };
    d.onRetrySave = [this]
    {
        engine::settingsFile().save();
        refreshSettingsDialog();
    };
    d.onRevealSettingsFile = []
    {
        const auto file = engine::settingsFile().getFile();
        (file.existsAsFile() ? file : file.getParentDirectory()).revealToUser();
    };

    const auto switchHandler = [this] (engine::BoolSetting setting)
    {
        return [this, setting] (bool on)
        {
            storeSwitch (setting, on);
            refreshSettingsDialog();
        };
    };
    namespace bools = engine::bool_settings;
    d.audioTab->silenceGateToggle.onChange = switchHandler (bools::silenceGateEnabled);
    d.audioTab->flacStreamingToggle.onChange = switchHandler (bools::losslessEnabled);
    d.setOnStreamerModeChanged (switchHandler (bools::streamerMode));
    d.setOnRequireJoinApprovalChanged (switchHandler (bools::requireJoinApproval));
    // The processor stores this switch itself and starts or stops the listener and discovery at once. It is
    // called even when its flag already agrees: another instance may have changed the shared setting.
    d.setOnLanAutoConnectChanged (
        [this] (bool on)
        {
            processor.setLanAutoConnectEnabled (on);
            refreshSettingsDialog();
        });
    d.setOnMidiDragWholeStreamChanged (switchHandler (bools::midiDragWholeStream));
    d.aboutTab->onSendCrashReportsChanged = switchHandler (bools::crashReportUploadConsent);
    d.aboutTab->onShareBandwidthStatsChanged = switchHandler (bools::usageMetricsConsent);
    d.setOnReduceMotionChanged (
        [this] (bool on)
        {
            storeSwitch (bools::reduceMotion, on);
            applyReduceMotion (on);
            refreshSettingsDialog();
        });

    // Sliders apply while dragged elsewhere; the settings file is written once, on release.
    d.setOnCrossfadeMsChanged (
        [this] (float ms, bool final)
        {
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
        if (! final)
            return;
        auto& settings = engine::settingsFile();
        const int megabytes = engine::cacheMaxMbFromBytes (bytes);
        if (megabytes != engine::readCacheMaxMb (settings))
        {
            engine::writeCacheMaxMb (settings, megabytes);
            settings.saveIfDirty();
        }
        refreshSettingsDialog();
    };
    d.networkTab->onUploadLimitChanged = [this] (int kbps, bool final)
    {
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
    d.networkTab->onDisplayNameCommitted = [this] (const juce::String& name)
    {
        if (engine::normaliseDisplayName (name) != engine::readDisplayName (engine::settingsFile()))
            processor.setDisplayName (name);
        refreshSettingsDialog();
    };

    // The scale applies at every step of the drag: the window follows the slider.
    d.setOnUiScalePercentChanged (
        [this] (int percent)
        {
            auto& settings = engine::settingsFile();
            const double scale = engine::normaliseUiScale (percent / 100.0);
            if (scale != engine::readUiScale (settings))
            {
                engine::writeUiScale (settings, scale);
                settings.saveIfDirty();
                applyUiScale (scale);
            }
            refreshSettingsDialog();
        });
    d.themeTab->onThemeChosen = [this] (tokens::ThemeId id)
    {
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
    d.aboutTab->showTourButton.onClick = [this]
    {
        setSettingsOpen (false);
        setFirstRunStep (1);
    };

    auto& settings = engine::settingsFile();
    d.networkTab->setServiceOrigins (engine::resolveBrokerBase (settings), engine::resolveCloudApiBase (settings));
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
