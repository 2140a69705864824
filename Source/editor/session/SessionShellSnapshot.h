#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

namespace kestrove::rewrite::shell::shellsnap
{
// One row per peer slot 1..5.
struct ShellPeer
{
    std::int32_t slot = 0;
    juce::String name;
    bool connected = false;
    bool mixerEnabled = false;
    std::int64_t lastSeenMs = 0; // only while not connected
    bool reconnectable = false;  // only while not connected
    // Only while connected: milliseconds since the peer was last heard on its link. Read by the notices of a link
    // held up by the network, not a change the rows redraw for.
    std::int64_t quietMs = 0;
};

// One row per named peer slot.
struct ShellPeerProgress
{
    std::int32_t slot = 0;
    std::int32_t chunkCount = 0;
    float playPosition = 0.0f;
};

// One row per stream directory entry with a stream id other than 0.
struct ShellStream
{
    std::int32_t slot = 0;
    std::uint16_t streamId = 0;
    std::int32_t streamType = 0;
    juce::String name;
    bool accepted = false;         // own streams: not refused by the Hub
    bool hasAudibleChunks = false; // peer streams: the peer's store holds a chunk that is not silence
    bool monitored = false;        // own streams: played by a local mixer
};

// Everything the window shows of the processor and its services, copied once per pass on the message thread.
struct SessionShellSnapshot
{
    juce::String displayName;
    std::int32_t selfColorIndex = -1;
    std::int32_t role = 0;
    juce::String roleLabel;
    bool hubCaptureMaster = true;
    bool sendContributeEnabled = true;
    bool hubAcceptSpokeCaptures = true;
    std::int32_t slotCount = 0;
    double chunkBeats = 1.0;
    juce::Array<ShellPeer> peers;
    juce::Array<ShellPeerProgress> peerProgress;
    std::int32_t connectedPeers = 0;
    bool captureGateOpen = false;
    juce::Array<ShellStream> streams;
    std::uint64_t streamDirectoryRevision = 0;
    bool hasFreeSeat = false;
    bool sessionFull = false;
    bool pairingInFlight = false;
    // This instance joined another's session: it follows that peer's session settings rather than hosting.
    bool joinedSession = false;
    // The transport and coverage group: computed only while the active body shows, else carried over.
    float hostPlayPosition = 0.0f;
    bool hostPlaying = false;
    bool capturing = false;
    std::int32_t coverageStatus = 0; // 0 nothing playable, 1 peaks missing, 2 peaks ready, 3 updates pending
    std::uint64_t peaksRevision = 0;
    std::uint64_t clipEditsRevision = 0;
    bool previewActive = false;
    juce::String friendsSignature;
};

// Which field groups differ between two snapshots.
struct SessionShellDiff
{
    bool displayNameChanged = false;
    bool selfColorChanged = false;
    bool roleChanged = false;
    bool roleLabelChanged = false;
    bool hubCaptureMasterChanged = false;
    bool sendContributeChanged = false;
    bool hubAcceptSpokeCapturesChanged = false;
    bool slotCountChanged = false;
    bool chunkBeatsChanged = false;
    bool peersChanged = false;
    bool peerProgressChanged = false;
    bool connectedPeersChanged = false;
    bool captureGateChanged = false;
    bool streamsChanged = false;
    bool streamDirectoryChanged = false;
    bool freeSeatChanged = false;
    bool sessionFullChanged = false;
    bool pairingInFlightChanged = false;
    bool transportChanged = false;
    bool coverageStatusChanged = false;
    bool peaksChanged = false;
    bool clipEditsChanged = false;
    bool previewChanged = false;
    bool friendsChanged = false;

    static constexpr int numFlags = 24;
    // The flags in declaration order.
    std::array<bool, numFlags> flags() const noexcept;
};

SessionShellDiff diffSnapshots (const SessionShellSnapshot& previous, const SessionShellSnapshot& next);

// JUCE's approximate float comparison: exact for non-finite values, else within the smallest normal float or
// one float epsilon of the larger magnitude.
bool approximatelyEqual (float a, float b) noexcept;

// 32-bit FNV-1a of the text's UTF-8 bytes.
std::uint32_t fnv1a32 (const juce::String& text) noexcept;

// The own lane colour: the setting when 0 or more; automatic (negative) gives 1 for an empty name, else the
// name's FNV-1a-32 modulo 12.
std::int32_t selfColourFor (std::int32_t setting, const juce::String& displayName) noexcept;

// "Contribute" for role 1, "Playback" for role 2, "Hub" for anything else.
juce::String roleLabelFor (std::int32_t role);
} // namespace kestrove::rewrite::shell::shellsnap
