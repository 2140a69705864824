/*
 * Starts a TURN server inside a lab host, optionally behind a process that delays datagrams, and
 * finds out whether it is listening. The constructor does all the work in order: delay line,
 * relay, then repeated looks at the host's sockets until both are up or the bound passes. It
 * reports failure only by leaving ready() false, so callers check that first. stop() later freezes
 * the relay and withdraws readiness, while a delay line keeps running.
 */
#include "support/TurnRelay.h"

#include <csignal>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int relayStartMs = labWaitMs; // a bound for a relay that hung
constexpr int listenLookMs = 100;

/** Listening sockets on the relay's address and port in an "ss -ltun" listing (one UDP, one TCP when it is up). */
int listenersOn (const juce::String& sockets, const juce::String& endpoint)
{
    int n = 0;
    for (const auto& line : juce::StringArray::fromLines (sockets))
        if (line.contains (endpoint))
            ++n;
    return n;
}
} // namespace

TurnRelay::TurnRelay (const NetNamespaces& lab, const juce::String& host, const juce::File& workFolder, int roundTripMs)
    : relayAddress (lab.addressOf (host))
{
    if (roundTripMs > 0)
    {
        // Half the round trip goes to each direction in whole milliseconds: 40 gives 20, and 25
        // gives 12.
        delayLine = lab.start (host, { "/usr/bin/python3", TAVORINE_DELAY_LINE_SCRIPT, "--listen",
                                       relayAddress + ":" + juce::String (delayedPort), "--to",
                                       relayAddress + ":" + juce::String (port), "--one-way-ms",
                                       juce::String (roundTripMs / 2) });
        // Without its delay line the relay is not started at all, and ready() stays false.
        if (delayLine == nullptr || delayLine->waitForLine ("LISTENING", relayStartMs).isEmpty())
            return;
    }

    workFolder.createDirectory();
    relay = lab.start (host, { "/usr/bin/turnserver",
                               "-n",
                               "--listening-ip=" + relayAddress,
                               "--relay-ip=" + relayAddress,
                               "--listening-port=" + juce::String (port),
                               "--min-port=50000",
                               "--max-port=50100",
                               "--lt-cred-mech",
                               "--user=" + juce::String (user) + ":" + password,
                               "--realm=test.invalid",
                               "--no-tls",
                               "--no-dtls",
                               "--no-cli",
                               "--no-rfc5780",
                               "--no-stun-backward-compatibility",
                               "--allowed-peer-ip=10.77.0.0-10.77.0.255",
                               "--denied-peer-ip=0.0.0.0-255.255.255.255",
                               "--log-file=stdout",
                               "--simple-log",
                               "--pidfile=" + workFolder.getChildFile ("turn.pid").getFullPathName(),
                               "--db=" + workFolder.getChildFile ("turndb").getFullPathName() });

    const auto endpoint = relayAddress + ":" + juce::String (port);
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) relayStartMs;
    while (relay != nullptr && relay->started() && juce::Time::getMillisecondCounter() < deadline)
    {
        juce::ChildProcess ss;
        // Sockets are listed per network namespace, so ss has to run inside the host's own. Two
        // matches are needed because UDP and TCP open separately.
        if (ss.start (juce::StringArray { "/usr/sbin/ip", "netns", "exec", lab.namespaceOf (host), "ss", "-ltun" }) &&
            listenersOn (ss.readAllProcessOutput(), endpoint) >= 2)
        {
            isReady = true;
            return;
        }
        relay->collect (listenLookMs);
    }
}

void TurnRelay::stop()
{
    // Nothing to freeze when the constructor gave up before starting the relay.
    if (relay == nullptr)
        return;
    relay->signal (SIGSTOP);
    isReady = false;
}
} // namespace kestrove::rewrite::testing
