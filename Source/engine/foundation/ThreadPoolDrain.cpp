#include "engine/foundation/ThreadPoolDrain.h"

#include "engine/foundation/DiagnosticsLog.h"

namespace kestrove::rewrite
{

void drainThreadPool (juce::ThreadPool& pool, int timeoutMs, const juce::String& name) noexcept
{
    try
    {
        if (pool.removeAllJobs (true, timeoutMs))
            return;

        engine::logToDiagnostics ("SHUTDOWN: thread pool '" + name + "' still has jobs after " +
                                  juce::String (timeoutMs) +
                                  " ms - waiting for them rather than letting ~ThreadPool force-kill them (a slow "
                                  "teardown is diagnosable; a use-after-free is not)");
        pool.removeAllJobs (true, -1);
    }
    catch (...)
    {
        // Teardown goes on whatever a log write or a job's destructor threw.
    }
}

} // namespace kestrove::rewrite
