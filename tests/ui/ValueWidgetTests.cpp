// Value widgets and badges: slider and gain gestures, badge texts and width, ruler marks, tape flashes and
// cell clicks.

#include "ui/UiTestSupport.h"
#include "widgets/KSBeatRuler.h"
#include "widgets/KSCoverageFlashTape.h"
#include "widgets/KSGainSlider.h"
#include "widgets/KSMixBadge.h"
#include "widgets/KSSliderField.h"
#include "widgets/KSUsageBar.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kestrove::rewrite;
namespace ui = kestrove::rewrite::testing;

namespace
{
// The expected texts show that the zero text is chosen after rounding: 0.4 rounds to 0 and reads
// "Off", while 0.6 reads "1 ms". 12.5 reads "12 ms", so this half does not round up.
TEST (SliderField, ValueTextRoundsAndUsesTheZeroText)
{
    widgets::KSSliderField field;
    field.setRange (0.0f, 20.0f);
    field.setUnit ("ms");
    field.setZeroText ("Off");

    const struct
    {
        float value;
        const char* text;
    } cases[] = { { 0.0f, "Off" }, { 0.4f, "Off" }, { 0.6f, "1 ms" }, { 12.5f, "12 ms" }, { 20.0f, "20 ms" } };
    for (const auto& c : cases)
    {
        field.setValue (c.value);
        EXPECT_EQ (field.valueText (), c.text) << c.value;
    }

    // An empty zero text switches the substitution off, so 0.2 shows as a plain rounded 0 with its
    // unit.
    field.setZeroText ({});
    field.setValue (0.2f);
    EXPECT_EQ (field.valueText (), "0 ms");

    // Setting the value or the range keeps it inside the range.
    field.setValue (50.0f);
    EXPECT_EQ (field.getValue (), 20.0f);
    // Narrowing the range alone must pull the stored 20 down to 8, without another setValue.
    field.setRange (0.0f, 8.0f);
    EXPECT_EQ (field.getValue (), 8.0f);
    // NaN compares false with everything, so a plain min/max clamp could let it through. It has to
    // end up as a real number, here 0.
    field.setValue (std::nanf (""));
    EXPECT_EQ (field.getValue (), 0.0f);
}

// At 294 px wide, 94 px are kept off the track and 200 px map to the range 0 to 20. The handlers
// are called directly, so the callbacks have run by the time the vectors are compared.
TEST (SliderField, DragMapsXOverTheTrackAndCommitsOnRelease)
{
    widgets::KSSliderField field;
    field.setRange (0.0f, 20.0f);
    field.setBounds (0, 0, 294, 36); // track 200 px wide
    std::vector<float> changes, commits;
    field.onChange = [&] (float v) { changes.push_back (v); };
    field.onCommit = [&] (float v) { commits.push_back (v); };

    // The press already sets a value: 50 / 200 * 20 = 5. The drags to 400 and -5 leave the track
    // and clamp to 20 and 0.
    field.mouseDown (ui::mouseAt (field, 50, 10));
    field.mouseDrag (ui::mouseAt (field, 400, 10));
    field.mouseDrag (ui::mouseAt (field, -5, 10));
    field.mouseUp (ui::mouseAt (field, -5, 10));
    EXPECT_EQ (changes, (std::vector<float> { 5.0f, 20.0f, 0.0f }));
    // Three changes but one commit, carrying the value held at release. A listener can follow
    // onChange live and keep the costly work for onCommit.
    EXPECT_EQ (commits, (std::vector<float> { 0.0f }));

    // Narrower than 95 px the track counts as 1 px: any press at x >= 1 picks the maximum.
    field.setSize (94, 36);
    // 94 - 94 leaves no track, and the 1 px floor avoids a division by zero: 1 / 1 * 20 = 20.
    field.mouseDown (ui::mouseAt (field, 1, 10));
    EXPECT_EQ (field.getValue (), 20.0f);
    field.setSize (60, 36);
    // At 60 px the remainder is negative and the same floor applies, so half a pixel gives 0.5 / 1
    // * 20 = 10.
    field.mouseDown (ui::mouseAt (field, 0.5f, 10));
    EXPECT_EQ (field.getValue (), 10.0f);
}

// The gain track spans the full width, so x 25 of 100 gives 0.25, and -10 and 150 clamp to 0 and
// 1. These three values are exact in binary and can be compared with ==, unlike the default 0.7.
TEST (GainSlider, PressOutsideClampsAndReportsEachTime)
{
    widgets::KSGainSlider gain;
    gain.setBounds (0, 0, 100, 16);
    EXPECT_FLOAT_EQ (gain.getValue (), 0.7f);
    std::vector<float> changes;
    gain.onChange = [&] (float v) { changes.push_back (v); };

    gain.mouseDown (ui::mouseAt (gain, -10, 8));
    gain.mouseDrag (ui::mouseAt (gain, 150, 8));
    gain.mouseDrag (ui::mouseAt (gain, 25, 8));
    EXPECT_EQ (changes, (std::vector<float> { 0.0f, 1.0f, 0.25f }));

    // Values set from code are clamped like gestures but stay silent: the change count below is
    // still 3, so a caller can write a value back from onChange without a loop.
    gain.setValue (3.0f);
    gain.setLevel (-2.0f);
    EXPECT_EQ (gain.getValue (), 1.0f);
    EXPECT_EQ (gain.getLevel (), 0.0f);
    EXPECT_EQ (changes.size (), 3u);
}

TEST (GainSlider, FillUsesTheLaneColourOrTheAccent)
{
    const auto& t = tokens::tokensForTheme (tokens::ThemeId::mint);
    widgets::KSGainSlider gain;
    gain.setBounds (0, 0, 100, 15); // track 7 px high, centred
    gain.applyTokens (&t);
    gain.setValue (0.5f);
    // Row 7 is the middle of the track. At 0.5 the fill ends near x 50, so x 20 samples the fill
    // and x 80 the empty track.
    EXPECT_EQ (ui::snapshot (gain).getPixelAt (20, 7), t.accent);
    EXPECT_EQ (ui::snapshot (gain).getPixelAt (80, 7), t.surface0);
    // An explicit fill colour takes over from the accent at the next paint, without applying the
    // tokens again.
    gain.setFillColour (t.lane2);
    EXPECT_EQ (ui::snapshot (gain).getPixelAt (20, 7), t.lane2);
}

// Without peers the monitor state makes no difference, so both such rows expect the same text.
TEST (MixBadge, TextsIdealWidthAndHeight)
{
    widgets::KSMixBadge badge;
    const struct
    {
        bool hasPeers, monitorOn;
        const char* text;
    } cases[] = {
        { true, true, "MIX LIVE" },
        { true, false, "DRY \xc2\xb7 MONITOR OFF" },
        { false, true, "DRY \xc2\xb7 NO PEERS" },
        { false, false, "DRY \xc2\xb7 NO PEERS" },
    };
    for (const auto& c : cases)
    {
        badge.setHasPeers (c.hasPeers);
        badge.setMonitorOn (c.monitorOn);
        // The middle dot is two bytes in UTF-8, so the text has to be decoded explicitly; a
        // juce::String built straight from a char pointer expects ASCII.
        const auto expected = juce::String::fromUTF8 (c.text);
        EXPECT_EQ (badge.getText (), expected);
        // The text width is rounded up to a whole pixel before the fixed 40 px are added, so the
        // fraction is not lost. Measuring with the widget's font keeps the test valid if the font
        // changes.
        EXPECT_EQ (badge.getIdealWidth(),
                   (int) std::ceil (widgets::textBounds (widgets::badgeFont11(), expected).getWidth()) + 40);
    }

    // The badge still holds the text of the last case. Its 24 px height is centred in 40 px, which
    // gives y = 8, and x is centred by whole-pixel division.
    badge.setBounds (0, 0, 300, 40);
    const auto area = badge.badgeArea ();
    EXPECT_EQ (area.getHeight (), 24.0f);
    EXPECT_EQ (area.getY (), 8.0f);
    EXPECT_EQ (area.getX (), (float)((300 - badge.getIdealWidth ()) / 2));
}

TEST (MixBadge, LiveBadgePulsesUnlessMotionIsOff)
{
    const auto& t = tokens::tokensForTheme (tokens::ThemeId::tavorine);
    widgets::KSMixBadge badge;
    badge.setBounds (0, 0, 200, 40);
    badge.applyTokens (&t);
    badge.setHasPeers (true);
    badge.setMonitorOn (true);
    // The phase is set by hand, so the ring is at a known point of its pulse and no timer has to
    // run.
    badge.setPulsePhase (0.25f);

    const auto area = badge.badgeArea ();
    // The sample lies 3 px left of the badge box at mid height, where the box itself paints
    // nothing, so ink there comes from the pulse ring.
    const int ringX = (int)area.getX () - 3, ringY = (int)area.getCentreY ();
    EXPECT_GT (ui::snapshot (badge).getPixelAt (ringX, ringY).getAlpha (), 0);
    badge.setMotionOff (true);
    EXPECT_EQ (ui::snapshot (badge).getPixelAt (ringX, ringY).getAlpha (), 0);
}

// In the rows above 64 beats the interval is the smallest power of two that gives at most 8
// intervals: 1024 / 128 is exactly 8, while 1025 needs 256. Likewise 4097 / 512 is just over 8, so
// it moves on to 1024. Zero and negative lengths give 0, meaning no labels.
TEST (BeatRuler, LabelIntervalsTicksAndBarNumbers)
{
    using widgets::KSBeatRuler;
    const struct
    {
        float beats;
        juce::int64 interval;
    } intervals[] = { { 1, 4 },       { 16, 4 },     { 16.5f, 16 }, { 64, 16 },    { 200, 32 },
                      { 256, 32 },    { 1000, 128 }, { 1024, 128 }, { 2000, 256 }, { 1025, 256 },
                      { 4097, 1024 }, { 0, 0 },      { -5, 0 } };
    for (const auto& c : intervals)
        EXPECT_EQ (KSBeatRuler::labelInterval (c.beats), c.interval) << c.beats;

    auto texts = [] (float beats)
    {
        juce::StringArray out;
        for (const auto& label : KSBeatRuler::labels (beats))
            out.add (juce::String (label.beat) + ":" + label.text);
        return out.joinIntoString (" ");
    };
    // The end of the range gets no label: 16 beats stop at 12. Short rulers show beat numbers,
    // while at 200 beats the text is the bar, beat / 4 + 1, so beat 32 reads 9.
    EXPECT_EQ (texts (16), "0:0 4:4 8:8 12:12");
    EXPECT_EQ (texts (200), "0:1 32:9 64:17 96:25 128:33 160:41 192:49");
    EXPECT_EQ (texts (30.5f), "0:0 16:16");

    const auto ticks16 = KSBeatRuler::tickBeats (16);
    // Ticks, unlike labels, include both ends: 0 to 16 makes 17.
    ASSERT_EQ (ticks16.size (), 17u);
    EXPECT_EQ (ticks16.back (), 16);
    const auto ticks200 = KSBeatRuler::tickBeats (200);
    EXPECT_EQ (ticks200[1], 8);
    EXPECT_EQ (ticks200.back (), 200);
}

// These lengths could overflow an integer conversion, or make a loop by beats run almost forever.
// The counts must stay small, and the paint only has to finish; its image is not examined.
TEST (BeatRuler, AbsurdLengthsStayBounded)
{
    using widgets::KSBeatRuler;
    for (float beats : { 3.0e38f, std::numeric_limits<float>::infinity (), std::nanf (""), 1.0e-30f })
    {
        EXPECT_LE (KSBeatRuler::tickBeats (beats).size (), 80u) << beats;
        EXPECT_LE (KSBeatRuler::labels (beats).size (), 20u) << beats;
        widgets::KSBeatRuler ruler;
        ruler.setBounds (0, 0, 400, 24);
        ruler.applyTokens (&tokens::tokensForTheme (tokens::kDefaultTheme));
        ruler.setTotalBeats (beats);
        ui::snapshot (ruler);
    }
}

TEST (CoverageTape, FlashFadesOverHalfASecondAndTimerRunsOnlyWhenNeeded)
{
    widgets::KSCoverageFlashTape tape;
    tape.setBounds (0, 0, 200, 20);
    tape.setCells ({ true, false, true, true });
    tape.addFlash (2);
    tape.startTimer (50);

    // Ticks take absolute seconds. With no earlier tick to measure from, the age grows by 1 ms
    // whatever the time is, and strength is 1 - 2 * age.
    tape.tick (10.0); // first step is the minimum, 1 ms
    EXPECT_NEAR (tape.flashStrength (2), 1.0f - 2.0f * 0.001f, 1.0e-5f);
    // The age is now 0.001 + 0.25 = 0.251, so the strength is 0.498.
    tape.tick (10.25);
    EXPECT_NEAR (tape.flashStrength (2), 1.0f - 2.0f * 0.251f, 1.0e-4f);
    EXPECT_EQ (tape.flashStrength (1), 0.0f);
    // At age 0.451 the flash is still listed, at strength near 0.1; the next tick brings it to
    // 0.601, past the half second, and removes it.
    tape.tick (10.45);
    EXPECT_EQ (tape.getFlashes ().size (), 1u);
    tape.tick (10.6);
    EXPECT_TRUE (tape.getFlashes ().empty ());
    EXPECT_EQ (tape.flashStrength (2), 0.0f);

    // No flashes and motion on: the timer keeps running; motion off: the idle tick stops it.
    tape.tick (10.7);
    EXPECT_TRUE (tape.isTimerRunning ());
    tape.setMotionOff (true);
    tape.tick (10.8);
    EXPECT_FALSE (tape.isTimerRunning ());

    // A stopped timer starts again with the next flash, its first step measured from that moment.
    tape.setClock (+[] { return 99.0; });
    tape.addFlash (0);
    EXPECT_TRUE (tape.isTimerRunning ());
    tape.tick (99.0);
    EXPECT_NEAR (tape.flashStrength (0), 1.0f - 2.0f * 0.001f, 1.0e-5f);
}

namespace
{
// The clock is a plain function without captures, so the time it returns lives in this variable. A
// test must set it before each tick it drives.
double fakeSeconds = 0.0;
double fakeClock ()
{
    return fakeSeconds;
}
} // namespace

// An idle still tape (reduced motion, or the compact view) stops its timer; a cell that fills afterwards must
// still flash and fade away rather than stay lit for good.
TEST (CoverageTape, AFlashOnAStoppedTapeRestartsItsTimerAndFadesInHalfASecond)
{
    widgets::KSCoverageFlashTape tape;
    tape.setClock (&fakeClock);
    tape.setBounds (0, 0, 200, 20);
    tape.setCells ({ true, true, true });
    tape.setMotionOff (true);
    tape.startTimer (widgets::KSCoverageFlashTape::kTickMs);
    fakeSeconds = 100.0;
    // The callback is called by hand, so the test does not depend on a message loop or on real
    // time passing.
    tape.timerCallback ();
    ASSERT_FALSE (tape.isTimerRunning ());

    fakeSeconds = 200.0;
    tape.addFlash (1);
    EXPECT_TRUE (tape.isTimerRunning ());
    // Five steps of 50 ms bring the age to 0.25 and the strength to 0.5. Had the first step been
    // measured from the last tick at 100, it would have lasted 100 s and ended the flash at once.
    for (const double now : { 200.05, 200.1, 200.15, 200.2, 200.25 })
    {
        fakeSeconds = now;
        tape.timerCallback ();
    }
    EXPECT_NEAR (tape.flashStrength (1), 0.5f, 1.0e-3f);
    for (const double now : { 200.3, 200.35, 200.4, 200.45, 200.5 })
    {
        fakeSeconds = now;
        tape.timerCallback ();
    }
    EXPECT_TRUE (tape.getFlashes ().empty ());
    // Still and idle again: the next tick stops the timer.
    fakeSeconds = 200.55;
    tape.timerCallback ();
    EXPECT_FALSE (tape.isTimerRunning ());
}

TEST (CoverageTape, CellClicksUseThePitchAndCentre)
{
    widgets::KSCoverageFlashTape tape;
    std::vector<std::pair<int, juce::Point<int>>> clicks;
    tape.onCellClick = [&] (int cell, juce::Point<int> centre) { clicks.push_back ({ cell, centre }); };

    // 10 cells on 109 px: cells 10 px wide, pitch 11.
    tape.setBounds (0, 0, 109, 20);
    tape.mouseDown (ui::mouseAt (tape, 5, 5)); // no cells yet: nothing
    tape.setCells (std::vector<bool> (10, true));
    // Ten cells leave nine gaps of 1 px: (109 - 9) / 10 = 10.
    EXPECT_FLOAT_EQ (tape.cellWidth (), 10.0f);
    // The gap belongs to the cell on its left: 10.9 / 11 gives cell 0 and 11 gives cell 1.
    // Positions beyond either end go to the nearest cell. Cell 9 starts at 99, so its centre is
    // 104.
    for (float x : { 0.0f, 10.9f, 11.0f, 108.0f, 500.0f, -3.0f })
        tape.mouseDown (ui::mouseAt (tape, x, 5));
    const std::vector<std::pair<int, juce::Point<int>>> expected {
        { 0, { 5, 10 } }, { 0, { 5, 10 } }, { 1, { 16, 10 } }, { 9, { 104, 10 } }, { 9, { 104, 10 } }, { 0, { 5, 10 } },
    };
    EXPECT_EQ (clicks, expected);

    // Cells of 1 px or less: pitch 2, centre at +0.5.
    clicks.clear ();
    tape.setCells (std::vector<bool> (300, false));
    // 7 / 2 picks cell 3, whose centre 3 * 2 + 0.5 = 6.5 is cut to 6. Uncovered cells report
    // clicks too.
    tape.mouseDown (ui::mouseAt (tape, 7, 5));
    ASSERT_EQ (clicks.size (), 1u);
    EXPECT_EQ (clicks[0].first, 3);
    EXPECT_EQ (clicks[0].second, juce::Point<int> (6, 10));
}

TEST (CoverageTape, CoveredCellsAreTallAndUncoveredOnesAreStubs)
{
    const auto& t = tokens::tokensForTheme (tokens::ThemeId::studio);
    widgets::KSCoverageFlashTape tape;
    tape.setBounds (0, 0, 21, 20); // two cells of 10 px
    tape.applyTokens (&t);
    tape.setCells ({ true, false });
    // There are fewer levels than cells, so the second cell has to paint without one.
    tape.setLevels ({ 1.0f });
    const auto image = ui::snapshotOver (tape, juce::Colours::black);
    // The accent is translucent, so the expected colour is the blend over the same opaque black.
    EXPECT_EQ (image.getPixelAt (5, 4), juce::Colours::black.overlaidWith (t.accent.withAlpha (0.95f)));
    EXPECT_EQ (image.getPixelAt (16, 4), juce::Colours::black); // stub is 2 px high, centred
    EXPECT_NE (image.getPixelAt (16, 10), juce::Colours::black);
}

TEST (UsageBar, ClampsTheFraction)
{
    widgets::KSUsageBar bar;
    bar.setFraction (1.7f);
    EXPECT_EQ (bar.getFraction (), 1.0f);
    bar.setFraction (-1.0f);
    EXPECT_EQ (bar.getFraction (), 0.0f);
    bar.setFraction (std::nanf (""));
    EXPECT_EQ (bar.getFraction (), 0.0f);
}
} // namespace

namespace
{
// The first column holding any ink in the rows [top, bottom), or -1.
int firstInkColumn (const juce::Image& image, int top, int bottom, int fromX, int toX)
{
    // Columns form the outer loop, so the first hit is the leftmost one in any row. The alpha
    // threshold of 40 skips faint antialiased edges.
    for (int x = fromX; x < toX; ++x)
        for (int y = top; y < bottom; ++y)
            if (image.getPixelAt (x, y).getAlpha() > 40)
                return x;
    return -1;
}

TEST (BeatRuler, LabelsStartOnWholePixels)
{
    // 40 beats over 107 px: bar 5 (beat 16) sits at x 42.8, so its label box starts at 44.8 -> 44.
    widgets::KSBeatRuler ruler;
    ruler.setBounds (0, 0, 107, 24);
    ruler.setTotalBeats (40.0f);
    ruler.applyTokens (&tokens::tokensForTheme (tokens::kDefaultTheme));
    const auto image = ui::snapshot (ruler);

    // The reference draws the same glyph at the expected whole pixel. Only alpha is compared, so
    // its white need not match the ruler's label colour.
    juce::Image reference (juce::Image::ARGB, 107, 24, true);
    {
        juce::Graphics g (reference);
        g.setColour (juce::Colours::white);
        g.setFont (widgets::monoFont (9.0f));
        g.drawText ("5", juce::Rectangle<float> (44.0f, 12.0f, 30.0f, 10.0f), juce::Justification::topLeft, false);
    }
    const int expected = firstInkColumn (reference, 12, 22, 40, 60);
    // This also guards the comparison below: if neither image had ink, both searches would return
    // -1 and match.
    ASSERT_GE (expected, 44);
    EXPECT_EQ (firstInkColumn (image, 13, 22, 43, 60), expected);
}
} // namespace
