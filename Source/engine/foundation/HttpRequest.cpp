/*
 * Runs a blocking HTTP exchange as a chain of single hops and follows redirects itself, so that
 * each target passes the URL rule before it is contacted. One hop goes to runCurlHop; its reply
 * either ends the exchange or yields the next hop, with method, body and headers adjusted. The
 * shorter overloads and the transport only fill in options and end in the same loop. Nothing is
 * kept between requests, and failures come back as values in the response.
 */
#include "engine/foundation/HttpRequest.h"

#include "engine/foundation/CurlExchange.h"
#include "engine/foundation/Environment.h"

namespace kestrove::rewrite::engine
{
namespace
{
constexpr int maxRedirects = 5;
constexpr juce::int64 maxReplyBytes = 67108864;
constexpr juce::int64 maxReadingMs = 60000;

// Status and body keep their defaults, so a failed exchange carries no part of a reply.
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
    // A NUL matches no branch and ends at return 0: a juce::String stops at a NUL, so such a body
    // would otherwise lose its tail unnoticed.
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

    // The length is tested first, so a sequence cut off at the end is refused before its second
    // byte is read. As i < end, the unsigned subtraction cannot wrap.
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
    // The cast to int holds for sizes up to maxReplyBytes, which is well below the int range;
    // raising that limit past 2 GiB would break it.
    return juce::String::fromUTF8 (static_cast<const char*> (data), (int) size);
}

bool carriesCredential (const juce::StringPairArray& headers)
{
    // Names are trimmed and compared ignoring case, so " authorization" counts as well. A cookie
    // does not count here.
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

bool isRedirectStatus (int status)
{
    // Other 3xx codes, such as 304, are not followed and reach the caller as ordinary replies.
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

        // This test must precede the one for a single "/", which would also match and wrongly keep
        // the old host.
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

    // A fragment is not part of what HTTP sends, so it is cut off here for all forms of location.
    return resolved.upToFirstOccurrenceOf ("#", false, false);
}

/** The next hop after a redirect, as browsers and libcurl do it: 303 (and 301/302 after a POST) continue
    with a GET without body, 307/308 repeat the request; credentials and cookies never follow a redirect to
    another origin. */
Hop nextHop (const Hop& current, int status, const juce::String& location)
{
    Hop next = current;
    next.url = resolveLocation (current.url, location);

    // HEAD stays HEAD after a 303, and a PUT answered with 301 or 302 is repeated with its body.
    const bool becomesGet =
        (status == 303 && current.method != "HEAD") || ((status == 301 || status == 302) && current.method == "POST");
    if (becomesGet)
    {
        next.method = "GET";
        next.sendsBody = false;
    }

    // Scheme and host ignore case, hence the lower-casing. Each hop is copied from the one before,
    // so headers removed here do not return when a later redirect leads back to the first origin.
    if (originOf (next.url).toLowerCase() != originOf (current.url).toLowerCase())
    {
        next.headers.remove ("Authorization");
        next.headers.remove ("Cookie");
    }

    return next;
}

} // namespace

HttpResponse performHttpRequest (const HttpRequest& request, const HttpOptions& options)
{
    // Decided once from the original headers: a request that started with a credential may not use
    // plain http on any later hop, even after a change of origin has removed the header.
    const bool allowLoopbackHttp =
        options.loopbackHttp == LoopbackHttp::allowed && ! carriesCredential (request.headers);

    // Holds a pointer into the request's text or the caller's bytes, not a copy. It lives outside
    // the loop because hops point to it, and a 307 or 308 sends it again.
    const auto body = options.bodyBytes.has_value()
                          ? *options.bodyBytes
                          : HttpBodyBytes { request.body.toRawUTF8(), request.body.getNumBytesAsUTF8(), {} };
    const bool sendsBody = options.bodyBytes.has_value() ||
                           (! options.bodyOnlyFromBytes && (request.method == "POST" || request.method == "PUT"));

    Hop hop { request.url, request.method, sendsBody, request.headers };
    const auto clock = options.wallClockMs ? options.wallClockMs : [] { return juce::Time::currentTimeMillis(); };

    for (int redirects = 0;; ++redirects)
    {
        // Runs for every hop, so a redirect to a refused destination ends the exchange before that
        // destination is contacted, although earlier hops have been.
        if (! isSafeServiceUrl (hop.url, allowLoopbackHttp))
            return failedResponse (HttpFailure::refusedUrl);

        CurlHop curlHop;
        curlHop.url = hop.url;
        curlHop.method = hop.method;
        curlHop.body = hop.sendsBody ? &body : nullptr;
        curlHop.headers = hop.headers;
        // The connection timeout, reply size and reading time are handed to each hop anew, so a
        // chain of redirects can take longer in total than one hop may.
        curlHop.connectTimeoutMs = options.timeoutMs;
        curlHop.shouldCancel = options.shouldCancel;
        curlHop.clock = clock;
        curlHop.maxReplyBytes = maxReplyBytes;
        curlHop.maxReadingMs = maxReadingMs;

        auto reply = runCurlHop (curlHop);
        if (reply.failure != HttpFailure::none)
            return failedResponse (reply.failure);

        // A redirect status without a Location is returned like any other reply.
        if (! options.followRedirects || ! isRedirectStatus (reply.status) || reply.location.isEmpty())
        {
            // An error status such as 404 or 500 is still a received reply: failed stays false and
            // the caller has to look at status.
            HttpResponse response;
            response.status = reply.status;
            // The text must be taken before the bytes are moved out of the reply below.
            response.body = textOfBody (reply.body.getData(), reply.body.getSize());
            if (options.keepBodyBytes)
                response.bodyBytes = std::move (reply.body);
            return response;
        }

        // Counting starts at 0 with the original request, so up to six hops run and a sixth
        // redirect fails.
        if (redirects == maxRedirects)
            return failedResponse (HttpFailure::noConnection);
        // Catches a cancellation between two hops, before the next one is prepared.
        if (options.shouldCancel && options.shouldCancel())
            return failedResponse (HttpFailure::stopped);

        hop = nextHop (hop, reply.status, reply.location);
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
    // The empty clock makes the options overload fall back to the system time.
    return performHttpRequest (request, timeoutMs, shouldCancel, loopbackHttp, {});
}

HttpTransport makeJuceUrlTransport (int timeoutMs, std::function<bool()> shouldCancel, LoopbackHttp loopbackHttp)
{
    // The settings are captured by value, so the transport can outlive this call; whatever
    // shouldCancel itself refers to must live as long as the transport.
    return [timeoutMs, shouldCancel = std::move (shouldCancel), loopbackHttp] (const HttpRequest& request)
    { return performHttpRequest (request, timeoutMs, shouldCancel, loopbackHttp); };
}

} // namespace kestrove::rewrite::engine
