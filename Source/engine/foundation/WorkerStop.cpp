/*
 * Stops a worker by signalling it, waking it and polling until it has ended. Past the bound the
 * poll passes to an unbounded wait, so the result tells only whether the bound was kept, not
 * whether the thread has ended.
 */
#include "engine/foundation/WorkerStop.h"

#include "engine/foundation/DiagnosticsLog.h"

namespace kestrove::rewrite::engine
{
namespace
{
constexpr int stopBoundMs = 1000;
constexpr int longStopBoundMs = 2000;
constexpr int pollIntervalMs = 2;

bool stopWithin (juce::Thread& thread, const juce::String& name, int boundMs)
{
    thread.signalThreadShouldExit();
    // The flag is set before the wake-up, so a worker leaving its wait finds the exit request
    // already there.
    thread.notify();

    const auto start = juce::Time::getMillisecondCounter();

    while (thread.isThreadRunning())
    {
        // Unsigned subtraction survives a wrap of the counter: from 0xfffffff0 to 0x10 it gives 32
        // ms.
        if (juce::Time::getMillisecondCounter() - start > (juce::uint32) boundMs)
            return waitForWorkerExit (thread, boundMs, name);

        juce::Thread::sleep (pollIntervalMs);
    }

    return true;
}
} // namespace

bool stopWorkerThread (juce::Thread& thread, const juce::String& name)
{
    return stopWithin (thread, name, stopBoundMs);
}

bool stopWorkerThreadLong (juce::Thread& thread, const juce::String& name)
{
    return stopWithin (thread, name, longStopBoundMs);
}

bool waitForWorkerExit (juce::Thread& thread, int waitedMs, const juce::String& name)
{
    logToDiagnostics ("SHUTDOWN: worker '" + name + "' still running after " + juce::String (waitedMs) +
                      " ms - waiting for it rather than force-killing it (a slow teardown is diagnosable; a "
                      "use-after-free is not)");

    while (thread.isThreadRunning())
        juce::Thread::sleep (pollIntervalMs);

    return false;
}

} // namespace kestrove::rewrite::engine
