// Toggles and selectors: the knob animation driven tick by tick, reduce motion, chips and segment hit-testing.

#include "ui/UiTestSupport.h"
#include "widgets/KSSegmented.h"
#include "widgets/KSToggle.h"
#include "widgets/KSToggleChip.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kestrove::rewrite;
namespace ui = kestrove::rewrite::testing;
using widgets::KSToggle;

namespace
{
// Expected knob position after a number of timer ticks on a cubic ease-out lasting 0.15 s, with
// each tick counted as 1/60 s. From 1 to 0, tick 3 gives elapsed 0.05, remaining 2/3, progress 1 -
// 8/27 = 0.704, so the knob is at about 0.296. There is no clamp: past nine ticks the remainder
// turns negative and the curve overshoots, so callers stay below that.
float easedKnob (float start, float target, int ticks)
{
    const double elapsed = ticks / 60.0;
    const double remaining = 1.0 - elapsed / 0.15;
    return start + (float)(1.0 - remaining * remaining * remaining) * (target - start);
}

// Records every onChange value in order, so a test can check both how often and with what the
// toggle reported. The callback captures this, so a fixture must stay where it was built and not
// be copied.
struct ToggleFixture
{
    KSToggle toggle;
    std::vector<bool> changes;

    ToggleFixture ()
    {
        toggle.setBounds (0, 0, 200, 24);
        toggle.onChange = [this] (bool on) { changes.push_back (on); };
    }

    // Calls the handler directly, without a message loop, so any animation afterwards advances
    // only through explicit timerCallback calls.
    void click () { toggle.mouseDown (ui::mouseAt (toggle, 10, 10)); }
};

TEST (Toggle, ClickAnimatesOverNineTicksWithEaseOutAndReportsOnce)
{
    ToggleFixture f;
    // The tests rely on a new toggle being on with its knob at 1, which makes the first click a
    // move towards 0.
    ASSERT_TRUE (f.toggle.isOn ());
    ASSERT_EQ (f.toggle.getKnobPosition (), 1.0f);

    f.click ();
    EXPECT_FALSE (f.toggle.isOn ());
    EXPECT_EQ (f.changes, std::vector<bool> { false });
    EXPECT_TRUE (f.toggle.isTimerRunning ());
    EXPECT_EQ (f.toggle.getTimerInterval (), 16);
    EXPECT_EQ (f.toggle.getKnobPosition (), 1.0f); // nothing moves before the first tick

    // At tick 8 the elapsed time is 0.133 s and the knob is still about 0.0014 away from its
    // target, so the timer has to be running.
    for (int tick = 1; tick <= 8; ++tick)
    {
        f.toggle.timerCallback ();
        EXPECT_NEAR (f.toggle.getKnobPosition (), easedKnob (1.0f, 0.0f, tick), 1.0e-5f) << tick;
        EXPECT_TRUE (f.toggle.isTimerRunning ()) << tick;
    }

    // 0.15 s is reached on the ninth or, with rounding of the sum, the tenth tick; then it rests on the target.
    for (int tick = 9; tick <= 10 && f.toggle.isTimerRunning (); ++tick)
        f.toggle.timerCallback ();
    EXPECT_FALSE (f.toggle.isTimerRunning ());
    // Exact comparison on purpose: the last step must land on the target itself, not on a value
    // close to it.
    EXPECT_EQ (f.toggle.getKnobPosition (), 0.0f);
    EXPECT_EQ (f.changes.size (), 1u);
}

TEST (Toggle, SecondClickMidwayReversesFromWhereTheKnobIs)
{
    ToggleFixture f;
    f.click ();
    for (int i = 0; i < 3; ++i)
        f.toggle.timerCallback ();
    // About 0.296 after three ticks. The strict bounds below make sure that the second click
    // really interrupts a moving knob.
    const float midway = f.toggle.getKnobPosition ();
    ASSERT_GT (midway, 0.0f);
    ASSERT_LT (midway, 1.0f);

    f.click ();
    EXPECT_TRUE (f.toggle.isOn ());
    f.toggle.timerCallback ();
    // The reversal restarts the clock and takes the current position as its start: 0.296 + 0.298 *
    // 0.704 is about 0.506 after one tick. Starting from 0 instead would make the knob jump.
    EXPECT_NEAR (f.toggle.getKnobPosition (), easedKnob (midway, 1.0f, 1), 1.0e-5f);
    // The limit of 12 makes a timer that never stops fail the check below instead of hanging the
    // test.
    for (int i = 0; i < 12 && f.toggle.isTimerRunning (); ++i)
        f.toggle.timerCallback ();
    EXPECT_EQ (f.toggle.getKnobPosition (), 1.0f);
    EXPECT_EQ (f.changes, (std::vector<bool> { false, true }));
}

TEST (Toggle, SetOnSnapsWithoutCallbackEvenMidAnimation)
{
    ToggleFixture f;
    f.toggle.setOn (true); // same value: nothing at all
    EXPECT_FALSE (f.toggle.isTimerRunning ());

    f.click ();
    f.toggle.timerCallback ();
    // The click already made the value false, so this is a real change and not the same-value case
    // above. It has to stop the timer too, or the next tick would drag the knob away from the
    // snapped position.
    f.toggle.setOn (true);
    EXPECT_TRUE (f.toggle.isOn ());
    EXPECT_FALSE (f.toggle.isTimerRunning ());
    EXPECT_EQ (f.toggle.getKnobPosition (), 1.0f);
    EXPECT_EQ (f.changes.size (), 1u); // only the click reported

    f.toggle.setOn (false);
    EXPECT_EQ (f.toggle.getKnobPosition (), 0.0f);
    EXPECT_EQ (f.changes.size (), 1u);
}

TEST (Toggle, ReduceMotionSnapsRunningAnimationAndMakesClicksInstant)
{
    ToggleFixture f;
    f.click ();
    f.toggle.timerCallback ();
    ASSERT_TRUE (f.toggle.isTimerRunning ());

    // Through the tree walk, as the editor does it.
    juce::Component root, panel;
    // The toggle sits two levels below root, so the walk has to descend through a plain component
    // to reach it.
    root.addAndMakeVisible (panel);
    panel.addAndMakeVisible (f.toggle);
    widgets::applyReduceMotion (root, true);
    EXPECT_TRUE (f.toggle.getReduceMotion ());
    EXPECT_FALSE (f.toggle.isTimerRunning ());
    // The click had set the value to off, so the interrupted animation finishes at 0. Snapping is
    // not a change of value and adds no entry to changes, as the list further down confirms.
    EXPECT_EQ (f.toggle.getKnobPosition (), 0.0f);

    f.click ();
    EXPECT_TRUE (f.toggle.isOn ());
    EXPECT_EQ (f.toggle.getKnobPosition (), 1.0f);
    EXPECT_FALSE (f.toggle.isTimerRunning ());
    EXPECT_EQ (f.changes, (std::vector<bool> { false, true }));

    widgets::applyReduceMotion (root, false);
    EXPECT_FALSE (f.toggle.getReduceMotion ());
}

TEST (Toggle, DisabledToggleIgnoresClicks)
{
    ToggleFixture f;
    f.toggle.setEnabled (false);
    // The press goes straight to the handler, so the widget itself has to check whether it is
    // enabled.
    f.click ();
    EXPECT_TRUE (f.toggle.isOn ());
    EXPECT_TRUE (f.changes.empty ());
}

TEST (ToggleChip, ClickFlipsAndReportsDisabledReportsInstead)
{
    widgets::KSToggleChip chip;
    chip.setBounds (0, 0, 120, 26);
    std::vector<bool> toggles;
    int disabledClicks = 0;
    chip.onToggle = [&] (bool on) { toggles.push_back (on); };
    chip.onDisabledClick = [&] { ++disabledClicks; };

    // A new chip is off, so two presses report true and then false and leave it off again for the
    // steps below.
    chip.mouseDown (ui::mouseAt (chip, 5, 5));
    chip.mouseDown (ui::mouseAt (chip, 5, 5));
    EXPECT_EQ (toggles, (std::vector<bool> { true, false }));

    chip.setOn (true); // from code: silent
    EXPECT_EQ (toggles.size (), 2u);

    chip.setEnabled (false);
    // A disabled chip keeps its value and sends the press to onDisabledClick alone, so the owner
    // can still react to it.
    chip.mouseDown (ui::mouseAt (chip, 5, 5));
    EXPECT_TRUE (chip.isOn ());
    EXPECT_EQ (disabledClicks, 1);
    EXPECT_EQ (toggles.size (), 2u);
}

TEST (ToggleChip, DotColourAndPlacement)
{
    const auto& t = tokens::tokensForTheme (tokens::ThemeId::kestrove);
    widgets::KSToggleChip chip;
    chip.setBounds (0, 0, 120, 26);
    chip.applyTokens (&t);

    chip.setOn (true);
    // The dot covers x = 10 to 17, so pixel 13 is its middle column. In a chip 26 px high, row 13
    // also passes through it, away from the antialiased rim.
    EXPECT_EQ (ui::snapshot (chip).getPixelAt (13, 13), t.success); // 7 px dot at x = 10
    chip.setOnDotColour (t.lane3);
    EXPECT_EQ (ui::snapshot (chip).getPixelAt (13, 13), t.lane3);
    chip.setOn (false);
    // The custom dot colour applies to the on state only; off still shows textDim.
    EXPECT_EQ (ui::snapshot (chip).getPixelAt (13, 13), t.textDim);

    // Dot only: centred, and no label drawn anywhere right of it.
    chip.setLabel ("WWWWWWWWWW");
    chip.setDotOnly (true);
    chip.setSize (26, 26);
    // Centred in 26 px, the 7 px dot spans about 9.5 to 16.5: x = 13 hits it, while x = 8 must
    // show plain background. The long label would reach such pixels if it were still drawn.
    const auto image = ui::snapshot (chip);
    EXPECT_EQ (image.getPixelAt (13, 13), t.textDim);
    EXPECT_EQ (image.getPixelAt (8, 13), t.surface2);
}

TEST (Segmented, CardHitTestingAndSelection)
{
    widgets::KSSegmented seg;
    seg.setSegments ({ "Hub", "Contribute", "Playback" });
    seg.setStyle (widgets::KSSegmented::cards);
    seg.setBounds (0, 0, 300, 44);
    std::vector<int> changes;
    seg.onChange = [&] (int index) { changes.push_back (index); };

    // u = (300 - 24) / 3 = 92: x = 12 + 92 is the first pixel of the second card's share.
    const struct
    {
        int x, index;
    } hits[] = { { 0, 0 },   { 12, 0 },  { 103, 0 },  { 104, 1 }, { 195, 1 },
                 { 196, 2 }, { 299, 2 }, { 5000, 2 }, { -40, 0 } };
    // Both sides of each boundary are probed: (103 - 12) / 92 is still below 1 and (196 - 12) / 92
    // is exactly 2. Positions in the padding or outside the control clamp to the nearest card.
    for (const auto& hit : hits)
        EXPECT_EQ (seg.indexAt (hit.x), hit.index) << hit.x;

    seg.mouseDown (ui::mouseAt (seg, 104, 20));
    seg.mouseDown (ui::mouseAt (seg, 110, 20)); // already selected: nothing
    seg.mouseDown (ui::mouseAt (seg, 250, 20));
    EXPECT_EQ (changes, (std::vector<int> { 1, 2 }));
    EXPECT_EQ (seg.getSelected (), 2);

    // Pill style divides the full width.
    seg.setStyle (widgets::KSSegmented::pill);
    // With three segments in 300 px each share is 100 px and there is no 12 px inset, so the
    // boundaries move to 100 and 200.
    EXPECT_EQ (seg.indexAt (99), 0);
    EXPECT_EQ (seg.indexAt (100), 1);
    EXPECT_EQ (seg.indexAt (200), 2);
}

TEST (Segmented, DisabledReportsTheEventAndEmptyIgnoresClicks)
{
    widgets::KSSegmented seg;
    seg.setBounds (0, 0, 300, 30);
    int changes = 0, disabled = 0;
    seg.onChange = [&] (int) { ++changes; };
    // The handler receives the whole mouse event, not an index, so the owner can tell where the
    // press happened.
    seg.onDisabledClick = [&] (const juce::MouseEvent& e)
    {
        ++disabled;
        EXPECT_EQ (e.x, 150);
    };

    // The control is still enabled here, so neither callback may fire. The count of exactly one
    // disabled click below covers this press as well.
    seg.mouseDown (ui::mouseAt (seg, 150, 10)); // no segments
    EXPECT_EQ (seg.indexAt (150), -1);
    seg.setSegments ({ "A", "B" });
    seg.setEnabled (false);
    seg.mouseDown (ui::mouseAt (seg, 150, 10));
    EXPECT_EQ (changes, 0);
    EXPECT_EQ (disabled, 1);
    EXPECT_EQ (seg.getSelected (), 0);

    // A segmented control narrower than its segment count still maps every press to a segment.
    seg.setEnabled (true);
    seg.setSegments ({ "a", "b", "c", "d", "e" });
    seg.setSize (3, 10);
    // Integer division of 3 px by 5 segments would give a width of 0. With a width of one pixel, x
    // = 2 falls on segment 2.
    EXPECT_EQ (seg.indexAt (2), 2);
}
} // namespace
