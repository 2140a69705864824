/*
 * Drives the cloud HTTP transport against servers on this machine and checks what it refuses, what
 * it sends and what it hands back. The URL rules are tested as plain functions; one test uses a
 * plain HTTP server inside the process, and the rest talk HTTPS to a test server of their own.
 * Such a test enters its child process, builds a rig, makes sure that the server is ready, shapes
 * replies with knob(), calls a transport and reads requests() to see what arrived. The request
 * list is in order of arrival, so the indexes and counts expected depend on the order of calls in
 * the test.
 */
#include "engine/cloud/CloudHttpTransport.h"
#include "engine/cloud/CloudReplyReaders.h"
#include "support/CloudStandIn.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrove::rewrite::engine
{
namespace
{
using testing::CloudStandIn;
using testing::TrustedHttps::material;

// The test server accepts this value: creating a project with it gives 201, without it 401. The
// expected Authorization header further down spells the same text out, so both must change
// together.
constexpr const char* transportBearer = "ann-token";

// The cancel callback for calls that should run to their end. One that returns true ends the call
// with readTimeout.
const auto transportNever = [] { return false; };

/** A stand-in of the trusted CA on a fresh data folder. */
struct HttpsRig
{
    // Must stay above standIn: members are built in the order of declaration and the server needs
    // this path. Destruction runs in reverse, so the folder outlives the server that uses it.
    testing::TempDir data { "tavorine-cloud" };
    CloudStandIn standIn { material().trusted, data.path() };

    // The path is appended directly to the origin, so it has to begin with a slash.
    juce::String api (const juce::String& path) const { return standIn.apiOrigin() + path; }
    // Reads the digits after the last colon, so an origin ending in ":8443" gives 8443. The colon
    // after the scheme does not interfere because the search runs from the end.
    int apiPort() const { return standIn.apiOrigin().fromLastOccurrenceOf (":", false, false).getIntValue(); }
};

/** The paths the stand-in received, in order. */
juce::StringArray receivedPaths (CloudStandIn& standIn)
{
    juce::StringArray paths;
    for (const auto& request : standIn.requests())
        paths.add (request.path());
    return paths;
}

/** A loopback port nothing listens on (bound, then closed again). */
int closedPort()
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port stays 0 and bind lets the system pick a free one; getsockname
    // then reports which one it was.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Both input and output for getsockname: it must hold the size of the buffer before the call.
    socklen_t length = sizeof (address);
    ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length);
    ::close (fd);
    // The port is stored in network byte order and has to be converted before it can be written
    // into a URL.
    return ntohs (address.sin_port);
}

// States the shape of a call that brought no usable reply: an error name, ok false, status 0 and
// nothing in either body field. A reply with an unwelcome status is a different outcome; a 302 or
// a 401 keeps its status.
void expectFailure (const TransportResult& result, const char* error, const juce::String& what)
{
    EXPECT_EQ (result.error, error) << what;
    EXPECT_FALSE (result.ok) << what;
    EXPECT_EQ (result.status, 0) << what;
    EXPECT_TRUE (result.body.isEmpty()) << what;
    // The text and the bytes are separate fields, so a partly received body could linger in one
    // while the other is empty.
    EXPECT_EQ (result.bodyBytes.getSize(), 0u) << what;
}

//==============================================================================================================
// Origins of presigned URLs.

TEST (CloudUrlOrigin, CanonicalOriginOrEmpty)
{
    const struct
    {
        const char* url;
        // When set, at most a single slash may follow the host and port; "/o" and "?q" make the
        // URL unacceptable instead of being dropped.
        bool originOnly;
        const char* origin; // empty: refused
    } cases[] = {
        { "https://store.example.com/o/key?sig=1", false, "https://store.example.com:443" },
        { "HTTPS://Store.Example.COM:443/o/key", false, "https://store.example.com:443" },
        { "http://localhost", false, "http://localhost:80" },
        { "https://[2001:db8::1]:8443/x", false, "https://[2001:db8::1]:8443" },
        { "https://store.example.com:65535#frag", false, "https://store.example.com:65535" },
        { "https://store.example.com", true, "https://store.example.com:443" },
        { "https://store.example.com/", true, "https://store.example.com:443" },
        { "https://store.example.com/o", true, "" },
        { "https://store.example.com?q", true, "" },
        { "https://user@store.example.com/", false, "" },
        { "https://store%2eexample.com/", false, "" },
        { "https://store.example.com:0/", false, "" },
        { "https://store.example.com:65536/", false, "" },
        { "https://store.example.com:/", false, "" },
        { "https://store.example.com:443:1/", false, "" },
        { "https://[2001:db8::1/", false, "" },
        { " https://store.example.com/", false, "" },
        { "https://store.example.com/ ", false, "" },
        { "https://store.example.com/a b", false, "" },
        { "https://store.example.com\\x", false, "" },
        { "ftp://store.example.com/", false, "" },
        { "://store.example.com/", false, "" },
        { "https:///path", false, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (urlOrigin (c.url, c.originOnly), c.origin) << c.url << (c.originOnly ? " (origin only)" : "");
}

TEST (CloudUrlOrigin, SameOriginServiceUrls)
{
    const juce::String base ("https://store.example.com");
    // Equal origins are not enough. Both http addresses on localhost:8080 share an origin and are
    // still refused, as are two equal numeric https addresses, while https on localhost passes.
    // The base must be a bare origin, so base + "/o" fails even for a URL below that path. The
    // length limit is 8192 characters: the base has 25, the slash 1, so 8166 letters just fit and
    // 8167 do not.
    const struct
    {
        juce::String base, url;
        bool same;
    } cases[] = {
        { base, base + "/o/key?sig=1", true },
        { base + "/", "HTTPS://STORE.example.com:443/o/key", true },
        { base, "https://store.example.com:8443/o/key", false },
        { base, "https://other.example.com/o/key", false },
        { base, "http://store.example.com/o/key", false },
        { base + "/o", base + "/o/key", false },
        { "https://localhost:8443", "https://localhost:8443/o/key", true },
        { "http://localhost:8080", "http://localhost:8080/o/key", false },
        { "https://127.0.0.1:8443", "https://127.0.0.1:8443/o/key", false },
        { base, base + "/" + juce::String::repeatedString ("a", 8192 - base.length() - 1), true },
        { base, base + "/" + juce::String::repeatedString ("a", 8192 - base.length()), false },
        { base + "/" + juce::String::repeatedString ("a", 2048), base + "/o", false },
    };
    // The URL is cut to 80 characters in the message, because two rows are over 8000 long.
    for (const auto& c : cases)
        EXPECT_EQ (isSameOriginServiceUrl (c.base, c.url), c.same) << c.base << " | " << c.url.substring (0, 80);
}

//==============================================================================================================
// Plain http on loopback, without the stand-in.

TEST (CloudTransport, PlainHttpReachesOnlyLoopbackAndOnlyWithoutABearer)
{
    // Echoes method and target, so the reply body itself proves what the server received.
    testing::LoopbackHttpServer server ([] (const testing::LoopbackHttpRequest& in, testing::LoopbackHttpResponder& out)
                                        { out.send (200, in.method + " " + in.target); });
    // ASSERT rather than EXPECT: the base URL below is useless without a running server.
    ASSERT_TRUE (server.start());
    const auto url = server.baseUrl() + "/v1/projects";
    const juce::MemoryBlock bytes ("x", 1);

    // The worker takes method, URL, bearer, idempotency key and body text, in that order; an empty
    // text means that the part is absent.
    const auto worker = CloudHttpTransport::makeWorkerTransport (transportNever);
    const auto reached = worker ("GET", url, "", "", "");
    EXPECT_TRUE (reached.ok);
    EXPECT_EQ (reached.body, "GET /v1/projects");

    // The address that just worked is refused once a bearer is added, so a credential does not
    // travel unencrypted even on loopback.
    expectFailure (worker ("GET", url, transportBearer, "", ""), TransportResult::unsafeUrl,
                   "a bearer over plain http");
    // The GET and PUT transports are stricter than the worker: they take no plain http at all,
    // although no bearer is involved.
    expectFailure (CloudHttpTransport::makeGetTransport (transportNever) (url), TransportResult::unsafeUrl,
                   "GET transport");
    expectFailure (
        CloudHttpTransport::makePutTransport (transportNever) (url, { bytes.getData(), bytes.getSize(), {} }),
        TransportResult::unsafeUrl, "PUT transport");
    expectFailure (worker ("GET", "http://cloud.example.com/v1/projects", "", "", ""), TransportResult::unsafeUrl,
                   "plain http to a public name");
    // Counting connections rather than requests also catches a transport that connects first and
    // refuses afterwards.
    EXPECT_EQ (server.connectionCount(), 1) << "only the first call connected";

    // An empty bearer or key leaves out its whole line instead of sending an empty value. Lines
    // are joined by CRLF, with none after the last.
    EXPECT_EQ (CloudHttpTransport::workerHeaders ("", ""), "Content-Type: application/json");
    EXPECT_EQ (CloudHttpTransport::workerHeaders ("b", "k"),
               "Content-Type: application/json\r\nAuthorization: Bearer b\r\nIdempotency-Key: k");
}

//==============================================================================================================
// Over real HTTPS to the stand-in, in a child that trusts only the test CA.

TEST (CloudTransportHttps, UnsafeUrlsAreRefusedBeforeAnyConnection)
{
    TAVORINE_HTTPS_TEST();
    HttpsRig rig;
    // Stops with the server's own output when it did not start; otherwise each later failure would
    // look like a fault of the transport.
    ASSERT_TRUE (rig.standIn.ready()) << rig.standIn.startupOutput();

    // Uses the port on which the test server really listens, so a transport that did connect would
    // reach something instead of failing for want of a listener.
    const auto numeric = "https://127.0.0.1:" + juce::String (rig.apiPort()) + "/v1/turn";
    const auto plainLocal = "http://localhost:" + juce::String (rig.apiPort()) + "/v1/turn";
    const juce::MemoryBlock bytes ("chunk", 5);
    const auto get = CloudHttpTransport::makeGetTransport (transportNever);
    const auto put = CloudHttpTransport::makePutTransport (transportNever);
    const auto worker = CloudHttpTransport::makeWorkerTransport (transportNever);

    // The literal is wrapped in juce::String because the elements of a braced list in a
    // range-based for must share one type.
    for (const auto& url : { juce::String ("http://cloud.example.com/v1/turn"), numeric })
    {
        expectFailure (get (url), TransportResult::unsafeUrl, "GET " + url);
        expectFailure (put (url, { bytes.getData(), bytes.getSize(), {} }), TransportResult::unsafeUrl, "PUT " + url);
        expectFailure (worker ("GET", url, "", "", ""), TransportResult::unsafeUrl, "worker " + url);
    }
    expectFailure (worker ("GET", plainLocal, transportBearer, "", ""), TransportResult::unsafeUrl,
                   "bearer over plain http");
    // Has to be read before the good call below, which adds an entry.
    EXPECT_TRUE (rig.standIn.requests().empty());

    // Shows that the server was reachable all along, so the empty list above comes from the
    // refusals and not from a dead server.
    const auto reached = worker ("GET", rig.api ("/v1/turn"), transportBearer, "", "");
    EXPECT_TRUE (reached.ok) << reached.error;
    EXPECT_EQ (receivedPaths (rig.standIn), juce::StringArray ("/v1/turn"));
}

TEST (CloudTransportHttps, RedirectsComeBackAsTheyAre)
{
    TAVORINE_HTTPS_TEST();
    HttpsRig rig;
    ASSERT_TRUE (rig.standIn.ready()) << rig.standIn.startupOutput();
    // The raw literal ends inside an open JSON string; the text after the address closes that
    // string and the object. The target is a path the server answers, so a redirect that was
    // followed would appear as a second request.
    rig.standIn.knob (R"({"path":"/v1/moved","status":302,"redirect":")" + rig.api ("/v1/turn") + "\"}");

    const auto moved = CloudHttpTransport::makeWorkerTransport (transportNever) ("GET", rig.api ("/v1/moved"),
                                                                                 transportBearer, "", "");
    EXPECT_FALSE (moved.ok);
    EXPECT_EQ (moved.status, 302);
    // A redirect counts as an answer: ok is false and the status is kept, but the error stays
    // empty because the transport itself did not fail.
    EXPECT_TRUE (moved.error.isEmpty());
    EXPECT_EQ (receivedPaths (rig.standIn), juce::StringArray ("/v1/moved")) << "the Location is not followed";
}

/** The child of a 64 MiB test may take minutes in a sanitizer build on a busy machine; it still ends within
    the test runner's own limit of 600 s. */
constexpr int bigBodyChildTimeoutMs = 570000;

/** A GET of a patterned body of that size, on a clock that stands still: only the size decides (the deadline
    has its own test). In a sanitizer build this takes a minute or more: the HTTP stack regrows its buffer for
    every 16 KiB it takes in. */
TransportResult getOfSize (juce::int64 size)
{
    HttpsRig rig;
    // EXPECT, because an ASSERT returns without a value and so can be used only in functions
    // returning void.
    EXPECT_TRUE (rig.standIn.ready()) << rig.standIn.startupOutput();
    rig.standIn.knob (R"({"path":"/big","bodySize":)" + juce::String (size) + "}");
    // Goes to call() directly because its last argument replaces the clock.
    return CloudHttpTransport::call ("GET", rig.api ("/big"), {}, nullptr, false, transportNever,
                                     [] { return (juce::int64) 0; });
}

TEST (CloudTransportHttps, ABodyOfExactlyTheCapCompletes)
{
    // In the parent process enterChild() is false; it runs this same test again in a child and
    // returns, and only the child carries on below. This is written out here to hand over the
    // longer time limit.
    if (! testing::TrustedHttps::enterChild())
        return testing::TrustedHttps::runCurrentTestInChild (bigBodyChildTimeoutMs);
    const auto whole = getOfSize (CloudHttpTransport::maxBodyBytes);
    EXPECT_TRUE (whole.ok) << whole.error;
    // Comparing against the generated pattern finds pieces that were lost, doubled or swapped,
    // which a check of the size alone would miss.
    EXPECT_TRUE (whole.bodyBytes == CloudStandIn::patterned ((size_t) CloudHttpTransport::maxBodyBytes))
        << whole.bodyBytes.getSize() << " bytes";
    EXPECT_TRUE (whole.body.isEmpty()) << "binary bytes have no text";
}

TEST (CloudTransportHttps, OneByteOverTheCapStopsWithNothingKept)
{
    if (! testing::TrustedHttps::enterChild())
        return testing::TrustedHttps::runCurrentTestInChild (bigBodyChildTimeoutMs);
    // Going over the cap is reported as readTimeout, the same error as a cancel or a passed
    // deadline, so a caller cannot tell the three apart by it.
    expectFailure (getOfSize (CloudHttpTransport::maxBodyBytes + 1), TransportResult::readTimeout,
                   "one byte past 64 MiB");
}

// Separates two kinds of failure. Cancelling and running out of time give readTimeout; a cut
// reply, a closed port and an unknown certificate authority give networkError.
TEST (CloudTransportHttps, CancelDeadlineCutShortRepliesAndFailedConnections)
{
    TAVORINE_HTTPS_TEST();
    HttpsRig rig;
    ASSERT_TRUE (rig.standIn.ready()) << rig.standIn.startupOutput();

    // A cancel that is already true stops before the connection is opened: nothing reaches the service.
    const auto cancelled = CloudHttpTransport::makeWorkerTransport ([] { return true; }) ("GET", rig.api ("/v1/turn"),
                                                                                          transportBearer, "", "");
    expectFailure (cancelled, TransportResult::readTimeout, "cancelled");
    EXPECT_TRUE (receivedPaths (rig.standIn).isEmpty());

    // A reply that ends before its announced length is a failure, not a shorter body.
    rig.standIn.knob (R"({"path":"/cut","bodySize":100000,"cutShort":5000})");
    expectFailure (CloudHttpTransport::makeGetTransport (transportNever) (rig.api ("/cut")),
                   TransportResult::networkError, "cut short");

    // The reading deadline, on a clock that jumps after the reply opened (the body takes several reads).
    rig.standIn.knob (R"({"path":"/slow","bodySize":300000})");
    // Builds a clock that reads 1000000 on its first call and 1000000 + jump on later ones, so the
    // time that passes is exactly the jump, however fast the machine is.
    const auto clockJumpingBy = [] (juce::int64 jump)
    {
        // Held by a shared pointer so that copies of the callback count together; a counter stored
        // by value would start again at 0 in each copy.
        auto calls = std::make_shared<int> (0);
        return [calls, jump]() -> juce::int64 { return 1000000 + ((*calls)++ == 0 ? 0 : jump); };
    };
    // The two calls bracket the limit from both sides: 59999 ms after the start the body is still
    // accepted, at 60000 ms it is given up.
    const auto justInTime =
        CloudHttpTransport::call ("GET", rig.api ("/slow"), {}, nullptr, false, transportNever, clockJumpingBy (59999));
    EXPECT_TRUE (justInTime.ok) << justInTime.error;
    EXPECT_EQ (justInTime.bodyBytes.getSize(), 300000u);
    expectFailure (
        CloudHttpTransport::call ("GET", rig.api ("/slow"), {}, nullptr, false, transportNever, clockJumpingBy (60000)),
        TransportResult::readTimeout, "past the deadline");

    // The port was free a moment ago, so the connection is refused instead of waiting for an
    // answer.
    expectFailure (CloudHttpTransport::makeGetTransport (transportNever) (
                       "https://localhost:" + juce::String (closedPort()) + "/"),
                   TransportResult::networkError, "closed port");

    // A server whose certificate another CA signed is never believed.
    testing::TempDir otherData ("tavorine-cloud");
    // Has its own data folder, so the two servers running at this point share no files.
    CloudStandIn untrusted (material().untrusted, otherData.path());
    ASSERT_TRUE (untrusted.ready()) << untrusted.startupOutput();
    expectFailure (CloudHttpTransport::makeWorkerTransport (transportNever) ("GET", untrusted.apiOrigin() + "/v1/turn",
                                                                             transportBearer, "", ""),
                   TransportResult::networkError, "untrusted certificate");
    // The certificate is checked during the handshake, before the request is written, so the
    // bearer was not delivered to this server.
    EXPECT_TRUE (untrusted.requests().empty());
}

TEST (CloudTransportHttps, WorkerAndPutTransportsSendTheirHeadersAndBodies)
{
    TAVORINE_HTTPS_TEST();
    HttpsRig rig;
    ASSERT_TRUE (rig.standIn.ready()) << rig.standIn.startupOutput();
    const auto worker = CloudHttpTransport::makeWorkerTransport (transportNever);

    // Request 0 in the list read below. The search text further down has a space after the colon
    // because that is how the server writes its JSON.
    const auto created = worker ("POST", rig.api ("/v1/projects"), transportBearer, "key-1", "{\"title\":\"Demo\"}");
    EXPECT_EQ (created.status, 201);
    EXPECT_TRUE (created.body.contains ("\"projectId\": \"prj-")) << created.body;
    // For a text reply both fields are filled with the same content, unlike the binary body in the
    // size test.
    EXPECT_EQ (created.bodyBytes.toString(), created.body);

    // The result is ignored; this call exists for the request it leaves behind, checked below as
    // number 1.
    worker ("GET", rig.api ("/v1/turn"), "", "", "a body that must not be sent");
    // An error reply still delivers its body, which is where the error code comes from.
    const auto refused = worker ("POST", rig.api ("/v1/projects"), "", "", "{}");
    EXPECT_EQ (refused.status, 401);
    juce::String code, message;
    EXPECT_TRUE (parseCloudErrorBody (refused.body, code, message));
    EXPECT_EQ (code, "unauthorized");
    worker ("DELETE", rig.api ("/v1/projects"), transportBearer, "", "{}");

    // Contains an escaped slash on purpose. Decoding it to "/" or escaping it again to "%252F"
    // would change the signature value, and moving the query into parameters would change the
    // address.
    const auto putUrl = rig.standIn.storageOrigin() + "/o/anything?op=put&exp=1&sig=zz%2F";
    // Has a zero as its third byte, and so the length is given: code that treated the body as text
    // would stop after two bytes.
    const juce::MemoryBlock chunk ("\x01\x02\x00\x03", 4);
    CloudHttpTransport::makePutTransport (transportNever) (putUrl, { chunk.getData(), chunk.getSize(), {} });

    const auto requests = rig.standIn.requests();
    // Must be fatal, since the indexes below would run past the end of a shorter list. The order
    // is POST, GET, POST without bearer, DELETE, PUT.
    ASSERT_EQ (requests.size(), 5u);

    // Of the three headers the transport adds: these, in this order, each once.
    const auto ownHeaders = [] (const CloudStandIn::Request& request)
    {
        // Collects only the names of interest, because the HTTP library adds headers of its own,
        // such as Host, which are not under test here.
        juce::StringArray names;
        for (const auto& [name, value] : request.headers)
            if (name.equalsIgnoreCase ("Content-Type") || name.equalsIgnoreCase ("Authorization") ||
                name.equalsIgnoreCase ("Idempotency-Key"))
                names.add (name + ": " + value);
        return names;
    };
    EXPECT_EQ (ownHeaders (requests[0]),
               juce::StringArray (
                   { "Content-Type: application/json", "Authorization: Bearer ann-token", "Idempotency-Key: key-1" }));
    EXPECT_EQ (requests[0].body.toString(), "{\"title\":\"Demo\"}");

    EXPECT_EQ (requests[1].method, "GET");
    // Without a bearer and a key the two other lines are missing, not empty.
    EXPECT_EQ (ownHeaders (requests[1]), juce::StringArray ("Content-Type: application/json"));
    EXPECT_EQ (requests[1].bodySize, 0);
    EXPECT_EQ (requests[2].body.toString(), "{}");
    EXPECT_EQ (requests[3].method, "DELETE");
    EXPECT_EQ (requests[3].bodySize, 0) << "only POST carries the body text";

    EXPECT_EQ (requests[4].method, "PUT");
    EXPECT_EQ (requests[4].target, "/o/anything?op=put&exp=1&sig=zz%2F") << "the query stays in the address";
    // No Authorization line goes to storage; whatever permits the upload has to be in the URL.
    EXPECT_EQ (ownHeaders (requests[4]), juce::StringArray ("Content-Type: application/octet-stream"));
    EXPECT_EQ (requests[4].body, chunk);
}

TEST (CloudTransportHttps, ABodyReadPieceByPieceGoesOutAsTheSameRequest)
{
    TAVORINE_HTTPS_TEST();
    HttpsRig rig;
    ASSERT_TRUE (rig.standIn.ready()) << rig.standIn.startupOutput();
    const auto put = CloudHttpTransport::makePutTransport (transportNever);
    const auto putUrl = rig.standIn.storageOrigin() + "/o/take?op=put&exp=1&sig=zz";

    // Larger than libcurl's upload buffer, so that it is read in several pieces.
    juce::MemoryBlock take (700001, false);
    // The fixed seed gives the same bytes in each run, which makes a failure repeatable.
    juce::Random random (7);
    for (size_t i = 0; i < take.getSize(); ++i)
        take[i] = (char) random.nextInt (256);
    int reads = 0;
    // The null pointer says that the bytes are not in memory; the size is still required up front,
    // and the read function delivers the content.
    HttpBodyBytes pieces { nullptr, take.getSize(), {} };
    // Captures by reference, so take and reads must outlive each upload that uses this body. The
    // function returns how many bytes it wrote, and a negative number for failure.
    pieces.read = [&] (std::size_t offset, void* dest, std::size_t maxBytes) -> std::int64_t
    {
        ++reads;
        // Never writes past the caller's buffer nor reads past the data: at offset 700000 just 1
        // byte is left, whatever room is offered.
        const auto n = std::min (maxBytes, take.getSize() - offset);
        std::memcpy (dest, static_cast<const char*> (take.getData()) + offset, n);
        return (std::int64_t) n;
    };
    HttpBodyBytes refused = pieces;
    // Delivers at most 50000 bytes at a time and fails beyond offset 100000. With enough room in
    // each call, reads at 0, 50000 and 100000 succeed and the one at 150000 returns -1. It
    // forwards to pieces.read, so pieces must stay alive and unchanged.
    refused.read = [&] (std::size_t offset, void* dest, std::size_t maxBytes) -> std::int64_t
    { return offset > 100000 ? -1 : pieces.read (offset, dest, std::min<std::size_t> (maxBytes, 50000)); };

    // The stand-in refuses the unsigned address; what matters is what reached it.
    const auto fromMemory = put (putUrl, { take.getData(), take.getSize(), {} });
    const auto fromPieces = put (putUrl, pieces);
    // A status above 0 means that the server really answered; two failed connections would
    // otherwise agree with each other at 0.
    EXPECT_GT (fromMemory.status, 0);
    EXPECT_EQ (fromPieces.status, fromMemory.status);
    // Without this the test could pass on a single read and prove nothing about joining pieces.
    EXPECT_GT (reads, 1);
    const auto cut = put (putUrl, refused);
    EXPECT_FALSE (cut.ok);
    EXPECT_EQ (cut.error, TransportResult::networkError) << "a body that could not be read to its end";

    const auto requests = rig.standIn.requests();
    // At least two and not exactly three, because the server may or may not record the upload that
    // broke off.
    ASSERT_GE (requests.size(), 2u);
    const auto& inMemory = requests[0];
    const auto& readOut = requests[1];
    EXPECT_EQ (readOut.method, inMemory.method);
    EXPECT_EQ (readOut.target, inMemory.target);
    // A body read in pieces could go out in chunked encoding without a Content-Length; comparing
    // all headers would reveal it.
    EXPECT_EQ (readOut.headers, inMemory.headers) << "the same headers, in the same order";
    EXPECT_EQ (readOut.bodySize, (juce::int64) take.getSize());
    EXPECT_EQ (readOut.bodySha256, inMemory.bodySha256);
    // Starts after the two complete uploads, and does nothing if the broken one left no entry.
    for (size_t i = 2; i < requests.size(); ++i)
        EXPECT_NE (requests[i].bodySize, (juce::int64) take.getSize()) << "the cut body never arrived whole";
}

} // namespace
} // namespace kestrove::rewrite::engine
