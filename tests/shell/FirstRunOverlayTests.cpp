// The first-run tour: step texts, buttons and their layout, the card on its backdrop, the name field and the
// masked code of the host illustration.

#include "engine/foundation/SessionCodes.h"
#include "shell/RegionTestSupport.h"
#include "shell/tour/FirstRunOverlay.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{

// An overlay of 1000 x 700 with tokens applied, so its centre is (500, 350) and the 560 x 452 card
// spans x 220 to 780 and y 124 to 576. Names reported by the overlay collect in names. The
// callback captures this, so a rig must stay where it was built.
struct TourRig
{
    shell::FirstRunOverlay tour;
    juce::StringArray names;

    TourRig (int step = 1)
    {
        tour.onNameEntered = [this] (juce::String name) { names.add (name); };
        tour.setSize (1000, 700);
        tour.applyTokens (&t);
        show (step);
    }

    // What the editor does to show a step.
    void show (int step)
    {
        // Steps count from 1 here, while firstRunSteps is indexed from 0, so step 2 is
        // firstRunSteps[1]. The layout has to run again after the step changes, because button
        // places and the name field depend on it.
        tour.step = step;
        tour.nextButton.setText (step == 4 ? "Get started" : "Next");
        tour.backButton.setVisible (step >= 2);
        tour.resized();
    }
};

TEST (FirstRunOverlay, StepsTitlesAndBodies)
{
    const char* expected[][2] = {
        { "STEP 1 OF 4", "Put Tavorine on your master bus" },
        { "STEP 2 OF 4", "Set your name" },
        { "STEP 3 OF 4", "Start a session as host" },
        { "STEP 4 OF 4", "Join with a share code" },
    };
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_STREQ (shell::firstRunSteps[i].label, expected[i][0]);
        EXPECT_STREQ (shell::firstRunSteps[i].title, expected[i][1]);
    }
    EXPECT_TRUE (juce::String (shell::firstRunSteps[0].body).startsWith ("Tavorine captures your master output"));
    EXPECT_TRUE (juce::String (shell::firstRunSteps[1].body).endsWith ("You can edit it any time from Settings."));
    EXPECT_TRUE (juce::String (shell::firstRunSteps[2].body).contains ("three words like quiet-azure-otter."));
    EXPECT_TRUE (juce::String (shell::firstRunSteps[3].body)
                     .endsWith ("peers can also appear automatically, no code "
                                "needed."));
    EXPECT_EQ (shell::firstRunSteps[0].kind, shell::FirstRunStepKind::masterBus);
    EXPECT_EQ (shell::firstRunSteps[1].kind, shell::FirstRunStepKind::name);

    // With an account name set, the body of the name step ends with different text that points to
    // the account site instead of Settings.
    TourRig rig (2);
    rig.tour.accountName = "ana";
    rig.tour.accountSiteDomain = "accounts.example";
    EXPECT_TRUE (rig.tour.bodyText().endsWith ("It is your account username. Change it on your account page at "
                                               "accounts.example."));
}

TEST (FirstRunOverlay, ButtonsAndCardLayout)
{
    TourRig rig (1);
    auto& tour = rig.tour;
    EXPECT_EQ (tour.skipButton.getText(), "Skip");
    EXPECT_EQ (tour.nextButton.getText(), "Next");
    EXPECT_EQ (tour.nextButton.getVariant(), widgets::KSButton::Variant::primary);
    EXPECT_FALSE (tour.backButton.isVisible());
    const int iw = tour.nextButton.getIdealWidth();
    // The right edge is 744 and the bottom edge 540, which is 36 px inside the card on both sides.
    // The width follows the label, so it is measured rather than fixed.
    EXPECT_EQ (tour.nextButton.getBounds(), juce::Rectangle<int> (500 + 244 - iw, 350 + 158, iw, 32));
    EXPECT_EQ (tour.skipButton.getRight(), tour.nextButton.getX() - 8);

    rig.show (4);
    EXPECT_EQ (tour.nextButton.getText(), "Get started");
    EXPECT_TRUE (tour.backButton.isVisible());
    // Buttons line up from the right with 8 px gaps: Next, Skip, then Back.
    EXPECT_EQ (tour.backButton.getRight(), tour.skipButton.getX() - 8);

    // Card 560 x 452 centred on the 0xff04070a x 0.68 backdrop.
    const auto image = snapshotOver (tour, juce::Colours::white);
    // The expected colour is blended the same way over white, which gives roughly 85 to 89 in each
    // channel.
    const auto backdrop = juce::Colours::white.overlaidWith (juce::Colour (0xff04070a).withAlpha (0.68f));
    EXPECT_TRUE (coloursNear (image.getPixelAt (5, 5), backdrop, 3));
    EXPECT_TRUE (coloursNear (image.getPixelAt (240, 300), t.surface2, 3));  // card left part
    // x = 220 is the card's outermost column, 500 - 280. The tolerance is wide because an edge
    // pixel may be blended with the backdrop.
    EXPECT_TRUE (coloursNear (image.getPixelAt (220, 300), t.surface5, 30)); // its border at x = 220
    EXPECT_TRUE (coloursNear (image.getPixelAt (500, 130), t.surface2, 3));  // above the panel (card top 124)
    EXPECT_TRUE (coloursNear (image.getPixelAt (500, 170), t.surface1, 3));  // the panel
    // Progress: step 4 is 18 px wide in accent at x = 256 + 36, y = 576 - 56.
    EXPECT_TRUE (coloursNear (image.getPixelAt (220 + 36 + 36 + 9, 523), t.accent, 3));
    EXPECT_TRUE (coloursNear (image.getPixelAt (220 + 36 + 3, 523), t.surface5, 3));

    // Without tokens there are no colours to draw with, so not even the backdrop may appear.
    shell::FirstRunOverlay bare;
    bare.setSize (1000, 700);
    EXPECT_TRUE (isFullyTransparent (snapshot (bare)));
}

TEST (FirstRunOverlay, NameFieldOnlyOnTheNameStepWithoutAnAccount)
{
    TourRig rig (2);
    auto& tour = rig.tour;
    EXPECT_TRUE (tour.nameField.isVisible());
    // That is x 324 to 676, centred on the card.
    EXPECT_EQ (tour.nameField.getBounds(), juce::Rectangle<int> (500 - 176, 350 - 119, 352, 26));
    EXPECT_EQ (tour.nameField.getTextToShowWhenEmpty(), utf8 ("Your name\xe2\x80\xa6"));

    // A blank name must not be reported. Messages are pumped after each Return, so a commit still
    // in the queue reads this text and not the one set next.
    tour.nameField.setText ("   ", false);
    tour.nameField.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    pumpMessages();
    tour.nameField.setText ("  Ana Lima ", false);
    tour.nameField.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    pumpMessages();
    tour.commitName(); // focus loss takes the same path
    // Two entries: one from Return and one from the direct commit, both trimmed. The blank attempt
    // left nothing, and committing the same name twice reports it twice.
    EXPECT_EQ (rig.names.joinIntoString ("|"), "Ana Lima|Ana Lima");

    for (int step : { 1, 3, 4 })
    {
        rig.show (step);
        EXPECT_FALSE (tour.nameField.isVisible()) << step;
    }

    // With an account the name is shown in a painted box instead of the field. Even text already
    // in the field must then not be reported by a commit.
    rig.names.clear();
    tour.accountName = "ana";
    rig.show (2);
    EXPECT_FALSE (tour.nameField.isVisible());
    tour.nameField.setText ("Someone", false);
    tour.commitName();
    EXPECT_TRUE (rig.names.isEmpty());
    const auto image = snapshotOver (tour, juce::Colours::black);
    EXPECT_TRUE (coloursNear (image.getPixelAt (500, 350 - 128), t.surface5, 30)); // the box's border
    // The account name has to be drawn within the left 100 px of the box, which is 44 px high from
    // y = 222.
    EXPECT_TRUE (anyPixelNear (image, { 500 - 176, 350 - 128, 100, 44 }, t.textStrong, 4));
}

TEST (FirstRunOverlay, HostCodeMaskedOrDash)
{
    TourRig rig (3);
    auto& tour = rig.tour;
    // Without a session code a single em dash is shown.
    EXPECT_EQ (tour.shownCode(), utf8 ("\xe2\x80\x94"));
    tour.sessionCode = "quiet-azure-otter";
    EXPECT_EQ (tour.shownCode(), "quiet-azure-otter");
    tour.streamerMode = true;
    // The mask is compared with the engine's own function, so both places hide a code in the same
    // way.
    EXPECT_EQ (tour.shownCode(), engine::maskSessionCode ("quiet-azure-otter"));
}

// A pale accent needs dark text on top of it. The image is searched for the dark label colour and
// must hold no near-white pixel in the same area, since a white label would be hard to read there.
TEST (FirstRunOverlay, LightAccentGivesDarkButtonLabels)
{
    auto light = probeTokens();
    light.accent = juce::Colour (0xfff0f0a0);
    shell::FirstRunOverlay tour;
    tour.setSize (1000, 700);
    tour.applyTokens (&light);
    tour.step = 4;
    tour.resized();
    const auto image = snapshotOver (tour, juce::Colours::black);
    // The Join button shape at (px + 320, py + 57, 66, 36), px = 256, py = 160.
    EXPECT_TRUE (anyPixelNear (image, { 576, 217, 66, 36 }, juce::Colour (0xff14100a), 20));
    EXPECT_FALSE (anyPixelNear (image, { 576, 217, 66, 36 }, juce::Colours::white, 8));
}
} // namespace
