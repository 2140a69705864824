// The window's frame: header, start screen, footer and the first-run tour placed in the editor, the tour's
// steps driven by its buttons, the recent rows handed over, and the bars kept in their own buffers.

#include "editor/PluginEditor.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "plugin/PluginProcessor.h"
#include "support/ScriptedShellSources.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
// Opens the window on one processor with its timer off and its clock in the test's hands, so
// periodic work happens only when a test moves `clock` and calls runPass(). Tests hold the editor
// in a local, which dies before the fixture that its counter captures by pointer.
struct EditorFrame : ::testing::Test
{
    PluginProcessor processor { false };
    juce::uint32 clock = 0x40000000u;
    // Not owned: it points into the sources moved into the editor that open() built last, so it
    // must not be used once that editor is gone. It stays null in a test that never calls open().
    ScriptedShellSources* sources = nullptr;

    // Finishing the tour writes to the settings file, which outlives the test. Without this
    // removal the next test's window would open with the tour already seen, and those that assert
    // it is visible would stop there.
    ~EditorFrame() override
    {
        engine::settingsFile().removeValue (engine::settings_keys::firstRunTourSeen);
        engine::settingsFile().save();
    }

    std::unique_ptr<PluginEditor> open()
    {
        PluginEditor::Seams seams;
        seams.counter = [this] { return clock; };
        auto scripted = std::make_unique<ScriptedShellSources>();
        // Taken before the move below, which leaves `scripted` null.
        sources = scripted.get();
        seams.sources = std::move (scripted);
        seams.startTimer = false;
        return std::make_unique<PluginEditor> (processor, std::move (seams));
    }
};

TEST_F (EditorFrame, RegionsTakeTheirSlotsAndTheBarsAreBuffered)
{
    auto editor = open();
    const auto& layout = editor->getLayout();
    EXPECT_EQ (editor->getHeader().getBounds(), layout.header);
    EXPECT_EQ (editor->getHeader().getHeight(), 52);
    EXPECT_EQ (editor->getFooter().getBounds(), layout.footer);
    EXPECT_EQ (editor->getFooter().getHeight(), 28);
    EXPECT_EQ (editor->getStartBody().getBounds(), layout.sessionStartBody);
    EXPECT_TRUE (editor->getStartBody().isVisible());
    EXPECT_EQ (editor->getFirstRunOverlay().getBounds(), layout.firstRunOverlay);
    EXPECT_EQ (editor->getFooter().versionText, "v0.99.12");
    EXPECT_EQ (editor->getHeader().sessionLabel, "session");
    // No broker origin is configured in the tests: joining is off.
    EXPECT_FALSE (editor->getStartBody().joinEnabled);
    EXPECT_FALSE (editor->getStartBody().joinCodeField.isEnabled());

    // Repainting the body (or an overlay over everything) leaves the bars' buffered images in use.
    EXPECT_NE (editor->getHeader().getCachedComponentImage(), nullptr);
    EXPECT_NE (editor->getFooter().getCachedComponentImage(), nullptr);
}

TEST_F (EditorFrame, TourWalksToGetStartedAndIsMarkedSeen)
{
    auto editor = open();
    auto& tour = editor->getFirstRunOverlay();
    ASSERT_TRUE (tour.isVisible());
    EXPECT_EQ (editor->getFirstRunStep(), 1);
    EXPECT_FALSE (tour.backButton.isVisible());
    tour.nextButton.onClick();
    EXPECT_EQ (tour.step, 2);
    EXPECT_TRUE (tour.backButton.isVisible());
    tour.backButton.onClick();
    EXPECT_EQ (tour.step, 1);
    tour.backButton.onClick(); // not below 1
    EXPECT_EQ (tour.step, 1);
    // Three clicks go from step 1 to step 4, the last one, where the same button changes its text.
    for (int i = 0; i < 3; ++i)
        tour.nextButton.onClick();
    EXPECT_EQ (tour.step, 4);
    EXPECT_EQ (tour.nextButton.getText(), "Get started");
    // Arriving at the last step stores nothing; only the click on "Get started" below marks the
    // tour as seen.
    EXPECT_FALSE (engine::readSetting (engine::settingsFile(), engine::bool_settings::firstRunTourSeen));
    tour.nextButton.onClick();
    EXPECT_FALSE (tour.isVisible());
    // Step 0 stands for a tour that is not showing.
    EXPECT_EQ (editor->getFirstRunStep(), 0);
    EXPECT_TRUE (engine::readSetting (engine::settingsFile(), engine::bool_settings::firstRunTourSeen));

    // Seen: the next window opens without the tour; closing a tour that is not showing stores nothing new.
    editor.reset();
    // The old window is reset first because a plain assignment would build the new one before
    // destroying the old, leaving two windows on one processor for a moment.
    editor = open();
    EXPECT_FALSE (editor->getFirstRunOverlay().isVisible());
    // A step past the end is held at the last one, so 9 gives 4.
    editor->setFirstRunStep (9);
    EXPECT_EQ (editor->getFirstRunStep(), 4);
    editor->getFirstRunOverlay().skipButton.onClick();
    EXPECT_FALSE (editor->getFirstRunOverlay().isVisible());
}

TEST_F (EditorFrame, ThirdStartButtonFollowsTheCloudBindingAndGrowsLeftward)
{
    auto editor = open();
    auto& solo = editor->getStartBody().soloButton;
    EXPECT_EQ (solo.getText(), "Work solo");
    const auto before = solo.getBounds();

    const auto yes = [] (const juce::String&) { return true; };
    const auto no = [] (const juce::String&) { return false; };
    ASSERT_TRUE (processor.getCloudBinding().bindByUser ("prj-song1", yes, no));
    // Binding alone does not touch the button. The label is renewed by a pass, and a whole period
    // is added so that this part of the pass is due.
    clock += PluginEditor::recentRowsPeriodMs;
    editor->runPass();
    EXPECT_EQ (solo.getText(), "Continue this song");
    // The longer text needs more width; with the right edge fixed, the extra can only go to the
    // left.
    EXPECT_EQ (solo.getRight(), before.getRight());
    EXPECT_GT (solo.getWidth(), before.getWidth());
}

TEST_F (EditorFrame, FooterNoticeFollowsThePeersBuildsOncePerChange)
{
    auto editor = open();
    auto& footer = editor->getFooter();
    // Moves the clock one full check period before the pass, so each call looks at the peers'
    // versions again.
    const auto pass = [&]
    {
        clock += PluginEditor::versionCheckPeriodMs;
        editor->runPass();
    };
    // Slot 1 runs 0.99.13 against the window's own 0.99.12: a plain difference, which brings the
    // mild notice.
    sources->connected[1] = true;
    sources->versions[1] = "0.99.13";
    pass();
    EXPECT_EQ (footer.warningText, "For best performance and reliability, download the same version.");
    EXPECT_TRUE (footer.infoItems().contains (footer.warningText));

    // Slot 1 still differs here, so this also shows that an overdue hello outranks a version
    // difference when both hold.
    sources->connected[3] = true;
    sources->helloOverdue[3] = true;
    pass();
    EXPECT_EQ (footer.warningText,
               "A collaborator is on an incompatible build - nothing can transfer. You both need the same version.");

    // helloOverdue[3] stays true on purpose: it counts only while the slot is connected. Slot 1
    // now matches 0.99.12, so no reason for a notice is left.
    sources->connected[3] = false;
    sources->versions[1] = "0.99.12";
    pass();
    EXPECT_EQ (footer.warningText, "");
}

TEST_F (EditorFrame, MixBadgeShowsConnectedPeersAndPulsesWhileLive)
{
    auto editor = open();
    auto& footer = editor->getFooter();
    auto& badge = footer.mixBadge;
    // The bytes c2 b7 are the UTF-8 form of the middle dot. They go through fromUTF8 because
    // JUCE's plain const char* constructor expects ASCII.
    EXPECT_EQ (badge.getText(), juce::String::fromUTF8 ("DRY \xc2\xb7 NO PEERS"));
    EXPECT_FALSE (footer.mixBadgeClickable);

    processor.setConnectedPeerCount (1);
    clock += PluginEditor::mixBadgePeriodMs;
    editor->runPass();
    EXPECT_EQ (badge.getText(), "MIX LIVE");
    EXPECT_TRUE (footer.mixBadgeClickable);
    // Placed again for its new text: right edge 16 px in, 32 px wider than the text.
    EXPECT_EQ (badge.getRight(), footer.getWidth() - 16);
    EXPECT_EQ (badge.getWidth(), badge.getIdealWidth() + 32);
    // The phase comes from the clock alone, as its place within an 1800 ms cycle: a remainder of
    // 900 gives 0.5. Stopping the clock therefore stops the pulse.
    EXPECT_FLOAT_EQ (badge.getPulsePhase(), (float) (clock % 1800) / 1800.0f);

    editor->applyReduceMotion (true);
    // Read after motion is reduced, then compared one period later. The test asks only that the
    // phase holds still, not where it rests.
    const float still = badge.getPulsePhase();
    clock += PluginEditor::mixBadgePeriodMs;
    editor->runPass();
    EXPECT_FLOAT_EQ (badge.getPulsePhase(), still);
    processor.setConnectedPeerCount (0);
}

TEST_F (EditorFrame, LiveInviteCodeReachesHeaderAndTourAndLeavesWithIt)
{
    auto editor = open();
    auto& header = editor->getHeader();
    auto& tour = editor->getFirstRunOverlay();
    ASSERT_TRUE (tour.isVisible());
    // Streamer mode is what masks the code, and so gives the reveal button something to do.
    header.setStreamerMode (true);

    sources->sessionCode = "quiet-azure-otter";
    // The clock is not moved in this test, so the code must be handed over on every pass rather
    // than once per period.
    editor->runPass();
    EXPECT_EQ (header.sessionCode, "quiet-azure-otter");
    EXPECT_EQ (tour.sessionCode, "quiet-azure-otter");
    EXPECT_TRUE (header.revealButton.isVisible());
    header.toggleCodeReveal();
    ASSERT_TRUE (header.codeRevealed);

    // The next code is masked again, whatever the last one's reveal.
    sources->sessionCode = "brisk-cedar-heron";
    editor->runPass();
    EXPECT_EQ (header.sessionCode, "brisk-cedar-heron");
    EXPECT_FALSE (header.codeRevealed);

    sources->sessionCode = {};
    editor->runPass();
    EXPECT_EQ (header.sessionCode, "");
    EXPECT_EQ (tour.sessionCode, "");
    EXPECT_FALSE (header.revealButton.isVisible());
}

TEST_F (EditorFrame, TourNameStepTakesTheLocalNameThenTheAccountAndItsSite)
{
    processor.getAccountCredentials().setCloudOrigin ("https://cloud.example.net");
    auto editor = open();
    auto& tour = editor->getFirstRunOverlay();
    editor->setFirstRunStep (2);
    EXPECT_TRUE (tour.nameField.isVisible());
    EXPECT_EQ (tour.nameField.getText(), processor.getDisplayName());

    tour.nameField.setText ("  Mika  ", false);
    // Committing trims the spaces around the typed name before it reaches the processor.
    tour.commitName();
    EXPECT_EQ (processor.getDisplayName(), "Mika");

    // Signed in while the tour shows: the next pass hands the account's name over.
    processor.setAccountDisplayName ("ana.k");
    editor->runPass();
    EXPECT_EQ (tour.accountName, "ana.k");
    EXPECT_FALSE (tour.nameField.isVisible());
    EXPECT_TRUE (tour.bodyText().endsWith ("your account page at cloud.example.net.")) << tour.bodyText();

    processor.setAccountDisplayName ({});
    // The committed name is cleared from the settings file too, so later tests do not start out as
    // "Mika".
    engine::settingsFile().removeValue (engine::settings_keys::displayName);
    engine::settingsFile().save();
}

TEST_F (EditorFrame, StreamerModeReachesHeaderStartRowsAndTourWithTheTheme)
{
    // Written before `streaming` is constructed. The fixture's own processor already exists by
    // now, so a second one is needed to start up with the setting in place, and the seams are
    // filled by hand because open() is tied to the first.
    engine::settingsFile().setValue (engine::settings_keys::streamerMode, true);
    PluginProcessor streaming { false };
    PluginEditor::Seams seams;
    seams.counter = [this] { return clock; };
    seams.sources = std::make_unique<ScriptedShellSources>();
    seams.startTimer = false;
    {
        // The inner scope destroys this window before the setting is removed and before
        // `streaming` goes.
        PluginEditor editor (streaming, std::move (seams));
        EXPECT_TRUE (editor.getHeader().streamerMode);
        EXPECT_TRUE (editor.getStartBody().streamerMode);
        EXPECT_TRUE (editor.getFirstRunOverlay().streamerMode);
    }
    engine::settingsFile().removeValue (engine::settings_keys::streamerMode);
    engine::settingsFile().save();
}
} // namespace
} // namespace kestrove::rewrite::testing
