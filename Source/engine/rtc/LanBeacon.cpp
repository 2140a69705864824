/*
 * Turns beacon fields into the fixed datagram and back, and orders the local IPv4 addresses.
 * encode and decode go through the same offsets, so a layout change has to reach both together.
 * decode rejects before it converts: it checks length, then nonce, magic and version, then the
 * name's encoding, then the peer id, and only a datagram that passes them all yields Fields. No
 * function here keeps state between calls.
 */
#include "engine/rtc/LanBeacon.h"

#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/Utf8Text.h"

#include <algorithm>
#include <cstring>

namespace kestrove::rewrite::engine
{

namespace
{
constexpr std::uint8_t magic[4] = { 'K', 'S', 'L', 'B' };
constexpr std::size_t portOffset = 5;
constexpr std::size_t peerIdOffset = 8;
constexpr std::size_t nonceOffset = 24;
constexpr std::size_t nameOffset = 32;

// Assembles the value by shifts, so neither the host's byte order nor the pointer's alignment
// matters: bytes 01 02 00 00 give 513.
std::uint32_t readU32 (const std::uint8_t* p) noexcept
{
    return (std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) |
           ((std::uint32_t) p[3] << 24);
}

bool isCarrierGradeNat (const juce::IPAddress& address) noexcept
{
    return address.address[0] == 100 && (address.address[1] & 0xc0) == 64;
}
} // namespace

LanBeacon::Datagram LanBeacon::encode (const Fields& fields)
{
    // Starts all zero, which leaves byte 7 defined and terminates the name, whose 63 bytes at most
    // never fill its 64-byte field.
    Datagram out {};
    std::memcpy (out.data(), magic, sizeof (magic));
    out[4] = version;
    // Low byte first: port 5000 (0x1388) is stored as 0x88, 0x13.
    out[portOffset] = (std::uint8_t) (fields.signalPort & 0xff);
    out[portOffset + 1] = (std::uint8_t) (fields.signalPort >> 8);
    std::copy (fields.peerId.begin(), fields.peerId.end(), out.begin() + peerIdOffset);
    for (int i = 0; i < 4; ++i)
        out[nonceOffset + (std::size_t) i] = (std::uint8_t) (fields.nonce >> (8 * i));

    const auto name = fields.name.isEmpty() ? juce::String (defaultName) : fields.name;
    const char* utf8 = name.toRawUTF8();
    const auto length = utf8PrefixLength (utf8, std::strlen (utf8), maxSentNameBytes);
    std::memcpy (out.data() + nameOffset, utf8, length);
    return out;
}

std::optional<LanBeacon::Fields> LanBeacon::decode (const std::uint8_t* data, std::size_t numBytes,
                                                    std::uint32_t ownNonce, const PeerId& ownPeerId)
{
    // Has to come first: the fixed offsets read below are in bounds only for a full-size datagram.
    if (numBytes != size)
        return std::nullopt;
    Fields fields;
    fields.nonce = readU32 (data + nonceOffset);
    if (fields.nonce == ownNonce || std::memcmp (data, magic, sizeof (magic)) != 0 || data[4] != version)
        return std::nullopt;

    const auto* name = data + nameOffset;
    // Without a zero byte std::find returns the end, so the length is then 64 and the read stays
    // inside the field.
    const auto nameLength = (std::size_t) (std::find (name, name + nameFieldBytes, 0) - name);
    if (! isValidUtf8 (name, nameLength))
        return std::nullopt;

    std::copy (data + peerIdOffset, data + peerIdOffset + fields.peerId.size(), fields.peerId.begin());
    if (fields.peerId == PeerId {} || fields.peerId == ownPeerId)
        return std::nullopt;

    fields.name = sanitisedTextFromUtf8 (name, (int) nameLength).substring (0, maxShownNameChars);
    fields.signalPort = (std::uint16_t) (data[portOffset] | (data[portOffset + 1] << 8));
    return fields;
}

std::vector<juce::IPAddress> LanBeacon::orderInterfaces (const std::vector<juce::IPAddress>& addresses)
{
    std::vector<juce::IPAddress> usable;
    for (const auto& address : addresses)
        if (! address.isIPv6 && ! address.isNull() && address.address[0] != 127)
            usable.push_back (address);
    std::stable_partition (usable.begin(), usable.end(),
                           [] (const juce::IPAddress& address) { return ! isCarrierGradeNat (address); });
    return usable;
}

std::vector<juce::IPAddress> LanBeacon::scanInterfaces()
{
    juce::Array<juce::IPAddress> all;
    juce::IPAddress::findAllAddresses (all, false);
    return orderInterfaces (std::vector<juce::IPAddress> (all.begin(), all.end()));
}

} // namespace kestrove::rewrite::engine
