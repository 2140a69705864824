// The pairing popover in the window: a full-area member of the root, hidden until shown, given reduce motion and
// streamer mode by the window, and drawn with its card 60 px from the top.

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
TEST (PairPopoverPlacement, FullAreaHiddenUntilShownAndFedByTheWindow)
{
    PluginProcessor processor { false };
    PluginEditor::Seams seams;
    seams.counter = [] { return 0x40000000u; };
    seams.sources = std::make_unique<ScriptedShellSources>();
    seams.startTimer = false;
    PluginEditor editor (processor, std::move (seams));
    auto& pop = editor.getPairPopover();
    EXPECT_EQ (pop.getParentComponent(), &editor.getRoot());
    EXPECT_EQ (pop.getBounds(), editor.getLayout().pairPopover);
    EXPECT_EQ (pop.getBounds(), editor.getRoot().getLocalBounds());
    EXPECT_FALSE (pop.isVisible());
    EXPECT_FALSE (pop.brokerConfigured); // no pairing service in the tests
    EXPECT_NE (pop.onClose, nullptr);    // bound by the window's pairing actions

    pop.setState (1);
    EXPECT_TRUE (pop.pulseTimer().isTimerRunning());
    editor.applyReduceMotion (true);
    EXPECT_TRUE (pop.reduceMotion);
    EXPECT_FALSE (pop.pulseTimer().isTimerRunning());
    editor.applyReduceMotion (false);
    EXPECT_TRUE (pop.pulseTimer().isTimerRunning());

    editor.setFirstRunStep (0); // the tour, when it shows, stands in front of every overlay
    engine::settingsFile().removeValue (engine::settings_keys::firstRunTourSeen);
    engine::settingsFile().save();
    pop.setVisible (true);
    pop.setSessionCode ("quiet-azure-otter");
    editor.applyTheme();
    EXPECT_EQ (pop.getTokens(), &tokens::tokensForTheme (editor.getThemeId()));
    EXPECT_EQ (pop.streamerMode, processor.getSettingsMirror().streamerMode);

    auto& root = editor.getRoot();
    const auto image = root.createComponentSnapshot (root.getLocalBounds(), true, 1.0f);
    const auto& t = tokens::tokensForTheme (editor.getThemeId());
    const int cardX = (pop.getWidth() - 560) / 2;
    EXPECT_EQ (pop.cardBounds().getY(), 60);
    EXPECT_EQ (image.getPixelAt (cardX + 8, 60 + 70), t.surface2);
    const auto folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("pairing");
    folder.createDirectory();
    const auto file = folder.getChildFile ("editor-hosting.png");
    file.deleteFile();
    juce::FileOutputStream out (file);
    ASSERT_TRUE (out.openedOk());
    EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
}
} // namespace
} // namespace kestrove::rewrite::testing
