/*
 * Maps a button press to a request on the recorder and works out the path of the next pass. The
 * state is read once per press, and nothing is remembered here between presses. The path is built
 * only when arming, from the music folder through the export folder to a time-stamped name.
 */
#include "export/ExportPassControl.h"

namespace kestrove::rewrite
{

juce::File ExportPassControl::musicFolder()
{
    const auto named = juce::SystemStats::getEnvironmentVariable (musicFolderVariable, {}).trim();
    // A relative path is ignored, as is a blank one.
    if (named.isNotEmpty() && juce::File::isAbsolutePath (named))
        return juce::File (named);
    return juce::File::getSpecialLocation (juce::File::userMusicDirectory);
}

juce::File ExportPassControl::exportFolder()
{
    return musicFolder().getChildFile (folderName);
}

juce::File ExportPassControl::targetFor (const juce::File& folder, juce::Time localTime)
{
    return folder.getChildFile (filePrefix + localTime.formatted (timeFormat) + ".flac");
}

ExportPassControl::Press ExportPassControl::press (engine::exportpass::Recorder& recorder, bool mayCapture,
                                                   juce::Time localTime)
{
    using Recorder = engine::exportpass::Recorder;
    switch (recorder.getState())
    {
        case Recorder::recording:
            recorder.finish();
            return Press::finishRequested;
        case Recorder::finishing:
            return Press::ignoredWhileFinishing;
        case Recorder::armed:
            recorder.disarm();
            return Press::disarmed;
        default:
            break;
    }

    // Tested only before arming, so a running or armed pass can still be ended once capture is no
    // longer permitted.
    if (! mayCapture)
        return Press::captureNotPermitted;

    return recorder.arm (targetFor (exportFolder(), localTime)) ? Press::armed : Press::previousStillClosing;
}

} // namespace kestrove::rewrite
