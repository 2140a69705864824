#pragma once

#include "support/ProcessRunner.h"
#include "support/XvfbSession.h"

#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>

namespace kestrove::rewrite::testing
{
// Writes settings for the module's next instance into the shared settings file, and removes them afterwards
// (with any other keys named, which the run itself writes).
class SavedSettings
{
public:
    explicit SavedSettings (std::initializer_list<std::pair<const char*, juce::var>> values,
                            const juce::StringArray& alsoRemove = {});
    ~SavedSettings();

    SavedSettings (const SavedSettings&) = delete;
    SavedSettings& operator= (const SavedSettings&) = delete;

private:
    juce::StringArray keys;
};

// The build folder (the one holding CMakeCache.txt above the built module), where the captures are kept.
juce::File captureFolder (const juce::String& run);

struct HostRun
{
    ProcessResult result;
    juce::String stderrText;
};

// Runs the host with the editor options on the display, keeping its standard error apart. `environment` is put
// before the command ("NAME='value' ...").
HostRun runEditorHost (const XvfbSession& x, const juce::StringArray& editorArgs, int timeoutMs = 180000,
                       const juce::String& environment = {});

juce::Image loadPng (const juce::File& file);

::testing::AssertionResult pixelIs (const juce::Image& image, int x, int y, juce::Colour expected, int tolerance = 3);
} // namespace kestrove::rewrite::testing
