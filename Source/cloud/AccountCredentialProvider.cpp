/*
 * Holds the signed-in account and the cloud origin behind one mutex, so that threads making
 * requests can read them while another replaces them. The account starts from the environment and
 * is later swapped whole by setAccount, which compares old and new values and then raises the
 * change handlers.
 */
#include "cloud/AccountCredentialProvider.h"

namespace kestrove::rewrite
{

AccountCredentialProvider::AccountCredentialProvider() : current (accountFromEnvironment()) {}

AccountCredentialProvider::Account AccountCredentialProvider::accountFromEnvironment()
{
    Account account;
    // Trimming comes before the empty test, so a variable of nothing but spaces leaves the account
    // signed out and its identity unread.
    account.bearer = juce::SystemStats::getEnvironmentVariable (bearerVariable, {}).trim();
    if (account.bearer.isNotEmpty())
    {
        account.identity = juce::SystemStats::getEnvironmentVariable (identityVariable, {}).trim();
        account.cloudAccess = true;
    }
    return account;
}

juce::String AccountCredentialProvider::cloudOrigin() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return origin;
}

juce::String AccountCredentialProvider::bearerCredential() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return current.bearer;
}

juce::String AccountCredentialProvider::accountIdentity() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return current.identity;
}

bool AccountCredentialProvider::hasCloudAccess() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return current.cloudAccess;
}

// Returns all three fields from one locked copy; calling the single getters in turn could mix two
// accounts if setAccount ran between them.
AccountCredentialProvider::Account AccountCredentialProvider::account() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return current;
}

void AccountCredentialProvider::setCloudOrigin (const juce::String& newOrigin)
{
    const std::lock_guard<std::mutex> lock (mutex);
    origin = newOrigin;
}

void AccountCredentialProvider::setAccount (const Account& newAccount)
{
    Account previous;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        previous = current;
        current = newAccount;
    }

    // Raised outside the lock: the handlers read the provider again and may take the owner's locks.
    if (newAccount.bearer != previous.bearer && onBearerChanged)
        onBearerChanged (newAccount.bearer);

    // A bearer replaced by another non-empty one, with identity and access unchanged, raises
    // onBearerChanged alone.
    const bool accountChanged = newAccount.identity != previous.identity ||
                                newAccount.bearer.isEmpty() != previous.bearer.isEmpty() ||
                                newAccount.cloudAccess != previous.cloudAccess;
    if (accountChanged && onAccountChanged)
        onAccountChanged();
}

} // namespace kestrove::rewrite
