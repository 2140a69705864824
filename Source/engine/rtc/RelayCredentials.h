#pragma once

#include "engine/foundation/HttpRequest.h"
#include "engine/rtc/IceConfig.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace kestrove::rewrite::engine
{

/** The relay-credential exchange with the cloud service: GET <origin>/v1/turn with the account's bearer
    credential, answered by {"iceServers": [{"urls" | "url", "username", "credential"}, ...]}. */
namespace RelayCredentials
{
constexpr int requestTimeoutMs = 10000;
constexpr int maxReplyBytes = 262144;
constexpr int maxReplyDepth = 16;
constexpr int maxServersRead = 8;
constexpr int maxUrlsRead = 8;

/** Result codes: 0 is success, every other value a failure. */
constexpr int ok = 0;
constexpr int notConfigured = 1; // no cloud origin
constexpr int unsafeUrl = 2;     // the request URL fails the service-URL rule
constexpr int noResponse = 3;    // refused, cut off, or no status
constexpr int httpStatus = 4;    // a status outside 200..299
constexpr int malformed = 5;     // too large, too deep, not the expected JSON shape
constexpr int noTurnServer = 6;  // the reply named no usable relay
} // namespace RelayCredentials

struct RelayCredentialsResult
{
    int code = RelayCredentials::noResponse;
    std::vector<IceConfig::TurnServer> servers;

    bool succeeded() const noexcept { return code == RelayCredentials::ok && !servers.empty(); }
};

/** One URL of a server object as a relay, or nothing when it names none: STUN URLs, web URLs, addresses
    without a usable host and port, and transports this stack cannot reach a relay over (logged). "turns:"
    keeps TLS and "?transport=tcp" keeps TCP. */
std::optional<IceConfig::TurnServer> readTurnUrl (const juce::String& url, const juce::String& username,
                                                  const juce::String& credential);

/** Reads a reply: success when the status is 2xx, the body is a JSON object within the size and depth
    limits, "iceServers" is an array whose first eight elements are all objects, and at least one of their
    URLs (first eight each) names a relay. */
RelayCredentialsResult readRelayCredentialsReply (int status, const juce::String& body);

/** The whole exchange through the given transport; runs on a worker thread and touches nothing shared. */
RelayCredentialsResult fetchRelayCredentials (const juce::String& cloudOrigin, const juce::String& bearerCredential,
                                              const HttpTransport& transport);

/** The request fetchRelayCredentials sends (the URL is not checked here). */
HttpRequest relayCredentialsRequest (const juce::String& cloudOrigin, const juce::String& bearerCredential);

} // namespace kestrove::rewrite::engine
