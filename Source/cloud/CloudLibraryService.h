#pragma once

#include "engine/cloud/CloudHttpTransport.h"

#include <juce_core/juce_core.h>

#include <deque>
#include <functional>
#include <mutex>

namespace kestrove::rewrite
{

/** A job of the library thread: it makes its own requests with the transport it is handed and reports its own
    result (normally by posting to the message thread). */
using CloudLibraryJob = std::function<void (const engine::CloudHttpTransport::WorkerTransport&)>;

/** The job thread that runs the processor's cloud commands away from the message thread: jobs wait in a
    queue of at most 32 and run one at a time, in arrival order, each with a JSON transport that stops as
    soon as the thread is asked to exit. The thread starts with the first job. */
class CloudLibraryService final : public juce::Thread
{
public:
    static constexpr int maxQueuedJobs = 32;
    static constexpr int defaultIdleWaitMs = 100;
    static constexpr const char* threadName = "Tavorine audio library";
    static constexpr const char* stopName = "CloudLibraryService";

    /** idleWaitMs: how long the idle thread sleeps between looks at the queue when nothing wakes it. */
    explicit CloudLibraryService (int idleWaitMs = defaultIdleWaitMs);
    /** Stops the thread (after the job it runs, whose requests stop at once) and drops the queued jobs unrun. */
    ~CloudLibraryService() override;

    /** Appends the job unless 32 already wait (false: not queued, nothing changed); starts the thread when it
        does not run and wakes it. Any thread. */
    bool enqueue (CloudLibraryJob job);

    /** Drops every queued job without running it; a job already running goes on. Any thread. */
    void clearQueuedJobs();

    int queuedJobCount() const;

    /** Drops the queued jobs and stops the thread (bounded wait, then a "SHUTDOWN:" line and an unbounded
        one). A later enqueue starts it again. Not on the thread itself. */
    void stop();

    /** The one-sentence status of the cloud commands that the editor shows when nothing else is to be said. */
    juce::String getStatusText() const;
    void setStatusText (const juce::String& text);

private:
    void run() override;
    CloudLibraryJob takeNextJob();

    const int idleWaitMs;

    mutable std::mutex jobMutex;
    std::deque<CloudLibraryJob> jobs;

    mutable std::mutex statusMutex;
    juce::String statusText;

    JUCE_DECLARE_NON_COPYABLE (CloudLibraryService)
};

} // namespace kestrove::rewrite
