/*
 * Asks the cloud service for relay servers and turns the reply into a RelayFetchResult.
 * fetchRelayCredentials makes the checks that need no network, calls the transport once and passes
 * the answer to readRelayCredentialsReply, which sorts it by HTTP status, bounds the JSON before
 * parsing it and reads each server's URLs through readTurnUrl. A URL that cannot be used costs
 * only itself, whereas a server entry that is not an object voids the whole reply. The functions
 * here keep no state of their own between calls.
 */
#include "engine/rtc/RelayCredentials.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/Environment.h"
#include "engine/foundation/FileHelpers.h"

namespace kestrove::rewrite::engine
{
namespace
{
using RelayTransport = IceConfig::TurnTransport;

bool isAllZeros (const juce::String& text)
{
    return text.containsOnly ("0");
}

// Picks the transport from the query, the last transport parameter winning. Without TLS an empty
// value means UDP, and udp and tcp are taken; with TLS only tcp or an empty value is. So turns
// with transport=udp is refused, and requested still holds the value for the caller's log line.
std::optional<RelayTransport> transportFromQuery (const juce::String& query, bool tls, juce::String& requested)
{
    for (const auto& pair : juce::StringArray::fromTokens (query, "&", ""))
        if (pair.upToFirstOccurrenceOf ("=", false, false).trim().equalsIgnoreCase ("transport"))
            requested = pair.fromFirstOccurrenceOf ("=", false, false).trim().toLowerCase();

    if (tls)
        return (requested.isEmpty() || requested == "tcp") ? std::optional<RelayTransport> (RelayTransport::tls)
                                                            : std::nullopt;
    if (requested.isEmpty() || requested == "udp")
        return RelayTransport::udp;
    if (requested == "tcp")
        return RelayTransport::tcp;
    return std::nullopt;
}

void readServer (const juce::var& server, RelayFetchResult& out)
{
    const auto username = server.hasProperty ("username") ? server["username"].toString() : juce::String();
    const auto credential = server.hasProperty ("credential") ? server["credential"].toString() : juce::String();

    // The urls property may be an array or a single string; url counts only when urls is absent.
    // Array entries past maxUrlsRead are not read but are added to the ignored count.
    juce::StringArray urls;
    const auto& many = server["urls"];
    if (many.isArray())
    {
        for (int i = 0; i < std::min (many.size(), RelayCredentials::maxUrlsRead); ++i)
            urls.add (many[i].toString());
        out.ignoredCount += std::max (0, many.size() - RelayCredentials::maxUrlsRead);
    }
    else if (many.isString())
        urls.add (many.toString());
    else if (many.isVoid() && server["url"].isString())
        urls.add (server["url"].toString());

    for (const auto& url : urls)
        if (auto turn = readTurnUrl (url, username, credential, &out.ignoredCount))
            out.ice.turnServers.push_back (std::move (*turn));
}

/** A holder's name as shown: at most 48 characters without control characters, trimmed. */
juce::String cleanHolderName (const juce::String& text)
{
    // Dropped control characters do not count towards the limit, and trimming comes last, so the
    // result can be shorter than the limit even for a long text.
    juce::String kept;
    for (auto p = text.getCharPointer(); ! p.isEmpty() && kept.length() < RelayCredentials::maxHolderChars; ++p)
        if (*p >= 0x20 && *p != 0x7F)
            kept += juce::String::charToString (*p);
    return kept.trim();
}

juce::String holderName (const juce::var& element)
{
    if (! element.isObject())
        return cleanHolderName (element.toString());
    for (const auto* key : { "machineLabel", "label", "name", "deviceName" })
        if (const auto name = cleanHolderName (element[key].toString()); name.isNotEmpty())
            return name;
    return {};
}

/** A 409 naming the relay limit: status 7 with the limit and the holders; any other 409 fails the request. */
void readRelayLimit (const juce::String& body, RelayFetchResult& result)
{
    // Set first, so that each return before the limit is recognised leaves an ordinary failed
    // request; only the exact error code below turns it into the relay limit.
    result.status = RelayCredentials::requestFailed;
    juce::var reply;
    // Size and depth are tested before parsing, so an oversized or too deeply nested body does not
    // reach the parser.
    if (body.getNumBytesAsUTF8() > (size_t) RelayCredentials::maxReplyBytes ||
        ! jsonDepthWithin (body, RelayCredentials::maxReplyDepth) || juce::JSON::parse (body, reply).failed() ||
        ! reply.isObject())
        return;
    const auto& error = reply["error"];
    if (! error.isObject() || error["code"].toString() != "relay_concurrency_exceeded")
        return;

    result.status = RelayCredentials::relayLimit;
    // The top-level field is preferred, and the error object is the fallback for a value below 1.
    // Clamping happens in 64 bits, before the cast, so a huge number cannot wrap into a wrong int.
    auto limit = getJsonInt64 (reply, "maxConcurrentRelays");
    if (limit < 1)
        limit = getJsonInt64 (error, "maxConcurrentRelays");
    result.maxConcurrentRelays = (int) juce::jlimit<juce::int64> (0, RelayCredentials::maxConcurrentRelaysLimit, limit);

    const auto* holders = reply["relayHolders"].getArray();
    if (holders == nullptr)
        holders = error["relayHolders"].getArray();
    if (holders == nullptr)
        return;
    for (int i = 0; i < std::min (holders->size(), RelayCredentials::maxHoldersRead); ++i)
        if (const auto name = holderName ((*holders)[i]); name.isNotEmpty())
            result.relayHolders.add (name);
}
} // namespace

// Takes turn:host:3478?transport=tcp apart into hostPort host:3478 and TCP, and reads a bare
// host:3478 as UDP. A refused entry gives nothing and raises the ignored count when one was
// passed; stun entries give nothing without being counted.
std::optional<IceConfig::TurnServer> readTurnUrl (const juce::String& url, const juce::String& username,
                                                  const juce::String& credential, int* ignored)
{
    auto skip = [ignored]
    {
        if (ignored != nullptr)
            ++*ignored;
        return std::nullopt;
    };
    const auto text = url.trim();
    // For a bare host and port the text before the colon is the host, not a scheme, which is why
    // the last branch below takes the whole text again.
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
        return skip();
    else
        address = text; // a bare host and port

    const auto query = address.fromFirstOccurrenceOf ("?", false, false);
    address = address.upToFirstOccurrenceOf ("?", false, false).trim();

    // Split at the last colon, so the colons inside a bracketed IPv6 host stay with the host.
    const auto lastColon = address.lastIndexOfChar (':');
    if (lastColon < 0)
        return skip();
    const auto host = address.substring (0, lastColon);
    const auto port = address.substring (lastColon + 1);
    if (host.isEmpty() || port.isEmpty() || isAllZeros (port))
        return skip();

    juce::String requested;
    const auto transport = transportFromQuery (query, tls, requested);
    if (!transport)
    {
        logRateLimited ("relay-transport", "PAIR: relay server entry skipped - transport " + requested.quoted() +
                                               (tls ? " over TLS" : "") +
                                               " is not one this client can reach a relay over, and using it "
                                               "as plain UDP would never allocate");
        return skip();
    }

    IceConfig::TurnServer server;
    server.hostPort = address.toStdString();
    server.username = username.toStdString();
    server.credential = credential.toStdString();
    server.transport = *transport;
    return server;
}

RelayFetchResult readRelayCredentialsReply (int status, const juce::String& body)
{
    RelayFetchResult result;

    if (status == 401 || status == 403)
    {
        result.status = RelayCredentials::unauthorised;
        return result;
    }
    if (status == 409)
    {
        readRelayLimit (body, result);
        return result;
    }
    if (status < 200 || status > 299)
        return result;

    result.status = RelayCredentials::malformed;
    if (body.getNumBytesAsUTF8() > (size_t) RelayCredentials::maxReplyBytes ||
        ! jsonDepthWithin (body, RelayCredentials::maxReplyDepth))
        return result;

    juce::var reply;
    if (juce::JSON::parse (body, reply).failed() || ! reply.isObject())
        return result;

    const auto& servers = reply["iceServers"];
    if (! servers.isArray())
        return result;

    // Collected apart from result, so that a bad entry halfway returns malformed without the
    // servers read before it.
    RelayFetchResult read;
    read.ignoredCount = std::max (0, servers.size() - RelayCredentials::maxServersRead);
    for (int i = 0; i < std::min (servers.size(), RelayCredentials::maxServersRead); ++i)
    {
        if (! servers[i].isObject())
            return result;
        readServer (servers[i], read);
    }
    read.status = RelayCredentials::received;
    return read;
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

// The local checks run before the transport is called, so without access or an origin nothing is
// sent, and the bearer credential goes out only to a URL that isSafeServiceUrl accepted.
RelayFetchResult fetchRelayCredentials (const juce::String& cloudOrigin, const juce::String& bearerCredential,
                                        bool cloudAccess, const HttpTransport& transport)
{
    RelayFetchResult result;

    if (! cloudAccess)
    {
        result.status = RelayCredentials::noCloudAccess;
        return result;
    }
    if (cloudOrigin.trim().isEmpty())
    {
        result.status = RelayCredentials::notConfigured;
        return result;
    }

    const auto request = relayCredentialsRequest (cloudOrigin, bearerCredential);
    if (! isSafeServiceUrl (request.url, false))
    {
        result.status = RelayCredentials::unsafeUrl;
        return result;
    }

    if (! transport)
        return result;
    const auto response = transport (request);
    // Failures and 5xx replies return the result as constructed, and their body is not read; a 401
    // or 409 goes on, since its status carries a meaning of its own.
    if (response.failed || response.status == 0 || response.status >= 500)
        return result;

    return readRelayCredentialsReply (response.status, response.body);
}

} // namespace kestrove::rewrite::engine
