/*
 * Builds, starts and tears down the plug-in's processor and connects its services to each other.
 * The constructor installs the callbacks, reads the settings and fixes the project's cache id;
 * startInstance, which runs only when a message manager exists, then opens the stores and launches
 * threads, timers and network services. Services reach the processor through callbacks that
 * capture it by plain pointer, so the destructor has to stop them before the members go. Started
 * instances also stand in a process-wide list, through which a change of the cache root in one of
 * them reaches the others.
 */
#include "plugin/PluginProcessor.h"

#include "engine/foundation/CrashReporter.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/Environment.h"
#include "engine/foundation/SessionCodes.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "engine/foundation/WorkerStop.h"
#include "hoststate/InstanceIdentity.h"
#include "hoststate/ProjectStateCodec.h"
#include "housekeeping/CrashReportSweep.h"
#include "plugin/ModuleEditions.h"
#include "projectcache/CacheRoot.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrove::rewrite
{

namespace
{
constexpr const char* recentSessionsFileName = "Tavorine.recentsessions.json";
constexpr const char* legacyRecentSessionsFileName = "KestroveRewrite.recentsessions.json";

/** Every instance of the host process, for the operations that reach their siblings. */
struct LiveInstances
{
    // Guards the list, and is also held for the whole walk in onCacheRootChanged, so an instance
    // cannot leave the list, and thus cannot be destroyed, while a sibling is calling into it.
    std::mutex mutex;
    std::vector<PluginProcessor*> instances;
};

LiveInstances& liveInstances()
{
    // Created on first use and never deleted, so an instance destroyed late in the process's exit
    // still finds a valid list and mutex.
    static auto* list = new LiveInstances();
    return *list;
}

void registerLiveInstance (PluginProcessor* instance)
{
    auto& live = liveInstances();
    const std::lock_guard<std::mutex> lock (live.mutex);
    live.instances.push_back (instance);
}

// Does nothing for an instance that is not listed. The destructor relies on this, because an
// instance built without a message manager was never registered.
void unregisterLiveInstance (PluginProcessor* instance)
{
    auto& live = liveInstances();
    const std::lock_guard<std::mutex> lock (live.mutex);
    live.instances.erase (std::remove (live.instances.begin(), live.instances.end(), instance), live.instances.end());
}

/** The simulated transport's tone, when the variable asks for one. */
double readSimulatedTransportHz()
{
    const auto text = engine::getEnvWithLegacyName ("TAVORINE_SIM_TRANSPORT", "KESTROVE_SIM_TRANSPORT");
    // Text that does not begin with a number reads as 0, which leaves the simulated transport off,
    // as do negative and non-finite values: "440" gives 440, "-5" gives 0.
    const double hz = text.getDoubleValue();
    return std::isfinite (hz) && hz > 0.0 ? hz : 0.0;
}
} // namespace

// Runs while the base class is still being constructed, so it must not use any member of the
// processor.
juce::AudioProcessor::BusesProperties PluginProcessor::makeBuses()
{
    return BusesProperties()
        .withInput ("Input", juce::AudioChannelSet::stereo(), true)
        .withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

//==============================================================================================================
// Construction and start-up.

PluginProcessor::PluginProcessor (bool midiCaptureEditionFlag)
    : juce::AudioProcessor (makeBuses()), midiCaptureEdition (midiCaptureEditionFlag)
{
    // The MIDI edition starts with stream type 1 and contributes at once; the audio effect starts
    // with type 0 and contributes nothing until the flag is set.
    sendStreamType.store (midiCaptureEdition ? 1 : 0);
    sendContributeEnabled.store (midiCaptureEdition);
    chunkSender.setSendPausedFlag (&sendPaused);
    projectHandle = engine::makeWordId();

    // The callbacks are in place before startInstance launches the threads and timers that may
    // call them.
    installServiceHooks();
    readSettings();
    {
        const std::lock_guard<std::mutex> lock (cacheIdMutex);
        projectCacheId = makeProjectCacheId();
    }
    // A Hub's link names its own project, as after every adoption or fork of the identity.
    setLinkHubProjectId (getProjectCacheId(), false);
    loadRecentSessions();
    simTransportHz = readSimulatedTransportHz();

    // A host object without a message thread (a scanner, a test) is built but never started.
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;

    startInstance();
}

PluginProcessor::~PluginProcessor()
{
    // Running exports start stopping before anything else goes.
    exporter.requestCancel();
    // Waits while a sibling walks the list after a change of the cache root. Once this returns, no
    // sibling can reach this instance by that path, so the teardown below can begin.
    unregisterLiveInstance (this);
    const auto tag = "PROC[" + instanceLogTag() + "] ";
    engine::logToDiagnostics (tag + "~PluginProcessor ENTER");
    // Both timers stop before the teardown, so no tick runs against services that are already
    // being taken down.
    usageReporter.getTimer().stopTimer();
    projectCache.getPruneTimer().stopTimer();

    // The track-link thread writes this instance's registry entry: it stops before the entry goes.
    engine::logToDiagnostics (tag + "~dtor: trackLink.stopThread begin (registration writer)");
    hubLink.stopTrackLink();

    // While a sibling visits this instance through the registry, the erase waits for it.
    engine::logToDiagnostics (tag + "~dtor: sessionRegistration.reset() begin (blocks on in-flight sibling visit)");
    hubLink.withdrawRegistration();
    engine::logToDiagnostics (tag + "~dtor: sessionRegistration.reset() done");

    teardownEngine();
    // Saved after the teardown, so a setting changed during it still reaches the file.
    engine::settingsFile().saveIfDirty();
    engine::logToDiagnostics (tag + "~PluginProcessor EXIT");

    // The peak thread reads the stores through its sources; it stops before any member goes.
    engine::stopWorkerThreadLong (peakCache, "WaveformPeakCache");
}

void PluginProcessor::installServiceHooks()
{
    // Start of the grace period that orphanPruneAllowed measures below.
    constructionTimeMs = juce::Time::currentTimeMillis();

    // The account credential provider's notifications: a new bearer resets the cloud side for it, and any change
    // of who is signed in (or of the account's cloud access) re-applies the cloud sync setting and readiness to the
    // session worker.
    accountCredentials.onBearerChanged = [this] (const juce::String& bearer) { handleCloudCredentials (bearer); };
    accountCredentials.onAccountChanged = [this] { applyCloudSyncEnabled(); };
    installCloudProjectHooks();

    // Every own chunk the capture finishes is recorded under the bound account; a MIDI block merges the events
    // of its earlier version only when that version was captured here under the same account.
    encoder.setChunkHook ([this] (const engine::Chunk& chunk) { captureInventory.recordCapture (chunk); });
    // The second callback receives both the key and the hash, so the answer concerns one exact
    // version of a block, not just its place in the stream.
    midiCapture.setHooks ([this] (const engine::Chunk& chunk) { captureInventory.recordCapture (chunk); },
                          [this] (const engine::Chunk::Key& key, std::uint64_t hash)
                          { return captureInventory.isRecordedHere (key, hash); });

    // Posted calls hold weak references: the master exists before any service can post.
    const juce::WeakReference<PluginProcessor> master (this);
    // Constructing the reference is its whole purpose: JUCE creates the shared pointer behind weak
    // references on first use, and that step is not guarded against two threads doing it at once.
    // deliverMessageThreadEvent makes further references on whichever thread calls it.
    juce::ignoreUnused (master);

    installHubLinkHooks();
    installChatHubLinkHooks();
    installFriendsHooks();

    // Asks for the id at every call instead of keeping a copy, so the cache follows a later change
    // of the project's identity.
    projectCache.projectCacheId = [this] { return getProjectCacheId(); };
    // A refused move of the cache names the projects it could not take as the user knows them: by their sessions.
    projectCache.projectName = [this] (const juce::String& cacheId)
    {
        // The own project is tried first, then the recent sessions. A session labelled Demo gives
        // this project ("Demo") here and just "Demo" for a row of the list; an unknown id gives an
        // empty string.
        if (cacheId == getProjectCacheId())
        {
            const auto label = getSessionLabel();
            return label.isNotEmpty() ? "this project (\"" + label + "\")" : juce::String ("this project");
        }
        for (const auto& row : copyRecentSessions())
            if (row.projectId == cacheId && row.label.isNotEmpty())
                return "\"" + row.label + "\"";
        return juce::String();
    };
    projectCache.pruneToMarkersOnAttach = [this] { return getSettingsMirror().silenceGateEnabled; };
    // A job posted this way is dropped if the processor is gone before the message thread gets to
    // it. Background jobs go to the single worker of runFileJob instead.
    projectCache.postToMessageThread = [this] (ProjectCacheStore::Job job)
    { deliverMessageThreadEvent (std::move (job)); };
    projectCache.runInBackground = [this] (ProjectCacheStore::Job job) { runFileJob (std::move (job)); };
    projectCache.peerHelloName = [this] (int slot)
    {
        // Stays empty when the callback is not run for the slot. The name is copied out, so
        // nothing refers to the peer slot afterwards.
        juce::String name;
        peerSlots.withSlot (slot, [&name] (engine::PeerSlot& peer) { name = peer.helloName; });
        return name;
    };
    // A negative slot is raised to 0 before the cast, since -1 would otherwise turn into
    // 4294967295.
    projectCache.peerDisplayName = [this] (int slot)
    { return getPeerDisplayName ((std::uint32_t) std::max (0, slot)); };
    projectCache.clearPeerSoloMute = [this] (int slot)
    { return clearPeerSoloMute ((std::uint32_t) std::max (0, slot)); };
    projectCache.onCacheRootChanged = [this]
    {
        // The list stays locked during the whole walk, so code called from here must not register
        // or unregister an instance: the mutex is not recursive and the thread would block on
        // itself.
        auto& live = liveInstances();
        const std::lock_guard<std::mutex> lock (live.mutex);
        // The ownership file, the upload context, the selection journal and the reference folder live in the
        // project folder or under the root: each instance's cloud side follows the folder it now attaches.
        followProjectFolderWithCloud();
        // This instance has already been handled above. For each sibling the cache moves first,
        // and its cloud side follows only when followCacheRoot reports true.
        for (auto* other : live.instances)
            if (other != this && other->projectCache.followCacheRoot())
                other->followProjectFolderWithCloud();
    };
    projectCache.settingsTick = [] { engine::settingsFile().reload(); };
    // Either condition is enough: a restored state allows pruning at once, and an instance whose
    // state is not restored is held back only until the grace period since its construction has
    // passed.
    projectCache.orphanPruneAllowed = [this]
    { return stateRestored.load() || juce::Time::currentTimeMillis() - constructionTimeMs >= orphanPruneGraceMs; };
    projectCache.configurePeerSlot = [this] (engine::PeerSlot& slot) { configurePeerSlotPlayback (slot); };
    projectCache.hostSampleRate = [this] { return getSampleRate(); };
    projectCache.laneCrossfadeMs = [this] { return getSettingsMirror().crossfadeMs; };
    projectCache.onProjectFolderAttached = [this] (const juce::File& folder) { restoreImportedReferenceLanes (folder); };
    projectCache.freezeEnabled = [this] { return freezeEnabled.load(); };
    projectCache.attachedFlag = &projectCacheLoaded;
    projectCache.onCacheHealthChanged = [this]
    {
        // Looked up at each call, so the listener may be set, replaced or cleared after the hooks
        // are installed.
        if (onCacheChanged)
            onCacheChanged();
    };
    projectCache.reclaimIdentityTick = [this] { tryIdentityReclaim(); };
    stateCodec.holdsOwnRecordings = [this] { return ownStore.getEntryCount() > 0; };
    projectCache.keptFileStreams = [this]
    {
        auto inUse = attachmentLedger.streamsInUse();
        spareListedFileStreams (inUse);
        return inUse;
    };

    clipEditState.onPublished = [this] (std::shared_ptr<const engine::ClipEdits> edits)
    {
        // The mutex covers both the stored edits and the mixers, so the lanes cannot change
        // between the two steps. Every mixer shares the same read-only object; an entry without a
        // mixer is passed over.
        const std::lock_guard<std::mutex> lock (importedLanes.mutex);
        importedLanes.edits = edits;
        for (auto& mixer : importedLanes.mixers)
            if (mixer != nullptr)
                mixer->setClipEdits (edits);
    };

    installExportHooks();
}

void PluginProcessor::installExportHooks()
{
    exporter.importedLaneSnapshots = [this] { return importedLaneExportSnapshots(); };
    // The ownership generation is read when a mixdown is prepared, not when the hook is installed,
    // so the export works with the current one.
    exporter.prepareReferenceMixdown = [this] (double sampleRate, const ExportService::MixdownSources& session)
    { return referenceLibrary.prepareMixdownReferences (sampleRate, session, captureInventory.ownershipGeneration()); };
}

float PluginProcessor::ownLaneExportGain() const noexcept
{
    // Mute wins over solo: a muted own lane is silent even when soloed. If some lane is soloed and
    // this one is not, the result is also 0; in the remaining cases it is the dry gain.
    if (selfMuted.load() || (anyLaneSoloed.load() && ! selfSoloed.load()))
        return 0.0f;
    return selfDryGain.load();
}

std::vector<ExportService::ImportedLaneSnapshot> PluginProcessor::importedLaneExportSnapshots()
{
    std::vector<ExportService::ImportedLaneSnapshot> lanes;
    const std::lock_guard<std::mutex> lock (importedLanes.mutex);

    // Lanes and mixers are paired by index, so the loop ends at the shorter list: three lanes with
    // two mixers yield at most two snapshots.
    for (std::size_t i = 0; i < importedLanes.lanes.size() && i < importedLanes.mixers.size(); ++i)
    {
        const auto& lane = importedLanes.lanes[i];
        const auto& mixer = importedLanes.mixers[i];
        // Only audio lanes can be rendered here, and a lane whose mixer is null has nothing to
        // take a snapshot of.
        if (lane.midi || mixer == nullptr)
            continue;
        lanes.push_back ({ lane.streamId, lane.label, mixer->renderSnapshot() });
    }

    return lanes;
}

// Fills the settings mirror and hands the values on to the services that keep their own copy. A
// setting with such a copy has to be changed in both places, or the mirror and the running service
// disagree.
void PluginProcessor::readSettings()
{
    auto& store = engine::settingsFile();
    namespace bools = engine::bool_settings;

    {
        const std::lock_guard<std::mutex> lock (namesMutex);
        localDisplayName = engine::readDisplayName (store);
    }
    settings.reduceMotion = engine::readSetting (store, bools::reduceMotion);
    settings.midiDragWholeStream = engine::readSetting (store, bools::midiDragWholeStream);
    settings.cloudSyncEnabled = engine::readSetting (store, bools::cloudSyncEnabled);
    {
        const std::lock_guard<std::mutex> lock (cloudStateMutex);
        cloudProjectsNotSyncedHere = engine::readCloudProjectsNotSyncedHere (store);
    }
    settings.streamerMode = engine::readSetting (store, bools::streamerMode);
    settings.requireJoinApproval = engine::readSetting (store, bools::requireJoinApproval);
    settings.themeId = engine::readThemeId (store);
    settings.selfColorIndex = engine::readSelfColorIndex (store);
    const auto window = engine::readUiWindowSize (store);
    settings.uiWindowW = window.width;
    settings.uiWindowH = window.height;
    settings.uiScale = engine::readUiScale (store);

    settings.cacheMaxMb = engine::readCacheMaxMb (store);
    // The size in megabytes is converted once, and the same byte budget goes to the project cache
    // and to the store of own recordings.
    const auto budget = engine::cacheBudgetBytesForMb (settings.cacheMaxMb);
    projectCache.appliedCacheMaxMb.store (settings.cacheMaxMb);
    projectCache.cacheBudgetBytes.store (budget);
    ownStore.setByteBudget (budget);

    settings.crossfadeMs = (float) engine::readCrossfadeMs (store);
    // Starts equal to the setting because the own lane's mixer and the reference library receive
    // the value right here.
    settings.appliedCrossfadeMs = settings.crossfadeMs;
    ownLaneMixer.crossfadeMs.store (settings.crossfadeMs);
    referenceLibrary.setCrossfadeMs (settings.crossfadeMs);

    settings.silenceGateEnabled = engine::readSetting (store, bools::silenceGateEnabled);
    encoder.setSilenceGateEnabled (settings.silenceGateEnabled);
    settings.losslessEnabled = engine::readSetting (store, bools::losslessEnabled);
    setSessionLossless (settings.losslessEnabled);
    lanAutoConnectEnabled.exchange (engine::readSetting (store, bools::lanAutoConnectEnabled));
    peerMixLive.store (engine::readSetting (store, bools::peerMixLive));
    crashReportUploadConsent = engine::readSetting (store, bools::crashReportUploadConsent);
    settings.crashReportUploadConsent = crashReportUploadConsent;
    usageMetricsConsent.store (readUsageMetricsConsent (store));
    settings.usageMetricsConsent = usageMetricsConsent.load();
    usageSalt = readUsageMetricsSalt (store);
    settings.uploadThrottleKBps = engine::readUploadThrottleKBps (store);
}

void PluginProcessor::loadRecentSessions()
{
    const auto settingsPath = engine::settingsFile().getFile();
    const auto file = settingsPath.getSiblingFile (recentSessionsFileName);
    // Runs before the load, so a list brought over from the earlier file name is already in place
    // when the rows are read.
    engine::migrateLegacyFile (settingsPath.getSiblingFile (legacyRecentSessionsFileName), file);

    const std::lock_guard<std::mutex> lock (recentSessions.mutex);
    // The path must be set before load(), which takes no argument. Clearing the rows keeps earlier
    // entries from mixing with the loaded ones.
    recentSessions.file = file;
    recentSessions.rows.clear();
    recentSessions.load();
}

// Called at the end of the constructor, only when a message manager exists. The order matters: the
// cache folder is settled before the stores attach, and the peak sources are registered before
// their thread starts.
void PluginProcessor::startInstance()
{
    juce::StringArray keep;
    {
        // Collects each project id of the recent sessions once for the sweep and leaves out rows
        // without an id. The lock is released before the sweep starts.
        const std::lock_guard<std::mutex> lock (recentSessions.mutex);
        for (const auto& row : recentSessions.rows)
            if (row.projectId.isNotEmpty())
                keep.addIfNotAlreadyThere (row.projectId);
    }
    // The crash reports' clean-up is the sweep thread's last task.
    const auto crashFolder = engine::crashReportFolder().getFullPathName();
    // The folder is captured as a string by value, because the callback runs on the sweep's thread
    // after this function may have returned.
    projectCache.startOrphanCacheSweep (
        keep,
        [crashFolder] (std::int64_t startMs, std::function<bool()> keepGoing)
        { sweepCrashReports (crashFolder, startMs, keepGoing); },
        nullptr);
    startHousekeeping();

    // With the origin known, the account the provider already holds applies: a sign-in through the
    // environment asks for the projects at once.
    accountCredentials.setCloudOrigin (engine::resolveCloudApiBase (engine::settingsFile()));
    handleCloudCredentials (accountCredentials.bearerCredential());
    connectivity.setBrokerBase (engine::resolveBrokerBase (engine::settingsFile()));
    startFriends();
    startUpdateCheck (false);
    armUsageReporting();

    // The primary slot is claimed before the LAN listener opens, so an incoming peer cannot take
    // it first.
    reservePrimaryPeerSlot();
    connectivity.ensureLanListener();

    prewarmHostOfferAtStartUp();
    // Repairing the folder and finishing an interrupted move come before attachDiskStores, so the
    // stores do not open in a folder that is still about to change.
    projectCache.healRetiredCacheFolder();
    projectCache.finishInterruptedCacheMove();
    projectCache.attachDiskStores();
    connectivity.applyLanDiscoverySetting (getDisplayName());

    startHubLink();
    registerPeakSources();
    // Listed only now that the stores are attached, so a sibling that changes the cache root does
    // not call into a half-started instance.
    registerLiveInstance (this);
    if (! peakCache.isThreadRunning())
        peakCache.startThread (juce::Thread::Priority::low);
    projectCache.getPruneTimer().startTimer (ProjectCacheStore::pruneTimerPeriodMs);

    for (const auto& warning : engine::takeQueuedEnvWarnings())
        engine::logToDiagnostics (warning);

    engine::logToDiagnostics (juce::String ("TAVORINE: v") + productVersion + " (production)" + " instance up - " +
                              "Linux" + ", host: " + juce::PluginHostType().getHostDescription());
}

void PluginProcessor::reservePrimaryPeerSlot()
{
    {
        // The slot table gets the addresses of the two solo flags that ownLaneExportGain reads, so
        // both must outlive its use of them. The block ends the lock before a slot is allocated.
        const std::lock_guard<std::mutex> lock (peerSlots.getMutex());
        peerSlots.wireSolo (&anyLaneSoloed, &selfSoloed);
        peerSlots.propagateSolo();
    }

    const int slot = peerSlots.allocateSlot();
    // A number outside 1 to slotCount means no slot was obtained; the primary slot's members then
    // keep their initial values.
    if (slot < 1 || slot > PeerSlotTable::slotCount)
        return;

    peerSlots.withSlot (slot,
                        [this, slot] (engine::PeerSlot& peer)
                        {
                            primarySlotStore = peer.store;
                            // A plain pointer: the peer slot goes on owning the mixer, so
                            // replacing mainMixer there would leave this one dangling.
                            primarySlotMixer = peer.mainMixer.get();
                            primarySlotId = slot;
                            configurePeerSlotPlayback (peer);
                            connectivity.attachSlotGossip (peer);
                        });
}

void PluginProcessor::registerPeakSources()
{
    // Lane 0 is the own recording; lanes 1 to slotCount are the peers' slots.
    peakCache.setLaneSource (0,
                             [this] (std::vector<engine::Chunk>& chunks, unsigned long long& generation)
                             {
                                 // Read before the chunks: if one arrives in between, the older
                                 // number is reported with the newer content, so a later
                                 // comparison still shows a change. The other order could hide
                                 // that chunk.
                                 generation = ownStore.getGeneration();
                                 ownStore.chunksOfStream (0, 0, engine::streamTypeByte (engine::StreamType::audio),
                                                          chunks);
                                 return true;
                             });

    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
        peakCache.setLaneSource (slot, [this, slot] (std::vector<engine::Chunk>& chunks, unsigned long long& generation)
                                 { return peakSourceOfSlot (slot, chunks, generation); });
}

bool PluginProcessor::peakSourceOfSlot (int slot, std::vector<engine::Chunk>& chunks, unsigned long long& generation)
{
    const bool found = peerSlots.withStore (
        slot,
        [&] (engine::ChunkStore& store)
        {
            // The sum changes when either part does. With store generation 12 and edit revision 3
            // it is 15, and one more edit makes it 16, although the store itself is unchanged.
            generation = store.getGeneration() + clipEditState.getEditsRevision();
            store.chunksOfStream ((std::uint32_t) slot, 0, engine::streamTypeByte (engine::StreamType::audio), chunks);
        });
    // Chunks hidden by clip edits are removed after the store's callback has ended, and only when
    // the slot had a store to read.
    if (found)
        clipEditState.dropHiddenChunks (chunks);
    return found;
}

// The pool is created with the first job. Its single thread runs the jobs one after another in the
// order they were added, and the mutex keeps two callers from creating two pools.
void PluginProcessor::runFileJob (std::function<void()> job)
{
    const std::lock_guard<std::mutex> lock (filePoolMutex);
    if (filePool == nullptr)
        filePool = std::make_unique<juce::ThreadPool> (1);
    filePool->addJob (std::move (job));
}

//==============================================================================================================
// Identity and delivery.

juce::String PluginProcessor::instanceLogTag() const
{
    juce::String role;
    switch (instanceRole.load())
    {
        case roleHub:
            role = "HUB";
            break;
        case roleTrackSend:
            role = "SND";
            break;
        case roleTrackReceive:
            role = "RCV";
            break;
        default:
            role = "?";
            break;
    }
    // The last four hex digits of the object's address tell apart instances with the same role in
    // one log, as in "HUB:12c0". The tag changes when the role does.
    const auto address = juce::String::toHexString ((juce::pointer_sized_int) this);
    return role + ":" + address.getLastCharacters (4);
}

juce::String PluginProcessor::getCloudProjectId() const
{
    return cloudBinding.binding().boundProjectId;
}

juce::StringArray PluginProcessor::getCloudProjectsNotSyncedHere() const
{
    // The list is copied under the lock, so the caller can go through it while the setting
    // changes.
    const std::lock_guard<std::mutex> lock (cloudStateMutex);
    return cloudProjectsNotSyncedHere;
}

void PluginProcessor::deliverMessageThreadEvent (std::function<void()> event)
{
    // Without a message manager nothing could be posted, so the event runs at once on the calling
    // thread, before this function returns. Callers must therefore not hold a lock that the event
    // takes.
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
    {
        event();
        return;
    }

    juce::WeakReference<PluginProcessor> weak (this);
    juce::MessageManager::callAsync (
        [weak, event = std::move (event)]
        {
            // Checked on the message thread just before the call: an event that outlives the
            // processor is dropped, because it may have captured a plain pointer to it.
            if (weak != nullptr)
                event();
        });
}

} // namespace kestrove::rewrite

// JUCE's wrapper calls this and takes ownership of the returned object. The edition flag is kept
// per thread, so it is read here on the creating thread; without a live ScopedMidiEditionRequest
// on that thread, the audio effect is built.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new kestrove::rewrite::PluginProcessor (kestrove::rewrite::editions::midiEditionRequested());
}
