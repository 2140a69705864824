// The tempo map value type and the session map composed from every member's map.

#include "engine/timeline/TempoMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrove::rewrite::testing
{
namespace
{

using engine::TempoMap;
using Points = std::vector<TempoPoint>;

// Checks how a TempoMap stores and reads tempo points, and how fromSessionTempo merges the maps of
// several peers into one. mapOf builds a map through setTempoAt and expects the points back
// unchanged, so lists given to it must already be sorted, in range and free of repeated tempos.
// The session tests fill a SessionTempoState step by step and compare the composed points after
// each change, so later expectations rest on the fields set earlier in the same test.
TempoMap mapOf (const Points& points)
{
    TempoMap map;
    for (const auto& p : points)
        map.setTempoAt (p.tick, p.bpm);
    EXPECT_EQ (map.getPoints (), points);
    return map;
}

TEST (TempoMap, ReadsTheTempoInForce)
{
    EXPECT_EQ (TempoMap ().bpmAtTick (-5), 120.0);
    EXPECT_EQ (TempoMap ().bpmAtTick (100000), 120.0);

    const auto single = mapOf ({ { 960, 90.0 } });
    EXPECT_EQ (single.bpmAtTick (0), 90.0) << "before the first point";
    EXPECT_EQ (single.bpmAtTick (5000), 90.0);

    // A point applies from its own tick on, so 959 still reads 100 and 960 reads 130. Ticks before
    // the first point take that point's tempo.
    const auto two = mapOf ({ { 0, 100.0 }, { 960, 130.0 } });
    EXPECT_EQ (two.bpmAtTick (959), 100.0);
    EXPECT_EQ (two.bpmAtTick (960), 130.0);
    EXPECT_EQ (two.bpmAtTick (-1), 100.0);
}

TEST (TempoMap, SetTempoAtClampsAndMerges)
{
    struct Clamp
    {
        std::int64_t tick;
        double bpm;
        TempoPoint stored;
    };
    // Tempos are held to 20 to 300 and ticks to 0 to 2147483647. NaN and infinity become 120;
    // infinity is not cut to the upper limit.
    for (const auto& c :
         { Clamp { 0, std::numeric_limits<double>::quiet_NaN (), { 0, 120.0 } },
           Clamp { 0, std::numeric_limits<double>::infinity (), { 0, 120.0 } }, Clamp { 0, 10.0, { 0, 20.0 } },
           Clamp { 0, 500.0, { 0, 300.0 } }, Clamp { -5, 90.0, { 0, 90.0 } },
           Clamp { (std::int64_t)1 << 40, 90.0, { 2147483647, 90.0 } } })
    {
        TempoMap map;
        // Storing the first point counts as a change even when it is 120, the tempo an empty map
        // already reads.
        EXPECT_TRUE (map.setTempoAt (c.tick, c.bpm));
        EXPECT_EQ (map.getPoints (), (Points { c.stored }));
    }

    struct Merge
    {
        const char* name;
        Points before;
        TempoPoint set;
        bool changed;
        Points after;
    };
    // No point may repeat the tempo in force before it, and differences as small as 0.0005 bpm
    // count as equal. Setting 120 at 960 in 120, 130, 120 therefore removes two points: the one at
    // 960 now equals its predecessor, and the one at 1920 then repeats it too.
    for (const auto& c : {
             Merge { "already in force", { { 0, 120.0 } }, { 960, 120.0005 }, false, { { 0, 120.0 } } },
             Merge { "appended", { { 0, 120.0 } }, { 960, 121.0 }, true, { { 0, 120.0 }, { 960, 121.0 } } },
             Merge { "later repeat goes",
                     { { 0, 120.0 }, { 960, 130.0 } },
                     { 480, 130.0 },
                     true,
                     { { 0, 120.0 }, { 480, 130.0 } } },
             Merge { "overwrite equal to predecessor",
                     { { 0, 120.0 }, { 960, 130.0 }, { 1920, 120.0 } },
                     { 960, 120.0 },
                     true,
                     { { 0, 120.0 } } },
             Merge { "inserted at the front", { { 960, 130.0 } }, { 0, 130.0 }, true, { { 0, 130.0 } } },
             Merge { "same point, same tempo",
                     { { 0, 120.0 }, { 960, 130.0 } },
                     { 960, 130.0004 },
                     false,
                     { { 0, 120.0 }, { 960, 130.0 } } },
         })
    {
        SCOPED_TRACE (c.name);
        auto map = mapOf (c.before);
        EXPECT_EQ (map.setTempoAt (c.set.tick, c.set.bpm), c.changed);
        EXPECT_EQ (map.getPoints (), c.after);
    }
}

SessionTempoState::PeerEntry mapPeer (Points points, std::vector<TickSpan> spans)
{
    return { std::move (points), std::move (spans) };
}

TEST (TempoMap, SessionMapFollowsWhoWorkedEachSection)
{
    SessionTempoState state;
    EXPECT_EQ (TempoMap::fromSessionTempo (state).getPoints (), (Points { { 0, 120.0 } })) << "no maps at all";

    state.tempoMap = { { 0, 100.0 } };
    EXPECT_EQ (TempoMap::fromSessionTempo (state).getPoints (), (Points { { 0, 100.0 } })) << "no peers";

    // The host's own section, then the lowest covering slot, then the only covering peer, then the host again.
    state.ownSpans = { { 0, 3840 } };
    // Slot 2 overlaps both the own section and slot 1's. It loses to the own section up to 3840
    // and to the lower slot up to 5760, and is heard only from there to 7680.
    state.TempoPeers[2] = mapPeer ({ { 0, 140.0 } }, { { 0, 7680 } });
    state.TempoPeers[1] = mapPeer ({ { 0, 90.0 } }, { { 3840, 5760 } });
    EXPECT_EQ (TempoMap::fromSessionTempo (state).getPoints (),
               (Points { { 0, 100.0 }, { 3840, 90.0 }, { 5760, 140.0 }, { 7680, 100.0 } }));
}

TEST (TempoMap, ChosenAuthorityIsFollowedEverywhereItHasPoints)
{
    SessionTempoState state;
    state.tempoMap = { { 0, 100.0 } };
    state.ownSpans = { { 0, 3840 } };
    // The change to 150 at 1920 lies under the own section, so the merge shows no point there. It
    // appears only at 5760, where this peer takes over with the tempo then in force.
    state.TempoPeers[2] = mapPeer ({ { 0, 140.0 }, { 1920, 150.0 } }, { { 0, 7680 } });
    state.TempoPeers[1] = mapPeer ({ { 0, 90.0 } }, { { 3840, 5760 } });
    state.tempoAuthority = 1;

    state.tempoAuthPeer = 2;
    // Spans play no part here: peer 2's points are taken as they are, with no return to 100 at
    // 7680 where its span ends.
    EXPECT_EQ (TempoMap::fromSessionTempo (state).getPoints (), (Points { { 0, 140.0 }, { 1920, 150.0 } }));

    // An unresolved authority, or one without points, falls back to the merge.
    const Points merged { { 0, 100.0 }, { 3840, 90.0 }, { 5760, 150.0 }, { 7680, 100.0 } };
    state.tempoAuthPeer = -1;
    EXPECT_EQ (TempoMap::fromSessionTempo (state).getPoints (), merged);
    state.tempoAuthPeer = 4;
    // The entry exists and has a span but no points, so the fallback depends on the points and not
    // on whether the peer is known.
    state.TempoPeers[4] = mapPeer ({}, { { 0, 100 } });
    EXPECT_EQ (TempoMap::fromSessionTempo (state).getPoints (), merged);

    // The instance itself as the authority.
    state.tempoAuthPeer = 0;
    EXPECT_EQ (TempoMap::fromSessionTempo (state).getPoints (), (Points { { 0, 100.0 } }));
}

TEST (TempoMap, SessionHostWinsOnOverlapAndThisInstanceCompetesAsSlotZero)
{
    SessionTempoState state;
    state.tempoMap = { { 0, 100.0 } };
    state.ownSpans = { { 0, 7680 } };
    state.TempoPeers[3] = mapPeer ({ { 0, 140.0 } }, { { 0, 3840 } });
    state.TempoPeers[1] = mapPeer ({ { 0, 90.0 } }, { { 0, 7680 } });
    // Makes peer 3 the session host although slot 1 is lower and this instance covers the same
    // ticks. Its map also fills the time after the last span, hence 140 again at 7680.
    state.epochOwnerSlot = 3;

    // Peer 3 owns [0, 3840); from there this instance (slot 0) beats peer 1; beyond all spans the host's map.
    EXPECT_EQ (TempoMap::fromSessionTempo (state).getPoints (),
               (Points { { 0, 140.0 }, { 3840, 100.0 }, { 7680, 140.0 } }));

    // An epoch owner without an entry: this instance stays the primary.
    state.epochOwnerSlot = 5;
    // This instance wins up to 7680 and, as the primary, also supplies the tempo after it. Both
    // stretches are at 100, so a single point remains.
    EXPECT_EQ (TempoMap::fromSessionTempo (state).getPoints (), (Points { { 0, 100.0 } }));
}

} // namespace
} // namespace kestrove::rewrite::testing
