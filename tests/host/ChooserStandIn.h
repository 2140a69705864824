#pragma once

// The desktop's file chooser as the module's window finds it on the host's PATH (a stand-in "zenity"), shared by
// the window tests that answer its questions.

#include <juce_core/juce_core.h>

#include <algorithm>

namespace kestrove::rewrite::testing::window_lab
{
/** The desktop chooser as the hosts find it on their PATH: it notes its arguments and answers with the path the
    test left for it (or cancels when there is none). */
struct ChooserStandIn
{
    explicit ChooserStandIn (const juce::File& folder) : bin (folder.getChildFile ("bin"))
    {
        bin.createDirectory();
        const auto script = bin.getChildFile ("zenity");
        script.replaceWithText ("#!/bin/sh\n"
                                "printf '%s\\n' \"$@\" >> \"" +
                                    log.getFullPathName() +
                                    "\"\n"
                                    "echo --- >> \"" +
                                    log.getFullPathName() +
                                    "\"\n"
                                    "if [ -f \"" +
                                    answer.getFullPathName() + "\" ]; then cat \"" + answer.getFullPathName() +
                                    "\"; rm -f \"" + answer.getFullPathName() +
                                    "\"; exit 0; fi\n"
                                    "exit 1\n",
                                false, false, "\n");
        script.setExecutePermission (true);
    }

    void answerWith (const juce::File& file) { answer.replaceWithText (file.getFullPathName()); }

    /** Questions the chooser has finished noting: the log exists from the first byte of a question, so a test that
        reads it must wait for the question's closing line, not for the file. */
    int questionsNoted() const
    {
        const auto lines = juce::StringArray::fromLines (log.loadFileAsString());
        return (int) std::count (lines.begin(), lines.end(), juce::String ("---"));
    }

    /** The arguments of the last question. */
    juce::StringArray lastQuestion() const
    {
        auto lines = juce::StringArray::fromLines (log.loadFileAsString().trimEnd());
        lines.removeEmptyStrings();
        juce::StringArray last;
        for (int i = lines.size() - 2; i >= 0 && lines[i] != "---"; --i)
            last.insert (0, lines[i]);
        return last;
    }

    juce::String path() const
    {
        return bin.getFullPathName() + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");
    }

    const juce::File bin;
    const juce::File log = bin.getSiblingFile ("chooser.log");
    const juce::File answer = bin.getSiblingFile ("chooser.answer");
};
} // namespace kestrove::rewrite::testing::window_lab
