/*
 * Builds one page of the upload review as a popup menu, together with the table that turns a
 * chosen id back into an action. Everything a page shows follows from the preview, the selection
 * and the page number, which are kept in the result. A choice changes no menu in place: the caller
 * looks up the action, derives a new selection or page and builds again.
 */
#include "editor/cloud/UploadReviewMenu.h"

#include "editor/lanes/ReferenceMenus.h"

#include "engine/cloud/CloudIdentifiers.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::editor
{

// Any stream type other than MIDI is labelled as audio. The time signature only affects how the
// two ticks read as bars and beats.
juce::String uploadReviewRowLabel (const CloudUploadReviewRow& row, int numerator, int denominator)
{
    const bool midi = row.key.streamType == engine::streamTypeByte (engine::StreamType::midi);
    return juce::String (midi ? "MIDI " : "Audio ") + juce::String (row.key.streamId) + ": " +
           barBeatLabel (row.key.tickStart, numerator, denominator) + " to " +
           barBeatLabel (row.key.tickEnd, numerator, denominator) + " / " + engine::toHex64 (row.hash) + " / " +
           juce::String (row.wireBytes) + " bytes";
}

std::vector<juce::String> toggledSelection (std::vector<juce::String> selected, const juce::String& id)
{
    // The list is the function's own copy, so the caller's selection stays as it was. Toggling a
    // in {a, b} gives {b}; toggling it again gives {b, a}.
    const auto found = std::find (selected.begin(), selected.end(), id);
    if (found != selected.end())
        selected.erase (found);
    else
        selected.push_back (id);
    return selected;
}

const UploadReviewMenu::Action* UploadReviewMenu::actionFor (int itemId) const
{
    if (itemId < 1 || itemId > (int) actions.size())
        return nullptr;
    return &actions[(size_t) itemId - 1];
}

juce::String UploadReviewMenu::summary() const
{
    std::int64_t bytes = 0;
    // Sizes come from the preview's rows, so a selected id without a row raises the count but adds
    // no bytes.
    if (preview != nullptr)
        for (const auto& row : preview->rows)
            if (std::find (selected.begin(), selected.end(), row.id) != selected.end())
                bytes += row.wireBytes;
    return juce::String ((int) selected.size()) + " selected / " + juce::String (bytes) + " bytes";
}

UploadReviewMenu buildUploadReviewMenu (std::shared_ptr<const CloudUploadPermissions::Preview> preview,
                                        std::vector<juce::String> selected, int page, int numerator, int denominator)
{
    UploadReviewMenu built;
    built.preview = std::move (preview);
    built.selected = std::move (selected);
    built.page = std::max (page, 0);
    auto& menu = built.menu;
    auto& actions = built.actions;
    // The action is stored first, so the new list size is the item's id and actionFor finds it at
    // id - 1.
    const auto add = [&] (const juce::String& text, bool enabled, bool ticked, UploadReviewMenu::Action action)
    {
        actions.push_back (std::move (action));
        menu.addItem ((int) actions.size(), text, enabled, ticked);
    };
    using Kind = UploadReviewMenu::Action::Kind;

    // An empty list that outlives the call lets rows be a plain reference, with no copy, when
    // there is no preview.
    static const std::vector<CloudUploadReviewRow> none;
    const auto& rows = built.preview != nullptr ? built.preview->rows : none;
    menu.addSectionHeader (UploadReviewMenu::header);
    menu.addItem (UploadReviewMenu::noteId, UploadReviewMenu::note, false);
    menu.addItem (UploadReviewMenu::summaryId, built.summary(), false);

    const auto total = (std::int64_t) rows.size();
    // Both ends are clamped to the row count. With 50 rows, page 2 shows rows 48 and 49; page 3
    // starts and ends at 50, so it lists none but still offers the previous page.
    const auto first = std::min<std::int64_t> ((std::int64_t) built.page * UploadReviewMenu::pageRows, total);
    const auto last = std::min<std::int64_t> (first + UploadReviewMenu::pageRows, total);
    for (auto i = first; i < last; ++i)
    {
        const auto& row = rows[(size_t) i];
        const auto label = uploadReviewRowLabel (row, numerator, denominator);
        if (row.eligible)
        {
            const bool ticked =
                std::find (built.selected.begin(), built.selected.end(), row.id) != built.selected.end();
            add (label, true, ticked, { Kind::toggle, row.id });
        }
        else
        {
            // Rows that cannot be selected take their id from their place in the whole list and
            // get no action, so choosing one finds nothing.
            menu.addItem (UploadReviewMenu::firstRowId + (int) i, label + " - " + row.reason, false);
        }
    }
    if (rows.empty())
        menu.addItem (UploadReviewMenu::emptyId, UploadReviewMenu::empty, false);
    if (built.page > 0)
        add (UploadReviewMenu::previous, true, false, { Kind::previousPage, {} });
    if (last < total)
        add (UploadReviewMenu::more, true, false, { Kind::nextPage, {} });
    menu.addSeparator();
    // The disabled item still takes a number. With 30 eligible rows, page 0 has toggles 1 to 24,
    // the next page as 25, this as 26 and cancel as 27.
    add (UploadReviewMenu::confirm, false, false, { Kind::confirm, {} });
    add (UploadReviewMenu::cancel, true, false, { Kind::cancel, {} });
    return built;
}

} // namespace kestrove::rewrite::editor
