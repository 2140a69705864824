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

/** Fetch statuses. */
constexpr int received = 0;      // credentials received (the TURN list may still be empty)
constexpr int notConfigured = 1; // no cloud origin
constexpr int noCloudAccess = 2; // the account has no cloud access
constexpr int unauthorised = 3;  // 401 or 403
constexpr int requestFailed = 4; // refused, no status, 5xx, or a status not handled otherwise
constexpr int malformed = 5;     // a 2xx reply that cannot be used
constexpr int unsafeUrl = 6;     // the request URL fails the service-URL rule; nothing was sent
constexpr int relayLimit = 7;    // 409 "relay_concurrency_exceeded"

constexpr int maxConcurrentRelaysLimit = 64;
constexpr int maxHoldersRead = 8;
constexpr int maxHolderChars = 48;
} // namespace RelayCredentials

/** The outcome of one relay-credential fetch. */
struct RelayFetchResult
{
    int status = RelayCredentials::requestFailed;
    /** On status 0: the reply's TURN servers; no STUN URL, both flags off. */
    IceConfig ice = withoutStun();
    /** Entries and URLs skipped. */
    int ignoredCount = 0;
    /** On status 7: the account's relay limit (0..64) and who holds a relay now (at most 8 names). */
    int maxConcurrentRelays = 0;
    juce::StringArray relayHolders;

    /** What a pairing can use: status 0 with at least one TURN server. */
    bool succeeded() const noexcept { return status == RelayCredentials::received && ! ice.turnServers.empty(); }

    static IceConfig withoutStun()
    {
        IceConfig config;
        config.stunUrls.clear();
        return config;
    }
};

/** One URL of a server object as a relay, or nothing when it names none: STUN URLs (dropped, not counted), and,
    counted in `ignored`, web URLs, addresses without a usable host and port, and transports this stack cannot
    reach a relay over (logged). "turns:" keeps TLS and "?transport=tcp" keeps TCP. */
std::optional<IceConfig::TurnServer> readTurnUrl (const juce::String& url, const juce::String& username,
                                                  const juce::String& credential, int* ignored = nullptr);

/** Reads a reply by its status and body (statuses 0, 3, 4, 5 and 7). */
RelayFetchResult readRelayCredentialsReply (int status, const juce::String& body);

/** The whole exchange through the given transport; runs on a worker thread and touches nothing shared. */
RelayFetchResult fetchRelayCredentials (const juce::String& cloudOrigin, const juce::String& bearerCredential,
                                        bool cloudAccess, const HttpTransport& transport);

/** The request fetchRelayCredentials sends (the URL is not checked here). */
HttpRequest relayCredentialsRequest (const juce::String& cloudOrigin, const juce::String& bearerCredential);

} // namespace kestrove::rewrite::engine
