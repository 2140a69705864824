/*
 * Handles link switching, request bookkeeping and the receiving half of the exchange with one
 * peer, driven by incoming messages. onMessage puts exchange types through a flood guard, moves
 * serving, retries and an owed resync along, then hands the message to its receiver. An index
 * offer becomes a chunk request recorded in outstanding; a chunk that passes its receiver's
 * checks, whole or joined from parts, leaves outstanding and enters the peer's store. A rejected
 * chunk leaves its request standing, so a retry can ask again. resyncPending remembers that the
 * peer's whole index is still to be asked for.
 */
#include "engine/wire/ChunkGossip.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/wire/WireProtocol.h"

#include <algorithm>
#include <cstring>

namespace kestrove::rewrite::engine
{

using WireProtocol::MessageType;

ChunkGossip::ChunkGossip (ChunkStore& local, ChunkStore& peer, std::uint32_t slotNumber,
                          const std::atomic<bool>* sendPausedFlag)
    : localStore (local), peerStore (peer), slot (slotNumber), sendPaused (sendPausedFlag)
{
}

ChunkGossip::~ChunkGossip()
{
    // The budget is shared between slots and outlives this object, so file parts still counted
    // here are given back; otherwise they would keep taking room from the other slots.
    if (fileBudget != nullptr)
        fileBudget->setInFlight (slot, 0);
}

// Orders assemblies by chunk key, then by content hash, so two versions of the same chunk arriving
// at once are collected apart and their parts never mix.
bool ChunkGossip::partOrderLess (const PartKey& a, const PartKey& b) noexcept
{
    if (a.key != b.key)
        return a.key < b.key;

    return a.hash < b.hash;
}

bool ChunkGossip::isSendPaused () const noexcept
{
    return sendPaused != nullptr && sendPaused->load ();
}

//==============================================================================
void ChunkGossip::setTransport (Transport* newTransport)
{
    {
        // Sends hold this mutex while they use the pointer, so once the block is left no send
        // through the old link is still running. It is released before the cleanup below, which
        // takes the requests and serve mutexes.
        const std::lock_guard<std::mutex> lock (transportMutex);
        transport = newTransport;
    }

    if (fileBudget != nullptr)
        fileBudget->resetSlot (slot);

    // Answers to requests made over the old link can no longer come, and what was queued for it
    // has no receiver. Setting a new link keeps both.
    if (newTransport == nullptr)
    {
        forgetAllRequests ();
        clearServeWork ();
    }
}

void ChunkGossip::setSendEnabled (bool enabled)
{
    sendEnabled.store (enabled);

    if (!enabled)
        clearServeWork ();
}

void ChunkGossip::setReceiveEnabled (bool enabled, std::int64_t nowMs)
{
    // The exchange tells a real switch from a repeated call: only off to on asks for the index,
    // since offers that came in while receiving was off were ignored.
    const bool wasEnabled = receiveEnabled.exchange (enabled);

    if (!enabled)
        forgetAllRequests ();
    else if (!wasEnabled)
        requestResync (nowMs);
}

void ChunkGossip::forgetAllRequests ()
{
    const std::lock_guard<std::mutex> lock (requestsMutex);
    outstanding.clear ();
    // With nothing outstanding, noRetry makes the retry pass return at its first test until
    // trackRequests sets a deadline again.
    nextRetry = noRetry;
    outstandingFileParts = 0;
    publishFileRequests();
}

// Call it once for a key that really was outstanding, or outstandingFileParts drifts from the map.
// Keys of other stream types are not counted against the budget.
void ChunkGossip::noteRequestGone (const Chunk::Key& key)
{
    if (key.streamType != streamTypeByte (StreamType::file))
        return;

    --outstandingFileParts;
    publishFileRequests();
}

void ChunkGossip::publishFileRequests()
{
    if (fileBudget != nullptr)
        fileBudget->setInFlight (slot, outstandingFileParts);
}

void ChunkGossip::resumeFileFetches (std::int64_t nowMs)
{
    // The tests run left to right, so room is asked for only while this slot is paused. The index
    // that comes back offers the left-out file parts again, and they pass through admitFileParts
    // once more.
    if (fileBudget != nullptr && fileBudget->isPaused (slot) && fileBudget->takeRoomToResume (slot))
        requestResync (nowMs);
}

void ChunkGossip::sendPendingResync (std::int64_t nowMs)
{
    if (resyncPending.load())
        requestResync (nowMs);
}

void ChunkGossip::clearServeWork ()
{
    const std::lock_guard<std::mutex> lock (serveMutex);
    // Swapping with an empty container also releases the memory, which clear alone need not do.
    // The cursor is an index into the dump, so both are reset under the same lock.
    std::deque<Chunk::Key> ().swap (serveQueue);
    std::vector<ChunkStore::IndexEntry> ().swap (indexDump);
    dumpCursor = 0;
}

void ChunkGossip::sendToPeer (const juce::MemoryBlock& message)
{
    const std::lock_guard<std::mutex> lock (transportMutex);

    if (transport != nullptr)
        transport->send (message);
}

std::size_t ChunkGossip::outstandingCount () const
{
    const std::lock_guard<std::mutex> lock (requestsMutex);
    return outstanding.size ();
}

void ChunkGossip::copyOutstandingKeys (std::vector<Chunk::Key>& out) const
{
    out.clear ();
    const std::lock_guard<std::mutex> lock (requestsMutex);
    out.reserve (outstanding.size ());

    for (const auto& entry : outstanding)
        out.push_back (entry.first);
}

std::size_t ChunkGossip::serveQueueLength () const
{
    const std::lock_guard<std::mutex> lock (serveMutex);
    return serveQueue.size ();
}

//==============================================================================
bool ChunkGossip::onMessage (const void* data, std::size_t numBytes, std::int64_t nowMs)
{
    if (data == nullptr || numBytes == 0)
        return false;

    const auto type = WireProtocol::messageTypeOf (data, numBytes);
    const bool handled = WireProtocol::isChunkExchangeType (type);

    // A dropped message still returns true, because its type belongs to this engine and the caller
    // should not look for another handler. Other types skip the guard and do not count towards the
    // flood.
    if (handled && !admitThroughFloodGuard (type, nowMs))
        return true;

    // There is no timer, so each message that gets this far, even one of a foreign type, also
    // moves pending serving, due retries and an owed resync along.
    servePump ();
    pumpIndexDump ();
    retryDueRequests (nowMs);

    if (resyncPending.load ())
        requestResync (nowMs);

    const bool receiving = receiveEnabled.load ();
    const bool serving = sendEnabled.load ();

    // A direction that is switched off ignores its messages, yet they still count as handled.
    switch (static_cast<MessageType> (type))
    {
        case MessageType::chunk:
            if (receiving)
                receiveChunk (data, numBytes);
            break;
        case MessageType::chunkLossless:
            if (receiving)
                receiveLosslessChunk (data, numBytes);
            break;
        case MessageType::silence:
            if (receiving)
                receiveSilence (data, numBytes);
            break;
        case MessageType::takeFlag:
            if (receiving)
                receiveTakeFlag (data, numBytes);
            break;
        case MessageType::indexOffer:
            if (receiving)
                receiveIndexOffer (data, numBytes, nowMs);
            break;
        case MessageType::chunkPart:
            if (receiving)
                receiveChunkPart (data, numBytes, nowMs);
            break;
        case MessageType::chunkRequest:
            if (serving)
                receiveChunkRequest (data, numBytes);
            break;
        case MessageType::resyncRequest:
            if (serving)
                receiveResyncRequest (data, numBytes, nowMs);
            break;
        default:
            break;
    }

    return handled;
}

bool ChunkGossip::admitThroughFloodGuard (std::uint8_t, std::int64_t nowMs)
{
    // A window opens with the first exchange message more than 1000 ms after the last one began;
    // at exactly 1000 ms the old window still holds. That message counts as 1, so 4095 more are
    // admitted before the next is dropped.
    if (nowMs - floodWindowStart > floodWindowMs)
    {
        floodWindowStart = nowMs;
        floodCount = 1;
        return true;
    }

    if (floodCount >= floodMaxMessages)
    {
        // The peer now believes we have what we dropped: ask for its whole index once the flood is over.
        ++stats.floodDrops;
        resyncPending.store (true);
        return false;
    }

    ++floodCount;
    return true;
}

//==============================================================================
void ChunkGossip::retryDueRequests (std::int64_t nowMs)
{
    // Keys are collected under the requests mutex and sent after it is released, so that mutex is
    // never held while the transport mutex is taken.
    std::vector<Chunk::Key> retryKeys;
    {
        const std::lock_guard<std::mutex> lock (requestsMutex);

        if (nowMs < nextRetry)
            return;

        if (outstanding.empty ())
        {
            nextRetry = noRetry;
            return;
        }

        ++stats.retryPasses;

        for (auto it = outstanding.begin (); it != outstanding.end ();)
        {
            auto& request = it->second;

            if (request.deadline > nowMs)
            {
                ++it;
                continue;
            }

            // The first send counts as one try. A key requested at 0 s is sent again at about 15 s
            // and 30 s and given up at about 45 s, given messages arriving to drive the passes.
            if (request.tries >= maxRequestSends)
            {
                // This must come before the erase, which destroys the key that it->first refers
                // to.
                noteRequestGone (it->first);
                it = outstanding.erase (it);
                ++stats.requestsGivenUp;
                continue;
            }

            if (retryKeys.size () >= maxRetryKeysPerPass)
                break;

            ++request.tries;
            request.deadline = nowMs + retryIntervalMs;
            auto wireKey = it->first;
            // The peer files its own chunks under peer 0; the slot number means something only on
            // this side.
            wireKey.peer = 0;
            retryKeys.push_back (wireKey);
            ++it;
        }

        nextRetry = noRetry;

        // The earliest deadline left decides when the next pass does work. With 300 keys due and
        // none used up, 256 go out now; the other 44 keep their passed deadline, so the next
        // message starts another pass for them.
        for (const auto& entry : outstanding)
            nextRetry = std::min (nextRetry, entry.second.deadline);
    }

    if (!retryKeys.empty ())
        sendToPeer (WireProtocol::encodeChunkRequest (retryKeys));
}

bool ChunkGossip::requestResync (std::int64_t nowMs)
{
    if (!receiveEnabled.load ())
        return false;

    // Zero means no resync has gone out yet, so the first one is not held back. After one sent at
    // 10000, a call at 12999 is only marked as owed, while one at 13000 goes out.
    const auto last = lastResyncSent.load ();

    if (last != 0 && nowMs - last < resyncCooldownMs)
    {
        resyncPending.store (true);
        return false;
    }

    {
        const std::lock_guard<std::mutex> lock (transportMutex);

        // resyncPending is left as it stands, so a resync already owed stays owed until there is a
        // link.
        if (transport == nullptr)
            return false;

        transport->send (WireProtocol::encodeEmpty (MessageType::resyncRequest));
    }

    // Recorded only once the request has gone out, so an attempt without a link starts no
    // cool-down.
    lastResyncSent.store (nowMs);
    resyncPending.store (false);
    ++stats.resyncsSent;
    // The whole index comes back; fresh requests follow from it.
    forgetAllRequests ();
    return true;
}

void ChunkGossip::trackRequests (const std::vector<Chunk::Key>& slotKeys, std::int64_t nowMs)
{
    const std::lock_guard<std::mutex> lock (requestsMutex);
    const auto deadline = nowMs + retryIntervalMs;

    for (const auto& key : slotKeys)
    {
        const auto it = outstanding.find (key);

        if (it != outstanding.end ())
        {
            // Asking again for a key already outstanding moves its deadline but keeps its count of
            // tries, so repeated offers do not grant it extra retries.
            it->second.deadline = deadline;
            continue;
        }

        // At the cap of 16384 the remaining keys go unrecorded, which means they get no deadline
        // and no retry.
        if (outstanding.size () >= maxOutstanding)
            break;

        outstanding.emplace (key, Outstanding { deadline, 1 });

        if (key.streamType == streamTypeByte (StreamType::file))
            ++outstandingFileParts;
    }

    // This can only bring the next pass forward. If it comes too early because deadlines were
    // moved, the pass finds nothing due and works out the right time.
    nextRetry = std::min (nextRetry, deadline);
    publishFileRequests();
}

void ChunkGossip::forgetRequest (const Chunk::Key& slotKey)
{
    const std::lock_guard<std::mutex> lock (requestsMutex);

    // Chunks can arrive that were never requested, so the file count goes down only when an entry
    // was really removed.
    if (outstanding.erase (slotKey) != 0)
        noteRequestGone (slotKey);

    if (outstanding.empty ())
        nextRetry = noRetry;
}

bool ChunkGossip::requestChunkAgain (const Chunk::Key& slotKey, std::int64_t nowMs)
{
    auto wireKey = slotKey;
    wireKey.peer = 0;
    {
        const std::lock_guard<std::mutex> lock (transportMutex);

        if (transport == nullptr)
            return false;

        transport->send (WireProtocol::encodeChunkRequest ({ wireKey }));
    }

    // Tracked after the transport mutex is released, and only when the request went out; without a
    // link nothing is left waiting for an answer.
    trackRequests ({ slotKey }, nowMs);
    return true;
}

bool ChunkGossip::hasTransport () const
{
    const std::lock_guard<std::mutex> lock (transportMutex);
    return transport != nullptr;
}

//==============================================================================
void ChunkGossip::storeReceived (Chunk&& chunk)
{
    // Whatever peer number the message carried, the chunk belongs to this slot's lane. The key
    // must be set before forgetRequest, because outstanding is keyed with peer = slot.
    chunk.key.peer = slot;
    forgetRequest (chunk.key);
    const auto result = peerStore.put (std::move (chunk), false);

    if (result == ChunkStore::putUnchanged)
        ++stats.storeUnchanged;
    else if (result == ChunkStore::putHashMismatch)
        ++stats.filePartHashMismatch;

    ++stats.chunksStored;
}

void ChunkGossip::receiveChunk (const void* data, std::size_t numBytes)
{
    Chunk chunk;

    if (!decodeChunkMessage (data, numBytes, chunk))
        return;

    auto* codec = receiveCodecs.forType (chunk.key.streamType);

    // Returning here leaves the request outstanding, so a damaged chunk is asked for again when
    // its deadline passes.
    if (codec == nullptr || !codec->validate (chunk))
        return;

    storeReceived (std::move (chunk));
}

void ChunkGossip::receiveLosslessChunk (const void* data, std::size_t numBytes)
{
    Chunk chunk;

    if (!decodeLosslessChunkMessage (data, numBytes, chunk) || !flacValidator.validate (chunk))
        return;

    storeReceived (std::move (chunk));
}

void ChunkGossip::receiveSilence (const void* data, std::size_t numBytes)
{
    Chunk chunk;

    if (!decodeChunkMessage (data, numBytes, chunk))
        return;

    storeReceived (std::move (chunk));
}

void ChunkGossip::receiveTakeFlag (const void* data, std::size_t numBytes)
{
    Chunk::Key key;
    bool flagged = false;

    if (!WireProtocol::decodeTakeFlag (data, numBytes, key, flagged))
        return;

    key.peer = slot;
    // Only a take this lane already holds is flagged; setPinned ignores any other key.
    peerStore.setPinned (key, flagged);
}

void ChunkGossip::receiveIndexOffer (const void* data, std::size_t numBytes, std::int64_t nowMs)
{
    std::vector<ChunkStore::IndexEntry> offer;

    if (!WireProtocol::decodeIndexOffer (data, numBytes, offer) || offer.empty ())
        return;

    // Each offered key is looked up on its own. A lane holds up to 131072 keys and a peer may send 4096 offers a
    // second: a copy of the lane's index per offer would cost far more than the offer, and each lookup holds
    // the lane's lock, which its playback and peaks readers share, for one search only.
    std::vector<Chunk::Key> wanted, slotKeys;

    for (const auto& entry : offer)
    {
        auto slotKey = entry.key;
        slotKey.peer = slot;
        std::uint64_t heldHash = 0;

        // A key held with a different hash counts as missing, so changed content under the same
        // key is fetched anew.
        if (peerStore.contentHashOf (slotKey, heldHash) && heldHash == entry.contentHash)
            continue;

        // The two lists run in parallel: wanted holds the keys as the peer knows them, slotKeys
        // the same chunks as this side stores and tracks them.
        wanted.push_back (entry.key);
        slotKeys.push_back (slotKey);
    }

    admitFileParts (wanted, slotKeys);

    if (wanted.empty ())
        return;

    {
        const std::lock_guard<std::mutex> lock (transportMutex);

        if (transport == nullptr)
        {
            // The offer can come in before the link's open callback has handed the link over. The peer counts it
            // as made and offers nothing twice unasked: its whole index is asked for on the first message a link
            // can carry the request on.
            resyncPending.store (true);
            // Nothing went out: what the budget counted for these requests is given back.
            const std::lock_guard<std::mutex> requestsLock (requestsMutex);
            publishFileRequests();
            return;
        }

        transport->send (WireProtocol::encodeChunkRequest (wanted));
    }

    trackRequests (slotKeys, nowMs);
}

void ChunkGossip::admitFileParts (std::vector<Chunk::Key>& wanted, std::vector<Chunk::Key>& slotKeys)
{
    if (fileBudget == nullptr)
        return;

    const auto isFile = [] (const Chunk::Key& key) { return key.streamType == streamTypeByte (StreamType::file); };
    std::vector<bool> fresh (slotKeys.size(), false);
    std::size_t freshCount = 0;
    {
        const std::lock_guard<std::mutex> lock (requestsMutex);

        // Only file keys not yet outstanding need new room; those already requested are in the
        // budget's count.
        for (std::size_t i = 0; i < slotKeys.size(); ++i)
            if (isFile (slotKeys[i]) && outstanding.count (slotKeys[i]) == 0)
            {
                fresh[i] = true;
                ++freshCount;
            }
    }

    if (freshCount == 0)
        return;

    auto admitted = fileBudget->admit (slot, freshCount);

    if (admitted == freshCount)
        return;

    std::size_t kept = 0;

    // Packs both lists in place and in step. Take five file keys, one of them already outstanding,
    // and a budget that admits two: the outstanding key and the first two new ones stay, the last
    // two go.
    for (std::size_t i = 0; i < slotKeys.size(); ++i)
    {
        if (fresh[i])
        {
            if (admitted == 0)
                continue;

            --admitted;
        }

        wanted[kept] = wanted[i];
        slotKeys[kept] = slotKeys[i];
        ++kept;
    }

    wanted.resize (kept);
    slotKeys.resize (kept);
}

//==============================================================================
void ChunkGossip::dropAssembly (Assemblies::iterator it)
{
    // Every removal must subtract the assembly's bytes first, since bytesHeld is the running total
    // the memory limit is tested against.
    bytesHeld -= it->second.bytes;
    assemblies.erase (it);
}

bool ChunkGossip::dropOldestAssemblyExcept (const PartKey* keep)
{
    auto oldest = assemblies.end ();

    for (auto it = assemblies.begin (); it != assemblies.end (); ++it)
    {
        // Two keys are equal when neither sorts before the other. The assembly being filled is
        // skipped this way, so making room for its next part cannot remove it.
        if (keep != nullptr && !partOrderLess (it->first, *keep) && !partOrderLess (*keep, it->first))
            continue;

        if (oldest == assemblies.end () || it->second.lastTouched < oldest->second.lastTouched)
            oldest = it;
    }

    if (oldest == assemblies.end ())
        return false;

    dropAssembly (oldest);
    return true;
}

void ChunkGossip::receiveChunkPart (const void* data, std::size_t numBytes, std::int64_t nowMs)
{
    WireProtocol::ChunkPart part;

    if (!WireProtocol::decodeChunkPart (data, numBytes, part))
        return;

    // Idle assemblies are swept only when a valid part arrives. One untouched for more than 30000
    // ms is dropped with its bytes.
    for (auto it = assemblies.begin (); it != assemblies.end ();)
    {
        if (nowMs - it->second.lastTouched > assemblyIdleMs)
        {
            bytesHeld -= it->second.bytes;
            it = assemblies.erase (it);
        }
        else
            ++it;
    }

    const PartKey partKey { part.key, part.contentHash };
    const auto frames = WireProtocol::framesFromLosslessField (part.frameField);
    auto it = assemblies.find (partKey);

    // Parts that disagree on count, total or frames cannot belong to one chunk, so collection
    // starts over with the newer description.
    if (it != assemblies.end () &&
        (it->second.partCount != part.count || it->second.total != part.total || it->second.frames != frames))
    {
        dropAssembly (it);
        it = assemblies.end ();
    }

    if (it == assemblies.end ())
    {
        // Makes room for the announced total before any of it is stored, dropping the least
        // recently touched assemblies first. The loop also ends when none are left to drop.
        while (assemblies.size () >= maxAssemblies || bytesHeld + part.total > maxAssemblyBytes)
            if (!dropOldestAssemblyExcept (nullptr))
                break;

        PartAssembly assembly;
        assembly.key = part.key;
        assembly.hash = part.contentHash;
        assembly.partCount = part.count;
        assembly.total = part.total;
        assembly.frames = frames;
        it = assemblies.emplace (partKey, std::move (assembly)).first;
    }

    auto& assembly = it->second;
    assembly.lastTouched = nowMs;

    // A repeated part keeps the assembly from going idle, but its bytes are neither stored nor
    // counted twice.
    if (assembly.parts.count (part.index) != 0)
        return;

    // With a total of 1000 and 900 bytes collected, a part of 200 would make 1100, so the whole
    // assembly is discarded.
    if (assembly.bytes + part.size > assembly.total)
    {
        dropAssembly (it);
        return;
    }

    // bytesHeld counts bytes received, not totals announced, so several assemblies that each
    // fitted at their start can outgrow the limit together. It is therefore tested again for each
    // part.
    while (bytesHeld + part.size > maxAssemblyBytes)
        if (!dropOldestAssemblyExcept (&partKey))
            break;

    if (bytesHeld + part.size > maxAssemblyBytes)
    {
        dropAssembly (it);
        return;
    }

    assembly.parts.emplace (part.index, juce::MemoryBlock (part.bytes, part.size));
    assembly.bytes += part.size;
    bytesHeld += part.size;

    if (assembly.parts.size () < assembly.partCount)
        return;

    Chunk chunk;
    chunk.key = assembly.key;
    chunk.contentHash = assembly.hash;
    chunk.frames = assembly.frames;
    chunk.payload.ensureSize (assembly.total);
    std::size_t filled = 0;
    bool overran = false;

    // The map is sorted by part index, so the pieces join in the right order however they arrived.
    for (const auto& entry : assembly.parts)
    {
        const auto size = entry.second.getSize ();

        if (filled + size > assembly.total)
        {
            overran = true;
            break;
        }

        std::memcpy (static_cast<std::uint8_t*> (chunk.payload.getData ()) + filled, entry.second.getData (), size);
        filled += size;
    }

    // Copied first because dropAssembly destroys the object that assembly refers to. The parts go
    // whether or not the joined chunk proves valid, so a resend starts from nothing.
    const auto total = assembly.total;
    dropAssembly (it);

    if (overran || filled != total)
        return;

    chunk.payload.setSize (filled);

    if (validateReassembled (chunk))
        storeReceived (std::move (chunk));
}

bool ChunkGossip::validateReassembled (Chunk& chunk)
{
    const auto size = chunk.payload.getSize ();
    // Parts carry no separate mark for lossless content here, so the payload's leading FLAC marker
    // decides. The size test keeps the comparison from reading past a payload shorter than 4
    // bytes.
    const bool isFlac = size >= 4 && std::memcmp (chunk.payload.getData (), "fLaC", 4) == 0;

    if (isFlac)
    {
        chunk.lossless = true;
        // A FLAC payload is hashed over its raw bytes, while the other formats use their codec's
        // own content hash. The cheaper hash test comes first, so a mismatch skips the validator.
        return fnv1a64 (chunk.payload.getData (), size) == chunk.contentHash && flacValidator.validate (chunk);
    }

    // An Opus, MIDI or file chunk too large for one message comes in parts too; its own codec checks it.
    chunk.lossless = false;
    auto* codec = receiveCodecs.forType (chunk.key.streamType);
    return codec != nullptr && codec->contentHash (chunk.payload) == chunk.contentHash && codec->validate (chunk);
}

} // namespace kestrove::rewrite::engine
