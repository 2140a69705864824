// The diagnostics drawer: the figures as its tiles word them, the peer links by route, the footer's counters
// and mode, where the boxes go, and a press outside the panel asking to close.

#include "shell/RegionTestSupport.h"
#include "shell/diagnostics/DiagnosticsDrawer.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using Drawer = shell::DiagnosticsDrawer;
// The middle dot lies outside ASCII, so its UTF-8 bytes go through fromUTF8; the plain constructor
// from a char pointer expects ASCII.
const juce::String dot = juce::String::fromUTF8 (" \xc2\xb7 ");

TEST (DiagnosticsDrawer, TilesLinksAndCountersWordTheFigures)
{
    // With no figures the tiles still exist and keep their labels, and only their notes say that
    // nothing has arrived. The counters line shrinks to a dash.
    const auto waiting = Drawer::tilesFor (std::nullopt);
    EXPECT_EQ (waiting[3].label, juce::String::fromUTF8 ("NETWORK \xe2\x86\x91"));
    for (const auto& tile : waiting)
        EXPECT_EQ (tile.note, "Waiting for audio");
    EXPECT_EQ (Drawer::countersLine (std::nullopt), "-");
    EXPECT_EQ (Drawer::modeText (std::nullopt), "Send on");

    shell::DiagnosticsFigures f;
    // 96000 samples read as 2.0s, so the tile counts 48000 to the second when the figures set no
    // rate.
    f.capturedSamples = 96000;
    f.dropped = 3;
    // This is 1.5 * 1024 * 1024, so the tile's MB are binary ones.
    f.cacheBytes = 1572864;
    f.cacheChunks = 12;
    f.playing = true;
    f.tempoBpm = 128.0;
    f.positionPpq = 17.25;
    f.sendOn = false;
    const auto tiles = Drawer::tilesFor (f);
    EXPECT_EQ (tiles[0].value, "96000");
    EXPECT_EQ (tiles[0].note, "2.0s" + dot + "3 dropped");
    EXPECT_EQ (tiles[2].value, "1.5 MB");
    EXPECT_EQ (tiles[3].value, "PLAYING");
    EXPECT_EQ (tiles[3].note, "128.0 BPM");
    EXPECT_EQ (tiles[4].value, "17.25");
    EXPECT_EQ (Drawer::modeText (f), "Receiver mode");
    // One byte beyond minus 1.5 MB: a negative size keeps its sign and its unit, and one decimal
    // rounds the extra byte away.
    f.cacheBytes = -1572865;
    EXPECT_EQ (Drawer::tilesFor (f)[2].value, "-1.5 MB");

    struct Case
    {
        std::uint32_t route;
        juce::String text;
        bool relay;
    };
    // Routes 2 and 3 share a text, and only 4 counts as a relay. Route 5 lies past the known
    // values and falls back to the ellipsis that 0 shows.
    const Case routes[] = { { 0, juce::String::fromUTF8 ("\xe2\x80\xa6"), false },
                            { 1, "LAN", false },
                            { 2, "DIRECT", false },
                            { 3, "DIRECT", false },
                            { 4, "RELAY", true },
                            { 5, juce::String::fromUTF8 ("\xe2\x80\xa6"), false } };
    for (const auto& c : routes)
    {
        shell::DiagnosticsFigures one;
        // Peer links are indexed from zero and slots shown from one, so index 2 comes out as slot
        // 3. The untouched entries give no link, which the size check relies on.
        one.peerLinks[2] = { true, c.route };
        const auto links = Drawer::linksFor (one);
        ASSERT_EQ (links.size(), 1u);
        EXPECT_EQ (links[0].slot, 3);
        EXPECT_EQ (links[0].route, c.text) << c.route;
        EXPECT_EQ (links[0].relay, c.relay) << c.route;
    }
    EXPECT_EQ (Drawer::linksBoxHeight (3), 92);
    // A box without links does not collapse; it still takes 56.
    EXPECT_EQ (Drawer::linksBoxHeight (0), 56);

    shell::DiagnosticsFigures health;
    health.nanScrubbed = 4;
    health.silentGated = 2;
    health.prepareFailures = 1;
    // The two not-persisted counts are added for the footer: 1 + 2 gives 3 takes.
    health.notPersistedA = 1;
    health.notPersistedB = 2;
    EXPECT_EQ (Drawer::countersLine (health), "NaN scrubbed: 4" + dot + "silent gated: 2" + dot +
                                                  "prepare failures: 1" + dot + "NOT PERSISTED: 3 take(s)");
    // An unavailable codec takes the place of the prepare failures in the line, although that
    // count is still 1.
    health.captureCodecAvailable = false;
    EXPECT_EQ (Drawer::countersLine (health), "NaN scrubbed: 4" + dot + "silent gated: 2" + dot +
                                                  "capture: OFF (codec unavailable)" + dot +
                                                  "NOT PERSISTED: 3 take(s)");
}

TEST (DiagnosticsDrawer, APressOutsideThePanelAsksToCloseAndReadsAreFreshPerPaint)
{
    Drawer drawer;
    drawer.setBounds (0, 0, 1000, 700);
    drawer.applyTokens (&probeTokens());
    // The panel takes 80 percent of each side and is centred: 1000 by 700 leaves margins of 100
    // and 70. The hide button ends 24 inside its right edge, 900 - 24 = 876.
    EXPECT_EQ (drawer.panel(), juce::Rectangle<int> (100, 70, 800, 560));
    EXPECT_EQ (drawer.hideButton.getRight(), 876);
    int closes = 0, reads = 0;
    drawer.onClose = [&] { ++closes; };
    drawer.readFigures = [&]
    {
        ++reads;
        return std::optional<shell::DiagnosticsFigures> {};
    };

    const auto press = [&] (juce::Point<float> at)
    {
        // The drawer is both the event's component and its originator, so the position is read in
        // the drawer's own coordinates.
        drawer.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at, {}, 1.0f, 0.0f, 0.0f,
                                            0.0f, 0.0f, &drawer, &drawer, juce::Time::getCurrentTime(), at,
                                            juce::Time::getCurrentTime(), 1, false));
    };
    press ({ 500.0f, 300.0f });
    EXPECT_EQ (closes, 0);
    // The panel spans x from 100 to 900, so 50 falls to its left while 500 was inside.
    press ({ 50.0f, 300.0f });
    EXPECT_EQ (closes, 1);
    drawer.hideButton.onClick();
    EXPECT_EQ (closes, 2);

    juce::Image image (juce::Image::ARGB, 1000, 700, true);
    {
        juce::Graphics g (image);
        drawer.paint (g);
    }
    {
        juce::Graphics g (image);
        drawer.paint (g);
    }
    // Exactly one read for each of the two paints: the second does not reuse the first's figures,
    // and neither layout nor presses read any.
    EXPECT_EQ (reads, 2);
    EXPECT_TRUE (anyPixelNear (image, { 124, 150, 242, 84 }, probeTokens().surface1, 2));
}
} // namespace
} // namespace kestrove::rewrite::testing
