// The playlist in a top-level window on the virtual display, driven only through JUCE's own event path (the
// window's native peer): wheel, ruler drag, zoom buttons, the header toggle, a clip click and a top-strip click.
// Renders PNGs beside the test executable (playlist-window/) in the default theme and Daylight for a person to
// look at.

#include "shell/playlist/PlaylistFixtures.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
constexpr int kWidth = 1000;
constexpr int kHeight = 500;

// Peaks over `beats` beats with a slow swell, so that the waveform reads as one.
std::shared_ptr<LanePeaks> swell (std::vector<std::vector<Key>> groups, int beats, float phase)
{
    auto peaks = peaksOf (std::move (groups));
    // Creates the levels and their arrays; the loop below only replaces the values in them, so it
    // has to come second.
    addLevels (*peaks, beats, 0.0f);
    for (auto& level : peaks->levels)
        for (std::size_t b = 0; b < level.maxs.size(); ++b)
        {
            // b / peaksPerBeat is the position in beats, so every level traces the same curve
            // whatever its resolution. The value stays within 0.2 to 0.9, and with phase 0 the
            // first crest falls at about 4.2 beats (0.37 x 4.2 is near pi / 2).
            const float v = 0.2f + 0.7f * std::abs (std::sin (phase + (float) b * 0.37f / (float) level.peaksPerBeat));
            level.maxs[b] = v;
            level.mins[b] = -v * 0.9f;
        }
    return peaks;
}

// Owns the view and turns view positions into events on its own peer, so they pass JUCE's hit
// testing and mouse source instead of calling the view's handlers.
struct Window : juce::DocumentWindow
{
    shell::PlaylistView view;

    Window() : juce::DocumentWindow ("Playlist", juce::Colours::black, 0, true)
    {
        setUsingNativeTitleBar (false);
        setTitleBarHeight (0);
        view.setSize (kWidth, kHeight);
        // true makes the window take the content's size, so the view is sized first.
        setContentNonOwned (&view, true);
        setTopLeftPosition (0, 0);
        setVisible (true);
    }

    // The view is a member and is destroyed before the base class, so the window has to let go of
    // it here.
    ~Window() override { clearContentComponent(); }

    // Event positions are in the window's coordinates, the view's are the same with the title bar at 0 px.
    void send (juce::Point<float> p, juce::ModifierKeys mods)
    {
        time += 20;
        // Code that reads JUCE's global modifiers must see the same buttons as the event carries.
        juce::ModifierKeys::currentModifiers = mods;
        getPeer()->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, toPeer (p), mods,
                                     juce::MouseInputSource::defaultPressure,
                                     juce::MouseInputSource::defaultOrientation, time);
    }

    void click (juce::Point<float> p)
    {
        time += 1000; // never a double click
        send (p, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier));
        send (p, {});
    }

    void dragAlong (juce::Point<float> from, juce::Point<float> to)
    {
        time += 1000;
        const juce::ModifierKeys down (juce::ModifierKeys::leftButtonModifier);
        send (from, down);
        // Four moves with the button held, each a quarter of the way: from x 500 to 900 they land
        // on 600, 700, 800 and 900. The release then repeats the last point.
        for (int i = 1; i <= 4; ++i)
            send (from + (to - from) * (float) i / 4.0f, down);
        send (to, {});
    }

    void wheel (juce::Point<float> p, float dx, float dy)
    {
        time += 20;
        juce::MouseWheelDetails w {};
        w.deltaX = dx;
        w.deltaY = dy;
        getPeer()->handleMouseWheel (juce::MouseInputSource::InputSourceType::mouse, toPeer (p), time, w);
    }

    juce::Point<float> toPeer (juce::Point<float> viewPoint) { return getLocalPoint (&view, viewPoint); }

    // Event clock: starts at the real time and only moves forward, by 20 ms an event and 1000 ms
    // more before a click or drag.
    juce::int64 time = juce::Time::currentTimeMillis();
};

// The lane needs at least one segment; the first one's bounds are in the lane's coordinates and
// are mapped to the view's.
juce::Point<float> clipCentre (shell::PlaylistView& view, int laneIndex)
{
    auto& lane = *view.getLane (laneIndex);
    return view.getLocalPoint (&lane, lane.clipBoundsFor (lane.getSegments()[0], false).getCentre());
}

// Leaves the view in Daylight, the last theme of the loop. A failed ASSERT ends only this
// function, and the calling test goes on.
void windowRender (shell::PlaylistView& view, const juce::String& scene)
{
    const auto folder = renderedSheetFolder ("playlist-window");
    for (auto theme : { tokens::kDefaultTheme, tokens::ThemeId::daylight })
    {
        const auto& t = tokens::tokensForTheme (theme);
        view.applyTokens (&t);
        const auto image = snapshot (view);
        const auto file =
            folder.getChildFile (scene + (theme == tokens::kDefaultTheme ? "-default" : "-daylight") + ".png");
        ASSERT_TRUE (writePng (image, file)) << file.getFullPathName();
        EXPECT_GT (file.getSize(), 5000) << file.getFileName();
        EXPECT_TRUE (coloursNear (image.getPixelAt (kWidth / 2, 2), t.surface1)) << file.getFileName();
    }
}

// A macro and not a function, because GTEST_SKIP and ASSERT_NE return from the function they stand
// in, which must be the test itself.
#define REQUIRE_WINDOW(window)                                                                                         \
    if (! virtualDisplayRunning())                                                                                     \
        GTEST_SKIP() << "no virtual display";                                                                          \
    ASSERT_NE (window.getPeer(), nullptr)

TEST (PlaylistWindow, TwoPeersDrivenThroughTheWindow)
{
    Window window;
    REQUIRE_WINDOW (window);
    auto& view = window.view;
    view.applyTokens (&tokens::tokensForTheme (tokens::kDefaultTheme));
    view.onQueryClipActions = [] (const auto&)
    { return shell::ClipToolbar::State { true, false, true, true, false, true }; };
    std::uint64_t openedMarker = 0;
    view.onChatMarkerClick = [&] (std::uint64_t id) { openedMarker = id; };

    auto specs = twoPeers();
    specs.getReference (1).sharingState = 1;
    specs.getReference (2).offline = true;
    specs.add (laneSpec (1, 2, 1, "Ana \xc2\xb7 MIDI", 0));
    view.setLanes (specs);
    view.setTimelineLength (160.0f);
    view.setWorkingAlone (false);
    view.storeLanePeaks (0, swell ({ beatKeys (0, 12, 4) }, 160, 0.0f));
    view.storeLanePeaks (1, swell ({ beatKeys (1, 16, 8), beatKeys (1, 8, 40) }, 160, 1.0f));
    view.storeLanePeaks (2, swell ({ beatKeys (2, 24, 0) }, 160, 2.0f));
    view.setChatMarkers ({ { 7, 3, 0 }, { 8, 9, 3 } });
    view.setPlayhead (true, 30.0f);

    window.wheel ({ 600.0f, 200.0f }, -0.5f, 0.0f); // forward a little
    EXPECT_GT (view.getViewState().scrollBeats, 0.0f);
    window.dragAlong ({ 500.0f, 24.0f }, { 900.0f, 24.0f }); // the ruler, back to the start
    EXPECT_EQ (view.getViewState().scrollBeats, 0.0f);
    window.click ({ 220.0f, 15.0f }); // zoom in
    EXPECT_EQ (view.getViewState().zoomIndex, 3);
    window.click ({ 155.0f, 15.0f }); // zoom out
    EXPECT_EQ (view.getViewState().zoomIndex, 2);
    window.click ({ 16.0f, 16.0f }); // compact headers and back
    EXPECT_EQ (view.headerWidth(), 156);
    window.click ({ 16.0f, 16.0f });
    EXPECT_EQ (view.headerWidth(), 248);
    // x = 248 + 12 x 8 + 3 = 347: the wide header, then twelve beats (three bars of four) at 8 px,
    // then 3 px into the marker. It holds only with scroll at 0, zoom back at index 2 and wide
    // headers, which the steps above restored.
    window.click ({ 248.0f + 12.0f * 8.0f + 3.0f, 10.0f }); // the marker of bar 3
    EXPECT_EQ (openedMarker, 7u);

    window.click (clipCentre (view, 1));
    EXPECT_EQ (view.getLane (1)->getSelectedIndex(), 0);
    EXPECT_TRUE (view.getClipToolbar().isVisible());
    window.click ({ 700.0f, 24.0f }); // the strip deselects
    EXPECT_EQ (view.getLane (1)->getSelectedIndex(), -1);
    EXPECT_FALSE (view.getClipToolbar().isVisible());

    window.click (clipCentre (view, 1));
    ASSERT_TRUE (view.getClipToolbar().isVisible());
    windowRender (view, "two-peers");
}

TEST (PlaylistWindow, WorkingAloneAndTenLanesScrolled)
{
    {
        Window window;
        REQUIRE_WINDOW (window);
        window.view.setLanes ({ laneSpec (0, 0, 0, "You", -1) });
        windowRender (window.view, "alone");
    }

    Window window;
    REQUIRE_WINDOW (window);
    auto& view = window.view;
    Specs specs;
    // i % 6 with i / 6 gives each of the ten lanes its own pair: lane 5 has (5, 0), lane 6 starts
    // over with (0, 1).
    for (int i = 0; i < 10; ++i)
        specs.add (laneSpec (i % 6, i / 6, 0, i == 0 ? "You" : "Peer", i - 1));
    view.setLanes (specs);
    view.setTimelineLength (64.0f);
    for (int i = 0; i < 6; ++i)
        view.storeLanePeaks (i, swell ({ beatKeys ((std::uint32_t) i, 8, 2.0 * i) }, 64, (float) i));
    // The 156 px step is larger than the 54 px left, so this checks the stop at the end and not
    // the step.
    window.wheel ({ 600.0f, 200.0f }, 0.0f, -1.0f); // 156 px down, stopped at the last row: 520 - 466 px
    EXPECT_EQ (view.getViewport().getViewPositionY(), 54);
    windowRender (view, "ten-lanes");
}
} // namespace
