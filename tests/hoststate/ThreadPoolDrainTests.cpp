#include "engine/foundation/ThreadPoolDrain.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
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

/** Finishes at once; the pool then deletes it on its worker, where it stays until released. */
class SlowToDeleteJob final : public juce::ThreadPoolJob
{
public:
    SlowToDeleteJob (juce::WaitableEvent& enteredDestructor, juce::WaitableEvent& releaseDestructor,
                     std::atomic<bool>& destroyedFlag)
        : juce::ThreadPoolJob ("slow to delete"), entered (enteredDestructor), release (releaseDestructor),
          destroyed (destroyedFlag)
    {
    }

    ~SlowToDeleteJob() override
    {
        entered.signal();
        release.wait (20000);
        destroyed.store (true);
    }

    JobStatus runJob() override { return jobHasFinished; }

private:
    juce::WaitableEvent& entered;
    juce::WaitableEvent& release;
    std::atomic<bool>& destroyed;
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

// The pool deletes a finished job on its worker after the job has left its list. A drain that returned then
// would let ~ThreadPool give that worker 500 ms and kill it mid-destructor, aborting the host.
TEST (ThreadPoolDrain, WaitsForAWorkerStillDeletingItsLastJob)
{
    const auto name = uniqueName ("brokerPool");
    juce::WaitableEvent entered, release;
    std::atomic<bool> destroyed { false }, drained { false };
    auto pool = std::make_unique<juce::ThreadPool> (1);
    pool->addJob (new SlowToDeleteJob (entered, release, destroyed), true);
    ASSERT_TRUE (entered.wait (10000));

    std::thread drainer (
        [&]
        {
            drainThreadPool (*pool, 50, name);
            drained.store (true);
        });

    const auto line = "SHUTDOWN: thread pool '" + name + "' has a worker still busy after 50 ms";
    for (int i = 0; i < 10000 && ! drained.load() && ! tailText().contains (line); ++i)
        juce::Thread::sleep (1);
    const bool returnedWhileBusy = drained.load();
    release.signal();
    drainer.join();

    EXPECT_FALSE (returnedWhileBusy) << "the drain returned while the worker was still deleting the job";
    EXPECT_TRUE (destroyed.load());
    EXPECT_TRUE (tailText().contains (line));
    pool.reset();
}

namespace
{
int threadsNamed (const juce::String& name)
{
    int count = 0;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        count += task.getChildFile ("comm").loadFileAsString().trim() == name ? 1 : 0;
    return count;
}
} // namespace

// ~ThreadPool gives each worker 500 ms to end and then kills it, which a starved machine can take longer than even
// for an idle worker: the drain ends every worker itself, so that the pool's destructor finds none to kill.
TEST (ThreadPoolDrain, EveryWorkerHasEndedWhenTheDrainReturns)
{
    const auto before = threadsNamed ("Pool");
    std::atomic<int> started { 0 }, finished { 0 };
    auto pool = std::make_unique<juce::ThreadPool> (3);
    for (int i = 0; i < 3; ++i)
        pool->addJob (new Job (false, started, finished), true);
    // Each worker names itself once it first runs.
    kestrove::rewrite::testing::waitUntil ([&] { return threadsNamed ("Pool") >= before + 3; });
    ASSERT_EQ (threadsNamed ("Pool"), before + 3);

    drainThreadPool (*pool, 4000, uniqueName ("generalPool"));

    // JUCE's threads are detached: a worker the drain has seen end still goes through its exit, which on a busy
    // machine the count can catch. A worker the drain left in its loop would wait there for jobs for good.
    kestrove::rewrite::testing::waitUntil ([&] { return threadsNamed ("Pool") <= before; }, 5000);
    EXPECT_EQ (threadsNamed ("Pool"), before) << "a worker outlived the drain";
    EXPECT_EQ (finished.load(), started.load());
    pool.reset();
}
