// One recent-session row: buttons by project, meta line colours, cloud chip, avatars, the cross under the mouse
// and the session id masked in streamer mode.

#include "engine/foundation/SessionCodes.h"
#include "shell/RegionTestSupport.h"
#include "shell/start/SessionStartBody.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
constexpr juce::int64 rowNow = 1800000000000;
using Row = shell::SessionStartBody::RecentRow;

// Builds the model through the real makeRecentRowVm, with "proj-a" as the open project, so the
// project argument alone decides which buttons a row gets. The entry was opened 60000 ms before
// rowNow, which keeps the time text the same on every run.
shell::sessions::RecentRowVm rowModel (bool inCloud, juce::int64 cached, const char* project = "",
                                       const char* label = "Friday jam", juce::StringArray peers = {})
{
    engine::RecentSessionEntry e;
    e.sessionId = "quiet-azure-otter";
    e.label = label;
    e.peers = peers;
    e.lastOpenedMs = rowNow - 60000;
    e.projectId = project;
    e.cachedBytes = cached;
    e.inCloud = inCloud;
    return shell::sessions::makeRecentRowVm (e, "proj-a", rowNow);
}

// Sizes the row before any test reads its button bounds or forgetArea, and applies the tokens so
// that it has colours to paint with.
std::unique_ptr<Row> makeRow (shell::sessions::RecentRowVm vm)
{
    auto row = std::make_unique<Row> (std::move (vm));
    row->setSize (700, 52);
    row->applyTokens (&t);
    return row;
}

// Painting over opaque black gives each pixel a definite colour, even where the row itself draws
// nothing.
juce::Image rowPaint (Row& row)
{
    return snapshotOver (row, juce::Colours::black);
}

TEST (RecentRow, ButtonsAndGeometry)
{
    auto here = makeRow (rowModel (false, 0, "proj-a"));
    EXPECT_EQ (here->resumeButton.getText(), "Resume");
    EXPECT_FALSE (here->referenceButton.isVisible());
    // In a 700 by 52 row the 18 px cross ends 14 px from the right edge (700 - 14 - 18 = 668) and
    // is centred vertically ((52 - 18) / 2 = 17).
    EXPECT_EQ (here->forgetArea, juce::Rectangle<int> (668, 17, 18, 18));
    // The button's width follows its text, so it is asked for here rather than fixed. Its right
    // edge stays at 660, 8 px left of the cross.
    const int iw = here->resumeButton.getIdealWidth();
    EXPECT_EQ (here->resumeButton.getBounds(), juce::Rectangle<int> (668 - iw - 8, 13, iw, 26));
    EXPECT_EQ (here->buttonEdge(), here->resumeButton.getX());

    // A row of another project gains a second button 6 px left of the first, and buttonEdge()
    // moves to it. The avatars are placed from that edge, so it has to be the left side of the
    // leftmost visible button.
    auto other = makeRow (rowModel (false, 0, "proj-b"));
    EXPECT_EQ (other->resumeButton.getText(), "Continue here");
    EXPECT_TRUE (other->referenceButton.isVisible());
    EXPECT_EQ (other->referenceButton.getText(), "Open as reference");
    EXPECT_EQ (other->referenceButton.getRight(), other->resumeButton.getX() - 6);
    EXPECT_EQ (other->buttonEdge(), other->referenceButton.getX());
}

TEST (RecentRow, MetaLineCloudChipAndAvatars)
{
    auto local = makeRow (rowModel (false, 2048, "", "Friday jam", { "Ana Lima", "Bo" }));
    auto image = rowPaint (*local);
    EXPECT_TRUE (coloursNear (image.getPixelAt (2, 2), t.surface2));
    EXPECT_TRUE (anyPixelNear (image, { 14, 9, 150, 16 }, t.accent, 4));   // title
    EXPECT_TRUE (anyPixelNear (image, { 14, 31, 7, 7 }, t.textFaint, 4));  // status dot
    EXPECT_TRUE (anyPixelNear (image, { 26, 27, 500, 15 }, t.success, 4)); // "2 KB cached"
    // Covers the full row height, so it rules out the chip, a warning dot and warning text for a
    // session that is not in the cloud.
    EXPECT_FALSE (anyPixelNear (image, { 14, 0, 500, 52 }, t.warning, 4));
    const int bx = local->buttonEdge();
    const auto& avatars = local->vm.avatars;
    ASSERT_EQ (avatars.size(), 2u);
    for (size_t i = 0; i < avatars.size(); ++i)
    {
        // Avatars are 18 px wide and step by 12, so neighbours overlap by 6. With two of them the
        // first starts at bx - 40 and the second at bx - 28, which leaves a 10 px gap before the
        // buttons.
        const int x = bx - 12 * 2 - 16 + 12 * (int) i;
        EXPECT_TRUE (anyPixelNear (image, { x, 17, 18, 18 }, t.lane (avatars[i].colourIndex), 4)) << i;
    }
    EXPECT_TRUE (coloursNear (image.getPixelAt (100, 51), t.surface4)); // divider unless last

    auto cloud = makeRow (rowModel (true, 0));
    image = rowPaint (*cloud);
    EXPECT_TRUE (cloud->vm.showCloudChip);
    EXPECT_TRUE (anyPixelNear (image, { 60, 9, 200, 14 }, t.warning, 4));   // the CLOUD chip
    EXPECT_TRUE (anyPixelNear (image, { 14, 31, 7, 7 }, t.warning, 4));     // status dot in warning
    EXPECT_TRUE (anyPixelNear (image, { 26, 27, 500, 15 }, t.warning, 4));  // "Opening it will download its files."
    EXPECT_FALSE (anyPixelNear (image, { 26, 27, 500, 15 }, t.success, 4)); // no size

    // The flag is changed on a finished row and takes effect at the next paint, with no new
    // layout. The bottom pixel line then shows the row background in place of the divider.
    cloud->isLast = true;
    EXPECT_TRUE (coloursNear (rowPaint (*cloud).getPixelAt (100, 51), t.surface2));

    // A row that never received tokens must paint nothing at all, so this one is built without
    // makeRow.
    shell::SessionStartBody::RecentRow bare (rowModel (false, 0));
    bare.setSize (700, 52);
    EXPECT_TRUE (isFullyTransparent (snapshot (bare)));
}

TEST (RecentRow, CrossOnlyWhileTheMouseIsOverTheRow)
{
    auto row = makeRow (rowModel (false, 0));
    DesktopDriver driver (*row);
    // Hover is driven by real mouse moves, which need a display, so without one the test is
    // skipped and does not fail.
    if (! driver.ready())
        GTEST_SKIP() << "no display";
    const auto cross = row->forgetArea;
    driver.move ({ 5, 5 });
    driver.move ({ 690, 50 }); // inside the row, away from the cross
    EXPECT_TRUE (row->showsCross());
    // Inside the row but off the cross, the cross is drawn faint. It turns strong only once the
    // pointer is on it, as checked further down.
    EXPECT_TRUE (anyPixelNear (rowPaint (*row), cross, t.textFaint, 4));
    driver.move (row->resumeButton.getBounds().getCentre().toFloat()); // over a child: still the row's hover
    EXPECT_TRUE (row->showsCross());
    driver.move (cross.getCentre().toFloat());
    EXPECT_TRUE (anyPixelNear (rowPaint (*row), cross, t.textStrong, 4));
    driver.move ({ -50, -50 });
    EXPECT_FALSE (row->showsCross());
    EXPECT_FALSE (anyPixelNear (rowPaint (*row), cross, t.textFaint, 4));
}

TEST (RecentRow, SessionIdIsMaskedInStreamerMode)
{
    // The session id is this instance's session code: streamer mode hides it here as in the header and tour.
    for (const char* label : { "Friday jam", "" })
    {
        auto row = makeRow (rowModel (false, 0, "", label));
        // Set after the row is built and laid out, so masking must happen when the id is asked for
        // or painted, not when the model is made.
        row->streamerMode = true;
        EXPECT_EQ (row->shownSessionId(), engine::maskSessionCode ("quiet-azure-otter"));
        const auto masked = rowPaint (*row);

        auto vm = rowModel (false, 0, "", label);
        vm.sessionId = engine::maskSessionCode ("quiet-azure-otter");
        // Without a label the title is the session id itself, so the reference row needs the
        // masked text there too. This is the case where masking the meta line alone would still
        // show the code.
        if (! vm.hasLabel)
            vm.title = vm.sessionId;
        // This row holds the masked text as its plain data. If the streamer row paints the same
        // pixels, the id has been replaced wherever it is drawn in the compared area.
        auto shown = makeRow (vm);
        const auto expected = rowPaint (*shown);
        // Every second line of the left 400 px is compared, and ASSERT stops at the first
        // difference instead of reporting thousands.
        for (int y = 0; y < 52; y += 2)
            for (int x = 0; x < 400; ++x)
                ASSERT_EQ (masked.getPixelAt (x, y), expected.getPixelAt (x, y)) << label << " " << x << "," << y;

        // Masking must leave the stored id untouched, so switching the mode off brings the full id
        // back.
        row->streamerMode = false;
        EXPECT_EQ (row->shownSessionId(), "quiet-azure-otter");
    }
}
} // namespace
