// The window's ways into the reference lanes: the saved-recordings and takes menus, the local mix call-out of a
// recording or of one take's range, the header's Freeze chip, and keeping the own earlier takes as a reference
// (a recent session opened as reference, or the answer to the different-project question). Message thread.

#include "editor/PluginEditor.h"

#include "editor/lanes/ReferenceMenus.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "plugin/PluginProcessor.h"
#include "shell/reference/ReferenceMixControls.h"

#include <algorithm>
#include <set>

namespace kestrove::rewrite
{
namespace
{
// Connects the editor's reference controls to the processor and to the menu builders. A menu
// request takes one cloud snapshot, builds entries and actions from it, shows them as a popup and
// runs the chosen action, which may change the processor's state, open another menu or open the
// mix call-out. Menu and mix callbacks can run after the window has gone, so they hold a
// SafePointer, and they carry the account and state generation of their snapshot so that a late
// choice can be refused. The import paths report their outcome as toasts. State shared with other
// code, such as the imported mixers and the library index, is touched under its own mutex.
constexpr int kMixTargetSize = 1;

juce::String quoted (const juce::String& text)
{
    return "\"" + text + "\"";
}

// Calls itself for each submenu and passes item ids through unchanged. The popup returns the id of
// whichever item was chosen at any depth, so ids have to be unique across the whole tree, not just
// within one submenu.
juce::PopupMenu toPopupMenu (const std::vector<editor::ReferenceMenuEntry>& entries)
{
    juce::PopupMenu menu;
    for (const auto& entry : entries)
    {
        switch (entry.kind)
        {
            case editor::ReferenceMenuEntry::Kind::header:
                menu.addSectionHeader (entry.text);
                break;
            case editor::ReferenceMenuEntry::Kind::submenu:
                // The submenu row gets no result id of its own, so only the items inside it can be
                // chosen. Its tick still shows which take is selected without opening it.
                menu.addSubMenu (entry.text, toPopupMenu (entry.children), entry.enabled, nullptr, entry.ticked);
                break;
            case editor::ReferenceMenuEntry::Kind::item:
                menu.addItem (entry.id, entry.text, entry.enabled, entry.ticked);
                break;
        }
    }
    return menu;
}

/** The snapshot's lane as the mix panel reads it. */
engine::CloudReferenceLane panelLane (const CloudSnapshot::ReferenceLane& lane)
{
    engine::CloudReferenceLane out;
    out.laneId = lane.laneId;
    out.label = lane.label;
    // The panel's accountId receives the lane's contributor key, which need not be the account
    // that is signed in.
    out.accountId = lane.contributorKey;
    out.streamType = (std::uint8_t) lane.streamType;
    out.gain = lane.gain;
    out.muted = lane.muted;
    out.timelineBeats = lane.timelineBeats;
    out.takes = lane.takes;
    return out;
}
} // namespace

void PluginEditor::wireReferenceActions()
{
    header.freezeChip.onToggle = [this] (bool on) { applyFreeze (on); };
    // Takes the chip's first state from the processor, so a window opened while freeze is on shows
    // it as on.
    header.freezeChip.setOn (processor.isFreezeEnabled());
    sessionStartBody.onOpenRecentAsReference = [this] (engine::RecentSessionEntry entry)
    { openRecentSessionAsReference (entry); };
}

//==============================================================================================================
// The menus.

editor::ReferenceMenuSource PluginEditor::referenceMenuSource (const CloudSnapshot& snapshot)
{
    editor::ReferenceMenuSource source;
    // Only a pointer is stored, so the caller must keep its snapshot alive until the menu is
    // built. The finished menu holds its own strings and no longer needs it.
    source.snapshot = &snapshot;
    const auto worker = processor.getReferenceSyncWorker().getStatus().status;
    // Decides the text of an empty list: with the reference open and the worker syncing or
    // retrying it reads as loading, otherwise as having nothing yet.
    source.libraryLoading = snapshot.referenceOpen && (worker == engine::CloudSyncWorker::statusSyncing ||
                                                       worker == engine::CloudSyncWorker::statusRetrying);
    const auto transport = readHostSnapshot (processor.getCaptureStatus());
    source.numerator = transport.timeSigNumerator;
    source.denominator = transport.timeSigDenominator;
    return source;
}

void PluginEditor::showCloudAudioMenu (int page)
{
    // One snapshot supplies the list, the account and the generation, so the later check concerns
    // exactly the state that was listed. Page items come back through here and take a new
    // snapshot, so the list may have become shorter than the page asked for; the builder clamps
    // that.
    const auto snapshot = processor.getCloudSnapshot();
    presentReferenceMenu (editor::buildRecordingsMenu (referenceMenuSource (*snapshot), page), snapshot->accountId,
                          snapshot->stateGeneration);
}

void PluginEditor::showCloudTakeMenu (const juce::String& identity, int page)
{
    const auto snapshot = processor.getCloudSnapshot();
    auto menu = editor::buildTakesMenu (referenceMenuSource (*snapshot), identity, page);
    // A lane that went between two menus opens nothing.
    if (menu.entries.empty())
        return;
    presentReferenceMenu (std::move (menu), snapshot->accountId, snapshot->stateGeneration);
}

void PluginEditor::presentReferenceMenu (editor::ReferenceMenu menu, const juce::String& accountId,
                                         std::uint64_t generation)
{
    // Read before the lambda below moves the actions out of the menu; afterwards the size would no
    // longer be dependable.
    const auto actionCount = menu.actions.size();
    // The choice runs only while the account and the reference state the menu was built from still hold.
    auto chosen = [safe = juce::Component::SafePointer<PluginEditor> (this), actions = std::move (menu.actions),
                   accountId, generation] (int result)
    {
        // JUCE reports 0 when a menu is dismissed, and the informational ids lie far above the
        // size of the action list, so the range test drops both. The window is tested first
        // because the other tests reach through it.
        if (safe == nullptr || result <= 0 || result > (int) actions.size() ||
            ! safe->processor.isCloudProjectContextCurrent (accountId, generation, true))
            return;
        // Ids start at 1: result 3 runs actions[2].
        safe->runReferenceMenuAction (actions[(std::size_t) (result - 1)]);
    };
    auto popup = toPopupMenu (menu.entries);
    // A presenter that has been set takes over both the popup and the callback, so nothing is
    // shown here and no log line is written.
    if (menuPresenter != nullptr)
    {
        menuPresenter (std::move (popup), std::move (chosen));
        return;
    }
    // From the cloud card the menus hang from its "Audio lanes" button; otherwise from the header's cloud button.
    // Shown inside the window, as the other cloud menus are: some hosts keep a plug-in's own desktop windows
    // behind theirs.
    auto& lanes = cloudSyncPopover.audioLanesButton;
    juce::Component* anchor = lanes.isShowing() ? static_cast<juce::Component*> (&lanes) : &header.cloudButton;
    popup.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (anchor).withParentComponent (this),
                         std::move (chosen));
    engine::logToDiagnostics ("CLOUD-MENU: reference menu of " + juce::String ((int) actionCount) + " actions shown");
}

void PluginEditor::runReferenceMenuAction (const editor::ReferenceMenuAction& action)
{
    using Kind = editor::ReferenceMenuAction::Kind;
    // The callback has checked account and generation just before this, so the cases do not check
    // again. The cases that show a menu build it from a new snapshot, and a takes menu opened from
    // a recording starts at page 0.
    switch (action.kind)
    {
        case Kind::setAudible:
            processor.setCloudReferenceAudible (action.identity, action.audible);
            break;
        case Kind::showTakes:
            showCloudTakeMenu (action.identity, 0);
            break;
        case Kind::showLaneMix:
            // An empty placement asks for the mix of the whole lane instead of one take.
            showCloudReferenceMix (action.identity, {});
            break;
        case Kind::selectTake:
            processor.selectReferenceTake (action.placementId);
            break;
        case Kind::showTakeMix:
            showCloudReferenceMix (action.identity, action.placementId);
            break;
        case Kind::showRecordingsPage:
            showCloudAudioMenu (action.page);
            break;
        case Kind::showTakesPage:
            showCloudTakeMenu (action.identity, action.page);
            break;
        case Kind::shareTake:
            // The revision is the one read when the menu was built, not the current one, so the
            // request states which selection the user was looking at.
            processor.setCloudTakeSelection (action.placementId, action.revision);
            break;
        case Kind::removeFromLibrary:
            confirmDeletePersonalAudio (action.placementId);
            break;
    }
}

//==============================================================================================================
// The local mix call-out.

void PluginEditor::showCloudReferenceMix (const juce::String& identity, const juce::String& placementId)
{
    // Looks the lane and the take up again by identity instead of relying on the menu. If the
    // reference has closed, or the lane or the take has gone, it returns without opening anything.
    const auto snapshot = processor.getCloudSnapshot();
    if (! snapshot->referenceOpen)
        return;
    const auto lane = std::find_if (snapshot->referenceLanes.begin(), snapshot->referenceLanes.end(),
                                    [&identity] (const auto& l) { return l.laneId == identity; });
    if (lane == snapshot->referenceLanes.end())
        return;
    // Stays null for a whole-lane mix. Otherwise it points into the snapshot, which this function
    // holds until it returns.
    const engine::CloudReferenceTake* take = nullptr;
    if (placementId.isNotEmpty())
    {
        const auto found = std::find_if (lane->takes.begin(), lane->takes.end(),
                                         [&placementId] (const auto& t) { return t.digest == placementId; });
        if (found == lane->takes.end())
            return;
        take = &*found;
    }

    const juce::Component::SafePointer<PluginEditor> safe (this);
    // The key chooses what a control acts on: the placement id when a take was found, the lane
    // identity otherwise. Account and generation are fixed when the panel opens, so changes are
    // made against the state it was opened for. Once the window has gone the call returns false.
    auto apply = [safe, accountId = snapshot->accountId, generation = snapshot->stateGeneration,
                  key = take != nullptr ? placementId : identity] (engine::CloudReferenceControl control,
                                                                   const juce::var& value) {
        return safe != nullptr &&
               safe->processor.applyCloudReferenceControl (accountId, generation, key, control, value);
    };
    auto save = [safe]
    {
        if (safe == nullptr)
            return;
        auto& library = safe->processor.getReferenceLibrary();
        // The lock covers both the folder test and the write, so the folder cannot be changed
        // between them by code that takes the same mutex. A default File means that no folder is
        // set, and then no index is written.
        const std::lock_guard<std::mutex> lock (library.getMutex());
        if (library.referenceFolder != juce::File())
            library.saveIndex();
    };
    auto panel =
        std::make_unique<shell::ReferenceMixControls> (panelLane (*lane), take, std::move (apply), std::move (save));
    // Without a parent component the call-out takes its target in screen coordinates, hence the
    // screen bounds. The one-pixel target makes it point at the middle of the window instead of at
    // a control.
    const auto centre = getScreenBounds().getCentre();
    auto& box = juce::CallOutBox::launchAsynchronously (
        std::move (panel), { centre.x, centre.y, kMixTargetSize, kMixTargetSize }, nullptr);
    // JUCE owns the box and deletes it when it is dismissed; this only remembers which one was
    // opened.
    referenceMixBox = &box;
}

//==============================================================================================================
// Freeze.

void PluginEditor::applyFreeze (bool on)
{
    // The flag first: peer mixers made from now on start in the new state.
    processor.setFreezeEnabled (on);
    {
        // The block ends the lock before the processor is called again below. The flag and the
        // existing mixers change under one lock, so other holders of the mutex see them agree.
        // Empty mixer slots are skipped.
        auto& imported = processor.getImportedReferenceLanes();
        const std::lock_guard<std::mutex> lock (imported.mutex);
        imported.frozen = on;
        for (auto& mixer : imported.mixers)
            if (mixer != nullptr)
                mixer->setFrozen (on);
    }
    processor.setReferenceFreeze (on);
    // When the chip itself started the change it already shows the new state and is left alone; a
    // call from elsewhere brings it into line.
    if (header.freezeChip.isOn() != on)
        header.freezeChip.setOn (on);
}

//==============================================================================================================
// Keeping the own earlier takes as a reference.

void PluginEditor::openRecentSessionAsReference (const engine::RecentSessionEntry& entry)
{
    // Has to come before the key list, which is taken only once: a take that reached the own store
    // later would be missing from it and would be treated as one the session brought.
    processor.getProjectCache().waitForAttachPass();
    // The takes this project holds now stay on the own lane; those the session brings move to the reference.
    std::set<engine::Chunk::Key> earlier;
    {
        std::vector<engine::ChunkStore::IndexEntry> index;
        processor.getOwnStore().keysOfPeer (0, index);
        // Keeps keys of stream 0 whose type is not file. A key with stream id 1, or a file key on
        // stream 0, is not added to the set.
        for (const auto& row : index)
            if (row.key.streamId == 0 && row.key.streamType != engine::streamTypeByte (engine::StreamType::file))
                earlier.insert (row.key);
    }

    // Must follow the key list: once the session is adopted, its takes could no longer be told
    // from those the project already had. The import runs only if the adoption succeeded.
    const bool adopted = processor.applySessionIdentity (entry);
    ReferenceImportOutcome outcome;
    if (adopted)
        outcome = processor.importSelfLaneAsReferenceWithOutcome (earlier);
    // Runs whether or not the session was adopted. The count is used twice: for the wording of the
    // toasts, and to decide whether an invite is needed.
    const int reconnecting = reconnectRedialableLanes();
    const juce::String reconnectNote = reconnecting > 0 ? " Reconnecting when possible." : "";

    // The order of the tests matters: a message from the import wins over the flags, and a saved
    // import is tested before one that plays but is not saved. Only then does adoption alone
    // decide between an empty session and an unavailable cache.
    if (outcome.message.isNotEmpty())
        pushToast (shell::ToastStack::Info, "Reference not opened", outcome.message);
    else if (outcome.imported && outcome.markerSaved)
        pushToast (shell::ToastStack::Info, "Opened as a reference",
                   "Your earlier takes play as " +
                       quoted (juce::String (juce::CharPointer_UTF8 ("You \xc2\xb7 ")) + outcome.label) +
                       ". Recording here goes to a new lane." + reconnectNote);
    else if (outcome.imported)
        pushToast (shell::ToastStack::Info, "Reference plays, but is not saved",
                   "Keep this project open. Use Retry save on the reference warning before closing.");
    else if (adopted)
        pushToast (shell::ToastStack::Info, "Nothing of yours to import",
                   "The session had no takes of yours. Its collaborator lanes were copied here." + reconnectNote);
    else
        pushToast (shell::ToastStack::Info, "Session cache unavailable",
                   reconnecting > 0 ? "That cache folder was not found, but the session reconnected."
                                    : "That cache folder was not found; opening a fresh invite for the session.");
    // Nobody was re-dialled: the session goes on through a new invite, as the resumed session does.
    if (reconnecting == 0)
        openInviteForHosting();
    // Reached on every outcome, because adopting or reconnecting may have changed the rows and
    // lanes even when nothing was imported.
    refreshRecentSessionRows();
    refreshLaneFacts (nullptr);
}

void PluginEditor::keepEarlierTakesAsReference()
{
    // The empty set names no takes to hold back on the own lane, unlike the session path above,
    // which passes the keys the project already had.
    const auto outcome = processor.importSelfLaneAsReferenceWithOutcome ({});
    if (outcome.message.isNotEmpty())
        pushToast (shell::ToastStack::Info, "Reference not opened", outcome.message);
    else if (outcome.imported && outcome.markerSaved)
        pushToast (shell::ToastStack::Info, "Kept as a reference",
                   "Your earlier takes play as a reference. Recording here goes to a new lane.");
    else if (! outcome.imported)
        pushToast (shell::ToastStack::Info, "Nothing to keep", "There were no earlier takes on your lane.");
    // Imported but not saved: the editor's unsaved-reference warning tells it.
}
} // namespace kestrove::rewrite
