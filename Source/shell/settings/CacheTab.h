#pragma once

#include "shell/settings/SettingsSnapshot.h"
#include "shell/settings/TabBase.h"
#include "widgets/KSButton.h"
#include "widgets/KSSliderField.h"
#include "widgets/KSUsageBar.h"

#include <functional>

namespace kestrove::rewrite::shell::settings_tabs
{
// Cache size, usage, folder, the cached chunks per lane, and the cache and export actions. Every control only
// raises a callback; the editor answers with a fresh snapshot.
class CacheTab : public TabBase
{
public:
    // The cache folder path, elided in the middle so both ends stay readable.
    class PathLabel : public juce::Component, public tokens::TokenHolder
    {
    public:
        juce::String text;
        bool problem = false;

        void applyTokens (const tokens::Tokens* newTokens) override;
        void paint (juce::Graphics& g) override;
    };

    static constexpr int minCacheMb = 50;
    static constexpr int maxCacheMb = 2000;
    static constexpr int listMinHeight = 124;
    static constexpr int laneRowPitch = 52;

    CacheTab();

    juce::String title() const override { return "Cache"; }
    juce::String subtitle() const override { return "Local cache of captured and received chunks."; }
    void restyle (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    // Snapshot groups; each returns whether it changed something that can move rows.
    bool applyUsage (const std::vector<SettingsSnapshot::CacheRow>& rows, juce::int64 usage, juce::int64 max);
    bool applyResetRecovery (bool trashPresent, const juce::String& recoveryText);
    bool applyFolder (const juce::String& path, const juce::String& hint, bool problem);
    bool applyFolderCustom (bool custom);
    bool applyReferenceSaveFailed (bool failed);
    // The Export mix help: the export's status text when there is one, else its progress while it runs, else
    // what the session's coverage allows.
    bool applyExportMixHelp (double coverage, bool hasAudibleReferences, bool exporting, double progress,
                             const juce::String& status);
    void applyExportEnablement (bool exporting, double coverage, bool hasAudibleReferences);
    bool applyExportPass (const SettingsSnapshot& s);
    bool applyHubUnavailable (bool unavailable);

    // The folder-button row's height at the given width (the flow of its visible buttons).
    int folderRowHeight (int width) const;
    // Height of one lane row in the chunk list for a list box of the given height.
    static int laneRowHeight (int boxHeight, int rowCount);
    // The detail line of a lane row ("audio 1.0 KB  ·  MIDI 12 B"), "—" for chunks without a byte split.
    static juce::String rowDetail (const SettingsSnapshot::CacheRow& row);

    widgets::KSSliderField maxSizeSlider;
    widgets::KSUsageBar usageBar;
    PathLabel folderPath;
    juce::Component chunkListArea;
    juce::Component folderBox, exportMixBox, recoveryBox, exportCacheBox, exportPassBox;
    widgets::KSButton changeButton, openButton, resetButton, retryReferenceButton, exportMixButton, exportClickButton,
        exportFlacButton, exportWavButton, armPassButton, sendPassButton, showPassButton, defaultFolderButton,
        undoResetButton, emptyTrashButton;

    bool exportPassHidden = false;
    int lastMaxMB = -1;
    std::vector<SettingsSnapshot::CacheRow> cacheRows;

    Field *usageRow = nullptr, *folderRow = nullptr, *folderButtonsRow = nullptr, *referenceRow = nullptr,
          *chunksRow = nullptr, *exportMixRow = nullptr, *recoveryRow = nullptr, *exportPassRow = nullptr;

    std::function<void (juce::int64, bool)> onMaxCacheChanged;
    std::function<void()> onResetCache, onChangeFolder, onOpenFolder, onUseDefaultFolder, onUndoReset, onEmptyTrash,
        onExportMix, onExportGuideClick;
    std::function<void (bool)> onExportCache;
    std::function<void()> onArmExportPass, onSendExportPass, onShowExportPass;
    std::function<void()> onRetryReferenceSave;

private:
    void reportMaxCache (float value, bool final);
    struct FolderFlow
    {
        std::vector<std::pair<widgets::KSButton*, juce::Rectangle<int>>> placed;
        int height = 0;
    };
    // Where the visible folder buttons go in a box of the given width, and the height they take.
    FolderFlow flowFolderButtons (int width) const;
};
} // namespace kestrove::rewrite::shell::settings_tabs
