#pragma once

#include "housekeeping/UpdateChecker.h"
#include "shell/settings/TabBase.h"
#include "widgets/KSButton.h"
#include "widgets/KSPill.h"
#include "widgets/KSToggle.h"

#include <functional>
#include <memory>

namespace kestrove::rewrite::shell::settings_tabs
{
// Version card, update check, crash reports, notices, tour, instance role, the Hub's capture switches and the
// two opt-in reporting switches. It draws its row texts itself and decides nothing.
class AboutTab : public TabBase
{
public:
    static constexpr int rowPitch = 68;

    AboutTab();

    juce::String title() const override { return "About"; }
    juce::String subtitle() const override;
    void restyle (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    void setUpdateStatus (const engine::UpdateCheckResult& result);
    void setUpdateStatus (const engine::UpdateCheckResult& result, juce::int64 nowMs);

    // Snapshot rules; each returns whether rows may have moved.
    bool applyCrashReports (int count, int captureState);
    void applyHubUnavailable (bool unavailable);
    void applyRole (int role, bool locked);
    void applyCaptureToggles (bool hubCapture, bool acceptTrackCaptures);
    void applyPausedTracks (int count);

    juce::String rowDescription (int row) const;
    juce::String crashStatusText() const;
    // The first row's top (below the header card).
    int firstRowTop() const;

    std::unique_ptr<juce::Drawable> logo;
    widgets::KSPill updatePill;
    widgets::KSButton checkNowButton, openReportsButton, viewLicensesButton, showTourButton;
    juce::ComboBox roleMenu;
    widgets::KSToggle hubCaptureToggle, acceptCapturesToggle;
    widgets::KSButton resumeButton;
    widgets::KSToggle sendCrashReportsToggle, shareStatsToggle;
    int instanceRole = 0;
    bool roleLocked = false;
    bool hubUnavailable = false;
    std::function<bool (int)> onRoleChangeRequested;
    std::function<void (bool)> onHubCaptureChanged, onAcceptTrackCapturesChanged;
    std::function<void()> onResumePausedTracks;
    int pausedTrackCount = 0;
    std::function<void (bool)> onSendCrashReportsChanged, onShareBandwidthStatsChanged;
    int crashReportCount = 0;
    int crashCaptureState = 0;

private:
    void fillRoleMenu();
    void roleMenuChanged();
    void refreshRoleControls();
};

// The product's own mark: a small SVG document.
extern const char* const productLogoSvg;
} // namespace kestrove::rewrite::shell::settings_tabs
