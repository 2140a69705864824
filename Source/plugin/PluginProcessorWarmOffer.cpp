// The warm host offer at start-up: an instance that starts as the Hub gathers its relay-first offer before
// anyone clicks Invite, so the first share code shows without a gather wait. Message thread.

#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{

void PluginProcessor::prewarmHostOfferAtStartUp()
{
    // The warm offer asks the cloud service for relay credentials and then gathers on the network interfaces:
    // an instance with no service to ask, or no broker to publish the offer through, sends nothing at all.
    if (getCloudApiBase().isEmpty() || getBrokerBase().isEmpty())
        return;
    connectivity.maybePrewarmHostOffer();
}

} // namespace kestrove::rewrite
