#pragma once

#include "support/NetNamespace.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace kestrove::rewrite::testing
{
/** coturn inside one host of a lab, on that host's address, port 3478 (UDP and TCP), user "test", password
    "secret", relaying only to the lab's addresses. It is killed (by its pid, it is ours) with the object.

    Given a round trip, clients reach it over UDP through a delay line (tools/netdelay) on port 3479 of the same
    address, which holds each datagram half that time in each direction: a relay as far away as a service's. */
class TurnRelay
{
public:
    static constexpr int port = 3478;
    static constexpr int delayedPort = 3479;
    static constexpr const char* user = "test";
    static constexpr const char* password = "secret";

    /** Starts it (and the delay line when roundTripMs > 0) and waits (bounded) for their listening sockets;
        see ready(). */
    TurnRelay (const NetNamespaces& lab, const juce::String& host, const juce::File& workFolder, int roundTripMs = 0);

    bool ready() const noexcept { return isReady; }
    const juce::String& address() const noexcept { return relayAddress; }
    /** The UDP port clients use: the delay line's when there is one. */
    int clientPort() const noexcept { return delayLine != nullptr ? delayedPort : port; }

    /** Stops the relay's process (SIGSTOP) for the rest of its life: its sockets stay open, so a TURN
        allocation gets no answer at all (neither a reply nor an ICMP refusal) and waits out its own timeouts. */
    void stop();

private:
    juce::String relayAddress;
    std::unique_ptr<LabProcess> relay;
    std::unique_ptr<LabProcess> delayLine;
    bool isReady = false;
};
} // namespace kestrove::rewrite::testing
