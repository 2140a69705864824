#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite::editor
{
// Whether the cloud side of this instance is in trouble, as the header's cloud button and the trouble toasts
// tell it.
struct CloudTroubleInputs
{
    bool originConfigured = false;
    std::int32_t workerState = 0;    // the session worker: 4 retrying, 5 failed
    std::int64_t troubleSinceMs = 0; // since when the worker is in state 4 or 5 (0: it is not)
    std::int64_t nowMs = 0;
    juce::String releaseCode;        // why the bound project was released for lack of access (empty: it was not)
    bool accountUnconfirmed = false; // a credential the account check has not confirmed
    bool accountRetrying = false;    // ... and the last project refresh failed in a retried way
};

struct CloudTrouble
{
    juce::String chipText; // the cloud button's tooltip; empty without trouble
    juce::String title;    // the toast; empty without trouble
    juce::String body;
};

constexpr std::int64_t kCloudStuckMs = 60000;

// The first trouble that holds, or none (also whenever no cloud origin is configured).
CloudTrouble cloudTroubleFor (const CloudTroubleInputs& in);
} // namespace kestrove::rewrite::editor
