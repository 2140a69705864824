#pragma once

#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/ClipEdits.h"
#include "engine/cloud/CloudRecords.h"
#include "engine/playback/MidiPlayer.h"
#include "engine/playback/PlaybackMixer.h"
#include "engine/timeline/CaptureStatus.h"
#include "export/ExportService.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace kestrove::rewrite
{

namespace engine
{
/** The kinds of local mix edit of a reference lane, in their stored order. */
enum class CloudReferenceControl
{
    gain = 0,
    muted = 1,
    timeline = 2,
    offset = 3,
    hidden = 4
};

/** One recording of a reference lane as the lane listing shows it. */
struct CloudReferenceTake
{
    juce::String digest;
    std::int32_t tickStart = 0;
    std::int32_t tickEnd = 0;
    bool selected = false;
    std::int64_t selectionRevision = 0;
    std::int32_t offsetTicks = 0;
    bool hidden = false;
    bool hasUploadAuthority = false;
};

/** One contributor stream of the reference scope, with its takes in digest order. */
struct CloudReferenceLane
{
    juce::String laneId;
    juce::String label;
    juce::String accountId;
    juce::String epochId;
    juce::String projectId;
    std::uint16_t streamId = 0;
    std::uint8_t streamType = 0;
    bool live = false;
    bool canChooseTake = false;
    bool choiceIsLocal = false;
    std::int32_t takeCount = 0;
    float gain = 0.8f;
    bool muted = false;
    double timelineBeats = 0.0;
    std::vector<CloudReferenceTake> takes;
    bool hasUploadAuthority = false;
};
} // namespace engine

/** The cloud recordings of one reference scope (a cloud project, or the account's personal library) as one
    signed-in account sees them, kept on this computer as an index file and one verified chunk file per
    recording, with this computer's own choices (which take plays per range, audible lanes, the local mix), and
    played as up to eight live lanes through a render list that the audio callback reads without a lock.

    Threads: the reference worker (its hooks and the maintenance pass at the start of each of its loops), the
    message thread (choices, mix edits, snapshots, exports), the processor's configuration and teardown, and the
    audio callback (renderBlock only). Every member below the mutex is guarded by it unless it is atomic; the
    operations whose comment begins with "Locks" take it themselves, all others expect the caller to hold it.
    Lock order: mutex, then the global folder map, then a folder mutex, then the inter-process lock; the status
    mutex is taken inside the main mutex, never the other way round. */
class CloudReferenceLibrary
{
public:
    static constexpr int maxLiveLanes = 8;
    static constexpr int maxRetiredNodes = 24;
    static constexpr std::int64_t maxIndexBytes = 8388608;
    static constexpr int maxIndexDepth = 16;
    static constexpr int indexLockWaitMs = 100;
    static constexpr std::int64_t maxReferenceFileBytes = 4194304;
    static constexpr int maxLocalMixNameChars = 600;
    /** 2147483647 ticks at 960 per beat: the largest shift that keeps a tick count in 32 bits. */
    static constexpr double maxTimelineBeats = 2236962.1322916667;
    static constexpr float defaultGain = 0.8f;
    static constexpr float maxCrossfadeMs = 20.0f;
    static constexpr std::int64_t staleFolderAgeMs = 2592000000LL;
    static constexpr int folderNameChars = 43;
    static constexpr int maxSweepDeletions = 8;
    static constexpr std::int64_t minByteBudget = 67108864;
    static constexpr std::int32_t bakeMoveLimitTicks = 1073741823;

    static constexpr const char* indexFileName = "index.json";
    static constexpr const char* folderParentName = "cloud-references";
    static constexpr const char* lockPrefix = "TavorineCloudReferences-";

    /** Texts the library puts into statusText. */
    struct Texts
    {
        static constexpr const char* lockBusy = "Another instance is saving this cloud recording index. Retry shortly.";
        static constexpr const char* indexTooLarge =
            "The saved cloud recording index exceeds this client's supported size. It has been preserved.";
        static constexpr const char* indexUnsupported =
            "The saved recording index has an unsupported structure and was preserved.";
        static constexpr const char* indexWriteFailed = "Cannot save the cloud recording index.";
        static constexpr const char* integrityFailed = "Cloud reference audio failed its integrity check.";
        static constexpr const char* audioWriteFailed = "Cannot save cloud reference audio.";
        static constexpr const char* verifyFailed =
            "Saved cloud reference audio could not be verified. It will be downloaded again.";
        static constexpr const char* removalPending =
            "Local recording removal is pending. The file will be removed when storage is available.";
        static constexpr const char* tooManyAudible =
            "Eight saved recording lanes are already audible. Turn one off first.";
        static constexpr const char* mixSaveFailed = "Local mix edits from the previous recording could not be saved.";
        static constexpr const char* freezeBlocks = "Turn Freeze off to choose a different reference version.";
    };

    struct VerifiedFile
    {
        std::uint64_t contentHash = 0;
        std::int64_t sizeBytes = 0;
        std::int64_t modifiedMs = 0;
    };

    /** One live lane: its own store of the chosen takes (peer 0), the mixer that plays an audio lane and the MIDI
        player that plays a MIDI lane's notes into the host's MIDI output. Destroying it stops and joins the mixer's
        thread, so only the library's own threads ever destroy one. */
    struct Node
    {
        Node (const CaptureStatus* transport);
        ~Node();
        Node (const Node&) = delete;
        Node& operator= (const Node&) = delete;

        engine::ChunkStore store;
        std::unique_ptr<engine::PlaybackMixer> mixer;
        engine::MidiPlayer midi;
        juce::String laneId;
        /** The digests of the chosen takes with verified audio, each followed by ";": a Node is reused only while
            this is unchanged. */
        juce::String keyText;
        std::uint16_t streamId = 0;
        std::uint8_t streamType = 0;
        /** The mixer sounds in the audio callback; cleared to silence a lane before it is rebuilt. */
        std::atomic<bool> contributing { false };
    };

    /** The live lane that plays exactly the takes the receive lane plays (this computer's own recordings of the
        bound project, back from the cloud): while it plays that window, the receive lane steps aside so the same
        audio does not sound twice. Written only by the maintenance pass. */
    struct PinnedLane
    {
        const Node* node = nullptr;
        /** Content serials (window ids) of the receive mixer's and the lane mixer's windows when pinned. */
        std::uint64_t receiveSerial = 0;
        std::uint64_t laneSerial = 0;
        std::uint64_t counter = 0;
        std::uint64_t ownershipGeneration = 0;
        /** The receive window's chunk list. */
        std::shared_ptr<const std::vector<engine::Chunk>> payload;
    };

    /** A render generation's copy of the pinned lane: what the audio callback compares. */
    struct PinnedCopy
    {
        const Node* node = nullptr;
        std::uint64_t receiveSerial = 0;
        std::uint64_t laneSerial = 0;
        std::uint64_t counter = 0;

        bool operator== (const PinnedCopy& other) const noexcept
        {
            return node == other.node && receiveSerial == other.receiveSerial && laneSerial == other.laneSerial &&
                   counter == other.counter;
        }
    };

    /** What the audio callback renders: immutable once published, freed only after the callback acknowledged a
        later one. */
    struct RenderGeneration
    {
        std::uint64_t epoch = 0;
        std::array<Node*, maxLiveLanes> live {};
        int liveCount = 0;
        /** MIDI lanes that left the live list: rendered once more, not playing, so their held notes end. */
        std::array<Node*, maxRetiredNodes> retired {};
        int retiredCount = 0;
        /** Present (node set) only while the pinned lane is live. */
        PinnedCopy pinned;
        /** Keeps every Node named above alive. */
        std::vector<std::shared_ptr<Node>> keep;
    };

    /** What the pinned-lane search reads from the processor, gathered before the library's mutex is taken. */
    struct PinSource
    {
        juce::String accountId;
        juce::String projectId;
        juce::String deviceEpochId;
        /** The receive lane; its window is read under its own bake lock. */
        engine::PlaybackMixer* receiveMixer = nullptr;
        /** The chunk is recorded here under the bound account (the ownership file names it). */
        std::function<bool (const engine::Chunk&)> isConfirmed;
        std::function<std::uint64_t()> ownershipGeneration;
    };

    explicit CloudReferenceLibrary (const CaptureStatus* transport);
    /** clear(), then every generation goes, which stops the lanes' mixer threads. */
    ~CloudReferenceLibrary();

    CloudReferenceLibrary (const CloudReferenceLibrary&) = delete;
    CloudReferenceLibrary& operator= (const CloudReferenceLibrary&) = delete;

    std::mutex& getMutex() noexcept { return mutex; }

    //==========================================================================================================
    // Rows, selections and lanes.

    /** SHA-256 hex of projectId, accountId and placementId joined by line feeds: the key of a recording. */
    static juce::String recordingDigest (const engine::CloudChunkEntry& row);
    juce::String laneIdentity (const engine::CloudChunkEntry& row) const;
    /** Lane identity, ":", tickStart, ":", tickEnd: the takes of one range share it. */
    juce::String takeKey (const engine::CloudChunkEntry& row) const;

    void mergeEntry (const engine::CloudChunkEntry& row, bool fromCloud);
    /** Locks. Copies the row of the recording with this digest into out; false (out untouched) when there is
        none. */
    bool copyEntry (const juce::String& digest, engine::CloudChunkEntry& out) const;
    void rebuildCloudSelections();
    bool isSelectedTake (const engine::CloudChunkEntry& row) const;
    std::vector<engine::CloudReferenceLane> listLanes() const;
    /** Locks. A different account first flushes pending mix edits of the old one and forgets Freeze. */
    void setAccount (const juce::String& accountId, bool placementWrites);
    /** Under the mutex: Freeze on keeps the takes playing now as the choice; off releases it. */
    void setFreeze (bool on);
    bool isTakeHiddenLocally (const engine::CloudChunkEntry& row) const;
    /** The lane is audible: its own setting, else audible. */
    bool isLaneAudible (const juce::String& laneId) const;

    //==========================================================================================================
    // Local mix edits.

    /** The entries of a "localMix" object that name a valid control path with a value of its kind and range. */
    static std::map<juce::String, juce::var> parseLocalMix (const juce::var& object);
    /** Whether the value is accepted for the control of a take with this range (the range is ignored for lane
        controls). */
    static bool isControlValueValid (engine::CloudReferenceControl control, const juce::var& value,
                                     std::int64_t tickStart = 0, std::int64_t tickEnd = 0);
    static juce::String controlSuffix (engine::CloudReferenceControl control);
    std::shared_ptr<const engine::ClipEdits> buildClipEdits (const juce::String& laneId) const;
    /** Gain, mute, timeline offset and clip edits of the lane from localMix onto a mixer. */
    void applyLaneMix (const juce::String& laneId, engine::PlaybackMixer& mixer) const;
    /** Stores one local edit (already validated) and applies it to the live lane at once. */
    void storeControl (const juce::String& path, const juce::String& laneId, engine::CloudReferenceControl control,
                       const juce::var& value);

    //==========================================================================================================
    // The index file.

    /** Re-reads the file under the folder locks, merges, writes, then runs the write step inside the locks. */
    bool saveIndex (std::function<bool()> writeStep = {});
    /** Empties the per-folder state, points the library at the folder for the scope and loads its index. */
    void switchFolder (const juce::File& folder, const juce::String& scope);
    static juce::File folderFor (const juce::File& cacheRoot, const juce::String& accountId, const juce::String& scope);

    //==========================================================================================================
    // Reference audio files.

    static juce::File referenceFileIn (const juce::File& folder, const engine::CloudChunkEntry& row);
    juce::File referenceFileFor (const engine::CloudChunkEntry& row) const;
    /** Empty for any text other than 64 hex digits. */
    juce::File referenceFileForDigest (const juce::String& digest) const;
    /** Locks. 0 saved, 1 suppressed, 2 refused or failed. */
    int receiveResult (engine::Chunk&& chunk, const juce::String& scope, const engine::CloudChunkEntry& row,
                       const std::shared_ptr<std::atomic<bool>>& cancelToken);
    bool hasVerifiedAudio (const engine::CloudChunkEntry& row);
    bool verifySavedAudio (const engine::CloudChunkEntry& row, engine::Chunk& out);
    void processPendingRemovals();

    //==========================================================================================================
    // Render list and maintenance.

    /** Under the mutex: publishes liveLanes as a new generation and frees the acknowledged ones. */
    void publishRenderList();
    /** Locks. Drops the live lanes and publishes an empty list; rows, choices and files stay. */
    void clear();
    /** Locks. Clamped to 0..20 ms, for every live lane too. */
    void setCrossfadeMs (float ms);
    /** Locks. 0 until the host rate is known: no lane plays before. */
    void setSampleRate (double rate);
    /** Locks. One maintenance pass: re-verification, stale-folder sweep, pending save and removals, the byte
        budget, retirement of acknowledged lists and the rebuild of the live lanes. */
    void runMaintenancePass (std::int64_t nowMs);

    /** The audible reference lanes as mix export sources (try-locks; never waits). A record with an error and
        the retry flag asks the export to call again; its signature tells a changed selection or mix. The pinned
        lane is marked as a duplicate of the session's own lane while the ownership generation is the one given. */
    ExportService::MixdownSources prepareMixdownReferences (double exportSampleRate,
                                                            const ExportService::MixdownSources& session,
                                                            std::uint64_t ownershipGeneration);

    /** The pinned-lane step of the pass (after the locked steps and the pass request): finds the live lane that
        duplicates the receive lane, or drops the pin. Locks (after reading the receive window under its lock). */
    void updatePinnedLane (const PinSource& source);

    /** The audio callback: releases the notes of retired MIDI lanes, adds every live audio lane into the block
        and plays every live MIDI lane into midi, then acknowledges the list. Returns the window key for the
        receive lane's render: the pinned receive serial while the pinned lane played its pinned window in this
        block, else 0. No lock; no allocation beyond the MIDI buffer's own growth. */
    std::uint64_t renderBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool playing, double ppq,
                               double bpm, double sampleRate) noexcept;
    /** Offline rendering only, for it sleeps: before renderBlock plays the block at ppq, waits (at most maxWaitMs
        each) until every live audio lane that sounds has a window covering it (PlaybackMixer::awaitWindowFor).
        False when a lane's wait ran out. No lock, no allocation. */
    bool awaitLaneWindows (double ppq, int numFrames, double maxWaitMs);
    /** The bypassed callback: every lane's held notes end at sample 0, and the list is acknowledged. */
    void acknowledgeWithoutRendering (juce::MidiBuffer& midi) noexcept;

    /** Replaced generations not yet freed (tests and the maintenance pass). */
    int waitingGenerations() const;
    std::uint64_t getAcknowledgedEpoch() const noexcept { return acknowledgedEpoch.load(); }
    std::uint64_t getChangeCounter() const noexcept { return changeCounter.load(); }
    bool hasAccountNow() const noexcept { return hasAccount.load(); }

    //==========================================================================================================
    // State, under the mutex unless atomic.

    juce::File referenceFolder;
    juce::String scopeId;
    juce::String loadedForAccount;
    bool automaticRestore = false;
    juce::String sessionBindingProject;
    juce::String sessionBindingEpoch;
    juce::String scopeEpochId;
    std::atomic<bool> passRequested { false };
    juce::String accountId;
    bool placementWrites = false;
    std::atomic<bool> hasAccount { false };
    juce::String statusText;
    juce::String mixSaveErrorText;

    std::map<juce::String, engine::CloudChunkEntry> entries;
    std::set<juce::String> deletedKeys;
    std::set<juce::String> suppressedKeys;
    std::set<juce::String> pendingRemovals;
    std::set<juce::String> evictedKeys;
    std::set<juce::String> restoredKeys;
    std::map<juce::String, VerifiedFile> verifiedFiles;
    std::map<juce::String, bool> audibleLanes;
    std::map<juce::String, juce::String> localSelections;
    std::map<juce::String, juce::var> localMix;
    std::map<juce::String, juce::String> cloudSelection;
    std::set<juce::String> rangesNeedingChoice;
    std::set<juce::String> dirtyAudible;
    std::set<juce::String> dirtyLocalSelections;
    std::set<juce::String> dirtyLocalMix;
    bool replaceLocalChoices = false;
    bool indexSavePending = false;
    bool lanesChanged = false;
    bool reverifyPending = false;
    bool sweepPending = false;
    bool freezeSelection = false;
    std::set<juce::String> frozenSelection;
    float crossfadeMs = engine::PlaybackMixer::defaultCrossfadeMs;
    std::int64_t referenceByteBudget = 0;
    double sampleRate = 0.0;
    std::atomic<std::uint64_t> changeCounter { 0 };
    std::map<juce::String, std::shared_ptr<Node>> liveLanes;
    PinnedLane pinned;

private:
    /** Removes the per-folder state (rows, key sets, choices, verified files) and silences the live lanes. */
    void resetFolderStateLocked();
    void loadIndexLocked();
    void silenceLiveLanesLocked();
    void freeAcknowledgedLocked();
    void reverifyLocked();
    void sweepStaleFoldersLocked (std::int64_t nowMs);
    void enforceBudgetLocked();
    void rebuildLiveLanesLocked();
    void resetPinnedLocked();
    /** Every chunk of the receive window is this computer's confirmed upload of the bound project, chosen on
        this lane, and the lane's window holds it byte for byte. */
    bool laneRepeatsReceiveLocked (const juce::String& laneId, const std::vector<engine::Chunk>& laneChunks,
                                   const std::vector<engine::Chunk>& receiveChunks, const PinSource& source) const;
    /** The pinned lane's copy as publishRenderList puts it into a generation: empty unless its Node is live. */
    PinnedCopy pinnedCopyLocked() const;
    /** The audio callback, on a new list: every MIDI lane of the list it rendered last that the new one does not
        name lets go of its notes now. */
    void releaseLanesLeftBehind (const RenderGeneration& generation, juce::MidiBuffer& midi) noexcept;
    /** The rows of each lane (entries of `entries`), so that a pass digests every row once. */
    using LaneRows = std::vector<const std::pair<const juce::String, engine::CloudChunkEntry>*>;
    std::map<juce::String, LaneRows> rowsByLaneLocked() const;
    std::shared_ptr<Node> buildNodeLocked (const engine::CloudReferenceLane& lane, const juce::String& keyText,
                                           const LaneRows& rows);
    juce::String laneKeyTextLocked (const LaneRows& rows);

    const CaptureStatus* const transport;
    mutable std::mutex mutex;

    std::atomic<RenderGeneration*> published { nullptr };
    std::unique_ptr<RenderGeneration> current;
    std::vector<std::pair<std::uint64_t, std::unique_ptr<RenderGeneration>>> replaced;
    std::uint64_t renderEpoch = 0;
    std::atomic<std::uint64_t> acknowledgedEpoch { 0 };
    /** The audio callback's own: the list whose epoch it acknowledged last (alive until it acknowledges another). */
    const RenderGeneration* lastRendered = nullptr;
};

} // namespace kestrove::rewrite
