// The widget gallery: every widget in representative states, rendered without a window for each of the nine
// themes and written as PNGs beside the test executable (ui-gallery/), with pixels at known spots checked
// against the theme's tokens. Also the bad-input rules: no tokens paints nothing, and labels that do not fit,
// are huge or are not valid UTF-8 are drawn safely.

#include "shell/ColorPickerPopover.h"
#include "shell/EdgeGlow.h"
#include "shell/LoadingOverlay.h"
#include "shell/Region.h"
#include "shell/SlimScrollBar.h"
#include "shell/ToastStack.h"
#include "ui/UiTestSupport.h"
#include "widgets/KSBeatRuler.h"
#include "widgets/KSButton.h"
#include "widgets/KSCoverageFlashTape.h"
#include "widgets/KSGainSlider.h"
#include "widgets/KSIconButton.h"
#include "widgets/KSMixBadge.h"
#include "widgets/KSPill.h"
#include "widgets/KSSegmented.h"
#include "widgets/KSSliderField.h"
#include "widgets/KSToast.h"
#include "widgets/KSToggle.h"
#include "widgets/KSToggleChip.h"
#include "widgets/KSUsageBar.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;
namespace ui = kestrove::rewrite::testing;
using widgets::KSButton;

namespace
{
// The window background as the editor paints it, with every widget in front.
struct Gallery : shell::Region
{
    KSButton ghost, secondary, primary, danger, withIcon, disabled;
    widgets::KSIconButton iconNeutral, iconDanger, iconAccent;
    widgets::KSPill pills[5];
    widgets::KSToggle toggleOn, toggleOff;
    widgets::KSToggleChip chipOn, chipOff, chipDot;
    widgets::KSSegmented pillSelector, cards;
    widgets::KSSliderField slider;
    widgets::KSGainSlider gain;
    widgets::KSUsageBar usage;
    widgets::KSMixBadge badgeLive, badgeDry;
    widgets::KSBeatRuler ruler;
    widgets::KSCoverageFlashTape tape;
    shell::SlimScrollBar scrollBar { false };
    shell::ColorPickerPopover picker;
    shell::EdgeGlow glow;
    shell::ToastStack toasts;
    widgets::IconId iconIds[widgets::kNumIcons];

    // Builds the whole scene once and applies no tokens. The theme test applies them per theme,
    // and the test without tokens depends on their absence. Several positions and values here are
    // tied to pixels sampled in the theme test, so moving a widget can mean moving a sample.
    Gallery ()
    {
        // Set before anything else because the glow and the toasts take their bounds from
        // getLocalBounds() further down. The expected place of the error toast is also worked out
        // from 960 x 700.
        setSize (960, 700);
        const struct
        {
            KSButton* button;
            KSButton::Variant variant;
            const char* text;
        } buttons[] = {
            { &ghost, KSButton::Variant::ghost, "Ghost" },
            { &secondary, KSButton::Variant::secondary, "Secondary" },
            { &primary, KSButton::Variant::primary, "Primary" },
            { &danger, KSButton::Variant::danger, "End session" },
            { &withIcon, KSButton::Variant::secondary, "Copy link" },
            { &disabled, KSButton::Variant::primary, "Disabled" },
        };
        int x = 20;
        for (const auto& b : buttons)
        {
            b.button->setVariant (b.variant);
            b.button->setText (b.text);
            addAndMakeVisible (*b.button);
        }
        withIcon.setIcon (widgets::IconId::copy);
        disabled.setEnabled (false);
        // Laid out only after the icon is set, because an icon widens the ideal width. Each button
        // starts 12 px after the end of the one before.
        for (auto* b : { &ghost, &secondary, &primary, &danger, &withIcon, &disabled })
        {
            b->setBounds (x, 20, b->getIdealWidth (), 32);
            x += b->getWidth () + 12;
        }

        iconDanger.setVariant (widgets::KSIconButton::danger);
        iconAccent.setVariant (widgets::KSIconButton::accent);
        iconNeutral.setIcon (widgets::IconId::settings);
        iconDanger.setIcon (widgets::IconId::micOff);
        iconAccent.setIcon (widgets::IconId::headphones);
        x = 20;
        // Three 30 px buttons in steps of 40 end at x 130, clear of the pills that start at 160.
        for (auto* b : { &iconNeutral, &iconDanger, &iconAccent })
        {
            addAndMakeVisible (*b);
            b->setBounds (x, 70, 30, 30);
            x += 40;
        }

        const char* pillTexts[] = { "Neutral", "Hub", "Connected", "Relay", "Offline" };
        x = 160;
        // The index is both the pill's kind and its place in the text list, so the order of the
        // texts has to follow the order of the kinds.
        for (int i = 0; i < 5; ++i)
        {
            pills[i].setKind (i);
            pills[i].setText (pillTexts[i]);
            addAndMakeVisible (pills[i]);
            pills[i].setBounds (x, 73, pills[i].getIdealWidth (), 24);
            x += pills[i].getWidth () + 8;
        }

        // This toggle is never switched on here. The theme test expects the accent track, so it
        // relies on a new toggle starting on, while the other one is switched off explicitly.
        toggleOn.setLabel ("Share lossless");
        toggleOn.setSubLabel ("Peers that support it receive FLAC chunks instead of Opus.");
        toggleOff.setOn (false);
        toggleOff.setLabel ("Reduce motion");
        addAndMakeVisible (toggleOn);
        addAndMakeVisible (toggleOff);
        // 44 px high to hold the second line of text, against 24 for the toggle with a label only.
        // The sampled heights, 22 and 12, are the middles of the two.
        toggleOn.setBounds (20, 120, 300, 44);
        toggleOff.setBounds (340, 120, 200, 24);

        chipOn.setLabel ("LAN");
        chipOn.setOn (true);
        chipOff.setLabel ("CLOUD");
        // Shows its dot without a label, so it gets square bounds of 26 px, and the dot is sampled
        // at the centre (13, 13).
        chipDot.setDotOnly (true);
        chipDot.setOn (true);
        addAndMakeVisible (chipOn);
        addAndMakeVisible (chipOff);
        addAndMakeVisible (chipDot);
        chipOn.setBounds (20, 180, 90, 26);
        chipOff.setBounds (120, 180, 100, 26);
        chipDot.setBounds (230, 180, 26, 26);

        pillSelector.setSegments ({ "Bars", "Beats", "Time" });
        // The theme test samples this selector at (4, 15) and expects the plain background, so the
        // selected segment must not reach its left end.
        pillSelector.setSelected (1);
        cards.setSegments ({ "Hub", "Contribute", "Playback" });
        cards.setStyle (widgets::KSSegmented::cards);
        addAndMakeVisible (pillSelector);
        addAndMakeVisible (cards);
        pillSelector.setBounds (280, 178, 240, 30);
        cards.setBounds (20, 220, 500, 44);

        slider.setRange (0.0f, 20.0f);
        slider.setUnit ("ms");
        slider.setZeroText ("Off");
        // 8 of 20 puts the knob two fifths along the range, which leaves the sample at x 10 inside
        // the accent fill.
        slider.setValue (8.0f);
        gain.setValue (0.6f);
        gain.setLevel (0.9f);
        // 0.42 of the 300 px width is 126, so the sample at x 290 falls on the bare panel, well
        // past the fill.
        usage.setFraction (0.42f);
        usage.setText ("412 MB of 1000 MB");
        addAndMakeVisible (slider);
        addAndMakeVisible (gain);
        addAndMakeVisible (usage);
        slider.setBounds (20, 280, 300, 36);
        gain.setBounds (340, 290, 160, 16);
        usage.setBounds (20, 330, 300, 28);

        badgeLive.setHasPeers (true);
        badgeLive.setMonitorOn (true);
        // A fixed phase keeps the picture the same from run to run.
        badgeLive.setPulsePhase (0.25f);
        badgeDry.setHasPeers (false);
        addAndMakeVisible (badgeLive);
        addAndMakeVisible (badgeDry);
        badgeLive.setBounds (340, 326, 120, 36);
        badgeDry.setBounds (470, 326, 200, 36);

        ruler.setTotalBeats (64.0f);
        // One loop fills both lists, so they must have the same length.
        std::vector<bool> cells (48);
        std::vector<float> levels (48);
        for (size_t i = 0; i < cells.size (); ++i)
        {
            // Leaves a gap at every seventh cell, starting with cell 3: 3, 10, 17 and so on up to
            // 45.
            cells[i] = i % 7 != 3;
            // Spreads the levels without random numbers, so each run draws the same tape. The
            // remainder runs through 0 to 9, giving 0.3 to 0.84: cell 0 gets 0.3, and cell 1 has
            // remainder 7 and gets 0.72.
            levels[i] = 0.3f + 0.6f * (float)((i * 37) % 10) / 10.0f;
        }
        tape.setCells (cells);
        tape.setLevels (levels);
        tape.setFlashes ({ { 10, 0.1f }, { 30, 0.3f } });
        tape.setShowPlayhead (true);
        tape.setPlayhead (0.55f);
        addAndMakeVisible (ruler);
        addAndMakeVisible (tape);
        ruler.setBounds (20, 380, 500, 24);
        tape.setBounds (20, 410, 500, 22);

        scrollBar.setRangeLimits (0.0, 100.0);
        scrollBar.setCurrentRange (20.0, 30.0);
        addAndMakeVisible (scrollBar);
        scrollBar.setBounds (20, 450, 500, 10);

        picker.setCurrent (2);
        // Swatch 7, which the theme test samples, is neither current nor taken, so it shows its
        // plain lane colour.
        picker.setTaken ({ 0, 5 });
        addAndMakeVisible (picker);
        // Only a position is given: the picker is expected to have its own size already.
        picker.setTopLeftPosition (20, 480);

        // Added after the widgets and as large as the gallery, so its outline is drawn over them
        // along the edges.
        glow.setActive (true);
        addAndMakeVisible (glow);
        glow.setBounds (getLocalBounds ());

        // Set before the pushes. The theme test reads the error toast's bounds and pixels without
        // letting any time pass, so the toasts have to be in their final places at once.
        toasts.setReduceMotion (true);
        addAndMakeVisible (toasts);
        // Covers the gallery from its origin, so a toast's bounds within the stack are gallery
        // coordinates too. The theme test uses them directly on the image.
        toasts.setBounds (getLocalBounds ());
        shell::ToastStack::Spec info;
        info.title = "Shared files cleared";
        info.body = "The session's attachments were removed from this computer.";
        toasts.push (info);
        shell::ToastStack::Spec invite;
        invite.kind = shell::ToastStack::Invite;
        invite.title = "Mara wants to pair";
        invite.body = "They are on your Wi-Fi. Pair to mix together.";
        invite.actionLabel = "Pair";
        invite.secondaryLabel = "Not now";
        invite.avatarName = "mara";
        invite.avatarColour = 3;
        invite.sticky = true;
        toasts.push (invite);
        shell::ToastStack::Spec error;
        error.kind = shell::ToastStack::Error;
        error.title = "Reference plays, but is not saved";
        error.body = "Check free space and permissions on your cache folder.";
        error.actionLabel = "Retry save";
        // Pushed last so that this is the newest toast, the one expected at the bottom right. The
        // id is kept because the test looks the card up by it.
        errorToastId = toasts.push (error);
    }

    // Although declared below the constructor, it is initialised before the constructor's body
    // runs, so the 0 does not overwrite the id stored there.
    int errorToastId = 0;

    void paint (juce::Graphics& g) override
    {
        // Without tokens nothing is filled, which the test for fully transparent output needs.
        if (themeTokens != nullptr)
            g.fillAll (themeTokens->surface0);
    }
};

juce::File galleryFolder ()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile)
        .getParentDirectory ()
        .getChildFile ("ui-gallery");
}

// Must return void, because gtest's ASSERT macros leave the function with a plain return. A
// failure here is recorded, but the calling test goes on to its pixel checks.
void writePng (const juce::Image& image, const juce::String& name)
{
    const auto folder = galleryFolder ();
    ASSERT_TRUE (folder.createDirectory ().wasOk ());
    const auto file = folder.getChildFile (name + ".png");
    // juce::FileOutputStream writes at the end of an existing file, so a PNG left from an earlier
    // run would stay in front of the new one.
    file.deleteFile ();
    juce::FileOutputStream out (file);
    ASSERT_TRUE (out.openedOk ());
    ASSERT_TRUE (juce::PNGImageFormat ().writeImageToStream (image, out));
}

juce::Point<int> inGallery (const juce::Component& gallery, const juce::Component& widget, int x, int y)
{
    // Adds the offsets of the widget and its parents: (4, 22) in the first toggle, placed at (20,
    // 120), is (24, 142) in the gallery.
    return gallery.getLocalPoint (&widget, juce::Point<int> (x, y));
}

TEST (Gallery, EveryThemeRendersWithItsOwnTokens)
{
    // One gallery serves all the themes, so each pass also checks that a widget drops the previous
    // theme's colours.
    Gallery gallery;
    for (const auto& info : tokens::kThemeTable)
    {
        SCOPED_TRACE (info.name);
        const auto& t = tokens::tokensForTheme (info.id);
        // The only call made per theme: it has to reach the child widgets as well, since their
        // colours are checked below.
        gallery.applyTokens (&t);
        const auto image = ui::snapshot (gallery);
        writePng (image, juce::String ("gallery-") + info.name);

        // Reads the snapshot at a point given in a widget's own coordinates, so the samples hold
        // when a widget is moved in the gallery.
        auto at = [&] (const juce::Component& widget, int x, int y)
        {
            const auto p = inGallery (gallery, widget, x, y);
            return image.getPixelAt (p.x, p.y);
        };

        // Background, button fills and the disabled primary at 0.45 over the background.
        EXPECT_EQ (image.getPixelAt (700, 200), t.surface0);
        // Half the height, 4 px from the left edge: past the outline and still in the margin
        // before the label, so only the fill is there. The ghost button has no fill and shows the
        // background.
        EXPECT_EQ (at (gallery.primary, 4, 16), t.accent);
        EXPECT_EQ (at (gallery.secondary, 4, 16), t.surface2);
        EXPECT_EQ (at (gallery.ghost, 4, 16), t.surface0);
        EXPECT_TRUE (
            ui::coloursNear (at (gallery.disabled, 4, 16), t.surface0.overlaidWith (t.accent.withAlpha (0.45f))));

        // Toggles: on = accent track under the right-hand knob, off = surface4 track; the knob is white.
        EXPECT_EQ (at (gallery.toggleOn, 4, 22), t.accent);
        EXPECT_EQ (at (gallery.toggleOn, 21, 22), juce::Colours::white);
        // The knob sits at the left when off, so the bare track is sampled further right, at x 24,
        // than the 4 used when on.
        EXPECT_EQ (at (gallery.toggleOff, 24, 12), t.surface4);

        // Chips and the dot-only chip: control fill, success dot.
        EXPECT_EQ (at (gallery.chipOff, 4, 13), t.surface2);
        EXPECT_EQ (at (gallery.chipDot, 13, 13), t.success);

        // Cards row: surface1 panel; pill selector background surface1.
        EXPECT_EQ (at (gallery.cards, 4, 30), t.surface1);
        EXPECT_EQ (at (gallery.pillSelector, 4, 15), t.surface1);

        // Slider: accent fill left of the knob, white knob centre; usage bar panel.
        EXPECT_EQ (at (gallery.slider, 10, 18), t.accent);
        EXPECT_EQ (at (gallery.usage, 290, 14), t.surface1);

        // Colour picker: the popover's fill and an untaken swatch in its lane colour.
        EXPECT_EQ (at (gallery.picker, 100, 2), t.surface2);
        const auto swatch = shell::ColorPickerPopover::swatchArea (7);
        // The swatch's area is in the picker's coordinates, so it goes through the same mapping as
        // the other samples.
        EXPECT_EQ (at (gallery.picker, (int)swatch.getX () + 4, (int)swatch.getY () + 12), t.lane7);

        // The newest toast (the error) at the bottom right: a card tinted toward the danger colour.
        const auto errorCard = gallery.toasts.findToast (gallery.errorToastId)->getBounds ();
        // The card is 360 wide and ends 20 px from the right edge and 64 from the bottom: x 580 to
        // 940 and y 528 to 636.
        EXPECT_EQ (errorCard, juce::Rectangle<int> (960 - 380, 700 - 64 - 108, 360, 108));
        // Sampled 6 px above the card's bottom edge, below its contents. Compared with a tolerance
        // because the tint is a blend, 8 percent of the way to the danger colour.
        EXPECT_TRUE (ui::coloursNear (image.getPixelAt (errorCard.getX () + 20, errorCard.getBottom () - 6),
                                      t.surface2.interpolatedWith (t.danger, 0.08f)));

        // The edge glow's accent outline over the background.
        EXPECT_TRUE (ui::coloursNear (image.getPixelAt (300, 0), t.surface0.overlaidWith (t.accent.withAlpha (0.4f))));
    }

    // One sheet of the eighteen icons for a look by eye.
    juce::Image icons (juce::Image::ARGB, 18 * 40, 40, true);
    {
        // Closed at the end of the block, before the sheet is written to disk.
        juce::Graphics g (icons);
        g.fillAll (juce::Colours::white);
        // Each icon has a 40 px cell with 4 px free on every side, so icon 2 covers x 84 to 116.
        // The sheet's width allows for 18 cells, and an icon added beyond that would fall outside
        // it.
        for (int i = 0; i < widgets::kNumIcons; ++i)
            if (auto icon = widgets::makeIconDrawable ((widgets::IconId)i, juce::Colours::black))
                icon->drawWithin (g, juce::Rectangle<float> ((float)i * 40.0f + 4.0f, 4.0f, 32.0f, 32.0f),
                                  juce::RectanglePlacement::centred, 1.0f);
    }
    writePng (icons, "icons");
}

TEST (Gallery, WidgetsWithoutTokensPaintNothing)
{
    Gallery gallery;
    // The slim scroll bar alone has fixed colours for that case; everything else, the gallery's own background
    // included, waits for tokens.
    gallery.scrollBar.setVisible (false);
    // No applyTokens call comes before this, so each child has to cope with missing tokens by
    // itself.
    EXPECT_TRUE (ui::isFullyTransparent (ui::snapshot (gallery)));
    gallery.scrollBar.setVisible (true);
    // Also shows that the transparent result above is not just a snapshot that misses the
    // children.
    EXPECT_FALSE (ui::isFullyTransparent (ui::snapshot (gallery)));

    shell::LoadingOverlay overlay; // takes its colours from its theme id instead: it paints
    overlay.setSize (40, 40);
    EXPECT_FALSE (ui::isFullyTransparent (ui::snapshot (overlay)));
}

TEST (Gallery, LabelsThatDoNotFitAreCutWithinTheirBox)
{
    const auto& t = tokens::tokensForTheme (tokens::ThemeId::daylight);
    // 11 characters repeated 2000 times, 22000 in all, far wider than any box below.
    const auto huge = juce::String::repeatedString ("Wide label ", 2000);
    // Truncated sequences, stray continuation bytes, 0xff/0xfe and a lead byte at the very end.
    const char malformedBytes[] = { 'A',        (char)0xc3, (char)0x28, (char)0xe2, (char)0x82, 'B', (char)0xf0,
                                    (char)0x9f, (char)0x98, (char)0xff, (char)0xfe, (char)0xe2, 0 };
    const juce::String malformed { juce::CharPointer_UTF8 (malformedBytes) };

    // One label much too long, one malformed, and one that is valid but not ASCII.
    const juce::String labels[] = { huge, malformed,
                                    juce::String::fromUTF8 ("\xf0\x9f\x8e\xb8 \xe4\xb8\xad\xe6\x96\x87") };
    for (const auto& label : labels)
    {
        KSButton button;
        button.setBounds (0, 0, 120, 32);
        button.applyTokens (&t);
        button.setText (label);
        // On a button 120 wide the 14 px margin starts at x 106. The samples run from 107 to 117,
        // which keeps them off the margin's first pixel and the outline at the right edge.
        const auto image = ui::snapshot (button);
        // Nothing is drawn into the right-hand margin (14 px on a medium button) but the fill and outline.
        for (int x = 107; x < 118; ++x)
            EXPECT_EQ (image.getPixelAt (x, 16), t.surface2) << x;

        widgets::KSPill pill;
        pill.setBounds (0, 0, 80, 24);
        pill.applyTokens (&t);
        pill.setText (label);
        // The picture is not looked at: the point is that painting such a label finishes. The
        // toggle, the segments and the toast below are drawn for the same reason.
        ui::snapshot (pill);

        widgets::KSToggle toggle;
        toggle.setBounds (0, 0, 100, 44);
        toggle.applyTokens (&t);
        toggle.setLabel (label);
        toggle.setSubLabel (label);
        ui::snapshot (toggle);

        widgets::KSSegmented seg;
        seg.setBounds (0, 0, 200, 44);
        seg.applyTokens (&t);
        // The same label twice, so both segments have to cut their text within the 200 px they
        // share.
        seg.setSegments (juce::StringArray (label, label));
        seg.setStyle (widgets::KSSegmented::cards);
        ui::snapshot (seg);

        widgets::KSToast toast;
        toast.applyTokens (&t);
        widgets::KSToast::Content content;
        content.title = label;
        content.body = label;
        content.actionLabel = label;
        content.secondaryLabel = label;
        content.avatarName = label;
        // Far above the 3 used in the gallery, to show that an odd colour number does not stop the
        // avatar from being drawn.
        content.avatarColour = 99;
        // The height is worked out from the same title and body that the content carries. However
        // long they are, it may not pass the sum checked below: 30 + 16 + 180 + 36 + 12 = 274.
        toast.setSize (360, widgets::KSToast::heightFor (label, label, true));
        toast.setContent (content);
        ui::snapshot (toast);
        // Two title lines and twelve body lines at most, whatever the text.
        EXPECT_LE (toast.getHeight (), 30 + 16 + 15 * 12 + 36 + 12);
    }
}
} // namespace
