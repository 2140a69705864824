#pragma once

#include "engine/rtc/LanBeacon.h"
#include "engine/rtc/LanPeerRegistry.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <vector>

namespace kestrove::rewrite::engine
{

/** LAN discovery: a thread ("LanDiscovery") that announces this instance every 1500 ms (multicast to
    239.42.17.5, each interface's directed broadcast and 255.255.255.255, all on UDP 45917) and records the
    beacons of others in the registry.

    The discovery thread alone owns the sockets while it runs; the inputs and `onNewPeer` are set only while it
    is stopped. When port 45917 cannot be bound (taken without address reuse), nothing is sent or received and
    the sockets are rebuilt every 100 ms until it comes free. */
class BeaconSocket : private juce::Thread
{
public:
    static constexpr int receiveWaitMs = 100;

    explicit BeaconSocket (LanPeerRegistry& registry);
    /** Stops the thread; the sockets go with it. */
    ~BeaconSocket() override;

    /** The beacon's fields, copied in before `start`. */
    LanBeacon::Fields beacon;
    /** A new id was admitted to the registry; on the discovery thread. */
    std::function<void (const DiscoveredPeer&)> onNewPeer;

    void start();
    void stop();
    bool isRunning() const { return isThreadRunning(); }

    /** Beacons sent by the current run (for the tests and the session driver). */
    int getSentCount() const noexcept { return sentCount.load(); }

private:
    void run() override;
    bool rebuildSockets (const std::vector<juce::IPAddress>& addresses);
    void destroySockets();
    void sendBeacon (const LanBeacon::Datagram& datagram);
    void receiveOne (std::uint32_t ownNonce, const LanBeacon::PeerId& ownId);

    LanPeerRegistry& registry;
    std::vector<std::unique_ptr<juce::DatagramSocket>> multicastSenders;
    std::vector<std::pair<std::unique_ptr<juce::DatagramSocket>, juce::String>> broadcastSenders;
    std::unique_ptr<juce::DatagramSocket> receiver;
    std::atomic<int> sentCount { 0 };
};

} // namespace kestrove::rewrite::engine
