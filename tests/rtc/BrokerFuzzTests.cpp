// The broker exchanges fed mutated replies: every conversation ends, within its budgets, with a result whose
// fields hold their limits.

#include "engine/rtc/BrokerExchanges.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::engine
{
namespace
{
// Thirty-two repeats of a two-digit pair make the 64 hex digits of a token or request id. The
// three values differ, so swapping one for another keeps the form and changes only the identity.
const juce::String hexA = juce::String::repeatedString ("a1", 32);
const juce::String hexB = juce::String::repeatedString ("b2", 32);
const juce::String hexC = juce::String::repeatedString ("c3", 32);

/** A well-formed reply for each operation of one host and one joiner conversation. */
HttpResponse goodReply (const juce::String& op)
{
    // Milliseconds. The first matches the fixed wall clock of the test, the second lies 900 000 ms
    // (15 minutes) after it and bounds the code, and the third lies 60 000 ms after it and bounds
    // one join request.
    const juce::String now = "1700000000000", later = "1700000900000", soon = "1700000060000";
    HttpResponse r;
    r.status = 200;
    // Both operations get the same fields. An operation named in none of the branches, such as a
    // decision or a cancel, falls through to an empty 204.
    if (op == "host-token" || op == "host")
        r.body = R"({"approvalVersion":2,"inviteVersion":1,"code":"quiet-azure-otter","hostToken":")" + hexA +
                 R"(","serverNow":)" + now + R"(,"expiresAt":)" + later + "}";
    else if (op == "poll")
        r.body = R"({"approvalVersion":2,"requestId":")" + hexC + R"(","joinerName":"B","expiresAt":)" + soon +
                 R"(,"serverNow":)" + now + "}";
    else if (op == "token")
        r.body = R"({"approvalVersion":2,"joinToken":")" + hexB + "\"}";
    else if (op == "request")
        r.body = R"({"approvalVersion":2,"joinToken":")" + hexB + R"(","requestId":")" + hexC + "\"}";
    else if (op == "join")
        r.body = R"({"approvalVersion":2,"offerSDP":"v=0","requestId":")" + hexC + R"(","accepted":true})";
    else
        r.status = 204;
    return r;
}

/** One mutation of a reply, chosen by the generator. */
HttpResponse mutate (HttpResponse reply, juce::Random& random)
{
    // The reply came in by value, so this reference edits the local copy that is returned.
    auto& body = reply.body;
    // The draw is 0 to 9, so the default branch stands for 9 alone and each kind of mutation is
    // equally likely. The text replacements change nothing in a reply that lacks the text they
    // look for.
    switch (random.nextInt (10))
    {
        // 0 to 599, which includes values below 100 that are not HTTP status codes at all.
        case 0:
            reply.status = random.nextInt (600);
            break;
        case 1:
            // The added 1 lets the cut fall anywhere from an empty body to the full, unchanged
            // one.
            body = body.substring (0, random.nextInt (body.length() + 1));
            break;
        case 2:
            // A 204 reply has no body, and nextInt needs a range above zero.
            if (body.isNotEmpty())
            {
                const int at = random.nextInt (body.length());
                body = body.substring (0, at) + juce::String::charToString ((juce::juce_wchar) random.nextInt (128)) +
                       body.substring (at + 1);
            }
            break;
        case 3:
            // Turns the version 2 into 1 and also alters the digits of hexB, which stays valid hex
            // but is now a different token from the one in unmutated replies.
            body = body.replace ("2", "1");
            break;
        case 4:
            // The request id stays well formed but no longer names the request the conversation is
            // about.
            body = body.replace (hexC, hexA);
            break;
        case 5:
            body = body.replace ("\"v=0\"", "\"" + juce::String::repeatedString ("x", 16385) + "\"");
            break;
        case 6:
            body = juce::String::repeatedString ("[", 20) + body;
            break;
        case 7:
            // Each timestamp begins with these digits, so every time in the reply becomes
            // negative.
            body = body.replace ("1700000", "-1700000");
            break;
        case 8:
            // Only the poll reply holds this name. Its 300 bytes exceed the 256 that the join
            // request callback checks for.
            body = body.replace ("\"B\"", "\"" + juce::String::repeatedString ("n", 300) + "\"");
            break;
        default:
            // The status and body stay as they were, so half of these draws return the reply
            // untouched.
            reply.failed = random.nextBool();
            break;
    }
    return reply;
}

TEST (BrokerFuzz, MutatedRepliesEndEveryConversationWithinItsLimits)
{
    // The fixed seed makes each run draw the same sequence. The generator carries on from round to
    // round, so a failing round can be replayed only by running the ones before it.
    juce::Random random (20261214);
    for (int round = 0; round < 300; ++round)
    {
        // Time is simulated and starts anew each round: a wait moves the clock by its length and
        // returns at once, so 900 s of polling costs no real time. The host and the joiner of a
        // round share this clock and the call count.
        std::int64_t clock = 1000;
        int calls = 0;
        BrokerJobContext context;
        context.origin = "http://127.0.0.1:9";
        context.transport = [&] (const HttpRequest& request)
        {
            ++calls;
            // The operation is the last segment of the path, which picks the reply to start from.
            const auto op = request.url.fromLastOccurrenceOf ("/", false, false);
            auto reply = goodReply (op);
            // One reply in three goes through mutate, so many conversations get past their first
            // steps before they meet a bad reply.
            return random.nextInt (3) == 0 ? mutate (reply, random) : reply;
        };
        context.wait = [&] (int ms)
        {
            clock += ms;
            return true;
        };
        context.jitter = [] { return 0.5; };
        context.monotonicMs = [&] { return clock; };
        context.wallClockMs = [] { return (std::int64_t) 1700000000000; };

        BrokerHostJob host;
        host.offerSDP = "v=0";
        host.onJoinRequest = [&] (const BrokerApprovalRequest& request, std::shared_ptr<BrokerApprovalDecision> d)
        {
            EXPECT_LE (request.joinerName.getNumBytesAsUTF8(), 256u);
            // The decision is stored before the callback returns, with 1 to admit the joiner and
            // -1 as the other choice.
            d->value.store (random.nextBool() ? 1 : -1);
        };
        const auto hosted = runBrokerHostExchange (context, host);
        // The comparison takes Aborted as the highest value of the enum, so an error value added
        // after it would need this bound moved.
        EXPECT_LE ((int) hosted.error, (int) BrokerError::Aborted);
        EXPECT_LE (hosted.answerSDP.getNumBytesAsUTF8(), (size_t) Broker::maxSdpBytes);

        const auto joined = runBrokerRedeem (context, "quiet-azure-otter", "B");
        EXPECT_LE ((int) joined.error, (int) BrokerError::Aborted);
        // The fields are checked only on success, where a caller would go on to use them for the
        // answer.
        if (joined.error == BrokerError::None)
        {
            EXPECT_TRUE (isHexToken64 (joined.joinToken));
            EXPECT_TRUE (isHexToken64 (joined.requestId));
            EXPECT_TRUE (joined.offerSDP.isNotEmpty());
            EXPECT_LE (joined.offerSDP.getNumBytesAsUTF8(), (size_t) Broker::maxSdpBytes);
        }
        // The host polls at most until its 900 s code ends; the joiner at most 150 s plus its retries.
        EXPECT_LT (calls, 3000) << "round " << round;
    }
}

} // namespace
} // namespace kestrove::rewrite::engine
