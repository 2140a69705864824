// The settings dialog in the window: the header button opens it, each control writes its settings key (read
// back by a second store on the same file, as a new host process would), sliders write once on release, an
// unchanged value writes nothing, and a failed save shows the banner until "Retry save" succeeds. Each control
// also reaches the running instance, the usage consent above all.

#include "editor/PluginEditor.h"
#include "engine/foundation/CrashReporter.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "plugin/PluginProcessor.h"
#include "support/CloudStandIn.h"
#include "support/LogWatch.h"
#include "support/ScriptedShellSources.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kestrove::rewrite::testing
{
namespace
{
namespace editorKeys = engine::settings_keys;

const char* const touchedKeys[] = { editorKeys::silenceGateEnabled,
                                    editorKeys::losslessEnabled,
                                    editorKeys::streamerMode,
                                    editorKeys::requireJoinApproval,
                                    editorKeys::lanAutoConnectEnabled,
                                    editorKeys::midiDragWholeStream,
                                    editorKeys::reduceMotion,
                                    editorKeys::crashReportUploadConsent,
                                    editorKeys::usageMetricsConsent,
                                    editorKeys::themeId,
                                    editorKeys::crossfadeMs,
                                    editorKeys::cacheMaxMB,
                                    editorKeys::uploadThrottleKBps,
                                    editorKeys::displayName,
                                    editorKeys::uiScale,
                                    editorKeys::firstRunTourSeen };

struct SettingsEditorFixture : ::testing::Test
{
    PluginProcessor processor { false };
    std::unique_ptr<PluginEditor> editor;

    void SetUp() override
    {
        PluginEditor::Seams seams;
        seams.counter = [] { return 0x40000000u; };
        seams.sources = std::make_unique<ScriptedShellSources>();
        seams.startTimer = false;
        editor = std::make_unique<PluginEditor> (processor, std::move (seams));
    }

    // Leaves the process's settings as the other tests expect them.
    void TearDown() override
    {
        editor.reset();
        auto& settings = engine::settingsFile();
        for (const auto* key : touchedKeys)
            settings.removeValue (key);
        settings.save();
    }

    shell::SettingsDialog& dialog() { return editor->getSettingsDialog(); }

    // What a new host process would read: a second store on the same file.
    static std::unique_ptr<engine::SettingsFile> reread()
    {
        return engine::SettingsFile::open (engine::settingsFile().getFile());
    }

    // The file is replaced on every write, so an unchanged inode means nothing was written.
    static ino_t fileIdentity()
    {
        struct stat st
        {
        };
        ::stat (engine::settingsFile().getFile().getFullPathName().toRawUTF8(), &st);
        return st.st_ino;
    }

    static void flip (widgets::KSToggle& toggle)
    {
        toggle.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 1.0f, 0.0f, 0.0f,
                                            0.0f, 0.0f, &toggle, &toggle, juce::Time::getCurrentTime(), {},
                                            juce::Time::getCurrentTime(), 1, false));
    }
};
} // namespace

TEST_F (SettingsEditorFixture, HeaderButtonOpensTheDialogAndCloseHidesIt)
{
    EXPECT_FALSE (dialog().isVisible());
    ASSERT_TRUE (editor->getHeader().settingsButton.onClick != nullptr);
    editor->getHeader().settingsButton.onClick();
    EXPECT_TRUE (dialog().isVisible());
    EXPECT_EQ (dialog().getBounds(), editor->getLayout().settingsDialog);
    EXPECT_FALSE (editor->getFirstRunOverlay().isVisible());
    EXPECT_TRUE (dialog().hasSnapshot);
    dialog().onClose();
    EXPECT_FALSE (dialog().isVisible());
}

TEST_F (SettingsEditorFixture, EachControlWritesItsKey)
{
    editor->setSettingsOpen (true);
    auto& d = dialog();
    namespace bools = engine::bool_settings;
    struct Switch
    {
        widgets::KSToggle* toggle;
        engine::BoolSetting setting;
    };
    const Switch switches[] = {
        { &d.audioTab->silenceGateToggle, bools::silenceGateEnabled },
        { &d.audioTab->flacStreamingToggle, bools::losslessEnabled },
        { &d.syncTab->switches[shell::settings_tabs::SyncTab::reduceMotionSwitch], bools::reduceMotion },
        { &d.syncTab->switches[shell::settings_tabs::SyncTab::requireApprovalSwitch], bools::requireJoinApproval },
        { &d.syncTab->switches[shell::settings_tabs::SyncTab::lanDiscoverySwitch], bools::lanAutoConnectEnabled },
        { &d.syncTab->switches[shell::settings_tabs::SyncTab::midiWholeStreamSwitch], bools::midiDragWholeStream },
        { &d.aboutTab->sendCrashReportsToggle, bools::crashReportUploadConsent },
        { &d.aboutTab->shareStatsToggle, bools::usageMetricsConsent },
        { &d.syncTab->switches[shell::settings_tabs::SyncTab::streamerModeSwitch], bools::streamerMode },
    };
    for (const auto& s : switches)
    {
        const bool before = s.toggle->isOn();
        EXPECT_EQ (before, engine::readSetting (*reread(), s.setting)) << s.setting.key;
        flip (*s.toggle);
        EXPECT_EQ (engine::readSetting (*reread(), s.setting), ! before) << s.setting.key;
        EXPECT_EQ (s.toggle->isOn(), ! before) << s.setting.key; // the full refresh agrees with the file
    }
    // Streamer mode forces approval: the switch shows on and cannot be flipped.
    EXPECT_FALSE (d.syncTab->switches[shell::settings_tabs::SyncTab::requireApprovalSwitch].isEnabled());

    d.themeTab->setSize (600, 800);
    const auto mint = d.themeTab->cardBounds (4).getCentre();
    d.themeTab->mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), mint.toFloat(), {},
                                             1.0f, 0.0f, 0.0f, 0.0f, 0.0f, d.themeTab.get(), d.themeTab.get(),
                                             juce::Time::getCurrentTime(), mint.toFloat(), juce::Time::getCurrentTime(),
                                             1, false));
    EXPECT_EQ (engine::readThemeId (*reread()), 3);
    EXPECT_EQ (editor->getThemeId(), tokens::ThemeId::mint);

    auto& name = d.networkTab->nameCell.editor;
    name.setText ("  Ada  ", false);
    name.onReturnKey();
    EXPECT_EQ (engine::readDisplayName (*reread()), "Ada");

    d.syncTab->scaleSlider.onChange (126.0f); // each step of the scale applies and writes
    EXPECT_EQ (engine::readUiScale (*reread()), 1.25);
    EXPECT_EQ (editor->getUiScale(), 1.25);
    EXPECT_EQ (d.syncTab->scaleSlider.getValue(), 125.0f);
}

TEST_F (SettingsEditorFixture, TheLanSwitchTurnsThePairingOnTheLocalNetworkOnAndOffAtOnce)
{
    editor->setSettingsOpen (true);
    auto& lan = dialog().syncTab->switches[shell::settings_tabs::SyncTab::lanDiscoverySwitch];
    ASSERT_TRUE (lan.isOn());
    ASSERT_TRUE (processor.isLanAutoConnectEnabled());

    flip (lan);
    EXPECT_FALSE (processor.isLanAutoConnectEnabled());
    EXPECT_FALSE (processor.getConnectivity().isLanDiscoveryRunning());
    EXPECT_FALSE (engine::readSetting (*reread(), engine::bool_settings::lanAutoConnectEnabled));

    // Turning it on starts discovery at once; the tests' environment keeps it from reaching the network.
    const LogWatch log;
    flip (lan);
    EXPECT_TRUE (processor.isLanAutoConnectEnabled());
    EXPECT_TRUE (lan.isOn());
    EXPECT_TRUE (engine::readSetting (*reread(), engine::bool_settings::lanAutoConnectEnabled));
    EXPECT_TRUE (log.contains ("LAN-DISCOVERY: disabled by the environment (TAVORINE_LAN=off)")) << log.text();
}

TEST_F (SettingsEditorFixture, SlidersWriteOnceOnReleaseAndUnchangedValuesWriteNothing)
{
    editor->setSettingsOpen (true);
    auto& d = dialog();
    struct Slider
    {
        widgets::KSSliderField* slider;
        float to;
        std::function<double (const engine::SettingsFile&)> read;
        double expected;
    };
    const Slider sliders[] = {
        { &d.audioTab->crossfadeSlider, 12.5f, [] (const auto& s) { return engine::readCrossfadeMs (s); }, 12.5 },
        { &d.cacheTab->maxSizeSlider, 300.4f, [] (const auto& s) { return (double) engine::readCacheMaxMb (s); },
          300.0 },
        { &d.networkTab->uploadSlider, 64.0f,
          [] (const auto& s) { return (double) engine::readUploadThrottleKBps (s); }, 64.0 },
    };
    for (const auto& s : sliders)
    {
        const double before = s.read (*reread());
        s.slider->onChange (s.to * 0.5f);
        s.slider->onChange (s.to);
        EXPECT_EQ (s.read (*reread()), before) << "written before the release";
        s.slider->onCommit (s.to);
        EXPECT_EQ (s.read (*reread()), s.expected);

        const auto identity = fileIdentity();
        s.slider->onCommit (s.to); // the same value again: no write
        EXPECT_EQ (fileIdentity(), identity);
    }
    const auto identity = fileIdentity();
    d.networkTab->nameCell.editor.setText ("Producer", false); // the stored (default) name
    d.networkTab->nameCell.editor.onReturnKey();
    d.syncTab->scaleSlider.onChange (100.0f);
    EXPECT_EQ (fileIdentity(), identity);
}

TEST_F (SettingsEditorFixture, UnwritableSettingsFolderShowsTheBannerUntilRetrySucceeds)
{
    auto& settings = engine::settingsFile();
    const auto folder = settings.getFile().getParentDirectory();
    const auto aside = folder.getSiblingFile (folder.getFileName() + "-aside");
    editor->setSettingsOpen (true);
    auto& d = dialog();

    ASSERT_TRUE (folder.moveFileTo (aside));
    ASSERT_TRUE (folder.replaceWithText ("not a folder")); // a file where the settings folder should be
    flip (d.audioTab->flacStreamingToggle);
    EXPECT_FALSE (d.settingsSaved);
    EXPECT_TRUE (d.retrySaveButton.isVisible());
    EXPECT_EQ (d.settingsSaveError, settings.getStatusText());
    EXPECT_TRUE (d.settingsSaveError.isNotEmpty());

    d.retrySaveButton.onClick(); // still broken: the banner stays
    EXPECT_TRUE (d.retrySaveButton.isVisible());

    ASSERT_TRUE (folder.deleteFile());
    ASSERT_TRUE (aside.moveFileTo (folder));
    d.retrySaveButton.onClick();
    EXPECT_TRUE (d.settingsSaved);
    EXPECT_FALSE (d.retrySaveButton.isVisible());
    EXPECT_TRUE (engine::readSetting (*reread(), engine::bool_settings::losslessEnabled));
}

// Each handler reaches the running instance at once: what the encoder, the mixers, the stores, the sender and
// admission use changes with the control, and a window closed and opened again on the same instance comes back
// with the new theme, scale and motion.
TEST_F (SettingsEditorFixture, EachHandlerReachesTheRunningInstance)
{
    editor->setSettingsOpen (true);
    auto& d = dialog();
    const auto sessionTempo = [&] (const std::function<bool (SessionTempoState&)>& read)
    {
        auto& tempo = processor.getSessionTempo();
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        return read (tempo);
    };
    const auto pausedTracks = [&]
    {
        auto& hub = processor.getHubLink();
        const std::lock_guard<std::mutex> lock (hub.blockedMutex);
        return hub.blockedStreams;
    };
    using Tab = shell::settings_tabs::SyncTab;
    struct Case
    {
        const char* what;
        std::function<void()> act;
        std::function<bool()> reached;
    };
    const Case cases[] = {
        { "silence gate off", [&] { flip (d.audioTab->silenceGateToggle); },
          [&] { return ! processor.getChunkEncoder().isSilenceGateEnabled(); } },
        { "FLAC streaming on", [&] { flip (d.audioTab->flacStreamingToggle); },
          [&] { return processor.isSessionLossless(); } },
        { "crossfade while dragged", [&] { d.audioTab->crossfadeSlider.onChange (12.5f); },
          [&] { return processor.getOwnLaneMixer().crossfadeMs.load() == 12.5f; } },
        { "cache budget", [&] { d.cacheTab->maxSizeSlider.onChange (300.0f); },
          [&] { return processor.getOwnStore().getByteBudget() == engine::cacheBudgetBytesForMb (300); } },
        { "upload limit", [&] { d.networkTab->uploadSlider.onChange (64.0f); },
          [&] { return processor.getChunkSender().getUploadThrottle() == 64; } },
        { "join approval off", [&] { flip (d.syncTab->switches[Tab::requireApprovalSwitch]); },
          [&] { return ! processor.getSettingsMirror().requireJoinApproval; } },
        { "streamer mode on", [&] { flip (d.syncTab->switches[Tab::streamerModeSwitch]); },
          [&] { return processor.getSettingsMirror().streamerMode && editor->getHeader().streamerMode; } },
        { "crash report consent on", [&] { flip (d.aboutTab->sendCrashReportsToggle); },
          [&] { return processor.isCrashReportUploadConsented() && engine::crashReportConsent(); } },
        { "reduce motion on", [&] { flip (d.syncTab->switches[Tab::reduceMotionSwitch]); },
          [&] { return processor.getSettingsMirror().reduceMotion; } },
        // Another instance of the host stored 150 % while this window stayed at 100 %: the slider shows the stored
        // scale, and choosing it scales this window.
        { "UI scale the stored one",
          [&]
          {
              engine::writeUiScale (engine::settingsFile(), 1.5);
              d.syncTab->scaleSlider.onChange (150.0f);
          },
          [&] { return editor->getUiScale() == 1.5; } },
        { "UI scale", [&] { d.syncTab->scaleSlider.onChange (125.0f); },
          [&] { return processor.getSettingsMirror().uiScale == 1.25; } },
        { "Hub capture off", [&] { flip (d.aboutTab->hubCaptureToggle); },
          [&] { return ! processor.isHubCaptureMaster(); } },
        { "accept track captures off", [&] { flip (d.aboutTab->acceptCapturesToggle); },
          [&] { return ! processor.isHubAcceptingSpokeCaptures(); } },
        { "apply session tempo on", [&] { flip (d.syncTab->applyTempoSwitch); },
          [&] { return sessionTempo ([] (SessionTempoState& t) { return t.tempoAutoApply; }); } },
        { "resume paused tracks", [&] { d.aboutTab->onResumePausedTracks(); }, [&] { return pausedTracks().empty(); } },
        { "clear captured tempo", [&] { d.syncTab->clearTempoButton.onClick(); },
          [&] { return sessionTempo ([] (SessionTempoState& t) { return ! t.hasOwnMap && t.changed; }); } },
        // The field shows the stored name while the instance goes by the one its DAW project restored: entering
        // the stored name makes it the instance's.
        { "display name the stored one",
          [&]
          {
              d.networkTab->nameCell.editor.setText (engine::readDisplayName (engine::settingsFile()), false);
              d.networkTab->nameCell.editor.onReturnKey();
          },
          [&] { return processor.getDisplayName() == engine::readDisplayName (engine::settingsFile()); } },
    };
    // What the last three rows clear or set.
    processor.restoreDisplayName ("Bob");
    processor.setSpokeStreamCapturePaused ({ 3 });
    sessionTempo ([] (SessionTempoState& t)
    {
        t.currentTempoMap = { { 0, 126.0 } };
        t.hasOwnMap = true;
        t.changed = false;
        return true;
    });
    for (const auto& c : cases)
    {
        EXPECT_FALSE (c.reached()) << c.what << " before the control";
        c.act();
        EXPECT_TRUE (c.reached()) << c.what;
    }
    d.themeTab->onThemeChosen (tokens::ThemeId::mint);
    // Withdrawn, the crash consent leaves the machine's identifier out of any report written from now on.
    flip (d.aboutTab->sendCrashReportsToggle);
    EXPECT_FALSE (processor.isCrashReportUploadConsented());
    EXPECT_FALSE (engine::crashReportConsent());

    // The window is closed and opened again on the same instance.
    editor.reset();
    PluginEditor::Seams seams;
    seams.counter = [] { return 0x40000000u; };
    seams.sources = std::make_unique<ScriptedShellSources>();
    seams.startTimer = false;
    editor = std::make_unique<PluginEditor> (processor, std::move (seams));
    EXPECT_EQ (editor->getThemeId(), tokens::ThemeId::mint);
    EXPECT_EQ (editor->getUiScale(), 1.25);
    EXPECT_TRUE (editor->getSettingsDialog().audioTab->silenceGateToggle.getReduceMotion());
}

// The MIDI edition sits on an instrument track and never takes the Hub role: its About menu offers only the two
// track roles (choosing "Hub" there would only snap back), and the Cache tab offers no export pass of a Hub.
TEST (SettingsMidiEdition, TheRoleMenuOffersOnlyTheTrackRoles)
{
    PluginProcessor processor (true);
    PluginEditor::Seams seams;
    seams.counter = [] { return 0x40000000u; };
    seams.sources = std::make_unique<ScriptedShellSources>();
    seams.startTimer = false;
    PluginEditor editor (processor, std::move (seams));
    editor.setSettingsOpen (true);
    auto& dialog = editor.getSettingsDialog();
    auto& menu = dialog.aboutTab->roleMenu;
    juce::StringArray offered;
    for (int i = 0; i < menu.getNumItems(); ++i)
        offered.add (menu.getItemText (i));
    EXPECT_EQ (offered.joinIntoString (","), "Contribute,Playback");
    EXPECT_EQ (menu.getSelectedId() - 1, (int) processor.getInstanceRole());
    EXPECT_FALSE (dialog.cacheTab->exportPassRow->isVisible());

    menu.setSelectedId (3, juce::sendNotificationSync); // Playback
    EXPECT_EQ (processor.getInstanceRole(), PluginProcessor::roleTrackReceive);
}

// Turning usage reporting off stops every report at once, the final one at teardown included: withdrawn
// consent is a privacy matter, not a preference for the next start.
TEST (SettingsConsent, UsageOptOutStopsEveryFurtherReportIncludingTheFinalOne)
{
    TAVORINE_HTTPS_TEST();
    TempDir data ("tavorine-cloud");
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    const ScopedEnv origin ("TAVORINE_CLOUD_API_BASE", standIn.apiOrigin());
    const ScopedEnv salt ("TAVORINE_USAGE_SALT", "0123456789abcdef");
    const ScopedEnv bearer ("TAVORINE_ACCOUNT_BEARER", "tok-env-ann");
    const ScopedEnv identity ("TAVORINE_ACCOUNT_IDENTITY", "ann");
    auto& settings = engine::settingsFile();
    engine::writeSetting (settings, engine::bool_settings::usageMetricsConsent, true);
    settings.save();

    auto processor = std::make_unique<PluginProcessor> (false);
    PluginEditor::Seams seams;
    seams.counter = [] { return 0x40000000u; };
    seams.sources = std::make_unique<ScriptedShellSources>();
    seams.startTimer = false;
    auto editor = std::make_unique<PluginEditor> (*processor, std::move (seams));

    // Every window saw traffic, and every timer tick finds a window due.
    auto& reporter = processor->getUsageReporter();
    std::int64_t clock = juce::Time::currentTimeMillis();
    reporter.getSeams().nowMs = [&clock] { return clock; };
    reporter.getSeams().takeTrafficDeltas = []
    {
        TrafficDeltas deltas;
        deltas.direct = { 1000, 2000, 1 };
        return deltas;
    };
    const auto reports = [&]
    {
        int n = 0;
        for (const auto& r : standIn.requests())
            n += r.path() == UsageReporter::reportPath ? 1 : 0;
        return n;
    };

    ASSERT_TRUE (reporter.getTimer().isTimerRunning()) << "armed with consent";
    clock += UsageReporter::windowMs;
    reporter.getTimer().timerCallback();
    ASSERT_TRUE (waitUntil ([&] { return reports() == 1; })) << "a window is reported while consent is on";

    editor->getSettingsDialog().aboutTab->onShareBandwidthStatsChanged (false);
    EXPECT_FALSE (processor->isUsageMetricsConsented());
    EXPECT_FALSE (reporter.getTimer().isTimerRunning());
    clock += UsageReporter::windowMs;
    reporter.getTimer().timerCallback(); // a tick already on its way
    editor.reset();
    processor.reset(); // teardown's final report, then the pool drained

    EXPECT_EQ (reports(), 1) << "a report went out after the opt-out";
    settings.removeValue (engine::bool_settings::usageMetricsConsent.key);
    settings.save();
}
} // namespace kestrove::rewrite::testing
