#pragma once

#include <cstdint>

namespace kestrove::rewrite::testing
{

/** Counts the heap allocations (every form of operator new) that the current thread makes while the
    object lives. Meant for proving that audio-callback code never allocates: construct it on the thread
    that plays the audio thread, run the code, read count().

    Test executables replace the global operator new for this; under AddressSanitizer or ThreadSanitizer
    the sanitizer's own allocator is kept and isAvailable() is false (tests should skip then). */
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter () noexcept;
    ~ScopedAllocationCounter () noexcept;

    ScopedAllocationCounter (const ScopedAllocationCounter&) = delete;
    ScopedAllocationCounter& operator= (const ScopedAllocationCounter&) = delete;

    /** Allocations made by this thread since construction. */
    std::int64_t count () const noexcept;

    static bool isAvailable () noexcept;

private:
    std::int64_t startCount;
};

} // namespace kestrove::rewrite::testing
