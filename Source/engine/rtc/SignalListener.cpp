/*
 * Accepts TCP connections on a port the kernel picks, on a thread of its own, and charges each one
 * to a fixed-window budget before wrapping it in a session for the handler. `start` finishes the
 * socket before it launches the thread, and `stop` ends the thread before it closes the socket, so
 * `run` can use `listenSocket` without a lock. Only the port is atomic, for readers on other
 * threads.
 */
#include "engine/rtc/SignalListener.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/WorkerStop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrove::rewrite::engine
{

namespace
{
constexpr int acceptWaitMs = 50;
constexpr const char* listenerThreadName = "LanSignalListener";
} // namespace

// With a window started at 0, eight calls up to 4999 return take, the ninth dropAndLog and later
// ones drop; a call at 5000 opens a new window and is itself its first take.
AcceptRateLimiter::Verdict AcceptRateLimiter::admit (std::int64_t nowMs)
{
    // A clock behind the window's start has wrapped (the default one is the 32-bit millisecond counter): without
    // a new window every connection for the next 49.7 days would count against the one that was full.
    if (nowMs - windowStartMs >= windowMs || nowMs < windowStartMs)
    {
        windowStartMs = nowMs;
        taken = 0;
        logged = false;
    }
    if (taken < maxPerWindow)
    {
        ++taken;
        return Verdict::take;
    }
    if (logged)
        return Verdict::drop;
    logged = true;
    return Verdict::dropAndLog;
}

SignalListener::SignalListener (std::function<std::int64_t()> clockToUse)
    : juce::Thread (listenerThreadName),
      clock (clockToUse
                 ? std::move (clockToUse)
                 : std::function<std::int64_t()> ([] { return (std::int64_t) juce::Time::getMillisecondCounter(); }))
{
}

SignalListener::~SignalListener()
{
    // `run` uses `clock` and `onAccept`, so the thread must be gone before the members are
    // destroyed.
    stop();
}

bool SignalListener::start()
{
    // Also resets the port, so each failure below leaves it at 0.
    stop();
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    ::setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof (on));
    // The port stays zero, which makes `bind` choose a free one; `getsockname` then writes the
    // choice back into the same struct.
    sockaddr_in any {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl (INADDR_ANY);
    socklen_t length = sizeof (any);
    if (::bind (fd, (const sockaddr*) &any, sizeof (any)) != 0 || ::listen (fd, SOMAXCONN) != 0 ||
        ::getsockname (fd, (sockaddr*) &any, &length) != 0)
    {
        ::close (fd);
        return false;
    }
    listenSocket = fd;
    port = ntohs (any.sin_port);
    startThread();
    return true;
}

void SignalListener::stop()
{
    // The thread goes first: closing the descriptor while it still polls would free the number for
    // reuse under it.
    if (isThreadRunning())
        stopWorkerThreadLong (*this, "SignalListener");
    if (listenSocket >= 0)
        ::close (listenSocket);
    listenSocket = -1;
    port = 0;
}

void SignalListener::run()
{
    AcceptRateLimiter limiter (clock());
    while (! threadShouldExit())
    {
        // The short wait bounds how long an exit request goes unnoticed while no connection
        // arrives.
        pollfd entry { listenSocket, POLLIN, 0 };
        if (::poll (&entry, 1, acceptWaitMs) <= 0)
            continue;

        sockaddr_in from {};
        socklen_t length = sizeof (from);
        const int fd = ::accept4 (listenSocket, (sockaddr*) &from, &length, SOCK_CLOEXEC);
        if (fd < 0)
            continue;

        const auto verdict = limiter.admit (clock());
        if (verdict != AcceptRateLimiter::Verdict::take)
        {
            // Closed unread: a flood costs an accept and a close, nothing more.
            ::close (fd);
            if (verdict == AcceptRateLimiter::Verdict::dropAndLog)
                logToDiagnostics (rateLimitLine);
            continue;
        }

        char dotted[INET_ADDRSTRLEN] {};
        ::inet_ntop (AF_INET, &from.sin_addr, dotted, sizeof (dotted));
        // From here the session owns the descriptor, so no path below closes it directly.
        auto session = std::make_shared<SignalSession> (fd, juce::String (dotted));
        if (! onAccept)
        {
            session->close();
            continue;
        }
        try
        {
            onAccept (std::move (session));
        }
        catch (const std::exception& e)
        {
            logToDiagnostics (juce::String ("LAN-SIGNAL: accept handler failed - ") + e.what() +
                              " (suppressed to avoid std::terminate)");
        }
    }
}

} // namespace kestrove::rewrite::engine
