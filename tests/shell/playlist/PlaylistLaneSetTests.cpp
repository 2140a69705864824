// The playlist's lane set: signatures and keys, in-place updates against rebuilds (object identity), the one
// clip selection across lanes and rebuilds, the clip toolbar's placement, and the gain slider under a drag.

#include "shell/playlist/PlaylistFixtures.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
// Start of the line that the view logs when it takes a new lane set. The tests match it as text,
// so a change to the wording has to be made here too.
const juce::String kSetLanesLine ("LANES: view setLanes specs=");

// The lanes as they are now, in row order. The pointers are good only until the next setLanes,
// which may delete the lanes; to follow a lane across that call use laneWatches.
std::vector<shell::PlaylistLane*> lanePointers (const shell::PlaylistView& v)
{
    std::vector<shell::PlaylistLane*> out;
    for (int i = 0; i < v.getNumLanes(); ++i)
        out.push_back (v.getLane (i));
    return out;
}

// Watches that follow the lanes themselves, not their addresses: a rebuilt lane may be allocated where the lane
// it replaced was, so an equal pointer does not prove the lane was kept. A watch turns null when its lane is
// deleted.
std::vector<juce::Component::SafePointer<shell::PlaylistLane>> laneWatches (const shell::PlaylistView& v)
{
    std::vector<juce::Component::SafePointer<shell::PlaylistLane>> out;
    for (int i = 0; i < v.getNumLanes(); ++i)
        out.emplace_back (v.getLane (i));
    return out;
}

TEST (PlaylistLaneSet, SignaturesAndKeys)
{
    // Each lane gives slot:stream:kind:label#colour, then ~off when offline, and a closing bar.
    // Labels are not escaped, as the "A:b#c" case shows, so signatures can be compared but not
    // split back into fields.
    EXPECT_EQ (shell::playlist::laneSignatures ({ laneSpec (2, 0, 0, "Ana", 3, true) }), "2:0:0:Ana#3~off|");
    EXPECT_EQ (shell::playlist::laneSignatures ({}), "");
    EXPECT_EQ (shell::playlist::laneSignatures ({ laneSpec (0, 0, 0, "You", -1), laneSpec (1, 7, 1, "A:b#c", 14) }),
               "0:0:0:You#-1|1:7:1:A:b#c#14|");

    // A stream lane's key is slot * 131072 + 1000 + stream * 2 + kind: 131072 + 1000 + 10 + 0 =
    // 132082. The largest stream reaches 132071 above the slot's base, one below where the next
    // slot's streams would start, so two slots' stream keys never meet.
    const struct
    {
        int slot, stream, kind;
        std::int32_t key;
    } keys[] = {
        { 1, 5, 0, 132082 }, { 1, 5, 1, 132083 },
        { 3, 0, 0, 3 },      { 3, 0, 1, 3 }, // a main lane is its slot
        { 0, 1, 0, 1002 },   { 5, 65535, 1, 5 * 131072 + 1000 + 131070 + 1 },
    };
    for (const auto& k : keys)
        EXPECT_EQ (shell::playlist::laneKey (laneSpec (k.slot, k.stream, k.kind)), k.key)
            << k.slot << "/" << k.stream << "/" << k.kind;
}

TEST (PlaylistLaneSet, EqualSpecsKeepTheLanesAndLogOnce)
{
    ViewRig rig;
    // Created before the first setLanes so that it sees that call's line.
    LogWatch log;
    rig.view.setLanes (twoPeers());
    const auto first = laneWatches (rig.view);
    ASSERT_EQ (first.size(), 3u);
    // A second, separately built array with equal contents: what counts is the specs' values, not
    // the array object.
    rig.view.setLanes (twoPeers());

    const auto now = lanePointers (rig.view);
    ASSERT_EQ (now.size(), first.size());
    for (std::size_t i = 0; i < now.size(); ++i)
        EXPECT_EQ (first[i].getComponent(), now[i]) << "lane " << i; // null once the lane was deleted
    // Two calls but one line, so an unchanged set returns without logging.
    EXPECT_EQ (log.countLinesContaining (kSetLanesLine), 1);
    EXPECT_TRUE (log.contains (kSetLanesLine + "3 early=0 mounted=0 sig=0:0:0:You#-1|1:0:0:Ana#0|2:0:0:Bo#3|"));
}

TEST (PlaylistLaneSet, OnlyIdentityChangesRebuild)
{
    const struct
    {
        const char* name;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*change) (LaneSpec&);
        bool rebuilds;
    } cases[] = {
        { "gain", [] (LaneSpec& s) { s.gain = 0.3f; }, false },
        { "mute", [] (LaneSpec& s) { s.muted = true; }, false },
        { "solo", [] (LaneSpec& s) { s.soloed = true; }, false },
        { "sharing", [] (LaneSpec& s) { s.sharingState = 2; }, false },
        { "name", [] (LaneSpec& s) { s.label = "Anna"; }, true },
        { "colour", [] (LaneSpec& s) { s.colourIndex = 4; }, true },
        { "offline", [] (LaneSpec& s) { s.offline = true; }, true },
        { "slot", [] (LaneSpec& s) { s.slot = 4; }, true },
        { "stream", [] (LaneSpec& s) { s.streamId = 2; }, true },
        { "kind", [] (LaneSpec& s) { s.kind = 1; }, true },
    };
    for (const auto& c : cases)
    {
        ViewRig rig;
        rig.view.setLanes (twoPeers());
        // Key 1 is the main lane of slot 1, because a main lane's key is its slot.
        rig.view.storeLanePeaks (1, peaksOf ({ beatKeys (1, 4, 2) }));
        rig.clickClip (1);
        ASSERT_EQ (rig.selectedLanes(), std::vector<int> { 1 });
        const auto before = laneWatches (rig.view);
        int rebuilt = 0;
        // Set after the first setLanes, so the initial build is not counted.
        rig.view.onLanesRebuilt = [&] { ++rebuilt; };

        auto specs = twoPeers();
        // Changes the spec of the selected lane, the hardest case for keeping the selection.
        c.change (specs.getReference (1));
        rig.view.setLanes (specs);

        EXPECT_EQ (rebuilt, c.rebuilds ? 1 : 0) << c.name;
        const auto after = lanePointers (rig.view);
        ASSERT_EQ (after.size(), before.size()) << c.name;
        for (std::size_t i = 0; i < after.size(); ++i)
        {
            // Checked for all three lanes although only one spec changed: an identity change
            // replaces the whole set, and any other change keeps every lane.
            EXPECT_EQ (before[i] != nullptr, ! c.rebuilds) << c.name << " lane " << i << " kept";
            if (before[i] != nullptr)
            {
                EXPECT_EQ (before[i].getComponent(), after[i]) << c.name << " lane " << i;
            }
        }
        // Without a rebuild the new values must still reach the existing lane, and the gain its
        // slider as well.
        if (! c.rebuilds)
        {
            EXPECT_EQ (rig.selectedLanes(), std::vector<int> { 1 }) << c.name;
            const auto& lane = rig.lane (1);
            EXPECT_EQ (lane.gain, specs[1].gain) << c.name;
            EXPECT_EQ (lane.getGainSlider().getValue(), specs[1].gain) << c.name;
            EXPECT_EQ (lane.muted, specs[1].muted) << c.name;
            EXPECT_EQ (lane.soloed, specs[1].soloed) << c.name;
            EXPECT_EQ (lane.sharingState, specs[1].sharingState) << c.name;
        }
    }
}

// Going from three lanes to none is a change of the set, so the callback fires. A second empty
// array equals the current set and stays silent.
TEST (PlaylistLaneSet, EmptyArrayDeletesEveryLaneAndStillReportsTheRebuild)
{
    ViewRig rig;
    rig.view.setLanes (twoPeers());
    int rebuilt = 0;
    rig.view.onLanesRebuilt = [&] { ++rebuilt; };
    rig.view.setLanes ({});
    EXPECT_EQ (rig.view.getNumLanes(), 0);
    EXPECT_EQ (rebuilt, 1);
    rig.view.setLanes ({});
    EXPECT_EQ (rebuilt, 1);
}

TEST (PlaylistLaneSet, SelectionSurvivesARebuildOnlyByItsExactKey)
{
    // The selected clip starts at the key for beats 3 to 4. It survives only if that exact key is
    // in the new peaks; one tick later counts as another chunk, even though the clip looks the
    // same on screen.
    const struct
    {
        const char* name;
        std::vector<Key> keysAfter; // peer 1's keys once the lane is back
        bool keepsSelection;
    } cases[] = {
        { "same chunk still there", beatKeys (1, 4, 2), true },
        { "chunk moved by a tick", { chunkKey (1, 2.0, 3.0), chunkKey (1, 3.0 + 1.0 / kTpb, 4.0) }, false },
        { "chunk gone", beatKeys (1, 2, 10), false },
    };
    for (const auto& c : cases)
    {
        ViewRig rig;
        // The toolbar shows only when this query is set, and the visibility checks below depend on
        // it.
        rig.view.onQueryClipActions = [] (const auto&)
        { return shell::ClipToolbar::State { true, false, true, true, false, true }; };
        rig.view.setLanes (twoPeers());
        rig.view.storeLanePeaks (1, peaksOf ({ beatKeys (1, 4, 2) }));
        rig.view.storeLanePeaks (2, peaksOf ({ beatKeys (2, 4, 2) }));
        // An offset on the first key splits the lane into two clips; the second starts at key 1 (beat 3).
        auto edits = offsetsOf ({ { beatKeys (1, 4, 2)[0], -kTpb } });
        rig.view.setChunkIndex (std::move (edits));
        rig.clickClip (1, 1);
        // Makes sure the click hit the second clip; with the first one selected the cases below
        // would test the wrong key.
        ASSERT_EQ (rig.lane (1).selectionKey()->tickStart, 3 * kTpb);

        // Stored before the rebuild, so the new lane finds these keys when it looks for the old
        // selection.
        rig.view.storeLanePeaks (1, peaksOf ({ c.keysAfter }));
        auto specs = twoPeers();
        // Lane 0 is changed, not the selected lane 1, so the selection has to be carried over to a
        // new lane object whose own spec is the same.
        specs.getReference (0).label = "Me"; // any identity change rebuilds every lane
        rig.view.setLanes (specs);

        if (c.keepsSelection)
        {
            EXPECT_EQ (rig.selectedLanes(), std::vector<int> { 1 }) << c.name;
            EXPECT_TRUE (rig.view.getClipToolbar().isVisible()) << c.name;
        }
        else
        {
            EXPECT_TRUE (rig.selectedLanes().empty()) << c.name;
            EXPECT_FALSE (rig.view.getClipToolbar().isVisible()) << c.name;
        }
    }
}

TEST (PlaylistLaneSet, NeverTwoLanesSelected)
{
    ViewRig rig;
    rig.view.setLanes (twoPeers());
    for (int key : { 0, 1, 2 })
        rig.view.storeLanePeaks (key, peaksOf ({ beatKeys ((std::uint32_t) key, 4, 2) }));
    // Ends by going back to lane 0, so a lane that was deselected earlier must be selectable again
    // and must clear lane 2.
    for (int lane : { 0, 1, 2, 0 })
    {
        rig.clickClip (lane);
        EXPECT_EQ (rig.selectedLanes(), std::vector<int> { lane });
    }
}

TEST (PlaylistLaneSet, ToolbarPlacement)
{
    enum Expect
    {
        leftLimit,
        rightLimit,
        centred
    };
    // The bar is centred over the clip unless that would push it over the headers or past the
    // right edge. It sits above the clip, or at the top of the view when there is no room there.
    const struct
    {
        const char* name;
        int width;
        bool compact;
        double clipBeat;
        int viewportY; // lanes scrolled up by this much
        Expect x;
        bool atTop;
    } cases[] = {
        { "wide, clip at the start", 1000, false, 0.0, 0, leftLimit, false },
        { "narrow view, clip at the start", 699, false, 0.0, 0, leftLimit, false },
        { "compact headers on a wide view", 1000, true, 0.0, 0, leftLimit, false },
        { "clip in the middle", 1000, false, 50.0, 0, centred, false },
        { "clip at the right edge", 1000, false, 88.0, 0, rightLimit, false },
        { "lane scrolled above the strip", 1000, false, 50.0, 60, centred, true },
    };
    for (const auto& c : cases)
    {
        ViewRig rig (c.width, 300);
        rig.view.onQueryClipActions = [] (const auto&)
        { return shell::ClipToolbar::State { true, false, true, true, false, true }; };
        rig.view.setTimelineLength (200.0f);
        Specs specs;
        // Six lanes are taller than the 300 px view, so the scrolled case really can scroll.
        for (int i = 0; i < 6; ++i)
            specs.add (laneSpec (i, 0, 0, "L", i));
        rig.view.setLanes (specs);
        // This click switches the view to compact headers, which moves the left limit from 250 to
        // 158.
        if (c.compact)
            clickAt (rig.view, 12.0f, 12.0f);
        rig.view.storeLanePeaks (0, peaksOf ({ { chunkKey (0, c.clipBeat, c.clipBeat + 2.0) } }));
        // Scrolled before the click, so the toolbar is placed for a clip that is already partly
        // above the view.
        rig.view.getViewport().setViewPosition (0, c.viewportY);
        rig.clickClip (0);

        const auto& bar = rig.view.getClipToolbar();
        ASSERT_TRUE (bar.isVisible()) << c.name;
        // The clip's bounds are in lane coordinates and the bar's in view coordinates, so they
        // have to be converted before comparing.
        const auto clip = rig.view.getLocalArea (&rig.lane (0), rig.lane (0).buildSelectedClipInfo().bounds);
        const int w = bar.getIdealWidth();
        // Header width plus 2 px: 248 + 2 for full headers, 156 + 2 for compact ones, which a view
        // narrower than 700 px also gets.
        const int left = c.width >= 700 && ! c.compact ? 250 : 158;
        const int expectedX = c.x == leftLimit ? left : c.x == rightLimit ? c.width - w - 2 : clip.getCentreX() - w / 2;
        // 31 px above the clip is the bar's height of 26 plus a gap of 5.
        EXPECT_EQ (bar.getBounds(), juce::Rectangle<int> (expectedX, c.atTop ? 0 : clip.getY() - 31, w, 26)) << c.name;
        // Checks the table itself: atTop must be set exactly where the clip leaves less than 31 px
        // above it.
        EXPECT_EQ (c.atTop, clip.getY() - 31 < 0) << c.name;
    }
}

TEST (PlaylistLaneSet, ToolbarHidesWhileALaneDragsAndWithoutTheQuery)
{
    ViewRig rig;
    DesktopDriver desktop (rig.view);
    if (! virtualDisplayRunning())
        GTEST_SKIP() << "no virtual display";
    ASSERT_TRUE (desktop.ready());
    rig.view.setLanes (twoPeers());
    rig.view.storeLanePeaks (1, peaksOf ({ beatKeys (1, 4, 2) }));
    rig.clickClip (1);
    EXPECT_FALSE (rig.view.getClipToolbar().isVisible()); // no onQueryClipActions

    rig.view.onQueryClipActions = [] (const auto&)
    { return shell::ClipToolbar::State { true, false, true, true, false, true }; };
    // The clip was selected before the query existed, so the view has to be told to ask again.
    rig.view.refreshClipToolbar();
    ASSERT_TRUE (rig.view.getClipToolbar().isVisible());

    auto& lane = rig.lane (1);
    // The driver is attached to the view and not to the lane, so the point must be in view
    // coordinates.
    const auto c = rig.view.getLocalPoint (&lane, lane.clipBoundsFor (lane.getSegments()[0], true).getCentre());
    desktop.press (c);
    desktop.drag (c + juce::Point<float> (40.0f, 0.0f));
    EXPECT_TRUE (lane.isDragging());
    EXPECT_FALSE (rig.view.getClipToolbar().isVisible());
    // The clip is still selected after the drag, so the release brings the toolbar back.
    desktop.release (c + juce::Point<float> (40.0f, 0.0f));
    EXPECT_TRUE (rig.view.getClipToolbar().isVisible());
}

TEST (PlaylistLaneSet, AGainPushDuringASliderDragLeavesTheSliderUnderTheMouse)
{
    ViewRig rig;
    DesktopDriver desktop (rig.view);
    if (! virtualDisplayRunning())
        GTEST_SKIP() << "no virtual display";
    ASSERT_TRUE (desktop.ready());
    const auto specs = twoPeers(); // every gain 0.8
    rig.view.setLanes (specs);
    std::vector<float> raised;
    rig.view.onLaneGainChange = [&] (std::uint32_t, std::uint16_t, std::uint8_t, float g) { raised.push_back (g); };

    auto& slider = rig.lane (1).getGainSlider();
    const auto area = rig.view.getLocalArea (&slider, slider.getLocalBounds()).toFloat();
    // A point at the given fraction of the slider's width, in view coordinates. Gain follows that
    // fraction, so 0.3 of the width gives about 0.3.
    const auto at = [&] (float fraction)
    { return juce::Point<float> (area.getX() + area.getWidth() * fraction, area.getCentreY()); };
    desktop.press (at (0.2f));
    desktop.drag (at (0.3f));
    // Stops here if the drag never reached the slider; the checks below would then say nothing.
    ASSERT_FALSE (raised.empty());
    const float dragged = slider.getValue();
    EXPECT_NEAR (dragged, 0.3f, 0.02f);

    rig.view.setLanes (specs); // the refresh still reports the gain from before the drag
    // Neither the slider nor the lane's own gain may fall back to the reported 0.8 while the
    // button is down, or the thumb would jump away from the mouse.
    EXPECT_EQ (slider.getValue(), dragged);
    EXPECT_EQ (rig.lane (1).gain, dragged);
    // The same drag goes on working, so the refresh did not break off the gesture.
    desktop.drag (at (0.4f));
    EXPECT_NEAR (slider.getValue(), 0.4f, 0.02f);
    desktop.release (at (0.4f));

    // The specs are the same as before, so this also shows that an unchanged set still passes on
    // its gains.
    rig.view.setLanes (specs); // after the release the report is taken again
    EXPECT_EQ (slider.getValue(), 0.8f);
}
} // namespace

namespace
{
TEST (PlaylistLaneSet, LaneGesturesReachTheViewWithTheLaneIdentityAndViewCoordinates)
{
    ViewRig rig; // 1000 x 500: 248 px headers, 96 px rows, row 1 at view y 130
    auto stream = laneSpec (1, 2, 1, "Ana MIDI", 0);
    stream.sharingState = 1;
    rig.view.setLanes ({ laneSpec (0), stream });
    // Slot 1, stream 2, kind 1 gives 131072 + 1000 + 4 + 1 = 132077. Peaks and silence counts for
    // a stream lane are stored under this key, not under its row.
    const auto key = shell::playlist::laneKey (stream);
    rig.view.storeLanePeaks (key, peaksOf ({ beatKeys (1, 4, 2) }));
    // A count above zero gives the lane the restore badge that is clicked below.
    rig.view.setLaneSilenceCount (key, 2);

    juce::StringArray raised;
    // Writes slot, stream and type as one string, so each entry shows that the view passed on the
    // lane's full identity and not just its slot.
    const auto ids = [] (std::uint32_t s, std::uint16_t id, std::uint8_t t)
    { return juce::String (s) + "/" + juce::String (id) + "/" + juce::String (t); };
    rig.view.onLaneMuteToggle = [&] (auto s, auto id, auto t, bool on)
    { raised.add ("mute " + ids (s, id, t) + (on ? " on" : " off")); };
    rig.view.onLaneShareToggle = [&] (auto s, auto id, auto t, bool on)
    { raised.add ("share " + ids (s, id, t) + (on ? " on" : " off")); };
    rig.view.onRestoreLaneClips = [&] (auto s, auto id, auto t) { raised.add ("restore " + ids (s, id, t)); };
    rig.view.onLaneHeaderClick = [&] (std::uint32_t s, juce::Point<int> p)
    { raised.add ("header " + juce::String (s) + " " + p.toString()); };
    rig.view.onClipInspect = [&] (const shell::PlaylistLane::ClipHit& hit)
    { raised.add ("inspect " + hit.position.toString()); };

    auto& lane = rig.lane (1);
    // Inside the M square, which spans x 196 to 214 and y 68 to 86.
    clickAt (lane, 205.0f, 77.0f); // M
    clickAt (lane, 229.0f, 19.0f); // sharing switch, on -> paused
    const auto badge = lane.restoreBadgeBounds().getCentre().toFloat();
    clickAt (lane, badge.x, badge.y);
    // Row 1 starts at view y 130, so lane point 60, 50 is reported as 60, 180.
    clickAt (lane, 60.0f, 50.0f); // elsewhere on a peer's header
    const float clipX = lane.clipBoundsFor (lane.getSegments()[0], false).getCentreX();
    // Clicked at y 40 but reported at 178, which is 130 plus half the lane's height; only x comes
    // from the mouse.
    lane.mouseDoubleClick (mouseAt (lane, clipX, 40.0f, 2));

    const juce::String expected[] = { "mute 1/2/1 on", "share 1/2/1 off", "restore 1/2/1", "header 1 60, 180",
                                      "inspect " + juce::String ((int) clipX) + ", 178" };
    // Compares the whole list, so a control that also raised the header click would fail here.
    EXPECT_EQ (raised, juce::StringArray (expected, 5));

    auto& overlay = rig.view.getAnnotationOverlay();
    EXPECT_EQ (overlay.laneCount(), 2);
    // The overlay counts y from the first lane, so row 1 is at 96 here while it is at 130 in the
    // view.
    EXPECT_EQ (overlay.laneBoundsAt (1), juce::Rectangle<int> (0, 96, 1000, 96));
    EXPECT_TRUE (overlay.laneBoundsAt (2).isEmpty());
    const auto k = overlay.laneKeyAt (1);
    EXPECT_EQ (ids (k.slot, k.streamId, k.streamType), "1/2/1");
    EXPECT_EQ (overlay.laneIndexFor ({ 1, 2, 1 }), 1);
    // Slot and stream match but the type does not; all three are needed to find a lane.
    EXPECT_EQ (overlay.laneIndexFor ({ 1, 2, 0 }), -1);
    // An index out of range gives all zeros, the same triple as the main lane of slot 0, so the
    // index has to be checked before the key is used.
    const auto none = overlay.laneKeyAt (-1);
    EXPECT_EQ (ids (none.slot, none.streamId, none.streamType), "0/0/0");
}
} // namespace
