/*
 * Turns shared processor, store and sync state into plain values and short texts that the editor
 * can show. The tempo comparison and the label functions work on their arguments alone, while the
 * digest and mixer readers take the lock that guards their source and copy values out under it.
 * Collecting the digest and marking chunks as seen form a pair: the first reports chunks that
 * differ from the marks in the book, and the second updates those marks, so a marked chunk drops
 * out of the next collection until its content changes.
 */
#include "editor/window/EditorReaders.h"

#include "hoststate/PeerDigestBook.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::editor
{
namespace
{
constexpr double kTicksPerBeat = 960.0;
constexpr int kFirstPeerSlot = 1;
constexpr int kLastPeerSlot = 5;

juce::String failedSyncText (const juce::String& code)
{
    if (code == "project_forbidden" || code == "http_403")
        return "Not shared with your account.";
    if (code == "project_tombstoned" || code == "not_found")
        return "That cloud project is gone.";
    return "Sync couldn't finish. Try again, or it will pick up when the session changes.";
}

// Gives the ticks at which two tempo maps are compared: the range's start, so that the tempo
// already in force there counts, and the points of both lists strictly inside the range. Range 0
// to 960 with points at 0 and 480 in one list and 480 and 960 in the other gives 0 and 480.
std::vector<std::int64_t> breakpointsOf (const TickSpan& range, const std::vector<TempoPoint>& a,
                                         const std::vector<TempoPoint>& b)
{
    std::vector<std::int64_t> ticks { range.start };
    for (const auto* points : { &a, &b })
        for (const auto& p : *points)
            if (p.tick > range.start && p.tick < range.end)
                ticks.push_back (p.tick);
    std::sort (ticks.begin(), ticks.end());
    ticks.erase (std::unique (ticks.begin(), ticks.end()), ticks.end());
    return ticks;
}

// The index entries of one peer in its slot's store, file streams left out, in key order.
std::vector<engine::ChunkStore::IndexEntry> digestEntriesOf (const std::shared_ptr<engine::ChunkStore>& store, int slot)
{
    std::vector<engine::ChunkStore::IndexEntry> entries;
    if (store == nullptr)
        return entries;
    store->keysOfPeer ((std::uint32_t) slot, entries);
    entries.erase (std::remove_if (entries.begin(), entries.end(),
                                   [] (const auto& e)
                                   { return e.key.streamType == engine::streamTypeByte (engine::StreamType::file); }),
                   entries.end());
    return entries;
}

// A chunk without a mark counts as changed when it ends after the slot's floor, in beats: with a
// floor of 8, an end at tick 7680 is not changed and one at 7681 is. A chunk with a mark is judged
// by its hash alone, cast to the same signed 32-bit form that markDigestChunksSeen stores; the two
// casts must stay alike.
bool isChanged (const engine::ChunkStore::IndexEntry& e, const PeerDigestBook::Slot& seen)
{
    const auto mark = seen.seen.find (e.key);
    if (mark == seen.seen.end())
        return e.key.tickEnd / kTicksPerBeat > seen.floor;
    return mark->second != (std::int32_t) (std::uint32_t) e.contentHash;
}
} // namespace

juce::String cloudSyncStatusText (const shell::shellsnap::CloudSyncStatus& status, std::int64_t nowMs)
{
    // From state 2 up, a selection issue hides the state's own text; states 0 and 1 keep theirs.
    if (status.state > 1 && status.selectionIssueCode.isNotEmpty())
        return status.selectionIssueText;
    switch (status.state)
    {
        case 0:
            return "Not set up";
        case 1:
            return "Off";
        case 2:
            return "Up to date";
        case 3:
            if (status.pendingChunks <= 0)
                return "Syncing";
            return "Syncing " + juce::String (status.pendingChunks) +
                   (status.pendingChunks == 1 ? " chunk" : " chunks");
        case 4:
        {
            // A retry time already past counts as 0, and the rest is rounded up to whole seconds,
            // so 1200 ms left reads as 2 s.
            const auto waitMs = std::max<std::int64_t> (0, status.retryAtMs - nowMs);
            return "Retrying in " + juce::String ((waitMs + 999) / 1000) + " s";
        }
        case 5:
            return failedSyncText (status.errorCode);
        default:
            return {};
    }
}

// Samples both maps at the breakpoints of each recorded range and counts stretches of neighbouring
// breakpoints that differ. Differ, differ, agree, differ within one range makes two runs.
LaneTempoComparison compareLaneTempo (const std::vector<TickSpan>& recordedRanges,
                                      const std::vector<TempoPoint>& recordedPoints,
                                      const std::vector<TempoPoint>& sessionPoints)
{
    LaneTempoComparison out;
    bool inRun = false;
    bool recorded = false;
    for (const auto& range : recordedRanges)
    {
        if (range.isEmpty())
            continue;
        for (const auto t : breakpointsOf (range, recordedPoints, sessionPoints))
        {
            // With both lists empty there is nothing to compare. When just one is empty, the
            // comparison still runs on the tempo that bpmAtTick gives for an empty list.
            if (recordedPoints.empty() && sessionPoints.empty())
            {
                inRun = false;
                continue;
            }
            const double r = engine::bpmAtTick (recordedPoints, t);
            const double s = engine::bpmAtTick (sessionPoints, t);
            if (std::abs (r - s) >= kTempoMismatchBpm)
            {
                // The tick and the two tempos describe the first mismatch; later ones add to the
                // run count alone.
                if (! recorded)
                {
                    recorded = true;
                    out.firstTick = t;
                    out.recordedBpm = r;
                    out.sessionBpm = s;
                }
                if (! inRun)
                {
                    ++out.mismatchRuns;
                    inRun = true;
                }
            }
            else
                inRun = false;
        }
        // A run ends with its range, so mismatches on both sides of a gap in the recording count
        // as two.
        inRun = false;
    }
    out.mismatch = recorded;
    return out;
}

// Walks the changed chunks of each slot and joins neighbours into runs, so that the digest shows
// passages instead of single chunks.
std::vector<engine::DigestEntry> collectDigestEntries (PeerDigestBook& book, PeerSlotTable& slots)
{
    std::vector<engine::DigestEntry> out;
    // Taken before the slot table is asked, here and in markDigestChunksSeen, so that any lock
    // inside the table nests in the same order in both.
    const std::lock_guard<std::mutex> lock (book.mutex);
    for (const auto& slot : slots.snapshot())
    {
        if (slot.slotId < kFirstPeerSlot || slot.slotId > kLastPeerSlot)
            continue;
        const auto& seen = book.slot (slot.slotId);
        bool open = false;
        engine::DigestEntry run;
        for (const auto& e : digestEntriesOf (slot.store, slot.slotId))
        {
            if (! isChanged (e, seen))
                continue;
            const double start = e.key.tickStart / kTicksPerBeat;
            const double end = e.key.tickEnd / kTicksPerBeat;
            // A gap of up to one beat still joins: beats 0 to 4 and 5 to 8 become one run from 0
            // to 8 with count 2, and a chunk starting at 9.5 opens a new one.
            if (open && start - run.endBeat <= 1.0)
            {
                ++run.count;
                // A chunk can end before the run does, so the end must not move back.
                run.endBeat = std::max (run.endBeat, end);
                continue;
            }
            if (open)
                out.push_back (run);
            run = { slot.slotId, start, end, 1 };
            open = true;
        }
        // The loop pushes a run when the next one opens, so the slot's last run is pushed here.
        if (open)
            out.push_back (run);
    }
    return out;
}

void markDigestChunksSeen (PeerDigestBook& book, PeerSlotTable& slots, int slot,
                           const std::vector<engine::Chunk::Key>& keys)
{
    if (slot < kFirstPeerSlot || slot > kLastPeerSlot || keys.empty())
        return;
    const std::lock_guard<std::mutex> lock (book.mutex);
    auto& seen = book.slot (slot);
    // Existing marks are the only thing updated here, so a slot without marks needs no store
    // lookup.
    if (seen.seen.empty())
        return;
    const auto entries = digestEntriesOf (slots.storeOf (slot), slot);
    // A sorted copy lets the keys and the store's entries, which are in key order too, be matched
    // in a single pass. The entry position stays put after a match or a miss, so a repeated key
    // just writes the same mark again.
    auto sorted = keys;
    std::sort (sorted.begin(), sorted.end());
    auto e = entries.begin();
    for (const auto& key : sorted)
    {
        while (e != entries.end() && e->key < key)
            ++e;
        if (e == entries.end())
            break;
        if (e->key != key)
            continue;
        const auto mark = seen.seen.find (key);
        if (mark != seen.seen.end())
            mark->second = (std::int32_t) (std::uint32_t) e->contentHash;
    }
}

void readLaneMixerState (PluginProcessor& processor, std::vector<PeerLaneMix>& peerLanes,
                         std::vector<StreamLaneMix>& streamLanes)
{
    auto& table = processor.getPeerSlots();
    for (auto& lane : peerLanes)
    {
        // Set before the lookup, so a lane with a bad slot or without a main mixer shows defaults
        // and not the values of an earlier read.
        lane.gain = kDefaultLaneGain;
        lane.muted = lane.soloed = false;
        if (lane.slot < kFirstPeerSlot || lane.slot > kLastPeerSlot)
            continue;
        // The fields are read while the table's mutex keeps the slot alive: a freed slot's mixers are deleted by
        // the next render-list publication, so no mixer pointer outlives the lock.
        table.withSlot (lane.slot,
                        [&] (engine::PeerSlot& s)
                        {
                            if (s.mainMixer == nullptr)
                                return;
                            lane.gain = s.mainMixer->gain.load();
                            lane.muted = s.mainMixer->muted.load();
                            lane.soloed = s.mainMixer->soloed.load();
                        });
    }

    for (auto& lane : streamLanes)
    {
        if (lane.slot == 0)
        {
            // Slot 0 holds the own streams; one that is not imported keeps the fields the caller
            // put in.
            if (! lane.imported)
                continue;
            lane.enabled = lane.muted = false;
            lane.gain = kDefaultLaneGain;
            if (lane.streamType != engine::streamTypeByte (engine::StreamType::audio) || lane.streamId == 0)
                continue;
            auto& own = processor.getImportedReferenceLanes();
            const std::lock_guard<std::mutex> lock (own.mutex);
            bool monitored = false;
            // Lanes and mixers are paired by index, and the loop stops at the shorter list. A
            // stream counts as monitored when a lane with its id has a mixer.
            for (size_t i = 0; i < own.lanes.size() && i < own.mixers.size(); ++i)
                monitored = monitored || (own.lanes[i].streamId == lane.streamId && own.mixers[i] != nullptr);
            const auto mix = own.laneMix.find (lane.streamId);
            // Stored mix settings alone are not enough: without a mixer the lane stays disabled at
            // the default gain.
            if (monitored && mix != own.laneMix.end())
            {
                lane.enabled = mix->second.audible;
                lane.muted = mix->second.muted;
                lane.gain = mix->second.gain;
            }
            continue;
        }
        lane.enabled = lane.muted = false;
        lane.gain = kDefaultLaneGain;
        if (lane.slot < kFirstPeerSlot || lane.slot > kLastPeerSlot)
            continue;
        table.withSlot (lane.slot,
                        [&] (engine::PeerSlot& s)
                        {
                            engine::PlaybackMixer* mixer = nullptr;
                            // Id 0 with type 0 stands for the slot's main mixer. Audio streams are
                            // looked up by id, passing over excluded ones, and a lane of another
                            // type finds no mixer and keeps its defaults.
                            if (lane.streamId == 0 && lane.streamType == 0)
                                mixer = s.mainMixer.get();
                            else if (lane.streamType == engine::streamTypeByte (engine::StreamType::audio))
                                for (auto& m : s.streamMixers)
                                    if (m.streamId == lane.streamId && m.excluded == 0)
                                        mixer = m.mixer.get();
                            if (mixer == nullptr)
                                return;
                            lane.enabled = mixer->active.load();
                            lane.muted = mixer->muted.load();
                            // An inactive mixer's gain is not shown, though its mute state is.
                            lane.gain = lane.enabled ? mixer->gain.load() : kDefaultLaneGain;
                        });
    }
}

juce::String startSoloLabel (bool projectBound, int namedPeerCount)
{
    if (projectBound)
        return kContinueSongLabel;
    return namedPeerCount > 0 ? kBackToLanesLabel : kWorkSoloLabel;
}

int countNamedPeers (PluginProcessor& processor)
{
    int named = 0;
    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
        if (processor.getPeerDisplayName ((std::uint32_t) slot).isNotEmpty())
            ++named;
    return named;
}
} // namespace kestrove::rewrite::editor
