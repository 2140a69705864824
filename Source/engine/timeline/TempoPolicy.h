#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite::engine
{

/** Who decides the session tempo, as one member announces it to another (and as the host state keeps it). */
struct TempoPolicy
{
    /** 0..2; 1 means the member named by authName is the authority. */
    std::uint8_t authority = 0;
    /** The authority as the announcing member numbers it: 0 itself, 1..5 one of its peer slots. */
    std::int32_t authPeer = 0;
    juce::String authName;
    std::uint8_t autoApply = 0;
    std::uint8_t warn = 0;
    std::int32_t epoch = 0;
    /** The announcing member declares the epoch its own. */
    std::uint8_t epochMine = 0;
};

} // namespace kestrove::rewrite::engine
