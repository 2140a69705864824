// The horizontal timeline of the playlist view: zoom steps, scrolling (wheel, scroll bar, ruler drag), the playhead
// line with its paging and reduced-motion throttle, and revealing a range on one lane. Every change is one change
// of viewState followed by repaints; the lanes and the annotation overlay draw from that record.

#include "shell/playlist/PlaylistView.h"

#include <cmath>
#include <limits>

namespace kestrove::rewrite::shell
{
namespace
{
// The furthest beat a 32-bit tick position reaches: longer lengths and later playheads are clamped here, so the
// scroll range stays finite and every derived pixel position converts safely.
constexpr float kMaxBeats = (float) (std::numeric_limits<std::int32_t>::max() / PlaylistLane::kTicksPerBeat);

// Lets a scroll position that misses the end through float rounding still count as being at the
// end.
constexpr float kFollowTolerance = 0.001f;
constexpr float kLengthTolerance = 0.001f;
constexpr float kWheelSpanFraction = 0.25f;
constexpr float kMinWheelDelta = 0.0001f;
// One unit of wheel movement scrolls three rows of the minimum lane height, 156 px.
constexpr float kWheelLanePixels = 3.0f * 52.0f;
constexpr float kPageLead = 0.15f;
// Compared with <=, so an update passes again from 500 ms on, about two a second.
constexpr juce::uint32 kThrottleWindowMs = 499;
constexpr float kThrottleJumpBeats = 4.0f;
constexpr float kPlayheadMinMove = 0.25f;
constexpr int kPlayheadStripHalf = 6;
// Six pixels on either side of the line's own pixel, enough to cover the head, which spans from x
// - 4 to x + 5. A wider head needs a wider strip or it leaves traces behind.
constexpr int kPlayheadStripWidth = 13;
constexpr float kScrollStepPixels = 4.0f;
constexpr float kRevealMinWidth = 4.0f;
constexpr int kRevealInset = 2;
constexpr float kPlayheadAlpha = 0.85f;
constexpr float kFlashCorner = 4.0f;
constexpr std::uint8_t kFlashFillAlpha = 0x2E;
constexpr std::uint8_t kFlashOutlineAlpha = 0x8C;

float finiteOr (float value, float fallback) noexcept
{
    return std::isfinite (value) ? value : fallback;
}
} // namespace

PlaylistView::PlayheadOverlay::PlayheadOverlay()
{
    // The overlay covers the whole view, so without this it would swallow presses meant for the
    // strip and the lanes.
    setInterceptsMouseClicks (false, false);
}

// Moves the line and returns the strips it repainted; a negative x means hidden. A step under a
// quarter pixel is ignored without storing it, so slow movement adds up: from 100.0, 100.2 does
// nothing and 100.3 moves the line.
std::vector<juce::Rectangle<int>> PlaylistView::PlayheadOverlay::moveTo (float newX)
{
    std::vector<juce::Rectangle<int>> dirty;
    if (std::abs (newX - x) < kPlayheadMinMove)
        return dirty;
    const float old = x;
    x = newX;
    // The old strip is repainted to erase the line and the new one to draw it. A hidden position
    // has no strip.
    if (old >= 0.0f)
        dirty.push_back ({ (int) old - kPlayheadStripHalf, 0, kPlayheadStripWidth, getHeight() });
    if (x >= 0.0f)
        dirty.push_back ({ (int) x - kPlayheadStripHalf, 0, kPlayheadStripWidth, getHeight() });
    for (const auto& r : dirty)
        repaint (r);
    return dirty;
}

void PlaylistView::PlayheadOverlay::applyTokens (const tokens::Tokens* newTokens)
{
    // Keeps the pointer, not a copy, so the tokens must outlive their use in paint().
    themeTokens = newTokens;
}

void PlaylistView::PlayheadOverlay::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr || x < 0.0f)
        return;
    g.setColour (themeTokens->accent.withAlpha (kPlayheadAlpha));
    g.fillRect (juce::Rectangle<float> (x, 0.0f, 1.0f, (float) getHeight()));
    juce::Path head;
    // The tip sits at x + 0.5, the middle of the 1 px line.
    head.addTriangle (x - 4.0f, 0.0f, x + 5.0f, 0.0f, x + 0.5f, 7.0f);
    g.setColour (themeTokens->accent);
    g.fillPath (head);
}

PlaylistView::RevealFlash::RevealFlash()
{
    setInterceptsMouseClicks (false, false);
}

PlaylistView::RevealFlash::~RevealFlash()
{
    stopTimer();
}

void PlaylistView::RevealFlash::timerCallback()
{
    // JUCE timers repeat, so stopping here makes the flash a one-shot.
    stopTimer();
    setVisible (false);
}

void PlaylistView::RevealFlash::paint (juce::Graphics& g)
{
    const auto w = (float) getWidth(), h = (float) getHeight();
    g.setColour (colour.withAlpha (kFlashFillAlpha));
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, kFlashCorner);
    g.setColour (colour.withAlpha (kFlashOutlineAlpha));
    g.drawRoundedRectangle (0.5f, 0.5f, juce::jmax (0.0f, w - 1.0f), juce::jmax (0.0f, h - 1.0f), kFlashCorner, 1.0f);
}

int PlaylistView::headerWidth() const noexcept
{
    return compactHeaders || getWidth() < kWideViewWidth ? PlaylistLane::kNarrowHeaderWidth
                                                         : PlaylistLane::kWideHeaderWidth;
}

float PlaylistView::pixelsPerBeat() const noexcept
{
    return playlist::pixelsPerBeat (viewState.zoomIndex);
}

// The content width already leaves out the vertical bar. Before the first layout it is 0 and the
// width of the view stands in.
float PlaylistView::areaWidth() const noexcept
{
    return (float) (laneContent.getWidth() > 0 ? laneContent.getWidth() : getWidth());
}

float PlaylistView::visibleWidth() const noexcept
{
    return juce::jmax (0.0f, areaWidth() - (float) headerWidth());
}

float PlaylistView::visibleSpan() const noexcept
{
    return visibleWidth() / pixelsPerBeat();
}

float PlaylistView::largestScroll() const noexcept
{
    return juce::jmax (0.0f, viewState.lengthBeats - visibleSpan());
}

float PlaylistView::clampScroll (float candidate) const noexcept
{
    return clampScroll (candidate, visibleSpan());
}

// Takes the span separately so that zoomBy() can clamp for a zoom level that is not stored yet. If
// the whole timeline fits, the result is 0.
float PlaylistView::clampScroll (float candidate, float span) const noexcept
{
    if (! (candidate > 0.0f)) // also a candidate that is not a number
        return 0.0f;
    return juce::jmin (candidate, juce::jmax (0.0f, viewState.lengthBeats - span));
}

juce::Colour PlaylistView::laneColour (std::int32_t colourIndex) const noexcept
{
    return themeTokens != nullptr ? themeTokens->lane (colourIndex) : juce::Colour();
}

// Scrolling by hand also decides whether the view goes on following the playhead: it does so only
// when the scroll ends up at the end of the timeline.
void PlaylistView::userScroll (float candidate)
{
    viewState.scrollBeats = clampScroll (candidate);
    const float span = visibleSpan();
    const float endScroll = viewState.lengthBeats - span;
    // With length 100 and span 60 the end is 40, so scrolling to 30 stops the following and
    // returning to 40 resumes it. If everything fits, the limit is negative and following stays
    // on.
    const float followFrom = endScroll > 0.0f ? endScroll - kFollowTolerance : -kFollowTolerance;
    followPlayhead = visibleWidth() <= 0.0f || viewState.scrollBeats >= followFrom;
    scrollBar.wake();
    repaintAfterScroll();
}

void PlaylistView::repaintAfterScroll()
{
    repaint();
    updatePlayheadOverlay();
    annotationOverlay.repaint();
    refreshClipToolbar();
    syncScrollBar();
}

// Unlike userScroll(), this leaves followPlayhead alone, so paging and revealing do not count as
// the user scrolling away.
void PlaylistView::applyScroll()
{
    repaintAfterScroll();
}

void PlaylistView::handleWheel (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    const float dx = wheel.deltaX, dy = wheel.deltaY;
    if (! std::isfinite (dx) || ! std::isfinite (dy))
        return;

    // Sideways movement, or a vertical wheel with Shift held, scrolls the timeline. A delta of 0.5
    // over a span of 60 beats moves it 0.5 * 60 * 0.25 = 7.5 beats towards the start.
    if (std::abs (dx) > std::abs (dy) || e.mods.isShiftDown())
    {
        const float amount = std::abs (dx) > std::abs (dy) ? dx : dy;
        userScroll (viewState.scrollBeats - amount * visibleSpan() * kWheelSpanFraction);
        return;
    }
    // zoomBy() gets just the sign of the movement, so without this a tiny or zero delta would zoom
    // by a whole step.
    if (std::abs (dy) < kMinWheelDelta)
        return;
    // The plain wheel scrolls the rows when they overflow and zooms when they fit. Ctrl always
    // zooms.
    if (! e.mods.isCtrlDown() && laneContent.getHeight() > viewport.getHeight())
    {
        scrollLanesVertically (dy);
        return;
    }
    // Keeps the beat under the pointer in place. Over the header the anchor is clamped to the left
    // edge of the timeline.
    const float anchor = juce::jlimit (0.0f, visibleWidth(), e.position.x - (float) headerWidth());
    zoomBy (dy > 0.0f ? 1 : -1, anchor);
}

void PlaylistView::scrollLanesVertically (float deltaY)
{
    const int maxY = juce::jmax (0, laneContent.getHeight() - viewport.getHeight());
    const int y = juce::jlimit (0, maxY, viewport.getViewPositionY() - juce::roundToInt (deltaY * kWheelLanePixels));
    viewport.setViewPosition (0, y);
    refreshClipToolbar();
}

void PlaylistView::zoomBy (int step, float anchorX)
{
    const int newIndex = juce::jlimit (0, playlist::kNumZoomLevels - 1, (int) viewState.zoomIndex + step);
    // At either end of the zoom range nothing changes, so the layout work is skipped.
    if (newIndex == juce::jlimit (0, playlist::kNumZoomLevels - 1, (int) viewState.zoomIndex))
        return;
    const float anchor = finiteOr (anchorX, 0.0f);
    const float p0 = pixelsPerBeat();
    const float p1 = playlist::pixelsPerBeat (newIndex);
    // Solves for the scroll that leaves the anchor's beat where it is: anchor 200 at 8 pixels per
    // beat and scroll 10 is beat 35, and at 16 pixels per beat 35 - 12.5 = 22.5. The span is
    // passed in because zoomIndex still holds the old level.
    viewState.scrollBeats = clampScroll (anchor / p0 + viewState.scrollBeats - anchor / p1, visibleWidth() / p1);
    viewState.zoomIndex = newIndex;
    // Whether the timeline overflows depends on the zoom, so the layout has to run again after the
    // new level is stored.
    resized();
    repaintAfterScroll();
}

void PlaylistView::setTimelineLength (float beats)
{
    if (std::abs (beats - viewState.lengthBeats) < kLengthTolerance)
        return;
    // A length that is not a number fails the comparison and becomes the minimum.
    viewState.lengthBeats = beats > kMinLengthBeats ? juce::jmin (beats, kMaxBeats) : kMinLengthBeats;
    viewState.scrollBeats = clampScroll (viewState.scrollBeats);
    const float endScroll = viewState.lengthBeats - visibleSpan();
    const float followFrom = endScroll > 0.0f ? endScroll - kFollowTolerance : -kFollowTolerance;
    // Following is switched on here but never off: when the timeline grows, a view that was at the
    // end falls short of the new end and must still follow.
    if (visibleWidth() <= 0.0f || viewState.scrollBeats >= followFrom)
        followPlayhead = true;
    repaint (0, 0, getWidth(), kStripHeight);
    syncScrollBar();
}

void PlaylistView::setReduceMotion (bool shouldReduce)
{
    reduceMotion = shouldReduce;
    scrollBar.setReduceMotion (shouldReduce);
    // Makes the last update look long past, so the next playhead position is drawn at once,
    // provided the counter has passed the window.
    throttleMs = 0;
}

void PlaylistView::setPlayhead (bool isPlaying, float beat)
{
    playing = isPlaying;
    // Stored before the throttle can return, so any later repaint places the line at the latest
    // beat even if this call draws nothing.
    playheadBeat = juce::jlimit (0.0f, kMaxBeats, finiteOr (beat, 0.0f));

    if (reduceMotion)
    {
        const juce::uint32 now = millisecondCounter ? millisecondCounter() : juce::Time::getMillisecondCounter();
        // Unsigned difference: correct across the counter's wrap.
        if ((juce::uint32) (now - throttleMs) <= kThrottleWindowMs &&
            std::abs (playheadBeat - throttleBeat) < kThrottleJumpBeats)
            return;
        throttleMs = now;
    }

    throttleBeat = playheadBeat;
    const float p = pixelsPerBeat();
    const float x = (playheadBeat - viewState.scrollBeats) * p;
    const float v = visibleWidth();
    // Turns the page once the line has left the visible area, and then only during playback while
    // following.
    if (playing && followPlayhead && v > 0.0f && (x < 0.0f || x > v))
    {
        viewState.scrollBeats = clampScroll (playheadBeat - kPageLead * visibleSpan());
        scrollBar.wake();
        applyScroll();
        return;
    }
    updatePlayheadOverlay();
}

void PlaylistView::updatePlayheadOverlay()
{
    const float x = (playheadBeat - viewState.scrollBeats) * pixelsPerBeat();
    // The position is relative to the timeline until the header width is added. -1 tells the
    // overlay to hide the line.
    const float lineX = x >= 0.0f && x <= visibleWidth() ? x + (float) headerWidth() : -1.0f;
    playheadOverlay->moveTo (lineX);
}

void PlaylistView::syncScrollBar()
{
    // While this is set, scrollBarMoved() ignores the bar, so updating it from viewState cannot
    // come back as a user scroll. The old value returns when the function exits.
    const juce::ScopedValueSetter<bool> syncing (scrollBarSyncing, true);
    const float v = visibleWidth();
    const float span = visibleSpan();
    if (v > 0.0f && viewState.lengthBeats - span > 0.0f)
    {
        scrollBar.setVisible (true);
        scrollBar.setEnabled (true);
        // No notification: an asynchronous one would arrive after the guard and pass for a user scroll.
        scrollBar.setRangeLimits (0.0, juce::jmax (0.0, (double) viewState.lengthBeats), juce::dontSendNotification);
        scrollBar.setCurrentRange (viewState.scrollBeats, span, juce::dontSendNotification);
        // The bar works in beats, so 4 px are converted: half a beat at 8 pixels per beat.
        scrollBar.setSingleStepSize (kScrollStepPixels / pixelsPerBeat());
        return;
    }
    scrollBar.setVisible (false);
    scrollBar.setEnabled (false);
    scrollBar.setRangeLimits (0.0, 1.0, juce::dontSendNotification);
    scrollBar.setCurrentRange (0.0, 1.0, juce::dontSendNotification);
    // With everything visible there is nowhere to scroll away to, so following is restored.
    followPlayhead = true;
}

void PlaylistView::scrollBarMoved (juce::ScrollBar* bar, double newRangeStart)
{
    if (bar != &scrollBar || scrollBarSyncing)
        return;
    userScroll ((float) newRangeStart);
}

void PlaylistView::mouseDrag (const juce::MouseEvent& e)
{
    if (! rulerDragging)
        return;
    const int d = e.getDistanceFromDragStartX();
    // Measured from the press, not from the last event, so overshooting an end and coming back
    // lands on the same beat. Dragging 80 px right at 8 pixels per beat goes 10 beats back.
    userScroll (dragStartScroll - (float) d / pixelsPerBeat());
}

void PlaylistView::mouseUp (const juce::MouseEvent&)
{
    rulerDragging = false;
}

void PlaylistView::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    handleWheel (e, wheel);
}

// Scrolls first and looks up the lane afterwards, so an unknown key still brings the beats into
// view but shows no flash.
void PlaylistView::revealLaneRange (std::int32_t key, float startBeat, float endBeat)
{
    if (! std::isfinite (startBeat) || ! std::isfinite (endBeat))
        return;
    const float span = visibleSpan();
    // Scrolls unless the range is fully visible. The start goes 15% into the view; a range longer
    // than the span therefore runs off the right side.
    if (startBeat < viewState.scrollBeats || endBeat > viewState.scrollBeats + span)
    {
        const float scroll = clampScroll (startBeat - kPageLead * span);
        if (scroll != viewState.scrollBeats)
        {
            viewState.scrollBeats = scroll;
            applyScroll();
        }
    }

    auto* lane = findLaneByKey (key);
    if (lane == nullptr)
        return;
    // Converted through the viewport, so the vertical scroll position is taken into account.
    const auto r = getLocalArea (lane, lane->getLocalBounds());
    const float p = pixelsPerBeat();
    const int h = headerWidth();
    // Clamped to the timeline's finite range before converting: a range far off screen still gives an int.
    const auto toPixels = [] (double v) { return juce::jlimit (-1.0e7, 1.0e7, v); };
    const double x0 = std::floor (toPixels (((double) startBeat - viewState.scrollBeats) * p));
    const double x1 = std::ceil (toPixels (((double) endBeat - viewState.scrollBeats) * p));
    const double w = juce::jmax ((double) kRevealMinWidth, x1 - x0);
    const double x = x0 + h;
    // Clips the flash between the header and the right edge of the lane. Beats 20 to 24 at scroll
    // 10, 8 pixels per beat and a 100 px header give x0 = 80 and x1 = 112, so it spans 180 to 212.
    const double left = juce::jmax ((double) h, x);
    const double right = juce::jmin (x + w, (double) juce::jmax (h, r.getRight()));
    if (right < left)
        return;
    const int top = r.getY() + kRevealInset;
    const int height = r.getHeight() - 2 * kRevealInset;
    if (height <= 0 || right - left <= 0.0 || themeTokens == nullptr)
        return;

    if (revealFlash == nullptr)
    {
        revealFlash = std::make_unique<RevealFlash>();
        // Added hidden, since the bounds are not set yet.
        addChildComponent (*revealFlash);
    }
    revealFlash->colour = laneColour (lane->colourIndex);
    revealFlash->setBounds ((int) left, top, (int) (right - left), height);
    revealFlash->setVisible (true);
    // Restarts a running timer, so a second reveal gets its full time.
    revealFlash->startTimer (kRevealFlashMs);
    // Needed when the same range is revealed twice in another colour: unchanged bounds and
    // visibility trigger no repaint.
    revealFlash->repaint();
    revealFlash->toFront (false);
}
} // namespace kestrove::rewrite::shell
