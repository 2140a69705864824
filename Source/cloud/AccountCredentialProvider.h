#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <mutex>

namespace kestrove::rewrite
{

/** Who the instance is signed in as, for every cloud, friends, relay-credential and telemetry request: the
    resolved cloud origin, the account's bearer credential (empty when signed out), its identity text and
    whether it has cloud access. Readable from any thread. The bearer is a secret: it is never logged, shown
    or stored by this class or its users.

    Without a sign-in of its own the account comes from TAVORINE_ACCOUNT_BEARER and
    TAVORINE_ACCOUNT_IDENTITY (signed out when the bearer is unset); a signed-in account has cloud access. */
class AccountCredentialProvider
{
public:
    static constexpr const char* bearerVariable = "TAVORINE_ACCOUNT_BEARER";
    static constexpr const char* identityVariable = "TAVORINE_ACCOUNT_IDENTITY";

    struct Account
    {
        juce::String bearer;
        juce::String identity;
        bool cloudAccess = false;
    };

    AccountCredentialProvider();

    /** The account the environment names. */
    static Account accountFromEnvironment();

    juce::String cloudOrigin() const;
    juce::String bearerCredential() const;
    juce::String accountIdentity() const;
    bool hasCloudAccess() const;
    Account account() const;

    void setCloudOrigin (const juce::String& origin);

    /** Replaces the account, then, on the calling thread and outside the provider's lock, raises
        onBearerChanged when the bearer changed and onAccountChanged when the identity, the signed-in state or
        the cloud access changed. */
    void setAccount (const Account& newAccount);

    /** Set once by the owner before any thread can change the account. */
    std::function<void (const juce::String& bearer)> onBearerChanged;
    std::function<void()> onAccountChanged;

private:
    mutable std::mutex mutex;
    juce::String origin;
    Account current;
};

} // namespace kestrove::rewrite
