// The footer bar: info items by width, separators and the drawing limit, the chips and their callbacks, the mix
// badge, hover and click priority, and the build stamp.

#include "shell/RegionTestSupport.h"
#include "shell/footer/BuildStamp.h"
#include "shell/footer/FooterRegion.h"
#include "widgets/WidgetStyle.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
using Area = shell::FooterRegion::Area;

// A footer 28 px high with tokens applied. Callbacks start unset, so a test sees only the chips it
// asks for. Those set by setAllCallbacks add a word to raised, which makes the order of clicks
// comparable as one string.
struct FooterRig
{
    shell::FooterRegion footer;
    juce::StringArray raised;

    explicit FooterRig (int width = 1200)
    {
        footer.setSize (width, 28);
        footer.applyTokens (&t);
    }

    void setAllCallbacks()
    {
        footer.onInfoClick = [this] { raised.add ("info"); };
        footer.onChatClick = [this] { raised.add ("chat"); };
        footer.onFriendsClick = [this] { raised.add ("friends"); };
        footer.onUpdatesClick = [this] { raised.add ("updates"); };
        footer.onSessionsClick = [this] { raised.add ("sessions"); };
        footer.onMixBadgeClick = [this] { raised.add ("badge"); };
        // Updates and sessions need a flag besides their callback, and the badge reacts to clicks
        // only with its own flag. Chat and friends need the callback alone.
        footer.updatesShown = footer.sessionsShown = footer.mixBadgeClickable = true;
    }

    // The footer acts on the mouse going down, so no release is sent.
    void press (juce::Point<int> p) { footer.mouseDown (mouseAt (footer, (float) p.x, (float) p.y)); }

    juce::Image paint() { return snapshotOver (footer, juce::Colours::black); }
};

// Measures with the footer's own font and rounding, so expected positions hold whatever font the
// machine provides.
int textWidth (const juce::String& text)
{
    return widgets::textWidthCeil (shell::FooterRegion::monoFont11(), text);
}

TEST (FooterRegion, BuildStampIsTheCommitTimeInTheFixedFormat)
{
    const auto stamp = shell::buildStamp();
    EXPECT_NE (stamp, "Sep 10 2026 04:18:29 UTC");
    // A build without a readable commit has no time to check, so the format checks are skipped
    // rather than failed.
    if (stamp == "unknown")
        GTEST_SKIP() << "built without a commit to read";
    const juce::StringArray months {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"
    };
    // Two spaces in a row would give an empty token. A day padded with a space instead of a zero
    // would therefore make six parts and fail the count.
    const auto parts = juce::StringArray::fromTokens (stamp, " ", "");
    ASSERT_EQ (parts.size(), 5) << stamp;
    EXPECT_TRUE (months.contains (parts[0])) << stamp;
    EXPECT_EQ (parts[1].length(), 2);
    EXPECT_EQ (parts[2].length(), 4);
    EXPECT_EQ (parts[3].length(), 8);
    EXPECT_EQ (parts[4], "UTC");
}

TEST (FooterRegion, InfoItemsByWidth)
{
    const auto stamp = "[rtc] built " + shell::buildStamp();
    struct Case
    {
        int width;
        juce::StringArray items;
    };
    // Each pair of widths straddles a threshold: the version appears from 500 px and the build
    // stamp from 780 px.
    const Case cases[] = {
        { 499, { "Orbanvale", "2 peers" } },
        { 500, { "Orbanvale", "v0.99.12", "2 peers" } },
        { 779, { "Orbanvale", "v0.99.12", "2 peers" } },
        { 780, { "Orbanvale", "v0.99.12", "2 peers", stamp } },
    };
    for (const auto& c : cases)
    {
        FooterRig rig (c.width);
        rig.footer.statusText = "2 peers";
        EXPECT_EQ (rig.footer.infoItems(), c.items) << c.width;
    }
}

TEST (FooterRegion, DrawingStopsAtTheFirstItemCrossingTheLimitWithSeparatorsAfterEach)
{
    // 780 px is the narrowest width that still includes the build stamp, so leaving it out here is
    // the work of the drawing limit and not of the width rule.
    FooterRig rig (780);
    auto& f = rig.footer;
    f.statusText = juce::String::repeatedString ("s", 90);
    f.warningText = "WWW";
    const auto drawn = f.drawnInfoItems();
    // The limit is 12 px left of the badge; the long status crosses it, so the short warning is not drawn either.
    ASSERT_EQ (drawn.size(), 2u);
    EXPECT_EQ (drawn[0].first, "Orbanvale");
    EXPECT_EQ (drawn[0].second, 20);
    EXPECT_EQ (drawn[1].first, "v0.99.12");
    // The step of 25 is a 12 px gap, the 1 px separator and another 12 px gap.
    EXPECT_EQ (drawn[1].second, 20 + textWidth ("Orbanvale") + 25);

    const auto image = rig.paint();
    for (const auto& [item, x] : drawn)
    {
        // The separator stands 12 px after the text. Being 14 px tall in a 28 px bar it covers y 7
        // to 20, so y = 14 hits it and y = 6 is plain bar.
        const int sep = x + textWidth (item) + 12;
        EXPECT_TRUE (coloursNear (image.getPixelAt (sep, 14), t.surface4)) << item;
        EXPECT_TRUE (coloursNear (image.getPixelAt (sep, 6), t.surface1)) << item; // 14 px tall, centred
    }
    // Looks for the warning colour from x = 200 up to the badge, to show that the warning was left
    // out of the painting as well as out of the list.
    EXPECT_FALSE (anyPixelNear (image, { 200, 2, f.mixBadge.getX() - 200, 24 }, t.warning, 4));

    // With room, the status is drawn in info (thin glyphs never cover a whole pixel: loose tolerance) and the warning
    // in warning; a status equal to the warning is drawn in warning.
    FooterRig wide (1400);
    wide.footer.statusText = "HHHH";
    wide.footer.warningText = "WWW";
    // Items 0 and 1 are the name and the version, so the status is item 2 and the warning item 3.
    auto items = wide.footer.drawnInfoItems();
    ASSERT_GE (items.size(), 4u);
    const auto wideImage = wide.paint();
    EXPECT_TRUE (anyPixelNear (wideImage, { items[2].second, 0, textWidth ("HHHH"), 28 }, t.info, 20));
    EXPECT_TRUE (anyPixelNear (wideImage, { items[3].second, 0, textWidth ("WWW"), 28 }, t.warning, 20));
    wide.footer.statusText = "WWW";
    items = wide.footer.drawnInfoItems();
    EXPECT_TRUE (anyPixelNear (wide.paint(), { items[2].second, 0, textWidth ("WWW"), 28 }, t.warning, 20));
}

TEST (FooterRegion, ChipsRightToLeftOnlyWithTheirCallbacks)
{
    FooterRig rig;
    auto& f = rig.footer;
    f.resized();
    EXPECT_TRUE (f.chatChip().isEmpty());
    EXPECT_TRUE (f.friendsChip().isEmpty());

    // The badge takes its ideal width plus 32 px and stands 16 px from the right edge, hence 48.
    // The last 12 px are the gap before the first chip.
    const int anchor = 1200 - f.mixBadge.getIdealWidth() - 48 - 12;
    f.onFriendsClick = [] {};
    // Alone, the friends chip takes the rightmost place. A chip is its text plus 12 px wide, and
    // 22 px high at y = 3, which centres it in the bar.
    EXPECT_EQ (f.friendsChip(),
               juce::Rectangle<int> (anchor - textWidth ("Friends") - 12, 3, textWidth ("Friends") + 12, 22));
    f.onChatClick = [] {};
    f.chatCount = 3;
    EXPECT_EQ (f.chatLabel(), "Chat (3)");
    // Chat now takes that place, and friends moves to its left.
    EXPECT_EQ (f.chatChip(),
               juce::Rectangle<int> (anchor - textWidth ("Chat (3)") - 12, 3, textWidth ("Chat (3)") + 12, 22));
    EXPECT_EQ (f.friendsChip().getRight(), f.chatChip().getX() - 12);
    // A count below zero is treated like none, so no brackets appear.
    f.chatCount = -2;
    EXPECT_EQ (f.chatLabel(), "Chat");
    f.friendsCount = 4;
    EXPECT_EQ (f.friendsLabel(), "Friends (4)");

    f.updatesShown = true; // without its callback: no chip
    EXPECT_TRUE (f.updatesChip().isEmpty());
    f.onUpdatesClick = [] {};
    f.onSessionsClick = [] {};
    EXPECT_FALSE (f.updatesChip().isEmpty());
    EXPECT_TRUE (f.sessionsChip().isEmpty()); // its flag is still off
    f.sessionsShown = true;
    EXPECT_EQ (f.sessionsChip().getRight(), f.updatesChip().getX() - 12);

    f.chatCount = 3;
    f.friendsCount = 0;
    const auto image = rig.paint();
    // Chat has a count of 3 and is drawn in accent, while friends with 0 is not. Updates is in
    // accent without any count. Reducing each area by 3 px keeps the chip borders out of the
    // search.
    EXPECT_TRUE (anyPixelNear (image, f.chatChip().reduced (3), t.accent, 4));
    EXPECT_FALSE (anyPixelNear (image, f.friendsChip().reduced (3), t.accent, 4));
    EXPECT_TRUE (anyPixelNear (image, f.updatesChip().reduced (3), t.accent, 4));
    EXPECT_TRUE (coloursNear (image.getPixelAt (f.chatChip().getX(), f.chatChip().getCentreY()), t.surface4));
}

TEST (FooterRegion, BadgeTextsAndPlace)
{
    FooterRig rig;
    auto& f = rig.footer;
    EXPECT_EQ (f.mixBadge.getText(), utf8 ("DRY \xc2\xb7 NO PEERS"));
    f.mixBadge.setHasPeers (true);
    EXPECT_EQ (f.mixBadge.getText(), "MIX LIVE");
    // Peers are still present, so a monitor that is off decides the text over them.
    f.mixBadge.setMonitorOn (false);
    EXPECT_EQ (f.mixBadge.getText(), utf8 ("DRY \xc2\xb7 MONITOR OFF"));
    f.resized();
    const int a = f.mixBadge.getIdealWidth();
    // The badge fills the bar's full height and ends 16 px before its right edge.
    EXPECT_EQ (f.mixBadge.getBounds(), juce::Rectangle<int> (1200 - 16 - (a + 32), 0, a + 32, 28));
    // Both start as true, so the call itself has to clear them. The badge lets clicks through to
    // the footer, which decides by position what was hit.
    bool self = true, children = true;
    f.mixBadge.getInterceptsMouseClicks (self, children);
    EXPECT_FALSE (self);
    EXPECT_FALSE (children);
}

TEST (FooterRegion, ClickPriorityAndBadgeOnlyWhenClickable)
{
    FooterRig rig (560);
    auto& f = rig.footer;
    rig.setAllCallbacks();
    f.statusText = juce::String::repeatedString ("s", 80); // the info area now reaches under the chips
    f.resized();
    // Without this overlap the presses below would prove nothing about priority, because each
    // point would belong to one area only.
    ASSERT_TRUE (f.infoArea().intersects (f.sessionsChip()));
    const juce::Rectangle<int> chips[] = { f.sessionsChip(), f.updatesChip(), f.friendsChip(), f.chatChip(),
                                           f.mixBadge.getBounds() };
    for (const auto& r : chips)
        rig.press (r.getCentre());
    // x = 25 lies in the first info item, which starts at 20 and is clear of the chips.
    rig.press ({ 25, 14 });
    EXPECT_EQ (rig.raised.joinIntoString (" "), "sessions updates friends chat badge info");

    rig.raised.clear();
    f.mixBadgeClickable = false;
    // Only the badge is ruled out, because the point may then belong to another area.
    EXPECT_NE (f.areaAt (f.mixBadge.getBounds().getCentre()), Area::badge);
    f.mouseMove (mouseAt (f, (float) f.mixBadge.getBounds().getCentreX(), 14));
    EXPECT_FALSE (f.hoverBadge);
    f.mixBadgeClickable = true;
    f.mouseMove (mouseAt (f, (float) f.mixBadge.getBounds().getCentreX(), 14));
    EXPECT_TRUE (f.hoverBadge);
    f.mouseExit (mouseAt (f, 0, 0));
    EXPECT_FALSE (f.hoverBadge);
    // A press on an area whose callback is missing must do nothing.
    f.onInfoClick = nullptr;
    rig.press ({ 25, 14 });
    EXPECT_TRUE (rig.raised.isEmpty());
}

TEST (FooterRegion, PaintsNothingBeforeTokensThenTheBar)
{
    shell::FooterRegion bare;
    bare.setSize (800, 28);
    bare.resized();
    EXPECT_TRUE (isFullyTransparent (snapshot (bare)));
    FooterRig rig (800);
    const auto image = rig.paint();
    // The top row is a border line in surface4; the bar below it is surface1.
    EXPECT_TRUE (coloursNear (image.getPixelAt (400, 0), t.surface4));
    EXPECT_TRUE (coloursNear (image.getPixelAt (400, 27), t.surface1));
    EXPECT_TRUE (anyPixelNear (image, { 20, 0, textWidth ("Orbanvale"), 28 }, t.textFaint, 4));
}
} // namespace
