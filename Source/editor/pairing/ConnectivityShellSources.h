#pragma once

#include "editor/window/ShellSources.h"

namespace kestrove::rewrite
{
class PluginProcessor;
}

namespace kestrove::rewrite::shell::shellsnap
{
// The window's read side over the live services of one processor: the connectivity service (peer links, their
// figures, kept lanes, pairing attempts, seats, the invite and the LAN registry), the hub link (stream directory,
// accept flag and refused streams) and the session cloud worker (its status).
class ConnectivityShellSources final : public ShellSources
{
public:
    explicit ConnectivityShellSources (PluginProcessor& processor);

    bool isPeerLinkConnected (int slot) override;
    std::int64_t lastSeenMs (int slot) override;
    int laneState (int slot) override;
    std::int32_t peerChunkCount (int slot) override;
    double peerPlayPosition (int slot) override;
    bool isPairingInFlight (int slot) override;
    bool hasFreeSeat() override;
    double peerTransportBpm (int slot) override;
    juce::String peerVersion (int slot) override;
    bool isPeerHelloOverdue (int slot) override;
    std::int64_t linkQuietMs (int slot) override;
    double peerRoundTripMs (int slot) override;
    juce::String liveSessionCode() override;
    juce::String joinedSessionCode() override;
    std::int64_t inviteRemainingMs() override;
    juce::String brokerOrigin() override;
    std::vector<engine::DiscoveredPeer> lanPeers() override;
    bool hubAcceptsSpokeCaptures() override;
    bool isSpokeStreamRefused (std::uint16_t streamId) override;
    std::vector<DirectoryRow> streamDirectory() override;
    std::uint64_t streamDirectoryRevision() override;
    CloudSyncStatus cloudSyncStatus() override;

private:
    PluginProcessor& processor;
};
} // namespace kestrove::rewrite::shell::shellsnap
