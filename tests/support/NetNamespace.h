#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>

#include <memory>
#include <sys/types.h>
#include <vector>

/** Skips the (GoogleTest) test when this process can't create network namespaces, saying why. */
#define SKIP_WITHOUT_NETWORK_NAMESPACES()                                                                              \
    if (const auto why = ::kestrove::rewrite::testing::NetNamespaces::unavailableReason(); why.isNotEmpty())           \
    GTEST_SKIP() << "skipped: " << why

namespace kestrove::rewrite::testing
{

/** How long a lab waits for a line, an exit or a state that its programs reach on their own: a bound for a program
    that hung, not an expectation. On a quiet machine each comes within a second; with labs side by side on two
    loaded cores (the sanitizer build) a driver has taken over 30 s to start, and a slow start is no fault. */
constexpr int labWaitMs = 180000;

/** A child program with its stdin and stdout (stderr joined) on pipes, read and written as text lines.
    Every wait is bounded. The child is killed (by its pid, it is ours) and reaped when the object dies. */
class LabProcess
{
public:
    LabProcess (const juce::StringArray& arguments, const juce::StringPairArray& environment);
    ~LabProcess();

    LabProcess (const LabProcess&) = delete;
    LabProcess& operator= (const LabProcess&) = delete;

    bool started() const noexcept { return pid > 0; }
    pid_t processId() const noexcept { return pid; }

    void writeLine (const juce::String& line);

    /** The next line starting with prefix, skipping (and keeping, see seenLines) the others; empty when
        none arrives within timeoutMs or the child closed its output. */
    juce::String waitForLine (const juce::String& prefix, int timeoutMs);
    /** The next line starting with any of the prefixes, as waitForLine. */
    juce::String waitForLineOf (const juce::StringArray& prefixes, int timeoutMs);

    /** Every line read so far, in order. */
    const juce::StringArray& seenLines() const noexcept { return lines; }

    /** Whether a line read so far, from the one at index `from` on, starts with prefix. */
    bool saidSince (int from, const juce::String& prefix) const
    {
        for (int i = std::max (from, 0); i < lines.size(); ++i)
            if (lines[i].startsWith (prefix))
                return true;
        return false;
    }

    /** Reads whatever arrives within timeoutMs. */
    void collect (int timeoutMs);

    /** Sends a signal to the child (by its pid). */
    void signal (int signalNumber);

    /** Waits up to timeoutMs for the child to end; its exit code, or -1 while it still runs. */
    int waitForExit (int timeoutMs);

private:
    bool readSome (int timeoutMs);

    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    bool reaped = false;
    int exitCode = -1;
    std::string partial;
    juce::StringArray lines;
    int nextUnread = 0;
};

/** Network namespaces for tests that need real networking without touching the host's interfaces: one
    namespace per named host, each with an "eth0" holding 10.77.0.N/24, joined by a bridge that lives in a
    switch namespace of its own. The veth pairs are created directly inside the namespaces; IPv6 is off.
    Names are unique per process and object, so labs of parallel test runs never meet. Everything is
    removed when the object dies. Needs root and iproute2. */
class NetNamespaces
{
public:
    /** Empty when namespaces can be made here, else why not (for the skip message). */
    static juce::String unavailableReason();

    explicit NetNamespaces (const juce::StringArray& hostNames);
    ~NetNamespaces();

    NetNamespaces (const NetNamespaces&) = delete;
    NetNamespaces& operator= (const NetNamespaces&) = delete;

    bool ready() const noexcept { return isReady; }
    juce::String namespaceOf (const juce::String& host) const;

    /** Routes everything of the host's namespace through its eth0, so that multicast and 255.255.255.255 go
        out on the lab's bridge (without a route they are refused as unreachable). */
    bool addDefaultRoute (const juce::String& host) const;
    juce::String addressOf (const juce::String& host) const;

    /** Starts a program inside the host's namespace. */
    std::unique_ptr<LabProcess> start (const juce::String& host, const juce::StringArray& arguments,
                                       const juce::StringPairArray& environment = {}) const;

private:
    bool run (const juce::StringArray& arguments) const;
    void disableIpv6 (const juce::String& ns) const;
    void removeAll();

    juce::StringArray hosts;
    juce::String prefix;
    bool isReady = false;
};

} // namespace kestrove::rewrite::testing
