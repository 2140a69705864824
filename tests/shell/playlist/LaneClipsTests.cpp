// Clips built from the lane's peak groups and clip offsets, pinned flags, and the selection following its
// remembered key across rebuilds.

#include "shell/playlist/LaneFixtures.h"

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
using shell::playlist::ClipSegment;

namespace
{
// Returns a fresh vector, so no case sees clips left over from another. Either pointer may be null
// and is passed on as it is, because the tests below cover a lane without peaks and one without an
// edits snapshot.
std::vector<ClipSegment> segmentsOf (const LanePeaks* peaks, const engine::ClipEdits* edits)
{
    std::vector<ClipSegment> out;
    shell::playlist::buildClipSegments (peaks, edits, out);
    return out;
}

// Each row gives key groups and offsets and lists the exact clips wanted. A ClipSegment here reads
// group index, first key, end key (exclusive), start tick, end tick, offset. In the first row { 0,
// 2, 4, 2 * kTpb, 4 * kTpb, 480 } is group 0, keys 2 and 3, from beat 2 to beat 4, moved by 480
// ticks.
TEST (LaneClips, SegmentsSplitOnlyWhereTheOffsetChanges)
{
    const auto five = beatKeys (1, 5);
    // Beats 1 to 5 and 6 to 20 hold no key, yet one clip must span beats 0 to 21, since only an
    // offset change or a group end closes a clip.
    const std::vector<Key> gapped { chunkKey (1, 0, 1), chunkKey (1, 5, 6), chunkKey (1, 20, 21) };
    // Same peer and ticks as five[2], but stream 7, so a lookup that compared ticks alone would
    // wrongly split the lane.
    const auto otherStream = chunkKey (1, 2, 3, 7);

    const struct
    {
        const char* name;
        std::vector<std::vector<Key>> groups;
        std::vector<std::pair<Key, std::int32_t>> offsets; // none at all: no snapshot
        // This flag, not an empty offsets list, decides whether a null pointer is passed. An empty
        // list with true still passes a snapshot that has no entries.
        bool snapshot;
        std::vector<ClipSegment> expected;
    } cases[] = {
        { "offsets 0,0,480,480,0 give three clips",
          { five },
          { { five[1], 0 }, { five[2], 480 }, { five[3], 480 } },
          true,
          { { 0, 0, 2, 0, 2 * kTpb, 0 }, { 0, 2, 4, 2 * kTpb, 4 * kTpb, 480 }, { 0, 4, 5, 4 * kTpb, 5 * kTpb, 0 } } },
        { "time gaps never split", { gapped }, {}, true, { { 0, 0, 3, 0, 21 * kTpb, 0 } } },
        { "no snapshot counts as offset 0", { five }, {}, false, { { 0, 0, 5, 0, 5 * kTpb, 0 } } },
        { "an explicit 0 joins neighbours without entry",
          { five },
          { { five[2], 0 } },
          true,
          { { 0, 0, 5, 0, 5 * kTpb, 0 } } },
        { "first and last keys moved",
          { five },
          { { five[0], -960 }, { five[4], 1920 } },
          true,
          { { 0, 0, 1, 0, kTpb, -960 }, { 0, 1, 4, kTpb, 4 * kTpb, 0 }, { 0, 4, 5, 4 * kTpb, 5 * kTpb, 1920 } } },
        { "an entry of another stream at the same ticks names no key",
          { five },
          { { otherStream, 480 } },
          true,
          { { 0, 0, 5, 0, 5 * kTpb, 0 } } },
        { "groups never join and empty groups are skipped",
          { beatKeys (1, 2), {}, beatKeys (1, 2, 4) },
          {},
          true,
          { { 0, 0, 2, 0, 2 * kTpb, 0 }, { 2, 0, 2, 4 * kTpb, 6 * kTpb, 0 } } },
    };

    for (const auto& c : cases)
    {
        const auto peaks = peaksOf (c.groups);
        const auto edits = offsetsOf (c.offsets);
        EXPECT_EQ (segmentsOf (peaks.get(), c.snapshot ? edits.get() : nullptr), c.expected) << c.name;
    }
    // Without peaks there are no groups to walk, so the result is empty.
    EXPECT_TRUE (segmentsOf (nullptr, nullptr).empty());
}

// The searches skip from edit to edit instead of looking every key up; checked against that plain rule on random
// lanes (uneven gaps, entries of other streams and of missing keys, groups mixing streams).
TEST (LaneClips, SearchesAgreeWithLookingEveryKeyUp)
{
    // The fixed seed makes each run draw the same lanes, so the round number in a failure message
    // is enough to reproduce it.
    juce::Random random (20261213);
    for (int round = 0; round < 300; ++round)
    {
        std::vector<std::vector<Key>> groups (1 + (std::size_t) random.nextInt (4));
        auto edits = std::make_shared<engine::ClipEdits>();
        shell::playlist::PinnedKeys pinned;
        // Runs on across the groups and grows by 1 to 3 beats per key, so no key repeats or
        // overlaps another in the lane, and steps above 1 leave gaps.
        int beat = 0;
        for (auto& g : groups)
        {
            const int count = random.nextInt (60);
            // About one group in five switches to stream 2 after its middle key, so a search also
            // meets keys that differ in more than their ticks.
            const bool mixed = random.nextInt (5) == 0;
            for (int k = 0; k < count; ++k)
            {
                beat += 1 + random.nextInt (3);
                g.push_back (chunkKey (1, beat, beat + 1, mixed && k > count / 2 ? 2 : 0));
                const int roll = random.nextInt (10);
                // Three keys in ten get an entry. A roll of 0 stores an explicit 0, which must act
                // like no entry; the others draw -480, 0 or 480, few enough values that neighbours
                // often share one.
                if (roll < 3)
                    edits->offsets[g.back()] = roll == 0 ? 0 : (random.nextInt (3) - 1) * 480;
                // Lane keys last one beat and this one lasts two, so it starts where a real key
                // starts but can never equal it.
                if (roll == 9)
                    edits->offsets[chunkKey (1, beat, beat + 2)] = 960; // names no key
                if (random.nextInt (15) == 0)
                    pinned.insert (g.back());
            }
            // Puts mixed groups into the key type's own order; the same sorted order then serves
            // both the code under test and the plain walk below.
            std::sort (g.begin(), g.end());
        }
        edits->offsets[chunkKey (1, 1, 2, 9)] = 480; // another stream

        // Passes a copy, so groups keeps its keys for the comparisons that follow.
        const auto peaks = peaksOf (groups);
        const auto segments = segmentsOf (peaks.get(), edits.get());
        std::vector<ClipSegment> expected;
        // The plain rule: from key j, extend k while the offset stays equal, emit [j, k), then go
        // on from k. Offsets 0, 0, 480 give [0, 2) and [2, 3). The inner loop ends with the group,
        // so no clip crosses into the next one.
        for (std::size_t g = 0; g < groups.size(); ++g)
            for (std::size_t j = 0; j < groups[g].size();)
            {
                const auto offset = edits->offsetOf (groups[g][j]);
                auto k = j + 1;
                while (k < groups[g].size() && edits->offsetOf (groups[g][k]) == offset)
                    ++k;
                expected.push_back (
                    { (std::int32_t) g, j, k, groups[g][j].tickStart, groups[g][k - 1].tickEnd, offset });
                j = k;
            }
        // Stops the test on a mismatch, because the loop below uses the segments' indexes to reach
        // into groups.
        ASSERT_EQ (segments, expected) << "round " << round;

        std::vector<std::uint8_t> flags;
        shell::playlist::buildPinnedFlags (peaks.get(), segments, &pinned, flags);
        for (std::size_t i = 0; i < segments.size(); ++i)
        {
            bool any = false;
            // Counts by exact key over the half-open range, again without any skipping.
            for (auto k = segments[i].firstKey; k < segments[i].endKey; ++k)
                any = any || pinned.count (groups[(std::size_t) segments[i].groupIndex][(std::size_t) k]) > 0;
            ASSERT_EQ (flags[i], any ? 1 : 0) << "round " << round << " segment " << i;
            // The last key of the clip is probed because it sits right at the exclusive end, where
            // an off-by-one would return the next clip.
            const auto& probe = groups[(std::size_t) segments[i].groupIndex][(std::size_t) segments[i].endKey - 1];
            ASSERT_EQ (shell::playlist::segmentHolding (peaks.get(), segments, probe), (int) i) << "round " << round;
        }
    }
}

TEST (LaneClips, PinnedFlagMarksClipsHoldingAnyPinnedKey)
{
    const auto keys = beatKeys (2, 6);
    const auto peaks = peaksOf ({ keys });
    const auto edits = offsetsOf ({ { keys[2], 960 }, { keys[3], 960 } }); // clips [0,2) [2,4) [4,6)
    const auto segments = segmentsOf (peaks.get(), edits.get());
    ASSERT_EQ (segments.size(), 3u);

    auto flagsFor = [&] (const shell::playlist::PinnedKeys* pinned)
    {
        std::vector<std::uint8_t> flags;
        shell::playlist::buildPinnedFlags (peaks.get(), segments, pinned, flags);
        return flags;
    };
    // keys[3] lies in the second clip and keys[5] in the third, hence the flags 0, 1, 1. One
    // pinned key is enough to mark a whole clip.
    const shell::playlist::PinnedKeys middleAndLast { keys[3], keys[5] };
    // The first has the ticks of keys[0] but another peer; the second has the right peer but
    // straddles keys[0] and keys[1]. Overlap in time is not a match.
    const shell::playlist::PinnedKeys foreign { chunkKey (3, 0, 1), chunkKey (2, 0.5, 1.5) };
    const shell::playlist::PinnedKeys empty;
    EXPECT_EQ (flagsFor (&middleAndLast), (std::vector<std::uint8_t> { 0, 1, 1 }));
    EXPECT_EQ (flagsFor (&foreign), (std::vector<std::uint8_t> { 0, 0, 0 }));
    EXPECT_EQ (flagsFor (&empty), (std::vector<std::uint8_t> { 0, 0, 0 }));
    EXPECT_EQ (flagsFor (nullptr), (std::vector<std::uint8_t> { 0, 0, 0 }));

    // Starts with a stale value to show that the output is emptied rather than appended to or left
    // alone when there are no peaks.
    std::vector<std::uint8_t> flags { 9 };
    shell::playlist::buildPinnedFlags (nullptr, {}, &middleAndLast, flags);
    EXPECT_TRUE (flags.empty());
}

// Walks one lane through a series of rebuilds. The counter is set to zero before each step, so
// every expected count covers that step alone.
TEST (LaneClips, SelectionFollowsTheRememberedKeyAndClearsOnceWhenItIsGone)
{
    LaneRig rig;
    const auto keys = beatKeys (0, 6);
    int changes = 0;
    rig.lane.onSelectionChanged = [&] { ++changes; };
    rig.load (peaksOf ({ keys }), offsetsOf ({ { keys[2], 960 }, { keys[3], 960 } }));
    ASSERT_EQ (rig.lane.getSegments().size(), 3u);

    rig.lane.mouseDown (mouseAt (rig.lane, rig.clipCentre (1).x, 40));
    rig.lane.mouseUp (mouseAt (rig.lane, rig.clipCentre (1).x, 40));
    ASSERT_EQ (rig.lane.getSelectedIndex(), 1);
    changes = 0;

    // The offsets go: one clip, and the remembered key (keys[2]) is now in its middle.
    rig.lane.setClipOffsets (nullptr);
    EXPECT_EQ (rig.lane.getSegments().size(), 1u);
    EXPECT_EQ (rig.lane.getSelectedIndex(), 0);
    EXPECT_EQ (changes, 1);

    // A new take without that key: the selection clears, reported once; a further rebuild raises nothing.
    changes = 0;
    // No offsets are passed, so the lane now holds two clips by group, and neither contains
    // keys[2].
    rig.load (peaksOf ({ { keys[0], keys[1] }, { keys[4], keys[5] } }));
    EXPECT_EQ (rig.lane.getSelectedIndex(), -1);
    EXPECT_EQ (changes, 1);
    rig.lane.rebuildSegments();
    EXPECT_EQ (changes, 1);

    // A key equal in all fields but one is not the same key.
    rig.load (peaksOf ({ keys }));
    rig.lane.mouseDown (mouseAt (rig.lane, rig.clipCentre (0).x, 40));
    auto moved = keys;
    // Only the stream type differs; ticks, peer and stream id still match. The clip is drawn at
    // the same place, yet the selection must not carry over to it.
    moved[0].streamType = 1;
    changes = 0;
    rig.load (peaksOf ({ moved }));
    EXPECT_EQ (rig.lane.getSelectedIndex(), -1);
    EXPECT_EQ (changes, 1);

    // The view clears the other lanes' selections: reported only where one existed, and not restored later.
    rig.load (peaksOf ({ keys }));
    rig.lane.mouseDown (mouseAt (rig.lane, rig.clipCentre (0).x, 40));
    changes = 0;
    rig.lane.clearSelection();
    rig.lane.clearSelection();
    EXPECT_EQ (changes, 1);
    // Clearing must also drop the remembered key, or this rebuild would find it in the unchanged
    // peaks and select the clip again.
    rig.lane.rebuildSegments();
    EXPECT_EQ (rig.lane.getSelectedIndex(), -1);
}
} // namespace
