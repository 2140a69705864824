#pragma once

#include <cstdint>

namespace kestrove::rewrite::testing
{

/** Counts the mutex locks (pthread_mutex_lock and pthread_mutex_trylock, which std::mutex and juce::CriticalSection
    use) that the current thread makes while the object lives. The test executable replaces those functions with
    counting ones that forward to the C library, in plain builds and under AddressSanitizer alike. Under
    ThreadSanitizer, which has to see every lock through its own interceptors, isAvailable() is false and tests
    skip with unavailableReason(). */
class ScopedLockCounter
{
public:
    ScopedLockCounter () noexcept;
    ~ScopedLockCounter () noexcept;

    ScopedLockCounter (const ScopedLockCounter&) = delete;
    ScopedLockCounter& operator= (const ScopedLockCounter&) = delete;

    std::int64_t count () const noexcept;

    static bool isAvailable () noexcept;
    static const char* unavailableReason() noexcept;

private:
    std::int64_t startCount;
};

} // namespace kestrove::rewrite::testing
