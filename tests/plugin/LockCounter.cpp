#include "plugin/LockCounter.h"

#include "support/SanitizerRuntime.h"

#include <dlfcn.h>
#include <pthread.h>

namespace
{
// Constant-initialised thread locals: the lock functions touch them without a TLS initialiser call. Only a
// thread with a live counter counts, so locks taken by other threads or by a runtime on threads that are not
// being measured never show up.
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
    return ! KS_TEST_UNDER_TSAN;
}

const char* ScopedLockCounter::unavailableReason() noexcept
{
    return KS_TEST_UNDER_TSAN ? "lock counting is off under ThreadSanitizer, which must see every lock itself" : "";
}

} // namespace kestrove::rewrite::testing

#if ! KS_TEST_UNDER_TSAN

namespace
{
using MutexFunction = int (*) (pthread_mutex_t*);

MutexFunction nextMutexLock = nullptr;
MutexFunction nextMutexTrylock = nullptr;

// Where the replacements below forward to: the next definitions after this executable's own, which are the C
// library's, or under AddressSanitizer its runtime's interceptors, which call on into the C library. Looked up
// once, as a pre-initialiser of the executable, which runs before any library's constructor and before any
// other thread exists, so that the replacements never look a symbol up while locking (a lookup can itself lock
// or allocate). Only a lookup relative to this executable fits here: opening a library by name this early would
// run the C library's initialiser ahead of its turn, without the process environment.
void findNextMutexFunctions() noexcept
{
    nextMutexLock = reinterpret_cast<MutexFunction> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
    nextMutexTrylock = reinterpret_cast<MutexFunction> (dlsym (RTLD_NEXT, "pthread_mutex_trylock"));
}

[[gnu::used, gnu::section (".preinit_array")]] void (*const findNextMutexFunctionsFirst)() = findNextMutexFunctions;
} // namespace

// The executable's own definitions come first in symbol lookup, ahead of the C library's and of the weak
// interceptors of AddressSanitizer's runtime, so every caller in the process reaches these.
extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    noteLock ();
    return nextMutexLock (mutex);
}

extern "C" int pthread_mutex_trylock (pthread_mutex_t* mutex)
{
    noteLock ();
    return nextMutexTrylock (mutex);
}

#endif
