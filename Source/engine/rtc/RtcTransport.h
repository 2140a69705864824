#pragma once

#include "engine/rtc/GstPeerConnection.h"
#include "engine/rtc/IceConfig.h"
#include "engine/wire/Transport.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrove::rewrite::engine
{
class GstDataChannel;

/** The link to one peer: one WebRTC peer connection carrying exactly one reliable, ordered data channel
    labelled "kestrove". Messages sent before the channel is open are queued (bounded) and go out first, in
    order, when it opens; received messages above 262144 bytes are dropped and counted, and so are sends the
    channel refuses and received fragments that cannot be joined. A writer thread,
    started when the channel is bound, calls onWritable each time the channel's send buffer has drained
    below 262144 bytes, so that the owner serves more data there.

    The owner fills the callbacks after construction and before negotiation starts (openDataChannel on the
    offerer, setRemoteDescription with the offer on the answerer) and never changes them afterwards. The
    library callbacks run on the connection's callback thread, onWritable on the writer thread. Nothing may
    destroy the transport from inside one of its callbacks. */
class RtcTransport final : public Transport
{
public:
    static constexpr const char* channelLabel = "kestrove";
    static constexpr std::size_t maxMessageBytes = 262144;
    static constexpr std::uint64_t bufferedAmountLowThreshold = 262144;
    static constexpr std::uint64_t maxPendingBytes = 4194304;

    /** Throws when the peer connection cannot be built (an ICE server the stack rejects, WebRTC missing). */
    RtcTransport (bool offerer, IceConfig ice);
    ~RtcTransport() override;

    RtcTransport (const RtcTransport&) = delete;
    RtcTransport& operator= (const RtcTransport&) = delete;

    std::function<void (const std::string& sdp, const std::string& type)> onLocalDescription;
    std::function<void (const std::string& candidate, const std::string& mid)> onLocalCandidate;
    std::function<void (const std::string& sdp, const std::string& type)> onGatheredDescription;
    std::function<void()> onChannelOpen;
    std::function<void()> onChannelClosed;
    std::function<void()> onConnectionFailed;
    std::function<void()> onWritable;

    /** Offerer only (does nothing on an answerer): creates and binds the channel, which makes the offer and
        starts gathering. */
    void openDataChannel();

    /** Adopts a channel. The first one is kept for the transport's whole life; any later one is closed and
        counted in extraChannels. */
    void bind (std::shared_ptr<GstDataChannel> channel);

    /** Hands the peer's description to the connection; an answerer then makes its answer by itself. False
        when the connection refused it. */
    bool setRemoteDescription (const std::string& sdp, const std::string& type);

    /** Adds one candidate of the peer; a candidate the connection refuses is ignored. */
    void addRemoteCandidate (const std::string& candidate, const std::string& mid);

    /** Delivers the complete local description to onGatheredDescription, once. False when closing, when it
        was delivered already, or when there is none yet (a later call may then succeed). */
    bool emitLocalDescription();

    void send (const juce::MemoryBlock& message) override;

    /** Queued bytes plus what the open channel still buffers. */
    std::uint64_t bufferedAmount() override;

    /** Milliseconds since anything arrived from the peer on the open channel (its heartbeats among it); 0 while
        the channel is not open. */
    std::int64_t quietMs();

    /** The type of the local candidate in use (0 unknown, 1 host, 2 server reflexive, 3 peer reflexive,
        4 relayed), what the owner records in pathKind when the channel opens. Asks the stack; may take a
        few milliseconds. */
    int selectedCandidateType() const;

    // The library's callbacks, installed by the constructor and by bind.
    void handleLocalDescription (const GstPeerConnection::Description& description);
    void handleLocalCandidate (const GstPeerConnection::Candidate& candidate);
    void handleStateChange (GstPeerConnection::State state);
    void handleGatheringStateChange (GstPeerConnection::GatheringState state);
    void handleChannelOpen();
    void handleChannelClosed();
    void handleChannelMessage (const std::uint8_t* data, std::size_t size);
    void handleOversizeMessage();
    void handleDroppedFrames (std::uint64_t count);
    void handleBufferedAmountLow();

    const bool offerer;
    const bool relayFirst;

    std::atomic<bool> open { false };
    std::atomic<bool> closing { false };
    std::atomic<bool> channelBound { false };
    std::atomic<bool> failureReported { false };
    std::atomic<bool> descriptionEmitted { false };
    std::atomic<bool> relayCandidateSeen { false };
    std::atomic<int> pathKind { 0 };

    std::atomic<std::uint64_t> pendingBytes { 0 };
    std::atomic<std::uint64_t> droppedPending { 0 };
    std::atomic<std::uint64_t> oversizeReceived { 0 };
    std::atomic<std::uint64_t> extraChannels { 0 };
    std::atomic<std::uint64_t> bytesSent { 0 };
    std::atomic<std::uint64_t> bytesReceived { 0 };
    /** Messages the channel refused to send (each logged, rate limited): lost like on a dropped link. */
    std::atomic<std::uint64_t> refusedSends { 0 };
    /** Received frames that could not be joined into a message (malformed, out of sequence, cut short). */
    std::atomic<std::uint64_t> droppedFragments { 0 };

private:
    class WriterThread;

    void sendNow (GstDataChannel& channel, const juce::MemoryBlock& message);
    void startWriter();
    void writerLoop();

    std::shared_ptr<GstPeerConnection> peerConnection;

    std::mutex channelMutex;
    std::shared_ptr<GstDataChannel> dataChannel;
    std::deque<juce::MemoryBlock> pending;
    bool flushing = false; // the open handler is still sending the queue: later sends line up behind it

    std::mutex writerMutex;
    std::condition_variable writerWake;
    bool wakePending = false;
    bool stopWriter = false;
    std::unique_ptr<WriterThread> writer;
};

/** A relay entry as the connection takes it: "host:port" split at its last colon (so a host may hold
    colons), the port text as written. Nothing for an entry without a colon, with an empty host or port, or
    with a port of zeros only. */
std::optional<GstPeerConnection::TurnServer> turnServerFromEntry (const IceConfig::TurnServer& entry);

/** The relay-first form of a description: every line kept except candidate lines that are not relay
    candidates; nothing when it has no relay candidate line. Line endings are kept as they are. */
std::optional<std::string> keepRelayCandidatesOnly (const std::string& sdp);

/** The process-wide WebRTC library lifetime: each plug-in instance acquires once before its first
    transport and releases once when it goes; the library is loaded on the first acquire and cleaned up
    (bounded wait) on the last release. */
void rtcInstanceAcquire();
void rtcInstanceRelease();

/** Current reference count of the lifetime above. */
std::int64_t rtcInstanceCount();

} // namespace kestrove::rewrite::engine
