#pragma once

#include "support/NetNamespace.h"
#include "support/TestEnvironment.h"

#include "engine/rtc/IceConfig.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace kestrove::rewrite::testing
{

#define SKIP_WITHOUT_NETWORK_NAMESPACES()                                                                              \
    if (const auto why = NetNamespaces::unavailableReason(); why.isNotEmpty())                                         \
    GTEST_SKIP() << "skipped: " << why

/** Test peers (tools/rtcpeer) and a relay server in network namespaces "a", "b" and "t" (10.77.0.1..3),
    each peer logging into its own folder. */
class RtcLab
{
public:
    static constexpr int lineWaitMs = 20000;

    RtcLab() : namespaces ({ "a", "b", "t" }) {}

    bool ready() const { return namespaces.ready(); }
    const NetNamespaces& lab() const { return namespaces; }
    NetNamespaces& lab() { return namespaces; }

    std::unique_ptr<LabProcess> peer (const juce::String& host, const juce::StringArray& arguments = {});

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
    NetNamespaces namespaces;
    TempDir folder { "tavorine-rtclab" };
    std::unique_ptr<LabProcess> relay;
};

/** "key=value" pairs of a line such as "stats open=1 bytesSent=3". */
std::map<juce::String, juce::String> fieldsOf (const juce::String& line);

/** The SDP inside a pasted link line ("link <blob>"). */
juce::String sdpOfLink (const juce::String& linkLine);

/** The candidate lines of an SDP. */
juce::StringArray candidateLines (const juce::String& sdp);

} // namespace kestrove::rewrite::testing
