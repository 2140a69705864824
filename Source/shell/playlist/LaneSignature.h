#pragma once

#include "shell/playlist/LaneSpec.h"

#include <cstdint>

namespace kestrove::rewrite::shell::playlist
{
// The text that names a lane set: what makes lanes different objects (slot, stream, kind, label, colour,
// offline), one "slot:stream:kind:label#colour[~off]|" per spec in order; empty for no specs. Gain, mute, solo
// and sharing are left out so that they update lanes in place. The editor core compares it too.
juce::String laneSignatures (const juce::Array<LaneSpec>& specs);

// The int that names one lane: the slot for a slot's main lane (whatever its kind), else
// slot x 131072 + 1000 + 2 x streamId, plus 1 for a MIDI stream. Computed modulo 2^32, so that a slot far outside
// 0..5 gives some key instead of an overflow.
std::int32_t laneKey (std::int32_t slot, std::uint16_t streamId, std::int32_t kind) noexcept;
std::int32_t laneKey (const LaneSpec& spec) noexcept;
} // namespace kestrove::rewrite::shell::playlist
