/*
 * Builds one request from method, URL, header text and optional body, runs it through
 * performHttpRequest and maps the outcome to a TransportResult. The GET, PUT and worker factories
 * return closures that own their cancel predicate and end in the same call. The URL functions work
 * on text alone: urlOrigin reduces a URL to a comparable origin, and isSameOriginServiceUrl relies
 * on it to tie a URL to its base. No state is kept between calls.
 */
#include "engine/cloud/CloudHttpTransport.h"

#include "engine/foundation/Environment.h"
#include "engine/foundation/HttpRequest.h"

namespace kestrove::rewrite::engine
{
namespace
{
constexpr int maxBaseLength = 2048;
constexpr int maxServiceUrlLength = 8192;
constexpr int maxPortDigits = 5;
constexpr int maxPort = 65535;

constexpr const char* jsonContentType = "Content-Type: application/json";
constexpr const char* octetStreamContentType = "Content-Type: application/octet-stream";

/** "Name: value" lines separated by CR LF, in order. */
juce::StringPairArray parseHeaderLines (const juce::String& headers)
{
    juce::StringPairArray pairs;
    // Tokens end at each CR or LF, so a CR LF pair leaves an empty token between two lines; the
    // colon test below drops it.
    for (const auto& line : juce::StringArray::fromTokens (headers, "\r\n", ""))
    {
        if (! line.containsChar (':'))
            continue;
        // Only the first colon separates, so a value may contain colons. Names compare without
        // case, and a repeated name keeps the last value.
        pairs.set (line.upToFirstOccurrenceOf (":", false, false).trim(),
                   line.fromFirstOccurrenceOf (":", false, false).trim());
    }
    return pairs;
}

TransportResult resultOf (HttpResponse response)
{
    TransportResult result;
    // Every failure returns before the status and body are copied, so status stays 0 and the body
    // stays empty.
    switch (response.failure)
    {
        case HttpFailure::refusedUrl:
            result.error = TransportResult::unsafeUrl;
            return result;
        case HttpFailure::stopped:
            result.error = TransportResult::readTimeout;
            return result;
        case HttpFailure::noConnection:
        case HttpFailure::cutShort:
            result.error = TransportResult::networkError;
            return result;
        case HttpFailure::none:
            break;
    }

    result.status = response.status;
    // A reply such as 404 leaves error empty with ok false, so callers must look at ok or status
    // and not at error alone.
    result.ok = response.status >= 200 && response.status <= 299;
    result.body = response.body;
    result.bodyBytes = std::move (response.bodyBytes);
    return result;
}

/** The port text when it is 1..5 digits worth 1..65535, else -1. */
int readPort (const juce::String& text)
{
    // The length limit comes before the conversion, so the value is at most 99999 and cannot
    // overflow an int. "00443" gives 443, while "0" and "70000" give -1.
    if (text.isEmpty() || text.length() > maxPortDigits || ! text.containsOnly ("0123456789"))
        return -1;
    const auto port = text.getIntValue();
    return port >= 1 && port <= maxPort ? port : -1;
}
} // namespace

namespace CloudHttpTransport
{
TransportResult call (const juce::String& method, const juce::String& url, const juce::String& headers,
                      const HttpBodyBytes* body, bool allowLoopbackHttp, const CancelPredicate& cancel,
                      const std::function<juce::int64()>& wallClockMs)
{
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = parseHeaderLines (headers);

    HttpOptions options;
    options.timeoutMs = connectionTimeoutMs;
    options.shouldCancel = cancel;
    options.loopbackHttp = allowLoopbackHttp ? LoopbackHttp::allowed : LoopbackHttp::refused;
    options.wallClockMs = wallClockMs;
    // A followed redirect would lead to a URL that the caller's origin check never saw.
    options.followRedirects = false;
    // This copies the descriptor with its pointer, so the caller's bytes must stay in place until
    // the exchange returns.
    if (body != nullptr)
        options.bodyBytes = *body;
    options.bodyOnlyFromBytes = true;
    options.keepBodyBytes = true;

    return resultOf (performHttpRequest (request, options));
}

TransportResult call (const juce::String& method, const juce::String& url, const juce::String& headers,
                      const HttpBodyBytes* body, bool allowLoopbackHttp, const CancelPredicate& cancel)
{
    return call (method, url, headers, body, allowLoopbackHttp, cancel, {});
}

GetTransport makeGetTransport (CancelPredicate cancel)
{
    // The closure owns the predicate, but whatever the predicate refers to must outlive the
    // transport.
    return [cancel = std::move (cancel)] (const juce::String& url)
    { return call ("GET", url, {}, nullptr, false, cancel); };
}

PutTransport makePutTransport (CancelPredicate cancel)
{
    return [cancel = std::move (cancel)] (const juce::String& url, const HttpBodyBytes& body)
    { return call ("PUT", url, octetStreamContentType, &body, false, cancel); };
}

juce::String workerHeaders (const juce::String& bearer, const juce::String& idempotencyKey)
{
    // The lines are joined with the CR LF that parseHeaderLines splits at. An empty bearer with
    // key "k1" gives the content type line followed by "Idempotency-Key: k1".
    juce::String headers (jsonContentType);
    if (bearer.isNotEmpty())
        headers << "\r\nAuthorization: Bearer " << bearer;
    if (idempotencyKey.isNotEmpty())
        headers << "\r\nIdempotency-Key: " << idempotencyKey;
    return headers;
}

WorkerTransport makeWorkerTransport (CancelPredicate cancel)
{
    return
        [cancel = std::move (cancel)] (const juce::String& method, const juce::String& url, const juce::String& bearer,
                                       const juce::String& idempotencyKey, const juce::String& body)
    {
        const auto headers = workerHeaders (bearer, idempotencyKey);
        // The comparison is case-sensitive: any method text other than exactly "POST" goes out
        // without the body.
        if (method != "POST")
            return call (method, url, headers, nullptr, true, cancel);

        // Points into the UTF-8 storage of body without copying, which holds because call blocks
        // until the exchange is over. An empty text is still passed as a body, of zero bytes.
        const HttpBodyBytes bytes { body.toRawUTF8(), body.getNumBytesAsUTF8(), {} };
        return call (method, url, headers, &bytes, true, cancel);
    };
}
} // namespace CloudHttpTransport

juce::String urlOrigin (const juce::String& url, bool originOnly)
{
    if (url != url.trim() || url.containsAnyOf ("\\\r\n\t "))
        return {};

    const auto schemeEnd = url.indexOf ("://");
    // Refuses both a missing separator (-1) and an empty scheme (0).
    if (schemeEnd <= 0)
        return {};
    const auto rest = url.substring (schemeEnd + 3);

    // The authority ends at whichever of "/", "?" or "#" comes first: "host?x=/y" is cut to
    // "host?x=" and then to "host".
    const auto authority = rest.upToFirstOccurrenceOf ("/", false, false)
                               .upToFirstOccurrenceOf ("?", false, false)
                               .upToFirstOccurrenceOf ("#", false, false);
    if (authority.isEmpty() || authority.containsAnyOf ("@%"))
        return {};

    juce::String host, portText;
    bool hasPort = false;
    // An IPv6 host contains colons itself, so the port is looked for only after the bracket:
    // "[::1]:8080" gives host "[::1]" and port text "8080".
    if (authority.startsWithChar ('['))
    {
        const auto close = authority.indexOfChar (']');
        if (close < 0)
            return {};
        host = authority.substring (0, close + 1);
        const auto after = authority.substring (close + 1);
        if (after.isNotEmpty())
        {
            if (! after.startsWithChar (':'))
                return {};
            hasPort = true;
            portText = after.substring (1);
        }
    }
    else
    {
        const auto colon = authority.indexOfChar (':');
        // A second colon would leave it unclear where the host ends, so such an authority is
        // refused.
        if (colon >= 0 && authority.indexOfChar (colon + 1, ':') >= 0)
            return {};
        hasPort = colon >= 0;
        host = hasPort ? authority.substring (0, colon) : authority;
        portText = hasPort ? authority.substring (colon + 1) : juce::String();
    }

    // Without a colon, port stays 0 until the scheme's default replaces it below. A colon with
    // nothing after it is refused, since readPort returns -1 for empty text.
    int port = 0;
    if (hasPort && (port = readPort (portText)) < 0)
        return {};

    if (originOnly && rest != authority && rest != authority + "/")
        return {};

    const auto scheme = url.substring (0, schemeEnd).toLowerCase();
    if (scheme != "https" && scheme != "http")
        return {};

    // Filling in the default makes the written and the implied port compare equal: scheme "HTTPS"
    // with authority "Host" ends in "host:443", as does "host:443".
    if (! hasPort)
        port = scheme == "https" ? 443 : 80;
    return scheme + "://" + host.toLowerCase() + ":" + juce::String (port);
}

bool isSameOriginServiceUrl (const juce::String& base, const juce::String& url)
{
    if (base.length() > maxBaseLength || url.length() > maxServiceUrlLength)
        return false;

    // The base must be a bare origin, while url may carry a path. The emptiness test is essential:
    // two URLs that urlOrigin refuses would both give empty text and compare as equal.
    const auto origin = urlOrigin (base, true);
    return origin.isNotEmpty() && isSafeServiceUrl (base, false) && urlOrigin (url, false) == origin &&
           isSafeServiceUrl (url, false);
}

} // namespace kestrove::rewrite::engine
