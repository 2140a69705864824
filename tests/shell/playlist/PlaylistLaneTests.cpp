// The lane's geometry, press order, tooltips and slider bounds, the end of a move preview, and bad input.

#include "shell/playlist/LaneFixtures.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <limits>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
// Drives a playlist lane directly through synthetic mouse events and plain field writes, then
// checks the rectangles, callbacks and state that result. A rig owns the lane together with the
// view state it points to; peaks and clip offsets go in through the rig, which the lane turns into
// segments, and scroll, zoom and lane shift place those segments on screen. Presses travel the
// other way, from a point in the lane to a callback. The expected pixels assume a 248 px header
// and 16 px per beat unless a test changes them. The tooltip test also needs a real mouse position
// and skips without a virtual display.
TEST (PlaylistLane, ClipRectanglesFollowZoomScrollOffsetAndLaneShift)
{
    LaneRig rig (800, 96);
    const auto keys = beatKeys (1, 6);
    // Only the last two beats carry an offset, 480 ticks or half a beat, so the six keys split
    // into two segments and the second spans beats 4 to 6.
    rig.load (peaksOf ({ keys }), offsetsOf ({ { keys[4], 480 }, { keys[5], 480 } }));
    // Fatal on purpose, because the next line indexes the second segment.
    ASSERT_EQ (rig.lane.getSegments().size(), 2u);
    const auto& moved = rig.lane.getSegments()[1];

    rig.view.scrollBeats = 2.0f;
    rig.lane.timelineOffsetBeats = 1.5; // 1440 ticks
    // (4 + 0.5 + 1.5 - 2) x 16 + 248 = 312; to beat 8: 344.
    EXPECT_EQ (rig.lane.clipBoundsFor (moved, false), juce::Rectangle<float> (312.0f, 7.0f, 32.0f, 81.0f));
    // The smallest zoom draws 2 px per beat: the same 4 beats from the left edge give 248 + 8 =
    // 256, and the two beats of length give 4 px.
    rig.view.zoomIndex = 0;
    EXPECT_EQ (rig.lane.clipBoundsFor (moved, false), juce::Rectangle<float> (256.0f, 7.0f, 4.0f, 81.0f));
    rig.view.zoomIndex = 99; // clamped to the table
    EXPECT_EQ (rig.lane.clipBoundsFor (moved, false).getX(), 312.0f);

    // One tick long, far less than a pixel at 16 px per beat, so the 2 px minimum width decides.
    const shell::playlist::ClipSegment sliver { 0, 0, 1, 0, 1, 0 };
    EXPECT_EQ (rig.lane.clipBoundsFor (sliver, false).getWidth(), 2.0f);

    // Without a view state there is no scale. The rectangle falls back to a minimum-width strip at
    // the timeline's left edge, and the hit test finds nothing although x 249 lies inside that
    // strip.
    rig.lane.viewState = nullptr;
    EXPECT_EQ (rig.lane.clipBoundsFor (moved, false), juce::Rectangle<float> (248.0f, 7.0f, 2.0f, 81.0f));
    EXPECT_EQ (rig.lane.clipIndexAt ({ 249, 40 }), -1);
}

TEST (PlaylistLane, ClipIndexAtTestsOnlyTheHorizontalExtentInsideTheTimeline)
{
    LaneRig rig (800, 96);
    // Two beats from beat 0 cover 32 px; two beats from beat 4 start at 248 + 4 x 16 = 312.
    rig.load (peaksOf ({ beatKeys (1, 2), beatKeys (1, 2, 4) })); // x 248..280 and 312..344
    // The left edge belongs to a clip and the right edge does not: 248 hits, 280 misses. A y above
    // the lane still hits, as (312, -30) shows, while y 96, the lane's height, misses. x 247 is in
    // the header and x 800 is past the lane's width.
    const struct
    {
        juce::Point<int> at;
        int expected;
    } cases[] = { { { 248, 40 }, 0 },  { { 279, 95 }, 0 },  { { 280, 2 }, -1 }, { { 312, -30 }, 1 },
                  { { 247, 40 }, -1 }, { { 312, 96 }, -1 }, { { 800, 40 }, -1 } };
    for (const auto& c : cases)
        EXPECT_EQ (rig.lane.clipIndexAt (c.at), c.expected) << c.at.toString();
}

// One press must run the handlers of a single area, even where areas overlap, such as the buttons
// and badges that lie on the header. The log records each callback in the order it ran, so an
// extra or misordered call fails the comparison too.
TEST (PlaylistLane, PressesAreTestedInOrderAndEndAtTheFirstArea)
{
    struct Case
    {
        const char* name;
        // Slot 0 is the own lane, whose header reacts only on the colour dot, while a peer's whole
        // header reacts. Sharing 0 means no switch, 1 is on and 2 is paused. A restore count above
        // 0 brings up the badge.
        int headerWidth, height, slot, streamId, sharing, restore;
        juce::Point<int> at;
        // The log entries joined by spaces; empty means that no callback may run. The timeline row
        // expects two entries because the click is reported before the selection change.
        const char* expected;
    };
    // 96 high: top row y 10, bottom row y 68, caption row y 40. 60 high: top row y 6, bottom row y 36.
    const Case cases[] = {
        { "mute", 248, 96, 2, 0, 1, 0, { 200, 70 }, "mute:1" },
        { "solo", 248, 96, 2, 0, 1, 0, { 225, 70 }, "solo:1" },
        { "no solo on a stream lane", 248, 96, 2, 3, 0, 0, { 225, 70 }, "header" },
        { "sharing on pauses", 248, 96, 2, 0, 1, 0, { 225, 15 }, "sharing:0" },
        { "sharing paused resumes", 248, 96, 2, 0, 2, 0, { 225, 15 }, "sharing:1" },
        { "no switch without sharing state", 248, 96, 2, 0, 0, 0, { 225, 15 }, "header" },
        { "restore badge", 248, 96, 2, 0, 0, 2, { 200, 47 }, "restore" },
        { "restore badge in the top row of a short lane", 248, 60, 2, 0, 0, 2, { 200, 12 }, "restore" },
        { "mute on a short lane", 248, 60, 2, 0, 0, 0, { 200, 40 }, "mute:1" },
        { "peer header", 248, 96, 2, 0, 0, 0, { 100, 15 }, "header" },
        { "own header outside the dot", 248, 96, 0, 0, 0, 0, { 100, 15 }, "" },
        { "own colour dot", 248, 96, 0, 0, 0, 0, { 27, 27 }, "header" },
        { "own lane below the dot", 248, 96, 0, 0, 0, 0, { 15, 28 }, "" },
        { "narrow header has no mute", 156, 96, 2, 0, 0, 0, { 110, 70 }, "header" },
        { "narrow header has no solo", 156, 96, 0, 0, 0, 0, { 133, 70 }, "" },
        { "narrow header keeps the switch", 156, 96, 0, 0, 1, 0, { 133, 15 }, "sharing:0" },
        { "timeline", 248, 96, 2, 0, 0, 0, { 400, 40 }, "clicked selection" },
    };

    for (const auto& c : cases)
    {
        // A fresh lane for each row, since a press on a button or switch changes the lane's state.
        LaneRig rig (800, c.height, c.headerWidth);
        rig.lane.slot = c.slot;
        rig.lane.streamId = (std::uint16_t) c.streamId;
        rig.lane.sharingState = c.sharing;
        rig.lane.restoreCount = c.restore;
        juce::StringArray log;
        rig.lane.onMuteToggled = [&] (bool on) { log.add ("mute:" + juce::String ((int) on)); };
        rig.lane.onSoloToggled = [&] (bool on) { log.add ("solo:" + juce::String ((int) on)); };
        rig.lane.onSharingToggled = [&] (bool on) { log.add ("sharing:" + juce::String ((int) on)); };
        rig.lane.onRestoreClicked = [&] { log.add ("restore"); };
        // The header handler receives the press position unchanged, in the lane's own coordinates.
        rig.lane.onHeaderClicked = [&] (juce::Point<int> p)
        {
            EXPECT_EQ (p, c.at) << c.name;
            log.add ("header");
        };
        rig.lane.onClipClicked = [&] { log.add ("clicked"); };
        rig.lane.onSelectionChanged = [&] { log.add ("selection"); };

        // The badge's width depends on the measured text, so the row's point is checked first. A
        // point that missed the badge would otherwise look like a wrong press order.
        if (c.restore > 0)
        {
            ASSERT_TRUE (rig.lane.restoreBadgeBounds().contains (c.at))
                << c.name << " " << rig.lane.restoreBadgeBounds().toString();
        }
        // No release follows: all these callbacks already run on the press.
        rig.lane.mouseDown (mouseAt (rig.lane, (float) c.at.x, (float) c.at.y));
        EXPECT_EQ (log.joinIntoString (" "), c.expected) << c.name;
    }
}

TEST (PlaylistLane, SharingSwitchFlipsItsStateAndBadgesMeasureTheirText)
{
    // The lane writes the new state itself, so two presses on the same spot go from 1 to 2 and
    // back to 1.
    LaneRig rig (800, 96);
    rig.lane.sharingState = 1;
    rig.lane.mouseDown (mouseAt (rig.lane, 225, 15));
    EXPECT_EQ (rig.lane.sharingState, 2);
    rig.lane.mouseDown (mouseAt (rig.lane, 225, 15));
    EXPECT_EQ (rig.lane.sharingState, 1);

    rig.lane.restoreCount = 2;
    rig.lane.slot = 3;
    // Measured with the same font helper and 12 px of padding rather than written as a number, so
    // the test does not depend on the installed font. The right edge sits 10 px inside the header.
    const int peerWidth =
        widgets::textWidthCeil (widgets::regularFont12(), juce::String::fromUTF8 ("2 hidden \xc2\xb7 restore")) + 12;
    EXPECT_EQ (rig.lane.restoreBadgeBounds(), juce::Rectangle<int> (248 - peerWidth - 10, 40, peerWidth, 16));
    // The own lane says deleted instead of hidden. At 60 px high the badge moves up into the top
    // row and 24 px further left, so it ends at x 214, clear of the sharing switch that takes
    // presses at x 225.
    rig.lane.slot = 0;
    rig.lane.setSize (800, 60);
    const int ownWidth =
        widgets::textWidthCeil (widgets::regularFont12(), juce::String::fromUTF8 ("2 deleted \xc2\xb7 restore")) + 12;
    EXPECT_EQ (rig.lane.restoreBadgeBounds(), juce::Rectangle<int> (248 - ownWidth - 24 - 10, 7, ownWidth, 16));
}

// The tooltip is chosen from where the mouse is, not from an event, so the test has to move the
// real pointer on a desktop.
TEST (PlaylistLane, TooltipsNameTheSwitchAndTheOwnColourDot)
{
    if (! virtualDisplayRunning())
        GTEST_SKIP() << "no virtual display";
    LaneRig rig (800, 96);
    DesktopDriver desktop (rig.lane);
    ASSERT_TRUE (desktop.ready());

    // The desktop takes screen coordinates, hence the conversion from the lane's own.
    auto tipAt = [&] (int x, int y)
    {
        juce::Desktop::setMousePosition (rig.lane.localPointToGlobal (juce::Point<int> (x, y)));
        return rig.lane.getTooltip();
    };
    rig.lane.sharingState = 1;
    EXPECT_EQ (tipAt (225, 15), "Sharing this lane is on - click to pause");
    rig.lane.sharingState = 2;
    EXPECT_EQ (tipAt (237, 27), "Sharing this lane is paused - click to resume");
    EXPECT_EQ (tipAt (15, 15), "Click to change your color");
    // x 27 still presses the dot in the table above, and x 28 is the first column outside it.
    EXPECT_EQ (tipAt (28, 15), "");
    // A peer's header can be pressed, but its dot offers no colour change and so has no tooltip.
    rig.lane.slot = 1;
    EXPECT_EQ (tipAt (15, 15), "");
    rig.lane.sharingState = 0;
    EXPECT_EQ (tipAt (225, 15), "");
}

TEST (PlaylistLane, WheelGoesToTheHandlerOrElseToTheParent)
{
    // Counts the wheel events that the lane passes up.
    struct Parent : juce::Component
    {
        int wheels = 0;
        void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override { ++wheels; }
    } parent;
    LaneRig rig;
    parent.addChildComponent (rig.lane);
    const juce::MouseWheelDetails wheel { 0.0f, 1.0f, false, false, false };

    rig.lane.mouseWheelMove (mouseAt (rig.lane, 400, 40), wheel);
    EXPECT_EQ (parent.wheels, 1);
    float seen = 0.0f;
    rig.lane.onWheel = [&] (const juce::MouseEvent&, const juce::MouseWheelDetails& w) { seen = w.deltaY; };
    rig.lane.mouseWheelMove (mouseAt (rig.lane, 400, 40), wheel);
    EXPECT_EQ (seen, 1.0f);
    // The count stays at 1: once a handler is set it takes the event, and the parent must not
    // scroll as well.
    EXPECT_EQ (parent.wheels, 1);
    parent.removeChildComponent (&rig.lane);
}

TEST (PlaylistLane, GainSliderBoundsFollowHeaderAndHeight)
{
    // Above the break the slider sits 27 px over the lane's bottom (76 - 27 = 49), below it 23 px
    // (75 - 23 = 52). Its width is the header less 68 px, 157 - 68 = 89, and at a header of 156 it
    // collapses to zero width.
    const struct
    {
        int headerWidth, height;
        juce::Rectangle<int> expected;
    } cases[] = { { 248, 96, { 10, 69, 180, 16 } }, { 248, 76, { 10, 49, 180, 16 } }, { 248, 75, { 10, 52, 180, 16 } },
                  { 248, 52, { 10, 29, 180, 16 } }, { 157, 96, { 10, 69, 89, 16 } },  { 156, 96, { 10, 1, 0, 16 } } };
    for (const auto& c : cases)
    {
        LaneRig rig (800, c.height, c.headerWidth);
        rig.lane.resized();
        EXPECT_EQ (rig.lane.getGainSlider().getBounds(), c.expected) << c.headerWidth << "x" << c.height;
    }
}

TEST (PlaylistLane, SpecAndSliderStayInStep)
{
    LaneRig rig;
    rig.lane.applyTokens (&probeTokens());
    shell::playlist::LaneSpec spec;
    spec.colourIndex = 4;
    spec.gain = 1.7f;
    spec.offline = true;
    spec.label = "Ana · Bass";
    rig.lane.applySpec (spec);
    // The spec's 1.7 is beyond the slider's range, so the slider stops at its top value.
    EXPECT_EQ (rig.lane.getGainSlider().getValue(), 1.0f);
    // An offline lane dims its slider. JUCE stores a component's alpha in eight bits, so 0.55 does
    // not come back exactly.
    EXPECT_NEAR (rig.lane.getGainSlider().getAlpha(), 0.55f, 0.01f);
    EXPECT_EQ (rig.lane.label, spec.label);

    // Outside the slider's range, so a callback that never ran cannot pass for a value.
    float reported = -1.0f;
    rig.lane.onGainChanged = [&] (float v) { reported = v; };
    auto& slider = const_cast<widgets::KSGainSlider&> (rig.lane.getGainSlider());
    // A press sets the value from its position at once, without a drag: a quarter of the width
    // gives 0.25. The lane's own gain must already match what it reported.
    slider.mouseDown (mouseAt (slider, slider.getWidth() * 0.25f, 8));
    EXPECT_NEAR (reported, 0.25f, 0.01f);
    EXPECT_EQ (rig.lane.gain, reported);
}

// A move the editor refuses publishes no new offsets: the lane must not keep showing the clip where the drag
// left it, and the selected clip's info must report the stored offset again.
TEST (PlaylistLane, RefusedMoveReturnsTheClipToItsStoredPlace)
{
    LaneRig rig;
    const auto keys = beatKeys (1, 4);
    // Kept in a variable because the same snapshot is handed over again after the refusal.
    const auto stored = offsetsOf ({});
    rig.load (peaksOf ({ keys }), stored);
    const auto home = rig.lane.clipBoundsFor (rig.lane.getSegments()[0], true);

    double requested = 0.0;
    rig.lane.onClipMoved = [&] (const shell::PlaylistLane::SelectedClipInfo&, double beats) { requested = beats; };
    const float y = 40.0f;
    const float x = home.getCentreX();
    rig.lane.mouseDown (mouseAt (rig.lane, x, y));
    rig.lane.mouseDrag (mouseAt (rig.lane, x + 32, y));
    rig.lane.mouseUp (mouseAt (rig.lane, x + 32, y));
    // 32 px at 16 px per beat is 2 beats. The handler gets the clip's resulting offset, which
    // equals the drag distance here because the stored offset is 0.
    EXPECT_EQ (requested, 2.0);
    EXPECT_EQ (rig.lane.buildSelectedClipInfo().offsetBeats, 2.0); // shown where it was dropped meanwhile

    // The editor refused and republished the edits it has (the same snapshot).
    rig.lane.setClipOffsets (stored);
    // Receiving offsets ends the preview even when they are the ones the lane already holds.
    // Skipping an unchanged snapshot would leave the clip where it was dropped.
    EXPECT_FALSE (rig.lane.hasMovePreview());
    EXPECT_EQ (rig.lane.buildSelectedClipInfo().offsetBeats, 0.0);
    EXPECT_EQ (rig.lane.buildSelectedClipInfo().bounds, home.toNearestInt());

    // Or it ends the preview explicitly.
    rig.lane.mouseDown (mouseAt (rig.lane, x, y));
    rig.lane.mouseDrag (mouseAt (rig.lane, x - 20, y));
    rig.lane.mouseUp (mouseAt (rig.lane, x - 20, y));
    // The preview outlives the release, because the lane waits for an answer to the move.
    EXPECT_TRUE (rig.lane.hasMovePreview());
    rig.lane.cancelMovePreview();
    EXPECT_EQ (rig.lane.buildSelectedClipInfo().offsetBeats, 0.0);
    EXPECT_EQ (rig.lane.clipBoundsFor (rig.lane.getSegments()[0], true), home);
}

TEST (PlaylistLane, BadInputNeitherCrashesNorRaises)
{
    constexpr auto big = std::numeric_limits<std::int32_t>::max();
    constexpr auto small = std::numeric_limits<std::int32_t>::min();
    // Shared by all six combinations of colour and title; it must still be empty at the end.
    juce::StringArray raised;

    for (int colour : { -1, 14, -7 })
        for (const char* title :
             { "", "An extremely long lane title that never fits in any header at all, twice over" })
        {
            LaneRig rig (900, 96);
            rig.lane.onClipMoved = [&] (auto&, double) { raised.add ("moved"); };
            rig.lane.onClipDoubleClicked = [&] (auto&) { raised.add ("double"); };
            rig.lane.applyTokens (&probeTokens());
            shell::playlist::LaneSpec spec;
            spec.colourIndex = colour;
            spec.title = title;
            // NaN compares false with everything, so a clamp built from comparisons lets it
            // through to the slider and the painting.
            spec.gain = std::numeric_limits<float>::quiet_NaN();
            rig.lane.applySpec (spec);

            // No peak data, then no view state.
            snapshot (rig.lane);
            // With no clip under the mouse, a double click must not be reported as one on a clip.
            rig.lane.mouseDown (mouseAt (rig.lane, 400, 40));
            rig.lane.mouseDoubleClick (mouseAt (rig.lane, 400, 40));
            // The clip now exists but pixels cannot be turned into beats, so a complete drag must
            // not report a move.
            rig.lane.viewState = nullptr;
            rig.load (peaksOf ({ beatKeys (1, 3) }));
            snapshot (rig.lane);
            rig.lane.mouseDown (mouseAt (rig.lane, 400, 40));
            rig.lane.mouseDrag (mouseAt (rig.lane, 500, 40));
            rig.lane.mouseUp (mouseAt (rig.lane, 500, 40));
            rig.lane.viewState = &rig.view;

            // Keys at the ends of the tick range, offsets far beyond it, an absurd lane shift.
            const std::vector<Key> edge { chunkKey (1, 0, 0), Key { 1, big - 10, big, 0, 0 },
                                          Key { 1, small, small + 10, 0, 0 } };
            auto peaks = peaksOf ({ edge, {} });
            addLevels (*peaks, 4, 0.5f, 3);
            // Start plus offset reaches 4294967284 for the second key, about twice what 32 bits
            // signed can hold, and the third key goes as far the other way.
            rig.load (peaks, offsetsOf ({ { edge[1], big }, { edge[2], small } }));
            // Too large for a float as well, so converting it unbounded would give an infinite x.
            // The loop below demands finite positions within ten million pixels.
            rig.lane.timelineOffsetBeats = 1.0e300;
            for (std::size_t i = 0; i < rig.lane.getSegments().size(); ++i)
            {
                const auto b = rig.lane.clipBoundsFor (rig.lane.getSegments()[i], false);
                EXPECT_TRUE (std::isfinite (b.getX()) && std::abs (b.getX()) <= 1.0e7f) << b.toString();
            }
            snapshot (rig.lane);
        }
    EXPECT_TRUE (raised.isEmpty()) << raised.joinIntoString (" ");
}
} // namespace
