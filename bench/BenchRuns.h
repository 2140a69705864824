#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace kestrove::rewrite::bench
{
/** True in a smoke run (TAVORINE_BENCH_ONCE=1, as the test suite runs every benchmark): the run only proves that
    the benchmark still builds and runs to its end, so its figures are not worth the time of a measurement. */
inline bool onceOnly()
{
    const char* value = std::getenv ("TAVORINE_BENCH_ONCE");
    return value != nullptr && std::strcmp (value, "1") == 0;
}

/** A registration's fixed iteration count: one in a smoke run. */
inline benchmark::IterationCount runs (benchmark::IterationCount count)
{
    return onceOnly() ? 1 : count;
}

/** A benchmark's amount of work (chunks, beats, minutes): the full amount, or a small one in a smoke run that
    still takes every path the full one takes. */
inline int workload (int full, int smoke)
{
    return onceOnly() ? smoke : full;
}

/** A registration's minimum time in seconds: next to nothing in a smoke run, so that one iteration suffices. */
inline double minSeconds (double seconds)
{
    return onceOnly() ? 1.0e-6 : seconds;
}
} // namespace kestrove::rewrite::bench
