#include "shell/playlist/LaneClips.h"

#include <algorithm>

namespace kestrove::rewrite::shell::playlist
{
namespace
{
using Key = engine::Chunk::Key;
using KeyList = std::vector<Key>;

bool sameStream (const Key& a, const Key& b) noexcept
{
    return a.peer == b.peer && a.streamId == b.streamId && a.streamType == b.streamType;
}

// Key order between keys of one stream: by start, then end tick. Function objects, so that searches inline them.
struct TickBefore
{
    bool operator() (const Key& a, const Key& b) const noexcept
    {
        return a.tickStart < b.tickStart || (a.tickStart == b.tickStart && a.tickEnd < b.tickEnd);
    }
};

struct KeyBefore
{
    bool operator() (const Key& a, const Key& b) const noexcept { return a < b; }
};

// The first index at or after `from` whose key is not before `key`. Edits sit close together in key order, so
// the search widens from `from` (1, 2, 4, ... keys) before it bisects.
template<typename Before>
std::size_t gallopTo (const KeyList& keys, std::size_t from, const Key& key, Before before)
{
    std::size_t low = from;
    std::size_t high = from;
    for (std::size_t step = 1; high < keys.size() && before (keys[high], key); step *= 2)
    {
        low = high + 1;
        high = from + step;
    }
    high = std::min (high, keys.size());
    return (std::size_t) (
        std::lower_bound (keys.begin() + (std::ptrdiff_t) low, keys.begin() + (std::ptrdiff_t) high, key, before) -
        keys.begin());
}

// Like gallopTo, but tries `guess` first: edits are often evenly spaced (a moved stretch, a pattern), so the key
// usually sits where the previous gap predicts and is found with two comparisons.
template<typename Before>
std::size_t findFrom (const KeyList& keys, std::size_t from, std::size_t guess, const Key& key, Before before)
{
    if (guess >= from && guess < keys.size())
    {
        if (! before (keys[guess], key))
        {
            if (guess == from || before (keys[guess - 1], key))
                return guess;
            return (std::size_t) (std::lower_bound (keys.begin() + (std::ptrdiff_t) from,
                                                    keys.begin() + (std::ptrdiff_t) guess, key, before) -
                                  keys.begin());
        }
        from = guess + 1;
    }
    return gallopTo (keys, from, key, before);
}

// Calls mark (key index, offset) for every key of the group that has an offset entry, in key order. The keys of a
// group are in timeline order, so only the offset entries inside the group's key range can name
// one of its keys; each is located by a search from the previous one instead of looking every key up in the
// map. This keeps a rebuild proportional to the clips and edits, not to the keys (a long session has tens of
// thousands). When the group's first and last keys belong to one stream, all of them do (streams come first in
// key order), and the search compares ticks only. Out-of-order key lists give wrong clips but never read outside
// the list.
template<typename Mark>
void forEachOffsetMark (const KeyList& keys, const engine::ClipEdits* edits, Mark&& mark)
{
    if (edits == nullptr || edits->offsets.empty() || keys.empty())
        return;

    const bool oneStream = sameStream (keys.front(), keys.back());
    std::size_t cursor = 0;
    std::size_t gap = 1;
    for (auto entry = edits->offsets.lower_bound (keys.front()); entry != edits->offsets.end(); ++entry)
    {
        const auto& key = entry->first;
        if (oneStream && ! sameStream (key, keys.front()))
            break; // past the group's stream
        const auto guess = cursor + gap - 1;
        const auto found = oneStream ? findFrom (keys, cursor, guess, key, TickBefore {})
                                     : findFrom (keys, cursor, guess, key, KeyBefore {});
        if (found >= keys.size())
            break;
        gap = found + 1 - cursor;
        cursor = found;
        while (cursor < keys.size() && keys[cursor] == key)
            mark (cursor++, entry->second);
    }
}

void appendSegment (std::vector<ClipSegment>& out, std::int32_t group, const KeyList& keys, std::size_t first,
                    std::size_t end, std::int32_t offset)
{
    out.push_back ({ group, first, end, keys[first].tickStart, keys[end - 1].tickEnd, offset });
}

// Cuts one group into clips from the key indexes whose offset is known (ascending); every other key has no entry
// and counts as offset 0.
class GroupSegmenter
{
public:
    GroupSegmenter (std::int32_t groupIndex, const KeyList& groupKeys, std::vector<ClipSegment>& output)
        : group (groupIndex), keys (groupKeys), out (output)
    {
    }

    void mark (std::size_t index, std::int32_t offset)
    {
        skipTo (index);
        if (offset != runOffset && next > runStart)
            cut();
        runOffset = offset;
        next = index + 1;
    }

    void finish()
    {
        skipTo (keys.size());
        if (keys.size() > runStart)
            appendSegment (out, group, keys, runStart, keys.size(), runOffset);
    }

private:
    // Keys [next, index) have no entry: offset 0.
    void skipTo (std::size_t index)
    {
        if (index <= next)
            return;
        if (runOffset != 0 && next > runStart)
            cut();
        runOffset = 0;
        next = index;
    }

    void cut()
    {
        appendSegment (out, group, keys, runStart, next, runOffset);
        runStart = next;
    }

    std::int32_t group;
    const KeyList& keys;
    std::vector<ClipSegment>& out;
    std::size_t runStart = 0;
    std::int32_t runOffset = 0;
    std::size_t next = 0; // the first key whose offset is not yet known to be runOffset
};

// The segments of one group as the builder emits them: contiguous, in key order. Lookups below find a key by
// binary search in the group and its segment by binary search over the run, so neither the pinned flags nor the
// selection search walk every key.
struct GroupRun
{
    std::size_t begin, end; // segment indexes
    const KeyList* keys;
};

template<typename Visit>
void forEachGroupRun (const LanePeaks* peaks, const std::vector<ClipSegment>& segments, Visit&& visit)
{
    for (std::size_t begin = 0, end = 0; begin < segments.size(); begin = end)
    {
        end = begin + 1;
        while (end < segments.size() && segments[end].groupIndex == segments[begin].groupIndex)
            ++end;
        const auto* keys = groupKeys (peaks, segments[begin].groupIndex);
        if (keys != nullptr && ! keys->empty() && visit (GroupRun { begin, end, keys }))
            return;
    }
}

// The segment of `run` holding key index `index`, or -1.
int segmentAt (const std::vector<ClipSegment>& segments, const GroupRun& run, std::size_t index)
{
    const auto first = segments.begin() + (std::ptrdiff_t) run.begin;
    const auto last = segments.begin() + (std::ptrdiff_t) run.end;
    auto after = std::upper_bound (first, last, (std::uint64_t) index,
                                   [] (std::uint64_t i, const ClipSegment& s) { return i < s.firstKey; });
    if (after == first)
        return -1;
    const auto& segment = *(after - 1);
    if (index >= std::min<std::uint64_t> (segment.endKey, run.keys->size()))
        return -1;
    return (int) (after - 1 - segments.begin());
}

// Index of `key` in the run's keys, or the key count when it is not there.
std::size_t keyIndex (const GroupRun& run, const Key& key)
{
    const auto at = std::lower_bound (run.keys->begin(), run.keys->end(), key);
    return at != run.keys->end() && *at == key ? (std::size_t) (at - run.keys->begin()) : run.keys->size();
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

    for (std::size_t g = 0; g < peaks->runs.size(); ++g)
    {
        const auto& keys = peaks->runs[g].keys;
        if (keys.empty())
            continue;
        GroupSegmenter segmenter ((std::int32_t) g, keys, out);
        forEachOffsetMark (keys, offsets,
                           [&segmenter] (std::size_t index, std::int32_t offset) { segmenter.mark (index, offset); });
        segmenter.finish();
    }
}

void buildPinnedFlags (const LanePeaks* peaks, const std::vector<ClipSegment>& segments, const PinnedKeys* pinned,
                       std::vector<std::uint8_t>& out)
{
    out.assign (segments.size(), 0);
    if (pinned == nullptr || pinned->empty() || peaks == nullptr)
        return;

    forEachGroupRun (peaks, segments,
                     [&] (const GroupRun& run)
                     {
                         for (auto it = pinned->lower_bound (run.keys->front());
                              it != pinned->end() && ! (run.keys->back() < *it); ++it)
                         {
                             const auto index = keyIndex (run, *it);
                             if (index == run.keys->size())
                                 continue;
                             const int segment = segmentAt (segments, run, index);
                             if (segment >= 0)
                                 out[(std::size_t) segment] = 1;
                         }
                         return false;
                     });
}

int segmentHolding (const LanePeaks* peaks, const std::vector<ClipSegment>& segments, const engine::Chunk::Key& key)
{
    int found = -1;
    forEachGroupRun (peaks, segments,
                     [&] (const GroupRun& run)
                     {
                         const auto index = keyIndex (run, key);
                         if (index < run.keys->size())
                             found = segmentAt (segments, run, index);
                         return found >= 0;
                     });
    return found;
}
} // namespace kestrove::rewrite::shell::playlist
