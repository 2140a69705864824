/*
 * Carries signalling frames over one connected TCP socket, dialled here or handed in already
 * accepted. A reader calls `pumpOnce` repeatedly, which feeds received bytes to the framer and
 * passes finished messages to `onMessage`, while `send` writes whole frames from other threads.
 * Both work on a shared reference to the socket, so `close` can take it out of the session and
 * shut it down while they still use it. `writeMutex` is taken before `mutex`, never the other way
 * round.
 */
#include "engine/rtc/SignalSession.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrove::rewrite::engine
{

// The descriptor, closed when the last holder lets go: `close` only shuts it down, which wakes every thread
// waiting on it without freeing the number for reuse while one still might.
struct SignalSession::Socket
{
    explicit Socket (int fd) : descriptor (fd) {}
    ~Socket() { ::close (descriptor); }
    const int descriptor;
};

namespace
{
// Returns 1 when ready, 0 on time-out and a negative value on error. A hang-up or socket error
// counts as ready, so that the following read or write reports it. An interrupted wait starts
// again with the full `waitMs`.
int waitFor (int fd, short events, int waitMs)
{
    pollfd entry { fd, events, 0 };
    for (;;)
    {
        const auto result = ::poll (&entry, 1, waitMs);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return result;
        return (entry.revents & (events | POLLHUP | POLLERR)) != 0 ? 1 : 0;
    }
}

constexpr int abortCheckMs = 50;

// Connects without blocking and waits in slices so that `aborted` is asked in between: a 120 ms
// time-out is waited as about 50, 50 and 20 ms. Returns a descriptor the caller owns, or -1 with
// nothing left open.
int connectWithin (const sockaddr_in& target, int timeoutMs, const std::function<bool()>& aborted)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (::connect (fd, (const sockaddr*) &target, sizeof (target)) != 0 && errno != EINPROGRESS)
    {
        ::close (fd);
        return -1;
    }
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) std::max (0, timeoutMs);
    int ready = 0;
    while (ready == 0 && ! (aborted && aborted()))
    {
        // The unsigned subtraction read as a signed number stays right when the millisecond
        // counter wraps between the two readings.
        const auto left = (int) (deadline - juce::Time::getMillisecondCounter());
        if (left <= 0)
            break;
        ready = waitFor (fd, POLLOUT, std::min (left, abortCheckMs));
    }
    // Being writable only means that the attempt has ended; `SO_ERROR` tells whether it succeeded.
    int error = 0;
    socklen_t length = sizeof (error);
    if (ready != 1 || ::getsockopt (fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
    {
        ::close (fd);
        return -1;
    }
    ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
} // namespace

SignalSession::SignalSession (int connectedSocket, juce::String address)
    : peerAddress (std::move (address)), socket (std::make_shared<Socket> (connectedSocket))
{
    // Without this, small frames such as candidates could be held back while earlier data is
    // unacknowledged.
    const int on = 1;
    ::setsockopt (connectedSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));
}

SignalSession::~SignalSession()
{
    close();
}

std::shared_ptr<SignalSession> SignalSession::dial (const juce::String& host, int port, int timeoutMs,
                                                    const std::function<bool()>& aborted)
{
    // Must precede the cast to 16 bits below, which would turn 65536 into 0.
    if (port < 1 || port > 65535)
        return {};
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo (host.toRawUTF8(), nullptr, &hints, &found) != 0 || found == nullptr)
        return {};
    // Copied because `freeaddrinfo` releases the list; only the first address found is tried.
    auto target = *(const sockaddr_in*) found->ai_addr;
    ::freeaddrinfo (found);
    target.sin_port = htons ((std::uint16_t) port);

    const int fd = connectWithin (target, timeoutMs, aborted);
    if (fd < 0)
        return {};
    char dotted[INET_ADDRSTRLEN] {};
    ::inet_ntop (AF_INET, &target.sin_addr, dotted, sizeof (dotted));
    return std::make_shared<SignalSession> (fd, juce::String (dotted));
}

// The returned reference keeps the descriptor from being closed, and its number from being reused,
// for as long as the caller holds it.
std::shared_ptr<SignalSession::Socket> SignalSession::currentSocket() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return socket;
}

bool SignalSession::isOpen() const
{
    return currentSocket() != nullptr;
}

bool SignalSession::pumpOnce (int waitMs)
{
    const auto held = currentSocket();
    if (held == nullptr || framer.hasFailed())
        return false;

    const auto ready = waitFor (held->descriptor, POLLIN, waitMs);
    if (ready < 0)
        return false;
    // Silence is not an error: the reader is expected to call again.
    if (ready == 0)
        return true;

    std::uint8_t buffer[SignalFramer::maxReadBytes];
    ssize_t got;
    do
        got = ::recv (held->descriptor, buffer, sizeof (buffer), 0);
    while (got < 0 && errno == EINTR);
    // Zero bytes means the peer has finished sending. The second check discards bytes that arrived
    // while another thread closed the session.
    if (got <= 0 || ! isOpen())
        return false;

    std::vector<SignalMessage> messages;
    if (! framer.feed (buffer, (std::size_t) got, messages))
        return false;
    for (const auto& message : messages)
        if (onMessage)
            onMessage (message);
    return true;
}

bool SignalSession::send (const SignalMessage& message)
{
    // Encoded before the lock is taken, so other senders wait only for the writing.
    const auto frame = message.encode();
    const std::lock_guard<std::mutex> writing (writeMutex);
    const auto held = currentSocket();
    if (held == nullptr)
        return false;

    std::size_t written = 0;
    while (written < frame.size())
    {
        // `MSG_NOSIGNAL` turns a vanished peer into an error instead of a SIGPIPE, and
        // `MSG_DONTWAIT` leaves the waiting to `waitFor`, which has a limit.
        const auto sent =
            ::send (held->descriptor, frame.data() + written, frame.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
        {
            written += (std::size_t) sent;
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        // The limit applies to each wait, so a slow peer that keeps taking bytes is not cut off.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            waitFor (held->descriptor, POLLOUT, sendStallLimitMs) == 1)
            continue;
        // `close` takes only `mutex`, so calling it with `writeMutex` held cannot deadlock, and
        // another thread can close the session during a stalled write.
        close();
        return false;
    }
    return true;
}

void SignalSession::close()
{
    std::shared_ptr<Socket> closing;
    {
        // The swap lets only one caller obtain the socket; a second `close` finds null and does
        // nothing.
        const std::lock_guard<std::mutex> lock (mutex);
        closing.swap (socket);
    }
    if (closing != nullptr)
        ::shutdown (closing->descriptor, SHUT_RDWR);
}

} // namespace kestrove::rewrite::engine
