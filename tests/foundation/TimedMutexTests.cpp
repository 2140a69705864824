/*
 * Checks that TimedMutex gives up a bounded wait while the mutex is held, gets it once it is
 * released, and lets one holder in at a time. The second test mixes plain and timed locking across
 * threads, since both must respect the same lock.
 */
#include "engine/foundation/TimedMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace kestrove::rewrite::engine
{
namespace
{

TEST (TimedMutex, ABoundedWaitGivesUpWhileHeldAndTakesTheMutexOnceReleased)
{
    TimedMutex mutex;
    mutex.lock();
    // This thread already holds the mutex, so the refusal also shows that it is not recursive.
    EXPECT_FALSE (mutex.try_lock());
    EXPECT_FALSE (mutex.try_lock_for (std::chrono::milliseconds (20)));

    // The release comes while the other thread waits (or just before it starts): either way it gets the mutex
    // well within its bound instead of timing out.
    std::promise<void> waiting;
    auto started = waiting.get_future();
    auto taken = std::async (std::launch::async,
                             [&]
                             {
                                 waiting.set_value();
                                 const bool got = mutex.try_lock_for (std::chrono::seconds (30));
                                 if (got)
                                     mutex.unlock();
                                 return got;
                             });
    started.wait();
    mutex.unlock();
    // get() waits for the other thread to finish, including its unlock, so the try_lock() below
    // finds the mutex free.
    EXPECT_TRUE (taken.get());

    EXPECT_TRUE (mutex.try_lock());
    mutex.unlock();
}

TEST (TimedMutex, KeepsEveryHolderOutWhileOneHoldsIt)
{
    TimedMutex mutex;
    std::atomic<bool> inside { false };
    std::atomic<int> overlaps { 0 };
    int counter = 0; // plain: a thread checker sees any unguarded access
    constexpr int threads = 4, rounds = 2000;

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back (
            [&, t]
            {
                for (int i = 0; i < rounds; ++i)
                {
                    std::unique_lock<TimedMutex> lock (mutex, std::defer_lock);
                    // In the same round, threads with an even t and those with an odd t take
                    // different paths, so lock() competes with try_lock_for().
                    if ((i + t) % 2 == 0)
                        lock.lock();
                    else if (! lock.try_lock_for (std::chrono::seconds (30)))
                        continue;
                    // exchange() returns the old value: true means another thread was still
                    // inside.
                    if (inside.exchange (true))
                        ++overlaps;
                    ++counter;
                    inside = false;
                }
            });
    for (auto& worker : workers)
        worker.join();

    EXPECT_EQ (overlaps.load(), 0);
    // 4 * 2000 = 8000. A timed-out round skips the increment, so it would show up here too.
    EXPECT_EQ (counter, threads * rounds);
}

} // namespace
} // namespace kestrove::rewrite::engine
