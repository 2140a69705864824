#include "engine/foundation/ThreadPoolDrain.h"

#include "engine/foundation/DiagnosticsLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using namespace kestrove::rewrite;

namespace
{

juce::String tailText()
{
    std::vector<char> buffer (engine::diagnosticsTailBytes);
    return juce::String::fromUTF8 (buffer.data(),
                                   static_cast<int> (engine::copyDiagnosticsTail (buffer.data(), buffer.size())));
}

juce::String uniqueName (const char* base)
{
    return juce::String (base) + "-" + juce::Uuid().toString().substring (0, 8);
}

/** Runs until asked to stop, or (stubborn) for a fixed time whatever it is asked. */
class Job final : public juce::ThreadPoolJob
{
public:
    Job (bool stubbornJob, std::atomic<int>& startedCount, std::atomic<int>& finishedCount)
        : juce::ThreadPoolJob ("job"), stubborn (stubbornJob), started (startedCount), finished (finishedCount)
    {
    }

    JobStatus runJob() override
    {
        ++started;
        const auto until = juce::Time::getMillisecondCounter() + 400;

        while (juce::Time::getMillisecondCounter() < until && (stubborn || ! shouldExit()))
            juce::Thread::sleep (2);

        ++finished;
        return jobHasFinished;
    }

private:
    bool stubborn;
    std::atomic<int>& started;
    std::atomic<int>& finished;
};

void waitUntilStarted (const std::atomic<int>& started)
{
    for (int i = 0; i < 5000 && started.load() == 0; ++i)
        juce::Thread::sleep (1);
}

} // namespace

TEST (ThreadPoolDrain, CooperativeJobsStopWithinTheBoundSilently)
{
    const auto name = uniqueName ("quickPool");
    std::atomic<int> started { 0 }, finished { 0 };
    juce::ThreadPool pool (1);
    pool.addJob (new Job (false, started, finished), true);
    pool.addJob (new Job (false, started, finished), true);
    waitUntilStarted (started);

    drainThreadPool (pool, 4000, name);

    EXPECT_EQ (pool.getNumJobs(), 0);
    EXPECT_EQ (started.load(), 1) << "the queued job never starts";
    EXPECT_EQ (finished.load(), 1);
    EXPECT_FALSE (tailText().contains (name));
}

TEST (ThreadPoolDrain, StubbornJobIsLoggedOnceAndWaitedFor)
{
    const auto name = uniqueName ("filePool");
    std::atomic<int> started { 0 }, finished { 0 };
    juce::ThreadPool pool (1);
    pool.addJob (new Job (true, started, finished), true);
    waitUntilStarted (started);

    drainThreadPool (pool, 50, name);

    EXPECT_EQ (finished.load(), 1) << "returns only once the job has ended";
    EXPECT_EQ (pool.getNumJobs(), 0);
    const auto line = "SHUTDOWN: thread pool '" + name +
                      "' still has jobs after 50 ms - waiting for them rather than letting ~ThreadPool force-kill "
                      "them (a slow teardown is diagnosable; a use-after-free is not)";
    const auto tail = tailText();
    EXPECT_TRUE (tail.contains (line)) << tail;
    EXPECT_EQ (tail.indexOf (line), tail.lastIndexOf (line));
}

TEST (ThreadPoolDrain, EmptyPoolReturnsAtOnce)
{
    juce::ThreadPool pool (1);
    const auto start = juce::Time::getMillisecondCounter();
    drainThreadPool (pool, 10000, "FriendsService");
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 1000u);
}
