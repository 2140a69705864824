#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite
{

/** Empties a pool at teardown: jobs that have not started are removed, running ones are asked to stop and waited
    for up to timeoutMs. When some are still running then, one "SHUTDOWN: thread pool" line is logged and the
    wait goes on without limit: a job abandoned to ~ThreadPool's forced stop would go on touching memory its
    owner is about to free. Never throws. */
void drainThreadPool (juce::ThreadPool& pool, int timeoutMs, const juce::String& name) noexcept;

} // namespace kestrove::rewrite
