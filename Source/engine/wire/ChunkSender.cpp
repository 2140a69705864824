/*
 * Runs a worker thread that tells peers which chunks this instance holds and sends them the host's
 * transport state and pings. A chunk landing in the store wakes the thread; a pass then compares
 * the own index with what each peer was already offered, builds the offers under peersMutex and
 * sends them after releasing it. The sending part of a pass holds transportsMutex, so removePeer
 * and setTransport wait for it and a transport may be destroyed once they return. Where both
 * mutexes are needed, transportsMutex comes first.
 */
#include "engine/wire/ChunkSender.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "engine/foundation/WorkerStop.h"
#include "engine/timeline/CaptureStatus.h"
#include "engine/wire/WireProtocol.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::engine
{

namespace
{

// With this many budget bytes or fewer left, an offer shrinks to a single entry.
constexpr std::int64_t minThrottledOfferRoom = 28;
// Taken off the remaining budget before the rest is divided into index entries.
constexpr std::int64_t offerHeaderBytes = 6;

std::int64_t wallClockMs ()
{
    return juce::Time::currentTimeMillis ();
}

} // namespace

// Registers as a listener last, so a chunkLanded call finds the other members already set up.
ChunkSender::ChunkSender (ChunkStore& store, const CaptureStatus& status)
    : juce::Thread ("Kestrove Sender"), ownStore (store), hostStatus (status), clock (wallClockMs)
{
    setUploadThrottle (readUploadThrottleKBps (settingsFile ()));
    ownStore.addListener (this);
}

// The order matters: first no more landings arrive, then the thread ends, and only then is the
// peer table it works on emptied.
ChunkSender::~ChunkSender ()
{
    ownStore.removeListener (this);
    stop ();
    const std::lock_guard<std::mutex> lock (peersMutex);
    peers.clear ();
}

// Notes an own chunk and wakes the thread. Keys with a non-zero peer are ignored, since only own
// chunks are offered here.
void ChunkSender::chunkLanded (const Chunk::Key& key)
{
    if (key.peer != 0)
        return;

    {
        const std::lock_guard<std::mutex> lock (landedMutex);

        // The set only selects chunks to push. A key dropped at the cap is still offered, because
        // offers are built from the store's index and the pending flag is set either way.
        if (landed.size() < maxLandedKeys)
            landed.insert (key);
        landedPending.store (true);
    }

    notify();
}

void ChunkSender::addPeer (Transport* transport)
{
    const std::lock_guard<std::mutex> lock (peersMutex);
    // try_emplace leaves a known peer's state alone, so adding a transport twice does not restart
    // its offers.
    peers.try_emplace (transport);
}

void ChunkSender::removePeer (Transport* transport)
{
    // Waits for a running pass to finish its sends. Do not call this from a push hook, which runs
    // with transportsMutex already held.
    const std::lock_guard<std::mutex> passLock (transportsMutex);
    const std::lock_guard<std::mutex> lock (peersMutex);
    peers.erase (transport);
}

void ChunkSender::setOfferAllowed (Transport* transport, bool allowed)
{
    const std::lock_guard<std::mutex> lock (peersMutex);
    const auto it = peers.find (transport);
    if (it == peers.end ())
        return;

    // Only the change from not allowed to allowed wipes the state, after which the whole index
    // counts as not yet offered. Repeating true keeps the history.
    if (allowed && !it->second.offerAllowed)
        it->second = PeerOfferState {};

    it->second.offerAllowed = allowed;
}

void ChunkSender::setTransport (Transport* transport)
{
    const std::lock_guard<std::mutex> passLock (transportsMutex);
    const std::lock_guard<std::mutex> lock (peersMutex);
    // The new transport becomes the sole peer and starts with fresh state, even if it was in the
    // table before; null leaves no peers.
    peers.clear ();

    if (transport != nullptr)
        peers.try_emplace (transport);
}

void ChunkSender::setUploadThrottle (int throttle) noexcept
{
    // Negative values become 0, which means no limit.
    uploadThrottle.store (std::max (throttle, 0));
}

// The flag stays owned by the caller and must live as long as it is set here. Null selects
// neverPaused, so isSendPaused has a flag to read in either case.
void ChunkSender::setSendPausedFlag (const std::atomic<bool>* flag) noexcept
{
    sendPaused.store (flag != nullptr ? flag : &neverPaused);
}

// Null brings back the wall clock. The pass reads the clock without a lock, so set it before the
// thread starts.
void ChunkSender::setClock (Clock newClock)
{
    clock = newClock != nullptr ? std::move (newClock) : Clock (wallClockMs);
}

void ChunkSender::setPushHook (PushHook hook)
{
    const std::lock_guard<std::mutex> passLock (transportsMutex);
    pushHook = std::move (hook);
}

std::size_t ChunkSender::peerCount () const
{
    const std::lock_guard<std::mutex> lock (peersMutex);
    return peers.size ();
}

bool ChunkSender::isSendPaused () const noexcept
{
    return sendPaused.load ()->load ();
}

void ChunkSender::stop ()
{
    // The pointer is only printed, not followed, so it does not matter whether the transport still
    // exists.
    if (auto* inside = currentSend.load (); inside != nullptr && isThreadRunning ())
        logToDiagnostics ("SHUTDOWN: ChunkSender is inside Transport::send to peer " +
                          juce::String::toHexString ((juce::pointer_sized_int)inside) +
                          " - if teardown stalls it is blocked on that send, not on this stop request");

    stopWorkerThread (*this, "ChunkSender");
}

void ChunkSender::run ()
{
    try
    {
        // Full passes keep their 100 ms beat; a chunk landing in between wakes the thread for its offers alone,
        // at most one such pass per minOfferGapMs (an offline bounce cuts chunks far faster than they play, and
        // each offer pass reads the whole own index). Under an upload limit the budget is per pass, so only the
        // full passes offer.
        auto lastFullPass = juce::Time::getMillisecondCounterHiRes() - passIntervalMs;
        // Both times start one interval in the past, so the first turn runs a full pass at once.
        auto lastPass = lastFullPass;

        while (!threadShouldExit ())
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            const bool offersWaiting = landedPending.load() && uploadThrottle.load() < 1;

            if (now - lastFullPass >= passIntervalMs)
            {
                // A full pass makes offers too, so it also restarts the gap for offer passes.
                lastFullPass = lastPass = now;
                runPass();
            }
            else if (offersWaiting && now - lastPass >= minOfferGapMs)
            {
                lastPass = now;
                runOfferPass();
            }

            const auto after = juce::Time::getMillisecondCounterHiRes();
            const auto untilGap = minOfferGapMs - (after - lastPass);
            const auto untilFull = passIntervalMs - (after - lastFullPass);
            const bool early = landedPending.load() && uploadThrottle.load() < 1 && untilGap > 0;
            // Rounding up avoids waking just short of the deadline: 37.2 ms left waits 38. The
            // lower limit matters after a slow pass: 30 ms overdue gives -30, and a negative
            // timeout would wait without end.
            wait (juce::jlimit (1, passIntervalMs, (int) std::ceil (early ? untilGap : untilFull)));
        }
    }
    catch (const std::exception& e)
    {
        logToDiagnostics ("ChunkSender: exception " + juce::String (e.what ()) +
                          " (suppressed to avoid std::terminate)");
    }
    catch (...)
    {
        logToDiagnostics ("ChunkSender: unknown exception (suppressed to avoid std::terminate)");
    }
}

//==============================================================================
void ChunkSender::runPass ()
{
    pass (true);
}

void ChunkSender::runOfferPass()
{
    pass (false);
}

// One round of work: offers first, then, in a full pass, the transport state and at times a ping.
// Called on the worker thread through runPass or runOfferPass.
void ChunkSender::pass (bool full)
{
    std::set<Chunk::Key> fresh;
    {
        const std::lock_guard<std::mutex> lock (landedMutex);
        // Keys and flag are taken under one lock, so a chunk that lands later in this pass sets
        // the flag again and gets its own pass.
        fresh.swap (landed);
        landedPending.store (false);
    }

    std::size_t peerTotal = 0;
    {
        const std::lock_guard<std::mutex> lock (peersMutex);
        peerTotal = peers.size ();
    }

    if (isSendPaused ())
    {
        // The landed keys taken above are let go here. Nothing is lost, as the first pass after
        // the pause forgets what was offered and goes through the whole index again.
        wasPaused = true;
        return;
    }

    if (wasPaused)
        resetOfferStates ();

    if (peerTotal == 0)
    {
        // Makes the generation count as changed once a peer appears, so that the index is looked
        // at even if no chunk has landed since.
        lastGeneration = -1;
        wasPaused = false;
        return;
    }

    const auto throttle = uploadThrottle.load ();
    // The byte allowance for one pass, shared by all peers: a throttle of 800 gives 800 * 100 / 8
    // = 10000 bytes. Even a throttle of 1 gives 12, so 0 is left to mean no limit.
    const std::int64_t budget = throttle < 1 ? 0 : static_cast<std::int64_t> (throttle) * 100 / 8;

    const std::lock_guard<std::mutex> passLock (transportsMutex);
    readBufferedAmounts ();

    // Read before the index. A chunk landing between the two reads then shows up as a new
    // generation next time; read afterwards, it could be missed.
    const auto generation = static_cast<std::int64_t> (ownStore.getGeneration ());

    // An empty set turns pushing off in offerTo: under an upload limit, or without a hook, chunks
    // are only offered.
    if (budget != 0 || ! pushHook)
        fresh.clear();

    if (offersDue (generation))
    {
        std::vector<QueuedMessage> queued;
        offerFreshEntries (budget, fresh, queued);

        for (const auto& item : queued)
        {
            // Pushed chunks go out ahead of the offer that lists them. currentSend is set around
            // the hook as well, so stop can report a hang in there.
            if (! item.push.empty())
            {
                currentSend.store (item.transport);
                pushHook (item.transport, item.push);
                currentSend.store (nullptr);
            }

            sendTracked (item.transport, item.message);
        }
    }

    // An offer pass ends here, so pingCounter advances in full passes alone.
    if (! full)
    {
        lastGeneration = generation;
        return;
    }

    const auto snapshot = readHostSnapshot (hostStatus);
    sendToQuietPeers (WireProtocol::encodeTransport (snapshot.ppqPosition, snapshot.isPlaying, snapshot.bpm,
                                                     hostStatus.tempoSeen.load ()));

    if (++pingCounter >= pingEveryPasses)
    {
        pingCounter = 0;
        sendToQuietPeers (WireProtocol::encodeU64Message (WireProtocol::typeByte (WireProtocol::MessageType::ping),
                                                          static_cast<std::uint64_t> (clock ())));
    }

    lastGeneration = generation;
    wasPaused = false;
}

// Makes the next offers start from nothing, as if the peers were new. Permission to offer is not
// touched.
void ChunkSender::resetOfferStates ()
{
    const std::lock_guard<std::mutex> lock (peersMutex);

    for (auto& entry : peers)
    {
        auto& state = entry.second;
        state.offered.clear ();
        state.pending = true;
        state.keysLeft = 0;
        state.offersSent = 0;
        state.skippedLogged = false;
        state.partialLogged = false;
        state.pausedLogged = false;
    }
}

void ChunkSender::readBufferedAmounts ()
{
    std::vector<Transport*> transports;
    {
        const std::lock_guard<std::mutex> lock (peersMutex);

        for (const auto& entry : peers)
            transports.push_back (entry.first);
    }

    std::vector<std::int64_t> amounts;
    amounts.reserve (transports.size ());

    // Asked without peersMutex, so a slow transport does not block callers that need only the peer
    // table. The pointers stay valid because the caller holds transportsMutex, which removal needs
    // too.
    for (auto* transport : transports)
        amounts.push_back (static_cast<std::int64_t> (transport->bufferedAmount ()));

    const std::lock_guard<std::mutex> lock (peersMutex);

    for (auto& entry : peers)
        entry.second.buffered = 0;

    for (std::size_t i = 0; i < transports.size (); ++i)
        if (const auto it = peers.find (transports[i]); it != peers.end ())
            it->second.buffered = amounts[i];
}

bool ChunkSender::offersDue (std::int64_t generation) const
{
    // With an unchanged index there is work only if an allowed peer still has entries waiting and
    // room in its buffer.
    if (generation != lastGeneration)
        return true;

    const std::lock_guard<std::mutex> lock (peersMutex);

    return std::any_of (peers.begin (), peers.end (),
                        [] (const auto& entry) {
                            return entry.second.offerAllowed && entry.second.pending &&
                                   entry.second.buffered < static_cast<std::int64_t> (offerPauseBufferedBytes);
                        });
}

void ChunkSender::offerFreshEntries (std::int64_t budget, const std::set<Chunk::Key>& fresh,
                                     std::vector<QueuedMessage>& queued)
{
    const std::lock_guard<std::mutex> lock (peersMutex);
    std::vector<ChunkStore::IndexEntry> index;
    // The index is read once for all peers, and bytesUsed runs on from one to the next, so they
    // share a single budget.
    ownStore.keysOfPeer (0, index);
    std::int64_t bytesUsed = 0;

    for (auto& entry : peers)
        if (entry.second.offerAllowed)
            offerTo (entry.second, index, budget, bytesUsed, entry.first, fresh, queued);
}

void ChunkSender::offerTo (PeerOfferState& state, const std::vector<ChunkStore::IndexEntry>& index, std::int64_t budget,
                           std::int64_t& bytesUsed, Transport* transport, const std::set<Chunk::Key>& landed,
                           std::vector<QueuedMessage>& queued)
{
    if (state.buffered >= static_cast<std::int64_t> (offerPauseBufferedBytes))
    {
        // Keeps the peer due, so offersDue lets it through once its buffer drains, even if the
        // index has not changed by then.
        state.pending = true;

        if (!state.pausedLogged)
        {
            state.pausedLogged = true;
            logToDiagnostics ("XFER: index offer PAUSED - peer has " + juce::String (state.buffered) +
                              " bytes still buffered outbound");
        }

        return;
    }

    state.pausedLogged = false;

    // One walk over both sorted lists: forget keys that left the index (so they are offered again should they
    // come back) and collect what this peer has not been offered with its current hash.
    std::vector<ChunkStore::IndexEntry> fresh;
    // Both lists must be in the same key order. With A, C, D offered and A, B, D in the index, A
    // matches, B is fresh, C is erased on reaching D, and D matches.
    auto offered = state.offered.begin ();

    for (const auto& row : index)
    {
        while (offered != state.offered.end () && offered->first < row.key)
            offered = state.offered.erase (offered);

        if (offered != state.offered.end () && offered->first == row.key)
        {
            if (offered->second != row.contentHash)
                fresh.push_back (row);

            ++offered;
        }
        else
            fresh.push_back (row);
    }

    state.offered.erase (offered, state.offered.end ());

    if (fresh.empty ())
    {
        state.pending = false;
        state.keysLeft = 0;
        state.partialLogged = false;

        if (!state.skippedLogged)
        {
            state.skippedLogged = true;
            logToDiagnostics ("XFER: index offer SKIPPED - every key already offered to this peer (index " +
                              juce::String ((juce::int64)index.size ()) + " keys)");
        }

        return;
    }

    // state.pending still tells how the previous offer ended; it is updated further down, so this
    // test must stay above that.
    state.skippedLogged = false;
    // Only a peer that holds every earlier offer is live: one still taking a backlog asks in its own order.
    const bool pushing =
        ! landed.empty() && ! state.pending && state.buffered < static_cast<std::int64_t> (pushBufferedBytes);
    const auto freshCount = static_cast<std::int64_t> (fresh.size ());
    auto batch = std::min<std::int64_t> (freshCount, WireProtocol::offerBatchEntries);

    if (budget != 0)
    {
        const auto room = budget - bytesUsed;
        // Out of budget, a peer still gets one entry per pass, so the limit may be slightly
        // exceeded but no peer stalls behind the others.
        batch = room > minThrottledOfferRoom
                    ? std::min (batch,
                                (room - offerHeaderBytes) / static_cast<std::int64_t> (WireProtocol::indexEntryBytes))
                    : 1;
    }

    auto message = WireProtocol::encodeIndexOffer (fresh.data (), static_cast<std::size_t> (batch));
    // The size is taken here because the message is moved into the queue below.
    const auto messageBytes = static_cast<std::int64_t> (message.getSize ());

    std::vector<Chunk::Key> push;

    for (std::int64_t i = 0; i < batch; ++i)
    {
        const auto& row = fresh[(std::size_t) i];
        // Recorded when the offer is built, not when it is sent, so later passes skip this key
        // until its hash changes or the state is reset.
        state.offered[row.key] = row.contentHash;

        // File streams are offered but not pushed.
        if (pushing && row.key.streamType != streamTypeByte (StreamType::file) && landed.count (row.key) != 0)
            push.push_back (row.key);
    }

    bytesUsed += messageBytes;
    queued.push_back ({ transport, std::move (message), std::move (push) });

    // If 300 entries are fresh and 200 fit, 100 stay behind and pending stays set, so the next
    // pass goes on with them without waiting for a new chunk.
    state.keysLeft = static_cast<std::int32_t> (freshCount - batch);
    state.pending = state.keysLeft > 0;

    // Logs the first four offers to a peer and then one in 256, starting with number 257.
    if (state.offersSent <= 3 || state.offersSent % 256 == 0)
        logToDiagnostics ("XFER: index offer SENT - " + juce::String (batch) + " fresh key(s), " +
                          juce::String (messageBytes) + " bytes (offer #" + juce::String (state.offersSent + 1) +
                          " to this peer)");

    ++state.offersSent;

    if (state.keysLeft > 0 && !state.partialLogged)
    {
        state.partialLogged = true;
        logToDiagnostics ("XFER: index offer PARTIAL - " + juce::String (batch) + " of " + juce::String (freshCount) +
                          " key(s) sent, " + juce::String (state.keysLeft) + " queued for the next tick");
    }
    else if (state.keysLeft <= 0)
        state.partialLogged = false;
}

// Marks the transport as busy for the length of the send, which is what stop looks at.
void ChunkSender::sendTracked (Transport* transport, const juce::MemoryBlock& message)
{
    currentSend.store (transport);
    transport->send (message);
    currentSend.store (nullptr);
}

// A peer with too much still buffered misses this message altogether; it is not queued for later.
// The list is copied under the lock and sent after it, so peersMutex is not held during a send.
void ChunkSender::sendToQuietPeers (const juce::MemoryBlock& message)
{
    std::vector<Transport*> quiet;
    {
        const std::lock_guard<std::mutex> lock (peersMutex);

        for (const auto& entry : peers)
            if (entry.second.buffered < static_cast<std::int64_t> (silentBufferedBytes))
                quiet.push_back (entry.first);
    }

    for (auto* transport : quiet)
        sendTracked (transport, message);
}

} // namespace kestrove::rewrite::engine
