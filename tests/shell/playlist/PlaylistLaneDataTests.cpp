// The per-lane data the playlist keeps for its lanes: handed to lanes mounted later, pruned by rebuilds that drop
// a slot or key, and pushed without needless repaints.

#include "shell/playlist/PlaylistFixtures.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
TEST (PlaylistLaneData, DataPushedBeforeItsLaneExistsShowsOnceMounted)
{
    ViewRig rig;
    rig.view.setLanes ({ laneSpec (0) });
    const auto peaks = peaksOf ({ beatKeys (1, 3, 0) });
    rig.view.storeLanePeaks (132082, peaks); // slot 1, stream 5: not mounted yet
    rig.view.setLaneReceivingRanges (132082, { { 1.0f, 2.0f } });
    rig.view.setLaneSilenceCount (132082, 4);
    auto pinned =
        std::make_shared<const shell::playlist::PinnedKeys> (shell::playlist::PinnedKeys { beatKeys (1, 3, 0)[1] });
    rig.view.setSlotStoredKeys (1, pinned);
    rig.view.setSlotTimelineOffset (1, 2.5);
    rig.view.setSlotTempoMismatch (1, true);

    rig.view.setLanes ({ laneSpec (0), laneSpec (1, 5, 0, "Ana stream") });
    auto& lane = rig.lane (1);
    EXPECT_EQ (lane.lanePeaks, peaks);
    EXPECT_EQ (lane.getSegments().size(), 1u);
    EXPECT_EQ (lane.restoreCount, 4);
    EXPECT_EQ (lane.pinnedKeys, pinned);
    EXPECT_EQ (lane.getPinnedFlags(), std::vector<std::uint8_t> { 1 });
    EXPECT_EQ (lane.timelineOffsetBeats, 2.5);
    EXPECT_TRUE (lane.tempoMismatch);
    EXPECT_EQ (rig.lane (0).restoreCount, 0); // another slot's data stays with its slot
}

TEST (PlaylistLaneData, ARebuildWithoutASlotPrunesItsDataButNeverTheClipEdits)
{
    ViewRig rig;
    rig.view.setLanes ({ laneSpec (0), laneSpec (3) });
    rig.view.storeLanePeaks (3, peaksOf ({ beatKeys (3, 2, 0) }));
    rig.view.setLaneSilenceCount (3, 2);
    rig.view.setSlotStoredKeys (3, std::make_shared<const shell::playlist::PinnedKeys>());
    rig.view.setSlotTimelineOffset (3, 1.0);
    rig.view.setSlotTempoMismatch (3, true);
    auto edits = offsetsOf ({});
    const auto* shared = edits.get();
    rig.view.setChunkIndex (std::move (edits));
    EXPECT_EQ (edits, nullptr); // taken over

    rig.view.setLanes ({ laneSpec (0) });
    rig.view.setLanes ({ laneSpec (0), laneSpec (3) });
    const auto& lane = rig.lane (1);
    EXPECT_EQ (lane.lanePeaks, nullptr);
    EXPECT_EQ (lane.restoreCount, 0);
    EXPECT_EQ (lane.pinnedKeys, nullptr);
    EXPECT_EQ (lane.timelineOffsetBeats, 0.0);
    EXPECT_FALSE (lane.tempoMismatch);
    EXPECT_EQ (lane.clipOffsets.get(), shared);
}

TEST (PlaylistLaneData, PushesChangeOnlyWhatDiffers)
{
    ViewRig rig;
    rig.view.setLanes ({ laneSpec (1), laneSpec (1, 0, 0, "same key again") });
    auto& first = rig.lane (0);
    auto& second = rig.lane (1);
    int selectionReports = 0;
    rig.view.storeLanePeaks (1, peaksOf ({ beatKeys (1, 2, 0) }));
    rig.clickClip (0);
    const auto toolbarHook = first.onSelectionChanged;
    first.onSelectionChanged = [&]
    {
        ++selectionReports;
        toolbarHook();
    };

    // An offset is taken (and the selection reported, so the toolbar follows) only when it moves by 1e-6 or more.
    for (double beats : { 2.0, 2.0, 2.0 + 5.0e-7, 2.5 })
        rig.view.setSlotTimelineOffset (1, beats);
    EXPECT_EQ (selectionReports, 2);
    EXPECT_EQ (first.timelineOffsetBeats, 2.5);
    EXPECT_EQ (second.timelineOffsetBeats, 2.5);

    // The silence count goes to the first lane with the key only.
    rig.view.setLaneSilenceCount (1, 3);
    EXPECT_EQ (first.restoreCount, 3);
    EXPECT_EQ (second.restoreCount, 0);

    // A null peaks pointer changes nothing, stored or shown.
    const auto before = first.lanePeaks;
    rig.view.storeLanePeaks (1, nullptr);
    rig.view.setLanePeaks (1, nullptr);
    EXPECT_EQ (first.lanePeaks, before);
    rig.view.setLanes ({ laneSpec (1, 0, 0, "renamed") });
    EXPECT_EQ (rig.lane (0).lanePeaks, before);
}

TEST (PlaylistLaneData, ANewChunkIndexEndsTheMovePreviewOfALaneNotDragging)
{
    ViewRig rig;
    DesktopDriver desktop (rig.view);
    if (! virtualDisplayRunning())
        GTEST_SKIP() << "no virtual display";
    ASSERT_TRUE (desktop.ready());
    rig.view.setLanes ({ laneSpec (0), laneSpec (1) });
    const auto keys = beatKeys (1, 2, 2);
    rig.view.storeLanePeaks (1, peaksOf ({ keys }));
    double movedTo = 0.0;
    rig.view.onMoveClip = [&] (const auto&, double beats) { movedTo = beats; };

    auto& lane = rig.lane (1);
    const auto c = rig.view.getLocalPoint (&lane, lane.clipBoundsFor (lane.getSegments()[0], false).getCentre());
    desktop.press (c);
    desktop.drag (c + juce::Point<float> (16.0f, 0.0f)); // two beats at 8 px per beat
    desktop.release (c + juce::Point<float> (16.0f, 0.0f));
    EXPECT_EQ (movedTo, 2.0);
    EXPECT_TRUE (lane.hasMovePreview());

    rig.view.setChunkIndex (offsetsOf ({ { keys[0], 2 * kTpb }, { keys[1], 2 * kTpb } }));
    EXPECT_FALSE (lane.hasMovePreview());
    EXPECT_EQ (lane.getSegments()[0].offsetTicks, 2 * kTpb);
    EXPECT_EQ (lane.getSelectedIndex(), 0);
}
} // namespace
