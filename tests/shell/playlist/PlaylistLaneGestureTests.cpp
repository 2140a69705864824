// Gestures on a lane placed on the (virtual) desktop, with events sent through its native peer so that JUCE's own
// dispatch runs: hit tests, the slider child taking its presses, drag and double-click detection.

#include "shell/playlist/LaneFixtures.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using Info = shell::PlaylistLane::SelectedClipInfo;

namespace
{
// Rig whose lane callbacks only record. Parameterless events go into one log in the order they
// fire, so a test can compare the sequence, while moves, drag-outs and double clicks keep their
// arguments in vectors. The lambdas capture this, so a rig must stay where it was built.
struct GestureRig : LaneRig
{
    juce::StringArray log;
    std::vector<double> movedTo;
    std::vector<Info> dragOuts;
    std::vector<shell::PlaylistLane::ClipHit> hits;

    GestureRig() : LaneRig (800, 96)
    {
        lane.onClipClicked = [this] { log.add ("clicked"); };
        lane.onSelectionChanged = [this] { log.add ("selection"); };
        lane.onClipDragStateChanged = [this] (bool on) { log.add (on ? "drag-on" : "drag-off"); };
        lane.onClipMoved = [this] (const Info& info, double beats)
        {
            EXPECT_TRUE (info.valid);
            movedTo.push_back (beats);
        };
        lane.onMidiClipDragOut = [this] (const Info& info) { dragOuts.push_back (info); };
        lane.onClipDoubleClicked = [this] (const shell::PlaylistLane::ClipHit& hit) { hits.push_back (hit); };
        lane.onGainChanged = [this] (float) { log.add ("gain"); };
    }
};

// Skips where no display runs, but fails when a display runs and the driver is still not ready.
// Both macros return from the enclosing function, so this belongs in the test body itself; inside
// a loop it ends the whole test. It expands to two statements, so it must not be the body of an
// unbraced if.
#define REQUIRE_DESKTOP(driver)                                                                                        \
    if (! virtualDisplayRunning())                                                                                     \
        GTEST_SKIP() << "no virtual display";                                                                          \
    ASSERT_TRUE (driver.ready())

TEST (PlaylistLaneGestures, MoveDragSnapsAndStopsAtTickZero)
{
    const struct
    {
        const char* name;
        float dx;
        bool shift;
        bool moves;
        // An offset from the clip's start, not a position: 20 px is 1.25 beats, which snaps to 1,
        // or stays 1.25 on the quarter grid. -200 px would be -12.5 beats and is held at -2, which
        // puts the clip on tick 0.
        double expectedBeats; // clip starts at beat 2, 16 px per beat
    } cases[] = {
        { "3 px does nothing", 3.0f, false, false, 0.0 },       { "20 px snaps to one beat", 20.0f, false, true, 1.0 },
        { "shift snaps to quarters", 20.0f, true, true, 1.25 }, { "left snaps too", -20.0f, false, true, -1.0 },
        { "never before tick 0", -200.0f, false, true, -2.0 },
    };
    for (const auto& c : cases)
    {
        GestureRig rig;
        DesktopDriver desktop (rig.lane);
        REQUIRE_DESKTOP (desktop);
        rig.load (peaksOf ({ beatKeys (1, 2, 2) }));
        const auto start = rig.clipCentre (0);
        const auto home = rig.lane.clipBoundsFor (rig.lane.getSegments()[0], true);

        const juce::ModifierKeys mods (c.shift ? juce::ModifierKeys::shiftModifier : 0);
        desktop.press (start, mods);
        // Drops whatever the press itself logged, so log[0] below is the first event of the drag.
        rig.log.clear();
        desktop.drag (start.translated (c.dx / 2.0f, 0), mods);
        // The 3 px of downward travel must neither start a drag in the first case nor change the
        // offset in the others.
        desktop.drag (start.translated (c.dx, 3), mods);
        if (! c.moves)
        {
            EXPECT_TRUE (rig.log.isEmpty()) << c.name << ": " << rig.log.joinIntoString (" ");
            EXPECT_EQ (rig.lane.clipBoundsFor (rig.lane.getSegments()[0], true), home) << c.name;
        }
        else
        {
            EXPECT_EQ (rig.log[0], "drag-on") << c.name;
            // Read before the release: the offset is already live and snapped while the button is
            // down.
            EXPECT_EQ (rig.lane.buildSelectedClipInfo().offsetBeats, c.expectedBeats) << c.name;
        }
        desktop.release (start.translated (c.dx, 3));

        // onClipMoved is checked only after the release. Comparing the whole vector also proves
        // that it fired once, not once per drag step.
        if (! c.moves)
            EXPECT_TRUE (rig.movedTo.empty()) << c.name;
        else
            EXPECT_EQ (rig.movedTo, std::vector<double> { c.expectedBeats }) << c.name;
    }
}

TEST (PlaylistLaneGestures, MidiClipRaisesOneDragOutPerPressAndNeverMoves)
{
    GestureRig rig;
    DesktopDriver desktop (rig.lane);
    REQUIRE_DESKTOP (desktop);
    rig.lane.kind = 1;
    rig.load (peaksOf ({ beatKeys (1, 4) }));
    const auto home = rig.lane.clipBoundsFor (rig.lane.getSegments()[0], true);

    // The second press shows that the limit of one drag-out is reset by a new press.
    for (int press = 1; press <= 2; ++press)
    {
        const auto start = home.getCentre();
        desktop.press (start);
        // Ten moves, ending 150 px right and 20 px down, so a callback raised per move would give
        // ten drag-outs instead of one.
        for (int step = 1; step <= 10; ++step)
            desktop.drag (start.translated (step * 15.0f, step * 2.0f));
        desktop.release (start.translated (150.0f, 20.0f));
        // An assertion that stops the test, because back() on an empty vector is undefined.
        ASSERT_EQ (rig.dragOuts.size(), (std::size_t) press);
        EXPECT_EQ (rig.dragOuts.back().keys.size(), 4u);
        EXPECT_FALSE (rig.log.contains ("drag-on"));
        EXPECT_TRUE (rig.movedTo.empty());
        EXPECT_EQ (rig.lane.clipBoundsFor (rig.lane.getSegments()[0], true), home);
    }
}

TEST (PlaylistLaneGestures, DoubleClickNamesTheKeyUnderTheMouse)
{
    GestureRig rig;
    DesktopDriver desktop (rig.lane);
    REQUIRE_DESKTOP (desktop);
    // Same slot as the first group's keys and different from the second's; fromLaneSlot below
    // turns on that.
    rig.lane.slot = 2;
    rig.lane.label = "Bo";
    rig.lane.colourIndex = 5;
    // Two groups; the second's keys come from slot 3 (a stream lane showing another member's take).
    auto otherKeys = beatKeys (3, 3, 10);
    rig.load (peaksOf ({ beatKeys (2, 4), otherKeys }));

    // Key 3 of the first group spans beats 2..3: x 280..296.
    const juce::Point<float> third (290.0f, 40.0f);
    desktop.press (third);
    desktop.release (third);
    desktop.pressAgainQuickly (third);
    desktop.release (third);
    ASSERT_EQ (rig.hits.size(), 1u);
    // Counted from 1 within the group: the third key gives 3, and the second key of the other
    // group gives 2 further down.
    EXPECT_EQ (rig.hits[0].chunkNumber, 3);
    EXPECT_EQ (rig.hits[0].startBeat, 2.0f);
    EXPECT_EQ (rig.hits[0].endBeat, 3.0f);
    // x follows the mouse, but y is 48, half the lane's 96 px, and not the 40 that was clicked.
    EXPECT_EQ (rig.hits[0].position, juce::Point<int> (290, 48));
    EXPECT_TRUE (rig.hits[0].fromLaneSlot);
    EXPECT_EQ (rig.hits[0].label, "Bo");
    EXPECT_EQ (rig.hits[0].colourIndex, 5);

    // Beat 11.5 is x 432, the middle of the second key, which spans beats 11 to 12.
    const juce::Point<float> secondOfOther (248.0f + 11.5f * 16.0f, 40.0f);
    desktop.press (secondOfOther);
    desktop.release (secondOfOther);
    desktop.pressAgainQuickly (secondOfOther);
    desktop.release (secondOfOther);
    ASSERT_EQ (rig.hits.size(), 2u);
    EXPECT_EQ (rig.hits[1].chunkNumber, 2);
    EXPECT_EQ (rig.hits[1].key, otherKeys[1]);
    EXPECT_FALSE (rig.hits[1].fromLaneSlot);
}

TEST (PlaylistLaneGestures, ClickingTheSelectedClipRaisesNothingAndEmptyTimelineAlwaysReports)
{
    GestureRig rig;
    DesktopDriver desktop (rig.lane);
    REQUIRE_DESKTOP (desktop);
    // Clips at beats 0 to 2 and 6 to 8; the gap keeps them apart.
    rig.load (peaksOf ({ beatKeys (1, 2), beatKeys (1, 2, 6) }));

    desktop.click (rig.clipCentre (1));
    EXPECT_EQ (rig.log.joinIntoString (" "), "clicked selection");
    rig.log.clear();
    desktop.click (rig.clipCentre (1));
    EXPECT_TRUE (rig.log.isEmpty()) << rig.log.joinIntoString (" ");

    // x 700 is beat 28.25, far beyond the last clip.
    desktop.click ({ 700.0f, 40.0f });
    EXPECT_EQ (rig.lane.getSelectedIndex(), -1);
    EXPECT_TRUE (rig.log.contains ("clicked") && rig.log.contains ("selection"));
    rig.log.clear();
    // Nothing is selected any more, yet both callbacks fire again, unlike a repeated click on a
    // selected clip.
    desktop.click ({ 700.0f, 40.0f });
    EXPECT_EQ (rig.log.joinIntoString (" "), "clicked selection");

    // The header's gain slider takes its own presses: the lane's timeline rule never sees them.
    rig.log.clear();
    const auto slider = rig.lane.getGainSlider().getBounds().toFloat();
    desktop.click (slider.getCentre());
    // One entry only, so a single click on the slider raises a single gain change and no lane
    // event.
    EXPECT_EQ (rig.log.joinIntoString (" "), "gain");
}
} // namespace
