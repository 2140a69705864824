#pragma once

#include "EditorActions.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace kestrove::rewrite::host
{
// What the editor-open mode does with the module's window, each time in milliseconds after the window opened.
struct EditorScript
{
    int cycles = 1;                                     // open and close the window this many times
    int openMs = 1500;                                  // how long each window stays open
    int settleMs = 200;                                 // how long the message loop keeps running after each close
    juce::File captureDir;                              // where the PNGs go
    std::vector<std::pair<int, juce::String>> captures; // (time, file name): the screen under the window
    juce::String firstFrameCapture; // file name for the first frame the window shows (not all black)
    std::vector<std::pair<int, juce::Rectangle<int>>> resizes; // (time, size): the window asked to this size
    std::vector<EditorAction> actions; // what a person does in each window; it stays open until they are done
    juce::StringArray rejectedActions;
    juce::Point<int> origin;     // where the window's top left corner goes on the screen
    bool refocusOnPress = false; // each press first gives the host's window the input focus (XTestInput.h)
    // Further steps come from the standard input, one "DELAY VERB ARGS" a line, as the test sends them; the
    // window stays open (up to openMs) until the input ends or says "close".
    bool stepsFromInput = false;

    // "MS:NAME,MS:NAME" and "MS:WxH,MS:WxH"; malformed items are skipped. A capture "first:NAME" is taken as soon as
    // the window shows anything. The actions are EditorAction::parseList's.
    static EditorScript parse (int cycles, int openMs, const juce::String& captureList, const juce::String& resizeList,
                               const juce::File& captureDir, const juce::String& actionList = {});
};

// Opens the instance's editor on the X display, runs the script with the message loop turning, closes it, and
// prints what it saw as key=value lines. 0 when every step worked.
int runEditorSession (juce::AudioPluginInstance& instance, const EditorScript& script,
                      EditorActionRunner::TransportControl transport = {});

// The same with several instances (the tracks of one DAW project), instance 0's window open first; a "window K"
// step shows instance K's instead. The host's control takes the other steps; a "remove K" it applies nulls
// `instances[K]` (after the window showing it, if any, was closed here).
int runEditorSession (std::vector<juce::AudioPluginInstance*>& instances, const EditorScript& script,
                      EditorActionRunner::TransportControl transport);
} // namespace kestrove::rewrite::host
