#pragma once

#include "connectivity/PeerLink.h"
#include "engine/rtc/RtcTransport.h"

#include <memory>

namespace kestrove::rewrite
{

/** The product's peer link: one engine::RtcTransport, its callbacks forwarded to the link's. */
class RtcPeerLink final : public PeerLink
{
public:
    /** Throws when the transport cannot be built. */
    RtcPeerLink (bool offerer, const engine::IceConfig& ice);
    /** Destroys the transport first: its callbacks reach this object's members until it is gone. */
    ~RtcPeerLink() override;

    void send (const juce::MemoryBlock& message) override;
    std::uint64_t bufferedAmount() override;

    void openDataChannel() override;
    bool setRemoteDescription (const std::string& sdp, const std::string& type) override;
    void addRemoteCandidate (const std::string& candidate, const std::string& mid) override;
    bool emitLocalDescription() override;
    bool isOpen() const override;
    int selectedCandidateType() const override;
    std::int64_t quietMs() const override;
    std::uint64_t bytesSent() const override;
    std::uint64_t bytesReceived() const override;

    /** The product's link factory. */
    static std::unique_ptr<PeerLink> make (bool offerer, const engine::IceConfig& ice);

private:
    explicit RtcPeerLink (std::unique_ptr<engine::RtcTransport> built);

    std::unique_ptr<engine::RtcTransport> transport;
};

} // namespace kestrove::rewrite
