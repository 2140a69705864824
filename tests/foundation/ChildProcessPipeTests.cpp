// juce::ChildProcess as the plug-in compiles it: the window reaches it whenever it asks "gsettings" for the desktop
// theme, on the message thread, while the instance's other threads open and close files and sockets.

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime has it; this compiler ships no header declaring it.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*mallocHook) (const volatile void*, size_t),
                                                          void (*freeHook) (const volatile void*));
#endif

namespace
{
// While set on a thread, the next fclose there moves this descriptor onto the number it has just freed: what
// another thread's new file or socket does when it is given that number in between.
thread_local int reuseFreedNumberWith = -1;
thread_local int freedNumber = -1;

// While set, counts the allocations made by forked children of watchedParent. It lives in memory shared with them.
std::atomic<std::atomic<int>*> childAllocations { nullptr };
pid_t watchedParent = 0;

[[maybe_unused]] void countChildAllocation (const volatile void*, size_t)
{
    if (auto* count = childAllocations.load(); count != nullptr && ::getpid() != watchedParent)
        count->fetch_add (1);
}

[[maybe_unused]] void ignoreFree (const volatile void*) {}
} // namespace

extern "C" int fclose (FILE* stream)
{
    using Fclose = int (*) (FILE*);
    static const auto next = reinterpret_cast<Fclose> (::dlsym (RTLD_NEXT, "fclose"));
    const int reuseWith = std::exchange (reuseFreedNumberWith, -1);
    const int number = reuseWith >= 0 ? ::fileno (stream) : -1;
    const int result = next (stream);
    if (number >= 0 && ::dup2 (reuseWith, number) == number)
        freedNumber = number;
    return result;
}

namespace kestrove::rewrite::testing
{
namespace
{
bool sameFile (int a, int b)
{
    struct stat sa = {};
    struct stat sb = {};
    return ::fstat (a, &sa) == 0 && ::fstat (b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
} // namespace

TEST (ChildProcessPipe, ClosedOnceAfterItsOutputIsRead)
{
    const int other = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE (other, 0);
    freedNumber = -1;
    {
        juce::ChildProcess child;
        ASSERT_TRUE (child.start (juce::StringArray { "/bin/echo", "dark" }, juce::ChildProcess::wantStdOut));
        EXPECT_EQ (child.readAllProcessOutput().trim(), "dark");
        reuseFreedNumberWith = other;
    }
    reuseFreedNumberWith = -1;

    ASSERT_GE (freedNumber, 0) << "the output stream was not closed with fclose";
    // The file that took the pipe's number after the stream was closed is still open, and still that file.
    EXPECT_NE (::fcntl (freedNumber, F_GETFD), -1) << "descriptor " << freedNumber << " was closed a second time";
    const bool stillThatFile = sameFile (freedNumber, other);
    EXPECT_TRUE (stillThatFile);
    if (stillThatFile)
        ::close (freedNumber);
    ::close (other);
}

TEST (ChildProcessPipe, TheChildAllocatesNothingBetweenForkAndItsProgram)
{
#if ! defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the count needs the sanitizer's allocation hooks";
#else
    // A child that allocates before exec can wait forever on a lock another thread held at the fork.
    void* shared =
        ::mmap (nullptr, sizeof (std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE (shared, MAP_FAILED);
    // Never unmapped: a thread of this process may still be reading the pointer when the count ends.
    auto* count = new (shared) std::atomic<int> (0);
    watchedParent = ::getpid();
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks (countChildAllocation, ignoreFree) != 0;
    ASSERT_TRUE (hooked);

    childAllocations.store (count);
    {
        juce::ChildProcess child;
        ASSERT_TRUE (
            child.start (juce::StringArray { "/bin/echo", "one", "two", "three" }, juce::ChildProcess::wantStdOut));
        EXPECT_EQ (child.readAllProcessOutput().trim(), "one two three");
    }
    childAllocations.store (nullptr);
    EXPECT_EQ (count->load(), 0) << "allocations in the child before its program ran";
#endif
}
} // namespace kestrove::rewrite::testing
