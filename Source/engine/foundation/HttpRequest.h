#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace kestrove::rewrite::engine
{

struct HttpRequest
{
    juce::String method { "POST" };
    juce::String url;
    juce::String body;             // sent as its UTF-8 bytes, and only for "POST" and "PUT"
    juce::StringPairArray headers; // sent in this order; names compared ignoring case
};

struct HttpResponse
{
    int status = 0;      // 0 when none was received
    juce::String body;   // empty unless the reply was read to its end
    bool failed = false; // refused URL, no connection, cancelled, cut off, or no status
};

using HttpTransport = std::function<HttpResponse (const HttpRequest&)>;

/** Whether a caller may talk plain http to this computer (the stand-in services on loopback). A request
    that carries an "Authorization" header never goes over plain http, whatever its caller allows. */
enum class LoopbackHttp
{
    allowed,
    refused
};

/** One blocking HTTP(S) exchange: refuses destinations (and redirect targets) that fail the service-URL
    rule without any network activity, follows up to 5 redirects, reads the whole reply up to 64 MiB and
    60000 ms, and asks shouldCancel (may be empty; must be cheap and thread-safe) before every read.
    Every failure is reported in the response, never thrown. Run it on worker threads only. */
HttpResponse performHttpRequest (const HttpRequest& request, int timeoutMs, const std::function<bool()>& shouldCancel,
                                 LoopbackHttp loopbackHttp = LoopbackHttp::allowed);

/** The same with the wall clock that bounds the reading time supplied by the caller (milliseconds). */
HttpResponse performHttpRequest (const HttpRequest& request, int timeoutMs, const std::function<bool()>& shouldCancel,
                                 LoopbackHttp loopbackHttp, const std::function<juce::int64()>& wallClockMs);

/** A transport that runs performHttpRequest with this timeout, cancel predicate and loopback rule for each
    request; it may be called any number of times, from any thread. */
HttpTransport makeJuceUrlTransport (int timeoutMs, std::function<bool()> shouldCancel,
                                    LoopbackHttp loopbackHttp = LoopbackHttp::allowed);

} // namespace kestrove::rewrite::engine
