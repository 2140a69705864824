/*
 * Checks how worker threads are stopped: asked to exit, woken, waited for within a bound and, if
 * they overrun it, logged and waited for to the end. SlowWorker supplies a teardown of known
 * length, and the return value, its finishedTeardown flag and the diagnostics tail show what
 * happened. Each test uses a unique worker name, so it can find its own lines in the shared log.
 */
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/WorkerStop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace kestrove::rewrite::engine
{
namespace
{
/** A worker that idles in wait() until asked to exit, then needs `teardownMs` to finish its teardown. */
class SlowWorker : public juce::Thread
{
public:
    SlowWorker (const juce::String& name, int teardownMs) : juce::Thread (name), teardown (teardownMs) {}

    ~SlowWorker() override
    {
        // The helpers never leave a thread behind; this only guards a failing test.
        signalThreadShouldExit();
        notify();
        // Waits without a limit, because run() still uses this object's members until it returns.
        while (isThreadRunning())
            juce::Thread::sleep (2);
    }

    void run() override
    {
        // wait() can return without an exit request, so the flag is checked again each time.
        while (! threadShouldExit())
            wait (-1);

        // Unlike wait(), this sleep is not cut short by notify(), so the teardown takes its full
        // time.
        juce::Thread::sleep (teardown);
        finishedTeardown = true;
    }

    const int teardown;
    std::atomic<bool> finishedTeardown { false };
};

juce::String tailText()
{
    std::vector<char> buffer (diagnosticsTailBytes);
    return juce::String::fromUTF8 (buffer.data(), (int) copyDiagnosticsTail (buffer.data(), buffer.size()));
}

int countOf (const juce::String& haystack, const juce::String& needle)
{
    int count = 0;
    // Searches on from one character after the last hit, so overlapping hits would count too.
    for (int at = haystack.indexOf (needle); at >= 0; at = haystack.indexOf (at + 1, needle))
        ++count;
    return count;
}

// Has to match the logged text character for character, bound included.
juce::String shutdownLine (const juce::String& name, int boundMs)
{
    return "SHUTDOWN: worker '" + name + "' still running after " + juce::String (boundMs) +
           " ms - waiting for it rather than force-killing it (a slow teardown is diagnosable; a use-after-free "
           "is not)";
}

juce::String uniqueName (const char* base)
{
    return juce::String (base) + "-" + juce::Uuid().toString().substring (0, 8);
}

TEST (WorkerStop, QuickThreadStopsWithinTheBoundSilently)
{
    // Blocked in wait(-1): only the wake-up from notify() lets it see the exit flag.
    const auto name = uniqueName ("quick");
    SlowWorker worker (name, 200);
    ASSERT_TRUE (worker.startThread());

    EXPECT_TRUE (stopWorkerThread (worker, name));
    EXPECT_FALSE (worker.isThreadRunning());
    EXPECT_TRUE (worker.finishedTeardown);
    EXPECT_FALSE (tailText().contains (name));
}

TEST (WorkerStop, SlowThreadIsLoggedOnceAndWaitedForNeverKilled)
{
    const auto name = uniqueName ("slow");
    // 1500 ms of teardown outlasts the 1000 ms bound. The result is false even though the thread
    // has ended by the time the call returns.
    SlowWorker worker (name, 1500);
    ASSERT_TRUE (worker.startThread());

    EXPECT_FALSE (stopWorkerThread (worker, name));
    EXPECT_FALSE (worker.isThreadRunning());
    EXPECT_TRUE (worker.finishedTeardown) << "the thread ran its teardown to the end";

    const auto tail = tailText();
    EXPECT_EQ (countOf (tail, name), 1);
    EXPECT_TRUE (tail.contains (shutdownLine (name, 1000))) << tail.getLastCharacters (400);
}

TEST (WorkerStop, LongBoundCoversTheSlowThread)
{
    const auto name = uniqueName ("long");
    // The same 1500 ms that overruns the normal bound must fit in the long one.
    SlowWorker worker (name, 1500);
    ASSERT_TRUE (worker.startThread());

    EXPECT_TRUE (stopWorkerThreadLong (worker, name));
    EXPECT_TRUE (worker.finishedTeardown);
    EXPECT_FALSE (tailText().contains (name));
}

TEST (WorkerStop, ThreadThatIsNotRunning)
{
    const auto name = uniqueName ("idle");
    SlowWorker never (name, 0);
    EXPECT_TRUE (stopWorkerThread (never, name));
    EXPECT_TRUE (stopWorkerThreadLong (never, name));

    // Covers the other way of not running: started, stopped once, then stopped again.
    SlowWorker ended (name, 0);
    ASSERT_TRUE (ended.startThread());
    ASSERT_TRUE (stopWorkerThread (ended, name));
    EXPECT_TRUE (stopWorkerThread (ended, name));
    EXPECT_FALSE (tailText().contains (name));
}

TEST (WorkerStop, CallersOwnBoundIsTheNumberLogged)
{
    const auto name = uniqueName ("recorder");
    // The worker is never started, yet false and the log line are expected: the bound passed in is
    // reported as given.
    SlowWorker worker (name, 0);
    EXPECT_FALSE (waitForWorkerExit (worker, 5000, name));
    EXPECT_TRUE (tailText().contains (shutdownLine (name, 5000)));
}

} // namespace
} // namespace kestrove::rewrite::engine
