/*
 * Holds the takes of each chunk key in an ordered map, the current one plus at most one older,
 * under a single mutex. Changes are made and copied under that mutex, while backend calls and
 * chunkLanded run after it is released. With no backend attached, work for the disk is noted in
 * pendingStore, pendingErase and pendingClear, which setBackend replays before it publishes the
 * new backend. The counters bytesInMemory and filePartEntries, and the eviction order in lruOrder,
 * have to be adjusted wherever an entry or payload comes or goes.
 */
#include "engine/chunks/ChunkStore.h"

#include "engine/chunks/ChunkMessage.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kestrove::rewrite::engine
{

namespace
{

using Lock = std::lock_guard<std::mutex>;

// Builds a key that sorts before every real key of the stream, so lower_bound lands on the
// stream's first entry even when its ticks are negative.
Chunk::Key firstKeyOf (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType) noexcept
{
    Chunk::Key key;
    key.peer = peer;
    key.streamId = streamId;
    key.streamType = streamType;
    key.tickStart = std::numeric_limits<std::int32_t>::min ();
    key.tickEnd = std::numeric_limits<std::int32_t>::min ();
    return key;
}

bool sameStream (const Chunk::Key& key, std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType) noexcept
{
    return key.peer == peer && key.streamId == streamId && key.streamType == streamType;
}

bool isFilePart (const Chunk::Key& key) noexcept
{
    return key.streamType == streamTypeByte (StreamType::file);
}

// Signed, because the byte counter is both raised and lowered by it.
std::int64_t sizeOf (const Chunk& chunk) noexcept
{
    return static_cast<std::int64_t> (chunk.payload.getSize ());
}

/** What tells two takes of a key apart: their content hash, except that all silence markers are alike. */
struct TakeIdentity
{
    std::uint64_t contentHash = 0;
    bool silenceMarker = false;

    explicit TakeIdentity (const Chunk& take) noexcept
        : contentHash (take.contentHash), silenceMarker (take.silenceMarker)
    {
    }

    bool sameAs (const Chunk& take) const noexcept
    {
        // Markers match each other whatever their hashes; otherwise the hash alone decides.
        return (silenceMarker && take.silenceMarker) || contentHash == take.contentHash;
    }
};

/** Whether the entry holds exactly the takes a load of these files (newest first) leaves in an empty store: the
    newest as current, then the next with other content as the older take. */
bool holdsTheseTakes (const ChunkStore::Entry& entry, const std::vector<TakeIdentity>& newestFirst) noexcept
{
    // Needs at least one file; loadFromDisk returns early on an empty list.
    if (! newestFirst.front().sameAs (entry.current))
        return false;

    // Files that repeat the current content are passed over: for files A, A, B with A current, the
    // older take must be B. For A, A there is none, so the entry must have no older take.
    const auto older = std::find_if (newestFirst.begin(), newestFirst.end(),
                                     [&entry] (const TakeIdentity& take) { return ! take.sameAs (entry.current); });

    if (older == newestFirst.end())
        return entry.retained.empty();

    return entry.retained.size() == 1 && older->sameAs (entry.retained.front());
}

} // namespace

// The hash breaks ties between equal keys, so in a set two takes of one key are two rows and a
// replaced take shows up as a difference.
bool ChunkStore::IndexEntry::operator<(const IndexEntry& other) const noexcept
{
    if (key < other.key)
        return true;

    if (other.key < key)
        return false;

    return contentHash < other.contentHash;
}

bool ChunkStore::IndexEntry::operator== (const IndexEntry& other) const noexcept
{
    return key == other.key && contentHash == other.contentHash;
}

std::uint64_t ChunkStore::nextVersionSerial () noexcept
{
    // Process-wide, so a serial never names versions of two stores; starts at 1 so that 0 means none.
    static std::atomic<std::uint64_t> counter { 0 };
    // fetch_add returns the value before the increment, so the first serial is 0 + 1 = 1 and
    // threads calling together get different ones.
    return counter.fetch_add (1) + 1;
}

// The serial separates versions that look alike: if A is replaced by B and A is then put again,
// the new A has the same hash but another serial, and a row made for the first A does not match
// it.
bool ChunkStore::matchesRow (const Chunk& take, std::uint64_t serial, const ExportSelectionRef& row) noexcept
{
    return serial == row.versionSerial && take.key == row.key && take.contentHash == row.contentHash &&
           take.lossless == row.lossless && take.silenceMarker == row.silent &&
           static_cast<std::uint32_t> (take.frames) == row.frames;
}

// Copies the takes newest first, the order holdsTheseTakes and loadFromDisk expect. Called with
// the mutex held, so that the backend can work from the copy after it is released.
std::vector<Chunk> ChunkStore::takeListOf (const Entry& entry)
{
    std::vector<Chunk> takes;
    takes.reserve (1 + entry.retained.size ());
    takes.push_back (entry.current);
    takes.insert (takes.end (), entry.retained.begin (), entry.retained.end ());
    return takes;
}

std::int64_t ChunkStore::payloadBytesOf (const Entry& entry) noexcept
{
    // A dropped payload is released, so its size is 0 and counts nothing.
    auto total = sizeOf (entry.current);

    for (const auto& take : entry.retained)
        total += sizeOf (take);

    return total;
}

// The caller holds the mutex and checks each entry with sameStream, since for a stream without
// entries this points at the next stream or at the end.
ChunkStore::Entries::const_iterator ChunkStore::firstOfStream (std::uint32_t peer, std::uint16_t streamId,
                                                               std::uint8_t streamType) const
{
    return entries.lower_bound (firstKeyOf (peer, streamId, streamType));
}

// Puts the entry at the newest end of the eviction order. Only storing a new current take does
// this and get does not, so entries leave by age of writing, not of reading. An entry that already
// has a stamp goes through unstamp first.
void ChunkStore::stamp (Entries::iterator it)
{
    it->second.lruTick = nextLruTick++;
    lruOrder.emplace (it->second.lruTick, it->first);
}

void ChunkStore::unstamp (const Entry& entry)
{
    // Tick 0 means the entry was not stamped, as is the case until eviction is enabled.
    if (entry.lruTick != 0)
        lruOrder.erase (entry.lruTick);
}

// Lets go of the current take's bytes but keeps its key, hash and frame count, so lookups still
// answer and get can fetch the payload through the backend. The size has to be subtracted before
// the reset makes it 0.
void ChunkStore::releaseFilePayload (Entry& entry) noexcept
{
    bytesInMemory -= sizeOf (entry.current);
    entry.current.payload.reset ();
    entry.payloadDropped = true;
}

// Stores a take as the current one of its key. A new key gets an entry, other content pushes the
// current take into the older place, and equal content at most brings back a dropped payload or
// repeats a write the backend has not confirmed. Bookkeeping happens under the mutex; listeners
// and backend are called afterwards.
int ChunkStore::put (Chunk&& chunk, bool fromDisk)
{
    // Copied up front because chunk is moved from below while the key is needed to the end.
    const auto key = chunk.key;
    int result = putUnchanged;
    bool changed = false;
    std::vector<Chunk::Key> evicted;
    std::vector<Chunk> takeList;
    Backend* target = nullptr;

    {
        const Lock lock (mutex);
        auto it = entries.find (key);

        if (it == entries.end ())
        {
            // Counted before the move, which may leave chunk without its payload.
            bytesInMemory += sizeOf (chunk);
            filePartEntries += isFilePart (key) ? 1 : 0;
            it = entries.try_emplace (it, key);
            it->second.current = std::move (chunk);
            it->second.currentSerial = nextVersionSerial ();

            if (lruEviction)
                stamp (it);

            result = putStored;
            changed = true;
        }
        else
        {
            auto& entry = it->second;

            // A pinned entry refuses any put, even one with equal content, so this comes before
            // the comparisons.
            if (entry.pinned)
                return putPinned;

            if (entry.current.silenceMarker && chunk.silenceMarker)
                return putUnchanged;

            if (chunk.contentHash != entry.current.contentHash)
            {
                // The new take is added and the one pushed out is subtracted: with a current take
                // of 100 bytes, an older one of 80 and a new one of 120, the total goes from 180
                // to 300 and then to 220.
                bytesInMemory += sizeOf (chunk);
                entry.retained.push_front (std::move (entry.current));
                entry.retainedSerials.push_front (entry.currentSerial);
                entry.current = std::move (chunk);
                entry.currentSerial = nextVersionSerial ();
                // Both flags describe the current take only, so they start over with it.
                entry.payloadDropped = false;
                entry.persisted = false;

                // Only the take just replaced survives as the older take.
                while (entry.retained.size () > 1)
                {
                    bytesInMemory -= sizeOf (entry.retained.back ());
                    entry.retained.pop_back ();
                    entry.retainedSerials.pop_back ();
                }

                if (lruEviction)
                {
                    // The old stamp has to go before the new one overwrites lruTick, or its row in
                    // lruOrder could no longer be found through the entry.
                    unstamp (entry);
                    stamp (it);
                }

                result = putReplaced;
                changed = true;
            }
            else if (entry.payloadDropped && chunk.payload.getSize () > 0)
            {
                // A file part coming back must really hash to the content the entry stands for,
                // otherwise the entry stays dropped. The hash field of the incoming chunk alone
                // does not show that.
                if (key.streamType == streamTypeByte (StreamType::file) &&
                    fnv1a64 (chunk.payload.getData (), chunk.payload.getSize ()) != chunk.contentHash)
                    return putHashMismatch;

                // The content is the same, so result stays putUnchanged and no listener is told;
                // only the bytes in memory grow.
                bytesInMemory += sizeOf (chunk);
                entry.current.payload = std::move (chunk.payload);
                entry.payloadDropped = false;
            }
            else if (backend == nullptr || entry.persisted)
            {
                // Without a backend, or with the take already on disk, equal content leaves
                // nothing to do.
                return putUnchanged;
            }
            // Otherwise: same content that the attached backend does not hold yet, written again below.
        }

        if (fromDisk)
            it->second.persisted = true;

        // Runs after the new bytes are counted, so the limits are tested against the real total.
        // The key being put is spared, which keeps its iterator valid.
        if (lruEviction)
            evict (key, evicted);

        if (changed || ! evicted.empty ())
            ++generation;

        // The key exists again, so an erase noted earlier must not be replayed against it.
        pendingErase.erase (key);
        target = backend;

        if (target != nullptr)
        {
            const auto found = entries.find (key);

            if (found != entries.end ())
                takeList = takeListOf (found->second);
        }
        else
        {
            // Takes loaded from the backend's own files are never journalled for writing back.
            if (! fromDisk)
                pendingStore.insert (key);

            for (const auto& gone : evicted)
            {
                // Moving the key from one set to the other keeps it out of both at once;
                // setBackend replays erases before stores, so a leftover store entry would be
                // pointless work.
                pendingStore.erase (gone);
                pendingErase.insert (gone);
            }
        }
    }

    // Takes read back from disk are not news: whoever reads the store finds them on its next poll.
    if (changed && ! fromDisk)
    {
        // The store mutex is free here, so a listener may read the store. It must not add or
        // remove listeners from the callback, because listenersMutex is held and is not recursive.
        const Lock lock (listenersMutex);
        for (auto* listener : listeners)
            listener->chunkLanded (key);
    }

    if (target != nullptr)
    {
        if (! takeList.empty ())
            target->store (takeList);

        if (! evicted.empty ())
            target->erase (evicted);
    }

    return result;
}

void ChunkStore::addListener (Listener* listener)
{
    const Lock lock (listenersMutex);
    // Adding a listener twice leaves it registered once, so it is told once and one removal is
    // enough.
    if (std::find (listeners.begin(), listeners.end(), listener) == listeners.end())
        listeners.push_back (listener);
}

void ChunkStore::removeListener (Listener* listener)
{
    // Waits for a notification in progress, so after the return the listener gets no further
    // calls.
    const Lock lock (listenersMutex);
    listeners.erase (std::remove (listeners.begin(), listeners.end(), listener), listeners.end());
}

// Merges the takes read from one key's files, newest first and all of the same key, into the
// store. Takes that are used are moved out of the list. The store's own current take wins over the
// files, and the key is written again when files and entry differ.
bool ChunkStore::loadFromDisk (std::vector<Chunk>& takes)
{
    if (takes.empty())
        return true;

    const auto key = takes.front().key;
    // The identities are copied first because the takes are moved from below and still have to be
    // compared afterwards.
    const std::vector<TakeIdentity> files (takes.begin(), takes.end());
    std::vector<Chunk::Key> evicted;
    std::vector<Chunk> takeList;
    Backend* target = nullptr;

    {
        const Lock lock (mutex);
        auto it = entries.find (key);
        const bool held = it != entries.end();

        // A dropped entry needs the content its hash names; files with other content cannot supply
        // it. Nothing has been moved yet, so the caller's takes are intact.
        if (held && it->second.payloadDropped && ! files.front().sameAs (it->second.current))
            return false;

        // Index of the first take not yet used: 1 once the newest has become current, 0 when the
        // entry existed already.
        std::size_t next = 0;

        if (! held)
        {
            it = entries.try_emplace (it, key);
            filePartEntries += isFilePart (key) ? 1 : 0;
            it->second.current = std::move (takes[next++]);
            it->second.currentSerial = nextVersionSerial ();
            bytesInMemory += sizeOf (it->second.current);

            if (lruEviction)
                stamp (it);
        }

        auto& entry = it->second;
        bool changed = ! held;

        // Files only fill an empty older place: an older take the store holds was current before its current
        // take, so it is newer than anything the files kept.
        for (; entry.retained.empty() && ! entry.pinned && next < takes.size(); ++next)
        {
            // Skips copies of the current content. With an empty store and files A, A, B, the
            // first A becomes current, the second is skipped and B fills the older place, which
            // ends the loop. A pinned entry gets no older take.
            if (files[next].sameAs (entry.current))
                continue;

            bytesInMemory += sizeOf (takes[next]);
            entry.retained.push_front (std::move (takes[next]));
            // This older take gets a higher serial than the current one. Serials only tell
            // versions apart; they do not say which is newer.
            entry.retainedSerials.push_front (nextVersionSerial ());
            changed = true;
        }

        // Only the newest file counts here, because persisted speaks of the current take.
        entry.persisted = files.front().sameAs (entry.current);
        // Files A, B, C leave A and B in an empty store, which matches, so nothing is written. If
        // the store already had X as current, the files are out of date and the key is written
        // again.
        const bool writeAgain = ! holdsTheseTakes (entry, files);

        if (changed && lruEviction)
            evict (key, evicted);

        if (changed || ! evicted.empty())
            ++generation;

        pendingErase.erase (key);
        target = backend;

        if (target != nullptr)
        {
            if (writeAgain)
                takeList = takeListOf (entry);
        }
        else
        {
            if (writeAgain)
                pendingStore.insert (key);

            for (const auto& gone : evicted)
            {
                pendingStore.erase (gone);
                pendingErase.insert (gone);
            }
        }
    }

    if (target != nullptr)
    {
        if (! takeList.empty())
            target->store (takeList);

        if (! evicted.empty())
            target->erase (evicted);
    }

    return true;
}

// Gives a dropped entry its bytes back from a take obtained elsewhere. It returns false and
// changes nothing when the key is unknown, the payload is present, or the content is not the
// expected one.
bool ChunkStore::restoreDroppedPayload (Chunk&& take)
{
    std::vector<Chunk> takeList;
    Backend* target = nullptr;

    {
        const Lock lock (mutex);
        const auto it = entries.find (take.key);

        // Hashing the payload comes last because it reads every byte; the cheaper tests settle
        // most refusals before it.
        if (it == entries.end() || ! it->second.payloadDropped || it->second.current.contentHash != take.contentHash ||
            take.payload.getSize() == 0 || fnv1a64 (take.payload.getData(), take.payload.getSize()) != take.contentHash)
            return false;

        auto& entry = it->second;
        bytesInMemory += sizeOf (take);
        entry.current.payload = std::move (take.payload);
        entry.payloadDropped = false;
        // Marks the take as not on disk, so dropPersistedFilePayloads leaves the bytes alone until
        // markPersisted confirms the write made below.
        entry.persisted = false;
        pendingErase.erase (take.key);
        target = backend;

        if (target != nullptr)
            takeList = takeListOf (entry);
        else
            pendingStore.insert (take.key);
    }

    if (target != nullptr)
        target->store (takeList);

    return true;
}

// Removes entries, oldest stamp first, until both limits hold, and lists their keys for the caller
// to erase on disk. The caller holds the mutex. The key being put and file parts of spared streams
// stay in any case; pinned entries go only when nothing else is left to remove.
void ChunkStore::evict (const Chunk::Key& keyBeingPut, std::vector<Chunk::Key>& evicted)
{
    bool sparePinned = true;

    // Reaching a limit is allowed: with a budget of 1000 bytes a total of 1000 removes nothing and
    // 1001 does.
    while (bytesInMemory > byteBudget || entries.size () > maxEntries)
    {
        bool found = false;

        for (auto stampIt = lruOrder.begin (); stampIt != lruOrder.end ();)
        {
            const auto entryIt = entries.find (stampIt->second);

            // A row whose entry is gone or has a newer stamp is outdated and is dropped in
            // passing.
            if (entryIt == entries.end () || entryIt->second.lruTick != stampIt->first)
            {
                stampIt = lruOrder.erase (stampIt);
                continue;
            }

            const auto& key = entryIt->first;
            const auto spared =
                key.streamType == streamTypeByte (StreamType::file) && sparedFileStreams.count (key.streamId) != 0;

            if (key == keyBeingPut || spared || (sparePinned && entryIt->second.pinned))
            {
                ++stampIt;
                continue;
            }

            // Counters, key and stamp are dealt with before the entry is erased, because key and
            // entryIt refer into it.
            bytesInMemory -= payloadBytesOf (entryIt->second);
            filePartEntries -= isFilePart (key) ? 1 : 0;
            evicted.push_back (entryIt->first);
            lruOrder.erase (stampIt);
            entries.erase (entryIt);
            // The inner loop is left after each removal so that the limits are tested again before
            // another entry goes.
            found = true;
            break;
        }

        if (found)
            continue;

        if (! sparePinned)
            break; // only the key just put is left: stay over the limits until the next put

        // The whole order is searched again with pinned entries allowed, and this holds for the
        // rest of the call.
        sparePinned = false;
    }
}

// Copies the current take. For a dropped payload the backend reads it back, outside the mutex so
// that other threads are not held up by the disk. On false out may already hold the entry's other
// fields, so its content must not be used.
bool ChunkStore::get (const Chunk::Key& key, Chunk& out)
{
    Backend* target = nullptr;

    {
        const Lock lock (mutex);
        const auto it = entries.find (key);

        if (it == entries.end ())
            return false;

        out = it->second.current;

        if (! it->second.payloadDropped)
            return true;

        target = backend;
    }

    // The payload read back is not attached to the store; a later put of it does that.
    return target != nullptr && target->load (key, out);
}

// Answers from memory alone: a dropped payload comes back empty with its hash still set, and the
// current take is first in the list.
bool ChunkStore::getWithVersions (const Chunk::Key& key, std::vector<Chunk>& out) const
{
    out.clear ();
    const Lock lock (mutex);
    const auto it = entries.find (key);

    if (it == entries.end ())
        return false;

    out = takeListOf (it->second);
    return true;
}

bool ChunkStore::contentHashOf (const Chunk::Key& key, std::uint64_t& hash) const
{
    const Lock lock (mutex);
    const auto it = entries.find (key);

    if (it == entries.end ())
        return false;

    hash = it->second.current.contentHash;
    return true;
}

// Gives the size only if the named content is current and in memory; on false bytes is left as it
// was.
bool ChunkStore::payloadSizeOf (const Chunk::Key& key, std::uint64_t contentHash, std::size_t& bytes) const
{
    const Lock lock (mutex);
    const auto it = entries.find (key);

    if (it == entries.end () || it->second.payloadDropped || it->second.current.contentHash != contentHash)
        return false;

    bytes = it->second.current.payload.getSize ();
    return true;
}

bool ChunkStore::stillHolds (const Chunk& take) const
{
    return stillHolds (TakeStamp::of (take));
}

bool ChunkStore::stillHolds (const TakeStamp& take) const
{
    const Lock lock (mutex);
    const auto it = entries.find (take.key);

    if (it == entries.end () || it->second.payloadDropped)
        return false;

    return TakeStamp::of (it->second.current) == take;
}

// Encodes straight from the stored take under the mutex, which spares a copy of the chunk. 0 means
// the take is no longer there, which cannot be confused with a length because the shortest message
// has 17 bytes.
std::size_t ChunkStore::encodeMessageOf (const TakeStamp& take, juce::MemoryBlock& buffer) const
{
    const Lock lock (mutex);
    const auto it = entries.find (take.key);

    if (it == entries.end () || it->second.payloadDropped || TakeStamp::of (it->second.current) != take)
        return 0;

    return encodeChunkMessage (it->second.current, buffer);
}

bool ChunkStore::stampOf (const Chunk::Key& key, TakeStamp& out) const
{
    const Lock lock (mutex);
    const auto it = entries.find (key);

    if (it == entries.end () || it->second.payloadDropped)
        return false;

    out = TakeStamp::of (it->second.current);
    return true;
}

// Hands out part of the take's encoded message in up to two calls, first from the head and then
// from the payload, without building the whole. It returns the bytes delivered, 0 at or past the
// end, and -1 once the take has been replaced, dropped or removed. consume runs with the mutex
// held, so it must not call the store.
std::int64_t ChunkStore::readMessagePiece (const TakeStamp& take, std::size_t offset, std::size_t maxBytes,
                                           const std::function<void (const void*, std::size_t)>& consume) const
{
    const Lock lock (mutex);
    const auto it = entries.find (take.key);

    if (it == entries.end () || it->second.payloadDropped || TakeStamp::of (it->second.current) != take)
        return -1;

    const auto& current = it->second.current;
    const auto head = encodeChunkMessageHead (current);
    const auto length = chunkMessageBytes (current);
    // Comparing maxBytes with the rest of the message, instead of adding it to offset, keeps a
    // very large maxBytes from overflowing.
    const auto end = offset >= length ? length : offset + std::min (maxBytes, length - offset);

    if (offset < head.getSize () && offset < end)
        consume (static_cast<const char*> (head.getData ()) + offset, std::min (end, head.getSize ()) - offset);

    // For 100 payload bytes the head is 33 and the length 133. Offset 20 with at most 50 bytes
    // gives end 70: 13 bytes of head, then payload bytes 0 to 36, and 50 is returned.
    const auto from = std::max (offset, head.getSize ());

    if (from < end)
        consume (static_cast<const char*> (current.payload.getData ()) + (from - head.getSize ()), end - from);

    return (std::int64_t) (end - std::min (offset, end));
}

void ChunkStore::keysOfPeer (std::uint32_t peer, std::vector<IndexEntry>& out) const
{
    out.clear ();
    const Lock lock (mutex);

    // Stream id 0 and type 0 are the lowest values, so the scan covers the peer's entries of every
    // stream until the peer changes.
    for (auto it = entries.lower_bound (firstKeyOf (peer, 0, 0)); it != entries.end () && it->first.peer == peer; ++it)
        out.push_back ({ it->first, it->second.current.contentHash });
}

void ChunkStore::pinnedKeysOfPeer (std::uint32_t peer, std::set<Chunk::Key>& out) const
{
    out.clear ();
    const Lock lock (mutex);

    // The keys arrive in ascending order, so the end is the right hint and each insert avoids a
    // search.
    for (auto it = entries.lower_bound (firstKeyOf (peer, 0, 0)); it != entries.end () && it->first.peer == peer; ++it)
        if (it->second.pinned)
            out.insert (out.end (), it->first);
}

// Copies whole takes, payloads included, while the mutex is held; entries whose payload was
// dropped come with an empty one.
void ChunkStore::chunksOfStream (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType,
                                 std::vector<Chunk>& out) const
{
    out.clear ();
    const Lock lock (mutex);

    for (auto it = firstOfStream (peer, streamId, streamType);
         it != entries.end () && sameStream (it->first, peer, streamId, streamType); ++it)
        out.push_back (it->second.current);
}

int ChunkStore::countOfStream (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType) const
{
    const Lock lock (mutex);
    int count = 0;

    for (auto it = firstOfStream (peer, streamId, streamType);
         it != entries.end () && sameStream (it->first, peer, streamId, streamType); ++it)
        ++count;

    return count;
}

// Appends to out without clearing it. Each row is fetched under its own lock, so the store can
// change in between; the hash test leaves out a take that was replaced since the row was made.
void ChunkStore::chunksOfPeerInKeys (std::uint32_t peer, const std::set<IndexEntry>& wanted, std::vector<Chunk>& out)
{
    for (const auto& row : wanted)
    {
        if (row.key.peer != peer)
            continue;

        Chunk take;

        if (get (row.key, take) && take.contentHash == row.contentHash)
            out.push_back (std::move (take));
    }
}

// Empties the store, pinned entries included. Listeners are not told.
void ChunkStore::clear ()
{
    Backend* target = nullptr;

    {
        const Lock lock (mutex);
        entries.clear ();
        bytesInMemory = 0;
        filePartEntries = 0;
        lruOrder.clear ();
        // Single stores and erases noted so far are covered by the clear, so only changes made
        // after it need replaying.
        pendingStore.clear ();
        pendingErase.clear ();
        ++generation;
        target = backend;

        if (target == nullptr)
            pendingClear = true;
    }

    if (target != nullptr)
        target->clear ();
}

// Negative values become 0. Nothing is evicted here; a lower budget takes effect when a later put
// or load runs evict.
void ChunkStore::setByteBudget (std::int64_t bytes)
{
    const Lock lock (mutex);
    byteBudget = bytes < 0 ? 0 : bytes;
    ++generation;
}

void ChunkStore::enableLruEviction ()
{
    const Lock lock (mutex);

    if (lruEviction)
        return;

    lruEviction = true;
    lruOrder.clear ();

    // Entries stored before this point have no age on record, so they are stamped in key order and
    // will be evicted in that order.
    for (auto it = entries.begin (); it != entries.end (); ++it)
        stamp (it);

    ++generation;
}

void ChunkStore::setSparedFileStreams (std::set<std::uint16_t> streamIds)
{
    const Lock lock (mutex);
    sparedFileStreams = std::move (streamIds);
}

// A pinned entry refuses puts, gets no older take from disk and is evicted last. An unknown key is
// ignored.
void ChunkStore::setPinned (const Chunk::Key& key, bool pinned)
{
    const Lock lock (mutex);
    const auto it = entries.find (key);

    if (it == entries.end ())
        return;

    it->second.pinned = pinned;
    ++generation;
}

bool ChunkStore::isPinned (const Chunk::Key& key) const
{
    const Lock lock (mutex);
    const auto it = entries.find (key);
    return it != entries.end () && it->second.pinned;
}

int ChunkStore::retainedCount (const Chunk::Key& key) const
{
    const Lock lock (mutex);
    const auto it = entries.find (key);
    return it == entries.end () ? 0 : static_cast<int> (it->second.retained.size ());
}

// Swaps the current take with the older one, so a second call undoes the first. The serials travel
// with their takes, which keeps export rows collected before the swap valid.
bool ChunkStore::promoteRetainedVersion (const Chunk::Key& key)
{
    std::vector<Chunk> takeList;
    Backend* target = nullptr;

    {
        const Lock lock (mutex);
        const auto it = entries.find (key);

        if (it == entries.end () || it->second.retained.empty ())
            return false;

        auto& entry = it->second;
        Chunk promoted = std::move (entry.retained.front ());
        const auto promotedSerial = entry.retainedSerials.front ();
        entry.retained.pop_front ();
        entry.retainedSerials.pop_front ();
        entry.retained.push_front (std::move (entry.current));
        entry.retainedSerials.push_front (entry.currentSerial);
        entry.current = std::move (promoted);
        entry.currentSerial = promotedSerial;
        ++generation;
        target = backend;

        if (target != nullptr)
        {
            takeList = takeListOf (entry);
        }
        else
        {
            // The two journal sets exclude each other, so a noted erase is withdrawn before the
            // store is noted.
            pendingErase.erase (key);
            pendingStore.insert (key);
        }
    }

    if (target != nullptr)
        target->store (takeList);

    return true;
}

// Lists the current audio takes of a stream without copying payloads; copyExportVersion fetches
// them later by row. It gives up at once when the mutex is taken, and out is empty for every
// result except selectionCollected.
int ChunkStore::collectExportSelection (std::uint32_t peer, std::uint16_t streamId, bool skip,
                                        std::vector<ExportSelectionRef>& out) const
{
    out.clear ();

    if (skip)
        return selectionSkipped;

    const std::unique_lock<std::mutex> lock (mutex, std::try_to_lock);

    if (! lock.owns_lock ())
        return selectionBusy;

    const auto audio = streamTypeByte (StreamType::audio);

    for (auto it = firstOfStream (peer, streamId, audio);
         it != entries.end () && sameStream (it->first, peer, streamId, audio); ++it)
    {
        // Tested before a row is added, so exactly maxExportSelectionRows rows still succeed and
        // one more empties the list.
        if (out.size () >= maxExportSelectionRows)
        {
            out.clear ();
            return selectionTooLarge;
        }

        const auto& take = it->second.current;
        out.push_back ({ it->first, take.contentHash, it->second.currentSerial, take.lossless, take.silenceMarker,
                         static_cast<std::uint32_t> (take.frames), this });
    }

    return selectionCollected;
}

// Copies the exact version a row names, without waiting for the mutex. versionBusy is worth
// another try, while versionGone means this store no longer has that version.
int ChunkStore::copyExportVersion (const ExportSelectionRef& row, Chunk& out) const
{
    const std::unique_lock<std::mutex> lock (mutex, std::try_to_lock);

    if (! lock.owns_lock ())
        return versionBusy;

    if (row.store != this || row.versionSerial == 0 || row.key.streamType != streamTypeByte (StreamType::audio))
        return versionGone;

    const auto it = entries.find (row.key);

    if (it == entries.end ())
        return versionGone;

    const auto& entry = it->second;

    if (matchesRow (entry.current, entry.currentSerial, row))
    {
        out = entry.current;
        return versionCopied;
    }

    // The older take is searched too, so a row collected just before its take was replaced can
    // still be exported. A further replacement pushes it out.
    for (std::size_t i = 0; i < entry.retained.size () && i < entry.retainedSerials.size (); ++i)
    {
        if (matchesRow (entry.retained[i], entry.retainedSerials[i], row))
        {
            out = entry.retained[i];
            return versionCopied;
        }
    }

    return versionGone;
}

std::uint64_t ChunkStore::versionSerialOf (const Chunk::Key& key) const
{
    const Lock lock (mutex);
    const auto it = entries.find (key);
    return it == entries.end () ? 0 : it->second.currentSerial;
}

// Removes the entries of one type under peer 0 and stream 0, pinned or not, and returns their keys
// so the caller knows what went.
std::vector<Chunk::Key> ChunkStore::removeSelfMasterChunks (std::uint8_t streamType)
{
    std::vector<Chunk::Key> removed;
    Backend* target = nullptr;

    {
        const Lock lock (mutex);
        auto it = entries.lower_bound (firstKeyOf (0, 0, streamType));

        while (it != entries.end () && sameStream (it->first, 0, 0, streamType))
        {
            bytesInMemory -= payloadBytesOf (it->second);
            filePartEntries -= isFilePart (it->first) ? 1 : 0;
            unstamp (it->second);
            removed.push_back (it->first);
            it = entries.erase (it);
        }

        // Leaving here keeps generation unchanged, so readers that poll it do not refresh for
        // nothing.
        if (removed.empty ())
            return removed;

        ++generation;
        target = backend;
    }

    if (target != nullptr)
        target->erase (removed);

    return removed;
}

std::vector<Chunk::Key> ChunkStore::removeSelfMasterKeys (const std::vector<Chunk::Key>& keys)
{
    std::vector<Chunk::Key> removed;
    Backend* target = nullptr;

    {
        const Lock lock (mutex);

        for (const auto& key : keys)
        {
            // A key listed twice is found only the first time, so it is counted and returned once.
            const auto it = entries.find (key);
            if (key.peer != 0 || key.streamId != 0 || it == entries.end ())
                continue;
            bytesInMemory -= payloadBytesOf (it->second);
            filePartEntries -= isFilePart (it->first) ? 1 : 0;
            unstamp (it->second);
            removed.push_back (it->first);
            entries.erase (it);
        }

        if (removed.empty ())
            return removed;

        ++generation;
        target = backend;
    }

    if (target != nullptr)
        target->erase (removed);

    return removed;
}

// Drops the entries of these streams, of every type, from memory only: the backend is not told to
// erase and pending work for them is withdrawn, so files already written stay.
int ChunkStore::forgetOwnStreams (const std::set<std::uint16_t>& streamIds)
{
    const Lock lock (mutex);
    int forgotten = 0;

    for (const auto streamId : streamIds)
    {
        auto it = entries.lower_bound (firstKeyOf (0, streamId, 0));

        while (it != entries.end() && it->first.peer == 0 && it->first.streamId == streamId)
        {
            bytesInMemory -= payloadBytesOf (it->second);
            filePartEntries -= isFilePart (it->first) ? 1 : 0;
            unstamp (it->second);
            pendingStore.erase (it->first);
            pendingErase.erase (it->first);
            it = entries.erase (it);
            ++forgotten;
        }
    }

    if (forgotten > 0)
        ++generation;
    return forgotten;
}

// Records that the given content has reached the disk. For a file part this also frees the current
// payload, which get can read back; an older take keeps its bytes.
void ChunkStore::markPersisted (const Chunk::Key& key, std::uint64_t contentHash)
{
    const Lock lock (mutex);
    const auto it = entries.find (key);

    // A take that changed since the write keeps its payload and stays unpersisted.
    if (it == entries.end () || it->second.current.contentHash != contentHash)
        return;

    auto& entry = it->second;
    entry.persisted = true;

    if (key.streamType == streamTypeByte (StreamType::file) && ! entry.payloadDropped)
        releaseFilePayload (entry);
}

void ChunkStore::dropPersistedFilePayloads ()
{
    const Lock lock (mutex);

    for (auto& [key, entry] : entries)
        if (key.streamType == streamTypeByte (StreamType::file) && ! entry.payloadDropped && entry.persisted)
            releaseFilePayload (entry);
}

std::set<std::uint16_t> ChunkStore::fileStreamIds () const
{
    std::set<std::uint16_t> ids;
    const Lock lock (mutex);

    for (const auto& [key, entry] : entries)
        if (key.streamType == streamTypeByte (StreamType::file))
            ids.insert (key.streamId);

    return ids;
}

// Removes at most maxKeys parts per call, which limits how long the mutex is held. With 250
// matching parts and a limit of 100, successive calls remove 100, 100 and 50, and the next returns
// an empty list.
std::vector<Chunk::Key> ChunkStore::eraseFileStreamParts (const std::set<std::uint16_t>& streamIds, int maxKeys)
{
    std::vector<Chunk::Key> erased;
    Backend* target = nullptr;

    {
        const Lock lock (mutex);

        for (auto it = entries.begin (); it != entries.end () && (int) erased.size () < maxKeys;)
        {
            if (it->first.streamType != streamTypeByte (StreamType::file) || streamIds.count (it->first.streamId) == 0)
            {
                ++it;
                continue;
            }

            bytesInMemory -= payloadBytesOf (it->second);
            // Needs no type test, since only file parts get this far.
            --filePartEntries;
            unstamp (it->second);
            erased.push_back (it->first);
            it = entries.erase (it);
        }

        if (erased.empty ())
            return erased;

        ++generation;
        target = backend;

        if (target == nullptr)
        {
            for (const auto& key : erased)
            {
                pendingStore.erase (key);
                pendingErase.insert (key);
            }
        }
    }

    if (target != nullptr)
        target->erase (erased);

    return erased;
}

void ChunkStore::setBackend (Backend* newBackend)
{
    if (newBackend == nullptr)
    {
        const Lock lock (mutex);
        // Only the pointer is reset. A call that copied it earlier may still be using the old
        // backend, which therefore has to outlive such calls.
        backend = nullptr;
        return;
    }

    // Each pass takes a batch of noted work under the mutex and carries it out without it. The
    // backend is published by the pass that finds nothing left.
    for (;;)
    {
        bool replayClear = false;
        std::vector<Chunk::Key> eraseList;
        std::vector<std::vector<Chunk>> takeLists;

        {
            const Lock lock (mutex);

            // Publishing under the same lock hold that saw the journal empty: no change can slip between
            // the replay and the publication.
            if (! pendingClear && pendingStore.empty () && pendingErase.empty ())
            {
                backend = newBackend;
                return;
            }

            replayClear = std::exchange (pendingClear, false);

            // Keys are taken out of the journal in limited batches so that the mutex is held
            // briefly. The batch is replayed as clear, then erases, then stores, so that nothing
            // just written is wiped.
            while (! pendingErase.empty () && eraseList.size () < static_cast<std::size_t> (replayBatchKeys))
                eraseList.push_back (pendingErase.extract (pendingErase.begin ()).value ());

            while (! pendingStore.empty () && takeLists.size () < static_cast<std::size_t> (replayBatchKeys))
            {
                const auto key = pendingStore.extract (pendingStore.begin ()).value ();
                const auto it = entries.find (key);

                // Entries that have gone since need no write, and a dropped one would hand an
                // empty payload to the backend.
                if (it != entries.end () && ! it->second.payloadDropped)
                    takeLists.push_back (takeListOf (it->second));
            }
        }

        // Changes other threads make meanwhile land in the journal and are taken by a later pass.
        if (replayClear)
            newBackend->clear ();

        if (! eraseList.empty ())
            newBackend->erase (eraseList);

        for (const auto& takes : takeLists)
            newBackend->store (takes);
    }
}

// Writes the listed keys to the attached backend in batches, checking before each batch that it is
// still the attached one.
void ChunkStore::persistKeysTo (Backend& disk, const std::vector<Chunk::Key>& keys)
{
    std::size_t next = 0;

    for (;;)
    {
        std::vector<std::vector<Chunk>> batch;

        {
            const Lock lock (mutex);

            // Detached or attached elsewhere meanwhile: whoever attached it next owns its files.
            if (backend != &disk)
                return;

            std::int64_t batchBytes = 0;

            // The limit is tested before an entry is added, so the last one may go over it:
            // entries of 0.6 times the limit travel two to a batch. An entry larger than the limit
            // still gets a batch.
            while (next < keys.size () && batchBytes < persistBatchBytes)
            {
                // next moves on for skipped keys too, so every key is looked at once and the loop
                // ends.
                const auto it = entries.find (keys[next++]);

                if (it == entries.end () || it->second.payloadDropped)
                    continue;

                batch.push_back (takeListOf (it->second));
                batchBytes += payloadBytesOf (it->second);
            }
        }

        if (batch.empty ())
            return;

        for (const auto& takes : batch)
            disk.store (takes);
    }
}

// Lets the next setBackend keep what the backend already holds; noted erases and stores are still
// replayed.
void ChunkStore::discardPendingClear ()
{
    const Lock lock (mutex);
    pendingClear = false;
}

std::int64_t ChunkStore::getBytesInMemory () const
{
    const Lock lock (mutex);
    return bytesInMemory;
}

std::int64_t ChunkStore::getByteBudget () const
{
    const Lock lock (mutex);
    return byteBudget;
}

// Judges by hash instead of payload, so an entry whose payload was dropped still counts as sound.
bool ChunkStore::streamHoldsSound (std::uint32_t peer, std::uint16_t streamId, std::uint8_t streamType) const
{
    const Lock lock (mutex);

    for (auto it = firstOfStream (peer, streamId, streamType);
         it != entries.end () && sameStream (it->first, peer, streamId, streamType); ++it)
        if (it->second.current.contentHash != silenceMarkerHash)
            return true;

    return false;
}

// Sums current and older takes per type; types of 3 and above have no place in the result and are
// left out.
std::array<std::int64_t, 3> ChunkStore::bytesByStreamType () const
{
    std::array<std::int64_t, 3> bytes {};
    const Lock lock (mutex);

    for (const auto& [key, entry] : entries)
        if (key.streamType < bytes.size ())
            bytes[key.streamType] += payloadBytesOf (entry);

    return bytes;
}

int ChunkStore::getEntryCount () const
{
    const Lock lock (mutex);
    return static_cast<int> (entries.size ());
}

// Reads a counter kept up to date by each change, so the entries need not be scanned.
int ChunkStore::filePartCount() const
{
    const Lock lock (mutex);
    return filePartEntries;
}

std::vector<Chunk::Key> ChunkStore::allKeys () const
{
    std::vector<Chunk::Key> keys;
    const Lock lock (mutex);
    keys.reserve (entries.size ());

    for (const auto& [key, entry] : entries)
        keys.push_back (key);

    return keys;
}

// The rows are collected under one lock and sorted into the set after it is released, so they show
// the peer's keys at a single moment.
std::set<ChunkStore::IndexEntry> keySetOfPeer (const ChunkStore& store, std::uint32_t peer)
{
    std::vector<ChunkStore::IndexEntry> rows;
    store.keysOfPeer (peer, rows);
    return { rows.begin (), rows.end () };
}

} // namespace kestrove::rewrite::engine
