/*
 * Counts how often a text turns up in the diagnostics log after a chosen moment: the watch
 * remembers the file's size when it is built, and each query reads the file again from that offset
 * to its end.
 */
#pragma once

#include "engine/Environment.h"

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::testing
{

inline int occurrences (const juce::String& haystack, const juce::String& needle)
{
    int count = 0;
    // The search resumes behind the whole match, so overlapping matches count once: "aa" in "aaa"
    // gives 1.
    for (int at = haystack.indexOf (needle); at >= 0; at = haystack.indexOf (at + needle.length(), needle))
        ++count;
    return count;
}

/** What this process logs from now on: the part of its diagnostics.log written after construction. */
class LogWatch
{
public:
    LogWatch() : file (engine::settingsOverrideFolder().getChildFile ("diagnostics.log")), start (file.getSize()) {}

    juce::String since() const
    {
        juce::FileInputStream in (file);
        if (!in.openedOk())
            return {};
        in.setPosition (start);
        return in.readEntireStreamAsString();
    }

    int count (const juce::String& text) const { return occurrences (since(), text); }

private:
    juce::File file;
    juce::int64 start;
};

} // namespace kestrove::rewrite::testing
