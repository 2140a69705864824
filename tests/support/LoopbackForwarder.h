#pragma once

#include "support/NetNamespace.h"

#include <memory>
#include <vector>

namespace kestrove::rewrite::testing
{
/** A TCP forwarder in one host's namespace of a lab: connections to 127.0.0.1:PORT there go on to the same port
    of another host's lab address. The stand-in services' certificates name "localhost", so a host reaches a
    service in another namespace through this under the origin the service printed. Each connection is
    forwarded as it comes; one the far side refuses (a service restarting) is closed. Ends with the object. */
class LoopbackForwarder
{
public:
    LoopbackForwarder (const NetNamespaces& lab, const juce::String& host, const juce::String& targetHost,
                       const std::vector<int>& ports);

    /** Listening on every port. */
    bool ready() const noexcept { return isReady; }

private:
    std::unique_ptr<LabProcess> process;
    bool isReady = false;
};
} // namespace kestrove::rewrite::testing
