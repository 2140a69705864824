/*
 * Polls a done flag on its own thread until the flag is set or the limit is used up. In the second
 * case it sets the fired flag first and then writes the log line and the stderr line.
 */
#include "editor/window/GLDetachWatchdog.h"

#include "engine/foundation/DiagnosticsLog.h"

#include <cstdio>

namespace kestrove::rewrite
{
GLDetachWatchdog::GLDetachWatchdog (int limit) : juce::Thread ("GL detach watchdog"), limitMs (limit)
{
    startThread();
}

GLDetachWatchdog::~GLDetachWatchdog()
{
    markDone();
    // The thread only sleeps in 25 ms steps and returns as soon as it sees the flag.
    stopThread (-1);
}

void GLDetachWatchdog::markDone()
{
    // The flag is stored before the wake-up, so a thread roused from its wait finds it set and
    // returns at once.
    done.store (true);
    notify();
}

void GLDetachWatchdog::run()
{
    try
    {
        // Counts nominal waits, not clock time: a limit of 4000 with steps of 25 gives 160 rounds.
        for (int elapsed = 0; elapsed < limitMs; elapsed += pollMs)
        {
            if (done.load())
                return;
            wait (pollMs);
        }
        // The flag may have been set during the last wait, after the loop's final look at it.
        if (done.load())
            return;
        fired.store (true);
        engine::logToDiagnostics (hangLogLine);
        std::fprintf (stderr, "%s\n", hangStderrLine);
        std::fflush (stderr);
    }
    catch (...)
    {
        engine::logToDiagnostics ("EDITOR: GL detach watchdog failed (suppressed to avoid std::terminate)");
    }
}
} // namespace kestrove::rewrite
