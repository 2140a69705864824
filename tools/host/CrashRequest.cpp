/*
 * Ends the process on request by a signal or an uncaught exception, and leaves a marker file when
 * SIGSEGV reaches the handler. The installer stores the marker's path before it registers the
 * handler, which receives only the signal number. A separate helper turns the message loop.
 */
#include "CrashRequest.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace juce
{
// JUCE's own single step of the message loop (defined in juce_events, not declared in its headers).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace kestrove::rewrite::host
{
namespace
{
char markerPath[1024];
constexpr char markerText[] = "host handler ran\n";

// SIGSEGV stays blocked while this runs, so the raised signal is pending until the return and then
// meets the default action.
void onHostCrash (int signal)
{
    const int fd = ::open (markerPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0)
    {
        [[maybe_unused]] const auto written = ::write (fd, markerText, sizeof (markerText) - 1);
        ::close (fd);
    }
    ::signal (signal, SIG_DFL);
    ::raise (signal);
}
} // namespace

void installHostCrashHandler (const juce::File& marker)
{
    // The last byte stays zero from static initialisation, so a path cut at 1023 bytes is still
    // terminated.
    std::strncpy (markerPath, marker.getFullPathName().toRawUTF8(), sizeof (markerPath) - 1);
    struct sigaction action
    {
    };
    sigemptyset (&action.sa_mask);
    action.sa_handler = &onHostCrash;
    ::sigaction (SIGSEGV, &action, nullptr);
}

void pumpMessagesFor (int ms)
{
    const auto start = juce::Time::getMillisecondCounter();
    // Unsigned subtraction survives a counter wrap: 0xFFFFFFF0 to 0x10 gives 32 ms.
    while ((int) (juce::Time::getMillisecondCounter() - start) < ms)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
}

void crashAsRequested (const juce::String& request)
{
    static const std::pair<const char*, int> signals[] = { { "SIGFPE", SIGFPE },   { "SIGILL", SIGILL },
                                                           { "SIGSEGV", SIGSEGV }, { "SIGBUS", SIGBUS },
                                                           { "SIGABRT", SIGABRT }, { "SIGSYS", SIGSYS } };
    for (const auto& [name, number] : signals)
        if (request == name)
            ::raise (number);

    if (request == "terminate")
    {
        // An exception leaving a thread's function calls std::terminate, whatever the caller would
        // catch.
        std::thread thrower ([] { throw std::runtime_error ("requested by the test host"); });
        thrower.join();
    }
}
} // namespace kestrove::rewrite::host
