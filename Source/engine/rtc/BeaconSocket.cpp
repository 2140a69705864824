/*
 * Announces this peer on the local network and records the peers it hears, all on one thread.
 * run() encodes the beacon once, rebuilds the sockets whenever the scanned interface addresses
 * change, and then alternates between sending, receiving one datagram and pruning the registry.
 * The sockets have no lock: the thread owns them while it runs, and stop() destroys them only
 * after ending it. The beacon must be set before start(), because later changes do not reach the
 * encoded datagram.
 */
#include "engine/rtc/BeaconSocket.h"

#include "engine/foundation/WorkerStop.h"

namespace kestrove::rewrite::engine
{

namespace
{
constexpr const char* discoveryThreadName = "LanDiscovery";
constexpr const char* limitedBroadcast = "255.255.255.255";

// The intervals are measured on a counter and not on the wall clock, so setting the system time
// does not disturb them.
std::int64_t beaconMonotonicMs()
{
    return (std::int64_t) juce::Time::getMillisecondCounterHiRes();
}
} // namespace

BeaconSocket::BeaconSocket (LanPeerRegistry& registryToFill)
    : juce::Thread (discoveryThreadName), registry (registryToFill)
{
}

BeaconSocket::~BeaconSocket()
{
    stop();
}

void BeaconSocket::start()
{
    // Ends a thread that is still running, so start() also works as a restart and the count is
    // reset with no sender active.
    stop();
    sentCount = 0;
    startThread();
}

void BeaconSocket::stop()
{
    if (isThreadRunning())
        stopWorkerThreadLong (*this, discoveryThreadName);
    destroySockets();
}

void BeaconSocket::destroySockets()
{
    multicastSenders.clear();
    broadcastSenders.clear();
    receiver.reset();
}

// An address that cannot be bound is skipped; only a receiver that cannot be bound makes the
// rebuild fail.
bool BeaconSocket::rebuildSockets (const std::vector<juce::IPAddress>& addresses)
{
    destroySockets();
    for (const auto& address : addresses)
    {
        auto socket = std::make_unique<juce::DatagramSocket> (false);
        // Port 0 lets the system choose a free port. Binding to the address ties the socket to
        // that interface.
        if (socket->bindToPort (0, address.toString()))
            multicastSenders.push_back (std::move (socket));
    }
    for (const auto& address : addresses)
    {
        auto socket = std::make_unique<juce::DatagramSocket> (true);
        if (! socket->bindToPort (0, address.toString()))
            continue;
        const auto broadcast = juce::IPAddress::getInterfaceBroadcastAddress (address);
        const auto directed = broadcast.isNull() ? juce::String() : broadcast.toString();
        broadcastSenders.emplace_back (std::move (socket), directed);
    }
    // If no address could be bound, one socket without a fixed address leaves the choice of
    // interface to the system.
    if (multicastSenders.empty())
    {
        auto socket = std::make_unique<juce::DatagramSocket> (false);
        if (socket->bindToPort (0))
            multicastSenders.push_back (std::move (socket));
    }

    receiver = std::make_unique<juce::DatagramSocket> (false);
    // Has to be set before the bind, so that other sockets that allow it can share the port.
    receiver->setEnablePortReuse (true);
    if (! receiver->bindToPort (LanBeacon::udpPort))
    {
        // The senders go as well, so a failed rebuild leaves no half-built set behind.
        destroySockets();
        return false;
    }
    receiver->joinMulticast (LanBeacon::multicastGroup);
    return true;
}

void BeaconSocket::sendBeacon (const LanBeacon::Datagram& datagram)
{
    const auto* bytes = datagram.data();
    const auto size = (int) datagram.size();
    // A failed send is left to the next round.
    for (auto& socket : multicastSenders)
        socket->write (LanBeacon::multicastGroup, LanBeacon::udpPort, bytes, size);
    for (auto& [socket, directed] : broadcastSenders)
    {
        if (directed.isNotEmpty() && directed != "0.0.0.0")
            socket->write (directed, LanBeacon::udpPort, bytes, size);
        socket->write (limitedBroadcast, LanBeacon::udpPort, bytes, size);
    }
    // Counts rounds, not datagrams: one round sends over several sockets, and a listener may get
    // the same beacon more than once.
    ++sentCount;
}

// Takes at most one datagram. Its wait also paces the loop in run() when the network is quiet.
void BeaconSocket::receiveOne (std::uint32_t ownNonce, const LanBeacon::PeerId& ownId)
{
    if (receiver == nullptr || receiver->waitUntilReady (true, receiveWaitMs) != 1)
        return;
    // One byte more than a beacon, so that an oversized datagram shows as such.
    std::uint8_t buffer[LanBeacon::size + 1];
    juce::String sender;
    int senderPort = 0;
    const auto got = receiver->read (buffer, (int) sizeof (buffer), false, sender, senderPort);
    if (got <= 0)
        return;
    const auto fields = LanBeacon::decode (buffer, (std::size_t) got, ownNonce, ownId);
    if (! fields)
        return;
    // The address comes from the datagram's sender, while the port to contact is the one named in
    // the beacon.
    const auto added = registry.observe (fields->peerId, fields->name, sender, fields->signalPort);
    // The callback runs on the discovery thread, so a slow handler delays sending and receiving.
    if (added && onNewPeer)
        onNewPeer (*added);
}

void BeaconSocket::run()
{
    const auto datagram = LanBeacon::encode (beacon);
    std::vector<juce::IPAddress> addresses;
    bool scanned = false, rebuildPending = false;
    std::int64_t lastScanMs = 0, lastSendMs = 0;
    bool sentOnce = false;

    while (! threadShouldExit())
    {
        const auto now = beaconMonotonicMs();
        // A failed rebuild is tried again with the known addresses before any new scan.
        if (rebuildPending)
            rebuildPending = ! rebuildSockets (addresses);
        else if (! scanned || now - lastScanMs >= LanBeacon::interfaceScanIntervalMs)
        {
            auto found = LanBeacon::scanInterfaces();
            // The first scan counts as a change even if it finds nothing, because the receiver
            // still has to be created.
            const bool changed = ! scanned || found != addresses;
            scanned = true;
            lastScanMs = now;
            if (changed)
            {
                addresses = std::move (found);
                rebuildPending = ! rebuildSockets (addresses);
            }
        }
        if (rebuildPending)
        {
            // Takes the place of the wait in receiveOne(), which is not reached without sockets;
            // otherwise the loop would spin.
            wait (receiveWaitMs);
            continue;
        }

        if (! sentOnce || now - lastSendMs >= LanBeacon::sendIntervalMs)
        {
            sendBeacon (datagram);
            sentOnce = true;
            lastSendMs = now;
        }
        receiveOne (beacon.nonce, beacon.peerId);
        registry.prune();
    }
}

} // namespace kestrove::rewrite::engine
