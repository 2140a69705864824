/*
 * Builds the two identities of a lane: a text for comparing whole lane sets, and an integer for
 * telling one lane from another.
 */
#include "shell/playlist/LaneSignature.h"

namespace kestrove::rewrite::shell::playlist
{
namespace
{
constexpr std::uint32_t kSlotStride = 131072;
constexpr std::uint32_t kStreamBase = 1000;
constexpr std::int32_t kMidiKind = 1;
} // namespace

juce::String laneSignatures (const juce::Array<LaneSpec>& specs)
{
    juce::String signature;
    for (const auto& s : specs)
    {
        signature << s.slot << ':' << (int) s.streamId << ':' << s.kind << ':' << s.label << '#' << s.colourIndex;
        if (s.offline)
            signature << "~off";
        signature << '|';
    }
    return signature;
}

std::int32_t laneKey (std::int32_t slot, std::uint16_t streamId, std::int32_t kind) noexcept
{
    if (streamId == 0)
        return slot;
    // Slot 1, stream 3, MIDI gives 131072 + 1000 + 6 + 1 = 132079. Stream 65535 reaches 999 past
    // the next slot's multiple, still below that slot's first stream key.
    const std::uint32_t key =
        (std::uint32_t) slot * kSlotStride + kStreamBase + 2u * streamId + (kind == kMidiKind ? 1u : 0u);
    return (std::int32_t) key;
}

std::int32_t laneKey (const LaneSpec& spec) noexcept
{
    return laneKey (spec.slot, spec.streamId, spec.kind);
}
} // namespace kestrove::rewrite::shell::playlist
