/*
 * Answers questions about the part of the log written after a fixed byte position. Each query goes
 * through text(), which reopens the file and reads from that position to the end, so no result is
 * cached between calls.
 */
#include "support/LogWatch.h"

#include "support/WaitUntil.h"

#include "engine/foundation/Environment.h"

namespace kestrove::rewrite::testing
{
// The process log writes into the settings override folder, which the test main sets for every process.
LogWatch::LogWatch() : file (engine::settingsOverrideFolder().getChildFile ("diagnostics.log")), start (file.getSize())
{
}

juce::String LogWatch::text() const
{
    juce::FileInputStream in (file);
    if (! in.openedOk())
        return {};
    in.setPosition (start);
    return in.readEntireStreamAsString();
}

juce::StringArray LogWatch::lines() const
{
    return juce::StringArray::fromLines (text().trimEnd());
}

bool LogWatch::contains (const juce::String& needle) const
{
    return text().contains (needle);
}

int countOccurrences (const juce::String& text, const juce::String& needle)
{
    // An empty needle would never move the search forward, so it is answered before the loop.
    if (needle.isEmpty())
        return 0;
    int count = 0;
    // Resumes after the whole match: "aa" in "aaaa" is found at 0 and 2, which gives 2.
    for (int at = text.indexOf (needle); at >= 0; at = text.indexOf (at + needle.length(), needle))
        ++count;
    return count;
}

int LogWatch::countOccurrences (const juce::String& needle) const
{
    // The qualified name is needed because the member of the same name hides the free function.
    return testing::countOccurrences (text(), needle);
}

int LogWatch::countLinesContaining (const juce::String& needle) const
{
    int count = 0;
    for (const auto& line : lines())
        if (line.contains (needle))
            ++count;
    return count;
}

juce::String LogWatch::firstLineFrom (const juce::String& needle) const
{
    for (const auto& line : lines())
        if (line.contains (needle))
            return line.fromFirstOccurrenceOf (needle, true, false);
    return {};
}

juce::String LogWatch::lastLineFrom (const juce::String& needle) const
{
    const auto all = lines();
    for (int i = all.size(); --i >= 0;)
        if (all[i].contains (needle))
            return all[i].fromFirstOccurrenceOf (needle, true, false);
    return {};
}

bool LogWatch::waitForLine (const juce::String& needle, std::chrono::milliseconds bound) const
{
    // Each check rereads from the cursor, so text logged before this call also satisfies it.
    return waitUntil ([&] { return contains (needle); }, static_cast<int> (bound.count()));
}
} // namespace kestrove::rewrite::testing
