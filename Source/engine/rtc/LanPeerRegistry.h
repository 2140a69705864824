#pragma once

#include <juce_core/juce_core.h>

#include <array>

namespace kestrove::rewrite::engine
{
// One peer found on the local network, as a snapshot of the LAN peer registry hands it out: a copy that the
// reader may keep after the registry moved on.
struct DiscoveredPeer
{
    std::array<juce::uint8, 16> peerId {};
    juce::String name;          // may be empty
    juce::String address;       // passed on unchanged when dialling
    juce::uint16 port = 0;      // 0: the peer's signal listener is not running, so it cannot be dialled
    juce::int64 lastSeenMs = 0; // on the wall clock the reader compares against
};
} // namespace kestrove::rewrite::engine
