#include "engine/rtc/GstDataChannel.h"

#include "engine/rtc/GstRtcCore.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kestrove::rewrite::engine
{

GstChannelCore::~GstChannelCore()
{
    --debugChannelCores;
    // The reference goes last, with the core: every operation of GstDataChannel may still reach the channel
    // while the connection is being torn down on another thread.
    disconnectAll (handlers);
    if (channel != nullptr)
        gst_object_unref (channel);
}

bool GstChannelCore::sendFrame (const std::uint8_t* header, std::size_t headerBytes, const std::uint8_t* payload,
                                std::size_t payloadBytes, std::string& error)
{
    const auto total = headerBytes + payloadBytes;
    auto* frame = static_cast<std::uint8_t*> (g_malloc (total > 0 ? total : 1));
    if (headerBytes > 0)
        std::memcpy (frame, header, headerBytes);
    if (payloadBytes > 0)
        std::memcpy (frame + headerBytes, payload, payloadBytes);

    GBytes* bytes = g_bytes_new_take (frame, total);
    GError* e = nullptr;
    // Counted before the channel counts it in its buffered amount, so that the heartbeat never takes a frame on
    // its way in for one passed on.
    bytesQueued += total;
    const bool sent = gst_webrtc_data_channel_send_data_full (channel, bytes, &e);
    g_bytes_unref (bytes);

    if (! sent)
    {
        bytesQueued -= total;
        error = e != nullptr ? e->message : "refused by the stack";
        if (e != nullptr)
            g_error_free (e);
    }
    return sent;
}

GstDataChannel::GstDataChannel (std::shared_ptr<GstChannelCore> c) : core (std::move (c)) {}

GstDataChannel::~GstDataChannel() = default;

void GstDataChannel::onOpen (std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock (core->callbackMutex);
    core->onOpen = std::move (callback);
}

void GstDataChannel::onClosed (std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock (core->callbackMutex);
    core->onClosed = std::move (callback);
}

void GstDataChannel::onMessage (std::function<void (const std::vector<std::uint8_t>&)> callback)
{
    std::lock_guard<std::mutex> lock (core->callbackMutex);
    core->onMessage = std::move (callback);
}

void GstDataChannel::onBufferedAmountLow (std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock (core->callbackMutex);
    core->onBufferedAmountLow = std::move (callback);
}

void GstDataChannel::onOversizeMessage (std::function<void (std::uint64_t)> callback)
{
    std::lock_guard<std::mutex> lock (core->callbackMutex);
    core->onOversizeMessage = std::move (callback);
}

void GstDataChannel::onDroppedFrames (std::function<void (std::uint64_t)> callback)
{
    std::lock_guard<std::mutex> lock (core->callbackMutex);
    core->onDroppedFrames = std::move (callback);
}

std::string GstDataChannel::label() const
{
    // A channel the peer opened learns its label from the peer's open message, after it was created.
    gchar* text = nullptr;
    g_object_get (core->channel, "label", &text, nullptr);
    std::string label = text != nullptr ? text : "";
    g_free (text);
    return label;
}

bool GstDataChannel::isOpen() const noexcept
{
    return core->open.load();
}

void GstDataChannel::send (const std::uint8_t* data, std::size_t size)
{
    auto peer = core->peer.lock();
    if (peer == nullptr || peer->closing.load() || ! core->open.load())
        throw std::runtime_error ("data channel is not open");

    // The peer's announcement bounds each frame its stack takes. A message may still be larger than that
    // announcement, up to this end's own limit: a peer speaking this framing joins fragments up to that
    // limit whatever its stack announces.
    const auto announced = peer->remoteMaxMessageSize.load();
    if (size > std::max (announced, peer->configuration.maxMessageSize))
        throw std::runtime_error ("message of " + std::to_string (size) + " bytes is larger than the peer accepts");

    std::string error;
    std::lock_guard<std::mutex> lock (core->sendMutex);
    const bool sent = DataChannelFraming::forEachFrame (
        data, size, DataChannelFraming::frameLimitFor (announced),
        [this, &error] (const std::uint8_t* header, std::size_t headerBytes, const std::uint8_t* payload,
                        std::size_t payloadBytes)
        { return core->sendFrame (header, headerBytes, payload, payloadBytes, error); });

    if (! sent)
        throw std::runtime_error ("data channel send failed: " + (error.empty() ? std::string ("too large") : error));
}

std::int64_t GstDataChannel::quietMs() const
{
    // Only the silence of a peer that keeps the link alive with heartbeats says anything: another stack may send
    // nothing at all while its user has nothing to send.
    if (! core->open.load() || ! core->heartbeatHeard.load())
        return 0;
    return std::max<std::int64_t> (0, steadyMs() - core->lastHeardMs.load());
}

std::uint64_t GstDataChannel::bufferedAmount() const
{
    auto peer = core->peer.lock();
    if (peer == nullptr || peer->closing.load() || core->channel == nullptr)
        return 0;

    guint64 amount = 0;
    g_object_get (core->channel, "buffered-amount", &amount, nullptr);
    return amount;
}

void GstDataChannel::setBufferedAmountLowThreshold (std::uint64_t bytes)
{
    auto peer = core->peer.lock();
    if (peer == nullptr || peer->closing.load() || core->channel == nullptr)
        return;

    g_object_set (core->channel, "buffered-amount-low-threshold", (guint64) bytes, nullptr);
}

void GstDataChannel::close()
{
    auto peer = core->peer.lock();
    if (peer == nullptr || core->channel == nullptr || core->closeRequested.exchange (true))
        return;

    // A channel the peer never saw open has nothing to reset: stopping the connection is enough.
    if (core->open.load() && ! core->closedByStack.load())
        gst_webrtc_data_channel_close (core->channel);
}

std::uint64_t GstDataChannel::droppedFrames() const
{
    std::lock_guard<std::mutex> lock (core->receiveMutex);
    return core->reassembler.droppedFrames() + core->reassembler.abandonedMessages();
}

} // namespace kestrove::rewrite::engine
