/*
 * Ownership is the flag held; stateMutex covers only its checks and changes, so waiters sleep on
 * released, with or without a deadline.
 */
#include "engine/foundation/TimedMutex.h"

namespace kestrove::rewrite::engine
{

void TimedMutex::lock()
{
    std::unique_lock<std::mutex> state (stateMutex);
    released.wait (state, [this] { return ! held; });
    held = true;
}

bool TimedMutex::try_lock()
{
    std::lock_guard<std::mutex> state (stateMutex);
    if (held)
        return false;
    held = true;
    return true;
}

void TimedMutex::unlock()
{
    {
        std::lock_guard<std::mutex> state (stateMutex);
        held = false;
    }
    released.notify_one();
}

bool TimedMutex::tryLockUntil (std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> state (stateMutex);
    // The predicate is tested once more at the deadline, so a release that coincides with the
    // timeout still gains the lock.
    if (! released.wait_until (state, deadline, [this] { return ! held; }))
        return false;
    held = true;
    return true;
}

} // namespace kestrove::rewrite::engine
