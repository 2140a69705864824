// The settings dialog's controls over the session's tempo and the Hub's captures: each applies its change to the
// running instance at once (under the lock of the state it changes) and brings the dialog up to date. Message
// thread.

#include "editor/PluginEditor.h"
#include "editor/session/TempoAuthorityChoice.h"

#include "engine/foundation/CrashReporter.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{
void PluginEditor::wireSessionSettings()
{
    auto& about = *settingsDialog.aboutTab;
    about.onHubCaptureChanged = [this] (bool on)
    {
        if (processor.isHubCaptureMaster() != on)
            processor.setHubCaptureMaster (on);
        refreshSettingsDialog();
    };
    about.onAcceptTrackCapturesChanged = [this] (bool on)
    {
        if (processor.isHubAcceptingSpokeCaptures() != on)
            processor.setHubAcceptSpokeCaptures (on);
        refreshSettingsDialog();
        // The tracks' lanes come and go with this switch: the next pass lays the lanes out again.
        lastLaneSignature.clear();
    };
    about.openReportsButton.onClick = []
    {
        const auto folder = engine::crashReportFolder();
        if (folder.isDirectory() || folder.createDirectory().wasOk())
            folder.revealToUser();
    };
    about.onResumePausedTracks = [this]
    {
        processor.setSpokeStreamCapturePaused ({});
        refreshSettingsDialog();
        lastLaneSignature.clear();
    };

    auto& sync = *settingsDialog.syncTab;
    // Only the Hub that holds its session's authority hands the tempo authority out; the new epoch makes every
    // peer take it over any older choice. Elsewhere the menu is read-only and a choice changes nothing.
    sync.onTempoAuthorityChanged = [this] (int index)
    {
        const auto choice =
            editor::authorityForEntry (index, editor::collectPeerChoices (processor), processor.getDisplayName());
        if (choice && editor::holdsSessionAuthority (processor))
            editor::applyAuthorityChoice (processor.getSessionTempo(), *choice);
        refreshSettingsIfOpen();
    };
    sync.onApplySessionTempoChanged = [this] (bool on)
    {
        {
            auto& tempo = processor.getSessionTempo();
            const std::lock_guard<std::mutex> lock (tempo.mutex);
            tempo.tempoAutoApply = on;
        }
        refreshSettingsIfOpen();
    };
    sync.onClearCapturedTempo = [this]
    {
        {
            auto& tempo = processor.getSessionTempo();
            const std::lock_guard<std::mutex> lock (tempo.mutex);
            tempo.tempoMap.clear();
            tempo.currentTempoMap.clear();
            tempo.hasOwnMap = false;
            tempo.currentBpm = 120.0;
            // Marked changed so that the peers are sent the cleared map too.
            tempo.changed = true;
        }
        refreshSettingsIfOpen();
    };
}
} // namespace kestrove::rewrite
