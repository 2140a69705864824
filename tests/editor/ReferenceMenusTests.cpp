// The saved-recordings and takes menus as built from a snapshot: positions as bars and beats, pages of 32,
// titles, the items each lane and take offers, and the actions their ids name.

#include "editor/lanes/ReferenceMenus.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using editor::ReferenceMenu;
using editor::ReferenceMenuAction;
using editor::ReferenceMenuEntry;
using MenusKind = ReferenceMenuAction::Kind;

// Checks the label arithmetic. A quarter note is 960 ticks, so a bar lasts 3840 ticks in 4/4 and
// 2880 in 6/8, where a beat is an eighth of 480 ticks. Bars and beats count from 1, and the beat
// is left out only when the position falls exactly on a bar line.
TEST (ReferenceMenus, BarBeatLabelReadsThePositionInTheSignature)
{
    struct Case
    {
        std::int64_t tick;
        int numerator, denominator;
        const char* expected;
    };
    // Worked rows: 4 * 3840 + 1440 is four whole bars plus 1.5 beats, hence bar 5 beat 2.50.
    // Negative ticks round down to the bar before, so -960 is the last beat of bar 0. Tick 1 still
    // shows a beat, rounded to 1.00, because it is not on the bar line. A zero or negative
    // signature part gives "bar 1" whatever the tick.
    const Case cases[] = {
        { 0, 4, 4, "bar 1" },
        { 480, 4, 4, "bar 1 beat 1.50" },
        { 3840, 4, 4, "bar 2" },
        { 960, 4, 4, "bar 1 beat 2.00" },
        { 4 * 3840 + 1440, 4, 4, "bar 5 beat 2.50" },
        { 960, 6, 8, "bar 1 beat 3.00" },
        { 2880, 6, 8, "bar 2" },
        { -960, 4, 4, "bar 0 beat 4.00" },
        { -3840 * 2, 4, 4, "bar -1" },
        { 1, 4, 4, "bar 1 beat 1.00" },
        { 12345, 0, 4, "bar 1" },
        { 12345, 4, 0, "bar 1" },
        { 12345, -3, 4, "bar 1" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (editor::barBeatLabel (c.tick, c.numerator, c.denominator), c.expected)
            << c.tick << " in " << c.numerator << "/" << c.denominator;
}

// Builds a lane without takes. Type 0 is listed as audio and type 1 as MIDI. With an empty label
// the menu composes the title from the contributor and the type.
CloudSnapshot::ReferenceLane menusLane (const juce::String& id, const juce::String& account, int type = 0,
                                        const juce::String& label = {})
{
    CloudSnapshot::ReferenceLane l;
    l.laneId = id;
    l.contributorKey = account;
    l.streamType = type;
    l.label = label;
    return l;
}

// Start and end are ticks on the same scale as barBeatLabel. The last flag sets
// hasUploadAuthority, which the menu shows as the note about an unknown contributor. Fields not
// set here, such as selectionRevision, keep their defaults.
engine::CloudReferenceTake menusTake (const juce::String& digest, int start, int end, bool selected = false,
                                      bool unknownContributor = false)
{
    engine::CloudReferenceTake t;
    t.digest = digest;
    t.tickStart = start;
    t.tickEnd = end;
    t.selected = selected;
    t.hasUploadAuthority = unknownContributor;
    return t;
}

/** The entries' texts at the top level; submenus as "TEXT>", disabled items as "(TEXT)". */
juce::StringArray menusTexts (const std::vector<ReferenceMenuEntry>& entries)
{
    juce::StringArray out;
    for (const auto& e : entries)
        out.add (e.kind == ReferenceMenuEntry::Kind::submenu ? e.text + ">" : e.enabled ? e.text : "(" + e.text + ")");
    return out;
}

// Item ids are 1-based positions in menu.actions, so id 1 names actions[0]. Pass only items that
// have an action; the empty-list note has none. The result refers into the menu, which must
// outlive it.
const ReferenceMenuAction& actionOf (const ReferenceMenu& menu, const ReferenceMenuEntry& item)
{
    EXPECT_GE (item.id, 1);
    EXPECT_LE (item.id, (int) menu.actions.size());
    return menu.actions[(std::size_t) item.id - 1];
}

// Seventy lanes split into pages of 32, 32 and 6. The lanes belong to account "2" while the
// snapshot's account is "1", and each has its own label, so the titles show exactly which slice a
// page holds.
TEST (ReferenceMenus, RecordingsComeInPagesOf32WithTheirPagingItems)
{
    CloudSnapshot snapshot;
    snapshot.accountId = "1";
    for (int i = 1; i <= 70; ++i)
        snapshot.referenceLanes.push_back (menusLane ("lane-" + juce::String (i), "2", 0, "Lane " + juce::String (i)));
    editor::ReferenceMenuSource source;
    source.snapshot = &snapshot;

    struct Case
    {
        int page;
        // Null for a page that holds no lanes, which skips the title checks.
        const char* first;
        const char* last;
        // Also the index of the last lane's text, because the heading takes index 0.
        int lanes;
        bool previous, more;
    };
    // A negative page is shown as page 0. A page past the end is not pulled back: page 3 would
    // start at lane 97, so it lists no lanes but still offers the way back.
    const Case cases[] = {
        { 0, "Lane 1>", "Lane 32>", 32, false, true }, { 1, "Lane 33>", "Lane 64>", 32, true, true },
        { 2, "Lane 65>", "Lane 70>", 6, true, false }, { -4, "Lane 1>", "Lane 32>", 32, false, true },
        { 3, nullptr, nullptr, 0, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.page);
        const auto menu = editor::buildRecordingsMenu (source, c.page);
        const auto t = menusTexts (menu.entries);
        EXPECT_EQ (t[0], "Choose saved recordings to play");
        int lanes = 0;
        // Only lanes are submenus, so the heading and the paging items stay out of the count.
        for (const auto& e : menu.entries)
            lanes += e.kind == ReferenceMenuEntry::Kind::submenu ? 1 : 0;
        EXPECT_EQ (lanes, c.lanes);
        if (c.first != nullptr)
        {
            EXPECT_EQ (t[1], c.first);
            EXPECT_EQ (t[c.lanes], c.last);
        }
        EXPECT_EQ (t.contains ("Previous recordings..."), c.previous);
        EXPECT_EQ (t.contains ("More recordings..."), c.more);
        EXPECT_FALSE (t.contains ("(Nothing here yet)")) << "lanes exist, even beyond the last page";
        for (const auto& e : menu.entries)
        {
            if (e.text == "Previous recordings...")
            {
                EXPECT_EQ (actionOf (menu, e),
                           (ReferenceMenuAction { MenusKind::showRecordingsPage, {}, {}, c.page - 1 }));
            }
            if (e.text == "More recordings...")
            {
                // The next page counts from the page actually shown: asked for page -4, the menu
                // shows page 0 and its item opens page 1, not -3.
                EXPECT_EQ (actionOf (menu, e).page, std::max (c.page, 0) + 1);
            }
        }
    }
}

TEST (ReferenceMenus, EachRecordingOffersPlayTakesAndForAudioItsMix)
{
    CloudSnapshot snapshot;
    snapshot.accountId = "1";
    // One lane per title rule: the account's own lane reads "You", another's reads "Contributor",
    // and a label replaces the composed title altogether.
    snapshot.referenceLanes = { menusLane ("own-audio", "1"), menusLane ("their-midi", "2", 1),
                                menusLane ("their-audio", "2"), menusLane ("named", "2", 0, "Bea audio") };
    // Makes "their-audio" the one lane already playing. It is entries[3] in the menu, one further
    // than its lane index, because of the heading.
    snapshot.referenceLanes[2].audible = true;
    editor::ReferenceMenuSource source;
    source.snapshot = &snapshot;
    const auto menu = editor::buildRecordingsMenu (source, 0);

    EXPECT_EQ (menusTexts (menu.entries),
               juce::StringArray ({ "Choose saved recordings to play", "You audio>", "Contributor MIDI>",
                                    "Contributor audio>", "Bea audio>" }));
    const auto& midi = menu.entries[2];
    EXPECT_EQ (menusTexts (midi.children), juce::StringArray ({ "Play this recording", "Choose takes..." }));
    const auto& audible = menu.entries[3];
    // Stops the test on a mismatch, since the checks below index these three children.
    ASSERT_EQ (menusTexts (audible.children),
               juce::StringArray ({ "Play this recording", "Choose takes...", "Local mix and offset..." }));
    EXPECT_TRUE (audible.children[0].ticked);
    EXPECT_FALSE (midi.children[0].ticked);
    // The switch turns the lane the other way; the other items open the lane's takes and its mix.
    EXPECT_EQ (actionOf (menu, audible.children[0]),
               (ReferenceMenuAction { MenusKind::setAudible, "their-audio", {}, 0, false }));
    EXPECT_EQ (actionOf (menu, midi.children[0]),
               (ReferenceMenuAction { MenusKind::setAudible, "their-midi", {}, 0, true }));
    EXPECT_EQ (actionOf (menu, audible.children[1]), (ReferenceMenuAction { MenusKind::showTakes, "their-audio" }));
    EXPECT_EQ (actionOf (menu, audible.children[2]), (ReferenceMenuAction { MenusKind::showLaneMix, "their-audio" }));
}

// With no lanes, the menu is the heading plus one disabled line. The loading flag changes only
// that line's text; its id is a fixed constant and no action is recorded for it.
TEST (ReferenceMenus, AnEmptyListSaysWhetherItIsStillLoading)
{
    CloudSnapshot snapshot;
    editor::ReferenceMenuSource source;
    source.snapshot = &snapshot;
    for (const bool loading : { true, false })
    {
        source.libraryLoading = loading;
        const auto menu = editor::buildRecordingsMenu (source, 0);
        ASSERT_EQ (menu.entries.size(), 2u);
        EXPECT_EQ (menu.entries[1].text, loading ? "Loading saved recordings..." : "Nothing here yet");
        EXPECT_FALSE (menu.entries[1].enabled);
        EXPECT_EQ (menu.entries[1].id, ReferenceMenu::emptyListId);
        EXPECT_TRUE (menu.actions.empty());
    }
}

// There are 34 takes, so page 0 holds the 31 short ones and one of the three that share a range.
// Numbering runs within a range and does not restart on a new page: take 1 ends the first page,
// and takes 2 and 3 open the second.
TEST (ReferenceMenus, TakesAreNumberedPerRangeAcrossPagesAndEachChoosesItself)
{
    CloudSnapshot snapshot;
    auto l = menusLane ("lane", "2");
    // 31 half-beat takes, then three takes of bars 5 to 9 given out of order: the third falls on page 2.
    for (int i = 0; i < 31; ++i)
        l.takes.push_back (menusTake ("d" + juce::String (i).paddedLeft ('0', 2), i * 480, (i + 1) * 480));
    // Ticks 15360 to 30720, which read as bar 5 to bar 9. The last short take ends at 14880, so
    // this range sorts after all of them. The digests are added as zz, aa, mm but expected as aa,
    // mm, zz.
    l.takes.push_back (menusTake ("zz", 4 * 3840, 8 * 3840));
    l.takes.push_back (menusTake ("aa", 4 * 3840, 8 * 3840, true, true));
    l.takes.push_back (menusTake ("mm", 4 * 3840, 8 * 3840));
    // The lane is copied into the snapshot here, so its takes have to be added before this line.
    snapshot.referenceLanes = { l };
    editor::ReferenceMenuSource source;
    source.snapshot = &snapshot;

    const auto first = editor::buildTakesMenu (source, "lane", 0);
    auto t = menusTexts (first.entries);
    EXPECT_EQ (t[0], "Choose a take for each range");
    EXPECT_EQ (t[1], "bar 1 to bar 1 beat 1.50: take 1>");
    EXPECT_EQ (t[32], "bar 5 to bar 9: take 1>");
    EXPECT_TRUE (t.contains ("More takes..."));
    EXPECT_FALSE (t.contains ("Previous takes..."));
    // Entry 32 is the last take of the page, after the heading and 31 short takes. It is "aa", the
    // selected one, hence the tick.
    const auto& chosen = first.entries[32];
    EXPECT_TRUE (chosen.ticked);
    EXPECT_EQ (menusTexts (chosen.children),
               juce::StringArray ({ "Play this take locally", "Local range placement...",
                                    "(Original contributor unknown; uploader confirmed permission)" }));
    // The note is identified by a fixed constant instead of a position in the action list.
    EXPECT_EQ (chosen.children[2].id, ReferenceMenu::contributorNoteId);
    EXPECT_EQ (actionOf (first, chosen.children[0]), (ReferenceMenuAction { MenusKind::selectTake, "lane", "aa" }));
    EXPECT_EQ (actionOf (first, chosen.children[1]), (ReferenceMenuAction { MenusKind::showTakeMix, "lane", "aa" }));

    const auto second = editor::buildTakesMenu (source, "lane", 1);
    t = menusTexts (second.entries);
    EXPECT_EQ (t, juce::StringArray ({ "Choose a take for each range", "bar 5 to bar 9: take 2>",
                                       "bar 5 to bar 9: take 3>", "Previous takes..." }));
    // The action's placementId carries the take's digest, so "mm" proves that the second page
    // continues the order of the first.
    EXPECT_EQ (actionOf (second, second.entries[1].children[0]).placementId, "mm");
    EXPECT_EQ (actionOf (second, second.entries[3]), (ReferenceMenuAction { MenusKind::showTakesPage, "lane", {}, 0 }));
}

// Three outcomes for a lane id: a MIDI lane's take offers only playing, a lane without takes gets
// the heading and a disabled line, and an id not in the snapshot gives no entries at all, not even
// the heading.
TEST (ReferenceMenus, AMidiRecordingHasNoPlacementAndAVanishedLaneNoMenu)
{
    CloudSnapshot snapshot;
    auto midi = menusLane ("midi", "2", 1);
    midi.takes = { menusTake ("aa", 0, 3840, true) };
    auto empty = menusLane ("empty", "2");
    snapshot.referenceLanes = { midi, empty };
    editor::ReferenceMenuSource source;
    source.snapshot = &snapshot;

    const auto menu = editor::buildTakesMenu (source, "midi", 0);
    ASSERT_EQ (menu.entries.size(), 2u);
    EXPECT_EQ (menusTexts (menu.entries[1].children), juce::StringArray ({ "Play this take locally" }));
    const auto none = editor::buildTakesMenu (source, "empty", 0);
    EXPECT_EQ (menusTexts (none.entries),
               juce::StringArray ({ "Choose a take for each range", "(No other takes for this range)" }));
    EXPECT_TRUE (editor::buildTakesMenu (source, "gone", 0).entries.empty());
}
// Sharing is expected outside the personal library when placement writes are on and the lane
// allows a shared take. Removal is expected in the personal library when writes are on and the
// lane's contributor is the account itself.
TEST (ReferenceMenus, SharingATakeNeedsAProjectAndRemovalThePersonalLibraryBothPlacementWrites)
{
    struct Case
    {
        bool personal, writes, allowed;
        const char* contributor;
        bool share, remove;
    };
    // Rows two and three each switch off one condition of the sharing case in row one. Rows five
    // and six do the same for the removal case in row four, by another contributor and by writes
    // being off.
    const Case cases[] = {
        { false, true, true, "1", true, false },   { false, true, false, "1", false, false },
        { false, false, true, "1", false, false }, { true, true, true, "1", false, true },
        { true, true, true, "2", false, false },   { true, false, true, "1", false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.personal ? "personal" : "project") + (c.writes ? " writes" : "") +
                      (c.allowed ? " allowed" : "") + " contributor " + c.contributor);
        CloudSnapshot snapshot;
        snapshot.accountId = "1";
        snapshot.referencePersonal = c.personal;
        snapshot.placementWrites = c.writes;
        auto l = menusLane ("lane", c.contributor);
        l.sharedTakeAllowed = c.allowed;
        auto t = menusTake ("aa", 0, 3840);
        // A value other than zero, so the share action can be seen to carry the take's revision as
        // its last field. The removal action is expected without one.
        t.selectionRevision = 7;
        l.takes = { t };
        snapshot.referenceLanes = { l };
        editor::ReferenceMenuSource source;
        source.snapshot = &snapshot;
        const auto menu = editor::buildTakesMenu (source, "lane", 0);
        ASSERT_EQ (menu.entries.size(), 2u);
        const auto items = menusTexts (menu.entries[1].children);
        EXPECT_EQ (items.contains ("Save as my shared take"), c.share);
        EXPECT_EQ (items.contains ("Remove from my library..."), c.remove);
        // Checks the action of whichever item is present; a missing or surplus item has already
        // failed in the two checks above.
        for (const auto& child : menu.entries[1].children)
        {
            if (child.text == "Save as my shared take")
            {
                EXPECT_EQ (actionOf (menu, child),
                           (ReferenceMenuAction { MenusKind::shareTake, "lane", "aa", 0, false, 7 }));
            }
            if (child.text == "Remove from my library...")
            {
                EXPECT_EQ (actionOf (menu, child),
                           (ReferenceMenuAction { MenusKind::removeFromLibrary, "lane", "aa" }));
            }
        }
    }
}
} // namespace
} // namespace kestrove::rewrite::testing
