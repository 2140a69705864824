// The settings dialog: its card geometry and presses, tab switching and scrolling, the save banner, and the
// snapshot refresh (every field reaches its control without raising a callback; an unchanged snapshot does
// nothing at all).

#include "shell/RegionTestSupport.h"
#include "shell/settings/SettingsDialog.h"
#include "shell/settings/SettingsFormat.h"
#include "support/WaitUntil.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using shell::SettingsDialog;
using shell::SettingsSnapshot;

namespace
{

// Counts every callback the dialog and its tabs can raise.
struct CallbackCounter
{
    // One total for all callbacks: a test resets it or expects zero, and cannot tell from it which
    // callback ran.
    int calls = 0;

    void attach (SettingsDialog& d)
    {
        // Takes any arguments and returns nothing, so one lambda fits every callback below but the
        // role change, which has to return a bool.
        auto count = [this] (auto&&...) { ++calls; };
        d.onClose = count;
        d.onRetrySave = count;
        d.onRevealSettingsFile = count;
        d.setOnCrossfadeMsChanged (count);
        d.setOnReduceMotionChanged (count);
        d.setOnStreamerModeChanged (count);
        d.setOnRequireJoinApprovalChanged (count);
        d.setOnLanAutoConnectChanged (count);
        d.setOnMidiDragWholeStreamChanged (count);
        d.setOnUiScalePercentChanged (count);
        d.audioTab->silenceGateToggle.onChange = count;
        d.audioTab->flacStreamingToggle.onChange = count;
        d.cacheTab->onMaxCacheChanged = count;
        d.networkTab->onDisplayNameCommitted = count;
        d.networkTab->onCloudSyncChanged = count;
        d.networkTab->onUploadLimitChanged = count;
        d.networkTab->onPauseSyncChanged = count;
        d.syncTab->onTempoAuthorityChanged = count;
        d.syncTab->onApplySessionTempoChanged = count;
        d.themeTab->onThemeChosen = count;
        d.aboutTab->onRoleChangeRequested = [this] (int)
        {
            ++calls;
            return true;
        };
        d.aboutTab->onHubCaptureChanged = count;
        d.aboutTab->onAcceptTrackCapturesChanged = count;
        d.aboutTab->onSendCrashReportsChanged = count;
        d.aboutTab->onShareBandwidthStatsChanged = count;
    }
};

struct DialogRig
{
    SettingsDialog dialog;
    CallbackCounter counter;

    explicit DialogRig (int w = 1000, int h = 700)
    {
        dialog.setSize (w, h);
        dialog.applyTokens (&t);
        // Attached last, so nothing raised while the dialog is sized and themed is counted.
        counter.attach (dialog);
    }
};

// Paints that reach a component: a transparent probe laid over it records the area each paint covered.
struct PaintProbe : juce::Component
{
    int paints = 0;
    juce::Rectangle<int> painted;
    PaintProbe() { setInterceptsMouseClicks (false, false); }
    void paint (juce::Graphics& g) override
    {
        ++paints;
        // The union is one bounding rectangle: two small repaints far apart read as the whole area
        // between them.
        painted = painted.getUnion (g.getClipBounds());
    }

    // Repaints one corner pixel and waits until the window has painted: the area painted then is that pixel
    // plus whatever else was waiting to be repainted.
    juce::Rectangle<int> paintedWithSentinel()
    {
        // Cleared before the repaint is asked for, so only paints from here on count.
        paints = 0;
        painted = {};
        // Without this pixel an idle window would never paint and the wait would run out. With
        // nothing else pending the result is exactly (0, 0, 1, 1).
        repaint (0, 0, 1, 1);
        EXPECT_TRUE (waitUntil (
            [this]
            {
                pumpMessages();
                // The probe needs a peer here, so its dialog must be on the desktop.
                getPeer()->performAnyPendingRepaintsNow();
                return paints > 0;
            }));
        return painted;
    }
};
} // namespace

TEST (SettingsDialog, CardBoundsTable)
{
    struct Case
    {
        int w, h;
        juce::Rectangle<int> card;
    };
    // The card is the window less 68 by 48, held within 320 x 240 and 860 x 620, then centred. For
    // 1000 x 700: 932 is cut to 860 and 652 to 620, so x = (1000 - 860) / 2 = 70 and y = (700 -
    // 620) / 2 = 40. For a width of 301, (301 - 320) / 2 = -9.5 becomes -9.
    const Case cases[] = {
        { 1000, 700, { 70, 40, 860, 620 } },    // larger than 928 x 668: the maximum card
        { 928, 668, { 34, 24, 860, 620 } },     // exactly the maximum
        { 900, 600, { 34, 24, 832, 552 } },     // W - 68 by H - 48
        { 388, 288, { 34, 24, 320, 240 } },     // exactly the minimum
        { 300, 200, { -10, -20, 320, 240 } },   // too small: the minimum card, centred past the edges
        { 2000, 1500, { 570, 440, 860, 620 } }, // large: the maximum, centred
        { 0, 0, { -160, -120, 320, 240 } },     { 20000, 20000, { 9570, 9690, 860, 620 } },
        { 301, 201, { -9, -19, 320, 240 } }, // odd spare space truncates toward zero
    };
    for (const auto& c : cases)
        EXPECT_EQ (SettingsDialog::cardBounds (c.w, c.h), c.card) << c.w << " x " << c.h;
}

TEST (SettingsDialog, PressesInsideKeepOutsideClose)
{
    for (const auto& size :
         { juce::Point<int> (1000, 700), juce::Point<int> (300, 200), juce::Point<int> (2000, 1500) })
    {
        DialogRig rig (size.x, size.y);
        DesktopDriver driver (rig.dialog);
        ASSERT_TRUE (driver.ready());
        const auto card = rig.dialog.cardBounds();
        struct Press
        {
            juce::Point<int> at;
            bool closes;
        };
        // In the 1000 x 700 window the card spans 70 to 930 by 40 to 660. getRight() and
        // getBottom() are one past the last pixel, so (929, 659) keeps the dialog open while x =
        // 930 or y = 660 closes it.
        const Press presses[] = {
            { card.getTopLeft(), false }, // the left and top edges are inside
            { { card.getRight() - 1, card.getBottom() - 1 }, false },
            { { card.getRight(), card.getCentreY() }, true },  // x = cx + cw is outside
            { { card.getCentreX(), card.getBottom() }, true }, // y = cy + ch is outside
            { { card.getX() - 1, card.getCentreY() }, true },
        };
        for (const auto& p : presses)
        {
            if (! rig.dialog.getLocalBounds().contains (p.at))
                continue; // the card of a tiny window reaches past the window: nothing to press there
            // Zeroed for each press, so that one close is exactly one call, and a press inside
            // that raised any other callback would fail too.
            rig.counter.calls = 0;
            driver.click (p.at.toFloat());
            EXPECT_EQ (rig.counter.calls, p.closes ? 1 : 0) << size.x << "x" << size.y << " at " << p.at.toString();
        }
    }
}

TEST (SettingsDialog, TabSwitchingAndScrolling)
{
    // The page is the card's height less 52: here 500 - 48 - 52 = 400 px, low enough for the Cache
    // tab to scroll.
    DialogRig rig (1000, 500);
    auto& d = rig.dialog;
    EXPECT_EQ (d.shownTab(), d.audioTab.get());

    // The Cache tab is taller than the page: scroll it, then resize; the offset survives, reduced to the maximum.
    d.selectTab (1);
    ASSERT_EQ (d.shownTab(), d.cacheTab.get());
    ASSERT_GT (d.cacheTab->getHeight(), d.page.getHeight());
    d.page.setViewPosition (0, 300);
    // The page grows from 400 to 460 px here, and 300 survives while the tab is at least 760 px
    // tall.
    d.setSize (1000, 560);
    EXPECT_EQ (d.page.getViewPositionY(), 300);
    d.page.setViewPosition (0, d.cacheTab->getHeight()); // the very bottom
    const int bottom = d.page.getViewPositionY();
    // From 460 to 560 px: the deepest offset falls by 100 px, or to 0 if the tab then fits.
    d.setSize (1000, 660); // the page grows, so the deepest offset shrinks
    EXPECT_EQ (d.page.getViewPositionY(), juce::jmax (0, d.cacheTab->getHeight() - d.page.getHeight()));
    EXPECT_LT (d.page.getViewPositionY(), bottom);

    // Pressing the shown tab's button changes nothing; another tab and back starts at the top.
    d.page.setViewPosition (0, 120);
    // Calls the handler directly, so this test needs no desktop window and goes past hit testing.
    d.tabButtons[1]->mouseDown (mouseAt (*d.tabButtons[1], 5, 5));
    EXPECT_EQ (d.page.getViewPositionY(), 120);
    d.tabButtons[2]->mouseDown (mouseAt (*d.tabButtons[2], 5, 5));
    EXPECT_EQ (d.shownTab(), d.networkTab.get());
    d.tabButtons[1]->mouseDown (mouseAt (*d.tabButtons[1], 5, 5));
    EXPECT_EQ (d.shownTab(), d.cacheTab.get());
    EXPECT_EQ (d.page.getViewPositionY(), 0);

    // Tab 5 is the account page; any unknown index shows the Audio tab.
    d.selectTab (SettingsDialog::accountTabIndex);
    EXPECT_EQ (d.shownTab(), d.accountTab.get());
    for (int index : { 7, -1 })
    {
        // Leaves the Audio tab first; otherwise it would be shown already and the fallback would
        // prove nothing.
        d.selectTab (1);
        d.selectTab (index);
        EXPECT_EQ (d.shownTab(), d.audioTab.get()) << index;
    }
    EXPECT_EQ (rig.counter.calls, 0);
}

TEST (SettingsDialog, HidingClosesTheNotices)
{
    DialogRig rig;
    auto& d = rig.dialog;
    // A component starts hidden, and hiding a hidden one is no change, so the dialog is shown
    // before it is hidden below.
    d.setVisible (true);
    d.selectTab (6);
    d.aboutTab->viewLicensesButton.onClick();
    ASSERT_TRUE (d.notices->isVisible());
    EXPECT_TRUE (d.notices->textView.getText().contains ("SIL OPEN FONT LICENSE"));
    d.setVisible (false);
    EXPECT_FALSE (d.notices->isVisible());
    d.setVisible (true);
    // Showing the dialog again brings back its tab but not the notices.
    EXPECT_FALSE (d.notices->isVisible());
    EXPECT_EQ (d.shownTab(), d.aboutTab.get());
}

TEST (SettingsDialog, SaveBannerMovesThePage)
{
    DialogRig rig;
    auto& d = rig.dialog;
    const auto card = d.cardBounds();
    SettingsSnapshot s;
    // With the default snapshot there is no banner. The card is 860 x 620 at (70, 40), so the page
    // is 590 x 568 at (310, 66), the bounds to which it must return at the end.
    d.refreshFromSnapshot (s, true);
    const auto fullPage = d.page.getBounds();
    EXPECT_EQ (fullPage, juce::Rectangle<int> (card.getX() + 240, card.getY() + 26, card.getWidth() - 270,
                                               card.getHeight() - 52));
    EXPECT_FALSE (d.retrySaveButton.isVisible());

    s.settingsSaved = false;
    d.refreshFromSnapshot (s, false);
    EXPECT_TRUE (d.retrySaveButton.isVisible());
    EXPECT_TRUE (d.showFileButton.isVisible());
    // The top moves down and the height shrinks by the same amount, so the page's bottom edge
    // stays where it was.
    EXPECT_EQ (d.page.getY(), fullPage.getY() + SettingsDialog::bannerShift);
    EXPECT_EQ (d.page.getHeight(), fullPage.getHeight() - SettingsDialog::bannerShift);
    // The buttons are laid out from the right: the file button ends 40 px inside the card, at 890,
    // and the retry button 8 px before it.
    EXPECT_EQ (d.showFileButton.getRight(), card.getRight() - 40);
    EXPECT_EQ (d.retrySaveButton.getRight(), d.showFileButton.getX() - 8);

    // The fallback sentence when the store gave no text: the banner area holds the text colour.
    const auto image = snapshotOver (d, juce::Colours::black);
    EXPECT_TRUE (anyPixelNear (image, { card.getX() + 252, card.getY() + 30, 200, 30 }, t.textStrong, 40));

    d.retrySaveButton.onClick();
    EXPECT_EQ (rig.counter.calls, 1);
    EXPECT_FALSE (d.page.getBounds() == fullPage); // a click alone never clears the banner

    s.settingsSaved = true;
    d.refreshFromSnapshot (s, false);
    EXPECT_FALSE (d.retrySaveButton.isVisible());
    EXPECT_FALSE (d.showFileButton.isVisible());
    EXPECT_EQ (d.page.getBounds(), fullPage);
}

TEST (SettingsDialog, RefreshReachesEveryControlWithoutCallbacks)
{
    DialogRig rig;
    auto& d = rig.dialog;
    // The baseline: each row below changes one thing against these defaults, and the loop goes
    // back to them after it.
    d.refreshFromSnapshot ({}, true);

    struct Row
    {
        const char* name;
        std::function<void (SettingsSnapshot&)> change;
        std::function<bool()> shows;
    };
    // A name for the failure message, a change to a default snapshot, and a check of the control
    // that must show it. An arrow in a name marks a value the control clamps: 35 ms shows as 20,
    // the top of the slider.
    const std::vector<Row> rows = {
        { "crossfade 35 -> 20", [] (auto& s) { s.crossfadeMs = 35.0f; },
          [&] { return d.audioTab->crossfadeSlider.getValue() == 20.0f; } },
        { "crossfade -3 -> 0", [] (auto& s) { s.crossfadeMs = -3.0f; },
          [&] { return d.audioTab->crossfadeSlider.getValue() == 0.0f; } },
        { "crossfade 12.5 unrounded", [] (auto& s) { s.crossfadeMs = 12.5f; },
          [&] { return d.audioTab->crossfadeSlider.getValue() == 12.5f; } },
        { "silence gate", [] (auto& s) { s.silenceGateEnabled = false; },
          [&] { return ! d.audioTab->silenceGateToggle.isOn(); } },
        { "lossless", [] (auto& s) { s.losslessEnabled = true; },
          [&] { return d.audioTab->flacStreamingToggle.isOn(); } },
        { "cache max 30 MB -> 50", [] (auto& s) { s.cacheMaxBytes = 30 * 1048576LL; },
          [&] { return d.cacheTab->maxSizeSlider.getValue() == 50.0f; } },
        { "cache usage text",
          [] (auto& s)
          {
              // 1536 bytes are 1.5 KB of 1024 bytes, and 1536 / 2048 fills 0.75 of the bar.
              s.cacheUsageBytes = 1536;
              s.cacheMaxBytes = 2048;
          },
          [&] {
              return d.cacheTab->usageBar.getText() == "1.5 KB / 2.0 KB" && d.cacheTab->usageBar.getFraction() == 0.75f;
          } },
        { "trash present",
          [] (auto& s)
          {
              s.resetTrashPresent = true;
              s.resetRecoveryText = "3 takes";
          },
          [&] { return d.cacheTab->undoResetButton.isEnabled() && d.cacheTab->recoveryRow->help == "3 takes"; } },
        { "folder",
          [] (auto& s)
          {
              s.cacheFolderPath = "/x/y";
              s.cacheFolderProblem = true;
          },
          [&] { return d.cacheTab->folderPath.text == "/x/y" && d.cacheTab->folderPath.problem; } },
        { "custom folder", [] (auto& s) { s.cacheFolderCustom = true; },
          [&] { return d.cacheTab->defaultFolderButton.isVisible(); } },
        { "reference save failed", [] (auto& s) { s.referenceSaveFailed = true; },
          [&] { return d.cacheTab->referenceRow->isVisible() && d.cacheTab->referenceRow->isEnabled(); } },
        { "display name", [] (auto& s) { s.displayName = "Ada"; },
          [&] { return d.networkTab->nameCell.editor.getText() == "Ada"; } },
        { "upload -5 -> 0", [] (auto& s) { s.uploadLimitKBps = -5; },
          [&] { return d.networkTab->uploadSlider.getValue() == 0.0f; } },
        { "upload 5000 -> 1024", [] (auto& s) { s.uploadLimitKBps = 5000; },
          [&] { return d.networkTab->uploadSlider.getValue() == 1024.0f; } },
        { "sync paused", [] (auto& s) { s.syncPaused = true; }, [&] { return d.networkTab->pauseToggle.isOn(); } },
        { "session bytes", [] (auto& s) { s.sessionBytesSent = 2048; },
          [&] { return d.networkTab->sessionDataText().contains ("2.0 KB sent"); } },
        { "reduce motion", [] (auto& s) { s.reduceMotion = true; },
          [&] { return d.syncTab->switches[0].isOn() && d.audioTab->silenceGateToggle.getReduceMotion(); } },
        { "lan discovery", [] (auto& s) { s.lanDiscovery = true; }, [&] { return d.syncTab->switches[3].isOn(); } },
        { "scale 60 -> 75", [] (auto& s) { s.uiScalePercent = 60; },
          [&] { return d.syncTab->scaleSlider.getValue() == 75.0f; } },
        { "authority past the end -> last",
          [] (auto& s)
          {
              // Combo ids start at 1 here: index 9 is held to the last of three choices, index 2,
              // which has id 3. The role row further down works the same way, with 7 held to 2.
              s.tempoAuthorityChoices = { "Host default", "Ann", "Bo" };
              s.tempoAuthorityIndex = 9;
          },
          [&] { return d.syncTab->authorityCombo.getSelectedId() == 3; } },
        { "theme 3", [] (auto& s) { s.themeId = 3; }, [&] { return d.themeTab->currentTheme == 3; } },
        { "crash reports", [] (auto& s) { s.crashReportCount = 2; },
          [&] { return d.aboutTab->openReportsButton.isVisible(); } },
        { "consent", [] (auto& s) { s.shareBandwidthStats = true; },
          [&] { return d.aboutTab->shareStatsToggle.isOn(); } },
        { "role 7 -> 2", [] (auto& s) { s.instanceRole = 7; },
          [&] { return d.aboutTab->roleMenu.getSelectedId() == 3; } },
        { "paused tracks", [] (auto& s) { s.pausedTrackCount = 1; },
          [&] {
              return d.aboutTab->resumeButton.isVisible() &&
                     d.aboutTab->resumeButton.getText() == "Resume 1 paused track";
          } },
        { "update", [] (auto& s) { s.updateCheck.state = engine::UpdateCheckResult::upToDate; },
          [&] { return d.aboutTab->updatePill.getText() == "Up to date"; } },
    };
    for (const auto& row : rows)
    {
        SettingsSnapshot s;
        row.change (s);
        d.refreshFromSnapshot (s, false);
        EXPECT_TRUE (row.shows()) << row.name;
        d.refreshFromSnapshot ({}, false);
    }
    // Checked once after all rows, so it covers the changes and the returns to the defaults alike.
    EXPECT_EQ (rig.counter.calls, 0);
}

TEST (SettingsDialog, ExportMixHelpFollowsStatusProgressThenCoverage)
{
    DialogRig rig;
    auto& d = rig.dialog;
    // Reads the row's text anew at each call, since each refresh may replace it.
    const auto help = [&] { return d.cacheTab->exportMixRow->help; };
    SettingsSnapshot s;
    s.sessionCoverage = 0.5;
    d.refreshFromSnapshot (s, true); // a full refresh without a status text keeps the coverage sentence
    EXPECT_EQ (help(), shell::exportMixHelp (0.5, false));
    s.exporting = true;
    // While exporting, progress displaces the coverage sentence: 0.25 reads as 25%.
    s.exportProgress = 0.25;
    d.refreshFromSnapshot (s, false);
    EXPECT_EQ (help(), utf8 ("Exporting\xe2\x80\xa6 25%"));
    // exporting is still true, yet the status text wins over the progress.
    s.exportStatusText = "Exported mix.wav";
    d.refreshFromSnapshot (s, true);
    EXPECT_EQ (help(), "Exported mix.wav");
    // With neither left, the coverage sentence comes back.
    s.exporting = false;
    s.exportStatusText = {};
    d.refreshFromSnapshot (s, false);
    EXPECT_EQ (help(), shell::exportMixHelp (0.5, false));
    EXPECT_EQ (d.cacheTab->recoveryRow->help, "Nothing to restore.");
}

TEST (SettingsDialog, UnchangedSnapshotDoesNothing)
{
    DialogRig rig;
    auto& d = rig.dialog;
    DesktopDriver driver (d);
    ASSERT_TRUE (driver.ready());
    // A window that is not yet mapped may not paint, and the probe would wait in vain.
    ASSERT_TRUE (driver.waitUntilMapped());
    PaintProbe probe;
    d.addAndMakeVisible (probe);
    // Covers the dialog from its own origin, so what the probe records is already in the dialog's
    // coordinates.
    probe.setBounds (d.getLocalBounds());

    SettingsSnapshot s;
    // NaN is unequal to itself, so comparing this field with == would make every refresh look like
    // a change and repaint. The infinite coverage and the three rows have to compare as equal too.
    s.crossfadeMs = std::nanf ("");
    s.sessionCoverage = std::numeric_limits<double>::infinity();
    s.cacheRows.resize (3);
    d.refreshFromSnapshot (s, true);
    EXPECT_FALSE (std::isnan (d.audioTab->crossfadeSlider.getValue())); // no control holds a NaN
    probe.paintedWithSentinel(); // everything the first refresh dirtied is painted

    d.refreshFromSnapshot (s, false); // equal, NaN included
    d.refreshFromSnapshot (s, false);
    // Two equal snapshots may leave only the sentinel pixel to paint.
    EXPECT_EQ (probe.paintedWithSentinel(), juce::Rectangle<int> (0, 0, 1, 1));

    s.silenceGateEnabled = false; // one change on the shown page repaints its switch
    d.refreshFromSnapshot (s, false);
    const auto toggle = d.getLocalArea (&d.audioTab->silenceGateToggle, d.audioTab->silenceGateToggle.getLocalBounds());
    // Only containment can be asked: the recorded area also reaches to the sentinel at (0, 0).
    EXPECT_TRUE (probe.paintedWithSentinel().contains (toggle));
    EXPECT_EQ (rig.counter.calls, 0);
}

TEST (SettingsDialog, SurvivesHostileSnapshotsAndSizes)
{
    DialogRig rig;
    auto& d = rig.dialog;
    SettingsSnapshot s;
    s.crossfadeMs = std::numeric_limits<float>::infinity();
    s.cacheUsageBytes = std::numeric_limits<juce::int64>::max();
    s.cacheMaxBytes = std::numeric_limits<juce::int64>::max();
    s.exportProgress = -std::numeric_limits<double>::infinity();
    s.displayName = juce::String::repeatedString ("n", 10000);
    s.accountUserName = juce::String::charToString (7) + "name\n\t";
    // i % 13 - 1 runs from -1 to 11, so the rows carry values below zero and repeated ones.
    for (int i = 0; i < 500; ++i)
        s.cacheRows.push_back ({ "Lane " + juce::String (i), i % 13 - 1, i, (juce::int64) i * 1000, i, i, i });
    d.refreshFromSnapshot (s, true);
    // Infinity ends like any value past the top: the slider stops at 20.
    EXPECT_EQ (d.audioTab->crossfadeSlider.getValue(), 20.0f);
    EXPECT_EQ (d.cacheTab->maxSizeSlider.getValue(), 2000.0f);
    d.selectTab (1);
    // 500 rows at 52 px or more each: 26000 px, so the page's content grows with the rows and is
    // not cut off.
    EXPECT_GE (d.cacheTab->getHeight(), 52 * 500);
    for (const auto& size : { juce::Point<int> (0, 0), juce::Point<int> (20000, 20000), juce::Point<int> (1, 20000) })
    {
        d.setSize (size.x, size.y);
        for (int tab : { 0, 1, 2, 3, 4, 5, 6 })
        {
            d.selectTab (tab);
            // 0 x 0 and 1 x 20000 are painted, the latter just at the limit; the 20000 x 20000
            // dialog, with 400 million pixels, is only laid out.
            if (size.x * (juce::int64) size.y <= 20000) // painting a 20000 px square would only measure memory
                snapshotOver (d, juce::Colours::black);
        }
    }
    EXPECT_EQ (d.networkTab->nameCell.editor.getText().length(), 10000);
    EXPECT_EQ (rig.counter.calls, 0);
}

namespace
{
// True when the area holds ink of the colour: antialiased text reaches its full colour on its stems.
bool inked (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour)
{
    return anyPixelNear (image, area, colour, 24);
}

// What a person sees on one page of the sheet: its tab lit in the sidebar and no other, its title, and each row
// that is on screen whole: its label, its help and (on the account page) its value drawn where they belong.
void expectPageAsSeen (SettingsDialog& d, const juce::Image& image, const tokens::Tokens& t, int index)
{
    auto* tab = d.shownTab();
    // Ends only this helper when the wrong page is shown; the calling test goes on.
    ASSERT_EQ (tab, d.tabFor (index));
    for (auto& button : d.tabButtons)
    {
        const auto area = d.getLocalArea (button.get(), button->getLocalBounds());
        const bool selected = button->tabIndex == index;
        // The accent must be there on the lit tab and absent from all others, so two lit tabs fail
        // as well as none.
        EXPECT_EQ (inked (image, area, t.accent), selected) << button->label;
        if (! selected)
            EXPECT_TRUE (inked (image, area, t.textMuted)) << button->label;
    }
    const auto page = d.page.getBounds();
    EXPECT_TRUE (inked (image, page.withHeight (26), t.textStrong)) << tab->title();
    for (auto& row : tab->rows)
    {
        // Row bounds are in the tab's coordinates, which move with scrolling; they are mapped to
        // the dialog's, in which the image was taken.
        const auto area = d.getLocalArea (tab, row->getBounds());
        if (! row->isVisible() || row->label.isEmpty() || area.getBottom() > page.getBottom())
            continue; // not shown, or below the fold
        SCOPED_TRACE (row->label);
        EXPECT_GE (row->getHeight(), row->preferredHeight()) << "the row cuts its text";
        EXPECT_LE (area.getRight(), page.getRight());
        // The label takes the first 18 px of the label column and the help the rest below it, each
        // told apart by its colour.
        EXPECT_TRUE (inked (image, area.withWidth (shell::Field::labelColumnWidth).withHeight (18), t.textStrong));
        if (row->help.isNotEmpty())
            EXPECT_TRUE (
                inked (image, area.withWidth (shell::Field::labelColumnWidth).withTrimmedTop (18), t.textFaint));
        if (tab == d.accountTab.get())
        {
            const auto value = area.withTrimmedLeft (shell::Field::controlX);
            // The sign-in row's value is drawn muted, the other rows' values strong.
            EXPECT_TRUE (inked (image, value, row.get() == d.accountTab->signInRow ? t.textMuted : t.textStrong));
        }
    }
}
} // namespace

// Every page, the save banner and the notices, in the default and the light theme, as PNGs beside the test
// executable for a person to look at; each sheet is checked for what that person would see on it.
TEST (SettingsDialog, RendersSheetsForReview)
{
    const auto folder = renderedSheetFolder ("settings-sheets");
    for (auto theme : { tokens::kDefaultTheme, tokens::ThemeId::daylight })
    {
        const juce::String suffix = theme == tokens::kDefaultTheme ? "default" : "daylight";
        SCOPED_TRACE (suffix);
        // Hides the fixtures' t, so the checks below compare with the theme being drawn.
        const auto& t = tokens::tokensForTheme (theme);
        // A fresh dialog for each theme, so the banner state and selected tab of the first do not
        // carry over.
        SettingsDialog d;
        d.setSize (1000, 700);
        d.applyTokens (&t);
        d.accountTab->setCloudOrigin ("https://cloud.example.org");
        SettingsSnapshot s;
        s.cacheRows = { { "Me", -1, 12, 4200000, 4100000, 100000, 0 }, { "Ann", 2, 30, 9100000, 9000000, 0, 100000 } };
        // The sum of the two rows, 4200000 + 9100000. The limit is 250 x 1048576 bytes, and each
        // row's first byte count is the sum of the three after it.
        s.cacheUsageBytes = 13300000;
        s.cacheMaxBytes = 262144000;
        s.cacheFolderPath = "/home/someone/Orbanvale/Tavorine/cache/a-project-with-a-rather-long-name";
        s.sessionCoverage = 0.4;
        s.tempoMapLines = { "bar 1: 120 bpm 4/4", "bar 9: 96 bpm 6/8" };
        s.tempoAuthorityChoices = { "Host default", "Ann" };
        s.crashReportCount = 2;
        s.crashCaptureState = 2;
        // Signed in, with a name and an identity, so the account page has values for
        // expectPageAsSeen to find.
        s.accountSignedIn = true;
        s.accountUserName = "Ann Arbor";
        s.accountIdentity = "ann@example.org";
        s.accountCloudAccess = true;
        d.refreshFromSnapshot (s, true);
        const auto write = [&] (const juce::String& name)
        {
            const auto image = snapshotOver (d, juce::Colours::grey);
            EXPECT_TRUE (writePng (image, folder.getChildFile (name + "-" + suffix + ".png"))) << name;
            // Returns the very image that was written, so the checks look at what a person will
            // see in the file.
            return image;
        };
        const std::pair<int, const char*> tabs[] = { { 0, "audio" },   { 1, "cache" }, { 2, "network" },
                                                     { 3, "display" }, { 4, "theme" }, { 5, "account" },
                                                     { 6, "about" } };
        for (const auto& [index, name] : tabs)
        {
            SCOPED_TRACE (name);
            d.selectTab (index);
            expectPageAsSeen (d, write (name), t, index);
        }

        // The banner: a danger-tinted strip at the page's top with the store's text and both buttons on the card.
        s.settingsSaved = false;
        s.settingsSaveError = "Could not write /home/someone/Orbanvale/Tavorine.settings";
        d.refreshFromSnapshot (s, false);
        // The tab loop ended on About; the banner sheet is checked as page 0.
        d.selectTab (0);
        const auto banner = write ("banner");
        const auto card = d.cardBounds();
        // Where the page starts without a banner: (310, 66), 590 px wide and 38 px high.
        const juce::Rectangle<int> strip (card.getX() + 240, card.getY() + 26, card.getWidth() - 270, 38);
        // Three pixels in from the left edge, the strip must differ from the plain card colour.
        EXPECT_FALSE (coloursNear (banner.getPixelAt (strip.getX() + 3, strip.getCentreY()), t.surface2, 4));
        // Cut off at the retry button, so that the lettering of the buttons cannot stand in for
        // the error text.
        EXPECT_TRUE (inked (banner, strip.withRight (d.retrySaveButton.getX()), t.textStrong));
        for (auto* button : { &d.retrySaveButton, &d.showFileButton })
        {
            EXPECT_TRUE (button->isVisible());
            EXPECT_TRUE (strip.contains (button->getBounds())) << button->getText();
        }
        // The page's bounds are read anew in there, so the checks move down with the page.
        expectPageAsSeen (d, banner, t, 0);

        // The notices cover the dialog: their title and text, and no lit tab beneath.
        d.setVisible (true);
        d.aboutTab->viewLicensesButton.onClick();
        const auto notices = write ("notices");
        EXPECT_TRUE (inked (notices, { card.getX() + 28, card.getY() + 26, card.getWidth() - 146, 20 }, t.textStrong));
        EXPECT_TRUE (
            inked (notices, d.getLocalArea (&d.notices->textView, d.notices->textView.getLocalBounds()), t.textMuted));
        // Audio is still the selected tab, so its accent would show here if the notices left the
        // sidebar uncovered.
        for (auto& button : d.tabButtons)
            EXPECT_FALSE (inked (notices, d.getLocalArea (button.get(), button->getLocalBounds()), t.accent));
    }
}
