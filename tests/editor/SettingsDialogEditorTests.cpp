// The settings dialog in the window: the header button opens it, each control writes its settings key (read
// back by a second store on the same file, as a new host process would), sliders write once on release, an
// unchanged value writes nothing, and a failed save shows the banner until "Retry save" succeeds.

#include "editor/PluginEditor.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "plugin/PluginProcessor.h"
#include "support/LogWatch.h"
#include "support/ScriptedShellSources.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kestrove::rewrite::testing
{
namespace
{
namespace keys = engine::settings_keys;

const char* const touchedKeys[] = { keys::silenceGateEnabled,
                                    keys::losslessEnabled,
                                    keys::streamerMode,
                                    keys::requireJoinApproval,
                                    keys::lanAutoConnectEnabled,
                                    keys::midiDragWholeStream,
                                    keys::reduceMotion,
                                    keys::crashReportUploadConsent,
                                    keys::usageMetricsConsent,
                                    keys::themeId,
                                    keys::crossfadeMs,
                                    keys::cacheMaxMB,
                                    keys::uploadThrottleKBps,
                                    keys::displayName,
                                    keys::uiScale,
                                    keys::firstRunTourSeen };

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
} // namespace kestrove::rewrite::testing
