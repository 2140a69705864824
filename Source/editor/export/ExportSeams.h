#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrove::rewrite::editor
{
/** One file or folder question of the exports. */
struct FileChoice
{
    enum Kind
    {
        mixFile = 0,
        guideClickFile = 1,
        cacheFolder = 2
    };

    Kind kind = mixFile;
    juce::String title;
    juce::File start;
    juce::String patterns;
    /** A folder to open rather than a file to save (which warns before overwriting). */
    bool folder = false;
};

/** Asks the question and later hands over the answer on the message thread: an empty File when the user
    cancelled. Tests put their own answer here; the window uses FileChoosers. */
using ChooseFile = std::function<void (const FileChoice&, std::function<void (const juce::File&)>)>;

/** Starts an external drag of one written file from the window (tests observe it here). */
using DragFileOut = std::function<void (const juce::File&)>;

/** The desktop's choosers, one per kind: launching one replaces the previous chooser of its kind, and all of
    them go with the window (a chooser still open is closed, its answer dropped). */
class FileChoosers
{
public:
    void launch (const FileChoice& choice, std::function<void (const juce::File&)> done);

private:
    std::array<std::unique_ptr<juce::FileChooser>, 3> choosers;
};

/** The desktop's music folder: the XDG_MUSIC_DIR the environment names, else the user-directory settings' entry
    (~/Music when there is none). */
juce::File musicFolder();

/** "Tavorine Cache Export" in parent, or its first free sibling with a blank and a number in brackets. */
juce::File freeCacheExportFolder (const juce::File& parent);

/** The export target with the extension the writers know: "wav" or "flac" kept (any case), anything else (or
    none) becomes ".wav". */
juce::File withExportExtension (const juce::File& chosen);
} // namespace kestrove::rewrite::editor
