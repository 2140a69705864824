#pragma once

#include "engine/rtc/IceConfig.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrove::rewrite::engine
{
class GstDataChannel;
struct GstPeerCore;

/** One WebRTC peer connection over GStreamer's webrtcbin and libnice: the only place GStreamer is used.

    It behaves the way the transport above it expects of a WebRTC library: creating a data channel on the
    offerer makes the offer and starts gathering by itself, a remote offer is answered by itself, the local
    description can be read at any time and holds every candidate gathered so far, and callbacks arrive on
    one callback thread of this connection (never on a GStreamer thread), in order.

    What the stack needs to behave on a user's machine is set here: no UPnP (it would multicast on the LAN
    and map ports on the router), no ICE-TCP host candidates, keepalive connectivity checks. webrtcbin
    never reports a dead peer on its own within a useful time, so an open channel carries a heartbeat (at
    once, then every 2000 ms), and an open channel on which nothing at all arrives for 30000 ms makes the
    connection Failed, then Closed, once the peer has shown it sends heartbeats too: a peer on another
    WebRTC stack may stay silent for as long as it likes. Closing lets the channels' close exchange reach
    the network before the stack stops (bounded). */
class GstPeerConnection
{
public:
    enum class State
    {
        New,
        Connecting,
        Connected,
        Disconnected,
        Failed,
        Closed
    };

    enum class GatheringState
    {
        New,
        InProgress,
        Complete
    };

    /** The type of a candidate, numbered as the transport's path kind: 0 unknown, 1 host, 2 server
        reflexive, 3 peer reflexive, 4 relayed. */
    enum class CandidateType
    {
        Unknown = 0,
        Host = 1,
        ServerReflexive = 2,
        PeerReflexive = 3,
        Relayed = 4
    };

    struct TurnServer
    {
        std::string host; // a name or an address (an IPv6 address without brackets)
        std::string port;
        std::string username;
        std::string credential;
        IceConfig::TurnTransport transport = IceConfig::TurnTransport::udp;
    };

    struct Configuration
    {
        std::vector<std::string> stunUrls; // "stun:host:port" or "stun://host:port"; the stack uses the first
        std::vector<TurnServer> turnServers;
        bool relayOnly = false;
        std::uint32_t checksIdleTimeoutMs = 0; // see IceConfig; 0: the stack's own
        /** The largest message this end joins from fragments, and sends in fragments to a peer that announces
            less. The description announces 65536, what the stack delivers whole. */
        std::size_t maxMessageSize = 65536;
    };

    struct Description
    {
        std::string sdp;
        std::string type; // "offer" or "answer"
    };

    struct Candidate
    {
        std::string candidate; // "candidate:..." as the stack writes it
        std::string mid;
    };

    /** Throws std::runtime_error when GStreamer or one of its elements is missing, and
        std::invalid_argument for an ICE server the stack cannot use. */
    explicit GstPeerConnection (const Configuration& configuration);

    /** Closes (see close()). Owners must not destroy a connection from inside its callbacks; if one does,
        the callback thread is left to end by itself instead of being waited for. */
    ~GstPeerConnection();

    GstPeerConnection (const GstPeerConnection&) = delete;
    GstPeerConnection& operator= (const GstPeerConnection&) = delete;

    void onLocalDescription (std::function<void (const Description&)> callback);
    void onLocalCandidate (std::function<void (const Candidate&)> callback);
    void onStateChange (std::function<void (State)> callback);
    void onGatheringStateChange (std::function<void (GatheringState)> callback);
    /** A channel the peer opened. */
    void onDataChannel (std::function<void (std::shared_ptr<GstDataChannel>)> callback);

    /** Creates a reliable ordered channel. The first one on an offerer starts the offer and gathering;
        later ones open over the association once it exists. Throws std::logic_error once closed. */
    std::shared_ptr<GstDataChannel> createDataChannel (const std::string& label);

    /** Applies the peer's description (with any candidates in it) and, for an offer, starts the answer.
        Throws std::invalid_argument for a description that cannot be read and std::runtime_error when the
        stack refuses it. Waits at most a few seconds for the stack. */
    void setRemoteDescription (const Description& description);

    /** Adds one candidate of the peer ("candidate:..." with or without "a="). Throws std::invalid_argument
        for an empty candidate. */
    void addRemoteCandidate (const Candidate& candidate);

    /** The current local description with every candidate gathered so far, or nothing before the first
        one exists. */
    std::optional<Description> localDescription() const;

    /** The type of the local candidate of the pair in use, Unknown while none is selected. */
    CandidateType selectedLocalCandidateType() const;

    State state() const noexcept;
    GatheringState gatheringState() const noexcept;

    /** Tears the connection down: no callback runs after it returns; callbacks already running are waited
        for; open channels are closed gracefully (bounded wait) before the stack is stopped (bounded wait,
        then left to finish in the background rather than hanging the caller). Idempotent. */
    void close();

private:
    std::shared_ptr<GstPeerCore> core;
};

/** Loads GStreamer once per process and checks that every element a data-channel-only connection needs is
    installed. Never unloads it: other users of GStreamer in the same host process would break. Returns an
    empty text on success, else what is missing. */
std::string gstRtcPreload();

/** Makes the process's DTLS certificate on a helper thread, once per process, so that the first connection does
    not wait for it on its way to its first description. The helper counts as a live connection until it is done,
    so that gstRtcCleanup waits for it. Call after a successful gstRtcPreload. */
void gstRtcWarmUp();

/** Completes when no connection of this process is still being torn down. */
std::shared_future<void> gstRtcCleanup();

/** Connections of this process whose teardown has not finished. */
int gstRtcLiveConnections();

} // namespace kestrove::rewrite::engine
