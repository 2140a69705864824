#pragma once

#include "support/NetNamespace.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace kestrove::rewrite::testing
{
/** The stand-in pairing broker of tools/broker as child processes that share one state file: one on this
    computer's loopback (the tests' control channel, and the broker of the tests that run no namespaces) and,
    on demand, one inside each namespace host, so that instances there meet under the same codes. */
class BrokerStandIn
{
public:
    /** One broker request as the stand-in logged it. */
    struct Request
    {
        juce::String op;
        juce::var body;
        int status = 0;
        bool auth = false;
        /** When it arrived, in milliseconds of std::chrono::steady_clock (every process of the machine shares
            that clock). */
        double atMs = 0.0;
    };

    explicit BrokerStandIn (const juce::File& stateFile);
    ~BrokerStandIn();

    BrokerStandIn (const BrokerStandIn&) = delete;
    BrokerStandIn& operator= (const BrokerStandIn&) = delete;

    bool ready() const noexcept { return loopbackOrigin.isNotEmpty(); }
    /** http://127.0.0.1:PORT of the loopback stand-in. */
    const juce::String& origin() const noexcept { return loopbackOrigin; }

    /** Starts another stand-in on the state file inside the host's namespace; its origin there (empty when it
        did not come up). */
    juce::String startIn (const NetNamespaces& lab, const juce::String& host);

    /** Queues faults, written as a JSON array text of fault objects (see the script's header). */
    void script (const juce::String& faultsJson);
    void advanceClock (juce::int64 ms);
    /** How long the join requests made from now on can be decided (the stand-in's own span is a minute). */
    void setRequestSpan (juce::int64 ms);
    void reset();

    std::vector<Request> requests();
    int count (const juce::String& op);

private:
    juce::var control (const juce::String& path, const juce::var& body);

    juce::File state;
    std::unique_ptr<LabProcess> local;
    std::vector<std::unique_ptr<LabProcess>> inNamespaces;
    juce::String loopbackOrigin;
};

juce::File brokerStandInScript();
} // namespace kestrove::rewrite::testing
