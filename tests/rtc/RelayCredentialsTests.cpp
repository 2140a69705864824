#include "engine/foundation/HttpRequest.h"
#include "engine/rtc/RelayCredentials.h"
#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::engine
{
namespace
{
using CredentialsTransport = IceConfig::TurnTransport;

// Both arguments are pasted in as raw JSON: urls brings its own quotes or brackets, which lets a
// test pass one text or an array, and extra has to begin with a comma.
juce::String serverJson (const juce::String& urls, const juce::String& extra = {})
{
    return "{\"urls\":" + urls + ",\"username\":\"u\",\"credential\":\"c\"" + extra + "}";
}

// The entries are joined unquoted, so a test can also place something that is not an object, such
// as 7, among the servers.
juce::String replyWith (const juce::StringArray& servers)
{
    return "{\"iceServers\":[" + servers.joinIntoString (",") + "]}";
}

// A URL gives a server only with a turn or turns scheme or none, a host, a non-zero port, and a
// transport that suits the scheme. The user name and credential are passed through unchanged.
TEST (RelayCredentials, ReadsEachTurnUrlKeepingItsTransport)
{
    struct Case
    {
        const char* url;
        const char* hostPort; // empty: nothing
        // Compared only when a server is expected; in the rejected rows it is a filler.
        CredentialsTransport transport;
    };
    // Without a transport parameter turn means UDP, while turns means TLS. TLS here runs over TCP,
    // so turns accepts transport=tcp and still reads as tls, but is refused with transport=udp.
    // Scheme case and outer spaces do not matter, and an IPv6 host keeps its brackets. A port of
    // 000 counts as zero and is refused like 0.
    const Case cases[] = {
        { "turn:10.200.0.1:3478?transport=udp", "10.200.0.1:3478", CredentialsTransport::udp },
        { "turn:relay.test:3478?transport=tcp", "relay.test:3478", CredentialsTransport::tcp },
        { "turns:relay.test:5349", "relay.test:5349", CredentialsTransport::tls },
        { "turns:relay.test:443?transport=tcp", "relay.test:443", CredentialsTransport::tls },
        { "TURN:relay.test:3478", "relay.test:3478", CredentialsTransport::udp },
        { "  turn:relay.test:3478  ", "relay.test:3478", CredentialsTransport::udp },
        { "relay.test:3478", "relay.test:3478", CredentialsTransport::udp }, // no scheme: a bare address
        { "turn:[2001:db8::1]:3478", "[2001:db8::1]:3478", CredentialsTransport::udp },
        { "stun:relay.test:3478", "", CredentialsTransport::udp },
        { "stuns:relay.test:5349", "", CredentialsTransport::udp },
        { "https://relay.test/turn", "", CredentialsTransport::udp },
        { "wss:relay.test:443", "", CredentialsTransport::udp },
        { "other://relay.test:1", "", CredentialsTransport::udp },
        { "turn:relay.test:0", "", CredentialsTransport::udp },
        { "turn:relay.test:000", "", CredentialsTransport::udp },
        { "turn::3478", "", CredentialsTransport::udp },
        { "turn:relay.test:", "", CredentialsTransport::udp },
        { "turn:relay.test", "", CredentialsTransport::udp },
        { "turn:relay.test:3478?transport=sctp", "", CredentialsTransport::udp }, // cannot be honoured: skipped
        { "turns:relay.test:443?transport=udp", "", CredentialsTransport::udp },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.url);
        const auto server = readTurnUrl (c.url, "user", "secret");
        if (std::string (c.hostPort).empty())
        {
            EXPECT_FALSE (server.has_value());
            continue;
        }
        ASSERT_TRUE (server.has_value());
        EXPECT_EQ (server->hostPort, c.hostPort);
        EXPECT_EQ (server->transport, c.transport);
        EXPECT_EQ (server->username, "user");
        EXPECT_EQ (server->credential, "secret");
    }
}

// Separates three outcomes: a usable list, a well-formed reply that offers no relay, and a reply
// that cannot be read. The last two both leave the list empty, so the status is what tells them
// apart.
TEST (RelayCredentials, ReadsRepliesWithinTheirLimits)
{
    // Two more than the limit of eight, and numbered, so the result shows which entries are kept
    // and in what order.
    juce::StringArray ten, tenUrls;
    for (int i = 1; i <= 10; ++i)
    {
        ten.add (serverJson ("\"turn:h" + juce::String (i) + ":3478\""));
        tenUrls.add ("\"turn:u" + juce::String (i) + ":3478\"");
    }
    // Wraps the number in 17 arrays; inside the reply's object that makes 18 levels of nesting.
    juce::String deep = "1";
    for (int i = 0; i < 17; ++i)
        deep = "[" + deep + "]";

    struct Case
    {
        const char* name;
        int status;
        juce::String body;
        int code;
        // Compared as a whole, so the order of the servers counts as well as their number. The
        // transport is left out.
        std::vector<std::string> hostPorts;
    };
    // One entry that is not an object spoils the reply even when a good server comes before it,
    // but only within the first eight, as later ones are not looked at. Nesting and size are held
    // against the body as a whole: the faulty depth sits in a field beside iceServers, and the
    // padding alone is 262144 characters. With a status other than 200 a valid server list is not
    // used, as the 401 row shows.
    const std::vector<Case> cases {
        { "one server",
          200,
          replyWith ({ serverJson ("[\"turn:10.0.0.3:3478\"]") }),
          RelayCredentials::received,
          { "10.0.0.3:3478" } },
        { "urls as one text", 200, replyWith ({ serverJson ("\"turn:a:1\"") }), RelayCredentials::received, { "a:1" } },
        { "url when urls is missing",
          200,
          replyWith ({ "{\"url\":\"turn:b:2\"}" }),
          RelayCredentials::received,
          { "b:2" } },
        { "first eight servers only",
          200,
          replyWith (ten),
          RelayCredentials::received,
          { "h1:3478", "h2:3478", "h3:3478", "h4:3478", "h5:3478", "h6:3478", "h7:3478", "h8:3478" } },
        { "first eight urls only",
          200,
          replyWith ({ serverJson ("[" + tenUrls.joinIntoString (",") + "]") }),
          RelayCredentials::received,
          { "u1:3478", "u2:3478", "u3:3478", "u4:3478", "u5:3478", "u6:3478", "u7:3478", "u8:3478" } },
        { "stun only", 200, replyWith ({ serverJson ("[\"stun:s:3478\"]") }), RelayCredentials::received, {} },
        { "web urls only",
          200,
          replyWith ({ serverJson ("[\"https://x\",\"stun:s:1\"]") }),
          RelayCredentials::received,
          {} },
        { "a non-object among the first eight",
          200,
          replyWith ({ serverJson ("\"turn:a:1\""), "7" }),
          RelayCredentials::malformed,
          {} },
        { "a non-object past the first eight",
          200,
          replyWith (
              [&]
              {
                  // Index 9 is the tenth entry, past the eight that are read. The change is made
                  // to a copy because another row needs the list intact.
                  auto s = ten;
                  s.set (9, "7");
                  return s;
              }()),
          RelayCredentials::received,
          { "h1:3478", "h2:3478", "h3:3478", "h4:3478", "h5:3478", "h6:3478", "h7:3478", "h8:3478" } },
        { "iceServers missing", 200, "{\"servers\":[]}", RelayCredentials::malformed, {} },
        { "iceServers not an array", 200, "{\"iceServers\":{}}", RelayCredentials::malformed, {} },
        { "not an object", 200, "[]", RelayCredentials::malformed, {} },
        { "not JSON", 200, "turn:a:1", RelayCredentials::malformed, {} },
        { "too deep", 200, "{\"iceServers\":[],\"x\":" + deep + "}", RelayCredentials::malformed, {} },
        { "too large",
          200,
          replyWith (
              { serverJson ("\"turn:a:1\"", ",\"pad\":\"" + juce::String::repeatedString ("x", 262144) + "\"") }),
          RelayCredentials::malformed,
          {} },
        { "unauthorised", 401, replyWith ({ serverJson ("\"turn:a:1\"") }), RelayCredentials::unauthorised, {} },
        { "server error", 500, "", RelayCredentials::requestFailed, {} },
        { "other status", 404, "", RelayCredentials::requestFailed, {} },
        { "a 409 of another kind", 409, "{\"error\":{\"code\":\"busy\"}}", RelayCredentials::requestFailed, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto result = readRelayCredentialsReply (c.status, c.body);
        EXPECT_EQ (result.status, c.code);
        std::vector<std::string> hostPorts;
        for (const auto& s : result.ice.turnServers)
            hostPorts.push_back (s.hostPort);
        EXPECT_EQ (hostPorts, c.hostPorts);
        // Succeeding is narrower than having received a reply: it also takes at least one TURN
        // server, so the "stun only" row is received but has not succeeded.
        EXPECT_EQ (result.succeeded(), c.code == RelayCredentials::received && ! c.hostPorts.empty());
        // STUN URLs are dropped, not passed on, even in the rows whose reply offers them.
        EXPECT_TRUE (result.ice.stunUrls.empty());
    }
}

// The request is built from the origin and the token, and a set of preconditions is checked before
// anything is sent.
TEST (RelayCredentials, AsksTheCloudOriginWithTheBearerCredentialOnlyWhenThereIsOne)
{
    std::vector<HttpRequest> sent;
    // Answers every request with a usable server, so a status other than received in the calls
    // below comes from the fetch's own checks and not from the network.
    HttpTransport recording = [&sent] (const HttpRequest& request)
    {
        sent.push_back (request);
        HttpResponse response;
        response.status = 200;
        response.body = replyWith ({ serverJson ("\"turn:a:1\"") });
        return response;
    };

    EXPECT_EQ (fetchRelayCredentials ("https://cloud.example.com//", "token-1", true, recording).status,
               RelayCredentials::received);
    // An empty token leaves the Authorization header out altogether, where a bare "Bearer " would
    // be a malformed credential.
    EXPECT_EQ (fetchRelayCredentials ("https://cloud.example.com", "", true, recording).status,
               RelayCredentials::received);
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_EQ (sent[0].method, "GET");
    EXPECT_EQ (sent[0].url, "https://cloud.example.com/v1/turn");
    EXPECT_EQ (sent[0].headers["Authorization"], "Bearer token-1");
    EXPECT_TRUE (sent[0].body.isEmpty());
    EXPECT_FALSE (sent[1].headers.containsKey ("Authorization"));

    // Refusals that never reach the network.
    EXPECT_EQ (fetchRelayCredentials ("", "t", true, recording).status, RelayCredentials::notConfigured);
    // The third argument alone decides this one: origin and token are the same kind as in the
    // calls that went through.
    EXPECT_EQ (fetchRelayCredentials ("https://cloud.example.com", "t", false, recording).status,
               RelayCredentials::noCloudAccess);
    // Plain HTTP is refused for the credential request, and a loopback address makes no exception
    // here.
    EXPECT_EQ (fetchRelayCredentials ("http://127.0.0.1:8080", "t", true, recording).status,
               RelayCredentials::unsafeUrl);
    // HTTPS is not enough by itself: an origin given as a private IP address is refused too.
    EXPECT_EQ (fetchRelayCredentials ("https://10.0.0.1", "t", true, recording).status, RelayCredentials::unsafeUrl);
    // Still the two requests from above, so none of the four refusals reached the transport.
    EXPECT_EQ (sent.size(), 2u);

    // A transport that gets no HTTP answer reports failed and leaves the status alone; the caller
    // sees the same requestFailed as for a 500.
    HttpTransport refusing = [] (const HttpRequest&)
    {
        HttpResponse response;
        response.failed = true;
        return response;
    };
    EXPECT_EQ (fetchRelayCredentials ("https://cloud.example.com", "t", true, refusing).status,
               RelayCredentials::requestFailed);
}

TEST (RelayCredentials, CountsWhatItSkipsAndReadsTheRelayLimit)
{
    // One entry: two relays (the scheme is not kept), the STUN URL dropped, the web socket URL counted.
    const auto mixed = readRelayCredentialsReply (
        200, replyWith ({ serverJson ("[\"turn:10.0.0.5:3478?transport=udp\",\"turns:10.0.0.5:5349\","
                                      "\"stun:10.0.0.5:3478\",\"ws:10.0.0.5\"]") }));
    // The unusable web socket URL does not spoil the reply; the two relays beside it are still
    // read.
    EXPECT_EQ (mixed.status, RelayCredentials::received);
    ASSERT_EQ (mixed.ice.turnServers.size(), 2u);
    EXPECT_EQ (mixed.ice.turnServers[0].hostPort, "10.0.0.5:3478");
    EXPECT_EQ (mixed.ice.turnServers[1].hostPort, "10.0.0.5:5349");
    EXPECT_EQ (mixed.ice.turnServers[1].username, "u");
    EXPECT_EQ (mixed.ice.turnServers[1].credential, "c");
    EXPECT_TRUE (mixed.ice.stunUrls.empty());
    // Reading credentials only supplies servers and does not switch on either relay preference.
    EXPECT_FALSE (mixed.ice.relayFirst || mixed.ice.relayOnly);
    // Only the web socket URL is counted. The STUN URL is dropped without counting, being a normal
    // part of such a reply.
    EXPECT_EQ (mixed.ignoredCount, 1);

    // One more than the limit of eight, so exactly one entry is ignored, first as a ninth server
    // and then as a ninth URL of one server.
    juce::StringArray nine, nineUrls;
    for (int i = 1; i <= 9; ++i)
    {
        nine.add (serverJson ("\"turn:h" + juce::String (i) + ":3478\""));
        nineUrls.add ("\"turn:u" + juce::String (i) + ":3478\"");
    }
    EXPECT_EQ (readRelayCredentialsReply (200, replyWith (nine)).ignoredCount, 1);
    EXPECT_EQ (readRelayCredentialsReply (200, replyWith ({ serverJson ("[" + nineUrls.joinIntoString (",") + "]") }))
                   .ignoredCount,
               1);
    // Ports 0 and 00 and the missing port make three ignored URLs; the bare address with a port is
    // accepted and not counted.
    EXPECT_EQ (readRelayCredentialsReply (200, replyWith ({ serverJson ("[\"turn:a:0\",\"turn:a:00\",\"turn:a\","
                                                                        "\"relay.test:3478\"]") }))
                   .ignoredCount,
               3);

    // The relay limit: clamped to 64, at most eight holders, the first non-empty name of an object.
    juce::StringArray holders { "{\"label\":\"\",\"name\":\"Studio PC\"}", "\"  Laptop\\u0001 \"",
                                "{\"deviceName\":\"" + juce::String::repeatedString ("d", 60) + "\"}", "{}" };
    // Brings the list to ten entries. The first eight are the four above and Box 0 to Box 3; the
    // empty object uses up one of those places without giving a name, so seven names remain and
    // Box 3 is the last.
    for (int i = 0; i < 6; ++i)
        holders.add ("\"Box " + juce::String (i) + "\"");
    // The limit of 500 is read from inside the error object and clamped to 64, while the holders
    // stand beside that object at the top level.
    const auto limited = readRelayCredentialsReply (
        409, "{\"error\":{\"code\":\"relay_concurrency_exceeded\",\"maxConcurrentRelays\":500},"
             "\"relayHolders\":[" +
                 holders.joinIntoString (",") + "]}");
    EXPECT_EQ (limited.status, RelayCredentials::relayLimit);
    EXPECT_EQ (limited.maxConcurrentRelays, 64);
    ASSERT_EQ (limited.relayHolders.size(), 7); // eight read, the empty object adds nothing
    // The empty label is passed over and the next field that has text is used.
    EXPECT_EQ (limited.relayHolders[0], "Studio PC");
    // The surrounding spaces and the control character are both removed, so a name from the reply
    // is reduced to its visible text.
    EXPECT_EQ (limited.relayHolders[1], "Laptop");
    // The 60 characters sent are cut to 48.
    EXPECT_EQ (limited.relayHolders[2].length(), 48);
    EXPECT_EQ (limited.relayHolders[6], "Box 3");
    // Here the holders stand inside the error object, so both places have to be read.
    EXPECT_EQ (
        readRelayCredentialsReply (409, "{\"maxConcurrentRelays\":2,\"error\":{\"code\":\"relay_concurrency_exceeded\","
                                        "\"maxConcurrentRelays\":5,\"relayHolders\":[\"A\"]}}")
            .relayHolders,
        juce::StringArray ("A"));

    // The status decides before the body is looked at: an empty body would not parse, yet the
    // result is unauthorised and not malformed.
    EXPECT_EQ (readRelayCredentialsReply (401, "").status, RelayCredentials::unauthorised);
    EXPECT_EQ (readRelayCredentialsReply (200, "{\"iceServers\":[],\"pad\":\"" +
                                                   juce::String::repeatedString ("x", 300000) + "\"}")
                   .status,
               RelayCredentials::malformed);
}

// Covers what the recording transport cannot: the request as it arrives at a server after passing
// through a real HTTPS connection.
TEST (RelayCredentialsHttps, FetchesFromTheStandInCloudThroughTheProductTransport)
{
    TAVORINE_HTTPS_TEST();
    testing::TempDir data ("tavorine-cloud");
    testing::CloudStandIn standIn (testing::TrustedHttps::material().trusted, data.path());
    // Stops here with the server's own output if it did not start, since the later checks would
    // then fail for an unrelated reason.
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();
    // Has to be set before the fetch. It offers one relay and one STUN URL, so a single server in
    // the result shows that the filtering also holds on this path.
    standIn.turnReply (replyWith ({ serverJson ("[\"turn:10.77.0.3:3478?transport=udp\",\"stun:10.77.0.3:3478\"]") }));
    const auto transport = makeJuceUrlTransport (RelayCredentials::requestTimeoutMs, {}, LoopbackHttp::refused);

    const auto result = fetchRelayCredentials (standIn.apiOrigin(), "account-token", true, transport);
    // Prints the status on failure, which tells a refused URL from a failed request or an
    // unreadable reply.
    ASSERT_TRUE (result.succeeded()) << result.status;
    ASSERT_EQ (result.ice.turnServers.size(), 1u);
    EXPECT_EQ (result.ice.turnServers[0].hostPort, "10.77.0.3:3478");

    // A copy of what has arrived so far, which is why it is taken again after the second fetch.
    // The list keeps growing, so the new request is then at index 1.
    auto requests = standIn.requests();
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].method, "GET");
    EXPECT_EQ (requests[0].target, "/v1/turn");
    EXPECT_EQ (requests[0].header ("Authorization"), "Bearer account-token");

    // Makes the same path answer 503 with no body, so the second fetch fails by status and its
    // request can still be inspected.
    standIn.knob (R"({"path":"/v1/turn","status":503,"body":""})");
    EXPECT_EQ (fetchRelayCredentials (standIn.apiOrigin() + "/", "", true, transport).status,
               RelayCredentials::requestFailed);
    requests = standIn.requests();
    ASSERT_EQ (requests.size(), 2u);
    EXPECT_EQ (requests[1].target, "/v1/turn") << "the origin's trailing slash is dropped";
    EXPECT_EQ (requests[1].headerCount ("Authorization"), 0) << "signed out: no credential header";
}

} // namespace
} // namespace kestrove::rewrite::engine
