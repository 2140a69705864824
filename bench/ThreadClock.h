#pragma once

#include <time.h>

namespace kestrove::rewrite::bench
{
/** CPU time of the calling thread in seconds: what a path costs, without the time the scheduler gave to other
    threads and processes on a busy machine. */
inline double threadSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double> (now.tv_sec) + static_cast<double> (now.tv_nsec) * 1.0e-9;
}
} // namespace kestrove::rewrite::bench
