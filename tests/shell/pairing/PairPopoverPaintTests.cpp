// Painting of the pairing popover, probed with a theme whose tokens are all distinct: the backdrop, the card and
// its header, the code, the breathing status dot, the rejected-code frame, the slow-connect wording and the lists.

#include "shell/pairing/PairFixtures.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
// Positions for the rig's default 1000 by 700 window. Content starts 22 inside the card and the
// body 84 below its top, so cardX is 242 and cardB is 144. A change to the card's layout has to be
// repeated here.
constexpr int cardL = 220, cardT = 60, cardX = cardL + 22, cardB = cardT + 84;

// Works out the colour a translucent layer should leave over an opaque one. Comparisons with it
// allow a few steps per channel for rounding.
juce::Colour composite (juce::Colour base, juce::Colour top, float alpha)
{
    return base.overlaidWith (top.withAlpha (alpha));
}

TEST (PairPopoverPaint, NothingBeforeTokensThenBackdropCardAndHeader)
{
    // The state is set so that there would be a card to draw; the fully transparent image then
    // shows that a missing theme stops all painting, the backdrop included.
    PairRig bare (1000, 700, false);
    bare.pop.setState (1);
    EXPECT_TRUE (isFullyTransparent (snapshot (bare.pop)));

    PairRig rig;
    auto& p = rig.pop;
    p.setSessionCode ("quiet-azure-otter");
    p.setState (1);
    // White underneath makes the backdrop's transparency measurable: at 0.68 the red channel ends
    // near 255 * 0.32 + 4 * 0.68, about 84.
    const auto image = snapshotOver (p, juce::Colours::white);
    EXPECT_TRUE (
        coloursNear (image.getPixelAt (5, 5), composite (juce::Colours::white, juce::Colour (0xff04070a), 0.68f), 3));
    EXPECT_TRUE (coloursNear (image.getPixelAt (cardL + 10, cardT + 120), t.surface2, 2)); // card, left of the content
    EXPECT_TRUE (coloursNear (image.getPixelAt (cardL + 300, cardT + 63), t.surface4, 2)); // header rule
    EXPECT_TRUE (coloursNear (image.getPixelAt (cardL + 300, cardT + 300 - 6), t.surface2, 2)); // card bottom (H 300)
    // Text is searched for within an area instead of at one pixel, because glyph positions and
    // antialiasing depend on the font. Flat fills can be probed at a single point.
    EXPECT_TRUE (anyPixelNear (image, { cardL + 66, cardT + 12, 300, 20 }, t.textStrong, 4));   // title
    EXPECT_TRUE (anyPixelNear (image, { cardL + 66, cardT + 32, 400, 28 }, t.textFaint, 4));    // subtitle: muted text
    EXPECT_TRUE (anyPixelNear (image, { cardL + 40, cardB, 350, 60 }, t.accentStrong, 4));      // the code
    EXPECT_TRUE (coloursNear (image.getPixelAt (cardX + 3, cardB + 30), t.surface1, 2));        // code card
}

TEST (PairPopoverPaint, StatusDotBreathesWithThePulseAndTurnsRedWhenExpired)
{
    PairRig rig;
    auto& p = rig.pop;
    p.setSessionCode ("quiet-azure-otter");
    p.setState (1);
    const auto dot = juce::Point<int> (cardX + 19, cardT + 182);
    // The expected values fit 0.75 + 0.2 * sin(2 * pi * phase): the peak is at a quarter, the low
    // at three quarters and the middle at zero.
    const std::pair<float, float> phases[] = { { 0.25f, 0.95f }, { 0.75f, 0.55f }, { 0.0f, 0.75f } };
    for (const auto& [phase, alpha] : phases)
    {
        // Setting the phase by hand replaces the animation, so each snapshot shows a known moment.
        p.pulsePhase = phase;
        const auto image = snapshotOver (p, juce::Colours::black);
        EXPECT_TRUE (coloursNear (image.getPixelAt (dot.x, dot.y), composite (t.surface0, t.accent, alpha), 3))
            << phase;
    }

    p.setSessionCode ({});
    p.codeStatus = 1;
    // Two phases that gave 0.95 and 0.55 before now give the same 0.75, so an expired code's dot
    // holds still as well as turning red.
    for (float phase : { 0.25f, 0.75f })
    {
        p.pulsePhase = phase;
        const auto image = snapshotOver (p, juce::Colours::black);
        EXPECT_TRUE (coloursNear (image.getPixelAt (dot.x, dot.y), composite (t.surface0, t.danger, 0.75f), 3))
            << phase;
    }
}

// Compares state 2 with state 8 at the same pixels, so the difference comes from the rejection
// alone.
TEST (PairPopoverPaint, RejectedCodeFrameIsOutlinedInDanger)
{
    PairRig rig;
    auto& p = rig.pop;
    p.setState (2);
    auto image = snapshotOver (p, juce::Colours::black);
    // This pixel lies on the frame's left edge; the next one is 4 further in and shows the fill,
    // which tells the outline apart from the background.
    EXPECT_TRUE (coloursNear (image.getPixelAt (cardX, cardB + 20), t.surface5, 2));
    EXPECT_TRUE (coloursNear (image.getPixelAt (cardX + 4, cardB + 20), t.surface1, 2));
    p.setState (8);
    image = snapshotOver (p, juce::Colours::black);
    EXPECT_TRUE (coloursNear (image.getPixelAt (cardX, cardB + 20), composite (t.surface1, t.danger, 0.55f), 4));
    EXPECT_TRUE (anyPixelNear (image, { cardX + 12, cardT + 153, 14, 14 }, t.danger, 6)); // warning icon
    EXPECT_TRUE (coloursNear (image.getPixelAt (cardX + 200, cardT + 140), composite (t.surface2, t.danger, 0.1f), 3));
}

// Compares the whole image before and after the hint and gathers every differing pixel into one
// rectangle, so a change anywhere outside the allowed area fails the test.
TEST (PairPopoverPaint, SlowConnectChangesOnlyTheLowerTexts)
{
    PairRig rig;
    auto& p = rig.pop;
    p.setState (5);
    const auto before = snapshotOver (p, juce::Colours::black);
    // Runs the timer's callback directly, so the test does not have to wait for the slow-connect
    // delay.
    p.connectHintTimer().timerCallback();
    const auto after = snapshotOver (p, juce::Colours::black);
    juce::Rectangle<int> changed;
    for (int y = 0; y < before.getHeight(); ++y)
        for (int x = 0; x < before.getWidth(); ++x)
            if (before.getPixelAt (x, y) != after.getPixelAt (x, y))
                changed = changed.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : changed.getUnion ({ x, y, 1, 1 });
    // Without this stop, a callback that changed nothing could not be told apart from one that
    // changed the right area.
    ASSERT_FALSE (changed.isEmpty());
    // The allowed area spans the content's width from 176 to 264 in window coordinates, so the
    // header and everything above the lower texts must stay identical.
    EXPECT_TRUE (juce::Rectangle<int> (cardX, cardT + 116, 516, 88).contains (changed)) << changed.toString();
}

TEST (PairPopoverPaint, ListsDrawTheirCardsPillsAndHints)
{
    PairRig rig;
    auto& p = rig.pop;
    p.setPeerRows ({ peerRow ("Ana", 3, false, false, kPairNow - 120000, 0.4) });
    p.setState (3);
    auto image = snapshotOver (p, juce::Colours::black);
    // The list starts at 152 and its heading takes 24, which puts the first row at 60 + 152 + 24 =
    // 236.
    const int r = cardT + 152 + 24;
    EXPECT_TRUE (coloursNear (image.getPixelAt (cardX + 4, r + 26), t.surface1, 2));    // row card
    // The row was built with slot 3, which is also its colour index, hence the third lane's
    // colour. The wider tolerance allows for a blended avatar fill.
    EXPECT_TRUE (anyPixelNear (image, { cardX + 14, r + 14, 24, 24 }, t.lane3, 12));    // avatar in lane 3
    EXPECT_TRUE (anyPixelNear (image, { cardX + 380, r + 15, 124, 22 }, t.success, 6)); // the live pill's dot/text

    p.setPeerRows ({});
    image = snapshotOver (p, juce::Colours::black);
    EXPECT_TRUE (anyPixelNear (image, { cardX + 200, r + 10, 120, 32 }, t.textFaint, 4)); // "No peers connected."
    p.setState (1); // hosting without rows: no list
    image = snapshotOver (p, juce::Colours::black);
    // Probes the strip where hosting would put the list's heading, so an empty list must leave out
    // the heading too. Paired differs: it keeps the list and shows a line of text instead.
    EXPECT_FALSE (anyPixelNear (image, { cardX, cardT + 272, 516, 16 }, t.textFaint, 4)); // no "SESSION PEERS"

    // The chooser's LAN status dot: faint without peers, success with one.
    p.setState (0);
    image = snapshotOver (p, juce::Colours::black);
    EXPECT_TRUE (coloursNear (image.getPixelAt (cardX + 15, cardB + 19), t.textDim, 6));
    // The peer was last seen exactly at the cutoff, so it is fresh, and the dot's colour changes
    // at the same pixel.
    p.setLanPeers ({ lanPeer (0) }, kPairNow);
    image = snapshotOver (p, juce::Colours::black);
    EXPECT_TRUE (coloursNear (image.getPixelAt (cardX + 15, cardB + 19), t.success, 6));
}
} // namespace
