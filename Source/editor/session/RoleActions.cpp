#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"
#include "shell/settings/AboutTab.h"
#include "shell/settings/NetworkTab.h"

// The instance's role and its sharing switches as the window changes them: the role cards, the About tab's role
// menu, the header's Send and Receive chips and the contribute switch. Message thread only.

namespace kestrove::rewrite
{
namespace
{
constexpr const char* kLockedTitle = "Can't switch role yet";
constexpr const char* kLockedBody =
    "Session live. The Hub can't leave its role mid-session. Disconnect peers (or end the session) first.";
constexpr const char* kSecondSessionTitle = "Second session active";
constexpr const char* kSecondSessionBody =
    "Another Tavorine session is already active in this project. This is a separate session.";
constexpr const char* kSendChipTooltip = "Share your captures with the session";

// The MIDI edition can never be the Hub, so its cards start at Contribute.
juce::StringArray roleSegmentsFor (bool midiVariant)
{
    if (midiVariant)
        return { "Contribute", "Playback" };
    return { "Hub", "Contribute", "Playback" };
}
} // namespace

void PluginEditor::wireRoleActions()
{
    roleSelector.onChange = [this] (int index) { onRoleSelectorChanged (index); };
    roleSelector.onDisabledClick = [this] (const juce::MouseEvent&) { noteRoleLocked(); };
    settingsDialog.aboutTab->onRoleChangeRequested = [this] (int role) { return requestRole (role); };

    header.sendChip.onToggle = [this] (bool on) { setSyncPaused (! on, false); };
    header.receiveChip.onToggle = [this] (bool on) { setReceiveEnabled (on); };
    header.receiveChip.setOn (processor.getConnectivity().isReceiveEnabled());
    settingsDialog.networkTab->onPauseSyncChanged = [this] (bool paused) { setSyncPaused (paused, false); };
    pairPopover.onPauseSyncChanged = [this] (bool paused) { setSyncPaused (paused, true); };
    pairPopover.pauseSyncToggle.setOn (processor.isSendPaused());
    refreshSendChip();
}

bool PluginEditor::requestRole (int role)
{
    if (! processor.requestRoleChange (juce::jlimit (0, 2, role)))
        return false;
    roleSurfaceKey = -1;
    refreshRoleSurfaces();
    return true;
}

void PluginEditor::onRoleSelectorChanged (int index)
{
    const bool midiVariant = processor.isMidiVariant();
    const int role = midiVariant ? index + 1 : index;
    if (processor.requestRoleChange (juce::jlimit (0, 2, role)))
    {
        roleSurfaceKey = -1;
        refreshRoleSurfaces();
        return;
    }
    // Refused: the cards go back to the role the instance kept, without calling back.
    const int current = (int) processor.getInstanceRole() - (midiVariant ? 1 : 0);
    roleSelector.setSelected (juce::jlimit (0, roleSelector.getSegments().size() - 1, current));
    roleSelector.repaint();
}

void PluginEditor::noteRoleLocked()
{
    if (roleLockNoticeShown)
        return;
    roleLockNoticeShown = true;
    pushToast (shell::ToastStack::Warning, kLockedTitle, kLockedBody);
}

void PluginEditor::makeThisTheHub()
{
    if (processor.getInstanceRole() != PluginProcessor::roleHub)
    {
        if (processor.isMidiVariant())
            return;
        processor.requestRoleChange (PluginProcessor::roleHub);
    }
    roleSurfaceKey = -1;
    refreshRoleSurfaces();
}

void PluginEditor::setContributeEnabled (bool on)
{
    // The next pass of the track link reads the flag: it leases a stream id and shares the capture from then on.
    if (processor.isSendContributeEnabled() != on)
        processor.setSendContributeEnabled (on);
}

void PluginEditor::setReceiveEnabled (bool on)
{
    processor.getConnectivity().setReceiveEnabled (on);
}

void PluginEditor::setSyncPaused (bool paused, bool fromPopover)
{
    const bool wasPaused = processor.isSendPaused();
    processor.setSendPaused (paused);
    // What queued while paused goes to the cloud at once rather than on the worker's next timed pass.
    if (wasPaused && ! paused)
        processor.getCloudSyncWorker().requestPass();
    if (! fromPopover)
        pairPopover.pauseSyncToggle.setOn (paused);
    refreshSettingsDialog();
    refreshSendChip();
}

void PluginEditor::refreshSendChip()
{
    const shell::HeaderRegion::SendState next { ! processor.isSendPaused(), true, kSendChipTooltip };
    auto& shown = header.sendStateShown;
    if (shown.on == next.on && shown.enabled == next.enabled && shown.tooltip == next.tooltip &&
        header.sendChip.isOn() == next.on)
        return;
    shown = next;
    header.sendChip.setOn (next.on);
    header.sendChip.setEnabled (next.enabled);
    header.sendChip.setTooltip (next.tooltip);
    header.repaint();
}

void PluginEditor::refreshRoleSurfaces()
{
    const int role = juce::jlimit (0, 2, (int) processor.getInstanceRole());
    if (role != roleSurfaceKey)
    {
        roleSurfaceKey = role;
        refreshLaneFacts (nullptr);
        repaint();
    }

    refreshSettingsIfOpen();

    const bool midiVariant = processor.isMidiVariant();
    const auto segments = roleSegmentsFor (midiVariant);
    if (roleSelector.getSegments() != segments)
        roleSelector.setSegments (segments);
    const int index = juce::jlimit (0, segments.size() - 1, role - (midiVariant ? 1 : 0));
    if (roleSelector.getSelected() != index)
    {
        roleSelector.setSelected (index);
        roleSelector.repaint();
    }
    const bool enabled = processor.canLeaveHubRole();
    if (roleSelector.isEnabled() != enabled)
        roleSelector.setEnabled (enabled);
    // The lock explains itself again the next time it comes.
    if (enabled)
        roleLockNoticeShown = false;

    // A second Hub in one DAW project runs a session of its own: said once while it lasts.
    const bool secondHub = role == PluginProcessor::roleHub && processor.getHubLink().countRegistryHubs() > 1;
    if (secondHub && ! secondSessionNoticeShown)
        pushToast (shell::ToastStack::Info, kSecondSessionTitle, kSecondSessionBody);
    secondSessionNoticeShown = secondHub;

    refreshTrackRoleBody (role);
}
} // namespace kestrove::rewrite
