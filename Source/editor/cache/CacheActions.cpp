// The Cache tab's actions: the reset of this project's cache with its question and its undo, emptying the
// trash, moving the cache to another folder or back to the default one, revealing it, and the trash count
// that runs when the dialog opens. Each reaches the running instance through its project cache and chunk
// stores, then refreshes the dialog; the outcome of a reset or an undo is a toast.

#include "editor/PluginEditor.h"
#include "engine/foundation/CrashReporter.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/Environment.h"
#include "plugin/PluginProcessor.h"
#include "projectcache/CacheReset.h"

namespace kestrove::rewrite
{
namespace
{
using Toast = shell::ToastStack;

// Exactly one takes the singular: 0 gives "0 takes", 1 gives "1 take" and 2 gives "2 takes".
juce::String takesText (int count)
{
    return juce::String (count) + (count == 1 ? " take" : " takes");
}

// One line per lane holding takes, as the reset question lists them; the own lane first.
juce::String resetPreviewList (PluginProcessor& processor, int& total)
{
    juce::StringArray lanes;
    // Cleared before the visit, so whatever the caller left in total stays out of the sum.
    total = 0;
    processor.visitCacheUsage (
        [&] (const PluginProcessor::CacheUsageRow& row)
        {
            // The 64-bit count is clamped before it is narrowed; a plain cast of a larger value
            // could turn negative and drop the lane from the list.
            const int takes = (int) juce::jlimit<std::int64_t> (0, INT32_MAX, row.entryCount);
            if (takes <= 0)
                return;
            // Lanes without takes have returned above, so total stays 0 exactly when the list is
            // empty. confirmResetCache relies on that to skip its question.
            total += takes;
            // The name the peer gave, not the "Peer N" the lanes fall back to.
            juce::String name;
            if (row.slot > 0)
                processor.getPeerSlots().withSlot (row.slot, [&name] (engine::PeerSlot& peer)
                                                   { name = peer.displayName.trim(); });
            // A row with slot 0 and 3 takes reads "You (3 takes)"; slot 2 with a blank name and 1
            // take reads "an unnamed collaborator (1 take)".
            const auto who = row.slot <= 0       ? juce::String ("You")
                             : name.isNotEmpty() ? name
                                                 : juce::String ("an unnamed collaborator");
            lanes.add (who + " (" + takesText (takes) + ")");
        });
    return lanes.joinIntoString (", ");
}
} // namespace

void PluginEditor::wireCacheActions()
{
    // The tab is dereferenced at once, so the settings dialog must have built it before this runs.
    auto& tab = *settingsDialog.cacheTab;
    tab.onResetCache = [this] { confirmResetCache(); };
    tab.onUndoReset = [this] { restoreLastCacheReset(); };
    tab.onEmptyTrash = [this] { confirmEmptyCacheTrash(); };
    tab.onChangeFolder = [this] { chooseCacheFolder(); };
    tab.onUseDefaultFolder = [this] { useDefaultCacheFolder(); };
    tab.onOpenFolder = [this] { revealCacheFolder(); };
    // The result of the save is not read here: refreshReferenceSaveNotice asks the processor again
    // and takes the toast down or puts one up accordingly.
    tab.onRetryReferenceSave = [this]
    {
        processor.saveImportedReferenceLanes();
        refreshReferenceSaveNotice();
        refreshSettingsDialog();
    };
}

// Asks an OK or Cancel question and hands the callback true for OK. The call may return long
// before the answer, so callers put what follows into the callback and not after the call.
void PluginEditor::askConfirmation (const juce::String& title, const juce::String& message,
                                    std::function<void (bool)> answered)
{
    // The answer may come after the window closed: it then reaches nobody.
    juce::Component::SafePointer<PluginEditor> self (this);
    auto guarded = [self, answered = std::move (answered)] (bool ok)
    {
        if (self != nullptr && answered)
            answered (ok);
    };
    // If set, confirmSeam receives the question and the answer callback in place of the message
    // box. guarded is moved into it, so this branch has to return before the box below would use
    // it.
    if (confirmSeam)
    {
        confirmSeam (title, message, std::move (guarded));
        return;
    }
    // With a callback the box returns at once and reports 1 for OK and 0 for Cancel. Cancel
    // therefore reaches the callback too, as false, and confirmResetCache needs that to clear its
    // flag.
    juce::AlertWindow::showOkCancelBox (
        juce::MessageBoxIconType::WarningIcon, title, message, "OK", "Cancel", this,
        juce::ModalCallbackFunction::create ([guarded] (int result) { guarded (result == 1); }));
}

void PluginEditor::confirmResetCache()
{
    // A second request while the question is open is dropped, so two confirmed answers cannot
    // start two resets.
    if (resetConfirmOpen)
        return;
    int total = 0;
    const auto list = resetPreviewList (processor, total);
    if (total <= 0)
    {
        pushToast (Toast::Info, "Nothing to reset",
                   "Nothing is cached for this project yet, so there is nothing to reset.");
        return;
    }
    // Set before the question is asked, because confirmSeam may answer within the call. Set
    // afterwards, it would overwrite the false from the answer and block later resets.
    resetConfirmOpen = true;
    const auto message =
        "This removes every take cached for this project: " + list +
        ".\n\nAudio a collaborator sent you cannot be fetched again unless they are online and still have it, so "
        "anything from someone who has gone offline is lost. Files shared in this project also go.\n\nThe takes "
        "are moved to a trash folder inside this project's cache folder, so you can put them back until you empty "
        "it or reset the cache again.";
    askConfirmation ("Delete this project's cached audio?", message,
                     [this] (bool ok)
                     {
                         // Cleared for Cancel as well as for OK; otherwise one cancelled question
                         // would be the last one this window asks.
                         resetConfirmOpen = false;
                         if (ok)
                             applyResetCache();
                     });
}

void PluginEditor::applyResetCache()
{
    auto& cache = processor.getProjectCache();
    CacheResetOutcome outcome;
    // An emptying confirmed while a count of the trash was running starts on a later pass and deletes whatever the
    // trash holds by then: the takes this reset would move there among them.
    if (emptyTrashPending)
        outcome.error = trashStillBeingEmptiedText;
    else
        outcome = resetProjectCache (cache, processor.getOwnStore(), processor.getPeerSlots());
    // Slot 0, the own lane, is not part of this loop, and a slot whose peer still has a display
    // name keeps its solo and mute. After a failed reset nothing is cleared.
    if (outcome.ok)
        // Lanes of peers nobody names any more lose their solo and mute with their takes.
        for (std::uint32_t slot = 1; slot <= (std::uint32_t) PeerSlotTable::slotCount; ++slot)
            if (processor.getPeerDisplayName (slot).isEmpty())
                processor.clearPeerSoloMute (slot);
    refreshSettingsIfOpen();

    Toast::Spec spec;
    spec.sticky = true;
    // Set for both outcomes; the failure branch takes it away again when there is nothing to put
    // back.
    spec.onAction = [this] { restoreLastCacheReset(); };
    if (outcome.ok)
    {
        spec.kind = Toast::Warning;
        spec.title = "Cache reset";
        spec.body = outcome.takes < 1 ? juce::String ("The cache for this project is empty.")
                                      : takesText (outcome.takes) +
                                            " moved to the trash folder in this project's cache. Undo puts them back.";
        spec.actionLabel = "Undo";
    }
    else
    {
        spec.kind = Toast::Error;
        spec.title = "Cache not reset";
        spec.body = (outcome.error.isNotEmpty() ? outcome.error : juce::String ("The cache could not be reset.")) +
                    " Nothing was deleted. Open folder shows where the cache lives.";
        // A failed reset can still find takes in the trash, for example from an earlier reset.
        // Undo is offered for those; without them the toast gets neither a label nor an action.
        if (cache.getTrashStats().hasTrashedTakes)
            spec.actionLabel = "Undo";
        else
            spec.onAction = nullptr;
    }
    showToast (spec);
    // Raises the toasts above their sibling components; false leaves the keyboard focus where it
    // is.
    toasts.toFront (false);
}

void PluginEditor::restoreLastCacheReset()
{
    // The namespace is spelled out because this method has the same name: unqualified, the call
    // would find the member, which takes no arguments, instead of the free function.
    const auto outcome =
        rewrite::restoreLastCacheReset (processor.getProjectCache(), processor.getOwnStore(), processor.getPeerSlots());
    refreshSettingsIfOpen();

    Toast::Spec spec;
    // There are three endings: success, a failure that touched no take (a plain "Nothing to
    // undo"), and a failure after some takes were restored or kept, which gets a sticky error.
    if (outcome.ok)
    {
        spec.kind = Toast::Success;
        spec.title = "Cache restored";
        if (outcome.restored < 1 && outcome.kept < 1)
            spec.body = "There was nothing left in the trash folder to put back.";
        else
        {
            // Restored 4 and kept 1 reads "4 takes restored. 1 take recorded since the reset was
            // kept as it is."; with kept 0 the second sentence is left out.
            spec.body = takesText (outcome.restored) + " restored.";
            if (outcome.kept > 0)
                spec.body << " " << takesText (outcome.kept)
                          << (outcome.kept == 1 ? " recorded since the reset was kept as it is."
                                                : " recorded since the reset were kept as they are.");
        }
    }
    else if (outcome.restored < 1 && outcome.kept < 1)
    {
        spec.kind = Toast::Info;
        spec.title = "Nothing to undo";
        spec.body = outcome.error.isNotEmpty()
                        ? outcome.error
                        : juce::String ("There is nothing left from the last reset to put back.");
    }
    else
    {
        spec.kind = Toast::Error;
        spec.sticky = true;
        spec.title = "Cache only partly restored";
        spec.body = outcome.error + " The rest is still in the trash folder inside the cache folder, so nothing has "
                                    "been lost.";
    }
    showToast (spec);
    toasts.toFront (false);
}

void PluginEditor::confirmEmptyCacheTrash()
{
    auto& cache = processor.getProjectCache();
    const auto stats = cache.getTrashStats();
    // With no takes in the trash there is nothing to confirm. The refresh brings an open dialog up
    // to date with that.
    if (! stats.hasTrashedTakes)
    {
        refreshSettingsIfOpen();
        return;
    }
    // The number is the one at the time of asking; emptyCacheTrash does not receive it and works
    // on the trash as it is then.
    const auto message = takesText (stats.trashedTakes) +
                         " from the last cache reset will be deleted for good. This cannot be undone, and audio a "
                         "collaborator sent you cannot be fetched again once they are offline.";
    askConfirmation ("Empty the trash folder?", message,
                     [this] (bool ok)
                     {
                         if (ok)
                             emptyCacheTrash();
                     });
}

void PluginEditor::emptyCacheTrash()
{
    // Cleared before the request, because the callback may set it again while the request is still
    // running. Clearing it afterwards would lose the retry.
    emptyTrashPending = false;
    // This text stays until a finished job clears it. When the request is turned away it remains
    // on show, as the emptying is still to come.
    cacheStatusText = "Emptying the trash folder...";
    refreshSettingsDialog();
    juce::Component::SafePointer<PluginEditor> self (this);
    // Tells a callback run inside the request from one run after it. It is shared because the
    // callback can outlive this function; it turns true on the last line, once runCacheTrashJob
    // has returned.
    const auto requestReturned = std::make_shared<bool> (false);
    processor.getProjectCache().runCacheTrashJob (
        true,
        [self, requestReturned] (bool deleteFailed)
        {
            if (self == nullptr)
                return;
            // Called before the request returned: another trash job (a count) was running, so nothing was deleted.
            // The pass asks again once that job is done, rather than saying "emptied" of a trash that is still there.
            if (! *requestReturned)
            {
                // checkHealthNotices finds this flag on its next pass and calls emptyCacheTrash
                // again, until a request is accepted. Meanwhile applyResetCache refuses to reset.
                self->emptyTrashPending = true;
                return;
            }
            self->cacheStatusText.clear();
            self->refreshSettingsDialog();
            if (deleteFailed)
                self->reportTrashNotEmptied();
            else
                self->pushToast (Toast::Info, "Trash folder emptied", "The takes from the last cache reset are gone.");
        });
    *requestReturned = true;
}

void PluginEditor::reportTrashNotEmptied()
{
    // The statistics were measured after the deletion stopped: what they count is what is left.
    const auto left = processor.getProjectCache().getTrashStats();
    Toast::Spec spec;
    spec.kind = Toast::Error;
    spec.sticky = true;
    spec.title = "Trash folder not emptied";
    // A deletion can fail although no take is counted as left. The text then speaks of files
    // without a number, rather than saying "0 takes".
    if (left.trashedTakes > 0)
        spec.body = takesText (left.trashedTakes) + " from the last cache reset could not be deleted and " +
                    (left.trashedTakes == 1 ? "is" : "are") + " still in the trash folder.";
    else
        spec.body = "Some files in the trash folder could not be deleted.";
    spec.body << " A file or folder in it may be read-only or in use. Open folder shows where the cache lives.";
    showToast (spec);
    toasts.toFront (false);
}

void PluginEditor::chooseCacheFolder()
{
    const auto root = processor.getProjectCache().cacheRoot();
    // The chooser is a member because launchAsync returns before the user has picked, and the
    // chooser has to live until then. A new one replaces, and so destroys, the one before.
    cacheFolderChooser = std::make_unique<juce::FileChooser> ("Choose a folder for the Tavorine cache",
                                                              root.isDirectory() ? root : juce::File());
    juce::Component::SafePointer<PluginEditor> self (this);
    cacheFolderChooser->launchAsync (juce::FileBrowserComponent::openMode |
                                         juce::FileBrowserComponent::canSelectDirectories,
                                     [self] (const juce::FileChooser& chooser)
                                     {
                                         if (self != nullptr)
                                             self->changeCacheFolderTo (chooser.getResult());
                                     });
}

void PluginEditor::changeCacheFolderTo (const juce::File& folder)
{
    // A cancelled chooser yields an empty File. It must stop here, because an empty value is how
    // useDefaultCacheFolder asks changeCacheFolder for the default folder: a cancel would move the
    // cache.
    if (folder == juce::File())
        return;
    // The call requires this count, but the message is built from problem alone.
    int notMoved = 0;
    juce::String problem;
    // A move takes every project or none: a refusal names the projects that could not move.
    if (processor.getProjectCache().changeCacheFolder (folder, notMoved, problem))
        cacheFolderMessage.clear();
    else
        cacheFolderMessage =
            problem.isNotEmpty() ? problem : juce::String ("Can't write to that folder. Cache unchanged.");
    refreshSettingsDialog();
}

void PluginEditor::useDefaultCacheFolder()
{
    auto& cache = processor.getProjectCache();
    int notMoved = 0;
    juce::String problem;
    if (cache.changeCacheFolder ({}, notMoved, problem))
        cacheFolderMessage.clear();
    else
        cacheFolderMessage =
            problem.isNotEmpty() ? problem : juce::String ("Can't write to the default folder either.");
    // Requested whether the change succeeded or not, and before the refresh.
    cache.requestCacheRootProbe (true, true);
    refreshSettingsIfOpen();
}

void PluginEditor::revealCacheFolder()
{
    const auto root = processor.getProjectCache().cacheRoot();
    // If the cache folder does not exist, its parent is shown instead; if that is missing too,
    // nothing happens.
    if (root.isDirectory())
        root.revealToUser();
    else if (root.getParentDirectory().isDirectory())
        root.getParentDirectory().revealToUser();
}

// The recurring pass for notices. The settings check is held back by persistenceGate; the others
// run on each call, so they must be cheap and must return early when nothing has changed.
void PluginEditor::checkHealthNotices (juce::uint32 t)
{
    announceCacheHealthIfPending();
    // One attempt per pass: emptyCacheTrash clears the flag first and sets it again only if the
    // request is turned away.
    if (emptyTrashPending)
        emptyCacheTrash();
    if (persistenceGate.fire (t))
        refreshSettingsPersistenceState();
    refreshReferenceSaveNotice();
}

void PluginEditor::refreshReferenceSaveNotice()
{
    // Once the marker is saved, by whichever route, the warning is taken down and flag and id
    // return to their starting values, so that a later failure warns again.
    if (! processor.isReferenceMarkerUnsaved())
    {
        if (referenceWarningToastId >= 0)
            toasts.dismiss (referenceWarningToastId);
        referenceWarningShown = false;
        referenceWarningToastId = -1;
        return;
    }
    // The flag decides, not the id. Nothing here clears it when the toast is closed by hand, so
    // the warning does not come back on the next pass.
    if (referenceWarningShown)
        return;
    Toast::Spec spec;
    spec.kind = Toast::Error;
    spec.sticky = true;
    spec.title = "Reference plays, but is not saved";
    spec.body = "Keep this project open. Its reference lanes may not return after closing. Restore a writable cache "
                "folder, then retry here or in Settings > Cache.";
    spec.actionLabel = "Retry save";
    // The toast goes with the window, so its action never outlives it.
    spec.onAction = [this] { retryReferenceSave(); };
    referenceWarningShown = true;
    referenceWarningToastId = showToast (spec);
}

void PluginEditor::retryReferenceSave()
{
    // Reset before the save. If the save fails, the next refreshReferenceSaveNotice finds the
    // marker still unsaved and raises a new toast; if it succeeds, the id of -1 leaves it nothing
    // to dismiss.
    referenceWarningShown = false;
    referenceWarningToastId = -1;
    if (processor.saveImportedReferenceLanes())
        pushToast (Toast::Info, "Reference saved", "The reference lanes will return when this project is reopened.");
    refreshSettingsIfOpen();
}

void PluginEditor::announceCacheHealthIfPending()
{
    // Asked on each pass. No flag in this class holds back a second toast, so each true answer
    // raises a new sticky one.
    if (! processor.getProjectCache().takeHealthAnnouncement())
        return;
    Toast::Spec spec;
    spec.kind = Toast::Warning;
    spec.sticky = true;
    spec.title = "Cache folder unavailable";
    spec.body = "New audio is being kept in memory and is not being saved. Open Settings and pick a folder that "
                "works - what is already in memory is written there as soon as you do.";
    spec.actionLabel = "Open settings";
    spec.onAction = [this] { setSettingsOpen (true); };
    showToast (spec);
    toasts.toFront (false);
}

void PluginEditor::refreshSettingsPersistenceState()
{
    const bool saved = engine::settingsFile().isPersisted();
    refreshSettingsIfOpen();
    // Warns on the change from saved to unsaved, not on the state. Starting from saved, the
    // readings unsaved, unsaved, saved, unsaved give two toasts, at the first and the last.
    if (! saved && settingsWereSaved)
    {
        Toast::Spec spec;
        spec.kind = Toast::Warning;
        spec.sticky = true;
        spec.title = "Settings are not being saved";
        spec.body = "Your preferences will be lost when this project closes. Settings shows where the settings file "
                    "is and can try the save again.";
        spec.actionLabel = "Open settings";
        spec.onAction = [this] { setSettingsOpen (true); };
        showToast (spec);
        toasts.toFront (false);
    }
    // Stored last, because the comparison above needs the reading of the previous check.
    settingsWereSaved = saved;
}
} // namespace kestrove::rewrite
