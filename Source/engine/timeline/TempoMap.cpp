/*
 * Builds the tempo map of a session out of several participants' tempo points and the tick spans
 * they worked in. `fromSessionTempo` decides whose points are primary and who else contributes;
 * `composeSessionTempoMap` then picks a tempo at each tick where the answer can change and stores
 * it through `setTempoAt`, which drops repeats. Lookups are binary searches, so point lists must
 * be sorted by tick.
 */
#include "engine/timeline/TempoMap.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::engine
{

// A point holds from its own tick until the next one: with 120 at 0 and 90 at 960, tick 959 gives
// 120 and tick 960 gives 90. A tick before the first point takes that point's tempo.
double bpmAtTick (const std::vector<TempoPoint>& points, std::int64_t tick) noexcept
{
    if (points.empty ())
        return TempoMap::defaultBpm;

    const auto after = std::upper_bound (points.begin (), points.end (), tick,
                                         [] (std::int64_t t, const TempoPoint& point) { return t < point.tick; });

    return after == points.begin () ? points.front ().bpm : std::prev (after)->bpm;
}

// The finite test comes first because clamping would let NaN through.
double TempoMap::clampBpm (double bpm) noexcept
{
    return std::isfinite (bpm) ? std::clamp (bpm, minBpm, maxBpm) : defaultBpm;
}

double TempoMap::bpmAtTick (std::int64_t tick) const noexcept
{
    // Qualified because the member of the same name hides the free function.
    return engine::bpmAtTick (points, tick);
}

// Keeps `points` sorted, with one point per tick and no neighbours of equal tempo. Returns false
// when the call changes nothing.
bool TempoMap::setTempoAt (std::int64_t tick, double bpm)
{
    bpm = clampBpm (bpm);
    tick = std::clamp<std::int64_t> (tick, 0, maxTick);

    auto at = std::lower_bound (points.begin (), points.end (), tick,
                                [] (const TempoPoint& point, std::int64_t t) { return point.tick < t; });

    if (at != points.end () && at->tick == tick)
    {
        if (std::abs (at->bpm - bpm) < sameTempo)
            return false;
        at->bpm = bpm;
    }
    else
    {
        // The tempo already in force here is the previous point's, so an equal one adds nothing.
        // With no earlier point, the new one is stored whatever its tempo.
        if (at != points.begin () && std::abs (std::prev (at)->bpm - bpm) < sameTempo)
            return false;
        points.insert (at, TempoPoint { tick, bpm });
    }

    // Changing one point can make its successors redundant: in 120 at 0, 90 at 960, 120 at 1920,
    // setting 960 to 120 leaves only the point at 0.
    if (points.size () > 1)
    {
        // Keep only real changes: a later point repeating the tempo now in force goes.
        std::vector<TempoPoint> kept;
        kept.reserve (points.size ());
        kept.push_back (points.front ());
        for (std::size_t i = 1; i < points.size (); ++i)
            if (std::abs (points[i].bpm - kept.back ().bpm) >= sameTempo)
                kept.push_back (points[i]);
        points.swap (kept);
    }

    return true;
}

// Cuts the timeline at every point and span edge. No input changes between two cuts, so one
// decision at the start of each section holds for all of it. An authority with points decides
// alone; otherwise the primary's tempo is the base, and a contributor may replace it where the
// primary did not work.
TempoMap composeSessionTempoMap (const std::vector<TempoPoint>& primaryPoints,
                                 const std::vector<TickSpan>& primarySpans,
                                 const std::vector<TempoContributor>& contributors, bool authorityActive,
                                 bool primaryIsAuthority, std::uint32_t authoritySlot)
{
    // Tick 0 is always a cut, so the result has a point there even when all inputs are empty.
    std::vector<std::int64_t> splits { 0 };
    const auto addSpans = [&splits] (const std::vector<TickSpan>& spans)
    {
        for (const auto& span : spans)
            if (!span.isEmpty ())
            {
                splits.push_back (span.start);
                // The end matters as much as the start, because the tempo may fall back to another
                // participant's there.
                splits.push_back (span.end);
            }
    };

    for (const auto& point : primaryPoints)
        splits.push_back (point.tick);
    addSpans (primarySpans);
    for (const auto& contributor : contributors)
    {
        for (const auto& point : contributor.points)
            splits.push_back (point.tick);
        addSpans (contributor.spans);
    }

    // Ascending order lets `setTempoAt` compare each section with the one before it and drop equal
    // tempos.
    std::sort (splits.begin (), splits.end ());
    splits.erase (std::unique (splits.begin (), splits.end ()), splits.end ());

    const bool primaryHasPoints = !primaryPoints.empty ();
    TempoMap result;

    for (const auto g : splits)
    {
        double candidate = TempoMap::defaultBpm;
        // Once set, the span rules below are skipped, so the authority's tempo also holds where
        // others worked.
        bool decided = false;
        bool merge = true;

        if (authorityActive && primaryIsAuthority)
        {
            if (primaryHasPoints)
            {
                candidate = bpmAtTick (primaryPoints, g);
                decided = true;
            }
            else
            {
                candidate = TempoMap::defaultBpm;
                merge = false; // straight to the per-section merge with 120
            }
        }
        else if (authorityActive)
        {
            // An authority that is absent or has no points is not found, and the section falls
            // through to the ordinary merge.
            const auto authority = std::find_if (contributors.begin (), contributors.end (),
                                                 [authoritySlot] (const TempoContributor& c)
                                                 { return c.slot == authoritySlot && !c.points.empty (); });
            if (authority != contributors.end ())
            {
                candidate = bpmAtTick (authority->points, g);
                decided = true;
            }
        }

        if (!decided)
        {
            if (merge)
                candidate = primaryHasPoints ? bpmAtTick (primaryPoints, g) : TempoMap::defaultBpm;

            // Where the primary worked, its base tempo stands and no contributor is asked.
            const bool hostWorkedHere = std::any_of (primarySpans.begin (), primarySpans.end (),
                                                     [g] (const TickSpan& span) { return span.contains (g); });
            if (!hostWorkedHere)
            {
                // Among contributors who worked here, the lowest slot wins whatever the list
                // order. For a cut at 2400 outside the primary's spans, with slot 2 at 90 and slot
                // 3 at 100 both working there, the tempo becomes 90.
                const TempoContributor* best = nullptr;
                for (const auto& contributor : contributors)
                {
                    const bool worked = std::any_of (contributor.spans.begin (), contributor.spans.end (),
                                                     [g] (const TickSpan& span) { return span.contains (g); });
                    if (worked && (best == nullptr || contributor.slot < best->slot))
                        best = &contributor;
                }
                // When nobody worked here, the base tempo from above remains.
                if (best != nullptr)
                    candidate = best->points.empty () ? TempoMap::defaultBpm : bpmAtTick (best->points, g);
            }
        }

        result.setTempoAt (g, TempoMap::clampBpm (candidate));
    }

    return result;
}

// The epoch owner's entry becomes the primary if it can be found; otherwise the state's own
// `tempoMap` does. In the first case the own map joins the contributors as slot 0.
TempoMap TempoMap::fromSessionTempo (const SessionTempoState& state)
{
    const auto host = state.TempoPeers.find (state.epochOwnerSlot);
    // Slot 0 stands for no owner, and `host` may be dereferenced only when this is true.
    const bool hostFound = state.epochOwnerSlot != 0 && host != state.TempoPeers.end ();

    std::vector<TempoContributor> contributors;
    for (const auto& [slot, entry] : state.TempoPeers)
    {
        // The owner is left out because its points already serve as the primary and must not count
        // twice.
        if (entry.points.empty () || (hostFound && slot == state.epochOwnerSlot))
            continue;
        contributors.push_back ({ slot, entry.points, entry.spans });
    }

    const bool authorityActive = state.tempoAuthority == 1;
    std::uint32_t authoritySlot = authorityActive ? static_cast<std::uint32_t> (state.tempoAuthPeer) : 0;
    // Peer 0 means the own map, which is the primary as long as no host entry was found.
    bool primaryIsAuthority = authorityActive && state.tempoAuthPeer == 0;

    if (!hostFound)
        return composeSessionTempoMap (state.tempoMap, state.ownSpans, contributors, authorityActive,
                                       primaryIsAuthority, authoritySlot);

    if (!state.tempoMap.empty ())
    {
        // As slot 0 it wins over the other peers in sections where the host did not work.
        contributors.push_back ({ 0, state.tempoMap, state.ownSpans });
        std::sort (contributors.begin (), contributors.end (),
                   [] (const TempoContributor& a, const TempoContributor& b) { return a.slot < b.slot; });
    }

    if (authorityActive)
    {
        // The own map is no longer the primary, so authority 0 has to be looked up among the
        // contributors. With owner slot 3, `tempoAuthPeer` 3 selects the primary, 0 the own map
        // and 2 the contributor in slot 2.
        if (state.tempoAuthPeer == 0)
        {
            primaryIsAuthority = false;
            authoritySlot = 0;
        }
        else
        {
            primaryIsAuthority = state.tempoAuthPeer == static_cast<std::int32_t> (state.epochOwnerSlot);
        }
    }

    return composeSessionTempoMap (host->second.points, host->second.spans, contributors, authorityActive,
                                   primaryIsAuthority, authoritySlot);
}

} // namespace kestrove::rewrite::engine
