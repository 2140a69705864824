/*
 * Turns one HTTP call to the pairing broker into a classified result. A request built by
 * makeBrokerRequest goes through exchangeWithRetry, which repeats it with back-off and returns the
 * last response undigested. BrokerExchangeResult then interprets that response on demand: error()
 * picks the failure and readV2Reply hands out the parsed object, both parsing the body under the
 * same size and depth limits. brokerNoticeFor turns an error into the text shown. No state
 * survives between calls except in a BrokerJitter, which advances with each draw.
 */
#include "engine/rtc/BrokerClient.h"

#include "engine/foundation/FileHelpers.h"

#include <algorithm>
#include <chrono>

namespace kestrove::rewrite::engine
{
namespace
{
constexpr const char* serviceTitle = "Can't reach the pairing service";
constexpr const char* serviceSentence =
    "Use Direct connect to share a connection link, or try the pairing service again later.";
constexpr const char* updateTitle = "Pairing service needs an update";
constexpr const char* updateSentence = "This service doesn't support this client's invitation protocol. Use Direct "
                                       "connect, or retry after the matching service update.";
constexpr const char* pairTitle = "Couldn't pair";
constexpr const char* openPasteLink = "Open paste-link";
constexpr const char* tryAgain = "Try again";
constexpr const char* sendNewCode = "Send a new code";

// Multiplier, increment and 48-bit mask of the drand48 recurrence; they belong together, and
// changing one alone breaks the known sequence.
constexpr std::uint64_t lcgMultiplier = 25214903917ULL;
constexpr std::uint64_t lcgIncrement = 11ULL;
constexpr std::uint64_t lcgMask = (1ULL << 48) - 1;

/** The reply parsed as a JSON object, when it is within the size and depth limits. */
bool parseBoundedObject (const juce::String& body, juce::var& out)
{
    // Both limits are tested on the raw text, so an oversized or deeply nested reply never reaches
    // the JSON parser. `out` is written only on success.
    if (body.getNumBytesAsUTF8() > (size_t) Broker::maxReplyBytes || ! jsonDepthWithin (body, Broker::maxReplyDepth))
        return false;
    juce::var parsed;
    if (juce::JSON::parse (body, parsed).failed() || ! parsed.isObject())
        return false;
    out = parsed;
    return true;
}

// Goes through error() so that the retry loop and the callers agree on what counts as a pending
// offer. The probe's `failed` stays false, so the caller has to rule out a transport failure
// first.
bool classifiesOfferPending (int status, const juce::String& body)
{
    BrokerExchangeResult probe;
    probe.status = status;
    probe.body = body;
    return probe.error() == BrokerError::OfferPending;
}
} // namespace

juce::String brokerErrorName (BrokerError error)
{
    // There is no default case, which lets a compiler with switch warnings point at an enumerator
    // added without a name.
    switch (error)
    {
        case BrokerError::None:
            return "None";
        case BrokerError::NotConfigured:
            return "NotConfigured";
        case BrokerError::NetworkError:
            return "NetworkError";
        case BrokerError::ServerError:
            return "ServerError";
        case BrokerError::RateLimited:
            return "RateLimited";
        case BrokerError::CodeInvalid:
            return "CodeInvalid";
        case BrokerError::CodeNotFound:
            return "CodeNotFound";
        case BrokerError::CodeExpired:
            return "CodeExpired";
        case BrokerError::CodeAlreadyUsed:
            return "CodeAlreadyUsed";
        case BrokerError::OfferPending:
            return "OfferPending";
        case BrokerError::PayloadTooLarge:
            return "PayloadTooLarge";
        case BrokerError::MalformedResponse:
            return "MalformedResponse";
        case BrokerError::ProtocolMismatch:
            return "ProtocolMismatch";
        case BrokerError::Aborted:
            return "Aborted";
    }
    return "Unknown";
}

// Works in two steps: the error selects title and sentence, then a running join adds the action,
// chosen by the title.
BrokerNotice brokerNoticeFor (BrokerError error, bool joinRunning)
{
    BrokerNotice notice;
    switch (error)
    {
        // Returns before the action step, so these two stay entirely empty even while a join is
        // running.
        case BrokerError::None:
        case BrokerError::Aborted:
            return notice;
        case BrokerError::NotConfigured:
        case BrokerError::NetworkError:
        case BrokerError::ServerError:
        case BrokerError::RateLimited:
        case BrokerError::MalformedResponse:
            notice = { serviceTitle, serviceSentence, {} };
            break;
        case BrokerError::ProtocolMismatch:
            notice = { updateTitle, updateSentence, {} };
            break;
        case BrokerError::CodeInvalid:
            notice = { pairTitle, "That code doesn't look right. Codes are three words, like quiet-azure-otter.", {} };
            break;
        case BrokerError::CodeNotFound:
            notice = { pairTitle, "No session is waiting on that code. Check it, or ask for a fresh one.", {} };
            break;
        case BrokerError::CodeAlreadyUsed:
            notice = { pairTitle, "Someone already joined with that code. Ask the host for a fresh one.", {} };
            break;
        case BrokerError::CodeExpired:
            // Without a running join the expired code is the host's own invite, and this is the
            // one host notice that carries an action.
            if (! joinRunning)
                return { "Invite expired", "If someone else needs to join, send them a new code.", sendNewCode };
            notice = { pairTitle, "That code is no longer active. Ask the host for a new one.", {} };
            break;
        case BrokerError::OfferPending:
            notice = { "The host hasn't opened a spot yet",
                       "The code is still good. They may be admitting someone else right now. Try again in a moment.",
                       {} };
            break;
        case BrokerError::PayloadTooLarge:
        default:
            notice = { pairTitle,
                       "Something went wrong talking to the pairing service. Try again, or use the paste-link path.",
                       {} };
            break;
    }
    // The title text is the key here, so the cases above must keep using the shared constants.
    // During a join, RateLimited leads to "Open paste-link" and CodeExpired to "Try again".
    if (joinRunning)
        notice.action = notice.title == serviceTitle || notice.title == updateTitle ? openPasteLink : tryAgain;
    return notice;
}

// Decides in a fixed order: transport failure, success status, error code in the body, then the
// bare status.
BrokerError BrokerExchangeResult::error() const
{
    if (failed || status == 0)
        return BrokerError::NetworkError;
    if (status >= 200 && status <= 299)
        return BrokerError::None;

    juce::var reply;
    // The code in the body is finer than the status and therefore goes first: a 503 with
    // "offer_pending" is OfferPending, a bare 503 is ServerError. An unknown code or unreadable
    // body falls through to the status.
    if (parseBoundedObject (body, reply) && reply.hasProperty ("error"))
    {
        const auto code = jsonProperty (reply["error"], "code");
        if (code == "rate_limited")
            return BrokerError::RateLimited;
        if (code == "code_invalid")
            return BrokerError::CodeInvalid;
        if (code == "code_not_found")
            return BrokerError::CodeNotFound;
        if (code == "code_expired")
            return BrokerError::CodeExpired;
        if (code == "code_already_used")
            return BrokerError::CodeAlreadyUsed;
        if (code == "offer_pending")
            return BrokerError::OfferPending;
        if (code == "payload_too_large")
            return BrokerError::PayloadTooLarge;
        if (code == "internal_error")
            return BrokerError::ServerError;
        if (code == "malformed_request" || code == "not_found")
            return BrokerError::ProtocolMismatch;
    }

    switch (status)
    {
        case 404:
            return BrokerError::CodeNotFound;
        case 409:
            return BrokerError::CodeAlreadyUsed;
        case 410:
            return BrokerError::CodeExpired;
        case 413:
            return BrokerError::PayloadTooLarge;
        case 429:
            return BrokerError::RateLimited;
        default:
            break;
    }
    // Catches the rest: a 400 or 426 becomes ProtocolMismatch, a 502 ServerError.
    return status < 500 ? BrokerError::ProtocolMismatch : BrokerError::ServerError;
}

bool BrokerExchangeResult::readV2Reply (juce::var& out) const
{
    if (failed || status < 200 || status > 299)
        return false;
    juce::var reply;
    // A missing approvalVersion converts to 0 and is refused like a wrong one. A 204 without a
    // body also ends here as false, so callers that accept 204 test the status themselves.
    if (! parseBoundedObject (body, reply) || (int) reply["approvalVersion"] != Broker::protocolVersion)
        return false;
    out = reply;
    return true;
}

HttpRequest makeBrokerRequest (const juce::String& origin, const juce::String& operation, const juce::var& body)
{
    auto base = origin;
    while (base.endsWithChar ('/'))
        base = base.dropLastCharacters (1);

    HttpRequest request;
    request.method = "POST";
    request.url = base + "/pair/v2/" + operation;
    // Serialised once on a single line; every retry then sends the same text.
    request.body = juce::JSON::toString (body, true);
    request.headers.set ("Content-Type", "application/json");
    return request;
}

juce::var makeBrokerBody (const juce::String& code, const juce::Identifier& name, const juce::var& value,
                          const juce::String& requestId)
{
    // The var returned at the end takes over this reference-counted object. An empty requestId is
    // left out of the body, not sent as an empty string.
    auto* object = new juce::DynamicObject();
    object->setProperty ("code", code);
    object->setProperty (name, value);
    if (requestId.isNotEmpty())
        object->setProperty ("requestId", requestId);
    return juce::var (object);
}

BrokerExchangeResult exchangeWithRetry (const HttpRequest& request, const HttpTransport& transport,
                                        BrokerRetryPolicy policy, const std::function<bool (int)>& wait,
                                        const std::function<double()>& jitter)
{
    BrokerExchangeResult result;
    // Makes at least one attempt whatever the policy says; a negative base delay counts as 0.
    const int attempts = std::max (1, policy.attempts);
    const std::int64_t base = std::max (0, policy.baseDelayMs);

    for (int i = 0; i < attempts; ++i)
    {
        HttpResponse response;
        // A missing transport counts as a failed call and takes the same path through retries and
        // waits.
        if (transport)
            response = transport (request);
        else
            response.failed = true;
        result.status = response.status;
        result.body = response.body;
        result.failed = response.failed;
        ++result.attempts;

        // Status 0 is not definite even with `failed` unset, in line with error(), which reports
        // it as NetworkError.
        const bool definite =
            ! response.failed && response.status >= 1 && response.status <= 499 && response.status != 429;
        if (definite ||
            (response.status == 503 && ! response.failed && classifiesOfferPending (response.status, response.body)))
            return result;
        // Leaves before the back-off, so the last failure is returned without a pointless wait.
        if (i == attempts - 1)
            return result;

        const double u = jitter ? juce::jlimit (0.0, 1.0, jitter()) : 0.5;
        // The window doubles per attempt up to the maximum. With the default policy the three gaps
        // have windows of 1000, 2000 and 4000 ms, and a jitter of 0.5 waits 500, 1000 and 2000 ms.
        // Capping the shift at 20 keeps the 64-bit value from overflowing at high attempt counts.
        const auto window = std::min<std::int64_t> (policy.maxDelayMs, base << std::min (i, 20));
        const int delay = (int) ((double) window * u);
        if (wait && ! wait (delay))
        {
            // Status and body of the last response stay in the result, so callers must look at
            // `aborted` before they interpret it.
            result.aborted = true;
            return result;
        }
    }
    return result;
}

juce::String jsonProperty (const juce::var& object, const juce::Identifier& name)
{
    if (! object.isObject() || ! object.hasProperty (name))
        return {};
    return object[name].toString();
}

bool isHexToken64 (const juce::String& text)
{
    if (text.length() != 64)
        return false;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (! ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
    return true;
}

void postBrokerCancel (const juce::String& origin, const juce::String& code, const juce::String& joinToken,
                       const juce::String& requestId, const HttpTransport& transport)
{
    // Calls the transport directly instead of exchangeWithRetry: one try and no wait, so it still
    // works for a job whose wait has already returned false.
    if (origin.isEmpty() || ! isHexToken64 (joinToken) || ! isHexToken64 (requestId) || ! transport)
        return;
    transport (makeBrokerRequest (origin, "cancel", makeBrokerBody (code, "joinToken", joinToken, requestId)));
}

// Seeds as srand48 does: the low 32 bits of the seed go above the fixed low word 0x330E. Seed 1
// gives the state 0x1330E.
BrokerJitter::BrokerJitter (std::uint64_t seed) noexcept : state (((seed << 16) | 0x330EULL) & lcgMask) {}

BrokerJitter BrokerJitter::fromClock() noexcept
{
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds> (std::chrono::steady_clock::now().time_since_epoch());
    return BrokerJitter ((std::uint64_t) micros.count());
}

double BrokerJitter::next() noexcept
{
    // The product may wrap at 64 bits without harm, since the mask keeps only the low 48. The
    // state is updated without a lock, so threads must not share a generator.
    state = (state * lcgMultiplier + lcgIncrement) & lcgMask;
    // Scales the top 32 bits of the state by 2^-32, which gives a value from 0 up to but not
    // including 1.
    return (double) (state >> 16) * (1.0 / 4294967296.0);
}

} // namespace kestrove::rewrite::engine
