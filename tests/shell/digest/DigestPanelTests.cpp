// The "SINCE YOU LEFT" card: rows and their hit boundaries, hover, the close button, long texts and painting.

#include "shell/RegionTestSupport.h"
#include "shell/digest/DigestPanel.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{

// Both callbacks capture this, so a rig has to stay where it was built; a copy's panel would still
// report to the first rig.
struct DigestRig
{
    shell::DigestPanel panel;
    std::vector<shell::digest::DigestLine> clicked;
    int dismissed = 0;

    explicit DigestRig (int rows)
    {
        // The values differ from row to row so that a mixed-up line shows: row 1 has slot 2 and
        // runs from beat 1 to beat 5.
        for (int i = 0; i < rows; ++i)
            panel.lines.push_back ({ i + 1, i, "Row " + juce::String (i), (float) i, (float) i + 4.0f });
        panel.setSize (shell::DigestPanel::kWidth, shell::DigestPanel::heightFor (rows));
        panel.onLineClicked = [this] (const shell::digest::DigestLine& l) { clicked.push_back (l); };
        panel.onDismiss = [this] { ++dismissed; };
    }

    void press (int x, int y) { panel.mouseDown (mouseAt (panel, (float) x, (float) y)); }
};

TEST (DigestPanel, RowsAreTwentySixHighFromThirtyAndHandTheLineBackUnchanged)
{
    DigestRig rig (3);
    // 30 for the heading, 26 for each row and 10 below the last one.
    EXPECT_EQ (rig.panel.getHeight(), 26 * 3 + 40);
    struct Case
    {
        int y;
        int row;
    };
    // The row is (y - 30) / 26: 55 gives 25 / 26 = 0, 56 gives 1 and 107 gives 77 / 26 = 2, while
    // 108 is the first y past the third row. The heading needs its own check, since integer
    // division would turn 29 into row 0 as well.
    for (const auto& c :
         { Case { 29, -1 }, Case { 30, 0 }, Case { 55, 0 }, Case { 56, 1 }, Case { 107, 2 }, Case { 108, -1 } })
        EXPECT_EQ (rig.panel.rowAt ({ 100, c.y }), c.row) << c.y;

    rig.press (100, 55);
    rig.press (100, 56);
    rig.press (100, 10); // heading: nothing
    ASSERT_EQ (rig.clicked.size(), 2u);
    EXPECT_EQ (rig.clicked[0].slot, 1);
    EXPECT_EQ (rig.clicked[1].text, "Row 1");
    EXPECT_FLOAT_EQ (rig.clicked[1].endBeat, 5.0f);

    rig.panel.resized();
    EXPECT_EQ (rig.panel.closeButton.getBounds(), juce::Rectangle<int> (290, 2, 26, 26));
    rig.panel.closeButton.onClick();
    EXPECT_EQ (rig.dismissed, 1);
}

TEST (DigestPanel, EmptyPanelTakesNoRowPressesAndLeavingClearsTheHover)
{
    DigestRig empty (0);
    // At y 35 a filled panel has its first row, so only the row count can refuse this press.
    empty.press (100, 35);
    EXPECT_TRUE (empty.clicked.empty());

    DigestRig rig (2);
    // (60 - 30) / 26 is row 1. Leaving has to reset the index to -1, the value that rowAt also
    // uses for no row.
    rig.panel.mouseMove (mouseAt (rig.panel, 50.0f, 60.0f));
    EXPECT_EQ (rig.panel.hoveredIndex, 1);
    rig.panel.mouseExit (mouseAt (rig.panel, 400.0f, 60.0f));
    EXPECT_EQ (rig.panel.hoveredIndex, -1);
}

TEST (DigestPanel, PaintsTheCardDotsInLaneColoursAndEllipsisesLongRows)
{
    DigestRig rig (2);
    // Without tokens the panel has no colours and paints nothing at all.
    EXPECT_TRUE (isFullyTransparent (snapshot (rig.panel)));
    rig.panel.lines[1].colourIndex = 40; // limited to lane11
    rig.panel.lines[1].text = juce::String::repeatedString ("very long digest text ", 10);
    rig.panel.applyTokens (&t);
    rig.panel.resized();
    const auto image = snapshotOver (rig.panel, juce::Colours::black);
    // The dots are 8 high in rows of 26, so (26 - 8) / 2 = 9 centres them below the row tops at 30
    // and 56.
    EXPECT_TRUE (anyPixelNear (image, { 14, 30 + 9, 8, 8 }, t.lane0, 8));
    EXPECT_TRUE (anyPixelNear (image, { 14, 56 + 9, 8, 8 }, t.lane11, 8));
    // The long row stops before the card's right margin.
    EXPECT_FALSE (anyPixelNear (image, { shell::DigestPanel::kWidth - 13, 56, 12, 26 }, t.textMuted, 30));
    // Finding text further left shows that the row was drawn, so the empty margin above is no
    // accident.
    EXPECT_TRUE (anyPixelNear (image, { 30, 56, 200, 26 }, t.textMuted, 60));
}
} // namespace
