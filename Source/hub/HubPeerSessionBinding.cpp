#include "hub/HubPeerSessionBinding.h"

namespace kestrove::rewrite
{

void bindHubLinkToPeerSession (PeerSessionHooks& hooks, HubLinkOrchestrator& link)
{
    // A peer that connects before the next pass still learns the streams the stores hold now.
    hooks.streamDirectory = [&link]
    {
        link.syncStreamDirectoryFromStores();
        return link.encodeStreamDirectory();
    };
    hooks.tempoAuthority = [&link] { return link.encodeTempoAuthority(); };
    hooks.sessionConfig = [&link] { return link.encodeSessionConfig(); };

    // Runs on the receiving link's thread: the directory and the tempo state take their own locks.
    hooks.peerStreamDirectory =
        [&link] (std::uint32_t slot, const std::vector<engine::WireProtocol::StreamDirectoryRow>& rows)
    { return link.directory.applyPeerRows (slot, rows); };
    hooks.peerTempoAuthority = [&link] (std::uint32_t slot, std::uint64_t generation, const engine::TempoPolicy& policy)
    { link.onPeerTempoAuthority (slot, generation, policy); };
}

} // namespace kestrove::rewrite
