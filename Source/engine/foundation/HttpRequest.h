#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace kestrove::rewrite::engine
{

struct HttpRequest
{
    juce::String method { "POST" };
    juce::String url;
    juce::String body;             // sent as its UTF-8 bytes, and only for "POST" and "PUT"
    juce::StringPairArray headers; // sent in this order; names compared ignoring case
};

/** Why a request failed. */
enum class HttpFailure
{
    none,
    refusedUrl,   // the URL (or a redirect target) fails the service-URL rule; nothing was sent
    noConnection, // no reply stream (resolution, connection, TLS or request failure), or a reply without status
    stopped,      // cancelled, past 64 MiB, or past the reading deadline
    cutShort      // the connection ended before the reply's announced end
};

struct HttpResponse
{
    int status = 0;      // 0 when none was received
    juce::String body;   // the reply's text when it is well-formed UTF-8; empty unless read to its end
    bool failed = false; // refused URL, no connection, cancelled, cut off, or no status
    HttpFailure failure = HttpFailure::none;
    juce::MemoryBlock bodyBytes; // the reply's bytes, kept only when the options ask for them
};

using HttpTransport = std::function<HttpResponse (const HttpRequest&)>;

/** Whether a caller may talk plain http to this computer (the stand-in services on loopback). A request
    that carries an "Authorization" header never goes over plain http, whatever its caller allows. */
enum class LoopbackHttp
{
    allowed,
    refused
};

/** Bytes sent as a request's body, held by the caller for the length of the exchange: a body of several MiB
    goes out from where it lies, without a copy. */
struct HttpBodyBytes
{
    const void* data = nullptr;
    std::size_t size = 0;
    /** When set, the body's `size` bytes are read through it instead of from `data`, as the exchange sends them:
        it copies up to `maxBytes` of them from `offset` on into `dest` and answers how many (it may be asked for
        the same bytes again when a request is sent anew), or -1 when the body can no longer be read, which ends
        the exchange unsent. Lets a body go out from where its owner keeps it, piece by piece, when the owner
        cannot hold it still for the whole exchange. */
    std::function<std::int64_t (std::size_t offset, void* dest, std::size_t maxBytes)> read;
};

/** How one exchange runs. */
struct HttpOptions
{
    int timeoutMs = 10000;              // connection timeout handed to the HTTP stack
    std::function<bool()> shouldCancel; // may be empty; must be cheap and thread-safe
    LoopbackHttp loopbackHttp = LoopbackHttp::allowed;
    std::function<juce::int64()> wallClockMs; // bounds the reading time; empty: the system clock
    bool followRedirects = true;              // false: a 3xx reply is returned as it is
    /** When set: the bytes sent as the request body, whatever the method, in place of the request's text. */
    std::optional<HttpBodyBytes> bodyBytes;
    /** The request's text is never sent: a request has a body exactly when bodyBytes is set. */
    bool bodyOnlyFromBytes = false;
    bool keepBodyBytes = false;
};

/** One blocking HTTP(S) exchange: refuses destinations (and redirect targets) that fail the service-URL
    rule without any network activity, follows up to 5 redirects, reads the whole reply up to 64 MiB and
    60000 ms, and asks shouldCancel (may be empty; must be cheap and thread-safe) before it connects, as data
    arrives and at least every 20 ms in every phase (connecting, the TLS handshake, waiting for the reply): a
    cancelled exchange ends within about 20 ms and reports HttpFailure::stopped.
    Every failure is reported in the response, never thrown. Run it on worker threads only. */
HttpResponse performHttpRequest (const HttpRequest& request, int timeoutMs, const std::function<bool()>& shouldCancel,
                                 LoopbackHttp loopbackHttp = LoopbackHttp::allowed);

/** The same with the wall clock that bounds the reading time supplied by the caller (milliseconds). */
HttpResponse performHttpRequest (const HttpRequest& request, int timeoutMs, const std::function<bool()>& shouldCancel,
                                 LoopbackHttp loopbackHttp, const std::function<juce::int64()>& wallClockMs);

/** The same with every setting of the exchange given. */
HttpResponse performHttpRequest (const HttpRequest& request, const HttpOptions& options);

/** A transport that runs performHttpRequest with this timeout, cancel predicate and loopback rule for each
    request; it may be called any number of times, from any thread. */
HttpTransport makeJuceUrlTransport (int timeoutMs, std::function<bool()> shouldCancel,
                                    LoopbackHttp loopbackHttp = LoopbackHttp::allowed);

} // namespace kestrove::rewrite::engine
