#include "engine/foundation/HttpRequest.h"

#include "engine/foundation/Environment.h"

#include <vector>

namespace kestrove::rewrite::engine
{
namespace
{
constexpr int maxRedirects = 5;
constexpr int readBlockBytes = 32768;
constexpr juce::int64 maxReplyBytes = 67108864;
constexpr juce::int64 maxReadingMs = 60000;

HttpResponse failedResponse()
{
    HttpResponse response;
    response.failed = true;
    return response;
}

bool carriesCredential (const juce::StringPairArray& headers)
{
    for (const auto& name : headers.getAllKeys())
        if (name.trim().equalsIgnoreCase ("Authorization"))
            return true;
    return false;
}

/** One hop of the exchange: what is sent to which URL. */
struct Hop
{
    juce::String url;
    juce::String method;
    bool sendsBody = false;
    juce::StringPairArray headers;
};

juce::String headerLines (const juce::StringPairArray& headers)
{
    juce::String lines;
    const auto& names = headers.getAllKeys();
    const auto& values = headers.getAllValues();

    for (int i = 0; i < names.size(); ++i)
        lines << names[i] << ": " << values[i] << "\r\n";

    return lines;
}

std::unique_ptr<juce::InputStream> openStream (const Hop& hop, const juce::String& body, int timeoutMs, int& status,
                                               juce::StringPairArray& responseHeaders)
{
    // The URL goes out exactly as given: parsing it into JUCE parameters would re-encode the query and, for a
    // request with a body, move the query in front of the caller's body.
    auto url = juce::URL::createWithoutParsing (hop.url);

    // Parameters "in the post data" already make it a request with a (possibly empty) payload.
    if (hop.sendsBody && body.isNotEmpty())
        url = url.withPOSTData (juce::MemoryBlock (body.toRawUTF8(), body.getNumBytesAsUTF8()));

    const auto options = juce::URL::InputStreamOptions (hop.sendsBody ? juce::URL::ParameterHandling::inPostData
                                                                      : juce::URL::ParameterHandling::inAddress)
                             .withExtraHeaders (headerLines (hop.headers))
                             .withConnectionTimeoutMs (timeoutMs)
                             .withStatusCode (&status)
                             .withResponseHeaders (&responseHeaders)
                             .withNumRedirectsToFollow (0) // followed here, so that every target is checked
                             .withHttpRequestCmd (hop.method);

    return url.createInputStream (options);
}

bool isRedirectStatus (int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/** "scheme://authority" of an absolute URL. */
juce::String originOf (const juce::String& url)
{
    const auto schemeEnd = url.indexOf ("://");
    if (schemeEnd <= 0)
        return {};

    const auto authorityEnd = url.indexOfAnyOf ("/?#", schemeEnd + 3);
    return authorityEnd < 0 ? url : url.substring (0, authorityEnd);
}

bool hasScheme (const juce::String& location)
{
    const auto schemeEnd = location.indexOf ("://");
    return schemeEnd > 0 && location.substring (0, schemeEnd)
                                .containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                               "0123456789+-.");
}

/** The absolute URL a Location header names, relative to the URL that answered with it. */
juce::String resolveLocation (const juce::String& base, const juce::String& location)
{
    auto resolved = [&]() -> juce::String
    {
        if (hasScheme (location))
            return location;

        if (location.startsWith ("//"))
            return base.upToFirstOccurrenceOf ("://", false, false) + ":" + location;

        if (location.startsWithChar ('/'))
            return originOf (base) + location;

        const auto baseWithoutQuery =
            base.upToFirstOccurrenceOf ("#", false, false).upToFirstOccurrenceOf ("?", false, false);

        if (location.startsWithChar ('?'))
            return baseWithoutQuery + location;

        const auto origin = originOf (baseWithoutQuery);
        const auto directory = baseWithoutQuery.substring (origin.length()).upToLastOccurrenceOf ("/", true, false);
        return origin + (directory.isEmpty() ? juce::String ("/") : directory) + location;
    }();

    return resolved.upToFirstOccurrenceOf ("#", false, false);
}

/** The next hop after a redirect, as browsers and libcurl do it: 303 (and 301/302 after a POST) continue
    with a GET without body, 307/308 repeat the request; credentials and cookies never follow a redirect to
    another origin. */
Hop nextHop (const Hop& current, int status, const juce::String& location)
{
    Hop next = current;
    next.url = resolveLocation (current.url, location);

    const bool becomesGet =
        (status == 303 && current.method != "HEAD") || ((status == 301 || status == 302) && current.method == "POST");
    if (becomesGet)
    {
        next.method = "GET";
        next.sendsBody = false;
    }

    if (originOf (next.url).toLowerCase() != originOf (current.url).toLowerCase())
    {
        next.headers.remove ("Authorization");
        next.headers.remove ("Cookie");
    }

    return next;
}

bool endedWithTransportError (juce::InputStream& stream)
{
    auto* web = dynamic_cast<juce::WebInputStream*> (&stream);
    return web != nullptr && web->isError();
}

HttpResponse readReply (juce::InputStream& stream, int status, const std::function<bool()>& shouldCancel,
                        const std::function<juce::int64()>& wallClockMs)
{
    std::vector<char> collected; // grows geometrically: a 64 MiB reply must not cost a copy per block
    std::vector<char> buffer ((size_t) readBlockBytes);
    juce::int64 total = 0;
    const auto start = wallClockMs();

    while (! shouldCancel || ! shouldCancel())
    {
        const auto numRead = stream.read (buffer.data(), readBlockBytes);

        if (numRead <= 0)
        {
            // A reply that stopped short of its announced end is as incomplete as one that was cut off.
            if (endedWithTransportError (stream))
                break;

            HttpResponse response;
            response.status = status;
            response.body = juce::String::fromUTF8 (collected.data(), (int) collected.size());
            response.failed = (status == 0);
            return response;
        }

        collected.insert (collected.end(), buffer.data(), buffer.data() + numRead);
        total += numRead;

        if (total > maxReplyBytes || wallClockMs() - start >= maxReadingMs)
            break;
    }

    return failedResponse();
}
} // namespace

HttpResponse performHttpRequest (const HttpRequest& request, int timeoutMs, const std::function<bool()>& shouldCancel,
                                 LoopbackHttp loopbackHttp, const std::function<juce::int64()>& wallClockMs)
{
    const bool allowLoopbackHttp = loopbackHttp == LoopbackHttp::allowed && ! carriesCredential (request.headers);

    Hop hop { request.url, request.method, request.method == "POST" || request.method == "PUT", request.headers };

    for (int redirects = 0;; ++redirects)
    {
        if (! isSafeServiceUrl (hop.url, allowLoopbackHttp))
            return failedResponse();

        int status = 0;
        juce::StringPairArray responseHeaders;
        const auto stream = openStream (hop, request.body, timeoutMs, status, responseHeaders);

        if (stream == nullptr)
            return failedResponse();

        const auto location = responseHeaders.getValue ("Location", {}).trim();

        if (! isRedirectStatus (status) || location.isEmpty())
            return readReply (*stream, status, shouldCancel, wallClockMs);

        if (redirects == maxRedirects || (shouldCancel && shouldCancel()))
            return failedResponse();

        hop = nextHop (hop, status, location);
    }
}

HttpResponse performHttpRequest (const HttpRequest& request, int timeoutMs, const std::function<bool()>& shouldCancel,
                                 LoopbackHttp loopbackHttp)
{
    return performHttpRequest (request, timeoutMs, shouldCancel, loopbackHttp,
                               [] { return juce::Time::currentTimeMillis(); });
}

HttpTransport makeJuceUrlTransport (int timeoutMs, std::function<bool()> shouldCancel, LoopbackHttp loopbackHttp)
{
    return [timeoutMs, shouldCancel = std::move (shouldCancel), loopbackHttp] (const HttpRequest& request)
    { return performHttpRequest (request, timeoutMs, shouldCancel, loopbackHttp); };
}

} // namespace kestrove::rewrite::engine
