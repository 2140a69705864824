// The window's frame: header, start screen, footer and the first-run tour placed in the editor, the tour's
// steps driven by its buttons, the recent rows handed over, and the bars kept in their own buffers.

#include "editor/PluginEditor.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "plugin/PluginProcessor.h"
#include "support/ScriptedShellSources.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
struct EditorFrame : ::testing::Test
{
    PluginProcessor processor { false };
    juce::uint32 clock = 0x40000000u;

    ~EditorFrame() override
    {
        engine::settingsFile().removeValue (engine::settings_keys::firstRunTourSeen);
        engine::settingsFile().save();
    }

    std::unique_ptr<PluginEditor> open()
    {
        PluginEditor::Seams seams;
        seams.counter = [this] { return clock; };
        seams.sources = std::make_unique<ScriptedShellSources>();
        seams.startTimer = false;
        return std::make_unique<PluginEditor> (processor, std::move (seams));
    }
};

TEST_F (EditorFrame, RegionsTakeTheirSlotsAndTheBarsAreBuffered)
{
    auto editor = open();
    const auto& layout = editor->getLayout();
    EXPECT_EQ (editor->getHeader().getBounds(), layout.header);
    EXPECT_EQ (editor->getHeader().getHeight(), 52);
    EXPECT_EQ (editor->getFooter().getBounds(), layout.footer);
    EXPECT_EQ (editor->getFooter().getHeight(), 28);
    EXPECT_EQ (editor->getStartBody().getBounds(), layout.sessionStartBody);
    EXPECT_TRUE (editor->getStartBody().isVisible());
    EXPECT_EQ (editor->getFirstRunOverlay().getBounds(), layout.firstRunOverlay);
    EXPECT_EQ (editor->getFooter().versionText, "v0.99.12");
    EXPECT_EQ (editor->getHeader().sessionLabel, "session");
    // No broker origin is configured in the tests: joining is off.
    EXPECT_FALSE (editor->getStartBody().joinEnabled);
    EXPECT_FALSE (editor->getStartBody().joinCodeField.isEnabled());

    // Repainting the body (or an overlay over everything) leaves the bars' buffered images in use.
    EXPECT_NE (editor->getHeader().getCachedComponentImage(), nullptr);
    EXPECT_NE (editor->getFooter().getCachedComponentImage(), nullptr);
}

TEST_F (EditorFrame, TourWalksToGetStartedAndIsMarkedSeen)
{
    auto editor = open();
    auto& tour = editor->getFirstRunOverlay();
    ASSERT_TRUE (tour.isVisible());
    EXPECT_EQ (editor->getFirstRunStep(), 1);
    EXPECT_FALSE (tour.backButton.isVisible());
    tour.nextButton.onClick();
    EXPECT_EQ (tour.step, 2);
    EXPECT_TRUE (tour.backButton.isVisible());
    tour.backButton.onClick();
    EXPECT_EQ (tour.step, 1);
    tour.backButton.onClick(); // not below 1
    EXPECT_EQ (tour.step, 1);
    for (int i = 0; i < 3; ++i)
        tour.nextButton.onClick();
    EXPECT_EQ (tour.step, 4);
    EXPECT_EQ (tour.nextButton.getText(), "Get started");
    EXPECT_FALSE (engine::readSetting (engine::settingsFile(), engine::bool_settings::firstRunTourSeen));
    tour.nextButton.onClick();
    EXPECT_FALSE (tour.isVisible());
    EXPECT_EQ (editor->getFirstRunStep(), 0);
    EXPECT_TRUE (engine::readSetting (engine::settingsFile(), engine::bool_settings::firstRunTourSeen));

    // Seen: the next window opens without the tour; closing a tour that is not showing stores nothing new.
    editor.reset();
    editor = open();
    EXPECT_FALSE (editor->getFirstRunOverlay().isVisible());
    editor->setFirstRunStep (9);
    EXPECT_EQ (editor->getFirstRunStep(), 4);
    editor->getFirstRunOverlay().skipButton.onClick();
    EXPECT_FALSE (editor->getFirstRunOverlay().isVisible());
}

TEST_F (EditorFrame, StreamerModeReachesHeaderStartRowsAndTourWithTheTheme)
{
    engine::settingsFile().setValue (engine::settings_keys::streamerMode, true);
    PluginProcessor streaming { false };
    PluginEditor::Seams seams;
    seams.counter = [this] { return clock; };
    seams.sources = std::make_unique<ScriptedShellSources>();
    seams.startTimer = false;
    {
        PluginEditor editor (streaming, std::move (seams));
        EXPECT_TRUE (editor.getHeader().streamerMode);
        EXPECT_TRUE (editor.getStartBody().streamerMode);
        EXPECT_TRUE (editor.getFirstRunOverlay().streamerMode);
    }
    engine::settingsFile().removeValue (engine::settings_keys::streamerMode);
    engine::settingsFile().save();
}
} // namespace
} // namespace kestrove::rewrite::testing
