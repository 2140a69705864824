#pragma once

#include "support/LoopbackHttpServer.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kestrove::rewrite::testing
{
/** A TCP listener on 127.0.0.1 that never says a word. `accepting`: every connection is accepted and whatever its
    client sends is read and dropped, so a TLS client waits in its handshake and a plain HTTP client for its reply.
    `backlogged`: nothing is ever accepted and the accept queue is kept full, so a new client's connect never
    completes. Every wait of its thread is bounded; the destructor stops it and closes every socket. */
class SilentListener
{
public:
    enum class Mode
    {
        accepting,
        backlogged
    };

    explicit SilentListener (Mode mode = Mode::accepting);
    ~SilentListener();

    SilentListener (const SilentListener&) = delete;
    SilentListener& operator= (const SilentListener&) = delete;

    /** Whether it listens (and, backlogged, whether its queue is full). */
    bool ready() const { return isReady; }
    int port() const { return boundPort; }
    juce::String httpsOrigin() const { return "https://localhost:" + juce::String (boundPort); }

    /** Connections accepted so far, and those of them their client has closed since. */
    int acceptedCount() const { return accepted.load(); }
    int closedByClientCount() const { return closedByClient.load(); }
    /** Accepted connections whose client has sent something (a TLS client: its hello, so its set-up is done). */
    int spokenCount() const { return spoken.load(); }

private:
    void serve();
    bool fillBacklog();

    int listenFd = -1;
    int boundPort = 0;
    bool isReady = false;
    std::vector<int> fillers; // client sockets that keep a backlogged queue full
    std::atomic<bool> stopping { false };
    std::atomic<int> accepted { 0 };
    std::atomic<int> closedByClient { 0 };
    std::atomic<int> spoken { 0 };
    std::thread thread;
};

/** An HTTP server on 127.0.0.1 whose every reply is a 200 that announces a large body and trickles it, 16 bytes
    every 50 ms (above any stall limit), until the client goes away, the server stops or two minutes pass. */
class TricklingHttpServer
{
public:
    TricklingHttpServer();

    bool start() { return server.start(); }
    juce::String baseUrl() const { return server.baseUrl(); }

    /** Requests whose reply had started to trickle. */
    int tricklingCount() const { return trickling.load(); }
    /** Replies whose client closed the connection before the body was complete. */
    int abandonedCount() const { return abandoned.load(); }

private:
    std::atomic<int> trickling { 0 };
    std::atomic<int> abandoned { 0 };
    LoopbackHttpServer server;
};
} // namespace kestrove::rewrite::testing
