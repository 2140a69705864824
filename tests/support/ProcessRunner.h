#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <sys/types.h>

namespace kestrove::rewrite::testing
{
// The outcome of running a child program to completion.
struct ProcessResult
{
    bool finished = false;
    int exitCode = -1;
    juce::String output;

    // The "key=value" lines the host tool prints, last value of a key wins.
    std::map<juce::String, juce::String> keyValues() const;
};

// Runs a program with arguments, waiting at most `timeoutMs`; a program still running then is killed
// (it is our own child) and reported as not finished.
ProcessResult runProcess (const juce::StringArray& arguments, int timeoutMs = 120000);

// Starts a program (an absolute path) with its input and output on /dev/null and, when `reportTo` is given, that
// descriptor as its descriptor 3; its pid, or -1. Spawned rather than forked: an allocation in a forked child of
// a process with many threads (the sanitizer's allocator among them) can wait for ever on a lock another thread
// held at the fork, and juce::ChildProcess builds its argument list after the fork.
pid_t spawnQuietly (const juce::StringArray& arguments, int reportTo = -1);

// Runs the built tavorine_host on the built module with the given extra arguments.
ProcessResult runHost (const juce::StringArray& arguments, int timeoutMs = 120000);

juce::File builtModuleBundle();
juce::File builtHostExecutable();
} // namespace kestrove::rewrite::testing
