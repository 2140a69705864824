/*
 * Runs a one-connection-at-a-time HTTP server on its own thread, and supplies a transport that
 * redirects requests to it. For each connection the thread reads the request head, records it and
 * answers with the configured status and body. The mutex guards that configuration and the record,
 * since tests touch both from another thread. The transport keeps only the server's address, so
 * the server has to be running while requests are made.
 */
#include "rtc/TurnCredentialStandIn.h"

namespace kestrove::rewrite::testing
{
namespace
{
// Upper bound on one wait for a connection, so the exit flag is looked at again about every 50 ms.
constexpr int acceptPollMs = 50;
constexpr int readTimeoutMs = 2000;
constexpr int maxRequestBytes = 16384;
} // namespace

TurnCredentialStandIn::TurnCredentialStandIn() : juce::Thread ("TurnStandIn")
{
    // Port 0 lets the system pick a free port. It is read before the thread starts, so port() and
    // baseUrl() are settled once the constructor returns.
    if (listener.createListener (0, "127.0.0.1"))
        boundPort = listener.getBoundPort();
    startThread();
}

TurnCredentialStandIn::~TurnCredentialStandIn()
{
    // The flag is raised before the listener closes, so the loop ends when its wait returns.
    signalThreadShouldExit();
    listener.close();
    stopThread (2000);
}

void TurnCredentialStandIn::reply (int newStatus, const juce::String& newBody)
{
    std::lock_guard<std::mutex> lock (mutex);
    status = newStatus;
    body = newBody;
}

std::vector<TurnCredentialStandIn::Request> TurnCredentialStandIn::requests() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return seen;
}

void TurnCredentialStandIn::run()
{
    while (!threadShouldExit())
    {
        if (listener.waitUntilReady (true, acceptPollMs) != 1)
            continue;
        std::unique_ptr<juce::StreamingSocket> connection (listener.waitForNextConnection());
        if (connection != nullptr)
            serve (*connection);
    }
}

void TurnCredentialStandIn::serve (juce::StreamingSocket& connection)
{
    juce::MemoryBlock received;
    char buffer[4096];
    // Reading ends at the blank line after the headers, at the size cap, or when no data comes for
    // 2 seconds. A request body is not waited for.
    while (received.getSize() < (size_t)maxRequestBytes && !received.toString().contains ("\r\n\r\n") &&
           connection.waitUntilReady (true, readTimeoutMs) == 1)
    {
        const auto n = connection.read (buffer, sizeof (buffer), false);
        if (n <= 0)
            break;
        received.append (buffer, (size_t)n);
    }

    const auto head = received.toString().upToFirstOccurrenceOf ("\r\n\r\n", false, false);
    const auto lines = juce::StringArray::fromLines (head);
    const auto requestLine = juce::StringArray::fromTokens (lines[0], " ", "");

    Request request { requestLine[0], requestLine[1], {} };
    for (int i = 1; i < lines.size(); ++i)
        if (lines[i].upToFirstOccurrenceOf (":", false, false).trim().equalsIgnoreCase ("Authorization"))
            request.authorization = lines[i].fromFirstOccurrenceOf (":", false, false).trim();

    int replyStatus;
    juce::String replyBody;
    {
        std::lock_guard<std::mutex> lock (mutex);
        // Recorded before the reply is written, so a client that has its answer will find its
        // request in requests().
        seen.push_back (request);
        replyStatus = request.method == "GET" && request.path == "/v1/turn" ? status : 404;
        // A 404 configured through reply() keeps its own body, because the path still matches.
        replyBody = replyStatus == 404 && request.path != "/v1/turn" ? juce::String ("{}") : body;
    }

    // Content-Length must count UTF-8 bytes, not characters.
    const auto bytes = replyBody.toStdString();
    const auto response = "HTTP/1.1 " + juce::String (replyStatus) + " Reply\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + juce::String ((int)bytes.size()) + "\r\nConnection: close\r\n\r\n";
    const auto headText = response.toStdString();
    connection.write (headText.data(), (int)headText.size());
    connection.write (bytes.data(), (int)bytes.size());
}

} // namespace kestrove::rewrite::testing

namespace kestrove::rewrite::testing
{
engine::HttpTransport forwardTo (const TurnCredentialStandIn& standIn)
{
    return [base = standIn.baseUrl()] (const engine::HttpRequest& request)
    {
        const auto path =
            request.url.fromFirstOccurrenceOf ("://", false, false).fromFirstOccurrenceOf ("/", true, false);
        juce::String headers;
        for (const auto& name : request.headers.getAllKeys())
            headers << name << ": " << request.headers[name] << "\r\n";

        int status = 0;
        auto stream = juce::URL (base + path)
                          .createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                                  .withExtraHeaders (headers)
                                                  .withStatusCode (&status)
                                                  .withConnectionTimeoutMs (5000)
                                                  .withHttpRequestCmd (request.method));

        engine::HttpResponse response;
        // Only a missing stream or status counts as failed; an HTTP error status is passed on as a
        // response.
        if (stream == nullptr || status == 0)
        {
            response.failed = true;
            return response;
        }
        response.status = status;
        response.body = stream->readEntireStreamAsString();
        return response;
    };
}
} // namespace kestrove::rewrite::testing
