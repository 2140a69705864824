/*
 * Turns presses and drags into strokes stored as ticks, lane and height within the lane, and draws
 * them back through the current scroll, zoom and lane layout. Where a press lands and which mode
 * is set decide whether it works the tool strip, starts a stroke or erases one. Points gather in a
 * separate list during a drag; releasing the mouse files them among the strokes under the storage
 * limits, then tells the owner. Erasing and painting share toPixel and the lane check, so a press
 * is tested against the strokes as they appear on screen.
 */
#include "shell/playlist/AnnotationOverlay.h"

#include "widgets/Typography.h"
#include "widgets/WidgetStyle.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::shell
{
namespace
{
const juce::String kDrawLabel (juce::CharPointer_UTF8 ("\xe2\x9c\x8e Draw"));
const juce::String kEraseLabel (juce::CharPointer_UTF8 ("\xe2\x8c\xab Erase mine"));
const juce::String kClearLabel ("Clear");
const juce::String kHint (juce::CharPointer_UTF8 ("overlay: visible \xc2\xb7 header \xe2\x9c\x8e hides it"));

constexpr float kTicksPerBeat = 960.0f;
constexpr float kMinPointSpacing = 3.0f;
constexpr float kEraseTolerance = 6.0f;
constexpr float kDotSize = 4.0f;
constexpr float kStrokeWidth = 2.0f;
constexpr float kStrokeAlpha = 0.85f;
constexpr float kButtonCorner = 4.0f;
constexpr int kButtonHeight = 20;
// Measured up from the overlay's bottom edge: in the 28 px strip, a top at 24 and a height of 20
// leave 4 px free above and below the buttons.
constexpr int kButtonTopFromBottom = 24;
constexpr int kButtonPadding = 16;
constexpr int kButtonGap = 8;
constexpr int kFirstButtonX = 10;
constexpr int kRepaintMargin = 4;

float beatOf (const AnnotationOverlay::Point& p)
{
    return p.position / kTicksPerBeat;
}

// The point carries its slot as a signed number while the key is unsigned. A negative owner
// becomes slot 0 here; cast directly, -1 would turn into a huge slot number.
AnnotationOverlay::LaneKey keyOf (const AnnotationOverlay::Point& p)
{
    return { (std::uint32_t) std::max (p.owner, 0), p.streamId, p.streamType };
}

// Projects p onto the line through a and b and clamps the result to the segment's ends. For p (5,
// 3), a (0, 0) and b (10, 0), t is 50 / 100 = 0.5, the nearest point is (5, 0) and the distance 3.
float distanceToSegment (juce::Point<float> p, juce::Point<float> a, juce::Point<float> b)
{
    const auto ab = b - a;
    const float lengthSquared = ab.x * ab.x + ab.y * ab.y;
    // Coinciding ends have no direction and would divide by zero below, so the segment counts as a
    // single point.
    if (lengthSquared <= 1.0e-6f)
        return p.getDistanceFrom (a);
    const float t = juce::jlimit (0.0f, 1.0f, ((p - a).x * ab.x + (p - a).y * ab.y) / lengthSquared);
    return p.getDistanceFrom (a + ab * t);
}
} // namespace

AnnotationOverlay::AnnotationOverlay() = default;
AnnotationOverlay::~AnnotationOverlay() = default;

void AnnotationOverlay::setMode (int newMode)
{
    if (newMode == mode)
        return;
    mode = newMode;
    setMouseCursor (mode == drawMode    ? juce::MouseCursor::CrosshairCursor
                    : mode == eraseMode ? juce::MouseCursor::PointingHandCursor
                                        : juce::MouseCursor::NormalCursor);
    // Stored strokes look the same in each mode, so only the strip with its highlighted button is
    // redrawn.
    repaint (stripArea());
}

bool AnnotationOverlay::addStroke (std::int32_t owner, std::int32_t id, std::vector<Point> points)
{
    if (points.empty() || points.size() > kMaxPointsPerStroke)
        return false;

    // The owner's limit comes before the overall one, so that an owner's own stroke makes room
    // first. With 256 strokes held and 64 of them this owner's, dropping one of those leaves 255
    // and nobody else loses a stroke. New strokes are appended, so the first match is the oldest.
    const auto owned =
        std::count_if (strokes.begin(), strokes.end(), [owner] (const Stroke& s) { return s.owner == owner; });
    if ((std::size_t) owned >= kMaxStrokesPerOwner)
        strokes.erase (
            std::find_if (strokes.begin(), strokes.end(), [owner] (const Stroke& s) { return s.owner == owner; }));
    if (strokes.size() > kMaxStrokes - 1)
        strokes.erase (strokes.begin());

    Stroke stroke { owner, id, std::move (points), 0.0f, 0.0f };
    // Reads stroke.points because the parameter has just been moved from; the empty check above
    // makes both iterators valid. The beat range lets paint skip strokes outside the view without
    // converting their points.
    const auto [lo, hi] = std::minmax_element (stroke.points.begin(), stroke.points.end(),
                                               [] (auto& a, auto& b) { return a.position < b.position; });
    stroke.minBeat = beatOf (*lo);
    stroke.maxBeat = beatOf (*hi);
    strokes.push_back (std::move (stroke));
    return true;
}

void AnnotationOverlay::removeStroke (std::int32_t owner, std::int32_t id)
{
    strokes.erase (std::remove_if (strokes.begin(), strokes.end(),
                                   [&] (const Stroke& s) { return s.owner == owner && s.id == id; }),
                   strokes.end());
    repaint (0, 0, getWidth(), drawingAreaHeight());
}

void AnnotationOverlay::removeStrokesOf (std::int32_t owner)
{
    strokes.erase (std::remove_if (strokes.begin(), strokes.end(), [&] (const Stroke& s) { return s.owner == owner; }),
                   strokes.end());
    repaint (0, 0, getWidth(), drawingAreaHeight());
}

// Stays at 1 or more even when the overlay is no taller than its strip, which keeps the hit test
// and the row division on a positive height.
int AnnotationOverlay::drawingAreaHeight() const noexcept
{
    return getHeight() < kStripHeight + 1 ? 1 : getHeight() - kStripHeight;
}

juce::Rectangle<int> AnnotationOverlay::stripArea() const noexcept
{
    return { 0, getHeight() - kStripHeight, getWidth(), kStripHeight };
}

int AnnotationOverlay::buttonLabelWidth (const juce::String& label) const
{
    return widgets::textWidthCeil (widgets::regularFont12(), label);
}

juce::Rectangle<int> AnnotationOverlay::drawButtonBounds() const
{
    return { kFirstButtonX, getHeight() - kButtonTopFromBottom, buttonLabelWidth (kDrawLabel) + kButtonPadding,
             kButtonHeight };
}

// Placed from the previous button's right edge, as is the clear button after it, so a wider label
// shifts those that follow. Painting and mouseDown both ask these methods, which keeps the drawn
// and the pressed areas equal.
juce::Rectangle<int> AnnotationOverlay::eraseButtonBounds() const
{
    const auto draw = drawButtonBounds();
    return { draw.getRight() + kButtonGap, draw.getY(), buttonLabelWidth (kEraseLabel) + kButtonPadding,
             kButtonHeight };
}

juce::Rectangle<int> AnnotationOverlay::clearButtonBounds() const
{
    const auto erase = eraseButtonBounds();
    return { erase.getRight() + kButtonGap, erase.getY(), buttonLabelWidth (kClearLabel) + kButtonPadding,
             kButtonHeight };
}

int AnnotationOverlay::laneCountOrOne() const
{
    return laneCount ? std::max (laneCount(), 1) : 1;
}

// Prefers the bounds the owner reports and falls back to equal rows when there are none or their
// height is zero. With a drawing area 272 px high and 4 lanes, a row is 68 px and lane 2 starts at
// y = 136. The height is positive either way, which toTimelinePoint needs for its division.
juce::Rectangle<float> AnnotationOverlay::laneRect (int index) const
{
    if (laneBoundsAt)
    {
        const auto bounds = laneBoundsAt (index);
        if (bounds.getHeight() > 0)
            return bounds.toFloat();
    }
    const int rowHeight = std::max (drawingAreaHeight() / laneCountOrOne(), 1);
    return { 0.0f, (float) (index * rowHeight), (float) getWidth(), (float) rowHeight };
}

// At 40 px per beat, a header of 100 px and a scroll of 0.5 beats, tick 1920 is beat 2 and lands
// at x = 100 + 1.5 * 40 = 160. A point whose lane is unknown falls back to lane 0, so callers that
// must not show it there check strokeResolves first.
juce::Point<float> AnnotationOverlay::toPixel (const Point& point) const
{
    float x = (float) headerWidth;
    if (viewState != nullptr)
        x += (beatOf (point) - viewState->scrollBeats) * playlist::pixelsPerBeat (viewState->zoomIndex);

    int index = laneIndexFor ? std::max (laneIndexFor (keyOf (point)), 0) : 0;
    if (laneCount)
        index = std::min (index, laneCountOrOne() - 1);
    const auto lane = laneRect (index);
    return { x, lane.getY() + lane.getHeight() * juce::jlimit (0.0f, 1.0f, point.y) };
}

AnnotationOverlay::Point AnnotationOverlay::toTimelinePoint (float x, float y) const
{
    Point point;
    if (viewState != nullptr)
    {
        // The inverse of the x step in toPixel. The finite check precedes the clamp because a NaN
        // fails both of its comparisons and would pass through; such a beat is stored as tick 0.
        const float beat =
            (x - (float) headerWidth) / playlist::pixelsPerBeat (viewState->zoomIndex) + viewState->scrollBeats;
        // Kept within what the annotation message carries.
        point.position = juce::jlimit (0.0f, engine::WireProtocol::maxAnnotationTick,
                                       std::isfinite (beat) ? beat * kTicksPerBeat : 0.0f);
    }

    const int count = laneCountOrOne();
    // Starts at the last lane so that a y below all of them still gets one; otherwise the first
    // lane whose bottom lies under y wins. This relies on lane indexes running from top to bottom.
    int index = count - 1;
    for (int i = 0; i < count; ++i)
        if (y < laneRect (i).getBottom())
        {
            index = i;
            break;
        }
    const auto lane = laneRect (index);
    point.y = juce::jlimit (0.0f, 1.0f, (y - lane.getY()) / lane.getHeight());
    if (laneKeyAt)
    {
        const auto key = laneKeyAt (juce::jlimit (0, count - 1, index));
        point.owner = (std::int32_t) key.slot;
        point.streamId = key.streamId;
        point.streamType = key.streamType;
    }
    return point;
}

bool AnnotationOverlay::hitTest (int x, int y)
{
    if (stripArea().contains (x, y))
        return true;
    // Reached only outside the strip. An active tool claims the timeline part, while the header
    // column stays open to what lies beneath.
    return mode != toolsOff && x >= headerWidth && x < getWidth() && y < drawingAreaHeight();
}

// One point on a lane that can't be found hides the whole stroke and keeps it from being erased;
// the stroke itself stays stored and shows again once its lanes resolve. Without a lookup, all
// strokes count as resolved.
bool AnnotationOverlay::strokeResolves (const Stroke& stroke) const
{
    if (! laneIndexFor)
        return true;
    return std::all_of (stroke.points.begin(), stroke.points.end(),
                        [this] (const Point& p) { return laneIndexFor (keyOf (p)) >= 0; });
}

// Distances are taken in pixels after conversion, so the 6 px tolerance is the same at any zoom. A
// single point has no segment and is tested on its own.
bool AnnotationOverlay::strokeHit (const Stroke& stroke, juce::Point<float> at) const
{
    if (stroke.points.size() == 1)
        return at.getDistanceFrom (toPixel (stroke.points.front())) <= kEraseTolerance;
    for (std::size_t i = 1; i < stroke.points.size(); ++i)
        if (distanceToSegment (at, toPixel (stroke.points[i - 1]), toPixel (stroke.points[i])) <= kEraseTolerance)
            return true;
    return false;
}

void AnnotationOverlay::eraseAt (juce::Point<float> at)
{
    // Walks from newest to oldest, so the stroke painted on top goes first, and passes over peers'
    // strokes.
    for (auto it = strokes.rbegin(); it != strokes.rend(); ++it)
    {
        if (it->owner != 0 || ! strokeResolves (*it) || ! strokeHit (*it, at))
            continue;
        // The id is copied because the erase destroys the stroke it comes from. The erase also
        // invalidates the loop's iterators, hence the return: one press removes the strokes of one
        // id.
        const auto id = it->id;
        strokes.erase (std::remove_if (strokes.begin(), strokes.end(),
                                       [id] (const Stroke& s) { return s.owner == 0 && s.id == id; }),
                       strokes.end());
        repaint (0, 0, getWidth(), drawingAreaHeight());
        widgets::invokeIfSet (onStrokeErased, (unsigned) id);
        return;
    }
}

// Drops the strokes of all owners, not only the local user's as eraseAt does.
void AnnotationOverlay::clearAll()
{
    strokes.clear();
    repaint (0, 0, getWidth(), drawingAreaHeight());
    widgets::invokeIfSet (onCleared);
}

void AnnotationOverlay::mouseDown (const juce::MouseEvent& e)
{
    const auto p = e.getPosition();
    if (stripArea().contains (p))
    {
        const auto draw = drawButtonBounds();
        if (p.x >= kFirstButtonX && p.x < draw.getRight() && p.y >= draw.getY() && p.y < draw.getBottom())
            setMode (mode != drawMode ? drawMode : toolsOff);
        else if (eraseButtonBounds().contains (p))
            setMode (mode == eraseMode ? toolsOff : eraseMode);
        else if (clearButtonBounds().contains (p))
            clearAll();
        // A press on the strip that misses the buttons ends here too, so it can't start or erase a
        // stroke.
        return;
    }

    if (mode == drawMode)
    {
        drawing = true;
        currentPoints.clear();
        currentPoints.push_back (toTimelinePoint (e.position.x, e.position.y));
        lastPoint = e.position;
    }
    else if (mode == eraseMode)
    {
        eraseAt (e.position);
    }
}

void AnnotationOverlay::mouseDrag (const juce::MouseEvent& e)
{
    // lastPoint moves only when a point is taken, so a slow drag still adds one once it has
    // covered 3 px. At the point limit the stroke stops growing but stays open until release,
    // which keeps it within what addStroke accepts.
    if (! drawing || e.position.getDistanceFrom (lastPoint) < kMinPointSpacing ||
        currentPoints.size() >= kMaxPointsPerStroke)
        return;
    currentPoints.push_back (toTimelinePoint (e.position.x, e.position.y));
    // Redraws just the new segment's box; the margin covers the line's half width, which reaches
    // beyond the points.
    repaint (
        juce::Rectangle<float> (lastPoint, e.position).expanded ((float) kRepaintMargin).getSmallestIntegerContainer());
    lastPoint = e.position;
}

void AnnotationOverlay::mouseUp (const juce::MouseEvent&)
{
    if (! drawing)
        return;
    drawing = false;
    if (currentPoints.empty())
        return;

    const auto id = nextStrokeId++;
    // The list is cleared after the move because a moved-from vector has no promised content.
    // addStroke gets a copy, since the callback still needs the points, and runs first so that the
    // stroke is already stored when the owner hears of it.
    auto points = std::move (currentPoints);
    currentPoints.clear();
    addStroke (0, id, points);
    repaint (0, 0, getWidth(), drawingAreaHeight());
    widgets::invokeIfSet (onStrokeCommitted, (unsigned) id, points);
}

void AnnotationOverlay::paintStroke (juce::Graphics& g, const std::vector<Point>& points, juce::Colour colour) const
{
    g.setColour (colour.withAlpha (kStrokeAlpha));
    // A path with a start and no line would leave no mark, so a click without a drag is drawn as a
    // dot. The list must not be empty; both callers see to that.
    if (points.size() == 1)
    {
        const auto c = toPixel (points.front());
        g.fillEllipse (c.x - kDotSize / 2.0f, c.y - kDotSize / 2.0f, kDotSize, kDotSize);
        return;
    }
    juce::Path path;
    path.startNewSubPath (toPixel (points.front()));
    for (std::size_t i = 1; i < points.size(); ++i)
        path.lineTo (toPixel (points[i]));
    g.strokePath (path,
                  juce::PathStrokeType (kStrokeWidth, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

// Uses the tokens unchecked, so it may be called only after paint's null test.
void AnnotationOverlay::paintButton (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& label,
                                     bool active) const
{
    const auto& t = *themeTokens;
    if (active)
        widgets::fillRounded (g, area.toFloat(), kButtonCorner, t.surface2);
    widgets::outlineRounded (g, area.toFloat(), kButtonCorner, active ? t.surface5 : t.surface4);
    g.setColour (active ? t.textStrong : t.textFaint);
    g.drawText (label, area, juce::Justification::centred, false);
}

void AnnotationOverlay::paint (juce::Graphics& g)
{
    if (themeTokens == nullptr)
        return;
    const auto& t = *themeTokens;
    const int w = getWidth();
    const int timelineWidth = std::max (w - (int) headerWidth, 0);
    {
        // The clip keeps strokes off the lane headers and the strip, and ends with this block so
        // that the strip can be painted at full width.
        juce::Graphics::ScopedSaveState clipped (g);
        g.reduceClipRegion (headerWidth, 0, timelineWidth, drawingAreaHeight());
        float firstBeat = 0.0f, lastBeat = 0.0f;
        if (viewState != nullptr)
        {
            firstBeat = viewState->scrollBeats;
            lastBeat = firstBeat + (float) timelineWidth / playlist::pixelsPerBeat (viewState->zoomIndex);
        }
        // A stroke is drawn if its beat range overlaps the view: with beats 8 to 16 visible, one
        // from 6 to 9 is kept and one from 2 to 7 skipped. Peer slot 1 takes lane colour 0, and
        // slots from 12 up share colour 11.
        for (const auto& stroke : strokes)
            if (stroke.maxBeat >= firstBeat && stroke.minBeat <= lastBeat && strokeResolves (stroke))
                paintStroke (g, stroke.points,
                             stroke.owner == 0 ? t.accent : t.lane (juce::jlimit (0, 11, stroke.owner - 1)));
        if (drawing && ! currentPoints.empty())
            paintStroke (g, currentPoints, t.accent);
    }

    const auto strip = stripArea();
    g.setColour (t.surface1);
    g.fillRect (strip);
    g.setColour (t.surface4);
    g.fillRect (0, strip.getY(), w, 1);

    g.setFont (widgets::regularFont12());
    paintButton (g, drawButtonBounds(), kDrawLabel, mode == drawMode);
    paintButton (g, eraseButtonBounds(), kEraseLabel, mode == eraseMode);
    paintButton (g, clearButtonBounds(), kClearLabel, false);

    const int hintX = clearButtonBounds().getRight() + kButtonGap;
    g.setColour (t.textFaint);
    // The hint gets what is left after the buttons, less 10 px at the right; a narrow overlay
    // gives it zero width instead of a negative one.
    g.drawText (kHint, hintX, strip.getY(), std::max (w - 10 - hintX, 0), kStripHeight,
                juce::Justification::centredRight, true);
}
} // namespace kestrove::rewrite::shell
