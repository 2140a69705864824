// The cloud card and the ways into the cloud projects: the header's cloud button, the card's switch and buttons,
// the Network tab's cloud sync switch, and the refresh that keeps the card and the header current and shows a
// menu asked for while a cloud command ran. The menus and their questions are in CloudMenus.cpp. Message thread
// only: the editor never waits for the network, it queues processor commands and reads later snapshots.

#include "editor/PluginEditor.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "plugin/PluginProcessor.h"

namespace kestrove::rewrite
{
namespace
{
namespace cloudmenu = editor::cloudmenu;

constexpr juce::uint32 cloudRefreshPeriodMs = 999;
constexpr const char* freezeTooltip = "Keep playback stable while new audio caches behind it";
constexpr const char* freezePinnedTooltip =
    "Selected reference versions stay pinned. Local mix edits remain usable. Turn Freeze off before exporting.";

// The bound project is the session's: a session peer shared it, or this DAW project adopted it from one.
bool isSessionProject (PluginProcessor& processor, const juce::String& boundId)
{
    if (boundId.isEmpty())
        return false;
    int slot = -1;
    return processor.getCloudBinding().binding().adoptedProjectId == boundId ||
           processor.getCloudEnrollment().sharedSlot (boundId, slot);
}
} // namespace

void PluginEditor::wireCloudActions()
{
    root.addChildComponent (cloudSyncPopover);
    header.cloudButton.onClick = [this] { openCloudSyncPopover(); };
    header.cloudButton.onDisabledClick = [this] { openCloudSyncPopover(); };
    cloudSyncPopover.onBackupChanged = [this] (bool on) { setCloudSyncEnabled (on); };
    cloudSyncPopover.onClose = [this]
    {
        cloudMenuRequest.kind = 0;
        repaint();
    };
    cloudSyncPopover.onRetry = [this] { retryCloudSync(); };
    cloudSyncPopover.onBrowseProjects = [this] { browseCloudProjects(); };
    cloudSyncPopover.onAudioLanes = [this]
    {
        cloudMenuAnchor = 1;
        showCloudAudioMenu (0);
    };
    settingsDialog.networkTab->onCloudSyncChanged = [this] (bool on) { setCloudSyncEnabled (on); };
    showCloudProjectMenu();
}

void PluginEditor::showCloudProjectMenu()
{
    lastCloudRefreshMs = now();
    const auto status = sources->cloudSyncStatus();
    const auto nowMs = juce::Time::currentTimeMillis();
    const bool origin = processor.getCloudApiBase().isNotEmpty();
    const bool syncOn = processor.getCloudSyncWorker().syncWanted.load();

    header.cloudUnavailableReason = cloudmenu::unavailableReason;
    if (header.cloudButton.isEnabled() != origin)
        header.cloudButton.setEnabled (origin);
    header.cloudSyncOn = syncOn;
    header.refreshCloudButton();
    refreshCloudSyncStatus();

    const auto snapshot = processor.getCloudSnapshot();
    cloudmenu::ViewInputs in;
    in.originConfigured = origin;
    in.syncOn = syncOn;
    in.statusWord = status.state;
    in.statusLine = editor::cloudSyncStatusText (status, nowMs);
    in.pendingChunks = status.pendingChunks;
    in.selectionIssueCode = status.selectionIssueCode;
    in.selectionIssueText = status.selectionIssueText;
    in.boundProjectId = processor.getCloudProjectId();
    in.sharedInSession = isSessionProject (processor, in.boundProjectId);
    auto view = cloudmenu::buildCloudSyncView (*snapshot, in);

    const auto freeze = snapshot->referenceOpen && ! snapshot->referenceLanes.empty()
                            ? juce::String (freezeTooltip) + ". " + freezePinnedTooltip
                            : juce::String (freezeTooltip);
    if (header.freezeChip.getTooltip() != freeze)
        header.freezeChip.setTooltip (freeze);

    if (cloudSyncPopover.isVisible() && cloudSyncPopover.view != view)
    {
        cloudSyncPopover.view = view;
        cloudSyncPopover.refreshButtons();
        cloudSyncPopover.layoutControls();
        cloudSyncPopover.repaint();
    }
    cloudSyncView = std::move (view);
    serveCloudMenuRequest (*snapshot);
}

void PluginEditor::refreshCloudIfDue (juce::uint32 nowMs)
{
    if ((settingsDialog.isVisible() || cloudSyncPopover.isVisible()) &&
        nowMs - lastCloudRefreshMs > cloudRefreshPeriodMs)
        showCloudProjectMenu();
}

void PluginEditor::serveCloudMenuRequest (const CloudSnapshot& s)
{
    // A menu asked for while a command runs waits for it; one asked for before the popover closed never shows.
    if (cloudMenuRequest.kind == 0 || ! cloudSyncPopover.isVisible() || s.busy)
        return;
    const auto request = std::exchange (cloudMenuRequest, {});
    if (s.accountId != request.accountId || s.statusText.isNotEmpty())
        return;
    switch (request.kind)
    {
        case 1:
        {
            cloudMenuAnchor = 0;
            const auto fresh = processor.getCloudSnapshot();
            const auto bound = processor.getCloudProjectId();
            if (fresh->bindingOfferProjectId.isNotEmpty() && bound.isEmpty())
                return askRecordInto (*fresh);
            cloudmenu::ProjectMenuInputs in;
            in.boundProjectId = bound;
            in.sharedInSession = isSessionProject (processor, bound);
            in.nowMs = juce::Time::currentTimeMillis();
            presentCloudMenu (cloudmenu::buildProjectMenu (*fresh, in), fresh->accountId, fresh->stateGeneration,
                              false);
            return;
        }
        case 2:
            if (s.membersProjectId == request.projectId)
                showCloudMembersMenu (request.projectId);
            return;
        case 3:
            if (s.inviteProjectId == request.projectId)
                showCloudProjectActions (request.projectId);
            return;
        default:
            return;
    }
}

void PluginEditor::openCloudSyncPopover()
{
    showCloudProjectMenu();
    auto& pop = cloudSyncPopover;
    pop.setBounds (layout.cloudSyncPopover);
    pop.view = cloudSyncView;
    const auto chip = header.cloudButton.getBounds();
    pop.anchor = pop.getLocalPoint (&header, juce::Point<int> (chip.getCentreX(), chip.getBottom()));
    pop.refreshButtons();
    pop.setVisible (true);
    pop.toFront (false);
    pop.layoutControls();
    pop.repaint();
}

void PluginEditor::setCloudSyncEnabled (bool on)
{
    auto mirror = processor.getSettingsMirror();
    mirror.cloudSyncEnabled = on;
    processor.applySettings (mirror);
    // Written even when unchanged: the switch is the user's word, saved with Tavorine, not with the project.
    auto& settings = engine::settingsFile();
    settings.setValue (engine::settings_keys::cloudSyncEnabled, on);
    settings.saveIfDirty();
    processor.applyCloudSyncEnabled();
    showCloudProjectMenu();
    refreshSettingsIfOpen();
}

void PluginEditor::retryCloudSync()
{
    // Both workers forget their back-off and try at once; the project list is asked for again.
    processor.getCloudSyncWorker().requestPass();
    processor.getReferenceSyncWorker().requestPass();
    processor.refreshCloudProjects();
    showCloudProjectMenu();
}

void PluginEditor::browseCloudProjects()
{
    engine::logToDiagnostics ("CLOUD-MENU: project menu asked for");
    cloudMenuRequest = { 1, processor.getCloudSnapshot()->accountId, {} };
    processor.refreshCloudProjects();
    showCloudProjectMenu();
}

void PluginEditor::acceptCloudInvite (const juce::String& inviteId)
{
    processor.answerCloudProjectInvite (inviteId, true);
    cloudMenuRequest = { 1, processor.getCloudSnapshot()->accountId, {} };
}
} // namespace kestrove::rewrite
