#pragma once

#include "engine/foundation/HttpRequest.h"
#include "engine/foundation/SessionCodes.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace kestrove::rewrite::engine
{

/** The result of every exchange with the pairing broker. The log names are the enumerator names. */
enum class BrokerError : int
{
    None = 0,
    NotConfigured = 1,
    NetworkError = 2,
    ServerError = 3,
    RateLimited = 4,
    CodeInvalid = 5,
    CodeNotFound = 6,
    CodeExpired = 7,
    CodeAlreadyUsed = 8,
    OfferPending = 9,
    PayloadTooLarge = 10,
    MalformedResponse = 11,
    ProtocolMismatch = 12,
    Aborted = 13
};

/** The enumerator's name; "Unknown" for any other value. */
juce::String brokerErrorName (BrokerError error);

/** What the user is shown for an error: empty title for none. */
struct BrokerNotice
{
    juce::String title;
    juce::String sentence;
    /** The one action of the notice; empty when none. */
    juce::String action;
};

/** The notice of an error. `joinRunning`: a join attempt is running (code expiry is then the joiner's). */
BrokerNotice brokerNoticeFor (BrokerError error, bool joinRunning);

namespace Broker
{
constexpr int maxReplyBytes = 262144;
constexpr int maxReplyDepth = 16;
constexpr int maxSdpBytes = 16384;
constexpr int maxJoinerNameBytes = 256;
constexpr int shownNameChars = 64;
constexpr int protocolVersion = 2;
constexpr int inviteVersion = 1;
constexpr int connectTimeoutMs = 10000;
constexpr int standardAttempts = 4;
constexpr int baseDelayMs = 1000;
constexpr int maxDelayMs = 30000;
constexpr int waitSliceMs = 50;
constexpr std::int64_t maxCodeSpanMs = 1800000;
constexpr std::int64_t maxRequestSpanMs = 90000;
} // namespace Broker

struct BrokerRetryPolicy
{
    int attempts = Broker::standardAttempts;
    int baseDelayMs = Broker::baseDelayMs;
    int maxDelayMs = Broker::maxDelayMs;
};

struct BrokerExchangeResult
{
    int status = 0;
    juce::String body;
    bool failed = false;
    int attempts = 0;
    bool aborted = false;

    BrokerError error() const;
    /** True with the parsed object when this is a successful reply of protocol version 2. */
    bool readV2Reply (juce::var& out) const;
};

/** POST "<origin without trailing slashes>/pair/v2/<operation>" with the JSON body. */
HttpRequest makeBrokerRequest (const juce::String& origin, const juce::String& operation, const juce::var& body);

/** {"code": code, name: value[, "requestId": requestId]}. */
juce::var makeBrokerBody (const juce::String& code, const juce::Identifier& name, const juce::var& value,
                          const juce::String& requestId);

/** One exchange with retries: 2xx and 4xx other than 429 end it, as does a 503 "offer_pending"; failures,
    429 and 5xx are retried after a jittered back-off. `wait` returns false when the job must stop. */
BrokerExchangeResult exchangeWithRetry (const HttpRequest& request, const HttpTransport& transport,
                                        BrokerRetryPolicy policy, const std::function<bool (int)>& wait,
                                        const std::function<double()>& jitter);

/** The property of a JSON object as text; empty when absent or not an object. */
juce::String jsonProperty (const juce::var& object, const juce::Identifier& name);

/** Exactly 64 characters 0..9 a..f. */
bool isHexToken64 (const juce::String& text);

/** Sends one "cancel" (reply ignored) when the origin is set and both tokens are well formed. */
void postBrokerCancel (const juce::String& origin, const juce::String& code, const juce::String& joinToken,
                       const juce::String& requestId, const HttpTransport& transport);

/** The drand48 generator every broker job draws its back-off jitter from. */
class BrokerJitter
{
public:
    explicit BrokerJitter (std::uint64_t seed) noexcept;
    /** Seeded from the monotonic clock in microseconds. */
    static BrokerJitter fromClock() noexcept;
    double next() noexcept;

private:
    std::uint64_t state;
};

} // namespace kestrove::rewrite::engine
