// The broker exchanges against the stand-in broker of tools/broker: the host and the joiner meet, and each
// scripted fault ends the exchange the way the flows expect.

#include "engine/rtc/BrokerExchanges.h"
#include "support/BrokerStandIn.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace kestrove::rewrite::engine
{
namespace
{
using testing::BrokerStandIn;

// Three complete SDP lines with their CRLF endings. The tests compare this text exactly, both in
// the request that reaches the broker and in the offer the joiner gets back, so a changed line
// ending would show.
const juce::String fullOffer = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n";

/** A stand-in on a fresh state file, and job contexts whose monotonic clock runs only when a job waits: a wait of
    d ms moves it d ms and yields briefly, so minutes of polling pass in moments. */
class BrokerStandInTest : public ::testing::Test
{
protected:
    // The state file lies in the temporary folder, so this relies on folder being declared, and
    // therefore constructed, before broker.
    BrokerStandInTest() : broker (folder.path().getChildFile ("broker.sqlite")) {}

    // A fatal failure in SetUp keeps the test body from running, so no test talks to a broker that
    // did not start.
    void SetUp() override { ASSERT_TRUE (broker.ready()); }

    // Every context made here moves the same clockMs. When a host and a joiner run side by side, a
    // 1000 ms wait in each moves the time both of them see by 2000 ms. The optional stop is copied
    // into the wait, and without one the wait returns true.
    BrokerJobContext context (std::function<bool()> stop = {})
    {
        BrokerJobContext c;
        c.origin = broker.origin();
        c.transport = makeJuceUrlTransport (Broker::connectTimeoutMs, {}, LoopbackHttp::allowed);
        // The stop is asked twice. Before the step it leaves the clock untouched for a job already
        // stopped, and after the sleep it ends this wait rather than the next one when the stop
        // came in between.
        c.wait = [this, stop] (int ms)
        {
            if (stop && stop())
                return false;
            clockMs += ms;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
            return ! (stop && stop());
        };
        // Without jitter the waits have exact lengths, which the tests that count requests over a
        // span of time depend on.
        c.jitter = [] { return 0.0; };
        c.monotonicMs = [this] { return clockMs.load(); };
        // The wall clock stays real while the monotonic one is simulated, so a test can compare an
        // expiry time with the current time.
        c.wallClockMs = [] { return juce::Time::currentTimeMillis(); };
        return c;
    }

    // The exchange calls onPark on whichever thread runs it, often not the thread of the test, so
    // the parked values are stored under the mutex. The job holds a pointer to the fixture and
    // must not outlive it.
    BrokerHostJob hostJob()
    {
        BrokerHostJob job;
        job.offerSDP = fullOffer;
        job.onPark = [this] (const BrokerPark& park)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            parked = park;
        };
        return job;
    }

    /** Parks an offer and stops at the first poll wait: the code stays live and undecided. */
    BrokerError parkOnly()
    {
        // This replacement wait neither sleeps nor touches clockMs, so parking costs no simulated
        // time. Callers expect Aborted as the result, and afterwards find the code and token in
        // parked.
        auto c = context();
        c.wait = [] (int) { return false; };
        return runBrokerHostExchange (c, hostJob()).error;
    }

    // Returns a copy taken under the lock. It is empty until the first park, which is how the
    // tests know the host is ready. After that it holds the last code, so it can't signal a second
    // park.
    juce::String parkedCode()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return parked.code;
    }

    // The order of these members matters: broker is built after the folder it stores its file in
    // and is destroyed before that folder.
    testing::TempDir folder { "tavorine-broker" };
    BrokerStandIn broker;
    // Atomic because the host and joiner threads both add to it and read it.
    std::atomic<std::int64_t> clockMs { 1000000 };
    std::mutex mutex;
    BrokerPark parked;
};

TEST_F (BrokerStandInTest, HostAndJoinerMeetThroughAdmissionAndAnswer)
{
    // Both exchanges block until they finish, so the host runs on its own thread while the joiner
    // runs on this one. The callback admits the joiner at once by storing 1.
    auto job = hostJob();
    std::vector<BrokerApprovalRequest> asked;
    job.onJoinRequest = [&] (const BrokerApprovalRequest& request, std::shared_ptr<BrokerApprovalDecision> decision)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            asked.push_back (request);
        }
        decision->value.store (1);
    };

    // Written by the host thread and read only after join(), so it needs no lock.
    BrokerHostOutcome host;
    std::thread hostThread ([&] { host = runBrokerHostExchange (context(), job); });
    ASSERT_TRUE (testing::waitUntil ([&] { return parkedCode().isNotEmpty(); }, 30000));
    EXPECT_TRUE (isPlausibleShareCode (parkedCode()));
    EXPECT_TRUE (isHexToken64 (parked.hostToken));

    // The refused attempt does not use up the code: the same code, passed as it was parked, is
    // redeemed right after.
    const auto redeem = runBrokerRedeem (context(), "  " + parkedCode().toUpperCase() + " ", "Bea");
    EXPECT_EQ (redeem.error, BrokerError::CodeInvalid); // callers trim and lower-case first
    const auto joined = runBrokerRedeem (context(), parkedCode(), "Bea");
    ASSERT_EQ (joined.error, BrokerError::None);
    EXPECT_EQ (joined.offerSDP, fullOffer);
    EXPECT_EQ (runBrokerAnswerSubmit (context(), parkedCode(), joined, "v=0 answer"), BrokerError::None);

    hostThread.join();
    EXPECT_EQ (host.error, BrokerError::None);
    EXPECT_EQ (host.answerSDP, "v=0 answer");
    EXPECT_EQ (host.joinerName, "Bea");
    EXPECT_TRUE (host.approvedAtBroker);
    EXPECT_TRUE (host.published);
    ASSERT_EQ (asked.size(), 1u);
    EXPECT_EQ (asked[0].joinerName, "Bea");
    EXPECT_GT (asked[0].expiresAtMs, juce::Time::currentTimeMillis());

    // The code is minted by "host-token" first, then the offer goes up with "host". The size check
    // comes before the two entries are indexed. The single decision shows that later polls did not
    // send it again.
    const auto requests = broker.requests();
    ASSERT_GE (requests.size(), 2u);
    EXPECT_EQ (requests[0].op, "host-token");
    EXPECT_EQ ((int) requests[0].body["ttlSeconds"], 900);
    EXPECT_EQ (requests[1].op, "host");
    EXPECT_EQ (requests[1].body["offerSDP"].toString(), fullOffer);
    EXPECT_EQ (broker.count ("decision"), 1);
    for (const auto& request : requests)
        EXPECT_FALSE (request.auth) << request.op;
}

// The host decides while its job waits between two polls: the decision reaches the broker within one look
// of the wait, not at the next poll a second later; the polls keep their pace.
TEST_F (BrokerStandInTest, AHeldDecisionTakenBetweenPollsGoesOutAtOnce)
{
    // The callback only keeps the decision and leaves it open, so the exchange has to go on
    // polling and waiting without an answer.
    auto job = hostJob();
    std::shared_ptr<BrokerApprovalDecision> held;
    job.onJoinRequest = [&] (const BrokerApprovalRequest&, std::shared_ptr<BrokerApprovalDecision> decision)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        held = decision;
    };
    // The host's own waits, counted apart from the joiner's, which share the fixture's clock.
    auto c = context();
    // Times on a scale made only of the host's own waits, where -1 means not yet. With 1000 ms
    // waited when the decision is taken and a wait of d ms after it, a decision sent next gives
    // sentAt 1000 + d, and d is what the test bounds.
    std::atomic<std::int64_t> hostWaitedMs { 0 }, decidedAt { -1 }, sentAt { -1 };
    // The original wait is copied before it is replaced and captured by value. Captured by
    // reference through c, the new wait would call itself.
    const auto wait = c.wait;
    c.wait = [&, wait] (int ms)
    {
        {
            // The host answers the question while the job waits.
            const std::lock_guard<std::mutex> lock (mutex);
            // Runs at the start of a wait, before its length is added, and just once: after the
            // first time decidedAt is no longer negative.
            if (held != nullptr && decidedAt.load() < 0)
            {
                decidedAt = hostWaitedMs.load();
                held->value.store (1);
            }
        }
        hostWaitedMs += ms;
        return wait (ms);
    };
    const auto transport = c.transport;
    c.transport = [&, transport] (const HttpRequest& request)
    {
        // Only the first decision request is timed, so a repeat of it could not hide how soon the
        // first one left.
        if (request.url.endsWith ("/decision") && sentAt.load() < 0)
            sentAt = hostWaitedMs.load();
        return transport (request);
    };

    BrokerHostOutcome host;
    std::thread hostThread ([&] { host = runBrokerHostExchange (c, job); });
    ASSERT_TRUE (testing::waitUntil ([&] { return parkedCode().isNotEmpty(); }, 30000));
    const auto joined = runBrokerRedeem (context(), parkedCode(), "Bea");
    ASSERT_EQ (joined.error, BrokerError::None);
    EXPECT_EQ (runBrokerAnswerSubmit (context(), parkedCode(), joined, "v=0 answer"), BrokerError::None);
    hostThread.join();

    ASSERT_EQ (host.error, BrokerError::None);
    ASSERT_GE (decidedAt.load(), 0);
    // Had no decision been sent, sentAt would still be -1 and fail here, before a negative
    // difference could pass the bound below.
    ASSERT_GE (sentAt.load(), decidedAt.load());
    EXPECT_LE (sentAt.load() - decidedAt.load(), Broker::decisionLookMs) << "waited for the next poll instead";
    EXPECT_EQ (broker.count ("decision"), 1);
}

TEST_F (BrokerStandInTest, MultiRedeemReparksUnderTheSameCode)
{
    auto job = hostJob();
    job.onJoinRequest = [] (const BrokerApprovalRequest&, std::shared_ptr<BrokerApprovalDecision> d)
    { d->value.store (1); };
    BrokerHostOutcome first;
    std::thread hostThread ([&] { first = runBrokerHostExchange (context(), job); });
    ASSERT_TRUE (testing::waitUntil ([&] { return parkedCode().isNotEmpty(); }, 30000));
    // Copied now because the second park writes to parked again, while both later calls of this
    // test must name the first code.
    const auto code = parkedCode();
    const auto a = runBrokerRedeem (context(), code, "A");
    ASSERT_EQ (a.error, BrokerError::None);
    ASSERT_EQ (runBrokerAnswerSubmit (context(), code, a, "v=0 a"), BrokerError::None);
    hostThread.join();
    ASSERT_EQ (first.error, BrokerError::None);

    // The second park resends the same code and token; a third party joins under it.
    auto again = hostJob();
    // Giving the job a live code and its token makes the exchange park under them instead of
    // minting. The deadline is carried over too, so the second park gets no fresh lifetime.
    again.liveCode = code;
    // Read without the mutex, which works because the first host thread has been joined and the
    // second has not started yet.
    again.hostToken = parked.hostToken;
    again.deadlineMs = parked.deadlineMs;
    again.onJoinRequest = job.onJoinRequest;
    BrokerHostOutcome second;
    std::thread reparked ([&] { second = runBrokerHostExchange (context(), again); });
    // There is no wait for the second park here: the code is already known to the broker, so the
    // joiner can ask before or after the new offer arrives.
    const auto c = runBrokerRedeem (context(), code, "C");
    ASSERT_EQ (c.error, BrokerError::None);
    ASSERT_EQ (runBrokerAnswerSubmit (context(), code, c, "v=0 c"), BrokerError::None);
    reparked.join();
    EXPECT_EQ (second.error, BrokerError::None);
    EXPECT_EQ (second.answerSDP, "v=0 c");
    // One mint and two parks show that the second exchange reused the code.
    EXPECT_EQ (broker.count ("host-token"), 1);
    EXPECT_EQ (broker.count ("host"), 2);
}

TEST_F (BrokerStandInTest, HostFaultsEndTheExchange)
{
    const auto busy = juce::String ("{\"op\":\"poll\",\"status\":503,\"body\":\"\"}");
    struct Case
    {
        const char* name;
        juce::String faults;
        BrokerError error;
        bool repark;
    };
    // Each fault is used up by a request of its own operation, and requests with no fault left get
    // the broker's real reply. In the mint case the 429 and the 503 are retried, the third mint
    // succeeds, and the scripted 403 on the poll then ends the exchange. The repark case ends
    // without an error, and its flag alone tells the caller to park again.
    const Case cases[] = {
        { "ten 503 polls",
          "[" +
              juce::StringArray (
                  [&]
                  {
                      // Built in place and joined with commas inside brackets, this gives a JSON
                      // array of ten equal faults, one for each poll.
                      juce::StringArray a;
                      for (int i = 0; i < 10; ++i)
                          a.add (busy);
                      return a;
                  }())
                  .joinIntoString (",") +
              "]",
          BrokerError::ServerError, false },
        { "a 403 poll", "[{\"op\":\"poll\",\"status\":403,\"body\":\"\"}]", BrokerError::ProtocolMismatch, false },
        { "repark", "[{\"op\":\"poll\",\"status\":200,\"body\":\"{\\\"approvalVersion\\\":2,\\\"repark\\\":true}\"}]",
          BrokerError::None, true },
        { "an answer nobody was admitted for",
          "[{\"op\":\"poll\",\"status\":200,\"body\":\"{\\\"approvalVersion\\\":2,\\\"requestId\\\":\\\"" +
              juce::String::repeatedString ("ab", 32) + "\\\",\\\"answerSDP\\\":\\\"v=0\\\"}\"}]",
          BrokerError::MalformedResponse, false },
        { "429 503 200 mint",
          "[{\"op\":\"host-token\",\"status\":429,\"body\":\"\"},{\"op\":\"host-token\",\"status\":503,"
          "\"body\":\"\"},{\"op\":\"poll\",\"status\":403,\"body\":\"\"}]",
          BrokerError::ProtocolMismatch, false },
        { "host-token 404", "[{\"op\":\"host-token\",\"status\":404,\"body\":\"\"}]", BrokerError::ProtocolMismatch,
          false },
        { "park 426", "[{\"op\":\"host\",\"status\":426,\"body\":\"\"}]", BrokerError::ProtocolMismatch, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Clears the requests and faults of the case before, so no leftover fault reaches the next
        // one.
        broker.reset();
        broker.script (c.faults);
        const auto outcome = runBrokerHostExchange (context(), hostJob());
        EXPECT_EQ (outcome.error, c.error) << brokerErrorName (outcome.error);
        EXPECT_EQ (outcome.repark, c.repark);
    }
    // Because each case resets the broker, this counts the polls of the last case alone, the park
    // refused with 426. A case added at the end of the table would change what is checked here.
    EXPECT_EQ (broker.count ("poll"), 0) << "the refused park was not polled";
}

TEST_F (BrokerStandInTest, AnswerForAnotherRequestIsMalformed)
{
    auto job = hostJob();
    job.onJoinRequest = [] (const BrokerApprovalRequest&, std::shared_ptr<BrokerApprovalDecision> d)
    { d->value.store (1); };
    // The id is 64 valid hex digits, so the exchange can't refuse it for its form, only because
    // the answer does not belong to a request the host admitted.
    broker.script ("[{\"op\":\"poll\",\"merge\":{\"requestId\":\"" + juce::String::repeatedString ("cd", 32) +
                   "\",\"answerSDP\":\"v=0 x\"}}]");
    BrokerHostOutcome host;
    // Lets the joiner stop as soon as the host has ended. Otherwise it would go on asking a host
    // that no longer decides until its own time ran out.
    std::atomic<bool> hostDone { false };
    std::thread hostThread (
        [&]
        {
            host = runBrokerHostExchange (context(), job);
            hostDone = true;
        });
    ASSERT_TRUE (testing::waitUntil ([&] { return parkedCode().isNotEmpty(); }, 30000));
    // The merge lands on the first poll with a body: the join request itself, now carrying a stray answer.
    runBrokerRedeem (context ([&] { return hostDone.load(); }), parkedCode(), "B");
    hostThread.join();
    EXPECT_EQ (host.error, BrokerError::MalformedResponse);
}

TEST_F (BrokerStandInTest, HostCodePastItsDeadlineExpires)
{
    auto job = hostJob();
    // The first wait jumps past the code's 900 s lifetime.
    auto c = context();
    c.wait = [this] (int)
    {
        // 901 000 ms is one second more than the 900 s the code lives, so the deadline has passed
        // when the first wait returns.
        clockMs += 901000;
        return true;
    };
    const auto outcome = runBrokerHostExchange (c, job);
    EXPECT_EQ (outcome.error, BrokerError::CodeExpired);
    EXPECT_EQ (brokerNoticeFor (outcome.error, false).title, "Invite expired");
}

TEST_F (BrokerStandInTest, JoinerFaults)
{
    // A two-word code is refused locally: nothing reaches the broker.
    EXPECT_EQ (runBrokerRedeem (context(), "quiet-azure", "B").error, BrokerError::CodeInvalid);
    EXPECT_TRUE (broker.requests().empty());

    // The code has the right shape but was never parked, so this refusal comes from the broker.
    EXPECT_EQ (runBrokerRedeem (context(), "quiet-azure-otter", "B").error, BrokerError::CodeNotFound);

    // A host that never decides: "join" every 3000 ms, then OfferPending and one cancel.
    const auto startedAt = clockMs.load();
    // Parking leaves the simulated clock alone, so all the time measured from startedAt belongs to
    // the joiner.
    ASSERT_EQ (parkOnly(), BrokerError::Aborted);
    const auto pending = runBrokerRedeem (context(), parkedCode(), "B");
    EXPECT_EQ (pending.error, BrokerError::OfferPending);
    EXPECT_EQ (brokerNoticeFor (pending.error, true).title, "The host hasn't opened a spot yet");
    // Fifty requests at 3000 ms apart fill the 150 000 ms checked below. The count also covers the
    // two redeems above, which ended without sending a single "join".
    EXPECT_EQ (broker.count ("join"), 50);
    EXPECT_EQ (broker.count ("cancel"), 1);
    EXPECT_GE (clockMs.load() - startedAt, 150000);

    // A "request" reply naming another join token.
    broker.script ("[{\"op\":\"request\",\"merge\":{\"joinToken\":\"" + juce::String::repeatedString ("ee", 32) +
                   "\"}}]");
    // The token in the reply is well formed and differs only from the one the joiner was given
    // before. The code is still live after the timed-out attempt, so the redeem gets as far as
    // this reply.
    EXPECT_EQ (runBrokerRedeem (context(), parkedCode(), "B").error, BrokerError::MalformedResponse);

    // A broker that does not accept the answer.
    broker.script (R"([{"op":"join","status":200,"body":"{\"approvalVersion\":2,\"accepted\":false}"}])");
    // Made up rather than taken from a redeem. The scripted reply answers in the broker's place,
    // so these values need only have the right form.
    BrokerRedeemOutcome seated;
    seated.joinToken = juce::String::repeatedString ("1a", 32);
    seated.requestId = juce::String::repeatedString ("2b", 32);
    EXPECT_EQ (runBrokerAnswerSubmit (context(), parkedCode(), seated, "v=0 answer"), BrokerError::MalformedResponse);
    EXPECT_EQ (runBrokerAnswerSubmit (context(), parkedCode(), seated, ""), BrokerError::PayloadTooLarge);
}

TEST_F (BrokerStandInTest, StoppedRedeemCancelsItsRequest)
{
    ASSERT_EQ (parkOnly(), BrokerError::Aborted);
    std::atomic<bool> stop { false };
    BrokerRedeemOutcome outcome;
    std::thread joiner ([&] { outcome = runBrokerRedeem (context ([&] { return stop.load(); }), parkedCode(), "B"); });
    // Waiting for a "join" makes sure the request is already registered, so the stop leaves
    // something to cancel.
    ASSERT_TRUE (testing::waitUntil ([&] { return broker.count ("join") >= 1; }, 30000));
    stop = true;
    joiner.join();
    EXPECT_EQ (outcome.error, BrokerError::Aborted);
    // The cancel goes out even though the stop has already ended the waiting, so the broker is not
    // left with an open request.
    EXPECT_EQ (broker.count ("cancel"), 1);
}

TEST_F (BrokerStandInTest, RevokeResults)
{
    // Sixty-four hex digits, so the token passes as well formed, though it belongs to no code.
    const auto token = juce::String::repeatedString ("0f", 32);
    struct Case
    {
        // The attempts field is the budget passed in, and sent is how many requests should reach
        // the broker. A busy reply is tried again until the budget is spent, while an unknown code
        // or a 426 ends after one request with an attempt still left.
        const char* name;
        const char* faults;
        int attempts;
        const char* result;
        int sent;
    };
    // An empty fault list leaves the reply to the broker itself. The last case shows that a plain
    // 200 does not count as a successful revoke.
    const Case cases[] = {
        { "unknown code", "[]", 2, "CodeNotFound", 1 },
        { "two busy replies",
          "[{\"op\":\"revoke\",\"status\":503,\"body\":\"\"},{\"op\":\"revoke\",\"status\":503,\"body\":\"\"}]", 2,
          "ServerError", 2 },
        { "an old broker", "[{\"op\":\"revoke\",\"status\":426,\"body\":\"\"}]", 2,
          "ProtocolMismatch (the broker predates /pair/revoke; the code ages out instead)", 1 },
        { "a 200", "[{\"op\":\"revoke\",\"status\":200,\"body\":\"{}\"}]", 1, "MalformedResponse", 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The expected count holds for one case, so the requests of the one before must be
        // cleared.
        broker.reset();
        broker.script (c.faults);
        EXPECT_EQ (runBrokerRevoke (context(), "quiet-azure-otter", token, c.attempts), c.result);
        EXPECT_EQ (broker.count ("revoke"), c.sent);
    }
    // A token of the wrong form has its own result, distinct from anything the broker answers.
    EXPECT_EQ (runBrokerRevoke (context(), "quiet-azure-otter", "short", 2), "NotConfigured");

    // A real revoke kills the code for the next joiner.
    broker.reset();
    ASSERT_EQ (parkOnly(), BrokerError::Aborted);
    // Uses the code and token that parkOnly has just stored. It ran on this thread, so the token
    // can be read without the lock. The text "None" means success.
    EXPECT_EQ (runBrokerRevoke (context(), parkedCode(), parked.hostToken, 2), "None");
    EXPECT_EQ (runBrokerRedeem (context(), parkedCode(), "B").error, BrokerError::CodeNotFound);
}

} // namespace
} // namespace kestrove::rewrite::engine
