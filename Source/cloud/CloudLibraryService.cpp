#include "cloud/CloudLibraryService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/WorkerStop.h"

namespace kestrove::rewrite
{

CloudLibraryService::CloudLibraryService (int idleWait) : juce::Thread (threadName), idleWaitMs (idleWait) {}

CloudLibraryService::~CloudLibraryService()
{
    stop();
}

bool CloudLibraryService::enqueue (CloudLibraryJob job)
{
    {
        const std::lock_guard<std::mutex> lock (jobMutex);
        if ((int) jobs.size() >= maxQueuedJobs)
            return false;
        jobs.push_back (std::move (job));
    }

    if (! isThreadRunning())
        startThread();
    notify();
    return true;
}

void CloudLibraryService::clearQueuedJobs()
{
    // The jobs are destroyed outside the mutex: what they captured may take locks of its own on the way out.
    std::deque<CloudLibraryJob> dropped;
    {
        const std::lock_guard<std::mutex> lock (jobMutex);
        dropped.swap (jobs);
    }
}

int CloudLibraryService::queuedJobCount() const
{
    const std::lock_guard<std::mutex> lock (jobMutex);
    return (int) jobs.size();
}

void CloudLibraryService::stop()
{
    // Asked to exit under the queue mutex, the thread takes no job after this section: every job queued
    // before the stop is dropped unrun.
    std::deque<CloudLibraryJob> dropped;
    {
        const std::lock_guard<std::mutex> lock (jobMutex);
        signalThreadShouldExit();
        dropped.swap (jobs);
    }
    notify();
    engine::stopWorkerThreadLong (*this, stopName);
    // A job enqueued while the thread was stopping never runs either.
    clearQueuedJobs();
}

juce::String CloudLibraryService::getStatusText() const
{
    const std::lock_guard<std::mutex> lock (statusMutex);
    return statusText;
}

void CloudLibraryService::setStatusText (const juce::String& text)
{
    const std::lock_guard<std::mutex> lock (statusMutex);
    statusText = text;
}

CloudLibraryJob CloudLibraryService::takeNextJob()
{
    const std::lock_guard<std::mutex> lock (jobMutex);
    if (jobs.empty() || threadShouldExit())
        return {};
    auto job = std::move (jobs.front());
    jobs.pop_front();
    return job;
}

void CloudLibraryService::run()
{
    while (! threadShouldExit())
    {
        auto job = takeNextJob();
        if (! job)
        {
            wait (idleWaitMs);
            continue;
        }

        // A request in flight stops once the service is asked to exit; the job then gets its failure result.
        const auto transport = engine::CloudHttpTransport::makeWorkerTransport ([this] { return threadShouldExit(); });
        try
        {
            job (transport);
        }
        catch (const std::exception& e)
        {
            engine::logToDiagnostics (juce::String ("CLOUD: audio library job threw: ") + e.what() +
                                      " (suppressed to avoid std::terminate)");
        }
        catch (...)
        {
            engine::logToDiagnostics ("CLOUD: audio library job threw (suppressed to avoid std::terminate)");
        }
    }
}

} // namespace kestrove::rewrite
