/*
 * Checks the pairing client from request building to the notice a user sees, with no network and
 * no real waiting. The retry tests hand exchangeWithRetry a scripted transport plus callbacks for
 * waiting and jitter, so the replies, the back-off lengths and the moment of stopping are all
 * fixed by the test. The result of such an exchange carries the attempt count, the classified
 * error and the abort flag. Reply parsing, notices and the jitter sequence are tested directly, on
 * values filled in by hand.
 */
#include "engine/rtc/BrokerClient.h"

#include <gtest/gtest.h>

#include <deque>

namespace kestrove::rewrite::engine
{
namespace
{
/** Replays scripted replies in order and records every request. */
struct ScriptedTransport
{
    std::deque<HttpResponse> replies;
    std::vector<HttpRequest> sent;

    HttpTransport transport()
    {
        // The returned function captures this, so the ScriptedTransport must outlive every
        // exchange that uses it.
        return [this] (const HttpRequest& request)
        {
            // Recorded before the script is checked, so an attempt that finds no reply left still
            // counts as sent.
            sent.push_back (request);
            if (replies.empty())
            {
                // An exhausted script acts as a failed connection rather than an HTTP status. A
                // case with no replies therefore tests the network error path.
                HttpResponse none;
                none.failed = true;
                return none;
            }
            // Copied out before pop_front, which destroys the element that front() refers to.
            auto clientReply = replies.front();
            replies.pop_front();
            return clientReply;
        };
    }
};

HttpResponse clientReply (int status, const juce::String& body = {})
{
    HttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

// The share code's shape has its own table beside the session codes.
TEST (BrokerClient, TokenShape)
{
    // Sixteen digits four times make exactly 64 characters. The letters in them matter: the
    // upper-case check and the swap of a for g would change nothing in a string of decimal digits.
    const auto hex = juce::String::repeatedString ("0123456789abcdef", 4);
    EXPECT_TRUE (isHexToken64 (hex));
    EXPECT_FALSE (isHexToken64 (hex.toUpperCase()));
    EXPECT_FALSE (isHexToken64 (hex.dropLastCharacters (1)));
    EXPECT_FALSE (isHexToken64 (hex + "0"));
    EXPECT_FALSE (isHexToken64 (hex.replaceCharacter ('a', 'g')));
}

TEST (BrokerClient, RequestIsAJsonPostWithOneSlashBeforePair)
{
    // The base address ends in a slash on purpose, since joining it blindly to the path would give
    // two. The empty last argument of makeBrokerBody is the request id, which must then be left
    // out of the JSON instead of sent as an empty string.
    const auto request =
        makeBrokerRequest ("http://127.0.0.1:9/", "poll", makeBrokerBody ("quiet-azure-otter", "hostToken", "t", {}));
    EXPECT_EQ (request.url, "http://127.0.0.1:9/pair/v2/poll");
    EXPECT_EQ (request.method, "POST");
    EXPECT_EQ (request.headers["Content-Type"], "application/json");
    EXPECT_EQ (request.headers.size(), 1);
    const auto body = juce::JSON::parse (request.body);
    EXPECT_EQ (body["code"].toString(), "quiet-azure-otter");
    EXPECT_FALSE (body.hasProperty ("requestId"));
    EXPECT_TRUE (makeBrokerBody ("c", "joinToken", "j", "r").hasProperty ("requestId"));
}

TEST (BrokerClient, RetriesAndClassifiesReplies)
{
    struct Case
    {
        const char* name;
        std::vector<HttpResponse> replies;
        // Requests expected in total, the first one included, so 1 means the reply was final and
        // not retried.
        int attempts;
        BrokerError error;
    };
    const auto errorBody = [] (const char* code) { return juce::String ("{\"error\":{\"code\":\"") + code + "\"}}"; };
    // An error code in the body can override the status: a bare 503 is retried, but 503 with
    // offer_pending ends at once, and 404 becomes CodeExpired instead of CodeNotFound. The 200
    // that ends the "500 x4" script must stay unread, which proves the limit of four attempts. In
    // the last case, seventeen opening brackets keep the code from being read, so the bare 404
    // decides.
    const Case cases[] = {
        { "429 503 200", { clientReply (429), clientReply (503), clientReply (200, "{}") }, 3, BrokerError::None },
        { "500 x4",
          { clientReply (500), clientReply (500), clientReply (500), clientReply (500), clientReply (200) },
          4,
          BrokerError::ServerError },
        { "503 offer_pending",
          { clientReply (503, errorBody ("offer_pending")), clientReply (200) },
          1,
          BrokerError::OfferPending },
        { "404 code_expired", { clientReply (404, errorBody ("code_expired")) }, 1, BrokerError::CodeExpired },
        { "404 empty", { clientReply (404) }, 1, BrokerError::CodeNotFound },
        { "405", { clientReply (405) }, 1, BrokerError::ProtocolMismatch },
        { "302", { clientReply (302) }, 1, BrokerError::ProtocolMismatch },
        { "409", { clientReply (409) }, 1, BrokerError::CodeAlreadyUsed },
        { "410", { clientReply (410) }, 1, BrokerError::CodeExpired },
        { "413", { clientReply (413) }, 1, BrokerError::PayloadTooLarge },
        { "400 malformed_request",
          { clientReply (400, errorBody ("malformed_request")) },
          1,
          BrokerError::ProtocolMismatch },
        { "500 internal_error",
          { clientReply (500, errorBody ("internal_error")), clientReply (500), clientReply (500), clientReply (500) },
          4,
          BrokerError::ServerError },
        { "no connection x4", {}, 4, BrokerError::NetworkError },
        { "deep error body",
          { clientReply (404, juce::String::repeatedString ("[", 17) + errorBody ("code_expired")) },
          1,
          BrokerError::CodeNotFound },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedTransport scripted;
        scripted.replies.assign (c.replies.begin(), c.replies.end());
        std::vector<int> waits;
        // Returning true from the wait callback lets the next attempt go ahead. The fixed jitter
        // of 0.999 sits near the top of each window, giving waits of 999, 1998 and 3996 ms.
        const auto result = exchangeWithRetry (
            makeBrokerRequest ("http://b", "token", juce::var()), scripted.transport(), {},
            [&waits] (int ms)
            {
                waits.push_back (ms);
                return true;
            },
            [] { return 0.999; });
        EXPECT_EQ (result.attempts, c.attempts);
        EXPECT_EQ (result.error(), c.error);
        EXPECT_FALSE (result.aborted);
        // Back-off windows 0..1000, 0..2000, 0..4000 ms.
        const int windows[] = { 1000, 2000, 4000 };
        // Waits fall only between attempts, so four attempts make three waits. This must be an
        // ASSERT: with more waits than that, the loop below would read past the end of windows.
        ASSERT_EQ ((int) waits.size(), c.attempts - 1);
        for (size_t i = 0; i < waits.size(); ++i)
            EXPECT_EQ (waits[i], (int) (windows[i] * 0.999));
    }
}

TEST (BrokerClient, StopDuringSecondWaitAbortsAfterTwoAttempts)
{
    ScriptedTransport scripted;
    scripted.replies = { clientReply (503), clientReply (503), clientReply (503), clientReply (200) };
    int waits = 0;
    // The first wait returns true (1 < 2) and the second false (2 < 2), so the run is request,
    // wait, request, stopped wait. The last two replies are never fetched.
    const auto result = exchangeWithRetry (makeBrokerRequest ("http://b", "token", juce::var()), scripted.transport(),
                                           {}, [&waits] (int) { return ++waits < 2; }, {});
    EXPECT_TRUE (result.aborted);
    EXPECT_EQ (result.attempts, 2);
    EXPECT_EQ (scripted.sent.size(), 2u);
}

TEST (BrokerClient, ReadsOnlyVersionTwoReplies)
{
    // A readable reply needs status 200, a JSON object and approvalVersion 2. The padded reply
    // meets all three, but its 262144 filler characters plus 30 of JSON around them make it too
    // long, so size alone rejects it.
    const std::pair<HttpResponse, bool> cases[] = {
        { clientReply (200, "{\"approvalVersion\":2,\"joinToken\":\"x\"}"), true },
        { clientReply (200, "{\"approvalVersion\":1,\"joinToken\":\"x\"}"), false },
        { clientReply (200, "{\"joinToken\":\"x\"}"), false },
        { clientReply (200, "[2]"), false },
        { clientReply (200, "not json"), false },
        { clientReply (404, "{\"approvalVersion\":2}"), false },
        { clientReply (200, "{\"approvalVersion\":2,\"pad\":\"" + juce::String::repeatedString ("x", 262144) + "\"}"),
          false },
    };
    for (const auto& [response, readable] : cases)
    {
        BrokerExchangeResult result;
        result.status = response.status;
        result.body = response.body;
        juce::var out;
        EXPECT_EQ (result.readV2Reply (out), readable) << response.body.substring (0, 60);
    }
}

TEST (BrokerClient, NoticePerError)
{
    struct Case
    {
        BrokerError error;
        bool joining;
        const char* title;
        const char* action;
    };
    // The joining flag picks the action, because a host can't use the buttons offered to someone
    // entering a code. CodeExpired is listed twice since it also changes the title. The value 99
    // matches no enumerator and must still produce a usable notice.
    const Case cases[] = {
        { BrokerError::None, false, "", "" },
        { BrokerError::Aborted, true, "", "" },
        { BrokerError::NotConfigured, true, "Can't reach the pairing service", "Open paste-link" },
        { BrokerError::NetworkError, false, "Can't reach the pairing service", "" },
        { BrokerError::ServerError, true, "Can't reach the pairing service", "Open paste-link" },
        { BrokerError::RateLimited, true, "Can't reach the pairing service", "Open paste-link" },
        { BrokerError::MalformedResponse, true, "Can't reach the pairing service", "Open paste-link" },
        { BrokerError::ProtocolMismatch, true, "Pairing service needs an update", "Open paste-link" },
        { BrokerError::CodeInvalid, true, "Couldn't pair", "Try again" },
        { BrokerError::CodeNotFound, true, "Couldn't pair", "Try again" },
        { BrokerError::CodeAlreadyUsed, true, "Couldn't pair", "Try again" },
        { BrokerError::CodeExpired, true, "Couldn't pair", "Try again" },
        { BrokerError::CodeExpired, false, "Invite expired", "Send a new code" },
        { BrokerError::OfferPending, true, "The host hasn't opened a spot yet", "Try again" },
        { BrokerError::PayloadTooLarge, true, "Couldn't pair", "Try again" },
        { (BrokerError) 99, false, "Couldn't pair", "" },
    };
    for (const auto& c : cases)
    {
        const auto notice = brokerNoticeFor (c.error, c.joining);
        SCOPED_TRACE (brokerErrorName (c.error));
        EXPECT_EQ (notice.title, c.title);
        EXPECT_EQ (notice.action, c.action);
        // Title and sentence are empty together or filled together, so no notice appears without
        // its explanation.
        EXPECT_EQ (notice.sentence.isEmpty(), juce::String (c.title).isEmpty());
    }
    EXPECT_EQ (brokerNoticeFor (BrokerError::CodeInvalid, true).sentence,
               "That code doesn't look right. Codes are three words, like quiet-azure-otter.");
    EXPECT_EQ (brokerErrorName ((BrokerError) 14), "Unknown");
}

TEST (BrokerClient, JitterIsTheDrand48Sequence)
{
    // Seeded as srand48(1); each value keeps the state's upper 32 bits: (state >> 16) x 2^-32.
    BrokerJitter jitter (1);
    // About 0.0416, then 0.4545 on the next call, so the order of the two calls matters. The
    // comparison is tight enough to fail if the lower 16 bits of the state were kept too.
    EXPECT_DOUBLE_EQ (jitter.next(), 178800969.0 / 4294967296.0);
    EXPECT_DOUBLE_EQ (jitter.next(), 1952030186.0 / 4294967296.0);
}

} // namespace
} // namespace kestrove::rewrite::engine
