/*
 * Starts the peer processes of the WebRTC tests inside network namespaces and drives them over a
 * line protocol: a command is written to a peer and the reply is recognised by its prefix. A peer
 * has to report "ready" before it gets commands, then links are exchanged, both ends are awaited
 * as open, and messages or counters follow. The free functions at the end turn the printed lines
 * into values that tests compare, working on the lines a process has collected so far. Waits are
 * bounded, and a timeout shows up as an empty or short result.
 */
#include "rtc/RtcLab.h"

#include "engine/rtc/SignalBlob.h"

#include <sched.h>

namespace kestrove::rewrite::testing
{
namespace
{
// Debian's interpreter, isolated (-I) from whatever Python the caller's environment points at.
constexpr const char* systemPython = "/usr/bin/python3";
constexpr int importCheckMs = 30000;

/** The lowest CPU this process may run on. */
int firstAllowedCpu()
{
    // The mask matters because CPU 0 may be outside the set this process is allowed, and taskset
    // could not pin a peer there. Zero is the fallback if the mask cannot be read.
    cpu_set_t allowed;
    CPU_ZERO (&allowed);
    if (sched_getaffinity (0, sizeof (allowed), &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET (cpu, &allowed))
                return cpu;
    return 0;
}
} // namespace

std::unique_ptr<LabProcess> RtcLab::peer (const juce::String& host, const juce::StringArray& arguments)
{
    juce::StringArray command { TAVORINE_RTCPEER_EXE };
    command.addArray (arguments);
    return startPeer (host, command);
}

std::unique_ptr<LabProcess> RtcLab::peerOnOneCpu (const juce::String& host, const juce::StringArray& arguments)
{
    // taskset sets the affinity and then becomes the peer, so the threads the peer creates inherit
    // the single CPU.
    juce::StringArray command { "/usr/bin/taskset", "--cpu-list", juce::String (firstAllowedCpu()),
                                TAVORINE_RTCPEER_EXE };
    command.addArray (arguments);
    return startPeer (host, command);
}

// A peer that does not report ready is recorded as a non-fatal failure and its process is still
// returned, so the caller's test runs on.
std::unique_ptr<LabProcess> RtcLab::startPeer (const juce::String& host, const juce::StringArray& command)
{
    // The folder is named after the host, so two peers started on the same host share one settings
    // folder.
    const auto logs = folder.path().getChildFile (host);
    logs.createDirectory();

    juce::StringPairArray environment;
    environment.set ("TAVORINE_SETTINGS_DIR", logs.getFullPathName());

    auto process = namespaces.start (host, command, environment);
    if (process->waitForLine ("ready", lineWaitMs).isEmpty())
        ADD_FAILURE() << "the peer in " << host << " did not start";
    return process;
}

std::unique_ptr<LabProcess> RtcLab::aiortcPeer (const juce::String& host, const juce::StringArray& arguments)
{
    // With -u Python does not buffer its output, so each printed line can be seen while the script
    // is still running.
    juce::StringArray command { systemPython, "-I", "-u", TAVORINE_AIORTC_PEER_SCRIPT };
    command.addArray (arguments);
    auto process = namespaces.start (host, command);
    if (process->waitForLine ("ready", lineWaitMs).isEmpty())
        ADD_FAILURE() << "the aiortc peer in " << host
                      << " did not start: " << process->seenLines().joinIntoString ("\n");
    return process;
}

juce::String RtcLab::aiortcUnavailableReason()
{
    if (! juce::File (systemPython).existsAsFile())
        return juce::String (systemPython) + " is missing (Debian package python3-aiortc)";

    juce::ChildProcess check;
    // The order counts: the exit code is read only once the process has started and finished in
    // time.
    if (! check.start (juce::StringArray { systemPython, "-I", "-c", "import aiortc" }) ||
        ! check.waitForProcessToFinish (importCheckMs) || check.getExitCode() != 0)
        return "aiortc cannot be imported by " + juce::String (systemPython) + " (Debian package python3-aiortc)";
    return {};
}

juce::String RtcLab::logOf (const juce::String& host) const
{
    return folder.path().getChildFile (host).getChildFile ("diagnostics.log").loadFileAsString();
}

// Returns the number of non-overlapping occurrences as soon as there is at least one, or 0 at the
// deadline. Occurrences logged after that moment are not counted.
int RtcLab::waitForLog (const juce::String& host, const juce::String& text, int timeoutMs) const
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        const auto log = logOf (host);
        int count = 0;
        for (int at = log.indexOf (text); at >= 0; at = log.indexOf (at + text.length(), text))
            ++count;
        if (count > 0 || juce::Time::getMillisecondCounter() >= deadline)
            return count;
        juce::Thread::sleep (20);
    }
}

bool RtcLab::startRelay()
{
    relay = std::make_unique<TurnRelay> (namespaces, "t", folder.path().getChildFile ("relay"));
    return relay->ready();
}

juce::StringArray RtcLab::turnArguments (const engine::IceConfig& ice)
{
    juce::StringArray arguments;
    for (const auto& server : ice.turnServers)
    {
        // Each server adds five words, and a transport that is neither tcp nor tls is passed as
        // udp.
        const char* transport = server.transport == engine::IceConfig::TurnTransport::tcp   ? "tcp"
                                : server.transport == engine::IceConfig::TurnTransport::tls ? "tls"
                                                                                            : "udp";
        arguments.addArray ({ "--turn", server.hostPort, server.username, server.credential, transport });
    }
    return arguments;
}

// Any failed step returns empty links, so callers need to check only the answer. On success both
// links keep their "link " prefix, and the answer is the one printed, not the altered one.
RtcLab::Links RtcLab::exchangeLinks (LabProcess& offerer, LabProcess& answerer,
                                     const std::function<juce::String (const juce::String&)>& alterAnswer)
{
    Links links;
    offerer.writeLine ("offer");
    links.offer = offerer.waitForLine ("link ", lineWaitMs);
    if (links.offer.isEmpty())
        return {};

    answerer.writeLine ("answer " + links.offer.fromFirstOccurrenceOf ("link ", false, false));
    links.answer = answerer.waitForLine ("link ", lineWaitMs);
    if (links.answer.isEmpty())
        return {};

    auto pasted = links.answer.fromFirstOccurrenceOf ("link ", false, false);
    if (alterAnswer)
        pasted = alterAnswer (pasted);
    offerer.writeLine ("accept " + pasted);
    if (offerer.waitForLine ("accepted ", lineWaitMs) != "accepted 1")
        return {};
    return links;
}

void RtcLab::quitCleanly (LabProcess& peer)
{
    peer.writeLine ("quit");
    EXPECT_EQ (peer.waitForExit (lineWaitMs), 0) << peer.seenLines().joinIntoString ("\n");
}

// The waits run one after the other, so this can take up to twice lineWaitMs.
bool RtcLab::bothOpen (LabProcess& a, LabProcess& b)
{
    return a.waitForLine ("open", lineWaitMs).isNotEmpty() && b.waitForLine ("open", lineWaitMs).isNotEmpty();
}

// Dropping the first word makes a "sent " line of one peer comparable with the "message " line of
// the other.
juce::StringArray hashesOf (const LabProcess& peer, const juce::String& prefix)
{
    juce::StringArray hashes;
    for (const auto& line : peer.seenLines())
        if (line.startsWith (prefix))
            hashes.add (line.fromFirstOccurrenceOf (" ", false, false));
    return hashes;
}

// The count covers everything the peer has printed since it started: after seven messages, waiting
// for one more means passing 8. At the deadline the list may be shorter.
juce::StringArray waitForMessages (LabProcess& peer, int count)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) RtcLab::lineWaitMs;
    while (hashesOf (peer, "message ").size() < count && juce::Time::getMillisecondCounter() < deadline)
        peer.collect (20);
    return hashesOf (peer, "message ");
}

void sendFrom (LabProcess& peer, const juce::String& arguments)
{
    peer.writeLine ("send " + arguments);
    EXPECT_TRUE (peer.waitForLine ("sent ", RtcLab::lineWaitMs).isNotEmpty()) << "send " << arguments;
}

std::map<juce::String, juce::String> statsOf (LabProcess& peer)
{
    peer.writeLine ("stats");
    return fieldsOf (peer.waitForLine ("stats ", RtcLab::lineWaitMs));
}

// "stats open=1 failed=0" gives open → 1 and failed → 0; the leading word has no equals sign and
// is skipped. An empty line gives an empty map, on which at() throws.
std::map<juce::String, juce::String> fieldsOf (const juce::String& line)
{
    std::map<juce::String, juce::String> fields;
    for (const auto& word : juce::StringArray::fromTokens (line, " ", ""))
        if (word.containsChar ('='))
            fields[word.upToFirstOccurrenceOf ("=", false, false)] = word.fromFirstOccurrenceOf ("=", false, false);
    return fields;
}

juce::String sdpOfLink (const juce::String& linkLine)
{
    return engine::decodeSignalBlob (linkLine.fromFirstOccurrenceOf ("link ", false, false)).sdp;
}

juce::StringArray candidateLines (const juce::String& sdp)
{
    juce::StringArray lines;
    for (const auto& line : juce::StringArray::fromLines (sdp))
        if (line.startsWith ("a=candidate:"))
            lines.add (line);
    return lines;
}

} // namespace kestrove::rewrite::testing
