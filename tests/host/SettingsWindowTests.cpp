// The settings dialog in the module's real window, pressed through the X server as a person would press it:
// every setting the dialog writes is read back by a new host process, a slider writes once, on release, an
// unchanged value writes nothing, and a settings folder that cannot be written shows the banner with the
// store's text until "Retry save" succeeds after the repair.
//
// Where to press comes from a twin of the module's editor built in this process on the same settings: both lay
// out the same code with the same fonts at the same size, and the test checks that the sizes agree.

#include "editor/PluginEditor.h"
#include "editor/settings/SettingsSnapshotSource.h"
#include "editor/window/EditorLayout.h"
#include "editor/window/EditorSize.h"
#include "engine/chunks/RecentSessionList.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "engine/playback/PeerSlotTable.h"
#include "engine/wire/WireProtocol.h"
#include "host/BodyLab.h"
#include "host/ChooserStandIn.h"
#include "host/CodePair.h"
#include "host/EditorHost.h"
#include "host/WindowLab.h"
#include "housekeeping/HousekeepingTestSupport.h"
#include "housekeeping/SignalChild.h"
#include "housekeeping/UpdateChecker.h"
#include "housekeeping/UsageReporting.h"
#include "plugin/PluginProcessor.h"
#include "support/BrokerStandIn.h"
#include "support/CloudStandIn.h"
#include "support/LoopbackForwarder.h"
#include "support/ScriptedShellSources.h"
#include "support/SessionLab.h"
#include "support/SmallDisk.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"
#include "support/WaitUntil.h"
#include "tokens/Tokens.h"

#include <future>
#include <limits>
#include <optional>

#include <sys/stat.h>

namespace kestrove::rewrite::testing
{
namespace
{
namespace windowKeys = engine::settings_keys;
using shell::settings_tabs::SyncTab;

// Enough wheel notches to scroll any settings page to its end.
constexpr int kNotchesToTheEnd = 60;
constexpr int kAudioTab = 0, kCacheTab = 1, kNetworkTab = 2, kDisplayTab = 3, kThemeTab = 4, kAboutTab = 6;

// The host's --act steps, each a pause after the one before; the pause lets the module take the input and
// repaint before the next.
class Steps
{
public:
    static constexpr int pause = 250;

    int add (const juce::String& step, int delayMs = pause)
    {
        items.add (juce::String (delayMs) + " " + step);
        return items.size() - 1;
    }
    int click (juce::Point<int> p, int delayMs = pause) { return add ("click " + xy (p), delayMs); }
    int move (juce::Point<int> p) { return add ("move " + xy (p)); }
    // Holds the steps after it until the window at the screen's corner shows its shell, not the splash cover.
    int awaitShell() { return add (shellShownAwait(), 0); }
    // Holds them until the settings dialog is drawn, so that a press meant for it does not land behind it.
    int awaitDialog() { return add (settingsShownAwait(), 0); }
    int wheelToTheEnd (juce::Point<int> p) { return add ("wheel " + xy (p) + " " + juce::String (kNotchesToTheEnd)); }
    // The settings file's writes since the previous count.
    int writes() { return add ("writes"); }
    // The same count, taken once the file was written `expected` times (or the host's wait ran out): the module
    // may take the input a while after a loaded machine delivered it.
    int awaitWrites (int expected) { return add ("await-writes " + juce::String (expected)); }

    juce::String text() const { return items.joinIntoString ("; "); }
    const juce::StringArray& list() const { return items; }

    // The result a step printed.
    static juce::String result (const HostRun& run, int step, const char* verb)
    {
        auto facts = run.result.keyValues();
        return facts["editor.0.act." + juce::String (step) + "." + verb];
    }

private:
    static juce::String xy (juce::Point<int> p) { return juce::String (p.x) + " " + juce::String (p.y); }
    juce::StringArray items;
};

// The module's editor, built here on the same settings file, for where its controls are.
class TwinEditor
{
public:
    TwinEditor()
    {
        PluginEditor::Seams seams;
        seams.counter = [] { return 0x40000000u; };
        seams.sources = std::make_unique<ScriptedShellSources>();
        seams.startTimer = false;
        editor = std::make_unique<PluginEditor> (processor, std::move (seams));
        editor->setSettingsOpen (true);
    }
    ~TwinEditor()
    {
        editor.reset();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    shell::SettingsDialog& dialog() { return editor->getSettingsDialog(); }
    juce::Rectangle<int> areaOf (juce::Component& c) { return editor->getLocalArea (&c, c.getLocalBounds()); }
    juce::Point<int> settingsButton() { return areaOf (editor->getHeader().settingsButton).getCentre(); }

    // Clicks the tab's sidebar button.
    void showTab (Steps& steps, int index)
    {
        for (auto& b : dialog().tabButtons)
            if (b->tabIndex == index)
                steps.click (areaOf (*b).getCentre());
        dialog().selectTab (index);
        scrolledToTheEnd = false;
    }

    // Where the control is on the shown page: on its first screen, or once the page is scrolled to its end.
    juce::Rectangle<int> reach (Steps& steps, juce::Component& control)
    {
        auto& page = dialog().page;
        const auto pageArea = areaOf (page);
        if (! pageArea.contains (areaOf (control)) && ! scrolledToTheEnd)
        {
            steps.wheelToTheEnd (pageArea.getCentre());
            page.setViewPosition (0, page.getViewedComponent()->getHeight()); // clamped to the end, as the wheel
            scrolledToTheEnd = true;
        }
        const auto area = areaOf (control);
        EXPECT_TRUE (pageArea.contains (area)) << "not on the page at its top or end: " << area.toString();
        return area;
    }

    juce::Point<int> click (Steps& steps, juce::Component& control)
    {
        const auto at = reach (steps, control).getCentre();
        steps.click (at);
        return at;
    }

    PluginProcessor processor { false };
    std::unique_ptr<PluginEditor> editor;

private:
    bool scrolledToTheEnd = false;
};

// A point on a slider's track and the value the slider takes there, as it computes it from the pointer.
struct TrackPoint
{
    juce::Point<int> at;
    float value;
};

TrackPoint trackPoint (const juce::Rectangle<int>& sliderArea, const widgets::KSSliderField& slider, float fraction)
{
    const int track = sliderArea.getWidth() - widgets::KSSliderField::kTrackReserve;
    const int x = juce::roundToInt ((float) track * fraction);
    const float min = slider.getMinimum(), max = slider.getMaximum();
    return { { sliderArea.getX() + x, sliderArea.getCentreY() },
             min + (max - min) * juce::jlimit (0.0f, 1.0f, (float) x / (float) juce::jmax (1, track)) };
}

// What a new host process reads from the settings file.
std::map<juce::String, juce::String> settingsOfANewHost (const juce::String& environment = {})
{
    const auto run = runProcess ({ "/bin/sh", "-c",
                                   environment + " '" + builtHostExecutable().getFullPathName() + "' --plugin '" +
                                       builtModuleBundle().getFullPathName() + "' --settings" });
    EXPECT_EQ (run.exitCode, 0) << run.output;
    std::map<juce::String, juce::String> values;
    for (const auto& [key, value] : run.keyValues())
        if (key.startsWith ("setting."))
            values[key.fromFirstOccurrenceOf (".", false, false)] = value;
    return values;
}

const juce::StringArray touchedKeys { windowKeys::silenceGateEnabled,
                                      windowKeys::losslessEnabled,
                                      windowKeys::streamerMode,
                                      windowKeys::requireJoinApproval,
                                      windowKeys::lanAutoConnectEnabled,
                                      windowKeys::midiDragWholeStream,
                                      windowKeys::reduceMotion,
                                      windowKeys::crashReportUploadConsent,
                                      windowKeys::usageMetricsConsent,
                                      windowKeys::themeId,
                                      windowKeys::crossfadeMs,
                                      windowKeys::cacheMaxMB,
                                      windowKeys::uploadThrottleKBps,
                                      windowKeys::displayName,
                                      windowKeys::uiScale,
                                      windowKeys::uiWindowW,
                                      windowKeys::uiWindowH };

TEST (SettingsWindow, EachControlWritesItsKeyForANewHostSlidersOnReleaseAndUnchangedValuesNot)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const SavedSettings settings ({ { windowKeys::firstRunTourSeen, true } }, touchedKeys);
    const auto before = settingsOfANewHost();
    ASSERT_EQ (before.at (windowKeys::themeId), "8");

    TwinEditor twin;
    auto& d = twin.dialog();
    Steps steps;
    steps.awaitShell();
    steps.click (twin.settingsButton(), 0);
    steps.awaitDialog();

    // Audio: two switches, then the crossfade slider dragged across values and let go at the middle.
    twin.showTab (steps, kAudioTab);
    twin.click (steps, d.audioTab->silenceGateToggle);
    twin.click (steps, d.audioTab->flacStreamingToggle);
    const auto crossfadeArea = twin.reach (steps, d.audioTab->crossfadeSlider);
    const auto crossfadeAt = [&] (float f) { return trackPoint (crossfadeArea, d.audioTab->crossfadeSlider, f); };
    steps.writes();
    steps.move (crossfadeAt (0.2f).at);
    steps.add ("press");
    steps.move (crossfadeAt (0.4f).at);
    steps.move (crossfadeAt (0.8f).at);
    const int duringDrag = steps.writes();
    const auto crossfade = crossfadeAt (0.5f);
    steps.move (crossfade.at);
    steps.add ("release");
    const int afterRelease = steps.awaitWrites (1);

    twin.showTab (steps, kCacheTab);
    const auto cacheArea = twin.reach (steps, d.cacheTab->maxSizeSlider);
    const auto cache = trackPoint (cacheArea, d.cacheTab->maxSizeSlider, 0.3f);
    steps.click (cache.at);

    twin.showTab (steps, kNetworkTab);
    const auto uploadArea = twin.reach (steps, d.networkTab->uploadSlider);
    const auto upload = trackPoint (uploadArea, d.networkTab->uploadSlider, 0.25f);
    steps.click (upload.at);
    const auto nameAt = twin.click (steps, d.networkTab->nameCell.editor);
    steps.add ("key Control_L+a");
    steps.add ("type Nightowl");
    steps.add ("key Return");

    // Approval before streamer mode, which forces approval on and its switch off.
    twin.showTab (steps, kDisplayTab);
    for (const int s : { SyncTab::reduceMotionSwitch, SyncTab::requireApprovalSwitch, SyncTab::lanDiscoverySwitch,
                         SyncTab::midiWholeStreamSwitch, SyncTab::streamerModeSwitch })
        twin.click (steps, d.syncTab->switches[(size_t) s]);

    twin.showTab (steps, kThemeTab);
    constexpr int mintCard = 4;
    const auto mintAt = twin.areaOf (*d.themeTab).getPosition() + d.themeTab->cardBounds (mintCard).getCentre();
    EXPECT_TRUE (twin.areaOf (d.page).contains (mintAt));
    steps.click (mintAt);

    twin.showTab (steps, kAboutTab);
    twin.click (steps, d.aboutTab->sendCrashReportsToggle);
    twin.click (steps, d.aboutTab->shareStatsToggle);

    // The same values once more: the theme in use, the crossfade where it was let go, the stored name.
    const int beforeUnchanged = steps.writes();
    twin.showTab (steps, kThemeTab);
    steps.click (mintAt);
    twin.showTab (steps, kAudioTab);
    steps.click (crossfade.at);
    twin.showTab (steps, kNetworkTab);
    twin.reach (steps, d.networkTab->nameCell.editor);
    steps.click (nameAt);
    steps.add ("key Control_L+a");
    steps.add ("type Nightowl");
    steps.add ("key Return");
    const int unchanged = steps.writes();

    // The scale last: the window grows with it, and every position above is for the unscaled window.
    twin.showTab (steps, kDisplayTab);
    const auto scaleArea = twin.reach (steps, d.syncTab->scaleSlider);
    const auto scale = trackPoint (scaleArea, d.syncTab->scaleSlider, 0.5f);
    steps.click (scale.at);
    const int afterScale = steps.awaitWrites (1); // also keeps the window open while the module takes the click
    const int twinWidth = twin.editor->getWidth(), twinHeight = twin.editor->getHeight();

    const auto run = runEditorHost (x, { "--editor-ms", "1000", "--act", steps.text() });
    ASSERT_TRUE (run.result.finished) << run.result.output;
    EXPECT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
    auto facts = run.result.keyValues();
    ASSERT_EQ (facts["editor.0.width"], juce::String (twinWidth)) << "the twin's layout is not the module's";
    ASSERT_EQ (facts["editor.0.height"], juce::String (twinHeight)) << "the twin's layout is not the module's";

    EXPECT_EQ (Steps::result (run, duringDrag, "writes"), "0") << "written while dragging";
    EXPECT_EQ (Steps::result (run, afterRelease, "await-writes"), "1") << "not written once on release";
    EXPECT_EQ (Steps::result (run, unchanged, "writes"), "0") << "an unchanged value was written";
    EXPECT_NE (Steps::result (run, beforeUnchanged, "writes"), "0");
    EXPECT_EQ (Steps::result (run, afterScale, "await-writes"), "1") << "the scale is written at its step";

    const auto after = settingsOfANewHost();
    for (const auto* key :
         { windowKeys::silenceGateEnabled, windowKeys::losslessEnabled, windowKeys::streamerMode,
           windowKeys::requireJoinApproval, windowKeys::lanAutoConnectEnabled, windowKeys::midiDragWholeStream,
           windowKeys::reduceMotion, windowKeys::crashReportUploadConsent, windowKeys::usageMetricsConsent })
        EXPECT_NE (after.at (key), before.at (key)) << key << " not flipped by its switch";
    EXPECT_NEAR (after.at (windowKeys::crossfadeMs).getDoubleValue(), engine::clampCrossfadeMs (crossfade.value),
                 1.0e-3);
    EXPECT_EQ (after.at (windowKeys::cacheMaxMB).getIntValue(),
               engine::clampCacheMaxMb (juce::roundToInt (cache.value)));
    EXPECT_EQ (after.at (windowKeys::uploadThrottleKBps).getIntValue(),
               engine::normaliseUploadThrottleKBps (juce::roundToInt (upload.value)));
    EXPECT_EQ (after.at (windowKeys::displayName), "Nightowl");
    EXPECT_EQ (after.at (windowKeys::themeId), juce::String ((int) tokens::kThemeTable[mintCard].id));
    EXPECT_EQ (after.at (windowKeys::uiScale).getDoubleValue(),
               engine::normaliseUiScale (juce::roundToInt (scale.value) / 100.0));
    for (const auto* key : { windowKeys::crossfadeMs, windowKeys::cacheMaxMB, windowKeys::uploadThrottleKBps,
                             windowKeys::displayName, windowKeys::themeId, windowKeys::uiScale })
        EXPECT_NE (after.at (key), before.at (key)) << key << " was already at the value the test sets";
}

// How many pixels of `area` differ clearly between the two pictures (a stroke of text, not its antialiasing).
int differingPixels (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
            if (std::abs (p.getRed() - q.getRed()) + std::abs (p.getGreen() - q.getGreen()) +
                    std::abs (p.getBlue() - q.getBlue()) >
                120)
                ++count;
        }
    return count;
}

TEST (SettingsWindow, UnwritableFolderShowsTheBannerWithTheStoresTextAndRetryClearsItAfterTheRepair)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const TempDir base ("tavorine-settings-window");
    const auto folder = base / "settings", aside = base / "settings-aside";
    const auto file = folder.getChildFile ("Tavorine.settings");
    const auto environment = "TAVORINE_SETTINGS_DIR='" + folder.getFullPathName() + "'";
    // The module's store, as it opens it: the folder still sound.
    ASSERT_TRUE (folder.createDirectory());
    auto store = engine::SettingsFile::open (file);
    engine::writeSetting (*store, engine::bool_settings::firstRunTourSeen, true);
    ASSERT_TRUE (store->save());

    const auto captures = captureFolder ("settings-banner");
    captures.deleteRecursively();
    const auto broken = base / "broken", repaired = base / "repaired";
    TwinEditor twin;
    auto& d = twin.dialog();
    Steps steps;
    steps.awaitShell();
    steps.click (twin.settingsButton(), 0);
    steps.awaitDialog();
    twin.showTab (steps, kAudioTab);
    steps.add ("capture open.png");
    steps.add ("await " + broken.getFullPathName());
    twin.click (steps, d.audioTab->flacStreamingToggle);
    auto withBanner = editor::buildSettingsSnapshot (twin.processor, engine::settingsFile());
    withBanner.settingsSaved = false;
    d.refreshFromSnapshot (withBanner, true);
    ASSERT_TRUE (d.retrySaveButton.isVisible());
    const auto retryArea = twin.areaOf (d.retrySaveButton);
    const auto retryAt = retryArea.getCentre();
    // Right of the banner's text, left of its buttons: the banner's tint, and the card's surface once it is gone.
    const auto card = d.cardBounds();
    const juce::Point<int> probe { retryArea.getX() - 6, card.getY() + 30 };
    const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
    const auto bannerTint = t.surface2.overlaidWith (t.danger.withAlpha (0.14f));
    const auto awaitProbe = [&] (juce::Colour c) {
        return "await-pixel " + juce::String (probe.x) + " " + juce::String (probe.y) + " " + c.toDisplayString (false);
    };
    steps.add (awaitProbe (bannerTint));
    steps.add ("capture banner.png");
    steps.add ("await " + repaired.getFullPathName());
    steps.click (retryAt);
    steps.add (awaitProbe (t.surface2));
    steps.add ("capture cleared.png");

    auto host = std::async (std::launch::async,
                            [&]
                            {
                                return runEditorHost (x,
                                                      { "--editor-ms", "1000", "--capture-dir",
                                                        captures.getFullPathName(), "--act", steps.text() },
                                                      240000, environment);
                            });
    const auto hostStillRunning = [&] { return host.wait_for (std::chrono::seconds (0)) != std::future_status::ready; };
    const auto waitFor = [&] (const juce::File& capture)
    {
        return waitUntil ([&] { return capture.existsAsFile() || ! hostStillRunning(); }, 120000) &&
               capture.existsAsFile();
    };

    // A file where the settings folder should be.
    const bool opened = waitFor (captures.getChildFile ("open.png"));
    if (opened)
    {
        EXPECT_TRUE (folder.moveFileTo (aside));
        EXPECT_TRUE (folder.replaceWithText ("not a folder"));
        EXPECT_TRUE (broken.replaceWithText ({}));
    }
    const bool bannerShown = opened && waitFor (captures.getChildFile ("banner.png"));
    if (bannerShown)
    {
        EXPECT_TRUE (folder.deleteFile());
        EXPECT_TRUE (aside.moveFileTo (folder));
        EXPECT_TRUE (repaired.replaceWithText ({}));
    }
    const auto run = host.get();
    ASSERT_TRUE (opened && bannerShown) << run.result.output << run.stderrText;
    ASSERT_TRUE (run.result.finished) << run.result.output;
    EXPECT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;

    // What the module's store says of the same failure (for a key of its own, so that its exit save adds nothing
    // the module would not have written).
    ASSERT_TRUE (folder.moveFileTo (aside));
    ASSERT_TRUE (folder.replaceWithText ("not a folder"));
    store->setValue ("settingsWindowTestProbe", true);
    EXPECT_FALSE (store->save());
    const auto storeText = store->getStatusText();
    ASSERT_TRUE (folder.deleteFile());
    ASSERT_TRUE (aside.moveFileTo (folder));
    ASSERT_TRUE (storeText.isNotEmpty());

    const auto banner = loadPng (captures.getChildFile ("banner.png"));
    const auto cleared = loadPng (captures.getChildFile ("cleared.png"));
    ASSERT_TRUE (banner.isValid() && cleared.isValid());
    EXPECT_TRUE (pixelIs (banner, probe.x, probe.y, bannerTint, 8));
    EXPECT_TRUE (pixelIs (cleared, probe.x, probe.y, t.surface2, 8));

    // The banner's text is the store's: the capture matches the twin showing that text, not another one.
    const juce::Rectangle<int> textArea { card.getX() + 252, card.getY() + 30,
                                          retryArea.getX() - (card.getX() + 240) - 22, 30 };
    ASSERT_EQ (twin.areaOf (d).getPosition(), juce::Point<int>()); // the dialog's pixels are the window's
    withBanner.settingsSaved = false;
    const auto rendered = [&] (const juce::String& text)
    {
        withBanner.settingsSaveError = text;
        d.refreshFromSnapshot (withBanner, true);
        juce::Image image (juce::Image::RGB, d.getWidth(), d.getHeight(), true);
        juce::Graphics g (image);
        g.reduceClipRegion (textArea);
        d.paintEntireComponent (g, false);
        return image;
    };
    const int withStoreText = differingPixels (banner, rendered (storeText), textArea);
    const int withOtherText = differingPixels (banner, rendered ("Settings could not be saved to disk."), textArea);
    EXPECT_LT (withStoreText * 4, withOtherText) << withStoreText << " vs " << withOtherText;

    // The retried save wrote the switch's change.
    EXPECT_EQ (settingsOfANewHost (environment).at (windowKeys::losslessEnabled), "true");
}

// "Change…" on the Cache tab, onto a folder (a small disk of its own) that has room for one of the cache's projects but
// not the other: a move that took what fits would split the cache, the instance reading only the new folder. Nothing
// moves, the instance stays on its folder, and the folder row says which project could not move, by the name of its
// session.
TEST (SettingsWindow, ACacheMoveOntoAFolderTooSmallForEveryProjectMovesNothingAndNamesWhatCouldNot)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    constexpr int diskPages = 16;
    SmallDisk disk (diskPages);
    if (! disk.mounted())
        GTEST_SKIP() << disk.whyNot();
    const TempDir base ("tavorine-cache-move-window");
    const auto folder = base / "settings";
    ASSERT_TRUE (folder.createDirectory());
    {
        auto store = engine::SettingsFile::open (folder.getChildFile ("Tavorine.settings"));
        engine::writeSetting (*store, engine::bool_settings::firstRunTourSeen, true);
        ASSERT_TRUE (store->save());
    }
    // The cache as earlier sessions left it: a session's project larger than the disk, and a small one.
    const auto root = folder.getChildFile ("cache");
    const auto large = juce::Uuid().toDashedString(), small = juce::Uuid().toDashedString();
    juce::MemoryBlock takeBytes ((std::size_t) (4 * diskPages * SmallDisk::pageBytes()), true);
    for (const auto& id : { large, small })
        ASSERT_TRUE (root.getChildFile (id + "/self").createDirectory());
    ASSERT_TRUE (
        root.getChildFile (large + "/self/take.kschunk").replaceWithData (takeBytes.getData(), takeBytes.getSize()));
    ASSERT_TRUE (root.getChildFile (small + "/self/take.kschunk").replaceWithText ("a short take"));
    {
        RecentSessionList recent;
        recent.file = folder.getChildFile ("Tavorine.recentsessions.json");
        RecentSessionList::PendingChange change;
        change.entry.sessionId = "session-tuesday";
        change.entry.label = "Tuesday jam";
        change.entry.projectId = large;
        const std::lock_guard<std::mutex> lock (recent.mutex);
        recent.put (change);
        ASSERT_TRUE (recent.save ({}) || recent.file.existsAsFile());
    }
    const auto filesUnder = [] (const juce::File& dir)
    {
        std::map<juce::String, juce::String> files;
        for (const auto& f : dir.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
            files[f.getRelativePathFrom (dir)] = juce::SHA256 (f).toHexString();
        return files;
    };
    const auto before = filesUnder (root);

    const auto captures = captureFolder ("settings-cache-move");
    captures.deleteRecursively();
    window_lab::ChooserStandIn chooser (base.path());
    chooser.answerWith (disk.path());
    const auto refused = base / "refused";
    TwinEditor twin;
    auto& d = twin.dialog();
    Steps steps;
    steps.awaitShell();
    steps.click (twin.settingsButton(), 0);
    steps.awaitDialog();
    twin.showTab (steps, kCacheTab);
    steps.add ("capture open.png");
    twin.click (steps, d.cacheTab->changeButton);
    steps.add ("await " + refused.getFullPathName());

    // The row under the folder as the twin draws it with the refusal's sentence, with the one of a move that went
    // ahead without the project, and with the help it showed before.
    const auto expected = "Cache unchanged: \"Tuesday jam\" could not be moved to that folder (it may be full or "
                          "read-only), so nothing was moved. Every project is still in the current folder.";
    auto snapshot = editor::buildSettingsSnapshot (twin.processor, engine::settingsFile());
    const auto rendered = [&] (const juce::String& hint)
    {
        snapshot.cacheFolderHint = hint;
        d.refreshFromSnapshot (snapshot, true);
        juce::Image image (juce::Image::RGB, d.getWidth(), d.getHeight(), true);
        juce::Graphics g (image);
        d.paintEntireComponent (g, false);
        return image;
    };
    const auto earlier = rendered ({});
    const auto splitMove =
        rendered ("Folder changed, but 1 cache folder could not be moved. They are still in the old location.");
    const auto right = rendered (expected);
    auto* row = d.cacheTab->folderRow;
    ASSERT_NE (row, nullptr);
    const auto rowArea = twin.areaOf (*row);
    // The row's left column: its label over the help, away from the folder's path.
    const auto helpArea = rowArea.withWidth (shell::Field::labelColumnWidth);
    ASSERT_EQ (twin.areaOf (d).getPosition(), juce::Point<int>());

    // The log says the move was refused before the window repaints, which a loaded machine can hold back for
    // seconds: the capture waits for a point the refusal's letters cover and neither other help does.
    const auto helpColour = tokens::tokensForTheme (tokens::kDefaultTheme).textFaint;
    const auto apart = [] (juce::Colour p, juce::Colour q)
    {
        return std::abs (p.getRed() - q.getRed()) + std::abs (p.getGreen() - q.getGreen()) +
               std::abs (p.getBlue() - q.getBlue());
    };
    std::optional<juce::Point<int>> letter;
    for (int y = helpArea.getY(); y < helpArea.getBottom() && ! letter; ++y)
        for (int x = helpArea.getX(); x < helpArea.getRight() && ! letter; ++x)
            if (apart (right.getPixelAt (x, y), helpColour) <= 6 &&
                apart (earlier.getPixelAt (x, y), helpColour) > 120 &&
                apart (splitMove.getPixelAt (x, y), helpColour) > 120)
                letter = juce::Point<int> (x, y);
    ASSERT_TRUE (letter.has_value());
    steps.add ("await-pixel " + juce::String (letter->x) + " " + juce::String (letter->y) + " " +
               helpColour.toDisplayString (false));
    steps.add ("capture refused.png");

    const auto environment = "TAVORINE_SETTINGS_DIR='" + folder.getFullPathName() + "' PATH='" + chooser.path() + "'";
    auto host = std::async (std::launch::async,
                            [&]
                            {
                                return runEditorHost (x,
                                                      { "--editor-ms", "1000", "--capture-dir",
                                                        captures.getFullPathName(), "--act", steps.text() },
                                                      240000, environment);
                            });
    const auto log = folder.getChildFile ("diagnostics.log");
    const bool told = waitUntil (
        [&]
        {
            return log.loadFileAsString().contains ("CACHE: the cache folder stays at") ||
                   host.wait_for (std::chrono::seconds (0)) == std::future_status::ready;
        },
        180000);
    refused.replaceWithText ({});
    const auto run = host.get();
    ASSERT_TRUE (run.result.finished) << run.result.output;
    EXPECT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
    ASSERT_TRUE (told && log.loadFileAsString().contains ("CACHE: the cache folder stays at"))
        << log.loadFileAsString().getLastCharacters (4000) << run.result.output;
    EXPECT_EQ (chooser.questionsNoted(), 1);

    // Every project is where it was, whole; the disk holds nothing of them; the instance never took the new folder.
    const auto after = filesUnder (root);
    for (const auto& [path, hash] : before)
        EXPECT_TRUE (after.count (path) > 0 && after.at (path) == hash) << path;
    EXPECT_EQ (disk.path().findChildFiles (juce::File::findFiles | juce::File::findDirectories, false, "*").size(), 0);
    EXPECT_EQ (settingsOfANewHost (environment)["cacheFolder"], "");

    // The row under the folder says which project could not move: the capture matches the twin showing that
    // sentence, not the one of a move that went ahead without it.
    const auto shot = loadPng (captures.getChildFile ("refused.png"));
    ASSERT_TRUE (shot.isValid());
    const int withExpected = differingPixels (shot, right, helpArea);
    const int withSplitMove = differingPixels (shot, splitMove, helpArea);
    EXPECT_LT (withExpected * 4, withSplitMove) << withExpected << " vs " << withSplitMove;
}

// The theme chosen by pressing its card in the module's window reaches the running instance: the host closes the
// window and opens a new one on the same instance, and that window comes up in the chosen theme. Each window
// takes the same steps; the first step captures the window as it opened, so the second window's capture shows
// what it took from the instance before anything was pressed in it.
TEST (SettingsWindow, AThemeChosenInTheWindowComesBackInAWindowReopenedOnTheSameInstance)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const SavedSettings settings ({ { windowKeys::firstRunTourSeen, true } }, touchedKeys);
    const auto captures = captureFolder ("settings-reopen");
    captures.deleteRecursively();

    TwinEditor twin;
    auto& d = twin.dialog();
    Steps steps;
    constexpr int mintCard = 4;
    // Both windows take these steps, the first in the default theme and the second in the chosen one: the first
    // step waits for the header's hairline in either, which neither theme's splash cover shows.
    const auto& first = tokens::tokensForTheme (tokens::kDefaultTheme);
    const auto& chosen = tokens::tokensForTheme (tokens::kThemeTable[mintCard].id);
    const auto hairline = shellShownAwait();
    const auto hairlineColour = first.surface4.toDisplayString (false);
    ASSERT_TRUE (hairline.contains (" " + hairlineColour + " "));
    steps.add (hairline.replace (hairlineColour, hairlineColour + "," + chosen.surface4.toDisplayString (false)), 0);
    steps.add ("capture opened.png", 0);
    steps.click (twin.settingsButton());
    twin.showTab (steps, kThemeTab);
    const auto mintAt = twin.areaOf (*d.themeTab).getPosition() + d.themeTab->cardBounds (mintCard).getCentre();
    steps.click (mintAt);
    steps.writes(); // keeps the window open while the module takes the click

    const auto run = runEditorHost (x, { "--editor-cycles", "2", "--editor-ms", "1000", "--capture-dir",
                                         captures.getFullPathName(), "--act", steps.text() });
    ASSERT_TRUE (run.result.finished) << run.result.output;
    EXPECT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
    auto facts = run.result.keyValues();
    ASSERT_EQ (facts["editor.1.width"], juce::String (twin.editor->getWidth())) << run.result.output;

    // The first window opened in the default theme (the settings hold none).
    const auto& before = tokens::tokensForTheme (tokens::ThemeId (8));
    const auto& mint = tokens::tokensForTheme (tokens::kThemeTable[mintCard].id);
    ASSERT_NE (before.surface1, mint.surface1);
    // The header's fill, left of everything drawn on it.
    const auto reopened = loadPng (captures.getChildFile ("opened.png"));
    EXPECT_TRUE (pixelIs (reopened, 4, 20, mint.surface1)) << "the reopened window is not in the chosen theme";
}

// The scale set on the Display tab's slider in the module's window reaches the running instance: a window
// closed and opened again on the same instance comes up at that scale. The header's fill is the probe: at the
// left edge, a little below where the unscaled header ends, the scaled header still covers the window.
TEST (SettingsWindow, AScaleSetInTheWindowComesBackInAWindowReopenedOnTheSameInstance)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const SavedSettings settings ({ { windowKeys::firstRunTourSeen, true } }, touchedKeys);
    const auto captures = captureFolder ("settings-reopen-scale");
    captures.deleteRecursively();

    TwinEditor twin;
    auto& d = twin.dialog();
    Steps steps;
    // Both windows take these steps, the first at scale 1 and the second at the chosen scale, in one theme: the
    // first step waits for the header where the hairline is in the first window and the scaled header's fill is
    // in the second. The fill is within 4 per channel of the splash cover: the tolerance is 1.
    const auto& t = tokens::tokensForTheme (tokens::ThemeId (8));
    steps.add ("await-pixel " + juce::String (editor::kDefaultWidth / 2) + " " +
                   juce::String (editor::kHeaderHeight - 1) + " " + t.surface4.toDisplayString (false) + "," +
                   t.surface1.toDisplayString (false) + " 1",
               0);
    steps.add ("capture opened.png", 0);
    steps.click (twin.settingsButton());
    twin.showTab (steps, kDisplayTab);
    const auto scaleArea = twin.reach (steps, d.syncTab->scaleSlider);
    const auto chosen = trackPoint (scaleArea, d.syncTab->scaleSlider, 0.6f);
    steps.click (chosen.at);
    steps.writes(); // keeps the window open while the module takes the click
    const double scale = engine::normaliseUiScale (juce::roundToInt (chosen.value) / 100.0);
    ASSERT_GE (scale, 1.2) << "the probe needs a scale well above 1";

    // Below the unscaled header, inside the scaled one.
    const int headerBottom = twin.areaOf (twin.editor->getHeader()).getBottom();
    const juce::Point<int> probe { 4, (headerBottom + juce::roundToInt (headerBottom * scale)) / 2 };

    const auto run = runEditorHost (x, { "--editor-cycles", "2", "--editor-ms", "1000", "--capture-dir",
                                         captures.getFullPathName(), "--act", steps.text() });
    ASSERT_TRUE (run.result.finished) << run.result.output;
    EXPECT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
    auto facts = run.result.keyValues();
    ASSERT_EQ (facts["editor.0.width"], juce::String (twin.editor->getWidth())) << run.result.output;
    // The window comes back at the default size at that scale (nothing resized it).
    const auto size = editor::initialSize (scale, 0, 0);
    EXPECT_EQ (facts["editor.1.width"], juce::String (size.width)) << run.result.output;
    EXPECT_EQ (facts["editor.1.height"], juce::String (size.height)) << run.result.output;

    // The second window's first capture, taken before anything was pressed in it, overwrote the first's.
    const auto reopened = loadPng (captures.getChildFile ("opened.png"));
    ASSERT_TRUE (reopened.isValid());
    EXPECT_TRUE (pixelIs (reopened, 4, 20, t.surface1));
    EXPECT_TRUE (pixelIs (reopened, probe.x, probe.y, t.surface1)) << "the reopened window is not at the chosen scale";
}

// Steps recorded on a twin, taken one by one in a lab host's window; the pointer's positions and the awaited
// pixels move with the window's place on the screen.
bool replaySteps (window_lab::WindowHost& host, const Steps& steps)
{
    for (const auto& item : steps.list())
    {
        auto words = juce::StringArray::fromTokens (item, " ", {});
        if (words[1] == "click" || words[1] == "move" || words[1] == "wheel" || words[1] == "await-pixel")
        {
            words.set (2, juce::String (words[2].getIntValue() + host.origin.x));
            words.set (3, juce::String (words[3].getIntValue() + host.origin.y));
        }
        const auto step = juce::StringArray (words.begin() + 1, words.size() - 1).joinIntoString (" ");
        if (host.step (step, words[0].getIntValue()).startsWith ("FAILED"))
            return false;
    }
    return true;
}

// The settings dialog opened, one control pressed on one tab and the dialog closed again, as steps.
Steps pressInSettings (TwinEditor& twin, int tab, juce::Component& control, int firstDelayMs = Steps::pause)
{
    Steps steps;
    steps.click (twin.settingsButton(), firstDelayMs);
    steps.awaitDialog();
    twin.showTab (steps, tab);
    twin.click (steps, control);
    steps.click (twin.areaOf (twin.dialog().closeButton).getCentre());
    return steps;
}

// One host of the module in a network namespace of its own, with the stand-in broker there, so that its window
// can host a session by code; the twin tells where the start screen's Host session and the hosting popover's
// buttons are. Steps recorded on the twin's dialog are replayed in the window one by one.
class HostingWindow
{
public:
    explicit HostingWindow (const juce::String& run, int windows = 1) : captures (captureFolder (run))
    {
        if (! usable())
            return;
        captures.deleteRecursively();
        captures.createDirectory();
        juce::StringPairArray environment;
        environment.set ("TAVORINE_BROKER_BASE", broker.startIn (spaces, "a"));
        EXPECT_TRUE (broker.ready() && environment["TAVORINE_BROKER_BASE"].isNotEmpty());

        twin.editor->setSettingsOpen (false);
        hostCard = twin.areaOf (twin.editor->getStartBody().hostButton).getCentre();
        auto& pop = twin.editor->getPairPopover();
        pop.brokerConfigured = true;
        pop.setState (window_lab::Popover::hosting);
        pop.setSessionCode ("quiet-azure-otter");
        pop.resized();
        copyCode = twin.areaOf (pop.copyCodeButton).getCentre();
        closePopover = twin.areaOf (pop.closeButton).getCentre();
        // The waiting dot of the hosting card, which pulses unless motion is reduced.
        const auto card = pop.cardBounds() + twin.areaOf (pop).getPosition();
        waitingDot = { card.getX() + 36, card.getY() + 177, 10, 10 };
        pop.setState (window_lab::Popover::start);
        twin.editor->setSettingsOpen (true);

        juce::NamedValueSet hostSettings;
        hostSettings.set (windowKeys::ipExposureDisclosed, true); // its notice would stand over the window
        host = std::make_unique<window_lab::WindowHost> (
            spaces, window_lab::WindowHost::Setup { "a", {}, {}, environment, hostSettings, windows }, scratch.path(),
            captures, x.display());
        EXPECT_TRUE (host->isOpen()) << host->output();
    }

    bool usable() const { return x.usable() && spaces.ready(); }
    juce::String whyNot() const { return x.usable() ? juce::String ("the namespace could not be made") : x.whyNot(); }

    // Host session pressed on the start screen (once the splash cover has gone) until the broker minted a code.
    bool hostASession()
    {
        host->capture ("opened");
        if (! host->click (hostCard))
            return false;
        return host->waitForLog ("PAIR: broker PARKED the invite - code minted", window_lab::kConnectWaitMs);
    }

    bool replay (const Steps& steps) { return replaySteps (*host, steps); }

    juce::Image capture (const juce::String& name)
    {
        return host->capture (name) ? loadPng (captures.getChildFile (name + ".png")) : juce::Image();
    }

    const XvfbSession x;
    const NetNamespaces spaces { { "a" } };
    const TempDir scratch { "tavorine-settings-hosting" };
    const juce::File captures;
    BrokerStandIn broker { scratch / "broker.sqlite" };
    TwinEditor twin;
    juce::Point<int> hostCard, copyCode, closePopover;
    juce::Rectangle<int> waitingDot;
    std::unique_ptr<window_lab::WindowHost> host;
};

// Streamer mode switched on in the module's window masks the live session code in the header at once. The window
// hosts a session by code; the header is captured before and after the switch and each capture set against the
// twin's header drawn with the same code, plain and masked.
TEST (SettingsWindow, StreamerModeSwitchedOnInTheWindowMasksTheLiveCodeInTheHeaderAtOnce)
{
    const SavedSettings settings ({ { windowKeys::firstRunTourSeen, true } }, touchedKeys);
    HostingWindow w ("settings-streamer");
    if (! w.usable())
        GTEST_SKIP() << w.whyNot();
    ASSERT_TRUE (w.host->isOpen());
    auto& twin = w.twin;
    auto& d = twin.dialog();
    Steps steps;
    steps.click (twin.settingsButton());
    steps.awaitDialog();
    twin.showTab (steps, kDisplayTab);
    twin.click (steps, d.syncTab->switches[(size_t) SyncTab::streamerModeSwitch]);
    steps.click (twin.areaOf (d.closeButton).getCentre());
    twin.editor->setSettingsOpen (false);

    ASSERT_TRUE (w.hostASession()) << w.host->log();
    const auto code = window_lab::copyAcross (*w.host, w.copyCode, *w.host, {});
    ASSERT_TRUE (code.isNotEmpty()) << w.host->log();

    // The twin's header with the live code, plain and masked, drawn where the window draws it.
    auto& header = twin.editor->getHeader();
    const auto headerArea = twin.areaOf (header);
    const auto drawn = [&] (bool streamer)
    {
        header.sessionLabel = "session";
        header.sessionCode = code;
        header.setStreamerMode (streamer);
        header.resized();
        juce::Image image (juce::Image::RGB, twin.editor->getWidth(), twin.editor->getHeight(), true);
        juce::Graphics g (image);
        g.setOrigin (headerArea.getPosition());
        header.paintEntireComponent (g, false);
        return image;
    };
    const auto plainDrawn = drawn (false), maskedDrawn = drawn (true);
    const auto box = header.codeBox.translated (headerArea.getX(), headerArea.getY());
    ASSERT_FALSE (box.isEmpty());
    ASSERT_GT (differingPixels (plainDrawn, maskedDrawn, box), 0);

    // Each picture is taken again until the code box shows its state, judged as the checks below judge it: a
    // loaded machine may repaint the header late, and which pixels tell the states apart depends on the code.
    const auto showsAs = [&] (const juce::Image& shown, const juce::Image& expected, const juce::Image& other)
    { return shown.isValid() && differingPixels (shown, expected, box) * 4 < differingPixels (shown, other, box); };
    const auto captureShowing = [&] (const juce::String& name, const juce::Image& expected, const juce::Image& other)
    {
        juce::Image shown;
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) window_lab::kConnectWaitMs;
        do
        {
            shown = w.capture (name);
            if (showsAs (shown, expected, other))
                break;
            juce::Thread::sleep (250);
        } while (juce::Time::getMillisecondCounter() < until);
        return shown;
    };

    ASSERT_TRUE (w.host->click (w.closePopover));
    const auto plain = captureShowing ("02-plain", plainDrawn, maskedDrawn);
    ASSERT_TRUE (w.replay (steps));
    const auto masked = captureShowing ("03-streamer", maskedDrawn, plainDrawn);
    EXPECT_EQ (w.host->finish(), 0) << w.host->output();

    ASSERT_TRUE (plain.isValid() && masked.isValid());
    const int plainAsPlain = differingPixels (plain, plainDrawn, box),
              plainAsMasked = differingPixels (plain, maskedDrawn, box);
    const int maskedAsMasked = differingPixels (masked, maskedDrawn, box),
              maskedAsPlain = differingPixels (masked, plainDrawn, box);
    EXPECT_LT (plainAsPlain * 4, plainAsMasked)
        << "the header did not show the code before: " << plainAsPlain << " vs " << plainAsMasked;
    EXPECT_LT (maskedAsMasked * 4, maskedAsPlain)
        << "the header still shows the code: " << maskedAsMasked << " vs " << maskedAsPlain;
}

// Reduced motion switched on in the module's window reaches the running instance: in a window closed and opened
// again on the same instance, the hosting card's waiting dot stands still. In the first window, before the
// switch, the same dot is seen pulsing.
TEST (SettingsWindow, ReducedMotionSetInTheWindowHoldsStillInAWindowReopenedOnTheSameInstance)
{
    const SavedSettings settings ({ { windowKeys::firstRunTourSeen, true } }, touchedKeys);
    HostingWindow w ("settings-motion", 2);
    if (! w.usable())
        GTEST_SKIP() << w.whyNot();
    ASSERT_TRUE (w.host->isOpen());
    auto& twin = w.twin;
    auto& d = twin.dialog();
    Steps steps;
    steps.click (twin.settingsButton());
    steps.awaitDialog();
    twin.showTab (steps, kDisplayTab);
    twin.click (steps, d.syncTab->switches[(size_t) SyncTab::reduceMotionSwitch]);
    steps.click (twin.areaOf (d.closeButton).getCentre());

    const auto dotChanges = [&w] (const juce::String& name)
    {
        const auto first = w.capture (name + "-1");
        bool changed = false;
        for (int i = 2; i <= 4; ++i)
        {
            const auto next = name + "-" + juce::String (i);
            changed = (w.host->capture (next) &&
                       window_lab::areasDiffer (w.captures.getChildFile (name + "-1.png"),
                                                w.captures.getChildFile (next + ".png"), w.waitingDot)) ||
                      changed;
        }
        EXPECT_TRUE (first.isValid());
        return changed;
    };

    ASSERT_TRUE (w.hostASession()) << w.host->log();
    EXPECT_TRUE (dotChanges ("pulsing")) << "the waiting dot does not pulse with motion on";
    ASSERT_TRUE (w.host->click (w.closePopover));
    ASSERT_TRUE (w.replay (steps));

    ASSERT_TRUE (w.host->reopen());
    // The session is still hosted: Host session shows its card again, the code already minted.
    w.host->capture ("reopened");
    ASSERT_TRUE (w.host->click (w.hostCard));
    const auto dotShown = [&w]
    {
        const auto c = w.capture ("card").getPixelAt (w.waitingDot.getCentreX(), w.waitingDot.getCentreY());
        return c.getRed() >= 150 && c.getRed() - c.getBlue() >= 60;
    };
    bool shown = false;
    for (int attempt = 0; attempt < 60 && ! shown; ++attempt)
        shown = dotShown();
    ASSERT_TRUE (shown) << "no hosting card in the reopened window";
    EXPECT_FALSE (dotChanges ("still")) << "the reopened window still moves";
    // The card is up in the reopened window, its dot drawn at the pulse's starting level.
    const auto& t = tokens::tokensForTheme (tokens::ThemeId (8));
    const auto still = loadPng (w.captures.getChildFile ("still-1.png"));
    EXPECT_TRUE (pixelIs (still, w.waitingDot.getCentreX(), w.waitingDot.getCentreY(),
                          t.surface0.overlaidWith (t.accent.withAlpha (0.75f)), 8));
    EXPECT_EQ (w.host->finish(), 0) << w.host->output();
}

// The footer's build label, pressed in the module's window, opens the diagnostics drawer over the window; Hide
// closes it again.
TEST (SettingsWindow, TheBuildLabelOpensTheDiagnosticsDrawerAndHideClosesIt)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const SavedSettings settings ({ { windowKeys::firstRunTourSeen, true } }, touchedKeys);
    const auto captures = captureFolder ("diagnostics-drawer");
    captures.deleteRecursively();

    TwinEditor twin;
    twin.editor->setSettingsOpen (false);
    auto& footer = twin.editor->getFooter();
    const auto label = twin.areaOf (footer).getPosition() + footer.infoArea().getCentre();
    twin.editor->setDiagnosticsOpen (true);
    auto& drawer = twin.editor->getDiagnosticsDrawer();
    const auto panel = twin.areaOf (drawer).getPosition() + drawer.panel().getPosition();
    const auto hide = twin.areaOf (drawer.hideButton).getCentre();

    Steps steps;
    const auto tileCorner = juce::Point<int> (panel.x + 24 + 230, panel.y + 80 + 5);
    const auto& t = tokens::tokensForTheme (tokens::ThemeId (8));
    steps.awaitShell();
    steps.click (label, 0);
    steps.add ("await-pixel " + juce::String (tileCorner.x) + " " + juce::String (tileCorner.y) + " " +
               t.surface1.toDisplayString (false));
    steps.add ("capture open.png");
    steps.click (hide);
    // The drawer goes on the next repaint, which a loaded machine may hold back past the click.
    steps.add ("await-pixel 4 20 " + t.surface1.toDisplayString (false));
    steps.add ("capture closed.png");

    const auto run = runEditorHost (
        x, { "--editor-ms", "1000", "--capture-dir", captures.getFullPathName(), "--act", steps.text() });
    ASSERT_TRUE (run.result.finished) << run.result.output;
    EXPECT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
    auto facts = run.result.keyValues();
    ASSERT_EQ (facts["editor.0.width"], juce::String (twin.editor->getWidth()))
        << "the twin's layout is not the module's";

    const auto open = loadPng (captures.getChildFile ("open.png"));
    const auto closed = loadPng (captures.getChildFile ("closed.png"));
    // The first tile's top right corner, clear of its text; and the header, under the scrim.
    EXPECT_TRUE (pixelIs (open, tileCorner.x, tileCorner.y, t.surface1));
    EXPECT_FALSE (pixelIs (open, 4, 20, t.surface1, 6)) << "no scrim over the window";
    EXPECT_TRUE (pixelIs (closed, 4, 20, t.surface1));
}

// Join approval switched on in the host's window reaches admission at once: with the setting stored off when the
// instance started, the next joiner by code is held and the host's window asks about them; nobody is seated.
TEST (SettingsWindow, JoinApprovalSwitchedOnInTheWindowHoldsTheNextJoiner)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    const SavedSettings settings ({ { windowKeys::firstRunTourSeen, true } }, touchedKeys);
    window_lab::CodePair pair ("settings-join-approval");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    TwinEditor twin;
    const auto steps =
        pressInSettings (twin, kDisplayTab, twin.dialog().syncTab->switches[(size_t) SyncTab::requireApprovalSwitch]);
    juce::NamedValueSet approvalOff;
    approvalOff.set (windowKeys::requireJoinApproval, false);
    ASSERT_TRUE (pair.open (approvalOff));
    ASSERT_TRUE (replaySteps (*pair.a, steps));

    const auto code = pair.hostAndShareCode();
    ASSERT_TRUE (code.isNotEmpty()) << pair.a->log();
    ASSERT_TRUE (pair.join (code));
    EXPECT_TRUE (pair.questionShown (true, "a-03-question")) << "the joiner was not held\n" << pair.a->log();
    EXPECT_EQ (pair.broker.count ("decision"), 0) << "admitted without an answer";
    pair.expectNothingSeated ("held");
}

// The tests of suite WindowSessionSettings run a session of two peers in network namespaces: like the other
// session windows they take a lab slot, so that only a few such sessions with their ICE timing run at once.

// FLAC streaming switched off in the host's window during a session reaches the encoder at once: the next take
// B plays is A's source through the lossy codec, at its level but no longer the same samples as over FLAC.
TEST (WindowSessionSettings, FlacStreamingSwitchedOffInTheWindowMakesTheNextTakeLossy)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    const SavedSettings settings ({ { windowKeys::firstRunTourSeen, true } }, touchedKeys);
    window_lab::WindowPair pair ("settings-flac-off");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    TwinEditor twin;
    const auto steps = pressInSettings (twin, kAudioTab, twin.dialog().audioTab->flacStreamingToggle);
    ASSERT_TRUE (pair.open()); // FLAC on in both hosts' settings
    ASSERT_NO_FATAL_FAILURE (pair.connectByDirectLink());
    ASSERT_FALSE (HasFailure());
    ASSERT_TRUE (replaySteps (*pair.a, steps));

    const auto take = pair.playTakeToB();
    const auto& rendered = take.audio;
    ASSERT_GE (rendered.getNumSamples(), take.offset + (int) (window_lab::kBeats * window_lab::samplesPerBeat()));
    const auto r = window_lab::residualOf (rendered, take.offset, pair.source);
    // The lossy codec keeps the noise's level in every band, not its waveform: the take is there at the source's
    // level (at the lane gain), and no longer sample for sample.
    double renderedEnergy = 0.0, sourceEnergy = 0.0;
    const auto spb = window_lab::samplesPerBeat();
    for (int ch = 0; ch < 2; ++ch)
        for (int i = (int) spb; i < (int) ((window_lab::kBeats - 1) * spb); ++i)
        {
            const double expected = engine::PlaybackMixer::defaultGain * pair.source.getSample (ch, i);
            const double got = rendered.getSample (ch, take.offset + i);
            renderedEnergy += got * got;
            sourceEnergy += expected * expected;
        }
    std::cout << "[ measured ] B renders A's take after FLAC off: worst " << r.worstOutsideJoins
              << " outside the joins, energy " << renderedEnergy / sourceEnergy << " of the source's\n";
    EXPECT_GT (r.worstOutsideJoins, 1.0e-3f) << "still lossless";
    EXPECT_GT (renderedEnergy, sourceEnergy * 0.5) << "the take is not there";
    EXPECT_LT (renderedEnergy, sourceEnergy * 2.0) << "the take is not there";
}

// Usage reporting switched off in A's window during a session stops A's reports at once, the final one at shutdown
// included: a withdrawn consent is a privacy matter. B keeps it on and its final report for the same session's
// traffic reaches the stand-in, so the check can see reports at all.
TEST (WindowSessionSettings, UsageReportingSwitchedOffInTheWindowSendsNoReportNotEvenAtShutdown)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    TAVORINE_HTTPS_TEST();
    const SavedSettings settings ({ { windowKeys::firstRunTourSeen, true } }, touchedKeys);
    window_lab::WindowPair pair ("settings-usage-off");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    CloudStandIn cloud (TrustedHttps::material().trusted, pair.scratch / "cloud", pair.lab, "a", true);
    ASSERT_TRUE (cloud.ready()) << cloud.startupOutput();
    const LoopbackForwarder forwarder (pair.lab, "b", "a", { cloud.apiPort(), cloud.storagePort() });
    ASSERT_TRUE (forwarder.ready());
    const juce::String bearers[2] = { "tok-usage-a", "tok-usage-b" };
    juce::StringPairArray environments[2];
    for (int i = 0; i < 2; ++i)
    {
        cloud.account (bearers[i]);
        environments[i].set ("TAVORINE_CLOUD_API_BASE", cloud.apiOrigin());
        environments[i].set ("TAVORINE_ACCOUNT_BEARER", bearers[i]);
        environments[i].set ("TAVORINE_USAGE_SALT", "0123456789abcdef");
    }
    juce::NamedValueSet consent;
    consent.set (windowKeys::usageMetricsConsent, true);
    ASSERT_TRUE (pair.open (environments[0], environments[1], consent));
    for (auto* host : { pair.a.get(), pair.b.get() })
        EXPECT_TRUE (host->waitForLog ("usage-metrics: reporting ARMED", window_lab::kStepWaitMs)) << host->log();
    ASSERT_NO_FATAL_FAILURE (pair.connectByDirectLink());
    ASSERT_FALSE (HasFailure());

    TwinEditor twin;
    ASSERT_TRUE (replaySteps (*pair.a, pressInSettings (twin, kAboutTab, twin.dialog().aboutTab->shareStatsToggle)));
    pair.playTakeToB(); // traffic on both sides after the opt-out; both hosts end

    const auto reportsOf = [&cloud] (const juce::String& bearer)
    {
        int n = 0;
        for (const auto& r : cloud.requests())
            n += r.path() == UsageReporter::reportPath && r.header ("Authorization").endsWith (bearer) ? 1 : 0;
        return n;
    };
    EXPECT_GT (reportsOf (bearers[1]), 0) << "B's final report did not arrive\n" << pair.b->log();
    EXPECT_EQ (reportsOf (bearers[0]), 0) << "A reported after its opt-out\n" << pair.a->log();
}

// The silence gate switched off in the host's window during a session reaches the encoder at once: a take quiet
// enough for the gate to drop (its peak under -78 dBFS) is sent as it is, and B plays it back sample for sample;
// with the gate still on B would play silence there.
TEST (WindowSessionSettings, SilenceGateSwitchedOffInTheWindowSendsAQuietTakeAsItIs)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    constexpr float kQuietLevel = 4.0e-5f; // about -88 dBFS
    const SavedSettings settings ({ { windowKeys::firstRunTourSeen, true } }, touchedKeys);
    window_lab::WindowPair pair ("settings-gate-off", kQuietLevel);
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    TwinEditor twin;
    const auto steps = pressInSettings (twin, kAudioTab, twin.dialog().audioTab->silenceGateToggle);
    ASSERT_TRUE (pair.open()); // the gate on, as by default
    ASSERT_NO_FATAL_FAILURE (pair.connectByDirectLink());
    ASSERT_FALSE (HasFailure());
    ASSERT_TRUE (replaySteps (*pair.a, steps));

    const auto take = pair.playTakeToB (false);
    ASSERT_GE (take.audio.getNumSamples(), take.offset + (int) (window_lab::kBeats * window_lab::samplesPerBeat()));
    const auto r = window_lab::residualOf (take.audio, take.offset, pair.source);
    std::cout << "[ measured ] B renders A's quiet take after the gate went off: worst " << r.worstOutsideJoins
              << " outside the joins\n";
    EXPECT_LT (r.worstOutsideJoins, window_lab::kGridStep / 2.0f) << "the quiet take did not arrive as it was";
}

// The crossfade set to 0 ms in B's window reaches B's mixers at once: the take B plays starts at full level on its
// first sample, where the crossfade in force when B started fades it in over its first 48 samples.
TEST (WindowSessionSettings, ACrossfadeOfZeroSetInTheWindowPlaysTheTakesFirstSamplesUnfaded)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    constexpr int kEdgeFade = 48;
    const SavedSettings settings ({ { windowKeys::firstRunTourSeen, true } }, touchedKeys);
    window_lab::WindowPair pair ("settings-crossfade");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    TwinEditor twin;
    auto& d = twin.dialog();
    Steps steps;
    steps.click (twin.settingsButton());
    steps.awaitDialog();
    twin.showTab (steps, kAudioTab);
    const auto area = twin.reach (steps, d.audioTab->crossfadeSlider);
    const auto none = trackPoint (area, d.audioTab->crossfadeSlider, 0.0f);
    ASSERT_EQ (none.value, 0.0f);
    steps.click (none.at);
    steps.click (twin.areaOf (d.closeButton).getCentre());

    ASSERT_TRUE (pair.open()); // the default crossfade in both hosts' settings
    ASSERT_NO_FATAL_FAILURE (pair.connectByDirectLink());
    ASSERT_FALSE (HasFailure());
    ASSERT_TRUE (replaySteps (*pair.b, steps));

    const auto take = pair.playTakeToB();
    ASSERT_GE (take.audio.getNumSamples(), take.offset + (int) (window_lab::kBeats * window_lab::samplesPerBeat()));
    float worst = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < kEdgeFade; ++i)
            worst = std::max (worst, std::abs (take.audio.getSample (ch, take.offset + i) -
                                               engine::PlaybackMixer::defaultGain * pair.source.getSample (ch, i)));
    std::cout << "[ measured ] B's first " << kEdgeFade << " samples of the take against the source: worst " << worst
              << "\n";
    EXPECT_LT (worst, window_lab::kGridStep / 2.0f) << "the take's start is still faded in";
}
// "Check now" pressed on the About tab asks the stand-in cloud for the manifest, and a manifest signed with the key
// the instance trusts (named to it through its environment, as a build names its own) brings the toast "Update
// available" with the manifest's version. The start-up check is not due (a manifest was accepted a moment ago),
// so the stand-in sees only the request of the press.
TEST (SettingsWindow, CheckNowFindsASignedNewerVersionAndTheWindowShowsTheUpdateToast)
{
    TAVORINE_HTTPS_TEST();
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const TempDir data ("tavorine-update-window");
    CloudStandIn cloud (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (cloud.ready()) << cloud.startupOutput();
    const Ed25519TestKey key;
    const juce::String version ("1.4.2");
    const auto manifest = "{\"keyId\":\"" + key.keyId() + "\",\"latestVersion\":\"" + version + "\"}";
    cloud.manifest (envelopeJson (manifest, key.sign (manifest)));
    const SavedSettings settings ({ { windowKeys::firstRunTourSeen, true },
                                    { windowKeys::reduceMotion, true },
                                    { windowKeys::ipExposureDisclosed, true },
                                    { "updateLastCheckMs", juce::String (juce::Time::currentTimeMillis()) } },
                                  { windowKeys::updateNewestVersionSeen });
    const auto captures = captureFolder ("settings-update");
    captures.deleteRecursively();

    TwinEditor twin;
    auto& d = twin.dialog();
    // The About tab as the instance shows it: the start-up check skipped ("Checked today"), which sets where
    // "Check now" stands.
    // (A skipped check replaces only a check in progress, not the twin's own "no source".)
    twin.processor.applyUpdateCheckResult ({ engine::UpdateCheckResult::checking, {}, 0 });
    twin.processor.applyUpdateCheckResult ({ engine::UpdateCheckResult::skipped, {}, juce::Time::currentTimeMillis() });
    twin.editor->refreshSettingsDialog();
    Steps steps;
    steps.awaitShell();
    steps.click (twin.settingsButton(), 0);
    steps.awaitDialog();
    twin.showTab (steps, kAboutTab);
    twin.click (steps, d.aboutTab->checkNowButton);
    steps.click (twin.areaOf (d.closeButton).getCentre());

    // The toast the instance should show, and one for another version, drawn by the twin's toast stack where the
    // window draws it, over two plain fills: the pixels that come out the same over both are the toast's own.
    twin.editor->setSettingsOpen (false);
    auto& toasts = twin.editor->getToasts();
    toasts.setReduceMotion (true);
    toasts.setVisible (true);
    juce::Rectangle<int> toastArea;
    const auto drawnWith = [&] (const juce::String& shown, juce::Colour under)
    {
        shell::ToastStack::Spec spec;
        spec.kind = shell::ToastStack::Info;
        spec.title = "Update available";
        spec.body = "Version " + shown + " is available. Download the latest when you get a chance.";
        const int id = toasts.push (spec);
        toastArea = twin.areaOf (*toasts.findToast (id));
        juce::Image image (juce::Image::RGB, twin.editor->getWidth(), twin.editor->getHeight(), true);
        juce::Graphics g (image);
        g.fillAll (under);
        g.setOrigin (twin.areaOf (toasts).getPosition());
        toasts.paintEntireComponent (g, false);
        toasts.dismiss (id);
        return image;
    };
    const auto expected = drawnWith (version, juce::Colours::magenta);
    const auto expectedOverGreen = drawnWith (version, juce::Colours::green);
    const auto other = drawnWith ("9.8.7", juce::Colours::magenta);
    ASSERT_FALSE (toastArea.isEmpty());
    std::vector<juce::Point<int>> own;
    for (int y = toastArea.getY(); y < toastArea.getBottom(); ++y)
        for (int x0 = toastArea.getX(); x0 < toastArea.getRight(); ++x0)
            if (expected.getPixelAt (x0, y) == expectedOverGreen.getPixelAt (x0, y))
                own.push_back ({ x0, y });
    ASSERT_GT (own.size(), (size_t) toastArea.getWidth() * (size_t) toastArea.getHeight() / 2);
    const auto differing = [&own] (const juce::Image& a, const juce::Image& b)
    {
        int count = 0;
        for (const auto& p : own)
        {
            const auto c = a.getPixelAt (p.x, p.y), d = b.getPixelAt (p.x, p.y);
            count += std::abs (c.getRed() - d.getRed()) + std::abs (c.getGreen() - d.getGreen()) +
                                 std::abs (c.getBlue() - d.getBlue()) >
                             120
                         ? 1
                         : 0;
        }
        return count;
    };
    ASSERT_GT (differing (expected, other), 0);
    // The brightest of the toast's own pixels that both versions share: the window shows the toast once it turns.
    juce::Point<int> probe;
    float brightest = -1.0f;
    for (const auto& p : own)
        if (const auto c = expected.getPixelAt (p.x, p.y);
            c == other.getPixelAt (p.x, p.y) && c.getPerceivedBrightness() > brightest)
        {
            brightest = c.getPerceivedBrightness();
            probe = p;
        }
    steps.add ("await-pixel " + juce::String (probe.x) + " " + juce::String (probe.y) + " " +
               expected.getPixelAt (probe.x, probe.y).toDisplayString (false));
    steps.add ("capture toast.png", 0);

    const auto environment = "TAVORINE_CLOUD_API_BASE='" + cloud.apiOrigin() + "' " +
                             juce::String (engine::updateKeyVariable) + "='" + key.hex() + "'";
    const auto run =
        runEditorHost (x, { "--editor-ms", "1000", "--capture-dir", captures.getFullPathName(), "--act", steps.text() },
                       kHostRunBoundMs, environment);
    ASSERT_TRUE (run.result.finished) << run.result.output;
    EXPECT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
    auto facts = run.result.keyValues();
    ASSERT_EQ (facts["editor.0.width"], juce::String (twin.editor->getWidth()))
        << "the twin's layout is not the module's";

    int manifestGets = 0;
    for (const auto& request : cloud.requests())
        manifestGets += request.method == "GET" && request.path() == engine::UpdateChecker::manifestPath ? 1 : 0;
    EXPECT_EQ (manifestGets, 1) << "one request, the press's";

    const auto shown = loadPng (captures.getChildFile ("toast.png"));
    ASSERT_TRUE (shown.isValid()) << "no toast came\n" << run.result.output;
    const int asExpected = differing (shown, expected), asOther = differing (shown, other);
    EXPECT_LT (asExpected * 4, asOther) << "the toast does not name " << version << ": " << asExpected << " vs "
                                        << asOther;
}

// An upload limit set in A's window reaches A's sender at once. A pauses sync, records a take, then sets a low
// limit and resumes, all in its window: the take's keys, offered anew on resume, go out a few per pass within the
// limit's bytes (where with no limit one offer carries them all), and the whole take still reaches B.
TEST (WindowSessionSettings, AnUploadLimitSetInTheWindowPacesTheSendersOffersAndDropsNothing)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    const SavedSettings settings ({ { windowKeys::firstRunTourSeen, true } }, touchedKeys);
    window_lab::WindowPair pair ("settings-upload-limit");
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    TwinEditor twin;
    auto& network = *twin.dialog().networkTab;
    const auto pause = pressInSettings (twin, kNetworkTab, network.pauseToggle);
    twin.editor->setSettingsOpen (true);
    Steps limit;
    limit.click (twin.settingsButton());
    limit.awaitDialog();
    twin.showTab (limit, kNetworkTab);
    const auto uploadArea = twin.reach (limit, network.uploadSlider);
    TrackPoint low {};
    for (float f = 0.0f; f < 0.1f && juce::roundToInt (low.value) < 4; f += 0.0025f)
        low = trackPoint (uploadArea, network.uploadSlider, f);
    const int kbps = engine::normaliseUploadThrottleKBps (juce::roundToInt (low.value));
    ASSERT_GE (kbps, 4);
    ASSERT_LE (kbps, 40) << "the slider has no low enough point";
    limit.click (low.at);
    twin.click (limit, network.pauseToggle);
    // The page's last row, Session data, with the session's traffic so far.
    limit.add ("capture a-network.png");
    limit.click (twin.areaOf (twin.dialog().closeButton).getCentre());
    const auto rowTop = twin.areaOf (network).getPosition() + juce::Point<int> (0, network.sessionDataRow->getY());
    const juce::Rectangle<int> trafficText (rowTop.x + shell::Field::controlX, rowTop.y,
                                            network.getWidth() - shell::Field::controlX, 28);
    const juce::Rectangle<int> rowTitle (rowTop.x, rowTop.y, shell::Field::labelColumnWidth, 18);
    ASSERT_TRUE (twin.areaOf (twin.dialog().page).contains (trafficText));
    // The twin's row, drawn where the window draws it, reads "0 B" both ways: it has no session.
    juce::Image noTraffic (juce::Image::RGB, twin.editor->getWidth(), twin.editor->getHeight(), true);
    {
        juce::Graphics g (noTraffic);
        g.setOrigin (twin.areaOf (twin.dialog()).getPosition());
        twin.dialog().paintEntireComponent (g, false);
    }
    // The most keys an offer of the limit's bytes per pass can carry.
    const int mostKeys = juce::jmax (1, kbps * 100 / 8 / (int) engine::WireProtocol::indexEntryBytes);

    ASSERT_TRUE (pair.open());
    ASSERT_NO_FATAL_FAILURE (pair.connectByDirectLink());
    ASSERT_FALSE (HasFailure());
    ASSERT_TRUE (replaySteps (*pair.a, pause));
    EXPECT_FALSE (pair.a->step ("play 0 " + juce::String (window_lab::kBeats)).startsWith ("FAILED"));
    EXPECT_FALSE (pair.a->step ("await-stopped").startsWith ("FAILED"));
    const int linesBefore = juce::StringArray::fromLines (pair.a->log()).size();
    ASSERT_TRUE (replaySteps (*pair.a, limit));
    ASSERT_TRUE (pair.a->waitForLog ("XFER: index offer PARTIAL", window_lab::kStepWaitMs))
        << "the take went out in one offer\n"
        << pair.a->log();

    // B plays the beats once it holds the whole take (its playlist draws every beat of it): paced by the limit,
    // the take can take longer to arrive on a busy machine than any fixed number of passes.
    EXPECT_TRUE (pair.awaitWholeTakeOnB());
    const auto secondPass = pair.b->step ("play 0 " + juce::String (window_lab::kBeats));
    EXPECT_FALSE (pair.b->step ("await-stopped").startsWith ("FAILED"));
    EXPECT_EQ (pair.a->finish(), 0) << pair.a->output();
    EXPECT_EQ (pair.b->finish(), 0) << pair.b->output();

    auto lines = juce::StringArray::fromLines (pair.a->log());
    lines.removeRange (0, linesBefore);
    int offers = 0, keysOffered = 0;
    for (const auto& line : lines)
        if (line.contains ("XFER: index offer SENT - "))
        {
            const int windowKeys = line.fromFirstOccurrenceOf ("SENT - ", false, false).getIntValue();
            ++offers;
            keysOffered += windowKeys;
            EXPECT_LE (windowKeys, mostKeys) << line;
        }
    std::cout << "[ measured ] with " << kbps << " KB/s: " << offers << " logged offers carried " << keysOffered
              << " keys, at most " << mostKeys << " each\n";
    EXPECT_GE (offers, 2);

    // A's Network tab counted the session's bytes: its Session data row is the twin's but for the figures.
    const auto shown = loadPng (pair.folder.getChildFile ("a-network.png"));
    ASSERT_TRUE (shown.isValid());
    EXPECT_LT (differingPixels (shown, noTraffic, rowTitle), 8) << "not the Session data row";
    EXPECT_GT (differingPixels (shown, noTraffic, trafficText), 40) << "the session's traffic reads 0 B";

    const auto rendered = window_lab::readWav (pair.render);
    const int offset = secondPass.fromFirstOccurrenceOf ("frame=", false, false).getIntValue();
    ASSERT_GE (rendered.getNumSamples(), offset + (int) (window_lab::kBeats * window_lab::samplesPerBeat()));
    const auto r = window_lab::residualOf (rendered, offset, pair.source);
    EXPECT_LT (r.worstOutsideJoins, window_lab::kGridStep / 2.0f) << "the take did not arrive whole";
}

// The About tab in the module's window states the running instance's crash reports, and crash reports switched off
// there reach the reporter at once. The instance starts with the consent on and two reports stored; its About tab
// shows "2 stored, capture active", the switch is pressed off, the window closes and the host crashes with the
// instance loaded: the report it leaves names no machine, where the consent it started with would have named it.
TEST (SettingsWindow, TheAboutTabCountsTheStoredReportsAndCrashReportsSwitchedOffLeaveTheMachineOut)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const TempDir scratch ("tavorine-crash-window");
    const auto settingsDir = scratch / "settings";
    const auto crashes = settingsDir.getChildFile ("KestroveRewrite").getChildFile ("crashes");
    ASSERT_TRUE (crashes.createDirectory());
    const juce::StringArray stored { "1765000000000", "1765000000001" };
    for (const auto& stem : stored)
        ASSERT_TRUE (crashes.getChildFile (stem + ".json").replaceWithText ("{\"schemaVersion\":1}"));
    {
        auto store = engine::SettingsFile::open (settingsDir.getChildFile ("Tavorine.settings"));
        store->setValue (windowKeys::firstRunTourSeen, true);
        store->setValue (windowKeys::ipExposureDisclosed, true);
        store->setValue (windowKeys::crashReportUploadConsent, true);
        ASSERT_TRUE (store->save());
    }
    const auto captures = captureFolder ("settings-crash-consent");
    captures.deleteRecursively();

    TwinEditor twin;
    auto& d = twin.dialog();
    auto& about = *d.aboutTab;
    Steps steps;
    steps.awaitShell();
    steps.click (twin.settingsButton(), 0);
    steps.awaitDialog();
    twin.showTab (steps, kAboutTab);
    // The crash line on the page's first screen, drawn by the twin's dialog as it should read and as it read
    // before the window counted the reports.
    const int controlX = about.sendCrashReportsToggle.getX();
    const auto line = juce::Rectangle<int> (controlX, about.firstRowTop() + shell::settings_tabs::AboutTab::rowPitch,
                                            about.getWidth() - controlX - 32, 26) +
                      twin.areaOf (about).getPosition();
    const auto drawnWith = [&] (int count, int captureState)
    {
        about.applyCrashReports (count, captureState);
        about.resized();
        juce::Image image (juce::Image::RGB, twin.editor->getWidth(), twin.editor->getHeight(), true);
        juce::Graphics g (image);
        g.setOrigin (twin.areaOf (d).getPosition());
        d.paintEntireComponent (g, false);
        return image;
    };
    const auto stale = drawnWith (0, 0);
    const auto expected = drawnWith (stored.size(), 2);
    ASSERT_GT (differingPixels (expected, stale, line), 0);
    // The brightest pixel of the expected line that the stale one lacks: the window shows the line once it turns.
    juce::Point<int> probe;
    float brightest = -1.0f;
    for (int y = line.getY(); y < line.getBottom(); ++y)
        for (int x0 = line.getX(); x0 < line.getRight(); ++x0)
            if (const auto c = expected.getPixelAt (x0, y);
                c != stale.getPixelAt (x0, y) && c.getPerceivedBrightness() > brightest)
            {
                brightest = c.getPerceivedBrightness();
                probe = { x0, y };
            }
    steps.add ("await-pixel " + juce::String (probe.x) + " " + juce::String (probe.y) + " " +
               expected.getPixelAt (probe.x, probe.y).toDisplayString (false));
    steps.add ("capture about.png", 0);
    twin.click (steps, about.sendCrashReportsToggle);
    steps.click (twin.areaOf (d.closeButton).getCentre());

    const juce::StringArray arguments { builtHostExecutable().getFullPathName(),
                                        "--plugin",
                                        builtModuleBundle().getFullPathName(),
                                        "--editor-open",
                                        "--editor-ms",
                                        "1000",
                                        "--capture-dir",
                                        captures.getFullPathName(),
                                        "--act",
                                        steps.text(),
                                        "--crash",
                                        "SIGSEGV" };
    const auto end = runCrashingChild (arguments,
                                       { { "TAVORINE_SETTINGS_DIR", settingsDir.getFullPathName().toStdString() },
                                         { "DISPLAY", x.display().toStdString() } },
                                       scratch / "host-output.txt", 180000);
    ASSERT_TRUE (end.signalled) << end.output;
    EXPECT_EQ (end.signal, SIGSEGV);

    const auto shown = loadPng (captures.getChildFile ("about.png"));
    ASSERT_TRUE (shown.isValid()) << end.output;
    const int asExpected = differingPixels (shown, expected, line);
    const int asStale = differingPixels (shown, stale, line);
    EXPECT_LT (asExpected * 4, asStale) << "the About tab does not count the stored reports: " << asExpected << " vs "
                                        << asStale;

    auto stems = reportStems (crashes);
    for (const auto& stem : stored)
        stems.removeString (stem);
    ASSERT_EQ (stems.size(), 1) << end.output;
    const auto json = crashes.getChildFile (stems[0] + ".json").loadFileAsString();
    EXPECT_TRUE (json.contains ("\"reason\":\"crash\"")) << json;
    EXPECT_FALSE (json.contains ("machineFingerprint")) << "the report names the machine after the opt-out: " << json;
}

// Calls fn (tick, file) for each take file of a peer lane in the cache under `root` (current takes only).
template<typename Fn>
void forEachLaneTake (const juce::File& root, int slot, Fn&& fn)
{
    for (const auto& project : root.findChildFiles (juce::File::findDirectories, false))
        for (const auto& file : project.getChildFile ("peer-" + juce::String (slot))
                                    .findChildFiles (juce::File::findFiles, false, "*.kschunk"))
        {
            const auto fields = juce::StringArray::fromTokens (file.getFileNameWithoutExtension(), "_", "");
            if (fields.size() == 5 && ! file.getFileName().contains (".v"))
                fn (fields[3].getIntValue(), file);
        }
}

// When a take file was last written (ns), or -1 when it can't be read.
juce::int64 writtenNs (const juce::File& file)
{
    struct stat info
    {
    };
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return -1;
    return (juce::int64) info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec;
}

// The take files' sizes of a peer lane in the cache under `root` (current takes only), by the tick each starts on.
std::map<int, juce::int64> laneTakes (const juce::File& root, int slot)
{
    std::map<int, juce::int64> takes;
    forEachLaneTake (root, slot, [&takes] (int tick, const juce::File& file) { takes[tick] = file.getSize(); });
    return takes;
}

// The cache size set on A's Cache tab reaches the running instance's peer lanes at once. A driver in A's session
// bounces a long take (a DAW's offline render, so the test need not sit through it), and A's lane of it holds the
// whole take at the size A started with. A bounce records all it plays only while the driver's encoder keeps up: on
// a busy machine its wait for room in the capture ring gives up and the rest of that bounce is lost, so the driver
// bounces the following beats too until the lane holds more than its share of the least size. The size is then set
// to its least in A's window, and the driver's next take makes A let the lane's oldest takes go until the lane fits
// its share of the new size, where the size A started with would have kept them all.
TEST (WindowSessionSettings, ACacheSizeSetInTheWindowEvictsAPeersOldestTakesAtTheNewBudget)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    // About 15 MB of FLAC noise a bounce: over a fifth of the least size (50 MB). The bounces stop at the first
    // past that share, so what they add stays well under a fifth of the default size (250 MB). On a starved machine
    // the driver's capture ring overruns and a bounce keeps less (4 bounces once kept 7.9 MB): more are allowed.
    constexpr int kBounceBeats = 200, kMostBounces = 12, kLaterGapBeats = 100, kLaterBeats = 2;
    constexpr int kTransferWaitMs = 240000;
    // A take file's bytes beyond the payload the store counts: the file header, the message's and the payload's.
    constexpr juce::int64 kFileOverhead = 256;
    const SavedSettings settings ({ { windowKeys::firstRunTourSeen, true } }, touchedKeys);
    window_lab::BodyLab lab ("settings-cache-budget");
    if (! lab.usable())
        GTEST_SKIP() << "the X server or the namespaces could not be made";
    TwinEditor twin;
    auto& cacheTab = *twin.dialog().cacheTab;
    Steps least;
    least.click (twin.settingsButton());
    least.awaitDialog();
    twin.showTab (least, kCacheTab);
    const auto sliderArea = twin.reach (least, cacheTab.maxSizeSlider);
    const auto leastPoint = trackPoint (sliderArea, cacheTab.maxSizeSlider, 0.0f);
    ASSERT_EQ (juce::roundToInt (leastPoint.value), 50);
    least.writes();
    least.click (leastPoint.at);
    // The release that sets the size writes it too: once written, the instance has it.
    least.awaitWrites (1);
    least.click (twin.areaOf (twin.dialog().closeButton).getCentre());
    const auto share = engine::cacheBudgetBytesForMb (50) / PeerSlotTable::slotCount;

    ASSERT_TRUE (lab.open());
    const auto code = lab.hostAndCopyCode();
    ASSERT_TRUE (code.isNotEmpty()) << lab.a->log();
    auto& driver = lab.startDriver ("b", { "--codec", "flac", "--noise", "7" });
    ASSERT_TRUE (lab.joinAndAdmit (driver, code, 1)) << lab.a->log();

    const auto cache = lab.a->settings.getChildFile ("cache");
    std::map<int, juce::int64> whole;
    // When each take was stored: takes are requested several at a time, so on a busy machine a later run of them
    // can land before an earlier one, and the lane's oldest are those stored first. The store writes a take's file
    // as it takes it in, so the file's time orders them.
    std::map<int, juce::int64> storedAt;
    juce::int64 wholeBytes = 0;
    const auto beyondShare = [&] { return wholeBytes > share + (juce::int64) whole.size() * kFileOverhead; };
    // On a busy machine the driver's encoder can still be working through its capture ring once the transport has
    // stopped, so a count that held for a moment may yet grow: the take is whole once the ring is empty.
    const auto wholeTakeOf = [&driver] (int atLeast)
    {
        if (SessionLab::takeOf (driver, atLeast) < atLeast ||
            ! SessionLab::waitForState (
                driver, [] (auto& s) { return s["ringReady"] == "0"; }, SessionLab::lineWaitMs))
            return 0;
        return SessionLab::takeOf (driver, atLeast);
    };
    int taken = 0, bounces = 0;
    const auto started = juce::Time::getMillisecondCounter();
    auto bounced = started;
    for (; bounces < kMostBounces && ! beyondShare(); ++bounces)
    {
        const int from = bounces * kBounceBeats;
        driver.writeLine ("bounce " + juce::String (from) + " " + juce::String (from + kBounceBeats));
        const int now = wholeTakeOf (taken + 1);
        if (now <= taken)
        {
            juce::String state;
            for (const auto& [key, value] : SessionLab::state (driver))
                state << key << "=" << value << " ";
            FAIL() << "the driver's bounce from beat " << from << ": " << state << "\n"
                   << lab.scratch.path()
                          .getChildFile ("driver-b/diagnostics.log")
                          .loadFileAsString()
                          .getLastCharacters (8000);
        }
        taken = now;
        bounced = juce::Time::getMillisecondCounter();
        ASSERT_TRUE (waitUntil (
            [&]
            {
                whole.clear();
                forEachLaneTake (cache, 1,
                                 [&] (int tick, const juce::File& file)
                                 {
                                     whole[tick] = file.getSize();
                                     if (const auto written = writtenNs (file); written >= 0)
                                         storedAt.emplace (tick, written);
                                 });
                return (int) whole.size() >= taken;
            },
            kTransferWaitMs))
            << "A's lane holds " << whole.size() << " of " << taken << " takes\n"
            << lab.scratch.path()
                   .getChildFile ("driver-b/diagnostics.log")
                   .loadFileAsString()
                   .getLastCharacters (20000);
        wholeBytes = 0;
        for (const auto& [beat, bytes] : whole)
            wholeBytes += bytes;
    }
    std::cout << "[ measured ] " << taken << " takes bounced in " << bounces << " bounces, " << (bounced - started)
              << " ms; A held all " << wholeBytes << " bytes of them "
              << (juce::Time::getMillisecondCounter() - bounced) << " ms later; the driver's capture ring lost "
              << SessionLab::state (driver)["overrun"] << " frames\n";
    ASSERT_TRUE (beyondShare()) << "the takes fit the new size: " << wholeBytes << " bytes in " << whole.size()
                                << " takes, the share " << share;
    const int laterBeat = bounces * kBounceBeats + kLaterGapBeats;

    ASSERT_TRUE (replaySteps (*lab.a, least));
    driver.writeLine ("play " + juce::String (laterBeat) + " " + juce::String (laterBeat + kLaterBeats));
    const int later = wholeTakeOf (taken + 1) - taken;
    ASSERT_GT (later, 0) << "the driver's later take";
    const auto laterTakes = [&cache, laterBeat]
    {
        const auto lane = laneTakes (cache, 1);
        return (int) std::distance (lane.lower_bound (laterBeat * 960), lane.end());
    };
    EXPECT_TRUE (waitUntil ([&] { return laterTakes() >= later; }, kTransferWaitMs))
        << "A's lane holds " << laterTakes() << " of the " << later << " later takes\n"
        << lab.a->log();
    // The host ends, its disk stores written out: the lane's folder is what the instance kept.
    EXPECT_EQ (lab.a->finish(), 0) << lab.a->output();
    driver.writeLine ("quit");
    EXPECT_EQ (driver.waitForExit (SessionLab::lineWaitMs), 0) << outputTail (driver);

    // The lane fits its share of the new size, short of it by less than a take: only what had to go went, and it
    // went oldest first.
    const auto kept = laneTakes (cache, 1);
    ASSERT_FALSE (kept.empty());
    juce::int64 keptBytes = 0, largest = 0;
    for (const auto& [tick, bytes] : kept)
    {
        keptBytes += bytes;
        largest = std::max (largest, bytes);
    }
    std::cout << "[ measured ] A's lane keeps " << kept.size() << " of " << (int) whole.size() + later << " takes, "
              << keptBytes << " bytes, within " << share << "\n";
    EXPECT_LE (keptBytes, share + (juce::int64) kept.size() * kFileOverhead);
    EXPECT_GT (keptBytes + largest, share);
    ASSERT_FALSE (storedAt.empty());
    const auto firstStored = std::min_element (storedAt.begin(), storedAt.end(),
                                               [] (const auto& x, const auto& y) { return x.second < y.second; });
    EXPECT_EQ (kept.count (firstStored->first), 0u) << "the oldest take stayed";
    EXPECT_EQ ((int) std::distance (kept.lower_bound (laterBeat * 960), kept.end()), later) << "a later take went";
    std::pair<juce::int64, int> lastGone { -1, -1 }, firstStayed { std::numeric_limits<juce::int64>::max(), -1 };
    for (const auto& [tick, written] : storedAt)
    {
        if (kept.count (tick) == 0)
            lastGone = std::max (lastGone, std::make_pair (written, tick));
        else
            firstStayed = std::min (firstStayed, std::make_pair (written, tick));
    }
    EXPECT_LE (lastGone.first, firstStayed.first)
        << "the take at tick " << lastGone.second << " went while the one at tick " << firstStayed.second << ", stored "
        << (lastGone.first - firstStayed.first) / 1000 << " us before it, stayed";
}
} // namespace
} // namespace kestrove::rewrite::testing
