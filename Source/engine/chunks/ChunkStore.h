#pragma once

#include "engine/chunks/Chunk.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace kestrove::rewrite::engine
{

/** The thread-safe in-memory index of one member's chunks: this instance's own store, or one per peer slot.

    Per key it keeps the current take and at most one older (retained) take. File parts that reached the
    backend can drop their payload from memory and are read back through the backend. Peer slot stores evict
    the least recently stored entries beyond a byte budget or entry limit. Every change readers must see
    raises a generation counter that can be polled without the lock. Changes are mirrored into an optional
    persistence backend; while none is attached they are journalled for a later replay.

    One mutex guards everything but the generation. It is never held while the backend runs: operations copy
    what the backend needs under the lock and call it after releasing. The audio thread never comes here. */
class ChunkStore
{
public:
    /** The persistence behind a store; on disk, ChunkDiskStore. Calls arrive without the store's lock. */
    class Backend
    {
    public:
        virtual ~Backend () = default;
        /** Make the backend hold exactly these takes (current first, then older) of their key. */
        virtual void store (const std::vector<Chunk>& takeList) = 0;
        virtual void clear () = 0;
        virtual void erase (const std::vector<Chunk::Key>& keys) = 0;
        /** The stored current take of the key; false when there is none. */
        virtual bool load (const Chunk::Key& key, Chunk& out) = 0;
    };

    /** Told when a put of a captured or received take (not one read from disk) gives its key a new current
        take, on the putting thread, after the store's lock is released: a reader that would otherwise find the
        change only on its next poll of the generation (a playback mixer) can act on it at once. It must return
        quickly and never call back into the store. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void chunkLanded (const Chunk::Key& key) = 0;
    };

    struct Entry
    {
        Chunk current;
        /** Older takes, newest first; after any put at most one. */
        std::deque<Chunk> retained;
        /** The version serial of the current take, and of each retained take in the same order. A serial names
            one kept version for as long as the store holds it, whichever place it moves to. */
        std::uint64_t currentSerial = 0;
        std::deque<std::uint64_t> retainedSerials;
        /** A put of different content does not replace the take, and eviction spares it while it can. */
        bool pinned = false;
        /** The current payload lives only in the backend (file parts only). */
        bool payloadDropped = false;
        /** The current take is known to be stored by the backend. */
        bool persisted = false;
        /** Stamp in the LRU order; 0 when it has none. */
        std::uint64_t lruTick = 0;
    };

    /** One (key, content hash) row of an index listing, ordered by key then hash. */
    struct IndexEntry
    {
        Chunk::Key key;
        std::uint64_t contentHash = 0;

        bool operator<(const IndexEntry& other) const noexcept;
        bool operator== (const IndexEntry& other) const noexcept;
    };

    /** One row of an export selection: which version of a key's audio an export has chosen, without its payload.
        The version serial (never 0) and the content fields must all still match when the payload is copied. */
    struct ExportSelectionRef
    {
        Chunk::Key key;
        std::uint64_t contentHash = 0;
        std::uint64_t versionSerial = 0;
        bool lossless = false;
        bool silent = false;
        std::uint32_t frames = 0;
        const ChunkStore* store = nullptr;
    };

    /** collectExportSelection results. */
    static constexpr int selectionCollected = 0;
    static constexpr int selectionBusy = 1;
    static constexpr int selectionTooLarge = 2;
    static constexpr int selectionSkipped = 3;
    static constexpr std::size_t maxExportSelectionRows = 131072;

    /** copyExportVersion results. */
    static constexpr int versionCopied = 0;
    static constexpr int versionBusy = 1;
    static constexpr int versionGone = 2;

    /** put results. */
    static constexpr int putStored = 0;
    static constexpr int putReplaced = 1;
    static constexpr int putUnchanged = 2;
    static constexpr int putPinned = 3;
    static constexpr int putHashMismatch = 4;

    static constexpr std::int64_t defaultByteBudget = 262144000;
    static constexpr std::uint32_t defaultMaxEntries = 131072;

    ChunkStore () = default;
    ChunkStore (const ChunkStore&) = delete;
    ChunkStore& operator= (const ChunkStore&) = delete;

    /** Stores a take. 0 new key; 1 replaced different content (the old take is retained); 2 nothing changed
        (same content, two silence markers) or a dropped payload was attached again; 3 the entry is pinned;
        4 a file part's payload does not match its hash. With 0, 1 and a re-attach the chunk's payload moves
        into the store, otherwise the chunk is left as it was. fromDisk: read from the backend's own files
        (marks the entry persisted and never journals it for writing back). */
    int put (Chunk&& chunk, bool fromDisk);

    /** Loads one key's takes read from the backend's own files, newest first (the current take's file, then the
        older takes by number). A key the store lacks takes the newest as current and the next with other
        content as its older take, persisted. A key it holds already got its takes since those files were
        written (captured, received, or carried over from another folder), so they are the newer ones: its
        current take and its older take stay, and when it has no older take the files' newest with other
        content becomes it. When the files then differ from what the store holds, the key is written again
        (journalled while detached), so the folder comes to hold what the store plays. False, changing nothing,
        when the store's current take is a file part whose payload was dropped and the files hold other
        content: its bytes must come back first (restoreDroppedPayload), or, if they are gone, the files' takes
        are all there is (put them as read from disk). */
    bool loadFromDisk (std::vector<Chunk>& takes);

    /** Gives a file part whose payload was dropped its bytes back when the chunk is that very take (same key and
        content hash); the key is then written again like any change. False, changing nothing, otherwise. */
    bool restoreDroppedPayload (Chunk&& take);

    /** A copy of the current take; a dropped payload is read through the backend. */
    bool get (const Chunk::Key& key, Chunk& out);

    /** The key's takes, current first; dropped payloads stay empty. out is emptied first. */
    bool getWithVersions (const Chunk::Key& key, std::vector<Chunk>& out) const;

    /** The content hash of the key's current take; false when the key is absent. One lookup under the lock,
        so a caller checking many keys never holds the lock for longer than one search. */
    bool contentHashOf (const Chunk::Key& key, std::uint64_t& hash) const;

    /** The payload size of the key's current take when that take has this content hash and its payload in
        memory; false otherwise (no key, other content, a dropped file payload). One lookup, nothing copied. */
    bool payloadSizeOf (const Chunk::Key& key, std::uint64_t contentHash, std::size_t& bytes) const;

    /** The take's key still holds that very take as its current one (same content hash, kind, frame count and
        payload size, the payload in memory): the recheck of a take verified a moment ago. One lookup, nothing
        copied. */
    bool stillHolds (const Chunk& take) const;
    bool stillHolds (const TakeStamp& take) const;

    /** The wire message (encodeChunkMessage) of the take, written to the start of `buffer` (grown when too small,
        never shrunk), when its key still holds that very take with its payload in memory, as for stillHolds:
        the one copy of a take a PUT needs, where a copy of the take and then of its message made two. The
        message's length, or 0 when the key holds no such take. */
    std::size_t encodeMessageOf (const TakeStamp& take, juce::MemoryBlock& buffer) const;

    /** The stamp of the key's current take when its payload is in memory; false otherwise (no key, a dropped
        file payload). One lookup, nothing copied. */
    bool stampOf (const Chunk::Key& key, TakeStamp& out) const;

    /** Hands the bytes of the take's wire message (encodeChunkMessage) from `offset` on, at most `maxBytes` of
        them, to `consume` straight from the store's memory, in one call or two (the message's head and its
        payload lie apart), when its key still holds that very take with its payload in memory, as for
        stillHolds. The number of bytes handed over (0 at the message's end), or -1 when the key holds no such
        take. `consume` runs under the store's lock: it must be brief and must not call the store. Reading a
        take of several MiB piece by piece this way holds the lock for one piece at a time and copies
        nothing. */
    std::int64_t readMessagePiece (const TakeStamp& take, std::size_t offset, std::size_t maxBytes,
                                   const std::function<void (const void*, std::size_t)>& consume) const;

    /** Every entry of that peer in key order. out is emptied first. */
    void keysOfPeer (std::uint32_t peer, std::vector<IndexEntry>& out) const;

    /** The pinned keys of that peer. out is emptied first. */
    void pinnedKeysOfPeer (std::uint32_t peer, std::set<Chunk::Key>& out) const;

    /** Copies of the current takes of one stream in key order (payloads as held in memory). out is emptied. */
    void chunksOfStream (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType,
                         std::vector<Chunk>& out) const;

    int countOfStream (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType) const;

    /** True when the stream has an entry whose current take is not a silence marker. */
    bool streamHoldsSound (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType) const;

    /** The payload bytes the store accounts for its entries (current and retained takes), by stream type
        (audio, MIDI, file). */
    std::array<std::int64_t, 3> bytesByStreamType () const;

    /** Appends, in key order, the current take of every entry of the peer whose (key, hash) row is wanted and
        whose fetched take still has that hash. Dropped payloads are read back. */
    void chunksOfPeerInKeys (std::uint32_t peer, const std::set<IndexEntry>& wanted, std::vector<Chunk>& out);

    void clear ();

    /** Negative means 0. Nothing is evicted before the next put. */
    void setByteBudget (std::int64_t bytes);

    /** Turns eviction on for good (peer slot stores); nothing is evicted before the next put. */
    void enableLruEviction ();

    /** File streams whose parts eviction never takes: a shared file that is still listed is rebuilt from all of
        its parts, so losing its first ones while the last arrive would leave it unbuildable. The prune of
        unused file streams frees them once the file leaves the list. Replaces the previous set. */
    void setSparedFileStreams (std::set<std::uint16_t> streamIds);

    void setPinned (const Chunk::Key& key, bool pinned);
    bool isPinned (const Chunk::Key& key) const;
    int retainedCount (const Chunk::Key& key) const;

    /** Makes the newest retained take current again (the current one becomes the retained one). Both keep their
        version serials. */
    bool promoteRetainedVersion (const Chunk::Key& key);

    /** Lists the audio entries (stream type 0) of one stream in key order, one row per entry naming its current
        version, without copying payloads. Only try-locks, so a caller on the message thread never waits for a
        busy store. selectionSkipped when skip is set, selectionBusy when the mutex is held elsewhere,
        selectionTooLarge (out empty) beyond maxExportSelectionRows rows. out is emptied first. */
    int collectExportSelection (std::uint32_t peer, std::uint16_t streamId, bool skip,
                                std::vector<ExportSelectionRef>& out) const;

    /** Copies (payload included) the version a selection row names: the current take or a retained one whose
        serial and content fields all equal the row's. Only try-locks. versionBusy when the mutex is held
        elsewhere; versionGone when the row names another store, no serial, not audio, or a version the store
        no longer keeps. */
    int copyExportVersion (const ExportSelectionRef& row, Chunk& out) const;

    /** The version serial of the key's current take; 0 when the key is absent. */
    std::uint64_t versionSerialOf (const Chunk::Key& key) const;

    /** Removes this instance's master stream (peer 0, stream 0) of one stream type; returns the removed keys
        in key order. */
    std::vector<Chunk::Key> removeSelfMasterChunks (std::uint8_t streamType);

    /** Removes these keys of this instance's master stream (peer 0, stream 0), as removeSelfMasterChunks does;
        other keys are ignored. Returns the removed keys. */
    std::vector<Chunk::Key> removeSelfMasterKeys (const std::vector<Chunk::Key>& keys);

    /** Removes every entry of peer 0 under these stream ids (any type), with their journalled writes, from memory
        only: meant for a detached store about to be attached to another folder, whose own takes of those ids
        must stay as they are. Returns how many entries went. */
    int forgetOwnStreams (const std::set<std::uint16_t>& streamIds);

    /** The backend wrote this take. A file part then releases its payload from memory. */
    void markPersisted (const Chunk::Key& key, std::uint64_t contentHash);

    /** Releases the payload of every persisted file part. */
    void dropPersistedFilePayloads ();

    // File streams whose shared file is gone (the project cache's orphan prune).

    /** The stream ids of every file stream (type 2) in the store, over all its peers. */
    std::set<std::uint16_t> fileStreamIds () const;

    /** Removes, in key order, at most maxKeys entries of the given file streams (raising the generation when any
        went). With a backend the erase reaches it after the lock is released; without one it is journalled.
        Returns the erased keys. */
    std::vector<Chunk::Key> eraseFileStreamParts (const std::set<std::uint16_t>& streamIds, int maxKeys);

    /** Attaches a backend after replaying the journal into it, or detaches (null). Returns once the backend is
        published; the journal was empty under the same lock hold, so no change falls in between. */
    void setBackend (Backend* newBackend);

    /** Writes the takes of these keys from memory to disk in batches of about 4 MiB, as long as the store is
        still attached to disk. */
    void persistKeysTo (Backend& disk, const std::vector<Chunk::Key>& keys);

    /** Forgets a clear journalled while detached, so loading the backend's files is not undone by a replay. */
    void discardPendingClear ();

    /** The index lock, for a caller that must hold every entry still (an export's busy path is driven through
        it). Never hold it across a call into the store. */
    std::mutex& getMutex () const noexcept { return mutex; }

    /** A listener is told of every later landing until it is removed; removeListener returns only once no call
        to it is running, so the listener may be destroyed right after. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    std::uint64_t getGeneration () const noexcept { return generation.load (); }
    std::int64_t getBytesInMemory () const;
    std::int64_t getByteBudget () const;
    int getEntryCount () const;
    /** The entries of file streams (stream type 2), whether their payloads are in memory or only on disk. */
    int filePartCount() const;
    std::vector<Chunk::Key> allKeys () const;

    static constexpr int replayBatchKeys = 16;
    static constexpr std::int64_t persistBatchBytes = 4194304;

private:
    using Entries = std::map<Chunk::Key, Entry>;

    static std::uint64_t nextVersionSerial () noexcept;
    static bool matchesRow (const Chunk& take, std::uint64_t serial, const ExportSelectionRef& row) noexcept;
    static std::vector<Chunk> takeListOf (const Entry& entry);
    static std::int64_t payloadBytesOf (const Entry& entry) noexcept;
    Entries::const_iterator firstOfStream (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType) const;
    void stamp (Entries::iterator it);
    void unstamp (const Entry& entry);
    void evict (const Chunk::Key& keyBeingPut, std::vector<Chunk::Key>& evicted);
    void releaseFilePayload (Entry& entry) noexcept;

    mutable std::mutex mutex;
    Entries entries;
    std::int64_t bytesInMemory = 0;
    int filePartEntries = 0;
    std::int64_t byteBudget = defaultByteBudget;
    std::uint32_t maxEntries = defaultMaxEntries;
    bool lruEviction = false;
    std::set<std::uint16_t> sparedFileStreams;
    std::uint64_t nextLruTick = 1;
    std::map<std::uint64_t, Chunk::Key> lruOrder;
    std::atomic<std::uint64_t> generation { 0 };
    Backend* backend = nullptr;
    std::set<Chunk::Key> pendingStore;
    std::set<Chunk::Key> pendingErase;
    bool pendingClear = false;
    /** Guards the listeners and is held while they run; never taken with `mutex` held. */
    std::mutex listenersMutex;
    std::vector<Listener*> listeners;
};

/** The rows of keysOfPeer as a set. */
std::set<ChunkStore::IndexEntry> keySetOfPeer (const ChunkStore& store, std::uint32_t peer);

} // namespace kestrove::rewrite::engine
