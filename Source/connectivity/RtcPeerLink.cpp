/*
 * Adapts one engine::RtcTransport to the PeerLink interface. Events travel up through small
 * forwarding lambdas set in the private constructor, while commands and queries go straight down
 * to the transport. The link keeps no connection state of its own here: flags and byte counters
 * are read from the transport at each call.
 */
#include "connectivity/RtcPeerLink.h"

namespace kestrove::rewrite
{

// The transport is built before delegating because the PeerLink base needs references to its
// flags, and the base is initialised ahead of any member.
RtcPeerLink::RtcPeerLink (bool offerer, const engine::IceConfig& ice)
    : RtcPeerLink (std::make_unique<engine::RtcTransport> (offerer, ice))
{
}

// The base binds to flags inside the transport before the pointer is moved. Moving the unique_ptr
// leaves the transport at the same address, so those references stay valid as long as it lives.
RtcPeerLink::RtcPeerLink (std::unique_ptr<engine::RtcTransport> built)
    : PeerLink (built->relayCandidateSeen, built->descriptionEmitted, built->relayFirst), transport (std::move (built))
{
    // The transport calls these only once negotiation has started, by which time the owner has filled the
    // link's callbacks; they are never changed afterwards.
    transport->onMessage = [this] (const juce::MemoryBlock& message)
    {
        // Inside the lambda this names the link's own callback, not the transport's. It is looked
        // up when the event arrives, so the owner may set it after construction, and an event with
        // no callback set is dropped.
        if (onMessage)
            onMessage (message);
    };
    transport->onChannelOpen = [this]
    {
        if (onOpen)
            onOpen();
    };
    transport->onChannelClosed = [this]
    {
        if (onClosed)
            onClosed();
    };
    transport->onConnectionFailed = [this]
    {
        if (onFailed)
            onFailed();
    };
    transport->onWritable = [this]
    {
        if (onWritable)
            onWritable();
    };
    transport->onGatheredDescription = [this] (const std::string& sdp, const std::string& type)
    {
        if (onGatheredDescription)
            onGatheredDescription (sdp, type);
    };
    transport->onLocalDescription = [this] (const std::string& sdp, const std::string& type)
    {
        if (onLocalDescription)
            onLocalDescription (sdp, type);
    };
    transport->onLocalCandidate = [this] (const std::string& candidate, const std::string& mid)
    {
        if (onLocalCandidate)
            onLocalCandidate (candidate, mid);
    };
}

RtcPeerLink::~RtcPeerLink()
{
    // The callbacks live in the base, which is still whole at this point, so one that arrives
    // during the transport's shutdown finds them intact.
    transport.reset();
}

std::unique_ptr<PeerLink> RtcPeerLink::make (bool offerer, const engine::IceConfig& ice)
{
    // Has the signature of PeerLinkFactory; an exception from building the transport passes
    // through to the caller.
    return std::unique_ptr<PeerLink> (new RtcPeerLink (offerer, ice));
}

void RtcPeerLink::send (const juce::MemoryBlock& message)
{
    transport->send (message);
}

std::uint64_t RtcPeerLink::bufferedAmount()
{
    return transport->bufferedAmount();
}

void RtcPeerLink::openDataChannel()
{
    transport->openDataChannel();
}

bool RtcPeerLink::setRemoteDescription (const std::string& sdp, const std::string& type)
{
    return transport->setRemoteDescription (sdp, type);
}

void RtcPeerLink::addRemoteCandidate (const std::string& candidate, const std::string& mid)
{
    transport->addRemoteCandidate (candidate, mid);
}

bool RtcPeerLink::emitLocalDescription()
{
    return transport->emitLocalDescription();
}

bool RtcPeerLink::isOpen() const
{
    return transport->open.load();
}

std::int64_t RtcPeerLink::quietMs() const
{
    return transport->quietMs();
}

int RtcPeerLink::selectedCandidateType() const
{
    return transport->selectedCandidateType();
}

std::uint64_t RtcPeerLink::bytesSent() const
{
    return transport->bytesSent.load();
}

std::uint64_t RtcPeerLink::bytesReceived() const
{
    return transport->bytesReceived.load();
}

} // namespace kestrove::rewrite
