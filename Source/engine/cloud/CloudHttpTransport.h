#pragma once

#include "engine/cloud/CloudRecords.h"
#include "engine/foundation/HttpRequest.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <functional>

namespace kestrove::rewrite::engine
{

/** The one place where cloud traffic leaves the instance: guarded, blocking HTTP exchanges on the calling
    thread, and the transports the cloud workers, the library jobs and the other cloud clients are given.
    Nothing here retries. Every function may run on several threads at once. */
namespace CloudHttpTransport
{
constexpr int connectionTimeoutMs = 10000;
constexpr int readBlockBytes = 32768;
constexpr std::int64_t maxBodyBytes = 67108864;
constexpr std::int64_t readDeadlineMs = 60000;

using CancelPredicate = std::function<bool()>;
using GetTransport = std::function<TransportResult (const juce::String& url)>;
using PutTransport = std::function<TransportResult (const juce::String& url, const HttpBodyBytes& body)>;
/** (method, url, bearer, idempotency key, body text). */
using WorkerTransport =
    std::function<TransportResult (const juce::String& method, const juce::String& url, const juce::String& bearer,
                                   const juce::String& idempotencyKey, const juce::String& body)>;

/** One exchange: "unsafe_url" without any network activity when the URL fails the service-URL rule (plain
    http to loopback only when allowed and never with an "Authorization" header), no redirect followed (a
    3xx reply comes back as it is), "network_error" when no reply could be opened or it ended before its
    announced length, "read_timeout" when the cancel predicate (asked while connecting and before every read)
    says stop, the body passes 64 MiB or 60000 ms pass after the reply opened. Headers are CR LF separated
    lines; the body, when given, is sent whatever the method, and the URL goes out exactly as given. */
TransportResult call (const juce::String& method, const juce::String& url, const juce::String& headers,
                      const HttpBodyBytes* body, bool allowLoopbackHttp, const CancelPredicate& cancel);

/** The same with the clock (milliseconds since the epoch) that bounds the reading time. */
TransportResult call (const juce::String& method, const juce::String& url, const juce::String& headers,
                      const HttpBodyBytes* body, bool allowLoopbackHttp, const CancelPredicate& cancel,
                      const std::function<juce::int64()>& wallClockMs);

/** GET of a presigned download URL: no headers, no body, https only. */
GetTransport makeGetTransport (CancelPredicate cancel);

/** PUT of the body to a presigned upload URL as "application/octet-stream", https only; the bytes go out from
    where the caller holds them, or through the body's reader. */
PutTransport makePutTransport (CancelPredicate cancel);

/** The JSON API's transport: "Content-Type: application/json", then "Authorization: Bearer ..." and
    "Idempotency-Key: ..." when given; the body text only for "POST". Plain http is allowed to this
    computer's own origin only for requests without a bearer. */
WorkerTransport makeWorkerTransport (CancelPredicate cancel);

/** The header text the worker transport sends. */
juce::String workerHeaders (const juce::String& bearer, const juce::String& idempotencyKey);
} // namespace CloudHttpTransport

/** The canonical origin "scheme://host:port" (lower case, default port filled in) of an http or https URL;
    empty for anything unusual: white space, a backslash, user information or "%" in the authority, a bad or
    missing port, two colons outside brackets, another scheme. With originOnly, nothing but one "/" may follow
    the authority. */
juce::String urlOrigin (const juce::String& url, bool originOnly);

/** The URL lies on the base's origin: base (at most 2048 characters) is a safe path-less origin, url (at most
    8192 characters) is safe and has that same origin. */
bool isSameOriginServiceUrl (const juce::String& base, const juce::String& url);

} // namespace kestrove::rewrite::engine
