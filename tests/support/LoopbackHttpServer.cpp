/*
 * Serves HTTP requests on a loopback port for tests, one request per connection, and keeps a copy
 * of each complete request. start() binds the port and launches the accept thread, which gives
 * each connection a thread running serve(). That thread reads the head and body, records the
 * request and passes it to the handler with a responder that writes to the same socket. Finished
 * threads are joined and their sockets closed by reapFinished(), called from the accept loop and
 * from stop(). The stop flag ends the waits in each thread, and the mutex guards the connection
 * list and the recorded requests.
 */
#include "support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int pollSliceMs = 50;

const char* reasonPhrase (int status)
{
    switch (status)
    {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Waits for the socket to become ready in short slices so that a stopping server is noticed; false after
// timeoutMs without readiness or when stopping.
bool waitReady (int fd, short events, const std::atomic<bool>& stop, int timeoutMs)
{
    // Time is counted in whole slices, so a timeout of 120 ms allows three polls, up to about 150
    // ms. An interrupted poll uses up a full slice too.
    for (int waited = 0; waited < timeoutMs && ! stop.load(); waited += pollSliceMs)
    {
        pollfd p { fd, events, 0 };
        const int r = ::poll (&p, 1, pollSliceMs);
        // An error or hang-up also makes poll return a positive count; the send or recv that
        // follows then reports it.
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// Splits at each CR and LF separately, which leaves an empty token between the two, so empty
// entries are dropped first. Returns false for a request line that is not exactly three
// space-separated words or for a header line without a name; the request may be partly filled by
// then.
bool parseRequestHead (const std::string& head, LoopbackHttpRequest& request)
{
    const auto lines =
        juce::StringArray::fromTokens (juce::String::fromUTF8 (head.data(), (int) head.size()), "\r\n", "");
    juce::StringArray nonEmpty;
    for (const auto& line : lines)
        if (line.isNotEmpty())
            nonEmpty.add (line);

    if (nonEmpty.isEmpty())
        return false;

    const auto requestLine = juce::StringArray::fromTokens (nonEmpty[0], " ", "");
    if (requestLine.size() != 3)
        return false;

    request.method = requestLine[0];
    request.target = requestLine[1];

    for (int i = 1; i < nonEmpty.size(); ++i)
    {
        const auto colon = nonEmpty[i].indexOfChar (':');
        // Covers both a missing colon (-1) and an empty name (0). Only the first colon splits, so
        // "Host: a:80" gives "Host" and "a:80".
        if (colon <= 0)
            return false;
        request.headers.emplace_back (nonEmpty[i].substring (0, colon).trim(),
                                      nonEmpty[i].substring (colon + 1).trim());
    }
    return true;
}
} // namespace

bool LoopbackHttpRequest::hasHeader (const juce::String& name) const
{
    for (const auto& h : headers)
        if (h.first.equalsIgnoreCase (name))
            return true;
    return false;
}

juce::String LoopbackHttpRequest::header (const juce::String& name) const
{
    // The first match wins when a header is repeated. An absent header and an empty one both give
    // an empty string; hasHeader() tells them apart.
    for (const auto& h : headers)
        if (h.first.equalsIgnoreCase (name))
            return h.second;
    return {};
}

// Loops because send may take only part of the data. The timeout applies to each wait for room,
// not to the whole write, so a slow reader that keeps making progress is not cut off. Returns
// false on timeout, stop or socket error, possibly after some bytes went out.
bool LoopbackHttpResponder::writeAll (const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*> (data);
    while (size > 0)
    {
        if (! waitReady (fd, POLLOUT, stopFlag, LoopbackHttpServer::ioTimeoutMs))
            return false;

        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
        // which by default ends the process.
        const auto sent = ::send (fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0)
        {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        bytes += sent;
        size -= (size_t) sent;
    }
    return true;
}

bool LoopbackHttpResponder::sendHead (int status, const Headers& headers)
{
    juce::String head;
    head << "HTTP/1.1 " << status << " " << reasonPhrase (status) << "\r\n";
    for (const auto& h : headers)
        head << h.first << ": " << h.second << "\r\n";
    head << "Connection: close\r\n\r\n";

    // Set before writing, so it stays true even when the write fails.
    headSent = true;
    return writeAll (head.toRawUTF8(), head.getNumBytesAsUTF8());
}

bool LoopbackHttpResponder::sendBody (const void* data, size_t size)
{
    return writeAll (data, size);
}

bool LoopbackHttpResponder::send (int status, const juce::String& body, const juce::String& contentType,
                                  const Headers& extraHeaders)
{
    // The length counts UTF-8 bytes, not characters: "é" is one character but two bytes.
    Headers headers { { "Content-Type", contentType },
                      { "Content-Length", juce::String ((juce::int64) body.getNumBytesAsUTF8()) } };
    headers.insert (headers.end(), extraHeaders.begin(), extraHeaders.end());
    return sendHead (status, headers) && sendBody (body);
}

LoopbackHttpServer::LoopbackHttpServer (Handler h) : handler (std::move (h)) {}

LoopbackHttpServer::~LoopbackHttpServer()
{
    stop();
}

bool LoopbackHttpServer::start()
{
    listenFd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        return false;

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then reads back which one it chose.
    address.sin_port = 0;

    socklen_t length = sizeof (address);
    if (::bind (listenFd, (sockaddr*) &address, sizeof (address)) != 0 || ::listen (listenFd, 64) != 0 ||
        ::getsockname (listenFd, (sockaddr*) &address, &length) != 0)
    {
        ::close (listenFd);
        listenFd = -1;
        return false;
    }

    boundPort = ntohs (address.sin_port);
    stopFlag = false;
    acceptThread = std::thread ([this] { acceptLoop(); });
    return true;
}

// The accept thread is joined first, so no connection can be added while the rest are shut down.
// The lock is released before reapFinished(), which takes the same mutex itself.
void LoopbackHttpServer::stop()
{
    stopFlag = true;

    if (acceptThread.joinable())
        acceptThread.join();

    if (listenFd >= 0)
    {
        ::close (listenFd);
        listenFd = -1;
    }

    {
        const std::lock_guard<std::mutex> lock (mutex);
        for (auto& c : connections)
            ::shutdown (c->fd, SHUT_RDWR); // wakes a handler blocked on the socket
    }
    reapFinished (true);
}

std::vector<LoopbackHttpRequest> LoopbackHttpServer::requests() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return received;
}

void LoopbackHttpServer::acceptLoop()
{
    while (! stopFlag.load())
    {
        reapFinished (false);

        pollfd p { listenFd, POLLIN, 0 };
        if (::poll (&p, 1, pollSliceMs) <= 0)
            continue;

        const int fd = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;

        // Counts connections that are then closed for exceeding maxConnections as well.
        ++accepted;

        const std::lock_guard<std::mutex> lock (mutex);
        // Finished connections still count towards the limit until the accept loop reaps them.
        if ((int) connections.size() >= maxConnections)
        {
            ::close (fd);
            continue;
        }

        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        auto* raw = connection.get();
        connections.push_back (std::move (connection));
        // The raw pointer stays valid when the list grows or the entry is moved out, because only
        // the unique_ptr moves and not the Connection.
        raw->thread = std::thread ([this, raw] { serve (*raw); });
    }
}

// Takes entries out under the lock but joins them after releasing it: serve() needs the mutex to
// record its request, so joining while holding it could deadlock. Each socket is closed only after
// its thread has ended, so the descriptor number cannot be reused while that thread still works
// with it.
void LoopbackHttpServer::reapFinished (bool all)
{
    std::vector<std::unique_ptr<Connection>> finished;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        for (auto it = connections.begin(); it != connections.end();)
        {
            if (all || (*it)->done.load())
            {
                finished.push_back (std::move (*it));
                it = connections.erase (it);
            }
            else
                ++it;
        }
    }

    for (auto& c : finished)
    {
        if (c->thread.joinable())
            c->thread.join();
        ::close (c->fd);
    }
}

void LoopbackHttpServer::serve (Connection& connection)
{
    const int fd = connection.fd;
    std::string data;
    LoopbackHttpRequest request;
    bool complete = false;

    // Request head, then a body of Content-Length bytes.
    size_t headEnd = std::string::npos;
    char buffer[16384];
    while (headEnd == std::string::npos && data.size() <= maxHeaderBytes)
    {
        if (! waitReady (fd, POLLIN, stopFlag, ioTimeoutMs))
            break;
        const auto n = ::recv (fd, buffer, sizeof (buffer), 0);
        if (n <= 0)
            break;
        data.append (buffer, (size_t) n);
        // Searches all the data so far, so a blank line split across two reads is still found.
        headEnd = data.find ("\r\n\r\n");
    }

    LoopbackHttpResponder responder (fd, stopFlag);

    if (headEnd != std::string::npos && parseRequestHead (data.substr (0, headEnd), request))
    {
        // Without this header the value is 0 and the body is empty. A negative value such as -1
        // becomes a huge size_t and is answered with 413.
        const auto contentLength = (size_t) request.header ("Content-Length").getLargeIntValue();
        // Skips the four bytes of the blank line and keeps any body bytes that arrived with the
        // head.
        std::string body = data.substr (headEnd + 4);

        if (contentLength > maxBodyBytes)
        {
            responder.send (413, "request body too large");
        }
        else
        {
            // A client that sent Expect may hold its body back until it gets this interim reply;
            // none is needed when the body has already arrived.
            if (request.header ("Expect").equalsIgnoreCase ("100-continue") && body.size() < contentLength)
            {
                const char* goOn = "HTTP/1.1 100 Continue\r\n\r\n";
                responder.writeAll (goOn, std::strlen (goOn));
            }

            while (body.size() < contentLength && waitReady (fd, POLLIN, stopFlag, ioTimeoutMs))
            {
                const auto n = ::recv (fd, buffer, sizeof (buffer), 0);
                if (n <= 0)
                    break;
                body.append (buffer, (size_t) n);
            }

            if (body.size() >= contentLength)
            {
                // Copies just the declared length, so bytes received beyond it are dropped.
                request.body.replaceAll (body.data(), contentLength);
                complete = true;
            }
        }
    }

    // Requests that are cut short, malformed or too large are neither recorded nor passed to the
    // handler. Recording comes first, so a client that has its response already finds the request
    // in requests(). The lock is released before the handler runs, which lets the handler call
    // requests() itself.
    if (complete)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            received.push_back (request);
        }
        handler (request, responder);
    }

    ::shutdown (fd, SHUT_WR);
    // Comes last, since it allows reapFinished() to join this thread and close the socket.
    connection.done = true;
}

} // namespace kestrove::rewrite::testing
