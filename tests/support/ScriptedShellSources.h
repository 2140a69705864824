/*
 * Answers the questions of the ShellSources interface from plain public fields: a test sets a
 * field and the next call returns its value. Answers about one slot go through at(), which turns
 * the slot number into an array index, while the others return a single field for the whole
 * session. Nothing is locked or atomic, so a test that sets fields while another thread asks has
 * to order the two itself.
 */
#pragma once

#include "editor/window/ShellSources.h"

#include <array>
#include <set>

namespace kestrove::rewrite::testing
{
// Connectivity, hub link and cloud worker as a test scripts them, slot by slot (index 0 is slot 1).
struct ScriptedShellSources final : shell::shellsnap::ShellSources
{
    std::array<bool, 5> connected {};
    std::array<std::int64_t, 5> lastSeen {};
    std::array<int, 5> lanes {};
    std::array<std::int32_t, 5> chunkCounts {};
    std::array<double, 5> positions {};
    std::array<bool, 5> pairing {};
    std::array<double, 5> bpms {};
    std::array<juce::String, 5> versions {};
    std::array<bool, 5> helloOverdue {};
    std::array<double, 5> roundTrips {};
    std::array<std::int64_t, 5> quiet {};
    juce::String sessionCode;
    juce::String joinedCode;
    std::int64_t inviteRemaining = -1;
    juce::String broker;
    std::vector<engine::DiscoveredPeer> lan;
    bool freeSeat = true;
    bool acceptSpoke = true;
    std::set<std::uint16_t> refused;
    std::vector<shell::shellsnap::DirectoryRow> directory;
    // Not tied to `directory`: changing the rows leaves this number as it was, so a test has to
    // change it too when the reader compares revisions.
    std::uint64_t revision = 0;
    shell::shellsnap::CloudSyncStatus cloud;
    // Counts calls of isPairingInFlight for all slots together, whatever they answered.
    int pairingQueries = 0;

    // Clamps before subtracting, so no slot number reaches outside the arrays. A slot out of range
    // shares a real slot's values: 0 gives index 0 like slot 1, and 9 gives index 4 like slot 5.
    static std::size_t at (int slot) { return (std::size_t) juce::jlimit (1, 5, slot) - 1; }

    bool isPeerLinkConnected (int slot) override { return connected[at (slot)]; }
    std::int64_t lastSeenMs (int slot) override { return lastSeen[at (slot)]; }
    int laneState (int slot) override { return lanes[at (slot)]; }
    std::int32_t peerChunkCount (int slot) override { return chunkCounts[at (slot)]; }
    double peerPlayPosition (int slot) override { return positions[at (slot)]; }
    bool isPairingInFlight (int slot) override
    {
        ++pairingQueries;
        return pairing[at (slot)];
    }
    bool hasFreeSeat() override { return freeSeat; }
    double peerTransportBpm (int slot) override { return bpms[at (slot)]; }
    juce::String peerVersion (int slot) override { return versions[at (slot)]; }
    bool isPeerHelloOverdue (int slot) override { return helloOverdue[at (slot)]; }
    std::int64_t linkQuietMs (int slot) override { return quiet[at (slot)]; }
    double peerRoundTripMs (int slot) override { return roundTrips[at (slot)]; }
    juce::String liveSessionCode() override { return sessionCode; }
    juce::String joinedSessionCode() override { return joinedCode; }
    std::int64_t inviteRemainingMs() override { return inviteRemaining; }
    juce::String brokerOrigin() override { return broker; }
    std::vector<engine::DiscoveredPeer> lanPeers() override { return lan; }
    bool hubAcceptsSpokeCaptures() override { return acceptSpoke; }
    bool isSpokeStreamRefused (std::uint16_t id) override { return refused.count (id) > 0; }
    std::vector<shell::shellsnap::DirectoryRow> streamDirectory() override { return directory; }
    std::uint64_t streamDirectoryRevision() override { return revision; }
    shell::shellsnap::CloudSyncStatus cloudSyncStatus() override { return cloud; }
};
} // namespace kestrove::rewrite::testing
