// The clip toolbar: items from the six flags, their widths and hit areas, hover, presses and painting.

#include "shell/ShellTestSupport.h"
#include "shell/playlist/ClipToolbar.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <algorithm>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
int labelWidth (const char* utf8)
{
    return widgets::textWidthCeil (widgets::regularFont12(), juce::String::fromUTF8 (utf8)) + 18;
}

struct ToolbarRig
{
    shell::ClipToolbar bar;
    juce::StringArray raised;

    ToolbarRig()
    {
        bar.onAuditionClicked = [this] { raised.add ("audition"); };
        bar.onRestoreClipClicked = [this] { raised.add ("restore"); };
        bar.onPinClicked = [this] { raised.add ("pin"); };
        bar.onDeleteClicked = [this] { raised.add ("delete"); };
    }

    void set (shell::ClipToolbar::State state)
    {
        bar.state = state;
        bar.rebuildItems();
        bar.setSize (bar.getIdealWidth(), shell::ClipToolbar::kHeight);
    }

    // x of the middle of item i.
    int middleOf (int i) const
    {
        int x = 1;
        for (int k = 0; k < i; ++k)
            x += bar.getItems()[(std::size_t) k].width + 1;
        return x + bar.getItems()[(std::size_t) i].width / 2;
    }
};

TEST (ClipToolbar, ItemsWidthsAndBarWidthFollowTheFlags)
{
    ToolbarRig rig;
    rig.set ({ true, false, true, true, false, true });
    const char* labels[] = { "\xe2\x96\xb8 Audition", "\xe2\x86\xa9 Restore", "\xe2\x97\x86 Pin",
                             "\xe2\x9c\x95 Delete" };
    int expectedWidth = 1;
    ASSERT_EQ (rig.bar.getItems().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ (rig.bar.getItems()[i].label, juce::String::fromUTF8 (labels[i]));
        EXPECT_EQ (rig.bar.getItems()[i].width, labelWidth (labels[i]));
        EXPECT_EQ (rig.bar.getItems()[i].danger, i == 3);
        expectedWidth += labelWidth (labels[i]) + 1;
    }
    EXPECT_EQ (rig.bar.getIdealWidth(), expectedWidth);

    const int pinWidth = rig.bar.getIdealWidth();
    rig.set ({ true, true, true, true, true, true });
    EXPECT_EQ (rig.bar.getItems()[0].label, juce::String::fromUTF8 ("\xe2\x96\xa0 Stop"));
    EXPECT_EQ (rig.bar.getItems()[2].label, juce::String::fromUTF8 ("\xe2\x97\x86 Unpin"));
    EXPECT_EQ (rig.bar.getIdealWidth() - pinWidth, labelWidth ("\xe2\x97\x86 Unpin") - labelWidth ("\xe2\x97\x86 Pin") +
                                                       labelWidth ("\xe2\x96\xa0 Stop") -
                                                       labelWidth ("\xe2\x96\xb8 Audition"));
}

TEST (ClipToolbar, PressesRaiseOnlyEnabledItemsAndSeparatorsHitNothing)
{
    ToolbarRig rig;
    rig.set ({ true, false, false, true, false, true });
    for (int i = 0; i < 4; ++i)
        rig.bar.mouseDown (mouseAt (rig.bar, (float) rig.middleOf (i), 13));
    EXPECT_EQ (rig.raised.joinIntoString (" "), "audition pin delete");

    const int separator = 1 + rig.bar.getItems()[0].width;
    const struct
    {
        juce::Point<int> at;
        int expected;
    } hits[] = { { { 0, 13 }, -1 },
                 { { 1, 13 }, 0 },
                 { { separator - 1, 13 }, 0 },
                 { { separator, 13 }, -1 },
                 { { separator + 1, 13 }, 1 },
                 { { rig.bar.getIdealWidth() - 1, 13 }, -1 },
                 { { 5, -1 }, -1 },
                 { { 5, 26 }, -1 } };
    for (const auto& h : hits)
        EXPECT_EQ (rig.bar.itemIndexAt (h.at), h.expected) << h.at.toString();

    rig.raised.clear();
    rig.bar.mouseDown (mouseAt (rig.bar, (float) separator, 13));
    rig.set ({});
    for (int i = 0; i < 4; ++i)
        rig.bar.mouseDown (mouseAt (rig.bar, (float) rig.middleOf (i), 13));
    EXPECT_TRUE (rig.raised.isEmpty());
}

TEST (ClipToolbar, HoverFillsEnabledItemsAndLeavingClearsIt)
{
    ToolbarRig rig;
    const auto& t = probeTokens();
    rig.bar.applyTokens (&t);
    rig.set ({ true, false, false, false, false, true });

    auto image = snapshotOver (rig.bar, juce::Colours::black);
    EXPECT_TRUE (coloursNear (image.getPixelAt (3, 13), t.surface1));
    EXPECT_TRUE (coloursNear (image.getPixelAt (1 + rig.bar.getItems()[0].width, 13), t.surface5)); // separator

    rig.bar.mouseMove (mouseAt (rig.bar, (float) rig.middleOf (0), 13));
    EXPECT_EQ (rig.bar.getHoveredIndex(), 0);
    image = snapshotOver (rig.bar, juce::Colours::black);
    EXPECT_TRUE (coloursNear (image.getPixelAt (3, 13), t.surface2));

    // A disabled item takes the hover but draws no fill.
    rig.bar.mouseMove (mouseAt (rig.bar, (float) rig.middleOf (1), 13));
    EXPECT_EQ (rig.bar.getHoveredIndex(), 1);
    image = snapshotOver (rig.bar, juce::Colours::black);
    EXPECT_TRUE (
        coloursNear (image.getPixelAt (rig.middleOf (1) - rig.bar.getItems()[1].width / 2 + 2, 13), t.surface1));

    rig.bar.mouseExit (mouseAt (rig.bar, -5, 13));
    EXPECT_EQ (rig.bar.getHoveredIndex(), -1);
}

TEST (ClipToolbar, LabelColoursByStateAndNothingWithoutTokens)
{
    ToolbarRig rig;
    rig.set ({ false, false, false, false, false, true });
    EXPECT_TRUE (isFullyTransparent (snapshot (rig.bar)));

    const auto& t = probeTokens();
    rig.bar.applyTokens (&t);
    const auto image = snapshotOver (rig.bar, juce::Colours::black);
    auto inkOf = [&] (int item, juce::Colour colour)
    {
        int x = 1;
        for (int k = 0; k < item; ++k)
            x += rig.bar.getItems()[(std::size_t) k].width + 1;
        for (int y = 4; y < 22; ++y)
            for (int dx = 0; dx < rig.bar.getItems()[(std::size_t) item].width; ++dx)
                if (coloursNear (image.getPixelAt (x + dx, y), colour, 10))
                    return true;
        return false;
    };
    EXPECT_TRUE (inkOf (0, t.textDim));
    EXPECT_FALSE (inkOf (0, t.textMuted));
    EXPECT_TRUE (inkOf (3, t.danger));
}

// The ink of one colour over the bar's fill inside an area of a rendered bar: a pixel counts when it lies more than
// halfway from the fill towards the ink colour.
struct InkMask
{
    InkMask (const juce::Image& image, juce::Rectangle<int> areaIn, juce::Colour ink, juce::Colour fill)
        : area (areaIn.getIntersection (image.getBounds()))
    {
        const float dr = (float) ink.getRed() - fill.getRed(), dg = (float) ink.getGreen() - fill.getGreen(),
                    db = (float) ink.getBlue() - fill.getBlue();
        const float span = dr * dr + dg * dg + db * db;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto c = image.getPixelAt (x, y);
                const float along =
                    ((float) (c.getRed() - fill.getRed()) * dr + (float) (c.getGreen() - fill.getGreen()) * dg +
                     (float) (c.getBlue() - fill.getBlue()) * db) /
                    span;
                if (along > 0.5f)
                {
                    inked.push_back ({ x, y });
                    box = inked.size() == 1 ? juce::Rectangle<int> (x, y, 1, 1) : box.getUnion ({ x, y, 1, 1 });
                }
            }
    }

    bool at (int x, int y) const
    {
        return std::find (inked.begin(), inked.end(), juce::Point<int> (x, y)) != inked.end();
    }
    // Any ink within `radius` of the point.
    bool near (int x, int y, int radius) const
    {
        for (const auto& p : inked)
            if (std::abs (p.x - x) <= radius && std::abs (p.y - y) <= radius)
                return true;
        return false;
    }
    int countIn (juce::Rectangle<int> r) const
    {
        int n = 0;
        for (const auto& p : inked)
            n += r.contains (p) ? 1 : 0;
        return n;
    }
    float fill() const
    {
        return box.isEmpty() ? 0.0f : (float) inked.size() / (float) (box.getWidth() * box.getHeight());
    }

    juce::Rectangle<int> area, box;
    std::vector<juce::Point<int>> inked;
};

// What each symbol looks like to a person, told apart from a missing glyph's box, a blank and each other.
::testing::AssertionResult looksLike (juce::juce_wchar symbol, const InkMask& m)
{
    if (m.inked.size() < 6)
        return ::testing::AssertionFailure() << "no symbol drawn";
    const auto b = m.box;
    const int cx = b.getCentreX(), cy = b.getCentreY(), third = juce::jmax (1, b.getWidth() / 3);
    const int left = m.countIn (b.withWidth (third)), right = m.countIn (b.withTrimmedLeft (b.getWidth() - third));
    const int top = m.countIn (b.withHeight (juce::jmax (1, b.getHeight() / 5)));
    const int middle = m.countIn ({ b.getX(), cy - 1, b.getWidth(), 3 }) / 3;
    // A missing glyph is an outlined box: every edge of it inked, its middle empty.
    const bool boxed = m.countIn (b.withHeight (1)) > b.getWidth() * 4 / 5 &&
                       m.countIn (b.withTrimmedTop (b.getHeight() - 1)) > b.getWidth() * 4 / 5 &&
                       m.countIn (b.withWidth (1)) > b.getHeight() * 4 / 5 && ! m.near (cx, cy, 1);
    if (boxed)
        return ::testing::AssertionFailure() << "an outlined box (a missing glyph)";
    bool ok = false;
    switch (symbol)
    {
        case 0x25b8: // a right-pointing triangle: broad on the left, narrowing to its point on the right
            ok = left > right * 3 / 2 && m.near (b.getRight() - 1, cy, 2) && ! m.near (b.getRight() - 1, b.getY(), 1);
            break;
        case 0x25a0: // a filled square
            ok = m.fill() > 0.8f && b.getWidth() * 10 >= b.getHeight() * 6 && b.getHeight() * 10 >= b.getWidth() * 6;
            break;
        case 0x25c6: // a filled diamond: widest across its middle, pointed above and below, its corners empty
            ok = middle >= b.getWidth() * 7 / 10 && top <= b.getWidth() * b.getHeight() / 5 / 2 &&
                 ! m.near (b.getX(), b.getY(), 1) && ! m.near (b.getRight() - 1, b.getBottom() - 1, 1);
            break;
        case 0x2715: // a cross: both diagonals through an inked centre, the middles of its sides empty
            ok = m.near (cx, cy, 1) && m.near (b.getX(), b.getY(), 2) && m.near (b.getRight() - 1, b.getY(), 2) &&
                 m.near (b.getX(), b.getBottom() - 1, 2) && ! m.near (cx, b.getY(), 1) && ! m.near (b.getX(), cy, 1);
            break;
        case 0x21a9: // an arrow pointing left, its tail hooked up to the top right: the tip on the left below the top,
                     // the hook above on the right, nothing below the tail on the right
        {
            const int h = b.getHeight(), w = b.getWidth();
            const juce::Rectangle<int> tipBand (b.getX(), b.getY() + h / 3, 2, h / 2),
                tipTop (b.getX(), b.getY(), 2, h / 4);
            const juce::Rectangle<int> hook (b.getRight() - w / 3, b.getY(), w / 3, h / 4);
            const juce::Rectangle<int> belowTail (cx + 2, b.getY() + 3 * h / 4, b.getRight() - cx - 2, h / 4 + 1);
            ok = m.countIn (tipBand) > 0 && m.countIn (tipTop) == 0 && m.countIn (hook) > 0 &&
                 m.countIn (belowTail) == 0;
            break;
        }
        default:
            break;
    }
    if (! ok)
        return ::testing::AssertionFailure() << "its ink (" << (int) m.inked.size() << " px in " << b.toString()
                                             << ") does not have the symbol's shape";
    return ::testing::AssertionSuccess();
}

// The bar in the default theme, idle and auditioning a pinned clip, rendered three times over into symbols/ beside
// the executable for a person to look at, and checked for what that person would see: in every item, its symbol in
// the item's colour at the left of the label, shaped as that symbol and not as a missing glyph, then a gap, then the
// word (the test that no symbol is a missing glyph in any font is in tests_ui).
TEST (ClipToolbar, RendersItsSymbolsForAPersonToCheck)
{
    constexpr float scale = 3.0f;
    const auto folder = renderedSheetFolder ("symbols");
    const auto& theme = tokens::tokensForTheme (tokens::kDefaultTheme);
    const auto font = widgets::regularFont12();
    const std::pair<const char*, shell::ClipToolbar::State> states[] = {
        { "clip-toolbar", { true, false, true, true, false, true } },
        { "clip-toolbar-auditioning", { true, true, true, true, true, true } },
    };
    for (const auto& [name, state] : states)
    {
        SCOPED_TRACE (name);
        ToolbarRig rig;
        rig.set (state);
        rig.bar.applyTokens (&theme);
        const auto image = rig.bar.createComponentSnapshot (rig.bar.getLocalBounds(), true, scale);
        const auto file = folder.getChildFile (juce::String (name) + ".png");
        EXPECT_TRUE (writePng (image, file)) << file.getFullPathName();

        int x = 1;
        for (const auto& item : rig.bar.getItems())
        {
            SCOPED_TRACE (item.label);
            const auto ink = item.danger ? theme.danger : item.enabled ? theme.textMuted : theme.textDim;
            // The label is centred: it starts half the padding in; its symbol, a space, then the word.
            const float start = (float) x + (float) (item.width - widgets::textWidthCeil (font, item.label)) / 2.0f;
            const float symbolEnd = start + font.getStringWidthFloat (item.label.substring (0, 1));
            const float wordStart = start + font.getStringWidthFloat (item.label.substring (0, 2));
            const auto px = [scale] (float v) { return juce::roundToInt (v * scale); };
            const juce::Rectangle<int> symbolCell (px (start) - 2, px (2.0f), px (symbolEnd) - px (start) + 3,
                                                   px ((float) shell::ClipToolbar::kHeight - 4.0f));
            const InkMask symbol (image, symbolCell, ink, theme.surface1);
            EXPECT_TRUE (looksLike (item.label[0], symbol));
            const InkMask word (image, symbolCell.withX (px (wordStart)).withRight (px ((float) (x + item.width))), ink,
                                theme.surface1);
            EXPECT_GT (word.inked.size(), 20u) << "the word after the symbol";
            if (! symbol.box.isEmpty() && ! word.box.isEmpty())
                EXPECT_LT (symbol.box.getRight(), word.box.getX()) << "a gap between the symbol and the word";
            x += item.width + 1;
        }
    }
}
} // namespace
