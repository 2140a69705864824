#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace kestrove::rewrite::engine
{

/** A link to one peer: the chunk exchange and the connectivity service write wire messages to it and read
    them back through onMessage, without knowing what carries them. */
class Transport
{
public:
    virtual ~Transport() = default;

    /** Sends one wire message. Never blocks on the network; what cannot go out yet is held by the link. */
    virtual void send (const juce::MemoryBlock& message) = 0;

    /** Bytes handed to the link that have not reached the network yet. */
    virtual std::uint64_t bufferedAmount() { return 0; }

    /** Every received message, on whatever thread it arrives. Filled by the owner before the link starts. */
    std::function<void (const juce::MemoryBlock& message)> onMessage;
};

} // namespace kestrove::rewrite::engine
