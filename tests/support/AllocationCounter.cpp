#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KS_TEST_REPLACES_OPERATOR_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KS_TEST_REPLACES_OPERATOR_NEW 0
#endif
#endif
#ifndef KS_TEST_REPLACES_OPERATOR_NEW
#define KS_TEST_REPLACES_OPERATOR_NEW 1
#endif

namespace
{
// Constant-initialised thread locals: touching them from operator new needs no TLS initialiser call.
thread_local int countingDepth = 0;
thread_local std::int64_t allocationsOnThisThread = 0;

[[maybe_unused]] void noteAllocation () noexcept
{
    if (countingDepth > 0)
        ++allocationsOnThisThread;
}
} // namespace

namespace kestrove::rewrite::testing
{

ScopedAllocationCounter::ScopedAllocationCounter () noexcept : startCount (allocationsOnThisThread)
{
    ++countingDepth;
}

ScopedAllocationCounter::~ScopedAllocationCounter () noexcept
{
    --countingDepth;
}

std::int64_t ScopedAllocationCounter::count () const noexcept
{
    return allocationsOnThisThread - startCount;
}

bool ScopedAllocationCounter::isAvailable () noexcept
{
    return KS_TEST_REPLACES_OPERATOR_NEW != 0;
}

} // namespace kestrove::rewrite::testing

#if KS_TEST_REPLACES_OPERATOR_NEW

namespace
{
void* allocateOrThrow (std::size_t size)
{
    noteAllocation ();
    for (;;)
    {
        if (void* p = std::malloc (size == 0 ? 1 : size))
            return p;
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
