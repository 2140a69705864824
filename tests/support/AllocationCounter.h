#pragma once

#include <cstdint>

namespace kestrove::rewrite::testing
{

/** Counts the heap allocations that the current thread makes while the object lives. Meant for proving that
    audio-callback code never allocates: construct it on the thread that plays the audio thread, run the code,
    read count().

    Plain builds replace the global operator new (every form) for this. Under AddressSanitizer the sanitizer's
    allocator hooks count instead, which also see malloc and its relatives. Under ThreadSanitizer nothing
    counts: isAvailable() is false and tests skip with unavailableReason(). */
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
    static const char* unavailableReason() noexcept;

private:
    std::int64_t startCount;
};

} // namespace kestrove::rewrite::testing
