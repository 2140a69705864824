#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrove::rewrite::engine
{
struct GstChannelCore;

/** One data channel of a GstPeerConnection: reliable and ordered, carrying messages of any size up to the
    limits of the two ends (larger ones are split into frames and joined again, see DataChannelFraming).

    Callbacks run on the peer connection's callback thread, one at a time and in the order the events
    happened, never on a GStreamer thread. A callback may call any operation of the channel or its peer
    connection except destroying them. Setting a callback replaces the previous one; an empty one is
    skipped. */
class GstDataChannel
{
public:
    ~GstDataChannel();

    GstDataChannel (const GstDataChannel&) = delete;
    GstDataChannel& operator= (const GstDataChannel&) = delete;

    void onOpen (std::function<void()> callback);
    void onClosed (std::function<void()> callback);
    void onMessage (std::function<void (const std::vector<std::uint8_t>& message)> callback);
    void onBufferedAmountLow (std::function<void()> callback);
    /** A message larger than the local limit arrived; it was skipped without being buffered. */
    void onOversizeMessage (std::function<void (std::uint64_t size)> callback);
    /** Received frames could not be joined into a message (malformed, out of sequence, or a partial message
        cut short); count is how many were dropped since the last call. */
    void onDroppedFrames (std::function<void (std::uint64_t count)> callback);

    std::string label() const;
    bool isOpen() const noexcept;

    /** Queues one message, in frames no larger than the peer announced it takes. Throws std::runtime_error
        when the channel is not open, when the message is larger than both what the peer announced and this
        end's own limit, or when the stack refuses it. Safe from any thread. */
    void send (const std::uint8_t* data, std::size_t size);

    /** Milliseconds since the peer was last heard on the open channel (any frame, a heartbeat among them, or the
        peer acknowledging what this end sent), or since it opened; 0 while it is not open, and for a peer that has
        not shown it sends heartbeats (its silence means nothing). */
    std::int64_t quietMs() const;

    /** Bytes queued on the channel and not yet handed to the network (frame headers included). */
    std::uint64_t bufferedAmount() const;
    void setBufferedAmountLowThreshold (std::uint64_t bytes);

    /** Starts a graceful close; onClosed follows when the stack reports it. */
    void close();

    /** Frames dropped as malformed or out of sequence, and partial messages abandoned with them. */
    std::uint64_t droppedFrames() const;

    explicit GstDataChannel (std::shared_ptr<GstChannelCore> core);

private:
    std::shared_ptr<GstChannelCore> core;
};

} // namespace kestrove::rewrite::engine
