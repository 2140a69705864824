#include "plugin/LockCounter.h"

#include <pthread.h>
#include <time.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KS_TEST_COUNTS_LOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KS_TEST_COUNTS_LOCKS 0
#endif
#endif
#ifndef KS_TEST_COUNTS_LOCKS
#define KS_TEST_COUNTS_LOCKS 1
#endif

namespace
{
// Constant-initialised thread locals: the lock functions touch them without a TLS initialiser call.
thread_local int countingDepth = 0;
thread_local std::int64_t locksOnThisThread = 0;

[[maybe_unused]] void noteLock () noexcept
{
    if (countingDepth > 0)
        ++locksOnThisThread;
}
} // namespace

namespace kestrove::rewrite::testing
{

ScopedLockCounter::ScopedLockCounter () noexcept : startCount (locksOnThisThread)
{
    ++countingDepth;
}

ScopedLockCounter::~ScopedLockCounter () noexcept
{
    --countingDepth;
}

std::int64_t ScopedLockCounter::count () const noexcept
{
    return locksOnThisThread - startCount;
}

bool ScopedLockCounter::isAvailable () noexcept
{
    return KS_TEST_COUNTS_LOCKS != 0;
}

} // namespace kestrove::rewrite::testing

#if KS_TEST_COUNTS_LOCKS

// The C library's own entry points under their fixed internal names, so the replacements below can forward
// without a symbol lookup (which could itself lock).
extern "C" int glibcMutexLock (pthread_mutex_t*);
extern "C" int glibcMutexTrylock (pthread_mutex_t*);
__asm__(".symver glibcMutexLock, __pthread_mutex_lock@GLIBC_2.2.5");
__asm__(".symver glibcMutexTrylock, __pthread_mutex_trylock@GLIBC_2.2.5");

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    noteLock ();
    return glibcMutexLock (mutex);
}

extern "C" int pthread_mutex_trylock (pthread_mutex_t* mutex)
{
    noteLock ();
    return glibcMutexTrylock (mutex);
}

#endif
