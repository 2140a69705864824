#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>

namespace kestrove::rewrite::bench
{
/** Path and baseline in alternating order; the path's time is the iteration time. */
inline void compare (benchmark::State& state, const std::function<double()>& path,
                     const std::function<double()>& baseline)
{
    double bestPath = 1.0e30, bestBaseline = 1.0e30;
    bool pathFirst = true;
    for (auto _ : state)
    {
        double pathTime = 0.0, baselineTime = 0.0;
        if (pathFirst)
        {
            pathTime = path();
            baselineTime = baseline();
        }
        else
        {
            baselineTime = baseline();
            pathTime = path();
        }
        pathFirst = ! pathFirst;
        // A run the clock saw no time pass in (a thread clock that did not tick over a short run) measured
        // nothing: as the fastest run it would make the ratio 0 or infinite.
        if (pathTime > 0.0)
            bestPath = std::min (bestPath, pathTime);
        if (baselineTime > 0.0)
            bestBaseline = std::min (bestBaseline, baselineTime);
        state.SetIterationTime (pathTime);
    }
    state.counters["ratio"] = bestPath / bestBaseline;
}
} // namespace kestrove::rewrite::bench
