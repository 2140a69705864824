#pragma once

#include <juce_core/juce_core.h>

#include <chrono>

namespace kestrove::rewrite::testing
{
/** How many times the needle appears in the text, not overlapping; 0 for an empty needle. */
int countOccurrences (const juce::String& text, const juce::String& needle);

/** Reads what this process's "diagnostics.log" gained after the watch was made.

    The cursor is the file's size at construction; every query reads the file again from there, so answers
    include lines logged later (lines from the audio thread reach the file through the log's background
    writer, a little after they were logged: wait for those with waitForLine). */
class LogWatch
{
public:
    LogWatch();

    /** Everything logged since construction, as the file holds it (CRLF line ends). */
    juce::String text() const;

    /** The same, one entry per line, without line ends. */
    juce::StringArray lines() const;

    /** Whether the text appears anywhere in text(). */
    bool contains (const juce::String& needle) const;

    /** How many times the text appears in text(), not overlapping: a line that holds it twice counts twice. */
    int countOccurrences (const juce::String& needle) const;

    /** How many lines hold the text at least once. */
    int countLinesContaining (const juce::String& needle) const;

    /** The first line holding the text, from the text to the end of the line; empty when there is none. */
    juce::String firstLineFrom (const juce::String& needle) const;

    /** The last line holding the text, from the text to the end of the line; empty when there is none. */
    juce::String lastLineFrom (const juce::String& needle) const;

    /** Waits until a line holding the text has been logged since construction, for at most the bound.
        False when none came in time. */
    bool waitForLine (const juce::String& needle, std::chrono::milliseconds bound) const;

private:
    juce::File file;
    juce::int64 start;
};
} // namespace kestrove::rewrite::testing
