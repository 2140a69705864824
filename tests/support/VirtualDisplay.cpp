#include "support/VirtualDisplay.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int kStartTimeoutMs = 15000;
constexpr int kStopTimeoutMs = 5000;
constexpr int kFirstDisplay = 200;
constexpr int kDisplayCandidates = 200;

pid_t serverPid = -1;
void* atomConnection = nullptr; // held, never closed: see internWindowManagerAtoms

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
// A bare server has no window manager, so the atoms a manager would create do not exist yet; JUCE looks some of
// them up without creating them and hands the missing atom to the server, which fails with an X error that ends
// the process. They are created here, on a connection kept open for the life of the process (a server whose last
// client leaves resets and forgets its atoms). libX11 is loaded at run time, as JUCE loads it.
bool internWindowManagerAtoms (const std::string& displayName)
{
    void* x11 = ::dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr)
        return false;
    using OpenDisplay = void* (*) (const char*);
    using InternAtom = unsigned long (*) (void*, const char*, int);
    auto openDisplay = reinterpret_cast<OpenDisplay> (::dlsym (x11, "XOpenDisplay"));
    auto internAtom = reinterpret_cast<InternAtom> (::dlsym (x11, "XInternAtom"));
    atomConnection = openDisplay != nullptr ? openDisplay (displayName.c_str()) : nullptr;
    if (atomConnection == nullptr || internAtom == nullptr)
        return false;
    for (const char* name :
         { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_PING",
           "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN" })
        internAtom (atomConnection, name, 0);
    return true;
}

// Starts Xvfb on the given display number; its pid and the number it reports once it accepts connections, or
// an empty number when it could not take that display.
std::string startServerOn (int displayNumber, pid_t& pid)
{
    pid = -1;
    int fds[2];
    if (::pipe (fds) != 0)
        return {};

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
    {
        ::close (fds[0]);
        ::close (fds[1]);
        return {};
    }
    if (child == 0)
    {
        // The server ends with this process even when it aborts (a sanitizer report) and skips its exit handlers.
        ::prctl (PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit (1);
        ::close (fds[0]);
        const int devNull = ::open ("/dev/null", O_RDWR);
        if (devNull >= 0)
        {
            ::dup2 (devNull, STDOUT_FILENO);
            ::dup2 (devNull, STDERR_FILENO);
        }
        const auto display = ":" + std::to_string (displayNumber);
        const auto fd = std::to_string (fds[1]);
        ::execlp ("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24",
                  "-nolisten", "tcp", "-noreset", (char*) nullptr);
        ::_exit (127);
    }

    ::close (fds[1]);
    const auto number = readDisplayNumber (fds[0]);
    ::close (fds[0]);
    pid = child;
    return number;
}
} // namespace

bool startVirtualDisplay()
{
    if (serverPid > 0)
        return true;

    // Never display 0: a test process without DISPLAY (JUCE falls back to :0) would connect to this server and
    // be ended by the X library when it goes away. The first number tried comes from the process id, so test
    // processes running side by side rarely try the same one; Xvfb refuses a number another server holds.
    const int offset = (int) (::getpid() % kDisplayCandidates);
    std::string number;
    for (int i = 0; i < kDisplayCandidates && number.empty(); ++i)
    {
        number = startServerOn (kFirstDisplay + (offset + i) % kDisplayCandidates, serverPid);
        if (number.empty())
            stopServer();
    }
    if (number.empty() || ! internWindowManagerAtoms (":" + number))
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

void stopVirtualDisplay()
{
    stopServer();
}
} // namespace kestrove::rewrite::testing
