#pragma once

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/Chunk.h"
#include "engine/chunks/ChunkPayloadSet.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/wire/FileFetchBudget.h"
#include "engine/wire/Transport.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace kestrove::rewrite::engine
{

/** Moves chunks between this instance and one connected peer.

    Receiving: answers the peer's index offers with requests for what the peer's lane lacks, retries requests
    that got no answer, asks for a full re-listing when it lost track (flood, receive switched on), stores
    received chunks, silences, lossless chunks and reassembled chunk parts in the peer slot's store with
    peer = slot, and applies take flags.

    Serving: queues the peer's requests and serves them from the own store at the pace the channel drains,
    as one CHUNK, SILENCE or CHUNK_LOSSLESS message or as CHUNK_PARTs, transcoding lossless chunks to Opus for
    a peer without lossless support; answers a resync request with the whole own index.

    No thread or timer of its own: everything advances on the slot's received messages (onMessage, on the
    link's receive thread) and on the link's writable callbacks (servePump and pumpIndexDump, possibly at the
    same time). Locks: the transport mutex before the serve mutex; the requests mutex is never held while
    another is taken; sends happen with only the transport mutex held. */
class ChunkGossip
{
public:
    static constexpr std::int64_t retryIntervalMs = 15000;
    static constexpr std::int32_t maxRequestSends = 3;
    static constexpr std::size_t maxOutstanding = 16384;
    static constexpr std::size_t maxRetryKeysPerPass = 256;
    static constexpr std::size_t maxServeQueue = 16384;
    static constexpr std::int64_t resyncCooldownMs = 3000;
    /** A resync request is answered when the previous answer is older than this. */
    static constexpr std::int64_t resyncAnswerGapMs = 1999;
    static constexpr std::uint64_t bufferedLimit = 1048576;
    static constexpr std::int64_t floodWindowMs = 1000;
    static constexpr std::int32_t floodMaxMessages = 4096;
    static constexpr std::size_t maxAssemblies = 4;
    static constexpr std::uint64_t maxAssemblyBytes = 16777216;
    static constexpr std::int64_t assemblyIdleMs = 30000;
    static constexpr std::int64_t noRetry = std::numeric_limits<std::int64_t>::max ();

    /** Diagnostic counters, readable from any thread. */
    struct Counters
    {
        std::atomic<std::int64_t> chunksStored { 0 };
        std::atomic<std::int64_t> floodDrops { 0 };
        std::atomic<std::int64_t> storeUnchanged { 0 };
        std::atomic<std::int64_t> filePartHashMismatch { 0 };
        std::atomic<std::int64_t> requestsDroppedQueueFull { 0 };
        std::atomic<std::int64_t> requestsGivenUp { 0 };
        std::atomic<std::int64_t> resyncsSent { 0 };
        std::atomic<std::int64_t> resyncsServed { 0 };
        std::atomic<std::int64_t> requestsRefusedPaused { 0 };
        std::atomic<std::int64_t> retryPasses { 0 };
        std::atomic<std::int64_t> chunksTranscoded { 0 };
        /** Chunks that fit no message this peer can take, so they were not sent. */
        std::atomic<std::int64_t> chunksUnsendable { 0 };
    };

    /** A chunk whose parts are arriving. */
    struct PartAssembly
    {
        Chunk::Key key;
        std::uint64_t hash = 0;
        std::uint16_t partCount = 0;
        std::uint32_t total = 0;
        std::int32_t frames = 0;
        std::uint64_t bytes = 0;
        std::int64_t lastTouched = 0;
        std::map<std::uint16_t, juce::MemoryBlock> parts;
    };

    /** sendPaused: the instance's send-paused flag, read at every use; null means never paused. */
    ChunkGossip (ChunkStore& localStore, ChunkStore& peerStore, std::uint32_t slot,
                 const std::atomic<bool>* sendPaused);
    ~ChunkGossip ();

    ChunkGossip (const ChunkGossip&) = delete;
    ChunkGossip& operator= (const ChunkGossip&) = delete;

    /** The peer's link while it is connected, null when it went away: that also forgets every outstanding
        request and drops the serve queue and the index dump. */
    void setTransport (Transport* transport);

    /** The budget that file-part requests are admitted against, shared by every slot; null (the default) admits
        all. Set before the first transport, and outliving this gossip. */
    void setFileFetchBudget (FileFetchBudget* budget) noexcept { fileBudget = budget; }

    /** While file fetches are paused and room has appeared, asks the peer for its whole index again so that the
        file parts left out are requested. Cheap when not paused: called for every message of the slot. */
    void resumeFileFetches (std::int64_t nowMs);
    /** Sends the resync request held back by its cool-down (or a flood) once it may go. Chunk traffic does this
        itself; the slot calls it for the peer's other messages, since a peer with nothing new to offer sends only
        its play position and pings. */
    void sendPendingResync (std::int64_t nowMs);

    /** Off empties the serve queue and drops the index dump. */
    void setSendEnabled (bool enabled);
    /** Off forgets every outstanding request; on (from off) asks the peer for its whole index. */
    void setReceiveEnabled (bool enabled, std::int64_t nowMs);
    /** The lossless bit of the peer's latest HELLO. */
    void setPeerLossless (bool lossless) noexcept { peerLossless.store (lossless); }

    bool isSendEnabled () const noexcept { return sendEnabled.load (); }
    bool isReceiveEnabled () const noexcept { return receiveEnabled.load (); }

    /** One received message of the slot. True when its type is one this engine handles (1, 4, 5, 9, 10, 19, 22,
        23), whether or not it was valid. */
    bool onMessage (const void* data, std::size_t numBytes, std::int64_t nowMs);
    bool onMessage (const juce::MemoryBlock& message, std::int64_t nowMs)
    {
        return onMessage (message.getData (), message.getSize (), nowMs);
    }

    /** Serve queued requests, then index offers owed after a resync request, as far as the channel takes
        them. Called when the link reports that its buffer drained. */
    void servePump ();
    void pumpIndexDump ();

    /** Sends the peer own chunks (keys with peer 0) it has not asked for, now and in order, as a request of them
        would be served: the chunks a live take has just added, ahead of the offer that names them. Stops without
        a link, while sending is off or paused, or once the channel holds the buffered limit. */
    void serveUnasked (const std::vector<Chunk::Key>& keys);

    /** Asks the peer for its whole index unless one went out less than 3000 ms ago (then it is owed and
        follows on a later message). True when it was sent. */
    bool requestResync (std::int64_t nowMs);

    /** Keys with peer = slot that were just requested: each gets a deadline 15 s ahead; new keys start at one
        send. */
    void trackRequests (const std::vector<Chunk::Key>& slotKeys, std::int64_t nowMs);
    void forgetRequest (const Chunk::Key& slotKey);

    /** Asks the peer again for one chunk of its lane (key with peer = slot). False without a link. */
    bool requestChunkAgain (const Chunk::Key& slotKey, std::int64_t nowMs);
    /** Whether the slot's link is set (read under the transport mutex). */
    bool hasTransport () const;

    /** Decodes a lossless chunk and encodes it as an Opus chunk of the same key, the encoder set up with the end
        of the chunk before it on the timeline. */
    bool transcodeLosslessToOpus (const Chunk& lossless, Chunk& opusOut);

    const Counters& counters () const noexcept { return stats; }
    std::uint32_t getSlot () const noexcept { return slot; }

    std::size_t outstandingCount () const;
    /** The keys of the outstanding requests in key order, copied under the request lock. */
    void copyOutstandingKeys (std::vector<Chunk::Key>& out) const;
    std::size_t serveQueueLength () const;
    std::size_t assemblyCount () const noexcept { return assemblies.size (); }
    std::uint64_t assemblyBytesHeld () const noexcept { return bytesHeld; }

private:
    struct Outstanding
    {
        std::int64_t deadline = 0;
        std::int32_t tries = 0;
    };

    struct PartKey
    {
        Chunk::Key key;
        std::uint64_t hash = 0;
    };

    static bool partOrderLess (const PartKey& a, const PartKey& b) noexcept;

    struct PartOrder
    {
        bool operator() (const PartKey& a, const PartKey& b) const noexcept { return partOrderLess (a, b); }
    };

    using Assemblies = std::map<PartKey, PartAssembly, PartOrder>;

    bool isSendPaused () const noexcept;
    bool admitThroughFloodGuard (std::uint8_t type, std::int64_t nowMs);
    void retryDueRequests (std::int64_t nowMs);
    void sendToPeer (const juce::MemoryBlock& message);
    void forgetAllRequests ();
    void clearServeWork ();
    /** Requests mutex held: an outstanding request left (or all did). */
    void noteRequestGone (const Chunk::Key& key);
    void publishFileRequests();
    /** Keeps the wanted keys the budget admits: every non-file key, file keys already requested, and as many
        new file keys (in the offer's order) as there is room for. */
    void admitFileParts (std::vector<Chunk::Key>& wanted, std::vector<Chunk::Key>& slotKeys);

    // Receiving.
    void receiveChunk (const void* data, std::size_t numBytes);
    void receiveLosslessChunk (const void* data, std::size_t numBytes);
    void receiveSilence (const void* data, std::size_t numBytes);
    void receiveTakeFlag (const void* data, std::size_t numBytes);
    void receiveIndexOffer (const void* data, std::size_t numBytes, std::int64_t nowMs);
    void receiveChunkPart (const void* data, std::size_t numBytes, std::int64_t nowMs);
    void storeReceived (Chunk&& chunk);
    bool validateReassembled (Chunk& chunk);
    void dropAssembly (Assemblies::iterator it);
    bool dropOldestAssemblyExcept (const PartKey* keep);

    // Serving.
    /** Builds and sends the reply to one key (nothing for a key not held here). False when the link is gone. */
    bool serveKey (const Chunk::Key& key);
    void receiveChunkRequest (const void* data, std::size_t numBytes);
    void receiveResyncRequest (const void* data, std::size_t numBytes, std::int64_t nowMs);
    std::vector<juce::MemoryBlock> buildReply (const Chunk& chunk);
    bool appendWholeOrParts (const Chunk& chunk, std::vector<juce::MemoryBlock>& out);
    bool decodeIntoBuffer (const juce::AudioBuffer<float>& block, int numSamples);
    /** Decodes a lossless chunk into the transcode buffer; the samples written. */
    int decodeLosslessIntoBuffer (const Chunk& lossless);
    void primeTranscoderBefore (const Chunk& lossless);

    ChunkStore& localStore;
    ChunkStore& peerStore;
    const std::uint32_t slot;
    const std::atomic<bool>* const sendPaused;

    mutable std::mutex transportMutex;
    Transport* transport = nullptr;

    std::atomic<bool> receiveEnabled { true };
    std::atomic<bool> sendEnabled { true };
    std::atomic<bool> peerLossless { false };

    // Receive path only.
    std::int64_t floodWindowStart = 0;
    std::int32_t floodCount = 0;
    Assemblies assemblies;
    std::uint64_t bytesHeld = 0;
    ChunkPayloadSet receiveCodecs;
    FlacAudioChunkPayload flacValidator;

    std::atomic<bool> resyncPending { false };
    std::atomic<std::int64_t> lastResyncSent { 0 };
    std::atomic<std::int64_t> lastResyncServed { 0 };

    mutable std::mutex requestsMutex;
    std::map<Chunk::Key, Outstanding> outstanding;
    std::int64_t nextRetry = noRetry;
    /** The outstanding requests of file parts, counted against the shared file budget. */
    std::int64_t outstandingFileParts = 0;
    FileFetchBudget* fileBudget = nullptr;

    mutable std::mutex serveMutex;
    std::deque<Chunk::Key> serveQueue;
    std::vector<ChunkStore::IndexEntry> indexDump;
    std::size_t dumpCursor = 0;

    // The transcoder may be reached from both pumps at once; its lock is taken alone.
    std::mutex transcoderMutex;
    AudioChunkPayload opusTranscoder;
    FlacAudioChunkPayload flacDecoder;
    bool opusReady = false;
    juce::AudioBuffer<float> transcodeBuffer;
    int transcodeWritten = 0;

    Counters stats;
};

} // namespace kestrove::rewrite::engine
