// The reference lanes' side of the processor: the reference worker's configuration and hooks (they run on its
// thread and drop their work once the reference generation moved on), the reference steps of preparation and
// teardown, the reference part of the cloud snapshot, and the editor's reference controls.

#include "plugin/PluginProcessor.h"

#include "engine/cloud/CloudIdentifiers.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/WorkerStop.h"

#include <algorithm>

namespace kestrove::rewrite
{

namespace
{
constexpr const char* referenceCloudSyncStopName = "CloudSyncWorker";
// Stands in for a project id when the personal library is open, so the library's folder, scope
// checks and saved choices are keyed by this word and not by a project.
constexpr const char* personalScope = "library";
constexpr const char* referenceLegacySession = "reference";
// Limits for choices read back from a saved project. A lane or range name may be up to 512
// characters, and a chosen digest must be exactly 64 long; an entry outside these limits is left
// out while the others still apply.
constexpr int maxChoiceNameChars = 512;
constexpr int choiceDigestChars = 64;
} // namespace

//==============================================================================================================
// Configuration.

void PluginProcessor::configureReferenceSync()
{
    // Points the reference worker and library at whatever the binding currently has open. The
    // steps depend on order: empty the worker's config, set the account, switch the folder, apply
    // held choices, install hooks, and only then hand over the real config. The command lock is
    // held throughout, so the editor's controls, which take it too, cannot act on a half-switched
    // library.
    const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);
    const auto view = cloudBinding.referenceView();

    engine::CloudConfig config;
    bool ready = false;
    bool writes = false;
    juce::String account;
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        // All three are needed: an open reference, placement support, and an answer from the cloud
        // about the account. If one is missing, the worker gets no usable config below.
        ready = view.open && cloudState.placementsV2 && cloudAccountKnown;
        config = cloudConfig;
        config.placements = cloudState.placementsV2;
        account = cloudState.accountId;
        writes = cloudState.placementWrites;
    }
    config.legacySessionId = referenceLegacySession;
    config.projectId = view.personal ? juce::String (personalScope) : view.project;
    config.epochId = {};
    config.libraryMode = view.personal;
    config.accountId = account;
    // Uploads and placement writes stay off in the worker's config even if the account may write.
    // That permission goes to the library instead, through setAccount.
    config.uploads = false;
    config.placementWrites = false;
    const bool automatic = view.autoOpened && ! view.personal;

    // A project this computer stopped syncing is never opened as a reference.
    if (ready && ! view.personal)
        ready = isCloudProjectSyncedHere (config.projectId);

    // Until the cloud has answered for the signed-in account (offline, or still asking), the recordings this
    // DAW project saved choices for play from this computer's folder; the worker stays idle meanwhile.
    juce::String offlineAccount;
    // Only an unknown account leads to the offline path. If the account is known but the project
    // is not synced here, offlineAccount stays empty and no held choices are applied.
    if (! ready && view.open && ! accountKnownNow() && config.bearer.isNotEmpty())
    {
        offlineAccount = savedChoicesAccount (view.heldChoices, config.projectId);
        // The held choices are spent once applied, and a DAW prepares the audio after restoring the project: the
        // account whose folder they opened stays the library's until the cloud answers.
        if (offlineAccount.isEmpty())
        {
            // The library's current account is reused only if it has this same scope and its index
            // was loaded for that account. Otherwise the folder of another project or account
            // could be taken for this one.
            const std::lock_guard<std::mutex> lock (referenceLibrary.getMutex());
            if (referenceLibrary.scopeId == config.projectId &&
                referenceLibrary.loadedForAccount == referenceLibrary.accountId)
                offlineAccount = referenceLibrary.accountId;
        }
    }

    // The worker is left with an empty config while account, folder and hooks change under it. The
    // real one follows further down only when ready; in the offline case the empty one stays.
    referenceSync.setConfig ({});
    // The hooks installed below carry this value. prepareReferenceLanes raises the counter, so
    // hooks from before a preparation see a mismatch and give up.
    const auto generation = referenceGeneration.load();
    referenceLibrary.setAccount (ready ? account : offlineAccount, writes);

    const auto binding = cloudBinding.binding();
    {
        const std::lock_guard<std::mutex> lock (referenceLibrary.getMutex());
        auto& library = referenceLibrary;
        // The reference gets a quarter of the cache budget, but not less than minByteBudget: a
        // cache budget of 8 GiB gives 2 GiB, unless the minimum is larger.
        library.referenceByteBudget =
            std::max<std::int64_t> (CloudReferenceLibrary::minByteBudget, projectCache.cacheBudgetBytes.load() / 4);
        const auto folder =
            CloudReferenceLibrary::folderFor (projectCache.cacheRoot(), library.accountId, config.projectId);
        library.scopeEpochId = {};
        // The folder depends on the account as well as the project, so both are compared: a new
        // account on the same project also switches. A repeated call with nothing new keeps what
        // is loaded.
        if (library.scopeId != config.projectId || library.referenceFolder != folder)
            library.switchFolder (folder, config.projectId);
        // The counter moves only on a real difference here and in the binding check below, so
        // configuring again with the same view does not register as a change.
        if (library.automaticRestore != automatic)
        {
            library.automaticRestore = automatic;
            library.changeCounter.fetch_add (1);
        }
        if (library.sessionBindingProject != binding.boundProjectId || library.sessionBindingEpoch != binding.epochId)
        {
            library.sessionBindingProject = binding.boundProjectId;
            library.sessionBindingEpoch = binding.epochId;
            library.changeCounter.fetch_add (1);
        }
    }
    // This has to follow the folder switch, because choices are refused unless the library's
    // account and scope already match them. It must also stay outside the block above, since it
    // locks the same non-recursive mutex itself.
    if (ready || offlineAccount.isNotEmpty())
        applyHeldReferenceChoices (view.heldChoices);

    installReferenceHooks (generation, ready ? account : offlineAccount);

    // The reference worker only reads: its upload path never runs.
    referenceSync.syncWanted.store (false);
    referenceSync.cloudCaptureConsent.store (false);
    referenceSync.notify();
    if (ready)
    {
        referenceSync.setConfig (config);
        referenceSync.requestPass();
    }
    {
        // The hold flag is tested and the thread started under one mutex, the one
        // holdReferenceSync takes. Once a hold is set, no start can slip in from here. The thread
        // is started even when not ready; it then runs with the empty config.
        const std::lock_guard<std::mutex> runLock (cloudWorkerRunMutex);
        if (! referenceSyncHeld && ! cloudShuttingDown.load() && ! engineStopped.load() &&
            ! referenceSync.isThreadRunning())
            referenceSync.startThread();
    }

    // While the reference plays the bound project's recordings, the session worker leaves them to it, so the
    // same takes never arrive twice.
    const bool cover = ready && ! view.personal && binding.boundProjectId.isNotEmpty() &&
                       binding.boundProjectId == view.project && isCloudProjectSyncedHere (binding.boundProjectId);
    // Taken over only while the reference is ready on the very project this session is bound to.
    // With project P open as reference and P bound, cover is true; with the personal library or
    // another project open it is false, and the session worker gets its recordings back. The
    // config is set again only if the flag differs.
    auto sessionConfig = cloudSync.getConfig();
    if (sessionConfig.referenceDelivery != cover)
    {
        sessionConfig.referenceDelivery = cover;
        cloudSync.setConfig (sessionConfig);
    }
}

bool PluginProcessor::accountKnownNow() const
{
    const std::lock_guard<std::mutex> lock (cloudStateMutex);
    return cloudAccountKnown;
}

juce::String PluginProcessor::savedChoicesAccount (const juce::String& choices, const juce::String& scope)
{
    // Size and nesting depth are checked before parsing, so oversized or very deep text does not
    // reach the JSON parser. The size is counted in UTF-8 bytes, which for non-ASCII names is more
    // than the number of characters.
    if (choices.isEmpty() || choices.getNumBytesAsUTF8() > (std::size_t) CloudProjectBinding::maxChoicesChars ||
        ! engine::jsonDepthWithin (choices, CloudReferenceLibrary::maxIndexDepth))
        return {};
    const auto saved = juce::JSON::parse (choices);
    const auto accountId = saved["accountId"].toString();
    // Choices saved for another scope yield no account, so they cannot open a folder for this one.
    // Text that fails to parse ends here too, because it gives no object.
    if (! saved.isObject() || saved["projectId"].toString() != scope || ! engine::isCanonicalAccountId (accountId))
        return {};
    return accountId;
}

void PluginProcessor::applyHeldReferenceChoices (const juce::String& choices)
{
    if (choices.isEmpty() || choices.getNumBytesAsUTF8() > (std::size_t) CloudProjectBinding::maxChoicesChars ||
        ! engine::jsonDepthWithin (choices, CloudReferenceLibrary::maxIndexDepth))
        return;
    const auto saved = juce::JSON::parse (choices);
    if (! saved.isObject())
        return;

    // Both locks are held to the end, state before library. Code that needs both must take them in
    // this order, or two threads could wait on each other forever.
    const std::lock_guard<std::mutex> stateLock (cloudStateMutex);
    const std::lock_guard<std::mutex> lock (referenceLibrary.getMutex());
    auto& library = referenceLibrary;
    // The existing choices are wiped below, so every mismatch has to be caught before that point.
    // The index must be loaded, and both the account and the project in the text must be the
    // library's own.
    if (library.accountId.isEmpty() || library.loadedForAccount != library.accountId ||
        saved["accountId"].toString() != library.accountId || saved["projectId"].toString() != library.scopeId)
        return;

    if (saved["automaticRestore"].isBool())
        library.automaticRestore = (bool) saved["automaticRestore"];
    library.changeCounter.fetch_add (1);
    // The held choices replace the local ones as a whole, so marks for single changed keys are
    // dropped: they refer to maps that are about to be emptied.
    library.replaceLocalChoices = true;
    library.dirtyAudible.clear();
    library.dirtyLocalSelections.clear();
    library.dirtyLocalMix.clear();
    library.indexSavePending = true;
    library.localMix = CloudReferenceLibrary::parseLocalMix (saved["localMix"]);
    // A missing or malformed section leaves its map empty and does not keep the former values.
    // automaticRestore differs: it keeps its value unless the text holds a real boolean.
    library.audibleLanes.clear();
    if (auto* audible = saved["audible"].getDynamicObject())
        for (const auto& property : audible->getProperties())
            if (property.name.toString().length() <= maxChoiceNameChars && property.value.isBool())
                library.audibleLanes[property.name.toString()] = (bool) property.value;
    library.localSelections.clear();
    if (auto* selections = saved["localSelections"].getDynamicObject())
        for (const auto& property : selections->getProperties())
            if (property.name.toString().length() <= maxChoiceNameChars && property.value.isString() &&
                property.value.toString().length() == choiceDigestChars)
                library.localSelections[property.name.toString()] = property.value.toString();
    // Lanes already playing take over the restored mix at once; without this they would keep their
    // former gain and mute.
    for (auto& [laneId, node] : library.liveLanes)
        library.applyLaneMix (laneId, *node->mixer);
    library.lanesChanged = true;
    // The held text is given up only after the index was saved with the choices in it. After a
    // failed save it stays in the binding, and the next configuration applies it again.
    if (library.saveIndex())
        cloudBinding.setReferenceChoices ({});
}

void PluginProcessor::installReferenceHooks (std::uint64_t generation, const juce::String& boundAccount)
{
    // The generation is captured by value and compared with the live counter on each call, so a
    // hook can tell by itself that it is outdated.
    const auto current = [this, generation] { return referenceGeneration.load() == generation; };

    referenceSync.setUploadHooks ({},
                                  [this, current, boundAccount]
                                  {
                                      referenceLibrary.runMaintenancePass (juce::Time::currentTimeMillis());
                                      // The generation is checked after the maintenance pass
                                      // because it may move while that pass runs. The request flag
                                      // is then taken with an exchange, so one request leads to
                                      // one pass.
                                      if (! current())
                                          return;
                                      if (referenceLibrary.passRequested.exchange (false))
                                          referenceSync.requestPass();
                                      updatePinnedReferenceLane (boundAccount);
                                  });

    referenceSync.renewCancelToken();
    referenceSync.setReferenceDownloadHooks (
        [this, current] (engine::Chunk&& chunk, const juce::String& scope, const engine::CloudChunkEntry& row,
                         const engine::CloudSyncWorker::CancelToken& token)
        { return current() ? referenceLibrary.receiveResult (std::move (chunk), scope, row, token) : 2; },
        [this, current] (const juce::String& scope, const engine::CloudChunkEntry& row)
        {
            if (! current())
                return false;
            const std::lock_guard<std::mutex> lock (referenceLibrary.getMutex());
            auto& library = referenceLibrary;
            if (scope != library.scopeId)
                return false;
            const auto digest = CloudReferenceLibrary::recordingDigest (row);
            // Suppressed and evicted recordings get the same answer as one whose audio is verified
            // here. An evicted recording gets past this line again once its digest leaves
            // evictedKeys, which happens when its lane is switched on or its take is selected.
            if (library.suppressedKeys.count (digest) != 0 || library.evictedKeys.count (digest) != 0)
                return true;
            return library.hasVerifiedAudio (row);
        });

    referenceSync.renewCancelToken();
    referenceSync.setReferenceIndexHook (
        [this, current] (const juce::String& scope, const std::vector<engine::CloudChunkEntry>& rows,
                         const engine::CloudSyncWorker::CancelToken& token)
        {
            // A null token counts as not cancelled. The scope and row checks below come before the
            // first merge, so a refused page leaves the entries as they were. The token is read
            // again after the save, so a pass cancelled in between reports failure even though its
            // rows are already merged.
            if (! current() || (token != nullptr && ! token->load()))
                return false;
            const std::lock_guard<std::mutex> lock (referenceLibrary.getMutex());
            auto& library = referenceLibrary;
            if (scope != library.scopeId || library.scopeId.isEmpty())
                return false;
            // One row this version cannot place rejects the whole page: a partial index is never kept.
            if (! std::all_of (rows.begin(), rows.end(), [] (const auto& row) { return row.isValidPlacement(); }))
                return false;
            for (const auto& row : rows)
                library.mergeEntry (row, true);
            if (! library.saveIndex() || (token != nullptr && ! token->load()))
                return false;
            library.lanesChanged = true;
            return true;
        });

    // The transports give up as soon as the worker is asked to stop or the instance shuts down.
    const auto cancel = [this] { return referenceSync.threadShouldExit() || cloudShuttingDown.load(); };
    referenceSync.setTransports (engine::CloudHttpTransport::makeWorkerTransport (cancel), {},
                                 engine::CloudHttpTransport::makeGetTransport (cancel));
}

void PluginProcessor::updatePinnedReferenceLane (const juce::String& boundAccount)
{
    // Reached from the worker's hook. The account is the one the hooks were installed for and is
    // copied into the confirmation check, so a later account change does not alter what this
    // source confirms.
    CloudReferenceLibrary::PinSource source;
    source.accountId = boundAccount;
    source.projectId = getCloudProjectId();
    source.deviceEpochId = cloudBinding.binding().epochId;
    source.receiveMixer = &ownLaneMixer;
    source.isConfirmed = [this, boundAccount] (const engine::Chunk& chunk)
    { return captureInventory.isConfirmedFor (chunk, boundAccount); };
    source.ownershipGeneration = [this] { return captureInventory.ownershipGeneration(); };
    referenceLibrary.updatePinnedLane (source);
}

juce::String PluginProcessor::referenceChoicesJson()
{
    const std::lock_guard<std::mutex> lock (referenceLibrary.getMutex());
    const auto& library = referenceLibrary;
    // Writes nothing while the index in memory belongs to another account; otherwise one account's
    // choices would be saved under another's id. The keys written below are the ones
    // applyHeldReferenceChoices reads, so the two must change together.
    if (library.accountId.isEmpty() || library.scopeId.isEmpty() || library.loadedForAccount != library.accountId)
        return {};

    const auto toObject = [] (const auto& values)
    {
        // The object is reference counted and the var returned below takes it over, so nothing
        // deletes it here. An empty map becomes an empty object, which on restore clears that
        // group of choices.
        auto* object = new juce::DynamicObject();
        for (const auto& [key, value] : values)
            object->setProperty (key, juce::var (value));
        return juce::var (object);
    };
    auto* root = new juce::DynamicObject();
    root->setProperty ("accountId", library.accountId);
    root->setProperty ("projectId", library.scopeId);
    root->setProperty ("automaticRestore", library.automaticRestore);
    root->setProperty ("audible", toObject (library.audibleLanes));
    root->setProperty ("localSelections", toObject (library.localSelections));
    root->setProperty ("localMix", toObject (library.localMix));
    return juce::JSON::toString (juce::var (root), true);
}

//==============================================================================================================
// Preparation and teardown.

void PluginProcessor::holdReferenceSync (bool held)
{
    // Sets the flag only; a running worker goes on until the caller stops it. Callers therefore
    // hold first and stop second, or a configuration on another thread could start the worker
    // again in between.
    const std::lock_guard<std::mutex> runLock (cloudWorkerRunMutex);
    referenceSyncHeld = held;
}

// Rebuilds the reference side for a new rate: hold and stop the worker, clear the lanes, set the
// rate, raise the generation, release the hold, configure. The worker is stopped first because its
// hooks write to the library being cleared.
void PluginProcessor::prepareReferenceLanes (double sampleRate)
{
    holdReferenceSync (true);
    engine::stopWorkerThreadLong (referenceSync, referenceCloudSyncStopName);
    referenceLibrary.setCrossfadeMs (getSettingsMirror().crossfadeMs);
    // The lanes are built again for the new rate; the old list is freed once the callback acknowledged the new.
    referenceLibrary.clear();
    referenceLibrary.setSampleRate (sampleRate);
    // Raised while the worker is stopped and before configureReferenceSync reads it, so the new
    // hooks carry the new value and replies to requests made earlier are dropped.
    referenceGeneration.fetch_add (1);
    engine::logToDiagnostics ("PROC[" + instanceLogTag() +
                              "] prepareToPlay: reference sync stopped, reference lanes reset for " +
                              juce::String (sampleRate, 1) + " Hz");
    // The hold has to end before the configuration, which starts no thread while it is set.
    holdReferenceSync (false);
    configureReferenceSync();
    engine::logToDiagnostics ("PROC[" + instanceLogTag() + "] prepareToPlay: reference sync configured (running=" +
                              juce::String (referenceSync.isThreadRunning() ? 1 : 0) + ")");
}

// Stops the worker before clearing the library, because its hooks could otherwise put rows back. A
// later prepareReferenceLanes lifts the hold.
void PluginProcessor::stopReferenceSync()
{
    // Held until the next preparation: a message-thread reconfiguration during teardown starts nothing.
    holdReferenceSync (true);
    engine::stopWorkerThreadLong (referenceSync, referenceCloudSyncStopName);
    referenceLibrary.clear();
    engine::logToDiagnostics ("PROC[" + instanceLogTag() +
                              "] teardown: referenceSync stopped, reference lanes cleared");
}

//==============================================================================================================
// The snapshot's reference part.

CloudSnapshot::ReferencePart PluginProcessor::buildReferencePart()
{
    // Nothing is locked here, although the other methods guard these maps with the library's
    // mutex, so holding it is the caller's job.
    auto& library = referenceLibrary;
    CloudSnapshot::ReferencePart part;
    part.statusText = library.statusText;
    for (const auto& lane : library.listLanes())
    {
        CloudSnapshot::ReferenceLane row;
        row.laneId = lane.laneId;
        row.contributorKey = lane.accountId;
        row.streamType = lane.streamType;
        row.unknownContributor = lane.hasUploadAuthority;
        row.sharedTakeAllowed = lane.canChooseTake;
        row.audible = library.isLaneAudible (lane.laneId);
        row.gain = lane.gain;
        row.muted = lane.muted;
        row.timelineBeats = lane.timelineBeats;
        row.takes = lane.takes;
        part.referenceLanes.push_back (row);
    }
    // A negative size counts as zero. Cast directly to an unsigned type it would become a huge
    // number: sizes of 1000 and -1 add up to 1000.
    for (const auto& [digest, file] : library.verifiedFiles)
        part.referenceBytes += (std::uint64_t) std::max<std::int64_t> (0, file.sizeBytes);
    // The three flags are joined with "or" across the live lanes, so a single lane that is still
    // loading marks the whole part as loading. A lane without a mixer adds nothing.
    for (const auto& [laneId, node] : library.liveLanes)
        if (node->mixer != nullptr)
        {
            part.loading = part.loading || node->mixer->windowMiss.load();
            part.blockExceedsWindow = part.blockExceedsWindow || node->mixer->blockTooLarge.load();
            part.loopBoundaryNotReady = part.loopBoundaryNotReady || node->mixer->loopPendingThisBlock.load();
        }
    part.libraryCounters = { (std::int32_t) library.entries.size(), (std::int32_t) library.liveLanes.size(),
                             (std::int32_t) library.rangesNeedingChoice.size() };
    return part;
}

//==============================================================================================================
// The editor's reference controls.

void PluginProcessor::setCloudReferenceAudible (const juce::String& laneId, bool audible)
{
    // Held from the view check to the last change. configureReferenceSync takes the same lock, so
    // it cannot switch the library to another project in between.
    const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);
    if (! cloudBinding.referenceView().open)
        return;

    const std::lock_guard<std::mutex> lock (referenceLibrary.getMutex());
    auto& library = referenceLibrary;
    const auto lanes = library.listLanes();
    if (std::none_of (lanes.begin(), lanes.end(), [&laneId] (const auto& lane) { return lane.laneId == laneId; }))
        return;
    // The limit applies only to switching on a lane that is not live yet. At the limit, a live
    // lane can still be switched on or off, while a new one changes nothing but the status text.
    if (audible && library.liveLanes.count (laneId) == 0 &&
        (int) library.liveLanes.size() >= CloudReferenceLibrary::maxLiveLanes)
    {
        library.statusText = CloudReferenceLibrary::Texts::tooManyAudible;
        return;
    }

    library.changeCounter.fetch_add (1);
    library.audibleLanes[laneId] = audible;
    library.dirtyAudible.insert (laneId);
    library.indexSavePending = true;
    if (audible)
    {
        // Switching a lane on also calls back its evicted recordings. The lane is compared before
        // the erase, and that order matters: reversed, the condition would remove other lanes'
        // keys as well. The pass is only flagged here; the worker's maintenance hook turns the
        // flag into a request.
        for (const auto& [digest, row] : library.entries)
            if (library.laneIdentity (row) == laneId && library.evictedKeys.erase (digest) != 0)
            {
                library.restoredKeys.insert (digest);
                library.passRequested.store (true);
            }
    }
    library.lanesChanged = true;
    library.saveIndex();
}

// Stores one control value and returns true only if it was accepted. The caller passes the account
// and state generation it was working with, so a control meant for an earlier state is refused.
bool PluginProcessor::applyCloudReferenceControl (const juce::String& boundAccount, std::uint64_t generation,
                                                  const juce::String& key, engine::CloudReferenceControl control,
                                                  const juce::var& value)
{
    // The controls belong to an open window; a late call from a closed one changes nothing.
    if (getActiveEditor() == nullptr)
        return false;
    const auto snapshot = getCloudSnapshot();
    if (! snapshot->referenceOpen || snapshot->accountId != boundAccount || snapshot->stateGeneration != generation)
        return false;

    // The snapshot was read before this lock was taken, so the view is checked once more now that
    // it can no longer be reconfigured.
    const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);
    if (! cloudBinding.referenceView().open)
        return false;
    const std::lock_guard<std::mutex> lock (referenceLibrary.getMutex());
    auto& library = referenceLibrary;
    if (library.accountId.isEmpty() || library.accountId != library.loadedForAccount)
        return false;

    // The key means two things: for offset and hidden it is a recording's digest, for the other
    // controls a lane's identity. The storage path is built to match, from the take key or from
    // the lane, plus the control's suffix.
    const bool takeControl =
        control == engine::CloudReferenceControl::offset || control == engine::CloudReferenceControl::hidden;
    const auto audioType = engine::streamTypeByte (engine::StreamType::audio);
    juce::String path, laneId;
    if (takeControl)
    {
        // A take's value is checked against its own start and end ticks, so the same value may be
        // valid for one take and refused for another. Entries that are not audio are turned away.
        const auto row = library.entries.find (key);
        if (row == library.entries.end() || row->second.key.streamType != audioType ||
            ! CloudReferenceLibrary::isControlValueValid (control, value, row->second.key.tickStart,
                                                          row->second.key.tickEnd))
            return false;
        laneId = library.laneIdentity (row->second);
        path = library.takeKey (row->second) + CloudReferenceLibrary::controlSuffix (control);
    }
    else
    {
        // A lane has no record of its own here; it counts as known if at least one audio entry
        // resolves to it.
        const bool known = std::any_of (library.entries.begin(), library.entries.end(),
                                        [&] (const auto& entry) {
                                            return entry.second.key.streamType == audioType &&
                                                   library.laneIdentity (entry.second) == key;
                                        });
        if (! known || ! CloudReferenceLibrary::isControlValueValid (control, value))
            return false;
        laneId = key;
        path = key + CloudReferenceLibrary::controlSuffix (control);
    }
    library.storeControl (path, laneId, control, value);
    return true;
}

// Makes one take the local choice for its range on this computer. Sharing a choice with the
// project goes through setCloudTakeSelection.
void PluginProcessor::selectReferenceTake (const juce::String& digest)
{
    {
        const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);
        if (! getCloudSnapshot()->referenceOpen)
            return;
        const std::lock_guard<std::mutex> lock (referenceLibrary.getMutex());
        auto& library = referenceLibrary;
        if (library.freezeSelection)
        {
            library.statusText = CloudReferenceLibrary::Texts::freezeBlocks;
            return;
        }
        const auto row = library.entries.find (digest);
        if (row == library.entries.end())
            return;
        library.changeCounter.fetch_add (1);
        // Choices are stored by range and not by recording, so choosing a second take of the same
        // range replaces the first one.
        const auto range = library.takeKey (row->second);
        library.localSelections[range] = digest;
        library.dirtyLocalSelections.insert (range);
        library.indexSavePending = true;
        if (library.evictedKeys.erase (digest) != 0)
        {
            library.restoredKeys.insert (digest);
            library.passRequested.store (true);
        }
        library.lanesChanged = true;
        library.saveIndex();
    }
    // Runs after the block has released its locks, so the worker is not called while the library
    // is locked. The exchange also picks up a request flagged earlier by another control.
    if (referenceLibrary.passRequested.exchange (false))
        referenceSync.requestPass();
}

// Asks the cloud to make a take the project's shared choice. Nothing changes locally until the
// reply arrives; a call that fails one of the checks returns without sending anything.
void PluginProcessor::setCloudTakeSelection (const juce::String& digest, std::int64_t expectedRevision)
{
    const std::lock_guard<std::recursive_mutex> commandLock (cloudCommandMutex);
    const auto snapshot = getCloudSnapshot();
    if (! snapshot->referenceOpen || ! snapshot->placementWrites)
        return;
    // Works on a copy of the entry, so the checks and the request below do not need the library's
    // mutex.
    engine::CloudChunkEntry entry;
    if (! referenceLibrary.copyEntry (digest, entry))
        return;
    // Only the account's own take can become the project's shared choice, and only in a project synced here.
    if (snapshot->accountId.isEmpty() || entry.accountId != snapshot->accountId)
        return;
    // An entry without a project of its own is taken to belong to the project open as reference
    // when the snapshot was made.
    const auto projectId = entry.projectId.isNotEmpty() ? entry.projectId : snapshot->referenceProjectId;
    if (! isCloudProjectSyncedHere (projectId))
        return;

    auto* body = new juce::DynamicObject();
    body->setProperty ("placementVersion", 2);
    body->setProperty ("placementId", entry.placementId);
    body->setProperty ("expectedRevision", (juce::int64) expectedRevision);
    const auto generation = referenceGeneration.load();
    // A refusal (another choice was saved meanwhile) shows the runner's sentence in the cloud status.
    runCloudCommand ("POST", "/v1/projects/" + projectId + "/selection", juce::var (body),
                     [this, digest, generation] (const juce::var&)
                     {
                         // The reply may come after a new preparation. It is then dropped, and the
                         // local choice of the range stays in place.
                         if (referenceGeneration.load() != generation)
                             return;
                         {
                             const std::lock_guard<std::mutex> lock (referenceLibrary.getMutex());
                             auto& library = referenceLibrary;
                             if (library.freezeSelection)
                             {
                                 // While frozen, the local choice stays although the cloud
                                 // accepted the shared one. The pass below is still requested.
                                 library.statusText = CloudReferenceLibrary::Texts::freezeBlocks;
                             }
                             else if (const auto found = library.entries.find (digest); found != library.entries.end())
                             {
                                 // The local choice of the range gives way: the shared one comes with the next
                                 // index download.
                                 const auto range = library.takeKey (found->second);
                                 library.localSelections.erase (range);
                                 // The range is marked as changed although its entry is gone, so
                                 // that the removal itself counts as a change.
                                 library.dirtyLocalSelections.insert (range);
                                 library.indexSavePending = true;
                                 library.lanesChanged = true;
                                 library.changeCounter.fetch_add (1);
                                 library.saveIndex();
                             }
                         }
                         referenceSync.requestPass();
                     },
                     {});
}

void PluginProcessor::setReferenceFreeze (bool on)
{
    // setFreeze is called with the library's mutex already held. While the selection is frozen,
    // selectReferenceTake refuses new choices and an accepted shared choice does not remove the
    // local one.
    const std::lock_guard<std::mutex> lock (referenceLibrary.getMutex());
    referenceLibrary.setFreeze (on);
}

} // namespace kestrove::rewrite
