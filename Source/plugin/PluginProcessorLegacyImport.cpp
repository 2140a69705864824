// Older audio into cloud projects and the personal library: the import chain that asks the cloud to move this
// account's session-era uploads into a project batch by batch (for one project, or every project in turn), and
// the deletion of one of the account's own recordings from the personal library. The entry points run on the
// message thread; the answers, and the batches they start, on the library thread with the command mutex held.
// Every chain remembers the reference generation it started under and ends quietly once the view moved on.

#include "plugin/PluginProcessor.h"

#include "engine/cloud/CloudJsonValues.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/SettingsKeys.h"

namespace kestrove::rewrite
{
namespace
{
// Shown when a chain has used up its maxLegacyImportBatches requests for one project while the
// cloud still reports older audio. Nothing is lost by stopping: a new chain counts from batch 0
// again.
constexpr const char* batchLimitText = "More older audio remains to import. Open the library again to continue.";
// Shown when a reply reports remaining audio but lists no imported placement. Repeating the
// request at once could loop without progress, so the chain gives up on that project.
constexpr const char* nothingImportedText =
    "Some older audio could not be imported. Existing recordings are preserved; open the library again to retry.";

juce::var importBody()
{
    auto* body = new juce::DynamicObject();
    body->setProperty ("placementVersion", 2);
    return juce::var (body);
}

// A missing or non-integer "remaining" counts as 0, so a malformed reply ends the chain instead of
// prolonging it.
std::int64_t remainingOf (const juce::var& reply)
{
    const auto& remaining = reply["remaining"];
    return engine::isJsonInteger (remaining) ? (std::int64_t) (juce::int64) remaining : 0;
}
} // namespace

//==============================================================================================================
// Entry points.

void PluginProcessor::openLibraryView (const juce::String& projectId, bool personal)
{
    {
        // Messages left by an earlier view or chain are cleared before the new view opens. The
        // lock ends with this block, so it is not held during the calls below.
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        libraryStatusText.clear();
        cloudState.statusText.clear();
    }
    cloudBinding.openReferenceView (projectId, personal);
    // Raising the generation is what stops every chain started under the previous view: each
    // compares its remembered number with this one. Callers that start an import must therefore do
    // so after this function returns.
    referenceGeneration.fetch_add (1);
    configureReferenceSync();
}

void PluginProcessor::importLegacyAudioIntoProject (const juce::String& projectId)
{
    if (! engine::isValidCloudProjectId (projectId) || ! isCloudProjectSyncedHere (projectId))
        return;

    // Held across the nested calls below; importCloudLegacyAudio locks it again on the same
    // thread, which works only because the mutex is recursive.
    const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);
    bool placements = false, writes = false;
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        placements = cloudState.placementsV2;
        writes = cloudState.placementWrites;
    }
    // Without placementsV2 not even the view opens. With it but without placementWrites, the view
    // opens and no import starts.
    if (! placements)
        return;
    openLibraryView (projectId, false);
    if (writes)
        importCloudLegacyAudio (projectId, 0, {}, 0);
}

void PluginProcessor::importAllPersonalLegacyAudio()
{
    const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);
    bool writes = false;
    // Shared ownership lets the callback for each project carry the same snapshot of ids. Projects
    // that appear in cloudState later are not part of this run.
    auto projectIds = std::make_shared<std::vector<juce::String>>();
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        if (! cloudState.placementsV2 || ! cloudAccountKnown)
            return;
        writes = cloudState.placementWrites;
        for (const auto& project : cloudState.projects)
            if (! project.tombstoned)
                projectIds->push_back (project.projectId);
    }
    // Called after the state lock is released, because openLibraryView takes that non-recursive
    // mutex itself.
    openLibraryView ({}, true);
    // The generation is read after openLibraryView has raised it; a value read earlier would make
    // the chain stop at its first check.
    if (writes)
        importPersonalLegacyAudio (std::move (projectIds), 0, referenceGeneration.load());
}

//==============================================================================================================
// The import chain.

void PluginProcessor::importCloudLegacyAudio (const juce::String& projectId, int batchIndex,
                                              std::function<void()> onDone, std::uint64_t generation)
{
    const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);
    // 0 means "use the current generation" and is passed for a project's first batch. Later
    // batches pass on the number the first one picked up.
    if (generation == 0)
        generation = referenceGeneration.load();
    // A stale chain returns without calling onDone, so a run over several projects ends here too
    // instead of moving to the next project.
    if (generation != referenceGeneration.load())
        return;

    const auto finish = [&onDone]
    {
        if (onDone)
            onDone();
    };
    // A project that is no longer synced here is skipped, not treated as an error: onDone still
    // runs, so the remaining projects get their turn.
    if (! isCloudProjectSyncedHere (projectId))
    {
        finish();
        return;
    }
    // The state mutex is released before onDone runs: it may start the next project.
    bool writes = false;
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        writes = cloudState.placementWrites;
        if (writes && batchIndex >= maxLegacyImportBatches)
            libraryStatusText = batchLimitText;
    }
    // The index counts from 0, so with a limit of 3 the batches 0, 1 and 2 are sent and index 3
    // stops here. Either stop still runs onDone.
    if (! writes || batchIndex >= maxLegacyImportBatches)
    {
        if (batchIndex >= maxLegacyImportBatches)
            engine::logToDiagnostics ("CLOUD-LIB: legacy import stopped after " + juce::String (batchIndex) +
                                      " batches; more remains");
        finish();
        return;
    }

    runCloudCommand ("POST", "/v1/projects/" + projectId + "/import-legacy", importBody(),
                     [this, projectId, batchIndex, onDone, generation] (const juce::var& reply)
                     {
                         // The view may have changed while the request was under way. Its result
                         // is then ignored, with no status text and no next project.
                         if (referenceGeneration.load() != generation)
                             return;
                         // getArray gives null when the field is missing or not an array, which
                         // counts as nothing imported.
                         const auto* imported = reply["importedPlacementIds"].getArray();
                         const bool importedSome = imported != nullptr && ! imported->isEmpty();
                         const auto remaining = remainingOf (reply);

                         // The reference worker fetches what was imported when the open view shows it.
                         const auto view = cloudBinding.referenceView();
                         if (view.open && (view.personal || view.project == projectId))
                             referenceSync.requestPass();

                         // Progress is required as well as a remainder. Two ids with 5 remaining
                         // ask for the next batch; no ids with 5 remaining set the status text and
                         // finish; 0 remaining just finishes.
                         if (remaining > 0 && importedSome)
                         {
                             // onDone is handed on rather than run here, so it runs once, after
                             // the project's last batch.
                             importCloudLegacyAudio (projectId, batchIndex + 1, onDone, generation);
                             return;
                         }
                         if (remaining > 0)
                         {
                             const std::lock_guard<std::mutex> lock (cloudStateMutex);
                             libraryStatusText = nothingImportedText;
                         }
                         if (onDone)
                             onDone();
                     },
                     {});
}

// Handles one project and passes a callback that calls this method with index + 1, so projects are
// imported one after another, never side by side. Running past the end of the list is the normal
// finish.
void PluginProcessor::importPersonalLegacyAudio (std::shared_ptr<const std::vector<juce::String>> projectIds,
                                                 std::size_t index, std::uint64_t generation)
{
    const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);
    if (projectIds == nullptr || generation != referenceGeneration.load() || index >= projectIds->size())
        return;
    {
        // Checked afresh before every project, since the view or the write permission may have
        // changed during the previous one.
        const auto view = cloudBinding.referenceView();
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        if (! view.open || ! view.personal || ! cloudState.placementWrites)
            return;
    }
    importCloudLegacyAudio (
        (*projectIds)[index], 0,
        [this, projectIds, index, generation] { importPersonalLegacyAudio (projectIds, index + 1, generation); }, 0);
}

//==============================================================================================================
// Deleting from the personal library.

void PluginProcessor::deletePersonalAudio (const juce::String& digest)
{
    const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);
    const auto view = cloudBinding.referenceView();
    juce::String accountId;
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        if (! view.open || ! view.personal || ! cloudState.placementWrites)
            return;
        accountId = cloudState.accountId;
    }

    // Works on a copy, so the entry's fields stay usable without holding the library's mutex
    // during the request.
    engine::CloudChunkEntry entry;
    if (! referenceLibrary.copyEntry (digest, entry))
        return;
    // Only the account's own uploads can be deleted; another member's recording is never asked for.
    if (accountId.isEmpty() || entry.accountId != accountId)
        return;

    auto* body = new juce::DynamicObject();
    body->setProperty ("placementVersion", 2);
    body->setProperty ("placementIds", juce::Array<juce::var> { entry.placementId });
    // The recording is addressed by its project if it has one, otherwise by the session it was
    // uploaded in.
    if (entry.projectId.isNotEmpty())
        body->setProperty ("projectId", entry.projectId);
    else
        body->setProperty ("legacySessionId", entry.legacySessionId);

    const auto generation = referenceGeneration.load();
    runCloudCommand ("POST", "/v1/library/delete", juce::var (body),
                     [this, digest, generation, placementId = entry.placementId] (const juce::var& reply)
                     {
                         // The local index changes only if the reply lists this very placement as
                         // deleted and the view is still the same. Otherwise the recording stays
                         // as it is.
                         const auto* deleted = reply["deletedPlacementIds"].getArray();
                         if (referenceGeneration.load() != generation || deleted == nullptr ||
                             ! deleted->contains (juce::var (placementId)))
                             return;
                         {
                             const std::lock_guard<std::mutex> lock (referenceLibrary.getMutex());
                             auto& library = referenceLibrary;
                             const auto found = library.entries.find (digest);
                             // A digest already in suppressedKeys needs no index change here; only
                             // the pending removals are processed.
                             if (library.suppressedKeys.count (digest) != 0)
                             {
                                 library.processPendingRemovals();
                             }
                             else if (found != library.entries.end() && found->second.accountId == library.accountId)
                             {
                                 // Copied before the erase, which invalidates the iterator; the
                                 // copy is what a failed save puts back.
                                 const auto removed = found->second;
                                 library.deletedKeys.insert (digest);
                                 library.entries.erase (found);
                                 // The follow-up work waits for a successful save. Until then the
                                 // change exists only in memory and can be undone.
                                 if (library.saveIndex())
                                 {
                                     library.verifiedFiles.erase (digest);
                                     library.lanesChanged = true;
                                     library.processPendingRemovals();
                                 }
                                 else
                                 {
                                     // The recording stays visible and can be deleted again once the index can be
                                     // saved.
                                     if (library.suppressedKeys.count (digest) == 0)
                                     {
                                         library.deletedKeys.erase (digest);
                                         library.entries[digest] = removed;
                                     }
                                     library.rebuildCloudSelections();
                                 }
                             }
                         }
                         // Runs after the library's mutex is released, whether or not the index
                         // could be saved.
                         referenceSync.requestPass();
                     },
                     {});
}

} // namespace kestrove::rewrite
