// The clip toolbar: items from the six flags, their widths and hit areas, hover, presses and painting.

#include "shell/ShellTestSupport.h"
#include "shell/playlist/ClipToolbar.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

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

// The bar in the default theme, idle and auditioning a pinned clip, rendered three times over into symbols/ beside
// the executable for a person to look at its symbols (the test that no symbol is a missing glyph is in tests_ui).
TEST (ClipToolbar, RendersItsSymbolsForAPersonToCheck)
{
    const auto folder = renderedSheetFolder ("symbols");
    const auto& theme = tokens::tokensForTheme (tokens::kDefaultTheme);
    const std::pair<const char*, shell::ClipToolbar::State> states[] = {
        { "clip-toolbar", { true, false, true, true, false, true } },
        { "clip-toolbar-auditioning", { true, true, true, true, true, true } },
    };
    for (const auto& [name, state] : states)
    {
        ToolbarRig rig;
        rig.set (state);
        rig.bar.applyTokens (&theme);
        const auto image = rig.bar.createComponentSnapshot (rig.bar.getLocalBounds(), true, 3.0f);
        const auto file = folder.getChildFile (juce::String (name) + ".png");
        EXPECT_TRUE (writePng (image, file)) << file.getFullPathName();
        EXPECT_FALSE (isFullyTransparent (image)) << name;
    }
}
} // namespace
