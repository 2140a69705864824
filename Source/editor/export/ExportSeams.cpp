#include "editor/export/ExportSeams.h"

#include "export/ExportPassControl.h"
#include "export/ExportService.h"

namespace kestrove::rewrite::editor
{
void FileChoosers::launch (const FileChoice& choice, std::function<void (const juce::File&)> done)
{
    auto& slot = choosers[(std::size_t) choice.kind];
    // The previous chooser of this kind goes first: its answer, should it still come, is dropped with it.
    slot.reset();
    slot = std::make_unique<juce::FileChooser> (choice.title, choice.start, choice.patterns);
    const int flags = choice.folder
                          ? juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories
                          : juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles |
                                juce::FileBrowserComponent::warnAboutOverwriting;
    // The desktop's chooser is started from the chooser's folder, which JUCE makes the whole process's working
    // folder; the host's own is put back at once (the chooser answers with full paths).
    const auto hostFolder = juce::File::getCurrentWorkingDirectory();
    slot->launchAsync (flags,
                       [done = std::move (done)] (const juce::FileChooser& chooser) { done (chooser.getResult()); });
    hostFolder.setAsCurrentWorkingDirectory();
}

juce::File musicFolder()
{
    return ExportPassControl::musicFolder();
}

juce::File freeCacheExportFolder (const juce::File& parent)
{
    const juce::String name (ExportService::cacheFolderName);
    auto folder = parent.getChildFile (name);
    for (int n = 2; folder.exists(); ++n)
        folder = parent.getChildFile (name + " (" + juce::String (n) + ")");
    return folder;
}

juce::File withExportExtension (const juce::File& chosen)
{
    if (chosen.hasFileExtension ("wav") || chosen.hasFileExtension ("flac"))
        return chosen;
    return chosen.withFileExtension ("wav");
}
} // namespace kestrove::rewrite::editor
