#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite
{

/** Empties a pool at teardown: jobs that have not started are removed, running ones are asked to stop and waited
    for up to timeoutMs. When some are still running then, one "SHUTDOWN: thread pool" line is logged and the
    wait goes on without limit: a job abandoned to ~ThreadPool's forced stop would go on touching memory its
    owner is about to free. It then waits, logged the same way, until every worker is back at its loop (the
    pool deletes a finished job on its worker after the job has left its list) and has ended, so that
    ~ThreadPool, which kills a worker still running after 500 ms, finds none running. The pool runs no job after
    this: it is destroyed or replaced before the next one. Never throws. */
void drainThreadPool (juce::ThreadPool& pool, int timeoutMs, const juce::String& name) noexcept;

} // namespace kestrove::rewrite
