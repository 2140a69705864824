#pragma once

#include "support/ProcessRunner.h"
#include "support/XvfbSession.h"
#include "tokens/Tokens.h"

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

// Where a test keeps its captures: "editor-captures/RUN/SUITE.TEST" in the build folder (the one holding
// CMakeCache.txt above the built module).
juce::File captureFolder (const juce::String& run);

struct HostRun
{
    ProcessResult result;
    juce::String stderrText;
};

// How long a host run may take before it is stopped: a bound for a host whose message loop hung. The host ends
// its window on its own once a step's wait runs out, each step with a bound of its own, so that a run on a loaded
// machine that is slow at every step is not cut short by a total meant for a hung one.
constexpr int kHostRunBoundMs = 480000;

// Runs the host with the editor options on the display, keeping its standard error apart. `environment` is put
// before the command ("NAME='value' ..."); `host` is another copy of the host's program to run, when given.
HostRun runEditorHost (const XvfbSession& x, const juce::StringArray& editorArgs, int timeoutMs = kHostRunBoundMs,
                       const juce::String& environment = {}, const juce::File& host = {});

// The step (verb and arguments, without its delay) that holds the steps after it until the window at `origin`
// shows its shell rather than the splash cover. The cover is one flat fill of the window background; the header's
// bottom hairline, which it hides, is a border shade more than 20 per channel away from that fill in every theme,
// and the tolerance lets the step go only once the cover's fade has all but ended. A loaded machine draws the
// first frame and the reveal late: this waits for them rather than for a time.
juce::String shellShownAwait (juce::Point<int> origin = {}, double scale = 1.0,
                              tokens::ThemeId theme = tokens::kDefaultTheme);

// The step that holds the steps after it until the settings dialog is drawn in the window at `origin` (at the
// default size, scale 1): a blank corner of its page, in the card's fill, where the window behind it shows its own
// darker background.
juce::String settingsShownAwait (juce::Point<int> origin = {}, tokens::ThemeId theme = tokens::kDefaultTheme);

juce::Image loadPng (const juce::File& file);

::testing::AssertionResult pixelIs (const juce::Image& image, int x, int y, juce::Colour expected, int tolerance = 3);

// Whether the pixel is `from`, `to`, or one of the blends a fade from one to the other passes through (each channel
// within the tolerance of the same blend): what a frame caught during a cross-fade shows.
::testing::AssertionResult pixelOnFade (const juce::Image& image, int x, int y, juce::Colour from, juce::Colour to,
                                        int tolerance = 3);
} // namespace kestrove::rewrite::testing
