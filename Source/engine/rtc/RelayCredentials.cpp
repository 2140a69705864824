#include "engine/rtc/RelayCredentials.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/Environment.h"
#include "engine/foundation/FileHelpers.h"

namespace kestrove::rewrite::engine
{
namespace
{
using Transport = IceConfig::TurnTransport;

bool isAllZeros (const juce::String& text)
{
    return text.containsOnly ("0");
}

std::optional<Transport> transportFromQuery (const juce::String& query, bool tls, juce::String& requested)
{
    for (const auto& pair : juce::StringArray::fromTokens (query, "&", ""))
        if (pair.upToFirstOccurrenceOf ("=", false, false).trim().equalsIgnoreCase ("transport"))
            requested = pair.fromFirstOccurrenceOf ("=", false, false).trim().toLowerCase();

    if (tls)
        return (requested.isEmpty() || requested == "tcp") ? std::optional<Transport> (Transport::tls) : std::nullopt;
    if (requested.isEmpty() || requested == "udp")
        return Transport::udp;
    if (requested == "tcp")
        return Transport::tcp;
    return std::nullopt;
}

void readServer (const juce::var& server, std::vector<IceConfig::TurnServer>& out)
{
    const auto username = server.hasProperty ("username") ? server["username"].toString() : juce::String();
    const auto credential = server.hasProperty ("credential") ? server["credential"].toString() : juce::String();

    juce::StringArray urls;
    const auto& many = server["urls"];
    if (many.isArray())
    {
        for (int i = 0; i < std::min (many.size(), RelayCredentials::maxUrlsRead); ++i)
            urls.add (many[i].toString());
    }
    else if (many.isString())
        urls.add (many.toString());
    else if (many.isVoid() && server["url"].isString())
        urls.add (server["url"].toString());

    for (const auto& url : urls)
        if (auto turn = readTurnUrl (url, username, credential))
            out.push_back (std::move (*turn));
}
} // namespace

std::optional<IceConfig::TurnServer> readTurnUrl (const juce::String& url, const juce::String& username,
                                                  const juce::String& credential)
{
    const auto text = url.trim();
    const auto colon = text.indexOfChar (':');
    const auto scheme = colon >= 0 ? text.substring (0, colon).toLowerCase() : juce::String();
    const auto rest = colon >= 0 ? text.substring (colon + 1) : juce::String();

    juce::String address;
    bool tls = false;

    if (scheme == "turn" || scheme == "turns")
    {
        address = rest;
        tls = scheme == "turns";
    }
    else if (scheme == "stun" || scheme == "stuns")
        return std::nullopt; // the STUN server in use is always the configured one
    else if (text.substring (colon).startsWith ("://") || scheme == "http" || scheme == "https" || scheme == "ws" ||
             scheme == "wss")
        return std::nullopt;
    else
        address = text; // a bare host and port

    const auto query = address.fromFirstOccurrenceOf ("?", false, false);
    address = address.upToFirstOccurrenceOf ("?", false, false).trim();

    const auto lastColon = address.lastIndexOfChar (':');
    if (lastColon < 0)
        return std::nullopt;
    const auto host = address.substring (0, lastColon);
    const auto port = address.substring (lastColon + 1);
    if (host.isEmpty() || port.isEmpty() || isAllZeros (port))
        return std::nullopt;

    juce::String requested;
    const auto transport = transportFromQuery (query, tls, requested);
    if (!transport)
    {
        logRateLimited ("relay-transport", "PAIR: relay server entry skipped - transport " + requested.quoted() +
                                               (tls ? " over TLS" : "") +
                                               " is not one this client can reach a relay over, and using it "
                                               "as plain UDP would never allocate");
        return std::nullopt;
    }

    IceConfig::TurnServer server;
    server.hostPort = address.toStdString();
    server.username = username.toStdString();
    server.credential = credential.toStdString();
    server.transport = *transport;
    return server;
}

RelayCredentialsResult readRelayCredentialsReply (int status, const juce::String& body)
{
    RelayCredentialsResult result;

    if (status < 200 || status > 299)
    {
        result.code = RelayCredentials::httpStatus;
        return result;
    }

    result.code = RelayCredentials::malformed;
    if (body.getNumBytesAsUTF8() > (size_t)RelayCredentials::maxReplyBytes ||
        !jsonDepthWithin (body, RelayCredentials::maxReplyDepth))
        return result;

    juce::var reply;
    if (juce::JSON::parse (body, reply).failed() || !reply.isObject())
        return result;

    const auto& servers = reply["iceServers"];
    if (!servers.isArray())
        return result;

    std::vector<IceConfig::TurnServer> found;
    for (int i = 0; i < std::min (servers.size(), RelayCredentials::maxServersRead); ++i)
    {
        if (!servers[i].isObject())
            return result;
        readServer (servers[i], found);
    }

    result.code = found.empty() ? RelayCredentials::noTurnServer : RelayCredentials::ok;
    result.servers = std::move (found);
    return result;
}

HttpRequest relayCredentialsRequest (const juce::String& cloudOrigin, const juce::String& bearerCredential)
{
    auto origin = cloudOrigin;
    while (origin.endsWithChar ('/'))
        origin = origin.dropLastCharacters (1);

    HttpRequest request;
    request.method = "GET";
    request.url = origin + "/v1/turn";
    if (bearerCredential.isNotEmpty())
        request.headers.set ("Authorization", "Bearer " + bearerCredential);
    return request;
}

RelayCredentialsResult fetchRelayCredentials (const juce::String& cloudOrigin, const juce::String& bearerCredential,
                                              const HttpTransport& transport)
{
    RelayCredentialsResult result;

    if (cloudOrigin.trim().isEmpty() || transport == nullptr)
    {
        result.code = RelayCredentials::notConfigured;
        return result;
    }

    const auto request = relayCredentialsRequest (cloudOrigin, bearerCredential);
    if (!isSafeServiceUrl (request.url, false))
    {
        result.code = RelayCredentials::unsafeUrl;
        return result;
    }

    const auto response = transport (request);
    if (response.failed || response.status == 0)
    {
        result.code = RelayCredentials::noResponse;
        return result;
    }

    return readRelayCredentialsReply (response.status, response.body);
}

} // namespace kestrove::rewrite::engine
