#include "support/XvfbSession.h"

#include "support/ProcessRunner.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int kFirstDisplay = 140;
constexpr int kDisplayCandidates = 200;
// A bound for a server that hung: one that cannot take its number ends at once, which closes the pipe it reports on.
constexpr int kStartupBoundMs = 120000;
constexpr int kGlxProbeBoundMs = 120000;

juce::File findProgram (const juce::String& program)
{
    for (const auto& dir :
         juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("PATH", ""), ":", {}))
    {
        const auto candidate = juce::File (dir).getChildFile (program);
        if (candidate.existsAsFile())
            return candidate;
    }
    return {};
}

// Asks the server to stop (so it removes its socket and lock file), and kills it when it does not within the bound.
void stopServer (pid_t pid)
{
    ::kill (pid, SIGTERM);
    for (int i = 0; i < 500; ++i)
    {
        if (::waitpid (pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    ::kill (pid, SIGKILL);
    ::waitpid (pid, nullptr, 0);
}

// Whether the server wrote the display number to the pipe (it does once it accepts connections); false when it
// ended first (another server holds that display) or the bound passed.
bool reportsReady (int fd, int number)
{
    std::string text;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) kStartupBoundMs;
    for (;;)
    {
        const auto now = juce::Time::getMillisecondCounter();
        if (now >= deadline)
            return false;
        pollfd p { fd, POLLIN, 0 };
        if (::poll (&p, 1, (int) (deadline - now)) <= 0)
            return false;
        char c = 0;
        if (::read (fd, &c, 1) != 1)
            return false;
        if (c == '\n')
            return text == std::to_string (number);
        text.push_back (c);
    }
}

bool displayTaken (int number)
{
    return juce::File ("/tmp/.X11-unix/X" + juce::String (number)).exists() ||
           juce::File ("/tmp/.X" + juce::String (number) + "-lock").exists();
}
} // namespace

XvfbSession::XvfbSession (int width, int height)
{
    const auto xvfb = findProgram ("Xvfb");
    if (! xvfb.exists())
    {
        reason = "Xvfb is not installed (package xvfb)";
        return;
    }
    const auto glxinfo = findProgram ("glxinfo");
    if (! glxinfo.exists())
    {
        reason = "glxinfo is not installed (package mesa-utils), so GLX cannot be checked";
        return;
    }

    // Start from a number derived from the process id so that test processes running side by side rarely try
    // the same display; Xvfb itself refuses a number another server holds.
    const int offset = (int) (::getpid() % kDisplayCandidates);
    for (int i = 0; i < kDisplayCandidates && ! ready; ++i)
    {
        const int number = kFirstDisplay + (offset + i) % kDisplayCandidates;
        if (displayTaken (number))
            continue;
        const juce::StringArray args { xvfb.getFullPathName(),
                                       ":" + juce::String (number),
                                       "-screen",
                                       "0",
                                       juce::String (width) + "x" + juce::String (height) + "x24",
                                       "-nolisten",
                                       "tcp",
                                       "+extension",
                                       "GLX",
                                       "-displayfd",
                                       "3" };
        // The server says on the pipe when it accepts connections on this display. A socket file is no proof: a
        // server another process started at the same moment may own it while this one fails on the lock.
        int report[2];
        if (::pipe2 (report, O_CLOEXEC) != 0)
            break;
        const pid_t pid = spawnQuietly (args, report[1]);
        ::close (report[1]);
        const bool ours = pid > 0 && reportsReady (report[0], number);
        ::close (report[0]);
        if (! ours)
        {
            if (pid > 0)
                stopServer (pid);
            continue;
        }
        serverPid = pid;
        name = ":" + juce::String (number);
        ready = true;
    }
    if (! ready)
    {
        reason = "no Xvfb display could be started";
        return;
    }

    const auto probe =
        runProcess ({ "/usr/bin/env", "DISPLAY=" + name, glxinfo.getFullPathName(), "-B" }, kGlxProbeBoundMs);
    if (! probe.finished || probe.exitCode != 0 || ! probe.output.contains ("OpenGL"))
    {
        ready = false;
        reason = "the Xvfb display offers no GLX (Mesa: package libgl1-mesa-dri)";
    }
}

XvfbSession::~XvfbSession()
{
    if (serverPid > 0)
        stopServer (serverPid);
}
} // namespace kestrove::rewrite::testing
