/*
 * Runs queued writes in push order on one worker thread, behind a bounded backlog. push hands
 * writes to run through pending, and finish lets that drain before stopping the thread. All three
 * wait on one condition variable, hence notify_all, with each waiter rechecking its own condition.
 * A false result or an exception sets failed for good.
 */
#include "engine/foundation/OrderedWriteQueue.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/WorkerStop.h"

namespace kestrove::rewrite::engine
{

namespace
{
bool runGuarded (const OrderedWriteQueue::Write& write)
{
    try
    {
        return write();
    }
    catch (const std::exception& e)
    {
        logToDiagnostics (juce::String ("OrderedWriteQueue: a write threw ") + e.what() +
                          " (suppressed to avoid std::terminate)");
    }
    catch (...)
    {
        logToDiagnostics ("OrderedWriteQueue: a write threw (suppressed to avoid std::terminate)");
    }
    return false;
}
} // namespace

// A limit of 0 becomes 1, since push could otherwise never find room.
OrderedWriteQueue::OrderedWriteQueue (const juce::String& threadName, std::size_t depthLimit)
    : juce::Thread (threadName), depth (std::max<std::size_t> (1, depthLimit))
{
    threaded = startThread();
}

OrderedWriteQueue::~OrderedWriteQueue()
{
    finish();
}

bool OrderedWriteQueue::push (Write write)
{
    // Also taken after finish, so a late push runs its write on the caller's thread before
    // returning.
    if (! threaded)
    {
        if (failed)
            return false;
        failed = ! runGuarded (write);
        return ! failed;
    }

    std::unique_lock<std::mutex> lock (mutex);
    // The writer always moves on (each write is one bounded encode and file write), so this wait ends.
    changed.wait (lock, [this] { return failed || pending.size() < depth; });
    if (failed)
        return false;
    pending.push_back (std::move (write));
    changed.notify_all();
    return true;
}

bool OrderedWriteQueue::finish()
{
    if (threaded)
    {
        {
            std::unique_lock<std::mutex> lock (mutex);
            // pending is already empty while the last write still runs, so busy must be checked
            // too.
            changed.wait (lock, [this] { return pending.empty() && ! busy; });
            closing = true;
            changed.notify_all();
        }
        stopWorkerThread (*this, getThreadName());
        threaded = false;
    }
    return ! failed;
}

void OrderedWriteQueue::run()
{
    for (;;)
    {
        Write write;
        {
            std::unique_lock<std::mutex> lock (mutex);
            changed.wait (lock, [this] { return closing || ! pending.empty() || threadShouldExit(); });
            if (pending.empty())
                return;
            write = std::move (pending.front());
            pending.pop_front();
            busy = true;
        }

        const bool ok = runGuarded (write);
        // Destroys the write's captures before busy is cleared, so finish cannot return while they
        // are still alive.
        write = nullptr;

        const std::lock_guard<std::mutex> lock (mutex);
        busy = false;
        if (! ok)
        {
            failed = true;
            pending.clear();
        }
        changed.notify_all();
    }
}

} // namespace kestrove::rewrite::engine
