// The annotation overlay: presses through to the lanes with the tools off, stroke capture and its limits,
// erase-mine and clear, geometry, painting and cursors.

#include "shell/playlist/AnnotationOverlay.h"
#include "shell/playlist/LaneFixtures.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using shell::AnnotationOverlay;

namespace
{
// Three lanes of 60 px over a 248 px header, 16 px per beat; lane keys are slots 0, 1, 2.
struct OverlayRig
{
    shell::playlist::ViewState view;
    AnnotationOverlay overlay;
    std::vector<unsigned> committed, erased;
    int cleared = 0;
    int lanes = 3;

    OverlayRig()
    {
        view.zoomIndex = 3;
        overlay.viewState = &view;
        overlay.headerWidth = 248;
        overlay.setSize (800, 3 * 60 + AnnotationOverlay::kStripHeight);
        overlay.laneCount = [this] { return lanes; };
        overlay.laneBoundsAt = [] (int i) { return juce::Rectangle<int> (0, i * 60, 800, 60); };
        overlay.laneKeyAt = [] (int i) { return AnnotationOverlay::LaneKey { (std::uint32_t) i, 0, 0 }; };
        overlay.laneIndexFor = [this] (const AnnotationOverlay::LaneKey& k)
        { return (int) k.slot < lanes ? (int) k.slot : -1; };
        overlay.onStrokeCommitted = [this] (unsigned id, const std::vector<AnnotationOverlay::Point>&)
        { committed.push_back (id); };
        overlay.onStrokeErased = [this] (unsigned id) { erased.push_back (id); };
        overlay.onCleared = [this] { ++cleared; };
    }

    void press (juce::Point<float> p) { overlay.mouseDown (mouseAt (overlay, p.x, p.y)); }
    void drag (juce::Point<float> p) { overlay.mouseDrag (mouseAt (overlay, p.x, p.y)); }
    void release (juce::Point<float> p) { overlay.mouseUp (mouseAt (overlay, p.x, p.y)); }

    void stroke (std::initializer_list<juce::Point<float>> points)
    {
        auto it = points.begin();
        press (*it);
        for (++it; it != points.end(); ++it)
            drag (*it);
        release (*(points.end() - 1));
    }

    void pressStripButton (juce::Rectangle<int> button) { press (button.getCentre().toFloat()); }
};

juce::Colour over (juce::Colour base, juce::Colour top, float alpha)
{
    return base.overlaidWith (top.withAlpha (alpha));
}

AnnotationOverlay::Point pointAt (float beat, std::int32_t lane, float y)
{
    AnnotationOverlay::Point p;
    p.position = beat * 960.0f;
    p.owner = lane;
    p.y = y;
    return p;
}

TEST (AnnotationOverlay, WithToolsOffAPressOnAClipBeneathReachesTheLane)
{
    if (! virtualDisplayRunning())
        GTEST_SKIP() << "no virtual display";
    struct Stack : juce::Component
    {
        LaneRig rig { 800, 96 };
        AnnotationOverlay overlay;
        Stack()
        {
            setSize (800, 96 + AnnotationOverlay::kStripHeight);
            addAndMakeVisible (rig.lane);
            addAndMakeVisible (overlay);
            overlay.setBounds (getLocalBounds());
            overlay.headerWidth = 248;
        }
    } stack;
    stack.rig.load (peaksOf ({ beatKeys (1, 4) }));
    int clicked = 0;
    stack.rig.lane.onClipClicked = [&] { ++clicked; };

    DesktopDriver desktop (stack);
    ASSERT_TRUE (desktop.ready());
    desktop.click (stack.rig.clipCentre (0));
    EXPECT_EQ (clicked, 1);
    EXPECT_EQ (stack.rig.lane.getSelectedIndex(), 0);

    // The strip takes its presses; with drawing on, the timeline belongs to the overlay.
    desktop.click (stack.overlay.drawButtonBounds().getCentre().toFloat());
    EXPECT_EQ (stack.overlay.getMode(), AnnotationOverlay::drawMode);
    desktop.click ({ 600.0f, 40.0f });
    EXPECT_EQ (clicked, 1);
    EXPECT_EQ (stack.overlay.strokes.size(), 1u);
    EXPECT_FALSE (stack.overlay.hitTest (100, 40)); // the lane header stays reachable
}

TEST (AnnotationOverlay, StrokesKeepPointsApartCapLengthAndMapToLanes)
{
    OverlayRig rig;
    rig.pressStripButton (rig.overlay.drawButtonBounds());
    ASSERT_EQ (rig.overlay.getMode(), AnnotationOverlay::drawMode);
    EXPECT_EQ (rig.overlay.getMouseCursor(), juce::MouseCursor (juce::MouseCursor::CrosshairCursor));

    // 2 px moves are skipped; the stroke ends past the last lane, stored there at y 1.
    rig.stroke ({ { 264, 30 }, { 266, 30 }, { 267, 30 }, { 280, 30 }, { 280, 500 } });
    ASSERT_EQ (rig.overlay.strokes.size(), 1u);
    const auto& s = rig.overlay.strokes[0];
    ASSERT_EQ (s.points.size(), 4u);
    EXPECT_EQ (s.points[0].position, 960.0f);
    EXPECT_EQ (s.points[0].y, 0.5f);
    EXPECT_EQ (s.points[1].position, 1140.0f);
    EXPECT_EQ (s.points[3].owner, 2);
    EXPECT_EQ (s.points[3].y, 1.0f);
    EXPECT_EQ (s.minBeat, 1.0f);
    EXPECT_EQ (s.maxBeat, 2.0f);
    EXPECT_EQ (rig.committed, std::vector<unsigned> { 1 });
    EXPECT_EQ (rig.overlay.toPixel (s.points[0]), juce::Point<float> (264.0f, 30.0f));

    // A long scribble stops at 512 points.
    rig.press ({ 300, 10 });
    for (int i = 1; i < 2000; ++i)
        rig.drag ({ 300.0f + (float) (i % 2) * 4.0f, 10.0f + (float) (i % 3) });
    rig.release ({ 300, 10 });
    EXPECT_EQ (rig.overlay.strokes.back().points.size(), AnnotationOverlay::kMaxPointsPerStroke);

    // Beats clamp at 0 left of the timeline and at beat 1,000,000 far right of it (not at a million ticks);
    // without a view state every beat is 0.
    EXPECT_EQ (rig.overlay.toTimelinePoint (0.0f, 10.0f).position, 0.0f);
    const auto scroll = rig.view.scrollBeats;
    rig.view.scrollBeats = 1500.0f;
    EXPECT_NEAR (rig.overlay.toTimelinePoint (264.0f, 10.0f).position / 960.0f, 1501.0f, 0.01f);
    rig.view.scrollBeats = 2.0e6f;
    EXPECT_EQ (rig.overlay.toTimelinePoint (264.0f, 10.0f).position, 1.0e6f * 960.0f);
    rig.view.scrollBeats = scroll;
    rig.overlay.viewState = nullptr;
    EXPECT_EQ (rig.overlay.toTimelinePoint (700.0f, 10.0f).position, 0.0f);
}

TEST (AnnotationOverlay, OwnAndTotalStrokeLimitsDropTheOldest)
{
    OverlayRig rig;
    for (int peer = 1; peer <= 4; ++peer)
        for (int id = 1; id <= 50; ++id)
            ASSERT_TRUE (rig.overlay.addStroke (peer, id, { pointAt (1.0f, 1, 0.5f) }));
    rig.pressStripButton (rig.overlay.drawButtonBounds());
    for (int i = 0; i < 65; ++i)
        rig.stroke ({ { 300, 20 } });

    auto ownIds = [&]
    {
        std::vector<int> ids;
        for (const auto& s : rig.overlay.strokes)
            if (s.owner == 0)
                ids.push_back (s.id);
        return ids;
    };
    // 200 + 65 would be 265: from the 57th own stroke on the total limit took the oldest of all (peer 1's first
    // eight), and the 65th own stroke took the first own one.
    EXPECT_EQ (rig.overlay.strokes.size(), 256u);
    EXPECT_EQ (ownIds().size(), 64u);
    EXPECT_EQ (ownIds().front(), 2);
    EXPECT_EQ (rig.overlay.strokes.front().owner, 1);
    EXPECT_EQ (rig.overlay.strokes.front().id, 9);

    // A peer's 65th stroke drops that peer's oldest; more than 512 points is refused; so are 10000.
    for (int id = 1000; id < 1070; ++id)
        rig.overlay.addStroke (3, id, { pointAt (1.0f, 1, 0.5f) });
    EXPECT_EQ (std::count_if (rig.overlay.strokes.begin(), rig.overlay.strokes.end(),
                              [] (const auto& s) { return s.owner == 3; }),
               64);
    EXPECT_FALSE (rig.overlay.addStroke (4, 1, std::vector<AnnotationOverlay::Point> (513, pointAt (1.0f, 1, 0.5f))));
    EXPECT_FALSE (rig.overlay.addStroke (4, 2, std::vector<AnnotationOverlay::Point> (10000, pointAt (1.0f, 1, 0.5f))));
    EXPECT_FALSE (rig.overlay.addStroke (4, 3, {}));
}

TEST (AnnotationOverlay, EraseMineTakesOnlyOwnStrokesWithinSixPixelsAndClearTakesAll)
{
    OverlayRig rig;
    rig.pressStripButton (rig.overlay.drawButtonBounds());
    rig.stroke ({ { 300, 20 }, { 400, 20 } });
    rig.stroke ({ { 500, 100 } });
    rig.overlay.addStroke (
        2, 1,
        { pointAt ((300.0f - 248.0f) / 16.0f, 0, 0.5f), pointAt ((400.0f - 248.0f) / 16.0f, 0, 0.5f) }); // lies on y 30

    rig.pressStripButton (rig.overlay.eraseButtonBounds());
    ASSERT_EQ (rig.overlay.getMode(), AnnotationOverlay::eraseMode);
    EXPECT_EQ (rig.overlay.getMouseCursor(), juce::MouseCursor (juce::MouseCursor::PointingHandCursor));

    rig.press ({ 350, 27 }); // 7 px from the own line, 3 px from the peer's: nothing
    EXPECT_TRUE (rig.erased.empty());
    rig.press ({ 350, 26 });
    EXPECT_EQ (rig.erased, std::vector<unsigned> { 1 });
    rig.press ({ 505, 100 }); // within 6 px of the dot
    EXPECT_EQ (rig.erased, (std::vector<unsigned> { 1, 2 }));
    ASSERT_EQ (rig.overlay.strokes.size(), 1u);
    EXPECT_EQ (rig.overlay.strokes[0].owner, 2);

    // A stroke whose lane is gone is neither erasable nor drawn, but stays stored.
    rig.overlay.addStroke (0, 7, { pointAt (10.0f, 2, 0.5f) });
    rig.lanes = 2;
    rig.press (rig.overlay.toPixel (pointAt (10.0f, 1, 0.5f)).translated (0, 60));
    EXPECT_EQ (rig.erased.size(), 2u);
    EXPECT_EQ (rig.overlay.strokes.size(), 2u);

    rig.pressStripButton (rig.overlay.eraseButtonBounds());
    EXPECT_EQ (rig.overlay.getMode(), AnnotationOverlay::toolsOff);
    rig.pressStripButton (rig.overlay.clearButtonBounds());
    EXPECT_EQ (rig.cleared, 1);
    EXPECT_TRUE (rig.overlay.strokes.empty());
}

TEST (AnnotationOverlay, PaintsDotsStrokesStripAndSkipsWhatIsOffScreen)
{
    OverlayRig rig;
    const auto& t = probeTokens();
    EXPECT_TRUE (isFullyTransparent (snapshot (rig.overlay)));
    rig.overlay.applyTokens (&t);
    rig.pressStripButton (rig.overlay.drawButtonBounds());
    rig.stroke ({ { 300, 20 } });                                                         // own dot, 4 px
    rig.overlay.addStroke (3, 1, { pointAt (20.0f, 1, 0.5f), pointAt (24.0f, 1, 0.5f) }); // lane2 colour line
    rig.overlay.addStroke (1, 2, { pointAt (200.0f, 1, 0.5f) });                          // far off screen

    const auto image = snapshotOver (rig.overlay, t.surface0);
    EXPECT_TRUE (coloursNear (image.getPixelAt (300, 20), over (t.surface0, t.accent, 0.85f)));
    EXPECT_TRUE (coloursNear (image.getPixelAt (303, 20), t.surface0));
    EXPECT_TRUE (coloursNear (image.getPixelAt (248 + 22 * 16, 90), over (t.surface0, t.lane2, 0.85f)));
    EXPECT_TRUE (coloursNear (image.getPixelAt (600, 190), t.surface1));
    EXPECT_TRUE (coloursNear (image.getPixelAt (600, 180), t.surface4));
    const auto draw = rig.overlay.drawButtonBounds();
    EXPECT_TRUE (coloursNear (image.getPixelAt (draw.getX() + 2, draw.getCentreY()), t.surface2)); // active
    const auto clear = rig.overlay.clearButtonBounds();
    EXPECT_TRUE (coloursNear (image.getPixelAt (clear.getX(), clear.getCentreY()), t.surface4));
    EXPECT_TRUE (coloursNear (image.getPixelAt (clear.getX() + 2, clear.getCentreY()), t.surface1));
}
} // namespace
