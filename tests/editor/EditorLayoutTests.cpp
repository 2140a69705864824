/*
 * Pins the window's geometry as pure arithmetic: layoutEditor() turns a pixel size, a scale and a
 * digest placement into the rectangles of the regions, and the size functions pick the opening and
 * minimum size. The layout works in unscaled units, with the splash alone in window pixels, and
 * hands out height in a fixed order: header, footer, role selector, then the body between them.
 * The size functions work in scaled pixels, where a saved side of zero or less means that none was
 * saved. Most tests are tables of literal results, so a changed constant shows up as a failing
 * row.
 */
#include "editor/window/EditorLayout.h"
#include "editor/window/EditorSize.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::editor
{
namespace
{
using R = juce::Rectangle<int>;

// Counted from the bottom: 984 - 28 = 956 for the footer, 956 - 44 = 912 for the role selector,
// and 912 - 52 = 860 left for the body. The bodies sit 24 in from the left, right and top but 20
// from the bottom, so their height is 860 - 44 = 816.
TEST (EditorLayout, DefaultWindowStacksTheBandsAndInsetsTheBodies)
{
    const auto l = layoutEditor (1056, 984, 1.0, {});
    ASSERT_TRUE (l.valid);
    EXPECT_EQ (l.root, R (0, 0, 1056, 984));
    EXPECT_EQ (l.header, R (0, 0, 1056, 52));
    EXPECT_EQ (l.footer, R (0, 956, 1056, 28));
    EXPECT_EQ (l.roleSelector, R (0, 912, 1056, 44));
    EXPECT_EQ (l.activeBody, R (0, 52, 1056, 860));
    EXPECT_EQ (l.sessionStartBody, R (24, 76, 1008, 816));
    EXPECT_EQ (l.trackRoleBody, l.sessionStartBody);
    for (const auto& overlay :
         { l.edgeGlow, l.firstRunOverlay, l.settingsDialog, l.pairPopover, l.toasts, l.cellInspect, l.diagnosticsDrawer,
           l.chatPopup, l.friendsPanel, l.peerSyncPopover, l.cloudSyncPopover })
        EXPECT_EQ (overlay, l.root);
    EXPECT_FALSE (l.digestLaidOut);
    EXPECT_EQ (l.splash, R (0, 0, 1056, 984));
}

// 1584 / 1.5 = 1056 and 1476 / 1.5 = 984, so the root equals that of the default window while the
// splash keeps the real pixels.
TEST (EditorLayout, ScaledWindowLaysOutRootInUnscaledUnitsAndTheSplashInPixels)
{
    const auto l = layoutEditor (1584, 1476, 1.5, {});
    EXPECT_EQ (l.root, R (0, 0, 1056, 984));
    EXPECT_EQ (l.roleSelector, R (0, 912, 1056, 44));
    EXPECT_EQ (l.splash, R (0, 0, 1584, 1476));
}

TEST (EditorLayout, ShortOrNarrowWindowsGiveTheHeaderFirstAndNothingNegative)
{
    struct Case
    {
        int w, h;
        R header, footer, roleSelector, activeBody, bodies;
    };
    // At height 70 the header takes 52, the footer the remaining 18, and nothing is left for the
    // rest. At 134 the body is only 10 high, less than the inset of 24, so the bodies stop at its
    // bottom edge, 62. At 168 the body's 44 is just the two insets, 24 + 20, giving height 0 at
    // 76. A width of 30 cannot hold two insets of 24, so the bodies get width 0.
    const Case cases[] = {
        { 1056, 40, R (0, 0, 1056, 40), R (0, 40, 1056, 0), R (0, 40, 1056, 0), R (0, 40, 1056, 0),
          R (24, 40, 1008, 0) },
        { 1056, 70, R (0, 0, 1056, 52), R (0, 52, 1056, 18), R (0, 52, 1056, 0), R (0, 52, 1056, 0),
          R (24, 52, 1008, 0) },
        { 1056, 134, R (0, 0, 1056, 52), R (0, 106, 1056, 28), R (0, 62, 1056, 44), R (0, 52, 1056, 10),
          R (24, 62, 1008, 0) },
        { 1056, 168, R (0, 0, 1056, 52), R (0, 140, 1056, 28), R (0, 96, 1056, 44), R (0, 52, 1056, 44),
          R (24, 76, 1008, 0) },
        { 30, 984, R (0, 0, 30, 52), R (0, 956, 30, 28), R (0, 912, 30, 44), R (0, 52, 30, 860), R (24, 76, 0, 816) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + "x" + juce::String (c.h));
        const auto l = layoutEditor (c.w, c.h, 1.0, {});
        EXPECT_EQ (l.header, c.header);
        EXPECT_EQ (l.footer, c.footer);
        EXPECT_EQ (l.roleSelector, c.roleSelector);
        EXPECT_EQ (l.activeBody, c.activeBody);
        EXPECT_EQ (l.sessionStartBody, c.bodies);
        for (const auto& r : { l.header, l.footer, l.roleSelector, l.activeBody, l.sessionStartBody })
            EXPECT_TRUE (r.getWidth() >= 0 && r.getHeight() >= 0);
    }
}

TEST (EditorLayout, CollapsedWindowOrUnusableScaleIsHandled)
{
    EXPECT_FALSE (layoutEditor (0, 984, 1.0, {}).valid);
    EXPECT_FALSE (layoutEditor (1056, -5, 1.0, {}).valid);
    // A scale that is zero, negative or not finite is treated as 1.
    for (double bad : { 0.0, -1.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
        EXPECT_EQ (layoutEditor (1056, 984, bad, {}).root, R (0, 0, 1056, 984));
}

TEST (EditorLayout, DigestPanelFollowsThePlaylistsRightEdgeOnlyWhileShown)
{
    DigestPlacement digest { true, R (0, 0, 1056, 500), 3 };
    auto l = layoutEditor (1056, 984, 1.0, digest);
    ASSERT_TRUE (l.digestLaidOut);
    // The panel is 320 wide and ends 12 short of the playlist's right edge, hence 1056 - 332. It
    // starts 36 below the playlist's top, with the header's 52 added because the playlist is given
    // in body coordinates. Three rows of 26 plus 40 make it 118 high.
    EXPECT_EQ (l.digestPanel, R (1056 - 332, 52 + 36, 320, 26 * 3 + 40));

    // The window is made wider than the playlist here: the panel must end at 698, from the
    // playlist, and not at 1288, from the window.
    digest.playlistInBody = R (10, 20, 700, 500);
    l = layoutEditor (1300, 984, 1.0, digest);
    EXPECT_EQ (l.digestPanel.getRight(), 10 + 700 - 12);
    EXPECT_EQ (l.digestPanel.getY(), 52 + 20 + 36);

    digest.visible = false;
    EXPECT_FALSE (layoutEditor (1056, 984, 1.0, digest).digestLaidOut);
}

TEST (EditorSize, OpeningSizeAndMinimumFollowTheScaleAndTheSavedSize)
{
    struct Case
    {
        double scale;
        int savedW, savedH;
        WindowSize open, minimum;
    };
    // The default 1056x984 and the minimum 480x600 are multiplied by the scale, while a saved side
    // is taken as it is and held between the minimum and 8192. At scale 1.5 a saved 500x1000
    // becomes 720x1000: the width is raised to 480 * 1.5, the height stands. The two sides are
    // judged separately, so one can be saved and the other default.
    const Case cases[] = {
        { 1.0, 0, 0, { 1056, 984 }, { 480, 600 } },
        { 1.5, 0, 0, { 1584, 1476 }, { 720, 900 } },
        { 1.0, 300, 10000, { 480, 8192 }, { 480, 600 } },
        { 1.0, -20, -1, { 1056, 984 }, { 480, 600 } },
        { 1.0, 800, 700, { 800, 700 }, { 480, 600 } },
        { 1.5, 500, 1000, { 720, 1000 }, { 720, 900 } },
        { 1.75, std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), { 8192, 1722 }, { 840, 1050 } },
        { 0.75, 0, 1, { 792, 450 }, { 360, 450 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.scale) + " " + juce::String (c.savedW) + "x" + juce::String (c.savedH));
        EXPECT_EQ (initialSize (c.scale, c.savedW, c.savedH), c.open);
        EXPECT_EQ (minimumSize (c.scale), c.minimum);
    }
    EXPECT_TRUE (isUnitScale (1.0));
    EXPECT_TRUE (isUnitScale (1.0 + 1e-17));
    EXPECT_FALSE (isUnitScale (1.05));
}

TEST (EditorSize, TheDefaultSizeYieldsToASmallScreenAndASavedSizeDoesNot)
{
    struct Case
    {
        double scale;
        int savedW, savedH, screenW, screenH;
        WindowSize open;
    };
    // A default size leaves 16 of the screen's width and 96 of its height free, and the minimum
    // wins over that. On 1366x768 the height becomes 768 - 96 = 672; on 1024x600 it would be 504,
    // so the minimum of 600 applies. 1080 - 96 is exactly 984, which is why the full default still
    // fits there.
    const Case cases[] = {
        { 1.0, 0, 0, 0, 0, { 1056, 984 } },          // no screen known
        { 1.0, 0, 0, 1920, 1080, { 1056, 984 } },    // room for the window and a host's frame
        { 1.0, 0, 0, 1366, 768, { 1056, 672 } },     // a laptop
        { 1.0, 0, 0, 1024, 600, { 1008, 600 } },     // never below the minimum
        { 1.0, 900, 700, 1366, 768, { 900, 700 } },  // the user's choice
        { 1.0, 0, 2000, 1366, 768, { 1056, 2000 } }, // even one side of it
        { 1.5, 0, 0, 1366, 768, { 1350, 900 } },     // the minimum scales
        { 1.0, 0, 0, 400, 300, { 480, 600 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.scale) + " saved " + juce::String (c.savedW) + "x" + juce::String (c.savedH) +
                      " screen " + juce::String (c.screenW) + "x" + juce::String (c.screenH));
        EXPECT_EQ (openingSize (c.scale, c.savedW, c.savedH, c.screenW, c.screenH), c.open);
    }
}
} // namespace
} // namespace kestrove::rewrite::editor
