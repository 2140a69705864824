/*
 * Drives child programs over pipes and lays out small private networks by running the ip tool.
 * NetNamespaces first makes a switch namespace with a bridge, then a namespace per host, plugged
 * in with a veth pair; the first failing command ends the build and removes what was made.
 * Programs started in a host's namespace come back as LabProcess objects, whose reading goes
 * through readSome, which cuts raw output into stored lines. Setup commands go through runQuietly
 * instead, which drops their output and reports just success or failure.
 */
#include "support/NetNamespace.h"

#include "support/ProcessRunner.h"
#include "support/WaitUntil.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrove::rewrite::testing
{
namespace
{
// A bound, not an expected time: each command takes milliseconds on a quiet machine, but namespaces, their mounts
// and links are made and removed under locks the whole machine shares, and while other labs (of this run or of
// other runs) come and go a command can wait its turn for close to a minute (seen: "ip netns add", 55 s).
constexpr int commandTimeoutMs = 120000;
// Bounds the wait after SIGKILL, both for a setup command and in the LabProcess destructor.
constexpr int reapTimeoutMs = 5000;
constexpr const char* ipTool = "/usr/sbin/ip";

std::int64_t nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

/** Runs a command to its end (bounded), output discarded. */
bool runQuietly (const juce::StringArray& arguments)
{
    const auto child = spawnQuietly (arguments);
    if (child < 0)
        return false;

    // Ended (reaped here) or gone (reaped elsewhere, an error): either way nothing more to wait for.
    int status = 0;
    pid_t result = 0;
    const auto ended = [&]
    {
        result = ::waitpid (child, &status, WNOHANG);
        return result == child || (result < 0 && errno != EINTR);
    };
    if (waitUntil (ended, commandTimeoutMs))
        return result == child && WIFEXITED (status) && WEXITSTATUS (status) == 0;

    ::kill (child, SIGKILL);
    // A command stuck on a kernel lock may take a while to die: reap it if it does, never wait unbounded.
    waitUntil (ended, reapTimeoutMs);
    return false;
}
} // namespace

//==============================================================================
LabProcess::LabProcess (const juce::StringArray& arguments, const juce::StringPairArray& environment)
{
    // Index 0 is the read end, index 1 the write end. O_CLOEXEC keeps these descriptors out of
    // other programs started meanwhile; a stray copy of a write end would hold back end-of-file.
    // The dup2 copies below lose the flag, so the child keeps its standard streams.
    int in[2], out[2];
    if (pipe2 (in, O_CLOEXEC) != 0)
        return;
    if (pipe2 (out, O_CLOEXEC) != 0)
    {
        ::close (in[0]);
        ::close (in[1]);
        return;
    }

    std::vector<std::string> args;
    for (const auto& a : arguments)
        args.push_back (a.toStdString());
    std::vector<std::string> env;
    // An inherited entry is left out when the caller sets the same key, so the child gets one
    // value: with PATH given, the old "PATH=..." is skipped and the new one is appended below.
    for (char** e = environ; *e != nullptr; ++e)
    {
        const juce::String entry (*e);
        if (! environment.containsKey (entry.upToFirstOccurrenceOf ("=", false, false)))
            env.emplace_back (*e);
    }
    for (const auto& key : environment.getAllKeys())
        env.push_back ((key + "=" + environment[key]).toStdString());

    // These pointers reach into args and env, which must not change from here on. All of it is
    // built before fork, because the child of a threaded process may not allocate before execve.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    for (auto& e : env)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    pid = fork();
    if (pid == 0)
    {
        dup2 (in[0], STDIN_FILENO);
        dup2 (out[1], STDOUT_FILENO);
        dup2 (out[1], STDERR_FILENO);
        // There is no PATH search here, so the first argument must be a path. If execve fails,
        // started() is still true and the failure shows up as exit code 127.
        execve (argv[0], argv.data(), envp.data());
        _exit (127);
    }

    ::close (in[0]);
    ::close (out[1]);
    // The parent has just closed the child's ends: while it held out[1] itself, reading would
    // never come to an end after the child exits.
    toChild = in[1];
    fromChild = out[0];
    if (pid < 0)
    {
        ::close (toChild);
        ::close (fromChild);
        toChild = fromChild = -1;
    }
}

// The child is killed and reaped before the pipes are closed, since waitForExit still reads from
// fromChild.
LabProcess::~LabProcess()
{
    if (pid > 0 && ! reaped)
    {
        ::kill (pid, SIGKILL);
        waitForExit (reapTimeoutMs);
    }
    if (toChild >= 0)
        ::close (toChild);
    if (fromChild >= 0)
        ::close (fromChild);
}

void LabProcess::writeLine (const juce::String& line)
{
    if (toChild < 0)
        return;
    const auto text = (line + "\n").toStdString();
    std::size_t written = 0;
    // A pipe may take just part of the text: if 3 of the 5 bytes of "down\n" go through, the next
    // round sends the other 2.
    while (written < text.size())
    {
        const auto n = ::write (toChild, text.data() + written, text.size() - written);
        if (n <= 0)
            return;
        written += (std::size_t) n;
    }
}

// False means either that nothing came in time or that the output ended; callers tell them apart
// by fromChild, which is -1 after the end.
bool LabProcess::readSome (int timeoutMs)
{
    if (fromChild < 0)
        return false;

    pollfd descriptor { fromChild, POLLIN, 0 };
    if (::poll (&descriptor, 1, std::max (0, timeoutMs)) <= 0)
        return false;

    char buffer[65536];
    const auto n = ::read (fromChild, buffer, sizeof (buffer));
    if (n <= 0)
    {
        ::close (fromChild);
        fromChild = -1;
        return false;
    }

    partial.append (buffer, (std::size_t) n);
    // One read may hold several lines or a piece of one: "REA" followed by "DY\nSER" stores
    // "READY" and leaves "SER" in partial until its newline arrives.
    for (auto newline = partial.find ('\n'); newline != std::string::npos; newline = partial.find ('\n'))
    {
        lines.add (juce::String (partial.substr (0, newline)));
        partial.erase (0, newline + 1);
    }
    return true;
}

juce::String LabProcess::waitForLine (const juce::String& prefix, int timeoutMs)
{
    return waitForLineOf (juce::StringArray (prefix), timeoutMs);
}

// Stored lines are checked before the clock, so a zero timeout still finds one that was already
// read. nextUnread moves past every line looked at: after "A", "B", "C" were read, waiting for "B"
// leaves it at 2, and a later wait for "A" starts at "C".
juce::String LabProcess::waitForLineOf (const juce::StringArray& prefixes, int timeoutMs)
{
    const auto deadline = nowMs() + timeoutMs;
    for (;;)
    {
        while (nextUnread < lines.size())
        {
            const auto& line = lines[nextUnread++];
            for (const auto& prefix : prefixes)
                if (line.startsWith (prefix))
                    return line;
        }
        const auto left = deadline - nowMs();
        // A false result with the pipe still open is a mere timeout, so the loop goes round and
        // checks the deadline again.
        if (left <= 0 || (! readSome ((int) left) && fromChild < 0))
            return {};
    }
}

// Leaves nextUnread alone, so a later waitForLine can still return the lines gathered here.
void LabProcess::collect (int timeoutMs)
{
    // Once the child's output has ended there is nothing left to wait for (and readSome would return at once).
    const auto deadline = nowMs() + timeoutMs;
    while (fromChild >= 0 && nowMs() < deadline)
        readSome ((int) (deadline - nowMs()));
}

void LabProcess::signal (int signalNumber)
{
    // Once reaped, the pid may belong to another process, so it must not be signalled any more.
    if (pid > 0 && ! reaped)
        ::kill (pid, signalNumber);
}

int LabProcess::waitForExit (int timeoutMs)
{
    // Also -1 if the child never started. A child ended by a signal gives 128 plus its number, so
    // SIGKILL (9) gives 137. The code is kept, and later calls return it without another waitpid.
    // Output still in the pipe at that point is left for collect or waitForLine.
    if (pid <= 0)
        return -1;
    const auto deadline = nowMs() + timeoutMs;
    while (! reaped)
    {
        int status = 0;
        const auto result = ::waitpid (pid, &status, WNOHANG);
        if (result == pid)
        {
            reaped = true;
            exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            break;
        }
        if (result < 0 || nowMs() >= deadline)
            return -1;
        readSome (20); // keep the pipe drained so a chatty child cannot block on it
    }
    return exitCode;
}

//==============================================================================
juce::String NetNamespaces::unavailableReason()
{
    if (::geteuid() != 0)
        return "network namespaces need root (CI runs these tests as root)";
    if (! juce::File (ipTool).existsAsFile())
        return "network namespaces need iproute2 (" + juce::String (ipTool) + ")";
    return {};
}

NetNamespaces::NetNamespaces (const juce::StringArray& hostNames) : hosts (hostNames)
{
    // The counter tells apart labs of one process, the pid those of different ones: process 1234
    // names its first switch "tvr1234-1-sw". Host names must therefore differ from each other and
    // from "sw", or "netns add" fails.
    static std::atomic<int> counter { 0 };
    prefix = "tvr" + juce::String ((int) ::getpid()) + "-" + juce::String (++counter) + "-";

    if (unavailableReason().isNotEmpty())
        return;

    const auto sw = prefix + "sw";
    bool ok = run ({ ipTool, "netns", "add", sw }) && run ({ ipTool, "-n", sw, "link", "set", "lo", "up" }) &&
              run ({ ipTool, "-n", sw, "link", "add", "br0", "type", "bridge" }) &&
              run ({ ipTool, "-n", sw, "link", "set", "br0", "up" });
    if (ok)
        disableIpv6 (sw);

    for (int i = 0; ok && i < hosts.size(); ++i)
    {
        const auto ns = namespaceOf (hosts[i]);
        const auto port = "p" + juce::String (i);
        ok = run ({ ipTool, "netns", "add", ns }) && run ({ ipTool, "-n", ns, "link", "set", "lo", "up" });
        if (ok)
            disableIpv6 (ns);
        // Each link relies on the one before: the pair must exist before it gets an address or
        // joins br0. Ports are named by index ("p0", "p1") because they share the switch namespace
        // and Linux limits interface names to 15 characters.
        ok = ok &&
             run ({ ipTool, "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", sw }) &&
             run ({ ipTool, "-n", ns, "addr", "add", addressOf (hosts[i]) + "/24", "dev", "eth0" }) &&
             run ({ ipTool, "-n", ns, "link", "set", "eth0", "up" }) &&
             run ({ ipTool, "-n", sw, "link", "set", port, "master", "br0" }) &&
             run ({ ipTool, "-n", sw, "link", "set", port, "up" });
    }

    isReady = ok;
    // The destructor will call this again; deleting a namespace that is already gone just fails,
    // and that result is ignored.
    if (! ok)
        removeAll();
}

NetNamespaces::~NetNamespaces()
{
    removeAll();
}

juce::String NetNamespaces::namespaceOf (const juce::String& host) const
{
    return prefix + host;
}

bool NetNamespaces::addDefaultRoute (const juce::String& host) const
{
    return run ({ ipTool, "-n", namespaceOf (host), "route", "add", "default", "dev", "eth0" });
}

juce::String NetNamespaces::addressOf (const juce::String& host) const
{
    // The first host gets 1 as its last number, the second 2. A name not in hosts has index -1 and
    // would yield 0, so pass lab hosts only.
    return "10.77.0." + juce::String (hosts.indexOf (host) + 1);
}

std::unique_ptr<LabProcess> NetNamespaces::start (const juce::String& host, const juce::StringArray& arguments,
                                                  const juce::StringPairArray& environment) const
{
    // ip replaces itself with the program, so the pid LabProcess holds is the program's own and
    // signals reach it directly.
    juce::StringArray command { ipTool, "netns", "exec", namespaceOf (host) };
    command.addArray (arguments);
    return std::make_unique<LabProcess> (command, environment);
}

void NetNamespaces::disableIpv6 (const juce::String& ns) const
{
    // No link-local addresses or router solicitations are needed in the lab. Not fatal: a kernel without
    // IPv6 has nothing to switch off.
    runQuietly ({ ipTool, "netns", "exec", ns, "/bin/sh", "-c",
                  "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; "
                  "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6" });
}

bool NetNamespaces::run (const juce::StringArray& arguments) const
{
    return runQuietly (arguments);
}

void NetNamespaces::removeAll()
{
    if (unavailableReason().isNotEmpty())
        return;
    // Deleting a namespace ends its veth pairs; the switch goes last.
    for (const auto& host : hosts)
        runQuietly ({ ipTool, "netns", "del", namespaceOf (host) });
    runQuietly ({ ipTool, "netns", "del", prefix + "sw" });
}

} // namespace kestrove::rewrite::testing
