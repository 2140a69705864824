#pragma once

#include "shell/Region.h"
#include "shell/cloud/CloudSyncView.h"
#include "widgets/KSButton.h"
#include "widgets/KSToggle.h"

#include <functional>

namespace kestrove::rewrite::shell
{
// The card that opens from the header's cloud button: it explains cloud backup, carries the backup switch and
// lists what the cloud sync is doing, the bound cloud project, saved audio and invites, storage, the upload
// backlog and this session's traffic, then up to four notes and the buttons that go with them. It covers the
// whole window, dims what lies below and hangs the card from `anchor`. It paints the view the editor copies in
// and reports presses through callbacks. Message thread only.
class CloudSyncPopover : public Region
{
public:
    static constexpr int kCardWidth = 300;
    static constexpr int kEdge = 8;
    static constexpr int kUnavailableContent = 169;
    static constexpr const char* kUnavailableNote = "Cloud sync isn't available on this install.";

    CloudSyncPopover();
    ~CloudSyncPopover() override;

    // The content height the card is laid out for (the card is 14 px higher).
    static int contentHeight (const CloudSyncView& view);
    juce::Rectangle<int> cardBounds() const;
    // Shows, enables and sets the switch and the buttons from the view; raises nothing.
    void refreshButtons();
    void layoutControls();

    // The texts of the rows as painted, for the card and for the tests: label, value and whether the value is in
    // the warning colour (the project row's strong colour counts as not warning).
    struct Row
    {
        juce::String label, value;
        bool warning = false;
        bool strong = false;
    };
    static std::vector<Row> rowsOf (const CloudSyncView& view);
    static juce::String storageText (std::int64_t usedBytes, std::int64_t quotaBytes);
    // The notes below the rows, in order, with whether each is a warning (storage) or the error.
    struct Note
    {
        juce::String text;
        int tone = 0; // 0 body, 1 warning, 2 danger
    };
    static std::vector<Note> notesOf (const CloudSyncView& view);

    void mouseDown (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

    widgets::KSToggle backupToggle;
    widgets::KSButton retryButton, browseButton, audioLanesButton;

    juce::Point<int> anchor;
    CloudSyncView view;

    std::function<void (bool)> onBackupChanged;
    std::function<void()> onClose, onRetry, onBrowseProjects, onAudioLanes;

private:
    bool retryOffered() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CloudSyncPopover)
};
} // namespace kestrove::rewrite::shell
