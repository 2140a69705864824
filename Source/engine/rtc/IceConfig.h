#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrove::rewrite::engine
{

/** The ICE settings one peer connection is built from; a plain value copied into every transport. */
struct IceConfig
{
    /** How a relay server is reached. A "turns:" URL is reached over TLS and "?transport=tcp" over TCP;
        either used as plain UDP would never allocate on the networks the relay exists for. */
    enum class TurnTransport
    {
        udp,
        tcp,
        tls
    };

    struct TurnServer
    {
        std::string hostPort; // host, ":" and port, without scheme
        std::string username;
        std::string credential;
        TurnTransport transport = TurnTransport::udp;
    };

    /** STUN URLs ("stun:host:port"); by default the build's STUN server, or none when the build names none. */
    std::vector<std::string> stunUrls = defaultStunUrls();
    std::vector<TurnServer> turnServers;
    bool relayOnly = false;  // gather and use relay candidates only
    bool relayFirst = false; // the published description keeps only its relay candidates when it has one
    /** How long ICE keeps waiting once its connectivity checks have run out before it declares the connection
        failed; 0 keeps the stack's own (5 s). The joiner of a pasted link checks before the host has pasted its
        reply back, which a person does after a trip through a chat. */
    std::uint32_t checksIdleTimeoutMs = 0;

    static std::vector<std::string> defaultStunUrls();
};

} // namespace kestrove::rewrite::engine
