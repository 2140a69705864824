// Layout and painting of the playlist view, probed with a theme of distinct tokens: header widths, lane rows,
// the layout log line, the top strip (toggle, caption, zoom, ruler, chat markers), the empty-state texts and
// presses in the strip.

#include "shell/playlist/PlaylistFixtures.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
// Checks where the playlist view puts its header, lanes and top strip, and what it paints there,
// by sampling pixels of a snapshot against the tokens held here. Because the tokens are distinct
// colours, one matching pixel identifies the part that painted it. Each rig supplies a view of a
// chosen size; lanes, peaks, markers and cache state go in through the view's setters, and bounds,
// texts, log lines or pixels are read back. Positions follow from a 34 px strip, a 248 px header
// and 8 px per beat. Only the last test needs a desktop, for a real press and drag.
const auto& T = probeTokens();

// The first two arguments together stay distinct for each lane: lane 1 gets 1 and 0, lane 7 gets 1
// and 1.
Specs lanesOf (int n)
{
    Specs specs;
    for (int i = 0; i < n; ++i)
        specs.add (laneSpec (i % 6, i / 6, 0, "L", i));
    return specs;
}

TEST (PlaylistLayout, HeaderWidthCaptionAndSlidersFollowTheWidthAndTheToggle)
{
    // The header turns wide at a view width of 700, and the toggle collapses it from there on,
    // however wide the view is.
    const struct
    {
        int width;
        bool toggled;
        int header;
    } cases[] = { { 699, false, 156 }, { 700, false, 248 }, { 700, true, 156 }, { 1400, true, 156 } };
    for (const auto& c : cases)
    {
        ViewRig rig (c.width, 400);
        rig.view.setLanes (twoPeers());
        if (c.toggled)
            clickAt (rig.view, 12.0f, 12.0f);
        // A wide header is the only one with room for the slider and the caption, so both are
        // expected to follow this one flag.
        const bool wide = c.header == 248;
        // The view, its lanes and the annotation overlay each hold a header width. They must
        // agree, or clips and annotations would start at different x positions.
        EXPECT_EQ (rig.view.headerWidth(), c.header) << c.width;
        EXPECT_EQ (rig.lane (1).headerWidth, c.header) << c.width;
        EXPECT_EQ (rig.lane (1).getGainSlider().isVisible(), wide) << c.width;
        EXPECT_EQ (rig.view.getAnnotationOverlay().headerWidth, c.header) << c.width;

        const auto image = snapshot (rig.view);
        EXPECT_EQ (anyPixelNear (image, { 40, 8, 20, 18 }, T.textFaint), wide) << c.width << " SESSION";
        // The toggle's bar: right of the chevron while it collapses, left of it while it expands.
        EXPECT_TRUE (coloursNear (image.getPixelAt (wide ? 26 : 13, 17), T.textFaint)) << c.width;
        // The divider is the header's last pixel column, x 247 or 155.
        EXPECT_TRUE (coloursNear (image.getPixelAt (c.header - 1, 20), T.surface4)) << c.width << " divider";
    }
}

TEST (PlaylistLayout, LaneRowsShareTheViewportWithinLimits)
{
    // An even share of 300 px, held between 52 and 96: two lanes would get 150 and stop at 96,
    // five get 60, ten would get 30 and are raised to 52. Those ten need 520 px, so the scroll bar
    // appears and takes 8 px of the row width.
    const struct
    {
        int lanes;
        int laneHeight;
        bool verticalBar;
    } cases[] = { { 1, 96, false }, { 2, 96, false }, { 5, 60, false }, { 10, 52, true } };
    for (const auto& c : cases)
    {
        ViewRig rig (1000, 334); // a 300 px viewport
        rig.view.setLanes (lanesOf (c.lanes));
        for (int i = 0; i < c.lanes; ++i)
            EXPECT_EQ (rig.lane (i).getBounds(),
                       juce::Rectangle<int> (0, i * c.laneHeight, c.verticalBar ? 992 : 1000, c.laneHeight))
                << c.lanes << " lanes, row " << i;
        EXPECT_EQ (rig.view.getViewport().getVerticalScrollBar().isVisible(), c.verticalBar) << c.lanes;
    }
}

TEST (PlaylistLayout, TheLayoutLineIsWrittenOnlyWhenTheLaneCountChanges)
{
    ViewRig rig (1000, 334);
    LogWatch log;
    rig.view.setLanes (lanesOf (3));
    rig.view.setSize (1000, 400);
    // Three lanes again with other contents: neither this nor the resize before it may write a
    // line.
    rig.view.setLanes ({ laneSpec (0, 0, 0, "A"), laneSpec (1, 0, 0, "B"), laneSpec (2, 0, 0, "C") });
    EXPECT_EQ (log.countLinesContaining ("LANES: view layout lanes="), 1);
    // The height of 300 shows that the line dates from the first call, before the resize to 400. A
    // third of it is 100, which the limit cuts to 96.
    EXPECT_TRUE (log.contains ("LANES: view layout lanes=3 viewH=300 laneH=96"));
    rig.view.setLanes (lanesOf (10));
    // The new height is 400 less the 34 px strip.
    EXPECT_TRUE (log.contains ("LANES: view layout lanes=10 viewH=366 laneH=52"));
    EXPECT_EQ (log.countLinesContaining ("LANES: view layout lanes="), 2);
}

TEST (PlaylistLayout, TopStripPaint)
{
    ViewRig rig (1000, 300); // 248 px headers, 8 px per beat: bar b starts at x 248 + 32 b
    const auto image = snapshot (rig.view);
    EXPECT_TRUE (coloursNear (image.getPixelAt (600, 250), T.surface0)) << "background";
    EXPECT_TRUE (coloursNear (image.getPixelAt (610, 2), T.surface1)) << "strip";
    EXPECT_TRUE (coloursNear (image.getPixelAt (610, 33), T.surface4)) << "separator";
    // Bars are named from 1 but placed from 0, so bar 4 has b = 3 and starts at 248 + 96 = 344.
    EXPECT_TRUE (coloursNear (image.getPixelAt (344, 30), T.surface5)) << "tick of bar 4";
    EXPECT_TRUE (coloursNear (image.getPixelAt (10, 10), T.surface3)) << "toggle";
    EXPECT_TRUE (anyPixelNear (image, { 172, 8, 44, 18 }, T.textFaint)) << "zoom label";
    EXPECT_TRUE (anyPixelNear (image, { 152, 9, 18, 16 }, T.textMuted)) << "zoom out";
    // Every second bar is numbered at 8 px per beat: "3" over bar index 2, nothing over index 1.
    EXPECT_TRUE (anyPixelNear (image, { 300, 6, 24, 12 }, T.textFaint));
    // Bar index 1 starts at x 280, inside the searched area.
    EXPECT_FALSE (anyPixelNear (image, { 270, 6, 20, 12 }, T.textFaint));

    // With four beats to a bar, each of these steps keeps the numbers 64 px apart: 16 x 4 x 1, 8 x
    // 4 x 2, 4 x 4 x 4 and 2 x 4 x 8.
    const struct
    {
        float pixelsPerBeat;
        int step;
    } steps[] = { { 16.0f, 1 }, { 8.0f, 2 }, { 4.0f, 4 }, { 2.0f, 8 } };
    for (const auto& s : steps)
        EXPECT_EQ (shell::PlaylistView::rulerLabelStep (s.pixelsPerBeat), s.step) << s.pixelsPerBeat;

    // Made without the rig, so it has no tokens to take colours from and must leave the image
    // untouched rather than paint with defaults.
    shell::PlaylistView untouched;
    untouched.setSize (400, 200);
    EXPECT_TRUE (isFullyTransparent (snapshot (untouched))) << "nothing before tokens";
}

TEST (PlaylistLayout, ChatMarkersPaintAndOpenWithinSevenPixels)
{
    ViewRig rig (1000, 300);
    rig.view.setChatMarkers ({ { 41, 10, 3 }, { 42, 12, -1 } }); // beats 40 and 48: x 568 and 632
    const auto image = snapshot (rig.view);
    // The marker's last value picks the lane colour; -1 names no lane and falls back to the
    // accent.
    EXPECT_TRUE (coloursNear (image.getPixelAt (568, 9), T.lane3));
    EXPECT_TRUE (coloursNear (image.getPixelAt (632, 9), T.accent));

    // Around marker 41 at x 568, 7 px to either side still opens it and 8 px does not; y 16 is the
    // last row that counts. The press at 630 is 2 px from marker 42 at x 632.
    const struct
    {
        float x, y;
        std::uint64_t opened; // 0: a ruler drag starts instead
    } presses[] = { { 575, 10, 41 }, { 561, 16, 41 }, { 576, 10, 0 }, { 568, 17, 0 }, { 630, 5, 42 } };
    for (const auto& p : presses)
    {
        std::uint64_t opened = 0;
        rig.view.onChatMarkerClick = [&] (std::uint64_t id) { opened = id; };
        rig.view.mouseDown (mouseAt (rig.view, p.x, p.y));
        // Ends the drag that a miss has started. Press and release share one point, so the view
        // does not scroll and the markers stay in place for the next row.
        rig.view.mouseUp (mouseAt (rig.view, p.x, p.y));
        EXPECT_EQ (opened, p.opened) << p.x << "," << p.y;
    }

    // A marker left of the timeline is not pressed even when the press is within 7 px of it.
    rig.view.setTimelineLength (400.0f);
    rig.view.scrollBarMoved (&rig.view.getScrollBar(), 40.5); // marker 41 at x 244
    std::uint64_t opened = 0;
    rig.view.onChatMarkerClick = [&] (std::uint64_t id) { opened = id; };
    // One pixel into the timeline and 5 px from the marker, so distance alone would have opened
    // it.
    rig.view.mouseDown (mouseAt (rig.view, 249.0f, 10.0f));
    EXPECT_EQ (opened, 0u);
}

TEST (PlaylistLayout, EmptyStateTexts)
{
    const auto loading = utf8 ("Loading this session's cached audio\xe2\x80\xa6");
    const auto unreadable =
        utf8 ("This session's cached audio could not be read. Settings \xe2\x96\xb8 Cache \xe2\x96\xb8 "
              "Reset cache clears it, then press play to capture again.");
    const auto alone = utf8 ("Working alone \xc2\xb7 start a session to capture");
    const juce::String waiting ("Press play in your DAW. Your audio appears here as it syncs.");
    // The rows fix the precedence. Data or a second lane suppresses the text, whatever the cache
    // state. Loading then wins over working alone, and an unknown state such as 7 counts as no
    // cache message.
    const struct
    {
        int lanes;
        bool data;
        int cacheState;
        bool workingAlone;
        juce::String text;
    } cases[] = {
        { 0, false, 0, true, alone },       { 1, false, 0, false, waiting }, { 1, false, 1, true, loading },
        { 1, false, 2, false, unreadable }, { 1, false, 7, true, alone },    { 1, true, 1, true, {} },
        { 2, false, 1, true, {} },          { 2, false, 2, false, {} },
    };
    for (const auto& c : cases)
    {
        ViewRig rig (1000, 300);
        rig.view.setLanes (lanesOf (c.lanes));
        if (c.data)
            rig.view.storeLanePeaks (0, peaksOf ({}, { { 0.0, 4.0 } })); // silence only still counts as data
        rig.view.setCacheLoadState (c.cacheState);
        rig.view.setWorkingAlone (c.workingAlone);
        EXPECT_EQ (rig.view.emptyStateText(), c.text) << c.lanes << "/" << c.cacheState;
        const auto image = snapshot (rig.view);
        // The painted result must agree with the text: faint pixels in the middle of the timeline
        // only when there is something to say.
        EXPECT_EQ (anyPixelNear (image, { 272, 150, 700, 120 }, T.textFaint), c.text.isNotEmpty()) << c.text;
    }
}

TEST (PlaylistLayout, ATopStripClickDeselectsAndHidesTheToolbar)
{
    ViewRig rig;
    DesktopDriver desktop (rig.view);
    if (! virtualDisplayRunning())
        GTEST_SKIP() << "no virtual display";
    ASSERT_TRUE (desktop.ready());
    // Set before the clip is clicked, as the toolbar asks for its actions when a clip is selected.
    rig.view.onQueryClipActions = [] (const auto&)
    { return shell::ClipToolbar::State { true, false, true, true, false, true }; };
    rig.view.setLanes (twoPeers());
    // Long enough that the drag at the end has room to scroll.
    rig.view.setTimelineLength (400.0f);
    rig.view.storeLanePeaks (1, peaksOf ({ beatKeys (1, 4, 2) }));
    rig.clickClip (1);
    // Without a visible toolbar at this point, the check that it gets hidden would prove nothing.
    ASSERT_TRUE (rig.view.getClipToolbar().isVisible());

    desktop.press ({ 600.0f, 22.0f }); // the ruler: deselects, then drags the timeline
    // Checked before the drag, so the press alone must have cleared the selection.
    EXPECT_TRUE (rig.selectedLanes().empty());
    EXPECT_FALSE (rig.view.getClipToolbar().isVisible());
    desktop.drag ({ 520.0f, 22.0f });
    desktop.release ({ 520.0f, 22.0f });
    // 80 px to the left at 8 px per beat moves the view 10 beats forward.
    EXPECT_EQ (rig.view.getViewState().scrollBeats, 10.0f);
}
} // namespace
