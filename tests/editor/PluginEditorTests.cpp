#include "editor/DisplayReady.h"
#include "editor/PluginEditor.h"
#include "editor/window/EditorReaders.h"
#include "editor/window/GLDetachWatchdog.h"
#include "editor/window/QueuedInputDrain.h"
#include "engine/foundation/SettingsFile.h"
#include "plugin/PluginProcessor.h"
#include "support/LogWatch.h"
#include "support/MessagePump.h"
#include "support/ProcessRunner.h"
#include "support/ScriptedShellSources.h"
#include "support/SyntheticClick.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
// A window on a processor, with a millisecond counter the test moves and the real OpenGL detach.
struct EditorFixture : ::testing::Test
{
    PluginProcessor processor { false };
    juce::uint32 clock = 0x40000000u;
    ScriptedShellSources* sources = nullptr;

    std::unique_ptr<PluginEditor> open (std::function<void (juce::OpenGLContext&)> detach = {})
    {
        auto scripted = std::make_unique<ScriptedShellSources>();
        sources = scripted.get();
        PluginEditor::Seams seams;
        seams.counter = [this] { return clock; };
        seams.detach = std::move (detach);
        seams.sources = std::move (scripted);
        seams.startTimer = false;
        return std::make_unique<PluginEditor> (processor, std::move (seams));
    }

    // Passes every 50 ms up to `ms` from now.
    void passFor (PluginEditor& editor, juce::uint32 ms)
    {
        for (juce::uint32 t = 0; t < ms; t += 50)
        {
            editor.runPass();
            clock += 50;
        }
    }

    std::vector<juce::String> toastTitles (PluginEditor& editor)
    {
        std::vector<juce::String> titles;
        for (int id = 1; id < 64; ++id)
            if (auto* toast = editor.getToasts().findToast (id))
                titles.push_back (toast->getContent().title);
        return titles;
    }
};

TEST_F (EditorFixture, SplashCoversTheRootUntilTheRevealThenFades)
{
    const LogWatch log;
    auto editor = open();
    EXPECT_TRUE (log.contains ("EDITOR: GL attached (ctor); splash reveal scheduled"));
    EXPECT_EQ (editor->getWidth(), 1056);
    EXPECT_EQ (editor->getHeight(), 984);
    EXPECT_EQ (editor->getSizeLimits().getMinimumWidth(), 480);
    EXPECT_EQ (editor->getSizeLimits().getMaximumHeight(), 8192);
    EXPECT_EQ (editor->getRoleSelector().getSegments(), juce::StringArray ({ "Hub", "Contribute", "Playback" }));
    EXPECT_EQ (editor->getRoleSelector().getStyle(), widgets::KSSegmented::cards);
    EXPECT_EQ (editor->getLayout().roleSelector, juce::Rectangle<int> (0, 912, 1056, 44));

    passFor (*editor, 550);
    EXPECT_FALSE (editor->isRootRevealed());
    {
        // What the window shows now: the cover on the theme's background with its mark, and nothing of the cards.
        const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
        const auto image = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
        EXPECT_EQ (image.getPixelAt (4, 4).withAlpha (1.0f), t.surface0);
        EXPECT_EQ (image.getPixelAt (4, 930).withAlpha (1.0f), t.surface0);
        EXPECT_NE (image.getPixelAt (1056 / 2 + 100, 984 / 2).withAlpha (1.0f), t.surface0);
    }
    passFor (*editor, 50);
    EXPECT_TRUE (editor->isRootRevealed());
    EXPECT_TRUE (editor->isSplashShowing());
    EXPECT_EQ (log.countLinesContaining ("EDITOR: splash revealed root"), 1);
    passFor (*editor, 300);
    EXPECT_FALSE (editor->isSplashShowing());
    {
        // Fresh settings: the tour is over everything; closed, the bands show.
        const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
        EXPECT_TRUE (editor->getFirstRunOverlay().isVisible());
        editor->getFirstRunOverlay().setVisible (false);
        const auto image = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
        EXPECT_EQ (image.getPixelAt (4, 930).withAlpha (1.0f), t.surface1); // the role cards' band
        EXPECT_EQ (image.getPixelAt (4, 972).withAlpha (1.0f), t.surface1); // the footer
        EXPECT_EQ (image.getPixelAt (4, 956).withAlpha (1.0f), t.surface4); // the footer's top line
        EXPECT_EQ (image.getPixelAt (4, 20).withAlpha (1.0f), t.surface1);  // the header
    }
    EXPECT_FALSE (log.contains ("SPLASH FAILSAFE"));
}

TEST_F (EditorFixture, DestructionClearsThePeakFlagFirstAndLogsItsThreeLinesInOrder)
{
    const LogWatch log;
    bool enabledAtDetach = true;
    auto editor = open (
        [&] (juce::OpenGLContext& gl)
        {
            enabledAtDetach = processor.getPeakCache().enabled.load();
            gl.detach();
        });
    EXPECT_TRUE (processor.getPeakCache().enabled.load());
    editor.reset();
    EXPECT_FALSE (enabledAtDetach);
    EXPECT_FALSE (processor.getPeakCache().enabled.load());

    const auto lines = log.lines();
    juce::StringArray editorLines;
    for (const auto& line : lines)
        if (line.contains ("EDITOR: ~PluginEditor") || line.contains ("EDITOR: openGLContext"))
            editorLines.add (line.fromFirstOccurrenceOf ("EDITOR: ", true, false));
    EXPECT_EQ (editorLines, juce::StringArray ({ "EDITOR: ~PluginEditor ENTER",
                                                 "EDITOR: openGLContext.detach() begin (watchdog armed 4000ms)",
                                                 "EDITOR: openGLContext.detach() done" }));
    EXPECT_FALSE (log.contains ("still blocked"));
}

TEST_F (EditorFixture, OneHeartbeatEveryThreeSecondsWithTwoWindowsOpen)
{
    clock = 0xC0000000u;
    const LogWatch log;
    auto first = open();
    auto second = open();
    for (int i = 0; i < 180; ++i) // 9 s of passes, both windows in each step
    {
        first->runPass();
        second->runPass();
        clock += 50;
    }
    EXPECT_EQ (log.countLinesContaining ("EDITOR: msg-thread heartbeat"), 3);
}

TEST_F (EditorFixture, ResizesSaveTheWindowSizeHalfASecondAfterTheLastOrWhenTheWindowCloses)
{
    // The settings file is the whole test process's: a window of an earlier test may have saved its size there,
    // and the processor read it. This test starts with no size stored.
    engine::settingsFile().removeValue ("uiWindowW");
    engine::settingsFile().removeValue ("uiWindowH");
    engine::settingsFile().save();
    processor.setStoredWindowSize (0, 0);
    auto editor = open();
    for (int w = 1100; w < 1200; w += 20)
    {
        editor->setSize (w, 990);
        passFor (*editor, 100);
    }
    EXPECT_EQ (processor.getSettingsMirror().uiWindowW, 0);
    passFor (*editor, 450);
    EXPECT_EQ (processor.getSettingsMirror().uiWindowW, 1180);
    EXPECT_EQ (processor.getSettingsMirror().uiWindowH, 990);
    engine::settingsFile().reload();
    EXPECT_EQ (engine::settingsFile().getInt ("uiWindowW", 0), 1180);

    // A window closed right after its last resize keeps that size too.
    editor->setSize (1250, 1000);
    passFor (*editor, 100);
    editor.reset();
    EXPECT_EQ (processor.getSettingsMirror().uiWindowW, 1250);
    engine::settingsFile().reload();
    EXPECT_EQ (engine::settingsFile().getInt ("uiWindowH", 0), 1000);
    engine::settingsFile().removeValue ("uiWindowW");
    engine::settingsFile().removeValue ("uiWindowH");
    engine::settingsFile().save();
}

TEST_F (EditorFixture, NoTempoNoticeWhenTheLaneMatchesAndTheDiskNoticeOncePerEpisode)
{
    {
        auto& tempo = processor.getSessionTempo();
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        tempo.tempoMap = { { 0, 120.0 }, { 11520, 96.0 } };
        tempo.currentTempoMap = tempo.tempoMap;
        tempo.ownSpans = { { 0, 23040 } };
        tempo.hasOwnMap = true;
    }
    juce::AudioPlayHead::PositionInfo position;
    position.setBpm (120.0);
    position.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 });
    publishHostSnapshot (processor.getCaptureStatus(), juce::Optional<juce::AudioPlayHead::PositionInfo> (position));

    auto editor = open();
    // The session's own map is what the lane recorded unless a peer's map composes a different one: no notice.
    passFor (*editor, 2100);
    EXPECT_TRUE (toastTitles (*editor).empty());

    processor.getCaptureStatus().takesNotPersisted.store (2);
    processor.getCaptureStatus().takesPersisted.store (5);
    passFor (*editor, 1100);
    passFor (*editor, 1100);
    const auto titles = toastTitles (*editor);
    EXPECT_EQ (std::count (titles.begin(), titles.end(), "Takes are not being saved to disk"), 1);
    // Closing while the toast still slides and fades in.
    editor.reset();
}

TEST (TempoNoticeMetre, InThreeFourTheMismatchNamesBarFive)
{
    editor::TempoWarnings warnings;
    const auto comparison = editor::compareLaneTempo ({ { 11520, 23040 } }, { { 0, 120.0 } }, { { 0, 96.0 } });
    ASSERT_TRUE (comparison.mismatch);
    const auto body = warnings.checkSession (comparison.mismatch, comparison.firstTick, comparison.sessionBpm, 3, 4);
    ASSERT_TRUE (body.has_value());
    EXPECT_TRUE (body->startsWith ("Session tempo near bar 5 is 96 BPM.")) << *body;
}

// Runs the body with the process's standard error going to a file, and returns what was written there.
juce::String captureStderr (const std::function<void()>& body)
{
    const TempDir dir ("tavorine-stderr");
    const auto file = dir / "stderr.txt";
    std::fflush (stderr);
    const int saved = ::dup (2);
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2 (fd, 2);
    ::close (fd);
    body();
    std::fflush (stderr);
    ::dup2 (saved, 2);
    ::close (saved);
    return file.loadFileAsString();
}

constexpr const char* kChildFinished = "STUCK-DETACH-CHILD: the window closed and the process lives on";

// Run only as the child of the test below: a process that ends inside the destructor must not pass for one
// that lived through it.
TEST_F (EditorFixture, DISABLED_StuckDetachChild)
{
    const LogWatch log;
    auto editor = open (
        [] (juce::OpenGLContext& gl)
        {
            std::this_thread::sleep_for (std::chrono::seconds (5));
            gl.detach();
        });
    editor.reset();
    EXPECT_EQ (log.countLinesContaining (GLDetachWatchdog::hangLogLine), 1);
    EXPECT_TRUE (log.contains ("EDITOR: openGLContext.detach() done"));
    for (const auto* banned : { "AMD", "wgl", "force-terminating" })
        EXPECT_FALSE (log.contains (banned)) << banned;
    std::printf ("%s\n", kChildFinished);
    std::fflush (stdout);
}

TEST (StuckDetach, IsReportedOnceAndTheWindowStillClosesWithTheProcessAlive)
{
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const auto child = runProcess ({ self.getFullPathName(), "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=EditorFixture.DISABLED_StuckDetachChild" },
                                   60000);
    ASSERT_TRUE (child.finished) << child.output;
    EXPECT_EQ (child.exitCode, 0) << child.output;
    EXPECT_TRUE (child.output.contains (kChildFinished)) << child.output;
    EXPECT_EQ (child.output.indexOf (GLDetachWatchdog::hangStderrLine),
               child.output.lastIndexOf (GLDetachWatchdog::hangStderrLine));
    EXPECT_TRUE (child.output.contains (GLDetachWatchdog::hangStderrLine)) << child.output;
    EXPECT_TRUE (child.output.contains ("[  PASSED  ] 1 test")) << child.output;
    for (const auto* banned : { "AMD", "wgl", "force-terminating" })
        EXPECT_FALSE (child.output.contains (banned)) << banned;
}

TEST (GLDetachWatchdog, SilentWhenTheDetachReturnsInTime)
{
    const LogWatch log;
    const auto errors = captureStderr (
        []
        {
            GLDetachWatchdog watchdog (200);
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
            watchdog.markDone();
        });
    EXPECT_TRUE (errors.isEmpty());
    EXPECT_FALSE (log.contains ("still blocked"));
}

TEST_F (EditorFixture, ClosingDuringAnOfflineRenderOrWithAbsurdSavedSizesIsHarmless)
{
    {
        auto editor = open();
        processor.setNonRealtime (true);
        passFor (*editor, 200);
    }
    processor.setNonRealtime (false);
    for (const auto& [w, h] : { std::pair<int, int> { -5, 0 }, { 300, 10000 }, { 2147483647, -2147483647 } })
    {
        processor.setStoredWindowSize (w, h);
        auto editor = open();
        EXPECT_GE (editor->getWidth(), 480);
        EXPECT_LE (editor->getHeight(), 8192);
        editor->setSize (0, 0);
        passFor (*editor, 600);
    }
    processor.setStoredWindowSize (300, 10000);
    EXPECT_EQ (open()->getBounds(), juce::Rectangle<int> (0, 0, 480, 8192));
}

// Input that a round trip on the window's X connection read into Xlib's queue reaches the window without waiting
// for more input to arrive.
struct PressCounter : juce::Component
{
    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colours::black);
        ++paints;
    }
    void mouseDown (const juce::MouseEvent&) override { ++presses; }
    int paints = 0, presses = 0;
};

TEST (QueuedInputDrain, AClickReadIntoXlibsQueueByARoundTripIsDispatched)
{
    if (! displayReady())
        GTEST_SKIP() << "no X server for a window";
    PressCounter target;
    target.setBounds (20, 20, 120, 80);
    target.addToDesktop (0);
    target.setVisible (true);
    // Shown and drawn: no paint of its own wakes the connection later.
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return target.paints > 0;
        }));
    pumpMessages();
    const editor::QueuedInputDrain drain;

    ASSERT_TRUE (sendSyntheticClick ((unsigned long) (juce::pointer_sized_uint) target.getWindowHandle(), 30, 30));
    // A round trip on JUCE's connection, as its pointer poll makes from a timer: the reply comes after the click,
    // so the click is read into Xlib's queue with it and the socket has nothing more to say.
    juce::Desktop::getMousePosition();
    EXPECT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return target.presses == 1;
        }))
        << "the click stayed in Xlib's queue";
}
} // namespace
} // namespace kestrove::rewrite::testing
