#include "engine/foundation/ThreadPoolDrain.h"

#include "engine/foundation/DiagnosticsLog.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrove::rewrite
{

namespace
{
/** The workers checking in: each holds one roll-call job until all of them hold one. */
struct RollCall
{
    explicit RollCall (int workers) : expected (workers) {}

    std::mutex mutex;
    std::condition_variable changed;
    const int expected;
    int present = 0;
    std::vector<juce::Thread*> workers; // each worker that answered, told to leave its loop
};

class RollCallJob final : public juce::ThreadPoolJob
{
public:
    explicit RollCallJob (std::shared_ptr<RollCall> callToAnswer)
        : juce::ThreadPoolJob ("pool roll call"), call (std::move (callToAnswer))
    {
    }

    JobStatus runJob() override
    {
        // Held until every worker has come: no worker can take two of these jobs, so each one took its own.
        // Each worker then leaves its loop once this job returns, and ends on its own.
        std::unique_lock<std::mutex> lock (call->mutex);
        ++call->present;
        if (auto* worker = juce::Thread::getCurrentThread())
        {
            worker->signalThreadShouldExit();
            call->workers.push_back (worker);
        }
        call->changed.notify_all();
        call->changed.wait (lock, [this] { return call->present >= call->expected; });
        return jobHasFinished;
    }

private:
    std::shared_ptr<RollCall> call;
};

// A job leaves the pool's list before the pool deletes it, on its worker and outside the pool's lock, so the
// list can be empty while a worker is still busy with its last job's destructor. ~ThreadPool gives each worker
// 500 ms to end and then kills it, which a starved machine can take longer than even for an idle worker (a
// killed thread is cancelled wherever it waits: at best it outlives the pool, at worst it aborts the process).
// Every worker is brought back to its loop here, told to end, and waited for until it has, before the pool may go.
void retireWorkers (juce::ThreadPool& pool, int timeoutMs, const juce::String& name)
{
    const auto workers = pool.getNumThreads();
    if (workers <= 0)
        return;

    auto call = std::make_shared<RollCall> (workers);
    for (int i = 0; i < workers; ++i)
        pool.addJob (new RollCallJob (call), true);

    {
        std::unique_lock<std::mutex> lock (call->mutex);
        const auto allPresent = [&] { return call->present >= call->expected; };
        if (! call->changed.wait_for (lock, std::chrono::milliseconds (juce::jmax (timeoutMs, 0)), allPresent))
        {
            lock.unlock();
            engine::logToDiagnostics ("SHUTDOWN: thread pool '" + name + "' has a worker still busy after " +
                                      juce::String (timeoutMs) +
                                      " ms - waiting for it rather than letting ~ThreadPool force-kill it");
            lock.lock();
            call->changed.wait (lock, allPresent);
        }
    }

    // The roll-call jobs return at once now; none of them is interrupted.
    pool.removeAllJobs (false, -1);

    std::vector<juce::Thread*> leaving;
    {
        const std::lock_guard<std::mutex> lock (call->mutex);
        leaving = call->workers;
    }
    for (auto* worker : leaving)
        if (! worker->waitForThreadToExit (juce::jmax (timeoutMs, 0)))
        {
            engine::logToDiagnostics ("SHUTDOWN: thread pool '" + name + "' has a worker still running after " +
                                      juce::String (timeoutMs) + " ms - waiting for it to end");
            worker->waitForThreadToExit (-1);
        }
}
} // namespace

void drainThreadPool (juce::ThreadPool& pool, int timeoutMs, const juce::String& name) noexcept
{
    try
    {
        if (! pool.removeAllJobs (true, timeoutMs))
        {
            engine::logToDiagnostics ("SHUTDOWN: thread pool '" + name + "' still has jobs after " +
                                      juce::String (timeoutMs) +
                                      " ms - waiting for them rather than letting ~ThreadPool force-kill them (a "
                                      "slow teardown is diagnosable; a use-after-free is not)");
            pool.removeAllJobs (true, -1);
        }
        retireWorkers (pool, timeoutMs, name);
    }
    catch (...)
    {
        // Teardown goes on whatever a log write or a job's destructor threw.
    }
}

} // namespace kestrove::rewrite
