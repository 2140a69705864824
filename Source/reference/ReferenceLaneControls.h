#pragma once

#include "reference/ImportedReferenceLanes.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>

namespace kestrove::rewrite
{

/** The saved mix of the imported reference lanes ("importedReferenceControls"): a single-line JSON array of
    {"streamId", "gain", "muted", "audible"} objects, at most four. */
namespace reference_controls
{

constexpr int maxJsonBytes = 8192;
constexpr int maxJsonDepth = 4;
constexpr int maxControls = 4;

/** The controls a saved text carries: empty unless it is at most 8192 bytes, nested at most 4 deep and an array
    of 1..4 elements; of those, only objects with a stream id 1..65535, a finite gain in 0..1 and boolean
    "muted" and "audible" count. */
std::map<std::uint16_t, ImportedReferenceLanes::LaneMix> parse (const juce::String& json);

/** Replaces the lanes' stored mix by the saved controls and sets every lane mixer from it (a lane without a
    control goes back to audible, unmuted, gain 0.8), handing each mixer the lanes' current edits. */
void apply (ImportedReferenceLanes& lanes, const juce::String& json);

/** The stored mix of the lanes that exist, as saved; empty when there is none. */
juce::String toJson (ImportedReferenceLanes& lanes);

} // namespace reference_controls
} // namespace kestrove::rewrite
