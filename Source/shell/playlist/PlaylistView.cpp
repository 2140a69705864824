/*
 * Keeps the mounted lane components in step with the lane descriptions pushed in, and routes lane
 * gestures back out. setLanes compares a signature of the specs with the one last mounted: when
 * equal, existing lanes are patched field by field; when different, they are destroyed and rebuilt
 * with hooks, stored data and the previous selection. The hooks add the lane's identity or convert
 * coordinates before calling the view's own callbacks. Selection lives in the lanes, so the view
 * finds it by walking them, and refreshClipToolbar derives the toolbar from it after a selection,
 * drag, scroll or rebuild.
 */
#include "shell/playlist/PlaylistView.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "widgets/WidgetStyle.h"

#include <set>

namespace kestrove::rewrite::shell
{
namespace
{
const juce::String kSetLanesLogPrefix ("LANES: view setLanes specs=");

constexpr int kControlSize = 18;
// A lane of exactly 75 px still gets the short margin, because the test is strictly greater.
constexpr int kTallLaneHeight = 75;
constexpr int kTallMargin = 10;
constexpr int kShortMargin = 6;
// Distances from the header's right edge to the left edge of an 18 px square. In a 200 px header
// the mute square covers x 148 to 166 and the solo square 172 to 190.
constexpr int kMuteFromRight = 52;
constexpr int kSoloFromRight = 28;
constexpr int kVerticalBarThickness = 8;

constexpr int kNarrowToolbarLeft = 158;
constexpr int kWideToolbarLeft = 250;
constexpr int kToolbarRightMargin = 2;
constexpr int kToolbarAboveClip = 31;

std::uint8_t streamTypeOf (const PlaylistLane& lane) noexcept
{
    return (std::uint8_t) lane.kind;
}

// Any non-zero sharing state counts as on, so two different states can both be on;
// updateLaneInPlace relies on that distinction.
bool onOff (std::int32_t sharing) noexcept
{
    return sharing != 0;
}
} // namespace

void PlaylistView::NotifyingViewport::visibleAreaChanged (const juce::Rectangle<int>&)
{
    widgets::invokeIfSet (onVisibleAreaChanged);
}

PlaylistView::PlaylistView() : playheadOverlay (std::make_unique<PlayheadOverlay>())
{
    // The false keeps ownership here: laneContent is a member, so the viewport must not delete it.
    viewport.setViewedComponent (&laneContent, false);
    viewport.setScrollBarsShown (true, false, false, false);
    viewport.setScrollBarThickness (kVerticalBarThickness);

    addAndMakeVisible (viewport);
    addAndMakeVisible (scrollBar);
    addChildComponent (annotationOverlay);
    addAndMakeVisible (*playheadOverlay);
    addChildComponent (clipToolbar);

    scrollBar.addListener (this);
    // The overlay and the lanes point at this one viewState, so a change to it reaches them
    // without copying.
    annotationOverlay.viewState = &viewState;
    annotationOverlay.headerWidth = headerWidth();

    annotationOverlay.laneCount = [this] { return lanes.size(); };
    annotationOverlay.laneBoundsAt = [this] (int index) -> juce::Rectangle<int>
    {
        // OwnedArray's operator[] gives nullptr for an index out of range, so a stale index yields
        // empty bounds instead of a crash.
        auto* lane = lanes[index];
        if (lane == nullptr)
            return {};
        return annotationOverlay.getLocalArea (lane, lane->getLocalBounds());
    };
    annotationOverlay.laneKeyAt = [this] (int index)
    {
        auto* lane = lanes[index];
        if (lane == nullptr)
            return AnnotationOverlay::LaneKey {};
        return AnnotationOverlay::LaneKey { (std::uint32_t) lane->slot, lane->streamId, streamTypeOf (*lane) };
    };
    annotationOverlay.laneIndexFor = [this] (const AnnotationOverlay::LaneKey& key) { return laneIndexFor (key); };

    clipToolbar.onAuditionClicked = [this] { raiseForSelection (onAuditionClip); };
    clipToolbar.onRestoreClipClicked = [this] { raiseForSelection (onRestoreClip); };
    clipToolbar.onDeleteClicked = [this] { raiseForSelection (onDeleteClip); };
    clipToolbar.onPinClicked = [this]
    {
        // The request is the opposite of the state the toolbar currently shows; the toolbar's own
        // state is not changed here.
        const bool pin = ! clipToolbar.state.pinned;
        const auto info = selectedClipInfo();
        widgets::invokeIfSet (onPinClip, info, pin);
    };

    // Scrolling moves the lanes under the overlay and the toolbar, which are children of the view
    // and not of the scrolled content, so both must follow.
    viewport.onVisibleAreaChanged = [this]
    {
        annotationOverlay.repaint();
        refreshClipToolbar();
    };
}

PlaylistView::~PlaylistView()
{
    scrollBar.removeListener (this);
    // Cleared before the content is detached, since detaching can itself report a new visible
    // area. The overlay and toolbar the callback uses are also declared after the viewport, so
    // they are destroyed before it.
    viewport.onVisibleAreaChanged = nullptr;
    viewport.setViewedComponent (nullptr, false);
}

// Can be called repeatedly with unchanged specs: the log line is written when the signature
// differs from the last one logged, and the lanes are rebuilt when it differs from the mounted
// one.
void PlaylistView::setLanes (const juce::Array<playlist::LaneSpec>& specs)
{
    const auto signature = playlist::laneSignatures (specs);
    if (signature != lastLoggedSignature)
    {
        // Written before any rebuild, so "mounted" is the old lane count, and "early=1" means the
        // in-place path follows.
        engine::logToDiagnostics (kSetLanesLogPrefix + juce::String (specs.size()) +
                                  " early=" + (signature == laneSignature ? "1" : "0") +
                                  " mounted=" + juce::String (lanes.size()) + " sig=" + signature);
        lastLoggedSignature = signature;
    }

    if (signature != laneSignature)
    {
        rebuildLanes (specs, signature);
        return;
    }
    // Equal signatures let spec i be paired with lane i; the smaller count keeps both unchecked
    // accesses in range.
    const int n = juce::jmin (specs.size(), lanes.size());
    for (int i = 0; i < n; ++i)
        updateLaneInPlace (*lanes.getUnchecked (i), specs.getReference (i));
}

void PlaylistView::updateLaneInPlace (PlaylistLane& lane, const playlist::LaneSpec& spec)
{
    const int headerW = lane.headerWidth;
    const juce::Rectangle<int> header (0, 0, headerW, lane.getHeight());
    // Only what changed is repainted: the editor pushes every 50 ms whether or not anything moved.
    if (lane.updateGain (spec.gain))
        lane.repaint (header); // the slider lies inside the header

    const int margin = lane.getHeight() > kTallLaneHeight ? kTallMargin : kShortMargin;
    // Top of the bottom row of squares: a 100 px lane gives 100 - 18 - 10 = 72, a 60 px lane gives
    // 60 - 18 - 6 = 36. These sums must match where the lane paints its controls, or a change
    // stays invisible until the next larger repaint.
    const int squareY = lane.getHeight() - kControlSize - margin;
    const bool wide = headerW > PlaylistLane::kNarrowHeaderWidth;
    if (lane.muted != spec.muted)
    {
        lane.muted = spec.muted;
        // A narrow header still stores the new value but repaints nothing for it.
        if (wide)
            lane.repaint (headerW - kMuteFromRight, squareY, kControlSize, kControlSize);
    }
    if (lane.soloed != spec.soloed)
    {
        lane.soloed = spec.soloed;
        if (wide && lane.streamId == 0)
            lane.repaint (headerW - kSoloFromRight, squareY, kControlSize, kControlSize);
    }
    // The texts are not all in the signature: a role change retitles the own lane without a rebuild.
    if (lane.title != spec.title || lane.subtitle != spec.subtitle || lane.status != spec.status)
    {
        lane.title = spec.title;
        lane.subtitle = spec.subtitle;
        lane.status = spec.status;
        lane.repaint (header);
    }
    if (lane.sharingState != spec.sharingState)
    {
        // Switching between off and on repaints the whole header. A change from 1 to 2 stays on,
        // so just the square at the top right is repainted.
        const bool wasOn = onOff (lane.sharingState);
        lane.sharingState = spec.sharingState;
        if (wasOn != onOff (spec.sharingState))
            lane.repaint (header);
        else if (onOff (spec.sharingState))
            lane.repaint (headerW - kSoloFromRight, margin, kControlSize, kControlSize);
    }
}

// Replaces every lane, so any PlaylistLane pointer or index held from before is invalid
// afterwards. The selection is carried across by key, because the lane that held it is destroyed.
void PlaylistView::rebuildLanes (const juce::Array<playlist::LaneSpec>& specs, const juce::String& signature)
{
    laneSignature = signature;

    // -1 means nothing was selected. The loop stops at the first lane with a selection, as clicks
    // keep at most one.
    std::int32_t rememberedLaneKey = -1;
    engine::Chunk::Key rememberedKey;
    for (auto* lane : lanes)
        if (auto key = lane->selectionKey())
        {
            rememberedLaneKey = playlist::laneKey (lane->slot, lane->streamId, lane->kind);
            rememberedKey = *key;
            break;
        }

    for (int i = lanes.size(); --i >= 0;)
        lanes.remove (i);

    for (const auto& spec : specs)
    {
        auto* lane = lanes.add (std::make_unique<PlaylistLane>());
        if (themeTokens != nullptr)
            lane->applyTokens (themeTokens);
        lane->viewState = &viewState;
        lane->applySpec (spec);
        laneContent.addAndMakeVisible (lane);
        installLaneHooks (*lane);
        // Comes after applySpec and before the selection is restored, so the lane already has its
        // stored data when it is asked to select a chunk again.
        handStoresTo (*lane, playlist::laneKey (spec));
    }

    pruneStores (specs);

    // If the remembered lane is not among the new specs, the selection is dropped.
    if (rememberedLaneKey >= 0)
        if (auto* lane = findLaneByKey (rememberedLaneKey))
            lane->restoreSelectionTo (rememberedKey);

    // The order of these calls sets the stacking: the toolbar ends on top, then the playhead, then
    // the annotations.
    annotationOverlay.toFront (false);
    playheadOverlay->toFront (false);
    clipToolbar.toFront (false);

    // Layout must run before refreshClipToolbar, which places the toolbar from the selected clip's
    // bounds. onLanesRebuilt comes last, so listeners see finished lanes.
    resized();
    repaint();
    refreshClipToolbar();
    widgets::invokeIfSet (onLanesRebuilt);
}

void PlaylistView::installLaneHooks (PlaylistLane& lane)
{
    // The hooks capture a raw lane pointer, which is sound because they are stored in that same
    // lane and go away with it. The ids are read when a gesture happens, not when the hook is
    // installed.
    auto* l = &lane;
    auto ids = [l] { return std::make_tuple ((std::uint32_t) l->slot, l->streamId, streamTypeOf (*l)); };

    lane.onGainChanged = [this, ids] (float value)
    {
        auto [slot, stream, type] = ids();
        widgets::invokeIfSet (onLaneGainChange, slot, stream, type, value);
    };
    lane.onMuteToggled = [this, ids] (bool on)
    {
        auto [slot, stream, type] = ids();
        widgets::invokeIfSet (onLaneMuteToggle, slot, stream, type, on);
    };
    lane.onSoloToggled = [this, ids] (bool on)
    {
        auto [slot, stream, type] = ids();
        widgets::invokeIfSet (onLaneSoloToggle, slot, stream, type, on);
    };
    lane.onSharingToggled = [this, ids] (bool on)
    {
        auto [slot, stream, type] = ids();
        widgets::invokeIfSet (onLaneShareToggle, slot, stream, type, on);
    };
    lane.onHeaderClicked = [this, l] (juce::Point<int> p)
    { widgets::invokeIfSet (onLaneHeaderClick, (std::uint32_t) l->slot, getLocalPoint (l, p)); };
    // Keeps the selection single across the playlist by clearing every lane but the clicked one.
    lane.onClipClicked = [this, l] { clearOtherSelections (l); };
    lane.onSelectionChanged = [this] { refreshClipToolbar(); };
    lane.onClipDragStateChanged = [this] (bool) { refreshClipToolbar(); };
    lane.onClipMoved = [this] (const PlaylistLane::SelectedClipInfo& info, double beats)
    { widgets::invokeIfSet (onMoveClip, info, beats); };
    lane.onMidiClipDragOut = [this] (const PlaylistLane::SelectedClipInfo& info)
    { widgets::invokeIfSet (onDragClipOut, info); };
    lane.onRestoreClicked = [this, ids]
    {
        auto [slot, stream, type] = ids();
        widgets::invokeIfSet (onRestoreLaneClips, slot, stream, type);
    };
    lane.onClipDoubleClicked = [this, l] (const PlaylistLane::ClipHit& hit)
    {
        // The hit is const and in lane coordinates, so a copy is moved into view coordinates
        // before it leaves.
        auto copy = hit;
        copy.position = getLocalPoint (l, hit.position);
        widgets::invokeIfSet (onClipInspect, copy);
    };
    lane.onWheel = [this] (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
    { handleWheel (e.getEventRelativeTo (this), wheel); };
}

PlaylistLane* PlaylistView::findLaneByKey (std::int32_t key) const noexcept
{
    for (auto* lane : lanes)
        if (playlist::laneKey (lane->slot, lane->streamId, lane->kind) == key)
            return lane;
    return nullptr;
}

// Matches the same three values that laneKeyAt hands out, so a key can still find its lane after a
// rebuild has changed the index. Returns -1 when none matches.
int PlaylistView::laneIndexFor (const AnnotationOverlay::LaneKey& key) const noexcept
{
    for (int i = 0; i < lanes.size(); ++i)
    {
        const auto* lane = lanes.getUnchecked (i);
        if ((std::uint32_t) lane->slot == key.slot && lane->streamId == key.streamId &&
            streamTypeOf (*lane) == key.streamType)
            return i;
    }
    return -1;
}

void PlaylistView::clearOtherSelections (const PlaylistLane* keep)
{
    // Clearing raises the lane's onSelectionChanged, which refreshes the toolbar; the lanes themselves stay.
    for (int i = 0; i < lanes.size(); ++i)
        if (auto* lane = lanes[i]; lane != nullptr && lane != keep)
            lane->clearSelection();
}

bool PlaylistView::anyLaneSelected() const noexcept
{
    for (auto* lane : lanes)
        if (lane->getSelectedIndex() >= 0)
            return true;
    return false;
}

PlaylistLane::SelectedClipInfo PlaylistView::selectedClipInfo() const
{
    for (auto* lane : lanes)
        if (lane->getSelectedIndex() >= 0)
            return lane->buildSelectedClipInfo();
    return {};
}

// Without a selection the callback still runs, with a default-constructed info.
void PlaylistView::raiseForSelection (const std::function<void (const PlaylistLane::SelectedClipInfo&)>& callback) const
{
    const auto info = selectedClipInfo();
    widgets::invokeIfSet (callback, info);
}

// Hides the toolbar when nothing is selected, while any lane is dragging, when no query callback
// is set or when the clip info is not valid. Otherwise it asks for the clip's actions anew and
// centres the toolbar above the clip.
void PlaylistView::refreshClipToolbar()
{
    PlaylistLane* selected = nullptr;
    bool anyDragging = false;
    for (auto* lane : lanes)
    {
        if (selected == nullptr && lane->getSelectedIndex() >= 0)
            selected = lane;
        anyDragging = anyDragging || lane->isDragging();
    }
    if (selected == nullptr || anyDragging || ! onQueryClipActions)
    {
        clipToolbar.setVisible (false);
        return;
    }
    const auto info = selected->buildSelectedClipInfo();
    if (! info.valid)
    {
        clipToolbar.setVisible (false);
        return;
    }

    clipToolbar.state = onQueryClipActions (info);
    clipToolbar.rebuildItems();
    clipToolbar.repaint();

    const auto clip = getLocalArea (selected, info.bounds);
    const int w = clipToolbar.getIdealWidth();
    const bool wide = ! compactHeaders && getWidth() >= kWideViewWidth;
    const int left = wide ? kWideToolbarLeft : kNarrowToolbarLeft;
    // In an 800 px wide view, a 200 px toolbar over a clip at x 700 and 60 wide would start at 630
    // and is held at 800 - 200 - 2 = 598. The inner jmax keeps the upper limit from falling below
    // the left one when the view is too small, as jlimit requires; the toolbar then starts at the
    // left limit.
    const int x = juce::jlimit (left, juce::jmax (left, getWidth() - w - kToolbarRightMargin),
                                clip.getX() + clip.getWidth() / 2 - w / 2);
    // A clip top at 50 puts the toolbar at 19; a top at 20 would give -11 and is held at 0, so the
    // toolbar may then cover the clip.
    const int y = juce::jmax (0, clip.getY() - kToolbarAboveClip);
    clipToolbar.setBounds (x, y, w, ClipToolbar::kHeight);
    clipToolbar.setVisible (true);
    clipToolbar.toFront (false);
}
} // namespace kestrove::rewrite::shell
