#pragma once

#include "engine/exportpass/Recorder.h"

#include <juce_core/juce_core.h>

namespace kestrove::rewrite
{

/** What the export-pass button does to the recorder, by its state: finish a recording pass, ignore a press
    while the file closes, disarm an armed pass, or arm a new one into the user's music folder. */
class ExportPassControl
{
public:
    enum class Press
    {
        finishRequested,
        ignoredWhileFinishing,
        disarmed,
        armed,
        previousStillClosing,
        captureNotPermitted
    };

    static constexpr const char* folderName = "Tavorine Exports";
    static constexpr const char* filePrefix = "Tavorine Export Pass ";
    static constexpr const char* timeFormat = "%Y-%m-%d %H.%M.%S";
    static constexpr const char* musicFolderVariable = "XDG_MUSIC_DIR";

    /** The desktop's music folder: the one XDG_MUSIC_DIR names in the environment, else the user-directory
        settings' entry (~/Music when there is none). */
    static juce::File musicFolder();

    /** "Tavorine Exports" in the music folder. */
    static juce::File exportFolder();

    /** "Tavorine Export Pass <local time>.flac" in folder. Arming reserves it, or its first free sibling
        ("... (2).flac") when another pass holds it, by creating the file: checking for a free name first would
        let two instances armed in the same second both take it. */
    static juce::File targetFor (const juce::File& folder, juce::Time localTime);

    /** The button press at localTime; mayCapture: the instance's role and capture toggles allow audio capture. */
    static Press press (engine::exportpass::Recorder& recorder, bool mayCapture,
                        juce::Time localTime = juce::Time::getCurrentTime());
};

} // namespace kestrove::rewrite
