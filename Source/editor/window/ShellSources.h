#pragma once

#include "engine/rtc/LanPeerRegistry.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace kestrove::rewrite::shell::shellsnap
{
// One row of the session's stream directory as its owner lists it.
struct DirectoryRow
{
    std::int32_t slot = 0; // 0: this instance's own stream; 1..5: a peer slot
    std::uint16_t streamId = 0;
    std::int32_t streamType = 0;
    juce::String name;
};

// The session cloud worker's status, copied under its mutex.
struct CloudSyncStatus
{
    std::int32_t state = 0; // 0 not set up, 1 off, 2 up to date, 3 syncing, 4 retrying, 5 failed
    std::int32_t pendingChunks = 0;
    std::int64_t retryAtMs = 0; // wall clock
    juce::String errorCode;
    juce::String selectionIssueCode;
    juce::String selectionIssueText; // the worker's sentence for selectionIssueCode
};

// What the window reads of the session's connectivity, the hub link and the cloud worker: the small read
// side the snapshot builder and the readers need, so the window does not depend on how those services are
// built. Each call takes its owner's lock for the copy it makes and releases it before returning. Message
// thread only.
class ShellSources
{
public:
    virtual ~ShellSources() = default;

    // Peer slot 1..5: the slot's peer link is connected.
    virtual bool isPeerLinkConnected (int slot) = 0;
    // Peer slot 1..5: wall-clock milliseconds when the peer was last heard.
    virtual std::int64_t lastSeenMs (int slot) = 0;
    // Peer slot 1..5: lane state 0..3 (1 and 3 can reconnect).
    virtual int laneState (int slot) = 0;
    // Peer slot 1..5: chunks held for the peer as counted when its last message arrived.
    virtual std::int32_t peerChunkCount (int slot) = 0;
    // Peer slot 1..5: the peer's last reported play position in quarter notes.
    virtual double peerPlayPosition (int slot) = 0;
    // Peer slot 1..5: a connection attempt is held (transport and pending deadline) that is neither engaged
    // nor a kept lane.
    virtual bool isPairingInFlight (int slot) = 0;
    virtual bool hasFreeSeat() = 0;
    // Peer slot 1..5: the bpm of the peer's last transport message while its link is connected, else 0.
    virtual double peerTransportBpm (int slot) = 0;
    // Peer slot 1..5: the client version the peer announced in its HELLO (empty before one).
    virtual juce::String peerVersion (int slot) = 0;
    // Peer slot 1..5: more than 19 messages arrived on the link without an accepted HELLO.
    virtual bool isPeerHelloOverdue (int slot) = 0;
    // Peer slot 1..5: milliseconds since the peer was last heard on its open link (its keep-alives count), 0
    // without an open link.
    virtual std::int64_t linkQuietMs (int slot) = 0;
    // Peer slot 1..5: the link's smoothed round-trip time in milliseconds, 0 before one was measured.
    virtual double peerRoundTripMs (int slot) = 0;
    // The share code of the live host invite, empty while none is live.
    virtual juce::String liveSessionCode() = 0;
    // The share code this instance joined a session with, while the link that join made lives; else empty.
    virtual juce::String joinedSessionCode() = 0;
    // Milliseconds until the host invite expires: -1 without an invite or a deadline, 0 once expired.
    virtual std::int64_t inviteRemainingMs() = 0;
    // The pairing broker's origin, empty when none is configured.
    virtual juce::String brokerOrigin() = 0;
    // The peers whose LAN beacons arrived lately.
    virtual std::vector<engine::DiscoveredPeer> lanPeers() = 0;

    // The Hub accepts what its tracks contribute, and refuses these spoke streams.
    virtual bool hubAcceptsSpokeCaptures() = 0;
    virtual bool isSpokeStreamRefused (std::uint16_t streamId) = 0;

    virtual std::vector<DirectoryRow> streamDirectory() = 0;
    virtual std::uint64_t streamDirectoryRevision() = 0;

    virtual CloudSyncStatus cloudSyncStatus() = 0;
};

} // namespace kestrove::rewrite::shell::shellsnap
