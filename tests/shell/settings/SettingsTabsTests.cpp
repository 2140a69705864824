// The settings pages: the row stack, and each page's own rules (Cache, Network, Display, Theme, About).

#include "shell/RegionTestSupport.h"
#include "shell/settings/SettingsDialog.h"
#include "shell/settings/SettingsFormat.h"
#include "widgets/WidgetStyle.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using namespace kestrove::rewrite::shell::settings_tabs;
using shell::Field;
using shell::SettingsSnapshot;

namespace
{

// A tab with a title, a subtitle and no rows until a test adds some, so the stacking rules of
// TabBase can be measured without any page's own rows.
struct Bare : TabBase
{
    juce::String title() const override { return "Bare"; }
    juce::String subtitle() const override { return "Short."; }
};

// Builds a page ready for layout. setSize makes JUCE call resized, so the tokens are applied first
// and the first layout already has them. The height of 2000 is ample; tests vary the width, which
// decides how things wrap.
template<typename Tab>
struct TabRig
{
    Tab tab;
    explicit TabRig (int width = 600)
    {
        tab.applyTokens (&t);
        tab.setSize (width, 2000);
    }
};

// Fills in the values these tests vary. The last three, which CacheTab::rowDetail reads, stay 0.
SettingsSnapshot::CacheRow row (int colour, int chunks, juce::int64 bytes)
{
    return { "Lane", colour, chunks, bytes, 0, 0, 0 };
}
} // namespace

TEST (SettingsTabBase, RowHeightsAndStack)
{
    Bare tab;
    tab.setSize (600, 400);
    EXPECT_EQ (tab.headerHeight(), 60);
    // Each item in the stack is followed by a gap of 18, and the content height takes the last gap
    // off again. With no rows that gap is the one below the header, hence 42.
    EXPECT_EQ (tab.contentHeight, 60 - 18);
    tab.setSize (20, 400); // narrower than 32: measured at width 0
    EXPECT_EQ (tab.headerHeight(), 60);

    struct Case
    {
        const char* label;
        const char* help;
        int minHeight;
        int fixed; // height function's value, 0 for none
        int expected;
    };
    // A row is at least 56 high, and a larger minHeight raises that to 90. A height function
    // replaces the whole calculation, so its 33 stands although it is below 56.
    const Case cases[] = {
        { "", "", 0, 0, 56 },
        { "", "", 90, 0, 90 },
        { "", "", 0, 33, 33 },
        { "One line", "", 0, 0, 56 }, // 18 + 4 is below 56
    };
    for (const auto& c : cases)
    {
        Field f;
        f.label = c.label;
        f.help = c.help;
        f.minHeight = c.minHeight;
        // Set only for the row that has a value, since a function returning 0 would override the
        // measured height in the others.
        if (c.fixed > 0)
            f.heightFn = [h = c.fixed] { return h; };
        EXPECT_EQ (f.preferredHeight(), c.expected) << c.label << " " << c.minHeight;
    }

    auto* a = tab.addRow ("A", "", nullptr);
    auto* b = tab.addRow ("B", juce::String::repeatedString ("long help text ", 30), nullptr);
    // The tab is still 20 wide here, so this is a real change of size and JUCE calls resized,
    // which places both new rows.
    tab.setSize (600, 400);
    EXPECT_EQ (a->getY(), 60);
    // Rows stack in the order they were added: header 60, row A 56, gap 18, so B starts at 134.
    EXPECT_EQ (b->getY(), 60 + 56 + 18);
    EXPECT_GT (b->getHeight(), 56);
    EXPECT_EQ (tab.contentHeight, b->getBottom());

    // A missing row, or a text the row already has, gives false; the long new text gives true.
    EXPECT_FALSE (Field::setHelp (nullptr, "x"));
    EXPECT_FALSE (Field::setHelp (a, ""));
    EXPECT_TRUE (Field::setHelp (a, juce::String::repeatedString ("more words here ", 20)));
    EXPECT_FALSE (Field::setHelp (b, b->help));
}

TEST (SettingsCacheTab, MaximumSizeFollowsSnapshotsButNotItsOwnDrag)
{
    TabRig<CacheTab> rig;
    auto& c = rig.tab;
    std::vector<std::pair<juce::int64, bool>> reports;
    // Records the size in bytes and whether the report is final, which tells a drag in progress
    // from its end.
    c.onMaxCacheChanged = [&] (juce::int64 bytes, bool final) { reports.push_back ({ bytes, final }); };
    const auto mb = [] (juce::int64 n) { return n * 1048576; };

    c.applyUsage ({}, 0, mb (250));
    EXPECT_EQ (c.maxSizeSlider.getValue(), 250.0f);
    // 30 MB lies below the slider's range, so the slider stops at 50.
    c.applyUsage ({}, 0, mb (30));
    EXPECT_EQ (c.maxSizeSlider.getValue(), 50.0f);
    c.applyUsage ({}, 0, mb (250));

    c.maxSizeSlider.setValue (299.6f); // the user drags to 300 (the widget moves, then reports) ...
    c.maxSizeSlider.onChange (299.6f);
    c.maxSizeSlider.onCommit (299.6f);
    // The slider's 299.6 is rounded to whole megabytes before it is reported, so both the running
    // report and the final one carry exactly 300 MB.
    EXPECT_EQ (reports, (std::vector<std::pair<juce::int64, bool>> { { mb (300), false }, { mb (300), true } }));
    // The snapshot is compared with the rounded size. Comparing it with 299.6 would nudge the
    // slider to 300 just after the user let go.
    c.applyUsage ({}, 0, mb (300)); // ... a snapshot with that size leaves the slider alone
    EXPECT_EQ (c.maxSizeSlider.getValue(), 299.6f);
    c.applyUsage ({}, 0, mb (250)); // one that still holds the old size moves it back
    EXPECT_EQ (c.maxSizeSlider.getValue(), 250.0f);

    c.applyUsage ({ row (-1, 4, 100) }, 100, 0); // a maximum of 0: empty bar
    EXPECT_EQ (c.usageBar.getFraction(), 0.0f);
    EXPECT_EQ (c.usageBar.getText(), "100 B / 0 B");
    EXPECT_EQ (c.usageRow->help, utf8 ("4 chunks \xc2\xb7 0% from peers."));
}

TEST (SettingsCacheTab, ChunkListHeightsAndDetail)
{
    TabRig<CacheTab> rig;
    auto& c = rig.tab;
    c.applyUsage ({ row (0, 1, 10) }, 10, 100);
    c.resized();
    // The list's height follows the number of lanes: 124 for one, 536 for ten.
    EXPECT_EQ (c.chunksRow->getHeight(), 124);
    // A lane's height is held between limits. One lane in 124 px stops at 56, ten in 536 px share
    // it at 53 each, and 500 lanes in 200 px stay at 40 instead of shrinking to nothing.
    EXPECT_EQ (CacheTab::laneRowHeight (124, 1), 56);
    c.applyUsage (std::vector<SettingsSnapshot::CacheRow> (10, row (1, 1, 10)), 100, 1000);
    c.resized();
    EXPECT_EQ (c.chunksRow->getHeight(), 536);
    EXPECT_EQ (CacheTab::laneRowHeight (536, 10), 53);
    EXPECT_EQ (CacheTab::laneRowHeight (200, 500), 40);

    // Chunks without any size breakdown show a dash, and no chunks show nothing. In the last case
    // the middle part is 0 and is left out, while 2048 and 1024 bytes become the audio and file
    // parts.
    EXPECT_EQ (CacheTab::rowDetail ({ "x", 0, 3, 0, 0, 0, 0 }), utf8 ("\xe2\x80\x94"));
    EXPECT_EQ (CacheTab::rowDetail ({ "x", 0, 0, 0, 0, 0, 0 }), "");
    EXPECT_EQ (CacheTab::rowDetail ({ "x", 0, 3, 3000, 2048, 0, 1024 }), utf8 ("audio 2.0 KB  \xc2\xb7  file 1.0 KB"));
}

TEST (SettingsCacheTab, FolderButtonsWrapAndRowsHide)
{
    TabRig<CacheTab> rig (900);
    auto& c = rig.tab;
    c.applyFolderCustom (true);
    c.resized();
    const int wide = c.folderButtonsRow->getHeight();
    EXPECT_EQ (wide, 32);
    // "Reset cache" is set apart from the other buttons by 24 px on top of the usual gap of 8.
    EXPECT_EQ (c.resetButton.getX(), c.defaultFolderButton.getRight() + 8 + 24);

    // Narrow enough that "Reset cache" no longer fits after the others: it starts a line of its own at x 0.
    const int narrow = c.defaultFolderButton.getRight() + 8 + 24 + c.resetButton.getIdealWidth() - 1;
    // One pixel less than the line needs, so this checks the exact point at which the button
    // wraps.
    c.setSize (narrow, 2000);
    // A second line adds the button height of 32 and a gap of 8.
    EXPECT_EQ (c.folderButtonsRow->getHeight(), wide + 40);
    EXPECT_EQ (c.resetButton.getPosition(), juce::Point<int> (0, 40));

    // Back to one line of buttons, so the heights compared below differ only by the hidden row.
    c.setSize (900, 2000);
    const int before = c.contentHeight;
    const int passHeight = c.exportPassRow->getHeight();
    // The result true reports a change. The tab's own size stays the same, so JUCE does not call
    // resized and the test has to.
    EXPECT_TRUE (c.applyHubUnavailable (true));
    c.resized();
    EXPECT_FALSE (c.exportPassRow->isVisible());
    // A hidden row gives up its gap of 18 as well as its height; otherwise a double gap would be
    // left in the stack.
    EXPECT_EQ (c.contentHeight, before - passHeight - 18);
    EXPECT_TRUE (c.applyHubUnavailable (false));
    c.resized();
    EXPECT_EQ (c.contentHeight, before);
}

TEST (SettingsCacheTab, ExportButtonsFollowCoverageAndExporting)
{
    TabRig<CacheTab> rig;
    auto& c = rig.tab;
    // Takes captured with FLAC streaming are exported as FLAC, so the help does not claim Opus for all of them.
    const auto exportCacheRow =
        std::find_if (c.rows.begin(), c.rows.end(), [] (auto& r) { return r->label == "Export cache files"; });
    // Must stop the test here if the row is missing, because the next line dereferences the
    // iterator.
    ASSERT_NE (exportCacheRow, c.rows.end());
    EXPECT_TRUE ((*exportCacheRow)->help.contains ("(Opus 192 kbps, or FLAC where FLAC streaming was on)"));

    struct Case
    {
        bool exporting;
        double coverage;
        bool refs;
        bool mix, others;
    };
    // A running export disables all four buttons whatever the coverage. Otherwise the mix needs
    // coverage or references, since references alone can fill it, while the other three need
    // captured audio.
    const Case cases[] = {
        { false, 0.0, false, false, false }, { false, 0.0, true, true, false },  { false, 0.4, false, true, true },
        { true, 0.4, true, false, false },   { true, 1.0, false, false, false },
    };
    for (const auto& k : cases)
    {
        c.applyExportEnablement (k.exporting, k.coverage, k.refs);
        EXPECT_EQ (c.exportMixButton.isEnabled(), k.mix) << k.exporting << k.coverage << k.refs;
        for (auto* b : { &c.exportClickButton, &c.exportFlacButton, &c.exportWavButton })
            EXPECT_EQ (b->isEnabled(), k.others) << k.exporting << k.coverage << k.refs;
    }
}

TEST (SettingsNetworkTab, NameCommitsAndIsNotOverwrittenWhileTyping)
{
    TabRig<NetworkTab> rig;
    auto& n = rig.tab;
    // Keyboard focus works only for a component that is on the desktop, so the driver has to be
    // ready before the editor can take it.
    DesktopDriver driver (n);
    ASSERT_TRUE (driver.ready());
    juce::StringArray commits;
    n.onDisplayNameCommitted = [&] (const juce::String& name) { commits.add (name); };

    n.setName ("Ada");
    auto& editor = n.nameCell.editor;
    editor.grabKeyboardFocus();
    ASSERT_TRUE (editor.hasKeyboardFocus (true));
    editor.setText ("  Grace  ", false);
    n.setName ("Someone else"); // a snapshot while typing leaves the text alone
    EXPECT_EQ (editor.getText(), "  Grace  ");
    editor.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    pumpMessages(); // the editor reports Return and focus loss through posted messages
    // The name is trimmed before it is committed.
    EXPECT_EQ (commits, juce::StringArray ("Grace"));
    editor.giveAwayKeyboardFocus();
    pumpMessages();
    // Losing focus commits again even though Return has already sent the same name, so a receiver
    // must accept repeats.
    EXPECT_EQ (commits, juce::StringArray ("Grace", "Grace"));
    // With the focus gone the snapshot's name is taken over, unlike the same call made during
    // typing.
    n.setName ("Someone else");
    EXPECT_EQ (editor.getText(), "Someone else");

    editor.setText ("   ", false);
    editor.grabKeyboardFocus();
    editor.giveAwayKeyboardFocus();
    pumpMessages();
    // Blanks are committed as an empty name. StringArray also returns an empty string for an index
    // past the end, so it is the size check of 3 further down that proves this third commit took
    // place.
    EXPECT_EQ (commits[2], "");

    // Signed in: the account name shows, the editor hides, and nothing commits.
    n.applyAccountName ("ada_l");
    EXPECT_FALSE (editor.isVisible());
    EXPECT_TRUE (n.nameCell.accountLabel.isVisible());
    EXPECT_TRUE (n.nameRow->help.startsWith ("Your account username."));
    // The handler is called directly because a hidden editor cannot receive the key. The count
    // stays at 3.
    editor.onReturnKey();
    EXPECT_EQ (commits.size(), 3);
    // An empty account name means signed out and brings back the help for the editable name.
    n.applyAccountName ({});
    EXPECT_EQ (n.nameRow->help, "The handle collaborators see when you pair. Used while you are signed out.");
}

TEST (SettingsNetworkTab, PairingCardsAndCloudSyncName)
{
    TabRig<NetworkTab> rig;
    auto& n = rig.tab;
    EXPECT_EQ (n.pairingCards[1].badge, "not configured");
    // Neither text may name a server region.
    for (const auto& text : { n.pairingCards[1].description, n.cloudSyncRow->help })
        EXPECT_FALSE (text.contains ("us-east-1"));
    EXPECT_TRUE (n.pairingCards[1].description.endsWith ("or through a relay server when no direct route exists."));
    n.setServiceOrigins ("http://127.0.0.1:8123", "https://cloud.example.test");
    // The badge shows the first origin without its scheme but with its port.
    EXPECT_EQ (n.pairingCards[1].badge, "127.0.0.1:8123");

    EXPECT_FALSE (n.cloudSyncCell.toggle.isEnabled());
    // The second argument is true in both calls, so it is the first that keeps the toggle off
    // here. It also decides the help text, even though an origin was passed to setServiceOrigins
    // above.
    n.applyCloudSyncState (false, true, "off");
    EXPECT_FALSE (n.cloudSyncCell.toggle.isOn());
    EXPECT_TRUE (n.cloudSyncRow->help.startsWith ("No cloud origin is configured"));
    n.applyCloudSyncState (true, true, "syncing");
    EXPECT_TRUE (n.cloudSyncCell.toggle.isOn());
    EXPECT_TRUE (n.cloudSyncCell.toggle.isEnabled());
    EXPECT_TRUE (n.cloudSyncRow->help.endsWith ("or through a relay server when no direct route exists."));
    EXPECT_EQ (n.uploadSlider.valueText(), "off");
}

TEST (SettingsDisplayTab, ForcedApprovalAndNarrowTab)
{
    shell::SettingsDialog d;
    d.setSize (1000, 700);
    int approvals = 0;
    d.setOnRequireJoinApprovalChanged ([&] (bool) { ++approvals; });
    SettingsSnapshot s;
    s.streamerMode = true;
    s.requireJoinApproval = true;
    s.approvalForced = true;
    d.refreshFromSnapshot (s, true);
    auto& approval = d.syncTab->switches[SyncTab::requireApprovalSwitch];
    // A forced approval shows as on but cannot be switched by the user.
    EXPECT_TRUE (approval.isOn());
    EXPECT_FALSE (approval.isEnabled());
    // Applying a snapshot must not call back as if the user had flipped the switch, or the setting
    // would be reported to its own source.
    EXPECT_EQ (approvals, 0);

    SyncTab narrow;
    narrow.setSize (59, 500);
    // At 59 px there is no room to lay out rows, so the content is the header alone.
    EXPECT_EQ (narrow.contentHeight, narrow.headerHeight());
}

TEST (SettingsDisplayTab, TempoChipReportsOneDragFromEightPixels)
{
    TabRig<SyncTab> rig;
    int drags = 0;
    rig.tab.onTempoMapDragOut = [&] { ++drags; };
    DesktopDriver driver (rig.tab);
    ASSERT_TRUE (driver.ready());
    // The driver was given the tab, so the chip's centre is taken in the tab's coordinates.
    const auto p = rig.tab.chip.getBounds().getCentre().toFloat();
    driver.press (p);
    driver.drag (p + juce::Point<float> (7.0f, 0.0f)); // 7 px: nothing yet
    EXPECT_EQ (drags, 0);
    // Distance counts from the press and not from the last move: this step is only 1 px but
    // reaches 8 in total. The move to 60 px that follows belongs to the same press and must not
    // report again.
    driver.drag (p + juce::Point<float> (8.0f, 0.0f));
    driver.drag (p + juce::Point<float> (60.0f, 10.0f));
    driver.release (p + juce::Point<float> (60.0f, 10.0f));
    EXPECT_EQ (drags, 1);
    driver.press (p); // a new press may report again
    // Nine pixels straight down also count, so the direction does not matter.
    driver.drag (p + juce::Point<float> (0.0f, 9.0f));
    driver.release (p + juce::Point<float> (0.0f, 9.0f));
    EXPECT_EQ (drags, 2);
}

TEST (SettingsDisplayTab, AuthorityReportsOnlyRealChoices)
{
    TabRig<SyncTab> rig;
    auto& s = rig.tab;
    std::vector<int> picks;
    s.onTempoAuthorityChanged = [&] (int i) { picks.push_back (i); };
    SyncTab::TempoState state;
    state.choices = { "Host default", "Ann" };
    state.editable = true;
    s.applyTempo (state);
    // Combo ids are the choice's index plus one, because JUCE reserves id 0 for no selection.
    EXPECT_EQ (s.authorityCombo.getSelectedId(), 1);
    s.authorityCombo.setSelectedId (1, juce::sendNotificationSync); // the entry already shown
    s.authorityCombo.setSelectedId (2, juce::sendNotificationSync);
    // Picking the entry already shown reports nothing. Id 2 is reported as index 1, and filling
    // the combo through applyTempo added no report of its own.
    EXPECT_EQ (picks, std::vector<int> { 1 });
    // Emptying the list clears the selection too, which must not be reported as a choice.
    state.choices = {};
    s.applyTempo (state);
    EXPECT_EQ (s.authorityCombo.getNumItems(), 0);
    EXPECT_EQ (picks, std::vector<int> { 1 });
}

TEST (SettingsThemeTab, CardHitsAndOwnSwatches)
{
    TabRig<ThemeTab> rig (330);
    auto& th = rig.tab;
    th.resized();
    std::vector<tokens::ThemeId> chosen;
    th.onThemeChosen = [&] (tokens::ThemeId id) { chosen.push_back (id); };
    const int hh = th.headerHeight();
    // Two columns share 330 px with a gap of 10: (330 - 10) / 2 = 160, so the second one starts at
    // 170.
    EXPECT_EQ (th.cardBounds (1), juce::Rectangle<int> (170, hh, 160, 60));
    // Nine cards make five rows: 5 * 60 + 4 * 10 = 340, with 22 more below them.
    EXPECT_EQ (th.contentHeight, hh + 362);

    struct Hit
    {
        juce::Point<int> at;
        int card;
    };
    // Left and top edges belong to a card, right and bottom edges do not: x 159 hits and 160
    // misses. Rows repeat every 70 px, so card 8 starts at 280. The place beside it is empty, and
    // 341 lies below the last row.
    const Hit hits[] = {
        { { 0, hh }, 0 },          { { 159, hh + 59 }, 0 },  { { 160, hh + 10 }, -1 }, { { 169, hh + 10 }, -1 },
        { { 170, hh }, 1 },        { { 10, hh + 60 }, -1 },  { { 10, hh + 70 }, 2 },   { { 10, hh + 280 }, 8 },
        { { 200, hh + 280 }, -1 }, { { 10, hh + 341 }, -1 },
    };
    for (const auto& h : hits)
        EXPECT_EQ (th.cardIndexAt (h.at), h.card) << h.at.toString();

    clickAt (th, 10.0f, (float) hh + 5.0f);   // the current theme: nothing
    clickAt (th, 165.0f, (float) hh + 5.0f);  // the gap: nothing
    // 145 is 5 px into the third row (2 * 70 = 140), and the left card of that row is 2 * 2 = 4.
    clickAt (th, 10.0f, (float) hh + 145.0f); // card 4, "Mint"
    EXPECT_EQ (chosen, std::vector<tokens::ThemeId> { tokens::ThemeId::mint });
    // This number is not the card's position: card 4 was clicked, yet the value is 3.
    EXPECT_EQ (th.currentTheme, 3);

    // Each card's swatches keep their own theme's colours whatever the current theme.
    const auto image = snapshotOver (th, juce::Colours::black);
    for (int card = 0; card < tokens::kNumThemes; ++card)
    {
        const auto r = th.cardBounds (card);
        const auto& own = tokens::tokensForTheme (tokens::kThemeTable[(size_t) card].id);
        // Cards follow the order of kThemeTable, so the card index finds the theme whose colours
        // are expected. The two sample points lie 21 and 42 px from the card's left edge, one in
        // each swatch.
        EXPECT_TRUE (coloursNear (image.getPixelAt (r.getX() + 21, r.getY() + 30), own.accent)) << card;
        EXPECT_TRUE (coloursNear (image.getPixelAt (r.getX() + 42, r.getY() + 30), own.lane0)) << card;
    }
}

TEST (SettingsAboutTab, RefusedRoleSnapsBackSilently)
{
    TabRig<AboutTab> rig;
    auto& a = rig.tab;
    int requests = 0;
    bool accept = false;
    a.onRoleChangeRequested = [&] (int role)
    {
        ++requests;
        EXPECT_EQ (role, 2);
        return accept;
    };
    // Menu ids are the role plus one, so id 3 asks for role 2, as the callback checks.
    a.roleMenu.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (requests, 1);
    // After the refusal the menu returns to id 1 for role 0. The count is still 1, so moving it
    // back did not trigger a second request.
    EXPECT_EQ (a.roleMenu.getSelectedId(), 1);
    EXPECT_EQ (a.instanceRole, 0);
    accept = true;
    a.roleMenu.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (requests, 2);
    EXPECT_EQ (a.instanceRole, 2);

    a.applyHubUnavailable (true);
    a.applyRole (0, false);
    // With the hub unavailable, the item for role 0 is gone from the menu, so applying role 0
    // shows id 2 instead. This too happens without a request.
    EXPECT_EQ (a.roleMenu.getSelectedId(), 2);
    EXPECT_EQ (a.roleMenu.indexOfItemId (1), -1);
    EXPECT_EQ (requests, 2);
    EXPECT_EQ (a.rowDescription (3), "Replay the 4-step intro overlay.");

    // The first value is the number of stored reports and the second selects the capture wording:
    // 1 reads as partial, 2 as active. With none stored there is nothing to open, so the button
    // hides.
    a.applyCrashReports (0, 1);
    EXPECT_FALSE (a.openReportsButton.isVisible());
    EXPECT_EQ (a.crashStatusText(), "0 stored, capture partial (a host can silence it)");
    a.applyCrashReports (3, 2);
    a.resized();
    EXPECT_TRUE (a.openReportsButton.isVisible());
    // The button sits 12 px after the status text, which starts at 244. Its position therefore
    // depends on the text's width and is right only once resized has run after the text changed.
    EXPECT_EQ (a.openReportsButton.getX(),
               244 + widgets::textWidthCeil (shell::monoFont12(), "3 stored, capture active") + 12);
}
