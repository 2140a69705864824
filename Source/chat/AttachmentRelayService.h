#pragma once

#include "engine/chunks/FileAttachmentLedger.h"
#include "engine/chunks/FileReassembly.h"
#include "engine/hub/SharedSessionRegistry.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrove::rewrite
{

/** The files shared in the session chat: cutting an own file into a file stream and announcing it, rebuilding a
    shared file into the project cache (staging) or where the user picks (saving), the relay pass that carries
    files through the Hub of the DAW project in both directions, and the list the chat shows with its actions.

    The ledger is the instance's; the service only borrows it, so the state codec keeps reading it where it is.

    Threads: the user's actions on the message thread; cutting, staging and saving jobs on the file pool
    (runFileJob, one at a time), their outcomes back through postToMessageThread; the relay pass on the link
    thread; the Hub-side calls inside Hub visits (registry mutex held). The ledger, staging, stream-id and state
    mutexes are never held together, except that nextFileStreamId reads the store and then the ledger while it
    holds the stream-id mutex. */
class AttachmentRelayService
{
public:
    using Manifest = engine::filetransfer::Manifest;
    using Entry = engine::FileAttachmentLedger::Entry;
    using HubAttachmentRow = engine::SharedSessionRegistry::AttachmentRow;
    using HubVisitor = std::function<void (engine::SharedSessionRegistry::HubEndpoint& hub, std::uint64_t hubHandle)>;
    using StoreVisitor = std::function<void (engine::ChunkStore&)>;

    static constexpr int uploadPartsPerPass = 16;
    static constexpr int hubBatchParts = 8;
    static constexpr int firstWaitPasses = 2;
    static constexpr int longestWaitPasses = 32;
    static constexpr std::int64_t stalledAfterMs = 30000;
    /** senderKey of a viaHub row without an origin: its slot plus this. */
    static constexpr std::uint64_t hubSlotSenderKeyBase = 1099511627776ULL;

    /** Each hook may be left unset: an unset visitHub or withPeerStore counts as no Hub or no store, an unset
        nowMs reads the wall clock, other unset hooks are skipped. */
    struct Hooks
    {
        std::function<bool (const HubVisitor&)> visitHub;
        std::function<std::uint64_t()> registryHandle;
        std::function<juce::String()> displayName;
        std::function<bool()> isHub;
        std::function<void()> wakeLinkThread;
        std::function<bool()> linkThreadRunning;
        std::function<void (std::function<void()>)> postToMessageThread;
        std::function<void (std::function<void()>)> runFileJob;
        std::function<juce::File()> projectFolder;
        std::function<void (const Manifest&)> announceManifest;
        /** Runs the function on the store of peer slot 1..5 (the slot table's mutex held); false without one. */
        std::function<bool (int slot, const StoreVisitor&)> withPeerStore;
        std::function<bool (int slot)> peerConnected;
        /** Asks the peer of slot 1..5 to list its chunks again, so that parts dropped here are requested anew. */
        std::function<void (int slot)> requestPeerResync;
        std::function<void (int count)> onHubCopiesCleared;
        std::function<void (int count)> onHeldCopiesCleared;
        std::function<void (int count)> onHubFilesGone;
        std::function<void (int count)> onOwnFilesDropped;
        std::function<void (bool ok, const juce::String& error)> onSendFinished;
        std::function<void (int id, bool ok, const juce::String& error)> onStageFinished;
        std::function<void (int id, bool ok, const juce::String& error)> onSaveFinished;
        std::function<bool()> onMessageThread;
        std::function<std::int64_t()> nowMs;
    };

    /** Per attachment id ever staged, saved or retried. */
    struct StagingState
    {
        bool busy = false;
        bool failed = false;
        juce::File path;
        int result = 0;
    };

    /** Delivery of one own file through the Hub. */
    struct OwnRelayState
    {
        std::uint16_t hubStreamId = 0;
        bool accepted = false;
        bool delivered = false;
        bool stalled = false;
        bool hubLost = false;
        int nextPart = 0;
        int hubParts = 0;
        int bestHubParts = -1;
        int stalePasses = 0;
        int skipPasses = 0;
        int fullCycles = 0;
        /** The last wait given, doubled by each refusal or stale batch in a row; 0 after a gain. */
        int waitPasses = 0;
    };

    /** One row of the chat's file list. */
    struct FileAttachmentInfo
    {
        int id = 0;
        std::uint32_t slot = 0;
        juce::String name;
        std::int64_t size = 0;
        int parts = 0;
        int partsHere = 0;
        bool complete = false;
        bool failed = false;
        bool busy = false;
        juce::String stagedPath;
        juce::String sender;
        bool mine = false;
        bool viaHub = false;
        std::uint64_t senderKey = 0;
        bool hubSide = false;
        /** Own files: 1 on the way, 2 delivered, 3 stalled, 4 the Hub dropped it; else 0. */
        int relayState = 0;
        int hubParts = 0;
        int relayParts = 0;
    };

    /** A notice for the editor: kind 0 information, 1 success, 3 error. */
    struct Notice
    {
        int kind = 0;
        juce::String title;
        juce::String body;
    };

    static constexpr int noticeInfo = 0;
    static constexpr int noticeSuccess = 1;
    static constexpr int noticeError = 3;

    /** The notice for a peer whose shared files stopped coming in because the peers' files fill the cache
        budget. */
    static Notice fileFetchPausedNotice (const juce::String& peerName, std::int64_t budgetBytes);

    /** What the cutting job hands back. */
    struct CutOutcome
    {
        bool ok = false;
        juce::String error;
        Manifest manifest;
    };

    AttachmentRelayService (engine::ChunkStore& ownStore, engine::FileAttachmentLedger& ledger, Hooks hooks);

    engine::FileAttachmentLedger& getLedger() noexcept { return ledger; }
    /** What the last canShareFiles or relay pass found. */
    bool isHubReachable() const noexcept { return hubReachable.load(); }

    // Sharing and staging.
    bool canShareFiles();
    /** 0 when every id up to 65535 is taken. */
    std::uint16_t nextFileStreamId();
    bool sendFileAttachment (const juce::File& file, juce::String& error);
    /** The cutting job's body: the file's parts into the store under peer 0. */
    static CutOutcome cutFileIntoStore (engine::ChunkStore& store, const juce::File& file, std::uint16_t streamId);
    /** Records and announces a cut file, on the message thread. */
    void finishSend (const CutOutcome& outcome);
    juce::File attachmentDir (std::uint32_t slot, std::uint16_t streamId, bool viaHub) const;
    static juce::String stagedFileName (const Entry& entry);
    void stageFileAttachment (int id);

    // Rebuilding and saving.
    int reassembleAttachment (const Entry& entry, const juce::File& target);
    static void loadPartBatch (engine::ChunkStore& hubStore, int first, int partCount, std::uint32_t peer,
                               std::uint16_t streamId, std::map<int, engine::Chunk>& batch);
    /** The notice to show when nothing was queued (the entry is busy or gone); none otherwise. */
    std::optional<Notice> saveFileAttachmentAs (int id, const juce::File& target);
    static juce::String resultText (int result, bool missingHere);

    // The relay pass and the Hub's side of it.
    /** The relay pass, then the staged copies of files that left the list go (see dropForgottenCopies). */
    void servicePass();
    bool acceptHubFile (std::uint64_t originHandle, const juce::String& sender, const Manifest& offered,
                        Manifest& assigned);
    void listHubAttachments (std::vector<HubAttachmentRow>& out);
    std::uint64_t attachmentRevision() { return ledger.getRevision(); }

    // The list and its actions.
    std::vector<FileAttachmentInfo> getFileAttachments (std::uint64_t* reloadGeneration = nullptr);
    Notice retryFileAttachment (int id);
    Notice discardFileAttachment (int id);
    std::optional<Notice> restoreDiscardedAttachments();
    int restorableCount();
    void markAllSeen() { ledger.markAllSeen(); }

private:
    bool isHubRole() const;
    std::int64_t now() const;
    void post (std::function<void()> call) const;
    bool missingHere (const Entry& entry) const;
    void runRebuildJob (const Entry& entry, const juce::File& target, int id, bool staging);
    void eraseFromPeerStore (const Entry& entry);
    void relayPass();
    /** A file can leave the list without being discarded (the Hub stops sharing it, its peer's lane is removed, a
        reloaded project does not list it): its staged copy goes with it, with its folder once that is empty,
        unless a listed file names the same copy. A copy still being made goes once its job has ended. Runs
        when the list changed or a job ended. */
    void dropForgottenCopies();

    // Steps of the relay pass.
    void syncHubList (std::uint64_t hub, std::uint64_t revision, std::uint64_t myHandle, int& gone,
                      std::vector<int>& dropped);
    int uploadOwnFiles (std::uint64_t myHandle);
    /** One own file's step of the upload; false when the Hub could not be visited. */
    bool uploadOne (const Entry& entry, std::uint64_t myHandle, int& total);
    static void sitOut (OwnRelayState& state);

    engine::ChunkStore& ownStore;
    engine::FileAttachmentLedger& ledger;
    Hooks hooks;

    std::mutex stagingMutex;
    std::map<int, StagingState> staging;
    std::atomic<std::uint64_t> copiesCheckedAtRevision { 0 };
    std::atomic<bool> stagingJobEnded { false };

    std::mutex streamIdMutex;
    std::uint32_t streamIdCounter = 1;

    std::mutex passMutex;
    std::mutex stateMutex;
    std::map<int, OwnRelayState> relayStates;
    std::uint64_t lastHubHandle = 0;
    std::uint64_t lastHubRevision = 0;
    bool listSynced = false;
    bool isHubNow = false;
    std::optional<std::int64_t> unreachableSinceMs;
    std::atomic<bool> wasHub { false };
    std::atomic<bool> hubReachable { false };
};

} // namespace kestrove::rewrite
