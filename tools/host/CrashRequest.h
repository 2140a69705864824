#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::host
{
/** Installs a crash handler of the host's own for SIGSEGV, as a DAW does for its crash-time save: it writes
    "host handler ran" to the marker file, then lets the signal end the process. Call before any plug-in
    is loaded, so that a plug-in's handler finds it in place. */
void installHostCrashHandler (const juce::File& marker);

/** Turns the message loop for the given time. */
void pumpMessagesFor (int ms);

/** Ends the process the requested way: "SIGFPE", "SIGILL", "SIGSEGV", "SIGBUS", "SIGABRT" or "SIGSYS" raise
    that signal; "terminate" throws out of a std::thread. Returns only for an unknown request. */
void crashAsRequested (const juce::String& request);
} // namespace kestrove::rewrite::host
