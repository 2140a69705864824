/*
 * Sets up a whole playlist view for tests and drives it through the input paths a user would take.
 * Specs from laneSpec or twoPeers go to setLanes, peaks from the lane fixtures are stored by lane
 * key, and ViewRig then clicks clips or turns the wheel. Lanes exist only after setLanes, and
 * clips only once peaks have arrived, so clickClip needs both first.
 */
#pragma once

#include "shell/RegionTestSupport.h"
#include "shell/playlist/LaneFixtures.h"
#include "shell/playlist/PlaylistView.h"
#include "support/LogWatch.h"

#include <cmath>

namespace kestrove::rewrite::testing
{
using LaneSpec = shell::playlist::LaneSpec;
using Specs = juce::Array<LaneSpec>;

// The label also serves as the title, so a test can name a lane with one argument.
inline LaneSpec laneSpec (int slot, int stream = 0, int kind = 0, const char* label = "Lane", int colour = -1,
                          bool offline = false)
{
    LaneSpec s;
    s.slot = slot;
    s.streamId = (std::uint16_t) stream;
    s.kind = kind;
    s.label = juce::String::fromUTF8 (label);
    s.title = s.label;
    s.colourIndex = colour;
    s.offline = offline;
    return s;
}

// The own lane and two peers, the usual session.
inline Specs twoPeers()
{
    return { laneSpec (0, 0, 0, "You", -1), laneSpec (1, 0, 0, "Ana", 0), laneSpec (2, 0, 0, "Bo", 3) };
}

// A playlist view of the given size with the probe theme.
struct ViewRig
{
    shell::PlaylistView view;

    explicit ViewRig (int width = 1000, int height = 500)
    {
        view.setSize (width, height);
        view.applyTokens (&probeTokens());
    }

    // Dereferences without a check, so the index must belong to a mounted lane.
    shell::PlaylistLane& lane (int i) { return *view.getLane (i); }

    // Presses the middle of clip `segment` of lane `laneIndex`, as a click there would.
    void clickClip (int laneIndex, int segment = 0)
    {
        auto& l = lane (laneIndex);
        const auto c = l.clipBoundsFor (l.getSegments()[(std::size_t) segment], false).getCentre();
        clickAt (l, c.x, c.y);
    }

    // Lists lanes in ascending order. A selected index of -1 means none, so the first clip, index
    // 0, counts as selected.
    std::vector<int> selectedLanes() const
    {
        std::vector<int> out;
        for (int i = 0; i < view.getNumLanes(); ++i)
            if (view.getLane (i)->getSelectedIndex() >= 0)
                out.push_back (i);
        return out;
    }

    // The view is both the event's target and its origin, so x and y are in view coordinates.
    void wheel (float x, float y, float dx, float dy, juce::ModifierKeys mods = {})
    {
        juce::MouseWheelDetails w {};
        w.deltaX = dx;
        w.deltaY = dy;
        const juce::Point<float> p (x, y);
        const juce::MouseEvent e (juce::Desktop::getInstance().getMainMouseSource(), p, mods, 1.0f,
                                  juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation,
                                  juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY, &view,
                                  &view, juce::Time::getCurrentTime(), p, juce::Time::getCurrentTime(), 1, false);
        view.mouseWheelMove (e, w);
    }
};

// Also requires the scroll to lie between 0 and the length, so a negative length fails too: no
// scroll can be at least 0 and at most -1.
inline bool stateIsFinite (const shell::PlaylistView& v)
{
    const auto& s = v.getViewState();
    return std::isfinite (s.scrollBeats) && std::isfinite (s.lengthBeats) && std::isfinite (v.getPlayheadBeat()) &&
           std::isfinite (v.visibleSpan()) && s.scrollBeats >= 0.0f && s.scrollBeats <= s.lengthBeats;
}
} // namespace kestrove::rewrite::testing
