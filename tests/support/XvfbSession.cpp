#include "support/XvfbSession.h"

#include "support/ProcessRunner.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int kFirstDisplay = 140;
constexpr int kDisplayCandidates = 200;
constexpr int kStartupBoundMs = 10000;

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

bool isAlive (pid_t pid)
{
    return ::waitpid (pid, nullptr, WNOHANG) == 0;
}

pid_t spawnQuietly (const juce::StringArray& args)
{
    std::vector<std::string> storage;
    for (const auto& a : args)
        storage.push_back (a.toStdString());
    std::vector<char*> argv;
    for (auto& a : storage)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    return rc == 0 ? pid : -1;
}

// Whether the server holding the display is the one started as `pid`: its lock file names the owner. A server
// that lost the number to another started side by side exits, while the socket it waited for is the other's, on
// which a test would draw, capture, and lose its windows when that other test ends.
bool ownsDisplay (int number, pid_t pid)
{
    const auto lock = juce::File ("/tmp/.X" + juce::String (number) + "-lock").loadFileAsString().trim();
    return lock.isNotEmpty() && lock.getIntValue() == (int) pid && isAlive (pid);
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
                                       "GLX" };
        const pid_t pid = spawnQuietly (args);
        if (pid <= 0)
            continue;
        const auto socket = juce::File ("/tmp/.X11-unix/X" + juce::String (number));
        const auto deadline = juce::Time::getMillisecondCounter() + kStartupBoundMs;
        while (isAlive (pid) && ! socket.exists() && juce::Time::getMillisecondCounter() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        if (! socket.exists() || ! ownsDisplay (number, pid))
        {
            if (isAlive (pid))
                stopServer (pid);
            else
                ::waitpid (pid, nullptr, 0);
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

    const auto probe = runProcess ({ "/usr/bin/env", "DISPLAY=" + name, glxinfo.getFullPathName(), "-B" }, 30000);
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
