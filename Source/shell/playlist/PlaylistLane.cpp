/*
 * Turns a lane description, shared peak data and clip offsets into a list of clips, and mouse
 * input on header and timeline into callbacks. Presses go to the header first and reach the clips
 * only when it declines them. One tick-to-pixel mapping serves clip bounds and hit tests, and a
 * double-click inverts it. The selection is an index into the clip list plus a remembered key,
 * because the index loses its meaning on each rebuild. After assigning new peaks, rebuildSegments
 * has to run to bring clips, selection and pinned flags in line. Callbacks may destroy the lane or
 * rebuild its clips, so code that continues after one often checks first.
 */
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
const juce::String kSharingOnTip ("Sharing this lane is on - click to pause");
const juce::String kSharingPausedTip ("Sharing this lane is paused - click to resume");
const juce::String kColourTip ("Click to change your color");

constexpr int kLaneControlSize = 18;
constexpr int kLaneClipTop = 7;
constexpr int kClipHeightTrim = 15;
constexpr int kMinClipWidth = 2;
constexpr int kDragThreshold = 4;
constexpr double kSnapBeats = 1.0;
constexpr double kFineSnapBeats = 0.25;
constexpr int kSliderX = 10;
constexpr int kSliderHeight = 16;
constexpr int kSliderWidthTrim = 68;
constexpr int kSliderBottomOffset = 27;
constexpr int kShortLaneSliderDrop = 4;
constexpr int kTallLane = 76;
constexpr int kCaptionLane = 66;
constexpr float kLaneOfflineOpacity = 0.55f;
constexpr int kDotX = 10;
constexpr int kDotRight = 27; // the colour dot answers on x in [10, 27]

// Far outside any screen, yet every coordinate stays exactly representable and converts to int safely: absurd
// offsets and keys clamp here instead of overflowing.
constexpr double kFarPixels = 1.0e7;
// Lane shifts beyond a million bars are not a position; clamping keeps llround defined.
constexpr double kMaxShiftBeats = 4.0e6;

// Converting a double outside the int32 range is undefined, so the value is limited before the
// cast.
std::int32_t clampToTicks (double ticks) noexcept
{
    return (std::int32_t) juce::jlimit ((double) std::numeric_limits<std::int32_t>::min(),
                                        (double) std::numeric_limits<std::int32_t>::max(), ticks);
}
} // namespace

PlaylistLane::PlaylistLane()
{
    gainSlider.setMouseCursor (juce::MouseCursor::PointingHandCursor);
    // Capturing this is sound because the slider is a member and cannot outlive the lane.
    gainSlider.onChange = [this] (float value) { gainSliderChanged (value); };
    addAndMakeVisible (gainSlider);
}

PlaylistLane::~PlaylistLane() = default;

void PlaylistLane::applySpec (const playlist::LaneSpec& spec)
{
    kind = spec.kind;
    sharingState = spec.sharingState;
    slot = spec.slot;
    streamId = spec.streamId;
    label = spec.label;
    status = spec.status;
    title = spec.title;
    subtitle = spec.subtitle;
    colourIndex = spec.colourIndex;
    offline = spec.offline;
    gain = spec.gain;
    muted = spec.muted;
    soloed = spec.soloed;

    // jlimit lets a NaN through, since every comparison with it is false, so a gain that is not
    // finite is shown as 0 instead.
    gainSlider.setValue (juce::jlimit (0.0f, 1.0f, std::isfinite (gain) ? gain : 0.0f));
    // Before the first tokens arrive there is no lane colour to take; applyTokens sets the fill
    // then.
    if (themeTokens != nullptr)
        gainSlider.setFillColour (laneColour());
    gainSlider.setAlpha (offline ? kLaneOfflineOpacity : 1.0f);
    repaint();
}

void PlaylistLane::setClipRanges (const std::vector<std::pair<float, float>>& ranges)
{
    if (ranges == receivingRanges)
        return;
    receivingRanges = ranges;
    repaint (timelineArea());
}

void PlaylistLane::rebuildSegments()
{
    // The clips come first because both the selected index and the pinned flags refer to positions
    // in this list.
    playlist::buildClipSegments (lanePeaks.get(), clipOffsets.get(), segments);
    restoreSelection();
    refreshPinnedFlags();
}

void PlaylistLane::refreshPinnedFlags()
{
    playlist::buildPinnedFlags (lanePeaks.get(), segments, pinnedKeys.get(), pinnedFlags);
}

void PlaylistLane::setClipOffsets (std::shared_ptr<const engine::ClipEdits> offsets)
{
    clipOffsets = std::move (offsets);
    // The preview ends before the rebuild because restoring the selection raises
    // onSelectionChanged, and a listener asking for the clip info then gets the stored offset.
    if (! dragging)
        dragPreview = false;
    rebuildSegments();
    repaint (timelineArea());
}

void PlaylistLane::cancelMovePreview()
{
    if (dragging || ! dragPreview)
        return;
    dragPreview = false;
    repaint (timelineArea());
}

void PlaylistLane::clearSelection()
{
    // The key is forgotten as well as the index, otherwise the next rebuild would find the clip by
    // it and select it again.
    rememberedValid = false;
    if (selectedIndex < 0)
        return;
    selectedIndex = -1;
    repaint (timelineArea());
    widgets::invokeIfSet (onSelectionChanged);
}

std::optional<engine::Chunk::Key> PlaylistLane::selectionKey() const
{
    if (selectedIndex < 0 || ! rememberedValid)
        return std::nullopt;
    return rememberedKey;
}

void PlaylistLane::restoreSelectionTo (const engine::Chunk::Key& key)
{
    const int found = lanePeaks != nullptr ? playlist::segmentHolding (lanePeaks.get(), segments, key) : -1;
    if (found < 0)
    {
        clearSelection();
        return;
    }
    // Either callback may delete the lane, so the second is raised only if the lane outlived the
    // first.
    juce::Component::SafePointer<PlaylistLane> self (this);
    selectedIndex = found;
    rememberedKey = key;
    rememberedValid = true;
    repaint (timelineArea());
    widgets::invokeIfSet (onClipClicked);
    if (self != nullptr)
        widgets::invokeIfSet (onSelectionChanged);
}

bool PlaylistLane::updateGain (float newGain)
{
    if (gainSlider.isMouseButtonDown())
        return false;
    const float shown = juce::jlimit (0.0f, 1.0f, std::isfinite (newGain) ? newGain : 0.0f);
    // The raw gains are compared as well as the shown ones: going from 1.0 to 1.2 leaves the
    // slider at 1.0 but still counts as a change.
    const bool changed = gain != newGain || gainSlider.getValue() != shown;
    gain = newGain;
    gainSlider.setValue (shown);
    return changed;
}

// Finds the remembered key in the new clip list and takes that clip's index, which can differ
// after a split or join. Listeners are told even when the index stays the same, since the clip's
// range or offset may have changed. If the key is gone, the selection is dropped, and listeners
// hear of it only if there was one.
void PlaylistLane::restoreSelection()
{
    if (rememberedValid && lanePeaks != nullptr)
    {
        const int found = playlist::segmentHolding (lanePeaks.get(), segments, rememberedKey);
        if (found >= 0)
        {
            selectedIndex = found;
            widgets::invokeIfSet (onSelectionChanged);
            return;
        }
    }
    rememberedValid = false;
    const bool hadSelection = selectedIndex >= 0;
    selectedIndex = -1;
    if (hadSelection)
        widgets::invokeIfSet (onSelectionChanged);
}

const playlist::ClipSegment* PlaylistLane::selectedSegment() const noexcept
{
    // The upper bound matters as much as the sign: an index kept from a longer list yields null
    // rather than an element past the end.
    if (selectedIndex < 0 || selectedIndex >= (int) segments.size())
        return nullptr;
    return &segments[(std::size_t) selectedIndex];
}

PlaylistLane::SelectedClipInfo PlaylistLane::buildSelectedClipInfo() const
{
    SelectedClipInfo info;
    const auto* segment = selectedSegment();
    const auto* keys = segment != nullptr ? playlist::groupKeys (lanePeaks.get(), segment->groupIndex) : nullptr;
    if (keys == nullptr)
        return info;

    info.valid = true;
    info.slot = slot;
    // The second bound guards against clips built from earlier peaks, since lanePeaks can be
    // replaced before rebuildSegments runs.
    for (auto k = segment->firstKey; k < segment->endKey && k < keys->size(); ++k)
        info.keys.push_back ((*keys)[(std::size_t) k]);
    info.startTick = segment->startTick;
    info.endTick = segment->endTick;
    info.offsetBeats = (double) shownOffsetTicks (*segment, true) / kTicksPerBeat;
    info.bounds = clipBoundsFor (*segment, true).toNearestInt();
    return info;
}

float PlaylistLane::pixelsPerBeat() const noexcept
{
    return viewState != nullptr ? playlist::pixelsPerBeat (viewState->zoomIndex) : 0.0f;
}

float PlaylistLane::beatToX (double beat) const noexcept
{
    const double scroll = viewState != nullptr && std::isfinite (viewState->scrollBeats) ? viewState->scrollBeats : 0.0;
    // At 8 pixels per beat, scroll 4 and a header of 248, beat 6 lands at (6 - 4) x 8 + 248 = 264.
    // Without a view state the scale is 0 and every beat maps to the header's edge.
    const double x = (beat - scroll) * pixelsPerBeat() + headerWidth;
    return (float) (std::isfinite (x) ? juce::jlimit (-kFarPixels, kFarPixels, x) : 0.0);
}

double PlaylistLane::laneShiftTicks() const noexcept
{
    const double beats = std::isfinite (timelineOffsetBeats) ? timelineOffsetBeats : 0.0;
    // Rounds to whole ticks, so 1.5 beats become 1440. The result stays a double because the
    // largest shift, 3.84e9 ticks, does not fit an int32.
    return (double) std::llround (juce::jlimit (-kMaxShiftBeats, kMaxShiftBeats, beats) * kTicksPerBeat);
}

std::int64_t PlaylistLane::shownOffsetTicks (const playlist::ClipSegment& segment, bool selected) const noexcept
{
    // A move preview replaces the stored offset rather than adding to it, and only for the
    // selected clip.
    return dragPreview && selected ? dragOffsetTicks : segment.offsetTicks;
}

juce::Rectangle<float> PlaylistLane::clipBoundsFor (const playlist::ClipSegment& segment, bool selected) const
{
    const float height = (float) (getHeight() - kClipHeightTrim);
    if (viewState == nullptr)
        return { (float) headerWidth, (float) kLaneClipTop, (float) kMinClipWidth, height };

    // Offset and lane shift move both ends alike, so they never change the length. Ticks 960 to
    // 2880 with offset 480 and no shift lie at beats 1.5 to 3.5, which at 8 pixels per beat,
    // scroll 0 and header 248 is x 260 to 276.
    const double moved = (double) shownOffsetTicks (segment, selected) + laneShiftTicks();
    const float left = beatToX (((double) segment.startTick + moved) / kTicksPerBeat);
    const float right = beatToX (((double) segment.endTick + moved) / kTicksPerBeat);
    return { left, (float) kLaneClipTop, juce::jmax (right - left, (float) kMinClipWidth), height };
}

int PlaylistLane::clipIndexAt (juce::Point<int> point) const
{
    // Points over the header never hit, even when a clip has scrolled underneath it.
    if (viewState == nullptr || lanePeaks == nullptr || point.x < 0 || point.x < headerWidth || point.x >= getWidth() ||
        point.y >= getHeight())
        return -1;

    const auto x = (float) point.x;
    // Where clips overlap, the one earlier in the list wins. The right edge is exclusive, so of
    // two touching clips only the later one answers on the shared pixel.
    for (std::size_t i = 0; i < segments.size(); ++i)
    {
        const auto bounds = clipBoundsFor (segments[i], (int) i == selectedIndex);
        if (x >= bounds.getX() && x < bounds.getRight())
            return (int) i;
    }
    return -1;
}

PlaylistLane::HeaderRows PlaylistLane::headerRows() const noexcept
{
    const int h = getHeight();
    const bool tall = h >= kTallLane;
    const int margin = tall ? 10 : 6;
    // Height 80 gives margin 10, bottom row at 52 and caption at 32; height 70 gives 6, 46 and 27.
    // Below 66 there is no caption and its position stays 0.
    HeaderRows rows { margin, h - margin - kLaneControlSize, 0, h >= kCaptionLane };
    if (tall)
        rows.caption = (h - 76) / 2 + 30;
    else if (rows.hasCaption)
        rows.caption = (h - 68) / 2 + 26;
    return rows;
}

juce::Rectangle<int> PlaylistLane::timelineArea() const noexcept
{
    return { headerWidth, 0, juce::jmax (getWidth() - headerWidth, 0), getHeight() };
}

juce::Rectangle<int> PlaylistLane::sharingSwitchArea() const noexcept
{
    return { headerWidth - 28, headerRows().top, kLaneControlSize, kLaneControlSize };
}

juce::Rectangle<int> PlaylistLane::colourDotArea() const noexcept
{
    // The extra 1 is needed because kDotRight is inclusive while a rectangle's right edge is not.
    return { kDotX, headerRows().top, kDotRight - kDotX + 1, kLaneControlSize };
}

juce::Rectangle<int> PlaylistLane::muteArea() const noexcept
{
    return { headerWidth - 52, headerRows().bottom, kLaneControlSize, kLaneControlSize };
}

juce::Rectangle<int> PlaylistLane::soloArea() const noexcept
{
    return { headerWidth - 28, headerRows().bottom, kLaneControlSize, kLaneControlSize };
}

juce::Colour PlaylistLane::laneColour() const noexcept
{
    return themeTokens != nullptr ? themeTokens->lane (colourIndex) : juce::Colours::white;
}

juce::String PlaylistLane::headerTitle() const
{
    return title.isNotEmpty() ? title : label;
}

juce::String PlaylistLane::getTooltip()
{
    const auto mouse = getMouseXYRelative();
    if (sharingState != 0 && sharingSwitchArea().contains (mouse))
        return sharingState == 1 ? kSharingOnTip : kSharingPausedTip;
    if (slot == 0 && colourDotArea().contains (mouse))
        return kColourTip;
    return {};
}

// Returns true when the press is used up here, false to pass it on to the timeline. Each toggle
// changes its own state and repaints before raising the callback, and touches no member
// afterwards, so the callback may delete the lane.
bool PlaylistLane::handleHeaderPress (juce::Point<int> p)
{
    if (isWide() && muteArea().contains (p))
    {
        muted = ! muted;
        repaint (muteArea());
        widgets::invokeIfSet (onMuteToggled, muted);
        return true;
    }
    // Only a slot's main lane has a solo button; on stream lanes the press falls through to the
    // later checks.
    if (isWide() && streamId == 0 && soloArea().contains (p))
    {
        soloed = ! soloed;
        repaint (soloArea());
        widgets::invokeIfSet (onSoloToggled, soloed);
        return true;
    }
    if (sharingState != 0 && sharingSwitchArea().contains (p))
    {
        const bool wasOn = sharingState == 1;
        sharingState = wasOn ? 2 : 1;
        repaint (sharingSwitchArea());
        widgets::invokeIfSet (onSharingToggled, ! wasOn);
        return true;
    }
    // Tested before the header's edge, so the badge answers wherever its bounds lie, even over the
    // timeline.
    if (restoreCount > 0)
    {
        const auto badge = restoreBadgeBounds();
        if (! badge.isEmpty() && badge.contains (p))
        {
            widgets::invokeIfSet (onRestoreClicked);
            return true;
        }
    }
    if (p.x >= headerWidth)
        return false;

    // In slot 0 only the colour dot reports a click, while in other slots the whole remaining
    // header does. The press is consumed either way, so it cannot start a clip drag.
    if (slot != 0 || colourDotArea().contains (p))
        widgets::invokeIfSet (onHeaderClicked, p);
    return true;
}

void PlaylistLane::handleTimelinePress (juce::Point<int> p)
{
    juce::Component::SafePointer<PlaylistLane> self (this);
    const int hit = clipIndexAt (p);

    if (hit != selectedIndex)
    {
        selectedIndex = hit;
        rememberedValid = false;
        const auto* keys =
            hit >= 0 ? playlist::groupKeys (lanePeaks.get(), segments[(std::size_t) hit].groupIndex) : nullptr;
        const auto first = hit >= 0 ? segments[(std::size_t) hit].firstKey : 0;
        if (keys != nullptr && first < keys->size())
        {
            // The first key stands for the clip, so after a rebuild that splits it the selection
            // stays with the piece that holds its beginning.
            rememberedKey = (*keys)[(std::size_t) first];
            rememberedValid = true;
        }
        else
        {
            selectedIndex = -1;
        }
        repaint (timelineArea());
        if (selectedIndex >= 0)
            widgets::invokeIfSet (onClipClicked);
        if (self != nullptr)
            widgets::invokeIfSet (onSelectionChanged);
    }
    // A press on empty timeline always reports itself, also when nothing was selected: the view uses it to
    // clear the other lanes' selections and hide the clip toolbar.
    if (hit < 0 && self != nullptr)
    {
        widgets::invokeIfSet (onClipClicked);
        if (self != nullptr)
            widgets::invokeIfSet (onSelectionChanged);
    }
    if (self == nullptr)
        return;

    // Recorded only after the callbacks, once the lane is known to exist. A hit of -1 makes
    // mouseDrag ignore the rest of the gesture.
    pressIndex = hit;
    pressX = p.x;
    dragging = false;
    midiDragSent = false;
}

void PlaylistLane::mouseDown (const juce::MouseEvent& e)
{
    const auto p = e.getPosition();
    if (handleHeaderPress (p))
        return;
    handleTimelinePress (p);
}

void PlaylistLane::mouseDrag (const juce::MouseEvent& e)
{
    const auto* segment = selectedSegment();
    if (pressIndex < 0 || viewState == nullptr || segment == nullptr)
        return;

    const int dx = e.x - pressX;
    // MIDI clips are dragged out rather than moved along the timeline. The flag is set before the
    // callback, so one press sends at most one drag, even if more drag events arrive while the
    // callback runs.
    if (kind == 1)
    {
        if (midiDragSent || std::abs (dx) < kDragThreshold)
            return;
        midiDragSent = true;
        const auto info = buildSelectedClipInfo();
        if (info.valid)
            widgets::invokeIfSet (onMidiClipDragOut, info);
        return;
    }

    if (! dragging)
    {
        if (std::abs (dx) < kDragThreshold)
            return;
        dragging = true;
        dragPreview = true;
        juce::Component::SafePointer<PlaylistLane> self (this);
        widgets::invokeIfSet (onClipDragStateChanged, true);
        // The callback may have rebuilt the clips, which would leave the old pointer dangling, so
        // the segment is fetched again.
        if (self == nullptr || (segment = selectedSegment()) == nullptr)
            return;
    }

    // Snapping applies to the offset, not to the clip's start. With a stored offset of 480 ticks
    // and 20 pixels of travel at 8 per beat, 0.5 + 2.5 gives 3 beats, or 2880 ticks. The division
    // is sound because viewState was checked above and the scale is then at least 2.
    const double step = e.mods.isShiftDown() ? kFineSnapBeats : kSnapBeats;
    const double beats =
        std::round (((double) segment->offsetTicks / kTicksPerBeat + dx / (double) pixelsPerBeat()) / step) * step;
    // Keeps start plus offset from falling below tick 0, lane shift aside. It applies after
    // snapping, so a clip starting at tick 1000 stops at offset -1000, off the grid.
    const double earliest = -(double) segment->startTick;
    dragOffsetTicks = clampToTicks (std::max (
        (double) std::llround (juce::jlimit (-kMaxShiftBeats, kMaxShiftBeats, beats) * kTicksPerBeat), earliest));
    repaint (timelineArea());
    // The index has not changed, but the clip's bounds and previewed offset have, so listeners
    // need to read them again.
    widgets::invokeIfSet (onSelectionChanged);
}

void PlaylistLane::mouseUp (const juce::MouseEvent&)
{
    juce::Component::SafePointer<PlaylistLane> self (this);
    if (dragging)
    {
        // Cleared before the callback so that offsets arriving during it can already end the
        // preview.
        dragging = false;
        widgets::invokeIfSet (onClipDragStateChanged, false);
        if (self == nullptr)
            return;
        const auto info = buildSelectedClipInfo();
        if (info.valid && onClipMoved)
        {
            // The preview stays on after the move is reported, so the clip does not jump back
            // while waiting; setClipOffsets or cancelMovePreview ends it. With no listener or no
            // valid clip, the other branch ends it at once.
            widgets::invokeIfSet (onClipMoved, info, dragOffsetTicks / (double) kTicksPerBeat);
            if (self == nullptr)
                return;
        }
        else
        {
            dragPreview = false;
            repaint (timelineArea());
        }
    }
    pressIndex = -1;
}

void PlaylistLane::mouseDoubleClick (const juce::MouseEvent& e)
{
    const auto p = e.getPosition();
    const int hit = clipIndexAt (p);
    if (hit < 0)
        return;
    const auto& segment = segments[(std::size_t) hit];
    const auto* keys = playlist::groupKeys (lanePeaks.get(), segment.groupIndex);
    if (keys == nullptr)
        return;

    const double scroll = std::isfinite (viewState->scrollBeats) ? viewState->scrollBeats : 0.0;
    // Inverts clipBoundsFor to get a tick in recorded time. With header 248, 8 pixels per beat,
    // scroll 0 and offset 480, x 268 is beat 2.5, so 2400 - 480 = 1920. A hit implies that
    // viewState is set.
    const double tick = ((p.x - headerWidth) / (double) pixelsPerBeat() + scroll) * kTicksPerBeat -
                        ((double) shownOffsetTicks (segment, hit == selectedIndex) + laneShiftTicks());
    const auto end = std::min<std::uint64_t> (segment.endKey, keys->size());
    std::uint64_t found = end;
    for (auto k = segment.firstKey; k < end; ++k)
    {
        const auto& key = (*keys)[(std::size_t) k];
        if ((double) key.tickStart <= tick && tick < (double) key.tickEnd)
        {
            found = k;
            break;
        }
    }
    // The click can fall in a time gap between keys, or in the extra width given to a very short
    // clip; the clip's first chunk is then reported.
    if (found == end)
    {
        if (segment.firstKey >= keys->size())
            return;
        found = segment.firstKey;
    }

    const auto& key = (*keys)[(std::size_t) found];
    ClipHit hitInfo;
    hitInfo.position = { p.x, getHeight() / 2 };
    hitInfo.slot = slot;
    hitInfo.label = label;
    hitInfo.colourIndex = colourIndex;
    hitInfo.chunkNumber = (std::int32_t) std::min<std::uint64_t> (found + 1, std::numeric_limits<std::int32_t>::max());
    // These beats are the chunk's recorded position, without clip offset or lane shift.
    hitInfo.startBeat = (float) key.tickStart / kTicksPerBeat;
    hitInfo.endBeat = (float) key.tickEnd / kTicksPerBeat;
    hitInfo.key = key;
    // The sign is checked first because a negative slot would wrap to a large unsigned number in
    // the cast.
    hitInfo.fromLaneSlot = slot >= 0 && key.peer == (std::uint32_t) slot;
    widgets::invokeIfSet (onClipDoubleClicked, hitInfo);
}

void PlaylistLane::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // Without a handler the base class passes the wheel event on to the parent component.
    if (onWheel)
        widgets::invokeIfSet (onWheel, e, wheel);
    else
        Component::mouseWheelMove (e, wheel);
}

void PlaylistLane::resized()
{
    // A narrow header gives the slider zero width, which hides it. Assigning headerWidth does not
    // move the slider by itself; this method has to run afterwards.
    if (headerWidth < kNarrowHeaderWidth + 1)
    {
        gainSlider.setBounds (kSliderX, 1, 0, kSliderHeight);
        return;
    }
    const int drop = getHeight() < kTallLane ? kShortLaneSliderDrop : 0;
    // A header of 248 gives a slider from x 10 to 190, ending 6 pixels before the mute button. The
    // drop on short lanes keeps it vertically centred on the mute and solo row.
    gainSlider.setBounds (kSliderX, getHeight() - kSliderBottomOffset + drop, headerWidth - kSliderWidthTrim,
                          kSliderHeight);
}

void PlaylistLane::applyTokens (const tokens::Tokens* newTokens)
{
    Region::applyTokens (newTokens); // the slider is a child: it has the tokens now
    gainSlider.setFillColour (laneColour());
}

void PlaylistLane::gainSliderChanged (float value)
{
    // The gain is stored before the repaint and the callback, so both see the new value.
    gain = value;
    const juce::Rectangle<int> header (0, 0, juce::jmin (getWidth(), (int) headerWidth), getHeight());
    if (! header.isEmpty())
        repaint (header);
    widgets::invokeIfSet (onGainChanged, value);
}
} // namespace kestrove::rewrite::shell
