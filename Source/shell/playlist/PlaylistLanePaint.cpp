// Painting of the playlist lane: the header (identity, dB readout, switches, badges, M/S) and the timeline
// (row stripes, bar grid, receiving ranges, silence blocks, clips with waveform or MIDI note bands).

#include "shell/playlist/PlaylistLane.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrove::rewrite::shell
{
namespace
{
// The escapes are UTF-8 bytes, which must go through CharPointer_UTF8, as a plain char literal is
// taken as ASCII by juce::String. The space after each last escape matters too: a hex escape
// swallows following hex digits, and "cached" starts with one.
const juce::String kOfflineCaption (juce::CharPointer_UTF8 ("Offline \xc2\xb7 cached"));
const juce::String kMinusInfinityDb (juce::CharPointer_UTF8 ("\xe2\x88\x92\xe2\x88\x9e dB"));
const juce::String kTempoBadge (juce::CharPointer_UTF8 ("\xe2\x89\xa0 tempo"));
const juce::String kRestoreSuffix (juce::CharPointer_UTF8 (" \xc2\xb7 restore"));
const juce::String kReceiving ("receiving");
const juce::String kPinned ("pinned");
const juce::String kOwnSilenceLong (juce::CharPointer_UTF8 ("captured silence \xc2\xb7 check input routing"));
const juce::String kOwnSilence ("captured silence");
const juce::String kPeerSilenceLong (juce::CharPointer_UTF8 ("received silence \xc2\xb7 their input was silent"));
const juce::String kPeerSilence ("received silence");
const juce::String kSilent ("silent");

constexpr float kOfflineOpacity = 0.55f;
constexpr float kDotAlpha = 0.13f;
constexpr float kSwitchOnAlpha = 0.18f;
constexpr float kTempoFillAlpha = 0.1f;
constexpr float kTempoOutlineAlpha = 0.55f;
constexpr float kStripeFactor = 0.9090909f;
constexpr float kRowBlend = 0.22f;
constexpr float kMajorGridAlpha = 0.7f;
constexpr float kMinorGridAlpha = 0.5f;
constexpr float kSilenceFillAlpha = 0.35f;
constexpr float kSilenceOutlineAlpha = 0.55f;
constexpr float kSilenceLineAlpha = 0.3f;
constexpr float kWaveFillAlpha = 0.55f;
constexpr float kWaveEdgeAlpha = 0.75f;
constexpr float kCorner = 4.0f;
constexpr float kClipCorner = 5.0f;
// A linear gain of 0.001 is -60 dB; at or below it the readout shows minus infinity.
constexpr float kGainFloor = 0.001f;
constexpr int kSharingReserve = 24;
constexpr int kDbReserve = 64;
constexpr int kBadgeHeight = 16;
constexpr int kBadgePadding = 12;
constexpr int kClipTop = 7;
constexpr float kDrawSlack = 2.0f;
constexpr float kMinDrawWidth = 2.0f;
constexpr float kWordMinWidth = 64.0f;
constexpr float kLongSilenceWidth = 260.0f;
constexpr float kMidSilenceWidth = 130.0f;
constexpr float kPinMinWidth = 30.0f;
constexpr float kDiamondRadius = 2.6f;
// The notes array holds this many values per bin, one bin after the other, so hasNoteBands and
// paintWaveform must both use this number.
constexpr int kNoteBands = 8;
constexpr float kMinGridSpacing = 12.0f;
// Clips drawn in one group at most: each fill scans the rows its shapes cover once, but sorts every edge on each
// row, so a few clips share the scan and many would make the sort cost more than the scans saved.
constexpr int kMaxGroupedClips = 8;
// Rows at the top and at the bottom of a clip that hold its rounded corners (the outline's outer radius is
// kClipCorner + 0.5). Between them a clip's body and outline are straight-sided: plain spans.
constexpr int kCornerRows = 6;

// Horizontal spans of one colour over the clips' straight-sided rows, side by side and in order: spans that meet
// or overlap become one, so that a boundary between two clips that falls inside a pixel is covered once, as one
// filled shape would cover it.
class SpanRun
{
public:
    // Spans must come with rising left edges, since only the last one is compared. 10 to 20.4
    // followed by 20.4 to 30 becomes 10 to 30. Kept apart, they would cover pixel 20 by 0.4 and
    // then 0.6, which blends to 0.76 and leaves a faint seam. Empty spans are dropped.
    void add (float left, float right)
    {
        if (! (right > left))
            return;
        if (! spans.empty() && left <= spans.back().second)
            spans.back().second = juce::jmax (spans.back().second, right);
        else
            spans.emplace_back (left, right);
    }

    void fill (juce::Graphics& g, float top, float bottom) const
    {
        for (const auto& [left, right] : spans)
            g.fillRect (juce::Rectangle<float> (left, top, right - left, bottom - top));
    }

    void clear() noexcept { spans.clear(); }

private:
    std::vector<std::pair<float, float>> spans;
};

juce::Font nominal (const char* style, float size)
{
    return widgets::fontWithStyle (style, size * widgets::kUiFontScale);
}

// Scales the three colour channels and cuts off the fraction, so 40 becomes 36; alpha is kept.
juce::Colour darkenedStripe (juce::Colour c)
{
    auto scale = [] (juce::uint8 v) { return (juce::uint8) (v * kStripeFactor); };
    return juce::Colour (scale (c.getRed()), scale (c.getGreen()), scale (c.getBlue()), c.getAlpha());
}

// A horizontal span is drawn only where it meets the visible timeline (with slack); slivers are drawn 2 wide.
bool spanVisible (float left, float right, int w, int timelineWidth)
{
    // With a header of 200 and a timeline of 800, a span counts if it ends at 198 or later and
    // starts at 1002 or earlier.
    return right >= (float) w - kDrawSlack && left <= (float) (w + timelineWidth) + kDrawSlack;
}
} // namespace

juce::String PlaylistLane::decibelText (float gain)
{
    if (! (gain > kGainFloor))
        return kMinusInfinityDb;
    return juce::String (20.0 * std::log10 ((double) gain), 1) + " dB";
}

// Picks the longest wording for the width, and none up to 64 pixels. The limits are exclusive: at
// 130 the text is still "silent", just above it the short phrase, and above 260 the long one.
juce::String PlaylistLane::silenceText (bool ownLane, float width)
{
    if (! (width > kWordMinWidth))
        return {};
    if (width > kLongSilenceWidth)
        return ownLane ? kOwnSilenceLong : kPeerSilenceLong;
    if (width > kMidSilenceWidth)
        return ownLane ? kOwnSilence : kPeerSilence;
    return kSilent;
}

// The badge ends 10 pixels before the header's right edge. With a caption it sits in that row;
// without one it shares the top row and moves 24 further left if the sharing switch is there. For
// a header of 200 and a badge of 80, x is 110, or 86 beside the switch. The text must match the
// one paintHeader draws, because the width is measured from it.
juce::Rectangle<int> PlaylistLane::restoreBadgeBounds() const
{
    const auto text = juce::String (restoreCount) + (slot != 0 ? " hidden" : " deleted") + kRestoreSuffix;
    const int width = widgets::textWidthCeil (widgets::regularFont12(), text) + kBadgePadding;
    const auto rows = headerRows();
    if (rows.hasCaption)
        return { headerWidth - width - 10, rows.caption, width, kBadgeHeight };
    return { headerWidth - width - (sharingState != 0 ? kSharingReserve : 0) - 10, 7, width, kBadgeHeight };
}

// The painters called from here dereference themeTokens without a test of their own, so this check
// has to come first.
void PlaylistLane::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    paintHeader (g);
    paintTimeline (g);
    // The separator comes last because the header and timeline fills would cover it.
    g.setColour (themeTokens->surface4);
    g.fillRect (0, getHeight() - 1, getWidth(), 1);
}

void PlaylistLane::paintSquare (juce::Graphics& g, juce::Rectangle<int> area, bool on, juce::Colour onColour,
                                const juce::String& letter) const
{
    const auto& t = *themeTokens;
    if (on)
        widgets::fillRounded (g, area.toFloat(), kCorner, onColour);
    else
        widgets::outlineRounded (g, area.toFloat(), kCorner, t.surface4);
    g.setColour (on ? t.surface0 : t.textFaint);
    g.setFont (nominal ("Bold", 10.0f));
    g.drawText (letter, area, juce::Justification::centred, false);
}

void PlaylistLane::paintHeader (juce::Graphics& g) const
{
    const auto& t = *themeTokens;
    const int w = headerWidth;
    const int h = getHeight();
    const auto rows = headerRows();
    const auto lane = laneColour();

    // The layer fades the finished header as one picture; fading each fill would let lower ones
    // show through. It must be closed before the method ends, so there must be no early return
    // from here on.
    if (offline)
        g.beginTransparencyLayer (kOfflineOpacity);

    g.setColour (t.surface1);
    g.fillRect (0, 0, w, h);
    g.setColour (t.surface4);
    g.fillRect (w - 1, 0, 1, h);

    const juce::Rectangle<float> dot (10.0f, (float) rows.top, 18.0f, 18.0f);
    g.setColour (lane.withAlpha (kDotAlpha));
    g.fillEllipse (dot);
    g.setColour (lane);
    g.setFont (nominal ("Bold", 10.0f));
    g.drawText (headerTitle().substring (0, 2).toUpperCase(), dot, juce::Justification::centred, false);

    const int sharingReserve = sharingState != 0 ? kSharingReserve : 0;
    const int dbReserve = isWide() ? kDbReserve : 0;
    const bool badgeShown = restoreCount > 0 && ! restoreBadgeBounds().isEmpty();

    // Without a caption row the restore badge lies in the top row, where the readout would be, so
    // the readout gives way to it.
    if (isWide() && (rows.hasCaption || ! badgeShown))
    {
        g.setColour (t.textMuted);
        g.setFont (widgets::monoFont (11.0f * widgets::kUiFontScale));
        g.drawText (decibelText (gain), w - 74 - sharingReserve, rows.top, 64, 18, juce::Justification::centredRight,
                    false);
    }

    g.setColour (t.textStrong);
    g.setFont (widgets::boldFont13());
    // The 45 is the left inset of 35 plus a right margin of 10. In a wide header of 240 with the
    // sharing switch, the title gets 240 - 45 - 64 - 24 = 107 and ends at 142, exactly where the
    // readout's box begins.
    g.drawText (headerTitle(), 35, rows.top, juce::jmax (0, w - 45 - dbReserve - sharingReserve), 18,
                juce::Justification::centredLeft, true);

    if (sharingState != 0)
    {
        const auto square = sharingSwitchArea().toFloat();
        const auto c = square.getCentre();
        // State 1 is drawn filled; any other non-zero state gets the crossed-out ring.
        if (sharingState == 1)
        {
            widgets::fillRounded (g, square, kCorner, t.accent.withAlpha (kSwitchOnAlpha));
            g.setColour (t.accent);
            g.fillEllipse (c.x - 4.0f, c.y - 4.0f, 8.0f, 8.0f);
        }
        else
        {
            widgets::outlineRounded (g, square, kCorner, t.surface4);
            g.setColour (t.textFaint);
            g.drawEllipse (c.x - 4.0f, c.y - 4.0f, 8.0f, 8.0f, 1.0f);
            g.drawLine (c.x - 4.0f, c.y - 4.0f, c.x + 4.0f, c.y + 4.0f, 1.0f);
        }
    }

    if (rows.hasCaption)
        paintHeaderCaption (g, rows);

    if (badgeShown)
    {
        const auto badge = restoreBadgeBounds();
        widgets::outlineRounded (g, badge.toFloat(), kCorner, t.surface4);
        g.setColour (t.textMuted);
        g.setFont (widgets::regularFont12());
        g.drawText (juce::String (restoreCount) + (slot != 0 ? " hidden" : " deleted") + kRestoreSuffix, badge,
                    juce::Justification::centred, false);
    }

    if (isWide())
    {
        paintSquare (g, muteArea(), muted, t.warning, "M");
        if (streamId == 0)
            paintSquare (g, soloArea(), soloed, t.success, "S");
    }

    if (offline)
        g.endTransparencyLayer();
}

// Laid out from right to left: the restore badge, the tempo badge, then the caption in what is
// left. With a header of 200 and the restore badge at x 110, a tempo badge 60 wide covers 46 to
// 106, and the caption runs from 10 to 42.
void PlaylistLane::paintHeaderCaption (juce::Graphics& g, const HeaderRows& rows) const
{
    const auto& t = *themeTokens;
    const int w = headerWidth;
    const bool badgeShown = restoreCount > 0 && ! restoreBadgeBounds().isEmpty();
    const int badgeX = badgeShown ? restoreBadgeBounds().getX() : 0;

    int right = badgeShown ? badgeX - 4 : w - 10;
    if (tempoMismatch)
    {
        const int width = widgets::textWidthCeil (widgets::regularFont12(), kTempoBadge) + kBadgePadding;
        const int badgeRight = badgeShown ? badgeX - 4 : w - 10;
        const juce::Rectangle<int> tempo (badgeRight - width, rows.caption, width, kBadgeHeight);
        widgets::fillRounded (g, tempo.toFloat(), kCorner, t.warning.withAlpha (kTempoFillAlpha));
        widgets::outlineRounded (g, tempo.toFloat(), kCorner, t.warning.withAlpha (kTempoOutlineAlpha));
        g.setColour (t.warning);
        g.setFont (widgets::regularFont12());
        g.drawText (kTempoBadge, tempo, juce::Justification::centred, false);
        right = tempo.getX() - 4;
    }

    // Being offline overrides both texts; the status shows only when there is no subtitle.
    const auto caption = offline ? kOfflineCaption : subtitle.isNotEmpty() ? subtitle : status;
    g.setColour (offline ? t.warning : t.textMuted);
    g.setFont (widgets::regularFont13());
    // Badges can use up the whole row, so the width is held at zero or more.
    g.drawText (caption, 10, rows.caption, juce::jmax (0, right - 10), 16, juce::Justification::centredLeft, true);
}

void PlaylistLane::paintTimeline (juce::Graphics& g) const
{
    const auto& t = *themeTokens;
    const auto area = timelineArea();
    // Rows 3, 7, 11 and so on get the darker stripe; a negative index, which has no row, gets the
    // ordinary shade.
    g.setColour (rowIndex >= 0 && rowIndex % 4 == 3 ? darkenedStripe (t.surface0)
                                                    : t.surface0.interpolatedWith (t.surface2, kRowBlend));
    g.fillRect (area);
    // The grid is painted before the offline layer opens, so it keeps its full strength on an
    // offline lane.
    paintGrid (g);

    if (area.isEmpty())
        return;
    // Clips scrolled partly out to the left reach under the header, which is already painted; the
    // clip region keeps them off it. The offline layer opens and closes within this saved state.
    juce::Graphics::ScopedSaveState clipped (g);
    g.reduceClipRegion (area);
    if (offline)
        g.beginTransparencyLayer (kOfflineOpacity);

    paintReceivingRanges (g);
    paintSilence (g);
    paintClips (g);

    if (offline)
        g.endTransparencyLayer();
}

void PlaylistLane::paintGrid (juce::Graphics& g) const
{
    // One bar is four beats, so lines appear from 3 pixels per beat on. The test also keeps the
    // loop below finite: with a zero or negative scale x would never pass the right edge.
    const float ppb = pixelsPerBeat();
    if (viewState == nullptr || 4.0f * ppb < kMinGridSpacing)
        return;

    const auto& t = *themeTokens;
    const double scroll = std::isfinite (viewState->scrollBeats) ? viewState->scrollBeats : 0.0;
    const double right = headerWidth + timelineArea().getWidth();
    // Starts at the bar that holds the left edge. Scrolled to beat 10, that is bar 2 at beat 8,
    // which falls under the header and is skipped; bar 3 at beat 12 is the first one drawn.
    for (double bar = std::max (std::floor (scroll / 4.0), 0.0);; bar += 1.0)
    {
        const double x = (4.0 * bar - scroll) * ppb + headerWidth;
        if (x > right)
            break;
        if (x < headerWidth)
            continue;
        // Bars count from zero, so the stronger lines stand at beats 0, 16, 32 and so on.
        const bool major = std::fmod (bar, 4.0) == 0.0;
        g.setColour (major ? t.surface5.withAlpha (kMajorGridAlpha) : t.surface4.withAlpha (kMinorGridAlpha));
        g.fillRect (juce::Rectangle<float> ((float) x, 0.0f, 1.0f, (float) getHeight()));
    }
}

void PlaylistLane::paintReceivingRanges (juce::Graphics& g) const
{
    if (viewState == nullptr)
        return;
    const auto& t = *themeTokens;
    // Clips, ranges and silence blocks share this height: 7 pixels are left above and 8 below. A
    // lane 64 high gives 49, from y 7 to 56.
    const float b = (float) (getHeight() - 15);
    const int timelineWidth = timelineArea().getWidth();
    // The stored ranges do not include the lane's offset, so it is added while drawing; a value
    // that is not finite counts as none.
    const double shift = std::isfinite (timelineOffsetBeats) ? timelineOffsetBeats : 0.0;

    for (const auto& [start, end] : receivingRanges)
    {
        const float left = beatToX (start + shift);
        const float right = beatToX (end + shift);
        if (! spanVisible (left, right, headerWidth, timelineWidth))
            continue;
        const float width = juce::jmax (right - left, kMinDrawWidth);

        juce::Path outline;
        outline.addRoundedRectangle (left + 0.5f, (float) kClipTop + 0.5f, width - 1.0f, b - 1.0f, kClipCorner);
        juce::Path dashed;
        const float dashes[] = { 4.0f, 3.0f };
        // Dashes of 4 pixels with gaps of 3. The result is the outline of the dashes themselves,
        // which is why it is filled and not stroked.
        juce::PathStrokeType (1.0f).createDashedStroke (dashed, outline, dashes, 2);
        g.setColour (t.surface5);
        g.fillPath (dashed);

        if (width > kWordMinWidth)
        {
            g.setColour (t.textFaint);
            g.setFont (nominal ("Regular", 10.0f));
            g.drawText (kReceiving, juce::Rectangle<float> (left, (float) kClipTop, width, b),
                        juce::Justification::centred, false);
        }
    }
}

void PlaylistLane::paintSilence (juce::Graphics& g) const
{
    if (viewState == nullptr || lanePeaks == nullptr)
        return;
    const auto& t = *themeTokens;
    const float b = (float) (getHeight() - 15);
    // This is also the middle of the clip body: in a lane 64 high, 31.5 lies halfway between 7 and
    // 56.
    const float centre = (float) (getHeight() - 1) / 2.0f;
    const int timelineWidth = timelineArea().getWidth();
    const double shift = std::isfinite (timelineOffsetBeats) ? timelineOffsetBeats : 0.0;
    const auto lane = laneColour();

    for (const auto& block : lanePeaks->silences)
    {
        // Ticks become double before the division, so fractions of a beat survive.
        const float left = beatToX ((double) block.startTick / kTicksPerBeat + shift);
        const float right = beatToX ((double) block.endTick / kTicksPerBeat + shift);
        if (! spanVisible (left, right, headerWidth, timelineWidth))
            continue;
        const float width = juce::jmax (right - left, kMinDrawWidth);
        const juce::Rectangle<float> body (left, (float) kClipTop, width, b);

        widgets::fillRounded (g, body, kClipCorner, t.surface2.withAlpha (kSilenceFillAlpha));
        widgets::outlineRounded (g, body, kClipCorner, t.surface5.withAlpha (kSilenceOutlineAlpha));
        g.setColour (lane.withAlpha (kSilenceLineAlpha));
        g.fillRect (juce::Rectangle<float> (left + 1.0f, centre - 0.5f, width - 2.0f, 1.0f));

        const auto text = silenceText (slot == 0, width);
        if (text.isNotEmpty())
        {
            // The text goes into the lower half so that the centre line does not run through it. A
            // body 49 high gives a half of 24, and the text gets the remaining 25.
            const float half = std::floor (b / 2.0f);
            g.setColour (t.textFaint);
            g.setFont (nominal ("Regular", 10.0f));
            g.drawText (text,
                        juce::Rectangle<float> (left, (float) kClipTop + half, width, juce::jmax (0.0f, b - half)),
                        juce::Justification::centred, false);
        }
    }
}

// Clips side by side are drawn together: their bodies as one shape, their waveforms as one, their edges as one
// list and their outlines as one ring shape, so that a lane of hundreds of small clips costs a few fills rather
// than several per clip. A clip that overlaps the ones before it (a move being previewed) starts a new group, so
// what lies on top stays on top; the selected clip and MIDI clips are drawn on their own.
void PlaylistLane::paintClips (juce::Graphics& g) const
{
    const auto& t = *themeTokens;
    const auto lane = laneColour();
    const int timelineWidth = timelineArea().getWidth();
    const bool bands = hasNoteBands();

    juce::Path bodies, waves, outlines;
    // Even-odd filling turns an outer rectangle with an inner one into a ring; under the non-zero
    // rule two rectangles drawn the same way round would fill the whole clip. Path::clear keeps
    // this setting, so it also holds for later groups.
    outlines.setUsingNonZeroWinding (false);
    juce::RectangleList<float> edges;
    std::vector<juce::Rectangle<float>> pins;
    float groupRight = -std::numeric_limits<float>::infinity();
    bool audible = false;
    int grouped = 0;

    // Every clip of the lane spans the same rows. A filled shape costs in proportion to the rows it spans times
    // the edges on each, so the shapes are filled only over the corner rows, and the rows between take the clips'
    // straight sides as spans.
    const int clipTop = kClipTop;
    const int clipBottom = kClipTop + getHeight() - 15;
    // A body of 12 rows or fewer is all corner, so its shapes are filled whole. In a lane 64 high
    // the corner bands are rows 7 to 13 and 50 to 56, and spans fill what lies between.
    const bool split = clipBottom - clipTop > 2 * kCornerRows;
    const int middleTop = clipTop + kCornerRows, middleBottom = clipBottom - kCornerRows;
    SpanRun bodySpans, outlineSpans;

    const auto fillCorners = [&] (const juce::Path& shape)
    {
        if (! split)
        {
            g.fillPath (shape);
            return;
        }
        for (const auto& band : { juce::Rectangle<int> (0, clipTop, getWidth(), kCornerRows),
                                  juce::Rectangle<int> (0, middleBottom, getWidth(), kCornerRows) })
        {
            juce::Graphics::ScopedSaveState banded (g);
            // The reduced clip region is what saves the work: the shape is only scanned over six
            // rows. A band wholly outside the area being repainted is skipped.
            if (g.reduceClipRegion (band))
                g.fillPath (shape);
        }
    };

    // Draws and empties the group, bottom layer first: bodies, waveforms, outlines, pins. The
    // clips are merged by layer, so this order is right only while no clip of the group has to
    // cover another. The group's counters and right edge start afresh with the shapes.
    const auto flush = [&]
    {
        if (bodies.isEmpty())
            return;
        g.setColour (t.surface2);
        fillCorners (bodies);
        bodySpans.fill (g, (float) middleTop, (float) middleBottom);
        // The flag belongs to the whole group: one clip with a non-zero peak is enough for the
        // shared waveform to be drawn.
        if (audible)
        {
            g.setColour (lane.withAlpha (kWaveFillAlpha));
            g.fillPath (waves);
            g.setColour (lane.withAlpha (kWaveEdgeAlpha));
            g.fillRectList (edges);
        }
        g.setColour (t.surface5);
        fillCorners (outlines);
        outlineSpans.fill (g, (float) middleTop, (float) middleBottom);
        for (const auto& bounds : pins)
            paintPin (g, bounds);
        bodies.clear();
        waves.clear();
        outlines.clear();
        edges.clear();
        pins.clear();
        bodySpans.clear();
        outlineSpans.clear();
        audible = false;
        grouped = 0;
        groupRight = -std::numeric_limits<float>::infinity();
    };

    // Adds a clip to the group, its right part from cutX on left out: the clip after it lies there, on top.
    const auto add = [&] (std::size_t index, juce::Rectangle<float> bounds, float cutX)
    {
        // A clip from 100 to 200 with a cut at 180 is shown from 100 to 180, with square corners
        // on the right where the next clip joins. A cut at infinity means no cut.
        const bool cut = cutX < bounds.getRight();
        const auto shown = cut ? bounds.withRight (juce::jmax (bounds.getX(), cutX)) : bounds;
        if (shown.getWidth() > 0.0f && shown.getHeight() > 0.0f)
        {
            bodies.addRoundedRectangle (shown.getX(), shown.getY(), shown.getWidth(), shown.getHeight(), kClipCorner,
                                        kClipCorner, true, ! cut, true, ! cut);
            // The 1 px outline as the ring between the clip's edge and 1 px inside it: what a stroke of the
            // rectangle 0.5 px inside covers, without stroking. A cut clip's ring stays open at the cut.
            const float outer = kClipCorner + 0.5f, inner = juce::jmax (0.0f, kClipCorner - 0.5f);
            outlines.addRoundedRectangle (shown.getX(), shown.getY(), shown.getWidth(), shown.getHeight(), outer, outer,
                                          true, ! cut, true, ! cut);
            // A cut clip's hole runs right up to the cut, so no line is drawn there. Shown from
            // 100 to 180, the hole is 101 to 180; an uncut clip from 100 to 200 has one from 101
            // to 199.
            const auto hole = cut ? shown.withTrimmedLeft (1.0f).reduced (0.0f, 1.0f) : shown.reduced (1.0f);
            if (! hole.isEmpty())
                outlines.addRoundedRectangle (hole.getX(), hole.getY(), hole.getWidth(), hole.getHeight(), inner, inner,
                                              true, ! cut, true, ! cut);
            bodySpans.add (shown.getX(), shown.getRight());
            // A clip 2 pixels wide or less has no room for a hole, so its outline covers it
            // completely.
            if (hole.isEmpty())
                outlineSpans.add (shown.getX(), shown.getRight());
            else
            {
                outlineSpans.add (shown.getX(), hole.getX());
                // For a cut clip this span has no width, and SpanRun drops it.
                outlineSpans.add (hole.getRight(), shown.getRight());
            }
        }
        // The shared waveform shape cannot have a clip region per clip, so its x values are held
        // to the clip's whole-pixel bounds and to the cut instead.
        const auto clip = bounds.toNearestInt();
        // The call must stay to the left of the ||. On the right it would be skipped once the
        // group is audible, and this clip's waveform would be missing from the shared shape.
        audible = buildWaveform (segments[index], bounds, false, (float) clip.getX(),
                                 juce::jmin ((float) clip.getRight(), cutX), waves, edges) ||
                  audible;
        // The flags can be fewer than the segments, so the index is tested before it is used.
        if (index < pinnedFlags.size() && pinnedFlags[index] == 1 && bounds.getWidth() > kPinMinWidth)
            pins.push_back (bounds);
        ++grouped;
    };

    // The last clip met waits until the next one tells whether it lies over its right end.
    std::size_t pending = 0;
    juce::Rectangle<float> pendingBounds;
    bool hasPending = false;
    float rightBeforePending = -std::numeric_limits<float>::infinity();
    const auto settlePending = [&] (float cutX)
    {
        if (! hasPending)
            return;
        add (pending, pendingBounds, cutX);
        groupRight = juce::jmax (groupRight, pendingBounds.getRight());
        hasPending = false;
    };
    constexpr float noCut = std::numeric_limits<float>::infinity();

    for (std::size_t i = 0; i < segments.size(); ++i)
    {
        const bool selected = (int) i == selectedIndex;
        const auto bounds = clipBoundsFor (segments[i], selected);
        // Clips out of view are passed over before the grouping, so they neither cut a neighbour
        // nor end a group.
        if (! spanVisible (bounds.getX(), bounds.getRight(), headerWidth, timelineWidth))
            continue;
        if (selected || bands)
        {
            // What came before must be on the canvas first, so that this clip lies on top of it:
            // the waiting clip joins the group, then the group is drawn.
            settlePending (noCut);
            flush();
            paintClip (g, i);
            continue;
        }
        if (hasPending)
        {
            const auto& a = pendingBounds;
            const bool clear = bounds.getX() >= a.getRight();
            // Over the pending clip's right end only: that end is cut where this one begins.
            const bool overRightEnd = ! clear && bounds.getX() >= a.getX() && bounds.getRight() >= a.getRight() &&
                                      bounds.getX() >= rightBeforePending;
            // With a waiting clip from 100 to 200, one starting at 200 is clear and one from 180
            // to 260 lies over its right end. One from 120 to 150 leaves part of the waiting clip
            // visible on its right, which a single cut cannot show, so the waiting clip is drawn
            // whole first.
            if (clear || overRightEnd)
                settlePending (clear ? noCut : bounds.getX());
            else
            {
                settlePending (noCut);
                flush();
            }
        }
        // By now no clip is waiting, so the group holds all earlier undrawn ones. It is drawn
        // before this clip if one of them reaches past this clip's left edge or if eight are
        // collected. A clip starting exactly at the group's right edge can still join.
        if (bounds.getX() < groupRight || grouped >= kMaxGroupedClips)
            flush();
        // Remembers how far the settled clips reach without the new one, so that the next clip is
        // not taken to lie over the waiting clip alone when it also covers older ones.
        rightBeforePending = groupRight;
        pending = i;
        pendingBounds = bounds;
        hasPending = true;
    }
    // The last clip has no follower to settle it, and the last group nothing to push it out.
    settlePending (noCut);
    flush();
}

// Draws a single clip in full, for the cases paintClips does not group. The outline comes after
// the waveform so that the waveform cannot cover it.
void PlaylistLane::paintClip (juce::Graphics& g, std::size_t index) const
{
    const auto& t = *themeTokens;
    const auto& segment = segments[index];
    const bool selected = (int) index == selectedIndex;
    const auto bounds = clipBoundsFor (segment, selected);
    if (! spanVisible (bounds.getX(), bounds.getRight(), headerWidth, timelineArea().getWidth()))
        return;

    widgets::fillRounded (g, bounds, kClipCorner, t.surface2);
    paintWaveform (g, segment, bounds, selected);

    // Moved in by half a pixel so that a 1 pixel stroke covers exactly the clip's outermost
    // pixels. The 2 pixel stroke of a selected clip reaches half a pixel beyond its bounds.
    const juce::Rectangle<float> outline (bounds.getX() + 0.5f, bounds.getY() + 0.5f,
                                          juce::jmax (bounds.getWidth() - 1.0f, 0.0f),
                                          juce::jmax (bounds.getHeight() - 1.0f, 0.0f));
    g.setColour (selected ? t.accent : t.surface5);
    g.drawRoundedRectangle (outline, kClipCorner, selected ? 2.0f : 1.0f);

    if (index < pinnedFlags.size() && pinnedFlags[index] == 1 && bounds.getWidth() > kPinMinWidth)
        paintPin (g, bounds);
}

void PlaylistLane::paintPin (juce::Graphics& g, juce::Rectangle<float> bounds) const
{
    const auto& t = *themeTokens;
    {
        // The diamond's left tip is 10.6 pixels from the clip's right edge and the word's box ends
        // 12 from it, so the two do not touch.
        const float cx = bounds.getRight() - 8.0f;
        const float cy = 14.0f;
        juce::Path diamond;
        diamond.addQuadrilateral (cx, cy - kDiamondRadius, cx + kDiamondRadius, cy, cx, cy + kDiamondRadius,
                                  cx - kDiamondRadius, cy);
        g.setColour (t.warning);
        g.fillPath (diamond);
        if (bounds.getWidth() > kWordMinWidth)
        {
            g.setFont (nominal ("Regular", 10.0f));
            g.drawText (kPinned, juce::Rectangle<float> (bounds.getRight() - 50.0f, 9.0f, 38.0f, 10.0f),
                        juce::Justification::centredRight, false);
        }
    }
}

// Notes count only if there are exactly eight per bin, so 100 bins need 800 values. paintWaveform
// relies on this when it indexes the array. A true result also turns off grouping for the whole
// lane.
bool PlaylistLane::hasNoteBands() const noexcept
{
    if (lanePeaks == nullptr || viewState == nullptr)
        return false;
    const auto zoom = (std::size_t) juce::jlimit (0, playlist::kNumZoomLevels - 1, (int) viewState->zoomIndex);
    if (zoom >= lanePeaks->levels.size())
        return false;
    const auto& level = lanePeaks->levels[zoom];
    return ! level.maxs.empty() && level.notes.size() == level.maxs.size() * kNoteBands;
}

// From bin to pixel: add the level's first index, divide by bins per beat, shift, scroll, scale
// and move past the header. At 16 bins and 20 pixels per beat, with origin 0, shift 1, no scroll
// and a header of 200, bin 32 is beat 2 and lands at 260. The limit is applied in double, before
// the value narrows to float.
float PlaylistLane::WaveSpan::xOf (std::size_t bin) const noexcept
{
    const double x = (((double) bin + origin) / bpb + shift - scroll) * ppb + w;
    return (float) juce::jlimit (-1.0e7, 1.0e7, x);
}

// Finds the bins that lie both in the segment and on screen, as a range from first up to but not
// including last. On false the span must not be used, as it may be filled only in part.
bool PlaylistLane::waveSpan (const playlist::ClipSegment& segment, juce::Rectangle<float> bounds, bool selected,
                             WaveSpan& span) const
{
    if (lanePeaks == nullptr || viewState == nullptr || lanePeaks->levels.empty())
        return false;
    const auto zoom = (std::size_t) juce::jlimit (0, playlist::kNumZoomLevels - 1, (int) viewState->zoomIndex);
    if (zoom >= lanePeaks->levels.size())
        return false;
    const auto& level = lanePeaks->levels[zoom];
    if (level.peaksPerBeat <= 0 || level.maxs.empty())
        return false;

    span.level = &level;
    span.bpb = level.peaksPerBeat;
    span.origin = level.firstIndex;
    span.ppb = pixelsPerBeat();
    span.scroll = std::isfinite (viewState->scrollBeats) ? viewState->scrollBeats : 0.0;
    span.shift = ((double) shownOffsetTicks (segment, selected) + laneShiftTicks()) / kTicksPerBeat;
    span.w = headerWidth;
    const double timelineRight = span.w + timelineArea().getWidth();
    // The visible part of the clip is turned back from pixels into beats, the reverse of what xOf
    // does.
    const double visibleLeft = (std::max (span.w, (double) bounds.getX()) - span.w) / span.ppb + span.scroll;
    const double visibleRight =
        (std::min (timelineRight, (double) bounds.getRight()) - span.w) / span.ppb + span.scroll;
    const double count = (double) level.maxs.size();

    // The segment's ticks are positions in the peak data, so the shift is taken off the visible
    // beats but not off them. At 16 bins per beat, origin 0 and no shift, a segment from beat 4 to
    // 8 seen from beat 5 to 6 gives 80 as first and 98 as last. The 2 added covers the excluded
    // end and one spare bin past the edge.
    const double firstD =
        std::max ({ 0.0, std::floor ((double) segment.startTick / kTicksPerBeat * span.bpb) - span.origin,
                    std::floor ((visibleLeft - span.shift) * span.bpb) - span.origin });
    const double lastD =
        std::min ({ count, std::ceil ((double) segment.endTick / kTicksPerBeat * span.bpb) - span.origin,
                    std::floor ((visibleRight - span.shift) * span.bpb) - span.origin + 2.0 });
    // Must be tested before the casts: lastD can be negative, which has no valid unsigned value.
    // firstD is at least zero, so a lastD above it is positive too.
    if (! (firstD < lastD))
        return false;
    span.first = (std::size_t) firstD;
    span.last = (std::size_t) lastD;
    return true;
}

// Adds to the caller's shape and edges without clearing them, which lets a group collect many
// clips. The shape runs along the tops from left to right and back along the bottoms. The result
// tells whether a bin is non-zero; a silent clip still adds its flat shape.
bool PlaylistLane::buildWaveform (const playlist::ClipSegment& segment, juce::Rectangle<float> bounds, bool selected,
                                  float clipLeft, float clipRight, juce::Path& shape,
                                  juce::RectangleList<float>& edges) const
{
    WaveSpan span;
    if (! waveSpan (segment, bounds, selected, span))
        return false;
    const auto first = span.first;
    const auto last = span.last;
    const auto& peakMax = span.level->maxs;
    const auto& peakMin = span.level->mins;

    const float b = (float) (getHeight() - 15);
    const float centre = (float) (getHeight() - 1) / 2.0f;
    // Leaves 2 pixels free above and below: in a lane 64 high a full peak swings 22.5 around 31.5,
    // from 9 to 54 within the body from 7 to 56.
    const float amplitude = b / 2.0f - 2.0f;
    // Bins beyond a limit all land on it, so they have no width and add no edges.
    auto xOf = [&] (std::size_t bin) { return juce::jlimit (clipLeft, clipRight, span.xOf (bin)); };
    // The outline needs a point at last, the right end of the final bin, where there is no peak to
    // read; it repeats the height of last - 1.
    auto topOf = [&] (std::size_t bin)
    { return centre - amplitude * juce::jlimit (0.0f, 1.0f, peakMax[std::min (bin, last - 1)]); };
    auto bottomOf = [&] (std::size_t bin)
    {
        // A level may have fewer minimums than maximums; a missing one counts as zero, which puts
        // the bottom on the centre line.
        const auto i = std::min (bin, last - 1);
        return centre - amplitude * juce::jlimit (-1.0f, 0.0f, i < peakMin.size() ? peakMin[i] : 0.0f);
    };

    bool audible = false;
    shape.startNewSubPath (xOf (first), topOf (first));
    for (auto bin = first; bin <= last; ++bin)
    {
        shape.lineTo (xOf (bin), topOf (bin));
        if (bin < last)
        {
            audible = audible || peakMax[bin] > 0.0f || (bin < peakMin.size() && peakMin[bin] < 0.0f);
            const float x = xOf (bin);
            const float width = xOf (bin + 1) - x;
            if (width > 0.0f)
            {
                // Edges are level steps per bin, while the filled shape slopes from bin to bin.
                // Adding without merging spares the overlap search through all earlier rectangles.
                edges.addWithoutMerging ({ x, topOf (bin), width, 1.0f });
                edges.addWithoutMerging ({ x, bottomOf (bin) - 1.0f, width, 1.0f });
            }
        }
    }
    shape.lineTo (xOf (last), bottomOf (last - 1));
    // The index is unsigned, so it is compared before it is decreased: from 0 to 3 the loop visits
    // 2, 1, 0 and stops without using a wrapped value.
    for (auto bin = last; bin-- > first;)
        shape.lineTo (xOf (bin), bottomOf (bin));
    shape.closeSubPath();
    return audible;
}

void PlaylistLane::paintWaveform (juce::Graphics& g, const playlist::ClipSegment& segment,
                                  juce::Rectangle<float> bounds, bool selected) const
{
    juce::Path shape;
    juce::RectangleList<float> edges;
    // The limits are wide enough to leave x alone, because here the clip region set below trims
    // the waveform to the clip.
    const bool audible = buildWaveform (segment, bounds, selected, -1.0e7f, 1.0e7f, shape, edges);
    if (shape.isEmpty())
        return;

    const auto lane = laneColour();
    juce::Graphics::ScopedSaveState clipped (g);
    g.reduceClipRegion (bounds.toNearestInt());
    // A silent waveform is not drawn, but the method goes on, since the clip may still have note
    // bands.
    if (audible)
    {
        g.setColour (lane.withAlpha (kWaveFillAlpha));
        g.fillPath (shape);
        g.setColour (lane.withAlpha (kWaveEdgeAlpha));
        g.fillRectList (edges);
    }

    WaveSpan span;
    if (! hasNoteBands() || ! waveSpan (segment, bounds, selected, span))
        return;
    const auto& bands = span.level->notes;
    const float b = (float) (getHeight() - 15);
    // One eighth of the body per band: 6.125 pixels in a lane 64 high, of which the bar takes 60
    // percent.
    const float row = b * 0.125f;
    const float barHeight = juce::jmax (row * 0.6f, 1.0f);
    const float binWidth = (float) (span.ppb / span.bpb);
    // Half a pixel is left between neighbouring bars as long as the bar stays at least 1 pixel
    // wide.
    const float barWidth = juce::jmax (binWidth - 0.5f, 1.0f);
    for (auto bin = span.first; bin < span.last; ++bin)
    {
        const float x = span.xOf (bin);
        if (x + binWidth < bounds.getX() || x > bounds.getRight())
            continue;
        for (int n = 1; n <= kNoteBands; ++n)
        {
            // Band 2 of bin 3 is at index 3 * 8 + 1 = 25.
            const float v = bands[bin * kNoteBands + (std::size_t) (n - 1)];
            if (! (v > 0.0f))
                continue;
            g.setColour (lane.withAlpha (juce::jmin (v, 1.0f)));
            // Band 1 is at the bottom and band 8 at the top. In a lane 64 high the rows count up
            // from 56, the body's lower edge, and the eighth begins at 7, its upper one; each bar
            // is centred in its row.
            g.fillRoundedRectangle (x, (float) getHeight() - 8.0f - (float) n * row + (row - barHeight) / 2.0f,
                                    barWidth, barHeight, 1.0f);
        }
    }
}
} // namespace kestrove::rewrite::shell
