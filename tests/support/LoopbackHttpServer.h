#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kestrove::rewrite::testing
{
// One request as the server received it.
struct LoopbackHttpRequest
{
    juce::String method;
    juce::String target;                                        // path and query as sent
    std::vector<std::pair<juce::String, juce::String>> headers; // in arrival order
    juce::MemoryBlock body;

    juce::String path() const { return target.upToFirstOccurrenceOf ("?", false, false); }
    juce::String query() const { return target.fromFirstOccurrenceOf ("?", false, false); }
    bool hasHeader (const juce::String& name) const;
    juce::String header (const juce::String& name) const; // the first of that name (any case), else empty
    juce::String bodyText() const { return body.toString(); }
};

// Writes the reply of one connection. A handler that writes nothing makes the server close the connection
// without any reply. Every write gives up (returns false) when the client has gone or the server stops.
class LoopbackHttpResponder
{
public:
    using Headers = std::vector<std::pair<juce::String, juce::String>>;

    // Status line and headers ("Connection: close" is added); the body follows with sendBody.
    bool sendHead (int status, const Headers& headers = {});
    bool sendBody (const void* data, size_t size);
    bool sendBody (const juce::String& text) { return sendBody (text.toRawUTF8(), text.getNumBytesAsUTF8()); }

    // A complete reply with Content-Type and Content-Length.
    bool send (int status, const juce::String& body, const juce::String& contentType = "text/plain; charset=utf-8",
               const Headers& extraHeaders = {});

    bool stopping() const { return stopFlag.load(); }
    bool sentAnything() const { return headSent; }

private:
    friend class LoopbackHttpServer;
    LoopbackHttpResponder (int socketFd, const std::atomic<bool>& stop) : fd (socketFd), stopFlag (stop) {}
    bool writeAll (const void* data, size_t size);

    int fd;
    const std::atomic<bool>& stopFlag;
    bool headSent = false;
};

// A small HTTP/1.1 server on 127.0.0.1 (a free port of its own) for tests and stand-in services: one request
// per connection, each connection on its own thread, at most maxConnections at once. Reads and writes give up
// after ioTimeoutMs without progress, and stop() (or the destructor) ends every connection and joins every
// thread.
class LoopbackHttpServer
{
public:
    using Handler = std::function<void (const LoopbackHttpRequest&, LoopbackHttpResponder&)>;

    static constexpr int maxConnections = 32;
    static constexpr int ioTimeoutMs = 10000;
    static constexpr size_t maxHeaderBytes = 65536;
    static constexpr size_t maxBodyBytes = 16 * 1024 * 1024;

    explicit LoopbackHttpServer (Handler handler);
    ~LoopbackHttpServer();

    LoopbackHttpServer (const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator= (const LoopbackHttpServer&) = delete;

    bool start();
    void stop();

    int port() const { return boundPort; }
    juce::String baseUrl() const { return "http://127.0.0.1:" + juce::String (boundPort); }

    // Connections accepted so far (counted before anything is read from them).
    int connectionCount() const { return accepted.load(); }

    // Every complete request received so far, in arrival order.
    std::vector<LoopbackHttpRequest> requests() const;

private:
    struct Connection
    {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done { false };
    };

    void acceptLoop();
    void serve (Connection& connection);
    void reapFinished (bool all);

    Handler handler;
    int listenFd = -1;
    int boundPort = 0;
    std::atomic<bool> stopFlag { false };
    std::atomic<int> accepted { 0 };
    std::thread acceptThread;

    mutable std::mutex mutex; // guards connections and received
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<LoopbackHttpRequest> received;
};
} // namespace kestrove::rewrite::testing
