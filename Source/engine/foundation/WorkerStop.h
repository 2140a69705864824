#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::engine
{

/** Asks the worker to exit, wakes it from juce::Thread::wait and waits until it has ended. True when it
    ended within 1000 ms; otherwise one "SHUTDOWN:" line is logged and the wait goes on until the thread
    has really ended (false). The thread is never killed: a thread killed while it still touches memory its
    owner is about to free turns a slow teardown into a use-after-free. Never call it on the thread itself. */
bool stopWorkerThread (juce::Thread& thread, const juce::String& name);

/** The same with a 2000 ms bound, for workers whose teardown is known to take longer. */
bool stopWorkerThreadLong (juce::Thread& thread, const juce::String& name);

/** Logs that the worker outlived `waitedMs` (the bound the caller exceeded) and waits, without any limit,
    until it has ended. Always returns false. */
bool waitForWorkerExit (juce::Thread& thread, int waitedMs, const juce::String& name);

} // namespace kestrove::rewrite::engine
