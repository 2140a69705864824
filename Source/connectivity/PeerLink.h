#pragma once

#include "engine/rtc/IceConfig.h"
#include "engine/wire/Transport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrove::rewrite
{

/** What the connectivity service needs of one peer slot's link: a WebRTC peer connection with its one data
    channel in the product (RtcPeerLink), an in-memory stand-in in tests. The owner fills the callbacks before
    negotiation starts and never changes them; they run on the link's own threads. Destroying a link returns
    only after its threads and callbacks have finished, so nothing may destroy it from inside one of them.

    The gather budget reads three flags by name; they are references to the flags the underlying transport
    keeps, so a link never holds a stale copy. */
class PeerLink : public engine::Transport
{
public:
    PeerLink (const std::atomic<bool>& relaySeen, const std::atomic<bool>& emitted, bool relayFirstFlag)
        : relayCandidateSeen (relaySeen), descriptionEmitted (emitted), relayFirst (relayFirstFlag)
    {
    }

    ~PeerLink() override = default;

    PeerLink (const PeerLink&) = delete;
    PeerLink& operator= (const PeerLink&) = delete;

    /** The data channel opened (after the messages queued before it went out). */
    std::function<void()> onOpen;
    /** The channel closed. */
    std::function<void()> onClosed;
    /** The connection failed; raised at most once. */
    std::function<void()> onFailed;
    /** The channel's send buffer drained. */
    std::function<void()> onWritable;
    /** The complete local description (SDP, type), delivered once. */
    std::function<void (const std::string& sdp, const std::string& type)> onGatheredDescription;
    /** Trickle: the local description as soon as it is made, before its candidates (SDP, type). */
    std::function<void (const std::string& sdp, const std::string& type)> onLocalDescription;
    /** Trickle: one local candidate line as it is gathered, with its media id. */
    std::function<void (const std::string& candidate, const std::string& mid)> onLocalCandidate;

    /** Offerer only: creates the data channel, which makes the offer and starts gathering. */
    virtual void openDataChannel() = 0;
    /** False when the connection refused the description. */
    virtual bool setRemoteDescription (const std::string& sdp, const std::string& type) = 0;
    /** Trickle: one candidate of the peer; one the connection refuses is ignored. */
    virtual void addRemoteCandidate (const std::string& candidate, const std::string& mid) = 0;
    /** Delivers the local description once; false when closing, already delivered or not there yet. */
    virtual bool emitLocalDescription() = 0;
    /** The data channel is open. */
    virtual bool isOpen() const = 0;
    /** The local candidate type of the selected pair: 0 unknown, 1 host, 2 server reflexive, 3 peer reflexive,
        4 relayed. */
    virtual int selectedCandidateType() const = 0;
    /** Milliseconds since anything last arrived from the peer on the open link, its keep-alive traffic among it;
        0 while the link is not open or when the link cannot tell. */
    virtual std::int64_t quietMs() const { return 0; }
    virtual std::uint64_t bytesSent() const = 0;
    virtual std::uint64_t bytesReceived() const = 0;

    const std::atomic<bool>& relayCandidateSeen;
    const std::atomic<bool>& descriptionEmitted;
    const bool relayFirst;

    /** The route kind recorded when the channel opened (the values of selectedCandidateType). */
    std::atomic<int> routeKind { 0 };
};

/** Builds the link of one pairing: offerer or answerer, with its ICE configuration. May throw when the link
    cannot be built. */
using PeerLinkFactory = std::function<std::unique_ptr<PeerLink> (bool offerer, const engine::IceConfig& ice)>;

} // namespace kestrove::rewrite
