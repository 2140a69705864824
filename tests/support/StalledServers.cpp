/*
 * Keeps clients waiting in three ways: a connect that does not complete, a connection that gets no
 * answer, and a reply body that comes too slowly to finish. The listener takes a loopback port in
 * its constructor, then either fills its own accept queue or starts a thread that accepts
 * connections and drops what they send. The trickling server does its work in the handler it gives
 * to LoopbackHttpServer. Atomic counters carry what happened to the test's thread.
 */
#include "support/StalledServers.h"

#include <algorithm>
#include <set>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
// Bounds how long the serving thread can sleep before it looks at `stopping`, and with it the
// destructor's join.
constexpr int pollSliceMs = 20;
constexpr int maxBacklogFillers = 8;
/** A filler's connect that has not completed after this long was dropped by the full queue. */
constexpr int fillerSettleMs = 300;
constexpr int trickleBytes = 16;
constexpr int trickleEveryMs = 50;
// At most 120000 / 50 = 2400 pieces of 16 bytes go out, 38400 bytes in all, so the announced
// 10000000 are never reached.
constexpr int trickleForMs = 120000;

sockaddr_in loopback (int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = htons ((uint16_t) port);
    return address;
}

void setNonBlocking (int fd)
{
    ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL, 0) | O_NONBLOCK);
}
} // namespace

SilentListener::SilentListener (Mode mode)
{
    listenFd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        return;

    // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one back into
    // `address`.
    auto address = loopback (0);
    socklen_t length = sizeof (address);
    // Backlogged, the queue holds a single connection, so two fillers are enough to close it.
    if (::bind (listenFd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 ||
        ::listen (listenFd, mode == Mode::backlogged ? 0 : 16) != 0 ||
        ::getsockname (listenFd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
        return;
    boundPort = ntohs (address.sin_port);

    if (mode == Mode::backlogged)
    {
        isReady = fillBacklog();
        return;
    }
    // A connection can vanish between poll and accept; a blocking accept would then hold the
    // thread, and the destructor with it.
    setNonBlocking (listenFd);
    isReady = true;
    thread = std::thread ([this] { serve(); });
}

SilentListener::~SilentListener()
{
    stopping = true;
    // Joined before the listening socket is closed, as the thread still polls that descriptor.
    if (thread.joinable())
        thread.join();
    for (const auto fd : fillers)
        ::close (fd);
    if (listenFd >= 0)
        ::close (listenFd);
}

bool SilentListener::fillBacklog()
{
    const auto address = loopback (boundPort);
    for (int i = 0; i < maxBacklogFillers; ++i)
    {
        const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        // Stored before the connect, so the destructor closes it whichever way this method
        // returns.
        fillers.push_back (fd);
        if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0)
            continue;
        if (errno != EINPROGRESS)
            return false;

        pollfd p { fd, POLLOUT, 0 };
        // A filler that connects in time took a place in the queue, so the loop tries another.
        // Typically the first one connects and the second is still pending after 300 ms, which
        // ends the search.
        if (::poll (&p, 1, fillerSettleMs) == 0)
            return true; // this SYN was dropped: the queue is full, and every later connect waits as this one does
    }
    return false;
}

void SilentListener::serve()
{
    std::vector<int> clients;
    std::set<int> heard;
    while (! stopping.load())
    {
        // Rebuilt on each pass with the listener at index 0 and the clients after it. A client
        // accepted below is first polled on the next pass.
        std::vector<pollfd> watched { { listenFd, POLLIN, 0 } };
        for (const auto fd : clients)
            watched.push_back ({ fd, POLLIN, 0 });
        if (::poll (watched.data(), (nfds_t) watched.size(), pollSliceMs) <= 0)
            continue;

        if ((watched[0].revents & POLLIN) != 0)
        {
            const int fd = ::accept4 (listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0)
            {
                clients.push_back (fd);
                ++accepted;
            }
        }

        for (size_t i = 1; i < watched.size(); ++i)
        {
            if (watched[i].revents == 0)
                continue;
            char sink[4096];
            const auto got = ::recv (watched[i].fd, sink, sizeof (sink), 0);
            if (got > 0 && heard.insert (watched[i].fd).second)
                ++spoken;
            if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR)))
                continue;
            // Forgotten before the close because the kernel can give the same number to the next
            // connection, which would then not be counted as having spoken.
            heard.erase (watched[i].fd);
            ::close (watched[i].fd);
            clients.erase (std::find (clients.begin(), clients.end(), watched[i].fd));
            ++closedByClient;
        }
    }
    for (const auto fd : clients)
        ::close (fd);
}

TricklingHttpServer::TricklingHttpServer()
    : server (
          [this] (const LoopbackHttpRequest&, LoopbackHttpResponder& out)
          {
              if (! out.sendHead (200, { { "Content-Type", "application/json" }, { "Content-Length", "10000000" } }))
                  return;
              ++trickling;
              const std::string piece (trickleBytes, ' ');
              for (int elapsed = 0; elapsed < trickleForMs && ! out.stopping(); elapsed += trickleEveryMs)
              {
                  if (! out.sendBody (piece.data(), piece.size()))
                  {
                      // A send that fails while the server stops says nothing about the client, so
                      // it is not counted.
                      if (! out.stopping())
                          ++abandoned;
                      return;
                  }
                  juce::Thread::sleep (trickleEveryMs);
              }
          })
{
}
} // namespace kestrove::rewrite::testing
