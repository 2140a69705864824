#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrove::rewrite::engine
{

/** The 96-byte datagram by which an instance announces itself on the local network, and the rules that
    decide which received datagrams are worth recording. Every field is little-endian:

        0  "KSLB"   4  version 1   5  u16 signal listener port   8  16-byte peer id   24  u32 instance nonce
        32 name: UTF-8, at most 63 bytes, cut at a character boundary, the rest zero */
namespace LanBeacon
{
using PeerId = std::array<std::uint8_t, 16>;

constexpr std::size_t size = 96;
constexpr std::uint8_t version = 1;
constexpr int udpPort = 45917;
constexpr const char* multicastGroup = "239.42.17.5";
constexpr int sendIntervalMs = 1500;
constexpr int interfaceScanIntervalMs = 30000;
constexpr std::size_t nameFieldBytes = 64;
constexpr std::size_t maxSentNameBytes = nameFieldBytes - 1;
/** A received name is shortened to this many characters before anyone shows it. */
constexpr int maxShownNameChars = 31;
constexpr const char* defaultName = "Tavorine user";

using Datagram = std::array<std::uint8_t, size>;

struct Fields
{
    PeerId peerId {};
    std::uint32_t nonce = 0;
    std::uint16_t signalPort = 0;
    juce::String name;
};

/** The beacon of these fields; an empty name is sent as the default name. */
Datagram encode (const Fields& fields);

/** What a received datagram announces, or nothing when it is to be ignored silently: not exactly 96 bytes,
    the receiver's own nonce or peer id, a foreign magic or version, an all-zero peer id, or a name that is
    not valid UTF-8. The name comes back sanitised and cut to its first 31 characters. */
std::optional<Fields> decode (const std::uint8_t* data, std::size_t numBytes, std::uint32_t ownNonce,
                              const PeerId& ownPeerId);

/** The interface addresses beacons go out from, in order: 0.0.0.0 and loopback dropped, carrier-grade NAT
    addresses (100.64.0.0/10) moved to the end, the order kept otherwise. */
std::vector<juce::IPAddress> orderInterfaces (const std::vector<juce::IPAddress>& addresses);

/** The machine's IPv4 interface addresses, ordered as above. */
std::vector<juce::IPAddress> scanInterfaces();
} // namespace LanBeacon

} // namespace kestrove::rewrite::engine
