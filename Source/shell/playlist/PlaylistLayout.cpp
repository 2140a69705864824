// Layout, painting and the top strip of the playlist view: lane rows in the viewport, the 34 px strip with the
// header toggle, "SESSION", the zoom controls, the bar ruler and the chat markers, the empty-state text, presses in
// the strip, and handing the theme on.

#include "shell/playlist/PlaylistView.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
const juce::String kLayoutLogPrefix ("LANES: view layout lanes=");
const juce::String kSessionCaption ("SESSION");
const juce::String kZoomOutText = juce::String::fromUTF8 ("\xe2\x88\x92");
const juce::String kZoomInText ("+");
const juce::String kLoadingText = juce::String::fromUTF8 ("Loading this session's cached audio\xe2\x80\xa6");
const juce::String kUnreadableText = juce::String::fromUTF8 (
    "This session's cached audio could not be read. Settings \xe2\x96\xb8 Cache \xe2\x96\xb8 Reset cache clears it, "
    "then press play to capture again.");
const juce::String kAloneText = juce::String::fromUTF8 ("Working alone \xc2\xb7 start a session to capture");
const juce::String kWaitingText ("Press play in your DAW. Your audio appears here as it syncs.");

// A row gets an equal share of the viewport height, held between these two limits: 3 lanes in 240
// px are 80 px each, while 10 lanes would get 24 px and so take 52 px and scroll.
constexpr int kMinLaneHeight = 52;
constexpr int kMaxLaneHeight = 96;
constexpr int kScrollBarHeight = 12;
constexpr int kVerticalBarWidth = 8;
constexpr int kOverlayMinHeight = AnnotationOverlay::kStripHeight;

// Covers x 8 to 31 and y 6 to 27. mouseDown() tests the same pixels with literal numbers, so move
// both together.
const juce::Rectangle<int> kToggleArea (8, 6, 24, 22);
constexpr int kButtonTop = 7;
constexpr int kButtonHeight = 20;
constexpr int kButtonWidth = 22;
// Each pair holds the position under a narrow and under a wide header. Painting and mouseDown()
// pick from the same pairs, which keeps the buttons clickable where they are drawn.
constexpr int kNarrowZoomOutX = 58, kWideZoomOutX = 150;
constexpr int kNarrowZoomInX = 124, kWideZoomInX = 216;
constexpr int kNarrowZoomLabelX = 80, kWideZoomLabelX = 172;
constexpr int kZoomLabelWidth = 44;

constexpr float kRulerMinLabelPixels = 40.0f;
constexpr int kTickY = 28, kTickHeight = 6;
constexpr int kBarNumberY = 6, kBarNumberWidth = 40, kBarNumberHeight = 12;

// A diamond reaches less than 7 px from its centre, so one that is further than this outside the
// timeline has nothing left to draw.
constexpr int kMarkerSlack = 8;
constexpr int kMarkerHitRadius = 7;
constexpr int kMarkerHitBottom = 16;
constexpr float kMarkerY = 8.5f;

constexpr int kEmptyTextInset = 24;
constexpr int kEmptyTextMaxLines = 3;

// A bar far beyond any session still gives a finite x; beyond this the marker is off screen anyway.
constexpr double kFarBeats = 1.0e9;

juce::Font monoFont11()
{
    return widgets::monoFont (11.0f * widgets::kUiFontScale);
}

// Both ends count as inside, which is why callers pass the last pixel of a button, not its right
// edge.
bool within (int v, int lo, int hi) noexcept
{
    return v >= lo && v <= hi;
}
} // namespace

// 8 pixels per beat reads as 100%, so 12 gives 100 * 12 * 0.125 = "150%". The cast drops any
// fraction.
juce::String PlaylistView::zoomLabelText (int zoomIndex)
{
    return juce::String ((int) (100.0f * playlist::pixelsPerBeat (zoomIndex) * 0.125f)) + "%";
}

int PlaylistView::rulerLabelStep (float pixelsPerBeat) noexcept
{
    // Doubles the step until labelled bars are at least 40 px apart: at 4 pixels per beat a bar is
    // 16 px, so the step goes 1, 2, 4 and stops at 64 px. The upper bound ends the loop when the
    // scale is zero or tiny.
    int step = 1;
    while (4.0f * pixelsPerBeat * (float) step < kRulerMinLabelPixels && step < (1 << 20))
        step *= 2;
    return step;
}

// Replaces the whole set. The order must be kept, because painting and hit testing both rely on
// the newest marker being last.
void PlaylistView::setChatMarkers (std::vector<ChatMarker> markers)
{
    // The newest markers are at the end; more than the strip can tell apart are dropped from the front.
    if (markers.size() > (std::size_t) kMaxChatMarkers)
        markers.erase (markers.begin(), markers.end() - kMaxChatMarkers);
    chatMarkers = std::move (markers);
    repaint (0, 0, getWidth(), kStripHeight);
}

void PlaylistView::setCacheLoadState (int state)
{
    // Anything outside 1 to 3 is stored as 0. emptyStateText() has a message of its own for 1 and
    // 2; 3 falls through to the same texts as 0.
    const int stored = state >= 1 && state <= 3 ? state : 0;
    if (stored == cacheLoadState)
        return;
    cacheLoadState = stored;
    // The message is centred in the lane area, so repainting the strip alone would leave the old
    // text standing.
    repaint();
}

void PlaylistView::setWorkingAlone (bool alone)
{
    if (alone == workingAlone)
        return;
    workingAlone = alone;
    repaint();
}

// An empty result means paint() draws no message. Two or more lanes always suppress it; a single
// lane does so once its peaks hold a run or a silence. After that a cache state of 1 or 2 takes
// precedence over the working-alone text.
juce::String PlaylistView::emptyStateText() const
{
    if (lanes.size() > 1)
        return {};
    if (lanes.size() == 1)
        if (const auto& peaks = lanes.getUnchecked (0)->lanePeaks;
            peaks != nullptr && ! (peaks->runs.empty() && peaks->silences.empty()))
            return {};
    if (cacheLoadState == 1)
        return kLoadingText;
    if (cacheLoadState == 2)
        return kUnreadableText;
    return workingAlone ? kAloneText : kWaitingText;
}

// Also called directly when the header width or the zoom changes, since both alter the layout
// while the bounds of the view stay the same.
void PlaylistView::resized()
{
    const int w = getWidth(), h = getHeight();
    const int headerW = headerWidth();
    const float p = pixelsPerBeat();
    // Works from the full view width because the lane content has not been laid out yet;
    // syncScrollBar() decides again below from the laid-out width. With 64 beats at 8 pixels per
    // beat and 500 px beside the header, 62.5 beats fit and the bar is needed.
    const bool overflow = viewState.lengthBeats - (float) juce::jmax (0, w - headerW) / p > 0.0f;

    const int t = juce::jmin (h, kStripHeight);
    viewport.setBounds (0, t, w, h - t);

    scrollBar.setBounds (headerW, h - kScrollBarHeight, juce::jmax (0, w - headerW), kScrollBarHeight);
    scrollBar.setVisible (overflow);
    scrollBar.setEnabled (overflow);
    // The viewport runs down to the bottom edge, so the bar overlaps its last 12 px and has to lie
    // above it.
    scrollBar.toFront (false);
    if (! overflow)
    {
        viewState.scrollBeats = 0.0f;
        followPlayhead = true;
    }

    // Must come before syncScrollBar() and clampScroll(): both measure the visible width from the
    // lane content, which is sized here.
    layoutLanes (headerW, viewport.getHeight());

    syncScrollBar();
    playheadOverlay->setBounds (getLocalBounds());
    // The flash was placed for the old geometry and would now mark the wrong beats.
    if (revealFlash != nullptr)
        revealFlash->setVisible (false);
    // A wider view shows more beats and lowers the largest scroll, so the old position may lie
    // past the end.
    viewState.scrollBeats = clampScroll (viewState.scrollBeats);
    updatePlayheadOverlay();
    refreshClipToolbar();
}

void PlaylistView::layoutLanes (int headerW, int vh)
{
    const int n = lanes.size();
    const int laneH = n > 0 ? juce::jlimit (kMinLaneHeight, kMaxLaneHeight, vh / n) : kMaxLaneHeight;
    // Logged when the number of lanes changes, not on each resize, which would flood the log while
    // a window edge is dragged.
    if (n != lastLoggedLaneCount)
    {
        engine::logToDiagnostics (kLayoutLogPrefix + juce::String (n) + " viewH=" + juce::String (vh) +
                                  " laneH=" + juce::String (laneH));
        lastLoggedLaneCount = n;
    }

    const juce::int64 contentH = (juce::int64) n * laneH;
    const int viewportW = viewport.getWidth();
    // When the rows do not fit, 8 px are left free for the vertical bar. areaWidth() reads this
    // width, so the timeline ends before the bar too. It stays at least 1 because areaWidth()
    // takes 0 to mean that nothing is laid out yet.
    const int contentW = juce::jmax (1, (juce::int64) vh < contentH ? viewportW - kVerticalBarWidth : viewportW);
    laneContent.setSize (contentW, (int) juce::jmax<juce::int64> (1, contentH));

    for (int i = 0; i < n; ++i)
    {
        auto* lane = lanes.getUnchecked (i);
        if (lane->headerWidth != headerW)
        {
            lane->headerWidth = headerW;
            lane->getGainSlider().setVisible (headerW > PlaylistLane::kNarrowHeaderWidth);
            // Called by hand because setBounds() below triggers resized() only if the size of the
            // lane changes, and a new header width alone does not change it.
            lane->resized();
            lane->repaint (0, 0, headerW, lane->getHeight());
        }
        if (lane->rowIndex != i)
        {
            lane->rowIndex = i;
            lane->repaint();
        }
        lane->setBounds (0, i * laneH, contentW, laneH);
    }

    const int h = getHeight();
    // The lower end of the rows inside the viewport, or, without lanes, the value that makes the
    // overlay reach the bottom of the view once its minimum height is added. In a very low view it
    // can be negative; the next statement then falls back to the minimum.
    const int e = n > 0 ? (int) juce::jmin<juce::int64> (vh, contentH) : h - (kStripHeight + kOverlayMinHeight);
    const int overlayH = e + kOverlayMinHeight < kOverlayMinHeight
                             ? kOverlayMinHeight
                             : juce::jmin (juce::jmax (kOverlayMinHeight, h - kStripHeight), e + kOverlayMinHeight);
    annotationOverlay.headerWidth = headerW;
    annotationOverlay.setBounds (0, kStripHeight, getWidth(), overlayH);
    annotationOverlay.repaint();
}

void PlaylistView::paint (juce::Graphics& g)
{
    // The paint helpers below dereference themeTokens unchecked and depend on this guard.
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    const int w = getWidth(), h = getHeight();
    const int headerW = headerWidth();

    g.setColour (t.surface0);
    g.fillRoundedRectangle (getLocalBounds().toFloat(), 5.0f);
    g.setColour (t.surface1);
    g.fillRect (0, 0, w, kStripHeight);
    g.setColour (t.surface4);
    g.fillRect (0, kStripHeight - 1, w, 1);
    g.fillRect (headerW - 1, 0, 1, kStripHeight);

    paintTopStrip (g, headerW);

    {
        const juce::Graphics::ScopedSaveState clip (g);
        // Cuts off ticks, numbers and diamonds that have scrolled partly under the header. The
        // saved state ends with the block, so the message below is not clipped to the strip.
        g.reduceClipRegion (headerW, 0, juce::jmax (0, w - headerW), kStripHeight);
        paintRuler (g, headerW);
        paintChatMarkers (g, headerW);
    }

    const auto text = emptyStateText();
    if (text.isNotEmpty())
    {
        g.setColour (t.textFaint);
        g.setFont (widgets::regularFont13());
        g.drawFittedText (text, headerW + kEmptyTextInset, kStripHeight,
                          juce::jmax (0, w - headerW - 2 * kEmptyTextInset), juce::jmax (0, h - kStripHeight),
                          juce::Justification::centred, kEmptyTextMaxLines);
    }
}

void PlaylistView::paintTopStrip (juce::Graphics& g, int headerW) const
{
    const auto& t = *themeTokens;
    const bool wide = headerW > PlaylistLane::kNarrowHeaderWidth;

    g.setColour (t.surface3);
    g.fillRoundedRectangle (kToggleArea.toFloat(), 5.0f);
    g.setColour (t.surface5);
    // Shifted by half a pixel and shortened by one, so the 1 px outline falls on whole pixels
    // inside the filled area.
    g.drawRoundedRectangle (
        kToggleArea.toFloat().translated (0.5f, 0.5f).withTrimmedRight (1.0f).withTrimmedBottom (1.0f), 5.0f, 1.0f);

    // Narrow headers show "expand" (bar left, chevron pointing right), wide ones "collapse".
    juce::Path chevron;
    const float tip = wide ? 18.0f : 22.0f, back = wide ? 26.0f : 14.0f;
    chevron.startNewSubPath (back, 13.0f);
    chevron.lineTo (tip, 17.0f);
    chevron.lineTo (back, 21.0f);
    g.setColour (t.textFaint);
    g.strokePath (chevron, juce::PathStrokeType (1.8f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    g.fillRect (juce::Rectangle<float> (wide ? 26.0f : 13.0f, 12.0f, 1.5f, 10.0f));

    if (wide)
    {
        g.setFont (widgets::fontWithStyle ("Bold", 11.0f * widgets::kUiFontScale));
        g.drawText (kSessionCaption, 40, 0, 80, kStripHeight, juce::Justification::centredLeft, true);
    }

    const int outX = wide ? kWideZoomOutX : kNarrowZoomOutX;
    const int inX = wide ? kWideZoomInX : kNarrowZoomInX;
    for (const auto& [x, text] :
         { std::pair<int, juce::String> { outX, kZoomOutText }, std::pair<int, juce::String> { inX, kZoomInText } })
    {
        g.setColour (t.surface4);
        g.drawRoundedRectangle ((float) x + 0.5f, (float) kButtonTop + 0.5f, (float) kButtonWidth - 1.0f,
                                (float) kButtonHeight - 1.0f, 4.0f, 1.0f);
        g.setColour (t.textMuted);
        g.setFont (widgets::regularFont12());
        g.drawText (text, x, kButtonTop, kButtonWidth, kButtonHeight, juce::Justification::centred, false);
    }

    g.setColour (t.textFaint);
    g.setFont (monoFont11());
    // Fills the gap between the buttons exactly: wide 150 + 22 = 172 and 172 + 44 = 216, narrow 58
    // + 22 = 80 and 80 + 44 = 124. Changing one of these numbers means changing its neighbours.
    g.drawText (zoomLabelText (viewState.zoomIndex), wide ? kWideZoomLabelX : kNarrowZoomLabelX, 0, kZoomLabelWidth,
                kStripHeight, juce::Justification::centred, false);
}

void PlaylistView::paintRuler (juce::Graphics& g, int headerW) const
{
    const auto& t = *themeTokens;
    const float p = pixelsPerBeat();
    const float v = (float) juce::jmax (0, getWidth() - headerW);
    const int step = rulerLabelStep (p);
    const double scroll = viewState.scrollBeats;
    // Bars are four beats long and counted from 0. With scroll 10, 8 pixels per beat and 400 px of
    // width, the loop runs from floor(2.5) = 2 to ceil(60 / 4) = 15, so a bar cut by either edge
    // is included.
    const int first = juce::jmax (0, (int) std::floor (scroll / 4.0));
    const int last = (int) std::ceil ((v / p + scroll) / 4.0);

    g.setFont (monoFont11());
    for (int b = first; b <= last; ++b)
    {
        const float x = (float) ((4.0 * b - scroll) * p + headerW);
        g.setColour (t.surface5);
        g.fillRect (juce::Rectangle<float> (x, (float) kTickY, 1.0f, (float) kTickHeight));
        // Tested against the absolute bar index, so the same bars keep their labels while
        // scrolling. A step of 4 labels bars 1, 5 and 9.
        if (b % step == 0)
        {
            g.setColour (t.textFaint);
            g.drawText (juce::String (b + 1), (int) x - kBarNumberWidth / 2, kBarNumberY, kBarNumberWidth,
                        kBarNumberHeight, juce::Justification::centred, false);
        }
    }
}

// Uses the same mapping as the ruler, and serves both painting and hit testing. Bar 4 at scroll
// 10, 8 pixels per beat and a 100 px header lies at (16 - 10) * 8 + 100 = 148.
float PlaylistView::chatMarkerX (const ChatMarker& marker, int headerW) const noexcept
{
    const double beat = juce::jlimit (-kFarBeats, kFarBeats, 4.0 * (double) marker.bar);
    return (float) ((beat - viewState.scrollBeats) * pixelsPerBeat() + headerW);
}

void PlaylistView::paintChatMarkers (juce::Graphics& g, int headerW) const
{
    const float v = (float) juce::jmax (0, getWidth() - headerW);
    // Later markers are painted over earlier ones; mouseDown() searches from the back to match.
    for (const auto& marker : chatMarkers)
    {
        const float x = chatMarkerX (marker, headerW);
        if (x < (float) (headerW - kMarkerSlack) || x > (float) headerW + v + kMarkerSlack)
            continue;
        juce::Path diamond;
        diamond.addRoundedRectangle (-4.5f, -4.5f, 9.0f, 9.0f, 2.0f);
        // The square is built around the origin so that it turns about its own centre before being
        // moved into place.
        diamond.applyTransform (
            juce::AffineTransform::rotation (juce::MathConstants<float>::pi * 0.25f).translated (x, kMarkerY));
        g.setColour (laneColour (marker.colourIndex));
        g.fillPath (diamond);
    }
}

void PlaylistView::mouseDown (const juce::MouseEvent& e)
{
    const int x = e.x, y = e.y;
    const int headerW = headerWidth();
    const bool wide = headerW > PlaylistLane::kNarrowHeaderWidth;

    if (within (x, 8, 31) && within (y, 6, 27))
    {
        // In a view narrower than kWideViewWidth the header is narrow either way, so the flip
        // shows its effect once the view is wide enough.
        compactHeaders = ! compactHeaders;
        resized();
        applyScroll();
        return;
    }
    const int outX = wide ? kWideZoomOutX : kNarrowZoomOutX;
    const int inX = wide ? kWideZoomInX : kNarrowZoomInX;
    // The buttons zoom about the middle of the timeline, measured from the right edge of the
    // header as zoomBy() expects.
    const float anchor = (float) juce::jmax (0.0f, areaWidth() - (float) headerW) * 0.5f;
    if (within (y, kButtonTop, kButtonTop + kButtonHeight - 1))
    {
        if (within (x, outX, outX + kButtonWidth - 1))
        {
            zoomBy (-1, anchor);
            return;
        }
        if (within (x, inX, inX + kButtonWidth - 1))
        {
            zoomBy (1, anchor);
            return;
        }
    }

    // Reached by a press that hit neither the toggle nor a zoom button, including one on the
    // header side of the strip.
    if (anyLaneSelected())
    {
        clearOtherSelections (nullptr);
        refreshClipToolbar();
    }
    if (x < headerW || y < 0)
        return;

    const int v = juce::jmax (0, getWidth() - headerW);
    // Markers are tried before the ruler drag because they share the strip. Without a handler the
    // press goes on to start a drag.
    if (x < headerW + v && y <= kMarkerHitBottom && onChatMarkerClick)
    {
        for (auto it = chatMarkers.rbegin(); it != chatMarkers.rend(); ++it)
        {
            const float mx = chatMarkerX (*it, headerW);
            // A marker whose centre has slipped under the header no longer takes clicks, even if
            // its right half still shows.
            if (mx >= (float) headerW && std::abs ((float) x - mx) <= (float) kMarkerHitRadius)
            {
                // Copied first, because the handler may call setChatMarkers() and so invalidate
                // the iterator.
                const auto id = it->messageId;
                widgets::invokeIfSet (onChatMarkerClick, id);
                return;
            }
        }
    }
    if (x < headerW + v && y <= kStripHeight - 1)
    {
        // mouseDrag() scrolls relative to the position stored here until mouseUp() clears the
        // flag.
        rulerDragging = true;
        dragStartScroll = viewState.scrollBeats;
    }
}

void PlaylistView::applyTokens (const tokens::Tokens* newTokens)
{
    // Reaches every themed descendant: the overlays, the toolbar, the scroll bar and, through the viewport, each
    // lane (which recolours its gain slider with its lane colour).
    Region::applyTokens (newTokens);
}
} // namespace kestrove::rewrite::shell
