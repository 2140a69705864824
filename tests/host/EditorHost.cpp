#include "host/EditorHost.h"

#include "editor/window/EditorLayout.h"
#include "editor/window/EditorSize.h"
#include "engine/foundation/SettingsFile.h"
#include "shell/settings/SettingsDialog.h"
#include "support/TestEnvironment.h"

namespace kestrove::rewrite::testing
{
SavedSettings::SavedSettings (std::initializer_list<std::pair<const char*, juce::var>> values,
                              const juce::StringArray& alsoRemove)
    : keys (alsoRemove)
{
    for (const auto& [key, value] : values)
    {
        keys.addIfNotAlreadyThere (key);
        engine::settingsFile().setValue (key, value);
    }
    engine::settingsFile().save();
}

SavedSettings::~SavedSettings()
{
    for (const auto& key : keys)
        engine::settingsFile().removeValue (key);
    engine::settingsFile().save();
}

juce::File captureFolder (const juce::String& runName)
{
    // One folder per test as well: tests sharing a lab (and its run name) run side by side, and each clears its
    // folder when it starts.
    auto run = runName;
    if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info())
        run << "/" << juce::String (test->test_suite_name()).replaceCharacter ('/', '-') << "."
            << juce::String (test->name()).replaceCharacter ('/', '-');
    for (auto dir = builtModuleBundle().getParentDirectory(); dir.exists() && ! dir.isRoot();
         dir = dir.getParentDirectory())
        if (dir.getChildFile ("CMakeCache.txt").existsAsFile())
            return dir.getChildFile ("editor-captures").getChildFile (run);
    return processSandbox().getChildFile ("editor-captures").getChildFile (run);
}

// The leak checker stays off in the host: Xlib and Mesa keep per-display allocations (Mesa also the back
// buffers of closed windows, released only with the display) that the module's window code makes through them;
// without frame pointers in those libraries the fast unwinder cannot name them, so the suppressions cannot
// match, and full unwinding deadlocks against Xlib's locks. The window's own code is leak-checked in-process
// by tests_editor.
HostRun runEditorHost (const XvfbSession& x, const juce::StringArray& editorArgs, int timeoutMs,
                       const juce::String& environment, const juce::File& host)
{
    const TempDir scratch ("tavorine-editor-stderr");
    const auto errFile = scratch / "stderr.txt";
    const auto program = host != juce::File() ? host : builtHostExecutable();
    juce::String line = environment + " DISPLAY=" + x.display() + " ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\"" +
                        " '" + program.getFullPathName() + "' --plugin '" + builtModuleBundle().getFullPathName() +
                        "' --editor-open";
    for (const auto& a : editorArgs)
        line << " '" << a << "'";
    line << " 2>'" << errFile.getFullPathName() << "'";
    HostRun run;
    run.result = runProcess ({ "/bin/sh", "-c", line }, timeoutMs);
    run.stderrText = errFile.loadFileAsString();
    return run;
}

namespace
{
juce::String awaitAtHairline (juce::Point<int> origin, double scale, juce::Colour colour)
{
    // Mid-width, clear of the window's edges (where an edge glow may be drawn) and of the header's controls; the
    // middle of the hairline's row, which a scaled window draws over whole pixels.
    const auto x = origin.x + (int) (editor::kDefaultWidth / 2 * scale);
    const auto y = origin.y + (int) ((editor::kHeaderHeight - 0.5) * scale);
    return "await-pixel " + juce::String (x) + " " + juce::String (y) + " " + colour.toDisplayString (false) + " 3";
}
} // namespace

juce::String shellShownAwait (juce::Point<int> origin, double scale, tokens::ThemeId theme)
{
    return awaitAtHairline (origin, scale, tokens::tokensForTheme (theme).surface4);
}

juce::String settingsShownAwait (juce::Point<int> origin, tokens::ThemeId theme)
{
    const auto card = shell::SettingsDialog::cardBounds (editor::kDefaultWidth, editor::kDefaultHeight);
    const auto at = origin + juce::Point<int> (card.getRight() - 16, card.getBottom() - 10);
    return "await-pixel " + juce::String (at.x) + " " + juce::String (at.y) + " " +
           tokens::tokensForTheme (theme).surface2.toDisplayString (false) + " 3";
}

juce::Image loadPng (const juce::File& file)
{
    return juce::ImageFileFormat::loadFrom (file);
}

::testing::AssertionResult pixelIs (const juce::Image& image, int x, int y, juce::Colour expected, int tolerance)
{
    if (! image.isValid())
        return ::testing::AssertionFailure() << "no image";
    const auto c = image.getPixelAt (x, y);
    if (std::abs (c.getRed() - expected.getRed()) <= tolerance &&
        std::abs (c.getGreen() - expected.getGreen()) <= tolerance &&
        std::abs (c.getBlue() - expected.getBlue()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << x << "," << y << ") is " << c.toDisplayString (false) << ", not "
                                         << expected.toDisplayString (false);
}
::testing::AssertionResult pixelOnFade (const juce::Image& image, int x, int y, juce::Colour from, juce::Colour to,
                                        int tolerance)
{
    if (! image.isValid())
        return ::testing::AssertionFailure() << "no image";
    // Finer steps than one channel value, so that a blend rounded either way is within the tolerance of a step.
    constexpr int steps = 1024;
    for (int i = 0; i <= steps; ++i)
        if (pixelIs (image, x, y, from.interpolatedWith (to, (float) i / (float) steps), tolerance))
            return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << x << "," << y << ") is "
                                         << image.getPixelAt (x, y).toDisplayString (false) << ", neither "
                                         << from.toDisplayString (false) << " nor " << to.toDisplayString (false)
                                         << " nor a blend of the two";
}
} // namespace kestrove::rewrite::testing
