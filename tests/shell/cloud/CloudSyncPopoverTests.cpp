// The cloud sync card: its height by content, where it hangs, its rows and notes, which switch and buttons it
// offers, and the presses inside and outside the card.

#include "shell/RegionTestSupport.h"
#include "shell/cloud/CloudSyncPopover.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{

// Tests the cloud sync card by building view values and checking what the popover makes of them.
// Most tests start from available(), a view with the cloud reachable and backup on, and change
// only the fields they are about. The rig hands the view and an anchor to a popover, brings its
// controls in line, and logs callbacks as words. Height, position, buttons and colours are read
// from the opened popover, while rows and notes come from static functions that need no component.
shell::CloudSyncView available()
{
    shell::CloudSyncView v;
    v.available = true;
    v.backupOn = true;
    return v;
}

// One list collects the words of all four callbacks, so a test can check the order in which they
// were raised as well as whether they were raised. The fixed 1000 x 700 size matters: the expected
// card positions are worked out from it.
struct Rig
{
    shell::CloudSyncPopover pop;
    juce::StringArray raised;

    Rig()
    {
        pop.setSize (1000, 700);
        pop.applyTokens (&t);
        // Logs whether the popover is still showing at the moment of the call. Plain "close"
        // therefore means it was hidden before its owner was told, and a change of that order
        // would show up as "close-visible".
        pop.onClose = [this] { raised.add (pop.isVisible() ? "close-visible" : "close"); };
        pop.onBackupChanged = [this] (bool on) { raised.add (on ? "backup-on" : "backup-off"); };
        pop.onRetry = [this] { raised.add ("retry"); };
        pop.onBrowseProjects = [this] { raised.add ("browse"); };
    }

    // View and anchor go in first, since the buttons and the layout are brought up to date from
    // them. The same popover can be opened again with another view without closing it in between,
    // which several tests rely on.
    void open (const shell::CloudSyncView& v, juce::Point<int> anchor = { 500, 40 })
    {
        pop.view = v;
        pop.anchor = anchor;
        pop.refreshButtons();
        pop.setVisible (true);
        pop.layoutControls();
    }
};
} // namespace

TEST (CloudSyncPopover, CardHeightFollowsItsContent)
{
    struct Case
    {
        const char* name;
        std::function<void (shell::CloudSyncView&)> change;
        int height;
    };
    // The base is 223 with four rows. Each further row adds 18, a note adds 42, and a line of
    // buttons adds 38. Saved audio brings a row and its buttons, 18 + 38 = 56; an error that can
    // be retried brings a note and a button, 42 + 38 = 80.
    const Case cases[] = {
        { "unavailable", [] (shell::CloudSyncView& v) { v.available = false; }, 183 },
        { "four rows", [] (shell::CloudSyncView&) {}, 223 },
        { "saved audio", [] (shell::CloudSyncView& v) { v.showSavedAudio = true; }, 223 + 18 + 38 },
        { "storage", [] (shell::CloudSyncView& v) { v.quotaBytes = 1; }, 223 + 18 },
        { "project", [] (shell::CloudSyncView& v) { v.hasCloudProject = true; }, 223 + 42 },
        { "nearly full", [] (shell::CloudSyncView& v) { v.storageNearlyFull = true; }, 223 + 42 },
        { "notice", [] (shell::CloudSyncView& v) { v.noticeText = "n"; }, 223 + 42 },
        { "error", [] (shell::CloudSyncView& v) { v.errorText = "e"; }, 223 + 42 },
        { "error with retry",
          [] (shell::CloudSyncView& v)
          {
              v.errorText = "e";
              v.canRetry = true;
          },
          223 + 80 },
    };
    Rig rig;
    for (const auto& c : cases)
    {
        // Every case starts from a fresh view but reuses the popover, so a height left over from
        // the case before would fail here.
        auto v = available();
        c.change (v);
        rig.open (v);
        EXPECT_EQ (rig.pop.cardBounds().getHeight(), c.height) << c.name;
        EXPECT_EQ (rig.pop.cardBounds().getWidth(), 300) << c.name;
    }
}

TEST (CloudSyncPopover, CardHangsFromTheAnchorAndStaysEightInside)
{
    // The card's left edge is 276 left of the anchor and its top 10 below it, then both are held 8
    // inside the popover. Anchor x 500 gives 224; 990 gives 714, limited to 1000 - 300 - 8 = 692;
    // 100 would be negative and becomes 8. Anchor y 690 gives 700, limited to 469.
    const struct
    {
        juce::Point<int> anchor;
        juce::Point<int> card;
    } cases[] = {
        { { 100, 40 }, { 8, 50 } },
        { { 990, 40 }, { 692, 50 } },
        { { 500, 40 }, { 224, 50 } },
        { { 500, -30 }, { 224, 8 } },
        { { 500, 690 }, { 224, 700 - 223 - 8 } },
    };
    Rig rig;
    for (const auto& c : cases)
    {
        rig.open (available(), c.anchor);
        EXPECT_EQ (rig.pop.cardBounds().getPosition(), c.card) << c.anchor.toString();
    }
}

TEST (CloudSyncPopover, RowsAndNotesReadTheView)
{
    auto v = available();
    v.stateText = "";
    v.pendingChunks = 1;
    v.chunksUp = 4;
    v.chunksDown = 2;
    // The GB figures count 1024 x 1024 x 1024 bytes: this quota is exactly 20 of them and the used
    // amount below is 5, hence "5.0 of 20 GB".
    v.quotaBytes = 21474836480;
    v.usedBytes = 5368709120;
    v.showSavedAudio = true;
    v.savedAudioText = "3 recordings";
    auto rows = shell::CloudSyncPopover::rowsOf (v);
    juce::StringArray lines;
    // Flattens each row to label=value, with " !" for a warning and " *" for a strong row, so that
    // one comparison covers texts, flags, row order and the absence of extra rows.
    for (const auto& r : rows)
        lines.add (r.label + "=" + r.value + (r.warning ? " !" : "") + (r.strong ? " *" : ""));
    EXPECT_EQ (lines.joinIntoString ("|"), juce::String::fromUTF8 ("Right now=Unknown|Cloud project=None|"
                                                                   "Saved audio=3 recordings|Storage=5.0 of 20 GB|"
                                                                   "Waiting to upload=1 chunk !|"
                                                                   "This session=4 up \xc2\xb7 2 down"));

    const struct
    {
        std::function<void (shell::CloudSyncView&)> change;
        const char* label;
        const char* value;
        bool warning;
    } cases[] = {
        { [] (shell::CloudSyncView& x) { x.pendingChunks = 0; }, "Waiting to upload", "0 chunks", false },
        { [] (shell::CloudSyncView& x) { x.hasCloudProject = true; }, "Cloud project", "Active", false },
        { [] (shell::CloudSyncView& x)
          {
              // A bound project without a name reads "Active", as in the case above; a name takes
              // its place.
              x.hasCloudProject = true;
              x.cloudProjectName = "Anthem";
          },
          "Cloud project", "Anthem", false },
        { [] (shell::CloudSyncView& x) { x.pendingInvites = 1; }, "Saved audio", "1 invite waiting", true },
        { [] (shell::CloudSyncView& x) { x.pendingInvites = 3; }, "Saved audio", "3 invites waiting", true },
        { [] (shell::CloudSyncView& x)
          {
              // Loading takes over the text from the waiting invites, but the row keeps the
              // warning they cause.
              x.pendingInvites = 3;
              x.savedAudioLoading = true;
          },
          "Saved audio", "Loading...", true },
        { [] (shell::CloudSyncView& x)
          {
              // A negative used amount shows as 0.0 rather than as a negative number.
              x.usedBytes = -1;
              x.quotaBytes = 12884901888;
              x.storageNearlyFull = true;
          },
          "Storage", "0.0 of 12 GB", true },
    };
    for (const auto& c : cases)
    {
        auto x = v;
        c.change (x);
        // Without this flag a row that is missing altogether would pass, because the checks inside
        // the loop would not run.
        bool found = false;
        for (const auto& r : shell::CloudSyncPopover::rowsOf (x))
            if (r.label == c.label)
            {
                found = true;
                EXPECT_EQ (r.value, c.value) << c.label;
                EXPECT_EQ (r.warning, c.warning) << c.value;
            }
        EXPECT_TRUE (found) << c.label;
    }

    v.hasCloudProject = true;
    v.storageNearlyFull = true;
    v.noticeText = "A notice";
    v.errorText = "An error";
    // Each note is written as its tone number and text. The tones seen here are 0 for plain notes,
    // 1 for the storage warning and 2 for the error, and the order is project, storage, notice,
    // error.
    juce::StringArray notes;
    for (const auto& n : shell::CloudSyncPopover::notesOf (v))
        notes.add (juce::String (n.tone) + ":" + n.text);
    EXPECT_EQ (notes.joinIntoString ("|"), "0:You chose this song, and this DAW project records into it.|"
                                           "1:Cloud storage is nearly full. New recordings stop uploading when it "
                                           "fills.|0:A notice|2:An error");
    v.projectSharedByPartner = true;
    EXPECT_EQ (shell::CloudSyncPopover::notesOf (v).front().text,
               "A session partner shared this song, and this DAW project records into it.");
    // The project, storage, notice and error fields are all still set here, so being unavailable
    // suppresses every one of these notes. The note painted on an unavailable card does not come
    // from this list.
    v.available = false;
    EXPECT_TRUE (shell::CloudSyncPopover::notesOf (v).empty());
}

TEST (CloudSyncPopover, SwitchAndButtonsFollowTheView)
{
    Rig rig;
    auto& p = rig.pop;
    shell::CloudSyncView off;
    rig.open (off);
    EXPECT_FALSE (p.backupToggle.isEnabled());
    EXPECT_FALSE (p.backupToggle.isOn());
    EXPECT_FALSE (p.retryButton.isVisible() || p.browseButton.isVisible() || p.audioLanesButton.isVisible());

    auto v = available();
    v.showSavedAudio = true;
    v.audioLanesEnabled = true;
    v.errorText = "e";
    v.canRetry = true;
    rig.open (v);
    EXPECT_TRUE (p.backupToggle.isEnabled() && p.backupToggle.isOn());
    EXPECT_TRUE (p.retryButton.isVisible() && p.browseButton.isVisible() && p.audioLanesButton.isVisible());
    EXPECT_TRUE (p.browseButton.isEnabled() && p.audioLanesButton.isEnabled());
    // Expected bounds are relative to the card, which has 14 of padding at the sides: 300 - 28
    // leaves 272. The two lower buttons share that width as 133 + 6 + 133, so the second starts at
    // 14 + 133 + 6 = 153. Retry sits 38 higher, a 28 high button plus a gap of 10.
    const auto card = p.cardBounds();
    EXPECT_EQ (p.backupToggle.getBounds(), juce::Rectangle<int> (card.getX() + 14, card.getY() + 80, 272, 36));
    EXPECT_EQ (p.browseButton.getBounds(), juce::Rectangle<int> (card.getX() + 14, card.getBottom() - 42, 133, 28));
    EXPECT_EQ (p.audioLanesButton.getBounds(),
               juce::Rectangle<int> (card.getX() + 153, card.getBottom() - 42, 133, 28));
    EXPECT_EQ (p.retryButton.getY(), card.getBottom() - 80);
    EXPECT_GE (p.retryButton.getWidth(), 96);
    // Opening has already moved the switch from off to on to match the view. If that raised a
    // change, merely showing the card would be reported as the user switching backup.
    EXPECT_TRUE (rig.raised.isEmpty()) << "setting the switch raises nothing";

    // Loading disables both saved audio buttons, though audio lanes are still enabled in the view.
    v.savedAudioLoading = true;
    rig.open (v);
    EXPECT_FALSE (p.browseButton.isEnabled() || p.audioLanesButton.isEnabled());
    v.savedAudioLoading = false;
    v.audioLanesEnabled = false;
    // The error text stays set, so this shows that retry depends on canRetry and not on there
    // being an error.
    v.canRetry = false;
    rig.open (v);
    EXPECT_TRUE (p.browseButton.isEnabled());
    EXPECT_FALSE (p.audioLanesButton.isEnabled());
    EXPECT_FALSE (p.retryButton.isVisible());
}

TEST (CloudSyncPopover, PressInsideKeepsItOpenOutsideClosesIt)
{
    Rig rig;
    auto v = available();
    v.showSavedAudio = true;
    v.errorText = "e";
    v.canRetry = true;
    rig.open (v);
    auto& p = rig.pop;
    const auto card = p.cardBounds();
    // Three pixels in from the lower left corner is card padding, clear of the buttons, so the
    // press lands on the popover's own surface.
    p.mouseDown (mouseAt (p, (float) card.getX() + 3.0f, (float) card.getBottom() - 3.0f));
    EXPECT_TRUE (p.isVisible());
    EXPECT_TRUE (rig.raised.isEmpty());
    // Calling the controls' handlers directly checks how they are wired to the popover's
    // callbacks. None of them closes the card: the only close in the log comes last, from the
    // press outside.
    p.browseButton.onClick();
    p.retryButton.onClick();
    p.backupToggle.onChange (false);
    p.mouseDown (mouseAt (p, (float) card.getRight() + 5.0f, (float) card.getY()));
    EXPECT_FALSE (p.isVisible());
    EXPECT_EQ (rig.raised.joinIntoString (","), "browse,retry,backup-off,close");
}

TEST (CloudSyncPopover, PaintsTheUnavailableNoteAndTheErrorInTheirColours)
{
    Rig rig;
    shell::CloudSyncView off;
    rig.open (off, { 500, 40 });
    auto image = rig.pop.createComponentSnapshot (rig.pop.getLocalBounds());
    const auto card = rig.pop.cardBounds();
    // Spans 137 to 169 below the card's top; with 14 of padding underneath, that makes up the
    // height of 183 expected of an unavailable card.
    const juce::Rectangle<int> noteArea (card.getX() + 14, card.getY() + 14 + 24 + 88 + 11, 272, 32);
    EXPECT_TRUE (anyPixelNear (image, noteArea, t.warning)) << "the unavailable note";

    auto v = available();
    // With neither retry nor saved audio there are no buttons below the error, so it is the last
    // thing on the card and can be looked for just above the bottom edge.
    v.errorText = "Tavorine could not reach the cloud";
    rig.open (v, { 500, 40 });
    image = rig.pop.createComponentSnapshot (rig.pop.getLocalBounds());
    const auto c2 = rig.pop.cardBounds();
    EXPECT_TRUE (anyPixelNear (image, { c2.getX() + 14, c2.getBottom() - 50, 272, 40 }, t.danger)) << "the error";
}

// The card's states in the default theme, rendered for a person to look at: unavailable, signed in with nothing
// bound, bound to a partner's song with storage nearly full, and in trouble with a notice and "Try again".
TEST (CloudSyncPopover, RendersItsStatesToPng)
{
    const auto& theme = tokens::tokensForTheme (tokens::kDefaultTheme);
    shell::CloudSyncView unbound = available();
    unbound.showSavedAudio = true;
    unbound.audioLanesEnabled = true;
    unbound.stateText = "Up to date";
    unbound.savedAudioText = "0 recordings";
    auto bound = unbound;
    bound.hasCloudProject = true;
    bound.cloudProjectName = "Anthem";
    bound.projectSharedByPartner = true;
    // Waiting invites replace the recordings text, so this sheet shows "2 invites waiting" in the
    // saved audio row.
    bound.pendingInvites = 2;
    bound.usedBytes = 19000000000;
    bound.quotaBytes = 21474836480;
    bound.storageNearlyFull = true;
    bound.pendingChunks = 3;
    bound.chunksUp = 41;
    bound.chunksDown = 17;
    auto trouble = bound;
    trouble.storageNearlyFull = false;
    trouble.stateText = "Not syncing";
    trouble.noticeText = "Tavorine stopped syncing that song on this computer.";
    trouble.errorText = "Tavorine could not reach the cloud. Your recordings are safe on this computer.";
    trouble.hasIssue = trouble.canRetry = true;
    const std::pair<const char*, shell::CloudSyncView> states[] = {
        { "unavailable", shell::CloudSyncView {} }, { "unbound", unbound }, { "bound", bound }, { "trouble", trouble }
    };
    const auto folder = renderedSheetFolder ("cloud-sync-card");
    for (const auto& [name, view] : states)
    {
        // A new popover per state keeps anything from the previous one out of the picture. The
        // calls follow the same order as in the rig, with a smaller size and the default theme.
        shell::CloudSyncPopover pop;
        pop.setSize (420, 560);
        pop.applyTokens (&theme);
        pop.view = view;
        // 390 - 276 = 114 is just past the limit of 420 - 300 - 8 = 112, so the card is drawn
        // against its right-hand limit.
        pop.anchor = { 390, 0 };
        pop.refreshButtons();
        pop.setVisible (true);
        pop.layoutControls();
        juce::Image image (juce::Image::ARGB, 420, 560, true);
        {
            // The graphics context lives in its own scope so that drawing has finished before the
            // image is written and its pixels are read.
            juce::Graphics g (image);
            g.fillAll (theme.surface0);
            pop.paintEntireComponent (g, false);
        }
        EXPECT_TRUE (writePng (image, folder.getChildFile (juce::String (name) + ".png"))) << name;
        // A basic check that text was drawn, in every state. The 20 pixel inset keeps the card's
        // edge and its surroundings out of the search, and the wider tolerance allows for smoothed
        // glyph edges.
        EXPECT_TRUE (anyPixelNear (image, pop.cardBounds().reduced (20), theme.textStrong, 40)) << name;
    }
}
