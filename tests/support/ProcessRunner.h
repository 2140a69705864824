#pragma once

#include <juce_core/juce_core.h>

#include <map>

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

// Runs the built tavorine_host on the built module with the given extra arguments.
ProcessResult runHost (const juce::StringArray& arguments, int timeoutMs = 120000);

juce::File builtModuleBundle();
juce::File builtHostExecutable();
} // namespace kestrove::rewrite::testing
