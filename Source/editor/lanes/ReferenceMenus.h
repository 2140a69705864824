#pragma once

#include "plugin/ProcessorSnapshots.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace kestrove::rewrite::editor
{
/** The musical position of a tick (960 per beat) in a time signature: "bar 3", or "bar 3 beat 2.50" off the
    downbeat. A signature without a positive bar length reads "bar 1". */
juce::String barBeatLabel (std::int64_t tick, int numerator, int denominator);

/** What one item of a saved-recordings or takes menu does when it is chosen. Only the lane identity, the
    placement and the page travel with it: the editor acts on the processor's state as it is then. */
struct ReferenceMenuAction
{
    enum class Kind
    {
        setAudible,
        showTakes,
        showLaneMix,
        selectTake,
        showTakeMix,
        showRecordingsPage,
        showTakesPage,
        shareTake,
        removeFromLibrary
    };

    ReferenceMenuAction (Kind k = Kind::setAudible, juce::String lane = {}, juce::String placement = {}, int toPage = 0,
                         bool makeAudible = false, std::int64_t expectedRevision = 0)
        : kind (k), identity (std::move (lane)), placementId (std::move (placement)), page (toPage),
          audible (makeAudible), revision (expectedRevision)
    {
    }

    Kind kind;
    juce::String identity;
    juce::String placementId;
    int page;
    bool audible;
    /** The selection revision of the take's range the cloud is expected to hold when the take is shared. */
    std::int64_t revision;

    bool operator== (const ReferenceMenuAction& other) const
    {
        return kind == other.kind && identity == other.identity && placementId == other.placementId &&
               page == other.page && audible == other.audible && revision == other.revision;
    }
};

/** One entry of a menu: a section header, an item (its id the 1-based position of its action, or a fixed
    informational id), or a submenu with its own entries. */
struct ReferenceMenuEntry
{
    enum class Kind
    {
        header,
        item,
        submenu
    };

    Kind kind = Kind::item;
    juce::String text;
    int id = 0;
    bool enabled = true;
    bool ticked = false;
    std::vector<ReferenceMenuEntry> children;
};

/** A menu ready to show: its entries, and the actions its item ids name (id N runs actions[N - 1]). */
struct ReferenceMenu
{
    static constexpr int entriesPerPage = 32;
    /** Informational items carry ids that no action list reaches. */
    static constexpr int emptyListId = 100000;
    static constexpr int contributorNoteId = 900101;

    std::vector<ReferenceMenuEntry> entries;
    std::vector<ReferenceMenuAction> actions;
};

/** What the menus are built from: the snapshot's lanes and the facts beside them. */
struct ReferenceMenuSource
{
    const CloudSnapshot* snapshot = nullptr;
    /** The saved-recordings list is still arriving (shown only while no lane is listed). */
    bool libraryLoading = false;
    /** The time signature the host reports now. */
    int numerator = 4;
    int denominator = 4;
};

/** The saved-recordings menu at a page (below 0 counts as 0). */
ReferenceMenu buildRecordingsMenu (const ReferenceMenuSource& source, int page);
/** The takes menu of one lane at a page; empty (no entries) when the lane is not listed. */
ReferenceMenu buildTakesMenu (const ReferenceMenuSource& source, const juce::String& identity, int page);
/** The title of a lane's submenu: its label, else "You" or "Contributor" and " audio" or " MIDI". */
juce::String recordingTitle (const CloudSnapshot::ReferenceLane& lane, const juce::String& accountId);
} // namespace kestrove::rewrite::editor
