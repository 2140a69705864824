#pragma once

#include "engine/chunks/Chunk.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/timeline/CaptureStatus.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kestrove::rewrite::engine
{

/** The disk backend of one chunk store: one folder (its root) of ".kschunk" files.

    Callers never wait for the disk. Every change becomes a queued operation (write, clear, erase) that one
    writer thread carries out in order; each take is written to a temporary sibling, synced and renamed over
    its target, so a failed write never damages the previous take. Repeated writes of one key collapse into
    the newest. The queue is bounded: beyond 64 MiB or 4096 pending writes the oldest writes are dropped (the
    takes stay in memory and are remembered, like keys whose writes failed, for retryNotPersisted).

    Locks: root, queue, not-persisted set and hook each have their own mutex; none is held while another is
    taken, during file I/O, or while the take-persisted hook runs (which may therefore lock the chunk store). */
class ChunkDiskStore final : public ChunkStore::Backend
{
public:
    static constexpr std::int64_t pendingByteCap = 67108864;
    static constexpr std::int32_t pendingWriteCap = 4096;
    static constexpr std::size_t notPersistedLimit = 100000;
    static constexpr int renameAttempts = 5;
    static constexpr int renameRetryDelayMs = 20;

    /** One queued operation; moved into the queue and out of it, never copied. */
    struct IoOp
    {
        static constexpr std::int32_t write = 0;
        static constexpr std::int32_t clear = 1;
        static constexpr std::int32_t erase = 2;

        std::int32_t kind = write;
        /** write: the key of the takes. */
        Chunk::Key key;
        /** write: the chunk message of each take, the current take first, then older take k at index k. */
        std::vector<juce::MemoryBlock> messages;
        /** erase: the keys whose take files go. */
        std::vector<Chunk::Key> keys;
        /** write: content hash of the current take. */
        std::uint64_t contentHash = 0;
        /** write: the current take, told apart without its payload. */
        TakeStamp current;

        IoOp () = default;
        IoOp (IoOp&&) = default;
        IoOp& operator= (IoOp&&) = default;
        IoOp (const IoOp&) = delete;
        IoOp& operator= (const IoOp&) = delete;
    };

    using TakePersistedHook = std::function<void (const Chunk::Key&, std::uint64_t)>;

    ChunkDiskStore () = default;
    /** Stops the writer after it has carried out everything queued. */
    ~ChunkDiskStore () override;

    ChunkDiskStore (const ChunkDiskStore&) = delete;
    ChunkDiskStore& operator= (const ChunkDiskStore&) = delete;

    /** Files already written stay where they are. Change it between stop and start. */
    void setRoot (const juce::File& folder);
    juce::File getRoot () const;

    /** Called on the writer thread, with no lock held, after a key's current take reached the disk. */
    void setOnTakePersisted (TakePersistedHook hook);

    /** The instance's status record whose disk counters this store raises; null counts nothing. */
    void setCounterRecord (CaptureStatus* record) noexcept { counters.store (record); }

    /** Whether the current takes this store writes are recorded in VerifiedChunkFiles, so that a later check of
        their files (the cloud journal's, before an upload) need not read them back. Off by default: only the own
        takes are ever checked so. */
    void setRecordsVerifiedTakes (bool shouldRecord) noexcept { recordsVerified.store (shouldRecord); }
    bool recordsVerifiedTakes() const noexcept { return recordsVerified.load(); }

    /** Starts the writer; nothing when it runs. Operations handed over while stopped are discarded. */
    void start ();
    /** Refuses new operations, lets the writer finish every queued one and joins it. */
    void stop ();
    bool isRunning () const noexcept { return running.load (); }
    /** Waits, without a limit, until the queue is empty and no operation is being carried out. */
    void waitForIdle ();

    // ChunkStore::Backend (any thread; never called with the chunk store's lock held).
    void store (const std::vector<Chunk>& takes) override;
    void clear () override;
    void erase (const std::vector<Chunk::Key>& keys) override;
    /** Reads the key's current take file on the calling thread. */
    bool load (const Chunk::Key& key, Chunk& out) override;

    /** Writes again the keys whose writes failed or were dropped from the backlog, or every key of the store
        when more than could be listed were. The store must be the one this disk store serves. */
    void retryNotPersisted (ChunkStore& chunkStore);

    /** The start-up scan of one folder into a store that has no backend and whose writer is stopped: deletes
        temporary leftovers and files that were read whole and failed verification, leaves files it could not
        read, and loads every good take (ChunkStore::loadFromDisk: takes the store already holds are newer and
        stay on top, and the folder is written again where it differs). peerOverride 0 or more replaces the peer
        of every key (a peer slot's store); negative keeps it. formerFolder: where the store's takes were written
        before, from which a file part whose payload the store dropped is read back when this folder holds other
        content under its key. recordVerified: every current take read whole and verified is recorded in
        VerifiedChunkFiles. */
    static void loadInto (const juce::File& folder, ChunkStore& chunkStore, int peerOverride,
                          const juce::File& formerFolder = {}, bool recordVerified = false);

    // Observations for the diagnostics and tests.
    std::size_t notPersistedCount () const;
    bool notPersistedOverflowed () const noexcept { return notPersistedOverflow.load (); }
    /** Takes refused because their file would exceed the chunk file limit; they stay in memory only. */
    std::int64_t oversizedTakesRefused () const noexcept { return oversizedRefused.load (); }

private:
    enum class TakeWrite
    {
        written,
        failed,
        /** Refused for its size: a retry cannot change that, so the key is not recorded for one. */
        refused
    };

    void enqueue (IoOp&& op);
    static std::int64_t messageBytesOf (const IoOp& op) noexcept;
    void noteQueuedWrite (const IoOp& op);
    void forgetQueuedWrite (const IoOp& op);
    bool backlogOverCaps () const noexcept;
    void writerLoop ();
    void carryOut (IoOp& op);
    void doWrite (const IoOp& op);
    TakeWrite writeOneVersion (const juce::File& root, const Chunk::Key& key, int takeNumber,
                               const juce::MemoryBlock& message, const TakeStamp* verifiedTake);
    void doClear ();
    void doErase (const std::vector<Chunk::Key>& keys);
    void recordNotPersisted (const Chunk::Key& key);
    void count (std::atomic<std::int64_t> CaptureStatus::*counter, std::int64_t amount = 1) noexcept;
    static void logOnce (std::atomic<bool>& flag, const juce::String& text);

    mutable std::mutex rootMutex;
    juce::File root;

    std::thread writer;
    std::atomic<bool> running { false };
    std::atomic<bool> stopRequested { false };

    std::mutex queueMutex;
    std::condition_variable workCondition;
    std::condition_variable idleCondition;
    std::deque<IoOp> queue;
    std::int64_t queuedWriteBytes = 0;
    /** The keys of the queued writes: at most one write per key is ever queued. */
    std::set<Chunk::Key> queuedWriteKeys;
    bool busy = false;
    std::atomic<bool> backlogLogged { false };

    mutable std::mutex notPersistedMutex;
    std::set<Chunk::Key> notPersisted;
    std::atomic<bool> notPersistedOverflow { false };

    std::atomic<bool> rootUnsetLogged { false };
    std::atomic<bool> rootNotDirectoryLogged { false };
    std::atomic<bool> tempOpenLogged { false };
    std::atomic<bool> writeFailedLogged { false };
    std::atomic<bool> renameFailedLogged { false };
    std::atomic<bool> oversizedLogged { false };
    std::atomic<std::int64_t> oversizedRefused { 0 };

    std::atomic<CaptureStatus*> counters { nullptr };
    std::atomic<bool> recordsVerified { false };

    std::mutex hookMutex;
    TakePersistedHook onTakePersisted;
};

} // namespace kestrove::rewrite::engine
