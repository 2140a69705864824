#pragma once

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/playback/PeerSlotTable.h"
#include "engine/playback/PlaybackMixer.h"
#include "engine/timeline/CaptureStatus.h"
#include "engine/timeline/TempoMap.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kestrove::rewrite
{

/** The offline export jobs of one plug-in instance; the processor's `exporter`, living exactly as long as it.

    At most one export runs at a time (compare-and-exchange on exportRunning). Each export runs on a fresh
    worker thread of its own; progress, status texts and the one outcome of every request reach the caller on
    the message thread through posted messages guarded by a weak reference, so a message still queued when
    the service is gone finds it gone. Workers share the cancel flag through a shared pointer and touch the
    service itself only through liveWorkers, which shutdownAndWait (and so the destructor) waits for, together
    with the end of every worker thread: a host may unload the module as soon as the processor is gone, so no
    worker may still be running module code then. */
class ExportService
{
public:
    enum class MixScope
    {
        sessionOnly = 0,
        withAudibleReferences = 1
    };

    /** The result of a mix export: success (ok, perhaps levelMatched / truncated, manifestFile), nothing to
        export (ok and nothingToExport), cancelled (cancelled only) or failure (error only). */
    struct ExportOutcome
    {
        bool ok = false;
        bool nothingToExport = false;
        bool cancelled = false;
        juce::String error;
        bool levelMatched = false;
        bool truncated = false;
        juce::File manifestFile;
    };

    /** One imported reference lane offered to the mix. */
    struct ImportedLaneSnapshot
    {
        std::uint16_t streamId = 0;
        juce::String label;
        engine::PlaybackMixer::RenderSnapshot snapshot;
    };

    /** One occupied peer slot offered to the mix. */
    struct PeerMixdownLane
    {
        struct Stream
        {
            std::uint16_t streamId = 0;
            engine::PlaybackMixer::RenderSnapshot snapshot;
        };

        int slot = 0;
        juce::String name;
        std::shared_ptr<engine::ChunkStore> store;
        engine::PlaybackMixer::RenderSnapshot mainSnapshot;
        std::vector<Stream> streams;
    };

    /** Everything a mix export renders. mixers, chunkSets and selections are parallel, one entry per source;
        index 0 is the own live lane when it was added. */
    struct MixdownSources
    {
        struct Selection
        {
            /** Null: nothing to copy for this mixer. */
            engine::ChunkStore* store = nullptr;
            std::vector<engine::ChunkStore::ExportSelectionRef> refs;
        };

        struct DuplicateSource
        {
            std::uint64_t sourceIndex = 0;
            std::shared_ptr<const std::vector<engine::Chunk>> expectedChunks;
        };

        std::vector<std::shared_ptr<engine::ChunkStore>> stores;
        std::vector<std::unique_ptr<engine::PlaybackMixer>> mixers;
        std::vector<std::shared_ptr<const std::vector<engine::Chunk>>> chunkSets;
        std::vector<Selection> selections;
        /** Per mixer: it renders the frozen set its lane's snapshot carried. */
        std::vector<bool> pinnedFromSnapshot;
        std::vector<DuplicateSource> duplicateSources;
        bool deferredSelection = false;
        juce::String error;
        bool referencesPending = false;
        juce::String referenceSignature;
        bool silenceOwnLane = false;
        juce::Array<juce::var> references;
        double bpm = 120.0;

        /** Appends another record's sources (reference preparation), renumbering its duplicate descriptors. */
        void merge (MixdownSources&& other);
    };

    /** The result of a cache export; counts reflect what was done up to the outcome. */
    struct CacheExportOutcome
    {
        bool ok = false;
        bool nothingToExport = false;
        bool cancelled = false;
        juce::String error;
        int stemsWritten = 0;
        int takeFilesWritten = 0;
        /** Takes whose decode status is "failed". */
        int takesUndecodable = 0;
        /** Audio takes met, by how they were carried: Opus, or lossless FLAC (FLAC streaming on). */
        int opusTakes = 0;
        int losslessTakes = 0;
        juce::File folder;
    };

    using Progress = std::function<void (double)>;
    using Done = std::function<void (const ExportOutcome&)>;
    using CacheDone = std::function<void (const CacheExportOutcome&)>;
    using Status = std::function<void (const juce::String&)>;
    /** Milliseconds on a clock that only moves forward. */
    using Clock = std::function<std::int64_t()>;

    static constexpr const char* busyText = "An export is already running";
    static constexpr const char* launchFailedText = "Could not start the export worker";
    static constexpr int shutdownLogAfterMs = 10000;
    static constexpr int shutdownPollMs = 2;
    static constexpr int sourceWaitMs = 30000;
    static constexpr int retryPauseMs = 20;
    static constexpr double defaultSampleRate = 48000.0;
    static constexpr double minBpm = 20.0;
    static constexpr double maxBpm = 300.0;
    static constexpr double offsetLimitBeats = 2147483647.0 / 960.0;
    static constexpr float maxCrossfadeMs = 20.0f;
    static constexpr const char* cacheFolderName = "Tavorine Cache Export";
    static constexpr const char* folderFailedText = "Could not create the export folder: ";
    static constexpr const char* writeFailedText = "Could not write ";

    ExportService (juce::AudioProcessor& processor, engine::ChunkStore& ownStore, const CaptureStatus& transport,
                   engine::PlaybackMixer& ownMixer, std::function<float()> ownLaneGain, PeerSlotTable& peerSlots);
    /** shutdownAndWait, then queued messages find the service gone. */
    ~ExportService();

    ExportService (const ExportService&) = delete;
    ExportService& operator= (const ExportService&) = delete;

    /** The instance's imported reference lanes; empty: none. */
    std::function<std::vector<ImportedLaneSnapshot>()> importedLaneSnapshots;
    /** Adds the audible cloud reference takes to a mix; empty: references are never added. */
    std::function<MixdownSources (double sampleRate, const MixdownSources& base)> prepareReferenceMixdown;

    /** Message thread. Renders everything the instance hears into target (FLAC when its extension is .flac,
        else WAV) with a manifest beside it. Every result arrives through done, exactly once. */
    void exportSessionMix (const juce::File& target, Progress progress, Done done, MixScope scope, Status status);

    /** Message thread. Copies every cached take of the own, imported and peer lanes out of the private formats
        into folder (created; it must not be an existing export): stems/, chunks/, manifest.csv and README.txt.
        FLAC files when flac, else WAV. Every result arrives through done, exactly once. */
    void exportCacheFiles (const juce::File& folder, bool flac, const juce::String& selfName, Progress progress,
                           CacheDone done);

    /** The export folder for a chosen parent: "Tavorine Cache Export" in it, or its first free sibling
        ("Tavorine Cache Export(2)", "(3)", ...). */
    static juce::File cacheExportFolderIn (const juce::File& parent);

    /** Message thread. Writes a 1 kHz click on every beat of tempoMap from beat 0 to the end of the last
        captured take into target (FLAC when its extension is .flac, else WAV), at most one hour. */
    void exportGuideClick (const juce::File& target, engine::TempoMap tempoMap, Progress progress, Done done);

    /** Prepares the cache export's Opus decoder; empty: the codec's own preparation (tests replace it). */
    std::function<bool (engine::AudioChunkPayload&)> prepareCacheOpusCodec;

    /** Message thread: the total captured length in beats (overlaps summed) and the end of the last captured
        chunk in beats, over the own store and every peer slot; file streams never count. */
    std::pair<double, double> measureCapturedBeats();

    /** Raises the cancel flag and blocks until no worker is live and every worker thread has ended; logs once
        when that takes more than 10 s, and never gives up. */
    void shutdownAndWait();

    /** The raw cancel flag, for the processor's teardown to raise before anything else. */
    void requestCancel() noexcept { cancelRequested->store (true); }

    bool isExportRunning() const noexcept { return exportRunning.load(); }
    int getLiveWorkers() const noexcept { return liveWorkers.load(); }

    /** Replaces the clock of the shutdown log and the worker's waits (tests). Set while no export runs. */
    void setClock (Clock newClock) { clock = std::move (newClock); }

    /** The export text of a scope, as shown and written to the manifest. */
    static juce::String scopeText (MixScope scope);

private:
    struct MixJob;
    struct CacheLane;
    struct CacheExportJob;
    struct GuideClickJob;
    struct Worker
    {
        std::thread thread;
        std::atomic<bool> finished { false };
    };

    std::shared_ptr<MixdownSources> prepareSources (MixScope scope, double sampleRate);
    engine::PlaybackMixer* addMixdownSource (MixdownSources& sources, engine::ChunkStore& store, std::uint32_t peer,
                                             const engine::PlaybackMixer::RenderSnapshot& snapshot,
                                             std::uint16_t streamId, double sampleRate);
    std::vector<PeerMixdownLane> collectPeerMixdownLanes();
    void addCacheLane (std::vector<std::shared_ptr<CacheLane>>& lanes, int slot, const juce::String& name,
                       engine::ChunkStore& store, std::shared_ptr<engine::ChunkStore> keepAlive,
                       const engine::PlaybackMixer::RenderSnapshot& snapshot, std::uint16_t streamId,
                       const std::set<std::uint16_t>& importedStreams, double sampleRate);
    bool launch (std::function<void()> body);
    void reapFinishedWorkers();
    std::int64_t now() const { return clock(); }

    static void postProgress (const juce::WeakReference<ExportService>& service,
                              const std::shared_ptr<Progress>& progress, double value);
    static void postStatus (const juce::WeakReference<ExportService>& service, const std::shared_ptr<Status>& status,
                            const juce::String& text);
    static void postCacheOutcome (const juce::WeakReference<ExportService>& service,
                                  const std::shared_ptr<CacheDone>& done, const CacheExportOutcome& outcome);
    static void postOutcome (const juce::WeakReference<ExportService>& service, const std::shared_ptr<Done>& done,
                             const ExportOutcome& outcome);

    juce::AudioProcessor& processor;
    engine::ChunkStore& ownStore;
    const CaptureStatus& transport;
    engine::PlaybackMixer& ownMixer;
    std::function<float()> ownLaneGain;
    PeerSlotTable& peerSlots;

    std::atomic<bool> exportRunning { false };
    std::shared_ptr<std::atomic<bool>> cancelRequested = std::make_shared<std::atomic<bool>> (false);
    std::atomic<int> liveWorkers { 0 };
    Clock clock;

    std::mutex workersMutex;
    std::vector<std::unique_ptr<Worker>> workers;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ExportService)
};

} // namespace kestrove::rewrite
