#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace kestrove::rewrite::bench
{
/** Times path and baseline once each, the one first that went second last time (which `pathFirst` holds and
    this turns over): (path time, baseline time). */
inline std::pair<double, double> timePair (bool& pathFirst, const std::function<double()>& path,
                                           const std::function<double()>& baseline)
{
    const bool first = pathFirst;
    pathFirst = ! pathFirst;
    if (first)
    {
        const double pathTime = path();
        return { pathTime, baseline() };
    }
    const double baselineTime = baseline();
    return { path(), baselineTime };
}

/** Path and baseline in alternating order; the path's time is the iteration time. */
inline void compare (benchmark::State& state, const std::function<double()>& path,
                     const std::function<double()>& baseline)
{
    double bestPath = 1.0e30, bestBaseline = 1.0e30;
    bool pathFirst = true;
    for (auto _ : state)
    {
        const auto [pathTime, baselineTime] = timePair (pathFirst, path, baseline);
        // A run the clock saw no time pass in (a thread clock that did not tick over a short run) measured
        // nothing: as the fastest run it would make the ratio 0 or infinite.
        if (pathTime > 0.0)
            bestPath = std::min (bestPath, pathTime);
        if (baselineTime > 0.0)
            bestBaseline = std::min (bestBaseline, baselineTime);
        state.SetIterationTime (pathTime);
    }
    state.counters["ratio"] = bestPath / bestBaseline;
    state.counters["path_ms"] = bestPath * 1000.0;
    state.counters["base_ms"] = bestBaseline * 1000.0;
}

/** Path and baseline timed as a pair, in alternating order; the ratio is the median of the pairs' own
    path / baseline ratios. For runs long enough that none is free of the machine's other work: a pair shares the
    machine's state of its moment, and the median leaves out the pairs a busy neighbour spoiled on one side. */
inline void comparePaired (benchmark::State& state, const std::function<double()>& path,
                           const std::function<double()>& baseline)
{
    std::vector<double> ratios;
    bool pathFirst = true;
    for (auto _ : state)
    {
        const auto [pathTime, baselineTime] = timePair (pathFirst, path, baseline);
        if (pathTime > 0.0 && baselineTime > 0.0)
            ratios.push_back (pathTime / baselineTime);
        state.SetIterationTime (pathTime);
    }
    if (ratios.empty())
        return;
    const auto middle = ratios.begin() + (std::ptrdiff_t) (ratios.size() / 2);
    std::nth_element (ratios.begin(), middle, ratios.end());
    double median = *middle;
    if (ratios.size() % 2 == 0)
        median = (median + *std::max_element (ratios.begin(), middle)) / 2.0;
    state.counters["ratio"] = median;
}
} // namespace kestrove::rewrite::bench
