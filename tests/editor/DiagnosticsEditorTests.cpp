// The footer's build label opens the diagnostics drawer over the window; it shows the running instance's
// counters as they are at each paint and closes from its Hide button.

#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"
#include "support/ScriptedShellSources.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
// The test writes the processor's counters directly, without any audio, and follows them through
// readFigures and tilesFor to the displayed text. Tiles are looked up by position (0, 2 and 5), so
// reordering them breaks these checks.
TEST (DiagnosticsWindow, TheBuildLabelOpensTheDrawerWithTheInstancesFigures)
{
    PluginProcessor processor { false };
    PluginEditor::Seams seams;
    seams.counter = [] { return 0x40000000u; };
    seams.sources = std::make_unique<ScriptedShellSources>();
    seams.startTimer = false;
    PluginEditor editor (processor, std::move (seams));
    auto& drawer = editor.getDiagnosticsDrawer();
    EXPECT_FALSE (drawer.isVisible());

    auto& footer = editor.getFooter();
    const auto at = footer.infoArea().getCentre().toFloat();
    // The click is handed straight to the footer, with the centre of the info area as its
    // position.
    footer.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at, {}, 1.0f, 0.0f, 0.0f,
                                        0.0f, 0.0f, &footer, &footer, juce::Time::getCurrentTime(), at,
                                        juce::Time::getCurrentTime(), 1, false));
    EXPECT_TRUE (drawer.isVisible());
    EXPECT_EQ (drawer.getWidth(), editor.getWidth());
    EXPECT_EQ (drawer.versionText, editor.getFooter().versionText);

    auto& status = processor.getCaptureStatus();
    status.capturedFrames.store (96000);
    // 1572864 / 1048576 = 1.5, so the tile counts a megabyte as 1024 * 1024 bytes.
    status.ownStoreBytes.store (1572864);
    status.takesNotPersisted.store (2);
    auto figures = drawer.readFigures();
    ASSERT_TRUE (figures.has_value());
    EXPECT_EQ (shell::DiagnosticsDrawer::tilesFor (figures)[0].value, "96000");
    EXPECT_EQ (shell::DiagnosticsDrawer::tilesFor (figures)[2].value, "1.5 MB");
    EXPECT_TRUE (shell::DiagnosticsDrawer::countersLine (figures).endsWith ("NOT PERSISTED: 2 take(s)"));
    // The figures read earlier are a snapshot, so the new count shows only after another
    // readFigures.
    status.capturedFrames.store (192000);
    EXPECT_EQ (shell::DiagnosticsDrawer::tilesFor (drawer.readFigures())[0].value, "192000");
    // The playback tile, from what the instance's mixers count as they decode.
    status.chunksDecoded.store (14);
    status.decodeErrors.store (1);
    const auto playback = shell::DiagnosticsDrawer::tilesFor (drawer.readFigures())[5];
    EXPECT_EQ (playback.value, "14");
    // Errors go into the note and leave the decoded count at 14. The separator is a two-byte UTF-8
    // character, so the literal needs CharPointer_UTF8.
    EXPECT_EQ (playback.note, juce::String (juce::CharPointer_UTF8 ("decoded \xc2\xb7 1 errors")));

    // Calls the button's handler directly, which requires that the drawer or editor has already
    // assigned onClick.
    drawer.hideButton.onClick();
    EXPECT_FALSE (drawer.isVisible());
}
} // namespace
} // namespace kestrove::rewrite::testing
