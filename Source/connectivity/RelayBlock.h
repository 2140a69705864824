#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::engine
{
/** A relay limit a pairing ran into, as the window tells it. The pairing itself goes on without the relay. */
struct RelayBlock
{
    /** The relay is in use on as many of the account's devices as it allows. */
    static constexpr int devicesInUse = 2;
    /** The account's relay allowance for the month is used up. */
    static constexpr int monthlyAllowanceUsed = 4;

    int kind = 0;
    /** How many devices hold the relay, where the names are not known. */
    int deviceCount = 0;
    /** Those devices' display names, where the service gave them. */
    juce::StringArray deviceNames;
};
} // namespace kestrove::rewrite::engine
