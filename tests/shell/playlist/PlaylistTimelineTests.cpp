// The playlist's timeline: zoom steps, the wheel, the scroll bar, paging with the playhead, the reduced-motion
// throttle, revealing a range, the playhead's repaint strips.

#include "shell/playlist/PlaylistFixtures.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
// 1056 px wide: 248 px headers and an 808 px timeline, 101 beats at the default 8 px per beat.
constexpr int timelineWidth = 1056;
constexpr float kHeader = 248.0f;
// Holds at the default zoom only; one step further in, the same 808 px show 50.5 beats.
constexpr float kSpan = 101.0f;

// A view with lanes and a length already set. The default of 1024 beats is far more than the 101
// visible, so the view can scroll as far as 923.
struct TimelineRig : ViewRig
{
    explicit TimelineRig (int lanes = 2, float length = 1024.0f) : ViewRig (timelineWidth, 500)
    {
        Specs specs;
        for (int i = 0; i < lanes; ++i)
            specs.add (laneSpec (i, 0, 0, "L", i));
        view.setLanes (specs);
        view.setTimelineLength (length);
    }

    // Takes the scroll bar's own path, as a user would, so it also decides whether the view goes
    // on following the playhead.
    void scrollTo (float beats) { view.scrollBarMoved (&view.getScrollBar(), beats); }
    float scroll() const { return view.getViewState().scrollBeats; }
    // -1 while the line is off the visible timeline.
    float lineX() { return view.getPlayheadOverlay().getLineX(); }
    // The expected x, worked out apart from the overlay: beat 9.5 with no scroll is 9.5 x 8 + 248
    // = 324.
    float xOf (float beat) const
    {
        return (beat - scroll()) * shell::playlist::pixelsPerBeat (view.getViewState().zoomIndex) + kHeader;
    }
};

TEST (PlaylistTimeline, ZoomStepsLabelsAndClamps)
{
    const char* labels[] = { "25%", "50%", "100%", "200%" };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (shell::PlaylistView::zoomLabelText (i), labels[i]);

    TimelineRig rig;
    EXPECT_EQ (rig.view.getViewState().zoomIndex, 2);
    // Starting at 2, the first step reaches the largest zoom and the other two must change
    // nothing. The five steps back likewise include two beyond the smallest.
    for (int step : { 1, 1, 1 })
        rig.view.zoomBy (step, 0.0f);
    EXPECT_EQ (rig.view.getViewState().zoomIndex, 3);
    for (int step : { -1, -1, -1, -1, -1 })
        rig.view.zoomBy (step, 0.0f);
    EXPECT_EQ (rig.view.getViewState().zoomIndex, 0);
}

TEST (PlaylistTimeline, ZoomingAboutTheCentreKeepsTheCentreBeat)
{
    // The centre is 404 px into the timeline, 50.5 beats at 8 px each, so scroll 100 shows beat
    // 150.5 there. Zooming in leaves 25.25 beats to the left and a scroll of 125.25; zooming out
    // leaves 101 and a scroll of 49.5. From scroll 0 the result would be -50.5, so it stops at 0
    // and beat 101 moves to the centre.
    const struct
    {
        float scroll;
        bool zoomIn; // through the strip's buttons, anchored at the timeline's centre
        float centreAfter;
    } cases[] = {
        { 100.0f, true, 150.5f },
        { 100.0f, false, 150.5f },
        { 0.0f, false, 101.0f }, // would need a negative scroll: clamped at 0, the centre moves
    };
    for (const auto& c : cases)
    {
        TimelineRig rig;
        rig.scrollTo (c.scroll);
        clickAt (rig.view, c.zoomIn ? 220.0f : 155.0f, 15.0f);
        const float p = shell::playlist::pixelsPerBeat (rig.view.getViewState().zoomIndex);
        EXPECT_EQ (rig.view.getViewState().zoomIndex, c.zoomIn ? 3 : 1) << c.scroll;
        EXPECT_NEAR (rig.scroll() + 404.0f / p, c.centreAfter, 1.0e-3f) << c.scroll << " " << c.zoomIn;
    }
}

TEST (PlaylistTimeline, WheelScrollsOrZooms)
{
    const auto ctrl = juce::ModifierKeys (juce::ModifierKeys::ctrlModifier);
    const auto shift = juce::ModifierKeys (juce::ModifierKeys::shiftModifier);
    // A quarter of the 101 visible beats is 25.25. What a vertical wheel does depends on the
    // lanes: it scrolls them when they overflow and zooms when they fit, unless ctrl asks for zoom
    // or shift turns it sideways.
    const struct
    {
        const char* name;
        int lanes; // 20 overflow the viewport, 2 do not
        float dx, dy;
        juce::ModifierKeys mods;
        float scroll; // from 200
        int zoom;
        int viewY;
    } cases[] = {
        { "horizontal +1 goes a quarter span back", 2, 1.0f, 0.0f, {}, 200.0f - 25.25f, 2, 0 },
        { "horizontal -1 goes forward", 2, -1.0f, 0.0f, {}, 200.0f + 25.25f, 2, 0 },
        { "shift turns vertical into horizontal", 2, 0.0f, 1.0f, shift, 200.0f - 25.25f, 2, 0 },
        { "vertical scrolls overflowing lanes", 20, 0.0f, -1.0f, {}, 200.0f, 2, 156 },
        { "ctrl zooms even when overflowing", 20, 0.0f, 1.0f, ctrl, -1.0f, 3, 0 },
        { "vertical zooms lanes that fit", 2, 0.0f, -1.0f, {}, -1.0f, 1, 0 },
        { "a tiny delta does nothing", 2, 0.0f, 0.00005f, {}, 200.0f, 2, 0 },
    };
    for (const auto& c : cases)
    {
        TimelineRig rig (c.lanes);
        rig.scrollTo (200.0f);
        rig.wheel (600.0f, 200.0f, c.dx, c.dy, c.mods);
        // Rows that zoom carry -1 here, because zooming about the mouse moves the scroll as well
        // and only the zoom step is of interest.
        if (c.scroll >= 0.0f)
        {
            EXPECT_NEAR (rig.scroll(), c.scroll, 1.0e-3f) << c.name;
        }
        EXPECT_EQ (rig.view.getViewState().zoomIndex, c.zoom) << c.name;
        EXPECT_EQ (rig.view.getViewport().getViewPositionY(), c.viewY) << c.name;
    }
}

TEST (PlaylistTimeline, LengthIsAtLeastSixteenBeatsAndIgnoresTinyChanges)
{
    TimelineRig rig (2, 10.0f);
    EXPECT_EQ (rig.view.getViewState().lengthBeats, 16.0f);
    rig.view.setTimelineLength (300.0f);
    // The comparison is exact, so it would notice if this difference of 0.0005 were stored.
    rig.view.setTimelineLength (300.0005f);
    EXPECT_EQ (rig.view.getViewState().lengthBeats, 300.0f);
}

TEST (PlaylistTimeline, PlayheadPagesWhileFollowingUntilTheUserScrollsAway)
{
    TimelineRig rig;
    rig.view.setPlayhead (true, 150.0f);
    // Beat 150 lies beyond the 101 visible, so the view pages and puts the playhead 15% into the
    // span: 150 - 15.15 = 134.85. The line then stands at 248 + 121.2.
    EXPECT_NEAR (rig.scroll(), 150.0f - 0.15f * kSpan, 1.0e-3f);
    EXPECT_NEAR (rig.lineX(), kHeader + 0.15f * kSpan * 8.0f, 0.01f);

    rig.scrollTo (0.0f); // the user looks back
    EXPECT_FALSE (rig.view.isFollowingPlayhead());
    rig.view.setPlayhead (true, 300.0f);
    EXPECT_EQ (rig.scroll(), 0.0f);
    // The playhead is at beat 300 while beats 0 to 101 are shown, so the line is hidden instead of
    // pulling the view along.
    EXPECT_EQ (rig.lineX(), -1.0f);

    // Scrolling to the far end, here 923, is what resumes following.
    rig.scrollTo (1024.0f - kSpan); // back at the end
    EXPECT_TRUE (rig.view.isFollowingPlayhead());
    // Paging also works backwards: beat 500 is left of the visible 923 to 1024.
    rig.view.setPlayhead (true, 500.0f);
    EXPECT_NEAR (rig.scroll(), 500.0f - 0.15f * kSpan, 1.0e-3f);

    rig.view.setPlayhead (false, 900.0f); // stopped: never pages
    EXPECT_NEAR (rig.scroll(), 500.0f - 0.15f * kSpan, 1.0e-3f);
}

TEST (PlaylistTimeline, ReducedMotionThrottlesSmallMovesAlsoAcrossTheCounterWrap)
{
    TimelineRig rig;
    juce::uint32 now = 0;
    // Replaces the clock, so the steps below can set any time, including the moment the 32-bit
    // counter wraps.
    rig.view.millisecondCounter = [&] { return now; };
    rig.view.setReduceMotion (true);
    // The interval counts from the last move shown, not from the last call: 1499 is 499 ms after
    // the move at 1000 and waits, 1500 is let through. Across the wrap, unsigned subtraction gives
    // 256 + 240 = 496 ms and then 500.
    const struct
    {
        juce::uint32 ms;
        float beat;
        bool moves;
    } steps[] = {
        { 1000, 1.0f, true },        { 1100, 2.0f, false },        { 1499, 3.0f, false },
        { 1500, 3.0f, true },        { 1600, 7.0f, true },         // a jump of 4 beats moves at once
        { 0xFFFFFF00u, 8.0f, true }, { 0x000000F0u, 9.0f, false }, // 496 ms later, across the wrap
        { 0x000000F4u, 9.5f, true },                               // 500 ms
    };
    // The beat the line should be showing, which lags behind the reported one while moves are held
    // back.
    float shownBeat = 0.0f;
    for (const auto& s : steps)
    {
        now = s.ms;
        rig.view.setPlayhead (false, s.beat);
        if (s.moves)
            shownBeat = s.beat;
        // Only the drawing is throttled; the stored playhead beat is current after each call.
        EXPECT_EQ (rig.view.getPlayheadBeat(), s.beat) << s.ms;
        EXPECT_NEAR (rig.lineX(), rig.xOf (shownBeat), 1.0e-3f) << s.ms;
    }
}

TEST (PlaylistTimeline, PlayheadRepaintsTwoStripsAndNothingUnderAQuarterPixel)
{
    shell::PlaylistView::PlayheadOverlay overlay;
    overlay.setSize (400, 300);
    using Strips = std::vector<juce::Rectangle<int>>;
    // A strip reaches 6 px to either side of the line's pixel column: 100 gives 94 to 107, and
    // 110.7 counts as column 110 and gives 104. A move dirties the old strip, then the new one.
    // The first row has no old line to erase, and hiding at the end has no new one to draw.
    const struct
    {
        float to;
        Strips strips;
    } moves[] = {
        { 100.0f, { { 94, 0, 13, 300 } } },
        { 100.2f, {} },
        { 110.7f, { { 94, 0, 13, 300 }, { 104, 0, 13, 300 } } },
        { -1.0f, { { 104, 0, 13, 300 } } },
    };
    for (const auto& m : moves)
    {
        const auto dirty = overlay.moveTo (m.to);
        EXPECT_EQ (dirty, m.strips) << m.to;
    }

    TimelineRig rig;
    rig.view.setPlayhead (false, 10.0f);
    rig.view.setPlayhead (false, 10.02f); // 0.16 px
    // The line keeps its old x of 10 x 8 past the header, so the skipped move is not recorded
    // either.
    EXPECT_EQ (rig.lineX(), kHeader + 80.0f);
}

TEST (PlaylistTimeline, RevealScrollsOnlyWhenNeededAndFlashesOnTheLaneTimeline)
{
    // Lane 1 starts at 34 + 96 = 130, and the flash leaves 2 px free above and below. Sideways it
    // is cut at the header and rounded outwards: 369.2 to 401.2 becomes 369 to 402, hence 33 px. A
    // tenth of a beat would be 0.8 px and is widened to 4.
    const struct
    {
        const char* name;
        float scrollBefore, start, end;
        float scrollAfter;
        juce::Rectangle<int> flash; // lane 1 is rows 130..226 of the view
    } cases[] = {
        { "visible: no scroll", 0.0f, 8.0f, 12.0f, 0.0f, { 312, 132, 32, 92 } },
        { "narrow range: 4 px", 0.0f, 8.0f, 8.1f, 0.0f, { 312, 132, 4, 92 } },
        { "off to the right", 0.0f, 200.0f, 204.0f, 200.0f - 15.15f, { 369, 132, 33, 92 } }, // 121.2 .. 153.2 px
        { "starting before the timeline", 0.0f, -10.0f, 5.0f, 0.0f, { 248, 132, 40, 92 } },
    };
    for (const auto& c : cases)
    {
        TimelineRig rig;
        rig.scrollTo (c.scrollBefore);
        rig.view.revealLaneRange (1, c.start, c.end);
        EXPECT_NEAR (rig.scroll(), c.scrollAfter, 1.0e-3f) << c.name;
        auto* flash = rig.view.getRevealFlash();
        // Fatal, because the pointer is used right below.
        ASSERT_NE (flash, nullptr) << c.name;
        EXPECT_TRUE (flash->isVisible()) << c.name;
        EXPECT_EQ (flash->getBounds(), c.flash) << c.name;
        EXPECT_EQ (flash->colour, probeTokens().lane1) << c.name;
    }

    TimelineRig rig;
    rig.view.revealLaneRange (1, 8.0f, 12.0f);
    auto* flash = rig.view.getRevealFlash();
    EXPECT_TRUE (flash->isTimerRunning());
    // Called by hand in place of waiting for the timer.
    flash->timerCallback(); // 1200 ms later
    EXPECT_FALSE (flash->isVisible());
    rig.view.revealLaneRange (1, 8.0f, 12.0f);
    EXPECT_EQ (rig.view.getRevealFlash(), flash); // made once, reused
    // The flash was placed for the old layout, so a resize hides it rather than leaving it over
    // the wrong spot.
    rig.view.setSize (timelineWidth, 480);
    EXPECT_FALSE (flash->isVisible());
}

TEST (PlaylistTimeline, ContentThatFitsHidesTheScrollBar)
{
    TimelineRig rig;
    // Away from the end, so the view stops following and the last check below has something to
    // change.
    rig.scrollTo (500.0f);
    auto& bar = rig.view.getScrollBar();
    EXPECT_TRUE (bar.isEnabled());
    EXPECT_NEAR (bar.getCurrentRangeStart(), 500.0, 1.0e-3);
    EXPECT_NEAR (bar.getCurrentRangeSize(), kSpan, 1.0e-3);
    EXPECT_FALSE (rig.view.isFollowingPlayhead());

    // 16 beats fit into the 101 visible, so the scroll of 500 has to return to 0. The end is then
    // always in view, which is why following resumes without the user scrolling.
    rig.view.setTimelineLength (16.0f);
    EXPECT_EQ (rig.scroll(), 0.0f);
    EXPECT_FALSE (bar.isVisible());
    EXPECT_FALSE (bar.isEnabled());
    EXPECT_TRUE (rig.view.isFollowingPlayhead());
}
} // namespace
