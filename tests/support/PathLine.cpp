/*
 * Turns one host of a lab into a router whose forwarded traffic passes through a Python script on
 * a tun device, and controls that script by text lines. The constructor sets up the router, then
 * the routes of the other hosts, and starts the script last, because it is given the device by
 * name. After that down(), up() and stats() each write a word to the script and wait for the line
 * that answers it. If setup fails before the script is started, line stays null and these calls
 * return false or an empty map.
 */
#include "support/PathLine.h"

#include "support/ProcessRunner.h"
#include "support/SessionLab.h"

namespace kestrove::rewrite::testing
{
namespace
{
constexpr const char* ipTool = "/usr/sbin/ip";
constexpr const char* tunName = "pl0";
constexpr int routingTable = 100;
constexpr int commandTimeoutMs = 120000; // namespaces are made under machine-wide locks; see NetNamespace.cpp
constexpr int answerWaitMs = labWaitMs;

// True only if the command ended within the time limit with exit code 0, so callers can chain
// steps with && and stop at the first failure.
bool inNamespace (const NetNamespaces& lab, const juce::String& host, const juce::StringArray& command)
{
    juce::StringArray arguments { ipTool, "netns", "exec", lab.namespaceOf (host) };
    arguments.addArray (command);
    const auto result = runProcess (arguments, commandTimeoutMs);
    return result.finished && result.exitCode == 0;
}

bool sysctl (const NetNamespaces& lab, const juce::String& host, const juce::String& setting)
{
    return inNamespace (lab, host, { "/usr/sbin/sysctl", "-q", "-w", setting });
}

/** The router forwards, sends every packet it forwards from the bridge through the line's device, and neither
    redirects its hosts to each other (they would then skip it) nor refuses packets the line hands back. */
bool makeRouter (const NetNamespaces& lab, const juce::String& router)
{
    // Order matters: the tun device must exist before its own rp_filter can be set, and be up
    // before a route can use it. The rule matches just packets that came in on eth0. Those the
    // script hands back arrive on the tun device instead, so they follow the main table out to the
    // bridge and do not enter the line a second time.
    return sysctl (lab, router, "net.ipv4.ip_forward=1") &&
           sysctl (lab, router, "net.ipv4.conf.all.send_redirects=0") &&
           sysctl (lab, router, "net.ipv4.conf.eth0.send_redirects=0") &&
           sysctl (lab, router, "net.ipv4.conf.all.rp_filter=0") &&
           sysctl (lab, router, "net.ipv4.conf.default.rp_filter=0") &&
           sysctl (lab, router, "net.ipv4.conf.eth0.rp_filter=0") &&
           inNamespace (lab, router, { ipTool, "tuntap", "add", "dev", tunName, "mode", "tun" }) &&
           sysctl (lab, router, juce::String ("net.ipv4.conf.") + tunName + ".rp_filter=0") &&
           inNamespace (lab, router, { ipTool, "link", "set", tunName, "up" }) &&
           inNamespace (lab, router,
                        { ipTool, "route", "add", "default", "dev", tunName, "table", juce::String (routingTable) }) &&
           inNamespace (
               lab, router,
               { ipTool, "rule", "add", "iif", "eth0", "lookup", juce::String (routingTable), "priority", "100" });
}

/** Each routed host reaches every other one through the router and ignores redirects. */
bool routeThrough (const NetNamespaces& lab, const juce::String& router, const juce::StringArray& routed)
{
    const auto gateway = lab.addressOf (router);
    for (const auto& host : routed)
    {
        if (! sysctl (lab, host, "net.ipv4.conf.all.accept_redirects=0") ||
            ! sysctl (lab, host, "net.ipv4.conf.eth0.accept_redirects=0"))
            return false;
        // The lab's /24 route would deliver directly over the bridge; a /32 route is more specific
        // and wins, which forces the detour. It is needed from both sides, so three routed hosts
        // get two routes each, six in all.
        for (const auto& other : routed)
            if (other != host &&
                ! inNamespace (lab, host, { ipTool, "route", "add", lab.addressOf (other) + "/32", "via", gateway }))
                return false;
    }
    return true;
}
} // namespace

PathLine::PathLine (const NetNamespaces& lab, const juce::String& router, const juce::StringArray& routed,
                    const Shape& shape)
{
    if (! lab.ready() || ! makeRouter (lab, router) || ! routeThrough (lab, router, routed))
        return;

    juce::StringArray arguments { "/usr/bin/python3",
                                  TAVORINE_PATH_LINE_SCRIPT,
                                  "--tun",
                                  tunName,
                                  "--one-way-ms",
                                  juce::String (shape.oneWayMs),
                                  "--jitter-ms",
                                  juce::String (shape.jitterMs),
                                  "--loss-percent",
                                  juce::String (shape.lossPercent),
                                  "--reorder-percent",
                                  juce::String (shape.reorderPercent),
                                  "--seed",
                                  juce::String (shape.seed) };
    // Host names become lab addresses here: for the first two hosts of the lab, "a,b" is passed on
    // as the addresses ending in 1 and 2, joined by a comma.
    for (const auto& pair : shape.blocked)
    {
        const auto first = pair.upToFirstOccurrenceOf (",", false, false);
        const auto second = pair.fromFirstOccurrenceOf (",", false, false);
        arguments.addArray ({ "--block", lab.addressOf (first) + "," + lab.addressOf (second) });
    }
    line = lab.start (router, arguments);
    // Waiting for "SERVING" keeps ready() false until the script says it runs, so a test does not
    // send packets into a line nobody serves yet.
    isReady = line != nullptr && line->waitForLine ("SERVING", answerWaitMs).isNotEmpty();
}

PathLine::~PathLine() = default;

// The answer is matched by prefix among lines not yet looked at, and waiting uses lines up, so one
// command must be answered before the next is sent.
bool PathLine::command (const juce::String& word, const juce::String& answer)
{
    if (line == nullptr)
        return false;
    line->writeLine (word);
    return line->waitForLine (answer, answerWaitMs).isNotEmpty();
}

bool PathLine::down()
{
    return command ("down", "DOWN");
}

bool PathLine::up()
{
    return command ("up", "UP");
}

std::map<juce::String, juce::String> PathLine::stats()
{
    if (line == nullptr)
        return {};
    line->writeLine ("stats");
    // On a timeout the line is empty, and fieldsOf is called with an empty string.
    return fieldsOf (line->waitForLine ("STATS", answerWaitMs));
}
} // namespace kestrove::rewrite::testing
