#pragma once

#include "support/NetNamespace.h"
#include "support/TestEnvironment.h"
#include "support/TurnRelay.h"

#include "engine/rtc/IceConfig.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace kestrove::rewrite::testing
{

#define SKIP_WITHOUT_AIORTC()                                                                                          \
    if (const auto why = RtcLab::aiortcUnavailableReason(); why.isNotEmpty())                                          \
    GTEST_SKIP() << "skipped: " << why

/** Test peers (tools/rtcpeer) and a relay server in network namespaces "a", "b" and "t" (10.77.0.1..3),
    each peer logging into its own folder. */
class RtcLab
{
public:
    static constexpr int lineWaitMs = labWaitMs;

    RtcLab() : namespaces ({ "a", "b", "t" }) {}

    bool ready() const { return namespaces.ready(); }
    const NetNamespaces& lab() const { return namespaces; }
    NetNamespaces& lab() { return namespaces; }

    std::unique_ptr<LabProcess> peer (const juce::String& host, const juce::StringArray& arguments = {});

    /** As peer(), with every thread of the peer on one CPU (one this test may use): threads that race each
        other then take turns, so a fault in their ordering shows within a few runs rather than rarely. */
    std::unique_ptr<LabProcess> peerOnOneCpu (const juce::String& host, const juce::StringArray& arguments = {});

    /** A peer on an independent WebRTC stack (tools/interop/aiortc_peer.py, Debian's python3-aiortc) that
        takes the same pairing commands as peer() and speaks the adapter's framing. */
    std::unique_ptr<LabProcess> aiortcPeer (const juce::String& host, const juce::StringArray& arguments = {});

    /** Empty when Debian's python3 can load aiortc, else why not (for the skip message). */
    static juce::String aiortcUnavailableReason();

    /** The diagnostics log a peer started by peer() writes. */
    juce::String logOf (const juce::String& host) const;

    /** Waits (bounded) until that log holds the text; the number of times it does. */
    int waitForLog (const juce::String& host, const juce::String& text, int timeoutMs = lineWaitMs) const;

    /** coturn in "t" on 10.77.0.3:3478 (UDP and TCP), user "test", password "secret"; false when it did not
        come up in time. It is killed (by its pid) with the lab. */
    bool startRelay();

    /** The rtcpeer arguments naming the relay servers of a configuration. */
    static juce::StringArray turnArguments (const engine::IceConfig& ice);

    /** Offer from a, answer from b, pasted across; the answer blob can be changed on the way. Returns the
        two links, or empty ones when a step did not happen in time. */
    struct Links
    {
        juce::String offer, answer;
    };
    static Links exchangeLinks (LabProcess& offerer, LabProcess& answerer,
                                const std::function<juce::String (const juce::String&)>& alterAnswer = {});

    /** Ends a peer with its "quit" command and expects a clean exit (in the sanitizer build: no leak). */
    static void quitCleanly (LabProcess& peer);

    /** Both ends report their channel open. */
    static bool bothOpen (LabProcess& a, LabProcess& b);

private:
    std::unique_ptr<LabProcess> startPeer (const juce::String& host, const juce::StringArray& command);

    NetNamespaces namespaces;
    TempDir folder { "tavorine-rtclab" };
    std::unique_ptr<TurnRelay> relay;
};

/** What follows the first word of each of the peer's lines starting with prefix ("sent " or "message "),
    in order: the size and hash of each message sent or received. */
juce::StringArray hashesOf (const LabProcess& peer, const juce::String& prefix);

/** The peer's "message" lines, once there are at least count of them (bounded wait). */
juce::StringArray waitForMessages (LabProcess& peer, int count);

/** Sends through the peer's "send" command and waits for its "sent" line. */
void sendFrom (LabProcess& peer, const juce::String& arguments);

/** The fields of the peer's answer to "stats". */
std::map<juce::String, juce::String> statsOf (LabProcess& peer);

/** "key=value" pairs of a line such as "stats open=1 bytesSent=3". */
std::map<juce::String, juce::String> fieldsOf (const juce::String& line);

/** The SDP inside a pasted link line ("link <blob>"). */
juce::String sdpOfLink (const juce::String& linkLine);

/** The candidate lines of an SDP. */
juce::StringArray candidateLines (const juce::String& sdp);

} // namespace kestrove::rewrite::testing
