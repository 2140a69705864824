#pragma once

#include "shell/settings/TabBase.h"

#include <vector>

namespace kestrove::rewrite::shell::settings_tabs
{
// Who this instance is signed in as, as the account credential provider and the account's roster give it,
// where its requests go, and how this build signs in. It shows and decides nothing else: the credential itself
// is never among its texts.
class AccountTab : public TabBase
{
public:
    // The account as the snapshot carries it.
    struct Account
    {
        bool signedIn = false;
        juce::String userName; // the account's username, once the cloud service reported it
        juce::String identity;
        bool cloudAccess = false;

        bool operator== (const Account& o) const;
        bool operator!= (const Account& o) const { return ! (*this == o); }
    };

    static constexpr const char* signInText =
        "This build signs in from its environment. Set TAVORINE_ACCOUNT_BEARER to the account's sign-in token and "
        "TAVORINE_ACCOUNT_IDENTITY to its identity before you start your DAW, and give the cloud service's address "
        "in TAVORINE_CLOUD_API_BASE or the \"cloudApiBase\" setting. Each Tavorine instance reads them when it is "
        "created; without the token it is signed out.";

    AccountTab();

    juce::String title() const override { return "Account"; }
    juce::String subtitle() const override
    {
        return "Who this instance is signed in as. Cloud, friends and relay requests go out under this account.";
    }
    void paint (juce::Graphics& g) override;
    void resized() override;

    // True when a value changed a row's height (the dialog then lays the tab out again).
    bool applyAccount (const Account& account);
    // Where the account's requests go; empty means no cloud service is configured.
    void setCloudOrigin (const juce::String& origin);

    // The value shown beside a row's label.
    juce::String valueOf (const Field* row) const;

    Account shown;
    juce::String cloudOrigin;
    Field *statusRow = nullptr, *nameRow = nullptr, *identityRow = nullptr, *accessRow = nullptr, *serviceRow = nullptr,
          *signInRow = nullptr;

private:
    int valueWidth() const;
    // Sizes each row to hold its value; true when a height changed.
    bool fitRowsToValues();
};
} // namespace kestrove::rewrite::shell::settings_tabs
