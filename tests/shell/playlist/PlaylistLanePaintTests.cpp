// The lane's painting probed with a theme whose tokens are all distinct, so each probed pixel names its token.

#include "shell/playlist/LaneFixtures.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{

// Works out the colour expected where a token is drawn translucently on a known ground. withAlpha
// replaces any alpha that top already has, and an opaque base gives an opaque result.
juce::Colour over (juce::Colour base, juce::Colour top, float alpha)
{
    return base.overlaidWith (top.withAlpha (alpha));
}

// True when some pixel of `area` is within `tolerance` of `colour`.
bool paintAnyPixelNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 10)
{
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (coloursNear (image.getPixelAt (x, y), colour, tolerance))
                return true;
    // An empty area also ends here, so an expectation of false proves something only if the area
    // covers the place where the item would be drawn.
    return false;
}

// True when every pixel of `area` is exactly `colour` (within 2): nothing else was drawn there.
bool allPixelsNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour)
{
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (! coloursNear (image.getPixelAt (x, y), colour))
                return false;
    // An empty area passes, so callers must give one with pixels in it.
    return true;
}

// A lane with fixed slot, title, colour and gain, and with the tokens applied, without which a
// lane paints nothing. Tests change public fields afterwards and take a new snapshot, as an image
// already taken does not follow the lane.
struct PaintRig : LaneRig
{
    explicit PaintRig (int height = 96, int headerWidth = 248) : LaneRig (800, height, headerWidth)
    {
        lane.slot = 2;
        lane.title = "ana";
        lane.colourIndex = 2;
        lane.gain = 0.5f;
        lane.applyTokens (&t);
        // Called by hand because JUCE calls it only when the size changes, and the fields above
        // were set after the base rig was built.
        lane.resized();
    }

    // Black lies under the lane, so translucent parts come out as blends with black, which the
    // offline test counts on.
    juce::Image paint() { return snapshotOver (lane, juce::Colours::black); }
};

TEST (PlaylistLanePaint, TextsForGainAndSilence)
{
    EXPECT_EQ (shell::PlaylistLane::decibelText (0.5f), "-6.0 dB");
    EXPECT_EQ (shell::PlaylistLane::decibelText (1.0f), "0.0 dB");
    // 0.001 would be -60 dB, but it already reads as silence. NaN must give the same text and not
    // a printed number.
    EXPECT_EQ (shell::PlaylistLane::decibelText (0.001f), juce::String::fromUTF8 ("\xe2\x88\x92\xe2\x88\x9e dB"));
    EXPECT_EQ (shell::PlaylistLane::decibelText (std::nanf ("")),
               juce::String::fromUTF8 ("\xe2\x88\x92\xe2\x88\x9e dB"));

    // The text gets shorter as the block gets narrower: for the own lane 300 px fits the hint, 200
    // px the plain phrase, 100 px one word and 64 px nothing.
    const struct
    {
        bool own;
        float width;
        const char* expected;
    } silences[] = { { true, 64, "" },
                     { true, 100, "silent" },
                     { true, 200, "captured silence" },
                     { true, 300, "captured silence \xc2\xb7 check input routing" },
                     { false, 131, "received silence" },
                     { false, 261, "received silence \xc2\xb7 their input was silent" } };
    for (const auto& c : silences)
        EXPECT_EQ (shell::PlaylistLane::silenceText (c.own, c.width), juce::String::fromUTF8 (c.expected)) << c.width;
}

// Uses the bare LaneRig, since PaintRig applies tokens, and loads a clip so that there is
// something to leave out. The snapshot has no black under it, which would hide the transparency
// being tested.
TEST (PlaylistLanePaint, NothingWithoutTokens)
{
    LaneRig rig;
    rig.load (peaksOf ({ beatKeys (1, 4) }));
    EXPECT_TRUE (isFullyTransparent (snapshot (rig.lane)));
}

TEST (PlaylistLanePaint, HeaderFillDividersDotReadoutAndSquares)
{
    PaintRig rig;
    rig.lane.muted = true;
    auto image = rig.paint();
    // A corner of the header with no control on it, so it shows the bare fill.
    EXPECT_TRUE (coloursNear (image.getPixelAt (5, 90), t.surface1));
    // x 247 is the last column of the 248 px header, and y 95 in the next check is the last row of
    // the lane.
    EXPECT_TRUE (coloursNear (image.getPixelAt (247, 5), t.surface4));                        // header divider
    EXPECT_TRUE (coloursNear (image.getPixelAt (600, 95), t.surface4));                       // lane divider
    EXPECT_TRUE (coloursNear (image.getPixelAt (19, 11), over (t.surface1, t.lane2, 0.13f))); // dot fill
    EXPECT_TRUE (paintAnyPixelNear (image, { 10, 10, 18, 18 }, t.lane2, 10));                 // its initials
    EXPECT_TRUE (paintAnyPixelNear (image, { 248 - 74, 10, 64, 18 }, t.textMuted, 10));       // dB readout
    EXPECT_TRUE (paintAnyPixelNear (image, { 35, 10, 40, 18 }, t.textStrong, 10));            // title

    // M filled in warning with a surface0 letter; S only outlined.
    EXPECT_TRUE (coloursNear (image.getPixelAt (248 - 52 + 2, 68 + 9), t.warning));
    EXPECT_TRUE (paintAnyPixelNear (image, { 248 - 52, 68, 18, 18 }, t.surface0, 10));
    EXPECT_TRUE (coloursNear (image.getPixelAt (248 - 28 + 2, 68 + 9), t.surface1));
    // The edge column itself, which carries the outline while the inside stays surface1.
    EXPECT_TRUE (coloursNear (image.getPixelAt (248 - 28, 68 + 9), t.surface4));
    rig.lane.soloed = true;
    image = rig.paint();
    EXPECT_TRUE (coloursNear (image.getPixelAt (248 - 28 + 2, 68 + 9), t.success));

    // A narrow header has no squares and no readout.
    PaintRig narrow (96, 156);
    // Muted, so an M square would show up in warning; otherwise finding no such pixel would prove
    // nothing.
    narrow.lane.muted = true;
    image = narrow.paint();
    EXPECT_FALSE (paintAnyPixelNear (image, { 0, 60, 156, 30 }, t.warning, 4));
    EXPECT_FALSE (paintAnyPixelNear (image, { 156 - 74, 10, 64, 18 }, t.textMuted, 10));
}

TEST (PlaylistLanePaint, CaptionRowsByHeightAndBadges)
{
    // A drawn caption is 16 px high and centred: (96 - 16) / 2 = 40 and (66 - 16) / 2 = 25. At 65
    // px the row is gone.
    const struct
    {
        int height;
        int captionY; // -1: none
    } rows[] = { { 96, 40 }, { 76, 30 }, { 70, 27 }, { 66, 25 }, { 65, -1 }, { 52, -1 } };
    for (const auto& r : rows)
    {
        PaintRig rig (r.height);
        rig.lane.status = "WWWWWWWW";
        const auto image = rig.paint();
        // jmax keeps the search inside the image for rows with captionY -1, where this result is
        // not used and a fixed area is searched instead.
        const bool drawn = paintAnyPixelNear (image, { 10, juce::jmax (r.captionY, 0), 60, 16 }, t.textMuted, 10);
        if (r.captionY >= 0)
            EXPECT_TRUE (drawn) << r.height;
        else
            EXPECT_FALSE (paintAnyPixelNear (image, { 10, 24, 60, 20 }, t.textMuted, 10)) << r.height;
    }

    // Restore and tempo badges share the caption row; the caption ends before them.
    PaintRig rig;
    rig.lane.restoreCount = 2;
    rig.lane.tempoMismatch = true;
    auto image = rig.paint();
    const auto restore = rig.lane.restoreBadgeBounds();
    EXPECT_TRUE (coloursNear (image.getPixelAt (restore.getX(), restore.getCentreY()), t.surface4));
    // Must use the same font and the same 12 px of extra width as the painted badge, or the probes
    // below land beside it.
    const int tempoWidth =
        widgets::textWidthCeil (widgets::regularFont12(), juce::String::fromUTF8 ("\xe2\x89\xa0 tempo")) + 12;
    // The tempo badge sits left of the restore badge with a 4 px gap, at y 40, the caption row of
    // a 96 px lane.
    const juce::Rectangle<int> tempo (restore.getX() - 4 - tempoWidth, 40, tempoWidth, 16);
    // 3 px in from the left edge, before the text begins, so only the 10 % tint is there.
    EXPECT_TRUE (
        coloursNear (image.getPixelAt (tempo.getX() + 3, tempo.getCentreY()), over (t.surface1, t.warning, 0.1f)));
    // Trimmed by 4 px at the sides and 2 px above and below, so a match comes from the text and
    // not from the badge's edge.
    EXPECT_TRUE (paintAnyPixelNear (image, tempo.reduced (4, 2), t.warning, 10));

    // A short lane: the badge takes the readout's place in the top row.
    PaintRig shortLane (60);
    shortLane.lane.restoreCount = 2;
    image = shortLane.paint();
    EXPECT_EQ (shortLane.lane.restoreBadgeBounds().getY(), 7);
    const auto topBadge = shortLane.lane.restoreBadgeBounds();
    EXPECT_TRUE (coloursNear (image.getPixelAt (topBadge.getX(), topBadge.getCentreY()), t.surface4));
}

TEST (PlaylistLanePaint, OfflineLaneDimsContentButNotTheTimelineGround)
{
    PaintRig rig;
    rig.view.zoomIndex = 1; // 4 px per beat: a bar line every 16 px
    rig.lane.offline = true;
    rig.load (peaksOf ({ beatKeys (1, 4, 20) })); // x 328..344
    const auto image = rig.paint();

    // The whole header is at 55 % over the snapshot's black.
    EXPECT_TRUE (coloursNear (image.getPixelAt (5, 90), over (juce::Colours::black, t.surface1, 0.55f)));
    const auto ground = t.surface0.interpolatedWith (t.surface2, 0.22f);
    // x 300 is 52 px into the timeline, not a multiple of 16, so no bar line crosses this pixel.
    EXPECT_TRUE (coloursNear (image.getPixelAt (300, 50), ground));
    EXPECT_TRUE (coloursNear (image.getPixelAt (264, 50), over (ground, t.surface4, 0.5f)));  // grid, opaque
    // x 336 is in the middle of the clip and between the bar lines at 328 and 344, so only the
    // faded body covers the ground.
    EXPECT_TRUE (coloursNear (image.getPixelAt (336, 20), over (ground, t.surface2, 0.55f))); // clip at 55 %
    // Warning blends straight with black here, as it does when the finished header is faded as one
    // layer. Text faded on its own would let some surface1 through.
    EXPECT_TRUE (paintAnyPixelNear (image, { 10, 40, 110, 16 }, over (juce::Colours::black, t.warning, 0.55f),
                                    10)); // "Offline · cached"
}

TEST (PlaylistLanePaint, RowStripesAndBarGridByZoom)
{
    // Rows 3 and 7 carry the stripe; row 0 and the negative row -1 must come out plain.
    for (int row : { 0, 3, 7, -1 })
    {
        PaintRig rig;
        rig.lane.rowIndex = row;
        rig.view.zoomIndex = 0;
        const auto image = rig.paint();
        // The stripe scales each channel and cuts off the fraction, so a channel of 20 becomes
        // 18.18 and then 18.
        const auto expected = row == 3 || row == 7 ? juce::Colour ((juce::uint8) (t.surface0.getRed() * 0.9090909f),
                                                                   (juce::uint8) (t.surface0.getGreen() * 0.9090909f),
                                                                   (juce::uint8) (t.surface0.getBlue() * 0.9090909f))
                                                   : t.surface0.interpolatedWith (t.surface2, 0.22f);
        // At 2 px per beat there is no grid at all.
        EXPECT_TRUE (allPixelsNear (image, { 249, 30, 540, 1 }, expected)) << row;
    }

    PaintRig rig;
    rig.view.zoomIndex = 1;
    rig.view.scrollBeats = 4.0f; // bar 2 at the left edge: majors at bars 5, 9 (beats 16, 32)
    const auto image = rig.paint();
    const auto ground = t.surface0.interpolatedWith (t.surface2, 0.22f);
    // Beat 16 is 12 beats past the scroll position, so x is 248 + 12 * 4 = 296.
    const int majorX = 248 + (16 - 4) * 4;
    EXPECT_TRUE (coloursNear (image.getPixelAt (majorX, 50), over (ground, t.surface5, 0.7f)));
    // One bar on, 16 px to the right, is an ordinary line in another token and at a lower alpha; 8
    // px on there is no line.
    EXPECT_TRUE (coloursNear (image.getPixelAt (majorX + 16, 50), over (ground, t.surface4, 0.5f)));
    EXPECT_TRUE (coloursNear (image.getPixelAt (majorX + 8, 50), ground));
}

TEST (PlaylistLanePaint, SilenceBlocksClipsWaveformOutlinesPinsAndBands)
{
    PaintRig rig;
    rig.lane.slot = 0;
    auto keys = beatKeys (0, 4, 2);                                             // x 280..344
    auto quiet = beatKeys (0, 4, 8);                                            // x 376..440: all bins zero
    // The second block runs from x 600 to 824, past the lane's right edge at 800.
    auto peaks = peaksOf ({ keys, quiet }, { { 14.0, 20.0 }, { 22.0, 36.0 } }); // 96 px and 224 px blocks
    addLevels (*peaks, 12, 0.5f);
    // Clears every zoom level from beat 8 on, which empties the second clip and leaves the first.
    // The loop is bounded by maxs but writes mins too, so both must have the same length. It has
    // to run before the peaks are loaded.
    for (auto& level : peaks->levels)
        for (std::size_t b = (std::size_t) (8 * level.peaksPerBeat); b < level.maxs.size(); ++b)
            level.maxs[b] = level.mins[b] = 0.0f;
    rig.load (peaks);
    // Only one of the clip's four keys is pinned, and that is enough for the clip to get its
    // diamond.
    rig.lane.pinnedKeys = std::make_shared<shell::playlist::PinnedKeys> (shell::playlist::PinnedKeys { keys[1] });
    rig.lane.refreshPinnedFlags();
    rig.lane.mouseDown (mouseAt (rig.lane, 390, 40)); // selects the quiet clip
    auto image = rig.paint();
    const auto ground = t.surface0.interpolatedWith (t.surface2, 0.22f);

    // Silence: tinted body, a centre line in the lane colour, the text in its lower half.
    EXPECT_TRUE (coloursNear (image.getPixelAt (248 + 15 * 16, 20), over (ground, t.surface2, 0.35f)));
    EXPECT_TRUE (
        coloursNear (image.getPixelAt (248 + 15 * 16, 47), over (over (ground, t.surface2, 0.35f), t.lane2, 0.3f)));
    EXPECT_TRUE (paintAnyPixelNear (image, { 248 + 14 * 16, 48, 96, 40 }, t.textFaint, 10));
    EXPECT_FALSE (paintAnyPixelNear (image, { 248 + 14 * 16, 8, 96, 38 }, t.textFaint, 10));

    // Audible clip: body and waveform; unselected outline; pinned diamond.
    EXPECT_TRUE (coloursNear (image.getPixelAt (290, 12), t.surface2));
    EXPECT_TRUE (coloursNear (image.getPixelAt (300, 47), over (t.surface2, t.lane2, 0.55f)));
    EXPECT_TRUE (coloursNear (image.getPixelAt (280, 50), t.surface5));
    // The diamond is centred 8 px in from the clip's right edge.
    EXPECT_TRUE (coloursNear (image.getPixelAt (344 - 8, 14), t.warning));

    // Quiet clip: no waveform, accent outline 2 px.
    EXPECT_TRUE (coloursNear (image.getPixelAt (400, 47), t.surface2));
    EXPECT_TRUE (coloursNear (image.getPixelAt (376, 50), t.accent));
    // The same corner of the quiet clip, whose right edge is x 440, where its diamond would be.
    EXPECT_FALSE (paintAnyPixelNear (image, { 430, 10, 10, 8 }, t.warning, 20)); // not pinned

    // MIDI: only band 3 is lit; band n sits n rows of B/8 above the clip bottom.
    PaintRig midi;
    auto midiPeaks = peaksOf ({ beatKeys (1, 4, 2) });
    addLevels (*midiPeaks, 8, 0.0f, 3);
    midi.lane.kind = 1;
    midi.load (midiPeaks);
    image = midi.paint();
    // One eighth of the 81 px clip height, 10.125 px.
    const float rowHeight = 81.0f * 0.125f;
    // Adding half a row aims at the middle of the band: 88 - 30.375 + 5.0625 is 62.69, so y 62.
    // Band 1 gives y 82 in the same way.
    const int band3 = (int) (96 - 8 - 3 * rowHeight + rowHeight / 2);
    const int band1 = (int) (96 - 8 - 1 * rowHeight + rowHeight / 2);
    EXPECT_TRUE (coloursNear (image.getPixelAt (300, band3), t.lane2));
    EXPECT_TRUE (coloursNear (image.getPixelAt (300, band1), t.surface2));
}
} // namespace
