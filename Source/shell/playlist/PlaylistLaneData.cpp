// The per-lane data of the playlist view: every value the editor core pushes is kept by lane key or slot, handed
// to the lanes it concerns now and to every lane a later rebuild creates, and dropped when a rebuild no longer
// brings a lane for it. The shared snapshots are only read here, never copied.

#include "shell/playlist/PlaylistView.h"

#include "widgets/WidgetStyle.h"

#include <cmath>
#include <set>

namespace kestrove::rewrite::shell
{
namespace
{
// Repeated pushes of the same offset must not repaint.
constexpr double kOffsetTolerance = 1.0e-6;

// The test is a negated less-than, so a NaN on either side counts as different: every comparison
// with NaN is false.
bool offsetDiffers (double a, double b) noexcept
{
    return ! (std::abs (a - b) < kOffsetTolerance);
}

std::int32_t keyOf (const PlaylistLane& lane) noexcept
{
    return playlist::laneKey (lane.slot, lane.streamId, lane.kind);
}

bool ofSlot (const PlaylistLane& lane, std::uint32_t slot) noexcept
{
    return (std::uint32_t) lane.slot == slot;
}
} // namespace

// Leaves the header untouched. On a lane narrower than its header the width comes out negative,
// the rectangle counts as empty and nothing is repainted.
void PlaylistView::repaintTimeline (PlaylistLane& lane)
{
    const juce::Rectangle<int> area (lane.headerWidth, 0, lane.getWidth() - lane.headerWidth, lane.getHeight());
    if (! area.isEmpty())
        lane.repaint (area);
}

void PlaylistView::repaintHeader (PlaylistLane& lane)
{
    lane.repaint (0, 0, lane.headerWidth, lane.getHeight());
}

// Fires the callback although the selected index is unchanged: a listener then learns that the
// offsets behind the selected clip moved. A negative index means no selection and stays quiet.
void PlaylistView::announceSelection (PlaylistLane& lane)
{
    if (lane.getSelectedIndex() >= 0)
        widgets::invokeIfSet (lane.onSelectionChanged);
}

void PlaylistView::setChunkIndex (std::shared_ptr<const engine::ClipEdits>&& edits)
{
    clipEdits = std::move (edits);
    // The size is read again on each pass because announceSelection calls out to a listener in the
    // middle of the loop.
    for (int i = 0; i < lanes.size(); ++i)
    {
        auto* lane = lanes.getUnchecked (i);
        // Outside a drag this also ends a finished move's preview: the snapshot now holds the moved offset.
        lane->setClipOffsets (clipEdits);
        repaintTimeline (*lane);
        announceSelection (*lane);
    }
}

void PlaylistView::setLanePeaks (std::int32_t key, std::shared_ptr<const playlist::LanePeaks> peaks)
{
    storeLanePeaks (key, peaks);
    peaks.reset();
}

// A null push is ignored, so the last picture stays until pruneStores drops its key.
void PlaylistView::storeLanePeaks (std::int32_t key, const std::shared_ptr<const playlist::LanePeaks>& peaks)
{
    if (peaks == nullptr)
        return;
    // The editor pushes every lane's peaks when any lane's change: the same picture again rebuilds nothing.
    auto& stored = lanePeaks[key];
    // The test compares pointers, not contents, so changed peaks must arrive as a new object. For
    // a key seen for the first time, operator[] has just made a null entry, which differs from the
    // non-null argument.
    if (stored == peaks)
        return;
    stored = peaks;
    for (auto* lane : lanes)
        if (keyOf (*lane) == key)
        {
            lane->lanePeaks = peaks;
            lane->rebuildSegments();
            repaintTimeline (*lane);
        }
}

void PlaylistView::setLaneReceivingRanges (std::int32_t key, const BeatRanges& ranges)
{
    laneReceivingRanges[key] = ranges;
    if (auto* lane = findLaneByKey (key))
        lane->setClipRanges (ranges);
}

void PlaylistView::setLaneSilenceCount (std::int32_t key, std::int32_t count)
{
    laneSilenceCounts[key] = count;
    // The store is updated in any case, but the lane is touched only when its number changes. The
    // count appears only in the header's restore badge, so the timeline needs no repaint.
    if (auto* lane = findLaneByKey (key); lane != nullptr && lane->restoreCount != count)
    {
        lane->restoreCount = count;
        repaintHeader (*lane);
    }
}

// Unlike peaks, null keys are stored and handed on, so a null push replaces the earlier keys.
void PlaylistView::setSlotStoredKeys (std::uint32_t slot, std::shared_ptr<const playlist::PinnedKeys> keys)
{
    slotPinnedKeys[slot] = keys;
    for (auto* lane : lanes)
        if (ofSlot (*lane, slot))
        {
            lane->pinnedKeys = keys;
            // Painting reads the pin flags by clip index, not the keys, so they must be worked out
            // again before the repaint.
            lane->refreshPinnedFlags();
            repaintTimeline (*lane);
        }
}

// The comparison is with the value the lane holds, not the one pushed last, so steps too small to
// show add up until they pass the tolerance. After pushes of 4.0 and 4.0000005 the store has the
// second value and the lane still the first.
void PlaylistView::setSlotTimelineOffset (std::uint32_t slot, double beats)
{
    slotTimelineOffsets[slot] = beats;
    for (int i = 0; i < lanes.size(); ++i)
        if (auto* lane = lanes[i];
            lane != nullptr && ofSlot (*lane, slot) && offsetDiffers (lane->timelineOffsetBeats, beats))
        {
            lane->timelineOffsetBeats = beats;
            repaintTimeline (*lane);
            announceSelection (*lane);
        }
}

void PlaylistView::setSlotTempoMismatch (std::uint32_t slot, bool mismatch)
{
    slotTempoMismatch[slot] = mismatch;
    for (auto* lane : lanes)
        if (ofSlot (*lane, slot) && lane->tempoMismatch != mismatch)
        {
            lane->tempoMismatch = mismatch;
            repaintHeader (*lane);
        }
}

// Brings one lane up to date from the stores. A value that was never pushed has no entry and
// leaves the lane's own field as it is; slot values go to each lane of the slot, whatever its key.
void PlaylistView::handStoresTo (PlaylistLane& lane, std::int32_t key)
{
    const auto slot = (std::uint32_t) lane.slot;
    if (clipEdits != nullptr)
    {
        lane.setClipOffsets (clipEdits);
        repaintTimeline (lane);
        announceSelection (lane);
    }
    if (auto it = lanePeaks.find (key); it != lanePeaks.end())
    {
        lane.lanePeaks = it->second;
        lane.rebuildSegments();
        repaintTimeline (lane);
    }
    if (auto it = laneReceivingRanges.find (key); it != laneReceivingRanges.end())
        lane.setClipRanges (it->second);
    if (auto it = laneSilenceCounts.find (key); it != laneSilenceCounts.end() && it->second != lane.restoreCount)
    {
        lane.restoreCount = it->second;
        repaintHeader (lane);
    }
    if (auto it = slotPinnedKeys.find (slot); it != slotPinnedKeys.end())
    {
        lane.pinnedKeys = it->second;
        lane.refreshPinnedFlags();
        repaintTimeline (lane);
    }
    // The same tolerance as for a push, so a lane that already has this offset neither repaints
    // nor calls its listener.
    if (auto it = slotTimelineOffsets.find (slot);
        it != slotTimelineOffsets.end() && offsetDiffers (lane.timelineOffsetBeats, it->second))
    {
        lane.timelineOffsetBeats = it->second;
        repaintTimeline (lane);
        announceSelection (lane);
    }
    if (auto it = slotTempoMismatch.find (slot); it != slotTempoMismatch.end() && it->second != lane.tempoMismatch)
    {
        lane.tempoMismatch = it->second;
        repaintHeader (lane);
    }
}

// Works from the specs alone, not from the existing lanes. The clip edits are not pruned, as one
// snapshot serves the whole view.
void PlaylistView::pruneStores (const juce::Array<playlist::LaneSpec>& specs)
{
    std::set<std::int32_t> keys;
    std::set<std::uint32_t> slots;
    for (const auto& spec : specs)
    {
        keys.insert (playlist::laneKey (spec));
        slots.insert ((std::uint32_t) spec.slot);
    }
    const auto prune = [] (auto& store, const auto& keep)
    {
        // The loop header has no increment because erase invalidates the iterator it is given; the
        // body goes on from next() or from what erase returns.
        for (auto it = store.begin(); it != store.end();)
            it = keep.count (it->first) != 0 ? std::next (it) : store.erase (it);
    };
    prune (lanePeaks, keys);
    prune (laneReceivingRanges, keys);
    prune (laneSilenceCounts, keys);
    prune (slotPinnedKeys, slots);
    prune (slotTimelineOffsets, slots);
    prune (slotTempoMismatch, slots);
}
} // namespace kestrove::rewrite::shell
