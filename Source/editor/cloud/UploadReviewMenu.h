#pragma once

#include "cloud/CloudUploadPermissions.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrove::rewrite::editor
{

/** "Audio 3: bar 2 to bar 6 / 00000a1b2c3d4e5f / 512 bytes" ("MIDI " for MIDI rows). */
juce::String uploadReviewRowLabel (const CloudUploadReviewRow& row, int numerator, int denominator);

/** The ids with the id toggled: appended when absent, removed when present, the others in their order. */
std::vector<juce::String> toggledSelection (std::vector<juce::String> selected, const juce::String& id);

/** One page of the upload-permission review as a popup menu: what it shows and what each item does. Actions
    are numbered from 1 in the order added; informational items carry fixed ids beyond them. */
struct UploadReviewMenu
{
    static constexpr int pageRows = 24;
    static constexpr int noteId = 900100;
    static constexpr int summaryId = 900101;
    static constexpr int emptyId = 900102;
    static constexpr int firstRowId = 900200;

    static constexpr const char* header = "Review older recordings (uploads unavailable)";
    static constexpr const char* note = "No permission will be saved. Selected uploads are not available yet.";
    static constexpr const char* empty = "No retained local recordings to review";
    static constexpr const char* previous = "Previous recordings...";
    static constexpr const char* more = "More recordings...";
    static constexpr const char* confirm = "Confirm permission for selected recordings...";
    static constexpr const char* cancel = "Cancel";

    struct Action
    {
        enum class Kind
        {
            toggle,
            previousPage,
            nextPage,
            confirm,
            cancel
        };
        Kind kind = Kind::cancel;
        juce::String id;
    };

    std::shared_ptr<const CloudUploadPermissions::Preview> preview;
    std::vector<juce::String> selected;
    int page = 0;
    juce::PopupMenu menu;
    std::vector<Action> actions;

    /** The action of a chosen item id; null for 0, informational ids and ids beyond the list. */
    const Action* actionFor (int itemId) const;
    /** The summary line: "N selected / B bytes". */
    juce::String summary() const;
};

/** Builds the page (a page below 0 counts as 0) of the preview with the selection. The confirmation item is
    added disabled: the menu never confirms. */
UploadReviewMenu buildUploadReviewMenu (std::shared_ptr<const CloudUploadPermissions::Preview> preview,
                                        std::vector<juce::String> selected, int page, int numerator, int denominator);

} // namespace kestrove::rewrite::editor
