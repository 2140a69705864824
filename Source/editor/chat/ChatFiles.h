#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace kestrove::rewrite::editor
{
/** A file dialog the chat asks for: its title, the file or folder it starts at, and whether it saves. */
struct FileDialogRequest
{
    juce::String title;
    juce::File initial;
    bool save = false;
};

/** The chat's ways out of the window: the file dialogs and the drag of a file out of it. Empty members take
    JUCE's own (`juce::FileChooser`, the external file drag); tests under Xvfb replace them. */
struct ChatFileSeams
{
    /** Shows the dialog; `done` gets the chosen file, or an empty one when the user cancelled. */
    std::function<void (const FileDialogRequest& request, std::function<void (const juce::File&)> done)> chooseFile;
    std::function<void (const juce::File& file)> dragFileOut;
};

/** The lane colour of a sender known by an identity number: always one of the upper six (6..11), the same for
    every line and file of that sender. */
int senderColourIndex (std::uint64_t identity);

/** The folder the user keeps music in (XDG_MUSIC_DIR, else ~/Music): where the file dialogs start. */
juce::File userMusicFolder();
} // namespace kestrove::rewrite::editor
