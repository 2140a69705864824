/*
 * Looks up pixels per beat by zoom index; the clamp makes -1 give 2 and 9 give 16.
 */
#include "shell/playlist/LaneSpec.h"

namespace kestrove::rewrite::shell::playlist
{
namespace
{
constexpr float kPixelsPerBeat[kNumZoomLevels] = { 2.0f, 4.0f, 8.0f, 16.0f };
}

float pixelsPerBeat (std::int32_t zoomIndex) noexcept
{
    return kPixelsPerBeat[juce::jlimit (0, kNumZoomLevels - 1, (int) zoomIndex)];
}
} // namespace kestrove::rewrite::shell::playlist
