#pragma once

#include "editor/ShellSources.h"

namespace kestrove::rewrite
{
class ConnectivityService;
}

namespace kestrove::rewrite::shell::shellsnap
{
// The window's read side over the session's connectivity service: peer links, kept lanes, pairing attempts and
// seats come from it. The hub link's stream directory and refused streams, the slot links' chunk counts, play
// positions and tempos, and the cloud worker's status have no owner in this build yet and read as empty, as
// for an instance that is not linked; the Hub's accept flag is the one the processor holds.
class ConnectivityShellSources final : public ShellSources
{
public:
    ConnectivityShellSources (ConnectivityService& service, std::function<bool()> hubAcceptFlag);

    bool isPeerLinkConnected (int slot) override;
    std::int64_t lastSeenMs (int slot) override;
    int laneState (int slot) override;
    std::int32_t peerChunkCount (int) override { return 0; }
    double peerPlayPosition (int) override { return 0.0; }
    bool isPairingInFlight (int slot) override;
    bool hasFreeSeat() override;
    double peerTransportBpm (int) override { return 0.0; }
    juce::String peerVersion (int slot) override;
    bool isPeerHelloOverdue (int slot) override;
    juce::String liveSessionCode() override;
    bool hubAcceptsSpokeCaptures() override { return acceptFlag == nullptr || acceptFlag(); }
    bool isSpokeStreamRefused (std::uint16_t) override { return false; }
    std::vector<DirectoryRow> streamDirectory() override { return {}; }
    std::uint64_t streamDirectoryRevision() override { return 0; }
    CloudSyncStatus cloudSyncStatus() override { return {}; }

private:
    ConnectivityService& connectivity;
    std::function<bool()> acceptFlag;
};
} // namespace kestrove::rewrite::shell::shellsnap
