#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite::shell::playlist
{
// One playlist lane as the editor core describes it on each refresh: a person's lane (streamId 0) or one
// published stream of a slot. Plain data, compared field by field by the view to decide between an in-place
// update and a rebuild.
struct LaneSpec
{
    std::int32_t kind = 0;         // 0 audio, 1 MIDI
    std::int32_t sharingState = 0; // 0 no sharing switch, 1 sharing on, 2 sharing paused
    std::int32_t slot = 0;         // 0 this instance, 1..5 peer slots
    std::uint16_t streamId = 0;    // 0 the slot's main lane
    juce::String label;            // full label (person and track)
    juce::String status;           // status caption
    juce::String title;            // header title; may be empty
    juce::String subtitle;         // header caption; may be empty
    std::int32_t colourIndex = -1; // -1..11; -1 is the accent
    bool offline = false;          // plays from cache
    float gain = 0.8f;             // 0..1
    bool muted = false;
    bool soloed = false;
};

// The playlist view's zoom and scroll, shared by pointer with every lane and the annotation overlay.
struct ViewState
{
    std::int32_t zoomIndex = 2; // into the pixels-per-beat table {2, 4, 8, 16}
    float scrollBeats = 0.0f;   // beat at the left edge of the timeline
    float lengthBeats = 16.0f;  // timeline length
};

constexpr int kNumZoomLevels = 4;

// Pixels per beat for a zoom index (clamped to the table).
float pixelsPerBeat (std::int32_t zoomIndex) noexcept;
} // namespace kestrove::rewrite::shell::playlist
