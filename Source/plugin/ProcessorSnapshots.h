#pragma once

#include "cloud/CloudAccountAnswers.h"
#include "reference/CloudReferenceLibrary.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrove::rewrite
{

/** A record published as an immutable shared copy: a reader on any thread takes the current one and may keep it
    as long as it likes while the owner publishes newer ones. Not for the audio thread (it takes a mutex). */
template<typename Record>
class PublishedRecord
{
public:
    void publish (std::shared_ptr<const Record> record)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        current = std::move (record);
    }

    /** The last published record; null before the first. */
    std::shared_ptr<const Record> latest() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return current;
    }

private:
    mutable std::mutex mutex;
    std::shared_ptr<const Record> current;
};

/** The editor's copy of the cloud, reference-library and playback-warning state. */
struct CloudSnapshot
{
    /** One lane of the reference library as the snapshot shows it. */
    struct ReferenceLane
    {
        juce::String laneId;
        /** The account the recordings came from. */
        juce::String contributorKey;
        /** 0 audio, 1 MIDI. */
        int streamType = 0;
        bool unknownContributor = false;
        /** One of its takes may be saved as the shared take of its range (the own lane, and not frozen). */
        bool sharedTakeAllowed = false;
        juce::String label;
        /** This computer plays the lane (its own switch, else the default). */
        bool audible = false;
        /** The local mix of the whole recording. */
        float gain = CloudReferenceLibrary::defaultGain;
        bool muted = false;
        double timelineBeats = 0.0;
        /** Its takes in digest order, with the local choice and range edits. */
        std::vector<engine::CloudReferenceTake> takes;
    };

    /** The part that comes from the reference library: taken only when the library is free, else the last one
        published. */
    struct ReferencePart
    {
        juce::String statusText;
        bool loading = false;
        bool blockExceedsWindow = false;
        bool loopBoundaryNotReady = false;
        std::vector<ReferenceLane> referenceLanes;
        std::uint64_t referenceBytes = 0;
        std::array<std::int32_t, 3> libraryCounters {};
    };

    bool blockExceedsWindow = false;
    bool loopBoundaryNotReady = false;
    bool busy = false;
    bool loading = false;
    bool placementsV2 = false;
    bool placementWrites = false;
    bool referencePersonal = false;
    bool referenceOpen = false;
    /** The reference generation when the copy was made. */
    std::uint64_t stateGeneration = 0;
    juce::String statusText;
    juce::String noticeText;
    juce::String referenceProjectId;
    juce::String accountId;
    juce::String inviteCode;
    juce::String inviteProjectId;
    juce::String membersProjectId;
    std::int64_t inviteExpiresMs = 0;
    /** -1 until the cloud reports them. */
    std::int64_t storageUsedBytes = -1;
    std::int64_t storageCapBytes = -1;
    std::uint64_t referenceBytes = 0;
    bool storageWarning = false;
    juce::String bindingOfferProjectId;
    juce::String bindingOfferTitle;
    std::vector<CloudProjectMember> members;
    std::vector<CloudProject> projects;
    std::vector<CloudProjectInvite> incomingInvites;
    std::vector<CloudProjectInvite> outgoingInvites;
    std::vector<ReferenceLane> referenceLanes;
    std::array<std::int32_t, 3> libraryCounters {};
    std::int32_t unconfirmedRecordings = 0;
    /** The ownership store is bound to the account and its file could be read. */
    bool ownershipKnown = false;
    bool sourceRestricted = false;
    bool permissionGrantsV1 = false;
    bool uploadAttemptsV1 = false;
    juce::String uploadAttemptStorageOrigin;

    // The session sync worker: its status word (0 not set up, 1 off, 2 up to date, 3 syncing, 4 retrying,
    // 5 needs attention), queue, retry time, last error and issue codes, and its counters. Chunks the cloud
    // listed but could not provide are counted in unavailableChunks.
    std::uint32_t syncStatus = 0;
    std::uint32_t syncPendingChunks = 0;
    std::int64_t syncRetryAtMs = 0;
    juce::String syncErrorCode;
    juce::String syncIssueCode;
    std::uint64_t uploadedChunks = 0;
    std::uint64_t downloadedChunks = 0;
    std::uint64_t unavailableChunks = 0;
    std::uint64_t rejectedDownloads = 0;
    std::uint64_t droppedFromQueue = 0;
};

/** Flags word of the capture-source inventory. */
namespace capture_inventory_flags
{
constexpr std::uint32_t sourceRestricted = 1u << 2;
constexpr std::uint32_t historyUnreadable = 1u << 3;
} // namespace capture_inventory_flags

/** The reference part for a snapshot without ever waiting for the library: when its mutex is free, a fresh part
    built under it (and published as the last one); while a library operation holds it, the last published part
    (an empty one before the first). */
std::shared_ptr<const CloudSnapshot::ReferencePart>
readReferencePart (std::mutex& libraryMutex, const std::function<CloudSnapshot::ReferencePart()>& buildLocked,
                   PublishedRecord<CloudSnapshot::ReferencePart>& lastPublished);

/** Labels the lanes in order: "You", a member's handle or "Contributor n" (numbered by first appearance), then
    " audio" or " MIDI", a running number from a contributor's second lane on, and the unknown-contributor
    note. */
void labelReferenceLanes (std::vector<CloudSnapshot::ReferenceLane>& lanes, const juce::String& accountId,
                          const std::vector<CloudProjectMember>& members);

/** What the status and notice texts are chosen from, besides the snapshot itself. */
struct SnapshotTextSources
{
    /** The reference sync worker's status word (4 retrying: saved recordings could not be restored yet; 5 needs
        attention), its error as a user text in state 5, and how many saved recordings cloud storage no longer
        held. */
    int referenceWorkerState = 0;
    juce::String referenceWorkerErrorText;
    std::int32_t referenceMissingRecordings = 0;

    juce::String cloudErrorText;
    juce::String cloudLibraryMessage;
    juce::String cloudNoticeText;
    /** The main sync worker's last issue as a user text. */
    juce::String mainWorkerIssueText;
    bool projectListLoaded = false;
    std::uint32_t inventoryFlags = 0;
    juce::String libraryServiceStatus;
};

/** Fills statusText and noticeText, starting from the reference part's status already in the snapshot. A block
    that exceeds the playback window replaces any status; the loop-boundary notice never replaces another
    notice. */
void composeSnapshotTexts (CloudSnapshot& snapshot, const SnapshotTextSources& sources);

namespace snapshot_texts
{
constexpr const char* restoreFailed =
    "Some saved audio could not be restored. Your local recordings are preserved; retry when connected.";
constexpr const char* recordingsMissing = "Some saved recordings are no longer available from cloud storage.";
constexpr const char* historyUnreadable =
    "Some recording history cannot be read. Recordings not confirmed for this account stay local.";
constexpr const char* sourceRestricted = "This cache includes copied recordings with source restrictions. "
                                         "Recordings not confirmed for this account stay local.";
constexpr const char* unconfirmed = "Some local recordings are not confirmed for upload by this account, so they "
                                    "stay local. New recordings carry your account.";
constexpr const char* loopBoundary = "Some audio at the loop boundary is not ready for seamless playback. Audio "
                                     "away from the boundary remains available.";
constexpr const char* blockExceedsWindow =
    "The host audio block exceeds the playback window capacity. Reduce the host buffer size and retry.";
constexpr const char* unknownContributor = " (includes uploads with unknown original contributor)";
} // namespace snapshot_texts

} // namespace kestrove::rewrite
