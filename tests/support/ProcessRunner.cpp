/*
 * Starts child processes in two ways. spawnQuietly launches a program with its standard streams on
 * /dev/null and returns at once with the pid, leaving the waiting to the caller. runProcess
 * collects the output and blocks until the child ends or a watchdog thread kills it; runHost
 * builds on it to run the host executable with the built plug-in.
 */
#include "support/ProcessRunner.h"

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kestrove::rewrite::testing
{
// The caller must reap the returned pid; -1 means nothing was started. A reportTo of 0 or more
// appears in the child as descriptor 3.
pid_t spawnQuietly (const juce::StringArray& arguments, int reportTo)
{
    std::vector<std::string> storage;
    for (const auto& a : arguments)
        storage.push_back (a.toStdString());
    // Pointers are taken once storage is complete, since a growing vector would move its strings.
    std::vector<char*> argv;
    for (auto& a : storage)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (reportTo >= 0)
        posix_spawn_file_actions_adddup2 (&actions, reportTo, 3);
    pid_t pid = -1;
    const int rc = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    return rc == 0 ? pid : -1;
}

std::map<juce::String, juce::String> ProcessResult::keyValues() const
{
    std::map<juce::String, juce::String> values;
    for (const auto& line : juce::StringArray::fromLines (output))
    {
        // The first "=" splits, so "a=b=c" gives "a" the value "b=c". Lines without "=" or with an
        // empty key are skipped, and a repeated key keeps its last value.
        const auto eq = line.indexOfChar ('=');
        if (eq > 0)
            values[line.substring (0, eq)] = line.substring (eq + 1);
    }
    return values;
}

ProcessResult runProcess (const juce::StringArray& arguments, int timeoutMs)
{
    ProcessResult result;
    juce::ChildProcess child;
    if (! child.start (arguments, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return result;

    // Reading blocks until the child closes its output, so a watchdog ends a child that overstays.
    std::mutex mutex;
    std::condition_variable done;
    bool finishedReading = false;
    bool killed = false;
    std::thread watchdog ([&] {
        std::unique_lock<std::mutex> lock (mutex);
        // The predicate covers a reader that finishes before this wait begins, as well as spurious
        // wake-ups.
        if (! done.wait_for (lock, std::chrono::milliseconds (timeoutMs), [&] { return finishedReading; }))
        {
            killed = true;
            child.kill();
        }
    });

    result.output = child.readAllProcessOutput();
    {
        const std::lock_guard<std::mutex> lock (mutex);
        finishedReading = true;
    }
    done.notify_all();
    watchdog.join();

    // killed is read after the join, so the watchdog can no longer change it. A child may close
    // its output and run on, hence the second wait: with a limit of 1000 ms, the call can take
    // nearly 2000.
    result.finished = ! killed && child.waitForProcessToFinish (timeoutMs);
    result.exitCode = result.finished ? (int) child.getExitCode() : -1;
    return result;
}

juce::File builtModuleBundle()
{
    return juce::File (TAVORINE_VST3_BUNDLE);
}

juce::File builtHostExecutable()
{
    return juce::File (TAVORINE_HOST_EXE);
}

ProcessResult runHost (const juce::StringArray& arguments, int timeoutMs)
{
    juce::StringArray all { TAVORINE_HOST_EXE, "--plugin", builtModuleBundle().getFullPathName() };
    all.addArray (arguments);
    return runProcess (all, timeoutMs);
}
} // namespace kestrove::rewrite::testing
