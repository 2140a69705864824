/*
 * Runs the host and joiner sides of a pairing through the broker as blocking loops on the caller's
 * thread. The host job mints a code unless it has a live one, parks its offer and polls, sending
 * the local decision on a join request between polls. The joiner fetches a token, asks for
 * admission and repeats "join" until the offer arrives; its outcome then feeds
 * runBrokerAnswerSubmit. Clock, wait, jitter and transport come from the BrokerJobContext, and a
 * wait that returns false ends the job as Aborted. Runs share nothing but the decision object
 * handed out with each join request.
 */
#include "engine/rtc/BrokerExchanges.h"

#include "engine/foundation/FileHelpers.h"

#include <algorithm>

namespace kestrove::rewrite::engine
{
namespace
{
constexpr int noContent = 204;
constexpr int upgradeRequired = 426;
constexpr const char* predatesRevoke = " (the broker predates /pair/revoke; the code ages out instead)";

bool isValidLifetime (int seconds) noexcept
{
    // The longest lifetime, 1800 s, equals Broker::maxCodeSpanMs. A longer one added here would be
    // minted and then refused as malformed unless that limit grows too.
    return seconds == 300 || seconds == 900 || seconds == 1800;
}

// The broker limits count UTF-8 bytes, not characters: an "é" takes two.
int utf8Size (const juce::String& text)
{
    return (int) text.getNumBytesAsUTF8();
}

std::int64_t int64Of (const juce::var& reply, const char* name)
{
    return getJsonInt64 (reply, name);
}

/** A refusal: 426 is a protocol mismatch, a 2xx with the wrong content a malformed reply. */
BrokerError refusalOf (const BrokerExchangeResult& result)
{
    // Tested ahead of error(), where an error code in the body would win over the status.
    if (! result.failed && result.status == upgradeRequired)
        return BrokerError::ProtocolMismatch;
    const auto error = result.error();
    // Callers come here after rejecting a reply, so None cannot mean success.
    return error == BrokerError::None ? BrokerError::MalformedResponse : error;
}

BrokerExchangeResult exchange (const BrokerJobContext& context, const juce::String& operation, const juce::var& body,
                               BrokerRetryPolicy policy = {})
{
    return exchangeWithRetry (makeBrokerRequest (context.origin, operation, body), context.transport, policy,
                              context.wait, context.jitter);
}

// For the poll loop, which does its own pacing and failure counting. With one attempt
// exchangeWithRetry never reaches its wait, so the result is never `aborted`.
BrokerExchangeResult singleCall (const BrokerJobContext& context, const juce::String& operation, const juce::var& body)
{
    BrokerRetryPolicy once;
    once.attempts = 1;
    return exchange (context, operation, body, once);
}

juce::var jsonObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    // Owned by the var returned below.
    auto* made = new juce::DynamicObject();
    for (const auto& [name, value] : properties)
        made->setProperty (name, value);
    return juce::var (made);
}

std::int64_t brokerNowMs (const BrokerJobContext& context)
{
    return context.monotonicMs();
}

/** Mints a code; None with code, token and deadline filled. */
BrokerError mintCode (const BrokerJobContext& context, const BrokerHostJob& job, BrokerHostOutcome& outcome,
                      juce::String& code, juce::String& token, std::int64_t& deadline)
{
    // Taken before the request, so the code's remaining span is counted from a moment no later
    // than the broker's own stamp and the local deadline errs on the early side. With t0 = 1000,
    // serverNow = 50000 and expiresAt = 350000 the deadline is 301000 on the local monotonic
    // clock.
    const auto t0 = brokerNowMs (context);
    const auto result =
        exchange (context, "host-token",
                  jsonObject ({ { "inviteVersion", Broker::inviteVersion }, { "ttlSeconds", job.lifetimeSeconds } }));
    outcome.attempts += result.attempts;
    if (result.aborted)
        return BrokerError::Aborted;

    juce::var reply;
    if (! result.readV2Reply (reply) || (int) reply["inviteVersion"] != Broker::inviteVersion)
    {
        // No code exists yet, so a 404 cannot mean an unknown code; like a 426, or a 200 without
        // the expected versions, it is taken as a broker that speaks another protocol.
        if (! result.failed && (result.status == 404 || result.status == upgradeRequired || result.status == 200))
            return BrokerError::ProtocolMismatch;
        return refusalOf (result);
    }

    code = jsonProperty (reply, "code");
    token = jsonProperty (reply, "hostToken");
    const auto serverNow = int64Of (reply, "serverNow");
    const auto expiresAt = int64Of (reply, "expiresAt");
    const auto t = brokerNowMs (context);
    deadline = 0;
    // The order is checked before the span is used, and the span must be within the limit and not
    // already used up by the exchange. Otherwise the deadline stays 0 and the test below refuses
    // the reply.
    if (serverNow >= 1 && t >= t0 && serverNow < expiresAt && expiresAt - serverNow <= Broker::maxCodeSpanMs &&
        t0 + (expiresAt - serverNow) > t)
        deadline = t0 + (expiresAt - serverNow);
    if (! isPlausibleShareCode (code) || ! isHexToken64 (token) || t >= deadline)
        return BrokerError::MalformedResponse;
    return BrokerError::None;
}

/** Sends a decided request's decision; None to go on polling. */
BrokerError sendDecision (const BrokerJobContext& context, const juce::String& code, const juce::String& token,
                          juce::String& pendingId, std::shared_ptr<BrokerApprovalDecision>& decision,
                          juce::String& admittedId, BrokerHostOutcome& outcome)
{
    // Read once, so that the flag sent and the admission recorded below agree even if the value
    // changes during the exchange. Positive approves, negative refuses; the caller has excluded 0,
    // which means undecided.
    const int value = decision->value.load();
    auto body = makeBrokerBody (code, "hostToken", token, pendingId);
    body.getDynamicObject()->setProperty ("approve", value > 0);
    const auto result = exchange (context, "decision", body);
    outcome.attempts += result.attempts;
    if (result.aborted)
        return BrokerError::Aborted;
    // A 404 is not an error here: the decision is dropped, nobody is admitted and polling goes on.
    if (! result.failed && (result.status == noContent || result.status == 404))
    {
        // Only an approval the broker confirmed with 204 is recorded; the host loop accepts an
        // answer for no other id.
        if (result.status == noContent && value > 0)
            admittedId = pendingId;
        // Keeps the decision from being sent twice. pendingId stays, so the same request in a
        // later poll is not announced again.
        decision.reset();
        return BrokerError::None;
    }
    return refusalOf (result);
}
/** The wait between two polls. A decision the host takes meanwhile goes to the broker at once: the joiner is
    waiting for it, and the polls keep their pace whatever the decision. None to poll again. */
BrokerError waitForNextPoll (const BrokerJobContext& context, const juce::String& code, const juce::String& token,
                             juce::String& pendingId, std::shared_ptr<BrokerApprovalDecision>& decision,
                             juce::String& admittedId, BrokerHostOutcome& outcome)
{
    int waited = 0;
    for (;;)
    {
        // Looked at before each slice and once more after the last, so a decision made during the
        // final slice goes out before the next poll.
        if (decision != nullptr && decision->value.load() != 0)
            if (const auto sent = sendDecision (context, code, token, pendingId, decision, admittedId, outcome);
                sent != BrokerError::None)
                return sent;
        // Without a wait function there is no pause at all; a decision already taken has still
        // been sent by then.
        if (! context.wait || waited >= Broker::pollIntervalMs)
            return BrokerError::None;
        // Counted in the slices asked for, not on a clock: the wait is the job's, which a test may replace.
        const int left = Broker::pollIntervalMs - waited;
        // Short slices are needed only while a request is undecided. Otherwise, or once the
        // decision is sent, the rest of the interval is one wait.
        const int slice = decision != nullptr ? std::min (left, Broker::decisionLookMs) : left;
        if (! context.wait (slice))
            return BrokerError::Aborted;
        waited += slice;
    }
}
} // namespace

BrokerHostOutcome runBrokerHostExchange (const BrokerJobContext& context, const BrokerHostJob& job)
{
    BrokerHostOutcome outcome;
    // Returns the outcome as filled so far, so an error still carries the attempts made and any
    // code obtained.
    auto finish = [&outcome] (BrokerError error)
    {
        outcome.error = error;
        return outcome;
    };

    // These three checks come before any traffic; a job that fails one has not contacted the
    // broker.
    if (context.origin.isEmpty())
        return finish (BrokerError::NotConfigured);
    if (job.offerSDP.isEmpty() || utf8Size (job.offerSDP) > Broker::maxSdpBytes)
        return finish (BrokerError::PayloadTooLarge);
    if (! isValidLifetime (job.lifetimeSeconds))
        return finish (BrokerError::MalformedResponse);

    // A live code is parked again with its own token and deadline, without minting. Carrying the
    // deadline over means that a repark cannot lengthen the code's life.
    const bool reparking = job.liveCode.isNotEmpty();
    std::int64_t deadline = reparking ? job.deadlineMs : 0;
    juce::String code = job.liveCode;
    juce::String token = job.hostToken;
    if (! reparking)
        if (const auto minted = mintCode (context, job, outcome, code, token, deadline); minted != BrokerError::None)
            return finish (minted);
    outcome.code = code;

    // Park the offer.
    const auto t1 = brokerNowMs (context);
    auto hostBody = jsonObject ({ { "approvalVersion", Broker::protocolVersion },
                                  { "offerSDP", job.offerSDP },
                                  { "inviteVersion", Broker::inviteVersion },
                                  { "code", code },
                                  { "hostToken", token } });
    // A newly minted code names the one it replaces. By now `token` belongs to the new code, while
    // job.hostToken is still the token of the previous one.
    if (! reparking && isPlausibleShareCode (job.previousCode))
    {
        hostBody.getDynamicObject()->setProperty ("previousCode", job.previousCode);
        hostBody.getDynamicObject()->setProperty ("previousHostToken", job.hostToken);
    }
    const auto parked = exchange (context, "host", hostBody);
    outcome.attempts += parked.attempts;
    if (parked.aborted)
        return finish (BrokerError::Aborted);
    juce::var reply;
    if (! parked.readV2Reply (reply))
        return finish (refusalOf (parked));
    if ((int) reply["inviteVersion"] != Broker::inviteVersion)
        return finish (BrokerError::ProtocolMismatch);

    // Set before the remaining checks, so a caller who gets MalformedResponse from them can still
    // tell that the broker accepted the offer.
    outcome.published = true;
    const auto serverNow = int64Of (reply, "serverNow");
    const auto expiresAt = int64Of (reply, "expiresAt");
    outcome.expiresAtMs = expiresAt;
    const auto t = brokerNowMs (context);
    // Converts the expiry as mintCode does, counting from t1. If the times are implausible it
    // stays 0, and so does the poll deadline, which the check below refuses.
    std::int64_t localExpiry = 0;
    if (serverNow >= 1 && serverNow <= expiresAt && t >= t1 && expiresAt - serverNow <= Broker::maxCodeSpanMs &&
        t1 + (expiresAt - serverNow) > t)
        localExpiry = t1 + (expiresAt - serverNow);
    std::int64_t pollDeadline = localExpiry;
    // The earlier limit wins: a mint deadline of 301000 and a park expiry of 305000 give 301000.
    if (localExpiry > 0 && deadline > 0)
        pollDeadline = std::min (localExpiry, deadline);
    outcome.deadlineMs = pollDeadline;
    // The reply has to echo the code and token that were sent.
    if (jsonProperty (reply, "code") != code || jsonProperty (reply, "hostToken") != token || t >= pollDeadline)
        return finish (BrokerError::MalformedResponse);

    // Runs on this thread before the first poll. Of the two times, expiresAt is on the broker's
    // clock and pollDeadline on the local monotonic one.
    if (job.onPark)
        job.onPark ({ code, token, expiresAt, pollDeadline });

    // Poll until an answer, a repark, an error or the deadline.
    juce::String pendingId, admittedId;
    // Shared with the receiver of onJoinRequest, which sets the atomic value while this loop looks
    // at it between polls.
    std::shared_ptr<BrokerApprovalDecision> decision;
    int failures = 0;
    for (;;)
    {
        if (brokerNowMs (context) >= pollDeadline)
            return finish (BrokerError::CodeExpired);

        const auto polled = singleCall (context, "poll", makeBrokerBody (code, "hostToken", token, {}));
        outcome.attempts += polled.attempts;
        juce::var round;
        // A 204 means nothing new. Like any readable reply it resets the count, so only
        // consecutive failures add up to the limit.
        if (! polled.failed && polled.status == noContent)
            failures = 0;
        else if (polled.readV2Reply (round))
        {
            failures = 0;
            // Ends the run without an error; parking again takes a new run with liveCode set.
            if ((bool) round["repark"])
            {
                outcome.repark = true;
                return finish (BrokerError::None);
            }
            const auto answer = jsonProperty (round, "answerSDP");
            const auto requestId = jsonProperty (round, "requestId");
            if (answer.isNotEmpty())
            {
                // An answer counts only from the joiner approved here. Before a confirmed approval
                // admittedId is empty, so any answer is refused.
                if (admittedId.isEmpty() || requestId != admittedId || utf8Size (answer) > Broker::maxSdpBytes)
                    return finish (BrokerError::MalformedResponse);
                outcome.answerSDP = answer;
                outcome.joinerName = jsonProperty (round, "joinerName");
                outcome.requestId = requestId;
                outcome.approvedAtBroker = true;
                return finish (BrokerError::None);
            }
            // Successive polls can repeat the same request; comparing with pendingId announces it
            // once.
            if (isHexToken64 (requestId) && requestId != pendingId)
            {
                pendingId = requestId;
                BrokerApprovalRequest request;
                request.requestId = requestId;
                request.joinerName = jsonProperty (round, "joinerName");
                // Name and proof are optional: an overlong name or malformed proof is left empty
                // and the request still goes to the host.
                if (utf8Size (request.joinerName) > Broker::maxJoinerNameBytes)
                    request.joinerName.clear();
                if (const auto proof = jsonProperty (round, "joinerProof"); isHexToken64 (proof))
                    request.joinerProof = proof;
                request.expiresAtMs = int64Of (round, "expiresAt");
                const auto brokerNow = int64Of (round, "serverNow");
                // Moves the expiry from the broker's clock to the local wall clock. With serverNow
                // = 100000, expiresAt = 160000 and a local time of 103000 it becomes 163000, still
                // 60 s ahead. Outside the allowed order or span the broker's value stays as it is.
                if (brokerNow >= 1 && brokerNow <= request.expiresAtMs &&
                    request.expiresAtMs - brokerNow <= Broker::maxRequestSpanMs)
                    request.expiresAtMs += context.wallClockMs() - brokerNow;
                // A fresh object for each request, so a late decision on an earlier one cannot be
                // sent for this id.
                decision = std::make_shared<BrokerApprovalDecision>();
                if (job.onJoinRequest)
                    job.onJoinRequest (request, decision);
            }
        }
        else
        {
            // Uses the same rule as exchangeWithRetry: a definite refusal, or a 2xx that cannot be
            // read, ends the job at once, while transport failures, 429 and 5xx are tolerated
            // until pollFailureLimit in a row.
            const bool definite = ! polled.failed && polled.status >= 1 && polled.status <= 499 && polled.status != 429;
            if (definite || ++failures >= Broker::pollFailureLimit)
                return finish (refusalOf (polled));
        }

        if (const auto waited = waitForNextPoll (context, code, token, pendingId, decision, admittedId, outcome);
            waited != BrokerError::None)
            return finish (waited);
    }
}

BrokerRedeemOutcome runBrokerRedeem (const BrokerJobContext& context, const juce::String& code,
                                     const juce::String& joinerName, const juce::String& joinerProof)
{
    BrokerRedeemOutcome outcome;
    if (context.origin.isEmpty())
        return outcome;
    if (! isPlausibleShareCode (code))
    {
        outcome.error = BrokerError::CodeInvalid;
        return outcome;
    }

    // `cancel` is set where the joiner gives up while its request may still be open at the broker.
    // Before a request id is known, postBrokerCancel sends nothing.
    auto fail = [&] (BrokerError error, bool cancel)
    {
        outcome.error = error;
        if (cancel)
            postBrokerCancel (context.origin, code, outcome.joinToken, outcome.requestId, context.transport);
        return outcome;
    };

    const auto token = exchange (context, "token", juce::var (new juce::DynamicObject()));
    outcome.attempts += token.attempts;
    if (token.aborted)
        return fail (BrokerError::Aborted, false);
    juce::var reply;
    if (! token.readV2Reply (reply) || ! isHexToken64 (jsonProperty (reply, "joinToken")))
        return fail (refusalOf (token), false);
    outcome.joinToken = jsonProperty (reply, "joinToken");

    // The waiting limit starts once the token is in hand, so fetching it does not use up the
    // joiner's time.
    const auto t0 = brokerNowMs (context);
    for (;;)
    {
        // An empty request id selects "request"; once the broker has issued one, later rounds send
        // "join" with it. The first reply may already hold the offer.
        const bool asking = outcome.requestId.isEmpty();
        juce::var body;
        if (asking)
        {
            body = jsonObject ({ { "code", code } });
            // A name that is too long is left out, not cut, and a malformed proof likewise;
            // neither stops the join.
            if (utf8Size (joinerName) <= Broker::maxJoinerNameBytes)
                body.getDynamicObject()->setProperty ("joinerName", joinerName);
            if (isHexToken64 (joinerProof))
                body.getDynamicObject()->setProperty ("joinerProof", joinerProof);
            body.getDynamicObject()->setProperty ("joinToken", outcome.joinToken);
        }
        else
            body = makeBrokerBody (code, "joinToken", outcome.joinToken, outcome.requestId);

        const auto result = exchange (context, asking ? "request" : "join", body);
        outcome.attempts += result.attempts;
        if (result.aborted)
            return fail (BrokerError::Aborted, true);
        if (! result.readV2Reply (reply))
            return fail (refusalOf (result), false);

        if (asking && reply.hasProperty ("joinToken"))
        {
            if (jsonProperty (reply, "joinToken") != outcome.joinToken)
                return fail (BrokerError::MalformedResponse, false);
            outcome.requestId = jsonProperty (reply, "requestId");
            if (! isHexToken64 (outcome.requestId))
            {
                // Cleared so that the outcome never carries a malformed id to a later call.
                outcome.requestId.clear();
                return fail (BrokerError::MalformedResponse, false);
            }
        }

        const auto offer = jsonProperty (reply, "offerSDP");
        if (offer.isEmpty())
        {
            // Tested only after a reply without an offer, so an offer that arrives late is still
            // taken.
            if (brokerNowMs (context) - t0 > Broker::joinWaitLimitMs)
                return fail (BrokerError::OfferPending, true);
            if (context.wait && ! context.wait (Broker::joinPollIntervalMs))
                return fail (BrokerError::Aborted, true);
            continue;
        }

        // The offer needs a request id already in hand. An id in the reply is optional, but if
        // present it must be the same one.
        if (! isHexToken64 (outcome.requestId) || outcome.joinToken.isEmpty() ||
            (reply.hasProperty ("requestId") && jsonProperty (reply, "requestId") != outcome.requestId) ||
            utf8Size (offer) > Broker::maxSdpBytes)
            return fail (BrokerError::MalformedResponse, true);
        outcome.offerSDP = offer;
        outcome.error = BrokerError::None;
        return outcome;
    }
}

BrokerError runBrokerAnswerSubmit (const BrokerJobContext& context, const juce::String& code,
                                   const BrokerRedeemOutcome& redeem, const juce::String& answerSDP)
{
    if (context.origin.isEmpty())
        return BrokerError::NotConfigured;
    // Both tokens come from a successful runBrokerRedeem; without them nothing is sent.
    if (! isPlausibleShareCode (code) || ! isHexToken64 (redeem.joinToken) || ! isHexToken64 (redeem.requestId))
        return BrokerError::ProtocolMismatch;
    if (answerSDP.isEmpty() || utf8Size (answerSDP) > Broker::maxSdpBytes)
        return BrokerError::PayloadTooLarge;

    // The same "join" operation that polled for the offer, now with the answer added.
    auto body = makeBrokerBody (code, "joinToken", redeem.joinToken, redeem.requestId);
    body.getDynamicObject()->setProperty ("answerSDP", answerSDP);
    const auto result = exchange (context, "join", body);
    if (result.aborted)
        return BrokerError::Aborted;
    juce::var reply;
    // Only a JSON boolean true counts. A 2xx with the text "true" or the number 1 ends as
    // MalformedResponse through refusalOf.
    if (result.readV2Reply (reply) && reply["accepted"].isBool() && (bool) reply["accepted"])
        return BrokerError::None;
    return refusalOf (result);
}

// Returns text, not an error value: the error's name, "None" on success, with an explanation added
// for a protocol mismatch.
juce::String runBrokerRevoke (const BrokerJobContext& context, const juce::String& code, const juce::String& hostToken,
                              int attempts)
{
    if (! isHexToken64 (hostToken))
        return brokerErrorName (BrokerError::NotConfigured);

    BrokerRetryPolicy policy;
    // A count below 1 still makes one attempt, because exchangeWithRetry raises it.
    policy.attempts = attempts;
    const auto result = exchange (context, "revoke", makeBrokerBody (code, "hostToken", hostToken, {}), policy);
    if (result.aborted)
        return brokerErrorName (BrokerError::Aborted);
    if (! result.failed && result.status == noContent)
        return brokerErrorName (BrokerError::None);
    const auto error = result.error();
    // A 404 with the code "not_found" lands here, while a bare 404 is reported as CodeNotFound.
    if ((! result.failed && result.status == upgradeRequired) || error == BrokerError::ProtocolMismatch)
        return brokerErrorName (BrokerError::ProtocolMismatch) + predatesRevoke;
    // Success is a 204 alone, so any other 2xx is reported as malformed.
    if (error == BrokerError::None)
        return brokerErrorName (BrokerError::MalformedResponse);
    return brokerErrorName (error);
}

} // namespace kestrove::rewrite::engine
