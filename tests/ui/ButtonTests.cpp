// Icons, buttons and pills: ideal widths, press and release semantics, label colours and icon placement.

#include "ui/UiTestSupport.h"
#include "widgets/Icons.h"
#include "widgets/KSButton.h"
#include "widgets/KSIconButton.h"
#include "widgets/KSPill.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kestrove::rewrite;
namespace ui = kestrove::rewrite::testing;
using widgets::KSButton;

namespace
{
// Returns a reference, not a copy, because the tests hand its address to applyTokens.
const tokens::Tokens& buttonTheme (tokens::ThemeId id = tokens::kDefaultTheme)
{
    return tokens::tokensForTheme (id);
}

// Bounding box of the pixels that differ from `background`.
juce::Rectangle<int> buttonInkBounds (const juce::Image& image, juce::Colour background)
{
    juce::Rectangle<int> box;
    // Tells the first differing pixel, which starts the box as one pixel, from the later ones,
    // which grow it. Pixels at (3, 5) and (7, 2) give x 3, y 2, 5 wide and 4 high. An image that
    // is all background gives an empty box.
    bool any = false;
    for (int y = 0; y < image.getHeight (); ++y)
        for (int x = 0; x < image.getWidth (); ++x)
            if (image.getPixelAt (x, y) != background)
            {
                box = any ? box.getUnion ({ x, y, 1, 1 }) : juce::Rectangle<int> (x, y, 1, 1);
                any = true;
            }
    return box;
}

TEST (Icons, EveryIconParsesAndIsDrawnOnlyInTheGivenColour)
{
    const juce::Colour tint (0xff2a9d8f);
    for (int id = 0; id < widgets::kNumIcons; ++id)
    {
        auto drawable = widgets::makeIconDrawable ((widgets::IconId)id, tint);
        ASSERT_NE (drawable, nullptr) << id;

        juce::Image image (juce::Image::ARGB, 48, 48, true);
        {
            // The graphics context ends with this block, so drawing is finished before the pixels
            // are read.
            juce::Graphics g (image);
            drawable->drawWithin (g, { 0.0f, 0.0f, 48.0f, 48.0f }, juce::RectanglePlacement::centred, 1.0f);
        }
        int solid = 0;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 48; ++x)
            {
                // Edge pixels lose precision to premultiplied alpha, and crossing strokes to blending twice; the
                // solid ones must be the tint within that rounding.
                const auto p = image.getPixelAt (x, y);
                // A partly covered pixel is left out of the colour check, so only fully opaque
                // ones count toward the total below.
                if (p.getAlpha () != 0xff)
                    continue;
                ++solid;
                // One level either way is accepted: the tint's red is 0x2a, or 42, so 41 to 43
                // pass.
                ASSERT_LE (std::abs ((int)p.getRed () - (int)tint.getRed ()), 1) << "icon " << id;
                ASSERT_LE (std::abs ((int)p.getGreen () - (int)tint.getGreen ()), 1) << "icon " << id;
                ASSERT_LE (std::abs ((int)p.getBlue () - (int)tint.getBlue ()), 1) << "icon " << id;
            }
        // The colour checks above run only on opaque pixels, so an empty drawing would pass them
        // all. This count, out of 48 x 48 = 2304 pixels, is what catches it.
        EXPECT_GT (solid, 30) << "icon " << id << " draws almost nothing";
    }

    // An id on either side of the valid range must give a null drawable, which callers have to
    // check for before drawing.
    EXPECT_EQ (widgets::makeIconDrawable ((widgets::IconId)18, tint), nullptr);
    EXPECT_EQ (widgets::makeIconDrawable ((widgets::IconId)-1, tint), nullptr);
}

TEST (Buttons, IdealWidthIsTheRoundedUpLabelPlusTheSizesMargins)
{
    const juce::String label ("Invite");
    // The extras are what the ideal width adds to the label: 28 on a medium button is two margins
    // of 14. An icon adds a further 20, 22 or 24 px, growing with the size.
    const struct
    {
        KSButton::Size size;
        float fontHeight;
        int extra, extraWithIcon;
    } cases[] = {
        { KSButton::Size::small, 13.44f, 20, 40 },
        { KSButton::Size::medium, 14.56f, 28, 50 },
        { KSButton::Size::large, 15.68f, 36, 60 },
    };
    for (const auto& c : cases)
    {
        // A new button for each size, because the icon set at the end of a pass would widen the
        // next one's first measurement.
        KSButton button;
        button.setText (label);
        button.setSize (c.size);

        // Measured independently of the widget: the label in Inter Regular at the size's height.
        const auto inter = juce::Font (juce::Font::getDefaultSansSerifFontName (), "Regular", c.fontHeight);
        const auto measured = inter.getStringWidthFloat (label);
        // A font that failed to load could measure as nothing, and the width checks would then
        // compare little more than the constants.
        ASSERT_GT (measured, 10.0f);
        // Rounded up so that the label is never given less than it needs: a width of 41.2 becomes
        // 42, and a medium button is then 42 + 28 = 70 wide, or 92 with an icon.
        const int textWidth = (int)std::ceil (widgets::textBounds (inter, label).getWidth ());
        EXPECT_NEAR ((float)textWidth, measured, 1.0f);

        EXPECT_EQ (button.getIdealWidth (), textWidth + c.extra);
        button.setIcon (widgets::IconId::link);
        EXPECT_EQ (button.getIdealWidth (), textWidth + c.extraWithIcon);
    }

    // With no label only the margins remain. The 28 matches the medium row above, so a button that
    // is given no size measures as medium.
    KSButton empty;
    EXPECT_EQ (empty.getIdealWidth (), 28);
}

TEST (Buttons, DangerFiresOnReleaseInsideOthersOnPress)
{
    // The button is 100 wide, so a release at 50 is inside and those at 500, -20 and -1 are
    // outside. The last two columns are running totals: 1, 1 means the press fired and the release
    // added nothing.
    const struct
    {
        KSButton::Variant variant;
        float releaseX;
        int clicksAfterPress, clicksAfterRelease;
    } cases[] = {
        { KSButton::Variant::ghost, 50, 1, 1 },    { KSButton::Variant::secondary, 500, 1, 1 },
        { KSButton::Variant::primary, -20, 1, 1 }, { KSButton::Variant::danger, 50, 0, 1 },
        { KSButton::Variant::danger, 500, 0, 0 },  { KSButton::Variant::danger, -1, 0, 0 },
    };
    for (const auto& c : cases)
    {
        KSButton button;
        button.setBounds (0, 0, 100, 32);
        button.setVariant (c.variant);
        int clicks = 0;
        button.onClick = [&] { ++clicks; };

        // The handlers are called directly, so no window or message loop is needed. JUCE sends a
        // release to the component that took the press, even when the pointer has left it, which
        // is why the outside positions matter.
        button.mouseDown (ui::mouseAt (button, 50, 16));
        // Counted between press and release, since the final total alone cannot tell a click on
        // press from a click on a release inside.
        EXPECT_EQ (clicks, c.clicksAfterPress) << (int)c.variant;
        button.mouseUp (ui::mouseAt (button, c.releaseX, 16));
        EXPECT_EQ (clicks, c.clicksAfterRelease) << (int)c.variant << " release at " << c.releaseX;
    }
}

TEST (Buttons, DisabledButtonsNeitherFireNorHover)
{
    for (auto variant : { KSButton::Variant::secondary, KSButton::Variant::danger })
    {
        KSButton button;
        button.setBounds (0, 0, 100, 32);
        button.setVariant (variant);
        int clicks = 0;
        button.onClick = [&] { ++clicks; };

        button.mouseEnter (ui::mouseAt (button, 5, 5));
        EXPECT_TRUE (button.isHovered ());
        button.mouseDown (ui::mouseAt (button, 50, 16));
        // No mouseExit is sent here, so disabling must by itself clear the hover.
        button.setEnabled (false);
        EXPECT_FALSE (button.isHovered ());
        button.mouseUp (ui::mouseAt (button, 50, 16)); // a danger press armed before disabling does not fire
        button.mouseEnter (ui::mouseAt (button, 5, 5));
        EXPECT_FALSE (button.isHovered ());
        button.mouseDown (ui::mouseAt (button, 50, 16));
        button.mouseUp (ui::mouseAt (button, 50, 16));
        // The secondary button's single click came from the press made while it was still enabled.
        // The danger button was only armed by that press, and lost it on being disabled.
        EXPECT_EQ (clicks, variant == KSButton::Variant::danger ? 0 : 1);
    }

    // A button inside a disabled parent is disabled too.
    juce::Component parent;
    // Declared after the parent so that it is destroyed first and leaves the parent's child list
    // while the parent still exists.
    KSButton child;
    parent.addAndMakeVisible (child);
    child.setBounds (0, 0, 80, 30);
    int clicks = 0;
    child.onClick = [&] { ++clicks; };
    // Only the parent's flag changes. The child sees it through JUCE's isEnabled(), which also
    // asks the parents.
    parent.setEnabled (false);
    child.mouseDown (ui::mouseAt (child, 10, 10));
    EXPECT_EQ (clicks, 0);
}

TEST (Buttons, PrimaryLabelIsDarkOnLightAccentsAndWhiteOnDarkOnes)
{
    KSButton button;
    button.setVariant (KSButton::Variant::primary);
    button.applyTokens (&buttonTheme (tokens::ThemeId::tavorine));
    EXPECT_EQ (button.labelColour (), juce::Colour (0xff14100a));
    // Applying a second theme replaces the first, so the label colour must not be kept from the
    // earlier call.
    button.applyTokens (&buttonTheme (tokens::ThemeId::midnight));
    EXPECT_EQ (button.labelColour (), juce::Colours::white);

    // Hovered labels of the other variants move 1/11 toward white.
    button.setVariant (KSButton::Variant::secondary);
    button.setBounds (0, 0, 80, 30);
    button.mouseEnter (ui::mouseAt (button, 1, 1));
    const auto strong = buttonTheme (tokens::ThemeId::midnight).textStrong;
    EXPECT_EQ (button.labelColour (), widgets::lightened (strong));
    // From black the step is 255 / 11, about 23, which is 0x17 in each channel. The next line
    // shows that white cannot go further and that alpha is kept.
    EXPECT_EQ (widgets::lightened (juce::Colour (0xff000000)), juce::Colour (0xff171717));
    EXPECT_EQ (widgets::lightened (juce::Colour (0x80ffffff)), juce::Colour (0x80ffffff));
}

TEST (Buttons, IconFollowsTokensAndAnUnknownIconDrawsNothing)
{
    KSButton button;
    button.setBounds (0, 0, 120, 32);
    button.setIcon (widgets::IconId::check);
    EXPECT_EQ (button.getIconDrawable (), nullptr); // no tokens yet
    button.applyTokens (&buttonTheme());
    // The icon was chosen before the tokens came, so applying them has to build the drawable
    // without a second setIcon.
    EXPECT_NE (button.getIconDrawable (), nullptr);

    const auto bg = buttonTheme().surface0;
    KSButton unknown;
    unknown.setBounds (0, 0, 120, 32);
    unknown.setIcon ((widgets::IconId)18);
    unknown.applyTokens (&buttonTheme());
    EXPECT_EQ (unknown.getIconDrawable (), nullptr);

    // The reference for the comparison: same bounds and tokens, but no icon ever set.
    KSButton noIcon;
    noIcon.setBounds (0, 0, 120, 32);
    noIcon.applyTokens (&buttonTheme());
    EXPECT_EQ (ui::snapshotOver (unknown, bg).getPixelAt (20, 16), ui::snapshotOver (noIcon, bg).getPixelAt (20, 16));
}

TEST (IconButtons, IconInsetByButtonSize)
{
    // The rows fit an inset of 8 px on each side and a largest icon of 14: 22 - 16 = 6 and 30 - 16
    // = 14. At 40 the icon stays 14 and is centred at (40 - 14) / 2 = 13. At 16 nothing is left.
    const struct
    {
        int side, iconSide, iconXY;
    } cases[] = { { 22, 6, 8 }, { 30, 14, 8 }, { 40, 14, 13 }, { 16, 0, 8 } };
    for (const auto& c : cases)
    {
        widgets::KSIconButton button;
        button.setBounds (0, 0, c.side, c.side);
        const auto area = button.iconArea ();
        EXPECT_EQ (area.getWidth (), c.iconSide) << c.side;
        // An empty area draws nothing, so its position is not checked.
        if (c.iconSide > 0)
        {
            EXPECT_EQ (area.getX (), c.iconXY) << c.side;
            EXPECT_EQ (area.getY (), c.iconXY) << c.side;
        }
    }

    // Rendered: a 22 px close button puts its ink inside the 6 px icon square (plus antialiasing).
    widgets::KSIconButton button;
    button.setBounds (0, 0, 22, 22);
    button.setIcon (widgets::IconId::close);
    button.applyTokens (&buttonTheme());
    // No hover and neutral: only the outline and the icon are drawn; look inside the outline.
    const auto image = ui::snapshotOver (button, juce::Colours::black).getClippedImage ({ 3, 3, 16, 16 });
    // The crop starts at (3, 3), so the box is moved back into the button's coordinates. If no
    // icon were drawn, the empty box would land at (3, 3), outside the allowed square, and the
    // check would fail too.
    const auto ink = buttonInkBounds (image, juce::Colours::black).translated (3, 3);
    // The icon square runs from 8 to 14, and one pixel more on each side gives 7 to 15.
    EXPECT_TRUE (juce::Rectangle<int> (7, 7, 8, 8).contains (ink)) << ink.toString ();
}

TEST (IconButtons, DisabledCallsOnDisabledClickOnly)
{
    widgets::KSIconButton button;
    button.setBounds (0, 0, 30, 30);
    int clicks = 0, disabledClicks = 0;
    button.onClick = [&] { ++clicks; };
    button.onDisabledClick = [&] { ++disabledClicks; };

    // No release is ever sent, so both callbacks have to come from the press. The first press,
    // made while enabled, must not reach onDisabledClick.
    button.mouseDown (ui::mouseAt (button, 10, 10));
    button.setEnabled (false);
    button.mouseDown (ui::mouseAt (button, 10, 10));
    EXPECT_EQ (clicks, 1);
    EXPECT_EQ (disabledClicks, 1);

    // Icon colours by variant.
    button.setEnabled (true);
    button.applyTokens (&buttonTheme());
    EXPECT_EQ (button.iconColour(), buttonTheme().textMuted);
    button.mouseEnter (ui::mouseAt (button, 1, 1));
    EXPECT_EQ (button.iconColour(), buttonTheme().textStrong);
    // The button is still hovered from the line above, so the danger and accent colours are
    // checked in that state.
    button.setVariant (widgets::KSIconButton::danger);
    EXPECT_EQ (button.iconColour(), buttonTheme().danger);
    button.setVariant (widgets::KSIconButton::accent);
    EXPECT_EQ (button.iconColour(), buttonTheme().accentStrong);
}

TEST (Pills, IdealWidthDotAndClick)
{
    widgets::KSPill pill;
    pill.setText ("LAN");
    // Rounded up as for buttons. The dot is shown by default and takes 12 of the 32 px, leaving 20
    // without it.
    const int textWidth = (int) std::ceil (widgets::textBounds (widgets::regularFont12(), "LAN").getWidth());
    EXPECT_EQ (pill.getIdealWidth (), textWidth + 32);
    pill.setShowDot (false);
    EXPECT_EQ (pill.getIdealWidth (), textWidth + 20);

    int clicks = 0;
    pill.onClick = [&] { ++clicks; };
    pill.setEnabled (false); // pills ignore enablement
    pill.setBounds (0, 0, 60, 24);
    pill.mouseDown (ui::mouseAt (pill, 5, 5));
    EXPECT_EQ (clicks, 1);

    // The dot: a 6 px circle at x = 10, vertically centred, in the kind's dot colour.
    pill.setShowDot (true);
    pill.setKind (widgets::KSPill::success);
    pill.applyTokens (&buttonTheme (tokens::ThemeId::midnight));
    const auto image = ui::snapshotOver (pill, juce::Colours::black);
    // The dot spans x 10 to 16, so its centre is at 13, and half of the 24 px height is 12. The
    // pixel at x 8 lies 2 px left of it and must not have its colour.
    EXPECT_EQ (image.getPixelAt (13, 12), buttonTheme (tokens::ThemeId::midnight).success);
    EXPECT_NE (image.getPixelAt (8, 12), buttonTheme (tokens::ThemeId::midnight).success);
}
} // namespace
