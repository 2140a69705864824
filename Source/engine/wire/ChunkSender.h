#pragma once

#include "engine/chunks/Chunk.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/wire/Transport.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace kestrove::rewrite
{
struct CaptureStatus;
}

namespace kestrove::rewrite::engine
{

/** The one thread per instance that keeps every connected peer informed of this instance's own chunks and of
    its host transport. Every 100 ms it offers each peer the own index entries it has not been offered yet
    (at most 1024 per pass, fewer under an upload limit), sends the play position and tempo, and every tenth
    pass a ping. A peer whose channel holds 1 MiB or more gets no offer that pass (it stays owed); at 4 MiB it
    gets nothing at all. While the user has paused sending nothing goes out, and the first pass after resuming
    offers every peer the whole index again.

    A chunk the encoder has just cut wakes the thread for an offer at once rather than at the next pass. A peer
    that holds every earlier offer is also handed that chunk itself (through the push hook) just before the offer
    that names it: on a wide-area link the offer, the peer's request and the chunk would otherwise cost one and a
    half round trips before any audio moved. The offer still goes, so a peer that missed the chunk asks for it as
    usual, and one that has it finds nothing to ask for. Nothing is pushed under an upload limit, to a peer still
    being offered a backlog, to one whose channel is already busy, or of a file stream.

    Locks: the transports mutex (held for a whole pass and by whoever removes peers, so a removal waits for
    the pass to end) before the peers mutex. Transports are called with only the transports mutex held. */
class ChunkSender : public juce::Thread, private ChunkStore::Listener
{
public:
    using Clock = std::function<std::int64_t ()>;
    /** Sends the peer these own chunks (keys with peer 0) now, ahead of the offer that names them. */
    using PushHook = std::function<void (Transport* peer, const std::vector<Chunk::Key>& keys)>;

    static constexpr int passIntervalMs = 100;
    static constexpr std::uint64_t offerPauseBufferedBytes = 1048576;
    static constexpr std::uint64_t silentBufferedBytes = 4194304;
    static constexpr int pingEveryPasses = 10;
    /** A fresh chunk is pushed only to a peer whose channel holds less than this. */
    static constexpr std::uint64_t pushBufferedBytes = 262144;
    /** At most this many landed chunks wait for the next pass to be pushed; more are only offered. */
    static constexpr std::size_t maxLandedKeys = 256;
    /** Offer passes woken by landed chunks come at least this far apart. */
    static constexpr int minOfferGapMs = 10;

    /** What one peer has been offered. Read and written only by the sending pass. */
    struct PeerOfferState
    {
        std::map<Chunk::Key, std::uint64_t> offered;
        bool pending = true;
        std::int32_t keysLeft = 0;
        bool skippedLogged = false;
        std::int32_t offersSent = 0;
        bool partialLogged = false;
        bool pausedLogged = false;
        std::int64_t buffered = 0;
        /** Whether this peer is offered the index at all (the user may stop sending to one peer). */
        bool offerAllowed = true;
    };

    /** hostStatus supplies the host transport snapshot. The upload limit is read from the settings. */
    ChunkSender (ChunkStore& ownStore, const CaptureStatus& hostStatus);
    ~ChunkSender () override;

    void addPeer (Transport* transport);
    void removePeer (Transport* transport);
    /** Whether the peer is offered the index. Allowing it again after it was stopped offers it the whole index
        again; a peer not added is ignored. */
    void setOfferAllowed (Transport* transport, bool allowed);
    /** Drops every peer, then adds this one unless it is null. */
    void setTransport (Transport* transport);

    /** KB/s as the setting holds it; 0 (or negative) means no limit. */
    void setUploadThrottle (int throttle) noexcept;
    int getUploadThrottle() const noexcept { return uploadThrottle.load(); }
    /** The instance's send-paused flag; until it is installed the sender is never paused. */
    void setSendPausedFlag (const std::atomic<bool>* flag) noexcept;
    /** The user paused sending to every peer (the installed flag is set). Any thread. */
    bool isSendPaused () const noexcept;
    /** Wall-clock milliseconds for the ping; tests put their own clock here before the thread starts. */
    void setClock (Clock clock);
    /** Installed by the owner of the peers' links; empty pushes nothing. Waits for a pass in progress. */
    void setPushHook (PushHook hook);

    /** Stops the thread without ever killing it. */
    void stop ();

    /** One sending pass; the thread runs one every 100 ms. */
    void runPass ();
    /** The offers of a pass alone, without play position or ping: what a freshly cut chunk wakes the thread for. */
    void runOfferPass();

    std::size_t peerCount () const;

    void run () override;

private:
    struct QueuedMessage
    {
        Transport* transport;
        juce::MemoryBlock message;
        /** Chunks the offer names that go to the peer first. */
        std::vector<Chunk::Key> push;
    };

    void chunkLanded (const Chunk::Key& key) override;
    void pass (bool full);
    void resetOfferStates ();
    void readBufferedAmounts ();
    bool offersDue (std::int64_t generation) const;
    void offerFreshEntries (std::int64_t budget, const std::set<Chunk::Key>& landed,
                            std::vector<QueuedMessage>& queued);
    void offerTo (PeerOfferState& state, const std::vector<ChunkStore::IndexEntry>& index, std::int64_t budget,
                  std::int64_t& bytesUsed, Transport* transport, const std::set<Chunk::Key>& landed,
                  std::vector<QueuedMessage>& queued);
    void sendTracked (Transport* transport, const juce::MemoryBlock& message);
    void sendToQuietPeers (const juce::MemoryBlock& message);

    ChunkStore& ownStore;
    const CaptureStatus& hostStatus;

    mutable std::mutex peersMutex;
    std::mutex transportsMutex;
    std::map<Transport*, PeerOfferState> peers;
    std::atomic<Transport*> currentSend { nullptr };

    std::int32_t pingCounter = 0;
    std::atomic<int> uploadThrottle { 0 };
    const std::atomic<bool> neverPaused { false };
    std::atomic<const std::atomic<bool>*> sendPaused { &neverPaused };
    std::int64_t lastGeneration = -1;
    bool wasPaused = false;
    Clock clock;
    PushHook pushHook; // under the transports mutex

    /** Own chunks cut since the last pass, written by the putting thread (the encoder's). */
    std::mutex landedMutex;
    std::set<Chunk::Key> landed;
    /** A chunk landed since the last pass took the landed set: an offer pass is owed. */
    std::atomic<bool> landedPending { false };
};

} // namespace kestrove::rewrite::engine
