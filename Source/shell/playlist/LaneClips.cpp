#include "shell/playlist/LaneClips.h"

#include <algorithm>

namespace kestrove::rewrite::shell::playlist
{
namespace
{
using Key = engine::Chunk::Key;
using KeyList = std::vector<Key>;

// A key index whose clip offset differs from the surrounding "no entry" (0) run.
struct OffsetMark
{
    std::size_t index;
    std::int32_t offset;
};

// The keys of a group are in timeline order, so only the offset entries inside the group's key range can name
// one of its keys; each is located by binary search instead of looking every key up in the map. This keeps a
// rebuild proportional to the clips and edits, not to the keys (a long session has tens of thousands).
// Out-of-order key lists give wrong clips but never read outside the list.
void collectOffsetMarks (const KeyList& keys, const engine::ClipEdits* edits, std::vector<OffsetMark>& marks)
{
    marks.clear();
    if (edits == nullptr || edits->offsets.empty() || keys.empty())
        return;

    auto entry = edits->offsets.lower_bound (keys.front());
    std::size_t cursor = 0;
    for (; entry != edits->offsets.end() && cursor < keys.size(); ++entry)
    {
        const auto at = std::lower_bound (keys.begin() + (std::ptrdiff_t) cursor, keys.end(), entry->first);
        cursor = (std::size_t) (at - keys.begin());
        if (cursor >= keys.size())
            break;
        while (cursor < keys.size() && keys[cursor] == entry->first)
            marks.push_back ({ cursor++, entry->second });
    }
}

void appendSegment (std::vector<ClipSegment>& out, std::int32_t group, const KeyList& keys, std::size_t first,
                    std::size_t end, std::int32_t offset)
{
    out.push_back ({ group, first, end, keys[first].tickStart, keys[end - 1].tickEnd, offset });
}

void segmentGroup (std::int32_t group, const KeyList& keys, const std::vector<OffsetMark>& marks,
                   std::vector<ClipSegment>& out)
{
    std::size_t runStart = 0;
    std::int32_t runOffset = 0;
    std::size_t next = 0; // the next key index whose offset is not yet known to be runOffset
    for (std::size_t m = 0; m <= marks.size(); ++m)
    {
        // Keys [next, markIndex) have no entry (offset 0), the mark itself carries its own offset.
        const std::size_t markIndex = m < marks.size() ? marks[m].index : keys.size();
        if (markIndex > next)
        {
            if (runOffset != 0 && next > runStart)
            {
                appendSegment (out, group, keys, runStart, next, runOffset);
                runStart = next;
            }
            runOffset = 0;
            next = markIndex;
        }
        if (m == marks.size())
            break;

        const auto offset = marks[m].offset;
        if (offset != runOffset && next > runStart)
        {
            appendSegment (out, group, keys, runStart, next, runOffset);
            runStart = next;
        }
        runOffset = offset;
        next = markIndex + 1;
    }
    if (keys.size() > runStart)
        appendSegment (out, group, keys, runStart, keys.size(), runOffset);
}

bool rangeHoldsPinned (const KeyList& keys, std::size_t first, std::size_t end, const PinnedKeys& pinned)
{
    if (first >= end)
        return false;
    const auto begin = keys.begin() + (std::ptrdiff_t) first;
    const auto stop = keys.begin() + (std::ptrdiff_t) end;
    for (auto it = pinned.lower_bound (*begin); it != pinned.end() && ! (keys[end - 1] < *it); ++it)
    {
        const auto at = std::lower_bound (begin, stop, *it);
        if (at != stop && *at == *it)
            return true;
    }
    return false;
}
} // namespace

bool ClipSegment::operator== (const ClipSegment& other) const noexcept
{
    return groupIndex == other.groupIndex && firstKey == other.firstKey && endKey == other.endKey &&
           startTick == other.startTick && endTick == other.endTick && offsetTicks == other.offsetTicks;
}

const std::vector<engine::Chunk::Key>* groupKeys (const LanePeaks* peaks, std::int64_t groupIndex) noexcept
{
    if (peaks == nullptr || groupIndex < 0 || groupIndex >= (std::int64_t) peaks->runs.size())
        return nullptr;
    return &peaks->runs[(std::size_t) groupIndex].keys;
}

void buildClipSegments (const LanePeaks* peaks, const engine::ClipEdits* offsets, std::vector<ClipSegment>& out)
{
    out.clear();
    if (peaks == nullptr)
        return;

    std::vector<OffsetMark> marks;
    for (std::size_t g = 0; g < peaks->runs.size(); ++g)
    {
        const auto& keys = peaks->runs[g].keys;
        if (keys.empty())
            continue;
        collectOffsetMarks (keys, offsets, marks);
        segmentGroup ((std::int32_t) g, keys, marks, out);
    }
}

void buildPinnedFlags (const LanePeaks* peaks, const std::vector<ClipSegment>& segments, const PinnedKeys* pinned,
                       std::vector<std::uint8_t>& out)
{
    out.assign (segments.size(), 0);
    if (pinned == nullptr || pinned->empty() || peaks == nullptr)
        return;

    for (std::size_t i = 0; i < segments.size(); ++i)
        if (const auto* keys = groupKeys (peaks, segments[i].groupIndex))
        {
            const auto end = (std::size_t) std::min<std::uint64_t> (segments[i].endKey, keys->size());
            out[i] = rangeHoldsPinned (*keys, (std::size_t) segments[i].firstKey, end, *pinned) ? 1 : 0;
        }
}

int segmentHolding (const LanePeaks* peaks, const std::vector<ClipSegment>& segments, const engine::Chunk::Key& key)
{
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (const auto* keys = groupKeys (peaks, segments[i].groupIndex))
        {
            const auto end = std::min<std::uint64_t> (segments[i].endKey, keys->size());
            for (auto k = segments[i].firstKey; k < end; ++k)
                if ((*keys)[(std::size_t) k] == key)
                    return (int) i;
        }
    return -1;
}
} // namespace kestrove::rewrite::shell::playlist
