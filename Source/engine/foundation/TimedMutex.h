#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrove::rewrite::engine
{

/** A mutex whose lock attempt can give up after a bounded wait, usable with std::unique_lock and
    std::lock_guard (hence the standard's member names).

    std::timed_mutex would do the same, but libstdc++ builds its timed lock on pthread_mutex_clocklock, which
    thread checkers do not follow: they then see every access the mutex guards as unordered. This one holds
    its state under a plain std::mutex and waits on a condition variable, both of which they understand. */
class TimedMutex
{
public:
    TimedMutex() = default;
    TimedMutex (const TimedMutex&) = delete;
    TimedMutex& operator= (const TimedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    /** Waits at most `timeout` for the mutex; false when it stayed held by someone else that long. */
    template<typename Rep, typename Period>
    bool try_lock_for (const std::chrono::duration<Rep, Period>& timeout)
    {
        return tryLockUntil (std::chrono::steady_clock::now() +
                             std::chrono::ceil<std::chrono::steady_clock::duration> (timeout));
    }

private:
    bool tryLockUntil (std::chrono::steady_clock::time_point deadline);

    std::mutex stateMutex;
    std::condition_variable released;
    bool held = false;
};

} // namespace kestrove::rewrite::engine
