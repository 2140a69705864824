// The coverage block's layout and painting: tape mode (tapes, ruler, labels, statistics, peers' playheads and
// footer) and compact mode (the text grid).

#include "shell/coverage/CoverageBlock.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
constexpr int kSideInset = 16;
constexpr int kHeaderHeight = 38;
constexpr int kFooterHeight = 30;
constexpr int kStatsWidth = 92;
// The statistics column starts 108 pixels from the right edge: its own width of 92 plus the side
// inset of 16.
constexpr int kStatsRight = 108;
constexpr float kCorner = 7.0f;

juce::Font sansFont (const char* style, float height)
{
    return widgets::fontWithStyle (style, height);
}

juce::Font blockMonoBold (float height)
{
    return widgets::FontOptions (juce::Font::getDefaultMonospacedFontName(), "Bold", height).toFont();
}

// paintHeader() both draws and measures the title with this font; with two different fonts the
// summary beside it would start in the wrong place.
juce::Font headerFont()
{
    return widgets::FontOptions ({}, "Bold", 10.0f).withKerningFactor (0.12f).toFont();
}

void drawText (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, juce::Justification j)
{
    g.drawText (text, area, j, true);
}

juce::String oneDecimal (float v)
{
    // A value that is not finite prints as 0.0.
    return juce::String (std::isfinite (v) ? v : 0.0f, 1);
}

} // namespace

// Half the height left over by the fixed parts and one pitch per lane, or 0 when the block is too
// low. The 156 is the sum of the heights taken in resized(): 38 + 30 + 24 + 12 + 52. Both places
// must change together, or the painted labels part from the tape components.
int CoverageBlock::verticalSlack() const
{
    return juce::jmax (0, (getHeight() - 156 - kTapePitch * lanes.size()) / 2);
}

void CoverageBlock::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const int left = juce::jmin (w, kSideInset);
    const int x = left + 74;
    // From a width of 32 up this is w - 212. At 800 the tapes run from 90 to 678, which leaves 14
    // pixels before the statistics column at 692.
    const int tapeWidth = juce::jmax (0, w - left - juce::jmin (w - left, kSideInset) - 180);

    // Header, footer, upper band and lower margin are taken in turn, each limited to what remains,
    // so no strip gets a negative height in a very low block.
    const int a = juce::jmin (h, kHeaderHeight);
    const int r1 = h - a;
    const int c = juce::jmin (r1, 30);
    const int r2 = r1 - c;
    const int b = juce::jmin (r2, 24);
    const int r3 = r2 - b;
    const int d = juce::jmin (r3, 12);
    const int s = r3 - d - (kTapePitch * lanes.size() + 52);
    // From a height of 92 up this equals verticalSlack() + 62, the line where paintTapeMode() puts
    // the own lane's label.
    const int y0 = a + b + juce::jmax (0, s / 2);

    for (int k = 0; k < tapes.size(); ++k)
        tapes[k]->setBounds (x, y0 + kTapePitch * k, tapeWidth, kTapeHeight);
    ruler.setBounds (x, y0 + kTapePitch * tapes.size(), tapeWidth, kTapeHeight);
}

juce::String CoverageBlock::summaryText() const
{
    // Short timelines keep one decimal and longer ones drop the fraction. The duration assumes
    // half a second per beat, which is 120 BPM: 130 beats give 65 seconds and read "0 → 130 beats
    // · 1:05".
    const auto beats = timelineBeats < 10.0f ? juce::String (timelineBeats, 1) : juce::String ((int) timelineBeats);
    const float seconds = 0.5f * timelineBeats;
    const int minutes = (int) std::floor (seconds / 60.0f);
    const int secs = (int) std::floor (seconds) % 60;
    return "0 " + juce::String::fromUTF8 ("\xe2\x86\x92") + " " + beats + " beats " +
           juce::String::fromUTF8 ("\xc2\xb7") + " " + juce::String (minutes) + ":" +
           juce::String (secs).paddedLeft ('0', 2);
}

juce::String CoverageBlock::statisticsText (const Lane& lane)
{
    return juce::String (lane.coveredCount) + " " + juce::String::fromUTF8 ("\xc2\xb7") + " " +
           oneDecimal (lane.coveredBeats) + "b";
}

void CoverageBlock::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    // The header goes first because it also fills the background of the whole block; painted
    // later, it would cover the content.
    paintHeader (g);
    if (compact)
        paintCompact (g);
    else
        paintTapeMode (g);
}

void CoverageBlock::paintHeader (juce::Graphics& g)
{
    const auto& t = *themeTokens;
    const int w = getWidth();
    const auto bounds = getLocalBounds().toFloat();
    g.setColour (t.surface2);
    g.fillRoundedRectangle (bounds, kCorner);
    g.setColour (t.surface4);
    // The half-pixel inset centres the one-pixel stroke on whole pixels, and the limits keep the
    // size from going negative in an empty block.
    g.drawRoundedRectangle (juce::Rectangle<float> (0.5f, 0.5f, juce::jmax (0.0f, bounds.getWidth() - 1.0f),
                                                    juce::jmax (0.0f, bounds.getHeight() - 1.0f)),
                            kCorner, 1.0f);
    g.fillRect (0, 37, w, 1);

    g.setColour (t.textFaint);
    g.setFont (headerFont());
    drawText (g, "COVERAGE", { kSideInset, 0, w - 2 * kSideInset, kHeaderHeight }, juce::Justification::centredLeft);
    // The side inset of 16 and a gap of 12 follow the measured title.
    const int summaryX = 28 + widgets::textWidthCeil (headerFont(), "COVERAGE");
    g.setFont (widgets::monoFont (11.0f));
    drawText (g, summaryText(), { summaryX, 0, w - summaryX - kSideInset, kHeaderHeight },
              juce::Justification::centredLeft);

    const auto rate = juce::String (recentUpdates) + " updates/250ms";
    const auto rateFont = widgets::monoFont (10.5f);
    // The text is placed by its measured width so that it ends at the side inset. The dot, 6
    // pixels wide, starts 10 to its left, which leaves a gap of 4, and its top at 16 centres it in
    // the header's 38.
    const int rw = widgets::textWidthCeil (rateFont, rate);
    g.setColour (t.accentStrong);
    g.fillEllipse ((float) (w - kSideInset - rw - 10), 16.0f, 6.0f, 6.0f);
    g.setFont (rateFont);
    drawText (g, rate, { w - kSideInset - rw, 0, rw, kHeaderHeight }, juce::Justification::centredLeft);
}

void CoverageBlock::paintTapeMode (juce::Graphics& g)
{
    const auto& t = *themeTokens;
    const int w = getWidth();
    const int h = getHeight();
    const int slack = verticalSlack();

    // One playhead disc for each peer lane, above the first tape. Where discs overlap, the later
    // lane lies on top; a dim lane loses its halo and most of its opacity.
    for (const auto& lane : lanes)
    {
        // The playhead fraction is scaled by the tape width from resized(), so a change to the 212
        // has to be made in both places.
        const float cx = (float) kTapeX + lane.playhead * (float) juce::jmax (w - 212, 1);
        // The halo's radius of 13 brings its lower edge to slack + 62, exactly the top of the
        // first tape.
        const float cy = (float) (slack + 49);
        const auto c = laneColour (lane.colourIndex);
        if (! lane.dim)
        {
            g.setColour (c.withAlpha (0.3f));
            g.fillEllipse (cx - 13.0f, cy - 13.0f, 26.0f, 26.0f);
        }
        g.setColour (c.withAlpha (lane.dim ? 0.3f : 0.95f));
        g.fillEllipse (cx - 8.0f, cy - 8.0f, 16.0f, 16.0f);
        g.setColour (juce::Colours::white.withAlpha (lane.dim ? 0.25f : 0.6f));
        g.drawEllipse (cx - 7.5f, cy - 7.5f, 15.0f, 15.0f, 1.0f);
        g.setColour (juce::Colours::white.withAlpha (lane.dim ? 0.55f : 0.95f));
        g.setFont (blockMonoBold (9.0f));
        // An empty name gives an empty initial, and the disc stays blank.
        drawText (g, lane.name.substring (0, 1), { (int) (cx - 8.0f), (int) (cy - 8.0f), 16, 16 },
                  juce::Justification::centred);
    }

    const int y1 = slack + 62;
    g.setColour (t.textStrong);
    g.setFont (sansFont ("Bold", 12.0f));
    drawText (g, ownLane.name, { kSideInset, y1, 60, kTapeHeight }, juce::Justification::centredLeft);
    g.setColour (t.textFaint);
    g.setFont (widgets::monoFont (10.0f));
    drawText (g, statisticsText (ownLane), { w - kStatsRight, y1, kStatsWidth, kTapeHeight },
              juce::Justification::centredRight);

    for (int i = 0; i < lanes.size(); ++i)
    {
        const auto& lane = lanes.getReference (i);
        // Peer labels start one row below the own lane. The 92 is 62 plus a row of 30, so label i
        // lines up with tape i + 1 only while kTapePitch is 30.
        const int yi = slack + 92 + kTapePitch * i;
        const float a = lane.dim ? 0.5f : 1.0f;
        g.setColour (laneColour (lane.colourIndex).withAlpha (a));
        g.fillEllipse ((float) kSideInset, (float) (yi + 8), 6.0f, 6.0f);
        g.setColour (t.textMuted.withAlpha (a));
        g.setFont (sansFont ("Regular", 12.0f));
        drawText (g, lane.name, { 28, yi, 48, kTapeHeight }, juce::Justification::centredLeft);
        g.setColour (t.textFaint.withAlpha (a));
        g.setFont (widgets::monoFont (10.0f));
        drawText (g, statisticsText (lane), { w - kStatsRight, yi, kStatsWidth, kTapeHeight },
                  juce::Justification::centredRight);
    }
    juce::ignoreUnused (h);
    paintFooter (g);
}

void CoverageBlock::paintFooter (juce::Graphics& g)
{
    const auto& t = *themeTokens;
    const int w = getWidth();
    const int h = getHeight();
    g.setColour (t.surface4);
    g.fillRect (0, h - kFooterHeight, w, 1);
    g.setColour (t.surface1);
    // The fill begins below the divider and one pixel in from each side, so the block's outline
    // stays visible at the left and right.
    g.fillRect (1, h - 29, w - 2, 29);
    g.setColour (t.success.withAlpha (0.35f));
    // Halo and dot share one centre, 19 pixels from the left and 15 from the bottom, the middle of
    // the footer.
    g.fillEllipse (11.0f, (float) (h - 23), 16.0f, 16.0f);
    g.setColour (t.success);
    g.fillEllipse (16.0f, (float) (h - 18), 6.0f, 6.0f);
    g.setColour (t.textMuted);
    g.setFont (sansFont ("Regular", 11.0f));
    drawText (g, statusText, { 30, h - kFooterHeight, w / 2, kFooterHeight }, juce::Justification::centredLeft);
    g.setColour (t.textFaint);
    g.setFont (widgets::monoFont (10.0f));
    drawText (g, juce::String::fromUTF8 ("\xe2\x86\x94 cell flash \xc2\xb7 own-row playheads"),
              { kSideInset, h - kFooterHeight, w - 2 * kSideInset, kFooterHeight }, juce::Justification::centredRight);
}

void CoverageBlock::paintCompact (juce::Graphics& g)
{
    const auto& t = *themeTokens;
    const int w = getWidth();
    const int h = getHeight();
    // Without lane specs the rows are the peer lanes plus the own lane.
    const int r = laneSpecs.isEmpty() ? lanes.size() + 1 : laneSpecs.size();
    // The height without its 104 pixels of fixed margins is shared by the header line and r rows.
    // With a height of 220 and 5 rows, 116 / 6 gives rows of 19 and a font height of 12. A block
    // too low for its rows keeps the minimum of 14.
    const int R = juce::jlimit (14, 26, (h - 104) / juce::jmax (1, r + 1));
    const float F = (float) juce::jlimit (10, 15, (int) std::round (0.62f * (float) R));
    const auto mono = widgets::monoFont (F);
    const auto bold = blockMonoBold (F);

    // The width of one character cell; the minimum of 1 keeps the division for maxColumns below
    // from failing.
    const float zero = (float) widgets::textBounds (mono, "0").getWidth();
    const float D = zero > 1.0f ? zero : 1.0f;
    // The name column holds 8 cells and the grid takes the rest between the side insets. With D =
    // 7.2 and a width of 400, L is 58, the grid starts at 74 and is 310 wide, and 43 columns fit.
    const int L = (int) std::ceil (8.0f * D);
    const int x0 = L + kSideInset;
    const int G = juce::jmax (w - 32 - L, (int) D);
    const int maxColumns = juce::jmax (1, (int) ((float) G / D));

    const auto grid = buildCompactGrid (maxColumns);
    g.setColour (t.accentStrong);
    g.setFont (bold);
    drawText (g, grid.header, { kSideInset, 62, w - 2 * kSideInset, R }, juce::Justification::centredLeft);

    for (size_t k = 0; k < grid.rows.size(); ++k)
    {
        const auto& row = grid.rows[k];
        const int y = 62 + ((int) k + 1) * R;
        const float a = row.dim ? 0.5f : 1.0f;
        const auto colour = laneColour (row.colourIndex);
        // At most 7 characters are shown, which leaves one cell free before the grid: "Percussion"
        // becomes "Percus…".
        const auto name =
            row.name.length() > 7 ? row.name.substring (0, 6) + juce::String::fromUTF8 ("\xe2\x80\xa6") : row.name;
        g.setColour (colour.withMultipliedAlpha (row.placeholder ? 0.55f * a : a));
        g.setFont (mono);
        drawText (g, name, { kSideInset, y, L, R }, juce::Justification::centredLeft);

        if (row.placeholder)
        {
            const auto suffix = juce::String::fromUTF8 (" \xc2\xb7 stream");
            // The suffix keeps its room at the right end and the dots fill what is left. With D =
            // 7.2 its 9 characters take 65 of 310 pixels, so 34 dots fit in the other 245.
            const int T = (int) std::ceil ((float) suffix.length() * D);
            const int dotsWidth = juce::jmax (G - T, (int) D);
            g.setColour (t.textStrong.withMultipliedAlpha (0.24f * a));
            const float dot = juce::jmax (1.5f, 0.22f * D);
            for (size_t c = 0; c < row.glyphs.size() && (float) (c + 1) * D <= (float) dotsWidth; ++c)
                g.fillEllipse ((float) x0 + ((float) c + 0.5f) * D - dot / 2.0f, (float) y + ((float) R - dot) / 2.0f,
                               dot, dot);
            g.setColour (t.textFaint.withMultipliedAlpha (0.85f * a));
            g.setFont (mono);
            drawText (g, suffix, { x0 + dotsWidth, y, T, R }, juce::Justification::centredLeft);
            continue;
        }

        // One shape per column where the text grid would hold a shade, a block or the playhead bar.
        const float blockHeight = juce::jmin ((float) R, F);
        const float top = (float) y + ((float) R - blockHeight) / 2.0f;
        for (size_t c = 0; c < row.glyphs.size(); ++c)
        {
            const float x = (float) x0 + (float) c * D;
            // Columns that would cross the grid's right edge are left out; the half pixel allows
            // for rounding in the float sums.
            if (x + D > (float) (x0 + G) + 0.5f)
                break;
            const auto kind = row.glyphs[c].kind;
            // This cell stays unfilled so that the bar, painted after the loop, stands on the
            // plain background.
            if (kind == SyncGrid::playhead)
                continue;
            g.setColour (kind == SyncGrid::covered ? colour.withMultipliedAlpha (a)
                                                   : t.surface3.withMultipliedAlpha (0.32f * a));
            g.fillRect (juce::Rectangle<float> (x, top, D, blockHeight));
        }
        // A negative column means that the row has no bar, as dataRow() sets it for dim lanes.
        if (row.playheadColumn >= 0)
        {
            const int px = (int) ((float) row.playheadColumn * D);
            // The bar is about a third of a cell wide, at least 2 pixels where there is room, and
            // centred in its cell. With D = 7.2, column 10 starts at 72 and gets a bar of 2.16. G
            // - px limits the bar near the right edge.
            const int pw = juce::jmax (1, juce::jmin ((int) std::ceil (D) + 2, G - px));
            const float bar = juce::jmin ((float) pw, juce::jmax (2.0f, 0.3f * D));
            g.setColour (t.accentStrong);
            g.fillRect (
                juce::Rectangle<float> ((float) (x0 + px) + (D - bar) / 2.0f, (float) y + 1.0f, bar, (float) R - 2.0f));
        }
    }
}
} // namespace kestrove::rewrite::shell
