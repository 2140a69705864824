#include "engine/foundation/HttpRequest.h"

#include "engine/foundation/Environment.h"

#include <algorithm>
#include <vector>

namespace kestrove::rewrite::engine
{
namespace
{
constexpr int maxRedirects = 5;
constexpr int readBlockBytes = 32768;
constexpr juce::int64 maxReplyBytes = 67108864;
constexpr juce::int64 maxReadingMs = 60000;

HttpResponse failedResponse (HttpFailure failure)
{
    HttpResponse response;
    response.failed = true;
    response.failure = failure;
    return response;
}

/** Length of the well-formed UTF-8 sequence at bytes[i] (no NUL, no overlong form, no surrogate, nothing
    above U+10FFFF), 0 when there is none. */
int wellFormedUtf8Length (const juce::uint8* bytes, size_t i, size_t end)
{
    const auto lead = bytes[i];
    if (lead != 0 && lead < 0x80)
        return 1;

    int length = 0;
    juce::uint8 low = 0x80, high = 0xbf; // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    }
    else
        return 0;

    if (end - i < (size_t) length || bytes[i + 1] < low || bytes[i + 1] > high)
        return 0;
    for (int k = 2; k < length; ++k)
        if ((bytes[i + (size_t) k] & 0xc0) != 0x80)
            return 0;
    return length;
}

/** The bytes as text when they are well-formed UTF-8 throughout, else empty: a binary reply has no text, and
    a malformed one must not be half-decoded. */
juce::String textOfBody (const void* data, size_t size)
{
    const auto* bytes = static_cast<const juce::uint8*> (data);
    for (size_t i = 0; i < size;)
    {
        const auto length = wellFormedUtf8Length (bytes, i, size);
        if (length == 0)
            return {};
        i += (size_t) length;
    }
    return juce::String::fromUTF8 (static_cast<const char*> (data), (int) size);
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

std::unique_ptr<juce::InputStream> openStream (const Hop& hop, const juce::MemoryBlock& body, int timeoutMs,
                                               int& status, juce::StringPairArray& responseHeaders)
{
    // The URL goes out exactly as given: parsing it into JUCE parameters would re-encode the query and, for a
    // request with a body, move the query in front of the caller's body.
    auto url = juce::URL::createWithoutParsing (hop.url);

    // Parameters "in the post data" already make it a request with a (possibly empty) payload.
    if (hop.sendsBody && body.getSize() > 0)
        url = url.withPOSTData (body);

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

/** The reply body as it arrives: grows geometrically, because a 64 MiB reply must not cost a copy per read. */
class ReplyBuffer
{
public:
    void append (const void* data, size_t size)
    {
        if (used + size > block.getSize())
            block.setSize (std::max (used + size, block.getSize() * 2));
        block.copyFrom (data, (int) used, size);
        used += size;
    }

    size_t size() const noexcept { return used; }

    juce::MemoryBlock take()
    {
        block.setSize (used);
        return std::move (block);
    }

private:
    juce::MemoryBlock block;
    size_t used = 0;
};

HttpResponse readReply (juce::InputStream& stream, int status, const HttpOptions& options)
{
    ReplyBuffer collected;
    std::vector<char> buffer ((size_t) readBlockBytes);
    const auto clock = options.wallClockMs ? options.wallClockMs : [] { return juce::Time::currentTimeMillis(); };
    const auto start = clock();

    while (! options.shouldCancel || ! options.shouldCancel())
    {
        const auto numRead = stream.read (buffer.data(), readBlockBytes);

        if (numRead <= 0)
        {
            // A reply that stopped short of its announced end is as incomplete as one that was cut off.
            if (endedWithTransportError (stream))
                return failedResponse (HttpFailure::cutShort);
            if (status == 0)
                return failedResponse (HttpFailure::noConnection);

            HttpResponse response;
            response.status = status;
            auto bytes = collected.take();
            response.body = textOfBody (bytes.getData(), bytes.getSize());
            if (options.keepBodyBytes)
                response.bodyBytes = std::move (bytes);
            return response;
        }

        collected.append (buffer.data(), (size_t) numRead);

        if ((juce::int64) collected.size() > maxReplyBytes || clock() - start >= maxReadingMs)
            break;
    }

    return failedResponse (HttpFailure::stopped);
}
} // namespace

HttpResponse performHttpRequest (const HttpRequest& request, const HttpOptions& options)
{
    const bool allowLoopbackHttp =
        options.loopbackHttp == LoopbackHttp::allowed && ! carriesCredential (request.headers);

    const auto textBody = options.bodyBytes != nullptr
                              ? juce::MemoryBlock()
                              : juce::MemoryBlock (request.body.toRawUTF8(), request.body.getNumBytesAsUTF8());
    const auto& body = options.bodyBytes != nullptr ? *options.bodyBytes : textBody;
    const bool sendsBody = options.bodyBytes != nullptr ||
                           (! options.bodyOnlyFromBytes && (request.method == "POST" || request.method == "PUT"));

    Hop hop { request.url, request.method, sendsBody, request.headers };

    for (int redirects = 0;; ++redirects)
    {
        if (! isSafeServiceUrl (hop.url, allowLoopbackHttp))
            return failedResponse (HttpFailure::refusedUrl);

        int status = 0;
        juce::StringPairArray responseHeaders;
        const auto stream = openStream (hop, body, options.timeoutMs, status, responseHeaders);

        if (stream == nullptr)
            return failedResponse (HttpFailure::noConnection);

        const auto location = responseHeaders.getValue ("Location", {}).trim();

        if (! options.followRedirects || ! isRedirectStatus (status) || location.isEmpty())
            return readReply (*stream, status, options);

        if (redirects == maxRedirects)
            return failedResponse (HttpFailure::noConnection);
        if (options.shouldCancel && options.shouldCancel())
            return failedResponse (HttpFailure::stopped);

        hop = nextHop (hop, status, location);
    }
}

HttpResponse performHttpRequest (const HttpRequest& request, int timeoutMs, const std::function<bool()>& shouldCancel,
                                 LoopbackHttp loopbackHttp, const std::function<juce::int64()>& wallClockMs)
{
    HttpOptions options;
    options.timeoutMs = timeoutMs;
    options.shouldCancel = shouldCancel;
    options.loopbackHttp = loopbackHttp;
    options.wallClockMs = wallClockMs;
    return performHttpRequest (request, options);
}

HttpResponse performHttpRequest (const HttpRequest& request, int timeoutMs, const std::function<bool()>& shouldCancel,
                                 LoopbackHttp loopbackHttp)
{
    return performHttpRequest (request, timeoutMs, shouldCancel, loopbackHttp, {});
}

HttpTransport makeJuceUrlTransport (int timeoutMs, std::function<bool()> shouldCancel, LoopbackHttp loopbackHttp)
{
    return [timeoutMs, shouldCancel = std::move (shouldCancel), loopbackHttp] (const HttpRequest& request)
    { return performHttpRequest (request, timeoutMs, shouldCancel, loopbackHttp); };
}

} // namespace kestrove::rewrite::engine
