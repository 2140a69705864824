#pragma once

#include "engine/chunks/Chunk.h"

#include <juce_graphics/juce_graphics.h>

#include <cstdint>

namespace kestrove::rewrite
{
// A coverage cell or a playlist clip picked for inspection, as the session body hands it to the editor. Cell
// hits carry slot 0, a zero key and both flags false; clip hits copy the clip's slot, key and lane flag.
struct CellInspectHit
{
    juce::Point<int> point; // in the session body's coordinates
    juce::String laneLabel;
    std::int32_t colourIndex = -1;
    std::int32_t chunkNumber = 0; // 1-based
    float startBeat = 0.0f;
    float endBeat = 0.0f;
    std::int32_t slot = 0;
    bool fromClip = false;
    engine::Chunk::Key key {};
    bool fromLaneSlot = false;
};
} // namespace kestrove::rewrite
