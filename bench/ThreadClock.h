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

/** CPU time of every thread of the process in seconds: what a path costs when it hands part of its work to
    threads of its own. */
inline double processSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double> (now.tv_sec) + static_cast<double> (now.tv_nsec) * 1.0e-9;
}
} // namespace kestrove::rewrite::bench
