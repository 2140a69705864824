#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite::shell::digest
{
// One row of the "SINCE YOU LEFT" digest: a run of a peer's changed chunks. The panel reads the colour and the
// text and hands a clicked row back unchanged.
struct DigestLine
{
    std::int32_t slot = 0;        // peer slot 1..5
    std::int32_t colourIndex = 0; // lane colour 0..11 of the row's dot
    juce::String text;            // "<name> updated bars A–B · N takes"
    float startBeat = 0.0f;
    float endBeat = 0.0f;
};
} // namespace kestrove::rewrite::shell::digest
