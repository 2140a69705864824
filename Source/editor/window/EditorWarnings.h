#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace kestrove::rewrite::editor
{
// The counters and flags the warnings duty reads from the processor (all published as atomics).
struct WarningInputs
{
    std::uint64_t offlineRenders = 0;
    bool captureCodecReady = true;
    std::uint64_t diskFailures = 0;  // both cache-write failure counters together
    std::uint64_t diskSuccesses = 0; // takes written to disk
};

// One notice the duty raises; kind as the toast stack numbers them.
struct WarningToast
{
    int kind = 0;
    juce::String title;
    juce::String body;
};

constexpr std::uint64_t kDiskRearmSuccesses = 3;

// The render, capture and disk notices: each given once per episode. The disk notice comes back only after
// more than three takes were written to disk since the last failure.
class EditorWarnings
{
public:
    // offlineRendersAtOpen: the processor's count when the window was built (older renders are not news).
    explicit EditorWarnings (std::uint64_t offlineRendersAtOpen) noexcept : rendersSeen (offlineRendersAtOpen) {}

    std::vector<WarningToast> check (const WarningInputs& in);

private:
    std::uint64_t rendersSeen;
    bool captureWarned = false;
    bool diskWarned = false;
    std::uint64_t diskFailuresSeen = 0;
    std::uint64_t successesAtLastFailure = 0;
};
} // namespace kestrove::rewrite::editor
