/*
 * Counts heap allocations per thread by sending them through noteAllocation, which adds to a
 * thread-local total only while countingDepth is above zero. In a plain build the replaced
 * operator new forms feed it, under AddressSanitizer an installed malloc hook does, and under
 * ThreadSanitizer nothing does. A ScopedAllocationCounter raises the depth, remembers the total at
 * construction and reports the difference, so construct, read and destroy it on one thread.
 */
#include "support/AllocationCounter.h"

#include "support/SanitizerRuntime.h"

#include <cstdlib>
#include <new>

#if KS_TEST_UNDER_ASAN
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC installs no header for the allocator interface; its runtime exports the function all the same.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*mallocHook) (const volatile void*, std::size_t),
                                                          void (*freeHook) (const volatile void*));
#endif
#endif

namespace
{
// Constant-initialised thread locals: touching them from operator new or an allocator hook needs no TLS
// initialiser call.
thread_local int countingDepth = 0;
// Never reset: counters work on differences, which is what lets them nest. If an outer counter
// starts at 0, sees 2 allocations, and an inner one then starts at 2 and sees 3 more, the inner
// reports 3 and the outer 5.
thread_local std::int64_t allocationsOnThisThread = 0;

// The attribute is for the ThreadSanitizer build, where nothing calls this.
[[maybe_unused]] void noteAllocation () noexcept
{
    if (countingDepth > 0)
        ++allocationsOnThisThread;
}

#if KS_TEST_UNDER_ASAN
// AddressSanitizer keeps its own malloc and operator new (replacing them would blind it) but reports every
// allocation through these hooks: malloc, calloc, realloc, the aligned forms and operator new alike.
void onSanitizerAllocation (const volatile void*, std::size_t) noexcept
{
    noteAllocation();
}

// Frees do not count; this only fills the second half of the hook pair.
void onSanitizerFree (const volatile void*) noexcept {}

// The install call returns 0 when it could not register the pair, and isAvailable() then turns
// false.
const bool countingInstalled = __sanitizer_install_malloc_and_free_hooks (onSanitizerAllocation, onSanitizerFree) != 0;
const char* const notCountingBecause = "AddressSanitizer refused the allocation hooks";
#elif KS_TEST_UNDER_TSAN
const bool countingInstalled = false;
const char* const notCountingBecause = "allocation counting is off under ThreadSanitizer";
#else
// The global operator new below is this executable's own.
const bool countingInstalled = true;
const char* const notCountingBecause = "";
#endif
} // namespace

namespace kestrove::rewrite::testing
{

// Takes the running total as the baseline, so allocations counted for an enclosing counter are not
// charged to this one.
ScopedAllocationCounter::ScopedAllocationCounter () noexcept : startCount (allocationsOnThisThread)
{
    ++countingDepth;
}

ScopedAllocationCounter::~ScopedAllocationCounter () noexcept
{
    // Lowers the depth of the thread that runs the destructor. On another thread it would push
    // that depth below zero and leave the constructing thread counting.
    --countingDepth;
}

std::int64_t ScopedAllocationCounter::count () const noexcept
{
    // Reads the calling thread's total, so the result has meaning only on the thread that
    // constructed the counter.
    return allocationsOnThisThread - startCount;
}

bool ScopedAllocationCounter::isAvailable () noexcept
{
    return countingInstalled;
}

const char* ScopedAllocationCounter::unavailableReason() noexcept
{
    return countingInstalled ? "" : notCountingBecause;
}

} // namespace kestrove::rewrite::testing

#if ! KS_TEST_UNDER_ASAN && ! KS_TEST_UNDER_TSAN

namespace
{
void* allocateOrThrow (std::size_t size)
{
    // Counted once and before the loop: retries after a new handler add nothing, and a request
    // that fails in the end still counts.
    noteAllocation ();
    for (;;)
    {
        // malloc (0) may return null, which would look like exhausted memory here, so an empty
        // request asks for one byte.
        if (void* p = std::malloc (size == 0 ? 1 : size))
            return p;
        // The handler is expected to free some memory, throw or not return. If it returns, the
        // loop tries again; with no handler set, the request ends in bad_alloc.
        if (auto handler = std::get_new_handler ())
            handler ();
        else
            throw std::bad_alloc ();
    }
}

void* allocateAlignedOrThrow (std::size_t size, std::align_val_t alignment)
{
    noteAllocation ();
    const auto align = static_cast<std::size_t> (alignment);
    // Rounds up to a multiple of the alignment, as aligned_alloc asks for. 100 bytes at alignment
    // 64 give 163 / 64 * 64 = 128; 0 bytes at 32 count as 1 and give 32.
    const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
    for (;;)
    {
        if (void* p = std::aligned_alloc (align, rounded))
            return p;
        if (auto handler = std::get_new_handler ())
            handler ();
        else
            throw std::bad_alloc ();
    }
}
} // namespace

void* operator new (std::size_t size)
{
    return allocateOrThrow (size);
}
void* operator new[] (std::size_t size)
{
    return allocateOrThrow (size);
}

void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    // Whatever the allocation or the new handler throws must stop here, since a nothrow form
    // reports failure by returning null.
    try
    {
        return allocateOrThrow (size);
    }
    catch (...)
    {
        return nullptr;
    }
}

void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return allocateOrThrow (size);
    }
    catch (...)
    {
        return nullptr;
    }
}

void* operator new (std::size_t size, std::align_val_t alignment)
{
    return allocateAlignedOrThrow (size, alignment);
}
void* operator new[] (std::size_t size, std::align_val_t alignment)
{
    return allocateAlignedOrThrow (size, alignment);
}

void* operator new (std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    try
    {
        return allocateAlignedOrThrow (size, alignment);
    }
    catch (...)
    {
        return nullptr;
    }
}

void* operator new[] (std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    try
    {
        return allocateAlignedOrThrow (size, alignment);
    }
    catch (...)
    {
        return nullptr;
    }
}

// Every delete form ends in std::free, which releases memory from both malloc and aligned_alloc,
// so size and alignment arguments can be ignored. These must stay paired with the operator new
// forms above.
void operator delete (void* p) noexcept
{
    std::free (p);
}
void operator delete[] (void* p) noexcept
{
    std::free (p);
}
void operator delete (void* p, std::size_t) noexcept
{
    std::free (p);
}
void operator delete[] (void* p, std::size_t) noexcept
{
    std::free (p);
}
void operator delete (void* p, const std::nothrow_t&) noexcept
{
    std::free (p);
}
void operator delete[] (void* p, const std::nothrow_t&) noexcept
{
    std::free (p);
}
void operator delete (void* p, std::align_val_t) noexcept
{
    std::free (p);
}
void operator delete[] (void* p, std::align_val_t) noexcept
{
    std::free (p);
}
void operator delete (void* p, std::size_t, std::align_val_t) noexcept
{
    std::free (p);
}
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept
{
    std::free (p);
}
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    std::free (p);
}
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    std::free (p);
}

#endif
