// Input the editor should never send, and sizes no window should have: the view must neither crash nor end with a
// value that is not a number, nor raise anything a gesture did not cause.

#include "shell/playlist/PlaylistFixtures.h"

#include <limits>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Four specs with extreme slots, then two for slot 1 with a 10000-character label and gains of NaN
// and minus infinity.
Specs absurdSpecs()
{
    const auto longLabel = juce::String::repeatedString ("x", 10000);
    Specs specs;
    for (int slot : { -1, 6, std::numeric_limits<int>::max(), std::numeric_limits<int>::min() })
        specs.add (laneSpec (slot, 65535, 1, "far", -5));
    auto s = laneSpec (1, 0, 0, "", 14);
    s.label = longLabel;
    s.gain = kNaN;
    specs.add (s);
    // Reuses the spec above, long label included; the new stream id gives it a different lane key.
    s.gain = -kInf;
    s.streamId = 3;
    specs.add (s);
    return specs;
}

// Runs every abuse in order on one view per size, so each starts from the state the earlier ones
// left. The state is checked after each step rather than at the end, so that the message names the
// step that broke it.
TEST (PlaylistBadInput, AbsurdValuesAndSizesLeaveAFiniteState)
{
    const std::vector<std::function<void (shell::PlaylistView&)>> abuses = {
        [] (auto& v) { v.setLanes (absurdSpecs()); },
        [] (auto& v)
        {
            Specs many;
            // Slots cycle through 0 to 5 and the stream goes up once per cycle, so all 500 lanes
            // have distinct keys: i = 7 is slot 1, stream 1.
            for (int i = 0; i < 500; ++i)
                many.add (laneSpec (i % 6, (i / 6) % 65536, i % 2, "many", i % 20 - 5));
            v.setLanes (many);
        },
        [] (auto& v) { v.setLanes ({}); },
        [] (auto& v)
        {
            for (float beat : { kNaN, kInf, -kInf, -5.0f, 3.0e9f })
                v.setPlayhead (true, beat);
        },
        [] (auto& v)
        {
            for (float length : { kInf, 1.0e12f, kNaN, -5.0f, 3.0e9f })
                v.setTimelineLength (length);
        },
        [] (auto& v)
        {
            // In turn a start that is not a number, a range that ends before it starts, one
            // without bounds, and one far beyond any timeline.
            v.revealLaneRange (0, kNaN, 4.0f);
            v.revealLaneRange (0, 8.0f, 2.0f);
            v.revealLaneRange (0, -kInf, kInf);
            v.revealLaneRange (0, 1.0e30f, 2.0e30f);
        },
        [] (auto& v)
        {
            for (float d : { kNaN, kInf, -1.0e30f, 1.0e30f })
            {
                juce::MouseWheelDetails w {};
                w.deltaX = d;
                v.handleWheel (mouseAt (v, 300.0f, 100.0f), w);
                // Back to zero so that the vertical delta is tried alone.
                w.deltaX = 0.0f;
                w.deltaY = d;
                v.handleWheel (mouseAt (v, 300.0f, 100.0f), w);
            }
        },
        [] (auto& v)
        {
            std::vector<shell::PlaylistView::ChatMarker> markers;
            // Even markers sit at the largest int and odd ones just above the smallest. Adding i
            // to the minimum moves it upwards, so the sum cannot overflow.
            for (int i = 0; i < 40; ++i)
                markers.push_back ({ (std::uint64_t) i,
                                     i % 2 == 0 ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min() + i,
                                     99 });
            v.setChatMarkers (markers);
            // A click near the top, where no marker may answer, since onChatMarkerClick counts as
            // raised below.
            v.mouseDown (mouseAt (v, 300.0f, 10.0f));
            v.mouseUp (mouseAt (v, 300.0f, 10.0f));
        },
        [] (auto& v)
        {
            v.setSlotTimelineOffset (1, std::numeric_limits<double>::quiet_NaN());
            v.setSlotTimelineOffset (0, 1.0e300);
            v.setLaneSilenceCount (-1, -7);
            v.zoomBy (1, kNaN);
            v.zoomBy (-1, kInf);
        },
    };

    // Nothing at all, a single pixel, a very wide view and an ordinary one, each with a fresh rig.
    for (auto size : { juce::Point<int> (0, 0), juce::Point<int> (1, 1), juce::Point<int> (20000, 500),
                       juce::Point<int> (1000, 500) })
    {
        ViewRig rig (size.x, size.y);
        // Starts from ordinary lanes and peaks, so the first bad input meets a view that has
        // something to lose.
        rig.view.setLanes (twoPeers());
        rig.view.storeLanePeaks (1, peaksOf ({ beatKeys (1, 4, 2) }));
        // One counter for all callbacks. It has to stay at zero, because nothing in the table is a
        // gesture on a lane or marker.
        int raised = 0;
        rig.view.onChatMarkerClick = [&] (std::uint64_t) { ++raised; };
        rig.view.onLaneGainChange = [&] (auto, auto, auto, float) { ++raised; };
        rig.view.onLaneMuteToggle = [&] (auto, auto, auto, bool) { ++raised; };
        rig.view.onLaneHeaderClick = [&] (auto, auto) { ++raised; };
        rig.view.onMoveClip = [&] (const auto&, double) { ++raised; };
        rig.view.onQueryClipActions = [&] (const auto&)
        {
            // A query counts as well, although it changes nothing; the empty state is there only
            // because the callback must return one.
            ++raised;
            return shell::ClipToolbar::State {};
        };

        for (std::size_t i = 0; i < abuses.size(); ++i)
        {
            abuses[i](rig.view);
            EXPECT_TRUE (stateIsFinite (rig.view)) << size.x << " wide, abuse " << i;
            EXPECT_LE (rig.view.getViewState().lengthBeats, 2236962.0f) << "within the 32-bit tick range";
        }
        EXPECT_EQ (raised, 0) << size.x;

        // Paints what the last step left. No pixel is checked, only that painting gets through,
        // even for a view of size zero.
        juce::Image image (juce::Image::ARGB, 400, 200, true);
        juce::Graphics g (image);
        rig.view.paintEntireComponent (g, true);
    }
}
} // namespace
