#include "support/VirtualDisplay.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int kStartTimeoutMs = 15000;
constexpr int kStopTimeoutMs = 5000;

pid_t serverPid = -1;

void stopServer()
{
    if (serverPid <= 0)
        return;
    ::kill (serverPid, SIGTERM);
    // Bounded: a server that ignores SIGTERM is killed after the grace period.
    for (int waited = 0; waited < kStopTimeoutMs; waited += 10)
    {
        if (::waitpid (serverPid, nullptr, WNOHANG) == serverPid)
        {
            serverPid = -1;
            return;
        }
        ::usleep (10 * 1000);
    }
    ::kill (serverPid, SIGKILL);
    ::waitpid (serverPid, nullptr, 0);
    serverPid = -1;
}

// The display number Xvfb writes to the pipe once it accepts connections, or an empty string.
std::string readDisplayNumber (int fd)
{
    std::string number;
    int remaining = kStartTimeoutMs;
    while (remaining > 0)
    {
        pollfd p { fd, POLLIN, 0 };
        const int ready = ::poll (&p, 1, 100);
        remaining -= 100;
        if (ready < 0)
            return {};
        if (ready == 0)
            continue;
        char c = 0;
        if (::read (fd, &c, 1) != 1)
            return {};
        if (c == '\n')
            return number;
        number.push_back (c);
    }
    return {};
}
} // namespace

bool startVirtualDisplay()
{
    if (serverPid > 0)
        return true;

    int fds[2];
    if (::pipe (fds) != 0)
        return false;

    const pid_t child = ::fork();
    if (child < 0)
    {
        ::close (fds[0]);
        ::close (fds[1]);
        return false;
    }
    if (child == 0)
    {
        ::close (fds[0]);
        const int devNull = ::open ("/dev/null", O_RDWR);
        if (devNull >= 0)
        {
            ::dup2 (devNull, STDOUT_FILENO);
            ::dup2 (devNull, STDERR_FILENO);
        }
        const auto fd = std::to_string (fds[1]);
        ::execlp ("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
                  "-noreset", (char*) nullptr);
        ::_exit (127);
    }

    ::close (fds[1]);
    const auto number = readDisplayNumber (fds[0]);
    ::close (fds[0]);
    serverPid = child;
    if (number.empty())
    {
        stopServer();
        return false;
    }

    ::setenv ("DISPLAY", (":" + number).c_str(), 1);
    std::atexit (stopServer);
    return true;
}

bool virtualDisplayRunning()
{
    return serverPid > 0;
}
} // namespace kestrove::rewrite::testing
