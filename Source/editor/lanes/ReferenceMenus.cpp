// The saved-recordings and takes menus as entries and actions, built from a snapshot so that they can be checked
// without showing anything. Message thread.

#include "editor/lanes/ReferenceMenus.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::editor
{
namespace
{
// Turns a cloud snapshot into menu data: a tree of entries, and one flat list of actions that the
// item ids point into. Both builders go the same way, from a header through one page of submenus
// to a disabled line for an empty list and the items that change page. An item's action is
// appended while the item is being made, and its id follows from the length of the list at that
// moment, so actions must not be reordered or removed afterwards. Nothing is shown or changed
// here; the caller presents the result and runs the choice. The source's snapshot pointer must be
// set, as the builders read through it without a test.
constexpr double menuTicksPerBeat = 960.0;
constexpr double wholeBeatTolerance = 1.0e-6;
// Every other stream type is treated as audio, both in the titles and when deciding whether mix
// items are offered.
constexpr int midiStreamType = 1;

constexpr const char* recordingsHeader = "Choose saved recordings to play";
constexpr const char* takesHeader = "Choose a take for each range";
constexpr const char* contributorNote = "Original contributor unknown; uploader confirmed permission";

int addAction (ReferenceMenu& menu, ReferenceMenuAction action)
{
    // Returning the size after the append gives 1-based ids: the first action gets 1, which leaves
    // 0 free for a dismissed menu.
    menu.actions.push_back (std::move (action));
    return (int) menu.actions.size();
}

ReferenceMenuEntry menuItem (const juce::String& text, int id, bool enabled = true, bool ticked = false)
{
    ReferenceMenuEntry entry;
    entry.text = text;
    entry.id = id;
    entry.enabled = enabled;
    entry.ticked = ticked;
    return entry;
}

ReferenceMenuEntry headerEntry (const juce::String& text)
{
    ReferenceMenuEntry entry;
    entry.kind = ReferenceMenuEntry::Kind::header;
    entry.text = text;
    return entry;
}

/** The first and one-past-last index of a page of `count` entries. */
std::pair<int, int> pageSpan (int page, int count)
{
    // Multiplied in 64 bits so that a very large page number cannot overflow int. With 70 entries
    // page 0 is 0 to 32 and page 2 is 64 to 70; page 3 would start at 96, is clamped to 70 and so
    // comes out empty.
    const auto first = (std::int64_t) std::max (page, 0) * ReferenceMenu::entriesPerPage;
    const auto last = std::min<std::int64_t> (first + ReferenceMenu::entriesPerPage, count);
    return { (int) std::min<std::int64_t> (first, count), (int) last };
}

// The result points into the snapshot and is valid only as long as that is; null means the lane is
// not listed.
const CloudSnapshot::ReferenceLane* findLane (const CloudSnapshot& snapshot, const juce::String& identity)
{
    for (const auto& lane : snapshot.referenceLanes)
        if (lane.laneId == identity)
            return &lane;
    return nullptr;
}
} // namespace

juce::String barBeatLabel (std::int64_t tick, int numerator, int denominator)
{
    const double beats = (double) tick / menuTicksPerBeat;
    // Bar length in quarter notes: 4/4 gives 4.0 and 6/8 gives 3.0. A zero denominator gives 0.0,
    // which the test below turns into "bar 1".
    const double barLength = denominator != 0 ? numerator * 4.0 / denominator : 0.0;
    if (! std::isfinite (beats) || ! (barLength > 0.0) || ! std::isfinite (barLength))
        return "bar 1";

    // Rounds down, not towards zero, so positions before the start stay in order: tick -960 in 4/4
    // is bar 0, beat 4.
    const double barIndex = std::floor (beats / barLength);
    // Converts quarter notes back into beats of the denominator, counted from 1. In 6/8, tick 4320
    // is 4.5 quarters, 1.5 into the second bar, and reads "bar 2 beat 4.00".
    const double beat = (beats - barLength * barIndex) * denominator / 4.0 + 1.0;
    const auto bar = juce::String ((std::int64_t) barIndex + 1);
    const double whole = std::round (beat);
    // Leaves the beat out only on the downbeat: in 4/4, tick 3840 is "bar 2" but tick 1920 is "bar
    // 1 beat 3.00". The tolerance absorbs floating-point error only; a single tick off the
    // downbeat still shows a beat.
    if (std::abs (beat - whole) <= wholeBeatTolerance && whole == 1.0)
        return "bar " + bar;
    return "bar " + bar + " beat " + juce::String (beat, 2);
}

juce::String recordingTitle (const CloudSnapshot::ReferenceLane& lane, const juce::String& accountId)
{
    if (lane.label.isNotEmpty())
        return lane.label;
    return juce::String (lane.contributorKey == accountId ? "You" : "Contributor") +
           (lane.streamType == midiStreamType ? " MIDI" : " audio");
}

ReferenceMenu buildRecordingsMenu (const ReferenceMenuSource& source, int page)
{
    ReferenceMenu menu;
    const auto& snapshot = *source.snapshot;
    const auto& lanes = snapshot.referenceLanes;
    menu.entries.push_back (headerEntry (recordingsHeader));

    const auto [first, last] = pageSpan (page, (int) lanes.size());
    for (int i = first; i < last; ++i)
    {
        const auto& lane = lanes[(std::size_t) i];
        ReferenceMenuEntry sub;
        sub.kind = ReferenceMenuEntry::Kind::submenu;
        sub.text = recordingTitle (lane, snapshot.accountId);
        // Stores the state to set, the opposite of the one shown, rather than a request to flip.
        // Choosing it therefore gives what the tick promised, even if the lane was changed in the
        // meantime.
        ReferenceMenuAction toggle { ReferenceMenuAction::Kind::setAudible, lane.laneId, {}, 0, ! lane.audible };
        sub.children.push_back (menuItem ("Play this recording", addAction (menu, toggle), true, lane.audible));
        sub.children.push_back (
            menuItem ("Choose takes...", addAction (menu, { ReferenceMenuAction::Kind::showTakes, lane.laneId })));
        // MIDI lanes get no mix item, so the number of ids a lane uses varies: an audio lane first
        // on the page takes 1 to 3, a MIDI lane after it 4 and 5, and the next lane starts at 6.
        if (lane.streamType != midiStreamType)
            sub.children.push_back (menuItem (
                "Local mix and offset...", addAction (menu, { ReferenceMenuAction::Kind::showLaneMix, lane.laneId })));
        menu.entries.push_back (std::move (sub));
    }

    // Tests the whole list, not the page. A page past the end of a list that has since become
    // shorter shows just the header and the way back.
    if (lanes.empty())
        menu.entries.push_back (menuItem (source.libraryLoading ? "Loading saved recordings..." : "Nothing here yet",
                                          ReferenceMenu::emptyListId, false));
    if (page > 0)
        menu.entries.push_back (
            menuItem ("Previous recordings...",
                      addAction (menu, { ReferenceMenuAction::Kind::showRecordingsPage, {}, {}, page - 1 })));
    // With 70 lanes, page 0 ends at 32 and offers page 1, while page 2 ends at 70 and offers no
    // more. A negative page was shown as page 0, so the next one is 1.
    if (last < (int) lanes.size())
        menu.entries.push_back (menuItem (
            "More recordings...",
            addAction (menu, { ReferenceMenuAction::Kind::showRecordingsPage, {}, {}, std::max (page, 0) + 1 })));
    return menu;
}

ReferenceMenu buildTakesMenu (const ReferenceMenuSource& source, const juce::String& identity, int page)
{
    ReferenceMenu menu;
    const auto& snapshot = *source.snapshot;
    const auto* lane = findLane (snapshot, identity);
    // The menu without entries is the signal the editor tests before it shows anything.
    if (lane == nullptr)
        return menu;

    // A copy, because the snapshot is const and the sort must not disturb it.
    auto takes = lane->takes;
    // Puts takes of the same range next to each other, which the numbering below depends on. The
    // digest settles ties, so take numbers do not change with the order in which the snapshot
    // lists them.
    std::sort (takes.begin(), takes.end(),
               [] (const engine::CloudReferenceTake& a, const engine::CloudReferenceTake& b)
               {
                   if (a.tickStart != b.tickStart)
                       return a.tickStart < b.tickStart;
                   if (a.tickEnd != b.tickEnd)
                       return a.tickEnd < b.tickEnd;
                   return a.digest < b.digest;
               });
    menu.entries.push_back (headerEntry (takesHeader));

    const bool audio = lane->streamType != midiStreamType;
    const auto [first, last] = pageSpan (page, (int) takes.size());
    for (int i = first; i < last; ++i)
    {
        const auto& take = takes[(std::size_t) i];
        // Counted over the whole sorted list, so a range's numbering carries on across pages.
        int number = 1;
        // Walks back while the range is the same. For two takes of one range followed by one of
        // another, the numbers are 1, 2 and 1; the walk may go back past the start of the page.
        for (int j = i - 1; j >= 0 && takes[(std::size_t) j].tickStart == take.tickStart &&
                            takes[(std::size_t) j].tickEnd == take.tickEnd;
             --j)
            ++number;

        ReferenceMenuEntry sub;
        sub.kind = ReferenceMenuEntry::Kind::submenu;
        sub.ticked = take.selected;
        // In 4/4 a first take from tick 0 to 3840 reads "bar 1 to bar 2: take 1"; the second label
        // is the position where the range ends.
        sub.text = barBeatLabel (take.tickStart, source.numerator, source.denominator) + " to " +
                   barBeatLabel (take.tickEnd, source.numerator, source.denominator) + ": take " +
                   juce::String (number);
        sub.children.push_back (menuItem (
            "Play this take locally",
            addAction (menu, { ReferenceMenuAction::Kind::selectTake, identity, take.digest }), true, take.selected));
        if (audio)
            sub.children.push_back (
                menuItem ("Local range placement...",
                          addAction (menu, { ReferenceMenuAction::Kind::showTakeMix, identity, take.digest })));
        // Sharing a choice writes to the project; removing deletes the account's own upload from its library.
        if (! snapshot.referencePersonal && lane->sharedTakeAllowed && snapshot.placementWrites)
            sub.children.push_back (menuItem ("Save as my shared take",
                                              addAction (menu, { ReferenceMenuAction::Kind::shareTake, identity,
                                                                 take.digest, 0, false, take.selectionRevision })));
        // Sharing needs a reference that is not personal and removal needs a personal one, so a
        // take never offers both. Each also needs placement writes to be allowed.
        if (snapshot.referencePersonal && lane->contributorKey == snapshot.accountId && snapshot.placementWrites)
            sub.children.push_back (
                menuItem ("Remove from my library...",
                          addAction (menu, { ReferenceMenuAction::Kind::removeFromLibrary, identity, take.digest })));
        // The note is disabled and adds no action, so it does not shift the ids of the items after
        // it.
        if (take.hasUploadAuthority)
            sub.children.push_back (menuItem (contributorNote, ReferenceMenu::contributorNoteId, false));
        menu.entries.push_back (std::move (sub));
    }

    if (takes.empty())
        menu.entries.push_back (menuItem ("No other takes for this range", ReferenceMenu::emptyListId, false));
    // The page items carry the lane identity, because the menu is built anew from it when one is
    // chosen.
    if (page > 0)
        menu.entries.push_back (
            menuItem ("Previous takes...",
                      addAction (menu, { ReferenceMenuAction::Kind::showTakesPage, identity, {}, page - 1 })));
    if (last < (int) takes.size())
        menu.entries.push_back (menuItem (
            "More takes...",
            addAction (menu, { ReferenceMenuAction::Kind::showTakesPage, identity, {}, std::max (page, 0) + 1 })));
    return menu;
}
} // namespace kestrove::rewrite::editor
