#pragma once

#include "shell/settings/TabBase.h"
#include "widgets/KSSliderField.h"
#include "widgets/KSToggle.h"

#include <array>
#include <functional>

namespace kestrove::rewrite::shell::settings_tabs
{
// Pairing methods, connection helpers, display name, cloud sync, upload limit, pause and session traffic.
class NetworkTab : public TabBase
{
public:
    // One pairing method: an icon (kind 0..2), a title, a description and an optional badge.
    class ConnRow : public juce::Component, public tokens::TokenHolder
    {
    public:
        int kind = 0;
        juce::String title, description, badge;

        void applyTokens (const tokens::Tokens* newTokens) override;
        void paint (juce::Graphics& g) override;
    };

    // The editable display name, or the signed-in account's name laid over it.
    class NameCell : public juce::Component
    {
    public:
        NameCell();
        void resized() override;

        juce::TextEditor editor;
        juce::Label accountLabel;
        juce::String accountName;
    };

    class CloudSyncCell : public juce::Component, public tokens::TokenHolder
    {
    public:
        CloudSyncCell();
        void applyTokens (const tokens::Tokens* newTokens) override;
        void paint (juce::Graphics& g) override;
        void resized() override;

        widgets::KSToggle toggle;
        juce::String statusText { "unavailable" };
        bool enabled = true;
    };

    static constexpr int maxUploadKBps = 1024;

    NetworkTab();

    juce::String title() const override { return "Network"; }
    juce::String subtitle() const override { return "How Tavorine discovers and connects to collaborators."; }
    void restyle (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    // Shows the display name unless the user is typing in the name editor.
    void setName (const juce::String& displayName) override;
    // True when the Cloud sync row changed height.
    bool applyCloudSyncState (bool originConfigured, bool syncOn, const juce::String& status);
    // True when the Display name row changed height.
    bool applyAccountName (const juce::String& accountUserName);
    void applyUploadLimit (int kbps);
    void applyPaused (bool paused);
    void applySessionBytes (juce::int64 sent, juce::int64 received);

    // Where the texts that name servers come from: the configured pairing broker and cloud origins, and the
    // STUN helpers the connection uses. Set by the editor; empty means "not configured".
    void setServiceOrigins (const juce::String& brokerOrigin, const juce::String& cloudOrigin);
    void setStunServers (const juce::StringArray& servers);

    juce::String sessionDataText() const;

    std::array<ConnRow, 3> pairingCards;
    Field *helpersRow = nullptr, *droppedRow = nullptr, *nameRow = nullptr;
    NameCell nameCell;
    CloudSyncCell cloudSyncCell;
    Field* cloudSyncRow = nullptr;
    widgets::KSSliderField uploadSlider;
    widgets::KSToggle pauseToggle;
    Field* sessionDataRow = nullptr;
    juce::int64 sessionBytesShown[2] = { 0, 0 };
    juce::StringArray stunServers;
    juce::String cloudOrigin;

    std::function<void (const juce::String&)> onDisplayNameCommitted;
    std::function<void (bool)> onCloudSyncChanged;
    std::function<void (int, bool)> onUploadLimitChanged;
    std::function<void (bool)> onPauseSyncChanged;

private:
    void commitName();
    int rowsTop() const;
};
} // namespace kestrove::rewrite::shell::settings_tabs
