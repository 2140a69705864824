// Overlays and the scroll bar: the fade of the slim scroll bar, the colour picker's grid, the loading overlay's
// mark box and the click-through edge glow.

#include "shell/ColorPickerPopover.h"
#include "shell/EdgeGlow.h"
#include "shell/LoadingOverlay.h"
#include "shell/SlimScrollBar.h"
#include "ui/UiTestSupport.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;
namespace ui = kestrove::rewrite::testing;

namespace
{
// Calls the overlay components' methods directly and checks the results as numbers or as pixels of
// an off-screen image. The scroll bar is stepped by hand through fadeTick, so its hold and its
// easing are counted in ticks, not in time. The picker and the edge glow stay transparent until
// they are given theme tokens, while the loading overlay takes a theme id, so that set-up has to
// come before the colour checks.
TEST (SlimScrollBar, HoldsForEightyTicksAfterLeavingThenEasesBack)
{
    shell::SlimScrollBar bar (false);
    bar.setBounds (0, 0, 300, 10);
    EXPECT_FLOAT_EQ (bar.getCurrentAlpha (), 0.35f);
    EXPECT_NEAR (bar.getAlpha (), 0.35f, 1.0f / 255.0f); // a component keeps its alpha in 8 bits

    bar.mouseEnter (ui::mouseAt (bar, 5, 5));
    EXPECT_TRUE (bar.isFading ());
    for (int i = 0; i < 40; ++i)
        bar.fadeTick ();
    // Exact equality on purpose: easing that takes a fixed share of the rest comes close to 1
    // without reaching it, so the fade has to snap to its target within these 40 ticks.
    EXPECT_EQ (bar.getCurrentAlpha (), 1.0f);

    bar.mouseExit (ui::mouseAt (bar, 5, 5));
    for (int i = 0; i < 80; ++i)
        bar.fadeTick ();
    EXPECT_EQ (bar.getCurrentAlpha (), 1.0f);

    bar.fadeTick (); // the hold is over: 0.18 of the way down
    // The way from 1 to 0.35 is 0.65 long, so the first tick after the hold takes 0.18 x 0.65 =
    // 0.117 and leaves 0.883. A hold one tick shorter would fail the check above, one tick longer
    // would fail here.
    EXPECT_NEAR (bar.getCurrentAlpha (), 1.0f - 0.18f * 0.65f, 1.0e-5f);

    // Entering again before it settles brings it straight back and starts a new hold on leaving.
    bar.mouseEnter (ui::mouseAt (bar, 5, 5));
    for (int i = 0; i < 40; ++i)
        bar.fadeTick ();
    EXPECT_EQ (bar.getCurrentAlpha (), 1.0f);
    bar.mouseExit (ui::mouseAt (bar, 5, 5));

    int ticks = 0;
    // The cap ends the loop if the fade never settles; the upper bound below then fails instead of
    // the test hanging.
    while (bar.isFading () && ticks < 1000)
    {
        bar.fadeTick ();
        ++ticks;
    }
    // More than 80 ticks shows that leaving again started a full new hold. At most 39 ticks remain
    // for the easing.
    EXPECT_GT (ticks, 80);
    EXPECT_LT (ticks, 120);
    EXPECT_EQ (bar.getCurrentAlpha (), 0.35f);
    EXPECT_NEAR (bar.getAlpha (), 0.35f, 1.0f / 255.0f);
}

// With reduced motion the bar jumps to full alpha on entering and stays there on leaving, so no
// fade runs in either direction and no fadeTick is needed.
TEST (SlimScrollBar, ReduceMotionMakesItOpaqueWithoutATimer)
{
    shell::SlimScrollBar bar (true);
    bar.setReduceMotion (true);
    bar.mouseEnter (ui::mouseAt (bar, 1, 1));
    EXPECT_FALSE (bar.isFading ());
    EXPECT_EQ (bar.getCurrentAlpha (), 1.0f);
    EXPECT_EQ (bar.getAlpha (), 1.0f);
    bar.mouseExit (ui::mouseAt (bar, 1, 1));
    EXPECT_FALSE (bar.isFading ());
    EXPECT_EQ (bar.getAlpha (), 1.0f);
}

TEST (SlimScrollBar, DrawsThinWhenIdleAndWithFallbackColoursWithoutTokens)
{
    shell::SlimScrollBar::SlimLnf lnf;
    shell::SlimScrollBar bar (false);
    juce::Image image (juce::Image::ARGB, 100, 10, true);
    {
        juce::Graphics g (image);
        // The thumb starts at 20 and is 40 long, so column 40 below is its middle and column 90 is
        // bare track.
        lnf.drawScrollbar (g, bar, 0, 0, 100, 10, false, 20, 40, false, false);
    }
    // Idle: inset 0.32 x 10 = 3.2 px on each side; the thumb's middle row is the fallback thumb colour.
    EXPECT_EQ (image.getPixelAt (40, 0).getAlpha (), 0);
    // Row 5 lies inside the drawn band from 3.2 to 6.8. Forcing alpha to 255 compares the colour
    // alone, whatever opacity it was painted with.
    EXPECT_TRUE (ui::coloursNear (image.getPixelAt (40, 5).withAlpha ((juce::uint8)255), juce::Colour (0xff2c353d)));
    EXPECT_TRUE (ui::coloursNear (image.getPixelAt (90, 5).withAlpha ((juce::uint8)255), juce::Colour (0xff20272e)));

    // Nothing at all for an empty thumb.
    juce::Image empty (juce::Image::ARGB, 100, 10, true);
    {
        juce::Graphics g (empty);
        // The thumb size is 0 here. Even with the mouse over the bar, the track is left out as
        // well.
        lnf.drawScrollbar (g, bar, 0, 0, 100, 10, false, 20, 0, true, false);
    }
    EXPECT_TRUE (ui::isFullyTransparent (empty));
}

TEST (ColorPicker, HitCellsAutoRowAndTakenSwatches)
{
    shell::ColorPickerPopover picker;
    // The size follows from the grid: 8 + 6 x 30 + 8 = 196 wide and 40 + 2 x 30 + 8 = 108 high.
    EXPECT_EQ (picker.getWidth (), 196);
    EXPECT_EQ (picker.getHeight (), 108);
    picker.setCurrent (4);
    picker.setTaken ({ 1, 4, 9 });

    // The auto row spans x 8 to 187 and y 8 to 31 and gives -1. Swatches are 30 px cells from (8,
    // 40), six to a row: (100, 80) is column 92 / 30 = 3 in row 40 / 30 = 1, so 1 x 6 + 3 = 9.
    const struct
    {
        int x, y, pick;
    } cases[] = {
        { 8, 8, -1 },
        { 187, 31, -1 },
        { 188, 20, shell::ColorPickerPopover::kNoPick },
        { 8, 40, 0 },
        { 37, 69, 0 },
        { 38, 40, shell::ColorPickerPopover::kNoPick }, // taken
        { 36, 41, 0 },
        { 10, 70, 6 },
        { 187, 99, 11 },
        { 188, 99, shell::ColorPickerPopover::kNoPick },
        { 130, 50, 4 },                                  // taken but current
        { 100, 80, shell::ColorPickerPopover::kNoPick }, // 9: taken
        { 50, 100, shell::ColorPickerPopover::kNoPick },
        { 5, 50, shell::ColorPickerPopover::kNoPick },
        { 50, 35, shell::ColorPickerPopover::kNoPick },
    };
    for (const auto& c : cases)
        EXPECT_EQ (picker.pickAt (c.x, c.y), c.pick) << c.x << "," << c.y;

    std::vector<int> picks;
    picker.onPick = [&] (int i) { picks.push_back (i); };
    // The second point hits swatch 1, which is taken, and the last lies below the grid; neither
    // may reach onPick.
    for (auto [x, y] : { std::pair { 10, 10 }, { 40, 45 }, { 70, 45 }, { 50, 104 } })
        picker.mouseUp (ui::mouseAt (picker, (float)x, (float)y));
    EXPECT_EQ (picks, (std::vector<int> { -1, 2 }));
}

TEST (ColorPicker, SwatchesPaintLaneColoursAndDimTakenOnes)
{
    const auto& t = tokens::tokensForTheme (tokens::ThemeId::vapor);
    shell::ColorPickerPopover picker;
    EXPECT_TRUE (ui::isFullyTransparent (ui::snapshot (picker))); // no tokens yet
    picker.applyTokens (&t);
    picker.setCurrent (-1);
    picker.setTaken ({ 7 });
    const auto image = ui::snapshot (picker);

    // The four corners of the grid, to catch a lane index that is off by a row or a column.
    for (int i : { 0, 5, 6, 11 })
    {
        const auto area = shell::ColorPickerPopover::swatchArea (i);
        EXPECT_EQ (image.getPixelAt ((int)area.getX () + 4, (int)area.getY () + 12), t.lane (i)) << i;
    }
    const auto taken = shell::ColorPickerPopover::swatchArea (7);
    EXPECT_TRUE (ui::coloursNear (image.getPixelAt ((int)taken.getX () + 4, (int)taken.getY () + 4),
                                  t.surface2.overlaidWith (t.lane7.withAlpha ((juce::uint8)56))));
    EXPECT_EQ (image.getPixelAt (100, 2), t.surface2);
    EXPECT_EQ (image.getPixelAt (0, 50), t.surface5);
}

TEST (LoadingOverlay, MarkBoxAndThemeBackground)
{
    EXPECT_EQ (shell::LoadingOverlay::markBox (1200, 800), juce::Rectangle<float> (320.0f, 200.0f, 560.0f, 400.0f));
    // The box is 560 wide in a 1200 px window but 496, or 0.62 of the width, in an 800 px one;
    // 0.62 x 1200 would be 744, so it does not keep growing in proportion. It stays centred: (800
    // - 496) / 2 = 152.
    EXPECT_EQ (shell::LoadingOverlay::markBox (800, 600).getWidth (), 496.0f);
    EXPECT_EQ (shell::LoadingOverlay::markBox (800, 600).getX (), 152.0f);

    shell::LoadingOverlay overlay;
    overlay.setBounds (0, 0, 400, 300);
    overlay.setThemeId (tokens::ThemeId::daylight);
    EXPECT_EQ (ui::snapshot (overlay).getPixelAt (5, 5), tokens::tokensForTheme (tokens::ThemeId::daylight).surface0);

    // A filled mark sits in the middle of its box and fades with both alphas.
    auto mark = std::make_unique<juce::DrawablePath> ();
    juce::Path square;
    square.addRectangle (0.0f, 0.0f, 10.0f, 10.0f);
    mark->setPath (square);
    mark->setFill (juce::Colours::red);
    overlay.setMark (std::move (mark));
    // The square's own coordinates run from 0 to 10, so red at (200, 150) shows that the overlay
    // moved it to the middle of its 400 x 300 area.
    EXPECT_EQ (ui::snapshot (overlay).getPixelAt (200, 150), juce::Colours::red);
    overlay.setOverlayAlpha (0.0f);
    EXPECT_TRUE (ui::isFullyTransparent (ui::snapshot (overlay)));
}

TEST (EdgeGlow, ClickThroughAndOutlineOnlyWhenActiveWithTokens)
{
    shell::EdgeGlow glow;
    glow.setBounds (0, 0, 50, 40);
    for (auto [x, y] : { std::pair { 0, 0 }, { 25, 20 }, { 49, 39 } })
        EXPECT_FALSE (glow.hitTest (x, y));

    glow.setActive (true);
    EXPECT_TRUE (ui::isFullyTransparent (ui::snapshot (glow)));
    const auto& t = tokens::tokensForTheme (tokens::ThemeId::midnight);
    glow.applyTokens (&t);
    const auto image = ui::snapshot (glow);
    EXPECT_TRUE (ui::coloursNear (image.getPixelAt (0, 20).withAlpha ((juce::uint8)255), t.accent));
    // The outline is one pixel wide at 0.4 opacity, 102 of 255: column 0 carries it and column 1
    // is already empty.
    EXPECT_NEAR (image.getPixelAt (0, 20).getFloatAlpha (), 0.4f, 0.01f);
    EXPECT_EQ (image.getPixelAt (1, 20).getAlpha (), 0);
    glow.setActive (false);
    EXPECT_TRUE (ui::isFullyTransparent (ui::snapshot (glow)));
}
} // namespace
