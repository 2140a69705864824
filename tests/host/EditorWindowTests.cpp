// The module's window in a host on a private X server with GLX: its size, its splash and first content as
// the screen shows them, its log lines, many open/close cycles in one host, and the window as a DAW shows it.

#include "editor/PluginEditor.h"
#include "editor/window/EditorSize.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "host/EditorHost.h"
#include "plugin/PluginProcessor.h"
#include "support/BrokerStandIn.h"
#include "support/ForeignClipboard.h"
#include "support/LogWatch.h"
#include "support/ScriptedShellSources.h"
#include "support/TestEnvironment.h"
#include "tokens/Tokens.h"

#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
struct Expectation
{
    const char* run;
    double scale;
    int theme;
    int width, height;
};

class EditorWindow : public ::testing::TestWithParam<Expectation>
{
};

TEST_P (EditorWindow, OpensAtItsSizeWithTheSplashThenTheRoleCardsAboveTheFooter)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const auto& e = GetParam();
    const SavedSettings settings { { "uiScale", e.scale }, { "themeId", e.theme }, { "firstRunTourSeen", true } };
    const auto folder = captureFolder (e.run);
    folder.deleteRecursively();
    const LogWatch log;

    // The content is captured once the cover has gone from the header's hairline, however late a loaded machine
    // draws; the first frame is whatever reached the screen first.
    const auto run = runEditorHost (
        x, { "--editor-ms", "4000", "--capture-dir", folder.getFullPathName(), "--capture", "first:splash.png", "--act",
             "0 " + shellShownAwait ({}, e.scale, (tokens::ThemeId) e.theme) + "; 0 capture content.png" });
    ASSERT_TRUE (run.result.finished) << run.result.output;
    ASSERT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
    auto facts = run.result.keyValues();
    EXPECT_EQ (facts["editor.0.width"], juce::String (e.width));
    EXPECT_EQ (facts["editor.0.height"], juce::String (e.height));
    EXPECT_TRUE (run.stderrText.isEmpty()) << run.stderrText;

    const auto& t = tokens::tokensForTheme ((tokens::ThemeId) e.theme);
    const auto splash = loadPng (folder.getChildFile ("splash.png"));
    ASSERT_TRUE (splash.isValid());
    EXPECT_EQ (splash.getWidth(), e.width);
    EXPECT_EQ (splash.getHeight(), e.height);
    // The first frame on screen is the product's surface; when the cover is still up it carries the mark. On a
    // loaded machine the first frame can reach the screen after the reveal, so that the cover covering the content
    // is checked on the window itself in tests_editor, not here.
    // The corners are the cover's surface, the header's and footer's when the first frame came after the cover had
    // gone, or a blend of the two when it came during the cover's fade (in a light theme those three are apart).
    EXPECT_TRUE (pixelOnFade (splash, 4, 4, t.surface0, t.surface1)) << "the first frame's top corner";
    EXPECT_TRUE (pixelOnFade (splash, 4, e.height - 4, t.surface0, t.surface1)) << "the first frame's bottom corner";
    const auto s = [&] (int units) { return (int) std::lround (units * e.scale); };

    const auto content = loadPng (folder.getChildFile ("content.png"));
    ASSERT_TRUE (content.isValid());
    // Root is 1056 x 984 units: the cards' band is 912..956 and the footer's slot 956..984.
    EXPECT_TRUE (pixelIs (content, s (4), s (905), t.surface0));   // above the band
    EXPECT_TRUE (pixelIs (content, s (4), s (930), t.surface1));   // the band's fill, left of the cards
    EXPECT_TRUE (pixelIs (content, s (4), s (972), t.surface1));   // the footer
    EXPECT_TRUE (pixelIs (content, s (4), s (20), t.surface1));    // the header
    EXPECT_TRUE (pixelIs (content, s (528), s (930), t.surface1)); // inside the unselected middle card
    EXPECT_FALSE (pixelIs (content, s (60), s (930), t.surface1)); // the selected "Hub" card is tinted

    const auto lines = log.lines();
    const auto indexOf = [&] (const juce::String& text)
    {
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].contains (text))
                return i;
        return -1;
    };
    const int attached = indexOf ("EDITOR: GL attached (ctor); splash reveal scheduled");
    const int revealed = indexOf ("EDITOR: splash revealed root");
    const int enter = indexOf ("EDITOR: ~PluginEditor ENTER");
    const int begin = indexOf ("EDITOR: openGLContext.detach() begin (watchdog armed 4000ms)");
    const int done = indexOf ("EDITOR: openGLContext.detach() done");
    EXPECT_TRUE (attached >= 0 && attached < revealed && revealed < enter && enter < begin && begin < done)
        << log.text();
    EXPECT_FALSE (log.contains ("SPLASH FAILSAFE"));
    EXPECT_FALSE (log.contains ("OpenGL detach still blocked"));
}

INSTANTIATE_TEST_SUITE_P (Runs, EditorWindow,
                          ::testing::Values (Expectation { "default", 1.0, 8, 1056, 984 },
                                             Expectation { "scaled", 1.5, 8, 1584, 1476 },
                                             Expectation { "daylight", 1.0, 6, 1056, 984 }),
                          [] (const auto& info) { return std::string (info.param.run); });

// Crops `area` of a capture into its own PNG beside it, for a person to look at.
juce::Image cropTo (const juce::Image& capture, juce::Rectangle<int> area, const juce::File& file)
{
    const auto part = capture.getClippedImage (area).createCopy();
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (part, out);
    return part;
}

// The start screen's footer line with LAN discovery off (as every test host runs): the paste-link link and
// nothing after it, since no nearby peer can appear. Its underline is the longest run of one colour in the
// lower half of the start screen, above the role cards; no text stands right of it.
void expectNoNearbyPeersOffered (const juce::Image& frame)
{
    int underlineY = -1, underlineEnd = -1, longest = 0;
    for (int y = frame.getHeight() / 2; y < frame.getHeight() - 70; ++y)
    {
        const auto background = frame.getPixelAt (4, y);
        for (int x = 0, run = 0; x < frame.getWidth(); ++x)
        {
            const auto c = frame.getPixelAt (x, y);
            run = c != background && x > 0 && c == frame.getPixelAt (x - 1, y) ? run + 1 : 0;
            if (run > longest)
            {
                longest = run;
                underlineY = y;
                underlineEnd = x;
            }
        }
    }
    ASSERT_GT (longest, 100) << "no underlined link in the footer line";
    const auto background = frame.getPixelAt (4, underlineY);
    for (int y = underlineY - 16; y <= underlineY; ++y)
        for (int x = underlineEnd + 3; x < frame.getWidth() - 8; ++x)
            ASSERT_EQ (frame.getPixelAt (x, y), background) << "text right of the paste link at " << x << "," << y;
}

TEST (EditorWindowFrame, HeaderStartScreenFooterAndTheTourOnFirstRun)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
    const auto folder = captureFolder ("frame");
    folder.deleteRecursively();
    // Each picture once the screen shows the pixel `awaited` names: the shell under the gone cover, or the tour.
    const auto capture = [&] (const char* name, const juce::String& awaited)
    {
        const auto run = runEditorHost (x, { "--editor-ms", "4000", "--capture-dir", folder.getFullPathName(), "--act",
                                             "0 " + awaited + "; 0 capture " + name });
        EXPECT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
        return loadPng (folder.getChildFile (name));
    };

    // Fresh settings: the tour's first step over the dimmed window. Dimmed, the header's hairline is too close to
    // the cover to tell them apart: the tour's card is awaited instead, with every other pixel checked, since the
    // splash cover and its pulsing mark fade over all of them: one pixel at its colour does not mean the others
    // are (a loaded machine can capture such a frame).
    const auto dimmed = t.surface1.overlaidWith (juce::Colour (0xff04070a).withAlpha (0.68f));
    const auto tour =
        capture ("tour-step1.png", "await-pixel 260 290 " + t.surface2.toDisplayString (false) +
                                       " 3; 0 await-pixel 4 20 " + dimmed.toDisplayString (false) +
                                       " 3; 0 await-pixel 528 320 " + t.surface1.toDisplayString (false) + " 3");
    ASSERT_TRUE (tour.isValid());
    EXPECT_TRUE (pixelIs (tour, 4, 20, dimmed));        // the header under the backdrop
    EXPECT_TRUE (pixelIs (tour, 260, 290, t.surface2)); // the 560 x 452 card centred at (528, 492)
    EXPECT_TRUE (pixelIs (tour, 528, 320, t.surface1)); // its illustration panel

    // Tour seen: header, start screen and footer as they are.
    {
        const SavedSettings seen { { "firstRunTourSeen", true } };
        // The host card's tint as well as the hairline: the cover's fade leaves one before the other.
        const auto hostCard = t.surface2.interpolatedWith (t.accent, 0.12f);
        const auto frame = capture ("frame.png", shellShownAwait() + "; 0 await-pixel 250 226 " +
                                                     hostCard.toDisplayString (false) + " 3");
        ASSERT_TRUE (frame.isValid());
        const auto header = cropTo (frame, { 0, 0, 1056, 52 }, folder.getChildFile ("header.png"));
        const auto start = cropTo (frame, { 0, 52, 1056, 860 }, folder.getChildFile ("start.png"));
        const auto footer = cropTo (frame, { 0, 956, 1056, 28 }, folder.getChildFile ("footer.png"));
        EXPECT_TRUE (pixelIs (header, 4, 20, t.surface1));
        EXPECT_TRUE (pixelIs (header, 4, 51, t.surface4));
        // The host card (tinted toward the accent) at the 560 px column's left: body x 24 + (1008 - 560) / 2.
        EXPECT_TRUE (pixelIs (start, 250, 24 + 150, hostCard));
        EXPECT_TRUE (pixelIs (start, 248, 24 + 150, t.accent, 40));
        EXPECT_TRUE (pixelIs (footer, 4, 0, t.surface4));
        EXPECT_TRUE (pixelIs (footer, 4, 20, t.surface1));
        expectNoNearbyPeersOffered (frame);

        // Streamer mode masks the session label in the header: the bar differs only there.
        const SavedSettings streaming { { "streamerMode", true } };
        const auto masked = capture ("frame-streamer.png", shellShownAwait());
        ASSERT_TRUE (masked.isValid());
        const auto maskedHeader = cropTo (masked, { 0, 0, 1056, 52 }, folder.getChildFile ("header-streamer.png"));
        int differing = 0;
        for (int y = 0; y < 52; ++y)
            for (int px = 0; px < 1056; ++px)
                if (maskedHeader.getPixelAt (px, y) != header.getPixelAt (px, y))
                    ++differing;
        EXPECT_GT (differing, 0);
        EXPECT_TRUE (pixelIs (maskedHeader, 4, 20, t.surface1));
    }
}

// The notice that collaborators see the IP address, raised by the first Host session: its card is as tall as its
// whole body at full width (about five lines for its 280 characters, where a three-line card squeezed and cut
// it). The picture is kept for a person to look at.
TEST (EditorWindowFrame, TheIpAddressNoticeShowsItsWholeText)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
    const auto folder = captureFolder ("frame");
    const SavedSettings seen { { "firstRunTourSeen", true } }, disclosed ({}, { "ipExposureDisclosed" });
    // The stand-in broker on this computer's loopback: Host session mints a code and tells about the IP address.
    const TempDir scratch ("tavorine-ip-notice");
    BrokerStandIn broker (scratch / "broker.sqlite");
    ASSERT_TRUE (broker.ready());
    constexpr int width = 1056, height = 984, bottomMargin = 64, toastWidth = 360, rightMargin = 20;
    const juce::Point<int> hostSession { 384, 266 };
    const juce::Point<int> cardInside { width - rightMargin - toastWidth + 10, height - bottomMargin - 4 };
    const auto cardFill = t.surface2.interpolatedWith (t.warning, 0.08f);
    const auto run = runEditorHost (x,
                                    { "--editor-ms", "4000", "--capture-dir", folder.getFullPathName(), "--act",
                                      "0 " + shellShownAwait() + "; 0 click " + juce::String (hostSession.x) + " " +
                                          juce::String (hostSession.y) + "; 0 await-pixel " +
                                          juce::String (cardInside.x) + " " + juce::String (cardInside.y) + " " +
                                          cardFill.toDisplayString (false) + " 3; 0 capture ip-notice.png" },
                                    kHostRunBoundMs, "TAVORINE_BROKER_BASE=" + broker.origin());
    EXPECT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
    const auto shown = loadPng (folder.getChildFile ("ip-notice.png"));
    ASSERT_TRUE (shown.isValid());

    // The card's height: up from its bottom edge at its middle column, through its fill and its text.
    const int column = width - rightMargin - toastWidth / 2;
    const auto background = shown.getPixelAt (4, height - bottomMargin - 40);
    int cardHeight = 0;
    for (int y = height - bottomMargin - 1; y > 0 && shown.getPixelAt (column, y) != background; --y)
        ++cardHeight;
    EXPECT_GE (cardHeight, 30 + 15 * 5 + 12) << "the notice's body was squeezed into fewer lines";
}

TEST (EditorWindowFrame, ThreeRecentSessionsAreListedOnTheStartScreen)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
    const auto folder = captureFolder ("recent");
    folder.deleteRecursively();

    // The list every instance shares, beside the settings file.
    const auto list = engine::settingsFile().getFile().getSiblingFile ("Tavorine.recentsessions.json");
    const auto now = juce::Time::currentTimeMillis();
    juce::String json = R"({"sessions":[)";
    const char* labels[] = { "Night drive", "Bass ideas", "Chorus take" };
    for (int i = 0; i < 3; ++i)
        json << (i > 0 ? "," : "") << R"({"sessionId":"quiet-azure-otter)" << i << R"(","label":")" << labels[i]
             << R"(","peers":["Ana","Bo"],"lastOpenedMs":)" << (now - 3600000 * (i + 1)) << R"(,"cachedBytes":)"
             << (1048576 * (i + 1)) << "}";
    json << "]}";
    ASSERT_TRUE (list.replaceWithText (json));
    const SavedSettings seen { { "firstRunTourSeen", true } };

    // The start body is at (24, 76) with its 560 px column at x 248; the list starts 338 px down, 52 px a row,
    // a surface4 line under each row but the last.
    const int left = 248, top = 76 + 338;
    // The rows come with the list's refresh, after the cover has gone: the capture waits for the last row's fill
    // (the body under it is the window's background).
    const auto lastRow = juce::String (left + 4) + " " + juce::String (top + 52 * 2 + 40);
    // The splash cover's last frames of fading out pass the shell's hairline check yet still dim the titles' accent
    // past the checks below: the Host button's accent fill, far from the cover's colour, shows it wholly gone.
    const auto hostButton = juce::String ("480 265 ") + t.accent.toDisplayString (false) + " 3";
    const auto run =
        runEditorHost (x, { "--editor-ms", "4000", "--capture-dir", folder.getFullPathName(), "--act",
                            "0 " + shellShownAwait() + "; 0 await-pixel " + hostButton + "; 0 await-pixel " + lastRow +
                                " " + t.surface2.toDisplayString (false) + " 3; 0 capture recent.png" });
    list.deleteFile();
    EXPECT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
    const auto frame = loadPng (folder.getChildFile ("recent.png"));
    ASSERT_TRUE (frame.isValid());
    cropTo (frame, { 0, 52, 1056, 860 }, folder.getChildFile ("start-recent.png"));

    for (int i = 0; i < 3; ++i)
    {
        const int y = top + 52 * i;
        EXPECT_TRUE (pixelIs (frame, left + 4, y + 40, t.surface2)) << "row " << i;
        if (i < 2)
        {
            EXPECT_TRUE (pixelIs (frame, left + 4, y + 51, t.surface4)) << "row " << i;
        }
        // Its title in the accent colour.
        int accentPixels = 0;
        for (int py = y + 9; py < y + 25; ++py)
            for (int px = left + 14; px < left + 200; ++px)
                if (pixelIs (frame, px, py, t.accent, 24))
                    ++accentPixels;
        EXPECT_GT (accentPixels, 20) << "row " << i;
    }
    EXPECT_TRUE (pixelIs (frame, left + 4, top + 52 * 3 - 1, t.surface2));   // no line under the last row
    EXPECT_FALSE (pixelIs (frame, left + 4, top + 52 * 3 + 20, t.surface2)); // nothing below it
}

TEST (EditorWindowSize, MinimumAndSavedSizesAndOneSaveAfterManyResizes)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const SavedSettings settings { { "uiScale", 1.5 }, { "uiWindowW", 0 }, { "uiWindowH", 0 } };
    const auto run = runEditorHost (
        x, { "--editor-ms", "4000", "--resize", "1200:100x100,1300:1700x1500,1350:1710x1500,1400:1720x1510" });
    ASSERT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
    auto facts = run.result.keyValues();
    EXPECT_EQ (facts["editor.0.width"], "1584");
    EXPECT_TRUE (run.result.output.contains ("editor.0.resized=720x900")) << run.result.output;
    engine::settingsFile().reload();
    EXPECT_EQ (engine::settingsFile().getInt ("uiWindowW", 0), 1720);
    EXPECT_EQ (engine::settingsFile().getInt ("uiWindowH", 0), 1510);
    engine::settingsFile().removeValue ("uiWindowW");
    engine::settingsFile().removeValue ("uiWindowH");
    engine::settingsFile().save();
}

TEST (EditorWindowCycles, TwentyOpenCloseCyclesLeaveNoThreadBehind)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const LogWatch log;
    const auto twenty = runEditorHost (x, { "--editor-cycles", "20", "--editor-ms", "300" });
    ASSERT_TRUE (twenty.result.finished) << twenty.result.output;
    auto facts = twenty.result.keyValues();
    ASSERT_EQ (facts["editor.cycles"], "20") << twenty.result.output << twenty.stderrText;
    EXPECT_EQ (facts["editor.threadsAfterLastClose"], facts["editor.threadsAfterFirstClose"]) << twenty.result.output;
    EXPECT_EQ (log.countLinesContaining ("EDITOR: openGLContext.detach() done"), 20);
    EXPECT_TRUE (twenty.stderrText.isEmpty()) << twenty.stderrText;
}
} // namespace

//==============================================================================================================
// The window as a DAW shows it, pressed and typed into through the X server: a host that gives its own window the
// input focus with every press (as a click-to-focus window manager or the DAW does), a screen smaller than the
// window's default size, a host that keeps the view's first size as its window's smallest, a share code on the
// clipboard of another program, and a project reopened after the name was changed. Where to press comes from a
// twin of the module's editor built in this process. The helpers have a namespace of their own: in a unity batch
// the files after this one would see them.

namespace daw_window
{
namespace keys = engine::settings_keys;

juce::String xy (juce::Point<int> p)
{
    return juce::String (p.x) + " " + juce::String (p.y);
}

juce::String awaitPixel (juce::Point<int> p, juce::Colour c, int tolerance = 3)
{
    return "0 await-pixel " + xy (p) + " " + c.toDisplayString (false) + " " + juce::String (tolerance);
}

// The module's editor built here on this process's settings: both lay out the same code at the same size.
struct Twin
{
    Twin()
    {
        PluginEditor::Seams seams;
        seams.counter = [] { return 0x40000000u; };
        seams.sources = std::make_unique<ScriptedShellSources>();
        seams.startTimer = false;
        editor = std::make_unique<PluginEditor> (processor, std::move (seams));
    }
    ~Twin()
    {
        editor.reset();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }
    juce::Point<int> centreOf (juce::Component& c) { return editor->getLocalArea (&c, c.getLocalBounds()).getCentre(); }

    PluginProcessor processor { false };
    std::unique_ptr<PluginEditor> editor;
};

//==============================================================================================================
// The tour's name step: the typed name is the user's whichever way they leave the field.

struct NameExit
{
    const char* run;
    bool refocusOnPress;
    const char* leave; // "return", "next", "back" or "close"
};

class DawWindowTourName : public ::testing::TestWithParam<NameExit>
{
};

TEST_P (DawWindowTourName, TheNameTypedInTheTourIsKept)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const auto& c = GetParam();
    const SavedSettings settings ({ { keys::firstRunTourSeen, false } }, { keys::displayName });
    const auto folder = captureFolder ("tour-name");
    folder.deleteRecursively();

    juce::Point<int> next, back, field, glyph;
    {
        Twin twin;
        auto& tour = twin.editor->getFirstRunOverlay();
        ASSERT_TRUE (tour.isVisible()) << "the tour shows on a first run";
        tour.step = 2;
        tour.backButton.setVisible (true);
        tour.resized();
        next = twin.centreOf (tour.nextButton);
        back = twin.centreOf (tour.backButton);
        field = twin.centreOf (tour.nameField);
        // A pixel of the typed name in the text's full colour that the stand-in name the field held before
        // ("Producer") leaves dark, once the field holds the typed name alone. (Not the caret: it shows only
        // while the field keeps the focus, which is not what this checks.)
        const auto drawnWith = [&tour] (const juce::String& text)
        {
            tour.nameField.setText (text, false);
            return tour.nameField.createComponentSnapshot (tour.nameField.getLocalBounds());
        };
        const auto before = drawnWith ("Producer");
        const auto typed = drawnWith ("Dana");
        const auto ink = tokens::tokensForTheme (tokens::kDefaultTheme).textStrong;
        for (int y = 0; y < typed.getHeight() && glyph == juce::Point<int>(); ++y)
            for (int px = 0; px < typed.getWidth() && glyph == juce::Point<int>(); ++px)
                if (pixelIs (typed, px, y, ink, 2) && before.getPixelAt (px, y).getBrightness() < 0.3f)
                    glyph = twin.editor->getLocalPoint (&tour.nameField, juce::Point<int> (px, y));
        ASSERT_NE (glyph, juce::Point<int>()) << "the twin drew no letter of the name";
    }
    const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
    const juce::Point<int> centre { editor::kDefaultWidth / 2, editor::kDefaultHeight / 2 };
    // The card's fill beside its illustration, and the progress line's second mark, accent only on step 2.
    const auto card = centre + juce::Point<int> (-268, -202);
    const auto secondMark = centre + juce::Point<int> (-224, 173);

    // The window takes each step in its own time: the typed name drawn in the field shows that the keys reached
    // it, and a write of the settings file that the name was committed (closing the window commits it last).
    juce::StringArray steps { awaitPixel (card, t.surface2),
                              "0 click " + xy (next),
                              awaitPixel (secondMark, t.accent, 24),
                              "0 click " + xy (field),
                              "0 key Control_L+a",
                              "0 type Dana",
                              awaitPixel (glyph, t.textStrong, 40),
                              "0 capture typed.png",
                              "0 writes" };
    const juce::String leave (c.leave);
    if (leave == "return")
        steps.add ("0 key Return");
    else if (leave == "next")
        steps.add ("0 click " + xy (next));
    else if (leave == "back")
        steps.add ("0 click " + xy (back));
    if (leave != "close")
        steps.add ("0 await-writes 1");

    juce::StringArray args { "--editor-ms",   "4000",
                             "--capture-dir", folder.getFullPathName(),
                             "--act",         steps.joinIntoString ("; ") };
    if (c.refocusOnPress)
        args.add ("--refocus-on-press");
    const auto run = runEditorHost (x, args);
    ASSERT_TRUE (run.result.finished) << run.result.output;
    EXPECT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;

    engine::settingsFile().reload();
    EXPECT_EQ (engine::settingsFile().getString (keys::displayName, {}), "Dana") << run.result.output;
}

INSTANTIATE_TEST_SUITE_P (Exits, DawWindowTourName,
                          ::testing::Values (NameExit { "ReturnInARefocusingHost", true, "return" },
                                             NameExit { "NextInARefocusingHost", true, "next" },
                                             NameExit { "Back", false, "back" },
                                             NameExit { "ClosingTheWindow", false, "close" }),
                          [] (const auto& info) { return std::string (info.param.run); });

// The MIDI edition sits on an instrument track: its tour begins there, not on the master bus.
TEST (DawWindowTour, TheMidiEditionsTourBeginsOnTheInstrumentTrack)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const SavedSettings settings ({ { keys::firstRunTourSeen, false } });
    const auto folder = captureFolder ("tour-midi");
    folder.deleteRecursively();
    const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
    const juce::Point<int> centre { editor::kDefaultWidth / 2, editor::kDefaultHeight / 2 };
    const auto card = centre + juce::Point<int> (-268, -202);
    // The illustration's panel starts at (cx - 244, cy - 190); the edition's box is centred in it, its left edge
    // 90 units in, where the master bus step shows the inside of its first box.
    const auto editionBoxEdge = centre + juce::Point<int> (-244 + 90, -190 + 83);
    const auto run = runEditorHost (
        x,
        { "--class", "Tavorine MIDI", "--editor-ms", "4000", "--capture-dir", folder.getFullPathName(), "--act",
          awaitPixel (card, t.surface2) + "; " + awaitPixel (editionBoxEdge, t.accent, 40) + "; 0 capture step1.png" });
    ASSERT_TRUE (run.result.finished) << run.result.output;
    EXPECT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
}

//==============================================================================================================
// The start screen's code field takes the code another program put on the clipboard with one click.

TEST (DawWindowCode, AClickIntoTheEmptyCodeFieldTakesTheShareCodeOnTheClipboard)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const SavedSettings settings ({ { keys::firstRunTourSeen, true } });
    const auto folder = captureFolder ("code-paste");
    folder.deleteRecursively();
    const ForeignClipboard clipboard (x.display(), "  quiet-azure-otter\n");
    ASSERT_TRUE (clipboard.owns());

    juce::Point<int> field, frame;
    {
        Twin twin;
        auto& start = twin.editor->getStartBody();
        field = twin.centreOf (start.joinCodeField);
        const auto box = twin.editor->getLocalArea (&start, start.joinFieldBox);
        frame = { box.getX(), box.getCentreY() };
    }
    const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
    // The field's frame is the accent colour once it holds a whole share code; empty it is surface5.
    const juce::StringArray steps { "0 " + shellShownAwait(), awaitPixel (frame, t.surface5, 24),
                                    "0 click " + xy (field), awaitPixel (frame, t.accent, 24), "0 capture pasted.png" };
    // The Join card is usable only with a pairing service; it is never asked here.
    const auto run = runEditorHost (
        x, { "--editor-ms", "4000", "--capture-dir", folder.getFullPathName(), "--act", steps.joinIntoString ("; ") },
        kHostRunBoundMs, "TAVORINE_BROKER_BASE='http://127.0.0.1:9'");
    ASSERT_TRUE (run.result.finished) << run.result.output;
    EXPECT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
}

//==============================================================================================================
// The window's opening size on the screen it opens on.

struct Opening
{
    const char* run;
    int screenWidth, screenHeight;
    int savedWidth, savedHeight;
    double scale;
    int width, height;
};

class DawWindowOpening : public ::testing::TestWithParam<Opening>
{
};

TEST_P (DawWindowOpening, OpensWithinTheScreenAndKeepsASavedSize)
{
    const auto& c = GetParam();
    const XvfbSession x (c.screenWidth, c.screenHeight);
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const SavedSettings settings ({ { keys::firstRunTourSeen, true },
                                    { "uiWindowW", c.savedWidth },
                                    { "uiWindowH", c.savedHeight },
                                    { "uiScale", c.scale } });
    const auto folder = captureFolder ("opening");
    folder.deleteRecursively();
    const auto& t = tokens::tokensForTheme (tokens::kDefaultTheme);
    // A window taller than the screen cannot be captured whole: only one that fits is.
    const bool fits = c.height <= c.screenHeight;
    const auto run =
        runEditorHost (x, { "--editor-ms", "4000", "--capture-dir", folder.getFullPathName(), "--act",
                            "0 " + shellShownAwait ({}, c.scale) + (fits ? "; 0 capture opened.png" : "") });
    ASSERT_TRUE (run.result.finished) << run.result.output;
    ASSERT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
    auto facts = run.result.keyValues();
    EXPECT_EQ (facts["editor.0.width"], juce::String (c.width)) << run.result.output;
    EXPECT_EQ (facts["editor.0.height"], juce::String (c.height)) << run.result.output;
    if (! fits)
        return;
    // The footer is the window's last 28 units: it shows whole, on the screen.
    const auto opened = loadPng (folder.getChildFile ("opened.png"));
    ASSERT_TRUE (opened.isValid());
    EXPECT_EQ (opened.getHeight(), c.height);
    EXPECT_TRUE (pixelIs (opened, 4, c.height - (int) std::lround (14 * c.scale), t.surface1));
}

INSTANTIATE_TEST_SUITE_P (Screens, DawWindowOpening,
                          ::testing::Values (
                              // A laptop: the default height and a host's frame would pass the screen's bottom.
                              Opening { "Laptop", 1366, 768, 0, 0, 1.0, 1056, 768 - editor::kHostFrameHeight },
                              // A size the user chose is theirs, even on a small screen.
                              Opening { "LaptopSaved", 1366, 768, 900, 700, 1.0, 900, 700 },
                              // Never below the minimum, however small the screen.
                              Opening { "LaptopScaled", 1366, 768, 0, 0, 1.5, 1366 - editor::kHostFrameWidth, 900 },
                              Opening { "FullHd", 1920, 1200, 0, 0, 1.0, 1056, 984 }),
                          [] (const auto& info) { return std::string (info.param.run); });

//==============================================================================================================
// A host that keeps the view's first size as its window's smallest (Ardour): the view starts at its minimum and
// grows to its opening size once the host's window holds it, so the window can be made smaller again later.

TEST (DawWindowOpening, AHostThatKeepsTheFirstSizeSeesTheMinimumThenTheOpeningSize)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const SavedSettings settings ({ { keys::firstRunTourSeen, true } });
    const auto folder = captureFolder ("first-size");
    folder.deleteRecursively();
    folder.createDirectory();
    // The module knows the host by its program's name: the host's program under a name like Ardour's.
    const auto host = folder.getChildFile ("tavorine_host_as_Ardour");
    ASSERT_TRUE (::link (builtHostExecutable().getFullPathName().toRawUTF8(), host.getFullPathName().toRawUTF8()) ==
                     0 ||
                 builtHostExecutable().copyFileTo (host));
    ASSERT_TRUE (host.setExecutePermission (true));

    const auto run = runEditorHost (x,
                                    { "--editor-ms", "4000", "--capture-dir", folder.getFullPathName(), "--act",
                                      "0 " + shellShownAwait() + "; 0 capture grown.png" },
                                    kHostRunBoundMs, {}, host);
    host.deleteFile();
    ASSERT_TRUE (run.result.finished) << run.result.output;
    ASSERT_EQ (run.result.exitCode, 0) << run.result.output << run.stderrText;
    auto facts = run.result.keyValues();
    // What the host read when it made its window, then the window as it was captured.
    EXPECT_EQ (facts["editor.0.width"], juce::String (editor::kMinimumWidth)) << run.result.output;
    EXPECT_EQ (facts["editor.0.height"], juce::String (editor::kMinimumHeight)) << run.result.output;
    const auto grown = loadPng (folder.getChildFile ("grown.png"));
    EXPECT_EQ (grown.getWidth(), editor::kDefaultWidth);
    EXPECT_EQ (grown.getHeight(), editor::kDefaultHeight);
    // The grown size is the default, not a size the user chose: nothing is saved.
    engine::settingsFile().reload();
    EXPECT_EQ (engine::settingsFile().getInt ("uiWindowW", 0), 0);
}

//==============================================================================================================
// A project reopened after the name was changed in the settings shows the name it was saved with, unless that
// was the stand-in for no name ("Producer").

TEST (DawWindowReopen, AProjectSavedWithTheStandInNameShowsTheNameChosenSince)
{
    const XvfbSession x;
    if (! x.usable())
        GTEST_SKIP() << x.whyNot();
    const TempDir scratch ("tavorine-reopen");
    const auto folder = captureFolder ("reopen");
    folder.deleteRecursively();

    // The name the own lane carries in the reopened window, as its lane pass logs it.
    const auto reopenedName = [&] (const juce::String& savedWith)
    {
        const auto state = scratch / (savedWith + ".state");
        {
            const SavedSettings named ({ { keys::firstRunTourSeen, true }, { keys::displayName, savedWith } });
            const auto save = runEditorHost (x, { "--editor-ms", "500", "--state-save", state.getFullPathName() });
            EXPECT_EQ (save.result.exitCode, 0) << save.result.output << save.stderrText;
        }
        const SavedSettings renamed ({ { keys::firstRunTourSeen, true }, { keys::displayName, "Dana" } });
        const LogWatch log;
        const auto open = runEditorHost (x, { "--state-load", state.getFullPathName(), "--editor-ms", "4000",
                                              "--capture-dir", folder.getFullPathName(), "--act",
                                              "0 " + shellShownAwait() + "; 0 capture " + savedWith + ".png" });
        EXPECT_EQ (open.result.exitCode, 0) << open.result.output << open.stderrText;
        return log.lastLineFrom ("names=0:")
            .fromFirstOccurrenceOf ("names=0:", false, false)
            .upToFirstOccurrenceOf (",", false, false);
    };
    EXPECT_EQ (reopenedName (engine::defaultDisplayName), "Dana");
    EXPECT_EQ (reopenedName ("Ann"), "Ann");
}
} // namespace daw_window
} // namespace kestrove::rewrite::testing
