#pragma once

#include "shell/Region.h"
#include "shell/settings/AboutTab.h"
#include "shell/settings/AccountTab.h"
#include "shell/settings/AudioTab.h"
#include "shell/settings/CacheTab.h"
#include "shell/settings/NetworkTab.h"
#include "shell/settings/NoticesOverlay.h"
#include "shell/settings/SettingsSnapshot.h"
#include "shell/settings/SyncTab.h"
#include "shell/settings/ThemeTab.h"
#include "widgets/CachedDropShadow.h"
#include "widgets/KSButton.h"
#include "widgets/KSIconButton.h"

#include <functional>
#include <memory>
#include <vector>

namespace kestrove::rewrite::shell
{
// The settings window inside the editor: a dimmed cover with a centred card, a sidebar of tabs, a scrolling
// page, and a banner when settings could not be saved. It never reads settings itself: the editor pushes
// snapshots in and receives every change through callbacks. A refresh never raises a callback.
class SettingsDialog : public Region
{
public:
    class TabButton : public juce::Component
    {
    public:
        TabButton (SettingsDialog& owner, int index, juce::String label);
        void mouseDown (const juce::MouseEvent& e) override;
        void paint (juce::Graphics& g) override;

        SettingsDialog& dialog;
        const int tabIndex;
        const juce::String label;
    };

    static constexpr int bannerShift = 48;
    // The page where the account is signed in; the texts that send the user there open the dialog on it.
    static constexpr int accountTabIndex = 5;

    SettingsDialog();
    ~SettingsDialog() override;

    // The card for a dialog of this size: W − 68 clamped to 320..860 by H − 48 clamped to 240..620, centred.
    static juce::Rectangle<int> cardBounds (int width, int height);
    juce::Rectangle<int> cardBounds() const { return cardBounds (getWidth(), getHeight()); }

    void setOnCrossfadeMsChanged (std::function<void (float, bool)> f);
    void setOnReduceMotionChanged (std::function<void (bool)> f);
    void setOnStreamerModeChanged (std::function<void (bool)> f);
    void setOnRequireJoinApprovalChanged (std::function<void (bool)> f);
    void setOnLanAutoConnectChanged (std::function<void (bool)> f);
    void setOnMidiDragWholeStreamChanged (std::function<void (bool)> f);
    void setOnUiScalePercentChanged (std::function<void (int)> f);

    void refreshFromSnapshot (const SettingsSnapshot& s, bool full);
    void showCurrentTab();
    void layoutCurrentTab();
    void selectTab (int index);

    settings_tabs::TabBase* tabFor (int index) const;
    settings_tabs::TabBase* shownTab() const;

    void mouseDown (const juce::MouseEvent& e) override;
    void visibilityChanged() override;
    bool hitTest (int, int) override { return true; }
    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

    int currentTab = 0;
    SettingsSnapshot lastSnapshot;
    bool hasSnapshot = false;
    widgets::KSIconButton closeButton;
    juce::Viewport page;
    bool settingsSaved = true;
    juce::String settingsSaveError;
    widgets::KSButton retrySaveButton, showFileButton;
    std::function<void()> onRetrySave, onRevealSettingsFile;
    std::unique_ptr<settings_tabs::AudioTab> audioTab;
    std::unique_ptr<settings_tabs::CacheTab> cacheTab;
    std::unique_ptr<settings_tabs::NetworkTab> networkTab;
    std::unique_ptr<settings_tabs::SyncTab> syncTab;
    std::unique_ptr<settings_tabs::ThemeTab> themeTab;
    std::unique_ptr<settings_tabs::AccountTab> accountTab;
    std::unique_ptr<settings_tabs::AboutTab> aboutTab;
    std::unique_ptr<settings_tabs::NoticesOverlay> notices;
    std::function<void()> onClose;
    std::function<void (bool)> onReduceMotionChanged, onStreamerModeChanged, onLanAutoConnectChanged,
        onMidiDragWholeStreamChanged, onRequireJoinApprovalChanged;
    std::function<void (int)> onUiScalePercentChanged;
    std::vector<std::unique_ptr<TabButton>> tabButtons;

private:
    void applyToTabs (const SettingsSnapshot& s, bool all);
    void wireSwitch (int index, std::function<void (bool)>& member);

    widgets::CachedDropShadow cardShadow;
};
} // namespace kestrove::rewrite::shell
