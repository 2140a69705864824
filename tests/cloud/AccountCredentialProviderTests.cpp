/*
 * Tests where a provider gets its account and which notifications a change of account raises. The
 * first test builds providers from environment variables; the second takes one provider through a
 * chain of accounts with setAccount and counts both callbacks after each step. The bearer callback
 * follows the bearer alone, while the account callback follows the identity and the cloud access.
 */
#include "cloud/AccountCredentialProvider.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite
{
namespace
{
TEST (AccountCredentialProvider, TakesTheAccountFromTheEnvironment)
{
    {
        const testing::ScopedEnv bearer (AccountCredentialProvider::bearerVariable, " tok-1 ");
        const testing::ScopedEnv identity (AccountCredentialProvider::identityVariable, "ann@example");
        const AccountCredentialProvider provider;
        EXPECT_EQ (provider.bearerCredential(), "tok-1");
        EXPECT_EQ (provider.accountIdentity(), "ann@example");
        EXPECT_TRUE (provider.hasCloudAccess());
    }
    {
        // An identity alone is not an account: without a bearer it is dropped as well.
        const testing::ScopedEnv identity (AccountCredentialProvider::identityVariable, "ann@example");
        const AccountCredentialProvider provider;
        EXPECT_TRUE (provider.bearerCredential().isEmpty()) << "signed out without a bearer";
        EXPECT_TRUE (provider.accountIdentity().isEmpty());
        EXPECT_FALSE (provider.hasCloudAccess());
    }
}

TEST (AccountCredentialProvider, RaisesItsNotificationsForWhatChanged)
{
    using Account = AccountCredentialProvider::Account;
    // Each step is compared with the one before it, so their order matters: going from "tok-1" to
    // "tok-2" for the same "ann" raises the bearer callback only.
    const struct
    {
        const char* name;
        Account next;
        int bearerChanges;
        int accountChanges;
    } steps[] = {
        { "sign-in", { "tok-1", "ann", true }, 1, 1 },
        { "the same again", { "tok-1", "ann", true }, 0, 0 },
        { "a refreshed bearer", { "tok-2", "ann", true }, 1, 0 },
        { "cloud access withdrawn", { "tok-2", "ann", false }, 0, 1 },
        { "another account", { "tok-3", "bob", false }, 1, 1 },
        { "sign-out", { "", "", false }, 1, 1 },
    };

    AccountCredentialProvider provider;
    // Starts signed out whatever the environment holds, and does so before the callbacks are
    // attached, so this call is not counted.
    provider.setAccount ({});
    int bearerChanges = 0, accountChanges = 0;
    juce::String lastBearer = "none";
    provider.onBearerChanged = [&] (const juce::String& bearer)
    {
        ++bearerChanges;
        lastBearer = bearer;
        EXPECT_EQ (provider.bearerCredential(), bearer) << "raised after the change, outside the lock";
    };
    provider.onAccountChanged = [&] { ++accountChanges; };

    for (const auto& step : steps)
    {
        bearerChanges = accountChanges = 0;
        provider.setAccount (step.next);
        EXPECT_EQ (bearerChanges, step.bearerChanges) << step.name;
        EXPECT_EQ (accountChanges, step.accountChanges) << step.name;
        if (step.bearerChanges > 0)
        {
            EXPECT_EQ (lastBearer, step.next.bearer) << step.name;
        }
    }
}
} // namespace
} // namespace kestrove::rewrite
