#include "engine/rtc/GstPeerConnection.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/rtc/GstRtcCore.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kestrove::rewrite::engine
{
namespace
{
using PeerState = GstPeerConnection::State;
using PeerGatheringState = GstPeerConnection::GatheringState;
using PeerCandidateType = GstPeerConnection::CandidateType;

constexpr int heartbeatTickMs = 500;
constexpr std::int64_t heartbeatIntervalMs = 2000;
// A home link that drops out for a few seconds comes back with its session: SCTP resends what was lost (its back-off
// can hold the first resend up to some 15 s after a 10 s outage), so only a peer unheard for as long as ICE consent
// lasts (RFC 7675: 30 s) is gone.
constexpr std::int64_t silenceLimitMs = 30000;
constexpr std::uint64_t acknowledgedBacklogBytes = 65536;
constexpr int negotiationStepMs = 10000;
// The bound of the other negotiation steps: the first connection of a process builds the stack's elements while
// it applies the description, which on a loaded two-core machine took over 5 s and refused a valid offer.
constexpr int remoteDescriptionMs = 10000;
constexpr int gracefulCloseMs = 1000;
constexpr std::int64_t sendQuietMs = 100;
constexpr std::int64_t sendFlushMs = 1000;
constexpr const char* networkSinkFactory = "nicesink";
constexpr int stopPipelineMs = 5000;
constexpr std::size_t receiveBacklogBytes = 8 * 1024 * 1024;
constexpr const char* orderedOption = "ordered";

//==============================================================================
// Loading GStreamer once per process.

struct Preload
{
    std::once_flag once;
    std::string error;
};

Preload& preloadState()
{
    static Preload state;
    return state;
}

// Every element webrtcbin builds for a data-channel-only session, and the Debian package that ships it.
constexpr const char* requiredElements[][2] = {
    { "webrtcbin", "gstreamer1.0-plugins-bad" },
    { "dtlsenc", "gstreamer1.0-plugins-bad" },
    { "sctpenc", "gstreamer1.0-plugins-bad" },
    { "srtpenc", "gstreamer1.0-plugins-bad" },
    { "nicesrc", "gstreamer1.0-nice" },
    { "rtpbin", "gstreamer1.0-plugins-good" },
    { "rtpstorage", "gstreamer1.0-plugins-good" },
    { "appsrc", "gstreamer1.0-plugins-base" },
};

std::string loadGStreamer()
{
    // Never let GStreamer install a SIGSEGV handler inside the host while it loads plug-ins.
    gst_segtrap_set_enabled (FALSE);

    GError* error = nullptr;
    if (!gst_init_check (nullptr, nullptr, &error))
    {
        std::string text = error != nullptr ? error->message : "GStreamer could not be initialised";
        if (error != nullptr)
            g_error_free (error);
        return text;
    }

    std::string missing;
    for (const auto& element : requiredElements)
    {
        if (auto* factory = gst_element_factory_find (element[0]))
        {
            gst_object_unref (factory);
            continue;
        }
        missing += (missing.empty() ? "" : "; ") + std::string ("missing GStreamer element ") + element[0] +
                   " (package " + element[1] + ")";
    }
    return missing;
}

//==============================================================================
// Small conversions.

PeerState stateFrom (GstWebRTCPeerConnectionState state)
{
    switch (state)
    {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return PeerState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return PeerState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return PeerState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return PeerState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return PeerState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return PeerState::Closed;
    }
    return PeerState::New;
}

PeerGatheringState gatheringFrom (GstWebRTCICEGatheringState state)
{
    switch (state)
    {
        case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
            return PeerGatheringState::New;
        case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
            return PeerGatheringState::InProgress;
        case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
            return PeerGatheringState::Complete;
    }
    return PeerGatheringState::New;
}

PeerCandidateType candidateTypeFrom (const gchar* text)
{
    const std::string type = text != nullptr ? text : "";
    if (type == "host")
        return PeerCandidateType::Host;
    if (type == "srflx")
        return PeerCandidateType::ServerReflexive;
    if (type == "prflx")
        return PeerCandidateType::PeerReflexive;
    if (type == "relay")
        return PeerCandidateType::Relayed;
    return PeerCandidateType::Unknown;
}

std::string sdpTextOf (const GstWebRTCSessionDescription* description)
{
    gchar* text = gst_sdp_message_as_text (description->sdp);
    std::string sdp = text != nullptr ? text : "";
    g_free (text);
    return sdp;
}

/** The description as the peer gets it. It announces the largest message the stack delivers whole, not the
    largest one this end joins from fragments: a peer on another stack trusts the announcement and sends
    messages up to it in one piece, and the stack hands a message above 66000 bytes over in pieces. */
std::string withAnnouncedLimit (const std::string& sdp)
{
    return announceMaxMessageSize (sdp, DataChannelFraming::maxFrameBytes);
}

std::string lowerCase (std::string text)
{
    for (auto& c : text)
        c = (char)std::tolower ((unsigned char)c);
    return text;
}

std::string escapedForUri (const std::string& text)
{
    gchar* escaped = g_uri_escape_string (text.c_str(), nullptr, FALSE);
    std::string result = escaped != nullptr ? escaped : "";
    g_free (escaped);
    return result;
}

/** "stun://host:port" for webrtcbin, or empty for a STUN URL this stack cannot use (logged). Throws for
    a text that is no STUN URL at all. */
std::string stunUriFor (const std::string& url)
{
    const auto colon = url.find (':');
    const auto scheme = lowerCase (url.substr (0, colon));
    if (colon == std::string::npos || (scheme != "stun" && scheme != "stuns"))
        throw std::invalid_argument ("not a STUN URL");

    auto rest = url.substr (colon + 1);
    if (rest.rfind ("//", 0) == 0)
        rest = rest.substr (2);
    if (rest.empty() || rest[0] == ':')
        throw std::invalid_argument ("STUN URL without a host");

    if (scheme == "stuns")
    {
        logRateLimited ("stuns", "PAIR: a STUN server over TLS is configured - this stack cannot reach STUN over "
                                 "TLS, so that server is not used");
        return {};
    }
    return "stun://" + rest;
}

/** The TURN URI webrtcbin takes: credentials escaped, the transport kept. Never logged (it holds them). */
std::string turnUriFor (const GstPeerConnection::TurnServer& server)
{
    const bool bracketed = server.host.find (':') != std::string::npos && server.host.front() != '[';
    const auto host = bracketed ? "[" + server.host + "]" : server.host;
    const auto scheme = server.transport == IceConfig::TurnTransport::tls ? "turns://" : "turn://";
    std::string uri = scheme + escapedForUri (server.username) + ":" + escapedForUri (server.credential) + "@" + host +
                      ":" + server.port;

    // Without a transport webrtcbin would add the relay over UDP and over TCP.
    if (server.transport == IceConfig::TurnTransport::udp)
        uri += "?transport=udp";
    else if (server.transport == IceConfig::TurnTransport::tcp)
        uri += "?transport=tcp";
    return uri;
}

//==============================================================================
// What runs on the callback thread.

void reportState (GstPeerCore& core, PeerState state)
{
    const auto last = (PeerState)core.reportedState.load();
    if (last == state || last == PeerState::Closed || (last == PeerState::Failed && state != PeerState::Closed))
        return;
    core.reportedState = (int)state;

    std::function<void (PeerState)> callback;
    {
        std::lock_guard<std::mutex> lock (core.mutex);
        callback = core.onStateChange;
    }
    if (callback)
        callback (state);
}

/** Callback thread only (it owns lastHeartbeatSentMs). A refused heartbeat (the channel closing meanwhile)
    needs no other handling: the next tick finds the channel closed. */
void sendHeartbeat (GstChannelCore& channel, std::int64_t now)
{
    std::string ignored;
    std::lock_guard<std::mutex> lock (channel.sendMutex);
    channel.sendFrame (DataChannelFraming::heartbeatFrame(), DataChannelFraming::heartbeatBytes, nullptr, 0, ignored);
    channel.lastHeartbeatSentMs = now;
}

void deliverChannelOpen (GstChannelCore& channel)
{
    channel.lastHeardMs = steadyMs();
    channel.open = true;
    // At once rather than at the next tick: the peer learns straight away that this end speaks the
    // heartbeat, before anything the owner sends from its open callback.
    sendHeartbeat (channel, channel.lastHeardMs.load());
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> lock (channel.callbackMutex);
        callback = channel.onOpen;
    }
    if (callback)
        callback();
}

void deliverChannelClosed (GstChannelCore& channel)
{
    channel.open = false;
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> lock (channel.callbackMutex);
        callback = channel.onClosed;
    }
    if (callback)
        callback();
}

void postChannelOpen (const std::shared_ptr<GstChannelCore>& channel)
{
    auto peer = channel->peer.lock();
    if (peer == nullptr || channel->openPosted.exchange (true))
        return;
    peer->post ([channel] (GstPeerCore&) { deliverChannelOpen (*channel); });
}

/** Nothing, not even a heartbeat, arrived for the silence limit from a peer that sends heartbeats: the
    connection is as good as failed, and webrtcbin would not tell for the better part of a minute. */
void declarePeerSilent (GstPeerCore& core, std::int64_t heardAgoMs, std::uint64_t waitingBytes)
{
    logToDiagnostics ("PAIR: webrtc peer silent for " + juce::String (silenceLimitMs) +
                      " ms - treating the connection as failed (last heard " + juce::String (heardAgoMs) + " ms ago, " +
                      juce::String ((juce::int64) waitingBytes) + " bytes waiting to go out)");
    core.state = (int)PeerState::Failed;
    reportState (core, PeerState::Failed);

    std::vector<std::shared_ptr<GstChannelCore>> channels;
    {
        std::lock_guard<std::mutex> lock (core.mutex);
        channels = core.channels;
    }
    for (auto& channel : channels)
        if (channel->open.load() && !channel->closePosted.exchange (true))
            deliverChannelClosed (*channel);

    core.state = (int)PeerState::Closed;
    reportState (core, PeerState::Closed);
}

/** Callback thread only. While this end has a backlog, SCTP takes more of it from the channel only as the peer
    acknowledges what it already holds: the backlog going down is word from the peer even while its heartbeats
    reach us late, as they did behind a large transfer on a starved machine. An idle link proves nothing this way
    (a frame sent on it leaves the channel whether or not anyone is there). */
void noteAcknowledgedSending (GstChannelCore& channel, std::int64_t now)
{
    guint64 buffered = 0;
    g_object_get (channel.channel, "buffered-amount", &buffered, nullptr);
    const auto queued = channel.bytesQueued.load();
    const auto handedOn = queued - std::min<std::uint64_t> (queued, buffered);
    // The highest count so far: a frame counted but not yet buffered reads as passed on for a moment.
    if (channel.lastBuffered >= acknowledgedBacklogBytes && handedOn > channel.lastHandedOn)
        channel.lastHeardMs = now;
    channel.lastHandedOn = std::max (channel.lastHandedOn, handedOn);
    channel.lastBuffered = buffered;
}

void heartbeatTick (const std::weak_ptr<GstPeerCore>& weak)
{
    auto core = weak.lock();
    if (core == nullptr || core->closing.load() || core->reportedState.load() >= (int)PeerState::Failed)
        return;

    std::vector<std::shared_ptr<GstChannelCore>> channels;
    {
        std::lock_guard<std::mutex> lock (core->mutex);
        channels = core->channels;
    }

    const auto now = steadyMs();
    // Heartbeats go out from this thread: a tick held up by a slow owner callback is a gap the peer sees.
    if (core->lastTickMs != 0 && now - core->lastTickMs > heartbeatIntervalMs)
        logRateLimited ("webrtc-late-tick", "PAIR: webrtc callback thread held for " +
                                                juce::String (now - core->lastTickMs) +
                                                " ms - heartbeats went out late");
    core->lastTickMs = now;
    bool silent = false;
    std::int64_t heardAgoMs = 0;
    std::uint64_t waitingBytes = 0;

    for (auto& channel : channels)
    {
        if (!channel->open.load() || channel->closePosted.load())
            continue;

        if (now - channel->lastHeartbeatSentMs >= heartbeatIntervalMs)
            sendHeartbeat (*channel, now);
        noteAcknowledgedSending (*channel, now);

        // A peer on another WebRTC stack may send nothing for as long as it likes; only one that has shown
        // it keeps the link alive with heartbeats is gone when it falls silent.
        if (channel->heartbeatHeard.load() && ! channel->receiveStalled.load() &&
            now - channel->lastHeardMs.load() > silenceLimitMs)
        {
            silent = true;
            heardAgoMs = now - channel->lastHeardMs.load();
            waitingBytes = channel->lastBuffered;
        }
    }

    if (silent)
        declarePeerSilent (*core, heardAgoMs, waitingBytes);
}

void negotiate (GstPeerCore& core, bool offer)
{
    const char* kind = offer ? "offer" : "answer";
    std::string error;
    const GstStructure* reply = nullptr;
    GstWebRTCSessionDescription* description = nullptr;

    {
        GstPromiseWait create;
        g_signal_emit_by_name (core.webrtc, offer ? "create-offer" : "create-answer", nullptr, create.promise());
        if (create.wait (core, negotiationStepMs, reply, error) &&
            (reply == nullptr ||
             !gst_structure_get (reply, kind, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr)))
            error = "no description in the reply";
    }

    if (description != nullptr)
    {
        GstPromiseWait apply;
        g_signal_emit_by_name (core.webrtc, "set-local-description", description, apply.promise());
        if (!apply.wait (core, negotiationStepMs, reply, error))
        {
            gst_webrtc_session_description_free (description);
            description = nullptr;
        }
    }

    if (description == nullptr)
    {
        if (core.closing.load())
            return;
        logToDiagnostics (juce::String ("PAIR: webrtc could not make its ") + kind + ": " + error);
        core.state = (int)PeerState::Failed;
        reportState (core, PeerState::Failed);
        return;
    }

    const auto sdp = sdpTextOf (description);
    gst_webrtc_session_description_free (description);

    std::function<void (const GstPeerConnection::Description&)> callback;
    {
        std::lock_guard<std::mutex> lock (core.mutex);
        core.localMids = midsOf (sdp);
        callback = core.onLocalDescription;
    }
    if (callback)
        callback ({ withAnnouncedLimit (sdp), kind });
}

//==============================================================================
// GStreamer signal handlers: they run on GStreamer threads, do no work there and hand over.

void onConnectionState (GstElement* webrtc, GParamSpec*, gpointer data)
{
    auto core = lockCore<GstPeerCore> (data);
    if (core == nullptr || core->closing.load())
        return;

    GstWebRTCPeerConnectionState raw;
    g_object_get (webrtc, "connection-state", &raw, nullptr);
    const auto state = stateFrom (raw);
    core->state = (int)state;
    core->post ([state] (GstPeerCore& c) { reportState (c, state); });
}

void onGatheringState (GstElement* webrtc, GParamSpec*, gpointer data)
{
    auto core = lockCore<GstPeerCore> (data);
    if (core == nullptr || core->closing.load())
        return;

    GstWebRTCICEGatheringState raw;
    g_object_get (webrtc, "ice-gathering-state", &raw, nullptr);
    const auto state = gatheringFrom (raw);
    core->gathering = (int)state;
    core->post (
        [state] (GstPeerCore& c)
        {
            std::function<void (PeerGatheringState)> callback;
            {
                std::lock_guard<std::mutex> lock (c.mutex);
                callback = c.onGatheringStateChange;
            }
            if (callback)
                callback (state);
        });
}

void onIceCandidate (GstElement*, guint mline, gchar* text, gpointer data)
{
    auto core = lockCore<GstPeerCore> (data);
    if (core == nullptr || core->closing.load() || text == nullptr)
        return;

    std::string candidate = text;
    if (candidate.rfind ("a=", 0) == 0)
        candidate = candidate.substr (2);

    core->post (
        [mline, candidate] (GstPeerCore& c)
        {
            std::function<void (const GstPeerConnection::Candidate&)> callback;
            std::string mid;
            {
                std::lock_guard<std::mutex> lock (c.mutex);
                callback = c.onLocalCandidate;
                mid = mline < c.localMids.size() ? c.localMids[mline] : std::to_string (mline);
            }
            if (callback)
                callback ({ candidate, mid });
        });
}

void onChannelOpen (GstWebRTCDataChannel*, gpointer data)
{
    if (auto channel = lockCore<GstChannelCore> (data))
        postChannelOpen (channel);
}

void onChannelClose (GstWebRTCDataChannel*, gpointer data)
{
    auto channel = lockCore<GstChannelCore> (data);
    if (channel == nullptr)
        return;
    auto peer = channel->peer.lock();
    if (peer == nullptr)
        return;

    {
        std::lock_guard<std::mutex> lock (peer->mutex);
        channel->closedByStack = true;
    }
    peer->changed.notify_all(); // a teardown may be waiting for the graceful close

    if (!channel->closePosted.exchange (true))
        peer->post ([channel] (GstPeerCore&) { deliverChannelClosed (*channel); });
}

void onChannelError (GstWebRTCDataChannel*, GError* error, gpointer)
{
    logRateLimited ("webrtc-channel-error",
                    juce::String ("PAIR: webrtc data channel error: ") + (error != nullptr ? error->message : "?"));
}

void deliverReceived (const std::shared_ptr<GstChannelCore>& channel, const std::uint8_t* data, std::size_t size)
{
    auto peer = channel->peer.lock();
    if (peer == nullptr || peer->closing.load())
        return;

    channel->lastHeardMs = steadyMs();
    std::vector<std::uint8_t> message;
    std::uint64_t oversize = 0;
    std::uint64_t dropped = 0;
    FrameReassembler::Result result;
    {
        std::lock_guard<std::mutex> lock (channel->receiveMutex);
        auto& reassembler = channel->reassembler;
        const auto droppedBefore = reassembler.droppedFrames() + reassembler.abandonedMessages();
        result = reassembler.feed (data, size);
        if (result == FrameReassembler::Result::message)
            message.swap (reassembler.message());
        oversize = reassembler.oversizeBytes();
        dropped = reassembler.droppedFrames() + reassembler.abandonedMessages() - droppedBefore;
    }

    // A whole message may also have cut a partial one short: the loss is reported before the message.
    if (dropped > 0)
        peer->post (
            [channel, dropped] (GstPeerCore&)
            {
                std::function<void (std::uint64_t)> callback;
                {
                    std::lock_guard<std::mutex> lock (channel->callbackMutex);
                    callback = channel->onDroppedFrames;
                }
                if (callback)
                    callback (dropped);
            });

    switch (result)
    {
        case FrameReassembler::Result::heartbeat:
            channel->heartbeatHeard = true;
            return;

        case FrameReassembler::Result::oversize:
            peer->post (
                [channel, oversize] (GstPeerCore&)
                {
                    std::function<void (std::uint64_t)> callback;
                    {
                        std::lock_guard<std::mutex> lock (channel->callbackMutex);
                        callback = channel->onOversizeMessage;
                    }
                    if (callback)
                        callback (oversize);
                });
            return;

        case FrameReassembler::Result::message:
        {
            channel->receiveStalled = true;
            peer->queue->waitForRoom (receiveBacklogBytes, peer->closing);
            channel->receiveStalled = false;
            channel->lastHeardMs = steadyMs();

            const auto bytes = message.size();
            peer->post (
                [channel, message = std::move (message)] (GstPeerCore&)
                {
                    std::function<void (const std::vector<std::uint8_t>&)> callback;
                    {
                        std::lock_guard<std::mutex> lock (channel->callbackMutex);
                        callback = channel->onMessage;
                    }
                    if (callback)
                        callback (message);
                },
                bytes);
            return;
        }

        case FrameReassembler::Result::nothing:
        case FrameReassembler::Result::dropped:
            return;
    }
}

void onChannelData (GstWebRTCDataChannel*, GBytes* bytes, gpointer data)
{
    auto channel = lockCore<GstChannelCore> (data);
    if (channel == nullptr)
        return;

    gsize size = 0;
    const auto* content =
        bytes != nullptr ? static_cast<const std::uint8_t*> (g_bytes_get_data (bytes, &size)) : nullptr;
    static const std::uint8_t none = 0;
    deliverReceived (channel, content != nullptr ? content : &none, size);
}

void onChannelString (GstWebRTCDataChannel*, gchar* text, gpointer data)
{
    // A text message is delivered as its bytes; text can never be a frame of ours (those are binary).
    auto channel = lockCore<GstChannelCore> (data);
    if (channel == nullptr || text == nullptr || text[0] == '\0')
        return;
    deliverReceived (channel, reinterpret_cast<const std::uint8_t*> (text), std::strlen (text));
}

void onChannelLow (GstWebRTCDataChannel*, gpointer data)
{
    auto channel = lockCore<GstChannelCore> (data);
    if (channel == nullptr)
        return;
    if (auto peer = channel->peer.lock())
        peer->post (
            [channel] (GstPeerCore&)
            {
                std::function<void()> callback;
                {
                    std::lock_guard<std::mutex> lock (channel->callbackMutex);
                    callback = channel->onBufferedAmountLow;
                }
                if (callback)
                    callback();
            });
}

/** Wraps a webrtcbin channel (taking over one reference) and connects its signals before any data can
    arrive on it. */
std::shared_ptr<GstChannelCore> adoptChannel (const std::shared_ptr<GstPeerCore>& core, GstWebRTCDataChannel* raw)
{
    auto channel = std::make_shared<GstChannelCore> (core->configuration.maxMessageSize);
    channel->peer = core;
    channel->channel = raw;

    std::vector<GstSignalHandle> handlers;
    handlers.push_back (connectWeak (raw, "on-open", G_CALLBACK (onChannelOpen), channel));
    handlers.push_back (connectWeak (raw, "on-close", G_CALLBACK (onChannelClose), channel));
    handlers.push_back (connectWeak (raw, "on-error", G_CALLBACK (onChannelError), channel));
    handlers.push_back (connectWeak (raw, "on-message-data", G_CALLBACK (onChannelData), channel));
    handlers.push_back (connectWeak (raw, "on-message-string", G_CALLBACK (onChannelString), channel));
    handlers.push_back (connectWeak (raw, "on-buffered-amount-low", G_CALLBACK (onChannelLow), channel));

    std::lock_guard<std::mutex> lock (core->mutex);
    channel->handlers = std::move (handlers);
    core->channels.push_back (channel);
    return channel;
}

std::shared_ptr<GstChannelCore> findChannel (GstPeerCore& core, GstWebRTCDataChannel* raw)
{
    std::lock_guard<std::mutex> lock (core.mutex);
    for (const auto& channel : core.channels)
        if (channel->channel == raw)
            return channel;
    return nullptr;
}

void onPrepareDataChannel (GstElement*, GstWebRTCDataChannel* raw, gboolean isLocal, gpointer data)
{
    auto core = lockCore<GstPeerCore> (data);
    if (core == nullptr || core->closing.load() || isLocal)
        return;

    auto channel = adoptChannel (core, GST_WEBRTC_DATA_CHANNEL (gst_object_ref (raw)));
    core->post (
        [channel] (GstPeerCore& c)
        {
            std::function<void (std::shared_ptr<GstDataChannel>)> callback;
            {
                std::lock_guard<std::mutex> lock (c.mutex);
                callback = c.onDataChannel;
            }
            if (callback)
                callback (std::make_shared<GstDataChannel> (channel));
        });
}

void onDataChannelAnnounced (GstElement*, GstWebRTCDataChannel* raw, gpointer data)
{
    auto core = lockCore<GstPeerCore> (data);
    if (core == nullptr || core->closing.load())
        return;

    // The channel may have opened before webrtcbin announced it.
    GstWebRTCDataChannelState readyState;
    g_object_get (raw, "ready-state", &readyState, nullptr);
    if (readyState == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
        if (auto channel = findChannel (*core, raw))
            postChannelOpen (channel);
}

GstBusSyncReply onBusMessage (GstBus*, GstMessage* message, gpointer)
{
    // Nothing runs a main loop for this bus, so every message is dropped here. A message holds a reference
    // to its source element: dropping without unreffing would keep the whole pipeline (threads, sockets)
    // alive forever.
    const auto type = GST_MESSAGE_TYPE (message);
    if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING)
    {
        GError* error = nullptr;
        gchar* debug = nullptr;
        if (type == GST_MESSAGE_ERROR)
            gst_message_parse_error (message, &error, &debug);
        else
            gst_message_parse_warning (message, &error, &debug);
        logRateLimited ("webrtc-bus", juce::String ("PAIR: webrtc ") + GST_MESSAGE_TYPE_NAME (message) + " from " +
                                          juce::String (GST_OBJECT_NAME (GST_MESSAGE_SRC (message))) + ": " +
                                          (error != nullptr ? error->message : "?"));
        if (error != nullptr)
            g_error_free (error);
        g_free (debug);
    }
    gst_message_unref (message);
    return GST_BUS_DROP;
}

//==============================================================================
// Building and tearing down.

void configureIce (GstPeerCore& core)
{
    const auto& configuration = core.configuration;
    g_object_set (core.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    std::vector<std::string> stunUris;
    for (const auto& url : configuration.stunUrls)
        if (auto uri = stunUriFor (url); !uri.empty())
            stunUris.push_back (uri);
    if (!stunUris.empty())
        g_object_set (core.webrtc, "stun-server", stunUris.front().c_str(), nullptr);
    if (stunUris.size() > 1)
        logRateLimited ("stun-extra", "PAIR: " + juce::String ((int)stunUris.size() - 1) +
                                          " more STUN server(s) configured - this stack uses one per connection, "
                                          "the first");

    for (const auto& server : configuration.turnServers)
    {
        gboolean added = FALSE;
        g_signal_emit_by_name (core.webrtc, "add-turn-server", turnUriFor (server).c_str(), &added);
        if (!added)
            throw std::invalid_argument ("relay server " + server.host + ":" + server.port + " refused");
    }

    if (configuration.relayOnly)
        g_object_set (core.webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

    GObject* ice = nullptr;
    g_object_get (core.webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr)
        return;

    if (g_object_class_find_property (G_OBJECT_GET_CLASS (ice), "ice-tcp") != nullptr)
        g_object_set (ice, "ice-tcp", FALSE, nullptr);

    GObject* agent = nullptr;
    if (g_object_class_find_property (G_OBJECT_GET_CLASS (ice), "agent") != nullptr)
        g_object_get (ice, "agent", &agent, nullptr);
    if (agent != nullptr)
    {
        g_object_set (agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
        // libnice's "idle-timeout": how long a component whose checks ran out waits before it fails.
        if (configuration.checksIdleTimeoutMs > 0 &&
            g_object_class_find_property (G_OBJECT_GET_CLASS (agent), "idle-timeout") != nullptr)
            g_object_set (agent, "idle-timeout", (guint) configuration.checksIdleTimeoutMs, nullptr);
        g_object_unref (agent);
    }
    g_object_unref (ice);
}

void build (const std::shared_ptr<GstPeerCore>& core)
{
    const auto error = gstRtcPreload();
    if (!error.empty())
        throw std::runtime_error (error);

    std::weak_ptr<GstPeerCore> weak = core;
    core->queue = std::make_unique<GstCallbackQueue> ([weak] { heartbeatTick (weak); }, heartbeatTickMs);

    core->pipeline = gst_pipeline_new (nullptr);
    core->webrtc = gst_element_factory_make ("webrtcbin", nullptr);
    if (core->pipeline == nullptr || core->webrtc == nullptr)
        throw std::runtime_error ("GStreamer's webrtcbin is not available (package gstreamer1.0-plugins-bad)");
    gst_bin_add (GST_BIN (core->pipeline), core->webrtc); // the pipeline now owns webrtcbin

    configureIce (*core);

    auto& h = core->handlers;
    h.push_back (connectWeak (core->webrtc, "notify::connection-state", G_CALLBACK (onConnectionState), core));
    h.push_back (connectWeak (core->webrtc, "notify::ice-gathering-state", G_CALLBACK (onGatheringState), core));
    h.push_back (connectWeak (core->webrtc, "on-ice-candidate", G_CALLBACK (onIceCandidate), core));
    h.push_back (connectWeak (core->webrtc, "prepare-data-channel", G_CALLBACK (onPrepareDataChannel), core));
    h.push_back (connectWeak (core->webrtc, "on-data-channel", G_CALLBACK (onDataChannelAnnounced), core));

    GstBus* bus = gst_element_get_bus (core->pipeline);
    gst_bus_set_sync_handler (bus, onBusMessage, nullptr, nullptr);
    gst_object_unref (bus);

    if (gst_element_set_state (core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error ("the WebRTC pipeline did not start");
}

/** Stops the pipeline on a helper thread so that a stuck element cannot hang the caller; true when it stopped
    within stopPipelineMs. A longer stop (the stack may be generating the process's DTLS certificate) is left to
    finish on its own, the helper holding its own reference, and notes the connection finished only once it has:
    the WebRTC library's release waits for that, so a process ending after the release never has the stack's
    thread running into the crypto library's exit clean-up. */
bool stopPipeline (GstElement* pipeline)
{
    auto* ref = GST_ELEMENT (gst_object_ref (pipeline));
    const bool stopped = runWithinBound (
        [ref]
        {
            gst_element_set_state (ref, GST_STATE_NULL);
            gst_object_unref (ref);
        },
        stopPipelineMs, [] { noteConnectionFinished(); });
    if (! stopped)
        logToDiagnostics ("PAIR: webrtc pipeline did not stop within " + juce::String (stopPipelineMs) +
                          " ms - leaving it to finish in the background rather than hanging the caller");
    return stopped;
}

/** Notes when the connection last handed a packet to the network: a buffer probe on each of its network
    sinks, removed with the watch. The probes share the time through their own reference, so a probe still
    running on a streaming thread when the watch goes never touches freed memory. */
class SendPathWatch
{
public:
    explicit SendPathWatch (GstElement* pipeline) : lastSentMs (std::make_shared<std::atomic<std::int64_t>> (0))
    {
        GstIterator* elements = gst_bin_iterate_recurse (GST_BIN (pipeline));
        GValue item = G_VALUE_INIT;
        for (bool done = false; ! done;)
        {
            switch (gst_iterator_next (elements, &item))
            {
                case GST_ITERATOR_OK:
                    watch (GST_ELEMENT (g_value_get_object (&item)));
                    g_value_reset (&item);
                    break;
                case GST_ITERATOR_RESYNC:
                    removeProbes(); // the elements are visited again from the start
                    gst_iterator_resync (elements);
                    break;
                case GST_ITERATOR_ERROR:
                case GST_ITERATOR_DONE:
                    done = true;
                    break;
            }
        }
        g_value_unset (&item);
        gst_iterator_free (elements);
    }

    ~SendPathWatch() { removeProbes(); }

    SendPathWatch (const SendPathWatch&) = delete;
    SendPathWatch& operator= (const SendPathWatch&) = delete;

    /** Waits until nothing has been sent for sendQuietMs, counted from `from` at the earliest, and at most
        until sendFlushMs after `from`. False when packets were still going out then. */
    bool waitForQuiet (std::int64_t from) const
    {
        const auto deadline = from + sendFlushMs;
        for (;;)
        {
            const auto now = steadyMs();
            const auto quietSince = std::max (from, lastSentMs->load());
            if (now - quietSince >= sendQuietMs)
                return true;
            if (now >= deadline)
                return false;
            std::this_thread::sleep_for (
                std::chrono::milliseconds (std::min (quietSince + sendQuietMs, deadline) - now));
        }
    }

private:
    using Time = std::shared_ptr<std::atomic<std::int64_t>>;

    struct Probe
    {
        GstPad* pad;
        gulong id;
    };

    /** Runs on the sink's streaming thread. The reference in `data` was complete before gst_pad_add_probe
        published the probe under the pad's lock, which the streaming thread takes to run it; GLib frees it
        only once the probe is removed and no longer running. */
    static GstPadProbeReturn noteSent (GstPad*, GstPadProbeInfo*, gpointer data)
    {
        handedOver (data);
        (*static_cast<Time*> (data))->store (steadyMs());
        handingOver (data);
        return GST_PAD_PROBE_OK;
    }

    void watch (GstElement* element)
    {
        auto* factory = gst_element_get_factory (element);
        if (factory == nullptr ||
            g_strcmp0 (gst_plugin_feature_get_name (GST_PLUGIN_FEATURE (factory)), networkSinkFactory) != 0)
            return;

        GstPad* pad = gst_element_get_static_pad (element, "sink");
        if (pad == nullptr)
            return;
        auto* data = new Time (lastSentMs);
        handingOver (data);
        const auto id = gst_pad_add_probe (
            pad, GstPadProbeType (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), noteSent, data,
            [] (gpointer d)
            {
                handedOver (d);
                delete static_cast<Time*> (d);
            });
        probes.push_back ({ pad, id });
    }

    void removeProbes()
    {
        for (const auto& probe : probes)
        {
            gst_pad_remove_probe (probe.pad, probe.id);
            gst_object_unref (probe.pad);
        }
        probes.clear();
    }

    Time lastSentMs;
    std::vector<Probe> probes;
};

/** Closes the open channels and lets what the close sends reach the network before the pipeline stops:
    stopping it drops whatever is still queued inside, and the peer's channel closes only once the whole
    stream reset exchange has reached it, this end's answer to the peer's own reset included. That answer
    goes out after the stack has already reported the channel closed here. */
void closeChannelsGracefully (GstPeerCore& core)
{
    std::vector<std::shared_ptr<GstChannelCore>> channels;
    {
        std::lock_guard<std::mutex> lock (core.mutex);
        channels = core.channels;
    }

    // Only a live connection can carry the close to the peer; a dead one would just make us wait.
    if ((PeerState)core.state.load() != PeerState::Connected || core.reportedState.load() >= (int)PeerState::Failed)
        return;

    const SendPathWatch sendPath (core.pipeline);

    std::vector<std::shared_ptr<GstChannelCore>> awaited;
    for (auto& channel : channels)
    {
        if (!channel->open.load() || channel->closedByStack.load())
            continue;
        if (!channel->closeRequested.exchange (true))
            gst_webrtc_data_channel_close (channel->channel);
        awaited.push_back (channel);
    }

    {
        std::unique_lock<std::mutex> lock (core.mutex);
        core.changed.wait_for (lock, std::chrono::milliseconds (gracefulCloseMs),
                               [&]
                               {
                                   for (const auto& channel : awaited)
                                       if (! channel->closedByStack.load())
                                           return false;
                                   return true;
                               });
    }

    if (! sendPath.waitForQuiet (steadyMs()))
        logToDiagnostics ("PAIR: webrtc still sending " + juce::String (sendFlushMs) +
                          " ms after closing its channels - stopping it anyway");
}

/** True when the caller is to note the connection finished now. False when another caller tore it down, or when
    the pipeline's stop was left running: that stop notes it once it ends. */
bool tearDown (const std::shared_ptr<GstPeerCore>& core)
{
    if (core->tornDown.exchange (true))
        return false;

    core->closing = true;
    core->changed.notify_all();

    if (core->pipeline != nullptr && core->webrtc != nullptr)
        closeChannelsGracefully (*core);

    if (core->queue != nullptr)
        core->queue->stop(); // joins the callback thread: no owner callback runs after this

    bool stopped = true;
    if (core->pipeline != nullptr)
    {
        stopped = stopPipeline (core->pipeline);
        GstBus* bus = gst_element_get_bus (core->pipeline);
        gst_bus_set_sync_handler (bus, nullptr, nullptr, nullptr);
        gst_object_unref (bus);
    }

    std::vector<std::shared_ptr<GstChannelCore>> channels;
    GstElement* pipeline = nullptr;
    {
        std::lock_guard<std::mutex> lock (core->mutex);
        disconnectAll (core->handlers);
        channels.swap (core->channels);
        for (auto& channel : channels)
            disconnectAll (channel->handlers);
        pipeline = core->pipeline;
        core->pipeline = nullptr;
        core->webrtc = nullptr;
        core->onLocalDescription = nullptr;
        core->onLocalCandidate = nullptr;
        core->onStateChange = nullptr;
        core->onGatheringStateChange = nullptr;
        core->onDataChannel = nullptr;
    }

    if (pipeline != nullptr)
        gst_object_unref (pipeline);
    return stopped;
}
} // namespace

//==============================================================================
std::string gstRtcPreload()
{
    auto& preload = preloadState();
    std::call_once (preload.once, [&preload] { preload.error = loadGStreamer(); });
    return preload.error;
}

void gstRtcWarmUp()
{
    static std::once_flag once;
    std::call_once (once,
                    []
                    {
                        noteConnectionStarted();
                        std::thread (
                            []
                            {
                                // The stack generates the certificate when its first DTLS element is made, and keeps
                                // it for every element made afterwards.
                                if (auto* element = gst_element_factory_make ("dtlsdec", nullptr))
                                    gst_object_unref (element);
                                noteConnectionFinished();
                            })
                            .detach();
                    });
}

GstPeerConnection::GstPeerConnection (const Configuration& configuration) : core (std::make_shared<GstPeerCore>())
{
    core->configuration = configuration;
    noteConnectionStarted();

    try
    {
        build (core);
    }
    catch (...)
    {
        if (tearDown (core))
            noteConnectionFinished();
        throw;
    }
}

GstPeerConnection::~GstPeerConnection()
{
    close();
}

void GstPeerConnection::close()
{
    if (core->tornDown.load())
        return;
    if (tearDown (core))
        noteConnectionFinished();
}

void GstPeerConnection::onLocalDescription (std::function<void (const Description&)> callback)
{
    std::lock_guard<std::mutex> lock (core->mutex);
    core->onLocalDescription = std::move (callback);
}

void GstPeerConnection::onLocalCandidate (std::function<void (const Candidate&)> callback)
{
    std::lock_guard<std::mutex> lock (core->mutex);
    core->onLocalCandidate = std::move (callback);
}

void GstPeerConnection::onStateChange (std::function<void (PeerState)> callback)
{
    std::lock_guard<std::mutex> lock (core->mutex);
    core->onStateChange = std::move (callback);
}

void GstPeerConnection::onGatheringStateChange (std::function<void (PeerGatheringState)> callback)
{
    std::lock_guard<std::mutex> lock (core->mutex);
    core->onGatheringStateChange = std::move (callback);
}

void GstPeerConnection::onDataChannel (std::function<void (std::shared_ptr<GstDataChannel>)> callback)
{
    std::lock_guard<std::mutex> lock (core->mutex);
    core->onDataChannel = std::move (callback);
}

std::shared_ptr<GstDataChannel> GstPeerConnection::createDataChannel (const std::string& label)
{
    auto* webrtc = core->webrtcRef();
    if (webrtc == nullptr || core->closing.load())
    {
        if (webrtc != nullptr)
            gst_object_unref (webrtc);
        throw std::logic_error ("the connection is closed");
    }

    // The first channel starts the offer; later ones open over the association the first one set up.
    bool startsNegotiation;
    {
        std::lock_guard<std::mutex> lock (core->mutex);
        startsNegotiation = !core->negotiationStarted;
        core->negotiationStarted = true;
    }

    GstStructure* options = gst_structure_new ("data-channel-opts", orderedOption, G_TYPE_BOOLEAN, TRUE, nullptr);
    GstWebRTCDataChannel* raw = nullptr;
    g_signal_emit_by_name (webrtc, "create-data-channel", label.c_str(), options, &raw);
    gst_structure_free (options);
    gst_object_unref (webrtc);

    if (raw == nullptr)
        throw std::runtime_error ("the stack refused to create the data channel");

    auto channel = adoptChannel (core, raw);
    if (startsNegotiation)
        core->post ([] (GstPeerCore& c) { negotiate (c, true); });
    return std::make_shared<GstDataChannel> (channel);
}

void GstPeerConnection::setRemoteDescription (const Description& description)
{
    GstWebRTCSDPType type;
    if (description.type == "offer")
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (description.type == "answer")
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else
        throw std::invalid_argument ("unknown description type");

    GstSDPMessage* sdp = nullptr;
    if (description.sdp.empty() || gst_sdp_message_new_from_text (description.sdp.c_str(), &sdp) != GST_SDP_OK)
    {
        if (sdp != nullptr)
            gst_sdp_message_free (sdp);
        throw std::invalid_argument ("the description cannot be read");
    }

    auto* webrtc = core->webrtcRef();
    if (webrtc == nullptr || core->closing.load())
    {
        gst_sdp_message_free (sdp);
        if (webrtc != nullptr)
            gst_object_unref (webrtc);
        throw std::runtime_error ("the connection is closed");
    }

    {
        std::lock_guard<std::mutex> lock (core->mutex);
        core->remoteMids = midsOf (description.sdp);
    }
    core->remoteMaxMessageSize = announcedMaxMessageSize (description.sdp);

    auto* remote = gst_webrtc_session_description_new (type, sdp); // takes the SDP
    std::string error;
    const GstStructure* reply = nullptr;
    bool applied;
    {
        GstPromiseWait wait;
        g_signal_emit_by_name (webrtc, "set-remote-description", remote, wait.promise());
        applied = wait.wait (*core, remoteDescriptionMs, reply, error);
    }
    gst_webrtc_session_description_free (remote);
    gst_object_unref (webrtc);

    if (!applied)
        throw std::runtime_error ("the description was refused: " + error);

    if (type == GST_WEBRTC_SDP_TYPE_OFFER)
    {
        {
            std::lock_guard<std::mutex> lock (core->mutex);
            core->negotiationStarted = true;
        }
        core->post ([] (GstPeerCore& c) { negotiate (c, false); });
    }
}

void GstPeerConnection::addRemoteCandidate (const Candidate& candidate)
{
    auto text = candidate.candidate;
    if (text.rfind ("a=", 0) == 0)
        text = text.substr (2);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.empty())
        throw std::invalid_argument ("empty candidate");

    guint mline = 0;
    {
        std::lock_guard<std::mutex> lock (core->mutex);
        bool found = false;
        for (std::size_t i = 0; i < core->remoteMids.size() && !found; ++i)
            if (core->remoteMids[i] == candidate.mid)
                mline = (guint)i, found = true;
        if (!found && !candidate.mid.empty() && candidate.mid.find_first_not_of ("0123456789") == std::string::npos &&
            candidate.mid.size() < 6)
            mline = (guint)std::stoul (candidate.mid);
    }

    auto* webrtc = core->webrtcRef();
    if (webrtc == nullptr)
        throw std::runtime_error ("the connection is closed");
    g_signal_emit_by_name (webrtc, "add-ice-candidate", mline, text.c_str());
    gst_object_unref (webrtc);
}

std::optional<GstPeerConnection::Description> GstPeerConnection::localDescription() const
{
    auto* webrtc = core->webrtcRef();
    if (webrtc == nullptr)
        return std::nullopt;

    GstWebRTCSessionDescription* description = nullptr;
    g_object_get (webrtc, "local-description", &description, nullptr);
    gst_object_unref (webrtc);
    if (description == nullptr)
        return std::nullopt;

    Description result { withAnnouncedLimit (sdpTextOf (description)),
                         gst_webrtc_sdp_type_to_string (description->type) };
    gst_webrtc_session_description_free (description);
    return result;
}

GstPeerConnection::CandidateType GstPeerConnection::selectedLocalCandidateType() const
{
    auto* webrtc = core->webrtcRef();
    if (webrtc == nullptr)
        return PeerCandidateType::Unknown;

    // webrtcbin's statistics leave the candidate pair out of a data-only session; the ICE agent knows it.
    // The path: SCTP transport -> DTLS transport -> ICE transport -> its ICE stream.
    auto child = [] (gpointer object, const char* property) -> GObject*
    {
        GObject* value = nullptr;
        if (object != nullptr && g_object_class_find_property (G_OBJECT_GET_CLASS (object), property) != nullptr)
            g_object_get (object, property, &value, nullptr);
        return value;
    };

    GObject* sctp = child (webrtc, "sctp-transport");
    GObject* dtls = child (sctp, "transport");
    GObject* iceTransport = child (dtls, "transport");
    GObject* stream = child (iceTransport, "stream");
    GObject* ice = child (webrtc, "ice-agent");
    gst_object_unref (webrtc);

    auto type = PeerCandidateType::Unknown;
    GstWebRTCICECandidateStats* local = nullptr;
    GstWebRTCICECandidateStats* remote = nullptr;
    if (ice != nullptr && stream != nullptr &&
        gst_webrtc_ice_get_selected_pair (GST_WEBRTC_ICE (ice), GST_WEBRTC_ICE_STREAM (stream), &local, &remote))
        type = candidateTypeFrom (local != nullptr ? local->type : nullptr);

    if (local != nullptr)
        gst_webrtc_ice_candidate_stats_free (local);
    if (remote != nullptr)
        gst_webrtc_ice_candidate_stats_free (remote);
    for (auto* object : { ice, stream, iceTransport, dtls, sctp })
        if (object != nullptr)
            g_object_unref (object);
    return type;
}

GstPeerConnection::State GstPeerConnection::state() const noexcept
{
    return (PeerState)core->reportedState.load();
}

GstPeerConnection::GatheringState GstPeerConnection::gatheringState() const noexcept
{
    return (PeerGatheringState)core->gathering.load();
}

} // namespace kestrove::rewrite::engine
