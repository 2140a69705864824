// The processor's share of the cloud account: what a change of credential does to the cloud services.

#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{

void PluginProcessor::handleCloudCredentials (const juce::String& bearer)
{
    const auto identity = accountCredentials.accountIdentity();
    bool sameAccount = false;
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        sameAccount = bearer.isNotEmpty() && cloudCredentialSignedIn && cloudCredentialIdentity == identity;
        cloudCredentialSignedIn = bearer.isNotEmpty();
        cloudCredentialIdentity = identity;
    }

    // A refreshed credential of the same account goes to the sync workers: added with them.
    if (sameAccount)
        return;

    // A sign-in, a sign-out or another account: a command queued for one account must never run for the next.
    libraryJobs.clearQueuedJobs();
}

} // namespace kestrove::rewrite
