#pragma once

#include "support/NetNamespace.h"

#include <juce_core/juce_core.h>

#include <map>
#include <memory>

namespace kestrove::rewrite::testing
{
/** A wide-area path between the hosts of a lab: one more host of the lab becomes their router, and every packet
    between any two of the routed hosts (direct, or to and from a relay among them) crosses tools/netdelay's path
    line there, which holds, jitters, loses and reorders it as a home link would, seeded so that a run repeats.
    The routed hosts keep their lab addresses and reach each other through the router by host routes. The line is
    killed (by its pid, it is ours) with the object; the routes go with the lab's namespaces. */
class PathLine
{
public:
    struct Shape
    {
        /** Held on each crossing of the router, in each direction: a direct path's one-way delay is this, a
            relayed one's twice this (client to relay, relay to client). */
        int oneWayMs = 0;
        /** The spread of each crossing's delay around oneWayMs (order kept, see the line). */
        int jitterMs = 0;
        double lossPercent = 0.0;
        double reorderPercent = 0.0;
        int seed = 1;
        /** Pairs of hosts whose direct path is blocked both ways ("a,b"): they can meet only through a relay. */
        juce::StringArray blocked;
    };

    /** Makes `router` the router of `routed` (all hosts of `lab`) and starts the line with the shape; see
        ready(). */
    PathLine (const NetNamespaces& lab, const juce::String& router, const juce::StringArray& routed,
              const Shape& shape);
    ~PathLine();

    PathLine (const PathLine&) = delete;
    PathLine& operator= (const PathLine&) = delete;

    bool ready() const noexcept { return isReady; }

    /** The link is gone: every packet is dropped until up(). */
    bool down();
    bool up();
    /** The line's counters (passed, lost, reordered, dropped, blocked). */
    std::map<juce::String, juce::String> stats();

private:
    bool command (const juce::String& word, const juce::String& answer);

    std::unique_ptr<LabProcess> line;
    bool isReady = false;
};
} // namespace kestrove::rewrite::testing
