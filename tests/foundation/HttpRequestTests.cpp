/*
 * Runs performHttpRequest and the transport made by makeJuceUrlTransport against servers on this
 * machine. The fixture starts a loopback server whose handler picks its behaviour from the request
 * path: echo, error, large reply, silence, cut connection or redirect. Tests look at the returned
 * response and often also at what the server recorded, since the number of connections shows
 * whether a refused request really stayed inside the process. A failed exchange is expected to
 * carry status 0 and no body, even if the server had already sent a status. Cancel callbacks and
 * clocks are passed in, so most limits are reached without real waiting.
 */
#include "engine/foundation/HttpRequest.h"
#include "support/LoopbackHttpServer.h"
#include "support/StalledServers.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrove::rewrite::engine
{
namespace
{
using testing::LoopbackHttpRequest;
using testing::LoopbackHttpResponder;
using testing::LoopbackHttpServer;

constexpr int requestTimeoutMs = 10000;
// 64 x 1024 x 1024 bytes, the largest reply that is still accepted; ReplySizeCap tests this size
// and one byte more.
constexpr size_t sixtyFourMiB = 67108864;

// Streams `size` bytes of 'x' in 1 MiB writes with a Content-Length.
void sendBytes (LoopbackHttpResponder& out, size_t size)
{
    if (! out.sendHead (200, { { "Content-Length", juce::String ((juce::int64) size) } }))
        return;
    const std::string block (1 << 20, 'x');
    for (size_t sent = 0; sent < size && ! out.stopping();)
    {
        // The last block may be shorter: for 1048577 bytes the loop sends 1048576 and then 1, so
        // the body matches the announced length exactly.
        const auto n = std::min (block.size(), size - sent);
        // A failed write ends the reply. This is expected when the client leaves early, as in the
        // tests for the size cap and for cancelling.
        if (! out.sendBody (block.data(), n))
            return;
        sent += n;
    }
}

// The stand-in service the runner talks to.
class HttpRunner : public ::testing::Test
{
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a server that
    // did not start.
    void SetUp() override { ASSERT_TRUE (server.start()); }

    juce::String url (const juce::String& path) const { return server.baseUrl() + path; }

    static HttpRequest request (const juce::String& method, const juce::String& target, const juce::String& body = {})
    {
        HttpRequest r;
        r.method = method;
        r.url = target;
        r.body = body;
        return r;
    }

    // Static, so it can be handed to the server member without a fixture object. It runs on the
    // server's threads and so may touch only its arguments and the atomic counter.
    static void handle (const LoopbackHttpRequest& in, LoopbackHttpResponder& out)
    {
        const auto path = in.path();
        // The query carries the parameters in a bare form: for /bytes it is just the size, as in
        // "/bytes?1048576", and for /redirect it is the status followed by "&to=" and the escaped
        // target.
        const auto query = in.query();

        // The echo holds method, target with its query, a line break and the body, so one string
        // comparison covers all of them. /hangup returns without sending anything, which leaves
        // the client without a status line.
        if (path == "/echo")
            out.send (200, in.method + " " + in.target + "\n" + in.bodyText());
        else if (path == "/missing")
            out.send (404, R"({"error":"not_found"})", "application/json");
        else if (path == "/bytes")
            sendBytes (out, (size_t) query.getLargeIntValue());
        else if (path == "/hangup")
            return;
        else if (path == "/silent")
        {
            // Accepts the request and says nothing until the server stops.
            ++silentRequests;
            // Sleeps in steps of 10 ms and asks each time whether the server is stopping, so a
            // test's end is not held up for the full 30 seconds.
            for (int waited = 0; waited < 30000 && ! out.stopping(); waited += 10)
                juce::Thread::sleep (10);
        }
        else if (path == "/truncated")
        {
            // The connection drops while the reply is being read, after part of the announced body.
            if (out.sendHead (200, { { "Content-Length", "1000" } }) && out.sendBody ("only ten b"))
                juce::Thread::sleep (300);
        }
        else if (path == "/redirect")
            out.send (
                query.upToFirstOccurrenceOf ("&", false, false).getIntValue(), "moved", "text/plain",
                { { "Location", juce::URL::removeEscapeChars (query.fromFirstOccurrenceOf ("to=", false, false)) } });
        else if (path.startsWith ("/chain/"))
        {
            // Each hop redirects to the next lower number, so "/chain/5" produces exactly five
            // redirects before "/chain/0" answers with 200.
            const auto hops = path.fromLastOccurrenceOf ("/", false, false).getIntValue();
            if (hops == 0)
                out.send (200, "end of chain");
            else
                out.send (302, "", "text/plain", { { "Location", "/chain/" + juce::String (hops - 1) } });
        }
        else
            out.send (500, "unexpected " + path);
    }

    LoopbackHttpServer server { handle };
    /** Requests the silent path has read in full (the handler runs on the server's threads). */
    static inline std::atomic<int> silentRequests { 0 };
};

TEST_F (HttpRunner, MethodsAndBodies)
{
    struct Case
    {
        const char* method;
        const char* body;
        const char* expectedEcho;
    };
    // GET and DELETE are given a body on purpose: it must be dropped, which leaves nothing after
    // the line break in the echo.
    const Case cases[] = {
        { "POST", "{\"a\":1}", "POST /echo\n{\"a\":1}" },
        { "PUT", "payload", "PUT /echo\npayload" },
        { "GET", "ignored body", "GET /echo\n" },
        { "DELETE", "ignored body", "DELETE /echo\n" },
        { "POST", "", "POST /echo\n" },
    };

    for (const auto& c : cases)
    {
        const auto response = performHttpRequest (request (c.method, url ("/echo"), c.body), requestTimeoutMs, {});
        EXPECT_FALSE (response.failed) << c.method;
        EXPECT_EQ (response.status, 200) << c.method;
        EXPECT_EQ (response.body, c.expectedEcho) << c.method;
    }

    const auto received = server.requests();
    // The requests are made one after the other, so their index equals the index of the case. The
    // size is asserted first because the lines below index into the list.
    ASSERT_EQ (received.size(), std::size (cases));
    EXPECT_EQ (received[2].header ("Content-Length").getIntValue(), 0) << "GET carries no body";
    EXPECT_EQ (received[3].body.getSize(), 0u);
    // Compared as text, because a missing header would also read as the number 0; here the header
    // itself has to be there.
    EXPECT_EQ (received[4].header ("Content-Length"), "0") << "an empty POST body is still a payload";
}

TEST_F (HttpRunner, QueryStaysInTheAddressAndBodyIsUtf8)
{
    const auto text = juce::String (juce::CharPointer_UTF8 ("{\"name\":\"caf\xc3\xa9\"}"));
    // The address has its own parameters next to a POST body. They must stay in the address, and
    // "%20" must arrive neither decoded nor escaped a second time.
    const auto response = performHttpRequest (request ("POST", url ("/echo?x=1&y=a%20b"), text), requestTimeoutMs, {});
    EXPECT_EQ (response.body, "POST /echo?x=1&y=a%20b\n" + text);
}

TEST_F (HttpRunner, HeadersArriveInOrderAsNameColonValue)
{
    auto r = request ("GET", url ("/echo"));
    r.headers.set ("X-First", "one");
    r.headers.set ("X-Second", "two, with comma");
    ASSERT_FALSE (performHttpRequest (r, requestTimeoutMs, {}).failed);

    const auto received = server.requests();
    ASSERT_EQ (received.size(), 1u);
    int first = -1, second = -1;
    // Searches the list because the client may add headers of its own. Only the order of the two
    // is fixed: the second must come directly after the first, with its comma and space unchanged.
    for (int i = 0; i < (int) received[0].headers.size(); ++i)
    {
        const auto& [name, value] = received[0].headers[(size_t) i];
        if (name == "X-First" && value == "one")
            first = i;
        if (name == "X-Second" && value == "two, with comma")
            second = i;
    }
    EXPECT_GE (first, 0);
    EXPECT_EQ (second, first + 1);
}

TEST_F (HttpRunner, ErrorStatusIsAnAnswerNotAFailure)
{
    const auto response = performHttpRequest (request ("GET", url ("/missing")), requestTimeoutMs, {});
    // failed is about the exchange, not the answer: a 404 arrives complete, so its status and body
    // are handed to the caller.
    EXPECT_FALSE (response.failed);
    EXPECT_EQ (response.status, 404);
    EXPECT_EQ (response.body, R"({"error":"not_found"})");
}

TEST_F (HttpRunner, ReplySizeCap)
{
    // A stopped clock keeps the reading-time cap out of this test on a slow (or sanitised) build.
    const auto stoppedClock = []() -> juce::int64 { return 0; };
    const auto fetch = [&] (size_t size)
    {
        return performHttpRequest (request ("GET", url ("/bytes?" + juce::String ((juce::int64) size))),
                                   requestTimeoutMs, {}, LoopbackHttp::allowed, stoppedClock);
    };

    const auto atCap = fetch (sixtyFourMiB);
    EXPECT_FALSE (atCap.failed);
    EXPECT_EQ (atCap.body.length(), (int) sixtyFourMiB);

    // One byte over the limit discards everything. The caller gets neither the first 64 MiB nor
    // the 200 that the server sent.
    const auto overCap = fetch (sixtyFourMiB + 1);
    EXPECT_TRUE (overCap.failed);
    EXPECT_EQ (overCap.status, 0);
    EXPECT_TRUE (overCap.body.isEmpty());
}

TEST_F (HttpRunner, CancelEndsTheExchangeBeforeTheNextRead)
{
    std::atomic<int> asked { 0 };
    // The first two calls answer false and the third true. A final count of 3 therefore also
    // proves that the callback is not asked again after it has said to stop.
    const auto cancelAfterTwoReads = [&] { return ++asked > 2; };
    const auto response =
        performHttpRequest (request ("GET", url ("/bytes?8388608")), requestTimeoutMs, cancelAfterTwoReads);
    EXPECT_TRUE (response.failed);
    EXPECT_EQ (response.status, 0);
    EXPECT_TRUE (response.body.isEmpty());
    EXPECT_EQ (asked.load(), 3);

    // The transport is a callable that keeps the timeout and the cancel check, so each later call
    // needs only the request.
    const auto cancelled =
        makeJuceUrlTransport (requestTimeoutMs, [] { return true; }) (request ("GET", url ("/echo")));
    EXPECT_TRUE (cancelled.failed);

    const auto fine = makeJuceUrlTransport (requestTimeoutMs, [] { return false; }) (request ("GET", url ("/echo")));
    EXPECT_EQ (fine.body, "GET /echo\n");
}

TEST_F (HttpRunner, CancelEndsAnExchangeWithASilentServer)
{
    // The server never answers, so no read ever returns: the cancel must still be seen while waiting, long
    // before the stall timeout of the connection would end it.
    std::atomic<bool> cancelled { false };
    std::atomic<int> askedAfterCancel { 0 };
    const auto shouldCancel = [&]
    {
        if (cancelled.load())
            ++askedAfterCancel;
        return cancelled.load();
    };

    // Cancelled once the server holds the whole request, so that the runner is waiting for a reply.
    const auto before = silentRequests.load();
    // The counter belongs to the class and is not reset between tests, so the thread waits for it
    // to rise above the earlier value and not for a fixed number.
    std::thread canceller (
        [&]
        {
            testing::waitUntil ([&] { return silentRequests.load() > before; });
            cancelled = true;
        });
    const auto response = performHttpRequest (request ("GET", url ("/silent")), 30000, shouldCancel);
    // The thread uses local variables by reference, so it has to end before they go out of scope.
    canceller.join();
    EXPECT_TRUE (response.failed);
    EXPECT_EQ (response.failure, HttpFailure::stopped);
    EXPECT_EQ (askedAfterCancel.load(), 1) << "nothing is asked once the exchange has been cancelled";
}

TEST_F (HttpRunner, CancelEndsAnExchangeStillConnectingOrInItsHandshake)
{
    // Neither server ever lets the request out: one never completes the connection, the other accepts it and
    // never answers the TLS handshake. Without the cancel each would wait out the connection timeout.
    using testing::SilentListener;
    struct Case
    {
        const char* phase;
        SilentListener::Mode mode;
        const char* scheme;
    };
    const Case cases[] = {
        { "connect", SilentListener::Mode::backlogged, "http://127.0.0.1:" },
        { "TLS handshake", SilentListener::Mode::accepting, "https://localhost:" },
    };
    for (const auto& c : cases)
    {
        SilentListener listener (c.mode);
        ASSERT_TRUE (listener.ready()) << c.phase;

        // Cancelled once the exchange has waited through a few polls in that phase.
        const bool handshake = c.mode == SilentListener::Mode::accepting;
        std::atomic<int> askedInPhase { 0 };
        // While no connection has been accepted, the handshake case stops at the first condition
        // and counts nothing, so it can't be cancelled during the connect phase by mistake. After
        // that, five polls answer false and the sixth cancels.
        const auto shouldCancel = [&] { return (! handshake || listener.acceptedCount() > 0) && ++askedInPhase > 5; };

        const auto response = performHttpRequest (
            request ("GET", c.scheme + juce::String (listener.port()) + "/v1/manifest.json"), 60000, shouldCancel);
        EXPECT_TRUE (response.failed) << c.phase;
        EXPECT_EQ (response.failure, HttpFailure::stopped) << c.phase << ": the cancel ended it, not a time-out";
        EXPECT_EQ (response.status, 0) << c.phase;
        // The listener notices the close on its own side some time after the response has
        // returned, hence the wait. In the connect case there must never have been an accepted
        // connection.
        if (handshake)
            EXPECT_TRUE (testing::waitUntil ([&] { return listener.closedByClientCount() == 1; }))
                << "the abandoned connection is closed";
        else
            EXPECT_EQ (listener.acceptedCount(), 0);
    }

    // A cancel that is already true opens no connection at all.
    SilentListener listener;
    ASSERT_TRUE (listener.ready());
    // The cancel is asked before anything is opened, so the listener must see no connection, not
    // just one that is closed quickly.
    const auto before =
        performHttpRequest (request ("GET", listener.httpsOrigin() + "/"), requestTimeoutMs, [] { return true; });
    EXPECT_EQ (before.failure, HttpFailure::stopped);
    EXPECT_EQ (listener.acceptedCount(), 0);
}

TEST_F (HttpRunner, ReadingTimeCap)
{
    // A clock that jumps a minute once the reply is being read.
    std::atomic<int> calls { 0 };
    // The first call gives 0 as the starting time and later calls give 60000, so exactly one
    // minute has passed, and that is already too long. The counter is atomic, so the clock may be
    // called from any thread.
    const auto clock = [&]() -> juce::int64 { return ++calls > 1 ? 60000 : 0; };
    const auto response = performHttpRequest (request ("GET", url ("/bytes?1048576")), requestTimeoutMs, {},
                                              LoopbackHttp::allowed, clock);
    EXPECT_TRUE (response.failed);
    EXPECT_EQ (response.status, 0);
    EXPECT_TRUE (response.body.isEmpty());

    const auto justInTime = [&]() -> juce::int64 { return 59999; };
    EXPECT_FALSE (performHttpRequest (request ("GET", url ("/bytes?1048576")), requestTimeoutMs, {},
                                      LoopbackHttp::allowed, justInTime)
                      .failed);
}

TEST_F (HttpRunner, ReplyWithoutStatusOrCutShortFails)
{
    // "/truncated" announces 1000 bytes and sends 10, after a valid 200. The part that did arrive
    // must not be handed out as a short but successful reply.
    for (const auto* path : { "/hangup", "/truncated" })
    {
        const auto response = performHttpRequest (request ("GET", url (path)), requestTimeoutMs, {});
        EXPECT_TRUE (response.failed) << path;
        EXPECT_EQ (response.status, 0) << path;
        EXPECT_TRUE (response.body.isEmpty()) << path;
    }
}

// Refused forms that all name this machine, so that a regression shows up as a connection at the stand-in
// and never as traffic leaving the machine.
juce::StringArray refusedFormsOfThisServer (int port)
{
    const auto p = juce::String (port);
    return { "http://0.0.0.0:" + p + "/echo",
             "http://2130706433:" + p + "/echo",
             "http://0x7f000001:" + p + "/echo",
             "http://0177.0.0.1:" + p + "/echo",
             "http://[::ffff:127.0.0.1]:" + p + "/echo",
             "https://127.0.0.1:" + p + "/echo",
             "ftp://127.0.0.1:" + p + "/echo" };
}

TEST_F (HttpRunner, RefusedDestinationsOpenNoConnection)
{
    for (const auto& target : refusedFormsOfThisServer (server.port()))
    {
        const auto response = performHttpRequest (request ("GET", target), requestTimeoutMs, {});
        EXPECT_TRUE (response.failed) << target;
        EXPECT_EQ (response.status, 0) << target;
    }

    // Plain http to loopback only for callers that allow it, and never with a credential.
    auto withCredential = request ("GET", url ("/echo"));
    // The header name is written in lower case, so the credential has to be recognised without
    // relying on the usual capital letter.
    withCredential.headers.set ("authorization", "Bearer secret");
    EXPECT_TRUE (performHttpRequest (withCredential, requestTimeoutMs, {}).failed);
    EXPECT_TRUE (
        performHttpRequest (request ("GET", url ("/echo")), requestTimeoutMs, {}, LoopbackHttp::refused).failed);
    EXPECT_TRUE (
        makeJuceUrlTransport (requestTimeoutMs, {}, LoopbackHttp::refused) (request ("GET", url ("/echo"))).failed);

    // The server is new for each test, so zero here covers all the requests above, including those
    // that were refused only for their credential or by the LoopbackHttp setting.
    EXPECT_EQ (server.connectionCount(), 0);
}

TEST_F (HttpRunner, RedirectsAreFollowedOnlyToSafeTargets)
{
    // The target is escaped because it may contain "?" and "&" itself; the handler undoes this
    // before it writes the Location header.
    const auto to = [&] (int status, const juce::String& target)
    { return url ("/redirect?" + juce::String (status) + "&to=" + juce::URL::addEscapeChars (target, true)); };

    auto followed = performHttpRequest (request ("GET", to (302, url ("/echo?after"))), requestTimeoutMs, {});
    EXPECT_FALSE (followed.failed);
    EXPECT_EQ (followed.body, "GET /echo?after\n");

    // A Location without scheme and host is resolved against the address that sent it.
    // "/echo?rooted" replaces the whole path, while "echo?relative" replaces only the last part of
    // "/redirect", so both end at /echo.
    EXPECT_EQ (performHttpRequest (request ("GET", to (301, "/echo?rooted")), requestTimeoutMs, {}).body,
               "GET /echo?rooted\n");
    EXPECT_EQ (performHttpRequest (request ("GET", to (302, "echo?relative")), requestTimeoutMs, {}).body,
               "GET /echo?relative\n");

    auto unsafeTargets = refusedFormsOfThisServer (server.port());
    // A file address would never show up as a connection, so for this one the empty body is the
    // check that matters.
    unsafeTargets.add ("file:///etc/passwd");
    const auto connectionsBefore = server.connectionCount();
    for (const auto& unsafe : unsafeTargets)
    {
        const auto response = performHttpRequest (request ("GET", to (302, unsafe)), requestTimeoutMs, {});
        EXPECT_TRUE (response.failed) << unsafe;
        EXPECT_EQ (response.status, 0) << unsafe;
        EXPECT_TRUE (response.body.isEmpty()) << unsafe;
    }
    // Seven refused forms and the file address make eight requests, so eight new connections are
    // expected. A followed redirect back to this server would add a ninth.
    EXPECT_EQ (server.connectionCount() - connectionsBefore, unsafeTargets.size())
        << "only the redirecting requests reached the server";
}

TEST_F (HttpRunner, RedirectMethodRules)
{
    const auto to = [&] (int status)
    { return url ("/redirect?" + juce::String (status) + "&to=" + juce::URL::addEscapeChars (url ("/echo"), true)); };

    struct Case
    {
        int status;
        const char* method;
        const char* expected;
    };
    // 301 and 302 turn only a POST into a GET, and 303 does the same to a PUT. 307 and 308 keep
    // method and body. A DELETE stays a DELETE after a 302, and its body is dropped just as in a
    // direct request.
    const Case cases[] = {
        { 301, "POST", "GET /echo\n" },    { 302, "POST", "GET /echo\n" },      { 303, "POST", "GET /echo\n" },
        { 303, "PUT", "GET /echo\n" },     { 307, "POST", "POST /echo\nbody" }, { 308, "PUT", "PUT /echo\nbody" },
        { 302, "PUT", "PUT /echo\nbody" }, { 302, "DELETE", "DELETE /echo\n" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (performHttpRequest (request (c.method, to (c.status), "body"), requestTimeoutMs, {}).body,
                   c.expected)
            << c.status << " " << c.method;
}

TEST_F (HttpRunner, AtMostFiveRedirects)
{
    const auto five = performHttpRequest (request ("GET", url ("/chain/5")), requestTimeoutMs, {});
    EXPECT_FALSE (five.failed);
    EXPECT_EQ (five.body, "end of chain");

    // The sixth redirect is not followed, and it is reported as a failure with status 0, not as a
    // 302 for the caller to handle.
    const auto six = performHttpRequest (request ("GET", url ("/chain/6")), requestTimeoutMs, {});
    EXPECT_TRUE (six.failed);
    EXPECT_EQ (six.status, 0);
}

TEST_F (HttpRunner, CookiesDoNotFollowARedirectToAnotherOrigin)
{
    // Listens on a port of its own, which makes it a different origin on the same host. It answers
    // with whether a Cookie header arrived, so the response body alone tells the result.
    LoopbackHttpServer other { [] (const LoopbackHttpRequest& in, LoopbackHttpResponder& out)
                               { out.send (200, in.hasHeader ("Cookie") ? "cookie" : "no cookie"); } };
    ASSERT_TRUE (other.start());

    auto sameOrigin = request ("GET", url ("/redirect?302&to=" + juce::URL::addEscapeChars (url ("/echo"), true)));
    sameOrigin.headers.set ("Cookie", "k=v");
    ASSERT_FALSE (performHttpRequest (sameOrigin, requestTimeoutMs, {}).failed);
    // The redirecting request is recorded first, so the last entry is the one to /echo, and the
    // cookie must have been sent again with it.
    EXPECT_EQ (server.requests().back().header ("Cookie"), "k=v");

    auto crossOrigin =
        request ("GET", url ("/redirect?302&to=" + juce::URL::addEscapeChars (other.baseUrl() + "/x", true)));
    crossOrigin.headers.set ("Cookie", "k=v");
    EXPECT_EQ (performHttpRequest (crossOrigin, requestTimeoutMs, {}).body, "no cookie");
}

} // namespace
} // namespace kestrove::rewrite::engine
